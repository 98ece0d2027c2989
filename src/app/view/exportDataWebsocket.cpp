// The "export" socket: the progress of the running export and its failure.
#include <algorithm>
#include <chrono>
#include <exception>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/view/envelope.h"
#include "app/view/exportExcel.h"
#include "app/view/hub.h"
#include "dataAccess/language/language.h"
#include "util/busyWait/busyWait.h"
#include "util/log/log.h"
#include "util/tool/number.h"

namespace veltora::view {
namespace {

constexpr auto kReportPeriod = std::chrono::milliseconds(50);
// Below 100 % while the file is not saved yet: 59999 of 60000 rows would
// otherwise read 100.00 before the save has run.
constexpr double kBeforeSaved = 99.99;

busyWait::SpinLock exportDataMutex;

double Percentage(std::int64_t done, std::int64_t total) {
  return total > 0 ? static_cast<double>(done) / static_cast<double>(total) * 100 : 0;
}

nlohmann::json ProgressMessage(double percentage) {
  return {{"code", "1000"}, {"data", {{"percentage", tool::FormatLocalizedFloatNoGroup(percentage)}}}, {"msg", "SUCCESS"}};
}

nlohmann::json ErrMessage(std::string_view key) {
  return {{"code", "1001"},
          {"data", {{"percentage", tool::FormatLocalizedFloatNoGroup(0)}}},
          {"msg", language::GetMultiLanguage(key)}};
}

void Send(const nlohmann::json& message) {
  std::lock_guard<busyWait::SpinLock> g(exportDataMutex);
  webSocketPackAndSend(message, SocketName::exportData);
}

void SendPercentage(double percentage) { Send(ProgressMessage(percentage)); }

}  // namespace

std::string ExportProgressText(std::int64_t transmitData, std::int64_t fileData) {
  return EncodeJson(ProgressMessage(Percentage(transmitData, fileData)));
}

std::string ExportErrText(std::string_view key) { return EncodeJson(ErrMessage(key)); }

void ReportExportProgress(std::int64_t transmitData, std::int64_t fileData) {
  SendPercentage(Percentage(transmitData, fileData));
}

void ReportExportErr(std::string_view key) { Send(ErrMessage(key)); }

void ExportReport(ExportProgress& run, std::int64_t dataLen) {
  try {
    if (dataLen < 10000) {
      std::int64_t shown = 0;
      const std::int64_t step = dataLen / 100;
      for (int k = 0; k < 20; ++k) {
        if (run.phase.load() == ExportProgress::failed) return;
        shown = std::min(shown + step, run.exportSchedule.load());
        ReportExportProgress(shown, dataLen);
        if (k < 19) std::this_thread::sleep_for(kReportPeriod);
      }
    }
    for (;;) {
      int phase = run.phase.load();
      if (phase == ExportProgress::failed) return;
      if (phase == ExportProgress::saved) {
        ReportExportProgress(dataLen, dataLen);
        return;
      }
      std::int64_t done = std::min(run.exportSchedule.load() + 1, dataLen);
      SendPercentage(std::min(Percentage(done, dataLen), kBeforeSaved));
      std::this_thread::sleep_for(kReportPeriod);
    }
  } catch (const std::exception& e) {
    log::Error("panic: {}", e.what());
  }
}

}  // namespace veltora::view
