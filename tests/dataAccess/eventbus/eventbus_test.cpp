/*
 * Tests a set of synchronous publish/subscribe buses, one per kind of payload: Notification,
 * Config and UserAction carry strings, while Stream and Command carry Buffers. A publish calls
 * every handler of the topic in subscription order and returns only after they have run. Publishes
 * on one bus are serialized. A handler may publish on another bus, but a publish on its own bus is
 * dropped and logged. A throwing handler is logged and skipped. Each test sends the error log to a
 * fresh temporary file, so the file's presence or text shows what the bus logged.
 */
#include "dataAccess/eventbus/eventbus.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "harness/harness.h"
#include "util/log/log.h"

namespace veltora::eventbus {
namespace {

class Bus : public ::testing::Test {
 protected:
  test::TempDir dir;
  // dir is declared before errLog, so dir.path() is already valid when errLog is initialized.
  std::string errLog = dir.path() + "/err.log";
  // Redirects error logging before each test so that a missing err.log proves nothing was logged.
  void SetUp() override { log::detail::SetErrorFile(errLog); }
};

TEST_F(Bus, HandlersRunInSubscriptionOrderBeforePublishReturns) {
  std::vector<std::string> seen;
  NotificationTopic t{"test.order"};
  NotificationBusSubscribe(t, [&seen](const std::string& s) { seen.push_back("first:" + s); });
  NotificationBusSubscribe(t, [&seen](const std::string& s) { seen.push_back("second:" + s); });
  // No waiting is needed: both handlers have run by the time the publish returns.
  NotificationBusPublish(t, "exit");
  EXPECT_EQ(seen, (std::vector<std::string>{"first:exit", "second:exit"}));
}

TEST_F(Bus, TopicWithoutHandlerIsDropped) {
  NotificationBusPublish({"test.nobody"}, "x");
  StreamBusPublish({"test.nobody"}, MakeBuffer({1, 2}));
  // Dropping is silent, so not even an empty error file is created.
  EXPECT_FALSE(test::FileExists(errLog));
}

TEST_F(Bus, AbsentBufferCallsNoHandler) {
  int calls = 0;
  StreamTopic s{"test.null.stream"};
  CommandTopic c{"test.null.command"};
  StreamBusSubscribe(s, [&calls](const Buffer&) { ++calls; });
  CommandBusSubscribe(c, [&calls](const Buffer&) { ++calls; });
  StreamBusPublish(s, nullptr);
  CommandBusPublish(c, nullptr);
  EXPECT_EQ(calls, 0);
  // After the two null publishes left calls at 0, a real buffer raises it to 1, showing the
  // subscription itself works.
  StreamBusPublish(s, MakeBuffer({7}));
  EXPECT_EQ(calls, 1);
}

TEST_F(Bus, HandlerReceivesThePublishersBuffer) {
  Buffer got;
  CommandTopic c{"test.ref"};
  CommandBusSubscribe(c, [&got](const Buffer& b) { got = b; });
  Buffer sent = MakeBuffer({0x01, 0x04});
  CommandBusPublish(c, sent);
  // Comparing get() rather than contents shows the handler is given the publisher's own buffer
  // object.
  EXPECT_EQ(got.get(), sent.get());
}

TEST_F(Bus, PublishesOnOneBusDoNotInterleave) {
  UserActionTopic t{"test.serial"};
  std::mutex m;
  std::vector<std::string> trace;
  // Handlers run on both publisher threads, so appends to trace need the mutex.
  auto record = [&trace, &m](const std::string& what) {
    std::lock_guard<std::mutex> g(m);
    trace.push_back(what);
  };
  UserActionBusSubscribe(t, [&record](const std::string& s) { record("a" + s); });
  UserActionBusSubscribe(t, [&record](const std::string& s) { record("b" + s); });
  auto pub = [&t](const char* who) {
    for (int i = 0; i < 500; ++i) UserActionBusPublish(t, who);
  };
  std::thread x(pub, "X"), y(pub, "Y");
  x.join();
  y.join();
  // 2 threads × 500 publishes × 2 handlers = 2000 entries.
  ASSERT_EQ(trace.size(), 2000u);
  // Each publish must leave an adjacent pair such as "aX","bX"; overlapping publishes would give a
  // mixed pair such as "aX","aY".
  for (size_t i = 0; i < trace.size(); i += 2) {
    EXPECT_EQ(trace[i][0], 'a');
    EXPECT_EQ(trace[i + 1][0], 'b');
    EXPECT_EQ(trace[i].substr(1), trace[i + 1].substr(1)) << "publishes interleaved at " << i;
  }
}

TEST_F(Bus, HandlerMayPublishOnAnotherBus) {
  std::string got;
  NotificationTopic n{"test.cross.n"};
  ConfigTopic c{"test.cross.c"};
  ConfigBusSubscribe(c, [&got](const std::string& s) { got = s; });
  // The handler captures the topic by value and publishes on the Config bus, which is delivered
  // before the outer publish returns.
  NotificationBusSubscribe(n, [c](const std::string& s) { ConfigBusPublish(c, s + "!"); });
  NotificationBusPublish(n, "hop");
  EXPECT_EQ(got, "hop!");
}

TEST_F(Bus, SameBusPublishFromHandlerIsDroppedAndLogged) {
  int inner = 0;
  NotificationTopic outer{"test.same.outer"}, nested{"test.same.inner"};
  NotificationBusSubscribe(nested, [&inner](const std::string&) { ++inner; });
  // The nested topic differs but the bus is the same, so the publish is refused: inner stays 0 and
  // the log names the refused topic.
  NotificationBusSubscribe(outer, [nested](const std::string&) { NotificationBusPublish(nested, "x"); });
  NotificationBusPublish(outer, "go");  // would hang without the guard
  EXPECT_EQ(inner, 0);
  EXPECT_NE(test::ReadFile(errLog).find("test.same.inner"), std::string::npos);
  NotificationBusPublish(nested, "later");  // the guard is released afterwards
  EXPECT_EQ(inner, 1);
}

TEST_F(Bus, ThrowingHandlerDoesNotStopTheOthers) {
  std::vector<std::string> seen;
  NotificationTopic t{"test.throw"};
  // The exception's message reaches the error log, and the second handler still gets the value.
  NotificationBusSubscribe(t, [](const std::string&) { throw std::runtime_error("boom"); });
  NotificationBusSubscribe(t, [&seen](const std::string& s) { seen.push_back(s); });
  NotificationBusPublish(t, "exit");
  EXPECT_EQ(seen, std::vector<std::string>{"exit"});
  EXPECT_NE(test::ReadFile(errLog).find("boom"), std::string::npos);
  NotificationBusPublish(t, "again");  // the bus is usable afterwards
  EXPECT_EQ(seen.size(), 2u);
}

TEST_F(Bus, SubscribingWhileAnotherThreadPublishesIsSafe) {
  NotificationTopic t{"test.grow"};
  std::atomic<int> calls{0};
  std::atomic<bool> stop{false};
  std::thread pub([&t, &stop] {
    while (!stop) NotificationBusPublish(t, "x");
  });
  // Subscriptions grow the handler list while the other thread keeps iterating it through
  // publishes.
  for (int i = 0; i < 200; ++i) NotificationBusSubscribe(t, [&calls](const std::string&) { ++calls; });
  stop = true;
  pub.join();
  // The publisher loop already counted calls while handlers were being added, so the count is
  // reset before the single check publish.
  calls = 0;
  NotificationBusPublish(t, "x");
  EXPECT_EQ(calls, 200);
}

}  // namespace
}  // namespace veltora::eventbus
