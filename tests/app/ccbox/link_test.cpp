// The box link in this process against the simulated box on a
// pseudo-terminal, watched through its bus topics and the box's frame log.
//
// The link's tasks run for the life of the process, so every test needs a
// process of its own; ctest runs each test that way. main ends the process
// without tearing down the statics the tasks still use.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "app/ccbox/ccbox.h"
#include "dataAccess/eventbus/eventbus.h"
#include "harness/harness.h"
#include "platform/serial.h"
#include "sim/box_sim.h"
#include "util/log/log.h"

namespace veltora::ccbox {
namespace {

using namespace std::chrono_literals;
using sim::BoxSim;
using sim::Bytes;
using sim::WithCrc;

const Bytes kProbe = {0x66, 0x10, 0x00, 0xCE, 0x00, 0x01, 0x02, 0x00, 0x00, 0x38, 0x4C};
const Bytes kVersion = {0x66, 0x30, 0x00, 0x00, 0x00, 0x00, 0x49, 0xD9};

// Everything the link publishes, in order of arrival per topic.
class Recorder {
 public:
  void text(const std::string& topic, const std::string& value) {
    std::lock_guard<std::mutex> g(lock_);
    texts_.push_back({topic, value});
  }
  void frame(const eventbus::Buffer& b) {
    std::lock_guard<std::mutex> g(lock_);
    frames_.push_back(*b);
  }
  std::vector<std::string> of(const std::string& topic) const {
    std::lock_guard<std::mutex> g(lock_);
    std::vector<std::string> out;
    for (const auto& [t, v] : texts_)
      if (t == topic) out.push_back(v);
    return out;
  }
  std::size_t count(const std::string& topic, const std::string& value) const {
    auto v = of(topic);
    return static_cast<std::size_t>(std::count(v.begin(), v.end(), value));
  }
  std::vector<Bytes> frames() const {
    std::lock_guard<std::mutex> g(lock_);
    return frames_;
  }

 private:
  mutable std::mutex lock_;
  std::vector<std::pair<std::string, std::string>> texts_;
  std::vector<Bytes> frames_;
};

Recorder& rec() {
  static Recorder* r = new Recorder;
  return *r;
}

void onGunStatus(const std::string& v) { rec().text("box.gun.status", v); }
void onMonitor(const std::string& v) { rec().text("box.monitor.status", v); }
void onBoxConfig(const std::string& v) { rec().text("init.box.config", v); }
void onImportConfig(const std::string& v) { rec().text("init.import.config", v); }
void onGunInfo(const eventbus::Buffer& b) { rec().frame(b); }

class Link : public ::testing::Test {
 protected:
  void SetUp() override {
    static bool started = false;
    if (started) GTEST_SKIP() << "the link runs once per process; ctest gives each test its own";
    started = true;
    setenv("VELTORA_PORTS_FILE", ports_.c_str(), 1);
    test::WriteFile(ports_, "");
    log::detail::SetErrorFile(dir_.path() + "/err.log");
    eventbus::Init();
    eventbus::NotificationBusSubscribe(eventbus::BoxGunStatus, onGunStatus);
    eventbus::NotificationBusSubscribe(eventbus::BoxMonitorStatus, onMonitor);
    eventbus::ConfigBusSubscribe(eventbus::InitBoxConfig, onBoxConfig);
    eventbus::ConfigBusSubscribe(eventbus::InitImportConfig, onImportConfig);
    eventbus::StreamBusSubscribe(eventbus::BoxGunInfo, onGunInfo);
    ccbox::Init();
    ccbox::Run();
  }

  bool ready(std::size_t times = 1, std::chrono::milliseconds deadline = 20s) {
    return test::WaitFor([times] { return rec().count("box.gun.status", "ready") >= times; }, deadline);
  }
  static void command(const Bytes& frame) { eventbus::CommandBusPublish(eventbus::GunBoxCommand, eventbus::MakeBuffer(frame)); }
  static std::string importConfig(const std::string& port) { return R"({"type":"ccUart","value":")" + port + R"("})"; }

  test::TempDir dir_;
  std::string ports_ = dir_.path() + "/ports.txt";
};

TEST_F(Link, ProbesRawReadsTheVersionAndIsReady) {
  BoxSim box(ports_);
  box.SetVersion(300);
  ASSERT_TRUE(ready());
  Bytes raw = box.Raw();
  ASSERT_GE(raw.size(), kProbe.size() + kVersion.size());
  EXPECT_EQ(Bytes(raw.begin(), raw.begin() + 11), kProbe);  // the first bytes on the line
  EXPECT_EQ(Bytes(raw.begin() + 11, raw.begin() + 19), kVersion);
  EXPECT_EQ(rec().of("box.gun.status"), (std::vector<std::string>{"init", "ready"}));
  EXPECT_EQ(rec().of("init.box.config"), (std::vector<std::string>{"", "300"}));
  EXPECT_EQ(rec().of("init.import.config"), std::vector<std::string>{importConfig(box.path())});
  EXPECT_TRUE(rec().of("box.monitor.status").empty());
}

TEST_F(Link, WithoutAVersionAnswerClosesThePortAndSearchesAgain) {
  BoxSim box(ports_);
  box.SetSilent(0x30, true);
  ASSERT_TRUE(test::WaitFor([&] { return box.Count(0x66, 0x10) >= 2; }));
  EXPECT_GE(rec().count("box.monitor.status", "NoGun"), 1u);
  EXPECT_GE(rec().count("box.gun.status", "init"), 2u);
  EXPECT_EQ(rec().count("box.gun.status", "ready"), 0u);
  EXPECT_GE(GetCounters().timeouts, 1u);

  box.SetSilent(0x30, false);  // the box comes round: the next search finds it
  ASSERT_TRUE(ready());
  EXPECT_EQ(rec().of("init.box.config").back(), "300");
}

TEST_F(Link, PacesFramesAndLosesNoneWhenTheQueueIsFull) {
  BoxSim box(ports_);
  box.Edit(3, [](sim::Gun& g) { g.present = true; g.price = 7000; });
  ASSERT_TRUE(ready());
  const Bytes read = WithCrc({0x03, 0x04, 0x00, 0x08, 0x00, 0x01});
  for (int i = 0; i < 12; ++i) command(read);  // more than the queue holds
  ASSERT_TRUE(test::WaitFor([&] { return box.Count(3, 0x04) == 12 && rec().frames().size() == 12; }));
  // The box stamps a frame when its thread reads it, which under a loaded
  // sanitizer run lags the write by up to some 60 ms: one gap may shrink by
  // that much, the span of all of them by no more. Frames written back to back
  // arrive a few ms apart whatever the lag.
  auto frames = box.Frames();  // the probe, then what the sender wrote
  for (std::size_t i = 2; i < frames.size(); ++i) EXPECT_GE(frames[i].at - frames[i - 1].at, 20ms) << "frame " << i;
  EXPECT_GE(frames.back().at - frames[1].at, (frames.size() - 3) * 100ms);
  EXPECT_EQ(rec().frames()[0], WithCrc({0x03, 0x04, 0x00, 0x08, 0x04, 0x00, 0x00, 0x1B, 0x58}));
}

TEST_F(Link, IdleReadyLinkSendsOnlyTheHeartbeatEveryFiveSeconds) {
  BoxSim box(ports_);
  ASSERT_TRUE(ready());
  ASSERT_TRUE(test::WaitFor([&] { return box.Count(0x66, 0x30) >= 3; }, 20s));
  auto frames = box.Frames();
  ASSERT_GE(frames.size(), 4u);
  EXPECT_EQ(frames[0].bytes, kProbe);
  for (std::size_t i = 1; i < frames.size(); ++i) EXPECT_EQ(frames[i].bytes, kVersion) << i;
  for (std::size_t i = 2; i < frames.size(); ++i) {
    auto gap = frames[i].at - frames[i - 1].at;
    EXPECT_GE(gap, 4800ms) << i;
    EXPECT_LE(gap, 7s) << i;
  }
  EXPECT_EQ(GetCounters().timeouts, 0u);
  EXPECT_EQ(rec().count("box.gun.status", "ready"), 1u);  // heartbeats announce nothing
}

TEST_F(Link, UnpluggedBoxIsReportedAndFoundAgainOnANewPort) {
  BoxSim box(ports_);
  ASSERT_TRUE(ready());
  box.SendRaw({'Z', 'm'});  // half a piece left pending on the old port
  auto unplugged = std::chrono::steady_clock::now();
  box.Unplug();
  ASSERT_TRUE(test::WaitFor([] { return rec().count("box.gun.status", "uartErr") == 1; }, 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - unplugged, 2s);
  EXPECT_GE(rec().count("box.monitor.status", "NoGun"), 1u);
  // Published by the same task just after "uartErr".
  EXPECT_TRUE(test::WaitFor([] { return rec().count("init.import.config", importConfig("")) == 1; }, 5s));
  EXPECT_EQ(GetCounters().reconnects, 1u);

  // The new pseudo-terminal may have another name, and a list of the same
  // length is not looked at again: another entry makes the change certain.
  test::WriteFile(ports_, "/nonexistent/ttyUSB9\n");
  box.Plug();
  ASSERT_TRUE(ready(2));
  EXPECT_EQ(rec().of("init.import.config").back(), importConfig(box.path()));
  EXPECT_EQ(box.Count(0x66, 0x10), 2u);  // nothing of the old port spoilt the new version answer
}

TEST_F(Link, FramingFaultsCostAtMostTheFaultyPiece) {
  BoxSim box(ports_);
  box.Edit(3, [](sim::Gun& g) { g.present = true; g.price = 7000; });
  ASSERT_TRUE(ready());
  const Bytes request = WithCrc({0x03, 0x04, 0x00, 0x08, 0x00, 0x01});
  const Bytes reply = WithCrc({0x03, 0x04, 0x00, 0x08, 0x04, 0x00, 0x00, 0x1B, 0x58});
  const Bytes other = WithCrc({0x03, 0x11, 0x00, 0x08, 0x00, 0x01});
  struct Case {
    const char* name;
    std::function<void()> fault;
    int requests;
    std::size_t published;  // replies that reach "box.gun.info"
  } cases[] = {
      {"split over two writes", [&] { box.SplitNext(40ms); }, 1, 1},
      {"leading noise", [&] { box.NoiseBeforeNext({0xFF, 0x00, 0x99, 0x66}); }, 1, 1},
      {"bad CRC", [&] { box.CorruptNextCrc(); }, 1, 0},
      {"two frames in one piece", [&] { box.AppendInNextPiece(other); }, 1, 1},
      {"two pieces in one write", [&] { box.MergeNext(2); }, 2, 2},
  };
  for (const auto& c : cases) {
    std::size_t before = rec().frames().size();
    auto counters = GetCounters();
    c.fault();
    for (int i = 0; i < c.requests; ++i) command(request);
    // A clean request after each case: its reply shows the link still reads.
    command(request);
    ASSERT_TRUE(test::WaitFor([&] { return rec().frames().size() == before + c.published + 1; }, 10s)) << c.name;
    auto frames = rec().frames();
    for (std::size_t i = before; i < frames.size(); ++i) EXPECT_EQ(frames[i], reply) << c.name;
    if (c.published == 0) {
      EXPECT_EQ(GetCounters().crcErrors, counters.crcErrors + 1) << c.name;
    }
  }

  box.SendOverlong(5000);  // no zero byte for more than 4096 bytes
  ASSERT_TRUE(test::WaitFor([] { return GetCounters().overflows >= 1; }, 10s));
  std::size_t before = rec().frames().size();
  command(request);
  EXPECT_TRUE(test::WaitFor([&] { return rec().frames().size() == before + 1; }, 10s));
  EXPECT_EQ(rec().count("box.gun.status", "uartErr"), 0u);
}

TEST_F(Link, BoxFramesAreReadByTheLinkItself) {
  BoxSim box(ports_);
  ASSERT_TRUE(ready());
  box.SendEmptyStatusList();
  ASSERT_TRUE(test::WaitFor([] { return rec().count("box.gun.status", "allOffline") == 1; }, 10s));
  EXPECT_EQ(rec().count("box.monitor.status", "NoGun"), 1u);
  box.SendFrame({0x66, 0x80, 0x77});  // an exception: logged only
  box.SendFrame({0x66, 0x10, 0xCE});  // a late probe answer: ignored
  box.Edit(32, [](sim::Gun& g) { g.present = true; g.bus = 1; });
  box.SendStatusList();
  ASSERT_TRUE(test::WaitFor([] { return rec().frames().size() == 1; }, 10s));
  EXPECT_EQ(rec().frames()[0], box.StatusList());
  EXPECT_EQ(rec().frames()[0].size(), 14u);
  // The version answers, the empty list, the exception, the probe answer, the list.
  EXPECT_EQ(GetCounters().framesReceived, box.Count(0x66, 0x30) + 4);
}

TEST_F(Link, ExitClosesThePortAndSendsNothingMore) {
  BoxSim box(ports_);
  ASSERT_TRUE(ready());
  eventbus::NotificationBusPublish(eventbus::ViewAllExit, "exit");
  std::string err;
  auto mine = platform::SerialPort::Open(box.path(), 921600, err);  // free again
  ASSERT_TRUE(mine) << err;
  std::size_t versions = box.Count(0x66, 0x30);
  // The next heartbeat is queued, finds no port and goes unanswered.
  ASSERT_TRUE(test::WaitFor([] { return GetCounters().timeouts >= 1; }, 15s));
  EXPECT_EQ(box.Count(0x66, 0x30), versions);
  EXPECT_EQ(rec().count("box.gun.status", "uartErr"), 0u);  // a closed port is no failure
}

}  // namespace
}  // namespace veltora::ccbox

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  std::fflush(nullptr);
  std::_Exit(rc);
}
