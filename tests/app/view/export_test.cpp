// The export's progress reporter on a registered "export" connection: the
// reporter of the workbook package through the API side's feed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/view/api.h"
#include "app/view/helpers.h"
#include "app/view/hub.h"
#include "app/view/workbook/workbook.h"
#include "dataAccess/language/language.h"
#include "harness/harness.h"
#include "util/tool/number.h"

namespace veltora::view {
namespace {

// Stands in for the export socket: each queued message is kept and reported as written at once, so
// the reporter never waits on a client. It is never closed, so every report is taken.
class RecordingConn : public SocketConn {
 public:
  std::future<bool> Queue(std::string text) override {
    std::lock_guard<std::mutex> g(mu_);
    sent_.push_back(std::move(text));
    std::promise<bool> p;
    p.set_value(true);
    return p.get_future();
  }
  bool Closed() const override { return false; }
  void Close() override {}
  // Pulls the percentage value out of each kept message, in order. The search text
  // `"percentage":"` is 14 characters long, so the value starts right after its opening quote and
  // runs to the next quote. For example, `{"data":{"percentage":"37.50"}}` gives "37.50". Every
  // message is assumed to carry that field.
  std::vector<std::string> Percentages() {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<std::string> out;
    for (const std::string& m : sent_) {
      auto at = m.find(R"("percentage":")") + 14;
      out.push_back(m.substr(at, m.find('"', at) - at));
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> sent_;
};

class ExportReporter : public ::testing::Test {
 protected:
  // Registering under "export" makes the reporter's messages reach conn_.
  void SetUp() override { parseSocketMessage(conn_, "export"); }
  // The separator is put back to "." so a test that switches it to "," does not change later
  // tests. The registry is emptied so conn_ is not left registered.
  void TearDown() override {
    tool::SetLocalDecimalSeparator(".");
    ForgetAllSockets();
  }
  std::shared_ptr<RecordingConn> conn_ = std::make_shared<RecordingConn>();
};

using workbook::ExportProgress;

// Runs the workbook reporter with the progress callback from ExportHooks(), so its reports go out
// on the export socket.
void ExportReport(ExportProgress& run, std::int64_t dataLen) {
  workbook::ExportReport(run, dataLen, ExportHooks().progress);
}

// Builds whole-percent texts from `from` to `to` inclusive, e.g. Steps(1, 3, ".") gives "1.00",
// "2.00", "3.00".
std::vector<std::string> Steps(int from, int to, const char* sep) {
  std::vector<std::string> v;
  for (int i = from; i <= to; ++i) v.push_back(std::to_string(i) + sep + "00");
  return v;
}

// The counter already stands at the last row (4999 of 5000), yet twenty reports rise one step at a
// time from 1.00 to 20.00. Then, because the phase is saved, one final 100.00 follows.
TEST_F(ExportReporter, RowsWrittenFasterThanTheReporterShowOneHundredthsThenTheSave) {
  ExportProgress run;
  run.exportSchedule = 4999;
  run.phase = ExportProgress::saved;
  ExportReport(run, 5000);
  std::vector<std::string> want = Steps(1, 20, ".");
  want.push_back("100.00");
  EXPECT_EQ(conn_->Percentages(), want);
}

// With the counter left at its default, the twenty reports all stay at zero. Both they and the
// final report use the separator set here.
TEST_F(ExportReporter, OneRowShowsTwentyZerosWithTheLoginsSeparator) {
  tool::SetLocalDecimalSeparator(",");
  ExportProgress run;
  run.phase = ExportProgress::saved;
  ExportReport(run, 1);
  std::vector<std::string> want(20, "0,00");
  want.push_back("100,00");
  EXPECT_EQ(conn_->Percentages(), want);
}

// The counter at 9999 of 20000 shows as 50.00. At 19999 it shows as 99.99 and not 100.00, because
// the phase is still unsaved.
TEST_F(ExportReporter, LargeRunsFollowTheCounterAndAFailedRunEndsBelowOneHundred) {
  ExportProgress run;
  run.exportSchedule = 9999;
  std::thread reporter([&run] { ExportReport(run, 20000); });
  // Waiting for two reports makes sure the reporter is already looping before the counter moves.
  ASSERT_TRUE(test::WaitFor([this] { return conn_->Percentages().size() >= 2; }));
  run.exportSchedule = 19999;  // every row written, the file not saved yet
  ASSERT_TRUE(test::WaitFor([this] { return conn_->Percentages().back() == "99.99"; }));
  // A failed phase ends the reporter without a 100.00 report, which is why join returns.
  run.phase = ExportProgress::failed;
  reporter.join();
  std::vector<std::string> seen = conn_->Percentages();
  EXPECT_EQ(seen.front(), "50.00");
  // Each report must be one of the two counter values; nothing in between and no 100.00.
  for (const std::string& p : seen) EXPECT_TRUE(p == "50.00" || p == "99.99") << p;
}

}  // namespace
}  // namespace veltora::view
