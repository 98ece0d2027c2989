// The socket hub with stand-in connections: registration by name, what a
// registration and a loss start, sends, and the shutdown order.
#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "app/view/hub.h"
#include "app/view/user.h"
#include "helpers.h"
#include "dataAccess/eventbus/eventbus.h"
#include "harness/harness.h"
#include "util/log/log.h"

namespace veltora::view {
namespace {

class FakeConn : public SocketConn {
 public:
  explicit FakeConn(std::string tag = "", std::vector<std::string>* closeOrder = nullptr)
      : tag_(std::move(tag)), closeOrder_(closeOrder) {}
  // A stalled write keeps its promise alive in stalled_, so the returned future stays pending for
  // good. If the promise were destroyed, the future would become ready with a broken-promise error
  // instead.
  std::future<bool> Queue(std::string text) override {
    std::lock_guard<std::mutex> g(mu_);
    std::promise<bool> p;
    if (stall) {
      stalled_.push_back(std::move(p));
      return stalled_.back().get_future();
    }
    sent.push_back(std::move(text));
    p.set_value(true);
    return p.get_future();
  }
  bool Closed() const override { return closed; }
  void Close() override {
    // exchange makes a second Close a no-op, so the close order lists each connection once.
    if (closed.exchange(true)) return;
    if (closeOrder_) closeOrder_->push_back(tag_);
  }
  std::vector<std::string> sent;
  std::atomic<bool> closed{false};
  bool stall = false;  // writes never finish: a connection that does not read

 private:
  std::mutex mu_;
  std::string tag_;
  std::vector<std::string>* closeOrder_;
  std::vector<std::promise<bool>> stalled_;
};

// Each topic has one recorder for the whole process, so tests clear it instead of subscribing
// anew.
Recorder& LiquidRead() { return Recorder::Of(eventbus::ViewLiquidRead); }
Recorder& ImportControl() { return Recorder::Of(eventbus::ViewImportControl); }

class Hub : public ::testing::Test {
 protected:
  // upgradeForceExit is reset because a loss test sets it and later tests check that it stays
  // false.
  void SetUp() override {
    LiquidRead().Clear();
    ImportControl().Clear();
    ForgetAllSockets();
    upgradeForceExit = false;
  }
  void TearDown() override { ForgetAllSockets(); }
};

// Each socket name fills its own slot; "sys_upgrade" and "export" map to differently named slots.
// Only "monitor" and "liquid" publish one "initRead", and no name sends an import control message
// here.
TEST_F(Hub, EachNameRegistersAndStartsItsWork) {
  struct Case {
    const char* name;
    SocketName slot;
    int liquidReads;
    std::vector<std::string> importControl;
  } cases[] = {
      {"card", SocketName::card, 0, {}},
      {"monitor", SocketName::monitor, 1, {}},
      {"liquid", SocketName::liquid, 1, {}},
      {"import", SocketName::import, 0, {}},  // no administrator logged in: nothing is read
      {"upgrade", SocketName::upgrade, 0, {}},
      {"sys_upgrade", SocketName::sysUpgrade, 0, {}},
      {"export", SocketName::exportData, 0, {}},
      {"recover", SocketName::recover, 0, {}},
  };
  for (const auto& c : cases) {
    // Cleared per case, so each case's counts reflect only its own registration.
    LiquidRead().Clear();
    ImportControl().Clear();
    auto conn = std::make_shared<FakeConn>();
    parseSocketMessage(conn, c.name);
    EXPECT_EQ(Registered(c.slot), conn) << c.name;
    EXPECT_EQ(LiquidRead().Texts(), std::vector<std::string>(c.liquidReads, "initRead")) << c.name;
    EXPECT_EQ(ImportControl().Texts(), c.importControl) << c.name;
  }
}

TEST_F(Hub, ImportRegistrationStartsTheReadingForTheAdministratorOnly) {
  // Only the "admin" permission makes an import registration publish import_begin; "user"
  // publishes nothing.
  for (const char* permission : {"user", "admin"}) {
    SetCurrentLogin({"7", "op", permission});
    ImportControl().Clear();
    parseSocketMessage(std::make_shared<FakeConn>(), "import");
    const bool admin = std::string(permission) == "admin";
    EXPECT_EQ(ImportControl().Texts(),
              admin ? std::vector<std::string>{R"({"type":"import_begin","value":""})"} : std::vector<std::string>{})
        << permission;
  }
  // The login is emptied so other tests run with no one logged in.
  SetCurrentLogin({});
}

// Neither the shifted name nor the empty name fills any slot. Both write an error line to the
// error file, and no read is started.
TEST_F(Hub, UnknownNameRegistersNothingAndLogs) {
  test::TempDir dir("vt-hub");
  std::string errLog = dir.path() + "/err.log";
  log::detail::SetErrorFile(errLog);
  auto conn = std::make_shared<FakeConn>();
  // A one-character key shifts the name: {"n":"card"} reads as "d".
  parseSocketMessage(conn, SocketNameOfMessage(R"({"n":"card"})"));
  parseSocketMessage(conn, "");
  for (int i = 0; i < kSocketNames; ++i) EXPECT_EQ(Registered(static_cast<SocketName>(i)), nullptr);
  std::string logged = test::ReadFile(errLog);
  EXPECT_NE(logged.find("websocket.Conn name default错误！"), std::string::npos) << logged;
  EXPECT_TRUE(LiquidRead().Texts().empty());
}

// The slot keeps only the newest connection: sends go to it alone. The replaced one is neither
// sent to nor closed.
TEST_F(Hub, SecondRegistrationReplacesTheFirst) {
  auto first = std::make_shared<FakeConn>();
  auto second = std::make_shared<FakeConn>();
  parseSocketMessage(first, "card");
  parseSocketMessage(second, "card");
  EXPECT_EQ(SendText(SocketName::card, "m1"), SendStatus::sent);
  EXPECT_TRUE(first->sent.empty());
  EXPECT_EQ(second->sent, std::vector<std::string>{"m1"});
  EXPECT_FALSE(first->closed) << "the older connection stays open";
}

// Losing the connection that holds the import slot publishes import_close and closes that
// connection.
TEST_F(Hub, LossOfTheRegisteredImportStopsTheImport) {
  auto conn = std::make_shared<FakeConn>();
  parseSocketMessage(conn, "import");
  ImportControl().Clear();
  SocketLost(conn, "import");
  EXPECT_EQ(ImportControl().Texts(), std::vector<std::string>{R"({"type":"import_close","value":""})"});
  EXPECT_TRUE(conn->closed);
}

// After `fresh` takes both slots, the loss of `old` closes `old` but starts nothing: no
// import_close and no forced upgrade exit. The slot still holds `fresh`.
TEST_F(Hub, LossOfAReplacedConnectionLeavesTheNewOnesWork) {
  auto old = std::make_shared<FakeConn>();
  auto fresh = std::make_shared<FakeConn>();
  parseSocketMessage(old, "import");
  parseSocketMessage(old, "sys_upgrade");
  parseSocketMessage(fresh, "import");
  parseSocketMessage(fresh, "sys_upgrade");
  ImportControl().Clear();
  SocketLost(old, "import");
  SocketLost(old, "sys_upgrade");
  EXPECT_TRUE(ImportControl().Texts().empty());
  EXPECT_FALSE(upgradeForceExit);
  EXPECT_TRUE(old->closed);
  EXPECT_EQ(Registered(SocketName::import), fresh);

  // Only the loss of the registered sys_upgrade connection sets upgradeForceExit. That loss names
  // sys_upgrade alone, so no import message is published.
  SocketLost(fresh, "sys_upgrade");
  EXPECT_TRUE(upgradeForceExit);
  EXPECT_TRUE(ImportControl().Texts().empty()) << "only the last name's effects run";
}

// Status sequence: noSocket before registration, sent while open, closed after Close, and nothing
// is queued on a closed connection.
TEST_F(Hub, SendsReportWhatHappened) {
  EXPECT_EQ(SendText(SocketName::exportData, "x"), SendStatus::noSocket);
  auto conn = std::make_shared<FakeConn>();
  parseSocketMessage(conn, "export");
  nlohmann::json map = {{"msg", "a<b"}, {"code", "1000"}, {"data", {{"percentage", "37.50"}}}};
  EXPECT_EQ(webSocketPackAndSend(map, SocketName::exportData), SendStatus::sent);
  EXPECT_EQ(conn->sent, std::vector<std::string>{R"({"code":"1000","data":{"percentage":"37.50"},"msg":"a\u003cb"})"});

  conn->Close();
  EXPECT_EQ(SendText(SocketName::exportData, "y"), SendStatus::closed);
  EXPECT_EQ(conn->sent.size(), 1u);
  // ForgetClosed empties the slot once its connection is closed.
  ForgetClosed(SocketName::exportData);
  EXPECT_EQ(Registered(SocketName::exportData), nullptr);
}

// ForgetClosed leaves the slot alone when it holds an open connection, even though an older closed
// one was registered there first.
TEST_F(Hub, ForgetClosedKeepsAnOpenReplacement) {
  auto old = std::make_shared<FakeConn>();
  auto fresh = std::make_shared<FakeConn>();
  parseSocketMessage(old, "liquid");
  old->Close();
  parseSocketMessage(fresh, "liquid");
  ForgetClosed(SocketName::liquid);
  EXPECT_EQ(Registered(SocketName::liquid), fresh);
}

// A write that never finishes makes the send fail and closes the connection, so the following send
// reports closed without queuing.
TEST_F(Hub, SendToAConnectionThatDoesNotReadFailsAndClosesIt) {
  auto conn = std::make_shared<FakeConn>();
  conn->stall = true;
  parseSocketMessage(conn, "monitor");
  EXPECT_EQ(SendText(SocketName::monitor, "report"), SendStatus::failed);
  EXPECT_TRUE(conn->closed);
  EXPECT_EQ(SendText(SocketName::monitor, "next"), SendStatus::closed);
}

// Connections are registered in the reverse of the shutdown order. CloseAllSockets closes them in
// its own fixed order, whatever the registration order was.
TEST_F(Hub, ShutdownClosesInItsOrder) {
  std::vector<std::string> order;
  const char* names[] = {"recover", "export", "sys_upgrade", "import", "liquid", "upgrade", "monitor", "card"};
  std::vector<std::shared_ptr<FakeConn>> conns;
  for (const char* n : names) {
    conns.push_back(std::make_shared<FakeConn>(n, &order));
    parseSocketMessage(conns.back(), n);
  }
  CloseAllSockets();
  EXPECT_EQ(order, (std::vector<std::string>{"card", "monitor", "upgrade", "liquid", "import", "sys_upgrade", "export", "recover"}));
}

}  // namespace
}  // namespace veltora::view
