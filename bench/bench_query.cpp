// The transaction list at 1,000,000 stored transactions (three years of a busy
// station, 32 guns), answered through the area's handler: the first page with
// no filter (its count covers every row) and a page of one gun and one month.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "app/view/route.h"
#include "dataAccess/database/database.h"
#include "util/log/log.h"

namespace {

using namespace veltora;

constexpr std::int64_t kRows = 1000000;

struct Station {
  std::string dir;
  view::Router router;

  Station() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vt-bench-query-XXXXXX").string();
    dir = mkdtemp(tmpl.data());
    log::detail::SetErrorFile(dir + "/err.log");
    database::detail::SetPathsForTest(dir + "/Veltora.dll", dir + "/backup");
    database::MasterDbInit();
    // One transaction every 95 s from 2021-01-01 on, guns in turn, with the
    // indexes of the real schema already in place. No ANALYZE: the service
    // never runs it.
    check(database::MasterDb()
              .Exec("WITH RECURSIVE n(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM n WHERE x < ? - 1) "
                    "INSERT INTO fill_detail (account_id, account_name, dev_num, gun_num, detail_num, sale, liter, price, "
                    "fill_time, mode, start_way, stop_way, card_type, fill_duration_time, card_id, card_num, before_con, "
                    "after_con, pay_id, latitude, longitude, md5, data1, data2, data3, data4, notes, device_id, "
                    "synchronize, created_at, updated_at) "
                    "SELECT '1719740702123', 'admin', 1, 1 + x % 32, x / 32, 50 + x % 700 / 10.0, 7 + x % 90 / 10.0, 7.26, "
                    "datetime(1609459200 + x * 95, 'unixepoch'), x % 3, 1, 1, 0, 60, 'A1B2C3D4', x % 500, 100, 50, 0, "
                    "22.543, 114.057, upper(hex(randomblob(32))), '', '', '', '', '', '2024000' || (x % 4), '', "
                    "datetime(1609459200 + x * 95, 'unixepoch'), datetime(1609459200 + x * 95, 'unixepoch') FROM n",
                    {kRows})
              .error);
    view::RegisterDeviceDataRoutes(router);
  }
  ~Station() {
    database::detail::ResetForTest();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  static void check(const std::string& err) {
    if (!err.empty()) throw std::runtime_error(err);
  }

  std::string list(const std::string& body) {
    auto m = router.Find("/webapi/v1/device_data/get_fill_detail_list");
    view::Context c(m->id, body);
    (*m->handler)(c);
    return c.reply().body;
  }
};

Station& station() {
  static auto s = std::make_unique<Station>();
  return *s;
}

void run(benchmark::State& state, const std::string& body, const std::string& wantCount) {
  Station& s = station();
  std::string reply = s.list(body);
  if (reply.find("\"count\":" + wantCount + ",") == std::string::npos) {
    state.SkipWithError(("unexpected reply: " + reply.substr(0, 200)).c_str());
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(s.list(body));
}

void BM_FirstPageNoFilter(benchmark::State& state) {
  run(state, R"({"page":"1","limit":"20","select":{}})", std::to_string(kRows));
}
BENCHMARK(BM_FirstPageNoFilter)->Unit(benchmark::kMillisecond);

// Gun 5 in March 2023 (some 880 rows).
void BM_GunMonthPage(benchmark::State& state) {
  station();
  auto n = database::MasterDb().Query(
      "SELECT COUNT(*) FROM fill_detail WHERE gun_num = 5 AND fill_time BETWEEN '2023-03-01 00:00:00' AND "
      "'2023-03-31 23:59:59'");
  run(state,
      R"({"page":"1","limit":"20","select":{"gun_num":"5","start_data_time":"2023-03-01 00:00:00",)"
      R"("end_data_time":"2023-03-31 23:59:59"}})",
      n.ok() ? std::to_string(database::AsInt(n.value.rows.at(0).at(0))) : "?");
}
BENCHMARK(BM_GunMonthPage)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
