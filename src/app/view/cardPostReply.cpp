// POST "/webapi/v1/card/:id": the card-management area (its request record,
// checks and dispatch, the card operations) and the card ledger that records
// each operation in both database files.
#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/core.h>

#include "app/view/api.h"
#include "app/view/cardList.h"
#include "app/view/cardReceive.h"
#include "app/view/cardState.h"
#include "app/view/envelope.h"
#include "app/view/route.h"
#include "app/view/user.h"
#include "app/view/wait.h"
#include "dataAccess/database/database.h"
#include "util/log/log.h"

namespace veltora::view {
namespace {

using nlohmann::json;
using database::Result;

// ---------------------------------------------------------------------------
// Amounts: strict decimal text, counted in thousandths so that money never
// passes through a binary double on its way into the ledger.

struct Amount {
  std::string text;         // with "." as the separator
  double value = 0;         // the number the card model is sent
  std::int64_t milli = 0;   // thousandths, further decimals cut off
};

constexpr std::int64_t kHugeMilli = 1'000'000'000'000'000'000;

std::optional<Amount> parseAmount(std::string_view s) {
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  auto digit = [&s](std::size_t k) { return k < s.size() && s[k] >= '0' && s[k] <= '9'; };
  std::size_t intStart = i;
  while (digit(i)) ++i;
  std::string_view whole = s.substr(intStart, i - intStart);
  if (whole.empty()) return std::nullopt;
  std::string_view frac;
  if (i < s.size() && (s[i] == '.' || s[i] == ',')) {
    std::size_t f = ++i;
    while (digit(i)) ++i;
    frac = s.substr(f, i - f);
    if (frac.empty()) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  Amount a;
  a.text = std::string(negative ? "-" : "") + std::string(whole) + (frac.empty() ? "" : "." + std::string(frac));
  auto [end, ec] = std::from_chars(a.text.data(), a.text.data() + a.text.size(), a.value);
  if (ec != std::errc{} || !std::isfinite(a.value)) a.value = negative ? -HUGE_VAL : HUGE_VAL;
  while (whole.size() > 1 && whole.front() == '0') whole.remove_prefix(1);
  if (whole.size() > 15) {
    a.milli = kHugeMilli;
  } else {
    std::int64_t w = 0;
    std::from_chars(whole.data(), whole.data() + whole.size(), w);
    std::int64_t m = 0;
    for (std::size_t k = 0; k < 3; ++k) m = m * 10 + (k < frac.size() ? frac[k] - '0' : 0);
    a.milli = w * 1000 + m;
  }
  if (negative) a.milli = -a.milli;
  return a;
}

// "%.3f" of a count of thousandths.
std::string formatMilli(std::int64_t m) {
  std::string sign = m < 0 ? "-" : "";
  std::uint64_t u = m < 0 ? 0 - static_cast<std::uint64_t>(m) : static_cast<std::uint64_t>(m);
  return fmt::format("{}{}.{:03}", sign, u / 1000, u % 1000);
}

// The amount as the JSON number of the card command, in its shortest form.
json amountNumber(const Amount& a) {
  double whole = 0;
  if (std::modf(a.value, &whole) == 0 && std::fabs(a.value) < 9e15) return static_cast<std::int64_t>(a.value);
  return a.value;
}

// ---------------------------------------------------------------------------
// The ledger

std::atomic<std::int64_t> sellCardNum{0};
std::atomic<bool> maxIdOut{false};
std::string oldMoney;  // written and read under the card-operation lock

constexpr std::int64_t kNumbersBeforeReuse = 10000;

database::CardLog logRow(std::string logType, const LoginState& who) {
  database::CardLog row;
  row.AccountId = who.logInUserId;
  row.AccountName = who.logInUser;
  row.OperateStation = std::to_string(cardUserId.load());
  row.LogType = std::move(logType);
  return row;
}

void reportWrite(const database::PairStatus& st, const char* what) {
  if (st.onBackup()) log::Error("备份数据库{}失败: {}", what, st.error);
  else if (!st.ok()) log::Error("数据库{}失败: {}", what, st.error);
}

std::int64_t maxOf(const Result<std::vector<database::Value>>& r) {
  return r.value.empty() ? 0 : database::AsInt(r.value[0]);
}

// Lookups give nothing when their query fails: a failure is an error the
// operator can retry ("OperationErr"), never an answer about the card.

// The largest number in use: over card_info and the "sell" rows.
std::optional<std::int64_t> getCardNum() {
  auto sold = database::MasterDb().Aggregate<database::CardLog>("MAX(card_num)",
                                                                database::Cond("log_type = ?", std::string("sell")));
  auto rows = database::MasterDb().Aggregate<database::CardInfo>("MAX(card_num)");
  if (!sold.ok() || !rows.ok()) {
    log::Error("查询卡号失败: {}", sold.ok() ? rows.error : sold.error);
    return std::nullopt;
  }
  return std::max(maxOf(sold), maxOf(rows));
}

// The smallest cancelled number, 0 when there is none.
std::optional<std::int64_t> getMinDeleteCardNum() {
  auto r = database::MasterDb().Aggregate<database::CardInfo>("MIN(card_num)",
                                                              database::Cond("status = ?", std::string("delete")));
  if (!r.ok()) {
    log::Error("查询注销卡号失败: {}", r.error);
    return std::nullopt;
  }
  return maxOf(r);
}

// The number of the next sale, 0 when none is free.
std::optional<std::int64_t> getSellCardNum() {
  std::optional<std::int64_t> num = getCardNum();
  if (num && *num <= kNumbersBeforeReuse) {
    num = *num + 1;
  } else if (num) {
    maxIdOut = true;
    num = getMinDeleteCardNum();
  }
  sellCardNum = num.value_or(0);
  return num;
}

std::optional<bool> isCardNewOrLogOff(const std::string& id) {
  auto r = database::MasterDb().Exists<database::CardInfo>(
      database::Cond("card_id = ? AND status = ?", id, std::string("normal")));
  if (!r.ok()) {
    log::Error("查询卡信息失败: {}", r.error);
    return std::nullopt;
  }
  return !r.value;
}

std::string statusWord(const std::optional<database::CardInfo>& row) {
  if (!row) return {};
  if (row->Status == "normal" && row->Data1 == "remote_recharging") return "remote_recharging";
  return row->Status;
}

std::optional<std::string> getSqlCardStatus(const std::string& id, std::int64_t num) {
  auto r = database::MasterDb().First<database::CardInfo>(
      database::Cond("card_num = ? AND card_id = ? AND status <> ?", num, id, std::string("delete")));
  if (!r.ok()) {
    log::Error("查询卡状态失败: {}", r.error);
    return std::nullopt;
  }
  return r.value ? statusWord(r.value) : "no";
}

std::optional<bool> isCardByReplace(const std::string& id) {
  auto r = database::MasterDb().Exists<database::CardLog>(
      database::Cond("card_id = ? AND log_type = ?", id, std::string("replace")));
  if (!r.ok()) {
    log::Error("查询补卡记录失败: {}", r.error);
    return std::nullopt;
  }
  return r.value;
}

std::optional<std::int64_t> cardNumber(const std::string& text) {
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return n;
}

std::optional<std::string> isSqlOldCardRecordNotExist(const std::string& numText) {
  auto num = cardNumber(numText);
  if (!num) return "noOldCard";
  auto r = database::MasterDb().First<database::CardInfo>(database::Cond(
      "card_num = ? AND status IN (?, ?)", *num, std::string("normal"), std::string("lose")));
  if (!r.ok()) {
    log::Error("查询旧卡信息失败: {}", r.error);
    return std::nullopt;
  }
  if (!r.value) return "noOldCard";
  std::string w = statusWord(r.value);
  return w == "lose" ? "oldLose" : w;
}

std::optional<std::string> getSqlCardRecord(const std::string& newId, const std::string& oldNum) {
  std::optional<bool> fresh = isCardNewOrLogOff(newId);
  if (!fresh) return std::nullopt;
  if (!*fresh) return "newCardErr";
  return isSqlOldCardRecordNotExist(oldNum);
}

std::int64_t textInt(const std::string& s) { return cardNumber(s).value_or(0); }

bool issuerC125InfoSaveToSql(const card::InfoDefine& c, const LoginState& who) {
  auto row = logRow("init", who);
  row.CardNum = c.Num;
  row.CardId = c.Id;
  row.CardType = std::to_string(c.Type);
  row.CardHolder = c.Holder;
  row.Data1 = c.Money;
  auto st = database::InsertBoth(row);
  reportWrite(st, "插入复位记录");
  return st.ok();
}

std::string saleObject(const CardReceive& r) {
  return EncodeJson(json{{"card_holder", r.Holder},
                         {"card_holder_info", r.HolderInfo},
                         {"card_license_plate", r.LicensePlate},
                         {"card_password_en", r.PwEn},
                         {"card_type", r.Type}});
}

bool issuerInfoSaveToSql(const CardReceive& r, const LoginState& who) {
  database::CardInfo row;
  row.AccountId = who.logInUserId;
  row.AccountName = who.logInUser;
  row.Status = "normal";
  row.CardId = r.Id;
  row.CardMoney = "0.000";
  row.CardUser = std::to_string(cardUserId.load());
  row.CardUserPre = "0";
  row.CardNum = sellCardNum.exchange(0);
  row.CardStatus = 1;
  row.CardType = textInt(r.Type);
  row.CardPwEn = textInt(r.PwEn);
  row.CardPwNum = 5;
  row.CardPw = r.Pw;
  row.CardPrice = "0";
  row.CardLicensePlate = r.LicensePlate;
  row.CardHolder = r.Holder;
  row.CardHolderInfo = r.HolderInfo;
  row.Data3 = std::to_string(cardPrecision.load());
  if (r.Pw.empty() || r.Holder.empty()) {
    log::Error("售卡信息不完整，卡号 {} 未存储", row.CardNum);
    return false;
  }
  auto sold = logRow("sell", who);
  sold.CardNum = row.CardNum;
  sold.CardId = r.Id;
  sold.CardType = std::to_string(row.CardType);
  sold.CardHolder = r.Holder;
  sold.Data1 = saleObject(r);
  database::PairStatus st;
  if (maxIdOut.load()) {
    // Only the cancelled row of the number becomes the sold card.
    st = database::UpdateBoth(row,
                              {"account_id", "account_name", "status", "card_id", "card_money", "card_user",
                               "card_user_pre", "card_status", "card_type", "card_pw_en", "card_pw_num",
                               "card_modify_num", "card_pw", "card_level", "card_price", "card_license_plate",
                               "card_holder", "card_holder_info", "data1", "data3"},
                              database::Cond("card_num = ? AND status = ?", row.CardNum, std::string("delete")));
  } else {
    st = database::InsertBoth(row);
  }
  st = database::WithLog(st, sold);
  reportWrite(st, "写入售卡信息");
  if (st.ok() || st.onBackup()) maxIdOut = false;
  return st.ok();
}

bool chargeRecordInSql(std::int64_t num, const CardReceive& r, const Amount& amount, const card::InfoDefine& c,
                       const LoginState& who) {
  std::int64_t before = parseAmount(oldMoney).value_or(Amount{}).milli;
  std::string after = formatMilli(before + amount.milli);
  database::CardInfo values;
  values.CardMoney = after;
  auto st = database::UpdateBoth(values, {"card_money"}, database::Cond("card_num = ? AND card_id = ?", num, r.Id));
  reportWrite(st, "更新卡余额");
  if (!st.ok() && !st.onBackup()) return false;
  auto row = logRow("recharge", who);
  row.CardNum = c.Num;
  row.CardId = c.Id;
  row.CardType = std::to_string(c.Type);
  row.CardHolder = c.Holder;
  row.Data1 = formatMilli(amount.milli);
  row.Data2 = oldMoney;
  row.Data3 = after;
  row.Data4 = "success";
  auto lg = database::InsertBoth(row);
  reportWrite(lg, "插入充值记录");
  return st.ok() && lg.ok();
}

bool ReissueInfoSaveToSql(const CardReceive& r, const LoginState& who) {
  try {
    auto num = cardNumber(r.Num);
    if (!num) return false;
    auto found = database::MasterDb().First<database::CardInfo>(
        database::Cond("card_num = ? AND status = ?", *num, std::string("normal")));
    if (!found.ok() || !found.value) {
      log::Error("补卡未找到旧卡信息: {}", found.error);
      return false;
    }
    const database::CardInfo& old = *found.value;
    database::CardInfo values;
    values.CardId = r.Id;
    values.CardMoney = "0.000";
    values.CardModifyNum = old.CardModifyNum + 1;
    auto st = database::UpdateBoth(values, {"card_id", "card_money", "card_modify_num"},
                                   database::Cond("card_num = ? AND status = ?", *num, std::string("normal")));
    reportWrite(st, "更新补卡信息");
    auto replaced = logRow("replace", who);
    replaced.CardNum = *num;
    replaced.CardId = old.CardId;
    replaced.CardType = std::to_string(old.CardType);
    replaced.CardHolder = old.CardHolder;
    replaced.Data1 = fmt::format("modify_num:{}", values.CardModifyNum);
    replaced.Data2 = "new_id:" + r.Id;
    auto reissued = replaced;
    reissued.LogType = "reissue";
    reissued.CardId = r.Id;
    reissued.Data2 = "old_id:" + old.CardId;
    auto l1 = database::InsertBoth(replaced);
    reportWrite(l1, "插入换卡记录");
    if (!l1.ok() && !l1.onBackup()) return false;
    auto l2 = database::InsertBoth(reissued);
    reportWrite(l2, "插入补卡记录");
    return st.ok() && l1.ok() && l2.ok();
  } catch (const std::exception& e) {
    log::Error("panic: {}", e.what());
    return false;
  }
}

// The change list of "update": each changed field, "null" when none.
std::string changeList(const CardReceive& r, const card::InfoDefine& c) {
  json list = json::array();
  auto add = [&list](const char* newKey, const char* oldKey, const std::string& n, const std::string& o) {
    list.push_back(json{{newKey, n}, {oldKey, o}});
  };
  if (!r.Type.empty() && textInt(r.Type) != c.Type)
    add("new_card_type", "old_card_type", r.Type, std::to_string(c.Type));
  if (!r.PwEn.empty() && textInt(r.PwEn) != c.PwEn)
    add("new_card_password_en", "old_card_password_en", r.PwEn, std::to_string(c.PwEn));
  if (!r.Holder.empty() && r.Holder != c.Holder) add("new_card_holder", "old_card_holder", r.Holder, c.Holder);
  if (!r.HolderInfo.empty() && r.HolderInfo != c.HolderInfo)
    add("new_card_holder_Info", "old_card_holder_Info", r.HolderInfo, c.HolderInfo);
  if (!r.LicensePlate.empty() && r.LicensePlate != c.LicensePlate)
    add("new_card_license_plate", "old_card_license_plate", r.LicensePlate, c.LicensePlate);
  return list.empty() ? "null" : EncodeJson(list);
}

bool writeInfoSaveToSql(const CardReceive& r, const card::InfoDefine& c, const LoginState& who) {
  // An empty field keeps the card's value, as the card model does on the card.
  auto text = [](const std::string& req, const std::string& card) { return req.empty() ? card : req; };
  database::CardInfo values;
  values.CardMoney = c.Money;
  std::replace(values.CardMoney.begin(), values.CardMoney.end(), ',', '.');
  values.CardType = r.Type.empty() ? c.Type : textInt(r.Type);
  values.CardPwEn = r.PwEn.empty() ? c.PwEn : textInt(r.PwEn);
  values.CardPw = text(r.Pw, c.Pw);
  values.CardLicensePlate = text(r.LicensePlate, c.LicensePlate);
  values.CardHolder = text(r.Holder, c.Holder);
  values.CardHolderInfo = text(r.HolderInfo, c.HolderInfo);
  values.Data3 = c.Precision != 0 ? std::to_string(c.Precision) : std::string();
  database::Columns cols{"card_pw_en"};
  auto keep = [&cols](bool set, const char* column) {
    if (set) cols.push_back(column);
  };
  keep(!values.CardMoney.empty(), "card_money");
  keep(values.CardType != 0, "card_type");
  keep(!values.CardPw.empty(), "card_pw");
  keep(!values.CardLicensePlate.empty(), "card_license_plate");
  keep(!values.CardHolder.empty(), "card_holder");
  keep(!values.CardHolderInfo.empty(), "card_holder_info");
  keep(!values.Data3.empty(), "data3");
  auto st = database::UpdateBoth(values, cols,
                                 database::Cond("card_id = ? AND card_num = ? AND status = ?", r.Id, c.Num,
                                                std::string("normal")));
  reportWrite(st, "更新卡信息");
  auto row = logRow("update", who);
  row.CardNum = c.Num;
  row.CardId = c.Id;
  row.CardType = r.Type;
  row.CardHolder = r.Holder;
  row.Data1 = changeList(r, c);
  auto lg = database::InsertBoth(row);
  reportWrite(lg, "插入改卡记录");
  return st.ok() && lg.ok();
}

bool setSqlCardStatus(const std::string& id, std::int64_t num, const std::string& type, const std::string& holder,
                      const LoginState& who) {
  database::CardInfo values;
  values.Status = "delete";
  auto st = database::UpdateBoth(values, {"status"}, database::Cond("card_num = ? AND card_id = ?", num, id));
  reportWrite(st, "注销卡");
  auto row = logRow("delete", who);
  row.CardNum = num;
  row.CardId = id;
  row.CardType = type;
  row.CardHolder = holder;
  auto lg = database::InsertBoth(row);
  reportWrite(lg, "插入注销记录");
  return st.ok() && lg.ok();
}

// ---------------------------------------------------------------------------
// Validation

// Text set A (`allowBlank` false) or B: none of the reserved characters; an
// empty text passes.
bool inTextSet(std::string_view t, bool allowBlank) {
  static constexpr std::string_view kReserved = "!=%^&*()+{}|:<>?~[]\\;',/\"`";
  if (t.find_first_of(kReserved) != std::string_view::npos) return false;
  return allowBlank || (t.find(' ') == std::string_view::npos && t.find("\xE2\x80\xA2") == std::string_view::npos);
}

// `regexValidate`: the first failing check's key, empty when all pass.
std::string regexValidate(std::string_view op, const CardReceive& r, const card::InfoDefine& card) {
  const bool edit = op == "set_info" || op == "modify_info";
  if (edit) {
    if (!ValidateWithRegex(r.Pw, "^[0-9]{6}$")) return "CardPwInputError";
    if (!inTextSet(r.Holder, false)) return "CardHolderInputError";
    if (!inTextSet(r.HolderInfo, false)) return "CardHolderInfoInputError";
    if (!inTextSet(r.LicensePlate, false)) return "CardLicensePlateInputError";
    if (r.Holder.size() > 24) return "CardHolderLenErr";
    if (r.HolderInfo.size() > 24) return "CardHolderInfoLenErr";
    if (r.LicensePlate.size() > 24) return "CardLicensePlateLenErr";
    if (!ValidateWithRegex(r.Precision, "^[1-3]{1}$")) return "CardPrecision";
  }
  if ((edit || op == "recharge" || op == "modify_card" || op == "del_info") && r.Id != card.Id) return "CardIdErr";
  if (op == "modify_card" && !ValidateWithRegex(r.Num, "^[0-9]{1,10}$")) return "CardNumInputError";
  return {};
}

// Ledger status S of the card on the issuer, as the refusal key of `op`
// (empty: go on).
std::string ledgerRefusal(std::string_view op, const std::string& id, std::int64_t num) {
  std::optional<std::string> s = getSqlCardStatus(id, num);
  const bool del = op == "del_info";
  if (!s) return "OperationErr";
  if (s == "normal") return {};
  if (s == "remote_recharging") return del ? "CardRemoteRecharging" : "";
  if (s == "lose") return "CardLosing";
  if (s != "no") return "CardStatusErr";
  if (!del) return "NoCardSalesRecord";
  std::optional<bool> replaced = isCardByReplace(id);
  if (!replaced) return "OperationErr";
  return *replaced ? "" : "NoCardSalesRecord";
}

// ---------------------------------------------------------------------------
// The operations. Each runs with the card-operation lock held and with the
// card on the issuer as it stood when the operation began (`card`).

struct Operation {
  Context& c;
  std::string_view name;
  const CardReceive& req;
  const card::InfoDefine& card;
  const LoginState& who;
};

json requestObject(const CardReceive& r) {
  return json{{"time", r.Time},
              {"card_id", r.Id},
              {"card_type", r.Type},
              {"card_pw_en", r.PwEn},
              {"card_pw", r.Pw},
              {"card_license_plate", r.LicensePlate},
              {"card_holder", r.Holder},
              {"card_holder_info", r.HolderInfo},
              {"card_money", r.Money},
              {"card_num", r.Num},
              {"card_user", r.User},
              {"card_state", r.State},
              {"page", r.Page},
              {"limit", r.Limit},
              {"card_precision", r.Precision},
              {"select", r.Cfg}};
}

constexpr int kCardTimeoutMs = 1000;
constexpr int kRecordTimeoutMs = 5000;
// After a time-out: the card model's step (up to 1 s after it began) and its
// read of the card (up to 1 s) decide whether the card changed.
constexpr int kSettleMs = 3000;
// The card model reads the card again about 900 ms after a change.
constexpr int kRereadMs = 2000;
constexpr auto kRetryWindow = std::chrono::seconds(30);

// The card as read again after a change, before the next operation takes its
// picture of the card: a second operation right after a charge starts from
// the balance the charge left.
std::atomic<bool> rereadPending{false};
std::atomic<std::uint64_t> rereadMark{0};

void expectReread() {
  rereadMark = CardReportCount();
  rereadPending = true;
}

bool awaitReread() {
  if (!rereadPending.exchange(false)) return true;
  return WaitCardReport(rereadMark.load(), kRereadMs);
}

// An operation whose card answer was lost but which the card read again
// shows done. Repeating the same request on the same card, left as that
// operation left it, is its retry: answered as done, not applied again.
struct Recovered {
  std::string op;
  std::string cardId;
  std::string request;
  std::string money;  // balance it left (recharge), empty for the others
  std::chrono::steady_clock::time_point at;
};
std::mutex recoveredLock;
std::optional<Recovered> recovered;

std::string fingerprint(CardReceive r) {
  r.Time.clear();  // not used, and a front end may stamp it anew
  return EncodeJson(requestObject(r));
}

void settled(const Operation& o, bool late, std::string money = {}) {
  if (late) {
    log::Info("卡操作应答丢失，重读卡确认已执行，已记账: {}", o.name);
    std::lock_guard<std::mutex> g(recoveredLock);
    recovered = Recovered{std::string(o.name), o.card.Id, fingerprint(o.req), std::move(money),
                          std::chrono::steady_clock::now()};
  }
  expectReread();
}

// A charge whose outcome stayed unknown: its answer was lost and the card
// could not be read again either. Before the next operation on that card the
// card is read, and the charge is booked when the card shows it.
struct Unsettled {
  CardReceive req;
  card::InfoDefine card;
  LoginState who;
  Amount amount;
  std::string before;  // the balance text before it, with a point
};
std::optional<Unsettled> unsettled;  // under the card-operation lock

enum class Found { applied, notApplied, unknown };

Found settleUnsettled() {
  const Unsettled& u = *unsettled;
  std::uint64_t seen = CardReportCount();
  std::string r = CardOperate(kCardTimeoutMs, "read_card", "", json::object(), {"ReadCardOK", "UnplugCard"});
  if (r != "ReadCardOK" || !WaitCardReport(seen, kCardTimeoutMs)) return Found::unknown;
  card::InfoDefine now = CardInfo();
  if (now.Id != u.card.Id) return Found::unknown;
  std::replace(now.Money.begin(), now.Money.end(), ',', '.');
  const std::int64_t before = parseAmount(u.before).value_or(Amount{}).milli;
  if (now.Money == formatMilli(before + u.amount.milli)) {
    oldMoney = u.before;
    chargeRecordInSql(u.card.Num, u.req, u.amount, u.card, u.who);
    log::Info("未确认的充值已在卡上执行，已记账: {}", u.card.Num);
    return Found::applied;
  }
  if (now.Money != formatMilli(before)) log::Error("卡余额与账目不符，卡号 {} 余额 {}", u.card.Num, now.Money);
  return Found::notApplied;
}

// True when the request repeats the recovered operation; any other operation
// ends the chance of a retry.
bool isRetryOfRecovered(std::string_view op, const CardReceive& req, const card::InfoDefine& card) {
  std::lock_guard<std::mutex> g(recoveredLock);
  if (!recovered) return false;
  std::string money = card.Money;
  std::replace(money.begin(), money.end(), ',', '.');
  const Recovered& r = *recovered;
  bool retry = r.op == op && r.cardId == card.Id && r.request == fingerprint(req) &&
               (r.money.empty() || r.money == money) && std::chrono::steady_clock::now() - r.at < kRetryWindow;
  recovered.reset();
  return retry;
}


void succeed(Context& c) {
  ResultApiReply(c, kCodeSuccess, "SUCCESS", cardInfoCoverToMap());
  cardCommandState.Set("waitCmd");
}

void GetCardInfo(Context& c) {
  readCardPrecision();
  if (isCardOnline.load() && cardPrecision.load() == 0) return ResultApiReply(c, kCodeFailure, "cardPrecisionIsNone");
  ResultApiReplyText(c, kCodeSuccess, "SUCCESS", cardInfoText());
}

void SetCardInfo(const Operation& o) {
  std::optional<bool> fresh = isCardNewOrLogOff(o.req.Id);
  if (!fresh) return ResultApiReply(o.c, kCodeFailure, "OperationErr");
  if (!*fresh) return ResultApiReply(o.c, kCodeFailure, "NotNewCard");
  if (o.req.Pw == "0" || o.req.Pw == "000000") return ResultApiReply(o.c, kCodeFailure, "passwordIsZero");
  readCardPrecision();
  if (int p = cardPrecision.load(); p < 1 || p > 3) return ResultApiReply(o.c, kCodeFailure, "cardPrecisionIsNone");
  std::optional<std::int64_t> num = getSellCardNum();
  if (!num || *num == 0) {
    maxIdOut = false;
    return ResultApiReply(o.c, kCodeFailure, num ? "CardNumExhausted" : "OperationErr");
  }
  auto r = CardOperateOrReconcile(kCardTimeoutMs, kSettleMs, "sell_card", requestObject(o.req),
                                  json{{"num", std::to_string(*num)}}, {"WriteCardOK", "UnplugCard"}, {"WriteCardOK"});
  if (r.word != "WriteCardOK") {
    sellCardNum = 0;
    return ResultApiReply(o.c, kCodeFailure, "OperationTimeOut");
  }
  issuerInfoSaveToSql(o.req, o.who);
  settled(o, r.late);
  succeed(o.c);
}

// The change as written onto the card: an empty field keeps the card's value,
// so the card and the ledger agree.
CardReceive withCardValues(CardReceive r, const card::InfoDefine& c) {
  auto keep = [](std::string& field, std::string value) {
    if (field.empty()) field = std::move(value);
  };
  keep(r.Type, std::to_string(c.Type));
  keep(r.PwEn, c.PwEn == 1 ? "1" : "0");
  keep(r.Pw, c.Pw);
  keep(r.LicensePlate, c.LicensePlate);
  keep(r.Holder, c.Holder);
  keep(r.HolderInfo, c.HolderInfo);
  keep(r.Precision, std::to_string(c.Precision));
  return r;
}

void ChangeCardInfo(const Operation& o) {
  if (o.req.Pw == "0" || o.req.Pw == "000000") return ResultApiReply(o.c, kCodeFailure, "passwordIsZero");
  if (auto key = ledgerRefusal("modify_info", o.req.Id, o.card.Num); !key.empty())
    return ResultApiReply(o.c, kCodeFailure, key);
  auto r = CardOperateOrReconcile(kCardTimeoutMs, kSettleMs, "update_card", requestObject(withCardValues(o.req, o.card)),
                                  json::object(), {"WriteCardOK", "UnplugCard"}, {"WriteCardOK"});
  if (r.word != "WriteCardOK") return ResultApiReply(o.c, kCodeFailure, "OperationTimeOut");
  writeInfoSaveToSql(o.req, o.card, o.who);
  settled(o, r.late);
  ResultApiReply(o.c, kCodeSuccess, "SUCCESS", cardInfoCoverToMap());
  isCardOffline();
  cardCommandState.Set("waitCmd");
}

void ReissueCard(const Operation& o) {
  std::optional<std::string> s = getSqlCardRecord(o.req.Id, o.req.Num);
  if (!s) return ResultApiReply(o.c, kCodeFailure, "OperationErr");
  if (s == "oldLose") return ResultApiReply(o.c, kCodeFailure, "CardLosing");
  if (s == "noOldCard") return ResultApiReply(o.c, kCodeFailure, "NoCardSalesRecord");
  if (s == "remote_recharging") return ResultApiReply(o.c, kCodeFailure, "CardRemoteRecharging");
  if (s != "normal") return ResultApiReply(o.c, kCodeFailure, "CardStatusErr");
  auto r = CardOperateOrReconcile(kCardTimeoutMs, kSettleMs, "reissue_card", o.req.Num, json::object(),
                                  {"WriteCardOK", "UnplugCard"}, {"WriteCardOK"});
  if (r.word != "WriteCardOK") return ResultApiReply(o.c, kCodeFailure, "OperationTimeOut");
  ReissueInfoSaveToSql(o.req, o.who);
  settled(o, r.late);
  succeed(o.c);
}

// The card's balance in card units after `milli` thousandths at precision p.
bool overflows(std::int64_t milli, int p) {
  static constexpr std::int64_t kScale[] = {1, 10, 100, 1000};
  return static_cast<__int128>(milli) * kScale[p] > static_cast<__int128>(4294967295) * 1000;
}

void Recharge(const Operation& o) {
  if (auto key = ledgerRefusal("recharge", o.req.Id, o.card.Num); !key.empty())
    return ResultApiReply(o.c, kCodeFailure, key);
  readCardPrecision();
  const int p = cardPrecision.load();
  if (p != o.card.Precision) return ResultApiReply(o.c, kCodeFailure, "CardPrecisionDifferent");
  const std::int64_t num = o.card.Num;
  auto amount = parseAmount(o.req.Money);
  if (!amount || amount->milli == 0) return ResultApiReply(o.c, kCodeFailure, "operateCardMoneyIsZero");
  if (p == 2 && !CheckDecimalPlace(amount->text, 3)) return ResultApiReply(o.c, kCodeFailure, "precisionValueErr2");
  if (p == 1 && !(CheckDecimalPlace(amount->text, 1) && CheckDecimalPlace(amount->text, 2) &&
                  CheckDecimalPlace(amount->text, 3)))
    return ResultApiReply(o.c, kCodeFailure, "precisionValueErr1");
  oldMoney = o.card.Money;
  std::replace(oldMoney.begin(), oldMoney.end(), ',', '.');
  const std::int64_t before = parseAmount(oldMoney).value_or(Amount{}).milli;
  if (before + amount->milli < 0) return ResultApiReply(o.c, kCodeFailure, "RechargeMoneyErr");
  if (p >= 1 && p <= 3 && overflows(before + amount->milli, p))
    return ResultApiReply(o.c, kCodeFailure, "ChargeMoneyOverFlow");
  doCharge = true;
  CardOutcome out = CardOperateOrReconcile(kCardTimeoutMs, kSettleMs, "charge_card", amount->text,
                                           json::object(),
                                           {"RechargeCardOK", "ConsumptionOK", "UnplugCard", "UnplugCardReader"},
                                           {"RechargeCardOK", "ConsumptionOK"});
  doCharge = false;
  const std::string& r = out.word;
  if (r == "RechargeCardOK" || r == "ConsumptionOK") {
    chargeRecordInSql(num, o.req, *amount, o.card, o.who);
    settled(o, out.late, formatMilli(before + amount->milli));
    ResultApiReply(o.c, kCodeSuccess, "SUCCESS", cardInfoCoverToMap());
    isCardOffline();
    cardCommandState.Set("waitCmd");
    return;
  }
  if (r == "UnplugCard" || r == "UnplugCardReader") {
    log::Info("充值中断: {}", r);
    return ResultApiReply(o.c, kCodeFailure, "IllegalOperation");
  }
  if (isNoCardFlag.exchange(false)) return ResultApiReply(o.c, kCodeFailure, "IllegalOperation");
  if (out.unknown) unsettled = Unsettled{o.req, o.card, o.who, *amount, oldMoney};
  ResultApiReply(o.c, kCodeFailure, "OperationTimeOut");
}

void DeleteCardInfo(const Operation& o) {
  if (auto key = ledgerRefusal("del_info", o.req.Id, o.card.Num); !key.empty())
    return ResultApiReply(o.c, kCodeFailure, key);
  auto r = CardOperateOrReconcile(kCardTimeoutMs, kSettleMs, "delete_card", "", json::object(),
                                  {"DeleteCardOK", "UnplugCard"}, {"DeleteCardOK"});
  if (r.word != "DeleteCardOK") return ResultApiReply(o.c, kCodeFailure, "OperationTimeOut");
  setSqlCardStatus(o.req.Id, o.card.Num, std::to_string(o.card.Type), o.card.Holder, o.who);
  settled(o, r.late);
  succeed(o.c);
}

void resetCardState(const Operation& o) {
  auto r = CardOperateOrReconcile(kCardTimeoutMs, kSettleMs, "init_card", "", json::object(), {"InitCardOK", "UnplugCard"},
                                  {"InitCardOK"});
  if (r.word != "InitCardOK") return ResultApiReply(o.c, kCodeFailure, "OperationTimeOut");
  issuerC125InfoSaveToSql(CardInfoC125(), o.who);
  SetCardInfoC125(card::InfoDefine{});
  settled(o, r.late);
  ResultApiReply(o.c, kCodeSuccess, "SUCCESS", "");
  cardCommandState.Set("waitCmd");
}

void QueryConsumptionRecordCard(const Operation& o) {
  try {
    if (!isCardOnline.load()) return ResultApiReply(o.c, kCodeFailure, "RecordNoCard");
    auto request = std::make_shared<RecordRequest>(o.c);
    SetRecordContext(request);
    CardOperate(kRecordTimeoutMs, "read_record", "", json::object(),
                {"ReadRecordOK", "ReadRecordErr", "UnplugCard", "UnplugCardReader"});
    // Detached before answering: records that come later answer nothing.
    bool unanswered = request->Detach();
    SetRecordContext(nullptr);
    if (!unanswered) {
      cardCommandState.Set("waitCmd");
      return;
    }
    ResultApiReply(o.c, kCodeFailure, "OperationTimeOut");
  } catch (const std::exception& e) {
    log::Error("panic: {}", e.what());
  }
}

// The card operations by name; the list operations go without the card lock.
struct CardOperation {
  std::string_view name;
  void (*run)(const Operation&);
  int timeoutMs;      // of the wait, and of waiting for the card-operation lock
  bool changesCard;   // needs a login
};
constexpr CardOperation kOperations[] = {
    {"set_info", SetCardInfo, kCardTimeoutMs, true},
    {"modify_info", ChangeCardInfo, kCardTimeoutMs, true},
    {"modify_card", ReissueCard, kCardTimeoutMs, true},
    {"recharge", Recharge, kCardTimeoutMs, true},
    {"del_info", DeleteCardInfo, kCardTimeoutMs, true},
    {"reset_state", resetCardState, kCardTimeoutMs, true},
    {"consumption_record", QueryConsumptionRecordCard, kRecordTimeoutMs, false},
};

// The list operations: (context, request, filter).
struct CardList {
  std::string_view name;
  CardListHandler run;
};
constexpr CardList kLists[] = {
    {"get_card_list",
     [](Context& c, const CardReceive& r, const CardConfigDefine& f) { QueryCardFromSql(c, r.Page, r.Limit, f); }},
    {"get_card_recharge_list",
     [](Context& c, const CardReceive& r, const CardConfigDefine& f) { QueryCardRechargeFromSql(c, r.Page, r.Limit, f); }},
    {"get_card_realtime_list",
     [](Context& c, const CardReceive& r, const CardConfigDefine& f) { QueryRealtimeCardInfoFromSql(c, r.Page, r.Limit, f); }},
    {"get_card_recharge_total",
     [](Context& c, const CardReceive&, const CardConfigDefine& f) { QueryCardRechargeTotalFromSql(c, f); }},
};

void runOperation(Context& c, const CardOperation& op, const CardReceive& req) {
  LoginState who = CurrentLogin();
  if (op.changesCard && who.logInUserId.empty())
    return ResultApiReply(c, kCodeFailure, "InsufficientAccountAuthority");
  auto lock = LockCardOperation(op.timeoutMs);
  if (!lock.owns_lock()) return ResultApiReply(c, kCodeFailure, "OperationTimeOut");
  if (op.changesCard && !awaitReread()) return ResultApiReply(c, kCodeFailure, "OperationTimeOut");
  if (op.changesCard && unsettled && unsettled->card.Id == CardInfo().Id) {
    Found f = settleUnsettled();
    if (f == Found::unknown) return ResultApiReply(c, kCodeFailure, "OperationTimeOut");
    bool retry = f == Found::applied && op.name == "recharge" && fingerprint(req) == fingerprint(unsettled->req);
    unsettled.reset();
    if (retry) {
      log::Info("重复的卡操作已执行过，不再执行: {}", op.name);
      succeed(c);
      return;
    }
  }
  const card::InfoDefine card = CardInfo();
  if (std::string key = regexValidate(op.name, req, card); !key.empty())
    return ResultApiReply(c, kCodeFailure, key);
  if (op.changesCard && isRetryOfRecovered(op.name, req, card)) {
    log::Info("重复的卡操作已执行过，不再执行: {}", op.name);
    ResultApiReply(c, kCodeSuccess, "SUCCESS", op.name == "reset_state" ? json("") : cardInfoCoverToMap());
    cardCommandState.Set("waitCmd");
    return;
  }
  op.run(Operation{c, op.name, req, card, who});
}

void getOrSetCard(Context& c) {
  try {
    CardReceive req;
    std::string err;
    if (!BindJSON(c, req, err)) {
      log::Error("获取API 卡信息失败: {}", err);
      return;
    }
    CardConfigDefine cfg;
    if (!req.Cfg.is_null() && !BindObject(req.Cfg, cfg, err)) {
      log::Error("获取API 卡筛选条件失败: {}", err);
      return;
    }
    const std::string& name = c.Param();
    if (name == "get_info") return GetCardInfo(c);
    for (const auto& op : kOperations)
      if (op.name == name) return runOperation(c, op, req);
    for (const auto& l : kLists)
      if (l.name == name) return l.run(c, req, cfg);  // each list checks its own filter
    log::Error("getOrSetCard default错误！");
  } catch (const std::exception& e) {
    log::Error("panic: {}", e.what());
    c.Empty(200);
  }
}

}  // namespace

bool CheckDecimalPlace(std::string_view amount, std::size_t k) {
  auto dot = amount.find('.');
  if (dot == std::string_view::npos) return true;
  std::string_view rest = amount.substr(dot + 1);
  return rest.size() < k || rest[k - 1] == '0';
}

void RegisterCardRoutes(Router& router) { router.Post("/webapi/v1/card/:id", getOrSetCard); }

}  // namespace veltora::view
