// A waiting remote recharge topped up on the card while it lies on the
// simulated issuer, asked for by the recharge list.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "client/client.h"
#include "client/sign.h"
#include "harness/harness.h"
#include "harness/sqlite.h"
#include "sim/box_sim.h"
#include "sim/card_sim.h"

namespace veltora {
namespace {

using namespace std::chrono_literals;

TEST(CardRemoteIssuerE2E, WaitingTopUpIsWrittenOnceOnTheCard) {
  test::Station st;
  // The service and both simulators share the station's ports file, so the simulators are created
  // before start.
  sim::BoxSim box{st.portsFile()};
  sim::CardIssuerSim issuer{st.portsFile()};
  // cardUserId 12345 matches card.user below, making the card one of this station.
  test::WriteFile(st.file("config.yml"), "cardUserId: 12345\n");
  st.start();
  auto api = [&st](const std::string& target, const std::string& body) {
    test::HttpOptions o;
    o.headers = {{"Accept-Language", "US"}, {"Accept-Separator", "."}};
    return test::Post(st.apiPorts()[0], target, body, o).body;
  };
  ASSERT_TRUE(test::WaitFor([&] { return !api("/webapi/v1/user/get_user", "{}").empty(); })) << st.err();
  const std::string master = st.file("Veltora.dll");
  const std::string backup = st.driveD() + "/Program Files/PordaneServiceBackup/Veltora.dll";
  ASSERT_TRUE(test::WaitFor([&] { return test::FileExists(backup); }));
  const std::string login = R"({"app_id":"front","time":"1","nonce_str":"n","sign":")" + test::Sign("front", "1", "n") +
                            R"(","account":"admin","password":"plunk"})";
  ASSERT_EQ(api("/webapi/v1/user/log_in", login), R"({"code":1000,"data":"","msg":"SUCCESS"})");
  ASSERT_EQ(api("/webapi/v1/networking/card_precision", R"({"type":"write","card_precision":"3"})"),
            R"({"code":1000,"data":"","msg":"SUCCESS"})");
  // 2024-06-01 00:00:00 UTC
  const std::uint32_t T = 1717200000;
  // In both files the card row is flagged remote_recharging and a waiting 20.000 booking stamped
  // at T is logged.
  for (const auto& f : {master, backup}) {
    std::string err;
    ASSERT_TRUE(test::sqlite::Exec(f,
        "INSERT INTO card_info (status, card_id, card_money, card_num, card_type, data1, data3, created_at, updated_at)"
        " VALUES ('normal', '12345678', '5.000', 7, 1, 'remote_recharging', '3', datetime('now'), datetime('now'));"
        "INSERT INTO card_log (log_type, card_num, card_id, card_type, data1, data4, data5, created_at, updated_at)"
        " VALUES ('remote_recharge', 7, '12345678', '1', '20.000', 'wait', '3', '2024-06-01 00:00:00',"
        " '2024-06-01 00:00:00')", &err)) << err;
  }
  // The issuer link must be running before a card is put on it; the wait allows 30 s.
  ASSERT_TRUE(test::WaitFor([&] { return issuer.Count(0x50) >= 1 && issuer.Count(0x3E) >= 3; }, 30s)) << st.err();
  test::WsClient ws(st.apiPorts()[0]);
  ASSERT_TRUE(ws.connected()) << ws.error();
  ws.Register("card");
  sim::IcCard card;
  // 5000 card units at precision 3 are 5.000, the row's card_money.
  card.balance = 5000;
  card.user = 12345;
  card.number = 7;
  card.precision = 3;
  issuer.Insert(card);
  ASSERT_TRUE(ws.Read().has_value());  // the card is read

  const std::string list = R"({"page":"1","limit":"10"})";
  // Listing the recharges is what starts the top-up of the card lying on the issuer.
  api("/webapi/v1/card/get_card_recharge_list", list);
  // 5000 + 20000 units = 25000, that is 5.000 + 20.000 = 25.000.
  ASSERT_TRUE(test::WaitFor([&] { return issuer.CardCopy() && issuer.CardCopy()->balance == 25000; }, 20s)) << st.err();
  auto topped = *issuer.CardCopy();
  ASSERT_FALSE(topped.records.empty());
  EXPECT_EQ(topped.records[0].amount, 20000u);
  // The card record carries the booking's created_at T, not the time of writing.
  EXPECT_EQ(topped.records[0].time, T);
  for (const auto& f : {master, backup}) {
    // The ledger may change after the card, so each file is polled until it shows before 5.000,
    // after 25.000 and success.
    ASSERT_TRUE(test::WaitFor([&] {
      return test::sqlite::Select(f, "SELECT data2, data3, data4 FROM card_log") ==
             test::sqlite::Rows{{"5.000", "25.000", "success"}};
    })) << f;
    EXPECT_EQ(test::sqlite::Select(f, "SELECT card_money, data1 FROM card_info"), (test::sqlite::Rows{{"25.000", ""}}));
  }
  // The card stays on the issuer: a second list tries nothing more.
  api("/webapi/v1/card/get_card_recharge_list", list);
  // For 3 s no further record may appear, and the balance stays 25000.
  EXPECT_FALSE(test::WaitFor([&] { return issuer.CardCopy()->records.size() > topped.records.size(); }, 3s));
  EXPECT_EQ(issuer.CardCopy()->balance, 25000u);
}

}  // namespace
}  // namespace veltora
