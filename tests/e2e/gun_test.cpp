// The gun manager in the real service against the simulated box and boards:
// guns coming on line, going offline, the bus credits, and every transaction
// reaching both database files once with its totals.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "client/client.h"
#include "client/sign.h"
#include "harness/harness.h"
#include "harness/sqlite.h"
#include "sim/box_sim.h"
#include "sim/gun_board.h"

namespace veltora {
namespace {

using namespace std::chrono_literals;
using sim::BoxSim;
using sim::Bytes;
using Row = std::map<std::string, std::string>;

// Board timestamp of a Shanghai wall time: the text read as UTC.
std::uint32_t boardTime(int y, int mo, int d, int h, int mi, int s) {
  std::tm t{};
  // tm_year counts from 1900 and tm_mon from 0, so June 2024 becomes 124 and 5; the other fields
  // are not normalised here, so out-of-range values are left for timegm to roll over.
  t.tm_year = y - 1900, t.tm_mon = mo - 1, t.tm_mday = d, t.tm_hour = h, t.tm_min = mi, t.tm_sec = s;
  // timegm reads the fields as UTC with no local zone or daylight shift. That is why
  // boardTime(2024, 6, 30, 17, 45, 2) comes back in the stored rows as the text "2024-06-30
  // 17:45:02" unchanged.
  return static_cast<std::uint32_t>(timegm(&t));
}

// Rows by column name; none when the statement fails.
std::vector<Row> query(const std::string& file, const std::string& sql) {
  test::sqlite::Result r = test::sqlite::Query(file, sql, "");
  std::vector<Row> rows;
  // A failing statement gives no rows, the same as an empty result, so count() reports 0 and
  // stored() keeps waiting rather than failing at once.
  if (!r.ok()) return rows;
  for (const auto& values : r.rows) {
    Row& row = rows.emplace_back();
    // Each value is filed under the column name at the same index, as the text the harness
    // returns, so callers compare strings such as "50.25" or "10".
    for (size_t c = 0; c < values.size(); ++c) row[r.columns[c]] = values[c];
  }
  return rows;
}

// Bytes 2 and 3 form a big-endian 16-bit number. The price read {0x01, 0x04, 0x00, 0x08, ...}
// gives 8, and a frame with 0x00, 0x96 there gives 150. Only the low 16 bits of a transaction
// index fit.
int number(const sim::Received& r) { return (r.bytes[2] << 8) | r.bytes[3]; }

// A station whose database exists and enables the given guns.
class Forecourt : public ::testing::Test {
 protected:
  // The master file lives in the station's own folder, while the backup sits at a fixed path under
  // the station's D drive. Every check below reads both.
  std::string master() const { return station_.file("Veltora.dll"); }
  std::string backup() const { return station_.driveD() + "/Program Files/PordaneServiceBackup/Veltora.dll"; }
  std::vector<std::string> both() const { return {master(), backup()}; }

  // Runs the service once so its database files exist, waits until the API answers, then stops it.
  // The gun_cfg rows are added between runs, so the next start() finds them. The station is left
  // stopped so each test can build its BoxSim first.
  void prepare(std::initializer_list<int> guns) {
    station_.start();
    ASSERT_TRUE(serving()) << station_.err();
    station_.stop();
    for (int g : guns)
      for (const auto& f : both())
        ASSERT_TRUE(test::sqlite::Exec(f, "INSERT INTO sys_info (type, data, created_at, updated_at) VALUES ('gun_cfg', '" +
                                              std::to_string(g) + "', '2024-01-01 00:00:00', '2024-01-01 00:00:00')"));
  }
  // Polls the first API port until get_user answers HTTP 200, for up to 120 seconds. That answer
  // is taken to mean the service is up.
  bool serving() {
    return test::WaitFor(
        [this] { return test::Post(station_.apiPorts()[0], "/webapi/v1/user/get_user", "{}").status == 200; }, 120s);
  }
  void start() {
    station_.start();
    ASSERT_TRUE(serving()) << station_.err();
  }
  // Builds a signed body from app_id, time and nonce and expects the exact success reply with code
  // 1000. The tests show that no transaction is read before this.
  void login() {
    const std::string body = R"({"app_id":"front","time":"1","nonce_str":"n","sign":")" +
                             test::Sign("front", "1", "n") + R"(","account":"admin","password":"plunk"})";
    ASSERT_EQ(test::Post(station_.apiPorts()[0], "/webapi/v1/user/log_in", body).body,
              R"({"code":1000,"data":"","msg":"成功"})");
  }
  std::size_t count(const std::string& file, const char* table) {
    auto r = query(file, std::string("SELECT COUNT(*) AS n FROM ") + table);
    // Returns 0 when the query fails or returns nothing.
    return r.empty() ? 0 : std::stoul(r[0]["n"]);
  }
  // n transactions in both files, with the totals of the last one added too.
  bool stored(std::size_t n, std::chrono::seconds deadline = 60s) {
    auto done = [this, n](const std::string& f) {
      // The row count of fill_detail and the fill_num of the data_type 4 total must both equal n,
      // e.g. "1" and "1" for n = 1. A row stored twice, or one stored without its total, keeps the
      // check false.
      auto r = query(f, "SELECT COUNT(*) AS n, (SELECT fill_num FROM fill_total WHERE data_type = 4) AS t FROM fill_detail");
      return !r.empty() && r[0]["n"] == std::to_string(n) && r[0]["t"] == std::to_string(n);
    };
    // Both files must pass in the same poll before the deadline, 60 seconds unless given.
    return test::WaitFor([this, done] { return done(master()) && done(backup()); }, deadline);
  }
  std::vector<int> reads(const BoxSim& box, int gun = 1) {
    std::vector<int> out;
    // Collects the number of each 0x17 frame the gun received, in order; the tests compare these
    // with transaction indexes.
    for (auto& f : box.Frames(gun, 0x17)) out.push_back(number(f));
    return out;
  }

  test::Station station_;
};

// Bus 0 is the default, so guns made with it share one bus. The price 7000 matches the fixture's
// price, which the digest shows as "7.000".
void idleGun(BoxSim& box, int gun, std::uint32_t newest, std::uint8_t bus = 0) {
  box.Edit(gun, [newest, bus](sim::Gun& g) {
    g.present = true;
    g.bus = bus;
    g.state = 1;
    g.value = newest;
    g.price = 7000;
  });
}

TEST_F(Forecourt, IdleGunReadsItsPriceButNoTransactionBeforeALogin) {
  prepare({1});
  BoxSim box(station_.portsFile());
  idleGun(box, 1, 5);
  box.SetStatusInterval(200ms);
  start();
  ASSERT_TRUE(test::WaitFor([&box] { return box.Count(1, 0x04) >= 1; }, 30s)) << station_.err();
  // Gun 1, function 0x04, then 0x0008 and 0x0001, followed by two closing bytes.
  EXPECT_EQ(box.Frames(1, 0x04)[0].bytes, (Bytes{0x01, 0x04, 0x00, 0x08, 0x00, 0x01, 0xB0, 0x08}));
  // With a status list every 200ms, ten seconds gives about fifty lists. No 0x17 read and no
  // second price read may follow, since there has been no login.
  std::this_thread::sleep_for(10s);
  EXPECT_EQ(box.Count(1, 0x17), 0u);
  EXPECT_EQ(box.Count(1, 0x04), 1u);  // the price was taken: no second read
}

TEST_F(Forecourt, GunMissingFromFourListsInARowGoesOfflineAndStartsAgain) {
  prepare({1, 2});
  BoxSim box(station_.portsFile());
  idleGun(box, 1, 0);
  idleGun(box, 2, 0);
  start();
  // Sends one status list and gives the service 300ms to act on it.
  auto list = [&box] {
    box.SendStatusList();
    std::this_thread::sleep_for(300ms);
  };
  ASSERT_TRUE(test::WaitFor([&] { list(); return box.Count(1, 0x04) >= 1 && box.Count(2, 0x04) >= 1; }, 30s));
  // Lets any read still in flight land before the count is taken as the baseline.
  std::this_thread::sleep_for(500ms);
  const auto reads = box.Count(1, 0x04);
  box.Edit(1, [](sim::Gun& g) { g.present = false; });
  // Three missing lists in a row must not take the gun offline.
  for (int k = 0; k < 3; ++k) list();
  box.Edit(1, [](sim::Gun& g) { g.present = true; });
  for (int k = 0; k < 3; ++k) list();
  EXPECT_EQ(box.Count(1, 0x04), reads);  // still on line: its price stands
  box.Edit(1, [](sim::Gun& g) { g.present = false; });
  // The fourth missing list in a row takes the gun offline.
  for (int k = 0; k < 4; ++k) list();
  box.Edit(1, [](sim::Gun& g) { g.present = true; });
  // Back after going offline: the record was reset, the price is read again.
  EXPECT_TRUE(test::WaitFor([&] { list(); return box.Count(1, 0x04) > reads; }, 20s));
  // Gun 2 stays in every list, so its price is read exactly once.
  EXPECT_EQ(box.Count(2, 0x04), 1u);
}

TEST_F(Forecourt, SixthGunOfABusWaitsForTheQueueTimeOut) {
  prepare({1, 2, 3, 4, 5, 6});
  BoxSim box(station_.portsFile());
  for (int g = 1; g <= 6; ++g) idleGun(box, g, 0);
  // The box answers no price reads, so every read stays outstanding until the service gives up on
  // it. Six guns on one bus then compete for the queue.
  box.SetSilent(0x04, true);
  box.SetStatusInterval(500ms);
  start();
  auto priceReads = [&box] {
    std::vector<sim::Received> out;
    for (auto& f : box.Frames())
      if (f.bytes[0] >= 1 && f.bytes[0] <= 32 && f.bytes[1] == 0x04) out.push_back(f);
    return out;
  };
  ASSERT_TRUE(test::WaitFor([&] { return priceReads().size() >= 6; }, 40s)) << station_.err();
  auto r = priceReads();
  const auto first = r[0].at;
  int early = 0;
  for (const auto& f : r) {
    // Reads within 4.5 seconds of the first count as early. Exactly five of them, all to guns 1 to
    // 5, shows that only five were outstanding at once.
    if (f.at - first >= 4500ms) continue;
    ++early;
    EXPECT_LE(f.bytes[0], 5);
  }
  EXPECT_EQ(early, 5) << station_.err();
  EXPECT_GE(r[5].at - first, 4500ms);
}

// Transaction 1 of the fixture board, every field set.
sim::Transaction fixtureRecord() {
  sim::Transaction t;
  t.index = 1;
  t.amount = 5025;
  t.volume = 7179;
  t.price = 7000;
  // Written through boardTime, so fill_time is expected as this wall time unchanged.
  t.time = boardTime(2024, 6, 30, 17, 45, 2);
  t.ways = 0x80 | (5 << 2) | 1;  // preset type 2, stop way 5, start way 1
  t.cardType = 1;
  t.precision = 2;
  t.devId = 3;
  t.duration = 95;
  t.cardNum = 321;
  t.cardAfter = 10000;
  t.cardBefore = 15025;
  // The rows expect the text "12345678", i.e. the four bytes read low byte first.
  t.cardId = {0x78, 0x56, 0x34, 0x12};
  t.payId = 99;
  // Stored in thousandths: 22543 becomes "22.543" and 114057 becomes "114.057".
  t.latitude = 22543;
  t.longitude = 114057;
  t.oilType = 92;
  t.boardId = 4660;
  return t;
}

// The digest text of the fixture record, written out by hand.
const char* kFixtureDigestText =
    R"({"GunNum":"1","DetailNum":"1","Sale":"50.250","Liter":"7.179","Price":"7.000",)"
    R"("FillTime":"2024-06-30 17:45:02","Mode":"2","StartWay":"1","StopWay":"5","CardType":"1","DevNum":"3",)"
    R"("FillDurationTime":"95","CardNum":"321","AfterCon":"150.250","BeforeCon":"100.000","CardId":"12345678",)"
    R"("PayId":"99","Latitude":"22.543","Longitude":"114.057","DeviceId":"4660"})";

TEST_F(Forecourt, FirstLoginSynchronisesSetsTheClockAndStoresTheTransactionOnce) {
  prepare({1});
  BoxSim box(station_.portsFile());
  idleGun(box, 1, 0);
  sim::AddTransaction(box, 1, fixtureRecord());
  box.SetStatusInterval(300ms);
  start();
  ASSERT_TRUE(test::WaitFor([&box] { return box.Count(1, 0x04) >= 1; }, 30s));
  // Clears the log after the first price read, so the gun's frames below start at the login.
  box.ClearLog();
  login();
  // Board time runs eight hours ahead of UTC, the same wall-time-as-UTC scale that boardTime uses.
  const std::uint32_t now = static_cast<std::uint32_t>(std::time(nullptr)) + 8 * 3600;
  ASSERT_TRUE(stored(1)) << station_.err();
  std::vector<sim::Received> gun;
  for (auto& f : box.Frames())
    if (f.bytes[0] == 1) gun.push_back(f);
  ASSERT_GE(gun.size(), 3u);
  EXPECT_EQ(gun[0].bytes[1], 0x17);
  EXPECT_EQ(number(gun[0]), 1);
  EXPECT_EQ(gun[1].bytes[1], 0x11);
  EXPECT_EQ(number(gun[1]), 150);
  const auto& c = gun[1].bytes;
  // Bytes 7 to 10 hold the clock as a big-endian 32-bit value, which must be within 10 seconds of
  // now.
  EXPECT_NEAR(double((c[7] << 24) | (c[8] << 16) | (c[9] << 8) | c[10]), double(now), 10);
  EXPECT_EQ(gun[2].bytes[1], 0x17);
  EXPECT_EQ(number(gun[2]), 1);

  // The md5 column is expected to hold the upper-case hex SHA-256 of the hand-written digest text.
  const std::string digest = test::Sha256UpperHex(kFixtureDigestText);
  for (const auto& f : both()) {
    auto d = query(f, "SELECT * FROM fill_detail");
    ASSERT_EQ(d.size(), 1u) << f;
    const Row want = {{"account_name", "admin"}, {"dev_num", "1"},       {"gun_num", "1"},
                      {"detail_num", "1"},       {"sale", "50.25"},      {"liter", "7.179"},
                      {"price", "7.0"},          {"fill_time", "2024-06-30 17:45:02"},
                      {"mode", "2"},             {"start_way", "1"},     {"stop_way", "5"},
                      {"card_type", "1"},        {"fill_duration_time", "95"},
                      {"card_id", "12345678"},   {"card_num", "321"},    {"before_con", "150.25"},
                      {"after_con", "100.0"},    {"pay_id", "99"},       {"latitude", "22.543"},
                      {"longitude", "114.057"},  {"md5", digest},        {"device_id", "4660"}};
    for (const auto& [col, value] : want) EXPECT_EQ(d[0][col], value) << f << " " << col;
    EXPECT_FALSE(d[0]["account_id"].empty());
    auto t = query(f, "SELECT data_type, data_time, index_num, notes, fill_num, sale FROM fill_total ORDER BY data_type");
    ASSERT_EQ(t.size(), 4u) << f;
    // Rows in data_type order are the day, month, shift and overall totals. Day and month are
    // keyed by date, while shift and overall are keyed by the fill time.
    const char* times[] = {"2024-06-30", "2024-06", "2024-06-30 17:45:02", "2024-06-30 17:45:02"};
    const char* notes[] = {"日累计", "月累计", "班累计", "总累计"};
    for (int k = 0; k < 4; ++k) {
      EXPECT_EQ(t[k]["data_time"], times[k]);
      EXPECT_EQ(t[k]["index_num"], "1");
      EXPECT_EQ(t[k]["notes"], notes[k]);
      EXPECT_EQ(t[k]["fill_num"], "1");
      EXPECT_EQ(t[k]["sale"], "50.25");
    }
  }

  // The same files and board again: the newest is read once, nothing is added.
  station_.stop();
  box.ClearLog();
  start();
  ASSERT_TRUE(test::WaitFor([&box] { return box.Count(1, 0x04) >= 1; }, 30s));
  login();
  // The 0x11 frame is taken as the sign that the service is ready.
  ASSERT_TRUE(test::WaitFor([&box] { return !box.Frames(1, 0x11).empty(); }, 30s));  // ready: the clock set
  // Gives any further read three seconds to appear before the log is checked.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(reads(box), std::vector<int>{1});
  for (const auto& f : both()) {
    EXPECT_EQ(count(f, "fill_detail"), 1u);
    EXPECT_EQ(query(f, "SELECT fill_num FROM fill_total WHERE data_type = 4")[0]["fill_num"], "1");
  }
}

struct RestartCase {
  // newest is the board's last index; first is where the catch-up is expected to begin.
  std::uint32_t newest, first;
};
class RestartNumber : public Forecourt, public ::testing::WithParamInterface<RestartCase> {};

TEST_P(RestartNumber, EmptyStoreStartsTheCatchUpTenThousandBack) {
  const auto [newest, first] = GetParam();
  prepare({1});
  BoxSim box(station_.portsFile());
  idleGun(box, 1, 0);
  // The board holds only three transactions: the first expected, the one after it, and the newest.
  for (std::uint32_t n : {first, first + 1, newest}) {
    sim::Transaction t = fixtureRecord();
    t.index = n;
    sim::AddTransaction(box, 1, t);
  }
  box.SetStatusInterval(300ms);
  start();
  login();
  ASSERT_TRUE(test::WaitFor([&] { return reads(box).size() >= 2; }, 30s)) << station_.err();
  // Frames carry only 16 bits, so 70000 is seen as 70000 & 0xFFFF = 4464, while 25000 and 15001
  // pass unchanged.
  EXPECT_EQ(reads(box)[0], static_cast<int>(newest & 0xFFFF));
  EXPECT_EQ(reads(box)[1], static_cast<int>(first & 0xFFFF));
  ASSERT_TRUE(test::WaitFor([&] { return count(backup(), "fill_detail") >= 1; }, 30s));
  // The stored detail_num keeps the full index: 60001, i.e. 70000 − 10000 + 1, and likewise 15001
  // for 25000.
  EXPECT_EQ(query(master(), "SELECT MIN(detail_num) AS n FROM fill_detail")[0]["n"], std::to_string(first));
}
INSTANTIATE_TEST_SUITE_P(Board, RestartNumber, ::testing::Values(RestartCase{25000, 15001}, RestartCase{70000, 60001}));

TEST_F(Forecourt, TenFuellingsGiveTenRowsAndTheirSumsInBothFiles) {
  prepare({1});
  BoxSim box(station_.portsFile());
  idleGun(box, 1, 0);
  box.SetStatusInterval(300ms);
  start();
  ASSERT_TRUE(test::WaitFor([&box] { return box.Count(1, 0x04) >= 1; }, 30s));
  login();
  ASSERT_TRUE(test::WaitFor([&box] { return !box.Frames(1, 0x11).empty(); }, 30s));  // ready: the clock set
  box.SetStatusInterval(0ms);  // from here the script sends the lists
  sim::FuellingScript script(box, 1);
  // Each of the 10 fuellings runs 4 steps of 700 at price 7000, one step every 300ms.
  script.Start({.price = 7000, .volumeStep = 700, .steps = 4, .tick = 300ms}, 10);
  ASSERT_TRUE(test::WaitFor([&script] { return script.done(); }, 120s));
  ASSERT_TRUE(stored(10)) << station_.err();
  double sale = 0, litre = 0;
  // Amounts are in hundredths and volumes in thousandths, the same scales the fixture's digest
  // shows.
  for (const auto& t : script.made()) sale += t.amount / 100.0, litre += t.volume / 1000.0;
  for (const auto& f : both()) {
    // Counting distinct detail_num values catches a transaction stored twice under one number.
    auto d = query(f, "SELECT COUNT(DISTINCT detail_num) AS n, SUM(sale) AS s FROM fill_detail");
    EXPECT_EQ(d[0]["n"], "10");
    for (int type = 1; type <= 4; ++type) {
      auto t = query(f, "SELECT fill_num, sale, liter FROM fill_total WHERE data_type = " + std::to_string(type));
      ASSERT_EQ(t.size(), 1u) << f << " " << type;
      EXPECT_EQ(t[0]["fill_num"], "10");
      EXPECT_NEAR(std::stod(t[0]["sale"]), sale, 1e-6);
      EXPECT_NEAR(std::stod(t[0]["liter"]), litre, 1e-6);
    }
  }
}

TEST_F(Forecourt, LateAndDroppedRepliesInACatchUpLoseAndDuplicateNothing) {
  prepare({1});
  BoxSim box(station_.portsFile());
  idleGun(box, 1, 0);
  for (std::uint32_t n = 1; n <= 8; ++n) {
    sim::Transaction t = fixtureRecord();
    t.index = n;
    // Amounts of 1000 × n give sales of 10, 20 … 80, which sum to 360.0.
    t.amount = 1000 * n;
    sim::AddTransaction(box, 1, t);
  }
  sim::TransactionFaults faults(box);
  // The reply for transaction 3 of gun 1 is dropped once, so the service must ask for it again.
  faults.DropOnce(1, 3);
  // The reply for transaction 5 arrives 6.5 seconds late, once; it must not be stored twice or
  // taken as the answer to another read.
  faults.LateOnce(1, 5, 6500ms);
  box.SetStatusInterval(300ms);
  start();
  login();
  ASSERT_TRUE(stored(8, 90s)) << station_.err();
  // Confirms that the late reply was actually sent before the files are judged.
  ASSERT_TRUE(test::WaitFor([&faults] { return faults.late() == 1; }, 30s));
  std::this_thread::sleep_for(1s);  // watch: the late reply is taken for no other read
  EXPECT_EQ(faults.dropped(), 1);
  for (const auto& f : both()) {
    EXPECT_EQ(count(f, "fill_detail"), 8u);
    EXPECT_EQ(query(f, "SELECT COUNT(DISTINCT detail_num) AS n FROM fill_detail")[0]["n"], "8");
    EXPECT_EQ(query(f, "SELECT fill_num FROM fill_total WHERE data_type = 4")[0]["fill_num"], "8");
    EXPECT_EQ(query(f, "SELECT SUM(sale) AS s FROM fill_detail")[0]["s"], "360.0");
  }
}

}  // namespace
}  // namespace veltora
