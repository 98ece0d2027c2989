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

#include "e2e/card_station.h"

namespace veltora {
namespace {

using namespace std::chrono_literals;
using sim::Bytes;
using test::sqlite::Rows;

// The refusal when the card's answer never comes, as when SetSilent(0x51, true) silences the
// issuer.
constexpr const char* kTimeout = "Operation Timeout";
constexpr const char* kZero = "The recharge amount is 0";

// Each test starts the service at station precision 3; CardStation supplies the helpers used
// unqualified below, such as Card, Put, Both, Select, Commands, issuer_ and ws_.
class CardLedgerE2E : public ::testing::Test, public test::CardStation {
 protected:
  void SetUp() override { Start(3); }
};


TEST_F(CardLedgerE2E, SaleWritesTheCardAndBothFiles) {
  LoginAndLink();
  Put(test::BlankCard({0x1A, 0x2B, 0x3C, 0x4D}), R"("card_id":"1A2B3C4D")");
  // Clearing the log leaves only the sale's own commands for Commands(0x3B).
  issuer_.ClearLog();
  std::string r = Card("set_info", test::SaleBody("1A2B3C4D"));
  EXPECT_EQ(test::Head(r), test::kOkStart) << r;
  // The reply shows the card as last read: the blank card, or already the
  // sold one when the read that follows the write came first.
  EXPECT_TRUE(r.find(R"({"card_holder":"","card_holder_info":"","card_id":"1A2B3C4D","card_level":0,)") !=
                  std::string::npos ||
              r.find(R"({"card_holder":"LiLei","card_holder_info":"Fleet","card_id":"1A2B3C4D","card_level":0,)") !=
                  std::string::npos)
      << r;
  EXPECT_NE(r.find(R"("msg":"SUCCESS"})"), std::string::npos) << r;

  // The sale writes the card exactly once, with a 105-byte 0x3B command whose card image starts
  // after a 7-byte head.
  auto writes = Commands(0x3B);
  ASSERT_EQ(writes.size(), 1u);
  const Bytes& w = writes[0];
  ASSERT_EQ(w.size(), 105u);
  EXPECT_EQ(Bytes(w.begin(), w.begin() + 7), (Bytes{0x67, 0x3B, 0x00, 0x08, 0x00, 0x00, 0x60}));
  // Within the image bytes 0 to 21 are fixed for this sale, 22 to 27 hold the plate, byte 44 the 3
  // that card_info keeps in data3, and the holder starts at 47.
  const std::uint8_t* img = w.data() + 7;
  EXPECT_EQ(Bytes(img, img + 22), (Bytes{0x00, 0x00, 0x30, 0x39, 0, 0, 0, 0, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00,
                                         0x00, 0x01, 0xE2, 0x40, 0, 0, 0, 0}));
  EXPECT_EQ(std::string(img + 22, img + 28), "ABC123");
  EXPECT_EQ(img[44], 3);
  EXPECT_EQ(img[45], 0x15);
  EXPECT_EQ(img[46], 1);
  EXPECT_EQ(std::string(img + 47, img + 52), "LiLei");

  // The first sale on an empty ledger gets card number 1 and a balance of 0.000.
  EXPECT_EQ(Select("SELECT account_name, status, card_id, card_money, card_user, card_user_pre, card_num, card_status, "
                 "card_type, card_pw_en, card_pw_num, card_modify_num, card_pw, card_level, card_price, "
                 "card_license_plate, card_holder, card_holder_info, data1, data3 FROM card_info"),
            (Rows{{"admin", "normal", "1A2B3C4D", "0.000", "12345", "0", "1", "1", "1", "1", "5", "0", "123456", "0",
                   "0", "ABC123", "LiLei", "Fleet", "", "3"}}));
  EXPECT_EQ(Select("SELECT account_name, operate_station, log_type, card_num, card_id, card_type, card_holder, data1, "
                 "data2 FROM card_log"),
            (Rows{{"admin", "12345", "sell", "1", "1A2B3C4D", "1", "LiLei",
                   R"({"card_holder":"LiLei","card_holder_info":"Fleet","card_license_plate":"ABC123",)"
                   R"("card_password_en":"1","card_type":"1"})",
                   ""}}));
  // The card is no longer new.
  ASSERT_TRUE(test::WaitFor([&] { return Card("get_info", "{}").find(R"("card_num":1,)") != std::string::npos; }));
  // Once the card holds a number it is no longer blank, so selling it again is refused.
  EXPECT_EQ(Card("set_info", test::SaleBody("1A2B3C4D")), test::Refusal("No cancellation record of the card was found"));
}

TEST_F(CardLedgerE2E, NumberAllocation) {
  LoginAndLink();
  // A sell row with number 9999, seeded with Both, makes 10000 the next number.
  Both("INSERT INTO card_log(log_type, card_num, card_id) VALUES('sell', 9999, 'AAAA0000');");
  Put(test::BlankCard({0xB0, 0, 0, 1}), R"("card_id":"B0000001")");
  // A sale whose card write never reached the card does not use up its number.
  issuer_.Lose(0x3B, sim::CardIssuerSim::Loss::command);
  EXPECT_EQ(Card("set_info", test::SaleBody("B0000001")), test::Refusal("Operation Err"));
  EXPECT_EQ(Select("SELECT COUNT(*) FROM card_info"), (Rows{{"0"}}));
  EXPECT_EQ(test::Head(Card("set_info", test::SaleBody("B0000001"))), test::kOkStart);
  EXPECT_EQ(Select("SELECT card_num FROM card_info WHERE card_id = 'B0000001'"), (Rows{{"10000"}}));
  // One whose outcome stayed unknown holds its number until the card tells:
  // the card took it, and the card read again books it.
  Put(test::BlankCard({0xB0, 0, 0, 9}), R"("card_id":"B0000009")");
  // With every 0x51 answer silenced the sale times out, yet the card has taken 10001; nothing is
  // booked until the card is read again.
  issuer_.SetSilent(0x51, true);
  EXPECT_EQ(Card("set_info", test::SaleBody("B0000009")), test::Refusal(kTimeout));
  issuer_.SetSilent(0x51, false);
  EXPECT_EQ(issuer_.CardCopy()->number, 10001u);
  Put(*issuer_.CardCopy(), R"("card_num":10001)");
  // BothShow waits until both files hold the row; the sell log then names the card that took
  // 10001.
  ASSERT_TRUE(test::WaitFor([&] { return BothShow("SELECT COUNT(*) FROM card_info WHERE card_num = 10001", Rows{{"1"}}); }));
  EXPECT_EQ(Select("SELECT card_id FROM card_log WHERE log_type = 'sell' AND card_num = 10001"), (Rows{{"B0000009"}}));

  // Past 10000 the smallest cancelled number is sold again, on its own row.
  Both("INSERT INTO card_info(status, card_id, card_num, card_modify_num, data1) VALUES('delete', 'OLD7', 7, 3, ''),"
       "('delete', 'OLD3', 3, 2, 'remote_recharging');");
  Put(test::BlankCard({0xB0, 0, 0, 2}), R"("card_id":"B0000002")");
  EXPECT_EQ(test::Head(Card("set_info", test::SaleBody("B0000002"))), test::kOkStart) << station_.err();
  EXPECT_EQ(Select("SELECT status, card_id, card_modify_num, data1 FROM card_info WHERE card_num = 3"),
            (Rows{{"normal", "B0000002", "0", ""}}));
  EXPECT_EQ(Select("SELECT card_num FROM card_log WHERE log_type = 'sell' AND card_id = 'B0000002'"), (Rows{{"3"}}));
  Put(test::BlankCard({0xB0, 0, 0, 3}), R"("card_id":"B0000003")");
  EXPECT_EQ(test::Head(Card("set_info", test::SaleBody("B0000003"))), test::kOkStart) << station_.err();
  EXPECT_EQ(Select("SELECT card_id FROM card_info WHERE card_num = 7"), (Rows{{"B0000003"}}));

  Put(test::BlankCard({0xB0, 0, 0, 4}), R"("card_id":"B0000004")");
  issuer_.ClearLog();
  // No cancelled number is left, so the sale is refused before any write; the four rows are those
  // of 10000, 10001, 3 and 7.
  EXPECT_EQ(Card("set_info", test::SaleBody("B0000004")), test::Refusal("Card number exhausted, unable to issue new cards"));
  EXPECT_TRUE(Commands(0x3B).empty());
  EXPECT_EQ(Select("SELECT COUNT(*) FROM card_info"), (Rows{{"4"}}));
}

// The board time of now: Unix seconds plus the 8 hours of Asia/Shanghai.
std::uint32_t boardNow() { return static_cast<std::uint32_t>(std::time(nullptr) + 28800); }
// Reads four bytes as a big-endian number; 00 00 4E 20 gives 20000.
std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

TEST_F(CardLedgerE2E, ChargeAndRechargeChecks) {
  LoginAndLink();
  Both(test::SoldRow(7, "12345678", "50.000"));
  Put(test::SoldCard(7, 50000), R"("card_money":"50.000")");
  issuer_.ClearLog();
  const std::uint32_t before = boardNow();
  // A negative amount is a charge, sent as a 0x41 command; a positive one is a top-up, sent as
  // 0x42, as DecimalsByStationPrecision shows.
  std::string r = Card("recharge", R"({"card_id":"12345678","card_money":"-20"})");
  const std::uint32_t after = boardNow();
  EXPECT_EQ(test::Head(r), test::kOkStart) << r;
  auto charges = Commands(0x41);
  ASSERT_EQ(charges.size(), 1u);
  ASSERT_EQ(charges[0].size(), 12u);
  // Bytes 2 to 5 hold the amount in card units: 20 at precision 3 is 20000, 0x4E20.
  EXPECT_EQ(Bytes(charges[0].begin(), charges[0].begin() + 6), (Bytes{0x67, 0x41, 0x00, 0x00, 0x4E, 0x20}));
  // The time of the charge, sent while the request ran.
  EXPECT_GE(be32(charges[0].data() + 6) + 1, before);
  EXPECT_LE(be32(charges[0].data() + 6), after + 1);
  // 50000 minus 20000 leaves 30000 on the card and 30.000 in card_info.
  EXPECT_EQ(issuer_.CardCopy()->balance, 30000u);
  EXPECT_EQ(Select("SELECT card_money FROM card_info WHERE card_num = 7"), (Rows{{"30.000"}}));
  // data1 is the amount, data2 the balance before, data3 the balance after and data4 the outcome.
  EXPECT_EQ(Select("SELECT log_type, card_num, card_id, card_type, card_holder, data1, data2, data3, data4 FROM card_log"),
            (Rows{{"recharge", "7", "12345678", "1", "A", "-20.000", "50.000", "30.000", "success"}}));
  ASSERT_TRUE(test::WaitFor([&] { return Card("get_info", "{}").find(R"("card_money":"30.000")") != std::string::npos; }));

  issuer_.ClearLog();
  // Each case is refused before anything is sent. Against 30.000, -60 and -30.001 overdraw the
  // card; text, nan, inf, a grouped number, zero and empty all count as zero; 4294937.296 plus
  // 30.000 is 4294967296 card units, one past the largest 32-bit value.
  struct Case {
    const char* money;
    std::string reply;
  } cases[] = {
      {"-60", test::Refusal("Recharge Money Err")},
      {"-30.001", test::Refusal("Recharge Money Err")},
      {"0.000", test::Refusal(kZero)},
      {"abc", test::Refusal(kZero)},
      {"nan", test::Refusal(kZero)},
      {"inf", test::Refusal(kZero)},
      {"1,000.5", test::Refusal(kZero)},
      {"", test::Refusal(kZero)},
      {"4294937.296", test::Refusal("Recharge amount error, the balance exceeds the limit after recharging. Please refresh "
                              "the page to retrieve the available recharge amount")},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Card("recharge", std::string(R"({"card_id":"12345678","card_money":")") + c.money + R"("})"), c.reply)
        << c.money;
  EXPECT_EQ(Card("recharge", R"({"card_id":"87654321","card_money":"5"})"),
            test::Refusal("Card Id Err,Do Not Perform Illegal Operations"));
  // Neither a charge nor a top-up reached the issuer for any of the refused requests.
  EXPECT_TRUE(Commands(0x41).empty() && Commands(0x42).empty());

  // A comma as the separator; the largest top-up that still fits.
  EXPECT_EQ(test::Head(Card("recharge", R"({"card_id":"12345678","card_money":"4294937,295"})")), test::kOkStart);
  EXPECT_EQ(issuer_.CardCopy()->balance, 4294967295u);
  EXPECT_EQ(Select("SELECT data1, data2, data3 FROM card_log ORDER BY id DESC LIMIT 1"),
            (Rows{{"4294937.295", "30.000", "4294967.295"}}));
}

TEST_F(CardLedgerE2E, CardPulledDuringAChargeAndARetryAfterATimeOut) {
  LoginAndLink();
  Both(test::SoldRow(7, "12345678", "50.000"));
  Put(test::SoldCard(7, 50000), R"("card_money":"50.000")");
  // Silencing 0x51 keeps the charge open while the card is pulled; the request runs on another
  // thread so the test can act meanwhile.
  issuer_.SetSilent(0x51, true);
  issuer_.ClearLog();
  auto pending = std::async(std::launch::async,
                            [this] { return Card("recharge", R"({"card_id":"12345678","card_money":"-20"})"); });
  // The charge must have been forwarded before the card is removed and the 0x3D event sent.
  ASSERT_TRUE(test::WaitFor([&] { return issuer_.Count(0x51) >= 1; }));
  issuer_.Remove();
  issuer_.SendEvent(0x3D);  // pulled out during the operation
  // Pulled mid-operation, the charge is refused, and neither the log nor the balance changes.
  EXPECT_EQ(pending.get(), test::Refusal("Illegal Operation"));
  issuer_.SetSilent(0x51, false);
  EXPECT_EQ(Select("SELECT COUNT(*) FROM card_log"), (Rows{{"0"}}));
  EXPECT_EQ(Select("SELECT card_money FROM card_info"), (Rows{{"50.000"}}));

  // The card back; the reader pulled out: the charge times out and is not
  // carried out when the reader is back, so the retry is applied once.
  Put(test::SoldCard(7, 50000), R"("card_money":"50.000")");
  // With the reader unplugged the charge either times out or is refused as Illegal Operation; the
  // check accepts both.
  issuer_.Unplug();
  std::string r = Card("recharge", R"({"card_id":"12345678","card_money":"-20"})");
  EXPECT_TRUE(r == test::Refusal(kTimeout) || r == test::Refusal("Illegal Operation")) << r;
  issuer_.ClearLog();
  issuer_.Plug();
  // The link agrees a new key and reads the card again.
  ASSERT_TRUE(test::WaitFor([&] { return issuer_.Count(0x50) >= 1 && !Commands(0x3C).empty(); }, 30s))
      << station_.err();
  ASSERT_TRUE(test::WaitFor([&] { return Card("get_info", "{}").find("50.000") != std::string::npos; }, 30s))
      << Card("get_info", "{}") << station_.err();
  // The balance is still 50000, so the charge sent while the reader was unplugged was not carried
  // out once it returned.
  EXPECT_EQ(issuer_.CardCopy()->balance, 50000u);
  // The retry is applied once: one log row, from 50.000 to 30.000.
  EXPECT_EQ(test::Head(Card("recharge", R"({"card_id":"12345678","card_money":"-20"})")), test::kOkStart);
  ASSERT_TRUE(test::WaitFor([&] { return Card("get_info", "{}").find("30.000") != std::string::npos; }))
      << Card("get_info", "{}") << Dump();
  EXPECT_EQ(issuer_.CardCopy()->balance, 30000u);
  EXPECT_EQ(Select("SELECT data1, data2, data3 FROM card_log"), (Rows{{"-20.000", "50.000", "30.000"}}));
  EXPECT_EQ(Select("SELECT card_money FROM card_info"), (Rows{{"30.000"}}));
}

// A charge whose card answer is lost or late is settled from the card read
// again: booked once when the card shows it, nothing when it never reached
// the card; when the card cannot be read either, it is settled at the card's
// next read. A second request is a second charge, applied again.
TEST_F(CardLedgerE2E, AChargeWhoseAnswerIsLostIsAppliedOnceOnTheCardAndInTheLedger) {
  // Each case names its trace, arms a fault before the first charge, says whether that charge
  // still reaches the card, and gives the first request's refusal.
  LoginAndLink();
  Both(test::SoldRow(7, "12345678", "50.000"));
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
    // Each case starts from 50.000 and an empty log in both files, and from the same card on the
    // issuer.
    Both("DELETE FROM card_log; UPDATE card_info SET card_money = '50.000';");
    Put(test::SoldCard(7, 50000), R"("card_money":"50.000")");
    issuer_.ClearLog();
    c.fault(issuer_);
    std::string first = Card("recharge", charge);
    // Both knobs are reset after the first request so the settling read and the second charge run
    // without faults.
    issuer_.SetAnswerDelay(0x41, 0ms);
    issuer_.SetSilent(0x51, false);
    // An empty reply string means the first request must succeed.
    if (*c.reply == '\0') EXPECT_EQ(test::Head(first), test::kOkStart) << first;
    else EXPECT_EQ(first, test::Refusal(c.reply));
    // The card read again (taken out and put back) settles what was unknown.
    Put(*issuer_.CardCopy(), R"("card_id":"12345678")");
    // 50.000 minus 20 is 30.000 when the charge reached the card, and 50.000 stays when it did
    // not.
    const std::string after = c.reachesCard ? "30.000" : "50.000";
    ASSERT_TRUE(test::WaitFor([&] { return BothShow("SELECT card_money FROM card_info", Rows{{after}}); }))
        << station_.err();
    EXPECT_EQ(issuer_.CardCopy()->balance, c.reachesCard ? 30000u : 50000u);
    EXPECT_EQ(Select("SELECT data1, data2, data3, data4 FROM card_log"),
              c.reachesCard ? (Rows{{"-20.000", "50.000", "30.000", "success"}}) : Rows{});
    // Settling only reads the card; the charge command is never sent a second time.
    EXPECT_EQ(Commands(0x41).size(), 1u) << Dump();
    // Asked again, it is a new charge: applied again, and booked once more.
    std::string again = Card("recharge", charge);
    EXPECT_EQ(test::Head(again), test::kOkStart) << again;
    // The second charge takes another 20: 30000 to 10000 when the first reached the card, 50000 to
    // 30000 otherwise, with 2 or 1 log rows.
    EXPECT_EQ(issuer_.CardCopy()->balance, c.reachesCard ? 10000u : 30000u);
    EXPECT_EQ(Select("SELECT COUNT(*) FROM card_log"), (Rows{{c.reachesCard ? "2" : "1"}}));
    EXPECT_EQ(Select("SELECT card_money FROM card_info"), (Rows{{c.reachesCard ? "10.000" : "30.000"}}));
  }
}

// A charge left unknown is settled before the next operation on the card
// even when the card's records cannot be read then: an earlier read's records
// are no evidence, so the balance decides, and the charge the card holds is
// booked before the next one.
TEST_F(CardLedgerE2E, AnOpenChargeIsNotDroppedWhenTheRecordsCannotBeReadAtTheSettle) {
  LoginAndLink();
  Both(test::SoldRow(7, "12345678", "50.000"));
  sim::IcCard c = test::SoldCard(7, 50000);
  // This local shadows boardNow() with the same value; the record is dated 600 seconds ahead.
  const auto boardNow = static_cast<std::uint32_t>(std::time(nullptr)) + 28800u;
  c.records = {{7000, 1, 1, 0, boardNow + 600}};
  Put(c, R"("card_money":"50.000")");
  // The records shown once, so the card model holds a list from before.
  ASSERT_EQ(Card("consumption_record", "{}").substr(0, 30), R"({"code":1000,"count":1,"data":)");
  issuer_.SetSilent(0x51, true);
  // The charge times out, but the card took it: its balance is now 30000.
  EXPECT_EQ(Card("recharge", R"({"card_id":"12345678","card_money":"-20"})"), test::Refusal(kTimeout));
  issuer_.SetSilent(0x51, false);
  ASSERT_EQ(issuer_.CardCopy()->balance, 30000u);
  // The next three record reads fail, so the settle before the top-up cannot use fresh records.
  issuer_.LoseRecordAnswers(3);
  // The top-up of 5 goes from 30000 to 35000, and the charge and the top-up are logged in that
  // order with their balances.
  const std::string next = Card("recharge", R"({"card_id":"12345678","card_money":"5"})");
  EXPECT_EQ(test::Head(next), test::kOkStart) << next;
  EXPECT_EQ(issuer_.CardCopy()->balance, 35000u);
  EXPECT_EQ(Select("SELECT card_money FROM card_info"), (Rows{{"35.000"}})) << station_.err();
  EXPECT_EQ(Select("SELECT data1, data2, data3, data4 FROM card_log ORDER BY id"),
            (Rows{{"-20.000", "50.000", "30.000", "success"}, {"5.000", "30.000", "35.000", "success"}}));
}

// The same for a card write: the sale whose answer is lost is booked once,
// with the number the card took; asked again, the card is no longer new.
TEST_F(CardLedgerE2E, ASaleWhoseAnswerIsLostIsBookedOnce) {
  LoginAndLink();
  Put(test::BlankCard({0x1A, 0x2B, 0x3C, 0x4D}), R"("card_id":"1A2B3C4D")");
  issuer_.ClearLog();
  // The write reaches the card but its answer is lost; the request still succeeds.
  issuer_.Lose(0x3B, sim::CardIssuerSim::Loss::answer);
  EXPECT_EQ(test::Head(Card("set_info", test::SaleBody("1A2B3C4D"))), test::kOkStart);
  // The card took number 1, so a second sale is refused; there is one write in all and one sell
  // row.
  EXPECT_EQ(Card("set_info", test::SaleBody("1A2B3C4D")), test::Refusal("No cancellation record of the card was found"));
  EXPECT_EQ(Commands(0x3B).size(), 1u);
  EXPECT_EQ(issuer_.CardCopy()->number, 1u);
  EXPECT_EQ(Select("SELECT card_num, status, card_id FROM card_info"), (Rows{{"1", "normal", "1A2B3C4D"}}));
  EXPECT_EQ(Select("SELECT log_type, card_num FROM card_log"), (Rows{{"sell", "1"}}));
}

// A second charge waits for the card-operation lock while the first waits
// for a slow card, then starts from the balance the first left.
TEST_F(CardLedgerE2E, ASecondChargeWaitsForTheFirstAndStartsFromItsBalance) {
  LoginAndLink();
  Both(test::SoldRow(7, "12345678", "50.000"));
  Put(test::SoldCard(7, 50000), R"("card_money":"50.000")");
  issuer_.ClearLog();
  // Each charge answer is delayed 300 ms, so the first charge is still open when the second
  // request is sent.
  issuer_.SetAnswerDelay(0x41, 300ms);
  auto first = std::async(std::launch::async,
                          [this] { return Card("recharge", R"({"card_id":"12345678","card_money":"-20"})"); });
  // The second request starts only once the first charge command is on the wire.
  ASSERT_TRUE(test::WaitFor([&] { return !Commands(0x41).empty(); }));
  auto second = std::async(std::launch::async,
                           [this] { return Card("recharge", R"({"card_id":"12345678","card_money":"-10"})"); });
  EXPECT_EQ(test::Head(first.get()), test::kOkStart);
  EXPECT_EQ(test::Head(second.get()), test::kOkStart);
  // The commands go out in request order, 20000 then 10000, and the second row starts at 30.000,
  // what the first left: 50 - 20 - 10 = 20.
  auto charges = Commands(0x41);
  ASSERT_EQ(charges.size(), 2u) << Dump();
  EXPECT_EQ(be32(charges[0].data() + 2), 20000u);
  EXPECT_EQ(be32(charges[1].data() + 2), 10000u);
  EXPECT_EQ(issuer_.CardCopy()->balance, 20000u);
  EXPECT_EQ(Select("SELECT data1, data2, data3 FROM card_log ORDER BY id"),
            (Rows{{"-20.000", "50.000", "30.000"}, {"-10.000", "30.000", "20.000"}}));
  EXPECT_EQ(Select("SELECT card_money FROM card_info"), (Rows{{"20.000"}}));
}

// A lookup that cannot read the ledger (another program holds the file) is an
// error to try again, never "no number left"; nothing reaches the card.
TEST_F(CardLedgerE2E, ALedgerThatCannotBeReadIsAnErrorToRetry) {
  LoginAndLink();
  // Number 10001 is used and 3 cancelled, so a sale here would reuse 3.
  Both("INSERT INTO card_log(log_type, card_num, card_id) VALUES('sell', 10001, 'AAAA0000');"
       "INSERT INTO card_info(status, card_id, card_num) VALUES('delete', 'OLD3', 3);");
  Put(test::BlankCard({0xB0, 0, 0, 2}), R"("card_id":"B0000002")");
  issuer_.ClearLog();
  {
    // While the lock on the master file is held, the sale is refused with Operation Err rather
    // than the exhaustion message.
    test::sqlite::ExclusiveLock other(Master());
    ASSERT_TRUE(other.held());
    EXPECT_EQ(Card("set_info", test::SaleBody("B0000002")), test::Refusal("Operation Err"));
  }
  // Nothing reached the card, and once the lock is released at the end of the scope, the same sale
  // takes number 3.
  EXPECT_TRUE(Commands(0x3B).empty());
  EXPECT_EQ(test::Head(Card("set_info", test::SaleBody("B0000002"))), test::kOkStart);
  EXPECT_EQ(Select("SELECT status, card_id FROM card_info WHERE card_num = 3"), (Rows{{"normal", "B0000002"}}));
}

TEST_F(CardLedgerE2E, ValidationOrderSendsNothing) {
  LoginAndLink();
  Put(test::BlankCard({0x1A, 0x2B, 0x3C, 0x4D}), R"("card_id":"1A2B3C4D")");
  issuer_.ClearLog();
  // Nine CJK characters take 27 bytes in UTF-8; substr(0, 24) keeps the first eight, 24 bytes,
  // which pass the length check.
  const std::string nine = "一二三四五六七八九";
  struct Case {
    const char* op;
    std::string body;
    std::string reply;
  } cases[] = {
      {"set_info", R"({"card_id":"1A2B3C4D","card_pw":"12345","card_holder":"a b"})",
       test::Refusal("Input error, card password only allows numbers(6 digits in length)")},
      {"set_info", R"({"card_id":"1A2B3C4D","card_pw":"000000","card_holder":"a b"})",
       test::Refusal("Input error, cardholder is not allowed to enter special characters")},
      {"modify_info", R"({"card_id":"1A2B3C4D","card_pw":"000000","card_holder_info":"x;y"})",
       test::Refusal("Input error, cardholder information is not allowed to enter special characters")},
      {"set_info", R"({"card_id":"1A2B3C4D","card_pw":"000000","card_license_plate":"A•B"})",
       test::Refusal("Input error, license plate is not allowed to enter special characters")},
      {"set_info", R"({"card_id":"1A2B3C4D","card_pw":"000000","card_holder":")" + nine + R"("})",
       test::Refusal("Input error, cardholder input length is limited to 24 characters,24 digits,24 English")},
      {"set_info", R"({"card_id":"1A2B3C4D","card_pw":"000000","card_precision":"4"})",
       test::Refusal("Input error, card precision only allows input numbers 0-3")},
      {"set_info", R"({"card_id":"1A2B3C4E","card_pw":"000000"})",
       test::Refusal("Card Id Err,Do Not Perform Illegal Operations")},
      {"set_info", R"({"card_id":"1A2B3C4D","card_pw":"000000","card_holder":")" + nine.substr(0, 24) + R"("})",
       test::Refusal("The card password cannot be '000000'")},
      {"modify_info", R"({"card_id":"1A2B3C4D","card_pw":"000000"})", test::Refusal("The card password cannot be '000000'")},
      {"modify_info", R"({"card_id":"1A2B3C4D","card_pw":"123456"})",
       test::Refusal("No record of the card was found or the card has been delete")},
      {"modify_card", R"({"card_id":"1A2B3C4D","card_num":"12a"})",
       test::Refusal("Input error, card number only allows numbers(1-10 digits in length)")},
      {"modify_card", R"({"card_id":"1A2B3C4D","card_num":"12"})",
       test::Refusal("No record of the card was found or the card has been delete")},
      {"del_info", R"({"card_id":"1A2B3C4D"})", test::Refusal("No record of the card was found or the card has been delete")},
  };
  // Each body passes every check before the one it fails: field formats come first, then the card
  // id, then the 000000 password, then the ledger lookup.
  for (const auto& c : cases) EXPECT_EQ(Card(c.op, c.body), c.reply) << c.op << " " << c.body;
  // No case reaches the issuer or writes a log row.
  EXPECT_TRUE(issuer_.Commands().empty());
  EXPECT_EQ(Select("SELECT COUNT(*) FROM card_log"), (Rows{{"0"}}));
}

TEST_F(CardLedgerE2E, ChangeReissueCancelAndReset) {
  LoginAndLink();
  Both(test::SoldRow(7, "12345678", "50.000"));
  Put(test::SoldCard(7, 50000), R"("card_money":"50.000")");
  // Changing only the holder leaves plate, password, pin, precision and holder info on the card as
  // they were.
  EXPECT_EQ(test::Head(Card("modify_info", R"({"card_id":"12345678","card_holder":"B"})")), test::kOkStart);
  ASSERT_TRUE(test::WaitFor([&] { return Card("get_info", "{}").find(R"("card_holder":"B")") != std::string::npos; }));
  EXPECT_EQ(issuer_.CardCopy()->plate, "ABC123");
  EXPECT_EQ(issuer_.CardCopy()->pw, 654321u);
  EXPECT_EQ(issuer_.CardCopy()->pin, 0x15);
  EXPECT_EQ(issuer_.CardCopy()->precision, 3);
  EXPECT_EQ(issuer_.CardCopy()->holderInfo, "Fleet");
  // A change with no fields still succeeds and is logged with data1 "null".
  EXPECT_EQ(test::Head(Card("modify_info", R"({"card_id":"12345678"})")), test::kOkStart);
  EXPECT_EQ(Select("SELECT log_type, card_num, card_id, data1 FROM card_log"),
            (Rows{{"update", "7", "12345678", R"([{"new_card_holder":"B","old_card_holder":"A"}])"},
                  {"update", "7", "12345678", "null"}}));
  EXPECT_EQ(Select("SELECT card_holder, card_license_plate, card_pw, card_pw_en, card_type, card_money, data3 "
                 "FROM card_info"),
            (Rows{{"B", "ABC123", "654321", "1", "1", "50.000", "3"}}));

  // Reissue: number 12, reissued once, moves onto the card on the issuer.
  Take();
  Both("DELETE FROM card_log;");
  // Number 12 is seeded as sold to AAAA0001 with 8.000 and one earlier reissue, card_modify_num 1.
  Both("INSERT INTO card_info(status, card_id, card_money, card_user, card_num, card_status, card_type, card_pw_en, "
       "card_modify_num, card_pw, card_holder, data3) VALUES('normal', 'AAAA0001', '8.000', '12345', 12, 1, 2, 0, 1, "
       "'111111', 'Old', '3');");
  Put(test::BlankCard({0xBB, 0xBB, 0x00, 0x02}), R"("card_id":"BBBB0002")");
  // Reissuing moves number 12 onto BBBB0002: the balance starts at 0.000, card_modify_num goes
  // from 1 to 2, and two rows log the replaced card and the new one.
  EXPECT_EQ(test::Head(Card("modify_card", R"({"card_id":"BBBB0002","card_num":"12"})")), test::kOkStart);
  EXPECT_EQ(Select("SELECT card_id, card_money, card_modify_num FROM card_info WHERE card_num = 12"),
            (Rows{{"BBBB0002", "0.000", "2"}}));
  EXPECT_EQ(Select("SELECT log_type, card_num, card_id, card_type, card_holder, data1, data2 FROM card_log"),
            (Rows{{"replace", "12", "AAAA0001", "2", "Old", "modify_num:2", "new_id:BBBB0002"},
                  {"reissue", "12", "BBBB0002", "2", "Old", "modify_num:2", "old_id:AAAA0001"}}));

  // Cancelling the reissued card.
  ASSERT_TRUE(test::WaitFor([&] { return Card("get_info", "{}").find(R"("card_num":12,)") != std::string::npos; }));
  // Cancelling sets the row to delete and logs it with the number, type and holder.
  EXPECT_EQ(test::Head(Card("del_info", R"({"card_id":"BBBB0002"})")), test::kOkStart);
  EXPECT_EQ(Select("SELECT status FROM card_info WHERE card_num = 12"), (Rows{{"delete"}}));
  EXPECT_EQ(Select("SELECT log_type, card_num, card_id, card_type, card_holder FROM card_log ORDER BY id DESC LIMIT 1"),
            (Rows{{"delete", "12", "BBBB0002", "2", "Old"}}));

  // A card left in state C125 is reset.
  Take();
  auto c125 = test::SoldCard(7, 30000);
  c125.status = 4;
  issuer_.Insert(c125);
  // The card must be read before the reset; ws_ shows a message naming C125.
  ASSERT_TRUE(test::WaitFor([&] { return ws_->Read(1s).value_or("").find("C125") != std::string::npos; }));
  issuer_.ClearLog();
  // The reset sends one exact 0x43 command and logs init with the balance 30.000.
  EXPECT_EQ(Card("reset_state", "{}"), R"({"code":1000,"data":"","msg":"SUCCESS"})");
  auto resets = Commands(0x43);
  ASSERT_EQ(resets.size(), 1u);
  EXPECT_EQ(resets[0], (Bytes{0x67, 0x43, 0x00, 0x00, 0xEE, 0x84}));
  EXPECT_EQ(Select("SELECT log_type, card_num, card_id, card_type, card_holder, data1, operate_station FROM card_log "
                 "ORDER BY id DESC LIMIT 1"),
            (Rows{{"init", "7", "12345678", "1", "A", "30.000", "12345"}}));
}

// Counts open card intents; the tests wait for none left after the card is read again.
constexpr const char* kOpenIntents = "SELECT COUNT(*) FROM sys_info WHERE type = 'card_intent'";

// A reset whose outcome could not be told: the card read again still in
// C125 shows it was not done, so the reset asked for next is booked once.
TEST_F(CardLedgerE2E, AResetLeftUnknownOnACardStillInC125IsNotBookedLater) {
  LoginAndLink();
  Both(test::SoldRow(7, "12345678", "30.000"));
  auto c125 = test::SoldCard(7, 30000);
  c125.status = 4;
  issuer_.Insert(c125);
  ASSERT_TRUE(test::WaitFor([&] { return ws_->Read(1s).value_or("").find("C125") != std::string::npos; }));
  // The reset never reaches the card and the read after it is not answered, so its outcome stays
  // unknown and the card stays in status 4.
  issuer_.Lose(0x43, sim::CardIssuerSim::Loss::command);
  issuer_.SetSilent(0x51, true);  // nor is the card read again answered
  EXPECT_EQ(Card("reset_state", "{}"), test::Refusal(kTimeout));
  issuer_.SetSilent(0x51, false);
  EXPECT_EQ(issuer_.CardCopy()->status, 4);

  // The next reset succeeds and moves the card to status 1; only that one is logged, and no intent
  // stays open.
  EXPECT_EQ(Card("reset_state", "{}"), R"({"code":1000,"data":"","msg":"SUCCESS"})");
  EXPECT_EQ(issuer_.CardCopy()->status, 1);
  ASSERT_TRUE(test::WaitFor([&] { return Card("get_info", "{}").find(R"("card_status":1,)") != std::string::npos; }));
  ASSERT_TRUE(test::WaitFor([&] { return BothShow(kOpenIntents, Rows{{"0"}}); })) << station_.err();
  EXPECT_EQ(Select("SELECT log_type, card_num, data1 FROM card_log"), (Rows{{"init", "7", "30.000"}}));
}

// A reissue whose answer was lost, the old card reported lost before the new
// one is read again: the new card holds the number, and so does the ledger.
TEST_F(CardLedgerE2E, AReissueLeftUnknownIsBookedOnANumberReportedLostMeanwhile) {
  LoginAndLink();
  Both("INSERT INTO card_info(status, card_id, card_money, card_user, card_num, card_status, card_type, card_pw_en, "
       "card_modify_num, card_pw, card_holder, data3) VALUES('normal', 'AAAA0001', '8.000', '12345', 12, 1, 2, 0, 1, "
       "'111111', 'Old', '3');");
  Put(test::BlankCard({0xBB, 0xBB, 0x00, 0x02}), R"("card_id":"BBBB0002")");
  issuer_.SetSilent(0x51, true);  // carried out, but neither it nor the read again is answered
  EXPECT_EQ(Card("modify_card", R"({"card_id":"BBBB0002","card_num":"12"})"), test::Refusal(kTimeout));
  issuer_.SetSilent(0x51, false);
  // The card took number 12 despite the timeout.
  ASSERT_EQ(issuer_.CardCopy()->number, 12u);
  // The old card is reported lost before the new card is read again.
  EXPECT_EQ(Api("/webapi/v1/networking/card_lose", R"({"type":"1","card_id":"AAAA0001"})").body,
            R"({"code":1000,"data":"","msg":"SUCCESS"})");

  // Reading the new card settles the reissue: number 12 moves to BBBB0002 and keeps the status
  // lose.
  Put(*issuer_.CardCopy(), R"("card_num":12,)");
  ASSERT_TRUE(test::WaitFor([&] { return BothShow(kOpenIntents, Rows{{"0"}}); })) << station_.err();
  EXPECT_EQ(Select("SELECT status, card_id, card_money, card_modify_num FROM card_info WHERE card_num = 12"),
            (Rows{{"lose", "BBBB0002", "0.000", "2"}}));
  EXPECT_EQ(Select("SELECT log_type, card_id, data1, data2 FROM card_log"),
            (Rows{{"replace", "AAAA0001", "modify_num:2", "new_id:BBBB0002"},
                  {"reissue", "BBBB0002", "modify_num:2", "old_id:AAAA0001"}}));
}

TEST_F(CardLedgerE2E, NothingBeforeALogin) {
  // Every operation is refused before a login, and the issuer receives no byte at all.
  for (const char* op : {"set_info", "modify_info", "modify_card", "recharge", "del_info", "reset_state"})
    EXPECT_EQ(Card(op, R"({"card_id":"1A2B3C4D","card_money":"5","card_pw":"123456","card_num":"1"})"),
              test::Refusal("Insufficient Account Authority"))
        << op;
  EXPECT_TRUE(issuer_.Raw().empty());
  EXPECT_EQ(Select("SELECT COUNT(*) FROM card_log"), (Rows{{"0"}}));
}

// The decimals a station of precision 2 or 1 allows.
class CardPrecisionE2E : public CardLedgerE2E {
 protected:
  // Empty so that each test starts the service itself with its own precision.
  void SetUp() override {}
};

TEST_F(CardPrecisionE2E, DecimalsByStationPrecision) {
  Start(2);
  LoginAndLink();
  // At precision 2 the raw 5000 is 50.00, still shown as "50.000".
  Both(test::SoldRow(7, "12345678", "50.000", 2));
  Put(test::SoldCard(7, 5000, 2), R"("card_money":"50.000")");
  issuer_.ClearLog();
  // Three decimals are refused at precision 2.
  EXPECT_EQ(Card("recharge", R"({"card_id":"12345678","card_money":"10.005"})"),
            test::Refusal("The card precision is 2, and it only supports values with two decimal places that are not zero."));
  EXPECT_EQ(test::Head(Card("recharge", R"({"card_id":"12345678","card_money":"10.05"})")), test::kOkStart);
  auto tops = Commands(0x42);
  ASSERT_EQ(tops.size(), 1u);
  // 10.05 at precision 2 is 1005, 0x03ED, sent as a 0x42 top-up.
  EXPECT_EQ(Bytes(tops[0].begin(), tops[0].begin() + 6), (Bytes{0x67, 0x42, 0x00, 0x00, 0x03, 0xED}));
  EXPECT_EQ(Select("SELECT data1, data2, data3 FROM card_log"), (Rows{{"10.050", "50.000", "60.050"}}));
  // A card of another precision than the station's.
  Take();
  // A card of precision 1 on a station of precision 2 is refused outright.
  Put(test::SoldCard(7, 5000, 1), R"("card_precision":1)");
  EXPECT_EQ(Card("recharge", R"({"card_id":"12345678","card_money":"1"})"),
            test::Refusal("The card accuracy is not consistent with the local accuracy, please cancel the card and resell the card"));
}

TEST_F(CardPrecisionE2E, WholeUnitsOnly) {
  Start(1);
  LoginAndLink();
  Both(test::SoldRow(7, "12345678", "50.000", 1));
  // At precision 1 the raw 50 is shown as "50.000".
  Put(test::SoldCard(7, 50, 1), R"("card_money":"50.000")");
  issuer_.ClearLog();
  const std::string wholeOnly = test::Refusal("The card precision is 0,  and it only supports values with a non-zero integer part.");
  // Any non-zero fraction, in a charge too, is refused before anything is sent.
  for (const char* money : {"10.10", "10.01", "10.001", "-1.5"})
    EXPECT_EQ(Card("recharge", std::string(R"({"card_id":"12345678","card_money":")") + money + R"("})"), wholeOnly)
        << money;
  EXPECT_TRUE(Commands(0x42).empty() && Commands(0x41).empty());
  // "10.000" has a zero fraction and is accepted; the card goes from 50 to 60.
  EXPECT_EQ(test::Head(Card("recharge", R"({"card_id":"12345678","card_money":"10.000"})")), test::kOkStart);
  EXPECT_EQ(issuer_.CardCopy()->balance, 60u);
  EXPECT_EQ(Select("SELECT data1, data2, data3 FROM card_log"), (Rows{{"10.000", "50.000", "60.000"}}));
}

}  // namespace
}  // namespace veltora
