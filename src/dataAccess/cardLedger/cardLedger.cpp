/*
 * Keeps the ledger of card operations in both databases, which database::Both writes as a pair.
 * Before a card is touched, Open records an intent: a sys_info row with a random key and the
 * operation's detail as JSON. Later, OpenIntents reads a card's open intents back, and Decide
 * compares the card as read again against each one. Book then writes that operation's rows and
 * deletes the intent in one pair; Drop deletes the intent alone. The lookups answer card number
 * and status questions, and the remote recharge and loss changes use the same pair writes without
 * an intent.
 */
#include "dataAccess/cardLedger/cardLedger.h"

#include <fmt/core.h>

#include <algorithm>
#include <charconv>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>

#include "util/log/log.h"
#include "util/tool/money.h"

namespace veltora::cardLedger {
namespace {

using database::CardInfo;
using database::CardLog;
using database::SysInfo;
using database::Cond;
using database::Db;
using database::Result;
using nlohmann::json;

// Used by SellCardNum. While the highest number ever seen is at most 10000, a sale gets that
// number plus one; above it, the lowest cancelled number is reused. For example, a highest number
// of 10000 gives 10001, while 10001 switches to reuse.
constexpr std::int64_t kNumbersBeforeReuse = 10000;
// An intent is a sys_info row of this type: data1 the card id, data2 the
// operation (the log type it books), data3 the card number, notes its key
// (the same in both files; ids may differ), data the rest as JSON. It exists
// only while its operation is open: settling removes it.
constexpr std::string_view kIntentType = "card_intent";

std::string text(std::string_view v) { return std::string(v); }
// Every money field in rows and in the intent detail is stored as this thousandths text. intentOf
// reads it back with ParseThousandths.
std::string money(std::int64_t thousandths) { return tool::ThousandthsText(thousandths); }

// The whole string must be an integer, or the answer is 0. So "12a", "" and a value too large for
// int64 (from_chars reports out of range) all give 0.
std::int64_t textInt(const std::string& s) {
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  return ec == std::errc{} && end == s.data() + s.size() ? n : 0;
}

// An empty result counts as 0. So with no rows at all, SellCardNum's maximum is 0 and the first
// number sold is 1.
std::int64_t maxOf(const Result<std::vector<database::Value>>& r) {
  return r.value.empty() ? 0 : database::AsInt(r.value[0]);
}

// ---------------------------------------------------------------------------
// Kinds and their log types

struct KindName {
  Kind kind;
  std::string_view name;
};
// Maps each kind to the log type it books. The same name is stored as data2 of an intent, and
// kindOf turns it back into the kind. A name not listed makes intentOf reject the row.
constexpr KindName kKinds[] = {{Kind::sale, kLogSell},       {Kind::change, kLogUpdate}, {Kind::reissue, kLogReissue},
                               {Kind::charge, kLogRecharge}, {Kind::cancel, kLogDelete}, {Kind::reset, kLogInit},
                               {Kind::topUp, kLogRemoteRecharge}};

std::string_view nameOf(Kind k) {
  for (const auto& n : kKinds)
    if (n.kind == k) return n.name;
  return {};
}

std::optional<Kind> kindOf(std::string_view name) {
  for (const auto& n : kKinds)
    if (n.name == name) return n.kind;
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// The intent's detail as JSON

json toJson(const Card& c) {
  return json{{"id", c.id},           {"num", c.num},         {"user", c.user},       {"money", c.money},
              {"status", c.status},   {"type", c.type},       {"pw_en", c.pwEn},      {"modify", c.modify},
              {"pw", c.pw},           {"precision", c.precision}, {"plate", c.licensePlate}, {"holder", c.holder},
              {"holder_info", c.holderInfo}};
}

// Missing keys fall back to 0 or an empty string. A key that is present but holds the wrong JSON
// type makes nlohmann's value() throw, which intentOf catches.
Card cardOf(const json& j) {
  Card c;
  c.id = j.value("id", "");
  c.num = j.value("num", std::int64_t{0});
  c.user = j.value("user", std::int64_t{0});
  c.money = j.value("money", std::int64_t{0});
  c.status = j.value("status", std::int64_t{0});
  c.type = j.value("type", std::int64_t{0});
  c.pwEn = j.value("pw_en", std::int64_t{0});
  c.modify = j.value("modify", std::int64_t{0});
  c.pw = j.value("pw", "");
  c.precision = j.value("precision", std::int64_t{0});
  c.licensePlate = j.value("plate", "");
  c.holder = j.value("holder", "");
  c.holderInfo = j.value("holder_info", "");
  return c;
}

json toJson(const Request& r) {
  return json{{"card_id", r.cardId}, {"type", r.type},     {"pw_en", r.pwEn},           {"pw", r.pw},
              {"plate", r.licensePlate}, {"holder", r.holder}, {"holder_info", r.holderInfo},
              {"precision", r.precision}, {"num", r.num}};
}

Request requestOf(const json& j) {
  Request r;
  r.cardId = j.value("card_id", "");
  r.type = j.value("type", "");
  r.pwEn = j.value("pw_en", "");
  r.pw = j.value("pw", "");
  r.licensePlate = j.value("plate", "");
  r.holder = j.value("holder", "");
  r.holderInfo = j.value("holder_info", "");
  r.precision = j.value("precision", "");
  r.num = j.value("num", "");
  return r;
}

// Money goes in as thousandths text, so it reads back exactly. The replace handler swaps bytes
// that are not valid UTF-8 instead of letting dump throw.
std::string detailOf(const Intent& i) {
  json j{{"amount", money(i.amount)},
         {"before", money(i.before)},
         {"after", money(i.after)},
         {"board_time", i.boardTime},
         {"who", {{"id", i.who.accountId}, {"name", i.who.accountName}, {"station", i.who.station}}},
         {"card", toJson(i.card)},
         {"expected", toJson(i.expected)},
         {"request", toJson(i.request)},
         {"reuse", i.reuse},
         {"station_precision", i.stationPrecision},
         {"modify", i.modify},
         {"log_id", i.logId}};
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// parse is called with exceptions off, so bad JSON comes back discarded rather than throwing. at()
// throws when "who", "card", "expected" or "request" is missing, and the catch turns any such row
// into nullopt. Money text that will not parse becomes 0.
std::optional<Intent> intentOf(const SysInfo& row) {
  auto kind = kindOf(row.Data2);
  auto j = json::parse(row.Data, nullptr, false);
  if (!kind || j.is_discarded() || !j.is_object()) {
    log::Error("卡操作记录无法读取: {}", row.Notes);
    return std::nullopt;
  }
  try {
    Intent i;
    i.key = row.Notes;
    i.kind = *kind;
    i.cardId = row.Data1;
    i.cardNum = textInt(row.Data3);
    i.amount = tool::ParseThousandths(j.value("amount", "")).value_or(0);
    i.before = tool::ParseThousandths(j.value("before", "")).value_or(0);
    i.after = tool::ParseThousandths(j.value("after", "")).value_or(0);
    i.boardTime = j.value("board_time", std::uint32_t{0});
    const json& who = j.at("who");
    i.who = {who.value("id", ""), who.value("name", ""), who.value("station", std::int64_t{0})};
    i.card = cardOf(j.at("card"));
    i.expected = cardOf(j.at("expected"));
    i.request = requestOf(j.at("request"));
    i.reuse = j.value("reuse", false);
    i.stationPrecision = j.value("station_precision", std::int64_t{0});
    i.modify = j.value("modify", std::int64_t{0});
    i.logId = j.value("log_id", std::int64_t{0});
    return i;
  } catch (const std::exception& e) {
    log::Error("卡操作记录无法读取: {} {}", row.Notes, e.what());
    return std::nullopt;
  }
}

// Gives 128 random bits as 32 hex digits. The generator is seeded once and shared by all callers,
// and mt19937_64 is not safe to use from several threads at once, so both draws are taken under
// the lock.
std::string drawKey() {
  static std::mutex lock;
  static std::mt19937_64 gen{std::random_device{}()};
  std::lock_guard<std::mutex> g(lock);
  return fmt::format("{:016x}{:016x}", gen(), gen());
}

// ---------------------------------------------------------------------------
// One pair

using Change = std::function<database::Status(Db&)>;

// The changes in order on one side; the first failure ends the side, which
// is then rolled back whole.
bool pair(const char* what, const std::vector<Change>& changes) {
  // The changes run in order on each side. The first failed change returns its error, and Both
  // then rolls that side back. A failure on the backup alone is logged but still counted as
  // success, so callers go on as long as the master holds the rows.
  auto st = database::Both([&changes](Db& db) -> Result<std::int64_t> {
    for (const auto& c : changes)
      if (database::Status s = c(db); !s.ok()) return {0, std::move(s.error)};
    return {1, {}};
  });
  if (st.onBackup()) log::Error("备份数据库{}失败: {}", what, st.error);
  else if (!st.ok()) log::Error("数据库{}失败: {}", what, st.error);
  return st.ok() || st.onBackup();
}

template <database::Record T>
Change insert(T row) {
  // The row is copied into the closure, so the Change does not depend on the caller's variable
  // when pair runs it for each database.
  return [row](Db& db) mutable { return db.Insert(row); };
}

template <database::Record T>
Change update(T values, database::Columns cols, Cond where) {
  return [values = std::move(values), cols = std::move(cols), where = std::move(where)](Db& db) {
    // Only the error is kept. An update that matches no row therefore still succeeds, and the rest
    // of the pair goes on.
    return database::Status{db.Update(values, cols, where).error};
  };
}

Change closeIntent(const std::string& key) {
  return [key](Db& db) {
    // The intent is matched by its key, which the header comment says is the same in both files;
    // ids are not used because they may differ.
    return database::Status{
        db.Exec("DELETE FROM sys_info WHERE type = ? AND notes = ?", {text(kIntentType), key}).error};
  };
}

CardLog logRow(std::string_view type, const Operator& who) {
  CardLog row;
  row.AccountId = who.accountId;
  row.AccountName = who.accountName;
  // The station number is stored as decimal text.
  row.OperateStation = std::to_string(who.station);
  row.LogType = text(type);
  return row;
}

// ---------------------------------------------------------------------------
// The bookings: the rows each operation writes, as before the intents

std::string saleObject(const Request& r) {
  // ordered_json keeps the keys in the order they are set here, so data1 always lists them in this
  // order.
  nlohmann::ordered_json j;
  j["card_holder"] = r.holder;
  j["card_holder_info"] = r.holderInfo;
  j["card_license_plate"] = r.licensePlate;
  j["card_password_en"] = r.pwEn;
  j["card_type"] = r.type;
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

bool bookSale(const Intent& i, std::vector<Change>& out) {
  const Request& r = i.request;
  // Without a password and holder there is no sale row to write. Book then drops the intent and
  // writes nothing.
  if (r.pw.empty() || r.holder.empty()) {
    log::Error("售卡信息不完整，卡号 {} 未存储", i.cardNum);
    return false;
  }
  CardInfo row;
  row.AccountId = i.who.accountId;
  row.AccountName = i.who.accountName;
  row.Status = text(kNormal);
  row.CardId = r.cardId;
  row.CardMoney = money(0);
  row.CardUser = std::to_string(i.who.station);
  row.CardUserPre = "0";
  row.CardNum = i.cardNum;
  row.CardStatus = 1;
  row.CardType = textInt(r.type);
  row.CardPwEn = textInt(r.pwEn);
  // A new card starts with status 1, money 0 and a card_pw_num of 5.
  row.CardPwNum = 5;
  row.CardPw = r.pw;
  row.CardPrice = "0";
  row.CardLicensePlate = r.licensePlate;
  row.CardHolder = r.holder;
  row.CardHolderInfo = r.holderInfo;
  row.Data3 = std::to_string(i.stationPrecision);
  if (i.reuse) {
    // The cancelled row of the number becomes the sold card; should it be
    // gone, the card gets a row of its own.
    out.push_back([row](Db& db) mutable {
      auto u = db.Update(row,
                         {"account_id", "account_name", "status", "card_id", "card_money", "card_user",
                          "card_user_pre", "card_status", "card_type", "card_pw_en", "card_pw_num", "card_modify_num",
                          "card_pw", "card_level", "card_price", "card_license_plate", "card_holder",
                          "card_holder_info", "data1", "data3"},
                         Cond("card_num = ? AND status = ?", row.CardNum, text(kDeleted)));
      // u.value is the number of rows changed. Zero means no cancelled row of that number was
      // left, so the card is inserted instead.
      if (!u.ok()) return database::Status{u.error};
      if (u.value > 0) return database::Status{};
      return db.Insert(row);
    });
  } else {
    out.push_back(insert(row));
  }
  CardLog sold = logRow(kLogSell, i.who);
  sold.CardNum = i.cardNum;
  sold.CardId = r.cardId;
  sold.CardType = std::to_string(row.CardType);
  sold.CardHolder = r.holder;
  sold.Data1 = saleObject(r);
  out.push_back(insert(sold));
  return true;
}

void bookCharge(const Intent& i, const std::optional<Card>& now, std::vector<Change>& out) {
  CardInfo values;
  // The balance read from the card now wins over the one the intent planned.
  values.CardMoney = money(now ? now->money : i.after);
  out.push_back(update(values, {"card_money"}, Cond("card_num = ? AND card_id = ?", i.cardNum, i.cardId)));
  CardLog row = logRow(kLogRecharge, i.who);
  row.CardNum = i.card.num;
  row.CardId = i.card.id;
  row.CardType = std::to_string(i.card.type);
  row.CardHolder = i.card.holder;
  row.Data1 = money(i.amount);
  row.Data2 = money(i.before);
  row.Data3 = money(i.after);
  row.Data4 = text(kSuccess);
  out.push_back(insert(row));
}

// The rows of a card in use: a card reported lost while its operation ran is
// still the card that operation changed.
Cond inUse() { return Cond("status IN (?, ?)", text(kNormal), text(kLose)); }

bool bookReissue(const Intent& i, std::vector<Change>& out) {
  // This lookup runs on the master only. A lookup error returns false, so Book fails and the
  // intent stays open to be settled later.
  auto found = database::MasterDb().First<CardInfo>(inUse().And("card_num = ?", i.cardNum));
  if (!found.ok()) {
    log::Error("查询数据库失败 panic: {}", found.error);
    return false;
  }
  if (!found.value) {
    log::Error("补卡未找到旧卡信息: {}", i.cardNum);
    return true;  // nothing of it to book; the intent is closed
  }
  const CardInfo& old = *found.value;
  CardInfo values;
  values.CardId = i.request.cardId;
  values.CardMoney = money(0);
  // For example, a card_modify_num of 2 becomes 3, and the logs carry "modify_num:3".
  values.CardModifyNum = old.CardModifyNum + 1;
  out.push_back(update(values, {"card_id", "card_money", "card_modify_num"}, Cond("id = ?", old.Id)));
  // Two logs come from one change. The replace log keeps the old id and names the new one; the
  // reissue log copies it, takes the new id, and names the old one.
  CardLog replaced = logRow(kLogReplace, i.who);
  replaced.CardNum = i.cardNum;
  replaced.CardId = old.CardId;
  replaced.CardType = std::to_string(old.CardType);
  replaced.CardHolder = old.CardHolder;
  replaced.Data1 = fmt::format("modify_num:{}", values.CardModifyNum);
  replaced.Data2 = "new_id:" + i.request.cardId;
  CardLog reissued = replaced;
  reissued.LogType = text(kLogReissue);
  reissued.CardId = i.request.cardId;
  reissued.Data2 = "old_id:" + old.CardId;
  out.push_back(insert(replaced));
  out.push_back(insert(reissued));
  return true;
}

// The change list of "update": each changed field, "null" when none.
std::string changeList(const Request& r, const Card& c) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  auto add = [&list](const char* newKey, const char* oldKey, const std::string& n, const std::string& o) {
    nlohmann::ordered_json item;
    item[newKey] = n;
    item[oldKey] = o;
    list.push_back(std::move(item));
  };
  // A field counts as changed only when the request sets it and it differs from the card. Type and
  // password flag are compared as numbers, so a request type of "07" matches card type 7.
  if (!r.type.empty() && textInt(r.type) != c.type) add("new_card_type", "old_card_type", r.type, std::to_string(c.type));
  if (!r.pwEn.empty() && textInt(r.pwEn) != c.pwEn)
    add("new_card_password_en", "old_card_password_en", r.pwEn, std::to_string(c.pwEn));
  if (!r.holder.empty() && r.holder != c.holder) add("new_card_holder", "old_card_holder", r.holder, c.holder);
  if (!r.holderInfo.empty() && r.holderInfo != c.holderInfo)
    add("new_card_holder_Info", "old_card_holder_Info", r.holderInfo, c.holderInfo);
  if (!r.licensePlate.empty() && r.licensePlate != c.licensePlate)
    add("new_card_license_plate", "old_card_license_plate", r.licensePlate, c.licensePlate);
  return list.empty() ? "null" : list.dump(-1, ' ', false, json::error_handler_t::replace);
}

void bookChange(const Intent& i, const std::optional<Card>& now, std::vector<Change>& out) {
  const Request& r = i.request;
  const Card& c = i.card;
  // An empty field keeps the card's value, as the card model does on the card.
  auto keep = [](const std::string& req, const std::string& card) { return req.empty() ? card : req; };
  CardInfo values;
  // card_pw_en and card_money are always written. The other columns join only when their value is
  // non-zero or non-empty, so a field empty on both the request and the card leaves the row's
  // value as it was.
  values.CardMoney = money(now ? now->money : c.money);
  values.CardType = r.type.empty() ? c.type : textInt(r.type);
  values.CardPwEn = r.pwEn.empty() ? c.pwEn : textInt(r.pwEn);
  values.CardPw = keep(r.pw, c.pw);
  values.CardLicensePlate = keep(r.licensePlate, c.licensePlate);
  values.CardHolder = keep(r.holder, c.holder);
  values.CardHolderInfo = keep(r.holderInfo, c.holderInfo);
  values.Data3 = c.precision != 0 ? std::to_string(c.precision) : std::string();
  database::Columns cols{"card_pw_en", "card_money"};
  auto set = [&cols](bool on, const char* column) {
    if (on) cols.push_back(column);
  };
  set(values.CardType != 0, "card_type");
  set(!values.CardPw.empty(), "card_pw");
  set(!values.CardLicensePlate.empty(), "card_license_plate");
  set(!values.CardHolder.empty(), "card_holder");
  set(!values.CardHolderInfo.empty(), "card_holder_info");
  set(!values.Data3.empty(), "data3");
  // The row is found by the intent's card id and the number the card held. It may be normal or
  // lost.
  out.push_back(update(values, cols, inUse().And("card_id = ? AND card_num = ?", i.cardId, c.num)));
  CardLog row = logRow(kLogUpdate, i.who);
  row.CardNum = c.num;
  row.CardId = c.id;
  // The log carries the request's raw type and holder, which are empty when the request did not
  // change them.
  row.CardType = r.type;
  row.CardHolder = r.holder;
  row.Data1 = changeList(r, c);
  out.push_back(insert(row));
}

void bookCancel(const Intent& i, std::vector<Change>& out) {
  CardInfo values;
  values.Status = text(kDeleted);
  // A deleted row is what SellCardNum's reuse takes the lowest number from.
  out.push_back(update(values, {"status"}, Cond("card_num = ? AND card_id = ?", i.cardNum, i.cardId)));
  CardLog row = logRow(kLogDelete, i.who);
  row.CardNum = i.cardNum;
  row.CardId = i.cardId;
  row.CardType = std::to_string(i.card.type);
  row.CardHolder = i.card.holder;
  out.push_back(insert(row));
}

// The card as reset: its report after the reset, or its read at the settle.
void bookReset(const Intent& i, const std::optional<Card>& now, std::vector<Change>& out) {
  const Card& c = now ? *now : i.card;
  CardLog row = logRow(kLogInit, i.who);
  row.CardNum = c.num;
  // A card read after the reset may have no id; the intent's card id is used then.
  row.CardId = c.id.empty() ? i.cardId : c.id;
  row.CardType = std::to_string(c.type);
  row.CardHolder = c.holder;
  row.Data1 = money(c.money);
  out.push_back(insert(row));
}

void bookTopUp(const Intent& i, const std::optional<Card>& now, bool repeat, std::vector<Change>& out) {
  // A top-up the card already held: its balance stands, the one before is
  // what the top-up was added to.
  const std::int64_t balance = now ? now->money : repeat ? i.before : i.after;
  // The repeat case, for example: before 250000 and amount 50000 logs before 200000 and after
  // 250000. The max keeps a logged before from going below 0.
  const std::int64_t before = repeat ? std::max<std::int64_t>(i.before - i.amount, 0) : i.before;
  const std::int64_t after = repeat ? i.before : i.after;
  CardInfo card;
  card.CardMoney = money(balance);
  // Only a card still flagged as recharging is changed. data1 is written from the freshly made
  // CardInfo, which replaces the flag.
  out.push_back(update(card, {"card_money", "data1"}, Cond("data1 = ? AND card_id = ?", text(kRemoteRecharging), i.cardId)));
  CardLog values;
  values.Data2 = money(before);
  values.Data3 = money(after);
  values.Data4 = text(kSuccess);
  // The log row must still be waiting and have the intent's log id. If it was cancelled meanwhile,
  // nothing matches, and the pair still succeeds.
  out.push_back(update(values, {"data2", "data3", "data4"}, WaitingTopUps(i.cardId).And("id = ?", i.logId)));
}

// ---------------------------------------------------------------------------
// Telling from the card read again

bool wrote(const Card& c, const Card& e) {
  // Money and id are left out of the comparison. Decide checks the id before calling this, and
  // money changes are decided by records and balance instead.
  return c.user == e.user && c.num == e.num && c.type == e.type && c.modify == e.modify && c.pw == e.pw &&
         c.precision == e.precision && c.pwEn == e.pwEn && c.status == e.status && c.licensePlate == e.licensePlate &&
         c.holder == e.holder && c.holderInfo == e.holderInfo;
}

}  // namespace

// ---------------------------------------------------------------------------
// Lookups

std::optional<std::int64_t> SellCardNum(bool& reuse) {
  reuse = false;
  Db& db = database::MasterDb();
  // The new number must exceed every number ever sold, every card row, and every sale intent still
  // open, so two sales in progress never get the same number.
  auto sold = db.Aggregate<CardLog>("MAX(card_num)", Cond("log_type = ?", text(kLogSell)));
  auto rows = db.Aggregate<CardInfo>("MAX(card_num)");
  auto selling = db.Aggregate<SysInfo>("MAX(CAST(data3 AS INTEGER))",
                                       Cond("type = ? AND data2 = ?", text(kIntentType), text(kLogSell)));
  if (!sold.ok() || !rows.ok() || !selling.ok()) {
    log::Error("查询卡号失败: {}", !sold.ok() ? sold.error : !rows.ok() ? rows.error : selling.error);
    return std::nullopt;
  }
  std::int64_t n = std::max({maxOf(sold), maxOf(rows), maxOf(selling)});
  // For example, a maximum of 42 gives 43 with reuse false.
  if (n <= kNumbersBeforeReuse) return n + 1;
  reuse = true;
  // A cancelled number that a sale under way is taking is not free.
  auto r = db.Aggregate<CardInfo>(
      "MIN(card_num)",
      Cond("status = ? AND card_num NOT IN (SELECT CAST(data3 AS INTEGER) FROM sys_info WHERE type = ? AND data2 = ? "
           "AND deleted_at IS NULL)",
           text(kDeleted), text(kIntentType), text(kLogSell)));
  if (!r.ok()) {
    log::Error("查询注销卡号失败: {}", r.error);
    return std::nullopt;
  }
  // When no cancelled number is free, the empty result gives 0, with reuse still true.
  return maxOf(r);
}

std::optional<bool> IsCardNewOrLogOff(const std::string& cardId) {
  auto r = database::MasterDb().Exists<CardInfo>(Cond("card_id = ? AND status = ?", cardId, text(kNormal)));
  if (!r.ok()) {
    log::Error("查询卡信息失败: {}", r.error);
    return std::nullopt;
  }
  // True means no normal row has this id, so the card is new or was cancelled. nullopt means the
  // query failed.
  return !r.value;
}

std::string StatusWord(const CardInfo& row) {
  // A normal card with a remote recharge pending reports the recharging word instead of its
  // status.
  if (row.Status == kNormal && row.Data1 == kRemoteRecharging) return text(kRemoteRecharging);
  return row.Status;
}

std::optional<std::string> CardStatus(const std::string& cardId, std::int64_t num) {
  auto r = database::MasterDb().First<CardInfo>(
      Cond("card_num = ? AND card_id = ? AND status <> ?", num, cardId, text(kDeleted)));
  if (!r.ok()) {
    log::Error("查询卡状态失败: {}", r.error);
    return std::nullopt;
  }
  // Deleted rows are ignored. If nothing else matches, the answer is kNoRow.
  return r.value ? StatusWord(*r.value) : text(kNoRow);
}

std::optional<bool> IsCardByReplace(const std::string& cardId) {
  // True when the id is the old id of some reissue: the replace log keeps the id of the card that
  // was replaced.
  auto r = database::MasterDb().Exists<CardLog>(Cond("card_id = ? AND log_type = ?", cardId, text(kLogReplace)));
  if (!r.ok()) {
    log::Error("查询补卡记录失败: {}", r.error);
    return std::nullopt;
  }
  return r.value;
}

std::optional<std::string> OldCardRecord(const std::string& numText) {
  std::int64_t num = 0;
  auto [end, ec] = std::from_chars(numText.data(), numText.data() + numText.size(), num);
  // Number text that is not wholly an integer is answered as if no old card existed.
  if (ec != std::errc{} || end != numText.data() + numText.size()) return text(kNoOldCard);
  auto r = database::MasterDb().First<CardInfo>(
      Cond("card_num = ? AND status IN (?, ?)", num, text(kNormal), text(kLose)));
  if (!r.ok()) {
    log::Error("查询旧卡信息失败: {}", r.error);
    return std::nullopt;
  }
  if (!r.value) return text(kNoOldCard);
  std::string w = StatusWord(*r.value);
  return w == kLose ? text(kOldLose) : w;
}

std::optional<std::string> SqlCardRecord(const std::string& newId, const std::string& oldNum) {
  std::optional<bool> fresh = IsCardNewOrLogOff(newId);
  if (!fresh) return std::nullopt;
  // An id already on a normal row cannot be issued as the new card. Only after that check is the
  // old card looked up.
  if (!*fresh) return text(kNewCardErr);
  return OldCardRecord(oldNum);
}

Result<std::optional<CardInfo>> NormalRowOfNumber(std::int64_t num) {
  auto r = database::MasterDb().First<CardInfo>(Cond("card_num = ? AND status = ?", num, text(kNormal)));
  // The error is logged here, and the result is still returned for the caller to check.
  if (!r.ok()) log::Error("查询数据库失败 panic: {}", r.error);
  return r;
}

Result<std::optional<CardInfo>> NormalRowOfCard(const std::string& cardId) {
  auto r = database::MasterDb().First<CardInfo>(Cond("status = ? AND card_id = ?", text(kNormal), cardId));
  if (!r.ok()) log::Error("查询数据库失败 panic: {}", r.error);
  return r;
}

// ---------------------------------------------------------------------------
// Intents

bool Open(Intent& i) {
  // A fresh key for each open is written into i, so the caller can settle it later with Book or
  // Drop.
  i.key = drawKey();
  SysInfo row;
  row.AccountId = i.who.accountId;
  row.AccountName = i.who.accountName;
  row.Type = text(kIntentType);
  row.Data = detailOf(i);
  row.Data1 = i.cardId;
  row.Data2 = text(nameOf(i.kind));
  row.Data3 = std::to_string(i.cardNum);
  row.Notes = i.key;
  // false means the intent is not in the master, and the card must not be operated.
  if (pair("写入卡操作记录", {insert(row)})) return true;
  log::Error("卡操作记录未能写入主数据库，不操作卡: {} {}", row.Data2, i.cardId);
  return false;
}

std::optional<std::vector<Intent>> OpenIntents(const std::string& cardId) {
  // Ordered by id, so the oldest intent comes first. Rows intentOf cannot read are left out of the
  // answer.
  auto r = database::MasterDb().Find<SysInfo>(Cond("type = ? AND data1 = ?", text(kIntentType), cardId).OrderBy("id"));
  if (!r.ok()) {
    log::Error("查询卡操作记录失败: {}", r.error);
    return std::nullopt;
  }
  std::vector<Intent> out;
  for (const auto& row : r.value)
    if (auto i = intentOf(row)) out.push_back(std::move(*i));
  return out;
}

std::uint32_t NextBoardTime(const std::string& cardId, std::uint32_t now) {
  // Two money changes of one card never carry the same time, so each is known
  // by its record on the card. A restart takes longer than a second.
  static std::mutex lock;
  static std::map<std::string, std::uint32_t> last;
  std::lock_guard<std::mutex> g(lock);
  std::uint32_t& t = last[cardId];
  // Times for one card rise strictly within a process. For example, last 100 and now 100 give 101,
  // and now 105 then gives 105. The map keeps every card it has seen.
  t = t >= now ? t + 1 : now;
  return t;
}

// Only money changes are told from the card's records; every other kind is told from the card's
// fields.
bool NeedsRecords(const Intent& i) { return i.kind == Kind::charge || i.kind == Kind::topUp; }

Verdict Decide(const Intent& i, const Card& c, const std::optional<std::vector<CardRecord>>& records) {
  // A different card in the reader tells nothing about this intent.
  if (c.id != i.cardId) return Verdict::unknown;
  switch (i.kind) {
    case Kind::sale:
    case Kind::change:
    case Kind::reissue: return wrote(c, i.expected) ? Verdict::applied : Verdict::notApplied;
    case Kind::cancel: return c.num == 0 && c.user == 0 ? Verdict::applied : Verdict::notApplied;
    case Kind::reset: return c.status != 4 ? Verdict::applied : Verdict::notApplied;
    case Kind::charge:
    case Kind::topUp: break;
  }
  const std::int64_t magnitude = i.amount < 0 ? -i.amount : i.amount;
  auto units = tool::ThousandthsToCardUnits(magnitude, c.precision);
  // Type 1 is a record of money added. Any other amount, zero included, is looked for as type 5.
  const int type = i.amount > 0 ? 1 : 5;
  if (records && units) {
    for (const auto& r : *records)
      if (r.time == i.boardTime && r.units == *units && r.type == type) return Verdict::applied;
    // The card keeps ten records: when they all are newer, its own may have
    // gone, and the balance is all there is to go by.
    bool full = records->size() >= 10 &&
                std::all_of(records->begin(), records->end(), [&i](const CardRecord& r) { return r.time > i.boardTime; });
    // With fewer than ten records, or one not newer than the intent, the card's own record would
    // still be there. Its absence means the change did not land.
    if (!full) return Verdict::notApplied;
  }
  // Used when there are no records, the units cannot be computed, or all ten records are newer.
  // For example, before 100000 and after 150000 with a card holding 150000 is applied. An intent
  // where before equals after can only come out not applied.
  if (i.before != i.after && c.money == i.after) return Verdict::applied;
  if (c.money == i.before) return Verdict::notApplied;
  return Verdict::unknown;
}

bool Book(const Intent& i, const std::optional<Card>& now, bool repeat) {
  std::vector<Change> changes;
  switch (i.kind) {
    case Kind::sale:
      // An incomplete sale is closed without rows. A failed reissue lookup returns false and
      // leaves the intent open.
      if (!bookSale(i, changes)) return Drop(i);
      break;
    case Kind::change: bookChange(i, now, changes); break;
    case Kind::reissue:
      if (!bookReissue(i, changes)) return false;
      break;
    case Kind::charge: bookCharge(i, now, changes); break;
    case Kind::cancel: bookCancel(i, changes); break;
    case Kind::reset: bookReset(i, now, changes); break;
    case Kind::topUp: bookTopUp(i, now, repeat, changes); break;
  }
  // The intent is deleted in the same pair as its rows. A failed side is rolled back whole, rows
  // and deletion together, and the intent can be booked again.
  changes.push_back(closeIntent(i.key));
  return pair("写入卡操作账目", changes);
}

bool Drop(const Intent& i) { return pair("关闭卡操作记录", {closeIntent(i.key)}); }

// ---------------------------------------------------------------------------
// Changes that touch no card

Cond WaitingTopUps(const std::string& cardId) {
  // The remote recharge logs of this card that are still waiting.
  return Cond("log_type = ? AND data4 = ? AND card_id = ?", text(kLogRemoteRecharge), text(kWait), cardId);
}

namespace {
Change cancelWaiting(Cond rows) {
  CardLog values;
  values.Data4 = text(kCancel);
  return update(values, {"data4"}, std::move(rows));
}
}  // namespace

bool BookRemoteRecharge(const CardInfo& card, std::int64_t amount, std::int64_t precision, const Operator& who) {
  CardLog entry = logRow(kLogRemoteRecharge, who);
  entry.CardNum = card.CardNum;
  entry.CardId = card.CardId;
  entry.CardType = std::to_string(card.CardType);
  entry.CardHolder = card.CardHolder;
  entry.Data1 = money(amount);
  entry.Data4 = text(kWait);
  // The precision is stored in data5 beside the amount. The card row is flagged in the same pair,
  // which bookTopUp and ApplyRemoteAtDispenser later match on.
  entry.Data5 = std::to_string(precision);
  CardInfo flag;
  flag.Data1 = text(kRemoteRecharging);
  return pair("写入远程充值", {insert(entry), update(flag, {"data1"}, Cond("id = ? AND card_id = ?", card.Id, card.CardId))});
}

bool CancelRemoteRecharge(const CardInfo& card) {
  CardInfo values;
  // Every waiting log of the card id is cancelled. data1 is written from the freshly made
  // CardInfo, which replaces the recharging flag.
  return pair("取消远程充值", {cancelWaiting(Cond("data4 = ? AND card_id = ?", text(kWait), card.CardId)),
                                update(values, {"data1"}, Cond("id = ? AND card_id = ?", card.Id, card.CardId))});
}

bool SetLoss(const CardInfo& row, bool lose) {
  CardInfo values;
  values.Status = text(lose ? kLose : kNormal);
  // data1 is written from the freshly made CardInfo in both directions. When a card is lost, its
  // waiting top-ups are cancelled in the same pair.
  std::vector<Change> changes{update(values, {"status", "data1"}, Cond("id = ? AND card_id = ?", row.Id, row.CardId))};
  if (lose) changes.push_back(cancelWaiting(WaitingTopUps(row.CardId)));
  return pair("更新卡状态", changes);
}

bool ApplyRemoteAtDispenser(const std::string& cardId, std::int64_t logId, std::int64_t before, std::int64_t after) {
  CardInfo card;
  card.CardMoney = money(after);
  CardLog entry;
  entry.Data2 = money(before);
  entry.Data3 = money(after);
  entry.Data4 = text(kSuccess);
  // Like bookTopUp without an intent: the caller gives the before and after balances, and the card
  // balance becomes the after.
  return pair("写入加油机远程充值", {update(card, {"card_money", "data1"}, Cond("data1 = ? AND card_id = ?", text(kRemoteRecharging), cardId)),
                                     update(entry, {"data2", "data3", "data4"}, WaitingTopUps(cardId).And("id = ?", logId))});
}

}  // namespace veltora::cardLedger
