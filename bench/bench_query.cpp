// The transaction list at 1,000,000 stored transactions (three years of a busy
// station, 32 guns): the first page with no filter (its count covers every
// row) and a page of one gun and one month. Each is measured three ways in
// the same run: through the real HTTP server on loopback with one kept-alive
// client, through the area's handler inside the process, and as the bare SQL
// of the same page (the same two statements on a connection of its own, every
// column of every row read). The summary gives the medians and their ratios.
//
// Then the load of many requests, with wrk (Debian's package) on loopback at 1
// and 8 kept-alive connections: the gun list of 32 guns against a bare Beast
// server, built here, that answers the same bytes on as many threads; the gun
// + month page against its bare SQL on one connection of its own (at 8, eight
// threads sharing that one connection, as the service shares its own). The
// service and its anchor take turns, three rounds each, and the medians are
// compared.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bare_http.h"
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
    // 32 configured guns; the display row comes with the first list.
    check(database::MasterDb()
              .Exec("WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 32) "
                    "INSERT INTO sys_info (account_id, account_name, type, data, oil_type, color, liquid_num, "
                    "liquid_name, data1, data2, data3, data4, notes, synchronize, created_at, updated_at) "
                    "SELECT '1719740702123', 'admin', 'gun_cfg', x, '92#', 'red', '', '', 1719740700 + x, '', '', '', "
                    "'', '', datetime('now'), datetime('now') FROM n")
              .error);
    view::RegisterDeviceDataRoutes(router);
    view::Router served;
    view::RegisterGunConfigRoutes(served);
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
    return request(std::string("/webapi/v1/device_data/") + op, body).body();
  }
  http::response<http::string_body> request(const std::string& target, const std::string& body) {
    http::request<http::string_body> req{http::verb::post, target, 11};
    req.set(http::field::host, "127.0.0.1");
    req.set(http::field::content_type, "application/json");
    req.keep_alive(true);
    req.body() = body;
    req.prepare_payload();
    http::write(socket_, req);
    http::response<http::string_body> res;
    http::read(socket_, buffer_, res);
    return res;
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

// The transport alone: a request of the same area that reads nothing, beside
// the bare Beast server answering the same reply, and answering the gun +
// month page's reply (what the page costs on the wire), in turn.
struct Floor {
  double service = 0;
  double bare = 0;
  double barePage = 0;
};
Floor gFloor;
void BM_HttpFloor(benchmark::State& state) {
  Client client(station().server->Port());
  const std::string nothing = R"({"type":"backups"})";
  bench::BareHttp bare(client.request("/webapi/v1/device_data/local_recovery_data", nothing));
  bench::BareHttp barePage(client.request("/webapi/v1/device_data/get_fill_detail_list", kGunMonth));
  Client toBare(bare.port());
  Client toBarePage(barePage.port());
  std::vector<double> ms, bareMs, pageMs;
  int turn = 0;
  for (auto _ : state) {
    for (int k = 0; k < 3; ++k) {
      switch ((turn + k) % 3) {
        case 0: ms.push_back(msOf([&] { benchmark::DoNotOptimize(client.post(nothing, "local_recovery_data")); })); break;
        case 1: bareMs.push_back(msOf([&] { benchmark::DoNotOptimize(toBare.post(nothing, "local_recovery_data")); })); break;
        default: pageMs.push_back(msOf([&] { benchmark::DoNotOptimize(toBarePage.post(kGunMonth)); })); break;
      }
    }
    ++turn;
  }
  gFloor = {median(ms), median(bareMs), median(pageMs)};
  state.counters["http_ms"] = gFloor.service;
  state.counters["bare_ms"] = gFloor.bare;
  state.counters["bare_page_ms"] = gFloor.barePage;
}
BENCHMARK(BM_HttpFloor)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();

// ---- Load at 1 and 8 connections.

const std::string kGunList = "/webapi/v1/sys/get_gun_list";
const std::string kDetailList = "/webapi/v1/device_data/get_fill_detail_list";

struct Load {
  double rps = 0;
  double p99ms = 0;
  double meanMs = 0;
};

double latencyMs(const std::string& number, const std::string& unit) {
  double v = std::stod(number);
  if (unit == "us") return v / 1000;
  if (unit == "s") return v * 1000;
  return v;
}

// wrk posting `body` to `target` for `seconds` on `connections` connections.
Load wrk(int port, const std::string& target, const std::string& body, int connections, int seconds) {
  const std::string script =
      (std::filesystem::temp_directory_path() / ("vt-bench-wrk-" + std::to_string(getpid()) + ".lua")).string();
  {
    std::FILE* f = std::fopen(script.c_str(), "w");
    if (f == nullptr) throw std::runtime_error("cannot write the wrk script");
    std::fprintf(f, "wrk.method = \"POST\"\nwrk.body = [[%s]]\nwrk.headers[\"Content-Type\"] = \"application/json\"\n",
                 body.c_str());
    std::fclose(f);
  }
  const int threads = connections < 2 ? 1 : 2;
  std::string cmd = "wrk -t" + std::to_string(threads) + " -c" + std::to_string(connections) + " -d" +
                    std::to_string(seconds) + "s --latency -s " + script + " http://127.0.0.1:" + std::to_string(port) +
                    target + " 2>&1";
  std::FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) throw std::runtime_error("cannot run wrk");
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  const int status = pclose(p);
  std::remove(script.c_str());
  if (status != 0) throw std::runtime_error("wrk failed (is the wrk package installed?): " + out);
  Load l;
  std::smatch m;
  static const std::regex rps(R"(Requests/sec:\s+([0-9.]+))");
  static const std::regex p99(R"(\n\s+99%\s+([0-9.]+)(us|ms|s)\b)");
  static const std::regex mean(R"(Latency\s+([0-9.]+)(us|ms|s)\b)");
  static const std::regex errors(R"(Non-2xx or 3xx responses|Socket errors)");
  if (std::regex_search(out, errors)) throw std::runtime_error("wrk saw failed requests: " + out);
  if (std::regex_search(out, m, rps)) l.rps = std::stod(m[1]);
  if (std::regex_search(out, m, p99)) l.p99ms = latencyMs(m[1], m[2]);
  if (std::regex_search(out, m, mean)) l.meanMs = latencyMs(m[1], m[2]);
  return l;
}

Load medianOf(std::vector<Load> v) {
  std::vector<double> rps, p99, mean;
  for (const Load& l : v) {
    rps.push_back(l.rps);
    p99.push_back(l.p99ms);
    mean.push_back(l.meanMs);
  }
  return {median(rps), median(p99), median(mean)};
}

struct LoadFigure {
  std::string what;
  int connections = 0;
  Load service;
  Load anchor;
  std::string anchorName;
};
std::vector<LoadFigure>& loadFigures() {
  static std::vector<LoadFigure> f;
  return f;
}

constexpr int kRounds = 3;
constexpr int kRoundSeconds = 3;

void BM_GunListLoad(benchmark::State& state) {
  const int connections = static_cast<int>(state.range(0));
  Station& s = station();
  Client client(s.server->Port());
  http::response<http::string_body> reply = client.request(kGunList, "{}");
  if (reply.body().find("\"GunNum\":\"32\"") == std::string::npos) {
    state.SkipWithError(("unexpected gun list: " + reply.body().substr(0, 200)).c_str());
    return;
  }
  bench::BareHttp bare(reply);
  std::vector<Load> service, anchor;
  for (auto _ : state) {
    for (int r = 0; r < kRounds; ++r) {
      service.push_back(wrk(s.server->Port(), kGunList, "{}", connections, kRoundSeconds));
      anchor.push_back(wrk(bare.port(), kGunList, "{}", connections, kRoundSeconds));
    }
  }
  LoadFigure f{"gun list", connections, medianOf(service), medianOf(anchor), "bare Beast"};
  state.counters["service_rps"] = f.service.rps;
  state.counters["service_p99_ms"] = f.service.p99ms;
  state.counters["bare_rps"] = f.anchor.rps;
  state.counters["bare_p99_ms"] = f.anchor.p99ms;
  loadFigures().push_back(f);
}
BENCHMARK(BM_GunListLoad)->Arg(1)->Arg(8)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The bare SQL of the gun + month page for `seconds` on `threads` threads that
// share one connection, as pages per second and the mean time of one page.
Load bareSqlLoad(int threads, int seconds) {
  Station& s = station();
  BareSql sql(s.dir + "/Veltora.dll");
  std::mutex one;  // the one connection, as the service's
  std::atomic<long> pages{0};
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&] {
      while (std::chrono::steady_clock::now() < end) {
        std::lock_guard<std::mutex> g(one);
        benchmark::DoNotOptimize(sql.page(kGunMonthWhere.c_str(), kGunMonthArgs, 20));
        ++pages;
      }
    });
  for (auto& w : workers) w.join();
  Load l;
  l.rps = static_cast<double>(pages.load()) / seconds;
  l.meanMs = threads * 1000.0 / l.rps;
  return l;
}

void BM_GunMonthLoad(benchmark::State& state) {
  const int connections = static_cast<int>(state.range(0));
  Station& s = station();
  const std::string count = gunMonthCount();
  Client client(s.server->Port());
  if (client.post(kGunMonth).find("\"count\":" + count + ",") == std::string::npos) {
    state.SkipWithError("unexpected gun + month page");
    return;
  }
  std::vector<Load> service, anchor;
  for (auto _ : state) {
    for (int r = 0; r < kRounds; ++r) {
      service.push_back(wrk(s.server->Port(), kDetailList, kGunMonth, connections, kRoundSeconds));
      anchor.push_back(bareSqlLoad(connections, kRoundSeconds));
    }
  }
  LoadFigure f{"gun + month", connections, medianOf(service), medianOf(anchor), "bare SQL"};
  state.counters["service_rps"] = f.service.rps;
  state.counters["service_p99_ms"] = f.service.p99ms;
  state.counters["bare_pages_per_s"] = f.anchor.rps;
  loadFigures().push_back(f);
}
BENCHMARK(BM_GunMonthLoad)->Arg(1)->Arg(8)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void loadSummary() {
  if (loadFigures().empty()) return;
  std::printf("\nLoad, medians of %d rounds of %d s each, service and anchor in turn:\n", kRounds, kRoundSeconds);
  for (const LoadFigure& f : loadFigures()) {
    std::printf("%-12s %d conn: service %8.0f req/s (mean %.3f ms, p99 %.3f ms); %s %8.0f /s", f.what.c_str(),
                f.connections, f.service.rps, f.service.meanMs, f.service.p99ms, f.anchorName.c_str(), f.anchor.rps);
    if (f.anchor.p99ms > 0) std::printf(" (p99 %.3f ms)", f.anchor.p99ms);
    std::printf("; service/anchor %.2f\n", f.service.rps / f.anchor.rps);
  }
}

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
  if (gFloor.service > 0)
    std::printf("HTTP floor   %.4f ms (a request of the area that reads nothing); bare Beast %.4f ms (%.2fx), "
                "bare Beast with the gun + month reply %.4f ms\n",
                gFloor.service, gFloor.bare, gFloor.service / gFloor.bare, gFloor.barePage);
  loadSummary();
  return 0;
}
