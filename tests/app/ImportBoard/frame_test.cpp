/*
 * Tests the import board frame builders, the decoders and the streaming FrameReader against frames
 * built here byte by byte and sealed with the simulator's CRC. The expected frames show that the
 * length field in bytes 2–3 counts the code pair and the payload, but not the header or the CRC.
 * The reader tests cut a wire at every position, and feed in noise, bad CRCs and false starts.
 * They show that frames are found only when whole and that the buffer stays bounded.
 */
#include "app/ImportBoard/frame.h"

#include <gtest/gtest.h>

#include <numeric>
#include <string>

#include "sim/box_sim.h"

namespace veltora::ImportBoard {
namespace {

Bytes image(std::size_t n) {
  Bytes b(n);
  // i*7+3 makes neighbouring bytes differ and wraps past 255 (i=37 gives 6), so a misplaced copy
  // shows.
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return b;
}

TEST(ImportFrames, FixedFramesAsOnTheWire) {
  // The probes and the "both guns" clean request, CRC included.
  EXPECT_EQ(Bytes(kImportProbe.begin(), kImportProbe.end()), sim::WithCrc({0x8A, 0x6A, 0x04, 0x00, 0x0C, 0xF0, 0x0A, 0x0A}));
  EXPECT_EQ(Bytes(kUpgradeProbe.begin(), kUpgradeProbe.end()), sim::WithCrc({0x8A, 0x6A, 0x02, 0x00, 0x01, 0xF0}));
  EXPECT_EQ(CleanData("double"), (Bytes{0x8A, 0x6A, 0x04, 0x00, 0x0C, 0xF0, 0x00, 0x00, 0x00, 0xF5}));
  EXPECT_EQ(CleanData("left"), sim::WithCrc({0x8A, 0x6A, 0x04, 0x00, 0x0C, 0xF0, 0x00, 0x01}));
  EXPECT_EQ(CleanData("right"), sim::WithCrc({0x8A, 0x6A, 0x04, 0x00, 0x0C, 0xF0, 0x01, 0x00}));
  EXPECT_EQ(CleanData(""), CleanData("double"));
  // The 16-bit argument 0x0102 goes out low byte first: 0x02, then 0x01.
  EXPECT_EQ(ImportReadInfo(3, 0x0102), sim::WithCrc({0x8A, 0x6A, 0x05, 0x00, 0x0D, 0xF0, 0x03, 0x02, 0x01}));
}

TEST(ImportFrames, UpgradeRequestCarriesLengthXorAndSum) {
  Bytes img = {0x01, 0x02, 0xFF, 0x10};
  ImageChecks c = Checks(img);
  EXPECT_EQ(c.xorCheck, 0x01 ^ 0x02 ^ 0xFF ^ 0x10);
  EXPECT_EQ(c.addCheck, static_cast<std::uint8_t>(0x01 + 0x02 + 0xFF + 0x10));
  // 1000 is 0x3E8, so it goes out as E8 03 00 00.
  EXPECT_EQ(UpRequest(1000, c),
            sim::WithCrc({0x8A, 0x6A, 0x08, 0x00, 0x08, 0xF0, 0xE8, 0x03, 0x00, 0x00, c.xorCheck, c.addCheck}));
}

TEST(ImportFrames, BlocksArePaddedUntilTheLastOne) {
  // A 524-byte frame is 2 header bytes, 2 length bytes, 2 code bytes, 4 start bytes, 512 data
  // bytes and 2 CRC bytes. The length field counts the code, start and carried bytes: 512 carried
  // gives 518 and 100 carried gives 106, even though that frame stays 524 long.
  struct Case {
    std::size_t size;
    std::uint32_t start;
    std::uint16_t count;
    std::size_t frameSize, carried;
    std::uint16_t lengthField;
  } cases[] = {
      {1000, 0, 512, 524, 512, 518},    // ends before the image: 524 bytes
      {1000, 512, 488, 500, 488, 494},  // reaches the end: the remaining bytes only
      {1024, 512, 512, 524, 512, 518},  // exactly at the end: last, and 524 long
      {1000, 0, 100, 524, 100, 106},    // a short block is padded with zeros
  };
  for (const auto& c : cases) {
    Bytes img = image(c.size);
    Bytes f = SendUpData(img, c.start, c.count);
    ASSERT_EQ(f.size(), c.frameSize) << c.start;
    EXPECT_EQ(f[2] | (f[3] << 8), c.lengthField);
    EXPECT_EQ(f[4], 0x09);
    EXPECT_EQ(f[5], 0xF0);
    EXPECT_EQ(f[6] | (f[7] << 8) | (f[8] << 16) | (f[9] << 24), static_cast<int>(c.start));
    EXPECT_TRUE(std::equal(img.begin() + c.start, img.begin() + c.start + c.carried, f.begin() + 10));
    // Every byte after the carried data and before the CRC must be zero padding.
    for (std::size_t i = 10 + c.carried; i < f.size() - 2; ++i) ASSERT_EQ(f[i], 0) << i;
    EXPECT_EQ(sim::Crc16({f.data(), f.size() - 2}), f[f.size() - 2] | (f[f.size() - 1] << 8));
  }
}

Bytes probeAnswer(std::uint8_t leftGun, std::uint16_t leftLast, std::uint8_t rightGun, std::uint16_t rightLast) {
  // Each gun takes ten payload bytes: gun number, address, type, five zeros and the last index low
  // byte first. 0x16 = 22 is the code pair plus those twenty.
  Bytes b = {0x8A, 0x6A, 0x16, 0x00, 0x0C, 0xF0, leftGun, 0x05, 'd', 0, 0, 0, 0, 0,
             static_cast<std::uint8_t>(leftLast), static_cast<std::uint8_t>(leftLast >> 8),
             rightGun, 0x06, 'a', 0, 0, 0, 0, 0,
             static_cast<std::uint8_t>(rightLast), static_cast<std::uint8_t>(rightLast >> 8)};
  return sim::WithCrc(b);
}

// A gun is present when its number is non-zero and its last index is not 0xFFFF; its count is last
// + 1, so 9 gives 10 and 0 gives 1.
TEST(ImportFrames, ProbeAnswerCounts) {
  struct Case {
    Bytes answer;
    bool left, right;
    std::uint32_t leftCount, rightCount;
  } cases[] = {
      {probeAnswer(1, 9, 2, 4), true, true, 10, 5},
      {probeAnswer(1, 0xFFFF, 2, 4), false, true, 0, 5},
      {probeAnswer(0, 3, 2, 0xFFFF), false, false, 0, 0},  // gun number 0: no left gun
      {probeAnswer(1, 0, 0, 0), true, false, 1, 0},
  };
  for (const auto& c : cases) {
    ProbeInfo p = DecodeProbeAnswer(c.answer);
    EXPECT_EQ(p.left, c.left);
    EXPECT_EQ(p.right, c.right);
    EXPECT_EQ(p.leftCount, c.leftCount);
    EXPECT_EQ(p.rightCount, c.rightCount);
    EXPECT_EQ(p.leftType, 'd');
    EXPECT_EQ(p.rightType, 'a');
    if (c.left) EXPECT_EQ(p.leftAddress, 5);
    if (c.right) EXPECT_EQ(p.rightAddress, 6);
  }
}

TEST(ImportFrames, ProbeAnswerIsTheLastStartWithAWholeAnswer) {
  Bytes good = probeAnswer(1, 9, 2, 4);
  // The leading 8A 6A is a false start with no whole answer behind it; the search must still
  // return the good frame.
  Bytes noisy = {0x8A, 0x6A, 0x01, 0x55};
  noisy.insert(noisy.end(), good.begin(), good.end());
  EXPECT_EQ(FindProbeAnswer(noisy, kCodeCount, kProbeAnswerSize), good);
  Bytes bad = good;
  // Flipping one payload byte breaks the CRC, so no answer may be found.
  bad[10] ^= 1;
  EXPECT_FALSE(FindProbeAnswer(bad, kCodeCount, kProbeAnswerSize));
  EXPECT_FALSE(FindProbeAnswer(Bytes(good.begin(), good.end() - 1), kCodeCount, kProbeAnswerSize));
  Bytes upgrade = sim::WithCrc({0x8A, 0x6A, 0x02, 0x00, 0x01, 0xF0});
  EXPECT_EQ(FindProbeAnswer(upgrade, kCodeUpgradeProbe, kUpgradeProbeAnswerSize), upgrade);
  EXPECT_FALSE(FindProbeAnswer(upgrade, kCodeCount, kUpgradeProbeAnswerSize));  // another code
}

Bytes readAnswer(std::uint8_t seed) {
  // 0x45 = 69 counts the code pair, three bytes and 64 data bytes, which makes a 75-byte frame.
  Bytes b = {0x8A, 0x6A, 0x45, 0x00, 0x0D, 0xF0, 0, 0, 0};
  for (int i = 0; i < 64; ++i) b.push_back(static_cast<std::uint8_t>(seed + i));
  return sim::WithCrc(b);
}

Bytes upgradeFrame(std::uint8_t code, std::uint8_t seed) {
  return sim::WithCrc({0x8A, 0x6A, 0x08, 0x00, code, 0xF0, seed, 0, 0, 0, 0x00, 0x02});
}

// Cuts must ascend; the wire's size is appended so the last piece runs to the end.
std::vector<Bytes> feedInPieces(const Bytes& wire, std::vector<std::size_t> cuts, Mode mode) {
  FrameReader r;
  std::vector<Bytes> out;
  std::size_t from = 0;
  cuts.push_back(wire.size());
  for (std::size_t cut : cuts) {
    r.Feed({wire.data() + from, cut - from}, mode, out);
    from = cut;
  }
  return out;
}

TEST(ImportFrames, ReaderFindsFramesSplitAtEveryBoundary) {
  const Bytes a = readAnswer(1), b = readAnswer(100);
  // 0x8A followed by 0x13 is not a frame start and must be skipped.
  Bytes wire = {0x00, 0x8A, 0x13};  // noise first
  wire.insert(wire.end(), a.begin(), a.end());
  wire.insert(wire.end(), b.begin(), b.end());
  // Every cut from one byte in to one byte short of the end is tried, including cuts inside the
  // header and inside the CRC.
  for (std::size_t cut = 1; cut < wire.size(); ++cut) {
    auto frames = feedInPieces(wire, {cut}, Mode::import);
    ASSERT_EQ(frames.size(), 2u) << cut;
    EXPECT_EQ(frames[0], a) << cut;
    EXPECT_EQ(frames[1], b) << cut;
  }
  const Bytes u1 = upgradeFrame(0x08, 1), u2 = upgradeFrame(0x09, 2);
  Bytes up = u1;
  up.insert(up.end(), u2.begin(), u2.end());
  for (std::size_t cut = 1; cut < up.size(); ++cut) {
    auto frames = feedInPieces(up, {cut}, Mode::upgrade);
    ASSERT_EQ(frames, (std::vector<Bytes>{u1, u2})) << cut;
  }
}

TEST(ImportFrames, ReaderSkipsNoiseBadCrcAndFalseStarts) {
  const Bytes a = readAnswer(7);
  Bytes badCrc = a;
  badCrc.back() ^= 0x5A;
  struct Case {
    const char* what;
    Bytes wire;
    std::size_t frames;
  } cases[] = {
      {"bad CRC then a good frame", [&] { Bytes w = badCrc; w.insert(w.end(), a.begin(), a.end()); return w; }(), 1},
      {"a false start inside noise", [&] { Bytes w = {0x8A, 0x6A, 0x00, 0x00, 0x0D, 0x01}; w.insert(w.end(), a.begin(), a.end()); return w; }(), 1},
      {"an unknown code", sim::WithCrc({0x8A, 0x6A, 0x02, 0x00, 0x33, 0xF0}), 0},
      {"a probe answer in import mode", probeAnswer(1, 2, 0, 0), 1},
  };
  for (const auto& c : cases) {
    FrameReader r;
    std::vector<Bytes> out;
    r.Feed(c.wire, Mode::import, out);
    EXPECT_EQ(out.size(), c.frames) << c.what;
    // Byte 4 is the code: 0x0D marks a read answer; any other accepted frame must be a probe
    // answer.
    if (!out.empty()) EXPECT_EQ(out.back().size(), out.back()[4] == 0x0D ? kReadAnswerSize : kProbeAnswerSize);
  }
  // Without a mode nothing is framed and nothing is kept.
  FrameReader r;
  std::vector<Bytes> out;
  r.Feed(a, Mode::none, out);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(r.pending(), 0u);
  // Endless noise never grows the buffer past its bound.
  for (int i = 0; i < 100; ++i) r.Feed(Bytes(512, 0x8A), Mode::import, out);
  // After 100 feeds of 512 start bytes with no whole frame, pending must still be within
  // kMaxPending.
  EXPECT_LE(r.pending(), FrameReader::kMaxPending);
  // A good frame fed after the noise must still be found.
  r.Feed(a, Mode::import, out);
  EXPECT_EQ(out.size(), 1u);
}

}  // namespace
}  // namespace veltora::ImportBoard
