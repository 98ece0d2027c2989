// The system area of the real service: guns configured through the API come
// on line against the simulated box and go quiet when deleted; refusals and
// display settings as the front end sees them; "exit" and the next start.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>

#include <atomic>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "client/client.h"
#include "client/sign.h"
#include "harness/harness.h"
#include "harness/sqlite.h"
#include "sim/box_sim.h"

namespace veltora::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kPassword = "e2e-Admin1";

// True while a process runs the program at `path` (zombies have no program).
bool programRuns(const std::string& path) {
  DIR* d = opendir("/proc");
  bool found = false;
  while (dirent* e = d ? readdir(d) : nullptr) {
    char exe[4096];
    std::string link = std::string("/proc/") + e->d_name + "/exe";
    ssize_t n = readlink(link.c_str(), exe, sizeof exe - 1);
    if (n > 0 && std::string(exe, static_cast<size_t>(n)) == path) found = true;
  }
  if (d) closedir(d);
  return found;
}

class SysE2E : public ::testing::Test {
 protected:
  void SetUp() override { WriteFile(station_.file("config.yml"), std::string("defaultAdminPassword: ") + kPassword + "\n"); }

  std::string master() const { return station_.file("Veltora.dll"); }
  std::string backup() const { return station_.driveD() + "/Program Files/PordaneServiceBackup/Veltora.dll"; }

  // Starts the service and waits until the system area answers.
  void startServing() {
    station_.start();
    http_ = std::make_unique<HttpClient>(station_.apiPorts()[0]);
    ASSERT_TRUE(WaitFor([this] { return http_->Post("/webapi/v1/sys/get_cfg_info", "{}").status == 200 || !station_.running(); }));
    ASSERT_TRUE(station_.running()) << station_.err();
  }
  // Logs in as the administrator with English texts.
  void logIn() {
    json body = {{"app_id", "e2e"}, {"time", "1"}, {"nonce_str", "n1"}, {"account", "admin"}, {"password", kPassword}};
    body["sign"] = Sign("e2e", "1", "n1");
    HttpOptions o;
    o.headers["Accept-Language"] = "US";
    ASSERT_EQ(json::parse(http_->Post("/webapi/v1/user/log_in", body.dump(), o).body, nullptr, false).value("code", 0), 1000);
  }
  json sys(const std::string& op, const json& body = json::object()) {
    HttpReply r = http_->Post("/webapi/v1/sys/" + op, body.dump(), {.gzip = true});
    EXPECT_EQ(r.status, 200) << op << " " << r.error;
    return json::parse(r.body, nullptr, false);
  }
  json addGun(const std::string& num, const std::string& oil = "92#", const std::string& color = "red") {
    return sys("add_gun_info", {{"gun_num", num}, {"oil_type", oil}, {"color", color}});
  }
  json list() { return sys("get_gun_list").at("data"); }
  // The service ended as its shutdown ends it: status 0, the socket closed,
  // the front end gone, both files closed whole.
  void expectShutDown(WsClient& monitor, const std::string& frontEnd) {
    EXPECT_EQ(station_.waitExit(), 0) << station_.err();
    EXPECT_TRUE(monitor.WaitClosed());
    EXPECT_TRUE(WaitFor([&frontEnd] { return !programRuns(frontEnd); }));
    for (const std::string& file : {master(), backup()}) {
      EXPECT_EQ(sqlite::Select(file, "PRAGMA integrity_check", ""), (std::vector<std::vector<std::string>>{{"ok"}})) << file;
      EXPECT_FALSE(FileExists(file + "-journal")) << file;
    }
  }

  static json ok(json data = "") { return {{"code", 1000}, {"data", data}, {"msg", "SUCCESS"}}; }
  static json refused(const char* text) { return {{"code", 1001}, {"data", ""}, {"msg", text}}; }

  Station station_{Options{.fakeFrontEnd = true}};
  std::unique_ptr<HttpClient> http_;
};

std::size_t framesTo(const sim::BoxSim& box, std::uint8_t gun) {
  std::size_t n = 0;
  for (const auto& f : box.Frames())
    if (!f.bytes.empty() && f.bytes[0] == gun) ++n;
  return n;
}

// A preset read (register 164) that the gun's executor sends when it lifts.
std::size_t presetReads(const sim::BoxSim& box, std::uint8_t gun) {
  std::size_t n = 0;
  for (const auto& f : box.Frames(gun, 0x04))
    if (f.bytes.size() > 3 && f.bytes[3] == 0xA4) ++n;
  return n;
}

TEST_F(SysE2E, AddedGunComesOnLineChangesShowAndADeletedGunGetsNoFrames) {
  sim::BoxSim box(station_.portsFile());
  box.Edit(1, [](sim::Gun& g) { g.present = true; g.price = 7000; });
  box.Edit(2, [](sim::Gun& g) { g.present = true; g.price = 6500; });
  box.Edit(3, [](sim::Gun& g) { g.present = true; g.price = 6000; });
  box.SetStatusInterval(300ms);
  startServing();
  logIn();
  EXPECT_TRUE(list().is_null());  // nothing configured yet

  ASSERT_EQ(addGun("1"), ok());
  const sim::Bytes priceRead = {0x01, 0x04, 0x00, 0x08, 0x00, 0x01, 0xB0, 0x08};
  ASSERT_TRUE(WaitFor([&box] { return box.Count(1, 0x04) >= 1; }, 30s)) << station_.err();
  EXPECT_EQ(box.Frames(1, 0x04).at(0).bytes, priceRead);
  ASSERT_EQ(addGun("2", "95#", "green"), ok());
  // Both ready once their clocks are set after the login.
  ASSERT_TRUE(WaitFor([&box] { return box.Count(1, 0x11) >= 1 && box.Count(2, 0x11) >= 1; }, 30s));

  json guns = list();
  ASSERT_EQ(guns.size(), 2u) << guns;
  const std::string id1 = guns.at(0).at("GunID");
  EXPECT_NE(id1, guns.at(1).at("GunID").get<std::string>());
  ASSERT_EQ(sys("set_gun_info", {{"gun_id", id1}, {"gun_num", "1"}, {"oil_type", "98#"}, {"color", "blue"}}), ok());
  EXPECT_EQ(list().at(0), (json{{"Color", "blue"}, {"GunID", id1}, {"GunNum", "1"}, {"OilType", "98#"}}));

  ASSERT_EQ(sys("del_gun_info", {{"gun_num", "1"}}), ok());
  const std::size_t before = framesTo(box, 1);
  // Both lift: the configured gun 2 reads its preset, the deleted gun 1 is
  // left alone; a heartbeat after that read closes the window.
  box.Edit(1, [](sim::Gun& g) { g.state = 2; g.value = 1500; });
  box.Edit(2, [](sim::Gun& g) { g.state = 2; g.value = 2500; });
  ASSERT_TRUE(WaitFor([&box] { return presetReads(box, 2) >= 1; }, 30s)) << station_.err();
  const std::size_t beats = box.Count(0x66, 0x30);
  ASSERT_TRUE(WaitFor([&box, beats] { return box.Count(0x66, 0x30) > beats; }, 30s));
  EXPECT_EQ(framesTo(box, 1), before);
  EXPECT_EQ(framesTo(box, 3), 0u);  // never configured
  guns = list();
  ASSERT_EQ(guns.size(), 1u);
  EXPECT_EQ(guns.at(0).at("GunNum"), "2");
}

TEST_F(SysE2E, RefusalsAndDisplaySettingsAsTheFrontEndSeesThem) {
  startServing();
  logIn();
  EXPECT_EQ(addGun("05"), ok());
  EXPECT_EQ(list().at(0).at("GunNum"), "5");
  EXPECT_EQ(addGun("5"), refused("Gun Number Repeat"));
  EXPECT_EQ(addGun("6", "92/95"), refused("Input error, oil types is not allowed to enter special characters"));
  EXPECT_EQ(addGun("6", ""), refused("Input error, oil types is not allowed to enter special characters"));
  EXPECT_EQ(sys("del_gun_info", {{"gun_num", "05"}}), ok());
  EXPECT_EQ(list().size(), 1u);

  json first = sys("get_cfg_info");
  ASSERT_EQ(first.at("code"), 1000) << first;
  EXPECT_EQ(first.at("data").at("data"), R"({"monito_size":"default","monito_sort":"gun_asc"})");
  EXPECT_NE(first.at("data").at("time").get<std::string>().substr(0, 4), "0001");

  const json settings = {{"monito_size", "say \"big\" <\\>"}, {"monito_sort", "gun_desc"}};
  EXPECT_EQ(sys("set_cfg_info", {{"data", settings.dump()}}), ok());
  json back = sys("get_cfg_info");
  ASSERT_EQ(back.at("code"), 1000) << back;
  EXPECT_EQ(json::parse(back.at("data").at("data").get<std::string>()), settings);
}

TEST_F(SysE2E, ExitEndsTheServiceAndTheNextStartFindsBothDatabasesIntact) {
  startServing();
  logIn();
  ASSERT_EQ(addGun("7", "92#", "red"), ok());
  ASSERT_EQ(sys("set_cfg_info", {{"data", R"({"monito_size":"s","monito_sort":"oil_asc"})"}}), ok());
  const std::string frontEnd = station_.file("interface/PordaneSystem");
  ASSERT_TRUE(WaitFor([&frontEnd] { return programRuns(frontEnd); }));
  WsClient monitor(station_.apiPorts()[0]);
  ASSERT_TRUE(monitor.connected() && monitor.Register("monitor"));

  HttpReply r = Post(station_.apiPorts()[0], "/webapi/v1/sys/exit", "{}", {.timeout = 10s});
  EXPECT_EQ(r.status, 0) << r.body;  // no reply
  expectShutDown(monitor, frontEnd);
  for (const std::string& file : {master(), backup()}) {
    EXPECT_EQ(sqlite::Select(file, "SELECT data, oil_type, color, account_name FROM sys_info WHERE type = 'gun_cfg'", ""),
              (std::vector<std::vector<std::string>>{{"7", "92#", "red", "admin"}}))
        << file;
    EXPECT_EQ(sqlite::Select(file, "SELECT data FROM sys_info WHERE type = 'display_cfg'", ""),
              (std::vector<std::vector<std::string>>{{R"({"monito_size":"s","monito_sort":"oil_asc"})"}}))
        << file;
  }

  const std::string errBefore = ReadFile(station_.file("err.log"));
  startServing();
  json guns = list();
  ASSERT_EQ(guns.size(), 1u) << guns;
  EXPECT_EQ(guns.at(0).at("GunNum"), "7");
  json display = sys("get_cfg_info");
  EXPECT_EQ(json::parse(display.at("data").at("data").get<std::string>()),
            (json{{"monito_size", "s"}, {"monito_sort", "oil_asc"}}));
  // Neither file was found damaged, restored or copied again.
  EXPECT_EQ(ReadFile(station_.file("err.log")).substr(errBefore.size()).find("数据库"), std::string::npos)
      << ReadFile(station_.file("err.log"));
  station_.stop();
}

// SIGTERM and SIGINT end the service as "exit" does: sockets closed, both
// files closed whole, the front end ended, status 0.
TEST_F(SysE2E, AStopSignalEndsTheServiceAndItsFrontEndAsExitDoes) {
  const std::string frontEnd = station_.file("interface/PordaneSystem");
  int n = 0;
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    startServing();
    logIn();
    ASSERT_EQ(addGun(std::to_string(++n)), ok());
    ASSERT_TRUE(WaitFor([&frontEnd] { return programRuns(frontEnd); }));
    WsClient monitor(station_.apiPorts()[0]);
    ASSERT_TRUE(monitor.connected() && monitor.Register("monitor"));
    ASSERT_EQ(::kill(station_.pid(), sig), 0);
    expectShutDown(monitor, frontEnd);
    for (const std::string& file : {master(), backup()})
      EXPECT_EQ(sqlite::SelectValue(file, "SELECT COUNT(*) FROM sys_info WHERE type = 'gun_cfg'"), std::to_string(n)) << file;
  }
}

// Killed outright, the service still takes the front end it started along.
// The signal is sent here, not through the station's kill(), which would end
// a front end left behind itself.
TEST_F(SysE2E, AKilledServiceTakesItsFrontEndAlong) {
  startServing();
  const std::string frontEnd = station_.file("interface/PordaneSystem");
  ASSERT_TRUE(WaitFor([&frontEnd] { return programRuns(frontEnd); }));
  ASSERT_EQ(::kill(station_.pid(), SIGKILL), 0);
  ASSERT_NE(station_.waitExit(), -1);
  EXPECT_TRUE(WaitFor([&frontEnd] { return !programRuns(frontEnd); }));
}

// The first requests of a fresh station, all at once from the moment the port
// answers: the default display row and its log row are written once.
TEST_F(SysE2E, ManyConcurrentFirstRequestsWriteOneDisplayRow) {
  station_.start();
  const int port = station_.apiPorts()[0];
  constexpr int kClients = 24;
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i)
    clients.emplace_back([port, i, &answered] {
      const char* op = i % 3 == 0 ? "get_cfg_info" : "get_gun_list";
      HttpClient http(port);
      if (WaitFor([&] { return http.Post(std::string("/webapi/v1/sys/") + op, "{}").status == 200; }, 30s)) ++answered;
    });
  for (auto& c : clients) c.join();
  ASSERT_EQ(answered.load(), kClients) << station_.err();
  for (const std::string& file : {master(), backup()}) {
    EXPECT_EQ(sqlite::Select(file, "SELECT data FROM sys_info WHERE type = 'display_cfg'", ""),
              (std::vector<std::vector<std::string>>{{R"( {"monito_size":"default","monito_sort":"gun_asc"})"}}))
        << file;
    EXPECT_EQ(sqlite::SelectValue(file, "SELECT COUNT(*) FROM sys_log WHERE log_type = 'add_display_cfg'"), "1") << file;
  }
}

}  // namespace
}  // namespace veltora::test
