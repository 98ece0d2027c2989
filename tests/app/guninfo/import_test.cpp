// Decoding the offline import's records of both layouts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "app/guninfo/internal.h"
#include "sim/gun_board.h"
#include "sim/import_board_sim.h"

namespace veltora::guninfo {
namespace {

// The FillTime strings expected below are this instant in UTC, which is why SetUp forces the zone.
constexpr std::uint32_t k20240630_174502 = 1719769502;  // seconds, UTC

class ImportRecords : public ::testing::Test {
 protected:
  void SetUp() override {
    // TZ is set and tzset is called so that local-time formatting gives UTC on any host. The
    // setting stays for the rest of the process.
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

sim::Kx3Transaction kx3Example() {
  sim::Kx3Transaction t;
  t.boardId = 4660;
  t.index = 77;
  t.time = k20240630_174502;
  t.price = 7250;
  t.volume = 1234;
  t.amount = 89465;
  t.gun = 3;
  t.duration = 95;
  // ways 0x1C holds start way 4 in the low three bits and stop code 3 above them, which decodes to
  // StopWay 10.
  t.ways = 0x1C;         // start way 4, stop code 3
  t.cardType = 2 << 3;
  t.decimals = 0x1E;     // volume in hundredths, money in thousandths, mode 1
  t.payId = 555;
  // The card balances use the money divisor of 0x1E: 100000 gives 100.0 and 10535 gives 10.535.
  t.cardBefore = 100000;
  t.cardAfter = 10535;
  t.cardId = {0x78, 0x56, 0x34, 0x12};
  t.cardNum = 42;
  t.latitude = 22543;
  t.longitude = 114057;
  return t;
}

TEST_F(ImportRecords, Kx3RecordDecodesEveryField) {
  const sim::Bytes rec = sim::Kx3RecordBytes(kx3Example());
  ASSERT_EQ(rec.size(), kImportRecordSize);
  // The gun number 3 fills both DevNum and DevId, and the amount 89465 becomes 89.465. OilType and
  // PresetType come out as 0 and "0".
  ImportDecoded r = decodeKx3Record(rec.data());
  ASSERT_TRUE(r.detail) << r.reason;
  const GunDetailDefine& d = *r.detail;
  EXPECT_EQ(d.BoardID, "4660");
  EXPECT_EQ(d.Index, 77u);
  EXPECT_EQ(d.FillTime, "2024-06-30 17:45:02");
  EXPECT_DOUBLE_EQ(d.Price, 7.25);
  EXPECT_DOUBLE_EQ(d.Litre, 12.34);
  EXPECT_DOUBLE_EQ(d.Sale, 89.465);
  EXPECT_EQ(d.DevNum, 3);
  EXPECT_EQ(d.DevId, 3);
  EXPECT_EQ(d.FillDurationTime, 95);
  EXPECT_EQ(d.StartWay, 3);  // 4 is stored as 3
  EXPECT_EQ(d.StopWay, 10);
  EXPECT_EQ(d.CardType, 2);
  EXPECT_EQ(d.PrecisionAccuracy, 3);
  EXPECT_EQ(d.Mode, 1);
  EXPECT_EQ(d.PayID, 555);
  EXPECT_DOUBLE_EQ(d.CardMoneyOld, 100.0);
  EXPECT_DOUBLE_EQ(d.CardMoney, 10.535);
  EXPECT_EQ(d.CardID, "12345678");
  EXPECT_EQ(d.CardNum, 42);
  EXPECT_DOUBLE_EQ(d.Latitude, 22.543);
  EXPECT_DOUBLE_EQ(d.Longitude, 114.057);
  EXPECT_EQ(d.OilType, 0);
  EXPECT_EQ(d.PresetType, "0");
  EXPECT_FALSE(d.UpdateTime.empty());
  EXPECT_TRUE(d.AccountId.empty());
}

TEST_F(ImportRecords, Kx3DivisorsModeAndStopCodes) {
  struct Case {
    std::uint8_t decimals;
    double price, litre;
    int mode, precision;
  } divisors[] = {
      {0x1E, 7.25, 12.34, 1, 3},
      {0x00, 7250, 1234, 2, 0},
      {0x25, 725, 123.4, 2, 1},   // both in tenths, mode 2
      {0x2B, 72.5, 1.234, 2, 2},  // money in hundredths, volume in thousandths
  };
  for (const auto& c : divisors) {
    auto t = kx3Example();
    t.decimals = c.decimals;
    auto r = decodeKx3Record(sim::Kx3RecordBytes(t).data());
    ASSERT_TRUE(r.detail);
    EXPECT_EQ(r.detail->Mode, c.mode) << int(c.decimals);
    EXPECT_EQ(r.detail->PrecisionAccuracy, c.precision) << int(c.decimals);
    EXPECT_DOUBLE_EQ(r.detail->Litre, c.litre) << int(c.decimals);
    EXPECT_DOUBLE_EQ(r.detail->Price, c.price) << int(c.decimals);
  }
  // Stop codes 0 to 14 map through this table. Codes 15 to 31 yield no record at all, while start
  // way 1 passes through unchanged.
  const int stopWays[15] = {1, 1, 2, 10, 3, 5, 5, 7, 8, 9, 8, 11, 12, 13, 14};
  for (int code = 0; code < 32; ++code) {
    auto t = kx3Example();
    t.ways = static_cast<std::uint8_t>(code << 3 | 1);
    auto r = decodeKx3Record(sim::Kx3RecordBytes(t).data());
    if (code < 15) {
      ASSERT_TRUE(r.detail) << code;
      EXPECT_EQ(r.detail->StopWay, stopWays[code]) << code;
      EXPECT_EQ(r.detail->StartWay, 1);
    } else {
      EXPECT_FALSE(r.detail) << code;  // no stop way: not stored
    }
  }
}

TEST_F(ImportRecords, FirstLayoutTakesTheGunFromTheDeviceId) {
  sim::Transaction t;
  t.index = 12;
  t.amount = 5025;  // hundredths
  t.volume = 6931;
  t.price = 7250;
  t.time = k20240630_174502;
  // ways has start way 1 in the low bits, stop way 3 from bit 2 and bit 6 set, which gives preset
  // type "1".
  t.ways = 0x01 | (3 << 2) | (1 << 6);
  t.cardType = 1;
  t.precision = 2;
  t.devId = 7;
  t.duration = 40;
  t.cardNum = 9;
  t.cardAfter = 1000;
  t.cardBefore = 6025;
  t.cardId = {0x78, 0x56, 0x34, 0x12};
  t.payId = 3;
  t.latitude = 22543;
  t.longitude = 114057;
  t.oilType = 92;
  t.boardId = 4660;
  // DevNum comes from devId 7. Amount and card money are in hundredths, so 6025 gives 60.25, and
  // volume and price are in thousandths, so 6931 gives 6.931.
  auto r = decodeImportRecord(sim::RecordBytes(t).data());
  ASSERT_TRUE(r.detail);
  const GunDetailDefine& d = *r.detail;
  EXPECT_EQ(d.DevNum, 7);
  EXPECT_EQ(d.DevId, 7);
  EXPECT_EQ(d.Index, 12u);
  EXPECT_DOUBLE_EQ(d.Sale, 50.25);
  EXPECT_DOUBLE_EQ(d.Litre, 6.931);
  EXPECT_DOUBLE_EQ(d.Price, 7.25);
  EXPECT_EQ(d.FillTime, "2024-06-30 17:45:02");
  EXPECT_EQ(d.StartWay, 1);
  EXPECT_EQ(d.StopWay, 3);
  EXPECT_EQ(d.PresetType, "1");
  EXPECT_EQ(d.CardType, 1);
  EXPECT_EQ(d.Mode, 2);
  EXPECT_DOUBLE_EQ(d.CardMoney, 10.0);
  EXPECT_DOUBLE_EQ(d.CardMoneyOld, 60.25);
  EXPECT_EQ(d.CardID, "12345678");
  EXPECT_EQ(d.OilType, 92);
  EXPECT_EQ(d.BoardID, "4660");
  EXPECT_TRUE(d.AccountId.empty());
  EXPECT_TRUE(d.AccountName.empty());
}

}  // namespace
}  // namespace veltora::guninfo
