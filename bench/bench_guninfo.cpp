// Storing one transaction with its four totals in both database files, with 0
// and with 1,000,000 transactions already stored: the cost must not grow with
// the store. Each store includes the fixed 5 ms pause before each of the eight
// total checks.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "app/guninfo/guninfo.h"
#include "dataAccess/database/database.h"

namespace {

using namespace veltora;

void check(const std::string& err) {
  if (!err.empty()) throw std::runtime_error(err);
}

// Rows shaped like stored transactions of 32 guns on four boards, and the day,
// month, shift and overall totals such a history leaves.
void fill(database::Db& db, std::int64_t rows) {
  check(db.Exec("WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < ?) "
                "INSERT INTO fill_detail (account_id, account_name, dev_num, gun_num, detail_num, sale, liter, price, "
                "fill_time, mode, start_way, stop_way, card_type, fill_duration_time, card_id, card_num, before_con, "
                "after_con, pay_id, latitude, longitude, md5, data1, data2, data3, data4, notes, device_id, "
                "synchronize, created_at, updated_at) "
                "SELECT '1001', 'admin', 1, 1 + x % 32, x / 32, 100.0, 12.5, 8.0, "
                "printf('20%02d-%02d-%02d 10:00:00', 20 + x % 5, 1 + x % 12, 1 + x % 28), 1, 1, 1, 0, 60, '', 0, "
                "0, 0, 0, 0, 0, upper(hex(randomblob(32))), '', '', '', '', '', '100' || (x % 4), '', "
                "'2024-06-30 09:45:02', '2024-06-30 09:45:02' FROM n",
                {rows})
            .error);
  // One totals row per 30 transactions, e.g. 33,333 rows for 1,000,000. They are spread over 32
  // guns, years 2020 to 2024 and data_type 1 to 3, with index_num rising by one every 128 rows.
  check(db.Exec("WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < ?) "
                "INSERT INTO fill_total (account_id, account_name, dev_num, gun_num, index_num, sale, liter, "
                "fill_num, data_time, data_type, data1, data2, data3, data4, notes, device_id, created_at, "
                "updated_at) "
                "SELECT '1001', 'admin', 1, 1 + x % 32, 1 + x / 128, 100.0, 12.5, 10, "
                "printf('20%02d-%02d-%02d', 20 + x % 5, 1 + x % 12, 1 + x % 28), 1 + x % 3, '', '', '', '', '', "
                "'100' || (x % 4), '2024-06-30 09:45:02', '2024-06-30 09:45:02' FROM n",
                {rows / 30})
            .error);
}

struct Store {
  std::string dir;
  std::uint32_t serial = 0;

  explicit Store(std::int64_t rows) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vt-bench-gun-XXXXXX").string();
    dir = mkdtemp(tmpl.data());
    database::detail::SetPathsForTest(dir + "/Veltora.dll", dir + "/backup");
    // Paths are set before Init so both database files are created in the temporary folder.
    database::Init();
    // The CTE's base SELECT 1 would still add one row when rows is 0, so the fill runs only for a
    // positive count.
    if (rows > 0) {
      fill(database::MasterDb(), rows);
      fill(database::SecondaryDb(), rows);
    }
    // The gun side starts after the fill. The logged-in user id 1001 is the same as the account_id
    // of the seeded rows.
    guninfo::Init();
    guninfo::logInUserId.store("1001");
    guninfo::logInUser.store("admin");
    guninfo::gunDetailCoverCount[6] = 1;
  }
  // Stops the gun side before the database is reset, then removes the folder and ignores any
  // errors.
  ~Store() {
    guninfo::StopForTest();
    database::detail::ResetForTest();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

guninfo::GunDetailDefine transaction(std::uint32_t n) {
  guninfo::GunDetailDefine d;
  // Index carries the serial, so each stored transaction differs from the one before it.
  d.Index = n;
  d.DevNum = 7;
  d.DevId = 7;
  d.Sale = 100;
  d.Litre = 12.5;
  d.Price = 8;
  d.FillTime = "2024-06-30 17:45:02";
  d.Mode = 1;
  d.BoardID = "1002";
  return d;
}

void BM_StoreTransactionWithTotals(benchmark::State& state) {
  // A fresh station is built for each argument rather than cached. Each size is built, measured
  // over 40 fixed iterations and torn down before the next.
  Store s(state.range(0));
  for (auto _ : state) {
    // A failed store marks the run as errored, but the loop keeps going.
    if (!guninfo::storeDetail(transaction(++s.serial))) state.SkipWithError("store failed");
  }
}
BENCHMARK(BM_StoreTransactionWithTotals)->Arg(0)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(40);

}  // namespace

BENCHMARK_MAIN();
