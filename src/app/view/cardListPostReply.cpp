// The card lists: the operation history, the recharge history, the cards in
// use and the recharge totals. Each page is written as JSON while its rows
// are read, so a page costs no map per row.
#include <exception>
#include <functional>
#include <limits>
#include <string>
#include <thread>

#include "app/view/api.h"
#include "app/view/cardList.h"
#include "app/view/envelope.h"
#include "app/view/exportExcel.h"
#include "app/view/gunInfoQuery.h"
#include "dataAccess/database/database.h"
#include "util/log/log.h"
#include "util/tool/tool.h"

namespace veltora::view {


namespace {

// Characters of text set B may not hold.
constexpr std::string_view kTextSetB = R"(^[^!=%^&*()+{}|:<>?~\[\]\\;',/"`]+$)";

std::string likeValue(std::string_view part) {
  std::string out = "%";
  for (char ch : part) {
    if (ch == '%' || ch == '_' || ch == '\\') out += '\\';
    out += ch;
  }
  return out + "%";
}

// `getComQueryCondition`: the filter's members; the totals skip the card
// type, the holder and the state, which chooses the total.
database::Cond getComQueryCondition(const CardConfigDefine& cfg, bool totals) {
  database::Cond c;
  if (!cfg.AccountID.empty()) c.Eq("account_id", cfg.AccountID);
  if (!cfg.CardID.empty()) c.And("card_id LIKE ? ESCAPE '\\'", likeValue(cfg.CardID));
  if (!cfg.CardNum.empty()) c.Eq("card_num", cfg.CardNum);
  if (!cfg.StartTime.empty() && !cfg.EndTime.empty())
    c.Range("created_at", database::ToValue(tool::TimeStringToUTCObj(cfg.StartTime)),
            database::ToValue(tool::TimeStringToUTCObj(cfg.EndTime)));
  if (totals) return c;
  if (!cfg.CardType.empty()) c.Eq("card_type", cfg.CardType);
  if (!cfg.CardHolder.empty()) c.And("card_holder LIKE ? ESCAPE '\\'", likeValue(cfg.CardHolder));
  if (!cfg.Status.empty()) c.Eq("data4", cfg.Status);
  return c;
}

std::string num(std::int64_t v) { return std::to_string(v); }
// A stored amount as the lists show it; rows of earlier versions may carry a
// decimal comma.
std::string amountText(const std::string& column) {
  return tool::ThousandthsText(tool::ParseThousandths(column, tool::Round::halfUp).value_or(0),
                               tool::LocalDecimalSeparator());
}

void cardRecordMembers(const database::CardLog& r, JsonWriter& w) {
  std::string time = tool::TimeToLocalStrTime(r.CreatedAt);
  w.Key("ID").String(num(r.Id));
  w.Key("account_id").String(r.AccountId);
  w.Key("account_name").String(r.AccountName);
  w.Key("card_holder").String(r.CardHolder);
  w.Key("card_id").String(r.CardId);
  w.Key("card_num").String(num(r.CardNum));
  w.Key("card_type").String(r.CardType);
  w.Key("operation_content").String(OperationRecordConvert(r.LogType, r.Data1, r.Data2, r.CardId));
  w.Key("operation_time").String(time);
  w.Key("operation_type").String(r.LogType);
  w.Key("screen_state").String(r.LogType);
  w.Key("screen_time").String(time);
}

void cardLogMembers(const database::CardLog& r, JsonWriter& w) {
  bool waiting = r.Data4 == "wait";
  w.Key("ID").String(num(r.Id));
  w.Key("account_name").String(r.AccountName);
  w.Key("arrival_time").String(waiting ? std::string() : tool::TimeToLocalStrTime(r.UpdatedAt));
  w.Key("card_holder").String(r.CardHolder);
  w.Key("card_id").String(r.CardId);
  w.Key("card_num").Int(r.CardNum);
  w.Key("recharge_after_money").String(amountText(r.Data3));
  w.Key("recharge_before_money").String(amountText(r.Data2));
  w.Key("recharge_money").String(amountText(r.Data1));
  w.Key("recharge_state").String(waiting ? std::string("in") : r.Data4);
  w.Key("recharge_time").String(tool::TimeToLocalStrTime(r.CreatedAt));
  w.Key("recharge_type").String(r.LogType);
}

// The PIN is never listed: "card_pw" is always the empty text.
void cardDataMembers(const database::CardInfo& r, JsonWriter& w) {
  w.Key("ID").Int(r.Id);
  w.Key("card_holder").String(r.CardHolder);
  w.Key("card_holder_info").String(r.CardHolderInfo);
  w.Key("card_id").String(r.CardId);
  w.Key("card_level").Int(r.CardLevel);
  w.Key("card_license_plate").String(r.CardLicensePlate);
  w.Key("card_modify_num").Int(r.CardModifyNum);
  w.Key("card_money").String(r.CardMoney);
  w.Key("card_num").Int(r.CardNum);
  w.Key("card_precision").String(r.Data3);
  w.Key("card_price").String(r.CardPrice);
  w.Key("card_pw").String("");
  w.Key("card_pw_en").Int(r.CardPwEn);
  w.Key("card_pw_num").Int(r.CardPwNum);
  w.Key("card_selling_unit").String(r.CardSellingUnit);
  w.Key("card_status").Int(r.CardStatus);
  w.Key("card_team_id").String(r.CardTeamId);
  w.Key("card_team_info").String(r.CardTeamInfo);
  w.Key("card_team_name").String(r.CardTeamName);
  w.Key("card_type").Int(r.CardType);
  w.Key("card_unit_info").String(r.CardUnitInfo);
  w.Key("card_user").String(r.CardUser);
  w.Key("card_user_pre").String(r.CardUserPre);
  w.Key("data1").String(r.Data1);
  w.Key("data2").String(r.Data2);
  w.Key("data4").String(r.Data4);
  w.Key("status").String(r.Status);
}

// The `CardResult` envelope around rows already written: null for a page
// without rows, the empty text when the read failed.
void cardResultRawReply(Context& c, std::int64_t count, const std::string* rows) {
  std::string out;
  out.reserve((rows ? rows->size() : 0) + 64);
  JsonWriter w(out);
  w.BeginObject().Key("code").Int(kCodeSuccess).Key("count").Int(count).Key("data");
  if (rows == nullptr) w.String("");
  else if (rows->empty()) w.Null();
  else w.Raw(*rows);
  w.Key("msg").String("SUCCESS").EndObject();
  c.Write(200, "application/json; charset=utf-8", out);
}

template <class T>
void listReply(Context& c, database::Cond cond, database::SqlText order, std::string_view page,
               std::string_view limit, void (*members)(const T&, JsonWriter&), const char* what) {
  database::Db& db = database::MasterDb();
  PageWindow win = PageOf(page, limit);
  std::string rows;
  bool first = true;
  JsonWriter w(rows);
  if (win.limit != 0) {
    database::Cond paged = cond;
    paged.OrderBy(order).Limit(win.limit, win.offset);
    database::Status st = db.Each<T>(paged, [&](const T& r) {
      if (first) {
        rows.reserve(16 * 1024);
        w.BeginArray();
        first = false;
      }
      w.BeginObject();
      members(r, w);
      w.EndObject();
    });
    if (!st.ok()) {
      log::Error("查询{}失败: {}", what, st.error);
      return cardResultRawReply(c, 0, nullptr);
    }
  }
  if (!first) w.EndArray();
  auto count = db.Count<T>(cond);
  if (!count.ok()) {
    log::Error("查询{}总数失败: {}", what, count.error);
    return cardResultRawReply(c, 0, nullptr);
  }
  cardResultRawReply(c, count.value, &rows);
}

bool refused(Context& c, const CardConfigDefine& cfg, bool realtime) {
  std::string key = ValidateCardListConfig(cfg, realtime);
  if (key.empty()) return false;
  ResultApiReply(c, kCodeFailure, key);
  return true;
}

}  // namespace

std::string ValidateCardListConfig(const CardConfigDefine& cfg, bool realtime) {
  if (!ValidateWithRegex(cfg.CardID, "^[A-Za-z0-9]{1,8}$")) return "CardIdInputError";
  if (!ValidateWithRegex(cfg.CardNum, "^[0-9]{1,10}$")) return "CardNumInputError";
  if (!ValidateWithRegex(cfg.CardHolder, kTextSetB)) return "CardHolderInputError";
  if (realtime && !ValidateWithRegex(cfg.CardHolderInfo, kTextSetB)) return "CardHolderInfoInputError";
  return {};
}

void QueryCardFromSql(Context& c, std::string_view page, std::string_view limit, const CardConfigDefine& cfg) {
  if (refused(c, cfg, false)) return;
  database::Cond cond = getComQueryCondition(cfg, false);
  cond.In("log_type", {"sell", "delete", "reissue", "update", "init"});
  listReply<database::CardLog>(c, cond, "created_at DESC", page, limit, cardRecordMembers, "卡操作记录");
}

void QueryCardRechargeFromSql(Context& c, std::string_view page, std::string_view limit,
                              const CardConfigDefine& cfg) {
  if (refused(c, cfg, false)) return;
  database::Cond cond = getComQueryCondition(cfg, false);
  cond.In("log_type", {"recharge", "remote_recharge"});
  listReply<database::CardLog>(c, cond, "created_at DESC", page, limit, cardLogMembers, "卡充值记录");
  std::thread(remoteChargeByIssuer).detach();
}

void QueryRealtimeCardInfoFromSql(Context& c, std::string_view page, std::string_view limit,
                                  const CardConfigDefine& cfg) {
  if (refused(c, cfg, true)) return;
  database::Cond cond = getComQueryCondition(cfg, false);
  cond.In("status", {"normal", "lose"});
  listReply<database::CardInfo>(c, cond, "card_num DESC", page, limit, cardDataMembers, "卡信息");
}

void QueryCardRechargeTotalFromSql(Context& c, const CardConfigDefine& cfg) {
  if (refused(c, cfg, false)) return;
  struct Total {
    const char* word;
    const char* money;
    const char* count;
  };
  static constexpr Total kTotals[] = {
      {"wait", "total_wait_money", "total_wait_count"},
      {"success", "total_arrival_money", "total_arrival_count"},
      {"cancel", "total_cancel_money", "total_cancel_count"},
      {"fail", "total_adjustment_money", "total_adjustment_count"},
  };
  nlohmann::json data = nlohmann::json::object();
  for (const Total& t : kTotals) {
    database::Cond cond = getComQueryCondition(cfg, true);
    cond.In("log_type", {"recharge", "remote_recharge"});
    cond.Eq("data4", std::string(t.word));
    __int128 sum = 0;
    std::int64_t n = 0;
    database::Status st = database::MasterDb().Each<database::CardLog>(cond, [&sum, &n](const database::CardLog& r) {
      sum += tool::ParseThousandths(r.Data1, tool::Round::halfUp).value_or(0);
      ++n;
    });
    if (!st.ok()) log::Error("查询充值统计失败: {}", st.error);
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    std::int64_t total = sum > kMax ? kMax : sum < -kMax ? -kMax : static_cast<std::int64_t>(sum);
    data[t.money] = st.ok() ? tool::ThousandthsText(total, tool::LocalDecimalSeparator()) : std::string();
    data[t.count] = st.ok() ? num(n) : std::string("0");
  }
  ResultApiReply(c, kCodeSuccess, "SUCCESS", data);
}

}  // namespace veltora::view
