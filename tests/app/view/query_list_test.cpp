// The device_data area on a real master database file: the route's handler
// called through the route table, with rows written by the data-access layer.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "app/view/gunInfoQuery.h"
#include "app/view/route.h"
#include "dataAccess/database/database.h"
#include "harness/harness.h"
#include "util/log/log.h"
#include "util/tool/number.h"

namespace veltora::view {
namespace {

using namespace std::chrono;
using database::FillDetail;
using database::FillTotal;

// Creation and update times of the seeded rows: 09:45:10 UTC, 17:45:10 in Shanghai.
database::Time fixedNow() { return database::Time{sys_days{2024y / June / 30}} + 9h + 45min + 10s; }

// Each test gets its own master database file and error log in a temporary directory, with a fixed
// clock and the Shanghai time zone, so stored rows and their times come out the same on every run.
class DeviceData : public ::testing::Test {
 protected:
  void SetUp() override {
    // TZ with tzset() sets the zone for the whole process, so the 09:45:10 UTC creation time is
    // shown as 17:45:10.
    setenv("TZ", "Asia/Shanghai", 1);
    tzset();
    // Errors go to a file in the temporary directory, which the failed-read test reads back.
    log::detail::SetErrorFile(dir_.path() + "/err.log");
    database::detail::SetPathsForTest(dir_.path() + "/Veltora.dll", dir_.path() + "/backup");
    // Every row's creation and update time comes from fixedNow, which makes the "time" keys of the
    // replies exact.
    database::detail::SetClockForTest(fixedNow);
    database::MasterDbInit();
    ASSERT_TRUE(database::MasterDb().IsOpen());
    RegisterDeviceDataRoutes(router_);
  }
  void TearDown() override {
    // The separator, the clock and the database state are process-wide, so they are put back
    // before the next test starts.
    tool::SetLocalDecimalSeparator(".");
    database::detail::SetClockForTest(nullptr);
    database::detail::ResetForTest();
  }

  // Calls the device_data route's handler directly and returns the reply it set.
  Reply post(const std::string& op, const std::string& body) {
    auto m = router_.Find("/webapi/v1/device_data/" + op);
    EXPECT_TRUE(m);
    Context c(m->id, body);
    (*m->handler)(c);
    return c.reply();
  }

  // Inserts the row into the master file and returns a reference to the copy kept in details_ or
  // totals_.
  template <class T>
  T& add(T row) {
    EXPECT_TRUE(database::MasterDb().Insert(row).ok());
    return keep(row);
  }
  template <class T>
  T& keep(const T& row) {
    // The vector is chosen at compile time: FillDetail rows go to details_, any other type to
    // totals_.
    if constexpr (std::is_same_v<T, FillDetail>) return details_.emplace_back(row);
    else return totals_.emplace_back(row);
  }

  // The ids of the listed rows, in order; empty when "data" is the empty text.
  static std::string ids(const std::string& body) {
    std::string out;
    for (size_t at = body.find("\"ID\":\""); at != std::string::npos; at = body.find("\"ID\":\"", at + 1)) {
      size_t start = at + 6;
      out += (out.empty() ? "" : ",") + body.substr(start, body.find('"', start) - start);
    }
    return out;
  }
  static std::string field(const std::string& body, const std::string& key) {
    size_t at = body.find("\"" + key + "\":");
    if (at == std::string::npos) return "<none>";
    size_t start = at + key.size() + 3;
    size_t end = body[start] == '"' ? body.find('"', start + 1) + 1 : body.find_first_of(",}", start);
    return body.substr(start, end - start);
  }

  test::TempDir dir_;
  Router router_;
  std::vector<FillDetail> details_;
  std::vector<FillTotal> totals_;
};

// A minimal detail row for a gun and a fill time, with a fixed account and device id.
FillDetail detail(std::int64_t gun, const char* time) {
  return FillDetail{.AccountId = "1727078411130", .AccountName = "admin", .GunNum = gun, .FillTime = time, .DeviceId = "20240001"};
}

TEST_F(DeviceData, DetailPageHasTheExactReplyShape) {
  add(FillDetail{.AccountId = "1727078411130",
                 .AccountName = "admin",
                 .DevNum = 2,
                 .GunNum = 3,
                 .DetailNum = 41,
                 .Sale = 12.34,
                 .Liter = 1.7,
                 .Price = 7.26,
                 .FillTime = "2024-06-30 17:45:02",
                 .Mode = 0,
                 .StartWay = 1,
                 .StopWay = 2,
                 .CardType = 1,
                 .FillDurationTime = 35,
                 .CardId = "A1B2C3D4",
                 .CardNum = 17,
                 .BeforeCon = 100,
                 .AfterCon = 87.66,
                 .PayId = 5,
                 .Latitude = 22.543,
                 .Longitude = 1234567,
                 .Md5 = "ABC",
                 .DeviceId = "20240001"});
  // Paid without a card (mode 1): its card keys go out as null.
  add(FillDetail{.AccountId = "1727078411130",
                 .AccountName = "admin",
                 .GunNum = 4,
                 .DetailNum = 9,
                 .Sale = 5,
                 .Liter = 0.6,
                 .Price = 7.26,
                 .FillTime = "2024-06-30 18:00:00",
                 .Mode = 1,
                 .StopWay = 1,
                 .CardType = 2,
                 .FillDurationTime = 40,
                 .CardId = "FFFF0001",
                 .CardNum = 3,
                 .BeforeCon = 50,
                 .AfterCon = 45,
                 .Md5 = "DEF",
                 .DeviceId = "20240002"});
  add(detail(5, "2024-06-29 08:00:00"));

  // Limit 2 lists the two newest fill times, so the June 29 row is left out of data but still
  // counted in count.
  Reply r = post("get_fill_detail_list", R"({"page":"1","limit":"2","select":{}})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.contentType, "application/json; charset=utf-8");
  // Row 2, paid in mode 1, shows its three card keys and both con amounts as null; dev_num repeats
  // device_id, fill_time holds the duration, data_time the fill time and time the creation time;
  // sums cover this page only, 12.34 + 5 = 17.340 and 1.7 + 0.6 = 2.300; the longitude 1234567
  // takes exponent form.
  EXPECT_EQ(r.body,
            R"({"code":1000,"count":3,"data":[)"
            R"({"ID":"2","account_id":"1727078411130","account_name":"admin","after_con":null,"before_con":null,)"
            R"("card_id":null,"card_num":null,"card_type":null,"data_time":"2024-06-30 18:00:00","dev_num":"20240002",)"
            R"("device_id":"20240002","fill_time":"40","gun_num":"4","latitude":"0","liter":"0.600","longitude":"0",)"
            R"("md5":"DEF","mode":"1","pay_id":"0","price":"7.260","sale":"5.000","ser_num":"9","start_way":"0",)"
            R"("stop_way":"1","time":"2024-06-30 17:45:10"},)"
            R"({"ID":"1","account_id":"1727078411130","account_name":"admin","after_con":"87.660",)"
            R"("before_con":"100.000","card_id":"A1B2C3D4","card_num":"17","card_type":"1",)"
            R"("data_time":"2024-06-30 17:45:02","dev_num":"20240001","device_id":"20240001","fill_time":"35",)"
            R"("gun_num":"3","latitude":"22.543","liter":"1.700","longitude":"1.234567e+06","md5":"ABC","mode":"0",)"
            R"("pay_id":"5","price":"7.260","sale":"12.340","ser_num":"41","start_way":"1","stop_way":"2",)"
            R"("time":"2024-06-30 17:45:10"}],"msg":"SUCCESS","sum_liter":"2.300","sum_sale":"17.340"})");
}

TEST_F(DeviceData, TotalPageHasTheExactReplyShape) {
  // FillNum 4000000000 lies beyond the int32 range and must still appear whole as cum_num.
  add(FillTotal{.AccountId = "1727078411130",
                .AccountName = "admin",
                .DevNum = 1,
                .GunNum = 7,
                .IndexNum = 12,
                .Sale = 250.5,
                .Liter = 34.25,
                .FillNum = 4000000000u,
                .DataTime = "2024-06-30",
                .DataType = 1,
                .DeviceId = "20240001"});
  Reply r = post("get_fill_total_list", R"({"page":"1","limit":"10"})");
  EXPECT_EQ(r.body,
            R"({"code":1000,"count":1,"data":[{"ID":"1","account_id":"1727078411130","account_name":"admin",)"
            R"("cum_num":"4000000000","data_time":"2024-06-30","data_type":"1","dev_num":"20240001","gun_num":"7",)"
            R"("liter":"34.250","sale":"250.500","ser_num":"12","time":"2024-06-30 17:45:10"}],"msg":"SUCCESS",)"
            R"("sum_liter":"34.250","sum_sale":"250.500"})");
}

// Five rows around June, their ids in the trailing comments; lists come newest fill time first.
TEST_F(DeviceData, DetailFiltersSelectTheirRows) {
  auto a = detail(3, "2024-06-01 00:00:00");
  a.CardId = "AB12CD34", a.CardNum = 17, a.Mode = 2, a.DevNum = 555;
  add(a);  // 1
  auto b = detail(3, "2024-06-15 12:00:00");
  b.CardId = "ZZ990000", b.CardNum = 170, b.AccountId = "other", b.DeviceId = "77001";
  add(b);  // 2
  auto c = detail(12, "2024-06-30 23:59:59");
  c.Mode = 1, c.CardId = "00AB1200";
  add(c);  // 3
  add(detail(4, "2024-07-01 00:00:00"));  // 4
  add(detail(4, "2024-05-31 23:59:59"));  // 5

  struct Case {
    const char* select;
    const char* ids;  // newest first
  } cases[] = {
      {R"({})", "4,3,2,1,5"},
      {R"({"gun_num":"3"})", "2,1"},
      {R"({"gun_num":"03"})", "2,1"},  // compared as numbers with the integer column
      {R"({"card_id":"ab12"})", "3,1"},  // contained, LIKE ignores ASCII case
      {R"({"card_num":"17"})", "1"},
      {R"({"dev_num":"555"})", ""},  // the board id, not the generation column
      {R"({"dev_num":"770"})", "2"},
      {R"({"account_id":"other"})", "2"},
      {R"({"mode":"1"})", "3"},
      {R"({"start_data_time":"2024-06-01 00:00:00","end_data_time":"2024-06-30 23:59:59"})", "3,2,1"},
      {R"({"start_data_time":"2024-06-01 00:00:00"})", "4,3,2,1,5"},  // one date alone: no date condition
      {R"({"end_data_time":"2024-06-30 23:59:59"})", "4,3,2,1,5"},
      {R"({"gun_num":"3","card_num":"170","start_data_time":"2024-06-02","end_data_time":"2024-06-30"})", "2"},
      {R"({"gun_num":"3","mode":"1"})", ""},
      {R"({"data_type":"1"})", "4,3,2,1,5"},  // a totals member: no effect on details
      {R"({"gun_num":null})", "4,3,2,1,5"},
  };
  // Each select is wrapped in page 1, limit 10, more than the five rows.
  for (const Case& k : cases) {
    Reply r = post("get_fill_detail_list", std::string(R"({"page":"1","limit":"10","select":)") + k.select + "}");
    EXPECT_EQ(ids(r.body), k.ids) << k.select;
    std::string want = k.ids;
    // One id more than the commas, or none when the list is empty.
    auto n = want.empty() ? 0 : std::count(want.begin(), want.end(), ',') + 1;
    EXPECT_EQ(field(r.body, "count"), std::to_string(n)) << k.select;
    // An empty match sends "data" as the empty text, not as an empty array.
    if (want.empty()) {
      EXPECT_EQ(field(r.body, "data"), R"("")") << k.select;
    }
  }
}

// Rows that differ only in gun, data type and date text; the data type decides how the start and
// end texts are cut before they are compared with DataTime.
TEST_F(DeviceData, TotalFiltersAndDateBoundsByDataType) {
  auto total = [](std::int64_t gun, std::uint8_t type, const char* time) {
    return FillTotal{.AccountId = "1727078411130", .GunNum = gun, .DataTime = time, .DataType = type, .DeviceId = "20240001"};
  };
  add(total(1, 1, "2024-05-31"));           // 1
  add(total(1, 1, "2024-06-01"));           // 2
  add(total(1, 1, "2024-06-30"));           // 3
  add(total(2, 1, "2024-07-01"));           // 4
  add(total(1, 2, "2024-06"));              // 5
  add(total(1, 2, "2024-05"));              // 6
  add(total(1, 4, "2024-05-31 23:59:59"));  // 7
  add(total(1, 4, "2024-06-30 23:59:59"));  // 8
  add(total(1, 4, "2024-06-30 23:59:58"));  // 9
  auto other = total(2, 1, "2024-06-10");
  other.DeviceId = "99123", other.AccountId = "x";
  add(other);  // 10

  // For type 1 this range becomes 2024-06-01 to 2024-06-30, selecting rows 3, 10 and 2; for type 2
  // it becomes 2024-06 to 2024-06, only row 5; for type 4 it becomes 2024-05-31 23:59:59 to
  // 2024-06-30 23:59:58, so row 8 at 23:59:59 falls out and 9, 7 remain.
  const std::string june = R"("start_data_time":"2024-06-01 00:00:00","end_data_time":"2024-06-30 23:59:59")";
  struct Case {
    std::string select;
    const char* ids;
  } cases[] = {
      {R"({"data_type":"1",)" + june + "}", "3,10,2"},
      {R"({"data_type":"2",)" + june + "}", "5"},
      // Anything else moves both bounds one second back.
      {R"({"data_type":"4",)" + june + "}", "9,7"},
      {R"({"data_type":"2"})", "5,6"},
      {R"({"gun_num":"2"})", "4,10"},
      {R"({"dev_num":"912"})", "10"},
      {R"({"account_id":"x"})", "10"},
      // Validated but not filtered on by the totals.
      {R"({"data_type":"1","card_num":"5","card_id":"AB","mode":"1"})", "4,3,10,2,1"},
  };
  // Page 1 with limit 20 covers all ten rows, so each case shows its full match.
  for (const Case& k : cases) {
    Reply r = post("get_fill_total_list", R"({"page":"1","limit":"20","select":)" + k.select + "}");
    EXPECT_EQ(ids(r.body), k.ids) << k.select;
  }
}

TEST_F(DeviceData, PagesCountEveryMatchAndSumOnlyThePage) {
  // Sale i + 1 and liter half of it, so the sum of any page follows from its ids.
  for (int i = 0; i < 5; ++i) {
    auto d = detail(1, ("2024-06-0" + std::to_string(i + 1) + " 10:00:00").c_str());
    d.Sale = i + 1;
    d.Liter = 0.5 * (i + 1);
    add(d);  // ids 1..5, newest last
  }
  struct Case {
    const char* page;
    const char* limit;
    const char* ids;
    const char* sumSale;
  } cases[] = {
      {"1", "2", "5,4", "9.000"},
      {"2", "2", "3,2", "5.000"},
      {"3", "2", "1", "1.000"},
      {"4", "2", "", "0.000"},
      {"0", "2", "5,4", "9.000"},
      {"", "2", "5,4", "9.000"},
      {"1", "", "", "0.000"},
      {"1", "abc", "", "0.000"},
      {"1", "0", "", "0.000"},
      {"1", "-1", "5,4,3,2,1", "15.000"},
      {"3", "-1", "5,4,3,2,1", "15.000"},
      {"99999999999999999999", "99999999999999999999", "", "0.000"},
  };
  // count is always 5 while sum_sale adds only the listed rows: page 2 of size 2 holds ids 3 and
  // 2, 3 + 2 = 5.000; limit -1 lists all five for 15.000, and a limit of "", "abc" or "0" lists
  // none.
  for (const Case& k : cases) {
    Reply r = post("get_fill_detail_list", std::string(R"({"page":")") + k.page + R"(","limit":")" + k.limit + R"("})");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(ids(r.body), k.ids) << k.page << "/" << k.limit;
    EXPECT_EQ(field(r.body, "count"), "5") << k.page << "/" << k.limit;
    EXPECT_EQ(field(r.body, "sum_sale"), std::string("\"") + k.sumSale + "\"") << k.page << "/" << k.limit;
  }
}

TEST_F(DeviceData, SumsAddTheStoredNumbersThenFormatOnce) {
  for (int i = 0; i < 3; ++i) {
    auto d = detail(1, "2024-06-01 10:00:00");
    d.Sale = 0.0004;  // each row shows 0.000
    // 1.0625 is exact in binary, so three of them add to exactly 3.1875.
    d.Liter = 1.0625;
    add(d);
  }
  // Sums add the stored doubles before formatting: 3 × 0.0004 = 0.0012 gives "0.001" though every
  // row shows "0.000", and 3.1875 becomes "3.188".
  Reply r = post("get_fill_detail_list", R"({"page":"1","limit":"10"})");
  EXPECT_EQ(field(r.body, "sum_sale"), R"("0.001")");
  EXPECT_EQ(field(r.body, "sale"), R"("0.000")");
  EXPECT_EQ(field(r.body, "sum_liter"), R"("3.188")");
}

TEST_F(DeviceData, AmountsUseTheLoginsSeparator) {
  auto d = detail(1, "2024-06-01 10:00:00");
  d.Sale = 12.34, d.Latitude = 22.5;
  add(d);
  // A comma separator changes the amount texts, sale and both sums, while the latitude coordinate
  // keeps its point.
  tool::SetLocalDecimalSeparator(",");
  Reply r = post("get_fill_detail_list", R"({"page":"1","limit":"10"})");
  EXPECT_EQ(field(r.body, "sale"), R"("12,340")");
  EXPECT_EQ(field(r.body, "sum_sale"), R"("12,340")");
  EXPECT_EQ(field(r.body, "sum_liter"), R"("0,000")");
  EXPECT_EQ(field(r.body, "latitude"), R"("22.5")");
}

TEST_F(DeviceData, DeletedRowsAreNeitherListedNorCounted) {
  add(detail(1, "2024-06-01 10:00:00"));
  add(detail(1, "2024-06-02 10:00:00"));
  add(FillTotal{.GunNum = 1, .DataTime = "2024-06-01", .DataType = 1});
  add(FillTotal{.GunNum = 1, .DataTime = "2024-06-02", .DataType = 1});
  // Soft-deletes detail 2 and total 1, which must then be neither listed nor counted.
  ASSERT_TRUE(database::MasterDb().SoftDelete<FillDetail>(database::Cond("id = ?", 2)).ok());
  ASSERT_TRUE(database::MasterDb().SoftDelete<FillTotal>(database::Cond("id = ?", 1)).ok());
  // A deletion time of the zero form counts as not deleted.
  ASSERT_TRUE(database::MasterDb().Exec("UPDATE fill_detail SET deleted_at = '0001-01-01 00:00:00' WHERE id = 1").ok());

  // Detail 1 is still listed, its zero-form deletion time counting as not deleted.
  Reply d = post("get_fill_detail_list", R"({"page":"1","limit":"10"})");
  EXPECT_EQ(ids(d.body), "1");
  EXPECT_EQ(field(d.body, "count"), "1");
  Reply t = post("get_fill_total_list", R"({"page":"1","limit":"10"})");
  EXPECT_EQ(ids(t.body), "2");
  EXPECT_EQ(field(t.body, "count"), "1");
}

TEST_F(DeviceData, ValidationRefusesWithTheKeysText) {
  add(detail(1, "2024-06-01 10:00:00"));
  struct Case {
    const char* op;
    const char* select;
    const char* text;
  } cases[] = {
      {"get_fill_detail_list", R"({"dev_num":"12a"})", "Input error, device  number only allows numbers(1-10 digits in length)"},
      {"get_fill_detail_list", R"({"card_num":"x","gun_num":"x"})", "Input error, card number only allows numbers(1-10 digits in length)"},
      {"get_fill_total_list", R"({"card_id":"AB-12"})",
       "Input error, card ID only allows the entry of letters and numbers(1-8 digits in length)"},
      {"get_fill_total_list", R"({"gun_num":"1;"})", "Input error, gun number only allows numbers(1-10 digits in length)"},
  };
  // A refusal is an envelope with code 1001 and the message of the first bad member; in the second
  // case both members fail but the card number is reported.
  for (const Case& k : cases) {
    Reply r = post(k.op, std::string(R"({"page":"1","limit":"10","select":)") + k.select + "}");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, std::string(R"({"code":1001,"data":"","msg":")") + k.text + R"("})") << k.select;
  }
}

TEST_F(DeviceData, BadBodiesAndFiltersGetNoEnvelope) {
  add(detail(1, "2024-06-01 10:00:00"));
  struct Case {
    const char* op;
    const char* body;
    int status;
  } cases[] = {
      {"get_fill_detail_list", "not json", 400},
      {"get_fill_detail_list", "", 400},
      {"get_fill_detail_list", R"({"page":1,"limit":"10"})", 400},
      {"get_fill_detail_list", R"([1,2])", 400},
      {"get_fill_detail_list", R"({"select":{"gun_num":3}})", 200},
      {"get_fill_total_list", R"({"select":{"data_type":1}})", 200},
      {"get_fill_detail_list", R"({"select":[1]})", 200},
      {"get_fill_detail_list", R"({"select":"gun"})", 200},
      {"get_fill_detail_list", R"({"select":7})", 200},
      {"no_such_list", R"({"page":"1","limit":"10"})", 200},
  };
  // Bodies that are not a JSON object, or carry a non-text page, get 400; a select of the wrong
  // shape, a number where a text filter belongs, or an unknown list gets 200; no case gets a body.
  for (const Case& k : cases) {
    Reply r = post(k.op, k.body);
    EXPECT_EQ(r.status, k.status) << k.body;
    EXPECT_EQ(r.body, "") << k.body;
  }
}

TEST_F(DeviceData, LocalRecoveryDataAnswersByType) {
  struct Case {
    const char* body;
    const char* reply;
  } cases[] = {
      {R"({"type":"backups"})", R"({"code":1000,"data":"","msg":"SUCCESS"})"},
      {R"({"type":"recover"})", R"({"code":1000,"data":"","msg":"SUCCESS"})"},
      {R"({"type":"Recover"})", R"({"code":1001,"data":"","msg":"Operation Err"})"},
      {R"({})", R"({"code":1001,"data":"","msg":"Operation Err"})"},
  };
  // Only the exact words "backups" and "recover" succeed; another letter case or a missing type
  // answers "Operation Err".
  for (const Case& k : cases) EXPECT_EQ(post("local_recovery_data", k.body).body, k.reply) << k.body;
}

TEST_F(DeviceData, AFailedReadGetsNoEnvelope) {
  add(detail(1, "2024-06-01 10:00:00"));
  // With the database closed both lists reply with no body, and an error is written to the log
  // file.
  database::Close();
  EXPECT_EQ(post("get_fill_detail_list", R"({"page":"1","limit":"10"})").body, "");
  EXPECT_EQ(post("get_fill_total_list", R"({"page":"1","limit":"0"})").body, "");
  EXPECT_NE(test::ReadFile(dir_.path() + "/err.log"), "");
}

// The workbook map keeps the card keys of a mode 1 row and rounds amounts from the exact double,
// ties away from zero and always with a point.
TEST_F(DeviceData, WorkbookMapsKeepCardKeysAndExactAmounts) {
  auto d = detail(2, "2024-06-30 17:45:02");
  d.Mode = 1, d.CardId = "A1B2C3D4", d.CardNum = 5, d.CardType = 2;
  d.Sale = 0.0625, d.BeforeCon = -0.0001, d.AfterCon = 1.0005, d.Liter = 3, d.Longitude = 0.00001;
  FillDetail& stored = add(d);
  tool::SetLocalDecimalSeparator(",");  // the workbook form always has a point

  // Besides the texts, the row carries sale and liter as the stored doubles, 0.0625 and 3.
  ExcelRow x = detailCoverToMapForExcel(stored);
  EXPECT_EQ(x.map.size(), 25u);
  EXPECT_EQ(x.sale, 0.0625);
  EXPECT_EQ(x.liter, 3);
  EXPECT_EQ(x.map.at("sale"), "0.063");
  EXPECT_EQ(x.map.at("liter"), "3.000");
  EXPECT_EQ(x.map.at("before_con"), "-0.000");
  EXPECT_EQ(x.map.at("after_con"), "1.000");
  EXPECT_EQ(x.map.at("card_id"), "A1B2C3D4");
  EXPECT_EQ(x.map.at("card_num"), "5");
  EXPECT_EQ(x.map.at("card_type"), "2");
  EXPECT_EQ(x.map.at("longitude"), "1e-05");
  EXPECT_EQ(x.map.at("time"), "2024-06-30 17:45:10");

  ApiRow a = detailCoverToMap(stored);
  EXPECT_EQ(a.map.size(), 25u);
  EXPECT_EQ(a.map.at("sale"), "0,062");  // API form: ties to even, the login's separator
  EXPECT_EQ(a.map.at("card_id"), "A1B2C3D4");  // the null rule belongs to the list, not the map

  // The total's 0.3125 gives "0.313" in the workbook map and "0,312" in the API map, the same
  // split of tie rules and separators as the detail row.
  FillTotal& t = add(FillTotal{.GunNum = 2, .Sale = 0.3125, .Liter = 2.5, .FillNum = 3, .DataTime = "2024-06", .DataType = 2});
  ExcelRow y = totalCoverToMapForExcel(t);
  EXPECT_EQ(y.map.size(), 12u);
  EXPECT_EQ(y.map.at("sale"), "0.313");
  EXPECT_EQ(y.map.at("liter"), "2.500");
  EXPECT_EQ(y.map.at("cum_num"), "3");
  EXPECT_EQ(y.map.at("data_type"), "2");
  EXPECT_EQ(y.sale, 0.3125);
  EXPECT_EQ(totalCoverToMap(t).map.at("sale"), "0,312");
}

}  // namespace
}  // namespace veltora::view
