#include "app/view/cardBooking.h"

#include <atomic>
#include <charconv>
#include <exception>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <vector>

#include "app/view/api.h"
#include "app/view/cardSession.h"
#include "app/view/wait.h"
#include "util/log/log.h"
#include "util/tool/tool.h"

namespace veltora::view {

namespace {

using nlohmann::json;

// The card model reads the card again about 900 ms after a change.
constexpr int kRereadMs = 2000;
constexpr int kCardTimeoutMs = 1000;
// After a time-out: the card model's step (up to 1 s after it began), its read
// of the card (up to 1 s) and, for money, of its records decide.
constexpr int kSettleMs = 8000;
constexpr int kRecordsTimeoutMs = 15000;
// How long a settling task waits for a card operation to finish.
constexpr int kSettleLockMs = 10000;

std::atomic<bool> rereadPending{false};
std::atomic<std::uint64_t> rereadMark{0};

std::int64_t number(const std::string& s) {
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  return ec == std::errc{} && end == s.data() + s.size() ? n : 0;
}

// The card as read after the last change; asked for when the read that
// follows a change did not come.
bool freshPicture() {
  if (!rereadPending.load()) return true;
  if (WaitCardReport(rereadMark.load(), kRereadMs)) {
    rereadPending = false;
    return true;
  }
  std::uint64_t seen = CardReportCount();
  std::string r = CardOperate(kCardTimeoutMs, "read_card", "", json::object(), {"ReadCardOK", "UnplugCard"});
  if (r != "ReadCardOK" || !WaitCardReport(seen, kCardTimeoutMs)) return false;
  rereadPending = false;
  return true;
}

enum class Settled { all, unknown, lookupFailed };

// `c125`: the card is in status C125 and known by its id alone, which tells
// only that no reset reached it; its other intents wait for its read after a
// reset.
Settled settleOpen(const card::InfoDefine& picture, bool c125) {
  if (picture.Id.empty()) return Settled::all;
  auto open = cardLedger::OpenIntents(picture.Id);
  if (!open) return Settled::lookupFailed;
  if (open->empty()) return Settled::all;
  const cardLedger::Card card = LedgerCard(picture);
  std::optional<std::vector<cardLedger::CardRecord>> records;
  bool recordsRead = false;
  for (const cardLedger::Intent& intent : *open) {
    if (c125 && intent.kind != cardLedger::Kind::reset) continue;
    if (cardLedger::NeedsRecords(intent) && !recordsRead) {
      recordsRead = true;
      records = ReadCardRecords(kRecordsTimeoutMs).kept;
      if (!records) log::Info("卡记录读取失败，按余额确认卡操作");
    }
    switch (cardLedger::Decide(intent, card, records)) {
      case cardLedger::Verdict::applied:
        log::Info("卡上已执行的操作补记账: {} {}", intent.cardId, intent.cardNum);
        if (!cardLedger::Book(intent, card)) return Settled::unknown;
        break;
      case cardLedger::Verdict::notApplied:
        log::Info("卡上未执行的操作已关闭: {} {}", intent.cardId, intent.cardNum);
        if (!cardLedger::Drop(intent)) return Settled::unknown;
        break;
      case cardLedger::Verdict::unknown:
        log::Info("卡操作结果无法确认: {} {}", intent.cardId, intent.cardNum);
        return Settled::unknown;
    }
  }
  return Settled::all;
}

// The card on the issuer: the card reported, or a card in status C125.
Settled settleCardOnIssuer() {
  if (isCardOnline.load()) return settleOpen(CardInfo(), false);
  card::InfoDefine c125;
  c125.Id = C125CardId();
  c125.Status = 4;
  return settleOpen(c125, true);
}

void settleTask(const std::string& cardId) {
  auto lock = LockCardOperation(kSettleLockMs);
  if (!lock.owns_lock()) return;
  const std::string onIssuer = isCardOnline.load() ? CardInfo().Id : C125CardId();
  if (onIssuer == cardId) settleCardOnIssuer();
}

}  // namespace

cardLedger::Card LedgerCard(const card::InfoDefine& c) {
  cardLedger::Card out;
  out.id = c.Id;
  out.num = c.Num;
  out.user = number(c.User);
  out.money = tool::ParseThousandths(c.Money).value_or(0);
  out.status = c.Status;
  out.type = c.Type;
  out.pwEn = c.PwEn;
  out.modify = c.ScNum;
  out.pw = c.Pw;
  out.precision = c.Precision;
  out.licensePlate = c.LicensePlate;
  out.holder = c.Holder;
  out.holderInfo = c.HolderInfo;
  return out;
}

cardLedger::Operator LedgerOperator(const LoginState& who) {
  return {who.logInUserId, who.logInUser, static_cast<std::int64_t>(cardUserId.load())};
}

void ExpectReread() {
  rereadMark = CardReportCount();
  rereadPending = true;
}

std::string PrepareCard() {
  if (!freshPicture()) return "OperationTimeOut";
  switch (settleCardOnIssuer()) {
    case Settled::all: return {};
    case Settled::lookupFailed: return "OperationErr";
    case Settled::unknown: return "OperationTimeOut";
  }
  return "OperationTimeOut";
}

CardRun RunUnderIntent(cardLedger::Intent& intent, std::string_view type, const nlohmann::ordered_json& value,
                       const json& extras, std::initializer_list<std::string_view> done) {
  if (!cardLedger::Open(intent)) return {Outcome::refused, {}};
  std::vector<std::string_view> accepted(done.begin(), done.end());
  accepted.insert(accepted.end(), {"chargeRepeat", "UnplugCard", "UnplugCardReader"});
  CardOutcome out = CardOperateOrReconcile(kCardTimeoutMs, kSettleMs, type, value, extras, accepted, done);
  ExpectReread();
  for (auto w : done)
    if (out.word == w) return {Outcome::done, out.word};
  if (out.word == "chargeRepeat") return {Outcome::repeat, out.word};
  if (out.word == "UnplugCard" || out.word == "UnplugCardReader") return {Outcome::unplugged, out.word};
  if (out.unknown) return {Outcome::unknown, out.word};
  return {Outcome::notDone, out.word};
}

// The answer to an operation whose card command ran: its booking when the
// card did it, and the refusal key of what became of it otherwise (empty
// after a success reply). Unknown outcomes leave the intent open: it is
// settled when the card is read again.
std::string SettleRun(const CardRun& run, const cardLedger::Intent& intent) {
  switch (run.outcome) {
    case Outcome::done:
    case Outcome::repeat:
      if (cardLedger::Book(intent, std::nullopt, run.outcome == Outcome::repeat)) return {};
      log::Error("卡已操作但账目未能写入，待下次读卡时补记: {}", intent.cardId);
      return "OperationTimeOut";
    case Outcome::notDone:
      cardLedger::Drop(intent);
      log::Info("卡操作未执行: {}", run.word);
      return "OperationErr";
    case Outcome::refused: return "OperationErr";
    case Outcome::unplugged:
    case Outcome::unknown: return "OperationTimeOut";
  }
  return "OperationTimeOut";
}

void SettleAfterReport(const std::string& cardId) {
  if (cardId.empty()) return;
  auto open = cardLedger::OpenIntents(cardId);
  if (!open || open->empty()) return;
  std::thread([cardId] {
    try {
      settleTask(cardId);
    } catch (const std::exception& e) {
      log::Error("panic: {}", e.what());
    }
  }).detach();
}

}  // namespace veltora::view
