// The card lists: the operation history, the recharge history, the cards in
// use and the recharge totals. Each page is written as JSON while its rows
// are read, so a page costs no map per row.
#include <algorithm>
#include <atomic>
#include <exception>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "app/view/api.h"
#include "app/view/cardList.h"
#include "app/view/envelope.h"
#include "app/view/gunInfoQuery.h"
#include "app/view/workbook/workbook.h"
#include "dataAccess/cardLedger/cardLedger.h"
#include "dataAccess/database/database.h"
#include "util/log/log.h"
#include "util/tool/tool.h"

namespace veltora::view {


namespace {

// A ledger word as a bound value.
database::Value word(std::string_view w) { return std::string(w); }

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

// ---- The two history lists over card_log.
//
// A page is read one of two ways, chosen by the count of its rows, which the
// covering indexes give first: few matches are found through the indexes of
// their conditions and sorted; many are met early walking the time index
// from the newest row, every condition then tested on the row (the unary
// plus keeps the planner off the other indexes). The walk covers the newest
// gWalkRows rows at most: matches that lie further back are found through the
// indexes after all. Both read the same rows.

enum class Path { byFilter, byTime };

// Up to this many matches a page is read through the filter's indexes.
std::atomic<std::int64_t> gFewMatches{5000};
std::atomic<std::int64_t> gWalkRows{20000};

// Card ids are eight characters wide: a filter that long can only be
// contained in an id equal to it (LIKE ignores ASCII case), and every case
// form of it lies between its upper- and lower-case spelling.
constexpr std::size_t kCardIdWidth = 8;

std::string asciiCase(std::string_view text, bool upper) {
  std::string out(text);
  for (char& ch : out)
    if (upper && ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    else if (!upper && ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return out;
}

// Texts as a JSON array for json_each, every byte kept as it is stored.
std::string jsonTexts(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (const std::string& t : texts) {
    if (out.size() > 1) out += ',';
    out += '"';
    for (char ch : t) {
      if (ch == '"' || ch == '\\') out += '\\';
      if (static_cast<unsigned char>(ch) < 0x20) out += fmt::format("\\u{:04x}", static_cast<unsigned>(ch));
      else out += ch;
    }
    out += '"';
  }
  return out + "]";
}

std::string jsonTexts(const database::Rows& rows) {
  std::vector<std::string> texts;
  for (const auto& r : rows.rows) texts.push_back(database::AsText(r.at(0)));
  return jsonTexts(texts);
}

// The distinct stored values of a card_log column that rows keep as they
// were written (the card id, the holder), kept between requests instead of
// walked on each: the ledger only adds card_log rows and never changes these
// columns, so the rows after the newest one seen hold all that can be new. A
// file put in place under the handle starts the set anew. A column of more
// values than are worth keeping is walked on every request.
std::atomic<std::size_t> gMostKept{200000};

class AddedValues {
 public:
  // `all`: every distinct value but NULL; `since`: those of the rows after
  // the rowid bound; `walk`: the distinct values that a LIKE pattern matches.
  AddedValues(database::SqlText all, database::SqlText since, database::SqlText walk)
      : all_(all), since_(since), walk_(walk) {}

  // The stored values that contain `part`, as a JSON array.
  database::Result<std::string> Containing(database::Db& db, std::string_view part) {
    const std::string like = likeValue(part);
    std::lock_guard l(mu_);
    auto kept = refresh(db);
    if (!kept.ok()) return {{}, kept.error};
    if (!kept.value) {
      auto r = db.Query(walk_, {like});
      if (!r.ok()) return {{}, r.error};
      return {jsonTexts(r.value), {}};
    }
    std::vector<std::string> hits;
    for (const std::string& v : values_)
      if (database::Like(like, v, '\\')) hits.push_back(v);
    return {jsonTexts(hits), {}};
  }

 private:
  // Whether the values are kept, brought up to date.
  database::Result<bool> refresh(database::Db& db) {
    const std::uint64_t generation = db.Generation();
    if (generation != generation_) {
      values_.clear();
      kept_ = tooMany_ = false;
      generation_ = generation;
    }
    if (tooMany_) return {false, {}};
    // The bound first: the values read after it cover every row up to it.
    auto top = db.Query("SELECT MAX(rowid) FROM \"card_log\"");
    if (!top.ok()) return {false, top.error};
    const std::int64_t newest = database::AsInt(top.value.rows.at(0).at(0));
    if (kept_ && newest == newest_) return {true, {}};
    auto added = kept_ ? db.Query(since_, {newest_}) : db.Query(all_);
    if (!added.ok()) return {false, added.error};
    for (const auto& r : added.value.rows) values_.insert(database::AsText(r.at(0)));
    if (values_.size() > gMostKept.load()) {
      values_.clear();
      tooMany_ = true;
      return {false, {}};
    }
    // Read across a file put in place: what of it is the new file's is not known.
    if (db.Generation() != generation_) {
      values_.clear();
      kept_ = false;
      return {false, {}};
    }
    kept_ = true;
    newest_ = newest;
    return {true, {}};
  }

  const database::SqlText all_, since_, walk_;
  std::mutex mu_;
  std::uint64_t generation_ = 0;
  bool kept_ = false, tooMany_ = false;
  std::int64_t newest_ = 0;
  std::unordered_set<std::string> values_;
};

// The column's distinct values, one index seek each.
#define VELTORA_DISTINCT(column)                                                                          \
  "WITH RECURSIVE d(x) AS (SELECT MIN(\"" column "\") FROM \"card_log\" UNION ALL SELECT (SELECT MIN(\"" column \
  "\") FROM \"card_log\" WHERE \"" column "\" > d.x) FROM d WHERE d.x IS NOT NULL) SELECT x FROM d WHERE "
#define VELTORA_ADDED_VALUES(column)                                                                            \
  AddedValues {                                                                                                \
    VELTORA_DISTINCT(column) "x IS NOT NULL",                                                                  \
        "SELECT DISTINCT \"" column "\" FROM \"card_log\" WHERE rowid > ? AND \"" column "\" IS NOT NULL",       \
        VELTORA_DISTINCT(column) "x LIKE ? ESCAPE '\\'"                                                       \
  }
AddedValues gCardIds = VELTORA_ADDED_VALUES("card_id");
AddedValues gHolders = VELTORA_ADDED_VALUES("card_holder");
#undef VELTORA_ADDED_VALUES
#undef VELTORA_DISTINCT

// The stored card ids and holders that a contains filter matches, found once
// per request among the column's distinct values. JSON arrays.
struct Matches {
  std::string cardIds, holders;
};

database::Result<Matches> matchingValues(database::Db& db, const CardConfigDefine& cfg) {
  Matches m;
  if (cfg.CardID.size() == kCardIdWidth) {
    // Only the ids between the upper- and lower-case spelling can hold it.
    auto r = db.Query("WITH RECURSIVE d(x) AS (SELECT MIN(\"card_id\") FROM \"card_log\" WHERE \"card_id\" >= ? "
                      "UNION ALL SELECT (SELECT MIN(\"card_id\") FROM \"card_log\" WHERE \"card_id\" > d.x) FROM d "
                      "WHERE d.x <= ?) SELECT x FROM d WHERE x <= ? AND x LIKE ? ESCAPE '\\'",
                      {asciiCase(cfg.CardID, true), asciiCase(cfg.CardID, false), asciiCase(cfg.CardID, false),
                       likeValue(cfg.CardID)});
    if (!r.ok()) return {{}, r.error};
    m.cardIds = jsonTexts(r.value);
  } else if (!cfg.CardID.empty()) {
    auto r = gCardIds.Containing(db, cfg.CardID);
    if (!r.ok()) return {{}, r.error};
    m.cardIds = std::move(r.value);
  }
  if (!cfg.CardHolder.empty()) {
    auto r = gHolders.Containing(db, cfg.CardHolder);
    if (!r.ok()) return {{}, r.error};
    m.holders = std::move(r.value);
  }
  return {std::move(m), {}};
}

// The log types of a history list, in the Part's order.
struct Group {
  std::vector<database::Value> types;
  bool recharges;
};

const Group kOperations{{word(cardLedger::kLogSell), word(cardLedger::kLogDelete), word(cardLedger::kLogReissue),
                         word(cardLedger::kLogUpdate), word(cardLedger::kLogInit)},
                        false};
const Group kRecharges{{word(cardLedger::kLogRecharge), word(cardLedger::kLogRemoteRecharge)}, true};

void addGroup(database::Cond& c, const Group& g, Path path) {
  const auto& t = g.types;
  if (g.recharges) {
    if (path == Path::byTime) c.And("+\"log_type\" IN (?, ?)", t[0], t[1]);
    else c.And("\"log_type\" IN (?, ?)", t[0], t[1]);
  } else {
    if (path == Path::byTime) c.And("+\"log_type\" IN (?, ?, ?, ?, ?)", t[0], t[1], t[2], t[3], t[4]);
    else c.And("\"log_type\" IN (?, ?, ?, ?, ?)", t[0], t[1], t[2], t[3], t[4]);
  }
}

// The filter and the group of a history list, for one way of reading it.
// card_num keeps its index on both ways: a text bound to a column without
// its affinity would compare as text.
database::Cond historyConditions(const CardConfigDefine& cfg, const Matches& m, const Group& g, Path path) {
  const bool walk = path == Path::byTime;
  database::Cond c;
  if (!cfg.AccountID.empty()) {
    if (walk) c.And("+\"account_id\" = ?", cfg.AccountID);
    else c.And("\"account_id\" = ?", cfg.AccountID);
  }
  if (!cfg.CardID.empty()) {
    if (walk) c.And("+\"card_id\" LIKE ? ESCAPE '\\'", likeValue(cfg.CardID));
    else c.And("\"card_id\" IN (SELECT value FROM json_each(?))", m.cardIds);
  }
  if (!cfg.CardNum.empty()) c.Eq("card_num", cfg.CardNum);
  if (!cfg.StartTime.empty() && !cfg.EndTime.empty())
    c.Range("created_at", database::ToValue(tool::TimeStringToUTCObj(cfg.StartTime)),
            database::ToValue(tool::TimeStringToUTCObj(cfg.EndTime)));
  if (!cfg.CardType.empty()) {
    if (walk) c.And("+\"card_type\" = ?", cfg.CardType);
    else c.And("\"card_type\" = ?", cfg.CardType);
  }
  if (!cfg.CardHolder.empty()) {
    if (walk) c.And("+\"card_holder\" LIKE ? ESCAPE '\\'", likeValue(cfg.CardHolder));
    else c.And("\"card_holder\" IN (SELECT value FROM json_each(?))", m.holders);
  }
  if (!cfg.Status.empty()) {
    if (walk) c.And("+\"data4\" = ?", cfg.Status);
    else c.And("\"data4\" = ?", cfg.Status);
  }
  addGroup(c, g, path);
  return c;
}

// created_at of the gWalkRows-th newest row: the walk stops there. Nothing
// when the ledger is shorter.
database::Result<std::optional<database::Value>> walkBound(database::Db& db) {
  auto r = db.Query("SELECT \"created_at\" FROM \"card_log\" WHERE \"created_at\" IS NOT NULL ORDER BY \"created_at\" DESC "
                    "LIMIT 1 OFFSET ?",
                    {gWalkRows.load()});
  if (!r.ok()) return {std::nullopt, r.error};
  if (r.value.rows.empty()) return {std::nullopt, {}};
  return {r.value.rows[0].at(0), {}};
}

bool noFilter(const CardConfigDefine& cfg) {
  return cfg.AccountID.empty() && cfg.CardID.empty() && cfg.CardNum.empty() &&
         (cfg.StartTime.empty() || cfg.EndTime.empty()) && cfg.CardType.empty() && cfg.CardHolder.empty() &&
         cfg.Status.empty();
}

// The recharges are most of the ledger: with no filter their count is every
// live row less the live rows of the other log types, found through the
// distinct log types, which reads the few rows that are not recharges.
database::Result<std::int64_t> countAllRecharges(database::Db& db) {
  const auto& t = kRecharges.types;
  auto r = db.Query(
      "SELECT (SELECT COUNT(*) FROM \"card_log\") - (SELECT COUNT(*) FROM \"card_log\" WHERE \"deleted_at\" IS NOT NULL "
      "AND \"deleted_at\" <> '0001-01-01 00:00:00') - (SELECT COUNT(*) FROM \"card_log\" WHERE (+\"deleted_at\" IS NULL "
      "OR +\"deleted_at\" = '0001-01-01 00:00:00') AND (\"log_type\" IS NULL OR \"log_type\" IN (WITH RECURSIVE "
      "d(x) AS (SELECT MIN(\"log_type\") FROM \"card_log\" UNION ALL SELECT (SELECT MIN(\"log_type\") FROM \"card_log\" "
      "WHERE \"log_type\" > d.x) FROM d WHERE d.x IS NOT NULL) SELECT x FROM d WHERE x IS NOT NULL AND x NOT IN (?, ?))))",
      {t[0], t[1]});
  if (!r.ok()) return {0, r.error};
  if (r.value.rows.empty() || r.value.rows[0].empty()) return {0, "no count"};
  return {database::AsInt(r.value.rows[0][0]), {}};
}

// The column and value of a recharge filter on one column alone that may keep
// most of the ledger: the account, the card type or the state. `sample`
// counts the newest live recharges, and those of them whose column holds the
// value.
struct SoleValue {
  database::SqlText sample, less, greater, none;  // the column's other values
  std::string value;
};

#define VELTORA_SAMPLE(column)                                                                                \
  "SELECT COUNT(*), TOTAL(\"" column "\" = ?) FROM (SELECT \"" column "\" FROM \"card_log\" WHERE (+\"deleted_at\" " \
  "IS NULL OR +\"deleted_at\" = '0001-01-01 00:00:00') AND +\"log_type\" IN (?, ?) ORDER BY rowid DESC LIMIT ?)"
#define VELTORA_SOLE(column, value)                                                                                \
  SoleValue {                                                                                                      \
    VELTORA_SAMPLE(column), "\"" column "\" < ?", "\"" column "\" > ?", "\"" column "\" IS NULL", value          \
  }

std::optional<SoleValue> soleValue(const CardConfigDefine& cfg) {
  const bool others = !cfg.CardID.empty() || !cfg.CardNum.empty() || (!cfg.StartTime.empty() && !cfg.EndTime.empty()) ||
                      !cfg.CardHolder.empty();
  const int set = !cfg.AccountID.empty() + !cfg.CardType.empty() + !cfg.Status.empty();
  if (others || set != 1) return std::nullopt;
  if (!cfg.AccountID.empty()) return VELTORA_SOLE("account_id", cfg.AccountID);
  if (!cfg.CardType.empty()) return VELTORA_SOLE("card_type", cfg.CardType);
  return VELTORA_SOLE("data4", cfg.Status);
}

#undef VELTORA_SOLE
#undef VELTORA_SAMPLE

// The newest recharges that sample a column, and the share of them, in
// percent, from which its value is counted through the other values.
std::atomic<std::int64_t> gSampled{2000};
std::atomic<int> gComplementFrom{50};

// Counting most of the ledger costs as much as reading it. When the value
// holds most of the newest recharges, the recharges whose column holds it
// are all the live recharges less those whose column holds a smaller or a
// greater value or none, which the column's index counts in three ranges;
// else they are counted as they are. The sample only chooses the way: both
// give the same count.
database::Result<std::int64_t> countRechargesOf(database::Db& db, const database::Cond& direct, const SoleValue& v) {
  const auto& t = kRecharges.types;
  auto sample = db.Query(v.sample, {v.value, t[0], t[1], gSampled.load()});
  if (!sample.ok()) return {0, sample.error};
  const auto& row = sample.value.rows.at(0);
  const double seen = database::AsReal(row.at(0)), holding = database::AsReal(row.at(1));
  if (seen == 0 || holding * 100 < seen * gComplementFrom.load()) return db.Count<database::CardLog>(direct);
  auto all = countAllRecharges(db);
  if (!all.ok()) return all;
  std::int64_t others = 0;
  database::Cond less(v.less, v.value), greater(v.greater, v.value), none(v.none);
  for (database::Cond* c : {&less, &greater, &none}) {
    addGroup(*c, kRecharges, Path::byTime);  // the log type kept off its index: the column's covers the count
    auto n = db.Count<database::CardLog>(*c);
    if (!n.ok()) return n;
    others += n.value;
  }
  return {all.value - others, {}};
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
  w.Key("operation_content").String(workbook::OperationRecordConvert(r.LogType, r.Data1, r.Data2, r.CardId));
  w.Key("operation_time").String(time);
  w.Key("operation_type").String(r.LogType);
  w.Key("screen_state").String(r.LogType);
  w.Key("screen_time").String(time);
}

void cardLogMembers(const database::CardLog& r, JsonWriter& w) {
  bool waiting = r.Data4 == cardLedger::kWait;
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

// The envelope around rows already written: null for a page without rows,
// the empty text when the read failed.
void cardResultRawReply(Context& c, std::int64_t count, const std::string* rows) {
  std::string_view data = R"("")";
  if (rows != nullptr) data = rows->empty() ? std::string_view("null") : std::string_view(*rows);
  CardResultApiReplyJson(c, kCodeSuccess, "SUCCESS", count, data);
}

// The rows of one page as a JSON array into `rows` (nothing for no row);
// `read` counts them.
template <class T>
database::Status pageRows(database::Db& db, database::Cond cond, database::SqlText order, PageWindow win,
                          void (*members)(const T&, JsonWriter&), std::string& rows, std::int64_t* read = nullptr) {
  bool first = true;
  std::int64_t n = 0;
  JsonWriter w(rows);
  cond.OrderBy(order).Limit(win.limit, win.offset);
  database::Status st = db.Each<T>(cond, [&](const T& r) {
    if (first) {
      rows.reserve(16 * 1024);
      w.BeginArray();
      first = false;
    }
    w.BeginObject();
    members(r, w);
    w.EndObject();
    ++n;
  });
  if (!first) w.EndArray();
  if (read != nullptr) *read = n;
  return st;
}

template <class T>
void listReply(Context& c, database::Cond cond, database::SqlText order, std::string_view page,
               std::string_view limit, void (*members)(const T&, JsonWriter&), const char* what) {
  database::Db& db = database::MasterDb();
  PageWindow win = PageOf(page, limit);
  std::string rows;
  if (win.limit != 0) {
    if (database::Status st = pageRows<T>(db, cond, order, win, members, rows); !st.ok()) {
      log::Error("查询{}失败: {}", what, st.error);
      return cardResultRawReply(c, 0, nullptr);
    }
  }
  auto count = db.Count<T>(cond);
  if (!count.ok()) {
    log::Error("查询{}总数失败: {}", what, count.error);
    return cardResultRawReply(c, 0, nullptr);
  }
  cardResultRawReply(c, count.value, &rows);
}

// The page of a history list with many matches: along the time index over
// the newest rows while that fills the page, else through the indexes.
database::Status manyMatchesPage(database::Db& db, const CardConfigDefine& cfg, const Matches& m, const Group& g,
                                 PageWindow win, std::int64_t count,
                                 void (*members)(const database::CardLog&, JsonWriter&), std::string& rows) {
  auto bound = walkBound(db);
  if (!bound.ok()) return {bound.error};
  database::Cond walk = historyConditions(cfg, m, g, Path::byTime);
  if (bound.value) walk.And("\"created_at\" >= ?", *bound.value);
  std::int64_t read = 0;
  database::Status st = pageRows<database::CardLog>(db, std::move(walk), "created_at DESC", win, members, rows, &read);
  const std::int64_t want = win.limit < 0 ? count - win.offset : std::min(win.limit, count - win.offset);
  if (!st.ok() || !bound.value || read >= want) return st;
  rows.clear();
  return pageRows<database::CardLog>(db, historyConditions(cfg, m, g, Path::byFilter), "created_at DESC", win, members,
                                     rows);
}

// A history list: the count first, then the page the way the count suits; a
// page wholly past the last match is not read.
void historyReply(Context& c, const CardConfigDefine& cfg, const Group& g, std::string_view page,
                  std::string_view limit, void (*members)(const database::CardLog&, JsonWriter&), const char* what) {
  database::Db& db = database::MasterDb();
  auto matches = matchingValues(db, cfg);
  if (!matches.ok()) {
    log::Error("查询{}总数失败: {}", what, matches.error);
    return cardResultRawReply(c, 0, nullptr);
  }
  const Matches& m = matches.value;
  const std::optional<SoleValue> sole = g.recharges ? soleValue(cfg) : std::nullopt;
  auto count = g.recharges && noFilter(cfg) ? countAllRecharges(db)
               : sole ? countRechargesOf(db, historyConditions(cfg, m, g, Path::byFilter), *sole)
                      : db.Count<database::CardLog>(historyConditions(cfg, m, g, Path::byFilter));
  if (!count.ok()) {
    log::Error("查询{}总数失败: {}", what, count.error);
    return cardResultRawReply(c, 0, nullptr);
  }
  PageWindow win = PageOf(page, limit);
  std::string rows;
  if (win.limit != 0 && win.offset < count.value) {
    database::Status st =
        count.value <= gFewMatches.load()
            ? pageRows<database::CardLog>(db, historyConditions(cfg, m, g, Path::byFilter), "created_at DESC", win,
                                          members, rows)
            : manyMatchesPage(db, cfg, m, g, win, count.value, members, rows);
    if (!st.ok()) {
      log::Error("查询{}失败: {}", what, st.error);
      return cardResultRawReply(c, 0, nullptr);
    }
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

void CardResultApiReplyJson(Context& c, int code, const std::string& msg, std::int64_t count,
                            std::string_view dataJson) {
  std::string out;
  out.reserve(dataJson.size() + 64);
  JsonWriter w(out);
  w.BeginObject().Key("code").Int(code).Key("count").Int(count).Key("data").Raw(dataJson);
  w.Key("msg").String(msg).EndObject();
  c.Write(200, "application/json; charset=utf-8", out);
}

void CardResultApiReply(Context& c, int code, const std::string& msg, std::int64_t count, const nlohmann::json& data) {
  CardResultApiReplyJson(c, code, msg, count, EncodeJson(data));
}

void CardResultApiReply(Context& c, int code, const std::string& msg, std::int64_t count) {
  CardResultApiReplyJson(c, code, msg, count, R"("")");
}

namespace detail {
void SetHistoryPathsForTest(std::int64_t fewMatches, std::int64_t walkRows, int complementFrom, std::size_t mostKept) {
  gMostKept = mostKept;
  gFewMatches = fewMatches;
  gWalkRows = walkRows;
  gComplementFrom = complementFrom;
}
}  // namespace detail

std::string ValidateCardListConfig(const CardConfigDefine& cfg, bool realtime) {
  if (!ValidateWithRegex(cfg.CardID, "^[A-Za-z0-9]{1,8}$")) return "CardIdInputError";
  if (!ValidateWithRegex(cfg.CardNum, "^[0-9]{1,10}$")) return "CardNumInputError";
  if (!ValidateWithRegex(cfg.CardHolder, kTextSetB)) return "CardHolderInputError";
  if (realtime && !ValidateWithRegex(cfg.CardHolderInfo, kTextSetB)) return "CardHolderInfoInputError";
  return {};
}

void QueryCardFromSql(Context& c, std::string_view page, std::string_view limit, const CardConfigDefine& cfg) {
  if (refused(c, cfg, false)) return;
  historyReply(c, cfg, kOperations, page, limit, cardRecordMembers, "卡操作记录");
}

void QueryCardRechargeFromSql(Context& c, std::string_view page, std::string_view limit,
                              const CardConfigDefine& cfg) {
  if (refused(c, cfg, false)) return;
  historyReply(c, cfg, kRecharges, page, limit, cardLogMembers, "卡充值记录");
  std::thread(remoteChargeByIssuer).detach();
}

void QueryRealtimeCardInfoFromSql(Context& c, std::string_view page, std::string_view limit,
                                  const CardConfigDefine& cfg) {
  if (refused(c, cfg, true)) return;
  database::Cond cond = getComQueryCondition(cfg, false);
  cond.In("status", {word(cardLedger::kNormal), word(cardLedger::kLose)});
  listReply<database::CardInfo>(c, cond, "card_num DESC", page, limit, cardDataMembers, "卡信息");
}

void QueryCardRechargeTotalFromSql(Context& c, const CardConfigDefine& cfg) {
  if (refused(c, cfg, false)) return;
  struct Total {
    std::string_view state;
    const char* money;
    const char* count;
  };
  static constexpr Total kTotals[] = {
      {cardLedger::kWait, "total_wait_money", "total_wait_count"},
      {cardLedger::kSuccess, "total_arrival_money", "total_arrival_count"},
      {cardLedger::kCancel, "total_cancel_money", "total_cancel_count"},
      {cardLedger::kFail, "total_adjustment_money", "total_adjustment_count"},
  };
  nlohmann::json data = nlohmann::json::object();
  for (const Total& t : kTotals) {
    database::Cond cond = getComQueryCondition(cfg, true);
    cond.In("log_type", kRecharges.types);
    cond.Eq("data4", word(t.state));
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
