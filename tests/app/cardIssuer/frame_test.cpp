// Issuer frames: the frames sent, scrambling, and the frame reader fed in
// every split of a reply.
#include "app/cardIssuer/frame.h"

#include <gtest/gtest.h>

#include <numeric>
#include <set>

#include "sim/box_sim.h"

namespace veltora::cardIssuer {
namespace {

using Event = FrameReader::Event;

Key countingKey() {
  Key k{};
  // i * 7 % 255 never reaches 255, so the key holds no 255.
  for (int i = 0; i < 256; ++i) k[i] = static_cast<std::uint8_t>(i * 7 % 255);
  return k;
}

TEST(IssuerFrames, FixedFramesOfTheLink) {
  EXPECT_EQ(HeartInfo(), (Bytes{0x67, 0x3E, 0x00, 0x00, 0x00, 0x00, 0x21, 0xC9}));
  // 12345 = 0x3039 fills bytes 4 and 5.
  EXPECT_EQ(GetVersion(12345), (Bytes{0x67, 0x63, 0x00, 0x00, 0x30, 0x39, 0x18, 0x16}));
  // Only the low 32 bits of the card user number go on the wire.
  EXPECT_EQ(GetVersion(0x100003039LL), GetVersion(12345));
  Key k = countingKey();
  Bytes f = GetKey(k);
  // 262 = 4 header bytes + 256 key bytes + 2 CRC bytes.
  ASSERT_EQ(f.size(), 262u);
  EXPECT_EQ(Bytes(f.begin(), f.begin() + 4), (Bytes{0x67, 0x50, 0x10, 0x00}));
  EXPECT_EQ(Bytes(f.begin() + 4, f.end() - 2), Bytes(k.begin(), k.end()));
  EXPECT_EQ(sim::WithCrc(Bytes(f.begin(), f.end() - 2)), f);
}

TEST(IssuerFrames, DrawnKeysAvoid255AndDiffer) {
  Key a{}, b{};
  ASSERT_TRUE(DrawKey(a));
  ASSERT_TRUE(DrawKey(b));
  // Two draws in a row should differ.
  EXPECT_NE(a, b);
  std::set<int> seen;
  for (int round = 0; round < 40; ++round) {
    ASSERT_TRUE(DrawKey(a));
    for (auto x : a) seen.insert(x);
  }
  EXPECT_EQ(seen.count(255), 0u);
  // 40 rounds of 256 bytes.
  EXPECT_EQ(seen.size(), 255u);  // 10240 draws cover every other value
}

TEST(IssuerFrames, ForwardFrameScramblesSequenceAndCommandWithWrap) {
  Key k{};
  k.fill(0);
  k[0] = 0xF0;
  k[1] = 0x20;
  k[2] = 0xFE;
  const Bytes command = {0x67, 0x3C, 0x00, 0x00, 0x00, 0x18, 0x58, 0x03};
  // Each enciphered byte is the plain byte plus the key byte of its position, modulo 256; position
  // 0 is the sequence byte, then the command.
  Bytes f = encipherFrame(0x20, command, k);
  ASSERT_EQ(f.size(), command.size() + 6);
  EXPECT_EQ(f[0], 0x67);
  EXPECT_EQ(f[1], 0x51);
  // LEN counts the sequence byte too: 8 + 1 = 9.
  EXPECT_EQ(f[2], command.size() + 1);
  EXPECT_EQ(f[3], 0x10);  // 0x20 + 0xF0 wraps
  EXPECT_EQ(f[4], 0x87);  // 0x67 + 0x20
  EXPECT_EQ(f[5], 0x3A);  // 0x3C + 0xFE wraps
  // The CRC covers the header and the enciphered bytes.
  EXPECT_EQ(sim::WithCrc(Bytes(f.begin(), f.end() - 2)), f);
  Bytes p(f.begin() + 3, f.end() - 2);
  // Decryption subtracts the same key bytes and restores sequence and command.
  CardDecrypt(p, k);
  EXPECT_EQ(p[0], 0x20);
  EXPECT_EQ(Bytes(p.begin() + 1, p.end()), command);
  // Positions past 256 reuse the key from its start.
  Key c = countingKey();
  Bytes long_(300);
  std::iota(long_.begin(), long_.end(), 0);
  Bytes copy = long_;
  CardEncipher(copy, c);
  EXPECT_EQ(copy[256], static_cast<std::uint8_t>(long_[256] + c[0]));
  CardDecrypt(copy, c);
  EXPECT_EQ(copy, long_);
  // 255 command bytes + 1 sequence byte = 256.
  EXPECT_TRUE(encipherFrame(0, Bytes(255), c).empty());  // LEN would not fit in one byte
}

struct ReadCase {
  const char* name;
  Bytes wire;
  Event last;   // event of the last read
  Bytes frame;  // for Event::frame
};

Bytes heartReply() { return sim::WithCrc({0x67, 0x3E, 0x00, 0x01, 0x00, 0x04}); }

TEST(IssuerFrameReader, OneReadCases) {
  Bytes bad = heartReply();
  // Flipping the lowest bit of the last CRC byte breaks the check.
  bad.back() ^= 1;
  Bytes twoFrames = heartReply();
  Bytes version = sim::WithCrc({0x67, 0x63, 0x00, 0x01, 0xE2, 0x40});
  twoFrames.insert(twoFrames.end(), version.begin(), version.end());
  Bytes noise = {0x67, 0x01, 0x99};
  Bytes afterNoise = noise;
  afterNoise.insert(afterNoise.end(), version.begin(), version.end());
  // A forward of LEN 0 is still a whole frame.
  Bytes emptyForward = sim::WithCrc({0x67, 0x51, 0x00});
  const ReadCase cases[] = {
      {"three bytes", {0x67, 0x3E, 0x00}, Event::tooShort, {}},
      {"no header", {0x11, 0x22, 0x33, 0x44, 0x55}, Event::noHeader, {}},
      {"0x67 last byte", {0x11, 0x22, 0x33, 0x67}, Event::noHeader, {}},
      {"bad crc", bad, Event::badCrc, {}},
      {"first of two frames", twoFrames, Event::frame, heartReply()},
      {"after an unknown code", afterNoise, Event::frame, version},
      {"forward of LEN 0", emptyForward, Event::frame, emptyForward},
      {"event", sim::WithCrc({0x67, 0xD1, 0x3D}), Event::frame, sim::WithCrc({0x67, 0xD1, 0x3D})},
  };
  for (const auto& c : cases) {
    FrameReader r;
    Bytes frame;
    auto e = r.Feed(c.wire, frame);
    // Every case here ends with an event on its one read.
    ASSERT_TRUE(e.has_value()) << c.name;
    EXPECT_EQ(*e, c.last) << c.name;
    EXPECT_EQ(frame, c.frame) << c.name;
    // Nothing stays held after the read, even with a second frame behind the first one returned.
    EXPECT_EQ(r.held(), 0u) << c.name;
  }
}

TEST(IssuerFrameReader, EverySplitOfAFrameIsCompleted) {
  Bytes forward = sim::WithCrc({0x67, 0x51, 0x04, 0x01, 0x02, 0x03, 0x04});
  Bytes record = sim::WithCrc(Bytes{0x67, 0x45, 0x00, 0x00, 0, 0, 0, 0, 0, 0x13, 0x88, 1, 1, 0, 0, 0, 0, 0, 0x66,
                                    0x81, 0x1A, 0x1E, 0, 0, 0});
  for (const Bytes& whole : {heartReply(), forward, record}) {
    // A first read of at least 4 bytes, the rest in any later pieces.
    for (std::size_t cut = 4; cut < whole.size(); ++cut) {
      FrameReader r;
      Bytes frame;
      // Four bytes are not a whole frame, so the first read reports nothing and keeps the bytes.
      EXPECT_FALSE(r.Feed(std::span(whole).first(cut), frame).has_value()) << cut;
      auto e = r.Feed(std::span(whole).subspan(cut), frame);
      ASSERT_TRUE(e.has_value()) << cut;
      EXPECT_EQ(*e, Event::frame) << cut;
      EXPECT_EQ(frame, whole) << cut;
    }
  }
}

TEST(IssuerFrameReader, ForwardHeaderWithoutItsLengthWaits) {
  FrameReader r;
  Bytes frame;
  EXPECT_FALSE(r.Feed(Bytes{0x00, 0x00, 0x67, 0x51}, frame).has_value());
  // The LEN byte comes in the second read; 1 + the 0xAA byte + two zero CRC bytes complete the
  // frame, which fails its check.
  auto e = r.Feed(Bytes{0x01, 0xAA, 0x00, 0x00}, frame);  // LEN 1 and a wrong CRC
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(*e, Event::badCrc);
}

TEST(IssuerFrameReader, OverflowDropsEverythingHeld) {
  FrameReader r;
  Bytes frame;
  // 3 header bytes + 255 + 2 CRC bytes = 260.
  Bytes start = {0x67, 0x51, 0xFF, 0x00};  // a forward of 260 bytes begins
  EXPECT_FALSE(r.Feed(start, frame).has_value());
  // A whole buffer's worth on top of the held bytes cannot fit.
  auto e = r.Feed(Bytes(kReceiveBuffer, 0x00), frame);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(*e, Event::overflow);
  EXPECT_EQ(r.held(), 0u);
}

TEST(IssuerFrames, ProbeAnswerAndVersion) {
  Bytes answer = {0x00, 0x67};
  Bytes hb = sim::WithCrc({0x67, 0x3E, 0x00, 0x00, 0x00, 0x01});
  answer.insert(answer.end(), hb.begin(), hb.end());
  // The heartbeat frame is found after a leading byte and a lone 0x67.
  EXPECT_TRUE(LookForCardUartUnpack(answer));
  Bytes late = {0, 0, 0, 0, 0, 0, 0, 0x67, 0x3E, 0, 0, 0, 0};  // the pair within the last seven bytes
  // A 67 3E pair this close to the end cannot hold a whole frame.
  EXPECT_FALSE(LookForCardUartUnpack(late));
  Bytes broken = hb;
  broken[5] ^= 1;
  EXPECT_FALSE(LookForCardUartUnpack(broken));
  // 0x01E240 = 123456, printed in decimal.
  EXPECT_EQ(VersionText(sim::WithCrc({0x67, 0x63, 0x00, 0x01, 0xE2, 0x40})), "123456");
  EXPECT_EQ(VersionText(sim::WithCrc({0x67, 0x63, 0x00, 0x00, 0x00, 0x07})), "7");
}

}  // namespace
}  // namespace veltora::cardIssuer
