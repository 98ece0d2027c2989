#include "app/card/card.h"

#include <fmt/core.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/card/data.h"
#include "dataAccess/cardLedger/cardLedger.h"
#include "dataAccess/database/database.h"
#include "dataAccess/eventbus/eventbus.h"
#include "dataAccess/language/language.h"
#include "util/log/log.h"
#include "util/tool/tool.h"
#include "util/tool/task.h"

namespace veltora::card {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

enum class Step { ReadCard, WriteCard, DeleteCard, InitCard, RechargeCard, Consumption, ReadRecord, done };

// One step with what its frame needs, so a queued operation carries its own
// image and amount and a replaced one takes them along.
struct Op {
  Step step = Step::done;
  std::uint64_t seq = 0;
  // When the requester stops waiting; an operation not begun by then is dropped.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::uint64_t order = 0;  // arrival on the bus: the newer operation wins the slot
  Image image{};
  std::uint32_t amount = 0;
  bool remote = false;
  std::uint32_t time = 0;  // board time of a recharge or consumption
  // A remote top-up under the time of the last one: sent only when the
  // card's records do not show it already.
  bool repeatCheck = false;
};

Op opOf(Step step, std::uint64_t seq) {
  Op op;
  op.step = step;
  op.seq = seq;
  return op;
}

// What a command's wait takes: the answer of one card command (by its inner
// code) or of one record index. Anything else, a late answer of an earlier
// command above all, is no answer to it.
struct Expect {
  enum class Kind { none, command, record } kind = Kind::none;
  std::uint8_t code = 0;
  std::uint16_t index = 0;
  bool remoteTopUp = false;  // the issuer's "already applied" event concerns it
};

// The record read (67 45) is the one frame that is answered by its index.
Expect expectOf(const Bytes& frame, bool remoteTopUp) {
  Expect e;
  e.code = frame.size() > 1 ? frame[1] : 0;
  e.remoteTopUp = remoteTopUp;
  if (e.code == 0x45) {
    e.kind = Expect::Kind::record;
    if (frame.size() > 5) e.index = static_cast<std::uint16_t>((frame[4] << 8) | frame[5]);
  } else {
    e.kind = Expect::Kind::command;
  }
  return e;
}

struct Model {
  std::atomic<std::int64_t> userId{0};
  std::atomic<std::int64_t> precision{0};
  std::atomic<bool> isIssuerReady{false}, isCardReady{false}, online{false}, isReadCardInfoOK{false};
  std::atomic<std::uint64_t> rereadGeneration{0};  // a newer re-read or an insertion cancels an older one
  std::atomic<bool> readCardAfterOperateFlag{false};

  std::mutex stateLock;  // `state` with its report flag
  std::string state;
  bool isCardStateNotSame = false;

  std::mutex slotLock;  // `sendType` and `nextSendType`
  Op current, next;

  std::mutex lock;  // guards what follows
  std::condition_variable changed;
  std::string commandState = "init";
  Expect expect;                     // what the wait in progress takes
  std::optional<RecordReply> record;  // the record reply it took
  InfoDefine info;
  std::vector<recordInfoDefine> details;
  std::uint32_t remoteChargeTime = 0;
  std::uint32_t sellCardTime = 0;

  // The two tasks wait here while they have nothing to do; every change of
  // what they look at pokes them.
  std::mutex wakeLock;
  std::condition_variable wake;
  std::uint64_t pokes = 0;  // guarded by wakeLock
};

// Counts card insertions and removals: an operation meant for one card never
// reaches the next.
std::atomic<std::uint64_t> cardGeneration{0};

Model& model() {
  static Model* m = new Model;
  return *m;
}

void sleepFor(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

void poke() {
  auto& m = model();
  {
    std::lock_guard<std::mutex> g(m.wakeLock);
    ++m.pokes;
  }
  m.wake.notify_all();
}

std::uint64_t pokes() {
  std::lock_guard<std::mutex> g(model().wakeLock);
  return model().pokes;
}

void waitPoke(std::uint64_t seen) {
  auto& m = model();
  std::unique_lock<std::mutex> g(m.wakeLock);
  m.wake.wait(g, [&m, seen] { return m.pokes != seen; });
}

// Ends the wait in progress with `word` when `takes` says the wait is for
// this answer; true when it did.
template <typename Takes>
bool answer(const char* word, Takes takes) {
  auto& m = model();
  std::lock_guard<std::mutex> g(m.lock);
  if (m.commandState != "waitResult" || !takes(m.expect)) return false;
  m.commandState = word;
  m.changed.notify_all();
  return true;
}

// The answer of the card command with this inner code.
bool commandAnswer(std::uint8_t code, const char* word) {
  return answer(word, [code](const Expect& e) { return e.kind == Expect::Kind::command && e.code == code; });
}

// `waitCardOperateResult`, armed before the frame is published; it takes
// only the answer of this command.
std::string command(eventbus::CommandTopic topic, Bytes frame, int timeoutMs, bool remoteTopUp = false) {
  auto& m = model();
  {
    std::lock_guard<std::mutex> g(m.lock);
    m.commandState = "waitResult";
    m.expect = expectOf(frame, remoteTopUp);
    m.record.reset();
  }
  eventbus::CommandBusPublish(topic, eventbus::MakeBuffer(std::move(frame)));
  const int rounds = std::max(timeoutMs, 20) / 20;
  std::unique_lock<std::mutex> g(m.lock);
  bool got = m.changed.wait_for(g, std::chrono::milliseconds(rounds * 20),
                                [&m] { return m.commandState != "waitResult"; });
  m.expect = Expect{};
  return got ? m.commandState : "timeout";
}

std::string withSeq(const char* word, std::uint64_t seq) {
  return seq == 0 ? std::string(word) : fmt::format("{} {}", word, seq);
}

void publishResult(const char* word, std::uint64_t seq) {
  eventbus::NotificationBusPublish(eventbus::CardViewResult, withSeq(word, seq));
}

InfoDefine infoCopy() {
  std::lock_guard<std::mutex> g(model().lock);
  return model().info;
}

std::string localMoney(std::string money) {
  char sep = tool::LocalDecimalSeparator();
  std::replace(money.begin(), money.end(), '.', sep);
  return money;
}

// `packInfoSendToView`.
void packInfoSendToView(const char* code, const char* msg) {
  InfoDefine info = infoCopy();
  info.Money = localMoney(info.Money);
  std::string text = fmt::format(R"({{"code":"{}","data":{},"msg":"{}"}})", code, EncodeInfo(info), msg);
  eventbus::UserActionBusPublish(eventbus::CardViewInfo, text);
}

// {"complete": the read reached the end of the list, "data": the records,
// "raw": every record read, "seq": the number of the record read}: the
// number lets the API side answer only the request that asked.
void publishRecords(std::uint64_t seq, const std::vector<RecordReply>& raw, bool complete) {
  std::string text;
  {
    std::lock_guard<std::mutex> g(model().lock);
    text = fmt::format(R"({{"complete":{},"data":{},"raw":{},"seq":{}}})", complete, EncodeRecords(model().details),
                       EncodeRawRecords(raw), seq);
  }
  eventbus::UserActionBusPublish(eventbus::CardViewRecord, text);
}

// ---------------------------------------------------------------------------
// Replies

void backupReadCardInfo() {
  auto& m = model();
  std::uint64_t gen = ++m.rereadGeneration;
  m.readCardAfterOperateFlag = true;
  sleepFor(900ms);
  if (m.rereadGeneration.load() != gen || !m.readCardAfterOperateFlag.exchange(false)) return;
  {
    std::lock_guard<std::mutex> g(m.stateLock);
    m.state = "InCard";
  }
  {
    // Not an insertion: a queued operation stays queued.
    std::lock_guard<std::mutex> g(m.slotLock);
    if (m.current.step == Step::done) m.current = opOf(Step::ReadCard, 0);
  }
  poke();
  log::Info("备用读一次卡信息！");
}

void scheduleReread() {
  std::thread([] {
    try {
      backupReadCardInfo();
    } catch (const std::exception& e) {
      log::Error("panic: {}", e.what());
    }
  }).detach();
}

void updateCardInfo(const Bytes& payload) {
  auto decoded = DecodeCardData(payload);
  if (!decoded) return;
  auto& m = model();
  {
    std::lock_guard<std::mutex> g(m.lock);
    m.info = *decoded;
  }
  if (!decoded->Id.empty()) {
    commandAnswer(0x3C, "ReadCardOK");
    log::Debug("读取卡信息成功");
  }
  m.isReadCardInfoOK = true;
  poke();
}

void analysisCardData(const Bytes& payload) {
  if (payload.size() < 3) {
    log::Info("卡回复数据长度错误:{}", payload.size());
    return;
  }
  switch (payload[2]) {
    case 0x3B: commandAnswer(0x3B, "WriteCardOK"); scheduleReread(); break;
    case 0x3C: updateCardInfo(payload); break;
    case 0x40: commandAnswer(0x40, "DeleteCardOK"); scheduleReread(); break;
    case 0x41: commandAnswer(0x41, "ConsumptionOK"); scheduleReread(); break;
    case 0x42: commandAnswer(0x42, "RechargeCardOK"); scheduleReread(); break;
    case 0x43: commandAnswer(0x43, "InitCardOK"); scheduleReread(); break;
    default: break;
  }
}

std::string recordText(const char* key, int n, bool known) {
  if (!known) return {};
  return language::GetMultiLanguage(fmt::format("{}{}", key, n));
}

// A record reply with the index of the read it answers, or the index alone
// when the link got no answer. Taken only by the wait for that index.
void analysisCardRecord(const Bytes& payload) {
  if (payload.size() < 2) return;
  const std::size_t n = payload.size();
  const auto index = static_cast<std::uint16_t>((payload[n - 2] << 8) | payload[n - 1]);
  auto forIndex = [index](const Expect& e) { return e.kind == Expect::Kind::record && e.index == index; };
  if (n == 2) {
    answer("timeout", forIndex);
    return;
  }
  auto r = DecodeRecord(std::span<const std::uint8_t>(payload).first(n - 2));
  if (!r) return;
  auto& m = model();
  std::lock_guard<std::mutex> g(m.lock);
  if (m.commandState != "waitResult" || !forIndex(m.expect)) return;
  m.record = *r;
  m.commandState = "ReadRecordOK";
  m.changed.notify_all();
}

template <typename F>
void guarded(F&& body) {
  try {
    body();
  } catch (const std::exception& e) {
    log::Error("panic: {}", e.what());
  }
}

void cardDataUnpack(const eventbus::Buffer& buf) {
  if (!buf) return;
  std::thread([copy = *buf] { guarded([&copy] { analysisCardData(copy); }); }).detach();
}

void cardRecordUnpack(const eventbus::Buffer& buf) {
  if (!buf) return;
  std::thread([copy = *buf] { guarded([&copy] { analysisCardRecord(copy); }); }).detach();
}

// ---------------------------------------------------------------------------
// Card events

void setState(const char* word, bool report) {
  auto& m = model();
  {
    std::lock_guard<std::mutex> g(m.stateLock);
    m.state = word;
    if (report) m.isCardStateNotSame = true;
  }
  poke();
}

void clearCard() {
  auto& m = model();
  m.online = false;
  {
    std::lock_guard<std::mutex> g(m.slotLock);
    m.current = Op{};
    m.next = Op{};
  }
  {
    std::lock_guard<std::mutex> g(m.lock);
    m.commandState = "forceQuit";
    m.remoteChargeTime = 0;
    m.sellCardTime = 0;
    m.info = InfoDefine{};
    m.details.clear();
    m.changed.notify_all();
  }
  log::Info("无卡清除一次卡信息！");
}

void updateCardState(const std::string& word) {
  auto& m = model();
  if (word == "InCard") {
    m.online = true;
    ++m.rereadGeneration;
    m.readCardAfterOperateFlag = false;
    setState("InCard", false);
    {
      // A new card: nothing queued for the card before it may reach this one.
      std::lock_guard<std::mutex> g(m.slotLock);
      ++cardGeneration;
      m.current = opOf(Step::ReadCard, 0);
      m.next = Op{};
    }
    m.isCardReady = true;
    log::Info("读一次卡信息！");
  } else if (word == "NoCard") {
    {
      std::lock_guard<std::mutex> g(m.slotLock);
      ++cardGeneration;
    }
    if (m.online.load()) clearCard();
    setState("NoCard", true);
    m.isCardReady = false;
  } else if (word == "UnplugCard") {
    setState("UnplugCard", true);
  } else if (word == "IllegalCard") {
    setState("IllegalCard", true);
    m.isCardReady = false;
  } else if (word == "issuerReady") {
    m.isIssuerReady = true;
    log::Info("发卡器就绪！");
  } else if (word == "issuerNotReady") {
    if (m.isIssuerReady.exchange(false)) {
      m.isCardReady = false;
      std::lock_guard<std::mutex> g(m.slotLock);
      m.next = Op{};
      log::Info("发卡器未就绪！");
    }
  } else if (word == "chargeRepeat") {
    // Only a remote top-up on the line may be one the card holds already;
    // the step then checks the card's records before it says so.
    if (!answer("chargeRepeat", [](const Expect& e) { return e.kind == Expect::Kind::command && e.remoteTopUp; }))
      log::Info("发卡器报远程充值重复，但无远程充值在等待，忽略");
  }
  poke();
}

// ---------------------------------------------------------------------------
// Operations

// The "timeout" (ms) of the operation being queued; set per operation task.
thread_local std::optional<std::chrono::steady_clock::time_point> tDeadline;
thread_local std::uint64_t tOrder = 0;
thread_local std::uint64_t tCard = 0;
std::atomic<std::uint64_t> arrivals{0};

// Each message runs in a task of its own, so tasks may finish out of order:
// an older operation never replaces a newer one.
void notApplied(std::uint64_t seq);

bool queue(Op op) {
  op.deadline = tDeadline;
  op.order = tOrder;
  std::uint64_t replaced = 0;
  {
    std::lock_guard<std::mutex> g(model().slotLock);
    if (tCard != cardGeneration.load()) return false;
    if (model().next.step != Step::done && model().next.order > op.order) return false;
    if (model().next.step != Step::done) replaced = model().next.seq;
    model().next = std::move(op);
  }
  poke();
  notApplied(replaced);
  return true;
}

std::uint32_t textNumber(const json& j) {
  if (!j.is_string()) throw std::runtime_error("value is not a text");
  const std::string& s = j.get_ref<const std::string&>();
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || end != s.data() + s.size() || v > 0xFFFFFFFFu) return 0;
  return static_cast<std::uint32_t>(v);
}

const std::string& textOf(const json& obj, const char* key) {
  return obj.at(key).get_ref<const std::string&>();
}

PackTexts packTexts(const json& value) {
  if (!value.is_object()) throw std::runtime_error("value is not an object");
  return {textOf(value, "card_type"),   textOf(value, "card_pw"),     textOf(value, "card_license_plate"),
          textOf(value, "card_precision"), textOf(value, "card_pw_en"), textOf(value, "card_holder"),
          textOf(value, "card_holder_info")};
}

// The amount of a charge (exact decimal text, negative for a deduction) in
// card units; false when the station precision or the amount does not allow
// one.
bool chargeAmount(const json& value, std::uint32_t& units, bool& topUp) {
  std::int64_t p = model().precision.load();
  if (p < 1 || p > 3) {
    log::Info("非法卡精度：{},无法充值或者消费！", p);
    return false;
  }
  if (!value.is_string()) throw std::runtime_error("the amount is not a text");
  auto d = tool::ParseDecimal(value.get_ref<const std::string&>());
  if (!d) {
    log::Info("充值金额不是数字");
    return false;
  }
  std::int64_t u = tool::Units(*d, tool::CardScale(p), tool::Round::down);
  if (u < 0) u = -u;
  if (u > tool::kMaxCardUnits) {
    log::Info("充值金额超出范围");
    return false;
  }
  units = static_cast<std::uint32_t>(u);
  topUp = !d->negative && !d->isZero();
  return true;
}

// A time field of the operation (32-bit seconds); `fallback` when absent.
std::uint32_t timeField(const json& j, const char* key, std::uint32_t fallback) {
  auto t = j.find(key);
  if (t == j.end()) return fallback;
  if (!t->is_number_unsigned() || t->get<std::uint64_t>() > 0xFFFFFFFFu) throw std::runtime_error("bad time");
  return static_cast<std::uint32_t>(t->get<std::uint64_t>());
}

// The board time of a local change: never the one given just before, so a
// record of the card names one operation even when two alike come within a
// second. A clock set back further than a few seconds is followed.
std::uint32_t freshBoardTime() {
  static std::atomic<std::uint32_t> last{0};
  const std::uint32_t now = tool::GetLocalTimeToMcuTimestamp();
  std::uint32_t prev = last.load();
  std::uint32_t t;
  do {
    t = now <= prev && prev - now < 5 ? prev + 1 : now;
  } while (!last.compare_exchange_weak(prev, t));
  return t;
}

// "board_time" is the time the card records with the change: by default the
// remote recharge's own time for a remote top-up, else the current one.
bool queueCharge(const json& j, std::uint64_t seq, bool remote, std::uint32_t remoteTime, bool repeated = false) {
  std::uint32_t units = 0;
  bool topUp = false;
  if (!chargeAmount(j.at("value"), units, topUp)) return false;
  Op op = opOf(topUp ? Step::RechargeCard : Step::Consumption, seq);
  op.amount = units;
  op.remote = remote;
  op.repeatCheck = repeated && topUp;
  if (j.contains("board_time")) op.time = timeField(j, "board_time", 0);
  else op.time = remote && topUp ? remoteTime : freshBoardTime();
  return queue(op);
}

bool remoteCharge(const json& j, std::uint64_t seq) {
  auto& m = model();
  std::int64_t p = m.precision.load();
  if (p < 1 || p > 3) {
    log::Info("非法卡精度：{},无法充值或者消费！", p);
    return false;
  }
  if (!j.contains("time")) throw std::runtime_error("no time");
  const std::uint32_t time = timeField(j, "time", 0);
  bool repeated;
  {
    std::lock_guard<std::mutex> g(m.lock);
    repeated = time == m.remoteChargeTime;
    m.remoteChargeTime = time;
  }
  return queueCharge(j, seq, true, time, repeated);
}

bool readRecord(std::uint64_t seq) {
  auto& m = model();
  std::string id = infoCopy().Id;
  // The sale time is known before the first record is read.
  auto row = cardLedger::NormalRowOfCard(id);
  {
    std::lock_guard<std::mutex> g(m.lock);
    if (!row.ok()) log::Error("查询数据库失败 panic: {}", row.error);
    else if (!row.value) log::Debug("卡不存在");
    else m.sellCardTime = tool::TimeToLocaltimestamp(row.value->CreatedAt);
  }
  return queue(opOf(Step::ReadRecord, seq));
}

std::uint64_t seqOf(const json& j) {
  auto s = j.find("seq");
  return s != j.end() && s->is_number_unsigned() ? s->get<std::uint64_t>() : 0;
}

// Queues the operation; false when it is not carried out.
bool operate(const json& j) {
  auto& m = model();
  const std::string& type = j.at("type").get_ref<const std::string&>();
  std::uint64_t seq = seqOf(j);
  tDeadline.reset();
  if (auto t = j.find("timeout"); t != j.end() && t->is_number_unsigned())
    tDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(t->get<std::uint64_t>());
  if (type == "sell_card" || type == "update_card") {
    bool sale = type == "sell_card";
    std::uint32_t number = sale ? textNumber(j.at("num")) : 0;
    std::string why;
    auto image = SetCardPackInfo(sale ? 0 : 1, packTexts(j.at("value")), number,
                                 static_cast<std::uint32_t>(m.userId.load()), m.precision.load(), infoCopy(), why);
    if (!image) {
      log::Info("{}", why);
      return false;
    }
    Op op = opOf(Step::WriteCard, seq);
    op.image = *image;
    return queue(op);
  } else if (type == "reissue_card") {
    std::uint32_t number = textNumber(j.at("value"));
    auto row = cardLedger::NormalRowOfNumber(number);
    if (!row.ok()) return false;
    if (!row.value) return false;
    Op op = opOf(Step::WriteCard, seq);
    op.image = ReissueCardPackInfo(*row.value);
    return queue(op);
  } else if (type == "delete_card") {
    return queue(opOf(Step::DeleteCard, seq));
  } else if (type == "init_card") {
    return queue(opOf(Step::InitCard, seq));
  } else if (type == "charge_card") {
    return queueCharge(j, seq, false, 0);
  } else if (type == "remote_charge_card") {
    return remoteCharge(j, seq);
  } else if (type == "read_record") {
    return readRecord(seq);
  } else if (type == "read_card") {
    return queue(opOf(Step::ReadCard, seq));
  }
  return false;
}

// The requester of an operation that is not carried out need not wait for
// the card read again: nothing reached the card.
void notApplied(std::uint64_t seq) {
  if (seq != 0) publishResult("NotApplied", seq);
}

// `cardInfoWriteOrRead`; `order` is the message's place on the bus.
void cardInfoWriteOrRead(const std::string& text, std::uint64_t order, std::uint64_t card) {
  tOrder = order;
  tCard = card;
  auto j = json::parse(text, nullptr, false);
  if (j.is_discarded()) {
    log::Error("json.Marshal(arg) err {}！", "the operation is no JSON");
    return;
  }
  auto& m = model();
  if (!j.is_object()) return;
  const std::uint64_t seq = seqOf(j);
  if (!m.isIssuerReady.load()) return notApplied(seq);
  auto type = j.find("type");
  if (type == j.end() || !type->is_string()) return notApplied(seq);
  // Nothing waits for a card that is not there: a later card must not get it.
  if (!m.isCardReady.load()) {
    log::Info("无卡，操作丢弃");
    return notApplied(seq);
  }
  bool queued = false;
  try {
    queued = operate(j);
  } catch (const std::exception& e) {
    log::Error("panic: {}", e.what());
  }
  if (!queued) notApplied(seq);
}

void cardInfoWriteOrReadUnpack(const std::string& text) {
  std::uint64_t order = ++arrivals;
  std::uint64_t card = cardGeneration.load();
  std::thread([text, order, card] { guarded([&text, order, card] { cardInfoWriteOrRead(text, order, card); }); })
      .detach();
}

void cardConfig(const std::string& text) {
  auto j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    log::Error("json.Marshal(arg) err {}！", "not a JSON object");
    return;
  }
  auto type = j.find("type");
  auto value = j.find("value");
  if (type == j.end() || !type->is_string()) return;
  std::int64_t n = 0;
  if (value != j.end() && value->is_string()) {
    const std::string& s = value->get_ref<const std::string&>();
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (ec != std::errc{} || end != s.data() + s.size()) n = 0;
  }
  if (*type == "user_id") model().userId = n;
  else if (*type == "precision") model().precision = n;
  poke();
}

// ---------------------------------------------------------------------------
// Action loop

constexpr std::uint16_t kMaxRecords = 10;
constexpr int kRecordFailures = 3;
// The link reports a record read it got no answer to; this wait only covers
// a link that says nothing, so it outlasts the link's longest (about 4.5 s).
constexpr int kRecordWaitMs = 6000;

enum class Walked { complete, failed, cardGone };

// Reads the card's records from index 1 on, one request at a time, until
// the list ends, 10 were read or `visit` (index, record) returns true. Three
// failed requests over the whole read end it.
template <typename Visit>
Walked walkRecords(Visit visit) {
  auto& m = model();
  const std::uint64_t card = cardGeneration.load();
  int timeoutTick = 0;
  for (std::uint16_t index = 1; index <= kMaxRecords;) {
    std::string r = command(eventbus::CardIssuerRecord, ReadCardRecord(index), kRecordWaitMs);
    if (cardGeneration.load() != card) return Walked::cardGone;
    if (r != "ReadRecordOK") {
      log::Info("获取卡的消费记录失败{}次,原因{}!", ++timeoutTick, r);
      if (timeoutTick >= kRecordFailures) return Walked::failed;
      continue;
    }
    RecordReply rec;
    {
      std::lock_guard<std::mutex> g(m.lock);
      rec = m.record.value_or(RecordReply{});
    }
    if (rec.end) return Walked::complete;
    log::Debug("第{}条获取卡的消费记录成功！", index);
    if (visit(index, rec)) return Walked::complete;
    ++index;
  }
  return Walked::complete;
}

// What the card's records say of a top-up or deduction of `amount` card
// units at board time `time`.
Evidence recordsShow(Change change, std::uint32_t amount, std::uint32_t time) {
  bool found = false;
  Walked w = walkRecords([&](std::uint16_t, const RecordReply& r) { return found = RecordOf(r, change, amount, time); });
  if (found) return Evidence::held;
  return w == Walked::complete ? Evidence::absent : Evidence::unreadable;
}

// Keeps one record for the report: newer than the sale and above 0.
void keepRecord(std::uint16_t index, const RecordReply& r) {
  auto& m = model();
  std::lock_guard<std::mutex> g(m.lock);
  recordInfoDefine rec;
  rec.Money = localMoney(MoneyText(r.amount, m.info.Precision));
  rec.Type = recordText("RecordType", r.type, r.type == 1 || r.type == 5);
  rec.Terminal = recordText("RecordTerminal", r.terminal, true);
  if (r.type == 5) log::Debug("查询卡消费明细时读出的读卡器所在主板的出厂编号:{}", r.factory);
  rec.Time = tool::McuTimeToString(r.time);
  if (r.time > m.sellCardTime && r.amount > 0 && m.details.size() < kMaxRecords) m.details.push_back(std::move(rec));
  log::Debug("读取卡消费记录{}成功", index);
}

// The record read of "read_record".
void recordStep(const Op& op) {
  auto& m = model();
  {
    // A read that fails before its first record must not show the last one's.
    std::lock_guard<std::mutex> g(m.lock);
    m.details.clear();
  }
  std::vector<RecordReply> raw;
  Walked w = walkRecords([&raw](std::uint16_t index, const RecordReply& r) {
    raw.push_back(r);
    keepRecord(index, r);
    return false;
  });
  // The card went or came meanwhile: whoever waits for these records stops.
  if (w == Walked::cardGone) return publishResult("ReadRecordErr", op.seq);
  bool kept;
  {
    std::lock_guard<std::mutex> g(m.lock);
    kept = !m.details.empty();
    if (w == Walked::complete) log::Info("总共{}条消费记录获取成功上报前端！", m.details.size());
  }
  if (w == Walked::complete || kept) publishRecords(op.seq, raw, w == Walked::complete);
  else publishResult("ReadRecordErr", op.seq);
}

void checkCardInfo();

std::optional<Change> changeOf(Step step) {
  switch (step) {
    case Step::WriteCard: return Change::write;
    case Step::DeleteCard: return Change::remove;
    case Step::InitCard: return Change::reset;
    case Step::RechargeCard: return Change::topUp;
    case Step::Consumption: return Change::deduct;
    default: return std::nullopt;
  }
}

// The answer to a command that changes the card did not come, or the issuer
// says it holds a remote top-up already (`claimedRepeat`): the card read
// again, and for money its records, tell whether the command reached it.
// Gives `ok` when it did, "chargeRepeat" when the card held that top-up
// before, "NotApplied" when the card shows no change, and the read's
// failure word when the card could not be read.
std::string reconcile(const Op& op, const InfoDefine& before, const char* ok, bool claimedRepeat) {
  std::string r = command(eventbus::CardIssuerCommand, ReadCardInfo(), 1000);
  if (r != "ReadCardOK") return r;
  checkCardInfo();  // the card as read is reported before the verdict
  const Change change = *changeOf(op.step);
  Evidence records = Evidence::unreadable;
  if (change == Change::topUp || change == Change::deduct) records = recordsShow(change, op.amount, op.time);
  const InfoDefine after = infoCopy();
  if (claimedRepeat) {
    // Held, and the balance did not take it now: the card had it before.
    if (records == Evidence::held && !ChangeApplied(change, before, after, op.image, op.amount)) {
      log::Info("卡内已有此远程充值记录，不再充值");
      return "chargeRepeat";
    }
    if (records != Evidence::held) log::Info("发卡器报远程充值重复，但卡内无此充值记录，忽略");
  }
  bool applied = ChangeApplied(change, before, after, op.image, op.amount, records);
  log::Info("卡操作应答丢失，重读卡确认{}", applied ? "已执行" : "未执行");
  return applied ? ok : "NotApplied";
}

struct Plain {
  Bytes frame;
  const char* ok;
  const char* success;
  const char* failure;
};

void runStep(const Op& op) {
  Plain p;
  switch (op.step) {
    case Step::ReadCard: p = {ReadCardInfo(), "ReadCardOK", "卡信息读取成功！", "卡信息读取失败{}!"}; break;
    case Step::WriteCard: p = {WriteCardInfo(op.image), "WriteCardOK", "写卡成功！", "写卡失败{}!"}; break;
    case Step::DeleteCard: p = {LogoutCardInfo(), "DeleteCardOK", "删除卡成功！", "删除卡失败{}!"}; break;
    case Step::InitCard: p = {WriteCardStateInitInfo(), "InitCardOK", "卡状态改成正常成功！", "更改卡状态失败{}!"}; break;
    case Step::RechargeCard: p = {RechargeCardInfo(op.amount, op.time), "RechargeCardOK", "充值成功！", "充值失败{}!"}; break;
    case Step::Consumption:
      p = {ConsumptionCardInfo(op.amount, op.time), "ConsumptionOK", "消费成功！", "消费失败{}!"};
      break;
    default: return;
  }
  if (op.repeatCheck) {
    if (recordsShow(Change::topUp, op.amount, op.time) == Evidence::held) {
      log::Debug("重复充值");
      publishResult("chargeRepeat", op.seq);
      return;
    }
    log::Info("远程充值时间与上次相同，但卡内无此充值记录，照常充值");
  }
  const InfoDefine before = infoCopy();
  const bool remoteTopUp = op.step == Step::RechargeCard && op.remote;
  std::string r = command(eventbus::CardIssuerCommand, std::move(p.frame), 1000, remoteTopUp);
  const bool claimedRepeat = r == "chargeRepeat";
  if (claimedRepeat || (r == "timeout" && op.seq != 0 && changeOf(op.step))) {
    if (claimedRepeat) log::Info("发卡器报远程充值重复，核对卡内记录");
    else log::Info("{}", fmt::format(fmt::runtime(p.failure), r));
    r = reconcile(op, before, p.ok, claimedRepeat);
    if (r == p.ok) scheduleReread();
  }
  if (r == "chargeRepeat") {
    log::Debug("重复充值");
    publishResult("chargeRepeat", op.seq);
    return;
  }
  if (r != p.ok) {
    log::Info("{}", fmt::format(fmt::runtime(p.failure), r));
    if (r == "NotApplied") notApplied(op.seq);
    return;
  }
  log::Info("{}", p.success);
  if (op.step == Step::InitCard) {
    InfoDefine info = infoCopy();
    info.Money = localMoney(info.Money);
    eventbus::UserActionBusPublish(eventbus::CardViewC125,
                                   fmt::format(R"({{"code":"","data":{},"msg":""}})", EncodeInfo(info)));
  } else {
    publishResult(p.ok, op.seq);
  }
}

void operateCardAction() {
  auto& m = model();
  if (m.userId.load() == 0 || !m.isCardReady.load()) return;
  Op op;
  std::uint64_t dropped = 0;
  {
    std::lock_guard<std::mutex> g(m.slotLock);
    if (m.current.step == Step::done && m.next.step != Step::done) {
      m.current = m.next;
      m.next = Op{};
      if (m.current.deadline && std::chrono::steady_clock::now() >= *m.current.deadline) {
        log::Info("操作已超时，不再执行");
        dropped = m.current.seq;
        m.current = Op{};
      }
    }
    op = m.current;
  }
  notApplied(dropped);
  if (op.step == Step::done) return;
  if (op.step == Step::ReadRecord) recordStep(op);
  else runStep(op);
  std::lock_guard<std::mutex> g(m.slotLock);
  // Only the step that ran is ended: an insertion may have set a new one.
  if (m.current.step == op.step && m.current.seq == op.seq) m.current = Op{};
}

// ---------------------------------------------------------------------------
// Event loop

void monitorCardState() {
  auto& m = model();
  std::string word;
  {
    std::lock_guard<std::mutex> g(m.stateLock);
    if (!m.isCardStateNotSame) return;
    m.isCardStateNotSame = false;
    word = m.state;
  }
  if (word == "NoCard" || word == "IllegalCard") {
    eventbus::NotificationBusPublish(eventbus::CardViewStatus, word);
  } else if (word == "UnplugCard") {
    std::uint64_t seq;
    {
      std::lock_guard<std::mutex> g(m.slotLock);
      seq = m.current.seq;
    }
    log::Error("充值消费或者写卡过程中拔卡");
    publishResult("UnplugCard", seq);
  }
}

void checkCardInfo() {
  auto& m = model();
  if (!m.isReadCardInfoOK.exchange(false)) return;
  InfoDefine info = infoCopy();
  std::int64_t user = 0;
  std::from_chars(info.User.data(), info.User.data() + info.User.size(), user);
  if (user > 0 && info.Num > 0) {
    if (user != m.userId.load()) {
      log::Info("用户号不匹配，本机用户号{}，卡的用户号{}", m.userId.load(), user);
      eventbus::NotificationBusPublish(eventbus::CardViewStatus, "CardUserErr");
      return;
    }
    if (info.Status == 4) {
      log::Info("卡状态错误");
      // With the id: the API side books a reset of this card under it.
      eventbus::NotificationBusPublish(eventbus::CardViewStatus, fmt::format("CardStateErr {}", info.Id));
      return;
    }
    if (info.PwEn == 1 && info.PwNum == 0) {
      log::Info("密码剩余次数为0");
      packInfoSendToView("1001", "Lock card");
      return;
    }
  }
  std::int64_t modifyNum = 0;
  auto row = database::MasterDb().First<database::CardInfo>(database::Cond("card_num = ?", info.Num));
  if (!row.ok()) log::Error("查询数据库失败 panic: {}", row.error);
  else if (row.value) modifyNum = row.value->CardModifyNum;
  if (info.ScNum < modifyNum) {
    log::Info("此卡已经补过卡");
    packInfoSendToView("1001", "Reissue card");
    return;
  }
  std::int64_t p = m.precision.load();
  if (p < 1 || p > 3) {
    log::Info("初次售卡,请设置卡精度");
    packInfoSendToView("1000", "Init card");
    return;
  }
  packInfoSendToView("1000", "With card");
}

// The 50 ms passes run while a step is queued or under way for a ready card.
bool actionDue() {
  auto& m = model();
  if (m.userId.load() == 0 || !m.isCardReady.load()) return false;
  std::lock_guard<std::mutex> g(m.slotLock);
  return m.current.step != Step::done || m.next.step != Step::done;
}

void actionManger() {
  for (;;) {
    const std::uint64_t seen = pokes();
    operateCardAction();
    sleepFor(50ms);
    if (!actionDue()) waitPoke(seen);
  }
}

bool eventDue() {
  auto& m = model();
  if (m.isReadCardInfoOK.load()) return true;
  std::lock_guard<std::mutex> g(m.stateLock);
  return m.isCardStateNotSame;
}

void eventManger() {
  for (;;) {
    const std::uint64_t seen = pokes();
    monitorCardState();
    checkCardInfo();
    sleepFor(50ms);
    if (!eventDue()) waitPoke(seen);
  }
}

void logPanic(const char* what) { log::Error("panic: {}", what); }

}  // namespace

void Init() {
  auto& m = model();
  m.online = false;
  {
    std::lock_guard<std::mutex> g(m.stateLock);
    m.state.clear();
  }
  {
    std::lock_guard<std::mutex> g(m.slotLock);
    m.current = m.next = Op{};
  }
  {
    std::lock_guard<std::mutex> g(m.lock);
    m.commandState = "init";
    m.info = InfoDefine{};
    m.sellCardTime = 0;
    m.remoteChargeTime = 0;
  }
  m.userId = 0;
  m.precision = 0;
  eventbus::StreamBusSubscribe(eventbus::IssuerCardInfo, cardDataUnpack);
  eventbus::StreamBusSubscribe(eventbus::IssuerCardRecord, cardRecordUnpack);
  eventbus::NotificationBusSubscribe(eventbus::IssuerCardStatus, updateCardState);
  eventbus::UserActionBusSubscribe(eventbus::ViewCardOperate, cardInfoWriteOrReadUnpack);
  eventbus::ConfigBusSubscribe(eventbus::InitCardConfig, cardConfig);
}

void Run() {
  tool::LongLived(eventManger, logPanic);
  tool::LongLived(actionManger, logPanic);
}

}  // namespace veltora::card
