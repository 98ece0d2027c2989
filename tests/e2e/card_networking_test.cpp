// The real service's card lists and networking area over ledger rows seeded
// in both database files: precision, password check, loss and unblocking,
// remote recharge booking and cancellation, the lists and their totals.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "client/client.h"
#include "client/sign.h"
#include "harness/harness.h"
#include "harness/sqlite.h"

namespace veltora {
namespace {

using nlohmann::json;

class CardNetworkingE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    st_.start();
    // Polls get_user until it answers with HTTP 200, so no request of a test reaches a service
    // that is not yet listening; the station's error output is shown if the wait times out.
    ASSERT_TRUE(test::WaitFor([this] { return api("/webapi/v1/user/get_user", "{}").status == 200; })) << st_.err();
    // both() writes into the backup file as well, so setup also waits until that file exists.
    ASSERT_TRUE(test::WaitFor([this] { return test::FileExists(backup()); }));
  }

  std::string master() const { return st_.file("Veltora.dll"); }
  std::string backup() const { return st_.driveD() + "/Program Files/PordaneServiceBackup/Veltora.dll"; }

  test::HttpReply api(const std::string& target, const std::string& body) {
    return test::Post(st_.apiPorts()[0], target, body);
  }
  // Returns the raw body, so tests compare the exact JSON text, key order and spacing included.
  std::string net(const std::string& op, const std::string& body) { return api("/webapi/v1/networking/" + op, body).body; }
  json card(const std::string& op, const std::string& body) {
    auto r = api("/webapi/v1/card/" + op, body);
    // Parsed with exceptions off: a body that is not JSON becomes a discarded value, so field
    // checks on it fail instead of the parse throwing out of the test.
    return json::parse(r.body, nullptr, false);
  }

  // Signs the fixed app id "front", time "1" and nonce "n"; the headers ask for English messages
  // and "." as the decimal separator, which every expected text and amount in these tests assumes.
  void login(const std::string& account = "admin", const std::string& password = "plunk") {
    const std::string body = R"({"app_id":"front","time":"1","nonce_str":"n","sign":")" + test::Sign("front", "1", "n") +
                             R"(","account":")" + account + R"(","password":")" + password + R"("})";
    test::HttpOptions o;
    o.headers = {{"Accept-Language", "US"}, {"Accept-Separator", "."}};
    ASSERT_EQ(test::Post(st_.apiPorts()[0], "/webapi/v1/user/log_in", body, o).body,
              R"({"code":1000,"data":"","msg":"SUCCESS"})");
  }

  // Runs the same statement on the master file first and then on the backup, so seeded rows stand
  // in both files the assertions compare.
  void both(const std::string& sql) {
    std::string err;
    ASSERT_TRUE(test::sqlite::Exec(master(), sql, &err)) << err;
    ASSERT_TRUE(test::sqlite::Exec(backup(), sql, &err)) << err;
  }
  // Values are spliced into the SQL unquoted, so ids, amounts and statuses must hold no single
  // quote; every card gets card_pw '654321', holder "Holder<num>", an empty data1 and the
  // precision in data3, so seedCard(7, ...) gives holder "Holder7", which the booking log row
  // copies.
  void seedCard(int num, const std::string& id, const std::string& money, const std::string& status,
                const std::string& precision = "3") {
    both("INSERT INTO card_info (status, card_id, card_money, card_num, card_type, card_pw, card_holder, data1, data3,"
         " created_at, updated_at) VALUES ('" + status + "', '" + id + "', '" + money + "', " + std::to_string(num) +
         ", 1, '654321', 'Holder" + std::to_string(num) + "', '', '" + precision +
         "', datetime('now'), datetime('now'))");
  }
  // Each row comes back as strings in column order, matching the test::sqlite::Rows literals.
  std::vector<std::vector<std::string>> rows(const std::string& file, const std::string& sql) {
    return test::sqlite::Select(file, sql);
  }

  test::Station st_;
};

// Builds the service's envelope with keys in the order code, data, msg; data goes in as raw JSON
// and defaults to the empty string, so reply(1001, "X") gives {"code":1001,"data":"","msg":"X"}.
std::string reply(int code, const std::string& msg, const std::string& data = R"("")") {
  return R"({"code":)" + std::to_string(code) + R"(,"data":)" + data + R"(,"msg":")" + msg + R"("})";
}

const std::string kSuccess = reply(1000, "SUCCESS");

TEST_F(CardNetworkingE2E, PrecisionWriteReadAndRefusals) {
  login();
  // Before any write the stored precision reads back as an empty string.
  EXPECT_EQ(net("card_precision", R"({"type":"read"})"), reply(1000, "SUCCESS", R"({"card_precision":""})"));
  // The first write creates the sys_info row (logged as add_precision), the second updates it
  // (logged as update_precision from 2 to 3).
  EXPECT_EQ(net("card_precision", R"({"type":"write","card_precision":"2"})"), kSuccess);
  EXPECT_EQ(net("card_precision", R"({"type":"write","card_precision":"3"})"), kSuccess);
  // An empty value is refused, and so is 7 below since only 0 to 3 are accepted; neither refusal
  // changes the stored value or adds a log row.
  EXPECT_EQ(net("card_precision", R"({"type":"write","card_precision":""})"),
            reply(1001, "Error retrieving card precision value. Please reinsert the card."));
  EXPECT_EQ(net("card_precision", R"({"type":"write","card_precision":"7"})"),
            reply(1001, "Input error, card precision only allows input numbers 0-3"));
  EXPECT_EQ(net("card_precision", R"({"type":"read"})"), reply(1000, "SUCCESS", R"({"card_precision":"3"})"));
  // Both files must hold one precision row owned by admin and exactly the two log rows of the
  // accepted writes, in id order.
  for (const auto& f : {master(), backup()}) {
    EXPECT_EQ(rows(f, "SELECT data, account_name FROM sys_info WHERE type = 'precision'"),
              (test::sqlite::Rows{{"3", "admin"}}));
    EXPECT_EQ(rows(f, "SELECT log_type, data1 FROM sys_log WHERE log_type LIKE '%precision' ORDER BY id"),
              (test::sqlite::Rows{{"add_precision", "{add precision 2}"},
                                  {"update_precision", "{update precision from 2 to 3}"}}));
  }
}

TEST_F(CardNetworkingE2E, PasswordCheckAndItsPause) {
  login();
  const std::string wrong = reply(1001, "Password Err");
  // The leading space belongs to the expected message.
  EXPECT_EQ(net("password_check", R"({"password":"plunk"})"), reply(1000, " Key verification successful"));
  EXPECT_EQ(net("password_check", R"({"password":"plunk2"})"), wrong);
  // "a;b" is refused by the input check before any comparison.
  EXPECT_EQ(net("password_check", R"({"password":"a;b"})"),
            reply(1001, "Input error, password is not allowed to enter special characters(5-20 digits in length)"));
  // With the wrong try above these make five wrong passwords; after them even the right password
  // is answered with Password Err.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(net("password_check", R"({"password":"plunk2"})"), wrong);
  EXPECT_EQ(net("password_check", R"({"password":"plunk"})"), wrong) << "the sixth try is not compared";
  EXPECT_EQ(net("recovery_data", "{}"),
            reply(1001, "This feature is under development and is not currently available"));
}

TEST_F(CardNetworkingE2E, BookingRepeatCapDecimalsAndCancel) {
  login();
  // Card 8 starts 50 below 4000000.000, so a 50 top-up reaches exactly that balance while 100 goes
  // over the limit.
  seedCard(7, "12345678", "50.000", "normal");
  seedCard(8, "ABCDEF01", "3999950.000", "normal");
  // Precision 3 makes the booked "20" appear as "20.000" in the log row.
  ASSERT_EQ(net("card_precision", R"({"type":"write","card_precision":"3"})"), kSuccess);
  const std::string book = R"({"state":"recharge","card_id":"12345678","money":"20"})";
  // A booking writes a card_log row with data4 "wait" and data5 the precision, and marks the
  // card's data1 "remote_recharging", in both files.
  EXPECT_EQ(net("remote_recharge", book), kSuccess);
  for (const auto& f : {master(), backup()}) {
    EXPECT_EQ(rows(f, "SELECT log_type, card_num, card_id, card_type, card_holder, data1, data2, data3, data4, data5,"
                      " account_name FROM card_log"),
              (test::sqlite::Rows{{"remote_recharge", "7", "12345678", "1", "Holder7", "20.000", "", "", "wait", "3",
                                   "admin"}}))
        << f;
    EXPECT_EQ(rows(f, "SELECT data1 FROM card_info WHERE card_num = 7"), (test::sqlite::Rows{{"remote_recharging"}}));
  }
  // While the card's booking waits, a second one on the same card is refused.
  EXPECT_EQ(net("remote_recharge", book), reply(1001, "The last remote recharge is not complete"));

  const std::string overflow = reply(1001,
      "Recharge amount error, the balance exceeds the limit after recharging. Please refresh the page to retrieve the "
      "available recharge amount");
  EXPECT_EQ(net("remote_recharge", R"({"state":"recharge","card_id":"ABCDEF01","money":"100"})"), overflow);
  // A negative amount gets the generic refusal, not the limit message.
  EXPECT_EQ(net("remote_recharge", R"({"state":"recharge","card_id":"ABCDEF01","money":"-4000000"})"),
            reply(1001, "Recharge Err"));
  // 3999950 + 50 = 4000000 is accepted, so the limit itself is allowed; this booking is on card 8,
  // so the one waiting on card 7 does not block it.
  EXPECT_EQ(net("remote_recharge", R"({"state":"recharge","card_id":"ABCDEF01","money":"50"})"), kSuccess);

  const std::string cancel = R"({"state":"cancel","card_id":"12345678"})";
  // Cancelling is refused while the card row's updated_at, set by the booking, is less than 60
  // seconds old.
  EXPECT_EQ(net("remote_recharge", cancel), reply(1001, "The remote recharge cannot be cancelled within 60 seconds！"));
  EXPECT_EQ(net("remote_recharge", R"({"state":"other","card_id":"12345678"})"), reply(1001, "Recharge Err"));
  // The booking as if made 61 s ago.
  both("UPDATE card_info SET updated_at = datetime('now', '-61 seconds') WHERE card_num = 7");
  // With updated_at moved 61 seconds back the cancel passes, turning the log row to "cancel" and
  // clearing data1.
  EXPECT_EQ(net("remote_recharge", cancel), kSuccess);
  for (const auto& f : {master(), backup()}) {
    EXPECT_EQ(rows(f, "SELECT data4 FROM card_log WHERE card_num = 7"), (test::sqlite::Rows{{"cancel"}}));
    EXPECT_EQ(rows(f, "SELECT data1 FROM card_info WHERE card_num = 7"), (test::sqlite::Rows{{""}}));
  }
  // With no waiting row left, a second cancel is refused.
  EXPECT_EQ(net("remote_recharge", cancel), reply(1001, "No outstanding remote recharge"));

  ASSERT_EQ(net("card_precision", R"({"type":"write","card_precision":"2"})"), kSuccess);
  // The check follows the station precision just written (2), not the card row's data3 of 3:
  // "10.005" has three decimals and is refused.
  EXPECT_EQ(net("remote_recharge", R"({"state":"recharge","card_id":"12345678","money":"10.005"})"),
            reply(1001, "The card precision is 2, and it only supports values with two decimal places that are not zero."));
}

TEST_F(CardNetworkingE2E, TwoBookingsAtOnceGiveOneWaitingRow) {
  login();
  seedCard(7, "12345678", "50.000", "normal");
  const std::string book = R"({"state":"recharge","card_id":"12345678","money":"20"})";
  // Both requests run on their own threads at once; the reference captures hold because both
  // futures are read before the test returns.
  auto a = std::async(std::launch::async, [&] { return net("remote_recharge", book); });
  auto b = std::async(std::launch::async, [&] { return net("remote_recharge", book); });
  std::vector<std::string> got{a.get(), b.get()};
  // Sorting removes the dependence on which request won: the text with code 1000 sorts before the
  // one with 1001, so the success is always first.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{kSuccess, reply(1001, "The last remote recharge is not complete")}));
  // Only one waiting row may exist in the master file after both requests.
  EXPECT_EQ(rows(master(), "SELECT count(*) FROM card_log WHERE data4 = 'wait'"), (test::sqlite::Rows{{"1"}}));
}

TEST_F(CardNetworkingE2E, LossCancelsTheTopUpAndUnblockNeedsALostCard) {
  login();
  seedCard(7, "12345678", "50.000", "normal");
  ASSERT_EQ(net("remote_recharge", R"({"state":"recharge","card_id":"12345678","money":"20"})"), kSuccess);
  // Reporting the loss (type "1") sets status "lose", clears data1 and cancels the waiting
  // booking.
  EXPECT_EQ(net("card_lose", R"({"type":"1","card_id":"12345678"})"), kSuccess);
  for (const auto& f : {master(), backup()}) {
    EXPECT_EQ(rows(f, "SELECT status, data1 FROM card_info"), (test::sqlite::Rows{{"lose", ""}}));
    EXPECT_EQ(rows(f, "SELECT data4 FROM card_log"), (test::sqlite::Rows{{"cancel"}}));
  }
  // A lost card cannot be booked.
  EXPECT_EQ(net("remote_recharge", R"({"state":"recharge","card_id":"12345678","money":"20"})"),
            reply(1001, "Recharge Err"));
  // Type "0" unblocks the lost card back to "normal".
  EXPECT_EQ(net("card_lose", R"({"type":"0","card_id":"12345678"})"), kSuccess);
  EXPECT_EQ(rows(master(), "SELECT status FROM card_info"), (test::sqlite::Rows{{"normal"}}));
  // Unblocking needs a lost card: a normal card and an unknown card id both get Card Status Err.
  EXPECT_EQ(net("card_lose", R"({"type":"0","card_id":"12345678"})"), reply(1001, "Card Status Err"));
  EXPECT_EQ(net("card_lose", R"({"type":"1","card_id":"NOPE"})"), reply(1001, "Card Status Err"));
}

TEST_F(CardNetworkingE2E, NothingChangesWithoutTheRightLogin) {
  seedCard(7, "12345678", "50.000", "normal");
  const std::string refused = R"({"code":1001,"data":"","msg":)";
  // Only the 1001 prefix is checked, as the refusal text is not fixed here; rfind(..., 0) == 0
  // tests for a prefix.
  EXPECT_EQ(net("remote_recharge", R"({"state":"recharge","card_id":"12345678","money":"20"})").rfind(refused, 0), 0u);
  EXPECT_EQ(net("card_lose", R"({"type":"1","card_id":"12345678"})").rfind(refused, 0), 0u);
  // Neither refused request may have changed the card or written a log row.
  EXPECT_EQ(rows(master(), "SELECT status, data1 FROM card_info"), (test::sqlite::Rows{{"normal", ""}}));
  EXPECT_TRUE(rows(master(), "SELECT id FROM card_log").empty());
}

// Ledger rows of every kind; created_at in UTC, shown in local time (+8).
void seedLedger(const std::function<void(const std::string&)>& both) {
  // Rows 2, 3 and 5 are recharges (done, waiting, cancelled) and rows 1, 4 and 6 are sell, replace
  // and init; the lists below show 00:00:00 UTC as 08:00:00.
  both("INSERT INTO card_log (id, account_id, account_name, log_type, card_num, card_id, card_type, card_holder, data1,"
       " data2, data3, data4, created_at, updated_at) VALUES"
       " (1, 'A1', 'admin', 'sell', 7, '12345678', '1', 'Li', '{\"card_holder\":\"Li\"}', '', '', '',"
       "  '2024-06-01 00:00:00', '2024-06-01 00:00:00'),"
       " (2, 'A1', 'admin', 'recharge', 7, '12345678', '1', 'Li', '10.000', '50.000', '60.000', 'success',"
       "  '2024-06-02 00:00:00', '2024-06-02 00:00:00'),"
       " (3, 'A2', 'op', 'remote_recharge', 8, 'ABCDEF01', '2', 'Wang', '-5.5', '', '', 'wait',"
       "  '2024-06-03 00:00:00', '2024-06-03 01:00:00'),"
       " (4, 'A1', 'admin', 'replace', 7, '12345678', '1', 'Li', 'modify_num:1', 'new_id:1', '', '',"
       "  '2024-06-04 00:00:00', '2024-06-04 00:00:00'),"
       " (5, 'A1', 'admin', 'remote_recharge', 7, '12345678', '1', 'Li', '20.000', '', '', 'cancel',"
       "  '2024-06-04 12:00:00', '2024-06-04 13:00:00'),"
       " (6, 'A2', 'op', 'init', 8, 'ABCDEF01', '2', 'Wang', '3.5', '', '', '',"
       "  '2024-06-05 00:00:00', '2024-06-05 00:00:00')");
}

// A numeric ID is dumped, so 6 becomes "6" like a string ID; when data is not an array, as with
// null on an empty page, the result is empty.
std::vector<std::string> ids(const json& r) {
  std::vector<std::string> out;
  if (!r["data"].is_array()) return out;
  for (const auto& row : r["data"]) out.push_back(row["ID"].is_string() ? row["ID"].get<std::string>() : row["ID"].dump());
  return out;
}

TEST_F(CardNetworkingE2E, ListsPagesAndTotals) {
  login();
  seedLedger([this](const std::string& sql) { both(sql); });
  seedCard(7, "12345678", "60.000", "normal");
  // The lost card 8 still appears in the realtime list; the deleted card 9 does not, giving a
  // count of 2.
  seedCard(8, "ABCDEF01", "3.500", "lose");
  seedCard(9, "00000009", "0.000", "delete");

  json ops = card("get_card_list", R"({"page":"1","limit":"10"})");
  // Of the six ledger rows this list shows only the sell and init rows, newest first.
  EXPECT_EQ(ops["count"], 2);
  EXPECT_EQ(ids(ops), (std::vector<std::string>{"6", "1"}));
  EXPECT_EQ(ops["msg"], "SUCCESS");
  // The init row's text ends with its data1 "3.5" shown with three decimals as the balance before
  // fill.
  EXPECT_EQ(ops["data"][0]["operation_content"], "Force release the IC card payment failure status (C125). Payment for this order has not been deducted.,"
            "balance before fill:3.500");
  EXPECT_EQ(ops["data"][1]["screen_time"], "2024-06-01 08:00:00");
  EXPECT_EQ(ops["data"][1]["operation_type"], "sell");
  // card_num is a string here but a number in the recharge and realtime lists.
  EXPECT_EQ(ops["data"][1]["card_num"], "7");

  json rc = card("get_card_recharge_list", R"({"page":"1","limit":"10","select":{}})");
  EXPECT_EQ(rc["count"], 3);
  EXPECT_EQ(ids(rc), (std::vector<std::string>{"5", "3", "2"}));
  const json& waiting = rc["data"][1];
  // The waiting row has state "in", no arrival time, and its amount padded to "-5.500".
  EXPECT_EQ(waiting["recharge_state"], "in");
  EXPECT_EQ(waiting["arrival_time"], "");
  EXPECT_EQ(waiting["recharge_money"], "-5.500");
  EXPECT_EQ(waiting["card_num"], 8);
  EXPECT_EQ(rc["data"][2]["recharge_before_money"], "50.000");
  // The completed row's arrival time is its updated_at, 00:00 UTC shown as 08:00.
  EXPECT_EQ(rc["data"][2]["arrival_time"], "2024-06-02 08:00:00");

  // Both bounds included, in local time; one bound alone filters nothing.
  json range = card("get_card_recharge_list",
                    R"({"page":"1","limit":"10","select":{"start_time":"2024-06-02 08:00:00","end_time":"2024-06-03 08:00:00"}})");
  // Local 2024-06-02 08:00 and 2024-06-03 08:00 are rows 2 and 3 exactly at 00:00 UTC, both kept;
  // row 5 on 2024-06-04 falls outside.
  EXPECT_EQ(ids(range), (std::vector<std::string>{"3", "2"}));
  EXPECT_EQ(card("get_card_recharge_list", R"({"page":"1","limit":"10","select":{"start_time":"2024-06-02 08:00:00"}})")["count"], 3);

  // A limit of 0 still returns the count but data null; the raw body is compared.
  EXPECT_EQ(api("/webapi/v1/card/get_card_recharge_list", R"({"page":"1","limit":"0"})").body,
            R"({"code":1000,"count":3,"data":null,"msg":"SUCCESS"})");
  // Page 2 with 2 per page holds only the oldest row, id 2.
  EXPECT_EQ(ids(card("get_card_recharge_list", R"({"page":"2","limit":"2"})")), (std::vector<std::string>{"2"}));
  EXPECT_EQ(card("get_card_recharge_list", R"({"page":"9","limit":"2"})")["data"], nullptr);
  // Page and limit beyond 32 bits are accepted and leave the count at 3.
  EXPECT_EQ(card("get_card_recharge_list", R"({"page":"99999999999","limit":"99999999999"})")["count"], 3);
  // A count of 0 shows "_" does not act as a one-character wildcard matching every holder.
  EXPECT_EQ(card("get_card_list", R"({"page":"1","limit":"10","select":{"cardholder":"_"}})")["count"], 0);

  // A limit of -1 returns all rows; the lost card 8 comes first.
  json cards = card("get_card_realtime_list", R"({"page":"1","limit":"-1"})");
  EXPECT_EQ(cards["count"], 2);
  EXPECT_EQ(cards["data"][0]["card_num"], 8);
  EXPECT_EQ(cards["data"][0]["status"], "lose");
  EXPECT_EQ(cards["data"][0]["card_precision"], "3");
  EXPECT_EQ(cards["data"][1]["card_pw"], "");
  // Neither card_pw nor any other part of the reply may carry the seeded password 654321.
  EXPECT_EQ(api("/webapi/v1/card/get_card_realtime_list", "{}").body.find("654321"), std::string::npos);

  // Arrival counts row 2 (10.000), cancel row 5 (20.000), wait row 3 (-5.500); no row is an
  // adjustment.
  EXPECT_EQ(api("/webapi/v1/card/get_card_recharge_total", R"({"select":{}})").body,
            R"({"code":1000,"data":{"total_adjustment_count":"0","total_adjustment_money":"0.000",)"
            R"("total_arrival_count":"1","total_arrival_money":"10.000","total_cancel_count":"1",)"
            R"("total_cancel_money":"20.000","total_wait_count":"1","total_wait_money":"-5.500"},"msg":"SUCCESS"})");
}

}  // namespace
}  // namespace veltora
