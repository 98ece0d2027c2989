// The workbook export of the real service: rows written into both database
// files with SQL, the export command over HTTP, its progress on the "export"
// socket, and the saved workbook read back with an independent zip + XML
// reader (xlsx_dump.py).
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "client/client.h"
#include "client/sign.h"
#include "harness/harness.h"
#include "harness/sqlite.h"

namespace veltora::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// `rows` ("1,2,9") keeps only the cells of those rows.
json DumpWorkbook(const std::string& file, const std::string& rows = "") {
  // The script path comes from VELTORA_XLSX_DUMP and is wrapped in single quotes along with the
  // file, so neither may contain one; stderr is merged in so a script error shows in the parse
  // failure message.
  std::string cmd = std::string("python3 '") + VELTORA_XLSX_DUMP + "' '" + file + "' " + rows + " 2>&1";
  std::string out;
  // If popen fails, out stays empty and the parse below reports a discarded document.
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    pclose(p);
  }
  json doc = json::parse(out, nullptr, false);
  EXPECT_FALSE(doc.is_discarded()) << out;
  return doc;
}

std::vector<std::string> FilesIn(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // Only names are kept; the error_code keeps a missing folder from throwing and yields an empty
  // list.
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  return names;
}

// What one cell must hold: its type and value (texts exact, numbers to 1e-9).
struct Cell {
  // Matches the "type" the dump reports for each cell.
  std::string type;  // "number", "text", "blank"
  json value;
};
Cell N(double v) { return {"number", v}; }
Cell S(const std::string& v) { return {"text", v}; }
// The expected cell of the styled empty row under the data.
const Cell B{"blank", nullptr};

// Single letters only: index 0 is "A" and 17 is "R", the last of the 18 detail columns; 26 or more
// columns would get no valid reference.
std::string Col(std::size_t i) { return std::string(1, static_cast<char>('A' + i)); }

// Size 11 and an empty color are not checked by ExpectStyle; wrap is on unless set off.
struct Style {
  std::string numFmt;
  bool bold = false;
  double size = 11;
  std::string color;
  std::string fill;
  bool wrap = true;
};
// "builtin:N" is how the dump names built-in number formats; custom formats appear as their
// pattern.
const Style kInteger{"builtin:0"};
const Style kDecimal3{"0.000"};
const Style kTime{"yyyy-mm-dd hh:mm:ss"};
const Style kText{"builtin:49"};
// The title is bold 20 pt black, unfilled and not wrapped; headers are 14 pt white on the blue
// fill; totals are bold 12 pt in that blue with three decimals.
const Style kTitle{"builtin:0", true, 20, "000000", "", false};
const Style kHeader{"builtin:0", false, 14, "FFFFFF", "2798FF", true};
const Style kTotal{"0.000", true, 12, "2798FF", "", true};

void ExpectStyle(const json& cell, const Style& s, const std::string& where) {
  const json& st = cell["style"];
  EXPECT_EQ(st["numFmt"], s.numFmt) << where;
  EXPECT_EQ(st["font"]["bold"], s.bold) << where;
  if (s.size != 11) {
    EXPECT_EQ(st["font"]["size"], s.size) << where;
  }
  if (!s.color.empty()) {
    EXPECT_EQ(st["font"]["color"], s.color) << where;
  }
  // An empty fill means the cell must have none, null in the dump.
  EXPECT_EQ(st["fill"], s.fill.empty() ? json(nullptr) : json(s.fill)) << where;
  EXPECT_EQ(st["wrap"], s.wrap) << where;
  // Every checked cell is centered both ways.
  EXPECT_EQ(st["h"], "center") << where;
  EXPECT_EQ(st["v"], "center") << where;
}

struct Column {
  std::string header;  // English
  int width;
  Style style;
};

// The sheet of n data rows: title, header, rows, the styled empty row, and
// the totals row when `sums` is given (sale in F, volume in G).
void ExpectSheet(const json& doc, const std::string& title, const std::vector<Column>& cols,
                 const std::vector<std::vector<Cell>>& rows, const double* sums = nullptr) {
  // Checked layout: title merged over row 1, headers in row 2 with height 40, the pane frozen
  // below row 2 with no column split, the autofilter on the header row, data from row 3 on.
  ASSERT_TRUE(doc.is_object());
  const json& cells = doc["cells"];
  const std::string last = Col(cols.size() - 1);
  EXPECT_EQ(doc["sheets"], json::array({"Sheet1"}));
  EXPECT_EQ(doc["merges"], json::array({"A1:" + last + "1"}));
  EXPECT_EQ(cells["A1"]["value"], title);
  ExpectStyle(cells["A1"], kTitle, "A1");
  EXPECT_EQ(doc["rows"]["2"], 40.0);
  EXPECT_EQ(doc["pane"]["ySplit"], "2");
  EXPECT_EQ(doc["pane"]["topLeftCell"], "A3");
  EXPECT_EQ(doc["pane"]["state"], "frozen");
  EXPECT_EQ(doc["pane"]["xSplit"], nullptr);
  EXPECT_EQ(doc["autofilter"], "A2:" + last + "2");
  for (std::size_t i = 0; i < cols.size(); ++i) {
    std::string ref = Col(i) + "2";
    EXPECT_EQ(cells[ref]["value"], cols[i].header) << ref;
    ExpectStyle(cells[ref], kHeader, ref);
    // The file carries the width with the writer's padding (10 is 10.71).
    EXPECT_EQ(std::floor(doc["cols"][std::to_string(i + 1)].get<double>()), cols[i].width) << Col(i);
  }
  // Runs rows.size() + 1 times: the extra pass checks the empty row right after the data, whose
  // cells must be blank yet styled like their column; with 3 data rows (rows 3-5) that is row 6.
  for (std::size_t r = 0; r <= rows.size(); ++r) {
    for (std::size_t i = 0; i < cols.size(); ++i) {
      std::string ref = Col(i) + std::to_string(r + 3);
      ASSERT_TRUE(cells.contains(ref)) << ref;
      const json& c = cells[ref];
      ExpectStyle(c, cols[i].style, ref);
      const Cell& want = r < rows.size() ? rows[r][i] : B;
      EXPECT_EQ(c["type"], want.type) << ref << " " << c.dump();
      if (want.type == "number") {
        EXPECT_NEAR(c["value"].get<double>(), want.value.get<double>(), 1e-9) << ref;
      } else {
        EXPECT_EQ(c["value"], want.value) << ref;
      }
    }
  }
  // The totals sit one row below the empty row: with 3 data rows, at row 7.
  std::string totalRow = std::to_string(rows.size() + 4);
  if (!sums) {
    // Without sums neither column A nor the label cell E may exist in that row.
    EXPECT_FALSE(cells.contains("A" + totalRow) || cells.contains("E" + totalRow)) << totalRow;
    return;
  }
  // Last data row: with 3 data rows the formulas read SUM(F3:F5) and SUM(G3:G5).
  std::string end = std::to_string(rows.size() + 2);
  EXPECT_EQ(cells["E" + totalRow]["value"], "Total:");
  ExpectStyle(cells["E" + totalRow], kTotal, "E" + totalRow);
  for (int k = 0; k < 2; ++k) {
    std::string col = k == 0 ? "F" : "G";
    const json& f = cells[col + totalRow];
    EXPECT_EQ(f["type"], "formula");
    EXPECT_EQ(f["formula"], "SUM(" + col + "3:" + col + end + ")");
    // The dump reports the formula's stored value, which must equal the expected sum.
    EXPECT_NEAR(f["value"].get<double>(), sums[k], 1e-9) << col;
    ExpectStyle(f, kTotal, col + totalRow);
  }
}

// Header texts as the English login shows them; widths are the integer part of the file's widths.
const std::vector<Column> kDetailColumns = {
    {"serial number", 10, kInteger},     {"account name", 15, kText},        {"device number", 12, kInteger},
    {"gun number", 10, kInteger},        {"detail number", 15, kInteger},    {"money", 20, kDecimal3},
    {"volume", 20, kDecimal3},           {"price", 20, kDecimal3},           {"fill time", 20, kTime},
    {"fill mode", 15, kText},            {"start mode", 15, kText},          {"stop mode", 21, kText},
    {"card type", 12, kText},            {"card ID", 10, kText},             {"card number", 10, kInteger},
    {"balance before fill", 18, kDecimal3}, {"balance after fill", 18, kDecimal3}, {"Operation time", 20, kTime},
};

const std::vector<Column> kTotalColumns = {
    {"serial number", 10, kInteger}, {"account name", 15, kText},  {"device number", 12, kInteger},
    {"gun number", 10, kInteger},    {"detail number", 15, kInteger}, {"money", 20, kDecimal3},
    {"volume", 20, kDecimal3},       {"number of orders", 12, kInteger}, {"fill time", 20, kTime},
    {"total type", 15, kText},       {"Operation time", 20, kTime},
};

const std::vector<Column> kCardSaleColumns = {
    {"serial number", 10, kInteger}, {"account name", 15, kText}, {"Operation type", 15, kText},
    {"card number", 10, kInteger},   {"card ID", 10, kText},      {"card type", 12, kText},
    {"card holder", 30, kText},      {"Operation content", 40, kText}, {"Operation time", 20, kTime},
};

const std::vector<Column> kCardRechargeColumns = {
    {"serial number", 10, kInteger},  {"account name", 15, kText},  {"Recharge type", 12, kText},
    {"Software recharge", 12, kText}, {"card number", 10, kInteger}, {"card ID", 10, kText},
    {"card type", 16, kText},         {"card holder", 30, kText},    {"recharge money", 17, kDecimal3},
    {"balance before recharge", 17, kDecimal3}, {"balance after recharge", 17, kDecimal3},
    {"Recharge time", 20, kTime},     {"arrival/cancel time", 25, kTime},
};

// Column list for the INSERT seeds; each VALUES tuple below follows this order.
constexpr const char* kDetailCols =
    "account_id, account_name, dev_num, gun_num, detail_num, sale, liter, price, fill_time, mode, start_way, "
    "stop_way, card_type, fill_duration_time, card_id, card_num, before_con, after_con, pay_id, latitude, "
    "longitude, md5, device_id, created_at, updated_at, deleted_at";

constexpr const char* kCardLogCols =
    "account_id, account_name, log_type, card_num, card_id, card_type, card_holder, data1, data2, data3, data4, "
    "created_at, updated_at, deleted_at";

// Tests call start() themselves with the time zone and working folder they need; out_ is a fresh
// temporary export folder per test.
class ExportE2e : public ::testing::Test {
 protected:
  // Waits until /uart/nothing answers 200, then opens a client on the first port and logs in;
  // every later uart call goes through that client.
  void start(const std::string& tz = "Asia/Shanghai", const std::string& workDir = "") {
    Options o;
    o.tz = tz;
    o.workDir = workDir;
    st_ = std::make_unique<Station>(o);
    st_->start();
    ASSERT_TRUE(WaitFor([this] { return Post(port(), "/webapi/v1/uart/nothing", "{}").status == 200; })) << st_->err();
    http_ = std::make_unique<HttpClient>(port());
    logIn();
  }
  void TearDown() override {
    // A test that fails before start() leaves st_ null, so stop is called only on a started
    // station.
    if (st_) st_->stop();
  }
  int port() const { return st_->apiPorts()[0]; }
  std::string master() const { return st_->file("Veltora.dll"); }
  std::string backup() const { return st_->driveD() + "/Program Files/PordaneServiceBackup/Veltora.dll"; }

  // English texts and the decimal comma from here on.
  void logIn() {
    std::string nonce = "n1";
    // The signed time and nonce must be the ones put in the body.
    std::string body = R"({"app_id":"front","time":"1718000000","nonce_str":")" + nonce + R"(","sign":")" +
                       Sign("front", "1718000000", nonce) + R"(","account":"admin","password":"plunk"})";
    HttpOptions o;
    // The "," separator makes percentages read "100,00" and decimals inside texts read like
    // "12,500".
    o.headers = {{"Accept-Language", "US"}, {"Accept-Separator", ","}};
    ASSERT_EQ(http_->Post("/webapi/v1/user/log_in", body, o).body, R"({"code":1000,"data":"","msg":"SUCCESS"})");
  }

  void seed(const std::string& sql) {
    std::string err;
    ASSERT_TRUE(sqlite::Exec(master(), sql, &err)) << err;
    ASSERT_TRUE(sqlite::Exec(backup(), sql, &err)) << err;
  }

  HttpReply uart(const std::string& op, const std::string& body) { return http_->Post("/webapi/v1/uart/" + op, body); }

  static std::string body(const std::string& type, const std::string& steps, const std::string& path,
                          const std::string& name = "", const std::string& select = "") {
    // steps "1" asks how many rows a run would export, "2" starts a run; select is parsed so it
    // nests as an object and is left out when empty.
    json b = {{"type", type}, {"steps", steps}, {"export_path", path}, {"name", name}};
    if (!select.empty()) b["select"] = json::parse(select);
    return b.dump();
  }

  // Registers "export" and makes sure the service has it: a run refused for
  // its name answers at once on the socket.
  void connectExport() {
    ws_ = std::make_unique<WsClient>(port());
    ASSERT_TRUE(ws_->connected()) << ws_->error();
    ASSERT_TRUE(ws_->Register("export"));
    // A run named "a/b" is refused and the refusal is sent on the export socket, so a message read
    // within 2 s proves the registration reached the service; it is retried for up to 30 s.
    bool seen = WaitFor(
        [this] {
          // Each try waits for idle first, so a run still going does not answer busy instead.
          waitIdle();
          if (uart("export", body("detail", "2", out_.path(), "a/b")).body.find("1000") == std::string::npos) return false;
          return ws_->Read(std::chrono::seconds(2)).has_value();
        },
        std::chrono::seconds(30));
    ASSERT_TRUE(seen);
    // Leaves no run going for the rest of the test.
    waitIdle();
  }

  void waitIdle() {
    // A count request answers 1000 only when no run is going; during a run it answers "Exporting,
    // please wait" with 1001.
    ASSERT_TRUE(WaitFor([this] { return uart("export", body("detail", "1", "")).body.find("1000") != std::string::npos; }));
  }

  // Starts a run and reads its messages up to the last one: 100 % or a failure.
  std::vector<json> runExport(const std::string& b) {
    std::vector<json> msgs;
    // The start is acknowledged over HTTP; progress and the outcome come only on the socket.
    EXPECT_EQ(uart("export", b).body, R"({"code":1000,"data":"","msg":"SUCCESS"})");
    for (;;) {
      // Up to 60 s per message; a missing message ends the loop with a failure instead of waiting
      // forever.
      auto m = ws_->Read(std::chrono::seconds(60));
      if (!m) {
        ADD_FAILURE() << "no end of the run";
        break;
      }
      msgs.push_back(json::parse(*m));
      // Code and percentage are strings; a 1001 failure or "100,00" ends the run.
      if (msgs.back()["code"] == "1001" || msgs.back()["data"]["percentage"] == "100,00") break;
    }
    // The next call would be refused as busy while the run still winds up.
    waitIdle();
    return msgs;
  }

  // The one workbook the run left in the export folder, named time_name.xlsx.
  json onlyWorkbook(const std::string& name) {
    auto files = FilesIn(out_.path());
    // Exactly one file: nothing else of the run may stay in the folder.
    EXPECT_EQ(files.size(), 1u);
    if (files.size() != 1) return {};
    // The name is the run's UTC time as YYYY_MM_DD_hh_mm_ss, an underscore and the run name.
    EXPECT_TRUE(std::regex_match(files[0], std::regex(R"(\d{4}_\d\d_\d\d_\d\d_\d\d_\d\d_)" + name + R"(\.xlsx)")))
        << files[0];
    return DumpWorkbook(out_.path() + "/" + files[0]);
  }

  // Rising percentages with the login's comma, 100 % last and only there; a
  // run below 10000 rows starts with its 20 start-phase messages.
  static void ExpectProgress(const std::vector<json>& msgs, std::size_t atLeast = 21) {
    // The default 21 is the 20 start-phase messages plus the final 100 %; runs of 10000 rows or
    // more pass 1.
    ASSERT_GE(msgs.size(), atLeast);
    std::string previous = "0,00";
    for (std::size_t i = 0; i < msgs.size(); ++i) {
      EXPECT_EQ(msgs[i]["code"], "1000") << msgs[i].dump();
      EXPECT_EQ(msgs[i]["msg"], "SUCCESS");
      std::string p = msgs[i]["data"]["percentage"];
      // "12,34" becomes 12.34 before comparing; no percentage may fall below the one before.
      double now = std::stod(std::regex_replace(p, std::regex(","), "."));
      EXPECT_GE(now, std::stod(std::regex_replace(previous, std::regex(","), "."))) << i;
      // Every percentage, the start-phase "0,00" included, must carry the comma.
      EXPECT_NE(p.find(','), std::string::npos) << p;
      if (i + 1 < msgs.size()) {
        EXPECT_NE(p, "100,00") << i;
      }
      previous = p;
    }
    EXPECT_EQ(msgs.back()["data"]["percentage"], "100,00");
  }

  static json Failure(const std::string& text) {
    // Failures carry the code as a string and a percentage of "0,00".
    return {{"code", "1001"}, {"data", {{"percentage", "0,00"}}}, {"msg", text}};
  }

  std::unique_ptr<Station> st_;
  std::unique_ptr<HttpClient> http_;
  std::unique_ptr<WsClient> ws_;
  TempDir out_{"vt-export"};
};

TEST_F(ExportE2e, DetailsOfOneBoardWithNamesBlanksAndSums) {
  start();
  // Created 09:45:10 UTC, 17:45:10 in the station's zone.
  seed(std::string("INSERT INTO fill_detail (") + kDetailCols + R"() VALUES
 ('1', 'admin', 1, 4, 9, 5, 0.6, 7.26, '2024-06-30 18:00:00', 1, 1, 15, 0, 40, '00000000', 0, 0, 0,
  0, 0, 0, 'A', '123', '2024-06-30 09:45:10', '2024-06-30 09:45:10', NULL),
 ('1', 'admin', 1, 3, 41, 12.34, 1.7, 7.26, '2024-06-30 17:45:02', 2, 2, 14, 1, 35, 'A1B2C3D4', 17, 100, 0,
  5, 0, 0, 'B', '123', '2024-06-30 09:45:10', '2024-06-30 09:45:10', NULL),
 ('1', 'admin', 1, 3, 42, 1, 1, 1, '2024-06-20 08:00:00', 1, 1, 1, 0, 1, '0', 0, 0, 0,
  0, 0, 0, 'C', '1234', '2024-06-20 00:00:00', '2024-06-20 00:00:00', NULL),
 ('1', 'admin', 1, 3, 44, 1, 1, 1, '2024-06-10 08:00:00', 1, 1, 1, 0, 1, '0', 0, 0, 0,
  0, 0, 0, 'D', '123', '2024-06-10 00:00:00', '2024-06-10 00:00:00', '2024-06-11 00:00:00'),
 ('2', 'clerk', 1, 3, 43, 20, 2.5, 8, '2024-05-01 08:00:00', 3, 3, 10, 2, 50, 'FFFF0001', 3, 50, 45,
  5, 0, 0, 'E', '123', '2024-05-01 00:00:00', '2024-05-01 00:00:00', NULL);)");
  connectExport();

  // The filter dev_num "123" matches device_id: row C (device_id "1234") and the deleted row D are
  // left out, leaving 3 of 5.
  EXPECT_EQ(uart("export", body("detail", "1", out_.path(), "", R"({"dev_num":"123"})")).body,
            R"({"code":1000,"data":{"derivable_number":"3","max_number":"60000"},"msg":"SUCCESS"})");
  std::vector<json> msgs = runExport(body("detail", "2", out_.path(), "", R"({"dev_num":"123"})"));
  ExpectProgress(msgs);
  // A run below 10000 rows first sends 20 messages at 0,00.
  for (std::size_t i = 0; i < 20 && i < msgs.size(); ++i) EXPECT_EQ(msgs[i]["data"]["percentage"], "0,00") << i;

  // Sale 5 + 12.34 + 20 = 37.34, volume 0.6 + 1.7 + 2.5 = 4.8.
  const double sums[] = {37.34, 4.8};
  // Without bounds or name the title has empty bounds and the file takes the default name; the
  // device number column shows device_id 123, card_type 0 leaves the card columns blank, unknown
  // codes (stop_way 15, mode 3) show "unknown:", and created_at 09:45:10 UTC shows as 17:45:10.
  ExpectSheet(onlyWorkbook("FillDetailRecord"), " -      FillDetailRecord", kDetailColumns,
              {
                  {N(1), S("admin"), N(123), N(4), N(9), N(5), N(0.6), N(7.26), S("2024-06-30 18:00:00"),
                   S("normal mode"), S("key start"), S("unknown:"), B, B, B, B, B, S("2024-06-30 17:45:10")},
                  {N(2), S("admin"), N(123), N(3), N(41), N(12.34), N(1.7), N(7.26), S("2024-06-30 17:45:02"),
                   S("IC card mode"), S("gun start"), S("sensor err stop"), S("membership card"), S("A1B2C3D4"),
                   N(17), N(100), N(0), S("2024-06-30 17:45:10")},
                  {N(3), S("clerk"), N(123), N(3), N(43), N(20), N(2.5), N(8), S("2024-05-01 08:00:00"),
                   S("unknown:"), S("remote start"), S("remote stop"), S("employee card"), S("FFFF0001"), N(3),
                   N(50), N(45), S("2024-05-01 08:00:00")},
              },
              sums);
}

TEST_F(ExportE2e, ShiftTotalsBetweenBoundsOneSecondEarlierUnderTheirName) {
  start();
  seed(R"(INSERT INTO fill_total (account_id, account_name, dev_num, gun_num, index_num, sale, liter, fill_num,
  data_time, data_type, device_id, created_at, updated_at, deleted_at) VALUES
 ('1', 'admin', 1, 3, 6, 52.34, 6.7, 3, '2024-06-30 23:59:58', 3, '20240001', '2024-06-30 09:45:10', '2024-06-30 09:45:10', NULL),
 ('1', 'admin', 1, 3, 7, 1, 1, 1, '2024-06-30 23:59:59', 3, '20240001', '2024-06-30 09:45:10', '2024-06-30 09:45:10', NULL),
 ('1', 'admin', 1, 3, 5, 10, 1.25, 1, '2024-05-31 23:59:59', 3, '20240001', '2024-06-01 00:00:00', '2024-06-01 00:00:00', NULL),
 ('1', 'admin', 1, 3, 4, 1, 1, 1, '2024-05-31 23:59:58', 3, '20240001', '2024-06-01 00:00:00', '2024-06-01 00:00:00', NULL),
 ('1', 'admin', 1, 3, 9, 1, 1, 1, '2024-06-15', 1, '20240001', '2024-06-01 00:00:00', '2024-06-01 00:00:00', NULL);)");
  connectExport();
  // card_num does not filter total rows.
  const std::string select =
      R"({"data_type":"3","start_time":"2024-06-01 00:00:00","end_time":"2024-06-30 23:59:59","card_num":"99"})";
  // The window runs one second earlier than the bounds: 05-31 23:59:59 and 06-30 23:59:58 are in,
  // 05-31 23:59:58 and 06-30 23:59:59 out, and the type-1 row too, giving 2.
  EXPECT_EQ(uart("export", body("total", "1", out_.path(), "shift1", select)).body,
            R"({"code":1000,"data":{"derivable_number":"2","max_number":"60000"},"msg":"SUCCESS"})");
  ExpectProgress(runExport(body("total", "2", out_.path(), "shift1", select)));
  // 52.34 + 10 = 62.34 and 6.7 + 1.25 = 7.95.
  const double sums[] = {62.34, 7.95};
  // The title is "start - end", five spaces and the name; the device number column shows device_id
  // 20240001.
  ExpectSheet(onlyWorkbook("shift1"), "2024-06-01 00:00:00 - 2024-06-30 23:59:59     shift1", kTotalColumns,
              {
                  {N(1), S("admin"), N(20240001), N(3), N(6), N(52.34), N(6.7), N(3), S("2024-06-30 23:59:58"),
                   S("work total"), S("2024-06-30 17:45:10")},
                  {N(2), S("admin"), N(20240001), N(3), N(5), N(10), N(1.25), N(1), S("2024-05-31 23:59:59"),
                   S("work total"), S("2024-06-01 08:00:00")},
              },
              sums);
}

// Paris: the local bounds of July are summer time (UTC+2) whatever the
// season of the test run.
class CardExportE2e : public ExportE2e {
 protected:
  // Each card test starts in Paris with the same ten card_log rows and a registered export socket.
  void SetUp() override {
    start("Europe/Paris");
    seed(std::string("INSERT INTO card_log (") + kCardLogCols + R"() VALUES
 ('1', 'admin', 'sell', 1, 'A0000001', '1', 'Ann',
  '{"card_holder":"Ann","card_holder_info":"VIP","card_license_plate":"AB-123","card_password_en":"1","card_type":"1"}',
  '', '', '', '2024-06-30 22:30:00', '2024-06-30 22:30:00', NULL),
 ('1', 'admin', 'update', 1, 'A0000001', '2', 'Bob',
  '[{"new_card_holder":"Bob","old_card_holder":"Ann"},{"new_card_license_plate":"CD-456","old_card_license_plate":""}]',
  '', '', '', '2024-07-01 08:00:00', '2024-07-01 08:00:00', NULL),
 ('1', 'admin', 'reissue', 2, 'B0000002', '2', 'Cy', 'modify_num:1', 'old_id:B0000001', '', '',
  '2024-07-02 10:00:00', '2024-07-02 10:00:00', NULL),
 ('1', 'admin', 'replace', 2, 'B0000001', '2', 'Cy', 'modify_num:1', 'new_id:B0000002', '', '',
  '2024-07-02 10:00:00', '2024-07-02 10:00:00', NULL),
 ('1', 'admin', 'init', 3, 'C0000003', '3', '', '12.5', '', '', '', '2024-07-03 10:00:00', '2024-07-03 10:00:00', NULL),
 ('1', 'admin', 'delete', 4, 'C0000004', '1', 'Al', '', '', '', '', '2024-06-30 21:59:59', '2024-06-30 21:59:59', NULL),
 ('1', 'admin', 'sell', 8, 'C0000008', '1', 'Gone', '{}', '', '', '', '2024-07-03 10:00:00', '2024-07-03 10:00:00',
  '2024-07-04 10:00:00'),
 ('1', 'admin', 'recharge', 5, 'D0000005', '1', 'Dan', '100.000', '50.000', '150.000', 'success',
  '2024-07-05 10:00:00', '2024-07-05 11:00:00', NULL),
 ('1', 'admin', 'remote_recharge', 6, 'D0000006', '2', 'Dee', '20.000', '', '', 'wait',
  '2024-07-06 10:00:00', '2024-07-06 10:30:00', NULL),
 ('1', 'admin', 'remote_recharge', 7, 'E0000007', '3', 'Eve', '-5.5', '', '', 'cancel',
  '2024-07-07 10:00:00', '2024-07-08 10:00:00', NULL);)");
    connectExport();
  }
};

TEST_F(CardExportE2e, CardOperationsOfJulyInLocalTimeWithTheirTexts) {
  // dev_num, gun_num and mode do not filter card rows.
  const std::string select = R"({"start_time":"2024-07-01 00:00:00","end_time":"2024-07-31 23:59:59",)"
                             R"("dev_num":"999","gun_num":"9","mode":"1"})";
  // Local July in Paris starts at 2024-06-30 22:00 UTC: the sell at 22:30 UTC is in and the delete
  // at 21:59:59 out; the deleted sell, the replace and the recharge rows are also left out, giving
  // 4.
  EXPECT_EQ(uart("export", body("card_sale", "1", out_.path(), "", select)).body,
            R"({"code":1000,"data":{"derivable_number":"4","max_number":"60000"},"msg":"SUCCESS"})");
  ExpectProgress(runExport(body("card_sale", "2", out_.path(), "", select)));
  // Rows run newest first with times at +2 (10:00 UTC shows 12:00); card type 3 shows "unknown:",
  // and the init balance 12.5 takes the login's comma as 12,500.
  ExpectSheet(
      onlyWorkbook("CardOperationRecord"), "2024-07-01 00:00:00 - 2024-07-31 23:59:59     CardOperationRecord",
      kCardSaleColumns,
      {
          {N(1), S("admin"), S("Forced card unlock"), N(3), S("C0000003"), S("unknown:"), B,
           S("Force release the IC card payment failure status (C125). Payment for this order has not been "
             "deducted.,balance before fill:12,500"),
           S("2024-07-03 12:00:00")},
          {N(2), S("admin"), S("reissue"), N(2), S("B0000002"), S("employee card"), S("Cy"),
           S("Old card:old_id:B0000001,New card:B0000002"), S("2024-07-02 12:00:00")},
          {N(3), S("admin"), S("update"), N(1), S("A0000001"), S("employee card"), S("Bob"),
           S("Modify content:card holderFromAnnToBob     License plateFromToCD-456     "), S("2024-07-01 10:00:00")},
          {N(4), S("admin"), S("sell"), N(1), S("A0000001"), S("membership card"), S("Ann"),
           S("Card sale content:Card type:Membership card     Do you want to use a password:Yes     cardholder:Ann"
             "     Cardholder information:VIP     License plate:AB-123"),
           S("2024-07-01 00:30:00")},
      });
}

TEST_F(CardExportE2e, CardRechargesKeepCodesWithoutANameAndWaitingStates) {
  // Without a select every recharge row is exported: the remote cancel, the waiting booking and
  // the software recharge, newest first.
  ExpectProgress(runExport(body("card_recharge", "2", out_.path(), "July")));
  // This sheet keeps the unknown card type as its code "3"; the waiting booking shows 0 before and
  // after and its updated_at as second time, while the software recharge shows its created_at
  // there (12:00), not its updated_at.
  ExpectSheet(onlyWorkbook("July"), " -      July", kCardRechargeColumns,
              {
                  {N(1), S("admin"), S("Remote recharge"), S("Cancel recharge"), N(7), S("E0000007"), S("3"), S("Eve"),
                   N(-5.5), N(0), N(0), S("2024-07-07 12:00:00"), S("2024-07-08 12:00:00")},
                  {N(2), S("admin"), S("Remote recharge"), S("wait"), N(6), S("D0000006"), S("employee card"),
                   S("Dee"), N(20), N(0), N(0), S("2024-07-06 12:00:00"), S("2024-07-06 12:30:00")},
                  {N(3), S("admin"), S("Software recharge"), S("Recharge successfully"), N(5), S("D0000005"),
                   S("membership card"), S("Dan"), N(100), N(50), N(150), S("2024-07-05 12:00:00"),
                   S("2024-07-05 12:00:00")},
              });
}

TEST_F(ExportE2e, RefusedAndFailedRunsSayWhyAndLeaveNoFile) {
  start();
  connectExport();
  // The two spaces belong to the message.
  const std::string noData = "The current query conditions did not retrieve any valid data.  Export failed";
  // On an empty database a run answers with the one failure message only.
  EXPECT_EQ(runExport(body("detail", "2", out_.path())), std::vector<json>{Failure(noData)});
  EXPECT_EQ(runExport(body("card_sale", "2", out_.path())), std::vector<json>{Failure(noData)});

  const std::string special = "Input error, Please do not enter special characters";
  // Names with a slash, backslash, control character or tab are each refused.
  for (const std::string& name : std::vector<std::string>{"a/b", "..\\x", "a\x01" "b", "tab\t"})
    EXPECT_EQ(runExport(body("total", "2", out_.path(), name)), std::vector<json>{Failure(special)}) << name;

  // One row with device_id 8 so the folder checks below get past the no-data refusal.
  seed(std::string("INSERT INTO fill_detail (") + kDetailCols +
       ") VALUES ('1', 'admin', 1, 1, 1, 1, 1, 1, '2024-06-01 00:00:00', 1, 1, 1, 0, 1, '0', 0, 0, 0, 0, 0, 0, 'X', "
       "'8', '2024-06-01 00:00:00', '2024-06-01 00:00:00', NULL);");
  const std::string missing = out_.path() + "/missing";
  WriteFile(out_.path() + "/plain", "not a folder");
  // A missing folder and a path that is a plain file both send progress first and then Operation
  // Err.
  for (const std::string& folder : {missing, out_.path() + "/plain"}) {
    auto msgs = runExport(body("detail", "2", folder, "", R"({"dev_num":"8"})"));
    ASSERT_FALSE(msgs.empty());
    EXPECT_EQ(msgs.back(), Failure("Operation Err")) << folder;
    for (std::size_t i = 0; i + 1 < msgs.size(); ++i) EXPECT_EQ(msgs[i]["code"], "1000");
  }
  // Nothing stayed behind, and the missing folder was not created.
  EXPECT_EQ(FilesIn(out_.path()), std::vector<std::string>{"plain"});
  EXPECT_FALSE(fs::exists(missing));

  // 60001 rows are refused before one is read; 60000 are exported.
  seed(std::string("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 60001) "
                   "INSERT INTO fill_detail (") +
       kDetailCols +
       ") SELECT '1', 'admin', 1, 1, i, 1.5, 0.25, 6, printf('2024-06-01 %02d:%02d:%02d', i / 3600 % 24, i / 60 % 60, "
       "i % 60), 1, 1, 1, 0, 1, '0', 0, 0, 0, 0, 0, 0, 'M' || i, '7', '2024-06-01 00:00:00', '2024-06-01 00:00:00', "
       "NULL FROM n;");
  // The 60001 generated rows carry device_id 7, with fill times spread over the seconds of one day
  // by printf.
  const std::string seven = R"({"dev_num":"7"})";
  // The count reports all 60001 against the limit of 60000.
  EXPECT_EQ(uart("export", body("detail", "1", out_.path(), "", seven)).body,
            R"({"code":1000,"data":{"derivable_number":"60001","max_number":"60000"},"msg":"SUCCESS"})");
  EXPECT_EQ(runExport(body("detail", "2", out_.path(), "", seven)),
            std::vector<json>{Failure("The number of exported files exceeds the upper limit of 60000")});
  EXPECT_EQ(FilesIn(out_.path()), std::vector<std::string>{"plain"});

  std::string err;
  // Deleting one row in the master file alone brings the export to 60000 rows, so the run reads
  // the master file.
  ASSERT_TRUE(sqlite::Exec(master(), "UPDATE fill_detail SET deleted_at = '2024-07-01 00:00:00' WHERE device_id = '7' "
                                     "AND detail_num = 1", &err))
      << err;
  // 60000 rows are above 10000, so no start-phase messages are required.
  ExpectProgress(runExport(body("detail", "2", out_.path(), "all", seven)), 1);
  std::vector<std::string> files = FilesIn(out_.path());
  ASSERT_EQ(files.size(), 2u);
  std::string book = files[0] == "plain" ? files[1] : files[0];
  // Only rows 60002-60004 are dumped, keeping the output small.
  json doc = DumpWorkbook(out_.path() + "/" + book, "60002,60003,60004");
  // Row 60002 (60000 + 2) is the last data row with serial 60000; 60003 is the empty row and 60004
  // the totals.
  EXPECT_EQ(doc["cells"]["A60002"]["value"], 60000.0);
  EXPECT_FALSE(doc["cells"].contains("A60003") && doc["cells"]["A60003"]["type"] != "blank");
  EXPECT_EQ(doc["cells"]["F60004"]["formula"], "SUM(F3:F60002)");
  // 60000 × 1.5 = 90000 and 60000 × 0.25 = 15000.
  EXPECT_NEAR(doc["cells"]["F60004"]["value"].get<double>(), 90000.0, 1e-6);
  EXPECT_NEAR(doc["cells"]["G60004"]["value"].get<double>(), 15000.0, 1e-6);
}

// The names a file of this kind takes: "<time>_<name>.xlsx" in UTC.
std::string WorkbookNameAt(std::time_t t, const std::string& name) {
  // Names use UTC; t = 1717200000 with name "linked" gives "2024_06_01_00_00_00_linked.xlsx".
  std::tm utc{};
  gmtime_r(&t, &utc);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y_%m_%d_%H_%M_%S", &utc);
  return std::string(buf) + "_" + name + ".xlsx";
}

std::vector<std::string> XlsxIn(const std::string& dir) {
  std::vector<std::string> out;
  // Temporary ".part" files count as well as finished workbooks.
  for (const std::string& f : FilesIn(dir))
    if (f.ends_with(".xlsx") || f.ends_with(".part")) out.push_back(f);
  return out;
}

TEST_F(ExportE2e, LinksPlantedInTheFolderAndRefusedFoldersTouchNothingOutside) {
  TempDir work("vt-export-work");
  // A relative folder under the service's working folder, so the refused relative paths can be
  // shown to write nothing there.
  fs::create_directories(work.path() + "/relative");
  start("UTC", work.path());
  connectExport();
  seed(std::string("INSERT INTO fill_detail (") + kDetailCols +
       ") VALUES ('1', 'admin', 1, 1, 1, 1, 1, 1, '2024-06-01 00:00:00', 1, 1, 1, 0, 1, '0', 0, 0, 0, 0, 0, 0, 'X', "
       "'8', '2024-06-01 00:00:00', '2024-06-01 00:00:00', NULL);");
  const std::string eight = R"({"dev_num":"8"})";

  // Links at the names a run could write: the old guessable temporary names
  // and the workbook's own name for the seconds to come.
  TempDir outside("vt-export-outside");
  // A file outside the export folder whose content must stay as it is.
  const std::string victim = outside.path() + "/victim.txt";
  WriteFile(victim, "precious");
  // Links at the 20 temporary names built from the service pid.
  for (int n = 1; n <= 20; ++n)
    fs::create_symlink(victim, out_.path() + "/.export-" + std::to_string(st_->pid()) + "-" + std::to_string(n) +
                                   ".xlsx.part");
  const std::time_t now = std::time(nullptr);
  // A link at the workbook name for every second from 2 s before now to 60 s after, so any second
  // the run picks for its name is already taken by a link.
  for (std::time_t t = now - 2; t <= now + 60; ++t) fs::create_symlink(victim, out_.path() + "/" + WorkbookNameAt(t, "linked"));
  // Counted so the check below can show the workbook replaced exactly one link.
  const std::size_t planted = FilesIn(out_.path()).size();
  ExpectProgress(runExport(body("detail", "2", out_.path(), "linked", eight)), 1);
  EXPECT_EQ(ReadFile(victim), "precious");
  std::vector<std::string> books;
  for (const std::string& f : FilesIn(out_.path()))
    if (!fs::is_symlink(out_.path() + "/" + f)) books.push_back(f);
  ASSERT_EQ(books.size(), 1u);
  EXPECT_EQ(FilesIn(out_.path()).size(), planted);  // the workbook took one link's place, nothing else stayed
  // Only row 3 is dumped; C3 holds device_id 8.
  EXPECT_EQ(DumpWorkbook(out_.path() + "/" + books[0], "3")["cells"]["C3"]["value"], 8.0);  // the board id
  // Emptied so the refusal checks start from an empty folder.
  for (const std::string& f : FilesIn(out_.path())) fs::remove(out_.path() + "/" + f);

  // Refused folders and names: nothing is written anywhere.
  const auto rootBefore = XlsxIn("/");
  WriteFile(out_.path() + "/plain", "not a folder");
  const std::string special = "Input error, Please do not enter special characters";
  struct Case {
    std::string folder, name, msg;
  };
  std::vector<Case> cases;
  // Empty, relative, missing, plain-file and tab-suffixed folders all give Operation Err.
  for (const std::string& folder : {std::string(), std::string("relative"), std::string("./relative"),
                                    out_.path() + "/missing", out_.path() + "/plain", out_.path() + "\t"})
    cases.push_back({folder, "", "Operation Err"});
  // Names with any of these characters, a trailing dot or space, or a direction control character
  // get the special-characters refusal.
  for (const char* name : {"a:b", "a*b", "a?b", "a<b", "a>b", "a|b", "a\"b", "end.", "end ", "gnp\u202Eexe"})
    cases.push_back({out_.path(), name, special});
  for (const Case& c : cases)
    EXPECT_EQ(runExport(body("detail", "2", c.folder, c.name, eight)), std::vector<json>{Failure(c.msg)})
        << c.folder << " " << c.name;
  // After all refusals only the plain file remains in the export folder.
  EXPECT_EQ(FilesIn(out_.path()), std::vector<std::string>{"plain"});
  EXPECT_TRUE(FilesIn(work.path() + "/relative").empty());
  EXPECT_TRUE(XlsxIn(work.path()).empty());
  EXPECT_TRUE(XlsxIn(st_->programDir()).empty());
  EXPECT_EQ(XlsxIn("/"), rootBefore);
  EXPECT_EQ(ReadFile(victim), "precious");
}

// A local user who may write in the export folder watches it during a run
// and swaps whatever of the run appears there for a link to a folder of
// theirs at once: nothing of the workbook may land in that folder.
TEST_F(ExportE2e, WhatARunMakesInTheExportFolderCannotBeSwappedForALink) {
  start("UTC");
  connectExport();
  // 20000 rows keep the run going long enough for the watcher to act on its files.
  seed(std::string("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
                   "INSERT INTO fill_detail (") +
       kDetailCols +
       ") SELECT '1', 'admin', 1, 1, i, 1.5, 0.25, 6, '2024-06-01 00:00:00', 1, 1, 1, 0, 1, '0', 0, 0, 0, 0, 0, 0, "
       "'S' || i, '8', '2024-06-01 00:00:00', '2024-06-01 00:00:00', NULL FROM n;");
  TempDir theirs("vt-export-theirs");
  // Non-blocking, so the watcher loop can check stop between polls.
  const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, out_.path().c_str(), IN_CREATE), 0);
  std::atomic<bool> stop{false};
  bool seen = false;  // the run made something there (it may be gone before it can be swapped)
  std::vector<std::string> swapped;
  // For each new entry named ".export-..." the watcher renames it aside and puts a directory link
  // to `theirs` in its place.
  std::thread thief([&] {
    alignas(inotify_event) char buf[4096];
    while (!stop) {
      pollfd p{watch, POLLIN, 0};
      // Polls 20 ms at a time so setting stop ends the loop quickly.
      if (::poll(&p, 1, 20) != 1) continue;
      const ssize_t n = ::read(watch, buf, sizeof buf);
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        // Events vary in length: the header plus e->len name bytes.
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        const std::string name = e->len > 0 ? e->name : "";
        // Its own links come back as creations too.
        if (!name.starts_with(".export-") || std::find(swapped.begin(), swapped.end(), name) != swapped.end()) continue;
        seen = true;
        const std::string path = out_.path() + "/" + name;
        std::error_code ec;
        fs::rename(path, path + ".stolen", ec);
        // A failed rename means the entry is already gone, so nothing is swapped.
        if (ec) continue;
        // The name is recorded before the link is made, so the link's own creation event is
        // skipped.
        swapped.push_back(name);
        fs::create_directory_symlink(theirs.path(), path, ec);
      }
    }
  });
  const std::vector<json> msgs = runExport(body("detail", "2", out_.path(), "watched", R"({"dev_num":"8"})"));
  stop = true;
  // seen and swapped are read only after the join, so the thread's writes are visible.
  thief.join();
  ::close(watch);
  EXPECT_TRUE(seen) << "the run made nothing in the export folder";
  // Whether the run succeeded or failed, nothing may land in their folder; the last message is
  // shown on failure.
  EXPECT_EQ(FilesIn(theirs.path()), std::vector<std::string>{}) << msgs.back().dump();
  EXPECT_TRUE(XlsxIn(st_->programDir()).empty());
}

TEST_F(ExportE2e, TheCommandChecksItsRequestAndRunsOneExportAtATime) {
  start();
  seed(std::string("INSERT INTO fill_detail (") + kDetailCols +
       ") VALUES ('1', 'admin', 1, 1, 1, 1, 1, 1, '2024-06-01 00:00:00', 1, 1, 1, 0, 1, '0', 0, 0, 0, 0, 0, 0, 'X', "
       "'7', '2024-06-01 00:00:00', '2024-06-01 00:00:00', NULL);");
  const std::string path = out_.path();
  struct Case {
    std::string op, body, reply;
    // Status defaults to 200; only malformed bodies get 400.
    int status = 200;
  } cases[] = {
      {"export", body("detail", "1", path, "", R"({"dev_num":"12a"})"),
       R"x({"code":1001,"data":"","msg":"Input error, device  number only allows numbers(1-10 digits in length)"})x"},
      {"export", body("detail", "1", path, "", R"({"dev_num":"1","gun_num":"x"})"), R"({"code":1001,"data":"",)"},
      {"export", body("detail", "1", path, "", R"({"card_id":"ABCDEFGH9"})"), R"({"code":1001,"data":"",)"},
      {"export", body("detail", "1", path, "", R"({"dev_num":12})"), ""},
      {"export", body("detail", "1", path, "", R"(["x"])"), ""},
      {"export", body("detail", "3", path), R"({"code":1001,"data":"","msg":"Exporting, please wait"})"},
      {"export", body("other", "1", path),
       R"({"code":1000,"data":{"derivable_number":"0","max_number":"60000"},"msg":"SUCCESS"})"},
      {"export", R"({"type":1})", "", 400},
      {"export", "not json", "", 400},
      {"nothing", "{}", ""},
  };
  // A letter in dev_num gets its own message; a non-numeric gun_num and a 9-character card_id are
  // refused; a numeric dev_num or an array select get an empty 200 body; steps "3" answers busy;
  // an unknown type counts 0; a numeric type and a non-JSON body get 400; the op "nothing" answers
  // an empty 200.
  for (const Case& c : cases) {
    HttpReply r = uart(c.op, c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    // An expected reply over 20 characters ending in ',' is a prefix; the others, empty ones
    // included, must match exactly.
    if (c.reply.size() > 20 && c.reply.back() == ',') {
      EXPECT_EQ(r.body.rfind(c.reply, 0), 0u) << c.body << " " << r.body;
    } else {
      EXPECT_EQ(r.body, c.reply) << c.body;
    }
  }

  // Two starts at once: one run, the other request is told to wait.
  std::string replies[2];
  // Both starts go out at once from two threads; exactly one may win.
  std::thread second([&] { replies[1] = Post(port(), "/webapi/v1/uart/export", body("detail", "2", path)).body; });
  replies[0] = Post(port(), "/webapi/v1/uart/export", body("detail", "2", path)).body;
  second.join();
  const std::string ok = R"({"code":1000,"data":"","msg":"SUCCESS"})";
  const std::string busy = R"({"code":1001,"data":"","msg":"Exporting, please wait"})";
  EXPECT_TRUE((replies[0] == ok && replies[1] == busy) || (replies[0] == busy && replies[1] == ok))
      << replies[0] << replies[1];
  // While that run goes on, a count request is also told to wait.
  EXPECT_EQ(uart("export", body("detail", "1", path)).body, busy);
  waitIdle();
  // The finished run leaves one workbook.
  ASSERT_TRUE(WaitFor([&] { return FilesIn(path).size() == 1; }));
  // Once idle, a new run is accepted again.
  EXPECT_EQ(uart("export", body("detail", "2", path)).body, ok);
  waitIdle();
}

}  // namespace
}  // namespace veltora::test
