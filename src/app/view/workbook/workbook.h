// The workbook export: the selection and count of each record kind, the cell
// rules of the four kinds, and the run that writes the sheet and saves the
// file, one at a time on a task of its own. The API side binds the request,
// answers it and carries the progress to the "export" socket: what the run
// needs of it comes in as Hooks. Plain structs and texts only.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "dataAccess/database/database.h"

namespace veltora::workbook {

// The filter decoded from "select"; every member a text, absent members empty.
struct ExportConfigDefine {
  std::string DeviceNum;  // "dev_num": the board id column device_id, exact
  std::string CardID;     // "card_id"
  std::string CardNum;    // "card_num"
  std::string GunNun;     // "gun_num"
  std::string AccountID;  // "account_id"
  std::string StartTime;  // "start_time": local date-time, only with EndTime
  std::string EndTime;    // "end_time"
  std::string Mode;       // "mode": details only
  std::string TotalType;  // "data_type": totals only, also picks the date bounds
};

// The request of the export command without its "select".
struct ExportReceive {
  std::string DataType;  // "type": "detail", "total", "card_sale", "card_recharge"
  std::string Path;      // "export_path": the folder that receives the file
  std::string Name;      // "name": empty means the kind's catalogue text
  std::string Steps;     // "steps": "1" count, "2" run
};

inline constexpr std::int64_t kExportMaxRows = 60000;

// A workbook row by column key; never null.
using RowMap = std::map<std::string, std::string>;

// What a run needs of the API side: the workbook form of the transaction
// rows (written by the same member rules as its list replies) and the
// progress feed. The row maps are called from the run's reading tasks.
struct Hooks {
  std::function<RowMap(const database::FillDetail&)> detailRow;
  std::function<RowMap(const database::FillTotal&)> totalRow;
  std::function<void(double percentage)> progress;  // 0 to 100
  std::function<void(std::string_view key)> failed;  // the message key of the failure
};

// ---- selection

// The message key of the first member that fails its pattern, in the order
// dev_num, gun_num, card_id, card_num; empty when all pass.
std::string ValidateExportConfig(const ExportConfigDefine& cfg);

// Conditions of each kind (exact matches; the soft-delete rule is the layer's).
database::Cond ExportDetailConditions(const ExportConfigDefine& cfg);
database::Cond ExportTotalConditions(const ExportConfigDefine& cfg);
// `state` "sell" selects the operation group, anything else the recharges.
database::Cond ExportCardConditions(const ExportConfigDefine& cfg, std::string_view state);

// Matching rows; 0 when the count fails (logged).
std::int64_t getExportDetailDataCount(const ExportConfigDefine& cfg);
std::int64_t getExportTotalDataCount(const ExportConfigDefine& cfg);
std::int64_t getExportCardSellDataCount(const ExportConfigDefine& cfg, std::string_view state);
// The count of step "1" by "type"; 0 for another type (logged).
std::int64_t ExportCount(const std::string& type, const ExportConfigDefine& cfg);

// False when the name part holds a character Windows forbids in a file name
// (< > : " / \ | ? * and controls) or a bidirectional control, or ends in a
// dot or a blank; the empty name (the kind's text) is allowed.
bool ExportNameAllowed(std::string_view name);
// Why a folder cannot receive an export (not named, not absolute, not an
// existing folder); empty when it can.
std::string ExportFolderProblem(const std::string& folder);
// Local time of saving as 2024_06_30_17_45_02.
std::string ExportTimeText();
// folder + "/" + time + "_" + (name or the catalogue text of type) + ".xlsx".
std::string ExportFilePath(const ExportReceive& req, const std::string& timeText);

// ---- cells

// A workbook row of a card operation or a card recharge; "card_num" holds
// the number in decimal.
RowMap cardLogCoverToExcelMap(const database::CardLog& row);
// The readable text of a "sell", "update", "reissue" or "init" log row in
// the current language; the empty text for other log types.
std::string OperationRecordConvert(const std::string& logType, const std::string& data1, const std::string& data2,
                                   const std::string& cardId);

// One cell as the row writer puts it into the sheet.
struct ExcelCell {
  enum Kind { blank, numeric, textual } kind = blank;
  double number = 0;
  std::string text;
  bool operator==(const ExcelCell&) const = default;
};

enum class ExportKind { detail, total, cardSale, cardRecharge };

// The row-map keys of a kind's columns, from column A on.
std::vector<std::string> ExportColumnKeys(ExportKind kind);
// The cells of the index-th exported row (from 0), in column order.
std::vector<ExcelCell> ExportRowCells(ExportKind kind, const RowMap& row, std::int64_t index);

// Whole and decimal numbers of a cell text; 0 for a text that is not one.
double ExportWholeNumber(std::string_view text);
double ExportDecimalNumber(std::string_view text);

// ---- the run

// Starts the run of step "2" on a task of its own; false (and nothing
// started) while another run is going on.
bool StartExport(ExportReceive req, ExportConfigDefine cfg, Hooks hooks);
// True from the start of a run until it has ended.
bool ExportRunning();

// The run itself: writes and saves the workbook and reports through the
// hooks. Blocks until the run is over.
void RunExport(const ExportReceive& req, const ExportConfigDefine& cfg, const Hooks& hooks);

// What the progress reporter of one run follows.
struct ExportProgress {
  enum Phase { writing, saved, failed };
  std::atomic<std::int64_t> exportSchedule{0};  // index of the last row finished
  std::atomic<int> phase{writing};
};

// The reporter of a run of `dataLen` rows: the start phase (below 10000 rows),
// then the row counter every 50 ms; 100.00 only once the file is saved; it
// ends when the run has saved or failed. Reports through `progress`.
void ExportReport(ExportProgress& run, std::int64_t dataLen, const std::function<void(double)>& progress);

}  // namespace veltora::workbook
