// The real service against a card issuer whose answers go wrong: a replayed
// answer, one written after the service gave up, one under another sequence
// byte, a stray "already applied" event, record answers lost per index. No
// such answer is taken for a command; the card and the ledger agree.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "e2e/card_station.h"

namespace veltora {
namespace {

using namespace std::chrono_literals;
using test::sqlite::Rows;
using Wrong = sim::CardIssuerSim::Wrong;


class CardAnswersE2E : public ::testing::Test, public test::CardStation {
 protected:
  void SetUp() override { Start(3); }
};

sim::IcCard stationCard(std::uint32_t balance) {
  sim::IcCard c;
  c.user = 12345;
  c.number = 7;
  c.balance = balance;
  c.holder = "A";
  return c;
}

// "normal" card 7, id 12345678, with its balance and the given data1.
std::string soldRow(const std::string& money, const std::string& data1 = "") {
  return "INSERT INTO card_info(status, card_id, card_money, card_user, card_num, card_status, card_type, card_holder, "
         "data1, data3, created_at, updated_at) VALUES('normal', '12345678', '" + money + "', '12345', 7, 1, 1, 'A', '" +
         data1 + "', '3', datetime('now', '-1 day'), datetime('now', '-1 day'));";
}

std::string recharge(const std::string& money) {
  return R"({"card_id":"12345678","card_money":")" + money + R"("})";
}

// What the card read again shows was not done is answered as not done.
const std::string kNotDone = R"({"code":1001,"data":"","msg":"Operation Err"})";

TEST_F(CardAnswersE2E, AnswersOfNoCommandAreNotTakenForRechargesOrCharges) {
  LoginAndLink();
  Both(soldRow("50.000"));
  Put(stationCard(50000), R"("card_money":"50.000")");
  const std::string ok = R"({"code":1000,"data":{)";

  EXPECT_EQ(Card("recharge", recharge("2")).substr(0, ok.size()), ok);
  issuer_.AnswerWrongly(0x42, Wrong::replay);  // the answer of the +2 once more
  EXPECT_EQ(Card("recharge", recharge("3")), kNotDone);
  EXPECT_EQ(Card("recharge", recharge("-2")).substr(0, ok.size()), ok);
  issuer_.AnswerWrongly(0x41, Wrong::replay);
  EXPECT_EQ(Card("recharge", recharge("-3")), kNotDone);
  issuer_.AnswerWrongly(0x42, Wrong::otherSequence);
  EXPECT_EQ(Card("recharge", recharge("4")), kNotDone);
  // An answer written after the service gave up, while the next charge waits.
  issuer_.AnswerWrongly(0x41, Wrong::late, 1, 2500ms);
  EXPECT_EQ(Card("recharge", recharge("-4")), kNotDone);
  issuer_.Lose(0x41, sim::CardIssuerSim::Loss::command);
  EXPECT_EQ(Card("recharge", recharge("-5")), kNotDone);
  EXPECT_EQ(Commands(0x42).size(), 3u);
  EXPECT_EQ(Commands(0x41).size(), 4u);

  EXPECT_EQ(issuer_.CardCopy()->balance, 50000u);
  EXPECT_EQ(Select("SELECT card_money FROM card_info"), (Rows{{"50.000"}}));
  EXPECT_EQ(Select("SELECT log_type, data1, data2, data3 FROM card_log ORDER BY id"),
            (Rows{{"recharge", "2.000", "50.000", "52.000"}, {"recharge", "-2.000", "52.000", "50.000"}}));
  ASSERT_TRUE(test::WaitFor([&] { return Card("get_info", "{}").find(R"("card_money":"50.000")") != std::string::npos; }));
}

TEST_F(CardAnswersE2E, AStrayChargeRepeatIsNotTakenDuringATopUpOrARecharge) {
  LoginAndLink();
  Both(soldRow("5.000", "remote_recharging") +
       "INSERT INTO card_log(log_type, card_num, card_id, card_type, data1, data4, data5, created_at, updated_at)"
       " VALUES('remote_recharge', 7, '12345678', '1', '20.000', 'wait', '3', '2024-06-01 00:00:00',"
       " '2024-06-01 00:00:00');");
  issuer_.AnswerWrongly(0x42, Wrong::repeatEvent);
  Put(stationCard(5000), R"("card_money":"5.000")");
  const std::string list = R"({"page":"1","limit":"10"})";
  Api("/webapi/v1/card/get_card_recharge_list", list);
  ASSERT_TRUE(test::WaitFor([&] { return Commands(0x42).size() == 1; })) << station_.err();
  // A recharge waits for the top-up to end; its own stray event is no answer either.
  issuer_.AnswerWrongly(0x42, Wrong::repeatEvent);
  EXPECT_EQ(Card("recharge", recharge("3")), kNotDone);
  EXPECT_EQ(Commands(0x42).size(), 2u);

  EXPECT_EQ(issuer_.CardCopy()->balance, 5000u);
  EXPECT_EQ(Select("SELECT card_money, data1 FROM card_info"), (Rows{{"5.000", "remote_recharging"}}));
  EXPECT_EQ(Select("SELECT log_type, data2, data3, data4 FROM card_log"), (Rows{{"remote_recharge", "", "", "wait"}}));

  // The top-up still waits, and is made when the card comes again.
  Take();
  Put(stationCard(5000), R"("card_money":"5.000")");
  Api("/webapi/v1/card/get_card_recharge_list", list);
  ASSERT_TRUE(test::WaitFor([&] {
    return BothShow("SELECT data2, data3, data4 FROM card_log", Rows{{"5.000", "25.000", "success"}});
  })) << station_.err();
  EXPECT_EQ(issuer_.CardCopy()->balance, 25000u);
  EXPECT_EQ(Select("SELECT card_money, data1 FROM card_info"), (Rows{{"25.000", ""}}));
}

TEST_F(CardAnswersE2E, ARecordReadWithTheFirstAnswerToEachIndexLost) {
  LoginAndLink();
  auto c = stationCard(0);
  // Board timestamps: Unix seconds plus the 8 hours of Asia/Shanghai.
  const std::uint32_t t1 = 1719740702u + 28800u;  // 2024-06-30 17:45:02 local
  c.records = {{5000, 1, 1, 0, t1}, {2500, 5, 2, 4242, t1 + 60}, {1000, 1, 1, 0, t1 + 120}, {700, 5, 2, 1, t1 + 180}};
  Put(c, R"("card_num":7)");
  issuer_.ClearLog();
  issuer_.LoseRecordAnswers(1);
  // The third failure of the read, at index 3, ends it with what was read.
  EXPECT_EQ(Card("consumption_record", "{}"),
            R"({"code":1000,"count":2,"data":[)"
            R"({"money":"5.000","terminal":"Card sender","time":"2024-06-30 17:45:02","type":"Top up"},)"
            R"({"money":"2.500","terminal":"Card reader","time":"2024-06-30 17:46:02","type":"Consumption"}],)"
            R"("msg":"SUCCESS"})");
  std::vector<int> asked;
  for (const auto& f : issuer_.Frames())
    if (f.bytes[1] == 0x45) asked.push_back(f.bytes[4] << 8 | f.bytes[5]);
  EXPECT_EQ(asked, (std::vector<int>{1, 1, 2, 2, 3}));
}

TEST_F(CardAnswersE2E, GetInfoKeepsTheKeyOrderOfTheCard) {
  EXPECT_EQ(Card("get_info", "{}"),
            R"({"code":1000,"data":{"card_id":"","card_money":"","card_user":"","card_user_pre":"","card_num":0,)"
            R"("card_status":0,"card_type":0,"card_pw_en":0,"card_pw_num":0,"card_modify_num":0,"card_pw":"",)"
            R"("card_level":0,"card_price":"","card_license_plate":"","card_holder":"","card_holder_info":"",)"
            R"("card_selling_unit":"","card_unit_info":"","card_team_id":0,"card_team_name":"","card_team_info":"",)"
            R"("card_precision":0},"msg":"SUCCESS"})");
  LoginAndLink();
  sim::IcCard blank;
  blank.id = {0x1A, 0x2B, 0x3C, 0x4D};
  blank.pin = 0x05;
  Put(blank, R"("card_id":"1A2B3C4D")");
  const std::string sale = R"({"card_id":"1A2B3C4D","card_type":"1","card_pw_en":"1","card_pw":"123456",)"
                           R"("card_license_plate":"ABC123","card_holder":"LiLei","card_holder_info":"Fleet",)"
                           R"("card_precision":""})";
  ASSERT_EQ(Card("set_info", sale).substr(0, 21), R"({"code":1000,"data":{)");
  const std::string sold =
      R"({"code":1000,"data":{"card_id":"1A2B3C4D","card_money":"0.000","card_user":"12345","card_user_pre":"",)"
      R"("card_num":1,"card_status":1,"card_type":1,"card_pw_en":1,"card_pw_num":5,"card_modify_num":0,)"
      R"("card_pw":"123456","card_level":0,"card_price":"","card_license_plate":"ABC123","card_holder":"LiLei",)"
      R"("card_holder_info":"Fleet","card_selling_unit":"","card_unit_info":"","card_team_id":0,)"
      R"("card_team_name":"","card_team_info":"","card_precision":3},"msg":"SUCCESS"})";
  ASSERT_TRUE(test::WaitFor([&] { return Card("get_info", "{}") == sold; })) << Card("get_info", "{}");

  // Texts of the card are escaped as in every reply.
  Take();
  auto fleet = stationCard(12345);
  fleet.holderInfo = "Fleet <A&B>";
  Put(fleet, R"("card_money":"12.345")");
  EXPECT_NE(Card("get_info", "{}").find(R"("card_holder":"A","card_holder_info":"Fleet \u003cA\u0026B\u003e",)"),
            std::string::npos)
      << Card("get_info", "{}");
}

}  // namespace
}  // namespace veltora
