// The data-import board against the real service: the import command and its
// count, the offline import of a dispenser's two guns with its progress on the
// "import" socket, a board that stops answering, board firmware loading with
// its progress and check on the "upgrade" socket, and the administrator rule.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "client/client.h"
#include "client/sign.h"
#include "harness/harness.h"
#include "harness/sqlite.h"
#include "sim/box_sim.h"
#include "sim/gun_board.h"
#include "sim/import_board_sim.h"

namespace veltora::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;
using sim::Bytes;

constexpr const char* kAdminPassword = "e2e-Admin1";
// Board time of the first record's base; record i of gun 1 is stamped at this plus i and record i
// of gun 2 at this plus 100 plus i. With the station in UTC, the row checks expect 17:45:03 for
// gun 1's record 1 and 17:46:45 (plus 103 s) for gun 2's record 3.
constexpr std::uint32_t k20240630_174502 = 1719769502;  // board timestamp in UTC
const Bytes kImportProbe = {0x8A, 0x6A, 0x04, 0x00, 0x0C, 0xF0, 0x0A, 0x0A, 0x86, 0x52};
const Bytes kCleanBoth = {0x8A, 0x6A, 0x04, 0x00, 0x0C, 0xF0, 0x00, 0x00, 0x00, 0xF5};

// Gives -1 when SelectValue yields no value, so a count or SUM expectation fails instead of
// quietly matching 0.
long long countOf(const std::string& file, const std::string& sql) {
  auto v = sqlite::SelectValue(file, sql);
  return v ? std::atoll(v->c_str()) : -1;
}

// True only if `needle` occurs as one contiguous run in `hay`. An empty needle matches any
// non-empty hay.
bool contains(const Bytes& hay, const Bytes& needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

// Kx3 records of gun 1 (numbers 1..n) and first-layout records of gun 2.
std::vector<Bytes> kx3Records(int n) {
  // Each record has the same values except its index and time, so the totals and row checks can be
  // worked out from one record. The row check expects price 7250 as "7.25", volume 1234 as
  // "12.34", amount 89465 as "89.465" and the card balances as "100.0" and "10.535".
  std::vector<Bytes> out;
  for (int i = 1; i <= n; ++i) {
    sim::Kx3Transaction t;
    t.boardId = 4660;
    t.index = static_cast<std::uint32_t>(i);
    t.time = k20240630_174502 + static_cast<std::uint32_t>(i);
    t.price = 7250;
    t.volume = 1234;
    t.amount = 89465;
    t.gun = 1;
    t.duration = 95;
    // From this byte the stored row is expected to show mode 1, start_way 3 and stop_way 10.
    t.ways = 0x1C;  // start way 4, stop code 3
    t.cardType = 2 << 3;
    t.decimals = 0x1E;
    t.payId = 555;
    t.cardBefore = 100000;
    t.cardAfter = 10535;
    // The row check expects these four bytes as card_id "12345678", last byte first.
    t.cardId = {0x78, 0x56, 0x34, 0x12};
    t.cardNum = 42;
    t.latitude = 22543;
    t.longitude = 114057;
    out.push_back(sim::Kx3RecordBytes(t));
  }
  return out;
}

std::vector<Bytes> firstLayoutRecords(int n) {
  // With precision 2, amount 5025 is stored as "50.25", volume 6931 as "6.931" and price 7250 as
  // "7.25".
  std::vector<Bytes> out;
  for (int i = 1; i <= n; ++i) {
    sim::Transaction t;
    t.index = static_cast<std::uint32_t>(i);
    t.amount = 5025;
    t.volume = 6931;
    t.price = 7250;
    t.time = k20240630_174502 + 100 + static_cast<std::uint32_t>(i);
    // 0x01 | 12 = 0x0D, which the stored row is expected to show as mode 1, start_way 1, stop_way
    // 3.
    t.ways = 0x01 | (3 << 2);
    t.precision = 2;
    t.devId = 2;
    t.duration = 40;
    t.boardId = 4661;
    out.push_back(sim::RecordBytes(t));
  }
  return out;
}

// Runs the service in UTC, so stored fill times equal the board's UTC timestamps and fill_total's
// date stays 2024-06-30.
Options utc() {
  Options o;
  o.tz = "UTC";
  return o;
}

class ImportBoard : public ::testing::Test {
 protected:
  void SetUp() override {
    // The configuration must exist before start so that the administrator's password is the one
    // logIn sends.
    WriteFile(station_.file("config.yml"), std::string("defaultAdminPassword: ") + kAdminPassword + "\n");
    station_.start();
    http_ = std::make_unique<HttpClient>(port());
    // Stops waiting as soon as the service has exited, so a failed start shows its stderr at once
    // instead of after 60 s.
    ASSERT_TRUE(WaitFor([this] { return post("user", "get_user", "{}").status == 200 || !station_.running(); }, 60s));
    ASSERT_TRUE(station_.running()) << station_.err();
  }
  // A sanitizer report of the service fails the scenario that caused it.
  void TearDown() override {
    station_.stop();
    EXPECT_EQ(station_.err().find("Sanitizer"), std::string::npos) << station_.err();
  }

  int port() const { return station_.apiPorts()[0]; }
  // The service's main database, read below through SQLite despite its extension.
  std::string master() const { return station_.file("Veltora.dll"); }
  // The second copy of the database, which every stored-row check reads as well as the main one.
  std::string backup() const { return station_.driveD() + "/Program Files/PordaneServiceBackup/Veltora.dll"; }

  HttpReply post(const std::string& area, const std::string& op, const std::string& body) {
    return http_->Post("/webapi/v1/" + area + "/" + op, body);
  }
  // A status other than 200 is recorded as a failure, but the body is still returned so the
  // caller's own comparison reports what came back.
  std::string uart(const std::string& op, const json& body = json::object()) {
    HttpReply r = post("uart", op, body.dump());
    EXPECT_EQ(r.status, 200) << op << " " << r.error;
    return r.body;
  }
  void logIn(const std::string& separator = ".") {
    // Each login gets a new nonce (n1, n2, ...), and the signature is computed over the app id,
    // time and that nonce.
    std::string nonce = "n" + std::to_string(++nonce_);
    json body = {{"app_id", "e2e"}, {"time", "1"}, {"nonce_str", nonce}, {"account", "admin"}, {"password", kAdminPassword}};
    body["sign"] = Sign("e2e", "1", nonce);
    HttpOptions o;
    // The separator header sets the decimal mark of later percentages: "." gives "6.67" and ","
    // gives "6,67".
    o.headers = {{"Accept-Language", "US"}, {"Accept-Separator", separator}};
    ASSERT_EQ(http_->Post("/webapi/v1/user/log_in", body.dump(), o).body, R"({"code":1000,"data":"","msg":"SUCCESS"})");
  }

  // The import command's answer; asked again when a loaded machine made the
  // board miss the command's 2 s (the link then answers at once).
  std::string importCommand() {
    std::string r;
    // At most three tries. If none answers code 1000, the last answer is returned so the caller's
    // exact comparison shows it.
    for (int i = 0; i < 3; ++i) {
      r = uart("import");
      if (json::parse(r, nullptr, false).value("code", 0) == 1000) break;
    }
    return r;
  }

  std::unique_ptr<WsClient> socket(const std::string& name) {
    // Connection and registration failures are only expectations, so the socket is returned anyway
    // and later reads simply time out.
    auto ws = std::make_unique<WsClient>(port());
    EXPECT_TRUE(ws->connected()) << ws->error();
    EXPECT_TRUE(ws->Register(name));
    return ws;
  }
  // Messages of the socket up to and with the first that satisfies `last`.
  static std::vector<json> readUntil(WsClient& ws, const std::function<bool(const json&)>& last,
                                     std::chrono::milliseconds deadline = 60s) {
    std::vector<json> got;
    // The deadline covers the whole collection, scaled for slow machines.
    auto end = std::chrono::steady_clock::now() + test::Scaled(deadline);
    while (std::chrono::steady_clock::now() < end) {
      // Each read gets only the time still left, so the total wait never passes `end`.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      auto text = ws.Read(left);
      // A timeout or closed socket ends the list early without the final message; callers
      // therefore check the last element rather than assume it matched.
      if (!text) break;
      // Text that is not JSON is kept as a discarded value instead of throwing.
      got.push_back(json::parse(*text, nullptr, false));
      if (last(got.back())) break;
    }
    return got;
  }
  static std::string pct(const json& m) {
    // Empty when the message has no data object or no percentage, as with failure or check
    // messages.
    return m.contains("data") && m["data"].is_object() ? m["data"].value("percentage", "") : "";
  }

  // The station is built with the UTC options before SetUp starts it.
  Station station_{utc()};
  std::unique_ptr<HttpClient> http_;
  int nonce_ = 0;
};

TEST_F(ImportBoard, ImportCommandProbesOnlyTheBoardAndAnswersItsCount) {
  // The box on a CH340 adapter too: once it announced its port, the import never probes it.
  sim::BoxSim box(station_.portsFile(), true);
  // Waits until the box simulator has logged at least one frame counted by Count(0x66, 0x30), so
  // the box's port is known before the board appears.
  ASSERT_TRUE(WaitFor([&box] { return box.Count(0x66, 0x30) >= 1; }, 60s)) << station_.err();
  sim::ImportBoardSim board(station_.portsFile());
  board.SetGun(sim::Side::left, {.number = 1, .address = 3, .type = 'd', .records = kx3Records(10)});
  board.SetGun(sim::Side::right, {.number = 2, .address = 4, .type = 'a', .records = firstLayoutRecords(5)});
  // The board's next answer is preceded by stray bytes; the exact answer below shows the service
  // skips them.
  board.NoiseBeforeNextAnswer({0x8A, 0x6A, 0x16, 0x00, 0x55});
  logIn();

  // Under Wine the service knows the board's port by its COM name, which the
  // station gives the new device a moment after it appears.
  json ports;
  std::string boardPort;
  // The port name is looked up again on every try, because under Wine the COM name is assigned
  // only a moment after the device appears.
  const bool listed = WaitFor([&] {
    boardPort = test::UnderWine() ? station_.comName(board.path()) : board.path();
    ports = json::parse(uart("get"), nullptr, false);
    if (ports.value("code", 0) != 1000 || !ports["data"].is_array()) return false;
    std::vector<std::string> names = ports["data"];
    return !boardPort.empty() && std::find(names.begin(), names.end(), boardPort) != names.end();
  });
  // The port list must have been answered; whether the board is in it is only an expectation.
  ASSERT_EQ(ports.value("code", 0), 1000) << ports.dump();
  EXPECT_TRUE(listed) << boardPort << " not in " << ports.dump();

  const std::string before = station_.err();
  box.ClearLog();
  // 15 is the 10 records of the left gun plus the 5 of the right.
  EXPECT_EQ(uart("import"), R"({"code":1000,"data":{"imp_num":"15","status":"normal"},"msg":"SUCCESS"})");
  ASSERT_FALSE(board.Frames().empty());
  // The first thing the board received is the probe, and the box on the other adapter never saw
  // it.
  EXPECT_EQ(board.Frames().front(), kImportProbe);
  EXPECT_FALSE(contains(box.Raw(), kImportProbe));

  // Connected: the next command probes the open port again and answers at once.
  EXPECT_EQ(uart("import"), R"({"code":1000,"data":{"imp_num":"15","status":"normal"},"msg":"SUCCESS"})");
  // Two commands, two probes: the connected port is probed again rather than trusted.
  EXPECT_EQ(board.Count(0x0C), 2u);
  EXPECT_FALSE(contains(box.Raw(), kImportProbe));
}

TEST_F(ImportBoard, DoubleImportStoresEachRecordOnceWithItsTotals) {
  sim::ImportBoardSim board(station_.portsFile());
  const auto left = kx3Records(10), right = firstLayoutRecords(5);
  board.SetGun(sim::Side::left, {.number = 1, .address = 3, .type = 'd', .records = left});
  board.SetGun(sim::Side::right, {.number = 2, .address = 4, .type = 'a', .records = right});
  logIn();
  ASSERT_EQ(importCommand(), R"({"code":1000,"data":{"imp_num":"15","status":"normal"},"msg":"SUCCESS"})");
  // Exactly one read is lost. The expected reads below therefore begin with index 0 at address 3
  // twice.
  board.DropReads(1);  // the first read is lost: the same index is asked again
  auto ws = socket("import");
  // Socket codes are strings ("1001"), unlike the integer codes of HTTP answers.
  auto msgs = readUntil(*ws, [](const json& m) { return pct(m) == "100.00" || m.value("code", "") == "1001"; });
  ASSERT_FALSE(msgs.empty());
  // The first progress is 1 of 15 records: 100/15 = 6.67.
  EXPECT_EQ(msgs.front(), json::parse(R"({"code":"1000","data":{"percentage":"6.67"},"msg":"SUCCESS"})"));
  EXPECT_EQ(pct(msgs.back()), "100.00") << station_.err();
  // One message per record: 15 in all, with none added by the retried read.
  EXPECT_EQ(msgs.size(), 15u);
  ASSERT_TRUE(WaitFor([&board] { return !board.Cleans().empty(); }));
  // A single clean for both guns, sent only after all 15 records are in.
  EXPECT_EQ(board.Cleans(), std::vector<Bytes>{kCleanBoth});

  // Left gun 0..9 at its address, then the right gun 0..4; index 0 twice.
  std::vector<std::pair<std::uint8_t, std::uint16_t>> expected = {{3, 0}};
  for (std::uint16_t i = 0; i < 10; ++i) expected.emplace_back(3, i);
  for (std::uint16_t i = 0; i < 5; ++i) expected.emplace_back(4, i);
  EXPECT_EQ(board.Reads(), expected);

  // Both the main database and its second copy must hold the same rows and totals.
  for (const auto& db : {master(), backup()}) {
    EXPECT_EQ(countOf(db, "SELECT COUNT(*) FROM fill_detail"), 15) << db;
    EXPECT_EQ(countOf(db, "SELECT COUNT(*) FROM fill_detail WHERE gun_num = 1 AND device_id = '4660'"), 10) << db;
    // Each of the four data_type kinds of fill_total must add up to all 15 fills.
    for (int kind = 1; kind <= 4; ++kind)
      EXPECT_EQ(countOf(db, "SELECT SUM(fill_num) FROM fill_total WHERE data_type = " + std::to_string(kind)), 15)
          << db << " kind " << kind;
    // All ten gun-1 records fall on the same day, so data_type 1 holds a single row for that gun
    // and date.
    EXPECT_EQ(countOf(db, "SELECT COUNT(*) FROM fill_total WHERE data_type = 1 AND gun_num = 1 AND data_time = '2024-06-30'"), 1);
  }
  // Both layouts as stored rows.
  auto kx3 = sqlite::Select(master(),
                            "SELECT sale, liter, price, fill_time, mode, start_way, stop_way, card_type, "
                            "fill_duration_time, card_id, card_num, before_con, after_con, pay_id, latitude, longitude, "
                            "device_id, detail_num FROM fill_detail WHERE gun_num = 1 AND detail_num = 1");
  ASSERT_EQ(kx3.size(), 1u);
  EXPECT_EQ(kx3[0], (std::vector<std::string>{"89.465", "12.34", "7.25", "2024-06-30 17:45:03", "1", "3", "10", "2",
                                              "95", "12345678", "42", "100.0", "10.535", "555", "22.543", "114.057",
                                              "4660", "1"}));
  auto first = sqlite::Select(master(),
                              "SELECT sale, liter, price, fill_time, mode, start_way, stop_way, fill_duration_time, "
                              "device_id FROM fill_detail WHERE gun_num = 2 AND detail_num = 3");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0], (std::vector<std::string>{"50.25", "6.931", "7.25", "2024-06-30 17:46:45", "1", "1", "3", "40",
                                                "4661"}));

  // The same board again, with the comma separator: nothing is added.
  board.SetGun(sim::Side::left, {.number = 1, .address = 3, .type = 'd', .records = left});
  board.SetGun(sim::Side::right, {.number = 2, .address = 4, .type = 'a', .records = right});
  // Logging in with "," changes the decimal mark of this import's progress to "6,67" and "100,00".
  logIn(",");
  ASSERT_EQ(importCommand(), R"({"code":1000,"data":{"imp_num":"15","status":"normal"},"msg":"SUCCESS"})");
  auto again = socket("import");
  msgs = readUntil(*again, [](const json& m) { return pct(m) == "100,00" || m.value("code", "") == "1001"; });
  ASSERT_FALSE(msgs.empty());
  EXPECT_EQ(pct(msgs.front()), "6,67");
  EXPECT_EQ(pct(msgs.back()), "100,00");
  // The board is cleaned a second time even though nothing new was stored.
  ASSERT_TRUE(WaitFor([&board] { return board.Cleans().size() == 2; }));
  for (const auto& db : {master(), backup()}) {
    // Still 15 rows and 15 fills: records already stored are not added twice.
    EXPECT_EQ(countOf(db, "SELECT COUNT(*) FROM fill_detail"), 15) << db;
    EXPECT_EQ(countOf(db, "SELECT SUM(fill_num) FROM fill_total WHERE data_type = 4"), 15) << db;
  }
}

TEST_F(ImportBoard, AnImportStoppedByItsSocketResumesAndRejectedRecordsDoNotHoldTheClean) {
  sim::ImportBoardSim board(station_.portsFile());
  auto left = firstLayoutRecords(4);
  // Offset 24 of each first-layout record is set to 1. The second record gets 0 there, and the
  // counts below expect no row for it.
  for (auto& r : left) r[24] = 1;  // gun 1
  left[1][24] = 0;                 // device id 0: no gun to store it for
  auto right = kx3Records(4);
  // Offset 28 of each Kx3 record is set to 2. The third record's offset 32 becomes 20 << 3 = 160,
  // and the counts expect no row for it either.
  for (auto& r : right) r[28] = 2;  // gun 2
  right[2][32] = 20 << 3;           // stop code 20: no stop way
  board.SetGun(sim::Side::left, {.number = 1, .address = 3, .type = 'a', .records = left});
  board.SetGun(sim::Side::right, {.number = 2, .address = 4, .type = 'e', .records = right});
  logIn();
  // 8 records offered: 4 per gun, counting the two that will not be stored.
  ASSERT_EQ(importCommand(), R"({"code":1000,"data":{"imp_num":"8","status":"normal"},"msg":"SUCCESS"})");
  auto ws = socket("import");
  // 62.50 = 5 of 8: the four left records and the right gun's first. The socket is closed there
  // and a new one continues the same import.
  auto msgs = readUntil(*ws, [](const json& m) { return pct(m) == "62.50" || m.value("code", "") == "1001"; });
  ASSERT_EQ(pct(msgs.back()), "62.50");  // the left gun and the right gun's first record
  ws->Close();
  auto again = socket("import");
  msgs = readUntil(*again, [](const json& m) { return pct(m) == "100.00" || m.value("code", "") == "1001"; });
  ASSERT_FALSE(msgs.empty());
  EXPECT_EQ(pct(msgs.back()), "100.00");
  ASSERT_TRUE(WaitFor([&board] { return !board.Cleans().empty(); }));
  // The two rejected records do not stop the single clean of both guns.
  EXPECT_EQ(board.Cleans(), std::vector<Bytes>{kCleanBoth});
  for (const auto& db : {master(), backup()}) {
    // 8 offered minus 2 rejected leaves 6 rows, 3 of them for gun 2.
    EXPECT_EQ(countOf(db, "SELECT COUNT(*) FROM fill_detail"), 6) << db;
    EXPECT_EQ(countOf(db, "SELECT COUNT(*) FROM fill_detail WHERE gun_num = 2"), 3) << db;
    EXPECT_EQ(countOf(db, "SELECT SUM(fill_num) FROM fill_total WHERE data_type = 4"), 6) << db;
  }
}

TEST_F(ImportBoard, ALateAnswerIsNotTakenForTheNextRecord) {
  sim::ImportBoardSim board(station_.portsFile());
  auto records = firstLayoutRecords(2);
  for (auto& r : records) r[24] = 1;
  board.SetGun(sim::Side::left, {.number = 1, .address = 3, .type = 'a', .records = records});
  logIn();
  ASSERT_EQ(importCommand(), R"({"code":1000,"data":{"imp_num":"2","status":"normal"},"msg":"SUCCESS"})");
  // The first answer comes after its read timed out, so the answer to the
  // second read of record 0 arrives while record 1 is being read.
  board.SetReadDelay(1000ms);
  board.DelayNextReads(1, 6500ms);
  auto ws = socket("import");
  auto msgs = readUntil(*ws, [](const json& m) { return pct(m) == "100.00" || m.value("code", "") == "1001"; });
  ASSERT_FALSE(msgs.empty());
  EXPECT_EQ(pct(msgs.back()), "100.00");
  ASSERT_TRUE(WaitFor([&board] { return !board.Cleans().empty(); }));
  // Both records are stored once each. The backup's total of 2 shows the late answer was not
  // stored as record 1 or as an extra row.
  EXPECT_EQ(countOf(master(), "SELECT COUNT(*) FROM fill_detail WHERE detail_num IN (1, 2)"), 2);
  EXPECT_EQ(countOf(backup(), "SELECT COUNT(*) FROM fill_detail"), 2);
}

TEST_F(ImportBoard, ABoardThatStopsAnsweringFailsAfterTenReadsAndIsNotCleaned) {
  sim::ImportBoardSim board(station_.portsFile());
  board.SetGun(sim::Side::left, {.number = 1, .address = 5, .type = 'a', .records = firstLayoutRecords(3)});
  logIn();
  ASSERT_EQ(importCommand(), R"({"code":1000,"data":{"imp_num":"3","status":"normal"},"msg":"SUCCESS"})");
  // 1000 dropped reads is more than the service will ever ask, so no read of this board is
  // answered.
  board.DropReads(1000);
  auto ws = socket("import");
  // Only a failure ends this wait, allowed up to 120 s for the retries.
  auto msgs = readUntil(*ws, [](const json& m) { return m.value("code", "") == "1001"; }, 120s);
  ASSERT_FALSE(msgs.empty());
  EXPECT_EQ(msgs.back(), json::parse(R"({"code":"1001","data":{"percentage":"0.00"},"msg":"Import Failed"})"));
  // Exactly ten reads, all of index 0 at address 5: the service gives up after ten unanswered
  // tries without moving on.
  EXPECT_EQ(board.Reads(), (std::vector<std::pair<std::uint8_t, std::uint16_t>>(10, {5, 0})));
  // A failed import leaves the board uncleaned and the database empty.
  EXPECT_TRUE(board.Cleans().empty());
  EXPECT_EQ(countOf(master(), "SELECT COUNT(*) FROM fill_detail"), 0);
}

TEST_F(ImportBoard, FirmwareIsLoadedBlockByBlockAndChecked) {
  sim::ImportBoardSim board(station_.portsFile());
  TempDir dir("vt-fw");
  Bytes image(1000);
  // A 1000-byte image of i*31+7 truncated to 8 bits, so misplaced bytes would show in the image
  // comparison.
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 31 + 7);
  const std::string path = dir.path() + "/board.bin";
  WriteFile(path, std::string(image.begin(), image.end()));
  logIn();

  // Requests that start nothing, each answered with what is wrong.
  EXPECT_EQ(post("uart", "upgrade", "{").status, 400);
  WriteFile(dir.path() + "/secret.txt", "not for the board");
  WriteFile(dir.path() + "/empty.bin", "");
  fs::create_directories(dir.path() + "/folder.bin");
  // A named pipe with no writer. The service must refuse it as unreadable instead of waiting on
  // it.
  ASSERT_EQ(::mkfifo((dir.path() + "/fifo.bin").c_str(), 0600), 0);  // would hold a read until a writer comes
  const std::string notBin = "Import failed. Please use a file with the .bin extension.";
  const std::string unreadable = "Import failed. The firmware file is missing, cannot be read or is not a valid image.";
  const std::string special = "Input error, Please do not enter special characters";
  // Each path is refused with its own message. The upper-case ".BIN" and the directory fail the
  // extension rule; a missing file, a directory named .bin, the pipe and an empty file are
  // unreadable; an embedded NUL or newline counts as special characters.
  const std::pair<std::string, std::string> refused[] = {
      {dir.path() + "/board.BIN", notBin},
      {dir.path(), notBin},
      {dir.path() + "/missing.bin", unreadable},
      {dir.path() + "/folder.bin", unreadable},
      {dir.path() + "/fifo.bin", unreadable},
      {dir.path() + "/empty.bin", unreadable},
      {dir.path() + "/secret.txt" + std::string(1, '\0') + ".bin", special},
      {dir.path() + "/board\n.bin", special},
  };
  for (const auto& [file, msg] : refused)
    EXPECT_EQ(json::parse(uart("upgrade", {{"file_address", file}})), json({{"code", 1001}, {"data", ""}, {"msg", msg}}))
        << file;
  // None of the refused requests sent even a probe to the board.
  EXPECT_TRUE(board.Frames().empty());  // not even a probe

  // The board asks 512 at 0, then past the end (ignored), then 512 at 512.
  board.SetUpgradePlan({{0, 512}, {5000, 512}, {512, 512}});
  auto ws = socket("upgrade");
  EXPECT_EQ(uart("upgrade", {{"file_address", path}}), R"({"code":1000,"data":"","msg":"SUCCESS"})");
  // Collects messages up to the check report.
  auto msgs = readUntil(*ws, [](const json& m) { return m.contains("data") && m["data"].contains("check"); });
  // Three messages: 0.00 at the start, 51.20 after the first block (512 of 1000 bytes), then the
  // check. The ignored request adds no progress.
  ASSERT_EQ(msgs.size(), 3u) << station_.err();
  EXPECT_EQ(msgs[0], json::parse(R"({"code":"1000","data":{"percentage":"0.00"},"msg":"SUCCESS"})"));
  EXPECT_EQ(msgs[1], json::parse(R"({"code":"1000","data":{"percentage":"51.20"},"msg":"SUCCESS"})"));
  EXPECT_EQ(msgs[2], json::parse(R"({"code":"1000","data":{"check":"Checked successfully"},"msg":"SUCCESS"})"));
  // An upgrade sends no import probe.
  EXPECT_EQ(board.Count(0x0C), 0u);
  ASSERT_EQ(board.Frames(0x01).size(), 1u);
  std::uint8_t x = 0, s = 0;
  // The xor and the 8-bit sum of every image byte, which the single 0x08 frame must carry just
  // before the CRC that WithCrc adds.
  for (auto v : image) {
    x ^= v;
    s = static_cast<std::uint8_t>(s + v);
  }
  EXPECT_EQ(board.Frames(0x08), std::vector<Bytes>{sim::WithCrc({0x8A, 0x6A, 0x08, 0x00, 0x08, 0xF0, 0xE8, 0x03, 0, 0, x, s})});
  auto blocks = board.Frames(0x09);
  // Two blocks for the plan's three requests. Both have a little-endian 16-bit field at bytes 2
  // and 3 that is six less than the frame size. The sizes differ by 24, the gap between a 512-byte
  // block and the 488 bytes left of the image.
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].size(), 524u);
  EXPECT_EQ(blocks[0][2] | (blocks[0][3] << 8), 518);
  EXPECT_EQ(blocks[1].size(), 500u);
  EXPECT_EQ(blocks[1][2] | (blocks[1][3] << 8), 494);
  // The blocks put together give back the file exactly.
  EXPECT_EQ(board.ReceivedImage(), image);

  // A check with the wrong sum fails.
  board.ClearLog();
  board.SetUpgradePlan({});
  board.WrongCheckSum(true);
  EXPECT_EQ(uart("upgrade", {{"file_address", path}}), R"({"code":1000,"data":"","msg":"SUCCESS"})");
  msgs = readUntil(*ws, [](const json& m) { return m.contains("data") && m["data"].contains("check"); });
  // Lists byte 4 and the size of every frame the board got, to show how far the upgrade went.
  ASSERT_FALSE(msgs.empty()) << [&board] {
    std::string s;
    for (const auto& f : board.Frames()) s += std::to_string(f[4]) + "/" + std::to_string(f.size()) + " ";
    return s;
  }();
  EXPECT_EQ(msgs.back(), json::parse(R"({"code":"1000","data":{"check":"Checked failed"},"msg":"SUCCESS"})"));

  // A board that stops asking after one block: the upgrade fails 20 s after its last word.
  board.ClearLog();
  board.WrongCheckSum(false);
  // The board asks for one block and then falls silent.
  board.StopAskingAfter(1);
  EXPECT_EQ(uart("upgrade", {{"file_address", path}}), R"({"code":1000,"data":"","msg":"SUCCESS"})");
  auto start = std::chrono::steady_clock::now();
  msgs = readUntil(*ws, [](const json& m) { return m.contains("data") && m["data"].contains("check"); }, 90s);
  ASSERT_FALSE(msgs.empty());
  EXPECT_EQ(msgs.back(), json::parse(R"({"code":"1000","data":{"check":"Checked failed"},"msg":"SUCCESS"})"));
  // At least 19 s from the request to the failed check, a second of margin below the 20 s timeout.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 19s);
  // Only the one block was sent.
  EXPECT_EQ(board.Count(0x09), 1u);
}

// The board being upgraded is unplugged mid-way; its silence must not end,
// 20 s later, an import that began meanwhile on another board.
TEST_F(ImportBoard, ALostUpgradeBoardDoesNotEndALaterImportOnAnotherBoard) {
  // Held by pointer so the board can be destroyed, like an unplugged device, while its upgrade is
  // still running.
  auto lost = std::make_unique<sim::ImportBoardSim>(station_.portsFile());
  TempDir dir("vt-fw");
  // 3000 bytes, more than the single block the board will ask for, so the upgrade cannot finish.
  WriteFile(dir.path() + "/board.bin", std::string(3000, 'f'));
  logIn();
  lost->StopAskingAfter(1);
  auto up = socket("upgrade");
  EXPECT_EQ(uart("upgrade", {{"file_address", dir.path() + "/board.bin"}}), R"({"code":1000,"data":"","msg":"SUCCESS"})");
  ASSERT_TRUE(WaitFor([&lost] { return lost->Count(0x09) >= 1; }, 30s)) << station_.err();
  // The board's last request; the old upgrade's 20 s timeout is counted from about here.
  const auto lastWord = std::chrono::steady_clock::now();
  auto block = up->Read(10s);  // the progress of the one block
  ASSERT_TRUE(block.has_value());
  EXPECT_NE(block->find("percentage"), std::string::npos) << *block;
  // The board disappears, leaving the upgrade waiting for its timeout.
  lost.reset();

  sim::ImportBoardSim other(station_.portsFile());
  auto records = firstLayoutRecords(16);
  for (auto& r : records) r[24] = 1;
  other.SetGun(sim::Side::left, {.number = 1, .address = 3, .type = 'a', .records = records});
  // 16 reads at 1.5 s each take about 24 s, so the import is still running when the lost board's
  // 20 s run out.
  other.SetReadDelay(1500ms);  // the import lasts past the old board's 20 s
  ASSERT_EQ(importCommand(), R"({"code":1000,"data":{"imp_num":"16","status":"normal"},"msg":"SUCCESS"})");
  auto imp = socket("import");
  auto msgs = readUntil(*imp, [](const json& m) { return pct(m) == "100.00" || m.value("code", "") == "1001"; }, 120s);
  ASSERT_FALSE(msgs.empty());
  EXPECT_EQ(pct(msgs.back()), "100.00") << msgs.back().dump();
  // More than 21 s after the lost board's last request, so its timeout came while the import was
  // running, and the import still reached 100.00.
  ASSERT_GT(std::chrono::steady_clock::now() - lastWord, 21s);
  // The upgrade socket gets no message at all within a second.
  EXPECT_FALSE(up->Read(1s).has_value());  // no check report for the lost board
  ASSERT_TRUE(WaitFor([&other] { return !other.Cleans().empty(); }));
  EXPECT_EQ(countOf(master(), "SELECT COUNT(*) FROM fill_detail"), 16);
}

TEST_F(ImportBoard, WithoutTheAdministratorNothingReachesTheBoard) {
  // With no CH340 adapter present the port list is empty.
  EXPECT_EQ(uart("get"), R"({"code":1000,"data":[],"msg":"SUCCESS"})");  // no CH340 adapter yet
  sim::ImportBoardSim board(station_.portsFile());
  board.SetGun(sim::Side::left, {.number = 1, .address = 3, .type = 'a', .records = firstLayoutRecords(2)});
  // An unknown operation still answers 200, with an empty body.
  EXPECT_EQ(uart("nothing"), "");
  TempDir dir("vt-fw");
  WriteFile(dir.path() + "/board.bin", std::string(100, 'x'));
  // Import and upgrade are both refused with code 1001 before anyone has logged in.
  for (const char* op : {"import", "upgrade"}) {
    json r = json::parse(uart(op, {{"file_address", dir.path() + "/board.bin"}}), nullptr, false);
    EXPECT_EQ(r.value("code", 0), 1001) << op;
    EXPECT_EQ(r.value("msg", ""), "Insufficient Account Authority") << op;
  }
  // The import socket is registered before the login.
  auto ws = socket("import");
  // Once the administrator asks, the board's first bytes are that probe: nothing came before.
  logIn();
  // The board's two records are offered once the administrator asks.
  EXPECT_EQ(uart("import"), R"({"code":1000,"data":{"imp_num":"2","status":"normal"},"msg":"SUCCESS"})");
  auto frames = board.Frames();
  // Exactly one frame, the probe: the refused requests sent nothing before it, and no record read
  // has been logged yet.
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0], kImportProbe);
  EXPECT_TRUE(board.Reads().empty());
}

}  // namespace
}  // namespace veltora::test
