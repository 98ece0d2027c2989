// The "export" socket: the progress of the running export and its failure,
// and what a run of the workbook export takes from the API side.
#include <mutex>
#include <nlohmann/json.hpp>

#include "app/view/api.h"
#include "app/view/gunInfoQuery.h"
#include "app/view/hub.h"
#include "app/view/workbook/workbook.h"
#include "dataAccess/language/language.h"
#include "util/busyWait/busyWait.h"
#include "util/tool/number.h"

namespace veltora::view {
namespace {

busyWait::SpinLock exportDataMutex;

void Send(const nlohmann::json& message) {
  std::lock_guard<busyWait::SpinLock> g(exportDataMutex);
  webSocketPackAndSend(message, SocketName::exportData);
}

void ReportExportProgress(double percentage) {
  Send({{"code", "1000"}, {"data", {{"percentage", tool::FormatLocalizedFloatNoGroup(percentage)}}}, {"msg", "SUCCESS"}});
}

void ReportExportErr(std::string_view key) {
  Send({{"code", "1001"},
        {"data", {{"percentage", tool::FormatLocalizedFloatNoGroup(0)}}},
        {"msg", language::GetMultiLanguage(key)}});
}

workbook::RowMap detailRow(const database::FillDetail& d) { return detailCoverToMapForExcel(d).map; }
workbook::RowMap totalRow(const database::FillTotal& t) { return totalCoverToMapForExcel(t).map; }

}  // namespace

workbook::Hooks ExportHooks() { return {detailRow, totalRow, ReportExportProgress, ReportExportErr}; }

}  // namespace veltora::view
