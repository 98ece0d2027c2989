// Storing a transaction and the digest lookup that precedes it, on a table of
// 0 and of 1,000,000 transactions: both must cost the same at either size.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "dataAccess/database/orm.h"
#include "dataAccess/database/records.h"

namespace {

using namespace veltora::database;

// One temporary database per row count. It is filled once and then shared by every benchmark that
// asks for that count, and the directory and its file are removed in the destructor.
struct Store {
  std::string dir;
  Db db{"bench"};
  std::string present;  // a stored digest
  // Counts the transactions the benchmark inserts, so each insert gets a fresh DetailNum and a
  // distinct digest such as BENCH1, BENCH2. Those rows stay, so the table grows a little across
  // runs.
  std::int64_t serial = 0;

  explicit Store(std::int64_t rows) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vt-bench-XXXXXX").string();
    // mkdtemp fills in the XXXXXX of tmpl in place and creates the directory, so each run gets its
    // own folder.
    dir = mkdtemp(tmpl.data());
    std::string path = dir + "/Veltora.dll";
    // Creates the file empty before Open is called on it.
    std::fclose(std::fopen(path.c_str(), "w"));
    check(db.Open(path).error);
    check(db.SyncTable(FillDetail::table()).error);
    // Rows shaped like stored transactions, written in one statement.
    check(db.Exec("WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < ?) "
                  "INSERT INTO fill_detail (account_id, account_name, dev_num, gun_num, detail_num, sale, liter, price, "
                  "fill_time, mode, start_way, stop_way, card_type, fill_duration_time, card_id, card_num, before_con, "
                  "after_con, pay_id, latitude, longitude, md5, data1, data2, data3, data4, notes, device_id, synchronize, "
                  "created_at, updated_at) "
                  "SELECT '1719740702123', 'admin', 1, 1 + x % 32, x / 32, 100.0, 12.5, 8.0, "
                  "printf('2024-%02d-%02d %02d:00:00', 1 + x % 12, 1 + x % 28, x % 24), 0, 1, 1, 0, 60, '', 0, 0, 0, 0, "
                  "0, 0, upper(hex(randomblob(32))), '', '', '', '', '', '100' || (x % 4), '', "
                  "'2024-06-30 09:45:02', '2024-06-30 09:45:02' FROM n",
                  {rows > 0 ? rows : std::int64_t{0}})
              .error);
    if (rows > 0) {
      // Takes the digest of a row near the middle (id 500000 of 1,000,000) as the one the hit
      // lookup searches for. It stays empty when rows is 0.
      auto r = db.Query("SELECT md5 FROM fill_detail WHERE id = ?", {rows / 2});
      check(r.error);
      present = AsText(r.value.rows.at(0).at(0));
    }
    // With rows = 0 the recursive CTE above still produced its base row x = 1, so that one row is
    // removed here to leave the table empty.
    if (rows == 0) check(db.Exec("DELETE FROM fill_detail").error);
  }
  ~Store() {
    (void)db.Close();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  // Turns a non-empty error text from the data layer into an exception, which aborts setup.
  static void check(const std::string& err) {
    if (!err.empty()) throw std::runtime_error(err);
  }
};

Store& storeWith(std::int64_t rows) {
  // The cache is static, so the costly fill runs once per row count in the process and each store
  // lives until exit.
  static std::map<std::int64_t, std::unique_ptr<Store>> stores;
  auto& s = stores[rows];
  if (!s) s = std::make_unique<Store>(rows);
  return *s;
}

void BM_InsertFillDetail(benchmark::State& state) {
  Store& s = storeWith(state.range(0));
  for (auto _ : state) {
    FillDetail d{.AccountId = "1719740702123", .AccountName = "admin", .DevNum = 1, .GunNum = 7,
                 .DetailNum = ++s.serial, .Sale = 100, .Liter = 12.5, .Price = 8, .FillTime = "2024-06-30 17:45:02",
                 .Md5 = "BENCH" + std::to_string(s.serial), .DeviceId = "1001"};
    Status st = s.db.Insert(d);
    if (!st.ok()) state.SkipWithError(st.error.c_str());
  }
}
BENCHMARK(BM_InsertFillDetail)->Arg(0)->Arg(1000000)->Unit(benchmark::kMicrosecond);

void BM_Md5Lookup(benchmark::State& state) {
  Store& s = storeWith(state.range(0));
  // The empty table has no stored digest, so 64 'A's are searched and this case measures a miss at
  // size 0.
  const std::string digest = s.present.empty() ? std::string(64, 'A') : s.present;
  for (auto _ : state) {
    Result<bool> r = s.db.Exists(FillDetail{.Md5 = digest});
    if (!r.ok()) state.SkipWithError(r.error.c_str());
    benchmark::DoNotOptimize(r.value);
  }
}
BENCHMARK(BM_Md5Lookup)->Arg(0)->Arg(1000000)->Unit(benchmark::kMicrosecond);

void BM_Md5LookupAbsent(benchmark::State& state) {
  Store& s = storeWith(state.range(0));
  // 64 characters, the length of the stored upper-case hex digests (hex of 32 random bytes),
  // searched at both sizes.
  const std::string digest(64, 'F');
  for (auto _ : state) {
    Result<bool> r = s.db.Exists(FillDetail{.Md5 = digest});
    if (!r.ok()) state.SkipWithError(r.error.c_str());
    benchmark::DoNotOptimize(r.value);
  }
}
BENCHMARK(BM_Md5LookupAbsent)->Arg(0)->Arg(1000000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
