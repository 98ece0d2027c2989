// Transaction and totals lists: the filter, its validation, paging, the SQL
// with bound parameters, and the row maps of a detail or a total in the API
// form and in the workbook form (the export builds its sheets from the
// latter). Plain structs and texts only: the JSON side lives in
// gunInfoPostReply.cpp.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dataAccess/database/database.h"

namespace veltora::view {

// The filter of a list request, decoded from "select"; every member a text,
// absent members empty. A member takes part only when it is not empty.
struct dataConfigDefine {
  std::string DataType;   // "data_type": totals only, also picks the date bounds
  std::string CardID;     // "card_id": details, card_id LIKE %value%
  std::string CardNum;    // "card_num": details, card_num = value
  std::string DevNum;     // "dev_num": matched against the board id column device_id
  std::string GunNum;     // "gun_num"
  std::string AccountId;  // "account_id"
  std::string Mode;       // "mode": details only
  std::string StarTime;   // "start_data_time": used only together with EndTime
  std::string EndTime;    // "end_data_time"
};

// The message key of the first member that fails its pattern, in the order
// card_num, card_id, dev_num, gun_num; empty when all pass. Both lists run all
// four checks, also on members that the totals do not filter on.
std::string ValidateDataConfig(const dataConfigDefine& cfg);

// "page" or "limit" read as a decimal integer (optional sign, digits only);
// any other text counts as 0. A value beyond 64 bits saturates.
std::int64_t ParsePageNumber(std::string_view text);

// Rows to take and rows to skip. A negative limit takes every row; the skip
// is limit × (page − 1) when that is positive, saturating at the 64-bit
// maximum, and 0 otherwise.
struct PageWindow {
  std::int64_t limit = 0;
  std::int64_t offset = 0;
};
PageWindow PageOf(std::string_view page, std::string_view limit);

// The conditions of each list: the filter's members (the totals ignore
// card_id, card_num and mode), both dates or none. The layer adds the
// soft-delete condition.
database::Cond DetailConditions(const dataConfigDefine& cfg);
database::Cond TotalConditions(const dataConfigDefine& cfg);

// Number texts of the row maps.
// Latitude and longitude: the shortest text that reads back as the same
// number, in exponent form (1e-05, 1.234567e+06) when the decimal exponent is
// below -4 or 6 or more; zero is 0.
std::string CoordinateText(double value);
// Workbook amounts: the exact value of the double to the nearest thousandth,
// halves away from zero, with a point (-0.0001 gives -0.000).
std::string ExcelAmountText(double value);

// A row map of the API form: a null member is an absent value (the card keys
// of a detail in mode 1).
using ApiRowMap = std::map<std::string, std::optional<std::string>>;
// A row map of the workbook form never holds null.
using ExcelRowMap = std::map<std::string, std::string>;

// Each builder also gives the row's sale and liter as the stored numbers, from
// which the page sums are added.
struct ApiRow {
  ApiRowMap map;
  double sale = 0;
  double liter = 0;
};
struct ExcelRow {
  ExcelRowMap map;
  double sale = 0;
  double liter = 0;
};

// How a row's members are written: the API form, the API form of a listed
// page (a detail in mode 1 has its five card keys null), the workbook form.
enum class RowForm { api, listed, excel };

// The members of a row map in sorted key order, each given to `put` with its
// text, or with nothing for a null. The maps and the list replies are both
// written from these, so they cannot drift apart.
using MemberSink = std::function<void(std::string_view key, std::optional<std::string_view> text)>;
void DetailMembers(const database::FillDetail& d, RowForm form, const MemberSink& put);
void TotalMembers(const database::FillTotal& t, RowForm form, const MemberSink& put);

ApiRow detailCoverToMap(const database::FillDetail& d);
ExcelRow detailCoverToMapForExcel(const database::FillDetail& d);
ApiRow totalCoverToMap(const database::FillTotal& t);
ExcelRow totalCoverToMapForExcel(const database::FillTotal& t);

// One page of a list: its rows in the API form, the number of all matching
// rows and the sums of sale and liter over this page as API amount texts.
// `ok` is false when the page read or the count failed (logged).
struct PageResult {
  bool ok = false;
  std::vector<ApiRowMap> rows;
  std::int64_t count = 0;
  std::string sumSale;
  std::string sumLiter;
};

// Read the master database; details ordered by fill_time descending, totals by
// data_time descending; deleted rows are neither listed nor counted.
PageResult QueryGunDetailFromSql(const dataConfigDefine& cfg, std::string_view page, std::string_view limit);
PageResult QueryGunTotalFromSql(const dataConfigDefine& cfg, std::string_view page, std::string_view limit);

// The same pages read row by row, without a map per row: `row` sees each
// stored record of the page in order (while the database is held, so it must
// not use it). The result carries no rows.
PageResult ScanGunDetailPage(const dataConfigDefine& cfg, std::string_view page, std::string_view limit,
                             const std::function<void(const database::FillDetail&)>& row);
PageResult ScanGunTotalPage(const dataConfigDefine& cfg, std::string_view page, std::string_view limit,
                            const std::function<void(const database::FillTotal&)>& row);

}  // namespace veltora::view
