// The card operation list at 1,000,000 card_log rows: the first page with its
// count, and a page filtered by card id, each through the area's handler in
// the process and as the bare SQL of the same page (the same two statements
// on a connection of its own, every column of every row read), taken in
// turn in the same run. The summary gives the medians and their ratio.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/view/route.h"
#include "dataAccess/database/database.h"
#include "util/log/log.h"

namespace {

using namespace veltora;

constexpr std::int64_t kRows = 1000000;

struct Store {
  std::string dir;
  view::Router router;

  Store() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vt-bench-card-XXXXXX").string();
    dir = mkdtemp(tmpl.data());
    log::detail::SetErrorFile(dir + "/err.log");
    database::detail::SetPathsForTest(dir + "/Veltora.dll", dir + "/backup");
    database::MasterDbInit();
    // One card operation a minute, 2000 cards in turn, one in five an
    // operation of the list, the rest recharges.
    auto st = database::MasterDb().Exec(
        "WITH RECURSIVE n(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM n WHERE x < ? - 1) "
        "INSERT INTO card_log (account_id, account_name, operate_station, log_type, card_num, card_id, card_type, "
        "card_holder, data1, data2, data3, data4, data5, data6, data7, data8, data9, notes, synchronize, created_at, "
        "updated_at) SELECT '1719740702123', 'admin', '12345', CASE x % 5 WHEN 0 THEN 'sell' ELSE 'recharge' END, "
        "1 + x % 2000, printf('%08X', 1 + x % 2000), '1', 'Holder', CASE x % 5 WHEN 0 THEN '{\"card_holder\":\"H\"}' "
        "ELSE '10.000' END, '1.000', '11.000', 'success', '3', '', '', '', '', '', '', "
        "datetime(1609459200 + x * 60, 'unixepoch'), datetime(1609459200 + x * 60, 'unixepoch') FROM n",
        {kRows});
    if (!st.ok()) throw std::runtime_error(st.error);
    view::RegisterCardRoutes(router);
  }
  ~Store() {
    database::detail::ResetForTest();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::string list(const std::string& body) {
    auto m = router.Find("/webapi/v1/card/get_card_list");
    view::Context c(m->id, body);
    (*m->handler)(c);
    return c.reply().body;
  }
};

Store& store() {
  static auto s = std::make_unique<Store>();
  return *s;
}

constexpr const char* kColumns =
    "SELECT \"id\", \"account_id\", \"account_name\", \"operate_station\", \"log_type\", \"card_num\", \"card_id\", "
    "\"card_type\", \"card_holder\", \"data1\", \"data2\", \"data3\", \"data4\", \"data5\", \"data6\", \"data7\", "
    "\"data8\", \"data9\", \"notes\", \"synchronize\", \"created_at\", \"updated_at\", \"deleted_at\" FROM \"card_log\"";
constexpr const char* kGroup =
    " WHERE \"deleted_at\" IS NULL AND \"log_type\" IN ('sell', 'delete', 'reissue', 'update', 'init')";

class BareSql {
 public:
  explicit BareSql(const std::string& file) {
    if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) throw std::runtime_error("open");
  }
  ~BareSql() {
    for (auto& [sql, st] : stmts_) sqlite3_finalize(st);
    sqlite3_close(db_);
  }
  std::int64_t page(const std::string& where, const std::vector<std::string>& args) {
    std::int64_t sum = 0;
    sqlite3_stmt* st = prepare(std::string(kColumns) + where + " ORDER BY created_at DESC LIMIT 20 OFFSET 0");
    bind(st, args);
    while (sqlite3_step(st) == SQLITE_ROW)
      for (int c = 0; c < sqlite3_column_count(st); ++c) sum += sqlite3_column_bytes(st, c);
    sqlite3_reset(st);
    st = prepare("SELECT COUNT(*) FROM \"card_log\"" + where);
    bind(st, args);
    if (sqlite3_step(st) == SQLITE_ROW) sum += sqlite3_column_int64(st, 0);
    sqlite3_reset(st);
    return sum;
  }

 private:
  sqlite3_stmt* prepare(const std::string& sql) {
    auto& st = stmts_[sql];
    if (st == nullptr && sqlite3_prepare_v3(db_, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK)
      throw std::runtime_error(sqlite3_errmsg(db_));
    return st;
  }
  static void bind(sqlite3_stmt* st, const std::vector<std::string>& args) {
    int i = 1;
    for (const std::string& a : args) sqlite3_bind_text(st, i++, a.c_str(), static_cast<int>(a.size()), SQLITE_STATIC);
  }
  sqlite3* db_ = nullptr;
  std::map<std::string, sqlite3_stmt*> stmts_;
};

struct Medians {
  double bare = 0;
  double handler = 0;
};
std::map<std::string, Medians>& medians() {
  static std::map<std::string, Medians> m;
  return m;
}

template <class F>
double msOf(F&& once) {
  auto t0 = std::chrono::steady_clock::now();
  once();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

void comparePage(benchmark::State& state, const char* name, const std::string& body, const std::string& count,
                 const std::string& where, const std::vector<std::string>& args) {
  Store& s = store();
  BareSql sql(s.dir + "/Veltora.dll");
  if (std::string r = s.list(body); r.find("\"count\":" + count + ",") == std::string::npos) {
    state.SkipWithError(("unexpected reply: " + r.substr(0, 200)).c_str());
    return;
  }
  std::vector<double> bare, in;
  int turn = 0;
  for (auto _ : state) {
    for (int k = 0; k < 2; ++k) {
      if ((turn + k) % 2 == 0) bare.push_back(msOf([&] { benchmark::DoNotOptimize(sql.page(where, args)); }));
      else in.push_back(msOf([&] { benchmark::DoNotOptimize(s.list(body)); }));
    }
    ++turn;
  }
  Medians m{median(bare), median(in)};
  medians()[name] = m;
  state.counters["bare_ms"] = m.bare;
  state.counters["handler_ms"] = m.handler;
}

void BM_FirstPage(benchmark::State& state) {
  comparePage(state, "first page", R"({"page":"1","limit":"20"})", std::to_string(kRows / 5), kGroup, {});
}
// Card 000001F5 (500 sales) and every id that holds it (the filter is a LIKE).
void BM_CardIdPage(benchmark::State& state) {
  comparePage(state, "card id", R"({"page":"1","limit":"20","select":{"card_id":"000001F5"}})", "500",
              std::string(kGroup) + " AND \"card_id\" LIKE ? ESCAPE '\\'", {"%000001F5%"});
}
BENCHMARK(BM_FirstPage)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();
BENCHMARK(BM_CardIdPage)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\nMedians per request, 1,000,000 card_log rows:\n");
  for (const auto& [what, m] : medians())
    std::printf("%-12s bare SQL %.4f ms, handler %.4f ms (%.2fx, at most 5x: %s)\n", what.c_str(), m.bare, m.handler,
                m.handler / m.bare, m.handler / m.bare <= 5 ? "met" : "NOT MET");
  return 0;
}
