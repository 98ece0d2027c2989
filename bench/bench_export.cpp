// The workbook export of 60,000 transactions (the most one export takes)
// against a bare program that writes the same cells with the same library,
// measured in the same run; and the export's peak memory above the idle
// process. Counters: service_s and bare_s (seconds per export), ratio
// (service / the faster bare form), peak_mb (peak resident memory during the
// first export above the resident memory of the process before it).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <xlsxwriter.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/view/api.h"
#include "app/view/gunInfoQuery.h"
#include "app/view/workbook/workbook.h"
#include "dataAccess/database/database.h"
#include "util/log/log.h"

namespace {

using namespace veltora;
using Clock = std::chrono::steady_clock;

// Row count of the seeded table. The bare program's SUM ranges F3:F60002 and G3:G60002 match it,
// because the data starts at Excel row 3.
constexpr std::int64_t kRows = 60000;

struct Store {
  std::string dir;
  std::vector<std::vector<workbook::ExcelCell>> cells;  // what the bare program writes

  // Builds the service's master database in a fresh directory and seeds it. Here x runs from 0 to
  // kRows − 1, giving exactly 60,000 rows over 32 guns with one fill time every 95 s.
  Store() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vt-bench-export-XXXXXX").string();
    dir = mkdtemp(tmpl.data());
    std::filesystem::create_directories(dir + "/out");
    log::detail::SetErrorFile(dir + "/err.log");
    database::detail::SetPathsForTest(dir + "/Veltora.dll", dir + "/backup");
    database::MasterDbInit();
    check(database::MasterDb()
              .Exec("WITH RECURSIVE n(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM n WHERE x < ? - 1) "
                    "INSERT INTO fill_detail (account_id, account_name, dev_num, gun_num, detail_num, sale, liter, price, "
                    "fill_time, mode, start_way, stop_way, card_type, fill_duration_time, card_id, card_num, before_con, "
                    "after_con, pay_id, latitude, longitude, md5, data1, data2, data3, data4, notes, device_id, "
                    "synchronize, created_at, updated_at) "
                    "SELECT '1719740702123', 'admin', 1, 1 + x % 32, x / 32, 50 + x % 700 / 10.0, 7 + x % 90 / 10.0, 7.26, "
                    "datetime(1609459200 + x * 95, 'unixepoch'), 1 + x % 2, 1 + x % 3, 1 + x % 14, x % 3, 60, "
                    "CASE WHEN x % 2 = 0 THEN '00000000' ELSE 'A1B2C3D4' END, x % 500, 100, 50, 0, 22.543, 114.057, "
                    "upper(hex(randomblob(32))), '', '', '', '', '', '2024000' || (x % 4), '', "
                    "datetime(1609459200 + x * 95, 'unixepoch'), datetime(1609459200 + x * 95, 'unixepoch') FROM n",
                    {kRows})
              .error);
  }
  // After the memory of the first export is measured: the bare program's
  // cells are held in memory, which would hide the export's own growth.
  void prepareBare() {
    // Runs once; later calls reuse the cells already built.
    if (!cells.empty()) return;
    auto t0 = Clock::now();
    // The read, map and cell steps follow the export's own path, newest first. Each step is timed
    // separately and printed to standard error.
    auto rows = database::MasterDb().Find<database::FillDetail>(database::Cond().OrderBy("fill_time DESC"));
    check(rows.error);
    auto t1 = Clock::now();
    std::vector<view::ExcelRowMap> maps;
    for (auto& r : rows.value) maps.push_back(view::detailCoverToMapForExcel(r).map);
    auto t2 = Clock::now();
    for (std::size_t i = 0; i < rows.value.size(); ++i)
      cells.push_back(workbook::ExportRowCells(workbook::ExportKind::detail, maps[i], static_cast<std::int64_t>(i)));
    auto t3 = Clock::now();
    fprintf(stderr, "find %.3f map %.3f cells %.3f\n", std::chrono::duration<double>(t1 - t0).count(), std::chrono::duration<double>(t2 - t1).count(), std::chrono::duration<double>(t3 - t2).count());
  }
  ~Store() {
    // Resets the data layer's test paths before the directory is deleted; errors from the deletion
    // are ignored.
    database::detail::ResetForTest();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  static void check(const std::string& err) {
    if (!err.empty()) throw std::runtime_error(err);
  }
  void clearOut() {
    std::error_code ec;
    // Empties the output folder so each run can count what the export saved; removal errors are
    // ignored.
    for (const auto& e : std::filesystem::directory_iterator(dir + "/out", ec)) std::filesystem::remove(e.path(), ec);
  }
};

Store& store() {
  // Built on first use and kept until exit, so the seeding cost is paid once for all iterations.
  static auto s = std::make_unique<Store>();
  return *s;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The bare program: the same cells, one format per column kind, the same
// title, header and sums.
double Bare(const Store& s, bool constantMemory) {
  // The timed span covers creating the workbook, writing every cell and saving in workbook_close.
  auto t0 = Clock::now();
  lxw_workbook_options opt{};
  // constant_memory makes libxlsxwriter flush each finished row to a temporary file instead of
  // holding the whole sheet; the benchmark times both forms.
  opt.constant_memory = constantMemory ? LXW_TRUE : LXW_FALSE;
  std::string file = s.dir + "/out/bare.xlsx";
  lxw_workbook* wb = workbook_new_opt(file.c_str(), &opt);
  lxw_worksheet* ws = workbook_add_worksheet(wb, "Sheet1");
  lxw_format* number = workbook_add_format(wb);
  lxw_format* text = workbook_add_format(wb);
  format_set_num_format(number, "0.000");
  format_set_num_format_index(text, 49);
  // Row 0 holds the title merged over columns 0 to 17 and row 1 the 18 header cells; data rows
  // start at row 2.
  worksheet_merge_range(ws, 0, 0, 0, 17, " -      FillDetailRecord", text);
  for (lxw_col_t c = 0; c < 18; ++c) worksheet_write_string(ws, 1, c, "header", text);
  double sale = 0;
  double liter = 0;
  for (std::size_t r = 0; r < s.cells.size(); ++r) {
    const auto& row = s.cells[r];
    for (std::size_t c = 0; c < row.size(); ++c) {
      auto rr = static_cast<lxw_row_t>(r + 2);
      auto cc = static_cast<lxw_col_t>(c);
      if (row[c].kind == workbook::ExcelCell::numeric) worksheet_write_number(ws, rr, cc, row[c].number, number);
      else if (row[c].kind == workbook::ExcelCell::textual) worksheet_write_string(ws, rr, cc, row[c].text.c_str(), text);
      else worksheet_write_blank(ws, rr, cc, text);
    }
    // Columns 5 and 6 (F and G) are summed here so the formula cells carry a stored result.
    sale += row[5].number;
    liter += row[6].number;
  }
  // Index size + 3 leaves one empty row after the data. With 60,000 rows the data ends at index
  // 60001, index 60002 is blank and the sums go on 60003.
  auto last = static_cast<lxw_row_t>(s.cells.size() + 3);
  worksheet_write_formula_num(ws, last, 5, "SUM(F3:F60002)", number, sale);
  worksheet_write_formula_num(ws, last, 6, "SUM(G3:G60002)", number, liter);
  if (workbook_close(wb) != LXW_NO_ERROR) throw std::runtime_error("bare save failed");
  return Seconds(Clock::now() - t0);
}

double Service(const Store& s) {
  // Times one full export through RunExport into the out folder. Whether it succeeded is judged by
  // the caller, which counts the saved files.
  workbook::ExportReceive req{"detail", s.dir + "/out", "", "2"};
  auto t0 = Clock::now();
  workbook::RunExport(req, {}, view::ExportHooks());
  return Seconds(Clock::now() - t0);
}

// Returns the kB number of the /proc/self/status line that starts with field. For "VmRSS:   81234
// kB" it gives 81234, since stol skips the blanks and stops at " kB". Returns 0 when no line
// matches.
long StatusKb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
  return 0;
}

void BM_Export60000Details(benchmark::State& state) {
  Store& s = store();
  double service = 0;
  double bare = 0;
  double bareDefault = 0;
  double peakMb = 0;
  {
    // Peak resident memory from here on: the kernel resets it on "5".
    s.clearOut();
    std::ofstream("/proc/self/clear_refs") << "5";
    // Resident memory before the export. VmHWM read afterwards is the peak since the reset, so
    // their difference divided by 1024 is the export's growth in MB.
    long idle = StatusKb("VmRSS:");
    Service(s);
    peakMb = (StatusKb("VmHWM:") - idle) / 1024.0;
    // Built only after the peak is read, so the cells it holds do not count toward peak_mb.
    s.prepareBare();
  }
  for (auto _ : state) {
    s.clearOut();
    // Both bare forms write bare.xlsx, the second replacing the first. The folder is then emptied
    // so the service's save is the only file.
    bare += Bare(s, true);
    bareDefault += Bare(s, false);
    s.clearOut();
    service += Service(s);
    // Exactly one file must be in the folder after the export; otherwise the run is reported as
    // failed.
    if (std::distance(std::filesystem::directory_iterator(s.dir + "/out"), {}) != 1) {
      state.SkipWithError("the export saved no workbook");
      return;
    }
  }
  double n = static_cast<double>(state.iterations());
  state.counters["service_s"] = service / n;
  state.counters["bare_s"] = bare / n;
  state.counters["bare_default_s"] = bareDefault / n;
  // The ratio of summed times equals the ratio of mean times, since all three sums cover the same
  // n. The faster bare form is the reference.
  state.counters["ratio"] = service / std::min(bare, bareDefault);
  state.counters["peak_mb"] = peakMb;
}
// Three fixed iterations, each running one service export and two bare exports.
BENCHMARK(BM_Export60000Details)->Unit(benchmark::kSecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
