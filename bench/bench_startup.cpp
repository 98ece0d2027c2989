// Start-up at 0, 1,000,000 and 3,000,000 stored transactions (with their day,
// month, shift and overall totals, and as many card operations over 20,000
// cards): the real service started in a temporary program folder over both
// files, timed from its start until the API answers, beside the bare anchor,
// a small program built here that opens both files the way the service does
// and exits. The two are taken in turn in the same run; the summary gives the
// medians and their ratio. Goal: at most 2x the anchor, and under 100 ms at
// 1M and 3M.
//
// The stores are made once (a few minutes for 3M) and kept under
// VELTORA_BENCH_DATA (default: bench-data in the build folder). Build it in
// Release: scripts/bench bench_startup. Arguments: the row counts to run.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sqlite3.h>

#include "client/client.h"
#include "dataAccess/database/database.h"
#include "harness/harness.h"
#include "harness/sqlite.h"
#include "util/log/log.h"

namespace {

using namespace std::chrono_literals;
using namespace veltora;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 31;

std::string dataDir() {
  const char* d = std::getenv("VELTORA_BENCH_DATA");
  return d != nullptr && *d != '\0' ? d : VELTORA_BENCH_DATA_DIR;
}

std::string backupOf(const test::Station& s) { return s.driveD() + "/Program Files/PordaneServiceBackup/Veltora.dll"; }

bool answers(const test::Station& s) { return test::Post(s.apiPorts()[0], "/webapi/v1/user/get_user", "{}").status == 200; }

// The same request on a plain blocking socket, for the timed starts: the test
// client sets up an I/O context of its own for every try, which costs about
// as much as the answer itself and would be counted as the service's.
bool probe(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(static_cast<std::uint16_t>(port));
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string request = "POST /webapi/v1/user/get_user HTTP/1.1\r\nHost: localhost:" + std::to_string(port) +
                              "\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
            ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
  // The whole answer: its head, then as many body bytes as it names.
  std::string answer;
  std::size_t want = std::string::npos;
  char buf[4096];
  while (ok && answer.size() < want) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
    const std::size_t head = answer.find("\r\n\r\n");
    if (want == std::string::npos && head != std::string::npos) {
      const std::size_t length = answer.find("Content-Length: ");
      want = head + 4 + (length < head ? std::strtoul(answer.c_str() + length + 16, nullptr, 10) : 0);
    }
  }
  ::close(fd);
  return ok && answer.size() >= want && answer.compare(0, 12, "HTTP/1.1 200") == 0;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void check(bool ok, const std::string& what) {
  if (ok) return;
  std::fprintf(stderr, "bench_startup: %s\n", what.c_str());
  std::exit(1);
}

// One transaction every 95 s over 32 guns from 2021-01-01 on, the totals the
// storage keeps for them, and one card operation a minute over 20,000 cards.
std::string fillSql(long rows) {
  const std::string n = std::to_string(rows);
  return "PRAGMA cache_size = -262144; BEGIN;"
         "WITH RECURSIVE n(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM n WHERE x < " + n + " - 1) "
         "INSERT INTO fill_detail (account_id, account_name, dev_num, gun_num, detail_num, sale, liter, price, "
         "fill_time, mode, start_way, stop_way, card_type, fill_duration_time, card_id, card_num, before_con, after_con, "
         "pay_id, latitude, longitude, md5, data1, data2, data3, data4, notes, device_id, synchronize, created_at, "
         "updated_at) SELECT '1719740702123', 'admin', 1, 1 + x % 32, x / 32, 50 + x % 700 / 10.0, 7 + x % 90 / 10.0, "
         "7.26, datetime(1609459200 + x * 95, 'unixepoch'), x % 3, 1, 1, 0, 60, 'A1B2C3D4', x % 500, 100, 50, 0, 22.543, "
         "114.057, upper(hex(randomblob(32))), '', '', '', '', '', '4660', '', datetime(1609459200 + x * 95, "
         "'unixepoch'), datetime(1609459200 + x * 95, 'unixepoch') FROM n;"
         "INSERT INTO fill_total (account_id, account_name, dev_num, gun_num, index_num, sale, liter, fill_num, "
         "data_time, data_type, device_id, created_at, updated_at) SELECT '', '', 1, gun_num, ROW_NUMBER() OVER "
         "(PARTITION BY gun_num, k ORDER BY p), SUM(sale), SUM(liter), COUNT(*), p, k, '4660', MAX(created_at), "
         "MAX(created_at) FROM (SELECT gun_num, sale, liter, created_at, 1 AS k, substr(fill_time, 1, 10) AS p FROM "
         "fill_detail UNION ALL SELECT gun_num, sale, liter, created_at, 2, substr(fill_time, 1, 7) FROM fill_detail "
         "UNION ALL SELECT gun_num, sale, liter, created_at, 3, '' FROM fill_detail UNION ALL SELECT gun_num, sale, "
         "liter, created_at, 4, '' FROM fill_detail) GROUP BY gun_num, k, p;"
         "WITH RECURSIVE n(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM n WHERE x < " + n + " - 1) "
         "INSERT INTO card_log (account_id, account_name, operate_station, log_type, card_num, card_id, card_type, "
         "card_holder, data1, data2, data3, data4, data5, data6, data7, data8, data9, notes, synchronize, created_at, "
         "updated_at) SELECT '171974070200' || (x % 4), 'op', '12345', CASE WHEN x < 20000 THEN 'sell' "
         "WHEN x % 25 = 0 THEN 'update' WHEN x % 20 = 0 THEN 'remote_recharge' ELSE 'recharge' END, 1 + x % 20000, "
         "printf('%08X', 305419896 + (x % 20000) * 40503), CASE WHEN x % 10 < 7 THEN '1' ELSE '2' END, "
         "'Holder ' || (x % 20000), '10.000', '1.000', '11.000', CASE WHEN x % 50 = 1 THEN 'wait' ELSE 'success' END, "
         "'3', '', '', '', '', '', '', datetime(1609459200 + x * 60, 'unixepoch'), datetime(1609459200 + x * 60, "
         "'unixepoch') FROM n; COMMIT;";
}

bool waitAnswer(const test::Station& s, std::chrono::milliseconds deadline) {
  return test::WaitFor([&s] { return answers(s); }, deadline);
}

// The master of a store of `rows` transactions, made once: the service makes
// the schema, the rows go in without the indexes, and a second start of the
// service makes the indexes as it does after an upgrade.
std::string store(long rows) {
  const std::string dir = dataDir() + "/startup-" + std::to_string(rows);
  const std::string file = dir + "/Veltora.dll";
  if (fs::exists(dir + "/done")) return file;
  std::printf("making the store of %ld rows in %s ...\n", rows, dir.c_str());
  std::fflush(stdout);
  fs::create_directories(dir);
  test::Station s;
  s.start();
  check(waitAnswer(s, 60s), "the first start did not answer: " + s.err());
  s.stop();
  const std::string master = s.file("Veltora.dll");
  if (rows > 0) {
    for (const auto& r : test::sqlite::Select(master, "SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_%'"))
      check(test::sqlite::Exec(master, "DROP INDEX \"" + r[0] + "\""), "drop index");
    std::string err;
    check(test::sqlite::Exec(master, fillSql(rows), &err), "fill: " + err);
    s.start();
    check(waitAnswer(s, 60min), "the indexing start did not answer: " + s.err());
    s.stop();
  }
  fs::copy_file(master, file, fs::copy_options::overwrite_existing);
  test::WriteFile(dir + "/done", "");
  return file;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// From the fork of the child until the API answers (polled every 50 us), as
// the anchor is timed from its fork: the station's own preparation of the
// child (its environment, a free port for the diagnostics) is not the
// service's.
double serviceStart(test::Station& s) {
  s.start();
  const auto t0 = s.forkedAt();
  while (!probe(s.apiPorts()[0])) {
    if (!s.running() || Clock::now() - t0 > 120s) check(false, "the service did not answer: " + s.err());
    std::this_thread::sleep_for(50us);
  }
  const double took = ms(Clock::now() - t0);
  s.stop();
  return took;
}

// From the fork until the anchor has opened both files and exited.
double bareOpen(const std::string& master, const std::string& backup) {
  const char* program = VELTORA_BARE_OPEN;
  const auto t0 = Clock::now();
  pid_t pid = test::Spawn([&] {
    ::execl(program, program, master.c_str(), backup.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  });
  int status = 0;
  ::waitpid(pid, &status, 0);
  const double took = ms(Clock::now() - t0);
  check(WIFEXITED(status) && WEXITSTATUS(status) == 0, "the anchor failed");
  return took;
}

// The anchor's work in this process.
double bareOpenHere(const std::string& master, const std::string& backup) {
  const auto t0 = Clock::now();
  for (const std::string& file : {master, backup}) {
    sqlite3* db = nullptr;
    bool ok = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK;
    for (const char* sql : {"PRAGMA busy_timeout = 5000", "PRAGMA locking_mode = NORMAL", "PRAGMA synchronous = NORMAL",
                            "SELECT COUNT(*) FROM sqlite_master"})
      ok = ok && sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    check(ok, "bare open of " + file);
  }
  return ms(Clock::now() - t0);
}

// The store's start in this process, on the station's two files.
double storeStartHere() {
  const auto t0 = Clock::now();
  database::Init();
  const double took = ms(Clock::now() - t0);
  check(database::MasterDb().IsOpen() && database::SecondaryDb().IsOpen(), "the store did not open both files");
  database::detail::ResetForTest();
  return took;
}

// The medians of `a` and `b` over kRounds rounds, taken in turn and in
// alternating order, so the load of a shared machine falls on both alike.
template <class A, class B>
std::pair<double, double> inTurn(A&& a, B&& b) {
  std::vector<double> as, bs;
  for (int round = 0; round < kRounds; ++round) {
    if (round % 2 == 0) {
      as.push_back(a());
      bs.push_back(b());
    } else {
      bs.push_back(b());
      as.push_back(a());
    }
  }
  return {median(as), median(bs)};
}

struct Figures {
  long rows;
  double service, bare, store, bareHere;
};

Figures run(long rows) {
  const std::string made = store(rows);
  test::Station s;
  const std::string backup = backupOf(s);
  fs::create_directories(fs::path(backup).parent_path());
  fs::copy_file(made, s.file("Veltora.dll"));
  fs::copy_file(made, backup);
  ::sync();  // the copies' writing is over before anything is timed
  // Twice untimed: the files are in the page cache for both.
  for (int i = 0; i < 2; ++i) {
    (void)serviceStart(s);
    (void)bareOpen(s.file("Veltora.dll"), backup);
  }
  const std::string master = s.file("Veltora.dll");
  auto [service, bare] = inTurn([&] { return serviceStart(s); }, [&] { return bareOpen(master, backup); });
  log::detail::SetErrorFile(s.file("err-here.log"));
  database::detail::SetPathsForTest(master, fs::path(backup).parent_path().string());
  (void)storeStartHere();
  auto [store, bareHere] = inTurn([&] { return storeStartHere(); }, [&] { return bareOpenHere(master, backup); });
  database::detail::SetPathsForTest("", "");
  return {rows, service, bare, store, bareHere};
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<long> counts;
  for (int i = 1; i < argc; ++i) counts.push_back(std::atol(argv[i]));
  if (counts.empty()) counts = {0, 1000000, 3000000};
  std::vector<Figures> all;
  for (long rows : counts) all.push_back(run(rows));
  std::printf("\nStart-up until the API answers, medians of %d starts each, taken in turn with the anchor:\n", kRounds);
  for (const Figures& f : all) {
    const double ratio = f.service / f.bare;
    const bool met = ratio <= 2.0 && (f.rows < 1000000 || f.service < 100.0);
    std::printf("%9ld rows  service %7.1f ms  bare open of both files %6.1f ms  ratio %.2fx  (%s)\n", f.rows, f.service,
                f.bare, ratio, met ? "met" : "NOT MET");
  }
  std::printf("\nThe store's start in this process, medians of %d each, taken in turn with the same bare open:\n", kRounds);
  for (const Figures& f : all)
    std::printf("%9ld rows  store %7.2f ms  bare open of both files %6.2f ms  ratio %.2fx\n", f.rows, f.store,
                f.bareHere, f.store / f.bareHere);
  return 0;
}
