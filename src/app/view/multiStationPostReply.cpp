// POST "/webapi/v1/networking/:id": loss and unblocking of cards, the station
// card precision, the administrator password check and remote recharges,
// with the top-up of a waiting remote recharge when its card is on the issuer.
#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>
#include <string>

#include "app/view/api.h"
#include "app/view/cardBooking.h"
#include "app/view/cardList.h"
#include "app/view/cardSession.h"
#include "app/view/envelope.h"
#include "app/view/route.h"
#include "app/view/user.h"
#include "app/view/wait.h"
#include "dataAccess/cardLedger/cardLedger.h"
#include "dataAccess/database/database.h"
#include "util/busyWait/busyWait.h"
#include "util/log/log.h"
#include "util/tool/tool.h"

namespace veltora::view {

namespace {

// The issuer-side top-up waits this long for a card route to finish.
constexpr int kIssuerChargeLockMs = 6000;

using CardRow = database::CardInfo;
using database::CardLog;
using database::Cond;
using database::SysInfo;
using database::SysLog;
using Clock = std::chrono::steady_clock;

// `NetworkingReceive`: all members texts.
struct NetworkingReceive {
  std::string CardId, Money, State, Password, Type, Precision;
  // Each JSON key fills the field of the same meaning ("card_precision" fills Precision). Every
  // operation of this route binds the same struct and reads only the fields it needs.
  void Bind(Binder& b) {
    b.Text("card_id", CardId);
    b.Text("money", Money);
    b.Text("state", State);
    b.Text("password", Password);
    b.Text("type", Type);
    b.Text("card_precision", Precision);
  }
};

// Held by both the remote recharge and the loss/unblock paths, so reading a card row and booking
// against it never interleave with the other path on the same card.
busyWait::SpinLock rechargeLock;

// Refuses an empty text and any text that contains one of the listed punctuation characters.
constexpr std::string_view kTextSetB = R"(^[^!=%^&*()+{}|:<>?~\[\]\\;',/"`]+$)";

// ---------------------------------------------------------------------------
// Who may change what. A password_check success for the administrator stands
// in for an administrator login once, within two minutes.

constexpr auto kAdminCheckValid = std::chrono::seconds(120);
// After the fifth wrong password in a row, every check is refused for 30 seconds, and counting
// then starts again from zero.
constexpr int kMaxPasswordFailures = 5;
constexpr auto kPasswordPause = std::chrono::seconds(30);

// State shared by the password check and the authority test, always read and written under its own
// lock.
struct Guard {
  std::mutex lock;
  bool adminChecked = false;
  Clock::time_point checkedAt;
  int failures = 0;
  Clock::time_point pausedUntil;
};
Guard& guard() {
  static Guard g;
  return g;
}

bool loggedIn() { return !logInUserId().empty(); }

// An administrator login passes without using anything up. For anyone else, the mark set by
// password_check is cleared on every call, stale or not. For example, a check at 0 s followed by a
// call at 100 s is true, but a second call at 101 s is false.
bool takeAdministratorAuthority() {
  if (!loggedIn()) return false;
  if (IsAdministrator()) return true;
  Guard& g = guard();
  std::lock_guard<std::mutex> l(g.lock);
  bool fresh = g.adminChecked && Clock::now() - g.checkedAt <= kAdminCheckValid;
  g.adminChecked = false;
  return fresh;
}

// ---------------------------------------------------------------------------
// Card precision

int precisionValue(const std::string& text) {
  // The value is parsed in thousandths and must be a whole number written without '.' or ','. For
  // example, "2" gives 2000 and returns 2, while "2.0" returns 0. Any parse failure or an
  // out-of-int value also yields 0.
  auto v = tool::ParseThousandths(text);
  if (!v || *v % 1000 != 0 || text.find_first_of(".,") != std::string::npos) return 0;
  std::int64_t n = *v / 1000;
  return n >= std::numeric_limits<int>::min() && n <= std::numeric_limits<int>::max() ? static_cast<int>(n) : 0;
}

Cond precisionRows() { return Cond("type = ?", std::string(kPrecisionRow)); }

SysLog precisionLog(const std::string& type, std::string data1) {
  return SysLog{.AccountId = logInUserId(), .AccountName = logInUser(), .LogType = type, .Data1 = std::move(data1)};
}

// Writes the new precision text; false when the master refused it.
bool writePrecision(const std::optional<SysInfo>& row, const std::string& text) {
  // An existing row is updated, otherwise a row is inserted, each paired with a log entry. A
  // failure counts as refusal, returning false, only when the failing step is the master write.
  database::PairStatus st;
  if (row) {
    SysLog entry = precisionLog("update_precision", "{update precision from " + row->Data + " to " + text + "}");
    SysInfo values{.AccountId = logInUserId(), .AccountName = logInUser(), .Data = text};
    st = database::WithLog(database::UpdateBoth(values, {"account_id", "account_name", "data"}, precisionRows()), entry);
  } else {
    SysLog entry = precisionLog("add_precision", "{add precision " + text + "}");
    SysInfo values{.AccountId = logInUserId(), .AccountName = logInUser(), .Type = std::string(kPrecisionRow), .Data = text};
    st = database::WithLog(database::InsertBoth(values), entry);
  }
  if (st.ok()) return true;
  log::Error("卡精度写入数据库失败: {}", st.error);
  return st.failed != database::Step::master;
}

// The "write" type changes the stored precision; any other type only reports it. In both cases a
// non-empty stored value then becomes the in-memory card precision. When the database read fails,
// no reply is written.
void SellCardPrecision(Context& c, const NetworkingReceive& req) {
  auto row = database::MasterDb().First<SysInfo>(precisionRows());
  if (!row.ok()) {
    log::Error("查询卡精度失败: {}", row.error);
    return;
  }
  std::string stored = row.value ? row.value->Data : std::string();
  if (req.Type == "write") {
    // Authority is taken before validation, so a request refused for a bad precision still uses up
    // the one-time password check.
    if (!takeAdministratorAuthority()) return ResultApiReply(c, kCodeFailure, "InsufficientAccountAuthority");
    if (req.Precision.empty()) return ResultApiReply(c, kCodeFailure, "cardPrecisionIsNone");
    if (req.Precision != "1" && req.Precision != "2" && req.Precision != "3")
      return ResultApiReply(c, kCodeFailure, "CardPrecision");
    if (!writePrecision(row.value, req.Precision)) return ResultApiReply(c, kCodeFailure, "OperationErr");
    // The in-memory precision is set from the value just written, not from a new read.
    stored = req.Precision;
    ResultApiReply(c, kCodeSuccess, "SUCCESS");
  } else {
    ResultApiReply(c, kCodeSuccess, "SUCCESS", nlohmann::json{{"card_precision", stored}});
  }
  // With no stored row, the in-memory precision is left as it was.
  if (stored.empty()) return;
  SetCardPrecision(precisionValue(stored));
}

// ---------------------------------------------------------------------------
// Password check

void PasswordCheck(Context& c, const NetworkingReceive& req) {
  // Order matters: the character rule comes first, then the pause, then the admin row and the hash
  // comparison. A failed database read writes no reply.
  if (!ValidateWithRegex(req.Password, kTextSetB)) return ResultApiReply(c, kCodeFailure, "PasswordInputError");
  Guard& g = guard();
  {
    std::lock_guard<std::mutex> l(g.lock);
    // During the pause, even the right password is answered "PasswordErr", and the failure count
    // does not move.
    if (Clock::now() < g.pausedUntil) return ResultApiReply(c, kCodeFailure, "PasswordErr");
  }
  auto row = database::MasterDb().First<database::UserInfo>(database::UserInfo{.Account = "admin"});
  if (!row.ok() || !row.value) {
    log::Error("查询管理员账户失败: {}", row.ok() ? std::string("no row") : row.error);
    return;
  }
  bool match = tool::MD5Encryption(req.Password) == row.value->Password;
  std::lock_guard<std::mutex> l(g.lock);
  if (!match) {
    // For example, the fifth consecutive mismatch resets the count to 0 and starts the 30-second
    // pause.
    if (++g.failures >= kMaxPasswordFailures) {
      g.failures = 0;
      g.pausedUntil = Clock::now() + kPasswordPause;
    }
    return ResultApiReply(c, kCodeFailure, "PasswordErr");
  }
  g.failures = 0;
  // A matching password on an account without "admin" permission still resets the failure count,
  // but sets no mark.
  if (row.value->Permissions != "admin") return ResultApiReply(c, kCodeFailure, "PermissionDenied");
  g.adminChecked = true;
  g.checkedAt = Clock::now();
  ResultApiReply(c, kCodeSuccess, "passwordOk");
}

// ---------------------------------------------------------------------------
// Loss and unblocking

void UnblockAndLoseCard(Context& c, const std::string& cardId, const std::string& type) {
  // Only cards in normal or lost status are found. Type "1" marks a loss; any other type unblocks,
  // which is allowed only from lost status.
  std::lock_guard<busyWait::SpinLock> l(rechargeLock);  // no booking between the read and the write
  auto row = database::MasterDb().First<CardRow>(
      Cond("status IN (?, ?) AND card_id = ?", std::string(cardLedger::kNormal), std::string(cardLedger::kLose), cardId));
  if (!row.ok()) log::Error("查询卡信息失败: {}", row.error);
  if (!row.ok() || !row.value) return ResultApiReply(c, kCodeFailure, "CardStatusErr");
  bool loss = type == "1";
  if (!loss && row.value->Status != cardLedger::kLose) return ResultApiReply(c, kCodeFailure, "CardStatusErr");
  if (!cardLedger::SetLoss(*row.value, loss)) return ResultApiReply(c, kCodeFailure, "CardStatusErr");
  ResultApiReply(c, kCodeSuccess, "SUCCESS");
}

// Any logged-in user may do this; administrator authority is not required.
void CardLose(Context& c, const NetworkingReceive& req) {
  if (!loggedIn()) return ResultApiReply(c, kCodeFailure, "InsufficientAccountAuthority");
  UnblockAndLoseCard(c, req.CardId, req.Type);
}

// ---------------------------------------------------------------------------
// Remote recharge

std::int64_t capOf(const std::string& precision) {
  // The limit is in thousandths. Precision "3" allows 4,000,000 units and "2" allows 40,000,000;
  // anything else, "1" and empty included, allows 400,000,000.
  if (precision == "3") return 4'000'000LL * 1000;
  if (precision == "2") return 40'000'000LL * 1000;
  return 400'000'000LL * 1000;
}

// A card already waiting for a remote recharge is refused. The amount is rounded down to
// thousandths (1.2345 becomes 1234), and an unparsable balance counts as 0. A negative amount is
// booked as a deduction as long as the balance stays at or above zero.
std::string bookTopUp(const CardRow& card, const tool::Decimal& money) {
  if (card.Data1 == cardLedger::kRemoteRecharging) return "RemoteRecharging";
  const std::int64_t amount = tool::Thousandths(money, tool::Round::down);
  const std::int64_t balance = tool::ParseThousandths(card.CardMoney).value_or(0);
  if (balance + amount > capOf(card.Data3)) return "ChargeMoneyOverFlow";
  if (balance + amount < 0) return "RechargeErr";
  if (!cardLedger::BookRemoteRecharge(card, amount, cardPrecision.load(), LedgerOperator(CurrentLogin())))
    return "RechargeErr";
  return "SUCCESS";
}

// A waiting recharge can be cancelled only once at least 60 seconds have passed since its row was
// last updated.
std::string cancelTopUp(const CardRow& card) {
  if (card.Data1 != cardLedger::kRemoteRecharging) return "NoRemoteRecharging";
  if (std::chrono::system_clock::now() - card.UpdatedAt < std::chrono::seconds(60)) return "NoCancelRemoteRecharging";
  if (!cardLedger::CancelRemoteRecharge(card)) return "RechargeErr";
  return "SUCCESS";
}

// For "recharge", the precision is read again before the amount is checked against it. Precision 3
// has no decimal check here. The cancel path never touches `amount`.
std::string remoteChargeCard(const std::string& state, const std::string& cardId, const std::string& money) {
  if (state != "recharge" && state != "cancel") return "RechargeErr";
  std::optional<tool::Decimal> amount;
  if (state == "recharge") {
    // Not a decimal number ("NaN", "1e3", ""): refused as the local recharge
    // refuses it, before anything is booked.
    amount = tool::ParseDecimal(money);
    if (!amount) return "operateCardMoneyIsZero";
    readCardPrecision();
    int p = cardPrecision.load();
    if (p == 2 && !tool::FitsCardPrecision(*amount, 2)) return "precisionValueErr2";
    if (p == 1 && !tool::FitsCardPrecision(*amount, 1)) return "precisionValueErr1";
  }
  auto row = cardLedger::NormalRowOfCard(cardId);
  if (!row.ok() || !row.value) return "RechargeErr";
  return state == "recharge" ? bookTopUp(*row.value, *amount) : cancelTopUp(*row.value);
}

// The check and the booking both run under rechargeLock. The result key becomes the reply message,
// and only "SUCCESS" gets the success code.
void RemoteRecharge(Context& c, const NetworkingReceive& req) {
  if (!takeAdministratorAuthority()) return ResultApiReply(c, kCodeFailure, "InsufficientAccountAuthority");
  std::string key;
  {
    std::lock_guard<busyWait::SpinLock> l(rechargeLock);
    key = remoteChargeCard(req.State, req.CardId, req.Money);
  }
  ResultApiReply(c, key == "SUCCESS" ? kCodeSuccess : kCodeFailure, key);
}


// ---------------------------------------------------------------------------
// The top-up at the issuer

// The newest waiting top-up of the card.
database::Result<std::optional<CardLog>> waitingTopUp(const card::InfoDefine& card) {
  // Matches on both the card id and the card number; "id DESC" picks the newest waiting row.
  auto row = database::MasterDb().First<CardLog>(
      cardLedger::WaitingTopUps(card.Id).And("card_num = ?", card.Num).OrderBy("id DESC"));
  if (!row.ok()) log::Error("查询远程充值记录失败: {}", row.error);
  return row;
}

// A cheap check runs before the card lock is taken. Once the lock is held (up to 6000 ms) and
// PrepareCard returns empty, the card is read again. It must still be online and be the same card,
// with the waiting row still present; otherwise nothing is booked.
void applyTopUp(const card::InfoDefine& seen) {
  auto row = waitingTopUp(seen);
  if (!row.ok() || !row.value) return;
  // Skipped when the system precision differs from the precision the card carries.
  if (cardPrecision.load() != seen.Precision) return;
  // One card operation at a time, from the card as read after the last one
  // and with what an earlier operation left open settled first.
  auto l = LockCardOperation(kIssuerChargeLockMs);
  if (!l.owns_lock() || !PrepareCard().empty()) return;
  card::InfoDefine card = CardInfo();
  if (!isCardOnline.load() || card.Id != seen.Id || card.Num != seen.Num) return;
  row = waitingTopUp(card);  // a settle may have booked it meanwhile
  if (!row.ok() || !row.value) return;
  // The waiting row's Data1 holds the amount as thousandths text.
  auto amount = tool::ParseThousandths(row.value->Data1);
  if (!amount) return;
  cardLedger::Intent i;
  i.kind = cardLedger::Kind::topUp;
  i.cardId = card.Id;
  i.cardNum = card.Num;
  i.who = LedgerOperator(CurrentLogin());
  i.card = LedgerCard(card);
  i.amount = *amount;
  i.before = i.card.money;
  i.after = i.before + i.amount;
  i.logId = row.value->Id;
  // Checked against the card's own precision limit. For example, a precision-3 card holding
  // 3,999,000.000 with a 2,000.000 top-up would reach 4,001,000.000, so nothing runs and the row
  // stays waiting.
  if (i.after < 0 || i.after > capOf(std::to_string(card.Precision))) return;
  // The top-up is known by the time of its booking; a deduction carries the
  // current time like any other.
  const auto time = std::chrono::duration_cast<std::chrono::seconds>(row.value->CreatedAt.time_since_epoch()).count();
  // A zero amount takes the deduction branch.
  i.boardTime = i.amount > 0 ? static_cast<std::uint32_t>(time)
                             : cardLedger::NextBoardTime(card.Id, tool::GetLocalTimeToMcuTimestamp());
  CardRun run = RunUnderIntent(i, "remote_charge_card", tool::ThousandthsText(i.amount),
                               nlohmann::json{{"board_time", i.boardTime}, {"time", time}},
                               {"RechargeCardOK", "ConsumptionOK"});
  // After settling, the card command state goes back to "waitCmd".
  SettleRun(run, i);
  cardCommandState.Set("waitCmd");
}

void NotDeveloped(Context& c, const NetworkingReceive&) {
  log::Info("{}功能未开发", c.Param());
  ResultApiReply(c, kCodeFailure, "funcIsNotDevelop");
}

// An id missing from this table makes RunIdRoute return false; that case is logged and no reply is
// written. "card_lose" covers both loss and unblocking.
constexpr IdRoute<NetworkingReceive> kOperations[] = {
    {"card_lose", CardLose},           {"card_precision", SellCardPrecision}, {"password_check", PasswordCheck},
    {"remote_recharge", RemoteRecharge}, {"recovery_data", NotDeveloped},     {"synchronize_data", NotDeveloped},
};

void cardAndMultiStation(Context& c) {
  NetworkingReceive req;
  std::string err;
  // A body that fails to bind is logged and gets no written reply.
  if (!BindJSON(c, req, err)) {
    log::Error("获取API 联网信息失败: {}", err);
    return;
  }
  if (!RunIdRoute(c, kOperations, req)) log::Error("cardAndMultiStation default错误: {}", c.Param());
}

}  // namespace

void remoteChargeByIssuer() {
  try {
    bool idle = false;
    // Proceeds only when this call switches isCardDoingCharge from false to true; a top-up already
    // running turns this one away.
    if (!isCardOnline.load() || !isCardDoingCharge.compare_exchange_strong(idle, true)) return;
    applyTopUp(CardInfo());
  } catch (const std::exception& e) {
    log::Error("panic: {}", e.what());
  }
}

void RegisterNetworkingRoutes(Router& router) { router.Post("/webapi/v1/networking/:id", cardAndMultiStation); }

}  // namespace veltora::view
