// The API side's card session (cardSession.h). The card model's reports
// become the picture of the card and the messages of the "card" socket;
// result words end the wait of the card command they answer.
//
// The four report handlers only queue: one worker runs them in the order they
// were published, so a card taken out and put back is never shown the wrong
// way round, and one writer at a time uses the socket (`cardMutex`).
#include "app/view/cardSession.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include "app/view/cardBooking.h"
#include "app/view/envelope.h"
#include "app/view/hub.h"
#include "app/view/wait.h"
#include "dataAccess/database/database.h"
#include "dataAccess/eventbus/eventbus.h"
#include "dataAccess/language/language.h"
#include "util/log/log.h"
#include "util/tool/task.h"

namespace veltora::view {

std::atomic<bool> isCardOnline{false};
std::atomic<bool> isNoCardFlag{false};
std::atomic<bool> isCardDoingCharge{false};
std::atomic<bool> doCharge{false};
std::atomic<int> cardPrecision{0};

namespace {

using nlohmann::json;

std::mutex cardLock;  // `cardInfo` and `cardInfoC125`
card::InfoDefine cardInfo, cardInfoC125;

// The records of the record read `seq`, until that read takes them.
struct Records {
  std::uint64_t seq = 0;
  std::string shown;
  std::int64_t count = 0;
  std::optional<std::vector<cardLedger::CardRecord>> kept;
};
std::mutex recordLock;
Records lastRecords;

// The "raw" member of a record report: every record read, in card units.
// Nothing when the read stopped part way: a record missing from a part of the
// list says nothing of the card.
std::optional<std::vector<cardLedger::CardRecord>> rawOf(const json& doc) {
  auto it = doc.find("raw");
  auto complete = doc.find("complete");
  if (it == doc.end() || !it->is_array() || complete == doc.end() || !complete->is_boolean() || !complete->get<bool>())
    return std::nullopt;
  std::vector<cardLedger::CardRecord> out;
  for (const json& r : *it) {
    if (!r.is_object()) return std::nullopt;
    cardLedger::CardRecord rec;
    rec.units = r.value("amount", std::int64_t{0});
    rec.type = r.value("type", 0);
    rec.time = r.value("time", std::uint32_t{0});
    out.push_back(rec);
  }
  return out;
}

// The operation that waits on `cardCommandState`, the words that end its
// wait and the words kept as its outcome after the wait (`settle`).
struct Armed {
  std::uint64_t seq = 0;
  std::vector<std::string> words;
  std::vector<std::string> settle;
};
std::mutex armedLock;
Armed armed;

// The outcome of the armed operation as the card model reports it, kept also
// when it comes after the operation's wait ended: what a reconciling
// operation waits for.
struct Verdict {
  std::mutex lock;
  std::condition_variable reported;
  std::uint64_t seq = 0;
  std::string word;
};
Verdict& verdict() {
  static Verdict* v = new Verdict;
  return *v;
}

void keepVerdict(const Armed& a, std::string_view word) {
  if (a.seq == 0 || std::find(a.settle.begin(), a.settle.end(), word) == a.settle.end()) return;
  Verdict& v = verdict();
  std::lock_guard<std::mutex> g(v.lock);
  if (v.seq != a.seq || !v.word.empty()) return;
  v.word = word;
  v.reported.notify_all();
}

// Card reports and status words: an operation after a change of the card
// waits for the card as read again.
struct Reports {
  std::mutex lock;
  std::condition_variable counted;
  std::uint64_t count = 0;
};
Reports& reports() {
  static Reports* r = new Reports;
  return *r;
}

void countReport() {
  Reports& r = reports();
  std::lock_guard<std::mutex> g(r.lock);
  ++r.count;
  r.counted.notify_all();
}

// ---------------------------------------------------------------------------
// The worker of the feed

struct Feed {
  std::mutex lock;
  std::condition_variable queued;
  std::deque<std::function<void()>> jobs;
};
Feed& feed() {
  static Feed* f = new Feed;
  return *f;
}

void enqueue(std::function<void()> job) {
  Feed& f = feed();
  std::lock_guard<std::mutex> g(f.lock);
  f.jobs.push_back(std::move(job));
  f.queued.notify_one();
}

void feedWorker() {
  Feed& f = feed();
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock<std::mutex> lk(f.lock);
      f.queued.wait(lk, [&f] { return !f.jobs.empty(); });
      job = std::move(f.jobs.front());
      f.jobs.pop_front();
    }
    try {
      job();
    } catch (const std::exception& e) {
      log::Error("panic: {}", e.what());
    }
  }
}

// ---------------------------------------------------------------------------
// Decoding the card

template <typename T>
bool member(const json& data, const char* key, T& out) {
  auto it = data.find(key);
  if (it == data.end() || it->is_null()) return true;
  if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return false;
    out = it->get<std::string>();
  } else {
    if (!it->is_number_integer()) return false;
    out = it->get<std::int64_t>();
  }
  return true;
}

// Members of `data` over `info`; absent ones keep their values. False (and
// `info` unusable) when a member has the wrong type.
bool mergeCard(const json& data, card::InfoDefine& info) {
  if (!data.is_object()) return false;
  return member(data, "card_id", info.Id) && member(data, "card_money", info.Money) &&
         member(data, "card_user", info.User) && member(data, "card_user_pre", info.UserPre) &&
         member(data, "card_num", info.Num) && member(data, "card_status", info.Status) &&
         member(data, "card_type", info.Type) && member(data, "card_pw_en", info.PwEn) &&
         member(data, "card_pw_num", info.PwNum) && member(data, "card_modify_num", info.ScNum) &&
         member(data, "card_pw", info.Pw) && member(data, "card_level", info.Level) &&
         member(data, "card_price", info.Price) && member(data, "card_license_plate", info.LicensePlate) &&
         member(data, "card_holder", info.Holder) && member(data, "card_holder_info", info.HolderInfo) &&
         member(data, "card_selling_unit", info.SellingUnit) && member(data, "card_unit_info", info.UnitInfo) &&
         member(data, "card_team_id", info.TeamId) && member(data, "card_team_name", info.TeamName) &&
         member(data, "card_team_info", info.TeamInfo) && member(data, "card_precision", info.Precision);
}

// The "data" member of an envelope payload, or nothing (logged).
std::optional<json> dataOf(const std::string& payload) {
  auto doc = json::parse(payload, nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("data")) {
    log::Error("json.Unmarshal 卡信息失败: {}", payload.size());
    return std::nullopt;
  }
  return doc["data"];
}

// ---------------------------------------------------------------------------
// Messages of the card socket

json message(const char* code, const std::string& data, const std::string& msg) {
  return json{{"code", code}, {"data", data}, {"msg", msg}};
}

void sendStatus(const json& m) {
  if (SendStatus st = webSocketPackAndSend(m, SocketName::card); st == SendStatus::closed || st == SendStatus::failed)
    log::Info("cardSocketConn.WriteMessage 失败");
}

void ReportNoCard() { sendStatus(message("1000", "", "No card")); }
void ReportIllegalCard() { sendStatus(message("1001", "", language::GetMultiLanguage("IllegalCard"))); }
void ReportCardStateErr() { sendStatus(message("1001", "", language::GetMultiLanguage("CardStateErr"))); }
void ReportCardUserErr() { sendStatus(message("1001", language::GetMultiLanguage("CardUserErr"), "card_user err")); }

bool cardSocketRegistered() { return Registered(SocketName::card) != nullptr; }

// The card whose status is C125: reported by its id only ("CardStateErr <id>").
std::mutex c125Lock;
std::string c125CardId;

void cardEventReport(const std::string& text) {
  const std::string word = text.substr(0, text.find(' '));
  std::string c125;
  {
    std::lock_guard<std::mutex> g(c125Lock);
    if (word == "CardStateErr") c125 = c125CardId = text.size() > word.size() ? text.substr(word.size() + 1) : "";
    else if (word == "NoCard") c125CardId.clear();
  }
  isCardOnline = false;
  countReport();
  // A card read in status C125 shows that no reset reached it.
  SettleAfterReport(c125);
  if (!cardSocketRegistered()) return;
  if (word == "NoCard") {
    ReportNoCard();
    isCardDoingCharge = false;
    isNoCardFlag = true;
    SetCardInfo(card::InfoDefine{});
  } else if (word == "CardUserErr") {
    ReportCardUserErr();
  } else if (word == "IllegalCard") {
    ReportIllegalCard();
  } else if (word == "CardStateErr") {
    ReportCardStateErr();
  }
}

void cardInfoReport(const std::string& payload) {
  auto data = dataOf(payload);
  if (!data) return;
  card::InfoDefine info = CardInfo();
  if (!mergeCard(*data, info)) {
    log::Error("json.Unmarshal 卡信息失败: {}", payload.size());
    return;
  }
  bool socket = cardSocketRegistered();
  // The card routes read the money as a number.
  if (socket) std::replace(info.Money.begin(), info.Money.end(), ',', '.');
  SetCardInfo(info);
  isNoCardFlag = false;
  isCardOnline = true;
  countReport();
  SettleAfterReport(info.Id);
  if (!socket) return;
  SendStatus st = SendText(SocketName::card, payload);
  if (st == SendStatus::closed) {
    log::Info("cardSocketConn.WriteMessage 失败: websocket: close sent");
    ForgetClosed(SocketName::card);
  } else if (st == SendStatus::failed) {
    log::Info("cardSocketConn.WriteMessage 失败");
  }
}

// A word that a result handler of this file sets: taken by the waiting
// operation when it expects it, else stored while nothing waits.
void settle(std::string_view word) {
  Armed a;
  {
    std::lock_guard<std::mutex> g(armedLock);
    a = armed;
  }
  keepVerdict(a, word);
  for (const auto& w : a.words)
    if (w == word) {
      cardCommandState.Offer(a.seq, word);
      return;
    }
  cardCommandState.Set(std::string(word));
}

void cardClearC125Result(const std::string& payload) {
  card::InfoDefine info;
  if (auto data = dataOf(payload); data && !mergeCard(*data, info)) {
    log::Error("json.Unmarshal 卡信息失败: {}", payload.size());
    info = card::InfoDefine{};
  }
  SetCardInfoC125(info);
  settle("InitCardOK");
}

void cardRecordReport(const std::string& payload) {
  auto doc = json::parse(payload, nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("data") || !doc["data"].is_array() ||
      !doc.contains("seq") || !doc["seq"].is_number_unsigned()) {
    log::Error("json.Unmarshal 卡记录失败: {}", payload.size());
    return;
  }
  const json& records = doc["data"];
  const auto seq = doc["seq"].get<std::uint64_t>();
  Armed a;
  {
    std::lock_guard<std::mutex> g(armedLock);
    a = armed;
  }
  // Only the records of the read that the waiting request asked for.
  if (seq == 0 || seq != a.seq) return;
  {
    std::lock_guard<std::mutex> g(recordLock);
    lastRecords = Records{seq, EncodeJson(records), static_cast<std::int64_t>(records.size()), rawOf(doc)};
  }
  settle("ReadRecordOK");
}

const std::string_view kResultWords[] = {"ReadCardOK",   "UnplugCard",    "WriteCardOK",   "DeleteCardOK",
                                         "chargeRepeat", "ConsumptionOK", "ReadRecordErr", "RechargeCardOK",
                                         "UnplugCardReader"};
// Words that say what happened to the card or the reader, not which
// operation succeeded; they may come without a sequence number.
bool eventWord(std::string_view w) { return w == "UnplugCard" || w == "UnplugCardReader"; }

}  // namespace

card::InfoDefine CardInfo() {
  std::lock_guard<std::mutex> g(cardLock);
  return cardInfo;
}
std::string C125CardId() {
  std::lock_guard<std::mutex> g(c125Lock);
  return c125CardId;
}

card::InfoDefine CardInfoC125() {
  std::lock_guard<std::mutex> g(cardLock);
  return cardInfoC125;
}
void SetCardInfo(const card::InfoDefine& info) {
  std::lock_guard<std::mutex> g(cardLock);
  cardInfo = info;
}
void SetCardInfoC125(const card::InfoDefine& info) {
  std::lock_guard<std::mutex> g(cardLock);
  cardInfoC125 = info;
}

void operateCardResult(const std::string& text) {
  try {
    std::string_view t = text;
    std::string_view word = t.substr(0, t.find(' '));
    std::uint64_t seq = 0;
    if (word.size() < t.size()) {
      std::string_view n = t.substr(word.size() + 1);
      auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), seq);
      if (ec != std::errc{} || end != n.data() + n.size()) return;
    }
    Armed a;
    {
      std::lock_guard<std::mutex> g(armedLock);
      a = armed;
    }
    // Only for the operation that asked; never a command state of its own.
    // A top-up held already says so only with the operation's number.
    if (word == "NotApplied" || (word == "chargeRepeat" && seq == 0)) {
      if (seq != 0 && seq == a.seq) keepVerdict(a, word);
      return;
    }
    bool known = false;
    for (auto w : kResultWords) known = known || w == word;
    if (!known) return;
    if (seq != 0 ? seq == a.seq : eventWord(word)) keepVerdict(a, word);
    bool expected = false;
    for (const auto& w : a.words) expected = expected || w == word;
    if (!expected) {
      if (word != "UnplugCardReader" || doCharge.load()) cardCommandState.Set(std::string(word));
      return;
    }
    // A success word counts only with the number of the operation that waits.
    if (seq != 0 ? seq != a.seq : !eventWord(word)) return;
    cardCommandState.Offer(a.seq, word);
  } catch (const std::exception& e) {
    log::Error("panic: {}", e.what());
  }
}

namespace {

// The operation's text: its keys sorted, its "value" (a placeholder in `op`)
// with the members in their own order, as a request record has them.
std::string operationText(const json& op, const nlohmann::ordered_json& value) {
  std::string out;
  JsonWriter w(out);
  w.BeginObject();
  for (auto it = op.begin(); it != op.end(); ++it) {
    w.Key(it.key());
    if (it.key() != "value") {
      w.Value(it.value());
    } else if (!value.is_object()) {
      w.Value(json(value));
    } else {
      w.BeginObject();
      for (auto m = value.begin(); m != value.end(); ++m) w.Key(m.key()).Value(json(m.value()));
      w.EndObject();
    }
  }
  w.EndObject();
  return out;
}

// Publishes the operation and waits for it; the operation stays armed, so
// that its outcome is still kept after the wait.
std::string operateArmed(int timeoutMs, std::string_view type, const nlohmann::ordered_json& value, const json& extras,
                         std::vector<std::string> words, std::vector<std::string> settle, std::uint64_t& armedSeq) {
  if (value.is_number_float() && !std::isfinite(value.get<double>())) {
    log::Error("json.Marshal(arg) err {}！", "the amount is no finite number");
    return {};
  }
  return cardCommandState.Wait(timeoutMs, [&](std::uint64_t seq) {
    json op = extras.is_object() ? extras : json::object();
    op["seq"] = seq;
    op["timeout"] = static_cast<std::uint64_t>(std::max(timeoutMs, 0));  // not begun after the request gave up
    op["type"] = type;
    op["value"] = nullptr;
    armedSeq = seq;
    {
      Verdict& v = verdict();
      std::lock_guard<std::mutex> g(v.lock);
      v.seq = seq;
      v.word.clear();
    }
    {
      std::lock_guard<std::mutex> g(armedLock);
      armed = Armed{seq, std::move(words), std::move(settle)};
    }
    eventbus::UserActionBusPublish(eventbus::ViewCardOperate, operationText(op, value));
  });
}

void disarm() {
  std::lock_guard<std::mutex> g(armedLock);
  armed = Armed{};
}

}  // namespace

std::string CardOperate(int timeoutMs, std::string_view type, const json& value, const json& extras,
                        std::initializer_list<std::string_view> accepted) {
  std::uint64_t seq = 0;
  std::string r = operateArmed(timeoutMs, type, value, extras, {accepted.begin(), accepted.end()}, {}, seq);
  disarm();
  return r;
}

RecordRead ReadCardRecords(int timeoutMs) {
  std::uint64_t seq = 0;
  RecordRead out;
  out.word = operateArmed(timeoutMs, "read_record", "", json::object(),
                          {"ReadRecordOK", "ReadRecordErr", "UnplugCard", "UnplugCardReader"}, {}, seq);
  disarm();
  std::lock_guard<std::mutex> g(recordLock);
  Records got = std::exchange(lastRecords, Records{});
  if (seq == 0 || got.seq != seq) return out;
  out.read = true;
  out.shown = std::move(got.shown);
  out.count = got.count;
  out.kept = std::move(got.kept);
  return out;
}

CardOutcome CardOperateOrReconcile(int timeoutMs, int settleMs, std::string_view type, const nlohmann::ordered_json& value,
                                   const json& extras, const std::vector<std::string_view>& accepted,
                                   const std::vector<std::string_view>& done) {
  std::vector<std::string> settle(done.begin(), done.end());
  for (auto w : accepted)
    if (eventWord(w) || w == "chargeRepeat") settle.emplace_back(w);
  settle.emplace_back("NotApplied");
  std::uint64_t seq = 0;
  CardOutcome out{operateArmed(timeoutMs, type, value, extras, {accepted.begin(), accepted.end()}, settle, seq)};
  if (out.word == kTimeout && seq != 0) {
    Verdict& v = verdict();
    std::unique_lock<std::mutex> lk(v.lock);
    v.reported.wait_for(lk, std::chrono::milliseconds(std::max(settleMs, 0)),
                        [&v, seq] { return v.seq != seq || !v.word.empty(); });
    std::string word = v.seq == seq ? v.word : std::string();
    lk.unlock();
    if (std::find(done.begin(), done.end(), word) != done.end()) out = {word, true};
    else if (!word.empty() && word != "NotApplied") out.word = word;
    else out.unknown = word.empty();
  }
  disarm();
  return out;
}

std::uint64_t CardReportCount() {
  Reports& r = reports();
  std::lock_guard<std::mutex> g(r.lock);
  return r.count;
}

bool WaitCardReport(std::uint64_t seen, int timeoutMs) {
  Reports& r = reports();
  std::unique_lock<std::mutex> lk(r.lock);
  return r.counted.wait_for(lk, std::chrono::milliseconds(std::max(timeoutMs, 0)),
                            [&r, seen] { return r.count != seen; });
}

void CardOperationMutex::lock() {
  std::unique_lock<std::mutex> g(mu_);
  freed_.wait(g, [this] { return !held_; });
  held_ = true;
}

bool CardOperationMutex::try_lock() {
  std::lock_guard<std::mutex> g(mu_);
  if (held_) return false;
  held_ = true;
  return true;
}

bool CardOperationMutex::try_lock_for(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> g(mu_);
  if (!freed_.wait_for(g, timeout, [this] { return !held_; })) return false;
  held_ = true;
  return true;
}

void CardOperationMutex::unlock() {
  {
    std::lock_guard<std::mutex> g(mu_);
    held_ = false;
  }
  freed_.notify_one();
}

std::unique_lock<CardOperationMutex> LockCardOperation(int timeoutMs) {
  static CardOperationMutex operation;
  std::unique_lock<CardOperationMutex> lock(operation, std::defer_lock);
  (void)lock.try_lock_for(std::chrono::milliseconds(std::max(timeoutMs, 0)));
  return lock;
}

// ---------------------------------------------------------------------------
// The station card precision

void SetCardPrecision(int precision) {
  cardPrecision = precision;
  eventbus::ConfigBusPublish(eventbus::InitCardConfig,
                             "{\"type\": \"precision\",\"value\": \"" + std::to_string(precision) + "\"}");
}

void readCardPrecision() {
  int p = cardPrecision.load();
  if (p >= 1 && p <= 3) return;
  auto row = database::MasterDb().First<database::SysInfo>(database::Cond("type = ?", std::string(kPrecisionRow)));
  if (!row.ok()) {
    log::Error("查询卡精度失败: {}", row.error);
    return;
  }
  if (!row.value) return;
  const std::string& d = row.value->Data;
  p = d == "1" || d == "2" || d == "3" ? d[0] - '0' : 0;
  if (p != 0) SetCardPrecision(p);
}

namespace {

// The members of the card in `InfoDefine` order: `put(key, value)` with a
// text or a number.
template <typename Put>
void forEachCardMember(const card::InfoDefine& i, Put&& put) {
  put("card_id", i.Id);
  put("card_money", i.Money);
  put("card_user", i.User);
  put("card_user_pre", i.UserPre);
  put("card_num", i.Num);
  put("card_status", i.Status);
  put("card_type", i.Type);
  put("card_pw_en", i.PwEn);
  put("card_pw_num", i.PwNum);
  put("card_modify_num", i.ScNum);
  put("card_pw", i.Pw);
  put("card_level", i.Level);
  put("card_price", i.Price);
  put("card_license_plate", i.LicensePlate);
  put("card_holder", i.Holder);
  put("card_holder_info", i.HolderInfo);
  put("card_selling_unit", i.SellingUnit);
  put("card_unit_info", i.UnitInfo);
  put("card_team_id", i.TeamId);
  put("card_team_name", i.TeamName);
  put("card_team_info", i.TeamInfo);
  put("card_precision", i.Precision);
}

}  // namespace

json cardInfoCoverToMap() {
  json j = json::object();
  forEachCardMember(CardInfo(), [&j](const char* key, const auto& value) { j[key] = value; });
  return j;
}

std::string cardInfoText() {
  std::string out;
  JsonWriter w(out);
  w.BeginObject();
  forEachCardMember(CardInfo(), [&w](const char* key, const auto& value) {
    w.Key(key);
    if constexpr (std::is_same_v<std::decay_t<decltype(value)>, std::string>) w.String(value);
    else w.Int(value);
  });
  w.EndObject();
  return out;
}

void isCardOffline() {
  std::thread([] {
    try {
      if (!isNoCardFlag.load()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1000));
      isNoCardFlag = false;
      enqueue(ReportNoCard);
    } catch (const std::exception& e) {
      log::Error("panic: {}", e.what());
    }
  }).detach();
}

void cardEventBusInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    eventbus::UserActionBusSubscribe(eventbus::CardViewC125, [](const std::string& p) { enqueue([p] { cardClearC125Result(p); }); });
    eventbus::UserActionBusSubscribe(eventbus::CardViewInfo, [](const std::string& p) { enqueue([p] { cardInfoReport(p); }); });
    eventbus::UserActionBusSubscribe(eventbus::CardViewRecord, [](const std::string& p) { enqueue([p] { cardRecordReport(p); }); });
    eventbus::NotificationBusSubscribe(eventbus::CardViewResult, operateCardResult);
    eventbus::NotificationBusSubscribe(eventbus::CardViewStatus, [](const std::string& w) { enqueue([w] { cardEventReport(w); }); });
    tool::Spawn(feedWorker);
  });
}

}  // namespace veltora::view
