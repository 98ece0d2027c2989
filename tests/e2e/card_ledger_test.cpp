// The real service against the simulated card issuer: selling, changing,
// reissuing, recharging, charging, cancelling and resetting cards, with the
// card frames on the wire and the ledger rows in both database files.
#include <gtest/gtest.h>

#include <fmt/core.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "client/client.h"
#include "client/sign.h"
#include "harness/harness.h"
#include "harness/sqlite.h"
#include "sim/box_sim.h"
#include "sim/card_sim.h"

namespace veltora {
namespace {

using namespace std::chrono_literals;
using sim::Bytes;
using test::sqlite::Rows;

std::string refusal(const std::string& text) { return R"({"code":1001,"data":"","msg":")" + text + R"("})"; }

constexpr const char* kTimeout = "Operation Timeout";
constexpr const char* kZero = "The recharge amount is 0";

class CardLedgerE2E : public ::testing::Test {
 protected:
  void SetUp() override { start(3); }

  void start(int precision) {
    test::WriteFile(station_.file("config.yml"), "cardUserId: 12345\n");
    station_.start();
    ASSERT_TRUE(test::WaitFor([this] { return api("/webapi/v1/user/get_user", "{}").status == 200; }))
        << station_.err();
    ASSERT_TRUE(test::WaitFor([this] { return test::FileExists(backup()); })) << station_.err();
    if (precision != 0) both(fmt::format("INSERT INTO sys_info(type, data) VALUES('precision', '{}');", precision));
  }

  std::string master() const { return station_.file("Veltora.dll"); }
  std::string backup() const { return station_.driveD() + "/Program Files/PordaneServiceBackup/Veltora.dll"; }

  void both(const std::string& sql) {
    std::string err;
    ASSERT_TRUE(test::sqlite::Exec(master(), sql, &err)) << err;
    ASSERT_TRUE(test::sqlite::Exec(backup(), sql, &err)) << err;
  }
  // The same rows in both files.
  Rows rows(const std::string& sql) {
    Rows m = test::sqlite::Select(master(), sql, "");
    EXPECT_EQ(test::sqlite::Select(backup(), sql, ""), m) << "backup differs: " << sql;
    return m;
  }

  test::HttpReply api(const std::string& target, const std::string& body) {
    return test::Post(station_.apiPorts()[0], target, body);
  }
  std::string card(const std::string& op, const std::string& body) { return api("/webapi/v1/card/" + op, body).body; }

  void loginAndLink() {
    const std::string body = R"({"app_id":"front","time":"1","nonce_str":"n","sign":")" +
                             test::Sign("front", "1", "n") + R"(","account":"admin","password":"plunk"})";
    test::HttpOptions o;
    o.headers = {{"Accept-Language", "US"}, {"Accept-Separator", "."}};
    ASSERT_EQ(test::Post(station_.apiPorts()[0], "/webapi/v1/user/log_in", body, o).body,
              R"({"code":1000,"data":"","msg":"SUCCESS"})");
    ASSERT_TRUE(test::WaitFor([this] { return issuer_.Count(0x50) >= 1 && issuer_.Count(0x3E) >= 3; }, 30s))
        << station_.err();
    ws_ = std::make_unique<test::WsClient>(station_.apiPorts()[0]);
    ASSERT_TRUE(ws_->connected()) << ws_->error();
    ws_->Register("card");
  }

  // Puts the card on the issuer and waits until the service shows it.
  void put(const sim::IcCard& c, const std::string& shows) {
    if (issuer_.CardCopy()) take();
    issuer_.Insert(c);
    ASSERT_TRUE(test::WaitFor([&] { return card("get_info", "{}").find(shows) != std::string::npos; }))
        << card("get_info", "{}") << station_.err();
  }
  void take() {
    issuer_.Remove();
    ASSERT_TRUE(test::WaitFor([&] { return card("get_info", "{}").find(R"("card_id":"")") != std::string::npos; }));
  }

  // Forwarded commands of the given code since the log was cleared (without the sequence byte).
  std::vector<Bytes> commands(std::uint8_t code) {
    std::vector<Bytes> out;
    for (const auto& c : issuer_.Commands())
      if (c.size() > 2 && c[2] == code) out.emplace_back(c.begin() + 1, c.end());
    return out;
  }

  std::string dump() {
    std::string o;
    for (const auto& f : issuer_.Frames()) {
      o += fmt::format("\n{} ", std::chrono::duration_cast<std::chrono::milliseconds>(f.at.time_since_epoch()).count() % 100000);
      for (auto b : f.bytes) o += fmt::format("{:02X}", b);
    }
    o += "\ncommands:";
    for (const auto& c : issuer_.Commands()) {
      o += "\n";
      for (auto b : c) o += fmt::format("{:02X}", b);
    }
    return o;
  }

  test::Station station_;
  sim::BoxSim box_{station_.portsFile()};  // listed first: the box link stops at it
  sim::CardIssuerSim issuer_{station_.portsFile()};
  std::unique_ptr<test::WsClient> ws_;
};

sim::IcCard blank(std::array<std::uint8_t, 4> id) {
  sim::IcCard c;
  c.id = id;
  c.user = 0;
  c.number = 0;
  c.pin = 0x05;
  return c;
}

// A sold card of the station: number, balance in thousandths, precision 3.
sim::IcCard sold(std::uint32_t number, std::uint32_t balance, std::uint8_t precision = 3) {
  sim::IcCard c;
  c.id = {0x12, 0x34, 0x56, 0x78};
  c.user = 12345;
  c.number = number;
  c.balance = balance;
  c.precision = precision;
  c.pw = 654321;
  c.pin = 0x15;
  c.plate = "ABC123";
  c.holder = "A";
  c.holderInfo = "Fleet";
  return c;
}

std::string soldRow(int number, const std::string& id, const std::string& money, int precision = 3) {
  return fmt::format(
      "INSERT INTO card_info(status, card_id, card_money, card_user, card_num, card_status, card_type, card_pw_en, "
      "card_pw_num, card_pw, card_license_plate, card_holder, card_holder_info, data3) VALUES('normal', '{}', '{}', "
      "'12345', {}, 1, 1, 1, 5, '654321', 'ABC123', 'A', 'Fleet', '{}');",
      id, money, number, precision);
}

std::string saleBody(const std::string& id, const std::string& holder = "LiLei") {
  return R"({"card_id":")" + id + R"(","card_type":"1","card_pw_en":"1","card_pw":"123456",)"
         R"("card_license_plate":"ABC123","card_holder":")" + holder + R"(","card_holder_info":"Fleet",)"
         R"("card_precision":""})";
}

std::string ok(const std::string& reply) { return reply.substr(0, 21); }
constexpr const char* kOk = R"({"code":1000,"data":{)";

TEST_F(CardLedgerE2E, SaleWritesTheCardAndBothFiles) {
  loginAndLink();
  put(blank({0x1A, 0x2B, 0x3C, 0x4D}), R"("card_id":"1A2B3C4D")");
  issuer_.ClearLog();
  std::string r = card("set_info", saleBody("1A2B3C4D"));
  EXPECT_EQ(ok(r), kOk) << r;
  EXPECT_NE(r.find(R"({"card_holder":"","card_holder_info":"","card_id":"1A2B3C4D","card_level":0,)"),
            std::string::npos)
      << r;
  EXPECT_NE(r.find(R"("msg":"SUCCESS"})"), std::string::npos) << r;

  auto writes = commands(0x3B);
  ASSERT_EQ(writes.size(), 1u);
  const Bytes& w = writes[0];
  ASSERT_EQ(w.size(), 105u);
  EXPECT_EQ(Bytes(w.begin(), w.begin() + 7), (Bytes{0x67, 0x3B, 0x00, 0x08, 0x00, 0x00, 0x60}));
  const std::uint8_t* img = w.data() + 7;
  EXPECT_EQ(Bytes(img, img + 22), (Bytes{0x00, 0x00, 0x30, 0x39, 0, 0, 0, 0, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00,
                                         0x00, 0x01, 0xE2, 0x40, 0, 0, 0, 0}));
  EXPECT_EQ(std::string(img + 22, img + 28), "ABC123");
  EXPECT_EQ(img[44], 3);
  EXPECT_EQ(img[45], 0x15);
  EXPECT_EQ(img[46], 1);
  EXPECT_EQ(std::string(img + 47, img + 52), "LiLei");

  EXPECT_EQ(rows("SELECT account_name, status, card_id, card_money, card_user, card_user_pre, card_num, card_status, "
                 "card_type, card_pw_en, card_pw_num, card_modify_num, card_pw, card_level, card_price, "
                 "card_license_plate, card_holder, card_holder_info, data1, data3 FROM card_info"),
            (Rows{{"admin", "normal", "1A2B3C4D", "0.000", "12345", "0", "1", "1", "1", "1", "5", "0", "123456", "0",
                   "0", "ABC123", "LiLei", "Fleet", "", "3"}}));
  EXPECT_EQ(rows("SELECT account_name, operate_station, log_type, card_num, card_id, card_type, card_holder, data1, "
                 "data2 FROM card_log"),
            (Rows{{"admin", "12345", "sell", "1", "1A2B3C4D", "1", "LiLei",
                   R"({"card_holder":"LiLei","card_holder_info":"Fleet","card_license_plate":"ABC123",)"
                   R"("card_password_en":"1","card_type":"1"})",
                   ""}}));
  // The card is no longer new.
  ASSERT_TRUE(test::WaitFor([&] { return card("get_info", "{}").find(R"("card_num":1,)") != std::string::npos; }));
  EXPECT_EQ(card("set_info", saleBody("1A2B3C4D")), refusal("No cancellation record of the card was found"));
}

TEST_F(CardLedgerE2E, NumberAllocation) {
  loginAndLink();
  both("INSERT INTO card_log(log_type, card_num, card_id) VALUES('sell', 9999, 'AAAA0000');");
  put(blank({0xB0, 0, 0, 1}), R"("card_id":"B0000001")");
  // A sale whose card write never reached the card does not use up its number.
  issuer_.Lose(0x3B, sim::CardIssuerSim::Loss::command);
  EXPECT_EQ(card("set_info", saleBody("B0000001")), refusal("Operation Err"));
  EXPECT_EQ(rows("SELECT COUNT(*) FROM card_info"), (Rows{{"0"}}));
  EXPECT_EQ(ok(card("set_info", saleBody("B0000001"))), kOk);
  EXPECT_EQ(rows("SELECT card_num FROM card_info WHERE card_id = 'B0000001'"), (Rows{{"10000"}}));
  // One whose outcome stayed unknown holds its number until the card tells:
  // the card took it, and the card read again books it.
  put(blank({0xB0, 0, 0, 9}), R"("card_id":"B0000009")");
  issuer_.SetSilent(0x51, true);
  EXPECT_EQ(card("set_info", saleBody("B0000009")), refusal(kTimeout));
  issuer_.SetSilent(0x51, false);
  EXPECT_EQ(issuer_.CardCopy()->number, 10001u);
  put(*issuer_.CardCopy(), R"("card_num":10001)");
  ASSERT_TRUE(test::WaitFor([&] { return rows("SELECT COUNT(*) FROM card_info WHERE card_num = 10001") == Rows{{"1"}}; }));
  EXPECT_EQ(rows("SELECT card_id FROM card_log WHERE log_type = 'sell' AND card_num = 10001"), (Rows{{"B0000009"}}));

  // Past 10000 the smallest cancelled number is sold again, on its own row.
  both("INSERT INTO card_info(status, card_id, card_num, card_modify_num, data1) VALUES('delete', 'OLD7', 7, 3, ''),"
       "('delete', 'OLD3', 3, 2, 'remote_recharging');");
  put(blank({0xB0, 0, 0, 2}), R"("card_id":"B0000002")");
  EXPECT_EQ(ok(card("set_info", saleBody("B0000002"))), kOk) << station_.err();
  EXPECT_EQ(rows("SELECT status, card_id, card_modify_num, data1 FROM card_info WHERE card_num = 3"),
            (Rows{{"normal", "B0000002", "0", ""}}));
  EXPECT_EQ(rows("SELECT card_num FROM card_log WHERE log_type = 'sell' AND card_id = 'B0000002'"), (Rows{{"3"}}));
  put(blank({0xB0, 0, 0, 3}), R"("card_id":"B0000003")");
  EXPECT_EQ(ok(card("set_info", saleBody("B0000003"))), kOk) << station_.err();
  EXPECT_EQ(rows("SELECT card_id FROM card_info WHERE card_num = 7"), (Rows{{"B0000003"}}));

  put(blank({0xB0, 0, 0, 4}), R"("card_id":"B0000004")");
  issuer_.ClearLog();
  EXPECT_EQ(card("set_info", saleBody("B0000004")), refusal("Card number exhausted, unable to issue new cards"));
  EXPECT_TRUE(commands(0x3B).empty());
  EXPECT_EQ(rows("SELECT COUNT(*) FROM card_info"), (Rows{{"4"}}));
}

// The board time of now: Unix seconds plus the 8 hours of Asia/Shanghai.
std::uint32_t boardNow() { return static_cast<std::uint32_t>(std::time(nullptr) + 28800); }
std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

TEST_F(CardLedgerE2E, ChargeAndRechargeChecks) {
  loginAndLink();
  both(soldRow(7, "12345678", "50.000"));
  put(sold(7, 50000), R"("card_money":"50.000")");
  issuer_.ClearLog();
  std::string r = card("recharge", R"({"card_id":"12345678","card_money":"-20"})");
  EXPECT_EQ(ok(r), kOk) << r;
  auto charges = commands(0x41);
  ASSERT_EQ(charges.size(), 1u);
  ASSERT_EQ(charges[0].size(), 12u);
  EXPECT_EQ(Bytes(charges[0].begin(), charges[0].begin() + 6), (Bytes{0x67, 0x41, 0x00, 0x00, 0x4E, 0x20}));
  EXPECT_LE(std::abs(static_cast<long>(be32(charges[0].data() + 6)) - static_cast<long>(boardNow())), 2);
  EXPECT_EQ(issuer_.CardCopy()->balance, 30000u);
  EXPECT_EQ(rows("SELECT card_money FROM card_info WHERE card_num = 7"), (Rows{{"30.000"}}));
  EXPECT_EQ(rows("SELECT log_type, card_num, card_id, card_type, card_holder, data1, data2, data3, data4 FROM card_log"),
            (Rows{{"recharge", "7", "12345678", "1", "A", "-20.000", "50.000", "30.000", "success"}}));
  ASSERT_TRUE(test::WaitFor([&] { return card("get_info", "{}").find(R"("card_money":"30.000")") != std::string::npos; }));

  issuer_.ClearLog();
  struct Case {
    const char* money;
    std::string reply;
  } cases[] = {
      {"-60", refusal("Recharge Money Err")},
      {"-30.001", refusal("Recharge Money Err")},
      {"0.000", refusal(kZero)},
      {"abc", refusal(kZero)},
      {"nan", refusal(kZero)},
      {"inf", refusal(kZero)},
      {"1,000.5", refusal(kZero)},
      {"", refusal(kZero)},
      {"4294937.296", refusal("Recharge amount error, the balance exceeds the limit after recharging. Please refresh "
                              "the page to retrieve the available recharge amount")},
  };
  for (const auto& c : cases)
    EXPECT_EQ(card("recharge", std::string(R"({"card_id":"12345678","card_money":")") + c.money + R"("})"), c.reply)
        << c.money;
  EXPECT_EQ(card("recharge", R"({"card_id":"87654321","card_money":"5"})"),
            refusal("Card Id Err,Do Not Perform Illegal Operations"));
  EXPECT_TRUE(commands(0x41).empty() && commands(0x42).empty());

  // A comma as the separator; the largest top-up that still fits.
  EXPECT_EQ(ok(card("recharge", R"({"card_id":"12345678","card_money":"4294937,295"})")), kOk);
  EXPECT_EQ(issuer_.CardCopy()->balance, 4294967295u);
  EXPECT_EQ(rows("SELECT data1, data2, data3 FROM card_log ORDER BY id DESC LIMIT 1"),
            (Rows{{"4294937.295", "30.000", "4294967.295"}}));
}

TEST_F(CardLedgerE2E, CardPulledDuringAChargeAndARetryAfterATimeOut) {
  loginAndLink();
  both(soldRow(7, "12345678", "50.000"));
  put(sold(7, 50000), R"("card_money":"50.000")");
  issuer_.SetSilent(0x51, true);
  issuer_.ClearLog();
  auto pending = std::async(std::launch::async,
                            [this] { return card("recharge", R"({"card_id":"12345678","card_money":"-20"})"); });
  ASSERT_TRUE(test::WaitFor([&] { return issuer_.Count(0x51) >= 1; }));
  issuer_.Remove();
  issuer_.SendEvent(0x3D);  // pulled out during the operation
  EXPECT_EQ(pending.get(), refusal("Illegal Operation"));
  issuer_.SetSilent(0x51, false);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM card_log"), (Rows{{"0"}}));
  EXPECT_EQ(rows("SELECT card_money FROM card_info"), (Rows{{"50.000"}}));

  // The card back; the reader pulled out: the charge times out and is not
  // carried out when the reader is back, so the retry is applied once.
  put(sold(7, 50000), R"("card_money":"50.000")");
  issuer_.Unplug();
  std::string r = card("recharge", R"({"card_id":"12345678","card_money":"-20"})");
  EXPECT_TRUE(r == refusal(kTimeout) || r == refusal("Illegal Operation")) << r;
  issuer_.ClearLog();
  issuer_.Plug();
  // The link agrees a new key and reads the card again.
  ASSERT_TRUE(test::WaitFor([&] { return issuer_.Count(0x50) >= 1 && !commands(0x3C).empty(); }, 30s))
      << station_.err();
  ASSERT_TRUE(test::WaitFor([&] { return card("get_info", "{}").find("50.000") != std::string::npos; }, 30s))
      << card("get_info", "{}") << station_.err();
  EXPECT_EQ(issuer_.CardCopy()->balance, 50000u);
  EXPECT_EQ(ok(card("recharge", R"({"card_id":"12345678","card_money":"-20"})")), kOk);
  ASSERT_TRUE(test::WaitFor([&] { return card("get_info", "{}").find("30.000") != std::string::npos; }))
      << card("get_info", "{}") << dump();
  EXPECT_EQ(issuer_.CardCopy()->balance, 30000u);
  EXPECT_EQ(rows("SELECT data1, data2, data3 FROM card_log"), (Rows{{"-20.000", "50.000", "30.000"}}));
  EXPECT_EQ(rows("SELECT card_money FROM card_info"), (Rows{{"30.000"}}));
}

// A charge whose card answer is lost or late is settled from the card read
// again: booked once when the card shows it, nothing when it never reached
// the card; when the card cannot be read either, it is settled at the card's
// next read. A second request is a second charge, applied again.
TEST_F(CardLedgerE2E, AChargeWhoseAnswerIsLostIsAppliedOnceOnTheCardAndInTheLedger) {
  loginAndLink();
  both(soldRow(7, "12345678", "50.000"));
  struct Case {
    const char* name;
    std::function<void(sim::CardIssuerSim&)> fault;
    bool reachesCard;
    const char* reply;  // of the first request: empty for success
  } cases[] = {
      {"answer lost", [](sim::CardIssuerSim& s) { s.Lose(0x41, sim::CardIssuerSim::Loss::answer); }, true, ""},
      {"answer late", [](sim::CardIssuerSim& s) { s.SetAnswerDelay(0x41, 1500ms); }, true, ""},
      {"every answer lost", [](sim::CardIssuerSim& s) { s.SetSilent(0x51, true); }, true, kTimeout},
      {"command lost", [](sim::CardIssuerSim& s) { s.Lose(0x41, sim::CardIssuerSim::Loss::command); }, false,
       "Operation Err"},
  };
  const std::string charge = R"({"card_id":"12345678","card_money":"-20"})";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    both("DELETE FROM card_log; UPDATE card_info SET card_money = '50.000';");
    put(sold(7, 50000), R"("card_money":"50.000")");
    issuer_.ClearLog();
    c.fault(issuer_);
    std::string first = card("recharge", charge);
    issuer_.SetAnswerDelay(0x41, 0ms);
    issuer_.SetSilent(0x51, false);
    if (*c.reply == '\0') EXPECT_EQ(ok(first), kOk) << first;
    else EXPECT_EQ(first, refusal(c.reply));
    // The card read again (taken out and put back) settles what was unknown.
    put(*issuer_.CardCopy(), R"("card_id":"12345678")");
    const std::string after = c.reachesCard ? "30.000" : "50.000";
    ASSERT_TRUE(test::WaitFor([&] { return rows("SELECT card_money FROM card_info") == Rows{{after}}; }))
        << station_.err();
    EXPECT_EQ(issuer_.CardCopy()->balance, c.reachesCard ? 30000u : 50000u);
    EXPECT_EQ(rows("SELECT data1, data2, data3, data4 FROM card_log"),
              c.reachesCard ? (Rows{{"-20.000", "50.000", "30.000", "success"}}) : Rows{});
    EXPECT_EQ(commands(0x41).size(), 1u) << dump();
    // Asked again, it is a new charge: applied again, and booked once more.
    std::string again = card("recharge", charge);
    EXPECT_EQ(ok(again), kOk) << again;
    EXPECT_EQ(issuer_.CardCopy()->balance, c.reachesCard ? 10000u : 30000u);
    EXPECT_EQ(rows("SELECT COUNT(*) FROM card_log"), (Rows{{c.reachesCard ? "2" : "1"}}));
    EXPECT_EQ(rows("SELECT card_money FROM card_info"), (Rows{{c.reachesCard ? "10.000" : "30.000"}}));
  }
}

// The same for a card write: the sale whose answer is lost is booked once,
// with the number the card took; asked again, the card is no longer new.
TEST_F(CardLedgerE2E, ASaleWhoseAnswerIsLostIsBookedOnce) {
  loginAndLink();
  put(blank({0x1A, 0x2B, 0x3C, 0x4D}), R"("card_id":"1A2B3C4D")");
  issuer_.ClearLog();
  issuer_.Lose(0x3B, sim::CardIssuerSim::Loss::answer);
  EXPECT_EQ(ok(card("set_info", saleBody("1A2B3C4D"))), kOk);
  EXPECT_EQ(card("set_info", saleBody("1A2B3C4D")), refusal("No cancellation record of the card was found"));
  EXPECT_EQ(commands(0x3B).size(), 1u);
  EXPECT_EQ(issuer_.CardCopy()->number, 1u);
  EXPECT_EQ(rows("SELECT card_num, status, card_id FROM card_info"), (Rows{{"1", "normal", "1A2B3C4D"}}));
  EXPECT_EQ(rows("SELECT log_type, card_num FROM card_log"), (Rows{{"sell", "1"}}));
}

// A second charge waits for the card-operation lock while the first waits
// for a slow card, then starts from the balance the first left.
TEST_F(CardLedgerE2E, ASecondChargeWaitsForTheFirstAndStartsFromItsBalance) {
  loginAndLink();
  both(soldRow(7, "12345678", "50.000"));
  put(sold(7, 50000), R"("card_money":"50.000")");
  issuer_.ClearLog();
  issuer_.SetAnswerDelay(0x41, 300ms);
  auto first = std::async(std::launch::async,
                          [this] { return card("recharge", R"({"card_id":"12345678","card_money":"-20"})"); });
  ASSERT_TRUE(test::WaitFor([&] { return !commands(0x41).empty(); }));
  auto second = std::async(std::launch::async,
                           [this] { return card("recharge", R"({"card_id":"12345678","card_money":"-10"})"); });
  EXPECT_EQ(ok(first.get()), kOk);
  EXPECT_EQ(ok(second.get()), kOk);
  auto charges = commands(0x41);
  ASSERT_EQ(charges.size(), 2u) << dump();
  EXPECT_EQ(be32(charges[0].data() + 2), 20000u);
  EXPECT_EQ(be32(charges[1].data() + 2), 10000u);
  EXPECT_EQ(issuer_.CardCopy()->balance, 20000u);
  EXPECT_EQ(rows("SELECT data1, data2, data3 FROM card_log ORDER BY id"),
            (Rows{{"-20.000", "50.000", "30.000"}, {"-10.000", "30.000", "20.000"}}));
  EXPECT_EQ(rows("SELECT card_money FROM card_info"), (Rows{{"20.000"}}));
}

// A lookup that cannot read the ledger (another program holds the file) is an
// error to try again, never "no number left"; nothing reaches the card.
TEST_F(CardLedgerE2E, ALedgerThatCannotBeReadIsAnErrorToRetry) {
  loginAndLink();
  both("INSERT INTO card_log(log_type, card_num, card_id) VALUES('sell', 10001, 'AAAA0000');"
       "INSERT INTO card_info(status, card_id, card_num) VALUES('delete', 'OLD3', 3);");
  put(blank({0xB0, 0, 0, 2}), R"("card_id":"B0000002")");
  issuer_.ClearLog();
  {
    test::sqlite::ExclusiveLock other(master());
    ASSERT_TRUE(other.held());
    EXPECT_EQ(card("set_info", saleBody("B0000002")), refusal("Operation Err"));
  }
  EXPECT_TRUE(commands(0x3B).empty());
  EXPECT_EQ(ok(card("set_info", saleBody("B0000002"))), kOk);
  EXPECT_EQ(rows("SELECT status, card_id FROM card_info WHERE card_num = 3"), (Rows{{"normal", "B0000002"}}));
}

TEST_F(CardLedgerE2E, ValidationOrderSendsNothing) {
  loginAndLink();
  put(blank({0x1A, 0x2B, 0x3C, 0x4D}), R"("card_id":"1A2B3C4D")");
  issuer_.ClearLog();
  const std::string nine = "一二三四五六七八九";
  struct Case {
    const char* op;
    std::string body;
    std::string reply;
  } cases[] = {
      {"set_info", R"({"card_id":"1A2B3C4D","card_pw":"12345","card_holder":"a b"})",
       refusal("Input error, card password only allows numbers(6 digits in length)")},
      {"set_info", R"({"card_id":"1A2B3C4D","card_pw":"000000","card_holder":"a b"})",
       refusal("Input error, cardholder is not allowed to enter special characters")},
      {"modify_info", R"({"card_id":"1A2B3C4D","card_pw":"000000","card_holder_info":"x;y"})",
       refusal("Input error, cardholder information is not allowed to enter special characters")},
      {"set_info", R"({"card_id":"1A2B3C4D","card_pw":"000000","card_license_plate":"A•B"})",
       refusal("Input error, license plate is not allowed to enter special characters")},
      {"set_info", R"({"card_id":"1A2B3C4D","card_pw":"000000","card_holder":")" + nine + R"("})",
       refusal("Input error, cardholder input length is limited to 24 characters,24 digits,24 English")},
      {"set_info", R"({"card_id":"1A2B3C4D","card_pw":"000000","card_precision":"4"})",
       refusal("Input error, card precision only allows input numbers 0-3")},
      {"set_info", R"({"card_id":"1A2B3C4E","card_pw":"000000"})",
       refusal("Card Id Err,Do Not Perform Illegal Operations")},
      {"set_info", R"({"card_id":"1A2B3C4D","card_pw":"000000","card_holder":")" + nine.substr(0, 24) + R"("})",
       refusal("The card password cannot be '000000'")},
      {"modify_info", R"({"card_id":"1A2B3C4D","card_pw":"000000"})", refusal("The card password cannot be '000000'")},
      {"modify_info", R"({"card_id":"1A2B3C4D","card_pw":"123456"})",
       refusal("No record of the card was found or the card has been delete")},
      {"modify_card", R"({"card_id":"1A2B3C4D","card_num":"12a"})",
       refusal("Input error, card number only allows numbers(1-10 digits in length)")},
      {"modify_card", R"({"card_id":"1A2B3C4D","card_num":"12"})",
       refusal("No record of the card was found or the card has been delete")},
      {"del_info", R"({"card_id":"1A2B3C4D"})", refusal("No record of the card was found or the card has been delete")},
  };
  for (const auto& c : cases) EXPECT_EQ(card(c.op, c.body), c.reply) << c.op << " " << c.body;
  EXPECT_TRUE(issuer_.Commands().empty());
  EXPECT_EQ(rows("SELECT COUNT(*) FROM card_log"), (Rows{{"0"}}));
}

TEST_F(CardLedgerE2E, ChangeReissueCancelAndReset) {
  loginAndLink();
  both(soldRow(7, "12345678", "50.000"));
  put(sold(7, 50000), R"("card_money":"50.000")");
  EXPECT_EQ(ok(card("modify_info", R"({"card_id":"12345678","card_holder":"B"})")), kOk);
  ASSERT_TRUE(test::WaitFor([&] { return card("get_info", "{}").find(R"("card_holder":"B")") != std::string::npos; }));
  EXPECT_EQ(issuer_.CardCopy()->plate, "ABC123");
  EXPECT_EQ(issuer_.CardCopy()->pw, 654321u);
  EXPECT_EQ(issuer_.CardCopy()->pin, 0x15);
  EXPECT_EQ(issuer_.CardCopy()->precision, 3);
  EXPECT_EQ(issuer_.CardCopy()->holderInfo, "Fleet");
  EXPECT_EQ(ok(card("modify_info", R"({"card_id":"12345678"})")), kOk);
  EXPECT_EQ(rows("SELECT log_type, card_num, card_id, data1 FROM card_log"),
            (Rows{{"update", "7", "12345678", R"([{"new_card_holder":"B","old_card_holder":"A"}])"},
                  {"update", "7", "12345678", "null"}}));
  EXPECT_EQ(rows("SELECT card_holder, card_license_plate, card_pw, card_pw_en, card_type, card_money, data3 "
                 "FROM card_info"),
            (Rows{{"B", "ABC123", "654321", "1", "1", "50.000", "3"}}));

  // Reissue: number 12, reissued once, moves onto the card on the issuer.
  take();
  both("DELETE FROM card_log;");
  both("INSERT INTO card_info(status, card_id, card_money, card_user, card_num, card_status, card_type, card_pw_en, "
       "card_modify_num, card_pw, card_holder, data3) VALUES('normal', 'AAAA0001', '8.000', '12345', 12, 1, 2, 0, 1, "
       "'111111', 'Old', '3');");
  put(blank({0xBB, 0xBB, 0x00, 0x02}), R"("card_id":"BBBB0002")");
  EXPECT_EQ(ok(card("modify_card", R"({"card_id":"BBBB0002","card_num":"12"})")), kOk);
  EXPECT_EQ(rows("SELECT card_id, card_money, card_modify_num FROM card_info WHERE card_num = 12"),
            (Rows{{"BBBB0002", "0.000", "2"}}));
  EXPECT_EQ(rows("SELECT log_type, card_num, card_id, card_type, card_holder, data1, data2 FROM card_log"),
            (Rows{{"replace", "12", "AAAA0001", "2", "Old", "modify_num:2", "new_id:BBBB0002"},
                  {"reissue", "12", "BBBB0002", "2", "Old", "modify_num:2", "old_id:AAAA0001"}}));

  // Cancelling the reissued card.
  ASSERT_TRUE(test::WaitFor([&] { return card("get_info", "{}").find(R"("card_num":12,)") != std::string::npos; }));
  EXPECT_EQ(ok(card("del_info", R"({"card_id":"BBBB0002"})")), kOk);
  EXPECT_EQ(rows("SELECT status FROM card_info WHERE card_num = 12"), (Rows{{"delete"}}));
  EXPECT_EQ(rows("SELECT log_type, card_num, card_id, card_type, card_holder FROM card_log ORDER BY id DESC LIMIT 1"),
            (Rows{{"delete", "12", "BBBB0002", "2", "Old"}}));

  // A card left in state C125 is reset.
  take();
  auto c125 = sold(7, 30000);
  c125.status = 4;
  issuer_.Insert(c125);
  ASSERT_TRUE(test::WaitFor([&] { return ws_->Read(1s).value_or("").find("C125") != std::string::npos; }));
  issuer_.ClearLog();
  EXPECT_EQ(card("reset_state", "{}"), R"({"code":1000,"data":"","msg":"SUCCESS"})");
  auto resets = commands(0x43);
  ASSERT_EQ(resets.size(), 1u);
  EXPECT_EQ(resets[0], (Bytes{0x67, 0x43, 0x00, 0x00, 0xEE, 0x84}));
  EXPECT_EQ(rows("SELECT log_type, card_num, card_id, card_type, card_holder, data1, operate_station FROM card_log "
                 "ORDER BY id DESC LIMIT 1"),
            (Rows{{"init", "7", "12345678", "1", "A", "30.000", "12345"}}));
}

TEST_F(CardLedgerE2E, NothingBeforeALogin) {
  for (const char* op : {"set_info", "modify_info", "modify_card", "recharge", "del_info", "reset_state"})
    EXPECT_EQ(card(op, R"({"card_id":"1A2B3C4D","card_money":"5","card_pw":"123456","card_num":"1"})"),
              refusal("Insufficient Account Authority"))
        << op;
  EXPECT_TRUE(issuer_.Raw().empty());
  EXPECT_EQ(rows("SELECT COUNT(*) FROM card_log"), (Rows{{"0"}}));
}

// The decimals a station of precision 2 or 1 allows.
class CardPrecisionE2E : public CardLedgerE2E {
 protected:
  void SetUp() override {}
};

TEST_F(CardPrecisionE2E, DecimalsByStationPrecision) {
  start(2);
  loginAndLink();
  both(soldRow(7, "12345678", "50.000", 2));
  put(sold(7, 5000, 2), R"("card_money":"50.000")");
  issuer_.ClearLog();
  EXPECT_EQ(card("recharge", R"({"card_id":"12345678","card_money":"10.005"})"),
            refusal("The card precision is 2, and it only supports values with two decimal places that are not zero."));
  EXPECT_EQ(ok(card("recharge", R"({"card_id":"12345678","card_money":"10.05"})")), kOk);
  auto tops = commands(0x42);
  ASSERT_EQ(tops.size(), 1u);
  EXPECT_EQ(Bytes(tops[0].begin(), tops[0].begin() + 6), (Bytes{0x67, 0x42, 0x00, 0x00, 0x03, 0xED}));
  EXPECT_EQ(rows("SELECT data1, data2, data3 FROM card_log"), (Rows{{"10.050", "50.000", "60.050"}}));
  // A card of another precision than the station's.
  take();
  put(sold(7, 5000, 1), R"("card_precision":1)");
  EXPECT_EQ(card("recharge", R"({"card_id":"12345678","card_money":"1"})"),
            refusal("The card accuracy is not consistent with the local accuracy, please cancel the card and resell the card"));
}

TEST_F(CardPrecisionE2E, WholeUnitsOnly) {
  start(1);
  loginAndLink();
  both(soldRow(7, "12345678", "50.000", 1));
  put(sold(7, 50, 1), R"("card_money":"50.000")");
  issuer_.ClearLog();
  const std::string wholeOnly = refusal("The card precision is 0,  and it only supports values with a non-zero integer part.");
  for (const char* money : {"10.10", "10.01", "10.001", "-1.5"})
    EXPECT_EQ(card("recharge", std::string(R"({"card_id":"12345678","card_money":")") + money + R"("})"), wholeOnly)
        << money;
  EXPECT_TRUE(commands(0x42).empty() && commands(0x41).empty());
  EXPECT_EQ(ok(card("recharge", R"({"card_id":"12345678","card_money":"10.000"})")), kOk);
  EXPECT_EQ(issuer_.CardCopy()->balance, 60u);
  EXPECT_EQ(rows("SELECT data1, data2, data3 FROM card_log"), (Rows{{"10.000", "50.000", "60.000"}}));
}

}  // namespace
}  // namespace veltora
