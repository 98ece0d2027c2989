// The list pages at a full station's size: every card list with each filter
// of the card area at 1,000,000 card_log rows over 20,000 cards, and the
// transaction and totals lists without a filter (their count covers every
// row) at 1,000,000 transactions. Each page with its count is taken through
// the area's handler in the process, and as its bare SQL: the very statements
// the handler ran, recorded once and replayed with the same values on a
// connection of its own, every column of every row read. The two are taken
// in turn, so the load of a shared machine falls on both alike. The very
// first call, which also fills what the area keeps between requests (the
// card ids and holders of the ledger), is shown apart, and the recording is
// of the second.
//
// Goal: every first card page with its count under 100 ms (the median of 25
// requests), the transaction lists' p99 of 200 requests under 100 ms, the
// handler close to its bare SQL. The recharge totals are shown for reference.
// Build it in Release: scripts/bench bench_lists; an argument keeps the cases
// whose list and filter contain it ("recharge_list state").
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/view/route.h"
#include "dataAccess/database/database.h"
#include "util/log/log.h"

namespace {

using namespace veltora;
using Clock = std::chrono::steady_clock;


void check(const std::string& err) {
  if (!err.empty()) throw std::runtime_error(err);
}

// One card operation a minute from 2021-01-01 on over 20,000 cards: the sale
// of each card first, then changes, remote recharges and recharges; one card
// in use per card number. One transaction every 95 s over 32 guns with the
// totals of each day and month.
struct Store {
  std::string dir;
  view::Router router;

  Store() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vt-bench-lists-XXXXXX").string();
    dir = mkdtemp(tmpl.data());
    log::detail::SetErrorFile(dir + "/err.log");
    database::detail::SetBackgroundCheckForTest(false);
    database::detail::SetPathsForTest(dir + "/Veltora.dll", dir + "/backup");
    database::MasterDbInit();
    database::Db& db = database::MasterDb();
    check(db.Exec("PRAGMA cache_size = -262144").error);  // the indexes are kept as the rows go in
    check(db.Exec("BEGIN").error);
    check(db.Exec(
                "WITH RECURSIVE n(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM n WHERE x < 999999) "
                "INSERT INTO card_log (account_id, account_name, operate_station, log_type, card_num, card_id, card_type, "
                "card_holder, data1, data2, data3, data4, data5, data6, data7, data8, data9, notes, synchronize, "
                "created_at, updated_at) SELECT '171974070200' || (x % 4), 'op', '12345', CASE WHEN x < 20000 THEN "
                "'sell' WHEN x % 25 = 0 THEN 'update' WHEN x % 20 = 0 THEN 'remote_recharge' ELSE 'recharge' END, "
                "1 + x % 20000, printf('%08X', 305419896 + (x % 20000) * 40503), CASE WHEN x % 10 < 7 THEN '1' ELSE '2' "
                "END, 'Holder ' || (x % 20000), '10.000', '1.000', '11.000', CASE WHEN x % 50 = 1 THEN 'wait' ELSE "
                "'success' END, '3', '', '', '', '', '', '', datetime(1609459200 + x * 60, 'unixepoch'), "
                "datetime(1609459200 + x * 60, 'unixepoch') FROM n")
              .error);
    check(db.Exec("WITH RECURSIVE n(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM n WHERE x < 19999) "
                  "INSERT INTO card_info (status, card_id, card_money, card_num, card_status, card_type, card_holder, "
                  "data3, created_at, updated_at) SELECT CASE WHEN x % 40 = 0 THEN 'lose' WHEN x % 97 = 0 THEN 'delete' "
                  "ELSE 'normal' END, printf('%08X', 305419896 + x * 40503), '100.000', 1 + x, 0, 1 + x % 2, "
                  "'Holder ' || x, '2', datetime(1609459200 + x * 60, 'unixepoch'), "
                  "datetime(1609459200 + x * 60, 'unixepoch') FROM n")
              .error);
    check(db.Exec(
                "WITH RECURSIVE n(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM n WHERE x < 999999) "
                "INSERT INTO fill_detail (account_id, account_name, dev_num, gun_num, detail_num, sale, liter, price, "
                "fill_time, mode, start_way, stop_way, card_type, fill_duration_time, card_id, card_num, before_con, "
                "after_con, pay_id, latitude, longitude, md5, data1, data2, data3, data4, notes, device_id, "
                "synchronize, created_at, updated_at) SELECT '1719740702123', 'admin', 1, 1 + x % 32, x / 32, "
                "50 + x % 700 / 10.0, 7 + x % 90 / 10.0, 7.26, datetime(1609459200 + x * 95, 'unixepoch'), x % 3, 1, 1, "
                "0, 60, 'A1B2C3D4', x % 500, 100, 50, 0, 22.543, 114.057, upper(hex(randomblob(32))), '', '', '', '', "
                "'', '4660', '', datetime(1609459200 + x * 95, 'unixepoch'), datetime(1609459200 + x * 95, "
                "'unixepoch') FROM n")
              .error);
    check(db.Exec("INSERT INTO fill_total (gun_num, index_num, sale, liter, fill_num, data_time, data_type, device_id, "
                  "created_at, updated_at) SELECT gun_num, ROW_NUMBER() OVER (PARTITION BY gun_num, k ORDER BY p), "
                  "SUM(sale), SUM(liter), COUNT(*), p, k, '4660', MAX(created_at), MAX(created_at) FROM (SELECT "
                  "gun_num, sale, liter, created_at, 1 AS k, substr(fill_time, 1, 10) AS p FROM fill_detail UNION ALL "
                  "SELECT gun_num, sale, liter, created_at, 2, substr(fill_time, 1, 7) FROM fill_detail) "
                  "GROUP BY gun_num, k, p")
              .error);
    check(db.Exec("COMMIT").error);
    check(db.Exec("PRAGMA cache_size = -2000").error);
    view::RegisterCardRoutes(router);
    view::RegisterDeviceDataRoutes(router);
  }
  ~Store() {
    database::detail::ResetForTest();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::string call(const std::string& path, const std::string& body) {
    auto m = router.Find(path);
    if (!m) throw std::runtime_error("no route " + path);
    view::Context c(m->id, body);
    (*m->handler)(c);
    return c.reply().body;
  }
};

// The statements of one handler call, as the data layer ran them.
struct Recorded {
  std::string sql;
  std::vector<database::Value> args;
};
std::mutex gRecordMu;
std::vector<Recorded>* gRecording = nullptr;
void record(std::string_view sql, const std::vector<database::Value>& args) {
  std::lock_guard l(gRecordMu);
  if (gRecording != nullptr) gRecording->push_back({std::string(sql), args});
}

class BareSql {
 public:
  explicit BareSql(const std::string& file) {
    if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) throw std::runtime_error("open");
  }
  ~BareSql() {
    for (auto& [sql, st] : stmts_) sqlite3_finalize(st);
    sqlite3_close(db_);
  }
  std::int64_t run(const std::vector<Recorded>& statements) {
    std::int64_t sum = 0;
    for (const Recorded& r : statements) {
      sqlite3_stmt* st = prepare(r.sql);
      for (std::size_t i = 0; i < r.args.size(); ++i) bind(st, static_cast<int>(i + 1), r.args[i]);
      while (sqlite3_step(st) == SQLITE_ROW)
        for (int c = 0; c < sqlite3_column_count(st); ++c) {
          switch (sqlite3_column_type(st, c)) {
            case SQLITE_INTEGER: sum += sqlite3_column_int64(st, c); break;
            case SQLITE_FLOAT: sum += static_cast<std::int64_t>(sqlite3_column_double(st, c)); break;
            case SQLITE_TEXT: sum += sqlite3_column_bytes(st, c) + (sqlite3_column_text(st, c) != nullptr); break;
            default: break;
          }
        }
      sqlite3_reset(st);
      sqlite3_clear_bindings(st);
    }
    return sum;
  }

 private:
  sqlite3_stmt* prepare(const std::string& sql) {
    auto& st = stmts_[sql];
    if (st == nullptr && sqlite3_prepare_v3(db_, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK)
      throw std::runtime_error(sqlite3_errmsg(db_));
    return st;
  }
  static void bind(sqlite3_stmt* st, int i, const database::Value& v) {
    if (auto* n = std::get_if<std::int64_t>(&v)) sqlite3_bind_int64(st, i, *n);
    else if (auto* d = std::get_if<double>(&v)) sqlite3_bind_double(st, i, *d);
    else if (auto* s = std::get_if<std::string>(&v)) sqlite3_bind_text(st, i, s->data(), static_cast<int>(s->size()), SQLITE_TRANSIENT);
    else sqlite3_bind_null(st, i);
  }
  sqlite3* db_ = nullptr;
  std::map<std::string, sqlite3_stmt*> stmts_;
};

struct Case {
  const char* list;
  const char* filter;
  std::string path;
  std::string body;
  int rounds = 25;
  bool byP99 = false;  // the goal holds for the p99, else for the median
};

struct Figures {
  double first, handler, handlerP99, bare;
  std::string count;
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
double at(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

std::string countOf(const std::string& reply) {
  auto p = reply.find("\"count\":");
  if (p == std::string::npos) return "?";
  auto e = reply.find_first_of(",}", p);
  return reply.substr(p + 8, e - p - 8);
}

Figures measure(Store& s, BareSql& bare, const Case& c) {
  // The first call fills what the area keeps between requests; the SQL of
  // the second is the steady state's.
  const auto cold = Clock::now();
  (void)s.call(c.path, c.body);
  const double first = ms(Clock::now() - cold);
  std::vector<Recorded> statements;
  {
    std::lock_guard l(gRecordMu);
    gRecording = &statements;
  }
  const std::string reply = s.call(c.path, c.body);
  {
    std::lock_guard l(gRecordMu);
    gRecording = nullptr;
  }
  std::vector<double> handler, sql;
  for (int round = 0; round < c.rounds; ++round) {
    for (int k = 0; k < 2; ++k) {
      const auto t0 = Clock::now();
      if ((round + k) % 2 == 0) {
        (void)s.call(c.path, c.body);
        handler.push_back(ms(Clock::now() - t0));
      } else {
        (void)bare.run(statements);
        sql.push_back(ms(Clock::now() - t0));
      }
    }
  }
  return {first, at(handler, 0.5), at(handler, 0.99), at(sql, 0.5), countOf(reply)};
}

std::vector<Case> cases() {
  const std::string page = R"({"page":"1","limit":"20","select":)";
  struct Filter {
    const char* name;
    const char* select;
  };
  const Filter history[] = {
      {"none", "{}"},
      {"account", R"({"account_id":"1719740702001"})"},
      {"card id, whole", R"({"card_id":"152EFB96"})"},
      {"card id, part", R"({"card_id":"8BD"})"},
      {"card number", R"({"card_num":"501"})"},
      {"one day", R"({"start_time":"2022-03-01 00:00:00","end_time":"2022-03-01 23:59:59"})"},
      {"one year", R"({"start_time":"2022-01-01 00:00:00","end_time":"2022-12-31 23:59:59"})"},
      {"card type", R"({"card_type":"2"})"},
      {"holder, whole", R"({"cardholder":"Holder 1234"})"},
      {"holder, part", R"({"cardholder":"der 12"})"},
      {"state wait", R"({"status":"wait"})"},
      {"state success", R"({"status":"success"})"},
  };
  std::vector<Case> out;
  for (const char* list : {"get_card_list", "get_card_recharge_list", "get_card_realtime_list"})
    for (const Filter& f : history)
      out.push_back({list, f.name, std::string("/webapi/v1/card/") + list, page + f.select + "}"});
  out.push_back({"get_card_recharge_total", "none", "/webapi/v1/card/get_card_recharge_total", R"({"select":{}})"});
  out.push_back({"get_card_recharge_total", "card id, whole", "/webapi/v1/card/get_card_recharge_total",
                 R"({"select":{"card_id":"152EFB96"}})"});
  out.push_back({"get_fill_detail_list", "none", "/webapi/v1/device_data/get_fill_detail_list", page + "{}}", 200, true});
  out.push_back({"get_fill_total_list", "none", "/webapi/v1/device_data/get_fill_total_list", page + "{}}", 200, true});
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  // An argument keeps the cases whose list and filter contain it.
  const std::string only = argc > 1 ? argv[1] : "";
  std::printf("making the store ...\n");
  std::fflush(stdout);
  auto store = std::make_unique<Store>();
  BareSql bare(store->dir + "/Veltora.dll");
  database::detail::SetStatementHookForTest(record);
  std::printf("\n%-24s %-16s %8s %10s %12s %12s %12s %7s\n", "list", "filter", "count", "first ms", "median ms",
              "p99 ms", "bare SQL ms", "ratio");
  for (const Case& c : cases()) {
    if (!only.empty() && (std::string(c.list) + " " + c.filter).find(only) == std::string::npos) continue;
    Figures f = measure(*store, bare, c);
    const bool totals = std::string(c.list) == "get_card_recharge_total";
    const double goal = c.byP99 ? f.handlerP99 : f.handler;
    std::printf("%-24s %-16s %8s %10.3f %12.3f %12.3f %12.3f %6.2fx %s\n", c.list, c.filter, f.count.c_str(), f.first,
                f.handler, f.handlerP99, f.bare, f.handler / f.bare, totals ? "" : goal < 100 ? "met" : "NOT MET");
    std::fflush(stdout);
  }
  return 0;
}
