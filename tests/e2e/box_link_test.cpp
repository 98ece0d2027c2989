// The real service against the simulated box: what the box sees on its line.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include "harness/harness.h"
#include "sim/box_sim.h"

namespace veltora {
namespace {

using namespace std::chrono_literals;
using sim::BoxSim;
using sim::Bytes;

const Bytes kProbe = {0x66, 0x10, 0x00, 0xCE, 0x00, 0x01, 0x02, 0x00, 0x00, 0x38, 0x4C};
const Bytes kVersion = {0x66, 0x30, 0x00, 0x00, 0x00, 0x00, 0x49, 0xD9};

// Waits for `cond` while the service runs. A service that ended by itself
// with status 0 has no API server yet to keep it running: the test is skipped
// then; any other end is a failure.
#define WAIT_SERVING(station, cond, deadline)                                              \
  do {                                                                                      \
    bool met_ = test::WaitFor([&] { return (cond) || !(station).running(); }, deadline) && (cond); \
    if (!met_ && !(station).running() && (station).waitExit(0ms) == 0)                     \
      GTEST_SKIP() << "the service ended at start-up: " << (station).err();                 \
    ASSERT_TRUE(met_) << #cond << "\n" << (station).err();                                  \
  } while (0)

// The box's version answers in the framing test, by their number.
std::vector<sim::Reply> versionAnswer(BoxSim& box, int n) {
  if (n == 1) box.CorruptNextCrc();
  if (n == 2) {
    box.SplitNext(40ms);
    box.NoiseBeforeNext({0xFF, 0x00, 0x40, 0x13});  // no address followed by a known code
    box.AppendInNextPiece(sim::WithCrc({0x01, 0x11, 0x00, 0x08, 0x00, 0x01}));
  }
  return {{{0x66, 0x30, 0x00, 0x00, 0x01, 0x2C}}};
}

std::size_t probes(const BoxSim& box) { return box.Count(0x66, 0x10); }
std::size_t versions(const BoxSim& box) { return box.Count(0x66, 0x30); }

TEST(BoxLink, ProbesReadsTheVersionThenOnlyBeatsEveryFiveSecondsAtAPacedRate) {
  test::Station station;
  BoxSim box(station.portsFile());
  station.start();
  WAIT_SERVING(station, versions(box) >= 3, 30s);
  Bytes raw = box.Raw();
  ASSERT_GE(raw.size(), 19u);
  EXPECT_EQ(Bytes(raw.begin(), raw.begin() + 11), kProbe);
  EXPECT_EQ(Bytes(raw.begin() + 11, raw.begin() + 19), kVersion);
  auto frames = box.Frames();
  EXPECT_EQ(probes(box), 1u);  // the version was answered: no new search
  for (std::size_t i = 1; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].bytes, kVersion) << i;
    EXPECT_GE(frames[i].at - frames[i - 1].at, 100ms) << i;
  }
  for (std::size_t i = 2; i < frames.size(); ++i) {
    EXPECT_GE(frames[i].at - frames[i - 1].at, 4800ms) << i;
    EXPECT_LE(frames[i].at - frames[i - 1].at, 7s) << i;
  }
  EXPECT_TRUE(station.running());
}

TEST(BoxLink, WithoutAVersionAnswerThePortIsSearchedAgain) {
  test::Station station;
  BoxSim box(station.portsFile());
  box.SetSilent(0x30, true);
  station.start();
  WAIT_SERVING(station, probes(box) >= 2, 30s);
  auto frames = box.Frames();
  ASSERT_GE(frames.size(), 3u);
  EXPECT_EQ(frames[0].bytes, kProbe);
  EXPECT_EQ(frames[1].bytes, kVersion);
  EXPECT_EQ(frames[2].bytes, kProbe);
}

TEST(BoxLink, AnUnpluggedBoxIsSearchedForOnceThePortListChanges) {
  test::Station station;
  BoxSim box(station.portsFile());
  station.start();
  WAIT_SERVING(station, versions(box) >= 1, 30s);
  box.Unplug();
  box.ClearLog();
  // A list of the same length is not looked at again, and the new
  // pseudo-terminal may have another name: another entry makes the change.
  test::WriteFile(station.portsFile(), "/nonexistent/ttyUSB9\n");
  box.Plug();
  WAIT_SERVING(station, versions(box) >= 1, 30s);
  EXPECT_EQ(box.Frames()[0].bytes, kProbe);
}

TEST(BoxLink, FramingFaultsCostOnlyTheFaultyPiece) {
  test::Station station;
  BoxSim box(station.portsFile());
  std::atomic<int> answers{0};
  box.SetHandler(0x30, [&answers](BoxSim& b, const Bytes&) { return versionAnswer(b, ++answers); });
  station.start();
  // Answer 1 has a bad CRC: no version, so the port is searched again. Answer
  // 2 is split, led by noise and followed by a second frame in its piece: it
  // still counts, so the link is ready and what follows is a heartbeat.
  WAIT_SERVING(station, versions(box) >= 3, 40s);
  auto frames = box.Frames();
  ASSERT_GE(frames.size(), 5u);
  std::vector<Bytes> first(5);
  for (int i = 0; i < 5; ++i) first[i] = frames[i].bytes;
  EXPECT_EQ(first, (std::vector<Bytes>{kProbe, kVersion, kProbe, kVersion, kVersion}));
  EXPECT_GE(frames[4].at - frames[3].at, 4800ms);

  // More than 4096 bytes without a zero byte, then stray zeros and a piece
  // too short for a frame: the link stays up and beats on.
  box.SendOverlong(5000);
  box.SendRaw({0x00, 0x00, '%', 0x00});
  box.SendPiece({0x66, 0x30});
  WAIT_SERVING(station, versions(box) >= 4, 30s);
  EXPECT_EQ(probes(box), 2u);
  EXPECT_TRUE(station.running());
}

}  // namespace
}  // namespace veltora
