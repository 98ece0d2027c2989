// Request frames and the decoding of gun replies and status lists.
#include <cmath>

#include "fixture.h"
#include "util/modbus/modbus.h"
#include "util/tool/tool.h"

namespace veltora::guninfo::test {
namespace {

// SetUp calls Init without Run, so each test drives GunModelUpdate and AnalyzeBoard itself on the
// test thread, while the request builders' frames still reach the capture through the command bus.
class Frames : public GunFixture {
 protected:
  void SetUp() override {
    GunFixture::SetUp();
    guninfo::Init();
  }
};

TEST_F(Frames, RequestBuildersWriteTheWireBytes) {
  struct Case {
    std::function<void()> build;
    Bytes body;  // without CRC
  };
  // readGunDetail(4, 70000) writes 0x1170, the low 16 bits of 70000 (0x11170). CConGunCol picks
  // register 0xC9 for "3" and "4" and 0xC8 for anything else, and writes 1 only for "3" and "2".
  // CConGunPreset writes register 0xCC for "2" and 0xCA for "1", with 20000 written as 00 00 4E
  // 20.
  const Case cases[] = {
      {[] { readGunParameter(3, 8); }, {0x03, 0x04, 0x00, 0x08, 0x00, 0x01}},
      {[] { readGunPreset(2); }, {0x02, 0x04, 0x00, 0xA4, 0x00, 0x01}},
      {[] { readGunDetail(4, 70000); }, {0x04, 0x17, 0x11, 0x70, 0x00, 0x01}},
      {[] { CConReadLiquidNew(6); }, {0x06, 0x1E, 0x00, 0x00, 0x00, 0x01}},
      {[] { CConReadCardInfo(7); }, {0x07, 0x21, 0x00, 0x00, 0x00, 0x00}},
      {[] { CConSetPar(1, 150, 0x01020304); }, {0x01, 0x11, 0x00, 0x96, 0x00, 0x01, 0x04, 0x01, 0x02, 0x03, 0x04}},
      {[] { CConGunCol(5, "3"); }, {0x05, 0x11, 0x00, 0xC9, 0x00, 0x01, 0x02, 0x00, 0x01}},
      {[] { CConGunCol(5, "2"); }, {0x05, 0x11, 0x00, 0xC8, 0x00, 0x01, 0x02, 0x00, 0x01}},
      {[] { CConGunCol(5, "4"); }, {0x05, 0x11, 0x00, 0xC9, 0x00, 0x01, 0x02, 0x00, 0x00}},
      {[] { CConGunCol(5, "x"); }, {0x05, 0x11, 0x00, 0xC8, 0x00, 0x01, 0x02, 0x00, 0x00}},
      {[] { CConGunPreset(1, "2", 20000); }, {0x01, 0x11, 0x00, 0xCC, 0x00, 0x01, 0x04, 0x00, 0x00, 0x4E, 0x20}},
      {[] { CConGunPreset(1, "1", 20000); }, {0x01, 0x11, 0x00, 0xCA, 0x00, 0x01, 0x04, 0x00, 0x00, 0x4E, 0x20}},
      {[] { CConGunReset(9, 0x1234); }, {0x09, 0x11, 0x00, 0xCE, 0x00, 0x01, 0x02, 0x12, 0x34}},
      {[] { RecoverCardRequest(3, 0xAABBCCDD, 4, 5000, 0x10203040, 0); },
       {0x03, 0x26, 0xAA, 0xBB, 0xCC, 0xDD, 0x11, 0x04, 0x00, 0x00, 0x13, 0x88, 0, 0, 0, 0, 0, 0, 0, 0, 0x10, 0x20,
        0x30, 0x40}},
  };
  for (const auto& c : cases) {
    // The capture is cleared for each case, so the size check proves that each builder sends
    // exactly one frame.
    clearCaptures();
    c.build();
    auto s = sent();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].frame, WithCrc(c.body));
  }
  // A fixed CRC checks WithCrc itself; otherwise a wrong CRC in both the builder and the helper
  // would still compare equal.
  clearCaptures();
  readGunParameter(1, 8);
  EXPECT_EQ(sent().at(0).frame, (Bytes{0x01, 0x04, 0x00, 0x08, 0x00, 0x01, 0xB0, 0x08}));
}

TEST_F(Frames, StatusEntryGivesGunBusStateAndSubState) {
  // Gun 32 lands in slot 31. Sub 0x85 yields sub-state 5 with the card-info flag raised, and the
  // value 12 in the idle state becomes haveDetailIndex. The online mask sets bit 31 for gun 32 and
  // bit 0 for gun 1, giving 0x80000001.
  GunModelUpdate(StatusList({Entry(32, 1, 1, 0x85, 12), Entry(1, 2, 2, 0, 1500)}));
  EXPECT_EQ(gunInfo[31].busName.load(), 1);
  EXPECT_EQ(gunInfo[31].state.load(), 1);
  EXPECT_EQ(gunInfo[31].subState.load(), 5);
  EXPECT_EQ(gunInfo[31].haveDetailIndex.load(), 12u);
  EXPECT_TRUE(gunInfo[31].NeedGetNewCardInfoFlag.load());
  EXPECT_EQ(gunInfo[0].busName.load(), 2);
  EXPECT_EQ(online.load(), 0x80000001u);
  EXPECT_TRUE(gunInfo[0].online.load() && gunInfo[31].online.load());
  EXPECT_TRUE(gunModelUpdateFlag.load());
  // The flag is reset so that the next update alone shows it being set by the missing gun.
  offlineFlag = false;
  GunModelUpdate(StatusList({Entry(32, 1, 1, 0, 12)}));  // gun 1 missing
  EXPECT_EQ(online.load(), 0x80000000u);
  EXPECT_TRUE(offlineFlag.load());
  EXPECT_TRUE(gunInfo[0].online.load());  // until offline detection counts it out
}

TEST_F(Frames, IdleWithoutTransactionsRestartsTheCatchUpOnlyAfterIdle) {
  gunInfo[0].currentIndex = 7;
  // Idle with a value of 9 and then idle with 0 resets currentIndex to 1.
  GunModelUpdate(StatusList({Entry(1, 0, 1, 0, 9)}));
  GunModelUpdate(StatusList({Entry(1, 0, 1, 0, 0)}));
  EXPECT_EQ(gunInfo[0].currentIndex.load(), 1u);

  gunInfo[0].currentIndex = 7;
  // When the previous list showed the gun fuelling, the idle update with 0 leaves currentIndex at
  // 7.
  GunModelUpdate(StatusList({Entry(1, 0, 2, 0, 100)}));
  GunModelUpdate(StatusList({Entry(1, 0, 1, 0, 0)}));
  EXPECT_EQ(gunInfo[0].currentIndex.load(), 7u);
}

TEST_F(Frames, MalformedStatusListsChangeNothing) {
  auto good = StatusList({Entry(3, 0, 1, 0, 5)});
  // Three bad lists are tried: a count of zero, a count of 2 with one entry, and a list cut one
  // byte short. Each is counted in shortDropped and changes no gun.
  Bytes empty = WithCrc({0x66, 0x1A, 0x00, 0x00, 0x00});
  Bytes wrongCount = good;
  wrongCount[4] = 2;
  for (const auto& f : {empty, wrongCount, Bytes(good.begin(), good.end() - 1)}) GunModelUpdate(f);
  EXPECT_FALSE(gunInfo[2].online.load());
  EXPECT_FALSE(gunModelUpdateFlag.load());
  EXPECT_EQ(ReadCounters().shortDropped, 3u);
}

// Litres and amounts of a fuelling, with the preset caps.
TEST_F(Frames, FuellingAmountsFollowThePreset) {
  struct Case {
    int sub;
    double price, preset;
    std::uint32_t volume;
    double litre, sale;
  };
  // Volume is read in thousandths, and sale is price times litres rounded to cents: 6.99 × 1.234 =
  // 8.6257 becomes 8.63. With an amount cap of 50, a sale of 50.4 is capped to 50 and the litres
  // become 50 / 7 ≈ 7.14. With a volume cap of 5, 5.3 L becomes 5.0 L and 35.0.
  const Case cases[] = {
      {0, 7.0, 0, 7200, 7.2, 50.4},
      {1, 7.0, 50.0, 7200, 7.14, 50.0},   // amount cap reached
      {1, 7.0, 100.0, 7200, 7.2, 50.4},   // below the cap: litres from the amount
      {3, 7.0, 50.0, 3000, 3.0, 21.0},
      {2, 7.0, 5.0, 5300, 5.0, 35.0},     // volume cap reached
      {4, 7.0, 5.0, 4000, 4.0, 28.0},
      {1, 0.0, 50.0, 7200, 7.2, 0.0},     // no price: the litres as read
      {0, 6.99, 0, 1234, 1.234, 8.63},
  };
  for (const auto& c : cases) {
    // Init runs for each case so that no gun state carries over from the previous case.
    guninfo::Init();
    gunInfo[0].Price = c.price;
    gunInfo[0].preset = c.preset;
    GunModelUpdate(StatusList({Entry(1, 0, 2, c.sub, c.volume)}));
    EXPECT_DOUBLE_EQ(gunInfo[0].litre.load(), c.litre) << c.sub << " " << c.volume;
    EXPECT_DOUBLE_EQ(gunInfo[0].sale.load(), c.sale) << c.sub << " " << c.volume;
  }
}

TEST_F(Frames, PresetIsReadWhenFuellingStartsOrEntersAPresetSubState) {
  GunModelUpdate(StatusList({Entry(1, 0, 1, 0, 3)}));
  // Going from idle to fuelling raises the preset flag. exchange(false) checks the flag and clears
  // it, so the next update is judged on its own.
  GunModelUpdate(StatusList({Entry(1, 0, 2, 0, 100)}));
  EXPECT_TRUE(gunInfo[0].NeedGetNewPresetFlag.exchange(false));
  GunModelUpdate(StatusList({Entry(1, 0, 2, 3, 200)}));
  EXPECT_TRUE(gunInfo[0].NeedGetNewPresetFlag.exchange(false));
  // Staying in sub-state 3 does not raise the flag again; only entering it does.
  GunModelUpdate(StatusList({Entry(1, 0, 2, 3, 300)}));
  EXPECT_FALSE(gunInfo[0].NeedGetNewPresetFlag.load());
  // State 3 asks for the new transaction record.
  GunModelUpdate(StatusList({Entry(1, 0, 3, 0, 0)}));
  EXPECT_TRUE(gunInfo[0].NeedGetNewDetailFlag.load());
}

TEST_F(Frames, PriceAnswerSetsPriceAndAnswersTheRead) {
  gunInfo[0].commandState.arm(ReplyKind::read, 8);
  // 7000 read from register 8 becomes a price of 7.0, reported with three decimals as "7.000".
  AnalyzeBoard(ReadReply(1, 8, 7000));
  EXPECT_EQ(gunInfo[0].commandState.word(), "readPriceOK");
  EXPECT_DOUBLE_EQ(gunInfo[0].Price.load(), 7.0);
  EXPECT_EQ(paraResult[0].load(), "7.000");
  EXPECT_TRUE(gunInfo[0].getNewPriceFlag.load());
}

TEST_F(Frames, ParameterAnswersByRegister) {
  struct Case {
    std::uint16_t reg;
    std::uint32_t value;
    const char* word;
    std::string para;
  };
  // The current board time is used so that the McuTimeToString round trip matches. Register 164 is
  // divided by 1000 and also stored as the preset, while register 77 is reported raw.
  const std::uint32_t board = tool::GetLocalTimeToMcuTimestamp();
  const Case cases[] = {
      {150, board, "readTimeOK", tool::McuTimeToString(board)},
      {164, 20500, "readPresetOK", "20.500"},
      {77, 123456, "readParameterOk", "123456"},
  };
  for (const auto& c : cases) {
    gunInfo[0].commandState.arm(ReplyKind::read, c.reg);
    AnalyzeBoard(ReadReply(1, c.reg, c.value));
    EXPECT_EQ(gunInfo[0].commandState.word(), c.word);
    EXPECT_EQ(paraResult[0].load(), c.para);
  }
  EXPECT_DOUBLE_EQ(gunInfo[0].preset.load(), 20.5);
}

TEST_F(Frames, AnswerOfAnotherRegisterOrWithoutWaiterIsNotTheResult) {
  gunInfo[0].commandState.arm(ReplyKind::read, 150);
  // A reply for register 8 while register 150 is awaited still updates the price but leaves the
  // wait open. The later reply with no waiter is also dropped, and both count as lateDropped.
  AnalyzeBoard(ReadReply(1, 8, 7000));
  EXPECT_EQ(gunInfo[0].commandState.word(), "waitResult");
  EXPECT_DOUBLE_EQ(gunInfo[0].Price.load(), 7.0);  // still the gun's price
  gunInfo[0].commandState.disarm();
  AnalyzeBoard(ReadReply(1, 150, 1));
  EXPECT_EQ(gunInfo[0].commandState.word(), "waitResult");
  EXPECT_EQ(ReadCounters().lateDropped, 2u);
}

TEST_F(Frames, CardAnswerIsBigEndianWithPrecisionNibble) {
  struct Case {
    std::uint8_t flags;
    const char* money;
    int type;
  };
  const Case cases[] = {{0x22, "1234.560", 2}, {0x31, "123456.000", 3}, {0x13, "123.456", 1}};
  for (const auto& c : cases) {
    gunInfo[0].commandState.arm(ReplyKind::card, 0);
    // Bytes 5 to 8 hold 123456 and bytes 11 to 12 hold 258, with the hex card id following. In the
    // flags byte, the high nibble gives the card type and the low nibble the decimals: 0x22 gives
    // 1234.560, 0x31 gives 123456.000 and 0x13 gives 123.456.
    AnalyzeBoard(WithCrc({0x01, 0x21, 0x00, 0x00, 13, 0x00, 0x01, 0xE2, 0x40, 0x00, 0x00, 0x01, 0x02, 0x12, 0x34,
                          0x56, 0x78, c.flags}));
    EXPECT_EQ(gunInfo[0].commandState.word(), "ReadCardInfoOK");
    EXPECT_EQ(gunInfo[0].cardMoney.load(), c.money);
    EXPECT_EQ(gunInfo[0].cardId.load(), "12345678");
    EXPECT_EQ(gunInfo[0].cardNum.load(), 258u);
    EXPECT_EQ(gunInfo[0].cardType.load(), c.type);
  }
}

TEST_F(Frames, TransactionRecordDecodesEveryField) {
  Record r;
  r.index = 42;
  r.amount = 5025;  // precision 2: 50.25
  r.volume = 7180;
  r.price = 7000;
  r.time = tool::GetLocalTimeToMcuTimestamp();
  // ways 0x95 gives start way 1 from the low two bits, stop way 5 from bits 2 to 5, and preset
  // type "2" from the top bits.
  r.ways = 0x80 | (5 << 2) | 1;
  r.cardType = 0x02;
  r.devId = 11;
  r.duration = 95;
  r.cardNum = 321;
  r.cardAfter = 10000;
  r.cardBefore = 15025;
  // The card id is stored low byte first and read back as "12345678".
  r.cardId = {0x78, 0x56, 0x34, 0x12};
  r.payId = 99;
  r.latitude = 22543;
  r.longitude = 114057;
  r.oilType = 92;
  r.boardId = 123456789;
  gunInfo[2].haveDetailIndex = 42;
  gunInfo[2].commandState.arm(ReplyKind::detail, 42);
  AnalyzeBoard(DetailReply(3, r));
  ASSERT_EQ(gunInfo[2].commandState.word(), "readDetailOK");
  const GunDetailDefine d = gunInfo[2].commandState.detail();
  EXPECT_EQ(d.Index, 42u);
  EXPECT_EQ(d.DevNum, 3);
  EXPECT_DOUBLE_EQ(d.Sale, 50.25);
  EXPECT_DOUBLE_EQ(d.Litre, 7.18);
  EXPECT_DOUBLE_EQ(d.Price, 7.0);
  EXPECT_EQ(d.FillTime, tool::McuTimeToString(r.time));
  EXPECT_EQ(d.StartWay, 1);
  EXPECT_EQ(d.StopWay, 5);
  EXPECT_EQ(d.PresetType, "2");
  EXPECT_EQ(d.CardType, 2);
  EXPECT_EQ(d.Mode, 2);
  EXPECT_EQ(d.PrecisionAccuracy, 2);
  EXPECT_EQ(d.DevId, 11);
  EXPECT_EQ(d.FillDurationTime, 95);
  EXPECT_EQ(d.CardNum, 321);
  // The card balances are in hundredths: 10000 gives 100.0 and 15025 gives 150.25.
  EXPECT_DOUBLE_EQ(d.CardMoney, 100.0);
  EXPECT_DOUBLE_EQ(d.CardMoneyOld, 150.25);
  EXPECT_EQ(d.CardID, "12345678");
  EXPECT_EQ(d.PayID, 99);
  EXPECT_DOUBLE_EQ(d.Latitude, 22.543);
  EXPECT_DOUBLE_EQ(d.Longitude, 114.057);
  EXPECT_EQ(d.OilType, 92);
  EXPECT_EQ(d.BoardID, "123456789");
  EXPECT_FALSE(d.UpdateTime.empty());
  EXPECT_DOUBLE_EQ(gunInfo[2].litre.load(), 7.18);  // the newest transaction shows
  EXPECT_TRUE(gunInfo[2].getNewDetailFlag.load());
}

TEST_F(Frames, TransactionOfAnotherNumberIsNotTheAnswer) {
  Record r;
  r.index = 41;
  gunInfo[0].commandState.arm(ReplyKind::detail, 42);
  // A record whose index differs from the awaited 42 is dropped as late and leaves the wait open;
  // the matching one then completes it.
  AnalyzeBoard(DetailReply(1, r));
  EXPECT_EQ(gunInfo[0].commandState.word(), "waitResult");
  EXPECT_EQ(ReadCounters().lateDropped, 1u);
  r.index = 42;
  AnalyzeBoard(DetailReply(1, r));
  EXPECT_EQ(gunInfo[0].commandState.word(), "readDetailOK");
  EXPECT_EQ(gunInfo[0].commandState.detail().Index, 42u);
}

TEST_F(Frames, RepliesReachingIntoTheirCrcAreDropped) {
  Record r;
  r.index = 5;
  Bytes detail = DetailReply(1, r);
  Bytes read = ReadReply(1, 8, 7000);
  Bytes card = WithCrc({0x01, 0x21, 0x00, 0x00, 13, 0, 0, 0, 1, 0, 0, 0, 1, 1, 2, 3, 4, 0x22});
  // Each reply is cut by three bytes and given a fresh CRC. The CRC is valid, but the fields now
  // reach into it, so all three are dropped as short and the read leaves the price at 0.
  const Bytes shortOnes[] = {
      WithCrc(Bytes(detail.begin(), detail.end() - 3)),
      WithCrc(Bytes(read.begin(), read.end() - 3)),
      WithCrc(Bytes(card.begin(), card.end() - 3)),
  };
  for (const auto& f : shortOnes) {
    // The awaited kind and key follow the function code of each short frame.
    gunInfo[0].commandState.arm(f[1] == 0x17 ? ReplyKind::detail : f[1] == 0x04 ? ReplyKind::read : ReplyKind::card,
                                f[1] == 0x04 ? 8 : f[1] == 0x17 ? 5 : 0);
    AnalyzeBoard(f);
    EXPECT_EQ(gunInfo[0].commandState.word(), "waitResult");
  }
  EXPECT_EQ(ReadCounters().shortDropped, 3u);
  EXPECT_DOUBLE_EQ(gunInfo[0].Price.load(), 0.0);
}

TEST_F(Frames, RefusalsAndAcknowledgements) {
  gunInfo[0].commandState.arm(ReplyKind::write, 0);
  // The refusal code 0x66 ends the write with an error.
  AnalyzeBoard(WithCrc({0x01, 0x91, 0x66}));
  EXPECT_EQ(gunInfo[0].commandState.word(), "writeStateErr");
  gunInfo[0].commandState.arm(ReplyKind::write, 0);
  // The code 0x02 does not end the wait; the following write echo then completes it.
  AnalyzeBoard(WithCrc({0x01, 0x91, 0x02}));
  EXPECT_EQ(gunInfo[0].commandState.word(), "waitResult");
  AnalyzeBoard(WithCrc({0x01, 0x11, 0x00, 0xC8, 0x00, 0x01}));
  EXPECT_EQ(gunInfo[0].commandState.word(), "gunWriteOK");

  for (std::uint32_t have : {0u, 7u}) {
    gunInfo[0].haveDetailIndex = have;
    gunInfo[0].commandState.arm(ReplyKind::detail, 7);
    // Index-out replies lower haveDetailIndex by one but never below 0: 7 becomes 6 and 0 stays 0.
    AnalyzeBoard(WithCrc({0x01, 0x97, 0x22}));
    EXPECT_EQ(gunInfo[0].commandState.word(), "detailIndexOut");
    EXPECT_EQ(gunInfo[0].haveDetailIndex.load(), have == 0 ? 0u : have - 1);
  }
}

TEST_F(Frames, EveryReplyGivesBackOnePlaceOnItsBus) {
  GunModelUpdate(StatusList({Entry(2, 6, 1, 0, 0), Entry(1, 3, 1, 0, 0)}));
  // The calls take three places on gun 1's bus and one on gun 2's. Two replies from gun 1,
  // including the unknown code, leave 1 there, and one reply from gun 2 leaves 0.
  for (int k = 0; k < 3; ++k) ASSERT_TRUE(rs485Bus[3].getQueueDepth());
  ASSERT_TRUE(rs485Bus[4].getQueueDepth());
  AnalyzeBoard(WithCrc({0x01, 0x84, 0x00}));
  AnalyzeBoard(WithCrc({0x01, 0x55, 0x00}));  // unknown code: still a reply
  EXPECT_EQ(rs485Bus[3].length(), 1);
  AnalyzeBoard(WithCrc({0x02, 0x26, 0, 0, 0, 0, 0, 0}));  // bus 6 counts on bus 4
  EXPECT_EQ(rs485Bus[4].length(), 0);
}

}  // namespace
}  // namespace veltora::guninfo::test
