// The software upgrade of the real service (built with the tests' release
// key) against an update server on loopback: the version list with the
// simulated box, the update check, a signed release unpacked and handed to the
// upgrade program, the next start, and every refused release.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "client/client.h"
#include "client/sign.h"
#include "harness/harness.h"
#include "harness/sqlite.h"
#include "sim/box_sim.h"
#include "sim/update_server.h"

namespace veltora::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using sim::RarEntry;

// Records that it ran, how many arguments it got and its /proc stat line.
const std::string kUpgradeScript =
    "#!/bin/sh\n"
    "d=$(dirname \"$0\")\n"
    "echo \"$#\" > \"$d/upgrade-args.txt\"\n"
    "cat /proc/$$/stat > \"$d/upgrade-stat.txt\"\n"
    "echo $$ > \"$d/upgrade-ran.txt\"\n";

// An upgrade program planted in the program folder: it must never run.
const std::string kPlantedScript = "#!/bin/sh\necho planted > \"$(dirname \"$0\")/planted-ran.txt\"\n";

const std::string kFailure = R"({"code":"1001","data":{"percentage":"0.00"},"msg":"UpgradeFailed"})";

std::string progress(const std::string& pct) { return R"({"code":"1000","data":{"percentage":")" + pct + R"("},"msg":"SUCCESS"})"; }

class UpgradeE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // The service of this build with the tests' key, under the program's name.
    fs::copy_file(VELTORA_TESTKEY_BINARY, station_.file("VeltoraService"), fs::copy_options::overwrite_existing);
    WriteFile(station_.file("config.yml"),
              "updateServer: 127.0.0.1:" + std::to_string(server_->port()) + "\ncardUserId: 12345\n");
  }

  void startServing() {
    station_.start();
    http_ = std::make_unique<HttpClient>(station_.apiPorts()[0]);
    ASSERT_TRUE(WaitFor([this] { return http_->Post("/webapi/v1/sys_upgrade/get_version", "{}").status == 200 || !station_.running(); }));
    ASSERT_TRUE(station_.running()) << station_.err();
  }
  void logIn() {
    json body = {{"app_id", "e2e"}, {"time", "1"}, {"nonce_str", "n1"}, {"account", "admin"}, {"password", "plunk"}};
    body["sign"] = Sign("e2e", "1", "n1");
    HttpOptions o;
    o.headers["Accept-Language"] = "US";
    const HttpReply r = http_->Post("/webapi/v1/user/log_in", body.dump(), o);
    ASSERT_EQ(json::parse(r.body, nullptr, false).value("code", 0), 1000) << r.body << "\n" << station_.err();
  }
  std::string upgrade(const std::string& op, const json& body = json::object()) {
    HttpReply r = http_->Post("/webapi/v1/sys_upgrade/" + op, body.dump(), {.timeout = 40s});
    EXPECT_EQ(r.status, 200) << op << " " << r.error;
    return r.body;
  }
  // Publishes a release: the archive at `path` and its signed document.
  json release(const std::string& archive, const std::string& path = "/files/VeltoraService.rar",
               const std::string& backend = "20251021") {
    json doc = {{"download", server_->url(path)},  {"frontend_version", "2"},
                {"frontend_type", ""},             {"backend_version", backend},
                {"backend_type", ""},              {"size", std::to_string(archive.size())},
                {"sha256", sim::Sha256LowerHex(archive)}};
    doc["signature"] = sim::SignBase64("VeltoraService.rar\n" + backend + "\n" + doc["size"].get<std::string>() + "\n" +
                                       doc["sha256"].get<std::string>());
    server_->Set(path, {.body = archive});
    return doc;
  }
  void document(const json& doc) { server_->Set("/getVersion.json", {.body = doc.dump()}); }
  std::string check(const std::string& front = "1") {
    return upgrade("upgrade_request", {{"version", front}, {"type", "software"}});
  }

  // Every file of the program folder but the error log and the downloads,
  // with its size and time of change (the database: its rows are checked).
  std::map<std::string, std::string> files() const {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(station_.programDir())) {
      std::string rel = fs::relative(e.path(), station_.programDir()).string();
      if (rel == "err.log" || rel.starts_with("VeltoraService.rar") || rel.starts_with("Veltora.dll-")) continue;
      if (rel == "Veltora.dll") {
        out[rel] = "";
        continue;
      }
      out[rel] = e.is_regular_file() ? std::to_string(e.file_size()) + "@" +
                                           std::to_string(e.last_write_time().time_since_epoch().count())
                                     : "folder";
    }
    return out;
  }
  // Every file of the program folder with its bytes (links with their
  // targets), but the error log, the database files, whose rows are checked,
  // and the verified archive, which stays after a failed unpacking.
  std::map<std::string, std::string> contents() const {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(station_.programDir())) {
      std::string rel = e.path().lexically_relative(station_.programDir()).string();
      if (rel == "err.log" || rel == "VeltoraService.rar" || rel.starts_with("Veltora.dll")) continue;
      if (e.is_symlink()) out[rel] = "link:" + fs::read_symlink(e.path()).string();
      else if (e.is_directory()) out[rel] = "folder";
      else out[rel] = ReadFile(e.path().string());
    }
    return out;
  }
  // Temporary files of a download or an unpacking (links are the tests' own).
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(station_.programDir())) {
      const std::string name = e.path().filename().string();
      if (!e.is_symlink() && (name.ends_with(".part") || name.starts_with(".upgrade-"))) out.push_back(name);
    }
    return out;
  }
  std::string master() const { return station_.file("Veltora.dll"); }
  std::string backup() const { return station_.driveD() + "/Program Files/PordaneServiceBackup/Veltora.dll"; }
  sqlite::Rows upgradeRows(const std::string& file) const {
    return sqlite::Select(file, "SELECT account_id, account_name, data1, data2 FROM sys_log WHERE log_type = 'sys_upgrade'");
  }

  std::unique_ptr<sim::UpdateServer> server_ = std::make_unique<sim::UpdateServer>();
  Station station_;
  std::unique_ptr<HttpClient> http_;
};

// Messages on "sys_upgrade" until `last` (or nothing more within the deadline).
std::vector<std::string> readUntil(WsClient& ws, const std::string& last) {
  std::vector<std::string> seen;
  while (auto m = ws.Read(30s)) {
    seen.push_back(*m);
    if (*m == last || *m == kFailure) break;
  }
  return seen;
}

TEST_F(UpgradeE2E, VersionListShowsTheServiceAlwaysAndTheBoxWhileItIsConnected) {
  startServing();
  logIn();
  const std::string service =
      R"({"card_user_id":"     12345","name":"Central control software","type":"software","update":"yes","version":"20251021"})";
  EXPECT_EQ(upgrade("get_version"), R"({"code":1000,"data":[)" + service + R"(],"msg":"SUCCESS"})");

  sim::BoxSim box(station_.portsFile());
  const std::string withBox = R"({"code":1000,"data":[)" + service +
                              R"(,{"card_user_id":"     12345","name":"Central control box","type":"box","update":"no","version":"300"}],"msg":"SUCCESS"})";
  EXPECT_TRUE(WaitFor([&] { return upgrade("get_version") == withBox; }, 40s)) << upgrade("get_version");
  box.Unplug();
  EXPECT_TRUE(WaitFor([&] { return upgrade("get_version").find("box") == std::string::npos; }, 40s));
}

TEST_F(UpgradeE2E, UpdateCheckDecidesByTheRuleAndReportsEveryUnreachableServer) {
  startServing();
  logIn();
  auto answer = [](const std::string& type) {
    return R"({"code":1000,"data":{"type":")" + type + R"(","user":"12345"},"msg":"SUCCESS"})";
  };
  const json same = {{"frontend_version", "3"}, {"frontend_type", "Must"}, {"backend_version", "20251021"}, {"backend_type", "Must"}};
  document(same);
  EXPECT_EQ(check("3"), answer("NoUpdate"));
  document({{"frontend_version", "4"}, {"frontend_type", ""}, {"backend_version", "20251021"}, {"backend_type", "Must"}});
  EXPECT_EQ(check("3"), answer("NeedfulUpdate"));
  document({{"frontend_version", "3"}, {"backend_version", "20251022"}, {"backend_type", "must"}});
  EXPECT_EQ(check("3"), answer("Update"));
  document({{"frontend_version", "four"}, {"backend_version", "20251021"}});
  EXPECT_EQ(check("3"), answer("NoUpdate"));
  const std::size_t asked = server_->Requests().size();
  EXPECT_EQ(upgrade("upgrade_request", {{"version", "1"}, {"type", "box"}}), answer("NoUpdate"));
  EXPECT_EQ(server_->Requests().size(), asked);

  const std::string networkError =
      R"({"code":1001,"data":{"type":"","user":"12345"},"msg":"Network error, please check the network"})";
  server_->Set("/getVersion.json", {.body = "<html>busy</html>"});
  EXPECT_EQ(check(), networkError);
  server_->Set("/getVersion.json", {.mode = sim::Serve::close});
  EXPECT_EQ(check(), networkError);
  server_->Set("/getVersion.json", {.mode = sim::Serve::hang});
  EXPECT_EQ(check(), networkError);
  server_.reset();  // nothing listens on the port any more
  EXPECT_EQ(check(), networkError);
  EXPECT_TRUE(station_.running());
}

TEST_F(UpgradeE2E, SignedReleaseIsUnpackedHandedToTheUpgradeProgramAndCompletedAtTheNextStart) {
  const std::string big(5000, 'z');
  const std::string archive = sim::StoredRar({{"docs", "", RarEntry::dir},
                                              {"docs/notes.txt", "release notes"},
                                              {"payload.bin", big},
                                              {"Upgrade.exe", kUpgradeScript}});
  startServing();
  // Links planted at the download's names and at an entry's name: what they
  // lead to stays as it was.
  TempDir outside("vt-upgrade-outside");
  for (const char* name : {"VeltoraService.rar.part", "VeltoraService.rar", "payload.bin"}) {
    WriteFile(outside.path() + "/" + name, "outside");
    fs::create_symlink(outside.path() + "/" + name, station_.file(name));
  }
  WsClient ws(station_.apiPorts()[0]);
  ASSERT_TRUE(ws.connected() && ws.Register("sys_upgrade"));
  logIn();
  document(release(archive));
  ASSERT_EQ(check("1"), R"({"code":1000,"data":{"type":"Update","user":"12345"},"msg":"SUCCESS"})");
  ASSERT_EQ(upgrade("upgrade"), R"({"code":1000,"data":"","msg":"SUCCESS"})");

  std::vector<std::string> seen = readUntil(ws, progress("100.00"));
  ASSERT_GE(seen.size(), 6u) << (seen.empty() ? "" : seen[0]) << ReadFile(station_.file("err.log"));
  const std::vector<std::string> tail(seen.end() - 5, seen.end());
  EXPECT_EQ(tail, (std::vector<std::string>{progress("51.00"), progress("52.00"), progress("53.00"), progress("54.00"),
                                            progress("100.00")}));
  int last = -1;
  for (auto it = seen.begin(); it != seen.end() - 5; ++it) {
    json m = json::parse(*it);
    ASSERT_EQ(m.at("code"), "1000") << *it;
    const std::string pct = m.at("data").at("percentage");
    ASSERT_TRUE(pct.ends_with(".00")) << pct;
    int value = std::stoi(pct);
    EXPECT_GE(value, last);
    EXPECT_LT(value, 50);
    last = value;
  }

  ASSERT_TRUE(WaitFor([&] { return FileExists(station_.file("upgrade-ran.txt")); })) << station_.err();
  EXPECT_TRUE(station_.running());  // it waits for the upgrade program to take over
  EXPECT_EQ(station_.waitExit(20s), 0) << station_.err();
  EXPECT_EQ(ReadFile(station_.file("upgrade-args.txt")), "0\n");
  // Fields after the name in /proc/<pid>/stat: state, ppid, pgrp, session.
  std::istringstream stat(ReadFile(station_.file("upgrade-stat.txt")).substr(
      ReadFile(station_.file("upgrade-stat.txt")).rfind(')') + 2));
  std::string state, ppid, pgrp, session;
  stat >> state >> ppid >> pgrp >> session;
  EXPECT_EQ(session, std::to_string(std::stoi(ReadFile(station_.file("upgrade-ran.txt")))));

  EXPECT_EQ(ReadFile(station_.file("docs/notes.txt")), "release notes");
  EXPECT_EQ(ReadFile(station_.file("payload.bin")), big);
  EXPECT_EQ(ReadFile(station_.file("VeltoraService.rar")), archive);
  for (const char* name : {"VeltoraService.rar", "payload.bin"}) EXPECT_FALSE(fs::is_symlink(station_.file(name))) << name;
  for (const char* name : {"VeltoraService.rar.part", "VeltoraService.rar", "payload.bin"})
    EXPECT_EQ(ReadFile(outside.path() + "/" + name), "outside") << name;
  EXPECT_TRUE(leftovers().empty());
  const std::string adminId =
      sqlite::SelectValue(master(), "SELECT account_id FROM user_info WHERE account = 'admin'").value_or("?");
  const sqlite::Rows started = {
      {adminId, "admin",
       R"({"BackendVersion":"20251021","FrontendVersion":"2","OldBackendVersion":"20251021","OldFrontendVersion":"1"})",
       "start"}};
  EXPECT_EQ(upgradeRows(master()), started);
  EXPECT_EQ(upgradeRows(backup()), started);

  // The upgrade program reports its end in the master; the next start completes the record.
  ASSERT_TRUE(sqlite::Exec(master(), "UPDATE sys_log SET data2 = 'ok' WHERE log_type = 'sys_upgrade'"));
  startServing();
  for (const std::string& f : {master(), backup()})
    EXPECT_EQ(sqlite::Select(f, "SELECT data2 FROM sys_log WHERE log_type = 'sys_upgrade'"), (sqlite::Rows{{"successful"}}))
        << f;
  EXPECT_FALSE(FileExists(station_.file("Upgrade.exe")));
  station_.stop();
}

TEST_F(UpgradeE2E, RefusedReleasesSendTheFailureAndChangeNoFileOfTheProgramFolder) {
  startServing();
  WsClient ws(station_.apiPorts()[0]);
  ASSERT_TRUE(ws.connected() && ws.Register("sys_upgrade"));
  const std::string good = sim::StoredRar({{"first.txt", "first"}, {"Upgrade.exe", kUpgradeScript}});
  // Without the administrator's login nothing is downloaded; before any check there is no archive to get.
  EXPECT_EQ(upgrade("upgrade"), R"({"code":1001,"data":"","msg":"Insufficient Account Authority"})");
  logIn();
  EXPECT_EQ(upgrade("upgrade"), R"({"code":1000,"data":"","msg":"SUCCESS"})");
  EXPECT_EQ(readUntil(ws, kFailure), std::vector<std::string>{kFailure});
  EXPECT_TRUE(server_->Requests().empty());
  // An upgrade program planted in the folder is never the one started.
  WriteFile(station_.file("Upgrade.exe"), kPlantedScript);
  fs::permissions(station_.file("Upgrade.exe"), fs::perms::owner_all);
  const auto before = files();

  const std::string outside = fs::path(station_.programDir()).filename().string() + "-outside";
  auto withEntry = [&](RarEntry bad) {
    return sim::StoredRar({{"first.txt", "first"}, std::move(bad), {"Upgrade.exe", kUpgradeScript}});
  };
  struct Case {
    std::string what;
    std::function<json()> publish;
    std::string reason;  // in the error line
  };
  const std::vector<Case> cases = {
      {"truncated",
       [&] {
         json doc = release(good);
         server_->Set("/files/VeltoraService.rar", {.body = good, .mode = sim::Serve::truncate, .sendBytes = good.size() / 2});
         return doc;
       }, "下载文件时出错"},
      {"wrong digest",
       [&] {
         json doc = release(good);
         doc["sha256"] = sim::Sha256LowerHex(good + "x");
         doc["signature"] = sim::SignBase64("VeltoraService.rar\n20251021\n" + doc["size"].get<std::string>() + "\n" +
                                            doc["sha256"].get<std::string>());
         return doc;
       }, "digest"},
      {"bad signature",
       [&] {
         json doc = release(good);
         doc["signature"] = sim::SignBase64("VeltoraService.rar\n20251021\n1\n2");
         return doc;
       }, "signature"},
      {"older version", [&] { return release(good, "/files/VeltoraService.rar", "20250101"); }, "older"},
      {"URL naming the database", [&] { return release(good, "/files/Veltora.dll"); }, "own files"},
      {"parent step", [&] { return release(withEntry({"../" + outside, "outside"})); }, "parent"},
      {"absolute name", [&] { return release(withEntry({"/x", "outside"})); }, "absolute"},
      {"link", [&] { return release(withEntry({"lnk", "/etc/passwd", RarEntry::symlink})); }, "link: lnk"},
      {"the database inside", [&] { return release(withEntry({"Veltora.dll", "not a database"})); }, "own files"},
      // Windows aliases of the protected names.
      {"log with a dot", [&] { return release(withEntry({"err.log.", "x"})); }, "at the end: err.log."},
      {"log with a blank", [&] { return release(withEntry({"ERR.LOG ", "x"})); }, "at the end: ERR.LOG "},
      {"log in capitals", [&] { return release(withEntry({"ERR.LOG", "x"})); }, "own files: ERR.LOG"},
      {"program with a dot", [&] { return release(withEntry({"VeltoraService.exe.", "x"})); }, "at the end"},
      {"program in capitals", [&] { return release(withEntry({"VELTORASERVICE.EXE", "x"})); }, "own files"},
      {"archive with a dot", [&] { return release(withEntry({"VeltoraService.rar.", "x"})); }, "at the end"},
      {"download name", [&] { return release(withEntry({"VeltoraService.RAR.part", "x"})); }, "own files"},
      {"short name", [&] { return release(withEntry({"VELTOR~1.DLL", "x"})); }, "short-name form: VELTOR~1.DLL"},
      {"device", [&] { return release(withEntry({"docs/nul.txt", "x"})); }, "device name"},
      // Entries that could not be written, found before anything is.
      {"300-byte name", [&] { return release(withEntry({std::string(300, 'n'), "x"})); }, "too long"},
      {"path under a file", [&] { return release(withEntry({"first.txt/x", "x"})); }, "under a file"},
      {"path under a present file", [&] { return release(withEntry({"config.yml/x", "x"})); }, "under a file"},
      {"no upgrade program",
       [&] { return release(sim::StoredRar({{"first.txt", "first"}, {"bin/Upgrade.exe", kUpgradeScript}})); },
       "carries no Upgrade.exe"},
  };
  for (const Case& c : cases) {
    const std::size_t logged = ReadFile(station_.file("err.log")).size();
    document(c.publish());
    ASSERT_NE(check().find("Update"), std::string::npos) << c.what;
    ASSERT_EQ(upgrade("upgrade"), R"({"code":1000,"data":"","msg":"SUCCESS"})") << c.what;
    std::vector<std::string> seen = readUntil(ws, kFailure);
    ASSERT_FALSE(seen.empty()) << c.what;
    EXPECT_EQ(seen.back(), kFailure) << c.what;
    EXPECT_NE(ReadFile(station_.file("err.log")).substr(logged).find(c.reason), std::string::npos) << c.what;
    for (const std::string& m : seen) EXPECT_EQ(m.find("\"5"), std::string::npos) << c.what << ": " << m;  // no unpacking
    EXPECT_EQ(files(), before) << c.what;
    EXPECT_TRUE(upgradeRows(master()).empty()) << c.what;
    EXPECT_FALSE(FileExists(station_.programDir() + "/../" + outside)) << c.what;
    EXPECT_EQ(leftovers(), std::vector<std::string>{}) << c.what;
    ASSERT_TRUE(station_.running()) << c.what;
  }
  EXPECT_EQ(sqlite::Select(master(), "PRAGMA integrity_check"), (sqlite::Rows{{"ok"}}));
  EXPECT_FALSE(FileExists(station_.file("upgrade-ran.txt")));
  EXPECT_FALSE(FileExists(station_.file("planted-ran.txt")));

  // A third entry that cannot be written, after two that could: the folder
  // stays byte for byte as it was and nothing is started.
  fs::create_directories(station_.file("locked"));
  WriteFile(station_.file("first.txt"), "the old first");
  // The planted upgrade program is part of the folder as it was.
  const auto whole = contents();
  ASSERT_EQ(whole.at("Upgrade.exe"), kPlantedScript);
  auto third = [&](RarEntry bad) {
    return sim::StoredRar({{"first.txt", "first"}, {"added/one.txt", "1"}, std::move(bad), {"Upgrade.exe", kUpgradeScript}});
  };
  std::vector<std::pair<std::string, std::string>> unwritable = {
      {"undecodable", third({"third.txt", std::string(3000, 't'), RarEntry::file, true})}};
  if (SetImmutable(station_.file("locked"), true)) unwritable.push_back({"folder takes nothing", third({"locked/x", "x"})});
  for (const auto& [what, archive] : unwritable) {
    document(release(archive));
    ASSERT_NE(check().find("Update"), std::string::npos) << what;
    ASSERT_EQ(upgrade("upgrade"), R"({"code":1000,"data":"","msg":"SUCCESS"})") << what;
    std::vector<std::string> seen = readUntil(ws, kFailure);
    ASSERT_FALSE(seen.empty()) << what;
    EXPECT_EQ(seen.back(), kFailure) << what;
    EXPECT_EQ(contents(), whole) << what;
    EXPECT_EQ(leftovers(), std::vector<std::string>{}) << what;
    EXPECT_FALSE(FileExists(station_.file("upgrade-ran.txt"))) << what;
    EXPECT_FALSE(FileExists(station_.file("planted-ran.txt"))) << what;
    ASSERT_TRUE(station_.running()) << what;
  }
  SetImmutable(station_.file("locked"), false);

  const auto beforeStall = files();
  // Losing the socket aborts a download that waits for the server.
  document(release(good));
  server_->Set("/files/VeltoraService.rar", {.body = good, .mode = sim::Serve::stall, .sendBytes = 100});
  ASSERT_NE(check().find("Update"), std::string::npos);
  ASSERT_EQ(upgrade("upgrade"), R"({"code":1000,"data":"","msg":"SUCCESS"})");
  ASSERT_TRUE(ws.Read(20s));  // the first progress
  ws.Close();
  EXPECT_TRUE(WaitFor([&] { return server_->peerClosed() >= 1; }, 20s));
  EXPECT_TRUE(WaitFor([&] { return leftovers().empty(); })) << leftovers().size();
  EXPECT_EQ(files(), beforeStall);
  EXPECT_TRUE(station_.running());

  // A release of 61 files and the upgrade program: one step per entry up to 99.
  WsClient again(station_.apiPorts()[0]);
  ASSERT_TRUE(again.connected() && again.Register("sys_upgrade"));
  std::vector<RarEntry> sixty;
  for (int i = 1; i <= 60; ++i) sixty.push_back({"many/" + std::to_string(i) + ".txt", std::to_string(i)});
  // A name of 250 bytes fits the file system: it is not refused for the staging.
  const std::string longName(250, 'l');
  sixty.push_back({longName, "long"});
  sixty.push_back({"Upgrade.exe", kUpgradeScript});
  document(release(sim::StoredRar(sixty)));
  ASSERT_NE(check().find("Update"), std::string::npos);
  // Accepted once the aborted task has ended.
  ASSERT_TRUE(WaitFor([&] { return upgrade("upgrade") == R"({"code":1000,"data":"","msg":"SUCCESS"})"; }));
  std::vector<std::string> seen = readUntil(again, progress("100.00"));
  ASSERT_GE(seen.size(), 63u);
  std::vector<std::string> unpacking(seen.end() - 63, seen.end());
  std::vector<std::string> want;
  for (int i = 1; i <= 62; ++i) want.push_back(progress(std::to_string(std::min(50 + i, 99)) + ".00"));
  want.push_back(progress("100.00"));
  EXPECT_EQ(unpacking, want);
  EXPECT_EQ(ReadFile(station_.file("many/60.txt")), "60");
  EXPECT_EQ(ReadFile(station_.file(longName)), "long");
  EXPECT_EQ(upgradeRows(master()).size(), unwritable.size() + 1);  // those not unpacked, and this one
  ASSERT_TRUE(WaitFor([&] { return FileExists(station_.file("upgrade-ran.txt")); })) << station_.err();
  EXPECT_EQ(station_.waitExit(20s), 0) << station_.err();
  // The archive's upgrade program took the planted one's place.
  EXPECT_EQ(ReadFile(station_.file("Upgrade.exe")), kUpgradeScript);
  EXPECT_FALSE(FileExists(station_.file("planted-ran.txt")));
}

// 1 byte a second would take minutes for this archive: the download ends at
// its deadline (16 s for its size), and meanwhile a second upgrade is refused.
TEST_F(UpgradeE2E, ADownloadThatCrawlsEndsAtItsDeadlineAndASecondUpgradeIsRefused) {
  startServing();
  WsClient ws(station_.apiPorts()[0]);
  ASSERT_TRUE(ws.connected() && ws.Register("sys_upgrade"));
  logIn();
  const std::string archive = sim::StoredRar({{"first.txt", std::string(200, 'f')}, {"Upgrade.exe", kUpgradeScript}});
  document(release(archive));
  server_->Set("/files/VeltoraService.rar", {.body = archive, .mode = sim::Serve::trickle});
  ASSERT_NE(check().find("Update"), std::string::npos);
  const auto begun = std::chrono::steady_clock::now();
  ASSERT_EQ(upgrade("upgrade"), R"({"code":1000,"data":"","msg":"SUCCESS"})");
  ASSERT_TRUE(WaitFor([&] { return server_->Requests().size() >= 2; }));
  EXPECT_EQ(upgrade("upgrade"), R"({"code":1001,"data":"","msg":"Upgrading, please wait"})");
  std::vector<std::string> seen;
  while (seen.empty() || seen.back() != kFailure) {
    auto m = ws.Read(5s);
    if (!m || std::chrono::steady_clock::now() - begun > 60s) break;
    seen.push_back(*m);
  }
  const auto took = std::chrono::steady_clock::now() - begun;
  ASSERT_FALSE(seen.empty());
  ASSERT_EQ(seen.back(), kFailure);
  EXPECT_LT(took, 40s);  // the deadline with room for a loaded machine, far below the crawl's minutes
  EXPECT_TRUE(WaitFor([&] { return server_->peerClosed() >= 1; }, 10s));
  EXPECT_NE(ReadFile(station_.file("err.log")).find("deadline"), std::string::npos);
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  EXPECT_FALSE(FileExists(station_.file("VeltoraService.rar")));
  EXPECT_TRUE(upgradeRows(master()).empty());
  ASSERT_TRUE(station_.running());
  station_.stop();
}

// A service killed in the middle of a download cannot remove its partial
// file; the next start does, and leaves every other file of the folder.
TEST_F(UpgradeE2E, WhatAKilledDownloadLeftIsRemovedAtTheNextStart) {
  startServing();
  logIn();
  const std::string archive = sim::StoredRar({{"first.txt", std::string(200, 'f')}, {"Upgrade.exe", kUpgradeScript}});
  document(release(archive));
  server_->Set("/files/VeltoraService.rar", {.body = archive, .mode = sim::Serve::trickle});
  ASSERT_NE(check().find("Update"), std::string::npos);
  ASSERT_EQ(upgrade("upgrade"), R"({"code":1000,"data":"","msg":"SUCCESS"})");
  ASSERT_TRUE(WaitFor([&] { return !leftovers().empty(); })) << station_.err();
  WriteFile(station_.file("VeltoraService.rar.part"), "not one of the service's names");
  ASSERT_EQ(::kill(station_.pid(), SIGKILL), 0);
  ASSERT_NE(station_.waitExit(), -1);
  ASSERT_EQ(leftovers().size(), 2u);  // the partial download and the file written here
  startServing();
  EXPECT_EQ(leftovers(), std::vector<std::string>{"VeltoraService.rar.part"});
  station_.stop();
}

}  // namespace
}  // namespace veltora::test
