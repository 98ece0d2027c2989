// Gun-initiated reports and tank gauges of the real service against the
// simulated box: networked-card answers, remote recharges applied at the
// dispenser, shift handovers, price reports, the tank gauge configuration
// area and the "liquid" and "monitor" feeds. TZ=UTC, card user number 123456,
// gun 3 configured (gun 4 stays on line unconfigured, so the box keeps
// sending status lists when gun 3 leaves).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "client/client.h"
#include "client/sign.h"
#include "harness/harness.h"
#include "harness/sqlite.h"
#include "sim/box_sim.h"
#include "sim/gun_board.h"

namespace veltora::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using sim::Bytes;

constexpr const char* kPassword = "e2e-Admin1";
const Bytes kCard = {0x12, 0x34, 0x56, 0x78};

Bytes hexBytes(const std::string& text) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < text.size();) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

Options utc() {
  Options o;
  o.tz = "UTC";
  return o;
}

class ReportsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(station_.file("config.yml"), std::string("defaultAdminPassword: ") + kPassword + "\ncardUserId: 123456\n");
    box_.Edit(3, [](sim::Gun& g) {
      g.present = true;
      g.price = 7000;
      g.tank = sim::TankRecord({.ch1 = {.state = 1, .margin = 600, .volume = 1000, .high = 900, .low = 100},
                                .t1State = 1, .t1 = 2345, .t2State = 1, .t2 = -200});
    });
    box_.Edit(4, [](sim::Gun& g) { g.present = true; });
    box_.SetStatusInterval(200ms);
    station_.start();
    http_ = std::make_unique<HttpClient>(station_.apiPorts()[0]);
    ASSERT_TRUE(WaitFor([this] { return http_->Post("/webapi/v1/sys/get_cfg_info", "{}").status == 200 || !station_.running(); }));
    ASSERT_TRUE(station_.running()) << station_.err();
  }

  // Logs in (English texts), configures gun 3 and waits until it is ready.
  void bringGunOnLine() {
    json body = {{"app_id", "e2e"}, {"time", "1"}, {"nonce_str", "n1"}, {"account", "admin"}, {"password", kPassword}};
    body["sign"] = Sign("e2e", "1", "n1");
    HttpOptions o;
    o.headers["Accept-Language"] = "US";
    ASSERT_EQ(json::parse(http_->Post("/webapi/v1/user/log_in", body.dump(), o).body, nullptr, false).value("code", 0), 1000);
    ASSERT_EQ(call("sys", "add_gun_info", {{"gun_num", "3"}, {"oil_type", "92#"}, {"color", "red"}}).value("code", 0), 1000);
    ASSERT_TRUE(WaitFor([this] { return clockWrites() > 0; }, 60s)) << station_.err();
  }

  std::size_t clockWrites() {
    std::size_t n = 0;
    for (const auto& f : box_.Frames(3, 0x11))
      if (f.bytes.size() > 3 && f.bytes[3] == 150) ++n;
    return n;
  }

  json call(const std::string& area, const std::string& op, const json& body) {
    HttpReply r = http_->Post("/webapi/v1/" + area + "/" + op, body.dump());
    EXPECT_EQ(r.status, 200) << area << "/" << op << " " << r.error;
    return json::parse(r.body, nullptr, false);
  }

  std::string master() const { return station_.file("Veltora.dll"); }
  std::string backup() const { return station_.driveD() + "/Program Files/PordaneServiceBackup/Veltora.dll"; }
  void execBoth(const std::string& sql) {
    for (const auto& f : {master(), backup()}) {
      std::string err;
      ASSERT_TRUE(sqlite::Exec(f, sql, &err)) << err;
    }
  }
  std::string value(const std::string& file, const std::string& sql) {
    return sqlite::SelectValue(file, sql).value_or("<none>");
  }

  // Sends a card request of gun 3 for the card and returns the service's answer.
  Bytes cardAnswer(std::uint32_t user = 123456, std::uint8_t precision = 3) {
    const std::size_t before = box_.Count(3, 0x26);
    Bytes data = {static_cast<std::uint8_t>(user >> 24), static_cast<std::uint8_t>(user >> 16),
                  static_cast<std::uint8_t>(user >> 8), static_cast<std::uint8_t>(user)};
    data.insert(data.end(), kCard.begin(), kCard.end());
    sim::SendGunReport(box_, 3, 3, precision, data);
    if (!WaitFor([&] { return box_.Count(3, 0x26) > before; }, 10s)) return {};
    return box_.Frames(3, 0x26).back().bytes;
  }

  // Gauge 1 read through gun 3, configured before the gun is: the first read
  // is the add's or the one the "liquid" registration asks for.
  void configureGaugeUntilRead(WsClient& liquid) {
    ASSERT_EQ(call("liquid", "add_info", {{"liquid_num", "1"}, {"liquid_name", "T1"}, {"liquid_cfg", kGaugeCfg}})
                  .value("code", 0),
              1000);
    bringGunOnLine();
    ASSERT_TRUE(liquid.Register("liquid"));
    ASSERT_TRUE(WaitFor([this] { return box_.Count(3, 0x1E) > 0; }, 20s)) << station_.err();
  }
  inline static const json kGaugeCfg = {{"gun_num", "3"}, {"ch_num", "1"}, {"unit", "L"}, {"t1_ch", "1"}, {"t2_ch", "2"}};

  static json readUntil(WsClient& ws, const std::function<bool(const json&)>& pred, std::chrono::milliseconds deadline = 30s) {
    auto end = std::chrono::steady_clock::now() + test::Scaled(deadline);
    while (std::chrono::steady_clock::now() < end) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      auto text = ws.Read(left);
      if (!text) break;
      json m = json::parse(*text, nullptr, false);
      if (pred(m)) return m;
    }
    return nullptr;
  }

  Station station_{utc()};
  sim::BoxSim box_{station_.portsFile()};
  std::unique_ptr<HttpClient> http_;
};

TEST_F(ReportsE2E, CardRequestsAreAnsweredAndRemoteRechargesBooked) {
  bringGunOnLine();
  execBoth("INSERT INTO card_info (status, card_id, card_money, data1, created_at, updated_at) "
           "VALUES ('normal', '12345678', '100.000', '', '2024-06-30 09:00:00', '2024-06-30 09:00:00')");

  auto started = std::chrono::steady_clock::now();
  Bytes allow = cardAnswer();
  EXPECT_EQ(allow, hexBytes("03 26 12 34 56 78 11 01 00000000 00000000 00000000 00000000 95 01"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);  // about 400 ms; generous for sanitizers

  struct Case {
    const char* sql;
    std::uint32_t user;
    std::uint8_t state;
  } cases[] = {
      {"UPDATE card_info SET status = 'lose'", 123456, 0x05},
      {"UPDATE card_info SET status = 'delete'", 123456, 0x02},
      {"UPDATE card_info SET status = 'normal'", 654321, 0x02},
      {"UPDATE card_info SET card_id = '87654321'", 123456, 0x02},
  };
  for (const Case& c : cases) {
    execBoth(c.sql);
    Bytes a = cardAnswer(c.user);
    ASSERT_EQ(a.size(), 26u) << c.sql;
    EXPECT_EQ(a[7], c.state) << c.sql;
  }

  // A waiting top-up of 50.000 asked for at precision 3.
  execBoth("UPDATE card_info SET card_id = '12345678', data1 = 'remote_recharging'");
  execBoth("INSERT INTO card_log (log_type, card_id, data1, data4, data5, created_at, updated_at) VALUES "
           "('remote_recharge', '12345678', '50.000', 'wait', '3', '2024-06-30 09:45:02', '2024-06-30 09:45:02')");
  EXPECT_EQ(cardAnswer(), hexBytes("03 26 12 34 56 78 11 04 00 00 C3 50 00 00 00 00 00 00 00 00 66 81 29 1E 54 FB"));

  // The dispenser reports it applied: balance 100.00 -> 150.00 at precision 2.
  const std::size_t answers = box_.Count(3, 0x26);
  box_.SendPiece(hexBytes("03 25 00 04 02 0C 00 00 3A 98 00 00 27 10 12 34 56 78 CA 0F"));
  for (const auto& f : {master(), backup()}) {
    EXPECT_TRUE(WaitFor([&] { return value(f, "SELECT data4 FROM card_log") == "success"; }, 10s)) << f;
    EXPECT_EQ(value(f, "SELECT card_money || '|' || data1 FROM card_info"), "150.000|") << f;
    EXPECT_EQ(value(f, "SELECT data2 || '|' || data3 FROM card_log"), "100.000|150.000") << f;
  }
  EXPECT_EQ(box_.Count(3, 0x26), answers);  // no frame answers an applied report

  // Again, with no waiting row: nothing changes. The card request after it is
  // analysed after it, so its answer shows the report was handled.
  execBoth("UPDATE card_info SET card_money = '150.000', data1 = 'remote_recharging'");
  box_.SendPiece(hexBytes("03 25 00 04 02 0C 00 00 3A 98 00 00 27 10 12 34 56 78 CA 0F"));
  Bytes after = cardAnswer();
  ASSERT_EQ(after.size(), 26u);
  EXPECT_EQ(after[7], 0x00);  // nothing waits: precision 0 of no row against the gun's 3
  EXPECT_EQ(value(master(), "SELECT card_money || '|' || data1 FROM card_info"), "150.000|remote_recharging");
  EXPECT_EQ(value(master(), "SELECT COUNT(*) FROM card_log WHERE data4 = 'success'"), "1");
}

TEST_F(ReportsE2E, HandoverOpensTheNextShiftAndPriceReportsReachTheMonitor) {
  bringGunOnLine();
  execBoth("INSERT INTO fill_total (account_id, account_name, dev_num, gun_num, index_num, sale, liter, fill_num, "
           "data_time, data_type, notes, device_id, created_at, updated_at) VALUES "
           "('x', 'x', 5, 3, 1, 70.0, 10.0, 1, '', 3, '班累计', '1001', '2024-06-30 09:00:00', '2024-06-30 09:00:00')");
  const std::string account = value(master(), "SELECT account_id FROM user_info WHERE account = 'admin'");
  box_.SendPiece(hexBytes("03 25 00 02 00 04 00 00 03 E9 35 E7"));
  const char* next =
      "SELECT account_id || '|' || account_name || '|' || dev_num || '|' || sale || '|' || liter || '|' || fill_num "
      "|| '|' || data_time || '|' || notes FROM fill_total WHERE data_type = 3 AND gun_num = 3 AND device_id = '1001' "
      "AND index_num = 2";
  for (const auto& f : {master(), backup()}) {
    EXPECT_TRUE(WaitFor([&] { return value(f, next) != "<none>"; }, 10s)) << f;
    EXPECT_EQ(value(f, next), account + "|admin|5|0.0|0.0|0||班累计") << f;
  }

  // The next transaction of the board adds to the new shift.
  sim::AddTransaction(box_, 3, {.index = 1, .amount = 1400, .volume = 2000, .price = 7000, .time = 1719740702,
                                .precision = 2, .boardId = 1001});
  const char* shift2 = "SELECT fill_num || '|' || liter FROM fill_total WHERE data_type = 3 AND index_num = 2";
  for (const auto& f : {master(), backup()})
    EXPECT_TRUE(WaitFor([&] { return value(f, shift2) == "1|2.0"; }, 30s)) << f << " " << value(f, shift2);
  EXPECT_EQ(value(master(), "SELECT fill_num FROM fill_total WHERE data_type = 3 AND index_num = 1"), "1");

  WsClient ws(station_.apiPorts()[0]);
  ASSERT_TRUE(ws.Register("monitor"));
  box_.SendPiece(hexBytes("03 25 00 01 00 06 00 08 00 00 19 64 5A 20"));
  json gun = readUntil(ws, [](const json& m) {
    return m.value("type", "") == "online" && m["data"].is_array() && !m["data"].empty() &&
           m["data"][0].value("Price", "") == "6.500";
  });
  ASSERT_TRUE(gun.is_object()) << station_.err();
  EXPECT_EQ(gun["data"][0].value("GunNum", 0), 3);
}

TEST_F(ReportsE2E, TankGaugesAreConfiguredPolledAndReported) {
  json cfg = kGaugeCfg;
  WsClient liquid(station_.apiPorts()[0]);
  ASSERT_NO_FATAL_FAILURE(configureGaugeUntilRead(liquid));
  EXPECT_EQ(box_.Frames(3, 0x1E)[0].bytes, hexBytes("03 1E 00 00 00 01 69 EA"));

  const std::string gauge =
      R"({"h_liquid":"90","l_liquid":"10","liquid_num":1,"margin":"600","percentage":"60","status":"1",)"
      R"("t1_ch":{"status":"1","t_num":"23.450"},"t2_ch":{"status":"1","t_num":"-2.000"},"volume":"1000"})";
  // A first answer lost on a loaded machine is made good by the next periodic read.
  json shown = readUntil(liquid, [](const json& m) { return m.contains("Liquid"); }, 120s);
  EXPECT_EQ(shown.dump(), R"({"Liquid":[)" + gauge + "]}");

  // The "monitor" registration asks for a reading too; a gun serves one tank
  // read per 15 s, so register again until a reading reaches the monitor.
  std::unique_ptr<WsClient> monitor;
  json tank;
  const auto end = std::chrono::steady_clock::now() + test::Scaled(60s);
  while (tank.is_null() && std::chrono::steady_clock::now() < end) {
    monitor = std::make_unique<WsClient>(station_.apiPorts()[0]);
    ASSERT_TRUE(monitor->Register("monitor"));
    tank = readUntil(*monitor, [](const json& m) { return m.value("type", "") == "liquid"; }, 3s);
  }
  EXPECT_EQ(tank.dump(), R"({"data":[)" + gauge + R"(],"type":"liquid"})");

  // The gun leaves the status lists: its gauge goes offline.
  box_.Edit(3, [](sim::Gun& g) { g.present = false; });
  json off = readUntil(liquid, [](const json& m) { return m.contains("Liquid") && m["Liquid"][0]["status"] == "0"; });
  ASSERT_TRUE(off.is_object()) << station_.err();
  EXPECT_EQ(off["Liquid"][0]["t1_ch"]["status"], 0);
  EXPECT_EQ(off["Liquid"][0]["t2_ch"]["status"], 0);
  EXPECT_EQ(off["Liquid"][0]["volume"], "1000");

  // The configuration area: list, change, refusals, delete.
  json list = call("liquid", "get_list", json::object());
  ASSERT_TRUE(list["data"].is_array());
  const std::string id = list["data"][0].value("liquid_id", "");
  EXPECT_EQ(list["data"][0]["liquid_cfg"], cfg);
  EXPECT_EQ(list["msg"], "SUCCESS");
  cfg["gun_num"] = "4";
  EXPECT_EQ(call("liquid", "set_info", {{"liquid_id", id}, {"liquid_num", "1"}, {"liquid_name", "T1"}, {"liquid_cfg", cfg}}),
            json({{"code", 1000}, {"data", ""}, {"msg", "SUCCESS"}}));
  for (const auto& f : {master(), backup()}) {
    EXPECT_EQ(value(f, "SELECT data FROM sys_info WHERE type = 'liquid_cfg'"),
              R"({"ch_num":"1","gun_num":"4","t1_ch":"1","t2_ch":"2","unit":"L"})") << f;
    EXPECT_EQ(value(f, "SELECT data1 || '|' || data2 FROM sys_log WHERE log_type = 'update_liquid_cfg'"),
              R"([{"new_gun_num":"4","old_gun_num":"3"}]|)" + id) << f;
    EXPECT_EQ(value(f, "SELECT data1 FROM sys_log WHERE log_type = 'add_liquid_cfg'"),
              R"({"ch_num":"1","gun_num":"3","liquid_name":"T1","liquid_num":"1","t1_ch":"1","t2_ch":"2","unit":"L"})") << f;
  }
  const json repeat = {{"code", 1001}, {"data", ""}, {"msg", "Liquid Number Repeat"}};
  for (const char* num : {"0", "33", "x", "1"})
    EXPECT_EQ(call("liquid", "add_info", {{"liquid_num", num}, {"liquid_name", "T2"}, {"liquid_cfg", cfg}}), repeat) << num;
  EXPECT_EQ(call("liquid", "add_info", {{"liquid_num", "2"}, {"liquid_name", "a/b"}, {"liquid_cfg", cfg}}).value("msg", ""),
            "Input error, liquid name is not allowed to enter special characters");
  EXPECT_EQ(call("liquid", "set_info", {{"liquid_id", id}, {"liquid_num", "40"}, {"liquid_name", "T1"}, {"liquid_cfg", cfg}}),
            repeat);
  EXPECT_EQ(value(master(), "SELECT COUNT(*) FROM sys_info WHERE type = 'liquid_cfg'"), "1");
  EXPECT_EQ(value(master(), "SELECT liquid_num FROM sys_info WHERE type = 'liquid_cfg'"), "1");

  EXPECT_EQ(call("liquid", "del_info", {{"liquid_num", "1"}}).value("code", 0), 1000);
  for (const auto& f : {master(), backup()}) {
    EXPECT_EQ(value(f, "SELECT COUNT(*) FROM sys_info WHERE type = 'liquid_cfg' AND deleted_at IS NULL"), "0") << f;
    EXPECT_EQ(value(f, "SELECT data1 FROM sys_log WHERE log_type = 'delete_liquid_cfg'"),
              R"({"ch_num":"1","gun_num":"4","liquid_name":"T1","liquid_num":"1","t1_ch":"1","t2_ch":"2","unit":"L"})") << f;
  }
  EXPECT_EQ(call("liquid", "get_list", json::object())["data"], nullptr);
}

// A change whose log row cannot be written ends there, announcing nothing;
// a change that is whole reloads the gauges, which are read at once.
TEST_F(ReportsE2E, AGaugeChangeWithoutItsLogRowIsRefusedAndAWholeOneIsReadAtOnce) {
  json cfg = kGaugeCfg;
  WsClient liquid(station_.apiPorts()[0]);
  ASSERT_NO_FATAL_FAILURE(configureGaugeUntilRead(liquid));
  // The gun manager's 15 s between two reads of a gun: the next reload's
  // read would reach the gun.
  const std::size_t reads = box_.Count(3, 0x1E);
  std::this_thread::sleep_for(16s);
  ASSERT_EQ(box_.Count(3, 0x1E), reads);
  const std::string id = call("liquid", "get_list", json::object())["data"][0].value("liquid_id", "");
  std::string err;
  ASSERT_TRUE(sqlite::Exec(master(),
                           "CREATE TRIGGER no_log BEFORE INSERT ON sys_log WHEN NEW.log_type = 'update_liquid_cfg' "
                           "BEGIN SELECT RAISE(ABORT, 'no room for the log'); END;",
                           &err))
      << err;
  cfg["unit"] = "m3";
  const json change = {{"liquid_id", id}, {"liquid_num", "1"}, {"liquid_name", "T1"}, {"liquid_cfg", cfg}};
  EXPECT_EQ(call("liquid", "set_info", change), json({{"code", 1001}, {"data", ""}, {"msg", "Liquid Number Repeat"}}));
  EXPECT_FALSE(WaitFor([&] { return box_.Count(3, 0x1E) > reads; }, 3s));  // no reload, so no read
  EXPECT_EQ(value(master(), "SELECT COUNT(*) FROM sys_log WHERE log_type = 'update_liquid_cfg'"), "0");

  ASSERT_TRUE(sqlite::Exec(master(), "DROP TRIGGER no_log", &err)) << err;
  EXPECT_EQ(call("liquid", "set_info", change), json({{"code", 1000}, {"data", ""}, {"msg", "SUCCESS"}}));
  EXPECT_TRUE(WaitFor([&] { return box_.Count(3, 0x1E) > reads; }, 20s)) << station_.err();
  for (const auto& f : {master(), backup()})
    EXPECT_EQ(value(f, "SELECT COUNT(*) FROM sys_log WHERE log_type = 'update_liquid_cfg'"), "1") << f;
}

// A gauge whose configuration changes 40 s into its polling period is read at
// once, and its next periodic read comes a whole period (about 60 s) after the
// change, not 20 s later where the count of the old table would have put it.
TEST_F(ReportsE2E, AGaugeReloadedAtFortySecondsIsNextPolledAboutSixtySecondsLater) {
  bringGunOnLine();
  const auto loaded = std::chrono::steady_clock::now();  // the add's reload starts the count
  json cfg = kGaugeCfg;
  ASSERT_EQ(call("liquid", "add_info", {{"liquid_num", "1"}, {"liquid_name", "T1"}, {"liquid_cfg", cfg}}).value("code", 0),
            1000);
  ASSERT_TRUE(WaitFor([this] { return box_.Count(3, 0x1E) == 1; }, 20s)) << station_.err();  // the add's own read

  std::this_thread::sleep_until(loaded + 40s);
  ASSERT_EQ(box_.Count(3, 0x1E), 1u);
  cfg["unit"] = "m3";
  const std::string id = call("liquid", "get_list", json::object())["data"][0].value("liquid_id", "");
  ASSERT_EQ(call("liquid", "set_info", {{"liquid_id", id}, {"liquid_num", "1"}, {"liquid_name", "T1"}, {"liquid_cfg", cfg}}),
            json({{"code", 1000}, {"data", ""}, {"msg", "SUCCESS"}}));
  const auto reloaded = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitFor([this] { return box_.Count(3, 0x1E) == 2; }, 20s)) << station_.err();  // the reload's own read
  const auto reread = box_.Frames(3, 0x1E)[1].at;
  EXPECT_LT(reread - reloaded, 10s);

  ASSERT_TRUE(WaitFor([this] { return box_.Count(3, 0x1E) >= 3; }, 100s)) << station_.err();
  const auto periodic = box_.Frames(3, 0x1E)[2].at;
  EXPECT_GE(periodic - reloaded, 55s) << std::chrono::duration<double>(periodic - reloaded).count() << " s";
  EXPECT_LE(periodic - reloaded, 75s) << std::chrono::duration<double>(periodic - reloaded).count() << " s";
}

}  // namespace
}  // namespace veltora::test
