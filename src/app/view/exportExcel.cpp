// The workbook export: the export command of the uart area, the selection
// and count of each record kind, and the run that writes the sheet and saves
// the file.
//
// The count comes first, so a selection above the limit is refused before a
// row is read; rows are then read in chunks and written straight into a
// constant-memory workbook, so memory does not grow with the table. The file
// is written under a hidden temporary name in the target folder and renamed
// once it is complete: a failed save leaves nothing behind.
#include "app/view/exportExcel.h"

#include <xlsxwriter.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <thread>
#include <utility>

#include "app/view/api.h"
#include "app/view/envelope.h"
#include "dataAccess/language/language.h"
#include "platform/os.h"
#include "platform/platform.h"
#include "util/log/log.h"
#include "util/tool/fileName.h"
#include "util/tool/newFile.h"
#include "util/tool/tool.h"

namespace veltora::view {

// DataExport's step 2 sets this when it claims the export, and ManualExport clears it when the run
// ends, however it ends. While it is set, both steps are refused with InExport.
std::atomic<bool> dataExportRequest{false};

namespace {

// The text of a catalogue key in the current language.
const std::string& T(std::string_view key) { return language::GetMultiLanguage(key); }

// Indexed by ExportKind. KindOf casts the position to the enumerator, so this order must follow
// the enum's order.
constexpr const char* kKinds[] = {"detail", "total", "card_sale", "card_recharge"};

std::optional<ExportKind> KindOf(std::string_view type) {
  // The bound 4 is the number of kinds above. An unknown type gives nothing, which ExportCount and
  // ExcelExport log.
  for (int i = 0; i < 4; ++i)
    if (type == kKinds[i]) return static_cast<ExportKind>(i);
  return std::nullopt;
}

// The kind's catalogue text; other types (even other catalogue keys) give "".
std::string DefaultName(std::string_view type) { return KindOf(type) ? T(type) : std::string(); }

// A non-empty name is used as given. The empty name falls back to the kind's catalogue text, or to
// the empty text for an unknown type.
std::string NameOrDefault(const ExportReceive& req) { return req.Name.empty() ? DefaultName(req.DataType) : req.Name; }

// ---------------------------------------------------------------------------
// Request binding.

struct ExportBody {
  // `req` receives the plain members. `Cfg` keeps the "select" value as it came, for ExportFilter
  // to bind later as a second object.
  ExportReceive& req;
  nlohmann::json Cfg;
  void Bind(Binder& b) {
    b.Text("type", req.DataType);
    b.Text("export_path", req.Path);
    b.Text("name", req.Name);
    b.Text("steps", req.Steps);
    b.Value("select", Cfg);
  }
};

// Binds the members of the "select" object into the filter. A member left out stays empty, which
// later means no condition on that column.
struct ExportFilter {
  ExportConfigDefine& cfg;
  void Bind(Binder& b) {
    b.Text("dev_num", cfg.DeviceNum);
    b.Text("card_id", cfg.CardID);
    b.Text("card_num", cfg.CardNum);
    b.Text("gun_num", cfg.GunNun);
    b.Text("account_id", cfg.AccountID);
    b.Text("start_time", cfg.StartTime);
    b.Text("end_time", cfg.EndTime);
    b.Text("mode", cfg.Mode);
    b.Text("data_type", cfg.TotalType);
  }
};

// One rule of ValidateExportConfig: the field it reads, the pattern that field must match, and the
// message key replied when it does not.
struct Check {
  std::string ExportConfigDefine::*member;
  const char* pattern;
  const char* key;
};

// Checked in this order; only the key of the first failing rule is replied.
constexpr Check kChecks[] = {
    {&ExportConfigDefine::DeviceNum, "^[0-9]{1,10}$", "DevNumInputError"},
    {&ExportConfigDefine::GunNun, "^[0-9]{1,10}$", "GunNumInputError"},
    {&ExportConfigDefine::CardID, "^[A-Za-z0-9]{1,8}$", "CardIdInputError"},
    {&ExportConfigDefine::CardNum, "^[0-9]{1,10}$", "CardNumInputError"},
};

// A date range applies only when both ends are given; one end alone adds no range.
bool BothDates(const ExportConfigDefine& cfg) { return !cfg.StartTime.empty() && !cfg.EndTime.empty(); }

// An empty filter value adds no condition, so an empty selection takes every row of the kind.
void EqIfSet(database::Cond& c, const char* column, const std::string& value) {
  if (!value.empty()) c.Eq(column, value);
}

template <class Row>
std::int64_t CountOf(const database::Cond& cond) {
  auto r = database::MasterDb().Count<Row>(cond);
  // A failed count is logged and reads as 0. The run then reports it as no data rather than as a
  // read failure.
  if (!r.ok()) {
    log::Error("查询导出数据数量失败: {}", r.error);
    return 0;
  }
  return r.value;
}

// ---------------------------------------------------------------------------
// Reading the rows of a kind newest first, one chunk at a time. Each chunk
// starts after the last row of the one before (by the order column, then
// by id), so rows stored meanwhile neither shift nor repeat a chunk.

constexpr std::int64_t kChunk = 2000;

// Each source gives a row type its keyset order. After continues strictly below the last row of
// the previous chunk, Order sets the descending order, and Map turns a row into the sheet's named
// texts.
struct DetailSource {
  using Row = database::FillDetail;
  static void After(database::Cond& c, const Row& r) {
    // Example: a chunk ending on a row with fill_time T and id 57 makes the next chunk start with
    // rows older than T, or with time T and an id below 57. Rows that tie on time are neither lost
    // nor repeated.
    c.And("(fill_time < ? OR (fill_time = ? AND id < ?))", r.FillTime, r.FillTime, r.Id);
  }
  static void Order(database::Cond& c) { c.OrderBy("fill_time DESC, id DESC"); }
  static ExcelRowMap Map(const Row& r) { return detailCoverToMapForExcel(r).map; }
};

struct TotalSource {
  using Row = database::FillTotal;
  static void After(database::Cond& c, const Row& r) {
    c.And("(data_time < ? OR (data_time = ? AND id < ?))", r.DataTime, r.DataTime, r.Id);
  }
  static void Order(database::Cond& c) { c.OrderBy("data_time DESC, id DESC"); }
  static ExcelRowMap Map(const Row& r) { return totalCoverToMapForExcel(r).map; }
};

// Serves both card kinds; which log types are read comes from the condition, not from here.
struct CardSource {
  using Row = database::CardLog;
  static void After(database::Cond& c, const Row& r) {
    c.And("(created_at < ? OR (created_at = ? AND id < ?))", r.CreatedAt, r.CreatedAt, r.Id);
  }
  static void Order(database::Cond& c) { c.OrderBy("created_at DESC, id DESC"); }
  static ExcelRowMap Map(const Row& r) { return cardLogCoverToExcelMap(r); }
};

// At most `max` rows, chunk by chunk, to `batch`, which returns false to
// stop; false when a read failed (logged).
template <class Src, class Batch>
bool StreamRows(const database::Cond& base, std::int64_t max, Batch&& batch) {
  // The final row of the previous chunk, which is the key the next chunk continues from.
  std::optional<typename Src::Row> last;
  std::int64_t done = 0;
  while (done < max) {
    // Each chunk starts from a copy of the base condition, so the keyset clause appears only once
    // per query.
    database::Cond c = base;
    if (last) Src::After(c, *last);
    Src::Order(c);
    // Never asks for more than `max`, the count taken before the run, so rows stored during the
    // export cannot push it past that total. Example: max 4500 reads 2000, then 2000, then 500.
    std::int64_t want = std::min(kChunk, max - done);
    c.Limit(want);
    auto r = database::MasterDb().Find<typename Src::Row>(c);
    if (!r.ok()) {
      log::Error("查询导出数据失败: {}", r.error);
      return false;
    }
    auto got = static_cast<std::int64_t>(r.value.size());
    if (got > 0) last = r.value.back();
    // A batch that refuses a chunk stops the stream, and this does not count as a read failure.
    if (got > 0 && !batch(std::move(r.value))) return true;
    done += got;
    // A short chunk means the selection is exhausted. An empty chunk also ends here, since 0 is
    // below `want`.
    if (got < want) break;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Operation texts of the card rows.

// An object whose members are all texts (null reads as the empty text).
std::optional<std::map<std::string, std::string>> TextObject(const nlohmann::json& v) {
  // Any member that is neither a text nor null rejects the whole object; a non-object gives
  // nothing.
  if (!v.is_object()) return std::nullopt;
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : v.items()) {
    if (value.is_string()) out[key] = value.get<std::string>();
    else if (value.is_null()) out[key] = "";
    else return std::nullopt;
  }
  return out;
}

// A missing key reads as the empty text.
std::string Member(const std::map<std::string, std::string>& m, const char* key) {
  auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}

// Five spaces: the separator between the parts of an operation text, and in the sheet title.
constexpr const char* kBlanks = "     ";

std::string SellText(const std::string& data1) {
  std::string err;
  auto doc = ParseJson(data1, err);
  auto obj = doc ? TextObject(*doc) : std::nullopt;
  // A data1 that does not parse, or is not an object of texts, is logged and gives the empty text.
  // The log carries the parser's message when there is one, else a fixed one.
  if (!obj) {
    log::Error("售卡记录解析失败: {}", err.empty() ? std::string("not an object of texts") : err);
    return {};
  }
  const auto& m = *obj;
  // Codes become catalogue keys by appending them: card_type "1" looks up "record_card_type1", and
  // the password flag works the same way. Holder, holder info and plate are written as stored.
  return T("sell_content") + ":" + T("record_card_type") + ":" + T("record_card_type" + Member(m, "card_type")) +
         kBlanks + T("record_card_password_en") + ":" +
         T("record_card_password_en" + Member(m, "card_password_en")) + kBlanks + T("record_card_holder") + ":" +
         Member(m, "card_holder") + kBlanks + T("record_card_holder_info") + ":" + Member(m, "card_holder_info") +
         kBlanks + T("record_card_license_plate") + ":" + Member(m, "card_license_plate");
}

// One field of a change record: its old and new member names, and the catalogue key of its label.
struct ChangeItem {
  const char* oldKey;
  const char* newKey;
  bool needsOld;  // both values must be set, else only the new one
  const char* label;
};

constexpr ChangeItem kChangeItems[] = {
    {"old_card_type", "new_card_type", true, "card_type"},
    {"old_card_password_en", "new_card_password_en", true, "card_password_en"},
    {"old_card_holder", "new_card_holder", true, "card_holder"},
    {"old_card_holder_Info", "new_card_holder_Info", false, "card_holder_Info"},
    {"old_card_license_plate", "new_card_license_plate", false, "card_license_plate"},
};

std::string UpdateText(const std::string& data1) {
  std::string err;
  auto doc = ParseJson(data1, err);
  std::vector<std::map<std::string, std::string>> changes;
  // A null data1 is a change list with no entries and gives only the label. Anything other than
  // null or an array of text objects fails.
  bool ok = doc && (doc->is_null() || doc->is_array());
  if (ok && doc->is_array()) {
    for (const auto& item : *doc) {
      auto obj = TextObject(item);
      if (!obj) {
        ok = false;
        break;
      }
      changes.push_back(std::move(*obj));
    }
  }
  if (!ok) {
    log::Error("修改记录解析失败: {}", err.empty() ? std::string("not a list of objects of texts") : err);
    return {};
  }
  std::string out = T("change_content") + ":";
  // Entries go in list order and fields in kChangeItems order, all on one line.
  for (const auto& m : changes) {
    for (const ChangeItem& c : kChangeItems) {
      std::string oldValue = Member(m, c.oldKey);
      std::string newValue = Member(m, c.newKey);
      // A field with no new value is left out, and for the first three fields an empty old value
      // also leaves it out. Example: {"old_card_holder":"A","new_card_holder":"B"} adds the
      // card_holder label, the from text, A, the changed-to text, B and five spaces.
      if (newValue.empty() || (c.needsOld && oldValue.empty())) continue;
      out += T(c.label) + T("from") + oldValue + T("changed_to") + newValue + kBlanks;
    }
  }
  return out;
}

}  // namespace

std::string OperationRecordConvert(const std::string& logType, const std::string& data1, const std::string& data2,
                                   const std::string& cardId) {
  // Only these four log types get a text; recharge and every other type give the empty text.
  if (logType == "sell") return SellText(data1);
  if (logType == "update") return UpdateText(data1);
  if (logType == "reissue") return T("old_card") + ":" + data2 + "," + T("new_card") + ":" + cardId;
  // The reset text reads data1 as the balance before, rounded half up. Text that does not parse
  // shows as zero, written with the local decimal separator.
  if (logType == "init")
    return T("cardReset") + "," + T("before_con") + ":" +
           tool::ThousandthsText(tool::ParseThousandths(data1, tool::Round::halfUp).value_or(0),
                                 tool::LocalDecimalSeparator());
  return {};
}

ExcelRowMap cardLogCoverToExcelMap(const database::CardLog& r) {
  // The creation time is formatted once and reused. The arrival column takes it only for
  // "recharge"; every other log type takes UpdatedAt.
  std::string created = tool::TimeToLocalStrTime(r.CreatedAt);
  // The keys are the column keys of the card sheets. status and operation_type both carry the log
  // type; the recharge cells and the sale cells name it through different tables.
  return ExcelRowMap{
      {"ID", std::to_string(r.Id)},
      {"account_id", r.AccountId},
      {"account_name", r.AccountName},
      {"card_num", std::to_string(r.CardNum)},
      {"card_id", r.CardId},
      {"card_type", r.CardType},
      {"card_holder", r.CardHolder},
      {"status", r.LogType},
      {"operation_type", r.LogType},
      {"recharge_state", r.Data4},
      {"recharge", r.Data1},
      {"operation_content", OperationRecordConvert(r.LogType, r.Data1, r.Data2, r.CardId)},
      {"card_money_old", r.Data2},
      {"card_money", r.Data3},
      {"recharge_time", created},
      {"arrival_time", r.LogType == "recharge" ? created : tool::TimeToLocalStrTime(r.UpdatedAt)},
      {"time", created},
  };
}

// ---------------------------------------------------------------------------
// Selection and counts.

std::string ValidateExportConfig(const ExportConfigDefine& cfg) {
  // Gives the message key of the first field that fails its pattern, or the empty text when all
  // pass.
  for (const Check& c : kChecks)
    if (!ValidateWithRegex(cfg.*c.member, c.pattern)) return c.key;
  return {};
}

// The count and the run share this selection, so both see the same rows.
database::Cond ExportDetailConditions(const ExportConfigDefine& cfg) {
  database::Cond c;
  EqIfSet(c, "account_id", cfg.AccountID);
  EqIfSet(c, "card_id", cfg.CardID);
  EqIfSet(c, "card_num", cfg.CardNum);
  EqIfSet(c, "mode", cfg.Mode);
  EqIfSet(c, "device_id", cfg.DeviceNum);
  EqIfSet(c, "gun_num", cfg.GunNun);
  if (BothDates(cfg)) c.Range("fill_time", cfg.StartTime, cfg.EndTime);
  return c;
}

database::Cond ExportTotalConditions(const ExportConfigDefine& cfg) {
  database::Cond c;
  EqIfSet(c, "account_id", cfg.AccountID);
  EqIfSet(c, "device_id", cfg.DeviceNum);
  EqIfSet(c, "gun_num", cfg.GunNun);
  EqIfSet(c, "data_type", cfg.TotalType);
  // Each date end first goes through TotalDateBound with the chosen total type.
  if (BothDates(cfg))
    c.Range("data_time", TotalDateBound(cfg.TotalType, cfg.StartTime), TotalDateBound(cfg.TotalType, cfg.EndTime));
  return c;
}

database::Cond ExportCardConditions(const ExportConfigDefine& cfg, std::string_view state) {
  database::Cond c;
  EqIfSet(c, "account_id", cfg.AccountID);
  EqIfSet(c, "card_id", cfg.CardID);
  EqIfSet(c, "card_num", cfg.CardNum);
  // The date texts go through TimeStringToUTCObj and ToValue before the range, unlike the detail
  // range, which takes the texts as they are.
  if (BothDates(cfg))
    c.Range("created_at", database::ToValue(tool::TimeStringToUTCObj(cfg.StartTime)),
            database::ToValue(tool::TimeStringToUTCObj(cfg.EndTime)));
  // The "sell" state selects the five card-management log types; any other state selects the two
  // recharge types.
  if (state == "sell") c.In("log_type", {"sell", "delete", "reissue", "update", "init"});
  else c.In("log_type", {"recharge", "remote_recharge"});
  return c;
}

std::int64_t getExportDetailDataCount(const ExportConfigDefine& cfg) {
  return CountOf<database::FillDetail>(ExportDetailConditions(cfg));
}
std::int64_t getExportTotalDataCount(const ExportConfigDefine& cfg) {
  return CountOf<database::FillTotal>(ExportTotalConditions(cfg));
}
std::int64_t getExportCardSellDataCount(const ExportConfigDefine& cfg, std::string_view state) {
  return CountOf<database::CardLog>(ExportCardConditions(cfg, state));
}

std::int64_t ExportCount(const std::string& type, const ExportConfigDefine& cfg) {
  auto kind = KindOf(type);
  // An unknown type is logged and counts 0, so the step-1 reply offers 0 rows.
  if (!kind) {
    log::Error("错误{}", type);
    return 0;
  }
  switch (*kind) {
    case ExportKind::detail: return getExportDetailDataCount(cfg);
    case ExportKind::total: return getExportTotalDataCount(cfg);
    case ExportKind::cardSale: return getExportCardSellDataCount(cfg, "sell");
    case ExportKind::cardRecharge: return getExportCardSellDataCount(cfg, "recharge");
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Cells.

namespace {

// One sheet column: its key (both the row map key and the header's catalogue key), its width, and
// the name of its style in ExcelStyle.
struct ColumnDef {
  const char* key;
  double width;
  const char* style;
};

// card_id must stay ahead of before_con and after_con, because DetailCell learns from card_id
// whether the row has a card before it decides on the balances. sale and liter must stay at
// positions 5 and 6, where the sums read them.
constexpr ColumnDef kDetailColumns[] = {
    {"ID", 10, "integer"},         {"account_name", 15, "text"}, {"dev_num", 12, "integer"},
    {"gun_num", 10, "integer"},    {"ser_num", 15, "integer"},   {"sale", 20, "decimal3"},
    {"liter", 20, "decimal3"},     {"price", 20, "decimal3"},    {"data_time", 20, "time"},
    {"mode", 15, "text"},          {"start_way", 15, "text"},    {"stop_way", 21, "text"},
    {"card_type", 12, "text"},     {"card_id", 10, "text"},      {"card_num", 10, "integer"},
    {"before_con", 18, "decimal3"}, {"after_con", 18, "decimal3"}, {"time", 20, "time"},
};

// sale and liter sit at positions 5 and 6 here too, for the running sums and the SUM formulas over
// columns F and G.
constexpr ColumnDef kTotalColumns[] = {
    {"ID", 10, "integer"},      {"account_name", 15, "text"}, {"dev_num", 12, "integer"}, {"gun_num", 10, "integer"},
    {"ser_num", 15, "integer"}, {"sale", 20, "decimal3"},     {"liter", 20, "decimal3"},  {"cum_num", 12, "integer"},
    {"data_time", 20, "time"},  {"data_type", 15, "text"},    {"time", 20, "time"},
};

constexpr ColumnDef kCardSaleColumns[] = {
    {"ID", 10, "integer"},         {"account_name", 15, "text"},      {"operation_type", 15, "text"},
    {"card_num", 10, "integer"},   {"card_id", 10, "text"},           {"card_type", 12, "text"},
    {"card_holder", 30, "text"},   {"operation_content", 40, "text"}, {"time", 20, "time"},
};

constexpr ColumnDef kCardRechargeColumns[] = {
    {"ID", 10, "integer"},          {"account_name", 15, "text"},      {"status", 12, "text"},
    {"recharge_state", 12, "text"}, {"card_num", 10, "integer"},       {"card_id", 10, "text"},
    {"card_type", 16, "text"},      {"card_holder", 30, "text"},       {"recharge", 17, "decimal3"},
    {"card_money_old", 17, "decimal3"}, {"card_money", 17, "decimal3"}, {"recharge_time", 20, "time"},
    {"arrival_time", 25, "time"},
};

std::span<const ColumnDef> ColumnsOf(ExportKind kind) {
  switch (kind) {
    case ExportKind::detail: return kDetailColumns;
    case ExportKind::total: return kTotalColumns;
    case ExportKind::cardSale: return kCardSaleColumns;
    case ExportKind::cardRecharge: return kCardRechargeColumns;
  }
  return {};
}

using Names = std::map<std::string, const char*, std::less<>>;

// Tables from code to catalogue key for the coded columns; Named then looks up each key in the
// current language.
const Names kModes{{"1", "OrdinaryMode"}, {"2", "IcCardMode"}};
const Names kStartWays{{"1", "KeyStart"}, {"2", "GunStart"}, {"3", "RemoteStart"}};
const Names kStopWays{{"1", "KeyStop"},       {"2", "GunStop"},       {"3", "PresetMoneyStop"}, {"4", "MaxMoneyStop"},
                      {"5", "PresetLiterStop"}, {"6", "MaxLiterStop"},  {"7", "TimeOutStop"},     {"8", "LowVStop"},
                      {"9", "LockStop"},      {"10", "RemoteStop"},   {"11", "IcErrStop"},      {"12", "voltageErr"},
                      {"13", "CountErr"},     {"14", "SensorErrStop"}};
const Names kCardTypes{{"1", "MemberCard"}, {"2", "EmployeeCard"}};
const Names kTotalTypes{{"1", "DayTotal"}, {"2", "MonthTotal"}, {"3", "WorkTotal"}, {"4", "Total"}};
const Names kOperations{{"sell", "sell"}, {"delete", "delete"}, {"update", "update"}, {"reissue", "reissue"}, {"init", "init"}};
const Names kRechargeTypes{{"recharge", "recharge_state"}, {"remote_recharge", "remote_recharge_state"}};
const Names kRechargeStates{{"success", "recharge_success"}, {"cancel", "recharge_cancel"}};

ExcelCell Text(std::string text) {
  // The empty text gives the default ExcelCell instead of an empty text cell.
  if (text.empty()) return {};
  return {ExcelCell::textual, 0, std::move(text)};
}
ExcelCell Number(double v) { return {ExcelCell::numeric, v, {}}; }

// The readable name of a code; `otherwise` null keeps the code itself.
ExcelCell Named(const Names& names, const std::string& code, const char* otherwise = "unknown") {
  // Example: kStopWays with "3" gives the text of PresetMoneyStop. "99" gives the text of
  // "unknown", or "99" itself when `otherwise` is null.
  auto it = names.find(code);
  if (it != names.end()) return Text(T(it->second));
  return otherwise ? Text(T(otherwise)) : Text(code);
}

bool Is(std::string_view key, std::initializer_list<std::string_view> keys) {
  for (std::string_view k : keys)
    if (key == k) return true;
  return false;
}

// `hasCard` carries across the cells of one row; ExportRowCells starts it false for each row.
ExcelCell DetailCell(std::string_view key, const std::string& v, bool& hasCard) {
  if (key == "card_num") {
    double n = ExportWholeNumber(v);
    // A card number of 0, including text that does not read as a whole number, is left empty.
    return n == 0 ? ExcelCell{} : Number(n);
  }
  if (Is(key, {"dev_num", "gun_num", "ser_num"})) return Number(ExportWholeNumber(v));
  if (Is(key, {"before_con", "after_con"})) {
    double n = ExportDecimalNumber(v);
    // A zero balance is left empty on rows without a card id, but shown as 0 when the row has a
    // card.
    return n == 0 && !hasCard ? ExcelCell{} : Number(n);
  }
  if (Is(key, {"sale", "liter", "price"})) return Number(ExportDecimalNumber(v));
  if (key == "mode") return Named(kModes, v);
  if (key == "start_way") return Named(kStartWays, v);
  if (key == "stop_way") return Named(kStopWays, v);
  // card_type "0" is left empty.
  if (key == "card_type") return v == "0" ? ExcelCell{} : Named(kCardTypes, v);
  if (key == "card_id") {
    // A card id of "0" or "00000000" is left empty and does not count as a card.
    if (v == "0" || v == "00000000") return {};
    hasCard = true;
  }
  return Text(v);
}

ExcelCell TotalCell(std::string_view key, const std::string& v) {
  if (Is(key, {"dev_num", "gun_num", "ser_num", "cum_num"})) return Number(ExportWholeNumber(v));
  if (Is(key, {"sale", "liter"})) return Number(ExportDecimalNumber(v));
  if (key == "data_type") return Named(kTotalTypes, v);
  return Text(v);
}

ExcelCell CardSaleCell(std::string_view key, const std::string& v) {
  if (key == "card_num") return Number(ExportWholeNumber(v));
  if (key == "operation_type") return Named(kOperations, v);
  if (key == "card_type") return Named(kCardTypes, v);
  return Text(v);
}

ExcelCell CardRechargeCell(std::string_view key, const std::string& v) {
  if (key == "card_num") return Number(ExportWholeNumber(v));
  // The recharge columns keep an unknown code as it is, instead of the "unknown" text.
  if (key == "status") return Named(kRechargeTypes, v, nullptr);
  if (key == "recharge_state") return Named(kRechargeStates, v, nullptr);
  if (key == "card_type") return Named(kCardTypes, v, nullptr);
  if (Is(key, {"recharge", "card_money_old", "card_money"})) return Number(ExportDecimalNumber(v));
  return Text(v);
}

}  // namespace

// Takes an optional sign and one to eighteen digits; eighteen digits still fit in int64. Any other
// character, an empty text or a longer text gives 0. Example: "-12" gives -12, while "1.5" and ""
// give 0.
double ExportWholeNumber(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits.size() > 18) return 0;
  std::int64_t v = 0;
  for (char ch : digits) {
    if (ch < '0' || ch > '9') return 0;
    v = v * 10 + (ch - '0');
  }
  return static_cast<double>(negative ? -v : v);
}

double ExportDecimalNumber(std::string_view text) {
  // Stored amounts have three decimals; rows of earlier versions may carry a
  // decimal comma.
  auto t = tool::ParseThousandths(text, tool::Round::halfUp);
  // The thousandths from ParseThousandths divided by 1000, so 12345 becomes 12.345; text it cannot
  // read gives 0.
  return t ? static_cast<double>(*t) / 1000.0 : 0;
}

std::vector<std::string> ExportColumnKeys(ExportKind kind) {
  std::vector<std::string> keys;
  for (const ColumnDef& c : ColumnsOf(kind)) keys.emplace_back(c.key);
  return keys;
}

std::vector<ExcelCell> ExportRowCells(ExportKind kind, const ExcelRowMap& row, std::int64_t index) {
  std::vector<ExcelCell> cells;
  bool hasCard = false;
  // The value used for a key the row map lacks, so a missing key reads as the empty text.
  static const std::string none;
  cells.reserve(ColumnsOf(kind).size());
  for (const ColumnDef& c : ColumnsOf(kind)) {
    const std::string_view key = c.key;
    if (key == "ID") {
      // The ID column numbers the rows by their position in the export, starting from 1, not by
      // the stored id.
      cells.push_back(Number(static_cast<double>(index + 1)));
      continue;
    }
    auto it = row.find(std::string(key));
    const std::string& value = it == row.end() ? none : it->second;
    switch (kind) {
      case ExportKind::detail: cells.push_back(DetailCell(key, value, hasCard)); break;
      case ExportKind::total: cells.push_back(TotalCell(key, value)); break;
      case ExportKind::cardSale: cells.push_back(CardSaleCell(key, value)); break;
      case ExportKind::cardRecharge: cells.push_back(CardRechargeCell(key, value)); break;
    }
  }
  return cells;
}

// ---------------------------------------------------------------------------
// The workbook.

namespace {

using ExcelStyleSet = std::map<std::string, lxw_format*, std::less<>>;

struct ExcelColumn {
  const char* key;
  double width;
  lxw_format* format;
};
using ColumnTable = std::vector<ExcelColumn>;

// Every style is centred both ways; all but the title also wrap.
lxw_format* NewStyle(lxw_workbook* wb, bool wrap) {
  lxw_format* f = workbook_add_format(wb);
  format_set_align(f, LXW_ALIGN_CENTER);
  format_set_align(f, LXW_ALIGN_VERTICAL_CENTER);
  if (wrap) format_set_text_wrap(f);
  return f;
}

// The formats belong to the workbook and live until it is closed or freed; the map only points at
// them.
ExcelStyleSet ExcelStyle(lxw_workbook* wb) {
  ExcelStyleSet s;
  lxw_format* title = NewStyle(wb, false);
  format_set_bold(title);
  format_set_font_size(title, 20);
  format_set_font_color(title, LXW_COLOR_BLACK);
  s["title"] = title;

  lxw_format* header = NewStyle(wb, true);
  format_set_font_size(header, 14);
  format_set_font_color(header, 0xFFFFFF);
  format_set_pattern(header, LXW_PATTERN_SOLID);
  format_set_bg_color(header, 0x2798FF);
  s["header"] = header;

  lxw_format* integer = NewStyle(wb, true);
  format_set_num_format_index(integer, 0);
  s["integer"] = integer;
  lxw_format* decimal3 = NewStyle(wb, true);
  format_set_num_format(decimal3, "0.000");
  s["decimal3"] = decimal3;
  lxw_format* time = NewStyle(wb, true);
  format_set_num_format(time, "yyyy-mm-dd hh:mm:ss");
  s["time"] = time;
  lxw_format* text = NewStyle(wb, true);
  format_set_num_format_index(text, 49);
  s["text"] = text;

  lxw_format* total = NewStyle(wb, true);
  format_set_num_format(total, "0.000");
  format_set_bold(total);
  format_set_font_size(total, 12);
  format_set_font_color(total, 0x2798FF);
  s["total"] = total;
  return s;
}

ColumnTable TableOf(ExportKind kind, const ExcelStyleSet& styles) {
  ColumnTable t;
  // The find is not checked, so every style named in the column tables must be one of the keys
  // ExcelStyle sets.
  for (const ColumnDef& c : ColumnsOf(kind)) t.push_back({c.key, c.width, styles.find(c.style)->second});
  return t;
}

// Text as the sheet's XML must carry it: a byte that is not part of a
// well-formed UTF-8 sequence becomes U+FFFD, so one bad stored byte cannot
// make the whole workbook unreadable.
std::string WellFormed(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    // The lead byte gives the sequence length, from one to four. Each further byte must be
    // 10xxxxxx, and the decoded value must not be overlong, a surrogate or above U+10FFFF.
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    bool ok = len > 0 && i + len <= s.size();
    for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    if (ok && len > 1) {
      std::uint32_t cp = b & (0x7F >> len);
      for (std::size_t k = 1; k < len; ++k) cp = cp << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3F);
      constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      ok = cp >= kMin[len] && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
    }
    if (ok) {
      out.append(s, i, len);
      i += len;
    } else {
      // A bad byte becomes one replacement character, and scanning resumes at the next byte.
      // Example: C0 80 is an overlong form, so C0 and then the lone 80 each become U+FFFD.
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

bool Ascii(const std::string& s) {
  for (char ch : s)
    if (static_cast<unsigned char>(ch) >= 0x80) return false;
  return true;
}

void WriteText(lxw_worksheet* ws, lxw_row_t row, lxw_col_t col, const std::string& text, lxw_format* f) {
  // ASCII text is written as it is, sparing the copy; other text is made well formed first.
  lxw_error e = Ascii(text) ? worksheet_write_string(ws, row, col, text.c_str(), f)
                            : worksheet_write_string(ws, row, col, WellFormed(text).c_str(), f);
  // A failed cell is only logged, and the row goes on.
  if (e != LXW_NO_ERROR) log::Error("写入单元格失败: {}", lxw_strerror(e));
}

void WriteCell(lxw_worksheet* ws, lxw_row_t row, lxw_col_t col, const ExcelCell& cell, lxw_format* f) {
  switch (cell.kind) {
    case ExcelCell::blank: worksheet_write_blank(ws, row, col, f); break;
    case ExcelCell::numeric: worksheet_write_number(ws, row, col, cell.number, f); break;
    case ExcelCell::textual: WriteText(ws, row, col, cell.text, f); break;
  }
}

void ExcelSetTitle(lxw_worksheet* ws, const ColumnTable& cols, const ExcelStyleSet& styles, const ExportReceive& req,
                   const ExportConfigDefine& cfg) {
  // The title reads start, " - ", end, five spaces, then the name; with no dates it begins with "
  // - ".
  std::string title = cfg.StartTime + " - " + cfg.EndTime + kBlanks + NameOrDefault(req);
  // Spans every column of the kind in row 0; the column tables are never empty, so size minus one
  // is the last column.
  auto last = static_cast<lxw_col_t>(cols.size() - 1);
  worksheet_merge_range(ws, 0, 0, 0, last, WellFormed(title).c_str(), styles.find("title")->second);
}

void ExcelSetHeader(lxw_worksheet* ws, const ColumnTable& cols, const ExcelStyleSet& styles) {
  lxw_format* header = styles.find("header")->second;
  worksheet_set_row(ws, 1, 40, nullptr);
  for (std::size_t i = 0; i < cols.size(); ++i) {
    auto col = static_cast<lxw_col_t>(i);
    WriteText(ws, 1, col, T(cols[i].key), header);
    worksheet_set_column(ws, col, col, cols[i].width, nullptr);
  }
  // Rows 0 and 1 stay in view while the data scrolls.
  worksheet_freeze_panes(ws, 2, 0);
  // The filter sits on the header row; if it fails, only the filter is lost.
  lxw_error e = worksheet_autofilter(ws, 1, 0, 1, static_cast<lxw_col_t>(cols.size() - 1));
  if (e != LXW_NO_ERROR) log::Error("  添加筛选错误{}", lxw_strerror(e));
}

// refused: the count ruled out the export and the reason is already reported. failed: reading
// broke, or no rows were written.
enum class Content { written, refused, failed };

// What ExcelSetContent needs from the run. The reporter thread is started here only once the count
// passes.
struct SheetRun {
  lxw_worksheet* ws;
  ExportKind kind;
  const ColumnTable& cols;
  const ExcelStyleSet& styles;
  ExportProgress& progress;
  std::thread& reporter;
};

// Rows travel from the reading thread to the writer in chunks: reading,
// converting and writing a row cost about the same, so the three overlap
// (each chunk read is converted in a task of its own while the next is
// read). At most two converted chunks wait, which bounds the memory.
using CellRows = std::vector<std::vector<ExcelCell>>;

// A bounded hand-off from the reader thread to the writer. Push blocks while two chunks wait, Pop
// blocks until a chunk arrives or the reader finishes, and Cancel frees a blocked Push when the
// writer leaves.
class CellQueue {
 public:
  // False when the writer has gone (the reader then stops).
  bool Push(CellRows rows) {
    std::unique_lock<std::mutex> l(mu_);
    // Waits for room or for the writer to leave; after a cancel nothing more is queued.
    changed_.wait(l, [this] { return cancelled_ || chunks_.size() < 2; });
    if (cancelled_) return false;
    chunks_.push_back(std::move(rows));
    changed_.notify_all();
    return true;
  }
  void Finish(bool ok) {
    std::lock_guard<std::mutex> l(mu_);
    finished_ = true;
    ok_ = ok;
    changed_.notify_all();
  }
  // False once every chunk is taken and the reader has finished.
  bool Pop(CellRows& out) {
    std::unique_lock<std::mutex> l(mu_);
    changed_.wait(l, [this] { return !chunks_.empty() || finished_; });
    // Chunks queued before Finish are still handed out; Pop gives false only once none remain.
    if (chunks_.empty()) return false;
    out = std::move(chunks_.front());
    chunks_.pop_front();
    changed_.notify_all();
    return true;
  }
  void Cancel() {
    std::lock_guard<std::mutex> l(mu_);
    cancelled_ = true;
    changed_.notify_all();
  }
  // Meaningful once Pop has returned false, that is, after Finish.
  bool Succeeded() {
    std::lock_guard<std::mutex> l(mu_);
    return ok_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<CellRows> chunks_;
  bool finished_ = false;
  bool cancelled_ = false;
  bool ok_ = false;
};

template <class Src>
bool ReadCellsOf(CellQueue& queue, ExportKind kind, const database::Cond& cond, std::int64_t count) {
  using Rows = std::vector<typename Src::Row>;
  // Turns one chunk into cells, numbering its rows from `from`, and queues them. Gives false when
  // the writer has gone.
  auto convert = [&queue, kind](Rows rows, std::int64_t from) {
    CellRows out;
    out.reserve(rows.size());
    for (const auto& row : rows) out.push_back(ExportRowCells(kind, Src::Map(row), from++));
    return queue.Push(std::move(out));
  };
  std::future<bool> converting;
  std::int64_t next = 0;
  bool open = true;
  bool read = StreamRows<Src>(cond, count, [&](Rows&& rows) {
    // Waits for the previous chunk's conversion first. So only one conversion runs at a time,
    // chunks are queued in read order, and the next chunk is read meanwhile. A conversion that
    // found the writer gone stops the stream.
    if (converting.valid() && !converting.get()) return open = false;
    std::int64_t from = next;
    // Numbering continues across chunks: after a first chunk of 2000 rows, the second starts at
    // 2000.
    next += static_cast<std::int64_t>(rows.size());
    converting = std::async(std::launch::async, convert, std::move(rows), from);
    return true;
  });
  // The last conversion is awaited before the reader finishes, so Finish never comes ahead of its
  // chunk.
  if (converting.valid()) open = converting.get() && open;
  return read && open;
}

void ReadCells(CellQueue& queue, ExportKind kind, const database::Cond& cond, std::int64_t count) {
  bool ok = false;
  // An exception from reading or converting is logged and counts as failure.
  try {
    switch (kind) {
      case ExportKind::detail: ok = ReadCellsOf<DetailSource>(queue, kind, cond, count); break;
      case ExportKind::total: ok = ReadCellsOf<TotalSource>(queue, kind, cond, count); break;
      default: ok = ReadCellsOf<CardSource>(queue, kind, cond, count); break;
    }
  } catch (const std::exception& e) {
    log::Error("panic: {}", e.what());
    ok = false;
  }
  // Must run on every path, or the writer's Pop would wait forever.
  queue.Finish(ok);
}

// Count, limits, then the rows as they are read, the styled empty row and,
// for details and totals, the sums.
Content ExcelSetContent(const SheetRun& s, const ExportConfigDefine& cfg) {
  // The count is taken again here with the run's own condition.
  std::int64_t count = 0;
  database::Cond cond;
  switch (s.kind) {
    case ExportKind::detail: cond = ExportDetailConditions(cfg); break;
    case ExportKind::total: cond = ExportTotalConditions(cfg); break;
    case ExportKind::cardSale: cond = ExportCardConditions(cfg, "sell"); break;
    case ExportKind::cardRecharge: cond = ExportCardConditions(cfg, "recharge"); break;
  }
  if (s.kind == ExportKind::detail) count = CountOf<database::FillDetail>(cond);
  else if (s.kind == ExportKind::total) count = CountOf<database::FillTotal>(cond);
  else count = CountOf<database::CardLog>(cond);
  log::Debug("查询到{}条数据", count);
  if (count == 0) {
    ReportExportErr("ExportErrorNoData");
    return Content::refused;
  }
  // Both refusals come before the reporter or the reader starts, so nothing needs joining.
  if (count > kExportMaxRows) {
    ReportExportErr("ExceedMaximumLimit");
    return Content::refused;
  }
  // The progress reporter runs on its own thread with the count; the writer feeds it through
  // progress.exportSchedule.
  s.reporter = std::thread([&progress = s.progress, count] { ExportReport(progress, count); });

  CellQueue queue;
  std::thread reader([&queue, kind = s.kind, &cond, count] { ReadCells(queue, kind, cond, count); });
  // Declared after the queue and the reader, so it is destroyed before them. On every exit, an
  // exception included, it cancels the queue so that a reader blocked in Push gets out, then joins
  // the reader while the queue still exists.
  struct Join {
    CellQueue& q;
    std::thread& t;
    ~Join() {
      q.Cancel();
      t.join();
    }
  } join{queue, reader};

  std::int64_t n = 0;
  double sumSale = 0;
  double sumLiter = 0;
  const bool sums = s.kind == ExportKind::detail || s.kind == ExportKind::total;
  CellRows chunk;
  while (queue.Pop(chunk)) {
    for (const std::vector<ExcelCell>& cells : chunk) {
      // Data rows start at row index 2, below the title and the header, and are written in
      // increasing order, as constant-memory mode requires.
      auto r = static_cast<lxw_row_t>(n + 2);
      for (std::size_t j = 0; j < cells.size(); ++j)
        WriteCell(s.ws, r, static_cast<lxw_col_t>(j), cells[j], s.cols[j].format);
      if (sums) {
        // cells[5] and cells[6] are sale and liter in both summed kinds; a number cell's value is
        // what the sum adds.
        sumSale += cells[5].number;
        sumLiter += cells[6].number;
      }
      // The index of the row just written, for the reporter.
      s.progress.exportSchedule.store(n);
      ++n;
    }
  }
  bool ok = queue.Succeeded();
  // A read failure, or rows that vanished between the count and the read, fails the run.
  if (!ok || n == 0) return Content::failed;

  auto empty = static_cast<lxw_row_t>(n + 2);
  // A styled blank row separates the data from the sums.
  for (std::size_t j = 0; j < s.cols.size(); ++j) worksheet_write_blank(s.ws, empty, static_cast<lxw_col_t>(j), s.cols[j].format);
  if (sums) {
    lxw_format* total = s.styles.find("total")->second;
    auto r = static_cast<lxw_row_t>(n + 3);
    // Row index n+1 is sheet row n+2. Example: n = 10 fills sheet rows 3 to 12, so the formulas
    // sum F3:F12 and G3:G12, and the sums land in row 14 with the label in column E. The sums
    // taken while writing are stored as the formulas' values.
    std::string last = std::to_string(n + 2);
    WriteText(s.ws, r, 4, T("dataTotal"), total);
    worksheet_write_formula_num(s.ws, r, 5, ("SUM(F3:F" + last + ")").c_str(), total, sumSale);
    worksheet_write_formula_num(s.ws, r, 6, ("SUM(G3:G" + last + ")").c_str(), total, sumLiter);
  }
  return Content::written;
}

// Ends the reporter with the run: it sees the run's outcome, and no message
// of it follows the run's failure message.
struct ReporterGuard {
  ExportProgress& progress;
  std::thread& reporter;
  ~ReporterGuard() { finish(ExportProgress::failed); }
  void finish(int phase) {
    int writing = ExportProgress::writing;
    // The phase changes only from writing, so the first outcome set is kept; the destructor's
    // failed does nothing after saved.
    progress.phase.compare_exchange_strong(writing, phase);
    // A reporter that was never started is not joined.
    if (reporter.joinable()) reporter.join();
  }
};

// The writer opens its output by name, following links: it writes into a
// folder of its own that nobody else can enter, in the program folder, for
// one made in the export folder could be swapped for a link there while the
// rows are written. What it wrote is then copied
// into a new file in the export folder, created there exclusively under an
// unguessable name and renamed onto the workbook's name once it is whole.
// Both go away on every way out but success.
struct WorkbookFiles {
  std::string privateFolder;
  std::string scratch;  // the writer's output, inside privateFolder
  ~WorkbookFiles() {
    // The private folder and the scratch workbook in it are removed whenever make named the
    // folder, success included; the copy in the export folder is what remains.
    if (!privateFolder.empty()) platform::RemoveTree(privateFolder);
  }
  // Empty on success, else the reason.
  std::string make(const std::string& folder) {
    if (platform::MakeTempFolder(folder, ".export-", privateFolder) != 0) {
      // Cleared so that the destructor removes nothing it did not make.
      privateFolder.clear();
      return "创建临时文件夹失败: " + folder + ": " + std::strerror(errno);
    }
    scratch = privateFolder + "/book.xlsx";
    // The scratch file is created here and closed at once; the workbook writer later opens it by
    // name.
    int fd = platform::OpenFile(scratch, platform::FileOpen::createNew, false);
    if (fd < 0) return "创建临时文件失败: " + scratch + ": " + std::strerror(errno);
    platform::CloseFile(fd);
    return {};
  }
  std::string save(const std::string& folder, const std::string& path) const {
    tool::NewFile out(folder, ".export-", ".xlsx.part");
    if (!out.ok()) return out.error();
    int in = platform::OpenFile(scratch, platform::FileOpen::read, false);
    if (in < 0) return "读取工作簿失败: " + scratch + ": " + std::strerror(errno);
    char buf[65536];
    std::int64_t got = 0;
    // Copies in 64 KiB blocks until the end of the file, a read error or a failed write.
    while ((got = platform::ReadFd(in, buf, sizeof buf)) > 0 && out.Write(buf, static_cast<std::size_t>(got))) {
    }
    // errno is saved before CloseFile can change it.
    const int readErrno = errno;
    platform::CloseFile(in);
    if (got < 0) return "读取工作簿失败: " + scratch + ": " + std::strerror(readErrno);
    if (!out.ok()) return out.error();
    // The copy is whole by now; Commit's result is save's result, empty on success.
    return out.Commit(path);
  }
};

void ExcelExport(const ExportReceive& req, const ExportConfigDefine& cfg) {
  // The name and the folder are checked before any file or thread is made; each refusal reports
  // its own message.
  if (!ExportNameAllowed(req.Name)) {
    log::Error("导出文件名不合法: {}", req.Name);
    ReportExportErr("InputErrorNoSpecial");
    return;
  }
  if (std::string why = ExportFolderProblem(req.Path); !why.empty()) {
    log::Error("导出路径不合法: {}: {}", why, req.Path);
    ReportExportErr("OperationErr");
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  ExportProgress progress;
  std::thread reporter;
  ReporterGuard guard{progress, reporter};
  // Stops the reporter first, then reports, so the failure message is the last one on the export
  // socket.
  auto fail = [&](const std::string& why) {
    log::Error("  {}", why);
    guard.finish(ExportProgress::failed);
    ReportExportErr("OperationErr");
  };
  WorkbookFiles files;
  // One run at a time: a folder of the writer's found now is what a run cut
  // short by a stop left.
  platform::RemoveTempLeftovers(platform::ProgramFolder(), ".export-", "");
  if (std::string why = files.make(platform::ProgramFolder()); !why.empty()) {
    fail(why);
    return;
  }

  lxw_workbook_options options{};
  // Constant-memory mode writes each row out as it goes, so memory stays flat however many rows
  // the sheet holds.
  options.constant_memory = LXW_TRUE;
  // Freed on every way out but the save, which frees it itself.
  std::unique_ptr<lxw_workbook, void (*)(lxw_workbook*)> book(workbook_new_opt(files.scratch.c_str(), &options),
                                                              lxw_workbook_free);
  lxw_workbook* wb = book.get();
  // A worksheet is added only to a workbook that was made; either failure ends the run.
  lxw_worksheet* ws = wb ? workbook_add_worksheet(wb, "Sheet1") : nullptr;
  if (ws == nullptr) {
    fail("创建工作簿失败");
    return;
  }
  ExcelStyleSet styles = ExcelStyle(wb);
  if (auto kind = KindOf(req.DataType)) {
    ColumnTable cols = TableOf(*kind, styles);
    ExcelSetTitle(ws, cols, styles, req, cfg);
    ExcelSetHeader(ws, cols, styles);
    Content content = ExcelSetContent({ws, *kind, cols, styles, progress, reporter}, cfg);
    if (content != Content::written) {
      // The workbook is freed without being written; the scratch file goes with the private
      // folder.
      book.reset();
      // A refusal has already reported its reason and started no reporter, so it returns without
      // the failure message.
      if (content == Content::refused) return;
      fail("读取导出数据失败");
      return;
    }
  } else {
    log::Error("错误  {}", req.DataType);
  }

  // The file name takes the time of the save, not of the request.
  const std::string path = ExportFilePath(req, ExportTimeText());
  if (lxw_error e = workbook_close(book.release()); e != LXW_NO_ERROR) {
    fail(std::string("保存工作簿失败: ") + lxw_strerror(e));
    return;
  }
  if (std::string why = files.save(req.Path, path); !why.empty()) {
    fail("保存工作簿失败: " + why);
    return;
  }
  // Marks the run saved and joins the reporter; the guard's destructor then changes nothing.
  guard.finish(ExportProgress::saved);
}

}  // namespace

bool ExportNameAllowed(std::string_view name) {
  if (name.empty()) return true;  // the kind's catalogue text stands for it
  // A non-empty name must pass NameElementProblem and carry no bidirectional control characters.
  return tool::NameElementProblem(name).empty() && !tool::HasBidiControl(name);
}

// Checked in order: a folder named, no control characters, an absolute path, then an existing
// folder. The first failure is the reason logged.
std::string ExportFolderProblem(const std::string& folder) {
  if (folder.empty()) return "no folder named";
  for (char c : folder)
    if (static_cast<unsigned char>(c) < 0x20) return "a control character";
  if (!platform::U8Path(folder).is_absolute()) return "not an absolute path";
  platform::PathType type{};
  std::int64_t size = 0;
  if (platform::StatPath(folder, type, size) != 0 || type != platform::PathType::folder) return "not an existing folder";
  return {};
}

std::string ExportTimeText() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  platform::LocalTime(now, local);
  char buf[32];
  // Local time as year_month_day_hour_minute_second joined by underscores, so the file name holds
  // no colons.
  std::strftime(buf, sizeof buf, "%Y_%m_%d_%H_%M_%S", &local);
  return buf;
}

std::string ExportFilePath(const ExportReceive& req, const std::string& timeText) {
  // Example: folder F, time text t and an empty name for "detail" give F/t_ followed by the
  // catalogue text of "detail" and ".xlsx".
  return req.Path + "/" + timeText + "_" + NameOrDefault(req) + ".xlsx";
}

// Takes its arguments by value, since it runs on a detached thread after the request has been
// answered.
void ManualExport(ExportReceive req, ExportConfigDefine cfg) {
  try {
    // The flag is checked again on this thread; it stays set for the whole run.
    if (dataExportRequest.load()) ExcelExport(req, cfg);
  } catch (const std::exception& e) {
    log::Error("panic: {}", e.what());
    ReportExportErr("OperationErr");
  } catch (...) {
    log::Error("panic: {}", "unknown");
    ReportExportErr("OperationErr");
  }
  // Cleared on every path, exceptions included, so a failed run does not block the next export.
  dataExportRequest.store(false);
}

// ---------------------------------------------------------------------------
// The export command.

void DataExport(Context& c) {
  log::Info("导出数据数量获取API");
  ExportReceive req;
  // Cfg starts as null, so a body without "select" leaves the filter empty.
  ExportBody body{req, nullptr};
  std::string err;
  if (!BindJSON(c, body, err)) {
    log::Error("导出数据数量获取API: {}", err);
    return;
  }
  ExportConfigDefine cfg;
  // A "select" that is present but not an object, or has a member that is neither a text nor null,
  // ends the request with an empty status 200.
  if (!body.Cfg.is_null()) {
    ExportFilter filter{cfg};
    if (!BindObject(body.Cfg, filter, err)) {
      log::Error("json.Unmarshal(result, &ExportConfig): {}", err);
      c.Empty(200);
      return;
    }
  }
  // Validation comes before the busy check, so a bad filter is reported even while an export runs.
  if (std::string key = ValidateExportConfig(cfg); !key.empty()) {
    ResultApiReply(c, kCodeFailure, key);
    return;
  }
  // A quick refusal while an export runs; the claim at step 2 is what decides.
  if (dataExportRequest.load()) {
    ResultApiReply(c, kCodeFailure, "InExport");
    return;
  }
  if (req.Steps == "1") {
    // Step 1 only counts; both numbers go out as texts.
    std::int64_t count = ExportCount(req.DataType, cfg);
    ResultApiReply(c, kCodeSuccess, "SUCCESS",
                   nlohmann::json{{"derivable_number", std::to_string(count)}, {"max_number", std::to_string(kExportMaxRows)}});
    return;
  }
  if (req.Steps == "2") {
    bool idle = false;
    // The compare-exchange claims the flag, so when two step-2 requests arrive together only one
    // starts an export.
    if (!dataExportRequest.compare_exchange_strong(idle, true)) {
      ResultApiReply(c, kCodeFailure, "InExport");
      return;
    }
    std::thread([req, cfg] { ManualExport(req, cfg); }).detach();
    // The reply comes at once; the run's progress and failures arrive on the export socket.
    ResultApiReply(c, kCodeSuccess, "SUCCESS");
    return;
  }
  ResultApiReply(c, kCodeFailure, "InExport");
}

}  // namespace veltora::view
