// POST "/webapi/v1/networking/:id": loss and unblocking of cards, the station
// card precision, the administrator password check and remote recharges,
// with the top-up of a waiting remote recharge when its card is on the issuer.
#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>
#include <string>

#include "app/view/api.h"
#include "app/view/cardList.h"
#include "app/view/cardState.h"
#include "app/view/envelope.h"
#include "app/view/route.h"
#include "app/view/user.h"
#include "app/view/wait.h"
#include "dataAccess/database/database.h"
#include "dataAccess/eventbus/eventbus.h"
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
  void Bind(Binder& b) {
    b.Text("card_id", CardId);
    b.Text("money", Money);
    b.Text("state", State);
    b.Text("password", Password);
    b.Text("type", Type);
    b.Text("card_precision", Precision);
  }
};

busyWait::SpinLock rechargeLock;

constexpr std::string_view kTextSetB = R"(^[^!=%^&*()+{}|:<>?~\[\]\\;',/"`]+$)";

// ---------------------------------------------------------------------------
// Who may change what. A password_check success for the administrator stands
// in for an administrator login once, within two minutes.

constexpr auto kAdminCheckValid = std::chrono::seconds(120);
constexpr int kMaxPasswordFailures = 5;
constexpr auto kPasswordPause = std::chrono::seconds(30);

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

void announcePrecision(int precision) {
  eventbus::ConfigBusPublish(eventbus::InitCardConfig,
                             "{\"type\": \"precision\",\"value\": \"" + std::to_string(precision) + "\"}");
}

int precisionValue(const std::string& text) {
  auto v = tool::ParseThousandths(text);
  if (!v || *v % 1000 != 0 || text.find_first_of(".,") != std::string::npos) return 0;
  std::int64_t n = *v / 1000;
  return n >= std::numeric_limits<int>::min() && n <= std::numeric_limits<int>::max() ? static_cast<int>(n) : 0;
}

Cond precisionRows() { return Cond("type = ?", "precision"); }

SysLog precisionLog(const std::string& type, std::string data1) {
  return SysLog{.AccountId = logInUserId(), .AccountName = logInUser(), .LogType = type, .Data1 = std::move(data1)};
}

// Writes the new precision text; false when the master refused it.
bool writePrecision(const std::optional<SysInfo>& row, const std::string& text) {
  database::PairStatus st;
  if (row) {
    SysLog entry = precisionLog("update_precision", "{update precision from " + row->Data + " to " + text + "}");
    SysInfo values{.AccountId = logInUserId(), .AccountName = logInUser(), .Data = text};
    st = database::WithLog(database::UpdateBoth(values, {"account_id", "account_name", "data"}, precisionRows()), entry);
  } else {
    SysLog entry = precisionLog("add_precision", "{add precision " + text + "}");
    SysInfo values{.AccountId = logInUserId(), .AccountName = logInUser(), .Type = "precision", .Data = text};
    st = database::WithLog(database::InsertBoth(values), entry);
  }
  if (st.ok()) return true;
  log::Error("卡精度写入数据库失败: {}", st.error);
  return st.failed != database::Step::master;
}

void SellCardPrecision(Context& c, const NetworkingReceive& req) {
  auto row = database::MasterDb().First<SysInfo>(precisionRows());
  if (!row.ok()) {
    log::Error("查询卡精度失败: {}", row.error);
    return;
  }
  std::string stored = row.value ? row.value->Data : std::string();
  if (req.Type == "write") {
    if (!takeAdministratorAuthority()) return ResultApiReply(c, kCodeFailure, "InsufficientAccountAuthority");
    if (req.Precision.empty()) return ResultApiReply(c, kCodeFailure, "cardPrecisionIsNone");
    if (req.Precision != "1" && req.Precision != "2" && req.Precision != "3")
      return ResultApiReply(c, kCodeFailure, "CardPrecision");
    if (!writePrecision(row.value, req.Precision)) return ResultApiReply(c, kCodeFailure, "OperationErr");
    stored = req.Precision;
    ResultApiReply(c, kCodeSuccess, "SUCCESS");
  } else {
    ResultApiReply(c, kCodeSuccess, "SUCCESS", nlohmann::json{{"card_precision", stored}});
  }
  if (stored.empty()) return;
  cardPrecision = precisionValue(stored);
  announcePrecision(cardPrecision.load());
}

}  // namespace

void readCardPrecision() {
  int p = cardPrecision.load();
  if (p >= 1 && p <= 3) return;
  auto row = database::MasterDb().First<SysInfo>(precisionRows());
  if (!row.ok()) {
    log::Error("查询卡精度失败: {}", row.error);
    return;
  }
  if (!row.value) return;
  p = row.value->Data == "1" || row.value->Data == "2" || row.value->Data == "3" ? row.value->Data[0] - '0' : 0;
  if (p == 0) return;
  cardPrecision = p;
  announcePrecision(p);
}

namespace {

// ---------------------------------------------------------------------------
// Password check

void PasswordCheck(Context& c, const NetworkingReceive& req) {
  if (!ValidateWithRegex(req.Password, kTextSetB)) return ResultApiReply(c, kCodeFailure, "PasswordInputError");
  Guard& g = guard();
  {
    std::lock_guard<std::mutex> l(g.lock);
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
    if (++g.failures >= kMaxPasswordFailures) {
      g.failures = 0;
      g.pausedUntil = Clock::now() + kPasswordPause;
    }
    return ResultApiReply(c, kCodeFailure, "PasswordErr");
  }
  g.failures = 0;
  if (row.value->Permissions != "admin") return ResultApiReply(c, kCodeFailure, "PermissionDenied");
  g.adminChecked = true;
  g.checkedAt = Clock::now();
  ResultApiReply(c, kCodeSuccess, "passwordOk");
}

// ---------------------------------------------------------------------------
// Loss and unblocking

Cond waitingTopUps(const std::string& cardId) {
  return Cond("log_type = ? AND data4 = ? AND card_id = ?", "remote_recharge", "wait", cardId);
}

void cancelWaiting(const Cond& rows) {
  CardLog values{.Data4 = "cancel"};
  auto st = database::UpdateBoth(values, {"data4"}, rows);
  if (!st.ok()) log::Error("取消远程充值失败: {}", st.error);
}

void UnblockAndLoseCard(Context& c, const std::string& cardId, const std::string& type) {
  std::lock_guard<busyWait::SpinLock> l(rechargeLock);  // no booking between the read and the write
  auto row = database::MasterDb().First<CardRow>(Cond("status IN (?, ?) AND card_id = ?", "normal", "lose", cardId));
  if (!row.ok()) log::Error("查询卡信息失败: {}", row.error);
  if (!row.ok() || !row.value) return ResultApiReply(c, kCodeFailure, "CardStatusErr");
  bool loss = type == "1";
  if (!loss && row.value->Status != "lose") return ResultApiReply(c, kCodeFailure, "CardStatusErr");
  CardRow values{.Status = loss ? "lose" : "normal"};
  auto st = database::UpdateBoth(values, {"status", "data1"}, Cond("id = ? AND card_id = ?", row.value->Id, cardId));
  if (!st.ok()) log::Error("更新卡状态失败: {}", st.error);
  if (!st.ok() && !st.onBackup()) return ResultApiReply(c, kCodeFailure, "CardStatusErr");
  if (loss) cancelWaiting(waitingTopUps(cardId));
  ResultApiReply(c, kCodeSuccess, "SUCCESS");
}

void CardLose(Context& c, const NetworkingReceive& req) {
  if (!loggedIn()) return ResultApiReply(c, kCodeFailure, "InsufficientAccountAuthority");
  UnblockAndLoseCard(c, req.CardId, req.Type);
}

// ---------------------------------------------------------------------------
// Remote recharge

std::int64_t capOf(const std::string& precision) {
  if (precision == "3") return 4'000'000LL * 1000;
  if (precision == "2") return 40'000'000LL * 1000;
  return 400'000'000LL * 1000;
}

std::string bookTopUp(const CardRow& card, const std::string& money) {
  if (card.Data1 == "remote_recharging") return "RemoteRecharging";
  std::int64_t amount = tool::ParseThousandths(money).value_or(0);
  std::int64_t balance = tool::ParseThousandths(card.CardMoney).value_or(0);
  if (balance + amount > capOf(card.Data3)) return "ChargeMoneyOverFlow";
  if (balance + amount < 0) return "RechargeErr";
  CardLog entry{.AccountId = logInUserId(),
                .AccountName = logInUser(),
                .OperateStation = std::to_string(cardUserId.load()),
                .LogType = "remote_recharge",
                .CardNum = card.CardNum,
                .CardId = card.CardId,
                .CardType = std::to_string(card.CardType),
                .CardHolder = card.CardHolder,
                .Data1 = tool::ThousandthsText(amount),
                .Data4 = "wait",
                .Data5 = std::to_string(cardPrecision.load())};
  auto st = database::InsertBoth(entry);
  if (!st.ok()) log::Error("远程充值记录写入数据库失败: {}", st.error);
  if (!st.ok() && !st.onBackup()) return "RechargeErr";
  CardRow flag{.Data1 = "remote_recharging"};
  auto set = database::UpdateBoth(flag, {"data1"}, Cond("id = ? AND card_id = ?", card.Id, card.CardId));
  if (!set.ok()) log::Error("远程充值标志写入数据库失败: {}", set.error);
  if (!set.ok() && !set.onBackup()) {
    cancelWaiting(Cond("id = ?", entry.Id));
    return "RechargeErr";
  }
  return "SUCCESS";
}

std::string cancelTopUp(const CardRow& card) {
  if (card.Data1 != "remote_recharging") return "NoRemoteRecharging";
  if (std::chrono::system_clock::now() - card.UpdatedAt < std::chrono::seconds(60)) return "NoCancelRemoteRecharging";
  cancelWaiting(Cond("data4 = ? AND card_id = ?", "wait", card.CardId));
  CardRow values;
  auto st = database::UpdateBoth(values, {"data1"}, Cond("id = ? AND card_id = ?", card.Id, card.CardId));
  if (!st.ok()) log::Error("远程充值标志写入数据库失败: {}", st.error);
  return "SUCCESS";
}

std::string remoteChargeCard(const std::string& state, const std::string& cardId, const std::string& money) {
  if (state != "recharge" && state != "cancel") return "RechargeErr";
  if (state == "recharge") {
    readCardPrecision();
    int p = cardPrecision.load();
    if (p == 2 && !CheckDecimalPlace(money, 3)) return "precisionValueErr2";
    if (p == 1 && !(CheckDecimalPlace(money, 1) && CheckDecimalPlace(money, 2) && CheckDecimalPlace(money, 3)))
      return "precisionValueErr1";
  }
  auto row = database::MasterDb().First<CardRow>(Cond("status = ? AND card_id = ?", "normal", cardId));
  if (!row.ok()) log::Error("查询卡信息失败: {}", row.error);
  if (!row.ok() || !row.value) return "RechargeErr";
  return state == "recharge" ? bookTopUp(*row.value, money) : cancelTopUp(*row.value);
}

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

void writeTopUp(const CardLog& row, std::int64_t before, std::int64_t after) {
  CardRow card{.CardMoney = tool::ThousandthsText(after)};
  auto st = database::UpdateBoth(card, {"card_money", "data1"},
                                 Cond("data1 = ? AND card_id = ?", "remote_recharging", row.CardId));
  if (!st.ok()) log::Error("远程充值余额写入数据库失败: {}", st.error);
  CardLog values{.Data2 = tool::ThousandthsText(before), .Data3 = tool::ThousandthsText(after), .Data4 = "success"};
  auto logged = database::UpdateBoth(values, {"data2", "data3", "data4"}, waitingTopUps(row.CardId).And("id = ?", row.Id));
  if (!logged.ok()) log::Error("远程充值记录写入数据库失败: {}", logged.error);
}

void applyTopUp(const card::InfoDefine& seen) {
  auto row = database::MasterDb().First<CardLog>(
      Cond("log_type = ? AND data4 = ? AND card_num = ? AND card_id = ?", "remote_recharge", "wait", seen.Num, seen.Id)
          .OrderBy("id DESC"));
  if (!row.ok()) log::Error("查询远程充值记录失败: {}", row.error);
  if (!row.ok() || !row.value) return;
  if (cardPrecision.load() != seen.Precision) return;
  // One card operation at a time; the card is read again under the lock, so
  // a recharge that ran meanwhile is counted in the balance.
  auto l = LockCardOperation(kIssuerChargeLockMs);
  if (!l.owns_lock()) return;
  card::InfoDefine card = CardInfo();
  if (!isCardOnline.load() || card.Id != seen.Id || card.Num != seen.Num) return;
  auto amount = tool::ParseThousandths(row.value->Data1);
  auto balance = tool::ParseThousandths(card.Money);
  if (!amount || !balance || *balance < -*amount) return;
  if (*balance + *amount > capOf(std::to_string(card.Precision))) return;
  auto time = std::chrono::duration_cast<std::chrono::seconds>(row.value->CreatedAt.time_since_epoch()).count();
  std::string word = CardOperate(1000, "remote_charge_card", tool::ThousandthsText(*amount),
                                 nlohmann::json{{"time", time}},
                                 {"RechargeCardOK", "ConsumptionOK", "chargeRepeat", "UnplugCard", "UnplugCardReader"});
  if (word == "RechargeCardOK" || word == "ConsumptionOK") writeTopUp(*row.value, *balance, *balance + *amount);
  else if (word == "chargeRepeat") writeTopUp(*row.value, *balance > *amount ? *balance - *amount : 0, *balance);
  cardCommandState.Set("waitCmd");
}

void cardAndMultiStation(Context& c) {
  try {
    NetworkingReceive req;
    std::string err;
    if (!BindJSON(c, req, err)) {
      log::Error("获取API 联网信息失败: {}", err);
      return;
    }
    const std::string& op = c.Param();
    if (op == "card_lose") CardLose(c, req);
    else if (op == "card_precision") SellCardPrecision(c, req);
    else if (op == "password_check") PasswordCheck(c, req);
    else if (op == "remote_recharge") RemoteRecharge(c, req);
    else if (op == "recovery_data" || op == "synchronize_data") {
      log::Info("{}功能未开发", op);
      ResultApiReply(c, kCodeFailure, "funcIsNotDevelop");
    } else {
      log::Error("cardAndMultiStation default错误: {}", op);
    }
  } catch (const std::exception& e) {
    log::Error("panic: {}", e.what());
    c.Empty(200);
  }
}

}  // namespace

void remoteChargeByIssuer() {
  try {
    bool idle = false;
    if (!isCardOnline.load() || !isCardDoingCharge.compare_exchange_strong(idle, true)) return;
    applyTopUp(CardInfo());
  } catch (const std::exception& e) {
    log::Error("panic: {}", e.what());
  }
}

void RegisterNetworkingRoutes(Router& router) { router.Post("/webapi/v1/networking/:id", cardAndMultiStation); }

}  // namespace veltora::view
