// The real service against the simulated card issuer: the link's handshake
// after the first login, the card messages of the "card" socket, the card's
// records, and the reader pulled out and put back.
#include <gtest/gtest.h>

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <memory>
#include <string>

#include "client/client.h"
#include "client/sign.h"
#include "harness/harness.h"
#include "sim/box_sim.h"
#include "sim/card_sim.h"

namespace veltora {
namespace {

using namespace std::chrono_literals;
using sim::Bytes;

class CardIssuerE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // The user written here before start is the one the issuer link asks about (userAsked() must
    // be 12345) and the one exampleCard carries; a card of another user is refused on the card
    // socket.
    test::WriteFile(station_.file("config.yml"), "cardUserId: 12345\n");
    station_.start();
    // A 200 from get_user shows the API port serves requests, so no test posts before the service
    // is up.
    ASSERT_TRUE(test::WaitFor([this] { return api("/webapi/v1/user/get_user", "{}").status == 200; }))
        << station_.err();
    // The box holds its own port before anyone logs in.
    ASSERT_TRUE(test::WaitFor([this] { return box_.Count(0x66, 0x30) >= 1; })) << station_.err();
  }

  test::HttpReply api(const std::string& target, const std::string& body, test::HttpOptions o = {}) {
    return test::Post(station_.apiPorts()[0], target, body, o);
  }

  // Logging in is what starts the issuer link, as the first test checks. Accept-Separator sets the
  // decimal mark of later card money: "." gives "12.345", "," gives "12,345".
  void login(const std::string& separator = ".") {
    const std::string body = R"({"app_id":"front","time":"1","nonce_str":"n","sign":")" +
                             test::Sign("front", "1", "n") + R"(","account":"admin","password":"plunk"})";
    test::HttpOptions o;
    o.headers = {{"Accept-Language", "US"}, {"Accept-Separator", separator}};
    ASSERT_EQ(api("/webapi/v1/user/log_in", body, o).body, R"({"code":1000,"data":"","msg":"SUCCESS"})");
  }

  // The card socket after the issuer link has agreed its key.
  std::unique_ptr<test::WsClient> cardSocket() {
    // EXPECT rather than ASSERT, since an ASSERT cannot be used in a function that returns a
    // value; a failed connection still returns the client, and its reads then fail.
    auto ws = std::make_unique<test::WsClient>(station_.apiPorts()[0]);
    EXPECT_TRUE(ws->connected()) << ws->error();
    ws->Register("card");
    return ws;
  }

  // True once the issuer has seen at least one 0x50 frame and three 0x3E frames within 30 seconds;
  // the first test shows the 0x50 frame as the 262-byte key, sent after a 0x3E and a 0x63 frame.
  bool linked() {
    return test::WaitFor([this] { return issuer_.Count(0x50) >= 1 && issuer_.Count(0x3E) >= 3; }, 30s);
  }

  test::Station station_;
  // Both simulators are declared after station_ because they are built from its ports file, and
  // members are constructed in declaration order.
  sim::BoxSim box_{station_.portsFile()};  // listed first: the box link stops at it
  sim::CardIssuerSim issuer_{station_.portsFile()};
};

// User 12345 matches the configured user, balance 12345 shows as "12.345" at precision 3, and pw
// 654321 must never reach the logs; the holder info holds <, & and > to check escaping.
sim::IcCard exampleCard() {
  sim::IcCard c;
  c.balance = 12345;
  c.user = 12345;
  c.number = 7;
  c.pin = 0x15;
  c.pw = 654321;
  c.precision = 3;
  c.plate = "ABC123";
  c.holder = "Li Lei";
  c.holderInfo = "Fleet <A&B>";
  return c;
}

std::string cardMessage(const std::string& money, int precision, const std::string& msg) {
  return R"({"code":"1000","data":{"card_id":"12345678","card_money":")" + money +
         R"(","card_user":"12345","card_user_pre":"","card_num":7,"card_status":1,"card_type":1,"card_pw_en":1,)"
         R"("card_pw_num":5,"card_modify_num":0,"card_pw":"654321","card_level":0,"card_price":"",)"
         R"("card_license_plate":"ABC123","card_holder":"Li Lei","card_holder_info":"Fleet \u003cA\u0026B\u003e",)"
         R"("card_selling_unit":"","card_unit_info":"","card_team_id":0,"card_team_name":"","card_team_info":"",)"
         R"("card_precision":)" + std::to_string(precision) + R"(},"msg":")" + msg + R"("})";
}

constexpr const char* kNoCard = R"({"code":"1000","data":"","msg":"No card"})";

TEST_F(CardIssuerE2E, SearchesOnlyAfterLoginThenVersionKeyAndScrambledForwards) {
  // Nothing of the issuer link before the login (the box link may probe every port while it looks for the box).
  EXPECT_TRUE(issuer_.Frames().empty());
  // Raw() holds every byte the issuer received, so counting 0x67, the first byte of each frame
  // compared from Frames(), also catches bytes that never made a whole frame.
  Bytes raw = issuer_.Raw();
  EXPECT_EQ(std::count(raw.begin(), raw.end(), 0x67), 0) << "issuer bytes before the login";
  auto loggedIn = sim::Clock::now();
  login();
  ASSERT_TRUE(test::WaitFor([this] { return !issuer_.Frames().empty(); }, 20s)) << station_.err();
  auto frames = issuer_.Frames();
  // The clock is read just before login(), so the 3-second bound covers the login request too.
  EXPECT_LT(frames[0].at - loggedIn, 3s);
  EXPECT_EQ(frames[0].bytes, (Bytes{0x67, 0x3E, 0x00, 0x00, 0x00, 0x00, 0x21, 0xC9}));
  ASSERT_TRUE(linked()) << station_.err();
  frames = issuer_.Frames();
  ASSERT_GE(frames.size(), 3u);
  EXPECT_EQ(frames[1].bytes, (Bytes{0x67, 0x63, 0x00, 0x00, 0x30, 0x39, 0x18, 0x16}));
  // 262 bytes are a 4-byte head, a 256-byte body and 2 trailing bytes, which the WithCrc check
  // below shows are what WithCrc appends to the rest.
  const Bytes& key = frames[2].bytes;
  ASSERT_EQ(key.size(), 262u);
  EXPECT_EQ(Bytes(key.begin(), key.begin() + 4), (Bytes{0x67, 0x50, 0x10, 0x00}));
  EXPECT_EQ(std::count(key.begin() + 4, key.end() - 2, 0xFF), 0);
  EXPECT_EQ(sim::WithCrc(Bytes(key.begin(), key.end() - 2)), key);
  EXPECT_EQ(issuer_.userAsked(), 12345u);

  issuer_.Insert(exampleCard());  // the next heartbeat reply asks for a read
  ASSERT_TRUE(test::WaitFor([this] { return !issuer_.Commands().empty(); })) << station_.err();
  EXPECT_EQ(issuer_.Commands()[0], (Bytes{0x00, 0x67, 0x3C, 0x00, 0x00, 0x00, 0x18, 0x58, 0x03}));
  std::size_t forwards = 0;
  // Counts frames whose second byte is 0x51, the forwards of the test name; at least one must have
  // been sent.
  for (const auto& f : issuer_.Frames()) forwards += f.bytes[1] == 0x51;
  EXPECT_GE(forwards, 1u);

  // Neither the key nor the PIN is written anywhere.
  std::string keyHex;
  // Bytes 4 to 19, the first 16 of the key body, in uppercase hex, are searched for in err.log,
  // stdout and stderr, as is the card password.
  for (int i = 4; i < 20; ++i) keyHex += fmt::format("{:02X}", key[i]);
  std::string all = test::ReadFile(station_.file("err.log")) + station_.out() + station_.err();
  EXPECT_EQ(all.find(keyHex), std::string::npos);
  EXPECT_EQ(all.find("654321"), std::string::npos);
}

TEST_F(CardIssuerE2E, CardSocketMessages) {
  login();
  ASSERT_TRUE(linked()) << station_.err();
  auto ws = cardSocket();
  // The card's message, then "No card" once it is taken out.
  auto showThenRemove = [this, &ws](const sim::IcCard& card, const std::string& message) {
    // value_or("none") turns a missing socket message into a failed comparison instead of an
    // exception.
    issuer_.Insert(card);
    EXPECT_EQ(ws->Read().value_or("none"), message);
    issuer_.Remove();
    EXPECT_EQ(ws->Read().value_or("none"), kNoCard);
  };
  showThenRemove(exampleCard(), cardMessage("12.345", 3, "Init card"));
  auto hundredths = exampleCard();
  hundredths.precision = 2;
  // At precision 2 the same raw balance 12345 means 123.45, still shown with three decimals as
  // "123.450".
  showThenRemove(hundredths, cardMessage("123.450", 2, "Init card"));
  // A second login with "," changes the separator of the messages that follow on the socket
  // already open.
  login(",");
  showThenRemove(exampleCard(), cardMessage("12,345", 3, "Init card"));
  auto stranger = exampleCard();
  stranger.user = 999;
  // User 999 differs from the configured 12345, so the card is refused with "1001"; its removal
  // still sends kNoCard.
  showThenRemove(stranger, R"({"code":"1001","data":"Card User Err","msg":"card_user err"})");

  auto c125 = exampleCard();
  // Status 4 is the state the message calls C125; no removal follows this case.
  c125.status = 4;
  issuer_.Insert(c125);
  EXPECT_EQ(ws->Read().value_or("none"),
            R"({"code":"1001","data":"","msg":"The card status is C125. The previous refueling charge was not )"
            R"(processed. Please reinsert the card into the last machine used for refueling to complete the )"
            R"(deduction."})");
}

TEST_F(CardIssuerE2E, RecordsOfTheCard) {
  login();
  ASSERT_TRUE(linked()) << station_.err();
  EXPECT_EQ(api("/webapi/v1/card/consumption_record", "{}").body,
            R"({"code":1001,"data":"","msg":"Detected no IC card inserted, please insert IC card and try again"})")
      << "no card yet";
  auto card = exampleCard();
  // Board timestamps: Unix seconds plus the 8 hours of Asia/Shanghai.
  const std::uint32_t t1 = 1719740702u + 28800u;  // 2024-06-30 17:45:02 local
  // Amounts 5000, 2500 and 0: the reply lists only the first two, as "5.000" and "2.500" at
  // precision 3, so count is 2; the second is one minute after the first.
  card.records = {{5000, 1, 1, 0, t1}, {2500, 5, 2, 4242, t1 + 60}, {0, 5, 2, 0, t1 + 120}};
  auto ws = cardSocket();
  issuer_.Insert(card);
  ASSERT_TRUE(ws->Read().has_value());
  auto r = api("/webapi/v1/card/consumption_record", "{}");
  EXPECT_EQ(r.body, R"({"code":1000,"count":2,"data":[)"
                    R"({"money":"5.000","terminal":"Card sender","time":"2024-06-30 17:45:02","type":"Top up"},)"
                    R"({"money":"2.500","terminal":"Card reader","time":"2024-06-30 17:46:02","type":"Consumption"}],)"
                    R"("msg":"SUCCESS"})");
  // Records are read as they are, without scrambling: four indexes, the fourth empty.
  EXPECT_EQ(issuer_.Count(0x45), 4u);
  for (const auto& f : issuer_.Frames())
    if (f.bytes[1] == 0x45) {
      EXPECT_EQ(Bytes(f.bytes.begin(), f.bytes.begin() + 4), (Bytes{0x67, 0x45, 0x00, 0x00}));
    }
}

TEST_F(CardIssuerE2E, ReaderPulledOutAndPutBack) {
  login();
  ASSERT_TRUE(linked()) << station_.err();
  auto ws = cardSocket();
  issuer_.Insert(exampleCard());
  ASSERT_TRUE(ws->Read().has_value());
  auto pulled = sim::Clock::now();
  // With a card inside, unplugging must bring kNoCard within the 10-second read; the time taken is
  // only printed, not checked.
  issuer_.Unplug();
  EXPECT_EQ(ws->Read(10s).value_or("none"), kNoCard);
  std::cout << "No card after " << std::chrono::duration_cast<std::chrono::milliseconds>(sim::Clock::now() - pulled).count()
            << " ms\n";
  // Clearing the log makes Count(0x3E) count only frames sent after the reader is back.
  issuer_.ClearLog();
  auto back = sim::Clock::now();
  issuer_.Plug();
  ASSERT_TRUE(test::WaitFor([this] { return issuer_.Count(0x3E) >= 1; }, 20s)) << station_.err();
  std::cout << "probe after " << std::chrono::duration_cast<std::chrono::milliseconds>(sim::Clock::now() - back).count()
            << " ms\n";
  // The card is read again on the new line.
  EXPECT_EQ(ws->Read().value_or("none"), cardMessage("12.345", 3, "Init card"));
}

}  // namespace
}  // namespace veltora
