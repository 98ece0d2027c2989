// The API side's card state in process: the card feed's handlers fed through
// the real buses with a stand-in "card" socket, the card results that end a
// card wait, and the record reply.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "app/view/cardList.h"
#include "app/view/cardSession.h"
#include "app/view/hub.h"
#include "app/view/user.h"
#include "app/view/wait.h"
#include "dataAccess/eventbus/eventbus.h"
#include "dataAccess/language/language.h"
#include "harness/harness.h"
#include "helpers.h"
#include "store.h"

namespace veltora::view {
namespace {

using namespace std::chrono_literals;

using Conn = RecordingConn;

// What the API side publishes on "view.card.operate".
std::mutex opsMu;
// Each text published on "view.card.operate", in order, guarded by opsMu. Tests clear it before a
// new operation so that published() sees only that operation.
std::vector<std::string> ops;

// A "With card" report with the given money text. Its id 0A0B0C0D, number 4 and holder Wang are
// what the checks below expect to be kept.
std::string cardReport(const std::string& money) {
  return R"({"code":"1000","data":{"card_id":"0A0B0C0D","card_money":")" + money +
         R"(","card_num":4,"card_holder":"Wang"},"msg":"With card"})";
}

class CardState : public ::testing::Test {
 protected:
  void SetUp() override {
    // The static initialiser runs once per process, so the bus subscription is made only once and
    // each published operation is recorded a single time.
    static bool once = [] {
      eventbus::Init();
      cardEventBusInit();
      eventbus::UserActionBusSubscribe(eventbus::ViewCardOperate, [](const std::string& t) {
        std::lock_guard<std::mutex> g(opsMu);
        ops.push_back(t);
      });
      return true;
    }();
    (void)once;
    // Messages are compared in English. Every test starts with no sockets, empty card info and all
    // three card flags false.
    language::Init("English");
    // A card report looks up the card's open operations in the ledger.
    OpenTempStore(dir_.path());
    ForgetAllSockets();
    SetCardInfo({});
    isCardOnline = false;
    isNoCardFlag = false;
    isCardDoingCharge = false;
    std::lock_guard<std::mutex> g(opsMu);
    ops.clear();
  }
  void TearDown() override {
    ForgetAllSockets();
    CloseTempStore();
  }

  std::shared_ptr<Conn> registerCard() {
    auto conn = std::make_shared<Conn>();
    // Sending "card" on a connection registers it as the card socket that the feed's handlers
    // write to.
    parseSocketMessage(conn, "card");
    return conn;
  }
  // Status words and results go on the notification bus and reports on the user action bus, the
  // topics the card feed listens on.
  static void status(const char* w) { eventbus::NotificationBusPublish(eventbus::CardViewStatus, w); }
  static void report(const std::string& t) { eventbus::UserActionBusPublish(eventbus::CardViewInfo, t); }
  static void result(const std::string& w) { eventbus::NotificationBusPublish(eventbus::CardViewResult, w); }
  // The published operation once it is there.
  static nlohmann::json published() {
    // Stays null if no operation is published within WaitFor's time.
    nlohmann::json j;
    test::WaitFor([&j] {
      std::lock_guard<std::mutex> g(opsMu);
      if (ops.empty()) return false;
      j = nlohmann::json::parse(ops.back());
      return true;
    });
    return j;
  }

  test::TempDir dir_;
};

TEST_F(CardState, ReportsAreForwardedAndTheCardKeptWithAPoint) {
  // With no card socket the report goes nowhere, and the money is kept as the text received, comma
  // included.
  report(cardReport("12,500"));  // no socket: kept as received
  ASSERT_TRUE(test::WaitFor([] { return isCardOnline.load(); }));
  EXPECT_EQ(CardInfo().Money, "12,500");
  EXPECT_EQ(CardInfo().Holder, "Wang");

  auto conn = registerCard();
  // With a socket the report is forwarded unchanged, while the kept money has its comma turned
  // into a point: "7,250" becomes "7.250".
  report(R"({"code":"1000","data":{"card_money":"7,250"},"msg":"With card"})");
  ASSERT_TRUE(test::WaitFor([&conn] { return conn->sent().size() == 1; }));
  EXPECT_EQ(conn->sent()[0], R"({"code":"1000","data":{"card_money":"7,250"},"msg":"With card"})");
  card::InfoDefine kept = CardInfo();
  EXPECT_EQ(kept.Money, "7.250");
  EXPECT_EQ(kept.Id, "0A0B0C0D");  // members absent from the report keep their values
  EXPECT_EQ(kept.Num, 4);

  // A report that does not decode changes nothing.
  report(R"({"code":"1000","data":{"card_num":"four"},"msg":"With card"})");
  // Neither undecodable report is forwarded. The second message sent is the one for the
  // IllegalCard status, which clears isCardOnline but keeps the card's number.
  report("not json");
  status("IllegalCard");
  ASSERT_TRUE(test::WaitFor([&conn] { return conn->sent().size() == 2; }));
  EXPECT_EQ(conn->sent()[1], R"({"code":"1001","data":"","msg":"Please position the IC card correctly"})");
  EXPECT_EQ(CardInfo().Num, 4);
  EXPECT_FALSE(isCardOnline.load());
}

// With no socket, NoCard only clears isCardOnline. The card info, the charge flag and the no-card
// flag all stay as they were.
TEST_F(CardState, NoCardForgetsTheCardOnlyWithASocket) {
  report(cardReport("1.000"));
  ASSERT_TRUE(test::WaitFor([] { return isCardOnline.load(); }));
  isCardDoingCharge = true;
  status("NoCard");
  ASSERT_TRUE(test::WaitFor([] { return !isCardOnline.load(); }));
  EXPECT_EQ(CardInfo().Num, 4);
  EXPECT_TRUE(isCardDoingCharge.load());
  EXPECT_FALSE(isNoCardFlag.load());

  auto conn = registerCard();
  // With a socket, NoCard sends "No card", resets the card info, sets isNoCardFlag and clears
  // isCardDoingCharge.
  status("NoCard");
  ASSERT_TRUE(test::WaitFor([&conn] { return conn->sent().size() == 1; }));
  EXPECT_EQ(conn->sent()[0], R"({"code":"1000","data":"","msg":"No card"})");
  EXPECT_EQ(CardInfo(), card::InfoDefine{});
  EXPECT_TRUE(isNoCardFlag.load());
  EXPECT_FALSE(isCardDoingCharge.load());
  // The map of an empty card has sorted keys, 0 for the numeric members and empty texts for the
  // rest.
  EXPECT_EQ(cardInfoCoverToMap().dump(),
            R"({"card_holder":"","card_holder_info":"","card_id":"","card_level":0,"card_license_plate":"",)"
            R"("card_modify_num":0,"card_money":"","card_num":0,"card_precision":0,"card_price":"",)"
            R"("card_pw":"","card_pw_en":0,"card_pw_num":0,"card_selling_unit":"","card_status":0,)"
            R"("card_team_id":0,"card_team_info":"","card_team_name":"","card_type":0,"card_unit_info":"",)"
            R"("card_user":"","card_user_pre":""})");

  // The delayed "No card" after an operation during which the card left.
  isCardOffline();
  // isCardOffline sends one message while isNoCardFlag is set and clears the flag. The next report
  // is therefore the third message sent.
  ASSERT_TRUE(test::WaitFor([&conn] { return conn->sent().size() == 2; }));
  EXPECT_FALSE(isNoCardFlag.load());
  isCardOffline();  // the flag is clear: nothing more
  report(cardReport("1.000"));
  ASSERT_TRUE(test::WaitFor([&conn] { return conn->sent().size() == 3; }));
  EXPECT_NE(conn->sent()[2].find("With card"), std::string::npos);

  // A closed socket is forgotten by the report forwarder.
  conn->closed = true;
  // Once the socket reports itself closed, forwarding the report drops its registration.
  report(cardReport("1.000"));
  ASSERT_TRUE(test::WaitFor([] { return Registered(SocketName::card) == nullptr; }));
}

// CardOperate publishes the operation with a fresh seq and waits up to 2000 ms. A listed word ends
// the wait only when it carries that seq.
TEST_F(CardState, AWaitTakesOnlyItsOwnAnswer) {
  std::future<std::string> waiting = std::async(std::launch::async, [] {
    return CardOperate(2000, "charge_card", 12.5, nlohmann::json::object(), {"RechargeCardOK", "UnplugCard"});
  });
  nlohmann::json op = published();
  ASSERT_TRUE(op.is_object());
  EXPECT_EQ(op["type"], "charge_card");
  EXPECT_EQ(op["value"], 12.5);
  auto seq = op["seq"].get<std::uint64_t>();
  result("RechargeCardOK " + std::to_string(seq - 1));  // late answer of an earlier wait
  result("RechargeCardOK");                             // no number: not this operation's
  result("ReadCardOK");                                 // the re-read after an operation
  result("WriteCardOK " + std::to_string(seq));         // not a word of this operation
  // None of the four results above ended the wait within 200 ms.
  EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout);
  result("RechargeCardOK " + std::to_string(seq));
  // The wait returns the word without its number.
  EXPECT_EQ(waiting.get(), "RechargeCardOK");

  {
    std::lock_guard<std::mutex> g(opsMu);
    ops.clear();
  }
  waiting = std::async(std::launch::async, [] {
    return CardOperate(2000, "charge_card", -3, nlohmann::json::object(), {"ConsumptionOK", "UnplugCard"});
  });
  EXPECT_EQ(published()["value"], -3);
  // "UnplugCard" with no number ends this wait, whereas "RechargeCardOK" with no number did not.
  result("UnplugCard");  // the card was pulled out during the operation
  EXPECT_EQ(waiting.get(), "UnplugCard");
  // Nothing that cannot be a JSON number is sent.
  EXPECT_EQ(CardOperate(100, "charge_card", std::nan(""), nlohmann::json::object(), {"RechargeCardOK"}), "");
}

// The value may also be a text, and the extra JSON object goes out with the operation.
TEST_F(CardState, ChargeRepeatCountsOnlyWithTheOperationsNumber) {
  std::future<std::string> waiting = std::async(std::launch::async, [] {
    return CardOperate(2000, "remote_charge_card", "20.000", nlohmann::json{{"time", 1717200000}},
                       {"RechargeCardOK", "chargeRepeat", "UnplugCard"});
  });
  auto seq = published()["seq"].get<std::uint64_t>();
  result("chargeRepeat");  // the issuer's word alone says nothing of this card
  result("chargeRepeat " + std::to_string(seq + 1));
  // Neither the bare "chargeRepeat" nor the one with seq + 1 ended the wait.
  EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout);
  result("chargeRepeat " + std::to_string(seq));
  EXPECT_EQ(waiting.get(), "chargeRepeat");
}

// With no card online, the record request is answered 1001 at once.
TEST_F(CardState, RecordReplyAnswersTheWaitingRequestOnce) {
  Router router;
  RegisterCardRoutes(router);
  auto route = router.Find("/webapi/v1/card/consumption_record");
  ASSERT_TRUE(route);
  Context noCard("consumption_record", "{}");
  (*route->handler)(noCard);
  EXPECT_EQ(noCard.reply().body,
            R"({"code":1001,"data":"","msg":"Detected no IC card inserted, please insert IC card and try again"})");

  auto records = [](const std::string& data, std::uint64_t seq) {
    eventbus::UserActionBusPublish(eventbus::CardViewRecord,
                                   R"({"data":)" + data + R"(,"seq":)" + std::to_string(seq) + "}");
  };
  isCardOnline = true;
  Context c("consumption_record", "{}");
  // The handler blocks until records carrying its read's seq arrive, so it runs on its own thread
  // while the test publishes them.
  std::thread request([&] { (*route->handler)(c); });
  nlohmann::json op = published();
  EXPECT_EQ(op["type"], "read_record");
  auto seq = op["seq"].get<std::uint64_t>();
  // Records for another seq are ignored. The reply carries only the matching array, with sorted
  // keys and its size as count.
  records(R"([{"money":"1.000"}])", seq - 1);  // a read that another request asked for
  records(R"([{"money":"5.000","type":"Top up","time":"2024-06-30 17:45:02","terminal":"Card sender"}])", seq);
  request.join();
  EXPECT_EQ(c.reply().body, R"({"code":1000,"count":1,"data":[{"money":"5.000","terminal":"Card sender",)"
                            R"("time":"2024-06-30 17:45:02","type":"Top up"}],"msg":"SUCCESS"})");
  // After the answer, the command state is back to "waitCmd".
  EXPECT_EQ(cardCommandState.Get(), "waitCmd");

  {
    std::lock_guard<std::mutex> g(opsMu);
    ops.clear();
  }
  Context empty("consumption_record", "{}");
  std::thread second([&] { (*route->handler)(empty); });
  records("[]", published()["seq"].get<std::uint64_t>());
  second.join();
  EXPECT_EQ(empty.reply().body, R"({"code":1000,"count":0,"data":[],"msg":"SUCCESS"})");

  // No answer within the wait: a time-out, and records that come later write nothing.
  {
    std::lock_guard<std::mutex> g(opsMu);
    ops.clear();
  }
  // Nothing is published during this handler's wait, so it replies with a time-out. Records that
  // arrive afterwards with its seq leave that reply as it is.
  Context late("consumption_record", "{}");
  (*route->handler)(late);
  EXPECT_EQ(late.reply().body, R"({"code":1001,"data":"","msg":"Operation Timeout"})");
  records("[]", published()["seq"].get<std::uint64_t>());
  // Since the feed keeps its order, the status being handled means the records were handled first,
  // so the state check below can be trusted.
  status("IllegalCard");  // handled after the records: the feed keeps its order
  ASSERT_TRUE(test::WaitFor([] { return !isCardOnline.load(); }));
  EXPECT_EQ(cardCommandState.Get(), "timeout");
  EXPECT_EQ(late.reply().body, R"({"code":1001,"data":"","msg":"Operation Timeout"})");

  // A numeric card_id fails binding, giving status 400 and an empty body.
  Context bad("consumption_record", "{\"card_id\": 5}");
  (*route->handler)(bad);
  EXPECT_EQ(bad.reply().status, 400);
  EXPECT_EQ(bad.reply().body, "");
}

// The sale on "view.card.operate": its keys sorted, the request record in
// "value" in the order of its table.
TEST_F(CardState, ASaleCarriesTheRequestRecordInItsOrder) {
  // The sale runs with its own store, a logged-in user, precision 3 and a card whose id matches
  // the request.
  test::TempDir dir;
  OpenTempStore(dir.path());
  SetCurrentLogin({"1", "admin", "admin"});
  cardPrecision = 3;
  card::InfoDefine blank;
  blank.Id = "1A2B3C4D";
  SetCardInfo(blank);
  isCardOnline = true;
  Router router;
  RegisterCardRoutes(router);
  auto route = router.Find("/webapi/v1/card/set_info");
  ASSERT_TRUE(route);
  // The select members arrive as status then card_id and are published in sorted order.
  Context c("set_info", R"({"card_holder":"LiLei","card_pw":"123456","card_pw_en":"1","card_type":"1",)"
                        R"("card_id":"1A2B3C4D","select":{"status":"x","card_id":"y"}})");
  std::thread request([&] { (*route->handler)(c); });
  std::string text;
  ASSERT_TRUE(test::WaitFor([&text] {
    std::lock_guard<std::mutex> g(opsMu);
    if (!ops.empty()) text = ops.back();
    return !ops.empty();
  }));
  const auto seq = nlohmann::json::parse(text)["seq"].get<std::uint64_t>();
  // "NotApplied" carrying the sale's seq ends the wait with a word other than success, and the
  // reply is "Operation Err".
  result("NotApplied " + std::to_string(seq));
  request.join();
  EXPECT_EQ(c.reply().body, R"({"code":1001,"data":"","msg":"Operation Err"})");
  EXPECT_EQ(text, R"({"num":"1","seq":)" + std::to_string(seq) +
                      R"(,"timeout":1000,"type":"sell_card","value":{"time":"","card_id":"1A2B3C4D","card_type":"1",)"
                      R"("card_pw_en":"1","card_pw":"123456","card_license_plate":"","card_holder":"LiLei",)"
                      R"("card_holder_info":"","card_money":"","card_num":"","card_user":"","card_state":"",)"
                      R"("page":"","limit":"","card_precision":"","select":{"card_id":"y","status":"x"}}})");
  // Globals are restored so that later tests start with no card, precision 0 and no login.
  isCardOnline = false;
  cardPrecision = 0;
  SetCurrentLogin({});
  CloseTempStore();
}

TEST_F(CardState, ListReplyData) {
  Context none("x", "{}");
  // A nullptr argument writes data as null. When the argument is left out, data is an empty text,
  // as the next reply shows.
  CardResultApiReply(none, 1000, "SUCCESS", 0, nullptr);
  EXPECT_EQ(none.reply().body, R"({"code":1000,"count":0,"data":null,"msg":"SUCCESS"})");
  Context failed("x", "{}");
  CardResultApiReply(failed, 1001, "OperationErr", 0);
  EXPECT_EQ(failed.reply().body, R"({"code":1001,"count":0,"data":"","msg":"OperationErr"})");
}

}  // namespace
}  // namespace veltora::view
