// The cells of an export: the operation texts of card rows, the columns of
// each kind and the rule that turns a row map into typed cells.
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/view/jsonText/jsonText.h"
#include "app/view/workbook/internal.h"
#include "util/log/log.h"
#include "util/tool/money.h"
#include "util/tool/number.h"
#include "util/tool/time.h"

namespace veltora::workbook {
namespace {

// ---- operation texts of the card rows

// An object whose members are all texts (null reads as the empty text).
std::optional<std::map<std::string, std::string>> TextObject(const nlohmann::json& v) {
  if (!v.is_object()) return std::nullopt;
  std::map<std::string, std::string> out;
  // Any member that is neither a text nor null, such as a number, rejects the whole object;
  // {"a":"x","b":null} gives a="x", b="".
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

// A document that fails to parse or is not an object of texts gives an empty cell text and a log
// entry.
std::string SellText(const std::string& data1) {
  std::string err;
  auto doc = jsonText::ParseJson(data1, err);
  auto obj = doc ? TextObject(*doc) : std::nullopt;
  if (!obj) {
    log::Error("售卡记录解析失败: {}", err.empty() ? std::string("not an object of texts") : err);
    return {};
  }
  const auto& m = *obj;
  // The type and password codes are appended to the translation key ("1" looks up
  // "record_card_type1"); holder, holder info and plate go in untranslated.
  return T("sell_content") + ":" + T("record_card_type") + ":" + T("record_card_type" + Member(m, "card_type")) +
         kBlanks + T("record_card_password_en") + ":" +
         T("record_card_password_en" + Member(m, "card_password_en")) + kBlanks + T("record_card_holder") + ":" +
         Member(m, "card_holder") + kBlanks + T("record_card_holder_info") + ":" + Member(m, "card_holder_info") +
         kBlanks + T("record_card_license_plate") + ":" + Member(m, "card_license_plate");
}

struct ChangeItem {
  const char* oldKey;
  const char* newKey;
  bool needsOld;  // both values must be set, else only the new one
  const char* label;
};

// The first three changes are shown only when both old and new values are set; the last two
// whenever the new value is set.
constexpr ChangeItem kChangeItems[] = {
    {"old_card_type", "new_card_type", true, "card_type"},
    {"old_card_password_en", "new_card_password_en", true, "card_password_en"},
    {"old_card_holder", "new_card_holder", true, "card_holder"},
    {"old_card_holder_Info", "new_card_holder_Info", false, "card_holder_Info"},
    {"old_card_license_plate", "new_card_license_plate", false, "card_license_plate"},
};

std::string UpdateText(const std::string& data1) {
  std::string err;
  auto doc = jsonText::ParseJson(data1, err);
  std::vector<std::map<std::string, std::string>> changes;
  // A null document is accepted and gives just the "change_content:" heading; one bad array
  // element discards the whole list.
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
  for (const auto& m : changes) {
    for (const ChangeItem& c : kChangeItems) {
      std::string oldValue = Member(m, c.oldKey);
      std::string newValue = Member(m, c.newKey);
      if (newValue.empty() || (c.needsOld && oldValue.empty())) continue;
      // {"old_card_type":"1","new_card_type":"2"} adds the translated label, "from", 1, "changed
      // to", 2 and the blanks; the values stay raw codes.
      out += T(c.label) + T("from") + oldValue + T("changed_to") + newValue + kBlanks;
    }
  }
  return out;
}

}  // namespace

// Builds the operation text of a card log row from its type; any type other than these four gives
// an empty text.
std::string OperationRecordConvert(const std::string& logType, const std::string& data1, const std::string& data2,
                                   const std::string& cardId) {
  if (logType == "sell") return SellText(data1);
  if (logType == "update") return UpdateText(data1);
  if (logType == "reissue") return T("old_card") + ":" + data2 + "," + T("new_card") + ":" + cardId;
  if (logType == "init")
    return T("cardReset") + "," + T("before_con") + ":" +
           tool::ThousandthsText(tool::ParseThousandths(data1, tool::Round::halfUp).value_or(0),
                                 tool::LocalDecimalSeparator());
  return {};
}

// Both status and operation_type carry the log type, each translated by its own table in the
// cells; the ID entry is replaced by the row number in ExportRowCells.
RowMap cardLogCoverToExcelMap(const database::CardLog& r) {
  std::string created = tool::TimeToLocalStrTime(r.CreatedAt);
  return RowMap{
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


// ---- cells

namespace {

// Each column gives its key, width and type name; this order is the order of the sheet's columns
// and of the cells of each row.
constexpr ColumnDef kDetailColumns[] = {
    {"ID", 10, "integer"},         {"account_name", 15, "text"}, {"dev_num", 12, "integer"},
    {"gun_num", 10, "integer"},    {"ser_num", 15, "integer"},   {"sale", 20, "decimal3"},
    {"liter", 20, "decimal3"},     {"price", 20, "decimal3"},    {"data_time", 20, "time"},
    {"mode", 15, "text"},          {"start_way", 15, "text"},    {"stop_way", 21, "text"},
    {"card_type", 12, "text"},     {"card_id", 10, "text"},      {"card_num", 10, "integer"},
    {"before_con", 18, "decimal3"}, {"after_con", 18, "decimal3"}, {"time", 20, "time"},
};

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

using Names = std::map<std::string, const char*, std::less<>>;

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

// An empty text gives an empty cell rather than an empty text cell.
ExcelCell Text(std::string text) {
  if (text.empty()) return {};
  return {ExcelCell::textual, 0, std::move(text)};
}
ExcelCell Number(double v) { return {ExcelCell::numeric, v, {}}; }

// The readable name of a code; `otherwise` null keeps the code itself.
ExcelCell Named(const Names& names, const std::string& code, const char* otherwise = "unknown") {
  auto it = names.find(code);
  if (it != names.end()) return Text(T(it->second));
  return otherwise ? Text(T(otherwise)) : Text(code);
}

bool Is(std::string_view key, std::initializer_list<std::string_view> keys) {
  for (std::string_view k : keys)
    if (key == k) return true;
  return false;
}

// hasCard is set at the card_id column, which comes before before_con and after_con in
// kDetailColumns, so a zero balance is shown on card rows and left blank otherwise.
ExcelCell DetailCell(std::string_view key, const std::string& v, bool& hasCard) {
  if (key == "card_num") {
    double n = ExportWholeNumber(v);
    // A card number of 0, or one that does not parse, leaves the cell blank.
    return n == 0 ? ExcelCell{} : Number(n);
  }
  if (Is(key, {"dev_num", "gun_num", "ser_num"})) return Number(ExportWholeNumber(v));
  if (Is(key, {"before_con", "after_con"})) {
    double n = ExportDecimalNumber(v);
    return n == 0 && !hasCard ? ExcelCell{} : Number(n);
  }
  if (Is(key, {"sale", "liter", "price"})) return Number(ExportDecimalNumber(v));
  if (key == "mode") return Named(kModes, v);
  if (key == "start_way") return Named(kStartWays, v);
  if (key == "stop_way") return Named(kStopWays, v);
  // Card type "0" means no card and leaves the cell blank.
  if (key == "card_type") return v == "0" ? ExcelCell{} : Named(kCardTypes, v);
  if (key == "card_id") {
    // An all-zero card id means no card: the cell is blank and hasCard stays false.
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

// Operation types outside the table read as "unknown".
ExcelCell CardSaleCell(std::string_view key, const std::string& v) {
  if (key == "card_num") return Number(ExportWholeNumber(v));
  if (key == "operation_type") return Named(kOperations, v);
  if (key == "card_type") return Named(kCardTypes, v);
  return Text(v);
}

// Status, state and card type keep their raw code when the table has no entry, unlike the detail
// and sale cells.
ExcelCell CardRechargeCell(std::string_view key, const std::string& v) {
  if (key == "card_num") return Number(ExportWholeNumber(v));
  if (key == "status") return Named(kRechargeTypes, v, nullptr);
  if (key == "recharge_state") return Named(kRechargeStates, v, nullptr);
  if (key == "card_type") return Named(kCardTypes, v, nullptr);
  if (Is(key, {"recharge", "card_money_old", "card_money"})) return Number(ExportDecimalNumber(v));
  return Text(v);
}

}  // namespace

std::span<const ColumnDef> ColumnsOf(ExportKind kind) {
  switch (kind) {
    case ExportKind::detail: return kDetailColumns;
    case ExportKind::total: return kTotalColumns;
    case ExportKind::cardSale: return kCardSaleColumns;
    case ExportKind::cardRecharge: return kCardRechargeColumns;
  }
  // Reached only for a value outside the four kinds; an empty span gives no columns and no cells.
  return {};
}

// An optional sign followed by 1 to 18 digits, else 0: "-42" gives -42, "12.5", "" and 19 digits
// give 0; 18 digits always fit in int64.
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
  // A text that parses to 12500 thousandths gives 12.5; an unparsable text gives 0.
  return t ? static_cast<double>(*t) / 1000.0 : 0;
}

// The column keys of a kind in sheet order, matching the cells of ExportRowCells.
std::vector<std::string> ExportColumnKeys(ExportKind kind) {
  std::vector<std::string> keys;
  for (const ColumnDef& c : ColumnsOf(kind)) keys.emplace_back(c.key);
  return keys;
}

// Builds one cell per column of the kind, in column order; a key missing from the row reads as
// empty text.
std::vector<ExcelCell> ExportRowCells(ExportKind kind, const RowMap& row, std::int64_t index) {
  std::vector<ExcelCell> cells;
  // Reset for each row, so one row's card never affects the next.
  bool hasCard = false;
  static const std::string none;
  cells.reserve(ColumnsOf(kind).size());
  for (const ColumnDef& c : ColumnsOf(kind)) {
    const std::string_view key = c.key;
    if (key == "ID") {
      // The ID column is the 1-based position of the row in the export, not the stored id.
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


}  // namespace veltora::workbook
