// The transaction and totals lists of the real service: rows written into its
// master database with SQL, listed over HTTP page by page with filters.
#include <gtest/gtest.h>

#include <string>

#include "client/client.h"
#include "harness/harness.h"
#include "harness/sqlite.h"

namespace veltora::test {
namespace {

// Created 09:45:10 UTC, 17:45:10 in the station's zone (Asia/Shanghai).
constexpr const char* kSeed = R"sql(
INSERT INTO fill_detail (account_id, account_name, dev_num, gun_num, detail_num, sale, liter, price, fill_time, mode,
  start_way, stop_way, card_type, fill_duration_time, card_id, card_num, before_con, after_con, pay_id, latitude,
  longitude, md5, device_id, created_at, updated_at, deleted_at) VALUES
 ('1727078411130', 'admin', 1, 3, 41, 12.34, 1.7, 7.26, '2024-06-30 17:45:02', 0, 1, 2, 1, 35, 'A1B2C3D4', 17, 100, 87.66,
  5, 22.543, 1234567, 'ABC', '20240001', '2024-06-30 09:45:10', '2024-06-30 09:45:10', NULL),
 ('1727078411130', 'admin', 1, 4, 9, 5, 0.6, 7.26, '2024-06-30 18:00:00', 1, 0, 1, 2, 40, 'FFFF0001', 3, 50, 45,
  0, 0, 0, 'DEF', '20240002', '2024-06-30 09:45:10', '2024-06-30 09:45:10', NULL),
 ('other', 'clerk', 1, 3, 42, 20, 2.5, 8, '2024-06-01 08:00:00', 0, 1, 2, 1, 50, 'A1B29999', 18, 200, 180,
  5, 1e-05, -113.5, 'GHI', '20249999', '2024-06-01 00:00:00', '2024-06-01 00:00:00', NULL),
 ('1727078411130', 'admin', 1, 3, 43, 99, 9, 11, '2024-06-20 08:00:00', 0, 1, 2, 1, 50, 'A1B20000', 19, 1, 1,
  5, 0, 0, 'JKL', '20240001', '2024-06-20 00:00:00', '2024-06-20 00:00:00', '2024-06-21 00:00:00');
INSERT INTO fill_total (account_id, account_name, dev_num, gun_num, index_num, sale, liter, fill_num, data_time,
  data_type, device_id, created_at, updated_at, deleted_at) VALUES
 ('1727078411130', 'admin', 1, 3, 30, 32.34, 4.2, 2, '2024-06-30', 1, '20240001', '2024-06-30 09:45:10', '2024-06-30 09:45:10', NULL),
 ('1727078411130', 'admin', 1, 3, 29, 20, 2.5, 1, '2024-06-01', 1, '20240001', '2024-06-01 00:00:00', '2024-06-01 01:00:00', NULL),
 ('1727078411130', 'admin', 1, 3, 6, 52.34, 6.7, 3, '2024-06', 2, '20240001', '2024-06-01 00:00:00', '2024-06-30 09:45:10', NULL),
 ('1727078411130', 'admin', 1, 3, 1, 1000, 100, 50, '2024-05-31 23:59:59', 4, '20240001', '2024-01-01 00:00:00', '2024-06-30 09:45:10', NULL);
)sql";

// Each test gets a fresh service: SetUp starts it, waits for its HTTP side and writes kSeed into
// the master database, so the four detail rows and four total rows are all the lists can show.
class DeviceDataE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    st_.start();
    // WaitFor retries the recovery call until it answers 200, which makes it the readiness probe.
    // No login happens in this fixture, so every list request is sent without a session.
    ASSERT_TRUE(WaitFor([this] { return post("local_recovery_data", R"({"type":"backups"})").status == 200; })) << st_.err();
    std::string err;
    // The seed only inserts, so it has to wait until the service answers and its tables exist.
    // Rows take IDs 1 to 4 in insert order, and the expected replies use those IDs.
    ASSERT_TRUE(sqlite::Exec(st_.file("Veltora.dll"), kSeed, &err)) << err;
  }
  void TearDown() override { st_.stop(); }

  HttpReply post(const std::string& op, const std::string& body) {
    HttpOptions o;
    o.timeout = std::chrono::seconds(5);
    return http_.Post("/webapi/v1/device_data/" + op, body, o);
  }

  // st_ comes before http_ because members are built in declaration order, and http_ reads
  // st_.apiPorts() when it is constructed, before SetUp starts the service.
  Station st_;
  HttpClient http_{st_.apiPorts()[0]};
};

// Row 2 as listed: data_time is fill_time, fill_time is fill_duration_time, ser_num is detail_num,
// dev_num repeats device_id, and time is created_at 09:45:10 plus eight hours. Amounts get three
// decimals (0.6 gives "0.600"), while coordinates keep their short form. The seed gives this row
// card and balance values, yet those five fields come back null.
const std::string kRow2 =
    R"({"ID":"2","account_id":"1727078411130","account_name":"admin","after_con":null,"before_con":null,)"
    R"("card_id":null,"card_num":null,"card_type":null,"data_time":"2024-06-30 18:00:00","dev_num":"20240002",)"
    R"("device_id":"20240002","fill_time":"40","gun_num":"4","latitude":"0","liter":"0.600","longitude":"0",)"
    R"("md5":"DEF","mode":"1","pay_id":"0","price":"7.260","sale":"5.000","ser_num":"9","start_way":"0",)"
    R"("stop_way":"1","time":"2024-06-30 17:45:10"})";
// Row 1 shows the number forms: 87.66 gives "87.660", 22.543 stays as it is, and longitude 1234567
// becomes "1.234567e+06".
const std::string kRow1 =
    R"({"ID":"1","account_id":"1727078411130","account_name":"admin","after_con":"87.660",)"
    R"("before_con":"100.000","card_id":"A1B2C3D4","card_num":"17","card_type":"1",)"
    R"("data_time":"2024-06-30 17:45:02","dev_num":"20240001","device_id":"20240001","fill_time":"35",)"
    R"("gun_num":"3","latitude":"22.543","liter":"1.700","longitude":"1.234567e+06","md5":"ABC","mode":"0",)"
    R"("pay_id":"5","price":"7.260","sale":"12.340","ser_num":"41","start_way":"1","stop_way":"2",)"
    R"("time":"2024-06-30 17:45:10"})";
// Row 3's created_at of 2024-06-01 00:00:00 shows as 08:00:00. Row 4 has deleted_at set and has no
// expected text, because no reply lists it.
const std::string kRow3 =
    R"({"ID":"3","account_id":"other","account_name":"clerk","after_con":"180.000","before_con":"200.000",)"
    R"("card_id":"A1B29999","card_num":"18","card_type":"1","data_time":"2024-06-01 08:00:00","dev_num":"20249999",)"
    R"("device_id":"20249999","fill_time":"50","gun_num":"3","latitude":"1e-05","liter":"2.500",)"
    R"("longitude":"-113.5","md5":"GHI","mode":"0","pay_id":"5","price":"8.000","sale":"20.000","ser_num":"42",)"
    R"("start_way":"1","stop_way":"2","time":"2024-06-01 08:00:00"})";

// Builds the exact expected body with its keys in sorted order. count is every matching row, while
// sum_liter and sum_sale add only the rows on the page. data is the empty string, not an empty
// array, when the page has no rows.
std::string listReply(long count, const std::string& rows, const char* sumLiter, const char* sumSale) {
  return R"({"code":1000,"count":)" + std::to_string(count) + R"(,"data":)" + (rows.empty() ? R"("")" : "[" + rows + "]") +
         R"(,"msg":"SUCCESS","sum_liter":")" + sumLiter + R"(","sum_sale":")" + sumSale + R"("})";
}

// Rows come by fill time, newest first, not by ID: 18:00:00 (row 2), then 17:45:02 (row 1), then
// 2024-06-01 (row 3). Page 1 with limit 2 sums 0.6+1.7 = 2.300 and 5+12.34 = 17.340.
TEST_F(DeviceDataE2e, DetailsPageByPageNewestFirst) {
  EXPECT_EQ(post("get_fill_detail_list", R"({"page":"1","limit":"2","select":{}})").body,
            listReply(3, kRow2 + "," + kRow1, "2.300", "17.340"));
  EXPECT_EQ(post("get_fill_detail_list", R"({"page":"2","limit":"2","select":{}})").body,
            listReply(3, kRow3, "2.500", "20.000"));
  // A page past the end, or an empty limit, still reports count 3 but returns no rows and zero
  // sums. A missing select counts as no filter.
  EXPECT_EQ(post("get_fill_detail_list", R"({"page":"3","limit":"2"})").body, listReply(3, "", "0.000", "0.000"));
  EXPECT_EQ(post("get_fill_detail_list", R"({"page":"1","limit":""})").body, listReply(3, "", "0.000", "0.000"));
}

// card_id "b29" finds A1B29999 despite the case, and dev_num "0002" matches device_id 20240002.
// Time bounds include both ends: 17:45:02 to 18:00:00 lists rows 1 and 2, while one second
// narrower on each side lists none. Several keys must all hold. For gun 3 the sums are 1.7+2.5 =
// 4.200 and 12.34+20 = 32.340.
TEST_F(DeviceDataE2e, DetailFilters) {
  struct Case {
    const char* select;
    std::string reply;
  } cases[] = {
      {R"({"gun_num":"3"})", listReply(2, kRow1 + "," + kRow3, "4.200", "32.340")},
      {R"({"card_id":"b29"})", listReply(1, kRow3, "2.500", "20.000")},
      {R"({"card_num":"17"})", listReply(1, kRow1, "1.700", "12.340")},
      {R"({"dev_num":"0002"})", listReply(1, kRow2, "0.600", "5.000")},
      {R"({"account_id":"other"})", listReply(1, kRow3, "2.500", "20.000")},
      {R"({"mode":"1"})", listReply(1, kRow2, "0.600", "5.000")},
      {R"({"start_data_time":"2024-06-30 17:45:02","end_data_time":"2024-06-30 18:00:00"})",
       listReply(2, kRow2 + "," + kRow1, "2.300", "17.340")},
      {R"({"start_data_time":"2024-06-30 17:45:03","end_data_time":"2024-06-30 17:59:59"})", listReply(0, "", "0.000", "0.000")},
      {R"({"gun_num":"3","card_num":"18","dev_num":"9999"})", listReply(1, kRow3, "2.500", "20.000")},
  };
  for (const Case& c : cases)
    EXPECT_EQ(post("get_fill_detail_list", std::string(R"({"page":"1","limit":"10","select":)") + c.select + "}").body, c.reply)
        << c.select;
}

// Totals map fill_num to cum_num and index_num to ser_num. Their time is updated_at plus eight
// hours, so the 2024-06-01 daily row, updated at 01:00:00, shows 09:00:00.
TEST_F(DeviceDataE2e, TotalsWithTheirDateBounds) {
  const std::string day30 =
      R"({"ID":"1","account_id":"1727078411130","account_name":"admin","cum_num":"2","data_time":"2024-06-30",)"
      R"("data_type":"1","dev_num":"20240001","gun_num":"3","liter":"4.200","sale":"32.340","ser_num":"30",)"
      R"("time":"2024-06-30 17:45:10"})";
  const std::string day01 =
      R"({"ID":"2","account_id":"1727078411130","account_name":"admin","cum_num":"1","data_time":"2024-06-01",)"
      R"("data_type":"1","dev_num":"20240001","gun_num":"3","liter":"2.500","sale":"20.000","ser_num":"29",)"
      R"("time":"2024-06-01 09:00:00"})";
  const std::string june =
      R"({"ID":"3","account_id":"1727078411130","account_name":"admin","cum_num":"3","data_time":"2024-06",)"
      R"("data_type":"2","dev_num":"20240001","gun_num":"3","liter":"6.700","sale":"52.340","ser_num":"6",)"
      R"("time":"2024-06-30 17:45:10"})";
  const std::string overall =
      R"({"ID":"4","account_id":"1727078411130","account_name":"admin","cum_num":"50",)"
      R"("data_time":"2024-05-31 23:59:59","data_type":"4","dev_num":"20240001","gun_num":"3","liter":"100.000",)"
      R"("sale":"1000.000","ser_num":"1","time":"2024-06-30 17:45:10"})";
  const std::string dates = R"("start_data_time":"2024-06-01 00:00:00","end_data_time":"2024-06-30 23:59:59")";
  // With the June bounds, type 1 lists both daily rows (4.2+2.5 = 6.700). Type 2 passes the
  // monthly row dated just "2024-06". Type 4 still lists its row dated 2024-05-31. card_num does
  // not narrow totals: gun 3 returns all four rows, with sums 113.400 and 1104.680.
  struct Case {
    std::string select;
    std::string reply;
  } cases[] = {
      {R"({"data_type":"1",)" + dates + "}", listReply(2, day30 + "," + day01, "6.700", "52.340")},
      {R"({"data_type":"2",)" + dates + "}", listReply(1, june, "6.700", "52.340")},
      {R"({"data_type":"4",)" + dates + "}", listReply(1, overall, "100.000", "1000.000")},
      {R"({"gun_num":"3","card_num":"123"})", listReply(4, day30 + "," + day01 + "," + june + "," + overall, "113.400", "1104.680")},
  };
  for (const Case& c : cases)
    EXPECT_EQ(post("get_fill_total_list", R"({"page":"1","limit":"10","select":)" + c.select + "}").body, c.reply) << c.select;
}

// Bad select values are refused with code 1001 and a per-field message, even without page or
// limit. "3 OR 1=1" fails the digits-only check like any other text. A numeric gun_num gets 200
// with an empty body, broken JSON gets 400 with none, and an unknown operation gets 200 with none.
TEST_F(DeviceDataE2e, RefusalsAndRequestsWithoutEnvelope) {
  struct Case {
    const char* op;
    const char* body;
    int status;
    std::string reply;
  } cases[] = {
      {"get_fill_detail_list", R"({"select":{"dev_num":"12a"}})", 200,
       R"j({"code":1001,"data":"","msg":"Input error, device  number only allows numbers(1-10 digits in length)"})j"},
      {"get_fill_detail_list", R"({"select":{"card_num":"1234567890a"}})", 200,
       R"j({"code":1001,"data":"","msg":"Input error, card number only allows numbers(1-10 digits in length)"})j"},
      {"get_fill_total_list", R"({"select":{"card_id":"ABCDEFGHI"}})", 200,
       R"j({"code":1001,"data":"","msg":"Input error, card ID only allows the entry of letters and numbers(1-8 digits in length)"})j"},
      {"get_fill_total_list", R"({"select":{"gun_num":"3 OR 1=1"}})", 200,
       R"j({"code":1001,"data":"","msg":"Input error, gun number only allows numbers(1-10 digits in length)"})j"},
      {"local_recovery_data", R"({"type":"nope"})", 200, R"({"code":1001,"data":"","msg":"Operation Err"})"},
      {"get_fill_detail_list", R"({"select":{"gun_num":3}})", 200, ""},
      {"get_fill_detail_list", R"({"page":"1",)", 400, ""},
      {"get_nothing", R"({})", 200, ""},
  };
  // Both status and body are checked, so an empty expected reply also proves that no envelope was
  // written.
  for (const Case& c : cases) {
    HttpReply r = post(c.op, c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.reply) << c.body;
  }
}

}  // namespace
}  // namespace veltora::test
