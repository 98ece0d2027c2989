// The simulated box against a real serial port on the slave side: what the
// link tests rely on about the wire.
#include "sim/box_sim.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "harness/harness.h"
#include "platform/serial.h"

namespace veltora::sim {
namespace {

using namespace std::chrono_literals;
using platform::IoStatus;
using platform::SerialPort;

std::shared_ptr<SerialPort> openSlave(const BoxSim& box) {
  std::string err;
  auto port = SerialPort::Open(box.path(), 921600, err);
  EXPECT_TRUE(port) << err;
  return port;
}

// Everything that arrives until `enough` holds or the deadline passes.
Bytes readUntil(SerialPort& port, const std::function<bool(const Bytes&)>& enough,
                std::chrono::milliseconds deadline = 3s) {
  Bytes got;
  std::uint8_t buf[512];
  test::WaitFor(
      [&] {
        auto r = port.Read(buf, sizeof buf);
        got.insert(got.end(), buf, buf + r.count);
        return enough(got) || r.status != IoStatus::ok;
      },
      deadline);
  return got;
}

std::size_t zeros(const Bytes& b) { return static_cast<std::size_t>(std::count(b.begin(), b.end(), 0)); }

void send(SerialPort& port, const Bytes& frame) { ASSERT_EQ(port.Write(frame).status, IoStatus::ok); }

const Bytes kProbe = {0x66, 0x10, 0x00, 0xCE, 0x00, 0x01, 0x02, 0x00, 0x00, 0x38, 0x4C};
const Bytes kVersion = {0x66, 0x30, 0x00, 0x00, 0x00, 0x00, 0x49, 0xD9};

TEST(BoxSimCodec, CrcAndBase64MatchKnownValues) {
  const std::string digits = "123456789";
  EXPECT_EQ(Crc16({reinterpret_cast<const std::uint8_t*>(digits.data()), digits.size()}), 0x4B37);
  EXPECT_EQ(WithCrc(Bytes(kProbe.begin(), kProbe.end() - 2)), kProbe);
  EXPECT_EQ(WithCrc(Bytes(kVersion.begin(), kVersion.end() - 2)), kVersion);
  for (auto [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}}) {
    EXPECT_EQ(Base64({reinterpret_cast<const std::uint8_t*>(in.data()), in.size()}), out) << in;
  }
}

TEST(BoxSim, AnswersTheProbeRawAndTheVersionAsAPiece) {
  BoxSim box;
  auto port = openSlave(box);
  ASSERT_TRUE(port);
  send(*port, kProbe);
  Bytes probe = readUntil(*port, [](const Bytes& b) { return b.size() >= 8; });
  EXPECT_EQ(probe, WithCrc({0x66, 0x10, 0xCE, 0x00, 0x00, 0x01}));

  send(*port, kVersion);
  Bytes piece = readUntil(*port, [](const Bytes& b) { return zeros(b) > 0; });
  EXPECT_EQ(piece, Piece(WithCrc({0x66, 0x30, 0x00, 0x00, 0x01, 0x2C})));
  ASSERT_EQ(box.Count(0x66, 0x10), 1u);
  ASSERT_EQ(box.Count(0x66, 0x30), 1u);
  EXPECT_LE(box.Frames(0x66, 0x10)[0].at, box.Frames(0x66, 0x30)[0].at);
}

TEST(BoxSim, StatusListNamesEveryPresentGunWithItsBus) {
  BoxSim box;
  box.Edit(1, [](Gun& g) { g.present = true; g.bus = 2; g.state = 2; g.subState = 0x05; g.value = 0x01020304; });
  box.Edit(32, [](Gun& g) { g.present = true; g.bus = 1; });
  Bytes list = box.StatusList();
  ASSERT_EQ(list.size(), 7u * 2 + 7);
  EXPECT_EQ(Bytes(list.begin(), list.begin() + 5), (Bytes{0x66, 0x1A, 0x00, 0x00, 0x02}));
  EXPECT_EQ(Bytes(list.begin() + 5, list.begin() + 12), (Bytes{0x41, 0x02, 0x05, 0x01, 0x02, 0x03, 0x04}));
  EXPECT_EQ(list[12], 0x20);
  EXPECT_EQ(WithCrc(Bytes(list.begin(), list.end() - 2)), list);
}

TEST(BoxSim, SkipsNoiseOnTheLineAndAnswersGunsFromTheModel) {
  BoxSim box;
  box.Edit(3, [](Gun& g) { g.present = true; g.price = 7000; });
  auto port = openSlave(box);
  ASSERT_TRUE(port);
  Bytes noisy = {0xFF, 0x00, 0x66};
  Bytes read = WithCrc({0x03, 0x04, 0x00, 0x08, 0x00, 0x01});
  noisy.insert(noisy.end(), read.begin(), read.end());
  send(*port, noisy);
  Bytes piece = readUntil(*port, [](const Bytes& b) { return zeros(b) > 0; });
  EXPECT_EQ(piece, Piece(WithCrc({0x03, 0x04, 0x00, 0x08, 0x04, 0x00, 0x00, 0x1B, 0x58})));
  EXPECT_EQ(box.Frames().size(), 1u);

  send(*port, WithCrc({0x05, 0x04, 0x00, 0x08, 0x00, 0x01}));  // gun 5 is not there
  piece = readUntil(*port, [](const Bytes& b) { return zeros(b) > 0; });
  EXPECT_EQ(piece, Piece(WithCrc({0x66, 0x80, 0x77})));
}

TEST(BoxSim, FaultsShapeTheNextReplies) {
  const Bytes answer = WithCrc({0x66, 0x30, 0x00, 0x00, 0x01, 0x2C});
  Bytes corrupted = answer;
  corrupted.back() ^= 0x5A;
  Bytes withNoise = {0x01, 0x02};
  withNoise.insert(withNoise.end(), answer.begin(), answer.end());
  Bytes twice = Piece(answer);
  twice.insert(twice.end(), twice.begin(), twice.end());
  struct Case {
    const char* name;
    std::function<void(BoxSim&)> fault;
    int requests;
    Bytes wire;
  } cases[] = {
      {"crc", [](BoxSim& b) { b.CorruptNextCrc(); }, 1, Piece(corrupted)},
      {"noise", [](BoxSim& b) { b.NoiseBeforeNext({0x01, 0x02}); }, 1, Piece(withNoise)},
      {"split", [](BoxSim& b) { b.SplitNext(20ms); }, 1, Piece(answer)},
      {"merge", [](BoxSim& b) { b.MergeNext(2); }, 2, twice},
  };
  for (const auto& c : cases) {
    BoxSim box;
    auto port = openSlave(box);
    ASSERT_TRUE(port);
    c.fault(box);
    for (int i = 0; i < c.requests; ++i) send(*port, kVersion);
    std::size_t want = zeros(c.wire);
    Bytes got = readUntil(*port, [want](const Bytes& b) { return zeros(b) >= want; });
    EXPECT_EQ(got, c.wire) << c.name;
  }
}

TEST(BoxSim, SilenceAndDelay) {
  BoxSim box;
  auto port = openSlave(box);
  ASSERT_TRUE(port);
  box.SetSilent(0x30, true);
  send(*port, kVersion);
  send(*port, kProbe);
  // Requests are answered in order: the probe answer alone shows the silence.
  Bytes probe = readUntil(*port, [](const Bytes& b) { return b.size() >= 8; });
  EXPECT_EQ(probe, WithCrc({0x66, 0x10, 0xCE, 0x00, 0x00, 0x01}));
  EXPECT_EQ(box.Count(0x66, 0x30), 1u);

  box.SetSilent(0x30, false);
  box.SetReplyDelay(300ms);
  auto sent = Clock::now();
  send(*port, kVersion);
  Bytes got = readUntil(*port, [](const Bytes& b) { return zeros(b) > 0; });
  EXPECT_EQ(zeros(got), 1u);
  EXPECT_GE(Clock::now() - sent, 300ms);
}

TEST(BoxSim, UnplugFailsTheReadsAndTakesTheLineOutOfThePortsFile) {
  test::TempDir dir;
  std::string ports = dir.path() + "/ports.txt";
  test::WriteFile(ports, "/dev/other\n");
  BoxSim box(ports, true);
  std::string first = box.path();
  EXPECT_EQ(test::ReadFile(ports), "/dev/other\n" + first + " ch340\n");
  auto port = openSlave(box);
  ASSERT_TRUE(port);

  box.Unplug();
  EXPECT_EQ(test::ReadFile(ports), "/dev/other\n");
  std::uint8_t buf[16];
  EXPECT_EQ(port->Read(buf, sizeof buf).status, IoStatus::error);
  box.SendRaw({1, 2, 3});  // no line: dropped, no crash
  EXPECT_EQ(box.dropped(), 1u);

  port->Close();
  std::string err;
  EXPECT_FALSE(SerialPort::Open(first, 921600, err));

  box.Plug();
  EXPECT_NE(box.path(), first);  // a service still probing the old name finds nothing there
  EXPECT_EQ(test::ReadFile(ports), "/dev/other\n" + box.path() + " ch340\n");
}

TEST(BoxSim, SendsStatusListsOnScheduleOnceLinked) {
  BoxSim box;
  box.SetStatusInterval(100ms);
  box.Edit(2, [](Gun& g) { g.present = true; });
  auto port = openSlave(box);
  ASSERT_TRUE(port);
  send(*port, kVersion);
  Bytes got = readUntil(*port, [](const Bytes& b) { return zeros(b) >= 3; });
  Bytes want = Piece(WithCrc({0x66, 0x30, 0x00, 0x00, 0x01, 0x2C}));
  for (int i = 0; i < 2; ++i) {
    Bytes list = Piece(box.StatusList());
    want.insert(want.end(), list.begin(), list.end());
  }
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace veltora::sim
