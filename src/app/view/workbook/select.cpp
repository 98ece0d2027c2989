// The selection of an export: the checks of its filter, the conditions and
// counts of each record kind, and the folder and name of its file.
#include <ctime>

#include "app/view/workbook/internal.h"
#include "dataAccess/language/language.h"
#include "platform/os.h"
#include "util/log/log.h"
#include "util/tool/fileName.h"
#include "util/tool/time.h"
#include "util/tool/tool.h"

namespace veltora::workbook {

namespace {

// The index of each entry is its ExportKind value, since KindOf casts the position, so this order
// must stay detail, total, cardSale, cardRecharge.
constexpr const char* kKinds[] = {"detail", "total", "card_sale", "card_recharge"};

// The kind's catalogue text; other types (even other catalogue keys) give "".
std::string DefaultName(std::string_view type) { return KindOf(type) ? T(type) : std::string(); }

}  // namespace

const std::string& T(std::string_view key) { return language::GetMultiLanguage(key); }

// Exact, case-sensitive match against kKinds: "card_sale" is found at position 2 and gives
// ExportKind::cardSale, while "Card_Sale" or "" gives nullopt.
std::optional<ExportKind> KindOf(std::string_view type) {
  for (int i = 0; i < 4; ++i)
    if (type == kKinds[i]) return static_cast<ExportKind>(i);
  return std::nullopt;
}

// With no name given, an unknown DataType gives the empty text.
std::string NameOrDefault(const ExportReceive& req) { return req.Name.empty() ? DefaultName(req.DataType) : req.Name; }

namespace {

// The member pointer lets one loop test any text field of the filter against its pattern and
// report that field's message key.
struct Check {
  std::string ExportConfigDefine::*member;
  const char* pattern;
  const char* key;
};

// The order of these entries decides which key ValidateExportConfig returns when several fields
// fail.
constexpr Check kChecks[] = {
    {&ExportConfigDefine::DeviceNum, "^[0-9]{1,10}$", "DevNumInputError"},
    {&ExportConfigDefine::GunNun, "^[0-9]{1,10}$", "GunNumInputError"},
    {&ExportConfigDefine::CardID, "^[A-Za-z0-9]{1,8}$", "CardIdInputError"},
    {&ExportConfigDefine::CardNum, "^[0-9]{1,10}$", "CardNumInputError"},
};

// The date range applies only when both ends are set; a lone start or end time filters nothing.
bool BothDates(const ExportConfigDefine& cfg) { return !cfg.StartTime.empty() && !cfg.EndTime.empty(); }

// An empty value means the field was absent, so it adds no condition; a filled one must match
// exactly.
void EqIfSet(database::Cond& c, const char* column, const std::string& value) {
  if (!value.empty()) c.Eq(column, value);
}

}  // namespace

// ---------------------------------------------------------------------------
// Selection and counts.

std::string ValidateExportConfig(const ExportConfigDefine& cfg) {
  // Empty fields skip their pattern; CardID "AB12" passes, while "AB-12" or a nine-character id
  // returns "CardIdInputError".
  for (const Check& c : kChecks)
    if (!(cfg.*c.member).empty() && !tool::ValidateWithRegex(cfg.*c.member, c.pattern)) return c.key;
  return {};
}

database::Cond ExportDetailConditions(const ExportConfigDefine& cfg) {
  database::Cond c;
  EqIfSet(c, "account_id", cfg.AccountID);
  EqIfSet(c, "card_id", cfg.CardID);
  EqIfSet(c, "card_num", cfg.CardNum);
  EqIfSet(c, "mode", cfg.Mode);
  EqIfSet(c, "device_id", cfg.DeviceNum);
  EqIfSet(c, "gun_num", cfg.GunNun);
  // Details compare fill_time with the filter's texts as given, with no conversion.
  if (BothDates(cfg)) c.Range("fill_time", cfg.StartTime, cfg.EndTime);
  return c;
}

database::Cond ExportTotalConditions(const ExportConfigDefine& cfg) {
  database::Cond c;
  EqIfSet(c, "account_id", cfg.AccountID);
  EqIfSet(c, "device_id", cfg.DeviceNum);
  EqIfSet(c, "gun_num", cfg.GunNun);
  EqIfSet(c, "data_type", cfg.TotalType);
  // Totals bound data_time through TotalDateBound, so how each date text is turned into a bound
  // depends on the total type.
  if (BothDates(cfg))
    c.Range("data_time", tool::TotalDateBound(cfg.TotalType, cfg.StartTime), tool::TotalDateBound(cfg.TotalType, cfg.EndTime));
  return c;
}

database::Cond ExportCardConditions(const ExportConfigDefine& cfg, std::string_view state) {
  database::Cond c;
  EqIfSet(c, "account_id", cfg.AccountID);
  EqIfSet(c, "card_id", cfg.CardID);
  EqIfSet(c, "card_num", cfg.CardNum);
  // Card logs are bounded on created_at, so each text is parsed by TimeStringToUTCObj and turned
  // into a database value first.
  if (BothDates(cfg))
    c.Range("created_at", database::ToValue(tool::TimeStringToUTCObj(cfg.StartTime)),
            database::ToValue(tool::TimeStringToUTCObj(cfg.EndTime)));
  // Only "sell" picks the operation group; "recharge" or any other state picks both recharge
  // types.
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

// An unknown type is logged and gives 0, the same value as a failed or empty count.
std::int64_t ExportCount(const std::string& type, const ExportConfigDefine& cfg) {
  auto kind = KindOf(type);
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

bool ExportNameAllowed(std::string_view name) {
  // An empty name is allowed because the file name then uses the kind's catalogue text.
  if (name.empty()) return true;  // the kind's catalogue text stands for it
  return tool::NameElementProblem(name).empty() && !tool::HasBidiControl(name);
}

std::string ExportFolderProblem(const std::string& folder) {
  // Cheap checks run first: a byte below 0x20, such as a newline, is refused before the file
  // system is asked.
  if (folder.empty()) return "no folder named";
  for (char c : folder)
    if (static_cast<unsigned char>(c) < 0x20) return "a control character";
  if (!platform::IsAbsolutePath(folder)) return "not an absolute path";
  platform::PathType type{};
  std::int64_t size = 0;
  // A failed stat and a path that is a file both give the same reason.
  if (platform::StatPath(folder, type, size) != 0 || type != platform::PathType::folder) return "not an existing folder";
  return {};
}

std::string ExportTimeText() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  platform::LocalTime(now, local);
  char buf[32];
  // The format yields 19 characters, which fit in buf.
  std::strftime(buf, sizeof buf, "%Y_%m_%d_%H_%M_%S", &local);
  return buf;
}

std::string ExportFilePath(const ExportReceive& req, const std::string& timeText) {
  // The name part falls back through NameOrDefault, so a "total" run without a name ends in "_"
  // plus the total's catalogue text and ".xlsx".
  return req.Path + "/" + timeText + "_" + NameOrDefault(req) + ".xlsx";
}

}  // namespace veltora::workbook
