// Card frames and card data layouts, byte for byte.
#include "app/card/data.h"

#include <gtest/gtest.h>

#include "dataAccess/database/records.h"
#include "sim/box_sim.h"

namespace veltora::card {
namespace {

// A read reply as the issuer sends it: sequence byte, 67 3C status, card data, CRC.
Bytes readReply(std::uint32_t balance, std::uint8_t precision, std::array<std::uint8_t, 4> id = {1, 2, 3, 0xAB}) {
  // The four card id bytes open the card data; the decoder prints them as upper-case hex, so the
  // default id becomes "010203AB".
  Bytes d(id.begin(), id.end());
  // Three 32-bit fields follow the id, most significant byte first: the balance, then 12345
  // (decoded as User) and 42 (decoded as Num).
  for (std::uint32_t v : {balance, 12345u, 42u}) {
    for (int s = 24; s >= 0; s -= 8) d.push_back(static_cast<std::uint8_t>(v >> s));
  }
  // By the expectations below, 4 becomes Status and 2 Type; 0x13 gives PwEn 1 in its high nibble
  // and PwNum 3 in its low nibble; 0x07 gives ScNum 7; 00 00 00 2A becomes the PIN "000042",
  // padded to six digits; the last byte is the precision.
  d.insert(d.end(), {0x04, 0x02, 0x13, 0x07, 0x00, 0x00, 0x00, 0x2A, precision});
  // Three text fields padded with blanks to 20, 24 and 24 bytes, which puts the plate at offset 25
  // = 4 id + 12 + 9.
  std::string plate = "JA-0001", holder = "Zhang  San", info = "";
  for (auto [text, size] : {std::pair{plate, 20}, {holder, 24}, {info, 24}})
    for (int i = 0; i < size; ++i) d.push_back(i < static_cast<int>(text.size()) ? text[i] : 0x20);
  // Offset 25 + 19 = 44 is the last byte of the plate field.
  d[25 + 19] = 0x00;  // a NUL in the plate's padding is trimmed too
  Bytes inner = {0x67, 0x3C, 0x00};
  inner.insert(inner.end(), d.begin(), d.end());
  // The CRC covers the 67 3C 00 prefix and the card data, but not the sequence byte added next.
  inner = sim::WithCrc(inner);
  inner.insert(inner.begin(), 0x05);
  return inner;
}

TEST(CardFrames, InnerCommands) {
  EXPECT_EQ(ReadCardInfo(), (Bytes{0x67, 0x3C, 0x00, 0x00, 0x00, 0x18, 0x58, 0x03}));
  EXPECT_EQ(LogoutCardInfo(), sim::WithCrc({0x67, 0x40, 0x00, 0x00, 0x00, 0x00}));
  EXPECT_EQ(WriteCardStateInitInfo(), sim::WithCrc({0x67, 0x43, 0x00, 0x00}));
  // Both amounts go out as four bytes, most significant byte first.
  EXPECT_EQ(RechargeCardInfo(0x01020304, 0xA0B0C0D0), sim::WithCrc({0x67, 0x42, 1, 2, 3, 4, 0xA0, 0xB0, 0xC0, 0xD0}));
  EXPECT_EQ(ConsumptionCardInfo(7, 9), sim::WithCrc({0x67, 0x41, 0, 0, 0, 7, 0, 0, 0, 9}));
  // The record index takes the last two bytes, high byte first.
  EXPECT_EQ(ReadCardRecord(0x0102), sim::WithCrc({0x67, 0x45, 0x00, 0x00, 0x01, 0x02}));
  Image img{};
  img[0] = 0xEE;
  Bytes w = WriteCardInfo(img);
  // 105 = 7 header bytes + 96 image bytes (0x60 in the header) + 2 CRC bytes.
  ASSERT_EQ(w.size(), 105u);
  EXPECT_EQ(Bytes(w.begin(), w.begin() + 7), (Bytes{0x67, 0x3B, 0x00, 0x08, 0x00, 0x00, 0x60}));
  EXPECT_EQ(w[7], 0xEE);
  // The CRC covers everything before it, header included.
  EXPECT_EQ(sim::WithCrc(Bytes(w.begin(), w.end() - 2)), w);
}

TEST(CardData, ReadReplyDecodes) {
  auto info = DecodeCardData(readReply(12345, 3));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Id, "010203AB");
  // 12345 units at precision 3 are 12.345.
  EXPECT_EQ(info->Money, "12.345");
  EXPECT_EQ(info->User, "12345");
  EXPECT_EQ(info->Num, 42);
  EXPECT_EQ(info->Status, 4);
  EXPECT_EQ(info->Type, 2);
  EXPECT_EQ(info->PwEn, 1);
  EXPECT_EQ(info->PwNum, 3);
  EXPECT_EQ(info->ScNum, 7);
  EXPECT_EQ(info->Pw, "000042");
  EXPECT_EQ(info->LicensePlate, "JA-0001");
  // Trailing blanks and NULs are trimmed, inner ones are not.
  EXPECT_EQ(info->Holder, "Zhang  San");  // the inner blanks stay
  EXPECT_EQ(info->HolderInfo, "");
  EXPECT_EQ(info->Precision, 3);
  EXPECT_TRUE(DecodeCardData(readReply(0, 3, {0, 0, 0, 0}))->Id.empty());
  Bytes shortReply = readReply(1, 3);
  shortReply.pop_back();
  // One byte short of a full reply, so decoding fails.
  EXPECT_FALSE(DecodeCardData(shortReply));
}

TEST(CardData, MoneyByPrecision) {
  struct Case {
    std::uint32_t units;
    std::uint8_t precision;
    const char* text;
  } cases[] = {{12345, 3, "12.345"}, {12345, 2, "123.450"}, {12345, 1, "12345.000"}, {12345, 0, "12345.000"},
               {12345, 7, "12345.000"}, {5, 3, "0.005"}, {4294967295u, 3, "4294967.295"}};
  for (const auto& c : cases) EXPECT_EQ(DecodeCardData(readReply(c.units, c.precision))->Money, c.text) << c.units;
}

PackTexts sale() {
  // Fields by position, as the image test shows: type, PIN, plate, precision override (empty keeps
  // the argument), PIN-enable flag, holder, holder info.
  return {"2", "123456", "ABCDEFGHIJKLMNOPQRSTUVWX", "", "1", "Li Lei", "VIP"};
}

TEST(CardImage, SaleAndChange) {
  std::string why;
  // State 0 is a sale; 9 becomes the card number, 12345 the user and 3 the precision unless the
  // texts give one.
  auto img = SetCardPackInfo(0, sale(), 9, 12345, 3, {}, why);
  ASSERT_TRUE(img) << why;
  // Bytes 0-3 user 0x3039, 8-11 number 9, 12 type 2, 13 ScNum 0, 14-17 PIN 123456 = 0x0001E240.
  Bytes expected = {0, 0, 0x30, 0x39, 0, 0, 0, 0, 0, 0, 0, 9, 2, 0, 0, 0x01, 0xE2, 0x40, 0, 0, 0, 0};
  std::string plate = "ABCDEFGHIJKLMNOPQRSTUV";  // cut to its 22 bytes
  expected.insert(expected.end(), plate.begin(), plate.end());
  // Precision 3 at byte 44; 0x15 at byte 45 is PIN-enable 1 in the high nibble with 5 tries;
  // status 1 at byte 46.
  expected.insert(expected.end(), {3, 0x15, 1});
  for (auto [text, size] : {std::pair<std::string, int>{"Li Lei", 24}, {"VIP", 24}})
    for (int i = 0; i < size; ++i) expected.push_back(i < static_cast<int>(text.size()) ? text[i] : 0x20);
  // One blank pads the image to its 96 bytes: 47 + 24 + 24 = 95.
  expected.push_back(0x20);
  EXPECT_EQ(Bytes(img->begin(), img->end()), expected);

  InfoDefine current;
  current.Num = 77;
  current.ScNum = 2;
  PackTexts change = {"300", "", "", "2", "0", "", ""};  // a change may leave holder and PIN empty
  // State 1 is a change; number and ScNum come from `current`, not from the arguments.
  auto c = SetCardPackInfo(1, change, 9, 12345, 3, current, why);
  ASSERT_TRUE(c) << why;
  // 77 from current.Num, not the 9 argument.
  EXPECT_EQ((*c)[11], 77);
  EXPECT_EQ((*c)[12], 300 & 0xFF);  // the type keeps its low byte
  EXPECT_EQ((*c)[13], 2);
  EXPECT_EQ((*c)[44], 2);  // the request's precision
  // PIN-enable "0" leaves only the 5 tries in the low nibble.
  EXPECT_EQ((*c)[45], 0x05);
  // An empty holder is padded with blanks.
  EXPECT_EQ((*c)[47], 0x20);
}

// Whether a command whose answer was lost reached the card, from the card
// read again.
TEST(CardChange, AppliedOnlyWhenTheCardReadAgainShowsIt) {
  InfoDefine before;
  before.Id = "1234ABCD";
  before.Money = "50.000";
  before.Precision = 3;
  before.User = "12345";
  before.Num = 7;
  before.Status = 4;
  // Builds a copy of `before` changed by one lambda, so each case differs from the old card in a
  // single way.
  auto with = [&before](auto change) {
    InfoDefine c = before;
    change(c);
    return c;
  };
  std::string why;
  Image sold = *SetCardPackInfo(0, sale(), 9, 12345, 3, {}, why);
  // The card as `sold` should read back; the plate keeps 20 letters, the length of the plate field
  // in a read reply.
  InfoDefine written = with([](InfoDefine& c) {
    c.Num = 9, c.Type = 2, c.ScNum = 0, c.Pw = "123456", c.PwEn = 1, c.Status = 1;
    c.LicensePlate = "ABCDEFGHIJKLMNOPQRST", c.Holder = "Li Lei", c.HolderInfo = "VIP";
  });
  struct Case {
    const char* name;
    Change change;
    InfoDefine after;
    std::uint32_t amount;
    bool applied;
  } cases[] = {
      {"top-up shown", Change::topUp, with([](InfoDefine& c) { c.Money = "70.000"; }), 20000, true},
      {"top-up not shown", Change::topUp, before, 20000, false},
      {"another card", Change::topUp, with([](InfoDefine& c) { c.Id = "99999999", c.Money = "70.000"; }), 20000, false},
      {"deduction shown", Change::deduct, with([](InfoDefine& c) { c.Money = "30.000"; }), 20000, true},
      {"deduction by another amount", Change::deduct, with([](InfoDefine& c) { c.Money = "40.000"; }), 20000, false},
      {"hundredths", Change::topUp, with([](InfoDefine& c) { c.Precision = 2, c.Money = "60.050"; }), 1005, false},
      {"removal shown", Change::remove, with([](InfoDefine& c) { c.Num = 0, c.User = "0"; }), 0, true},
      {"removal not shown", Change::remove, before, 0, false},
      {"reset shown", Change::reset, with([](InfoDefine& c) { c.Status = 1; }), 0, true},
      {"reset not shown", Change::reset, before, 0, false},
      {"image written", Change::write, written, 0, true},
      {"image not written", Change::write, before, 0, false},
      {"other holder", Change::write, with([&written](InfoDefine& c) { c = written, c.Holder = "Li"; }), 0, false},
  };
  // With precision 3 the amount 20000 is 20.000, so a top-up from 50.000 must show 70.000; the
  // hundredths case fails since 1005 at precision 3 would make 51.005.
  for (const auto& c : cases) EXPECT_EQ(ChangeApplied(c.change, before, c.after, sold, c.amount), c.applied) << c.name;
  // A card of precision 2 holding 50.00 that took 10.05.
  InfoDefine cents = with([](InfoDefine& c) { c.Precision = 2; });
  // At precision 2, 1005 is 10.05, and 50.00 + 10.05 = 60.05, shown as "60.050".
  EXPECT_TRUE(ChangeApplied(Change::topUp, cents, with([](InfoDefine& c) { c.Precision = 2, c.Money = "60.050"; }),
                            sold, 1005));
}

// A top-up or deduction is decided by the card's records when they could be
// read; the balance counts only when they could not.
TEST(CardChange, RecordsDecideMoneyOverTheBalance) {
  InfoDefine before;
  before.Id = "1234ABCD";
  before.Money = "50.000";
  before.Precision = 3;
  InfoDefine moved = before, other = before;
  moved.Money = "70.000";
  other.Id = "99999999";
  const Image none{};
  struct Case {
    const char* name;
    const InfoDefine& after;
    Evidence records;
    bool applied;
  } cases[] = {
      {"record held, balance stale", before, Evidence::held, true},
      {"no record, balance moved", moved, Evidence::absent, false},
      {"records unreadable, balance moved", moved, Evidence::unreadable, true},
      {"records unreadable, balance still", before, Evidence::unreadable, false},
      {"record held on another card", other, Evidence::held, false},
  };
  for (const auto& c : cases) {
    // Held records win over a stale balance and absent ones over a moved balance; only unreadable
    // records let the balance decide, and a different card id refuses even held records.
    EXPECT_EQ(ChangeApplied(Change::topUp, before, c.after, none, 20000, c.records), c.applied) << c.name;
  }

  // Fields in order: end marker, amount, type, terminal, factory, time.
  const RecordReply topUp{false, 20000, 1, 1, 0, 1700000000};
  struct Match {
    const char* name;
    RecordReply record;
    Change change;
    bool matches;
  } matches[] = {
      {"the top-up", topUp, Change::topUp, true},
      {"another amount", {false, 20001, 1, 1, 0, 1700000000}, Change::topUp, false},
      {"another second", {false, 20000, 1, 1, 0, 1700000001}, Change::topUp, false},
      {"a deduction's record", {false, 20000, 5, 2, 7, 1700000000}, Change::topUp, false},
      {"the deduction", {false, 20000, 5, 2, 7, 1700000000}, Change::deduct, true},
      {"an end marker", {true, 20000, 1, 1, 0, 1700000000}, Change::topUp, false},
      {"not money", topUp, Change::write, false},
  };
  // A match needs the same amount and second, type 1 for a top-up or 5 for a deduction, no end
  // marker, and a money change.
  for (const auto& m : matches) EXPECT_EQ(RecordOf(m.record, m.change, 20000, 1700000000), m.matches) << m.name;
  // The raw form leaves out the end marker and the factory number.
  EXPECT_EQ(EncodeRawRecords({topUp, {false, 500, 5, 2, 7, 9}}),
            R"([{"amount":20000,"type":1,"terminal":1,"time":1700000000},)"
            R"({"amount":500,"type":5,"terminal":2,"time":9}])");
}

TEST(CardImage, RefusedSales) {
  struct Case {
    int state;
    PackTexts texts;
    const char* why;
  } cases[] = {{0, {"1", "", "", "", "", "", ""}, "发卡时持卡人信息为空"},  // holder before PIN
               {0, {"1", "", "", "", "", "Wang", ""}, "发卡时卡密码信息为空"},
               {2, sale(), "售卡类型错误！"}};
  for (const auto& c : cases) {
    std::string why;
    // Each refusal returns nothing and puts its reason in `why`; state 2 is refused even with
    // complete sale texts.
    EXPECT_FALSE(SetCardPackInfo(c.state, c.texts, 1, 1, 3, {}, why));
    EXPECT_EQ(why, c.why);
  }
}

TEST(CardImage, ReissueFromTheLedgerRow) {
  database::CardInfo row;
  row.CardUser = "12345";
  row.CardNum = 300;
  row.CardType = 1;
  row.CardModifyNum = 4;
  row.CardPw = "not a number";
  row.CardLicensePlate = "P";
  row.Data3 = "2";
  row.CardPwEn = 0;
  row.CardStatus = 1;
  row.CardHolder = "H";
  Image img = ReissueCardPackInfo(row);
  // CardNum 300 is 0x012C at bytes 10-11, type 1 at byte 12, and byte 13 is 5, one above the
  // ledger's modify count of 4.
  EXPECT_EQ(Bytes(img.begin(), img.begin() + 14), (Bytes{0, 0, 0x30, 0x39, 0, 0, 0, 0, 0, 0, 0x01, 0x2C, 1, 5}));
  // A PIN that is not a number leaves the four PIN bytes zero.
  EXPECT_EQ(Bytes(img.begin() + 14, img.begin() + 18), (Bytes{0, 0, 0, 0}));
  // Data3 supplies the precision byte.
  EXPECT_EQ(img[44], 2);
  EXPECT_EQ(img[45], 0x00);  // no PIN in a reissue image: 0, not 5 tries
  EXPECT_EQ(img[46], 1);
  EXPECT_EQ(img[47], 'H');
}

TEST(CardRecords, ReplyDecodes) {
  // After 67 45 come the status 6A 82, the amount 0x1388, type 5, terminal 2, factory 0x1001 and
  // time 0x66811A1E, all multi-byte fields high byte first.
  Bytes f = sim::WithCrc(Bytes{0x67, 0x45, 0x6A, 0x82, 0, 0, 0, 0, 0, 0x13, 0x88, 5, 2, 0, 0, 0, 0x10, 0x01, 0x66,
                               0x81, 0x1A, 0x1E, 0, 0, 0});
  auto r = DecodeRecord(f);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->end);  // 0x6A82 itself is a record
  EXPECT_EQ(r->amount, 5000u);
  EXPECT_EQ(r->type, 5);
  EXPECT_EQ(r->terminal, 2);
  EXPECT_EQ(r->factory, 0x1001u);
  EXPECT_EQ(r->time, 0x66811A1Eu);
  f[3] = 0x83;
  // Status 6A 83 marks the end of the records.
  EXPECT_TRUE(DecodeRecord(f)->end);
  f.pop_back();
  // One byte short and the reply no longer decodes.
  EXPECT_FALSE(DecodeRecord(f));
}

TEST(CardJson, KeysInOrderAndTextsEscaped) {
  InfoDefine i;
  i.Holder = "<a&b>";
  EXPECT_EQ(EncodeInfo(i),
            R"({"card_id":"","card_money":"","card_user":"","card_user_pre":"","card_num":0,"card_status":0,)"
            R"("card_type":0,"card_pw_en":0,"card_pw_num":0,"card_modify_num":0,"card_pw":"","card_level":0,)"
            R"("card_price":"","card_license_plate":"","card_holder":"\u003ca\u0026b\u003e","card_holder_info":"",)"
            R"("card_selling_unit":"","card_unit_info":"","card_team_id":0,"card_team_name":"","card_team_info":"",)"
            R"("card_precision":0})");
  EXPECT_EQ(EncodeRecords({{"1.000", "Top up", "2024-06-30 17:45:02", "Card sender"}}),
            R"([{"money":"1.000","type":"Top up","time":"2024-06-30 17:45:02","terminal":"Card sender"}])");
  // No records give an empty JSON array.
  EXPECT_EQ(EncodeRecords({}), "[]");
}

}  // namespace
}  // namespace veltora::card
