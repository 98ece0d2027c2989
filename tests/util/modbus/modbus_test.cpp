/*
 * Checks the CRC-16 helpers: CalculateCRC16 over the first n bytes, CheckCrc16 on a frame ending
 * in its CRC low byte first, and AppendCRC16. "123456789" gives 0x4B37, the usual Modbus check
 * value.
 */
#include "util/modbus/modbus.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace veltora::modbus {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes ascii(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Builds a frame the way AppendCRC16 does: low byte first, then high.
Bytes withCrc(Bytes b) {
  std::uint16_t crc = CalculateCRC16(b, b.size());
  b.push_back(crc & 0xFF);
  b.push_back(crc >> 8);
  return b;
}

TEST(Crc16, KnownVectors) {
  struct Case {
    Bytes body;
    std::uint8_t lo, hi;
  };
  const Case cases[] = {
      {ascii("123456789"), 0x37, 0x4B},
      {{0x66, 0x10, 0x00, 0xCE, 0x00, 0x01, 0x02, 0x00, 0x00}, 0x38, 0x4C},  // import-board probe
      {{}, 0xFF, 0xFF},
  };
  for (const auto& c : cases) {
    Bytes framed = withCrc(c.body);
    // Only the two CRC bytes may be added.
    ASSERT_EQ(framed.size(), c.body.size() + 2);
    EXPECT_EQ(framed[framed.size() - 2], c.lo);
    EXPECT_EQ(framed[framed.size() - 1], c.hi);
    EXPECT_TRUE(CheckCrc16(framed));
  }
  EXPECT_EQ(CalculateCRC16(ascii("123456789"), 9), 0x4B37);
}

TEST(Crc16, LengthLimitsTheBytesCovered) {
  Bytes b = ascii("123456789xyz");
  EXPECT_EQ(CalculateCRC16(b, 9), 0x4B37);
  // A length past the end is cut to the buffer's size.
  EXPECT_EQ(CalculateCRC16(ascii("123"), 100), CalculateCRC16(ascii("123"), 3));
}

TEST(Crc16, CheckRejectsShortAndDamagedFrames) {
  EXPECT_FALSE(CheckCrc16(Bytes{}));
  // A frame shorter than two bytes has no room for a CRC.
  EXPECT_FALSE(CheckCrc16(Bytes{0x37}));
  EXPECT_TRUE(CheckCrc16(Bytes{0xFF, 0xFF}));  // empty body: CRC is the initial value
  Bytes good = withCrc(ascii("123456789"));
  // Flipping the low bit of any byte, the CRC bytes included, must fail the check.
  for (std::size_t i = 0; i < good.size(); ++i) {
    Bytes bad = good;
    bad[i] ^= 0x01;
    EXPECT_FALSE(CheckCrc16(bad)) << "flipped byte " << i;
  }
  Bytes swapped = good;
  // Bytes 9 and 10 of the 11-byte frame are its CRC.
  std::swap(swapped[9], swapped[10]);  // high byte first is wrong
  EXPECT_FALSE(CheckCrc16(swapped));
}

TEST(Crc16, AppendPutsTheLowByteFirst) {
  Bytes b = ascii("123456789");
  AppendCRC16(b);
  EXPECT_EQ(Bytes(b.end() - 2, b.end()), (Bytes{0x37, 0x4B}));
}

}  // namespace
}  // namespace veltora::modbus
