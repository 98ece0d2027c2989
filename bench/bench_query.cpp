// The transaction list at 1,000,000 stored transactions (three years of a busy
// station, 32 guns): the first page with no filter (its count covers every
// row) and a page of one gun and one month. Each is measured three ways in
// the same run: through the real HTTP server on loopback with one kept-alive
// client, through the area's handler inside the process, and as the bare SQL
// of the same page (the same two statements on a connection of its own, every
// column of every row read). The summary gives the medians and their ratios.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/view/route.h"
#include "app/view/server.h"
#include "dataAccess/database/database.h"
#include "util/log/log.h"

namespace {

using namespace veltora;
namespace net = boost::asio;
namespace http = boost::beast::http;

constexpr std::int64_t kRows = 1000000;

const std::string kFirstPage = R"({"page":"1","limit":"20","select":{}})";
// Gun 5 in March 2023 (some 880 rows).
const std::string kGunMonth =
    R"({"page":"1","limit":"20","select":{"gun_num":"5","start_data_time":"2023-03-01 00:00:00",)"
    R"("end_data_time":"2023-03-31 23:59:59"}})";

void check(const std::string& err) {
  if (!err.empty()) throw std::runtime_error(err);
}

struct Station {
  std::string dir;
  view::Router router;
  std::unique_ptr<view::Server> server;
  std::thread serving;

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
    view::Router served;
    view::RegisterDeviceDataRoutes(served);
    server = std::make_unique<view::Server>(std::move(served));
    std::string err;
    bool inUse = false;
    if (!server->Listen(0, err, inUse)) throw std::runtime_error(err);
    serving = std::thread([this] {
      std::string e;
      server->Serve(e);
    });
  }
  ~Station() {
    server->Stop();
    serving.join();
    database::detail::ResetForTest();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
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

// One kept-alive connection, as the front end holds it.
class Client {
 public:
  explicit Client(int port) : socket_(ioc_) {
    net::ip::tcp::endpoint ep(net::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port));
    socket_.connect(ep);
    socket_.set_option(net::ip::tcp::no_delay(true));
  }
  std::string post(const std::string& body, const char* op = "get_fill_detail_list") {
    http::request<http::string_body> req{http::verb::post, std::string("/webapi/v1/device_data/") + op, 11};
    req.set(http::field::host, "127.0.0.1");
    req.set(http::field::content_type, "application/json");
    req.keep_alive(true);
    req.body() = body;
    req.prepare_payload();
    http::write(socket_, req);
    http::response<http::string_body> res;
    http::read(socket_, buffer_, res);
    return std::move(res.body());
  }

 private:
  net::io_context ioc_;
  net::ip::tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
};

// The same two statements the list runs, on a connection of its own.
class BareSql {
 public:
  explicit BareSql(const std::string& file) {
    if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) throw std::runtime_error("open");
  }
  ~BareSql() {
    for (auto& [sql, st] : stmts_) sqlite3_finalize(st);
    sqlite3_close(db_);
  }
  // Every column of every row of the page, then the count; a checksum of both.
  std::int64_t page(const char* where, const std::vector<std::string>& args, std::int64_t limit) {
    std::int64_t sum = 0;
    std::string pageSql = std::string(kColumns) + where + " ORDER BY fill_time DESC LIMIT ? OFFSET ?";
    sqlite3_stmt* st = prepare(pageSql);
    int i = bind(st, args);
    sqlite3_bind_int64(st, i++, limit);
    sqlite3_bind_int64(st, i, 0);
    while (sqlite3_step(st) == SQLITE_ROW) {
      int n = sqlite3_column_count(st);
      for (int c = 0; c < n; ++c) {
        switch (sqlite3_column_type(st, c)) {
          case SQLITE_INTEGER: sum += sqlite3_column_int64(st, c); break;
          case SQLITE_FLOAT: sum += static_cast<std::int64_t>(sqlite3_column_double(st, c)); break;
          case SQLITE_TEXT: sum += sqlite3_column_bytes(st, c) + (sqlite3_column_text(st, c) != nullptr); break;
          default: break;
        }
      }
    }
    sqlite3_reset(st);
    st = prepare(std::string("SELECT COUNT(*) FROM \"fill_detail\"") + where);
    bind(st, args);
    if (sqlite3_step(st) == SQLITE_ROW) sum += sqlite3_column_int64(st, 0);
    sqlite3_reset(st);
    return sum;
  }

 private:
  static constexpr const char* kColumns =
      "SELECT \"id\", \"account_id\", \"account_name\", \"dev_num\", \"gun_num\", \"detail_num\", \"sale\", \"liter\", "
      "\"price\", \"fill_time\", \"mode\", \"start_way\", \"stop_way\", \"card_type\", \"fill_duration_time\", \"card_id\", "
      "\"card_num\", \"before_con\", \"after_con\", \"pay_id\", \"latitude\", \"longitude\", \"md5\", \"data1\", \"data2\", "
      "\"data3\", \"data4\", \"notes\", \"device_id\", \"synchronize\", \"created_at\", \"updated_at\", \"deleted_at\" "
      "FROM \"fill_detail\"";
  sqlite3_stmt* prepare(const std::string& sql) {
    auto& st = stmts_[sql];
    if (st == nullptr && sqlite3_prepare_v3(db_, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK)
      throw std::runtime_error(sqlite3_errmsg(db_));
    return st;
  }
  static int bind(sqlite3_stmt* st, const std::vector<std::string>& args) {
    int i = 1;
    for (const std::string& a : args) sqlite3_bind_text(st, i++, a.c_str(), static_cast<int>(a.size()), SQLITE_STATIC);
    return i;
  }
  sqlite3* db_ = nullptr;
  std::map<std::string, sqlite3_stmt*> stmts_;
};

// As the data layer writes it: the unary plus keeps the planner from
// searching the deleted_at index for a term nearly every row passes.
constexpr const char* kNotDeleted = " WHERE (+\"deleted_at\" IS NULL OR +\"deleted_at\" = '0001-01-01 00:00:00')";

struct Medians {
  double bare = 0;
  double http = 0;
  double inProcess = 0;
};

// The medians of each page, for the summary.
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

std::string gunMonthCount() {
  station();  // the store first: an unset handle would open the program folder's file
  auto n = database::MasterDb().Query(
      "SELECT COUNT(*) FROM fill_detail WHERE gun_num = 5 AND fill_time BETWEEN '2023-03-01 00:00:00' AND "
      "'2023-03-31 23:59:59'");
  return n.ok() ? std::to_string(database::AsInt(n.value.rows.at(0).at(0))) : "?";
}

// The three ways of one page, taken in turn within every iteration (in a
// rotating order), so that the load of a shared machine falls on all three
// alike. The time of an iteration is the sum of the three.
void comparePage(benchmark::State& state, const char* name, const std::string& body, const std::string& count,
                 const std::string& where, const std::vector<std::string>& args) {
  Station& s = station();
  Client client(s.server->Port());
  BareSql sql(s.dir + "/Veltora.dll");
  for (const std::string& reply : {client.post(body), s.list(body)}) {
    if (reply.find("\"count\":" + count + ",") == std::string::npos) {
      state.SkipWithError(("unexpected reply: " + reply.substr(0, 200)).c_str());
      return;
    }
  }
  std::vector<double> bare, http, in;
  int turn = 0;
  for (auto _ : state) {
    for (int k = 0; k < 3; ++k) {
      switch ((turn + k) % 3) {
        case 0: bare.push_back(msOf([&] { benchmark::DoNotOptimize(sql.page(where.c_str(), args, 20)); })); break;
        case 1: http.push_back(msOf([&] { benchmark::DoNotOptimize(client.post(body)); })); break;
        default: in.push_back(msOf([&] { benchmark::DoNotOptimize(s.list(body)); })); break;
      }
    }
    ++turn;
  }
  Medians m{median(bare), median(http), median(in)};
  medians()[name] = m;
  state.counters["bare_ms"] = m.bare;
  state.counters["http_ms"] = m.http;
  state.counters["in_process_ms"] = m.inProcess;
}

const std::string kGunMonthWhere = std::string(kNotDeleted) + " AND \"gun_num\" = ? AND (\"fill_time\" >= ? AND \"fill_time\" <= ?)";
const std::vector<std::string> kGunMonthArgs = {"5", "2023-03-01 00:00:00", "2023-03-31 23:59:59"};

void BM_FirstPage(benchmark::State& state) {
  comparePage(state, "first page", kFirstPage, std::to_string(kRows), kNotDeleted, {});
}
void BM_GunMonthPage(benchmark::State& state) {
  comparePage(state, "gun + month", kGunMonth, gunMonthCount(), kGunMonthWhere, kGunMonthArgs);
}
BENCHMARK(BM_FirstPage)->Unit(benchmark::kMillisecond)->MinTime(5)->UseRealTime();
BENCHMARK(BM_GunMonthPage)->Unit(benchmark::kMillisecond)->MinTime(5)->UseRealTime();

// The transport alone: a request of the same area that reads nothing.
double gFloorMs = 0;
void BM_HttpFloor(benchmark::State& state) {
  Client client(station().server->Port());
  std::vector<double> ms;
  for (auto _ : state) ms.push_back(msOf([&] { benchmark::DoNotOptimize(client.post(R"({"type":"backups"})", "local_recovery_data")); }));
  gFloorMs = median(ms);
  state.counters["http_ms"] = gFloorMs;
}
BENCHMARK(BM_HttpFloor)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();

void summary(const char* what, double limit) {
  auto it = medians().find(what);
  if (it == medians().end()) return;
  const Medians& m = it->second;
  std::printf("%-12s bare SQL %.4f ms, HTTP %.4f ms (%.2fx, at most %.1fx: %s), in process %.4f ms (%.2fx)\n", what,
              m.bare, m.http, m.http / m.bare, limit, m.http / m.bare <= limit ? "met" : "NOT MET", m.inProcess,
              m.inProcess / m.bare);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\nMedians per request, 1,000,000 rows, one client:\n");
  summary("first page", 1.2);
  summary("gun + month", 3.0);
  if (gFloorMs > 0) std::printf("HTTP floor   %.4f ms (a request of the area that reads nothing)\n", gFloorMs);
  return 0;
}
