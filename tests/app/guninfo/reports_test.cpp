// Gun reports (0x25) against real database files: the networked-card answer
// chosen for each card row, remote recharges booked from the dispenser's
// report, shift handovers and price reports, and the length checks.
#include <thread>

#include "dataAccess/database/database.h"
#include "fixture.h"

namespace veltora::guninfo::test {
namespace {

using database::CardInfo;
using database::CardLog;
using database::Cond;
using database::FillTotal;

constexpr std::int64_t kCreated = 1719740702;  // 2024-06-30 09:45:02 UTC
// Pinned in SetUp and released in TearDown by passing nullptr. This lets every remote recharge
// offer stamp remoteRechargeTime with exactly kCreated, so the case table can compare it.
database::Time frozenClock() { return database::Time{std::chrono::seconds(kCreated)}; }

// Most significant byte first: 1001 (0x3E9) becomes 00 00 03 E9.
Bytes be32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v)};
}

// Reads only the first eight hex digits, two per byte, so "AAAAAAAA" gives four 0xAA bytes. Digits
// after the eighth are ignored, and a shorter string makes substr or std::stoi throw.
Bytes idBytes(const std::string& hex) {
  Bytes b;
  for (int i = 0; i < 8; i += 2) b.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return b;
}

// Frames one gun report through sim::GunReport and appends its CRC. The tests use type 1 for a
// price, 2 for a handover, 3 for a card request and 4 for an applied recharge.
Bytes report(int gun, std::uint16_t type, std::uint8_t byte4, const Bytes& data) {
  return WithCrc(sim::GunReport(gun, type, byte4, data));
}

// Eight data bytes, the station user and then the card id, with the precision in byte4. A type 3
// report one byte shorter is dropped in the length test below.
Bytes cardRequest(int gun, std::uint32_t user, const std::string& card, std::uint8_t precision) {
  Bytes d = be32(user);
  Bytes id = idBytes(card);
  d.insert(d.end(), id.begin(), id.end());
  return report(gun, 3, precision, d);
}

// Twelve data bytes: X, Y, then the card id. The cases below book X minus Y at the row's
// precision, e.g. 15000 − 10000 at precision 2 is 50.00.
Bytes applied(int gun, std::uint8_t byte4, std::uint32_t x, std::uint32_t y, const std::string& card) {
  Bytes d = be32(x);
  Bytes b = be32(y), id = idBytes(card);
  d.insert(d.end(), b.begin(), b.end());
  d.insert(d.end(), id.begin(), id.end());
  return report(gun, 4, byte4, d);
}

class Reports : public GunFixture {
 protected:
  // The fixture comes first so the database files exist. The clock is pinned before guninfo::Init,
  // and 123456 is the station user that card requests must carry.
  void SetUp() override {
    GunFixture::SetUp();
    database::detail::SetClockForTest(frozenClock);
    guninfo::Init();
    cardUserId = 123456;
    logInUserId.store("1001");
    logInUser.store("admin");
  }
  void TearDown() override {
    database::detail::SetClockForTest(nullptr);
    GunFixture::TearDown();
  }

  // Writes the same card row into both files so either can be read back. Every card starts with
  // 100.000, and Data1 "remote_recharging" marks a card that waits for a top-up.
  void card(const std::string& id, const std::string& status, const std::string& data1 = "") {
    for (auto* db : {&database::MasterDb(), &database::SecondaryDb()}) {
      CardInfo c;
      c.CardId = id;
      c.Status = status;
      c.Data1 = data1;
      c.CardMoney = "100.000";
      ASSERT_TRUE(db->Insert(c).ok());
    }
  }
  // Appends a waiting remote_recharge log to both files, with amount and precision as text. When a
  // card has several, the later insert is the newest and is the one offered.
  void waiting(const std::string& id, const std::string& amount, const std::string& precision) {
    for (auto* db : {&database::MasterDb(), &database::SecondaryDb()}) {
      CardLog l;
      l.CardId = id;
      l.LogType = "remote_recharge";
      l.Data1 = amount;
      l.Data4 = "wait";
      l.Data5 = precision;
      ASSERT_TRUE(db->Insert(l).ok());
    }
  }
  // Ascending id puts the older waiting row first, so rows[1] is the one a booking should change.
  std::vector<CardLog> logs(bool master, const std::string& id) {
    auto& db = master ? database::MasterDb() : database::SecondaryDb();
    return db.Find<CardLog>(Cond("card_id = ?", id).OrderBy("id ASC")).value;
  }
  // Card money and Data1 joined by "|". After a booking Data1 is emptied, which gives "150.000|".
  std::string money(bool master, const std::string& id) {
    auto& db = master ? database::MasterDb() : database::SecondaryDb();
    auto r = db.First<CardInfo>(Cond("card_id = ?", id));
    return r.value ? r.value->CardMoney + "|" + r.value->Data1 : "<none>";
  }
};

TEST_F(Reports, CardRequestAnswersFollowTheCardRows) {
  card("22222222", "delete");
  card("33333333", "lose");
  card("44444444", "normal");
  for (const char* id : {"55555555", "66666666", "77777777", "88888888", "99999999", "AAAAAAAA", "BBBBBBBB",
                         "CCCCCCCC", "DDDDDDDD"})
    card(id, "normal", "remote_recharging");
  waiting("55555555", "50.000", "3");
  waiting("66666666", "50", "1");
  waiting("77777777", "0.000", "3");
  waiting("88888888", "0.290", "2");
  waiting("99999999", "1.005", "3");
  waiting("AAAAAAAA", "-5.000", "3");
  waiting("BBBBBBBB", "4294967.296", "3");
  waiting("CCCCCCCC", "50.000", "2");
  waiting("DDDDDDDD", "10.000", "3");
  waiting("DDDDDDDD", "20.000", "3");  // the newest row is offered

  // state is the cardRequestState the gun should answer with. In this table: 1 for a normal card
  // with nothing to book; 2 for a missing, deleted, foreign or out-of-range card; 4 for an offered
  // recharge; 5 for a lost card; 0 for a precision mismatch.
  struct Case {
    const char* card;
    std::uint32_t user;
    std::uint8_t precision;
    std::uint8_t state;
    std::uint32_t amount;
    std::uint32_t time;
  } cases[] = {
      {"11111111", 123456, 3, 2, 0, 0},                 // no row
      {"22222222", 123456, 3, 2, 0, 0},                 // deleted
      {"33333333", 123456, 3, 5, 0, 0},                 // lost
      {"44444444", 123456, 3, 1, 0, 0},                 // normal
      {"44444444", 654321, 3, 2, 0, 0},                 // another station's card
      {"55555555", 123456, 3, 4, 50000, kCreated},      // 50.000 at precision 3
      {"44444444", 123456, 3, 1, 0, 0},                 // no stale amount for another card
      {"66666666", 123456, 0, 4, 50, kCreated},         // precision 1 stored, 0 on the gun
      {"77777777", 123456, 3, 1, 0, kCreated},          // nothing to top up
      {"88888888", 123456, 2, 4, 29, kCreated},         // exact decimal conversion
      {"99999999", 123456, 3, 4, 1005, kCreated},
      {"AAAAAAAA", 123456, 3, 2, 0, 0},                 // below 0
      {"BBBBBBBB", 123456, 3, 2, 0, 0},                 // beyond 32 bits
      {"CCCCCCCC", 123456, 3, 0, 0, 0},                 // precision mismatch: no state chosen
      {"DDDDDDDD", 123456, 3, 4, 20000, kCreated},
  };
  // Gun 1 lives at index 0. 50.000 at precision 3 gives 50000. 4294967.296 at precision 3 would be
  // 4294967296, one past the 32-bit maximum, so that card gets state 2. 0.29 times 100 in double
  // arithmetic lands just under 29, so expecting 29 rules out truncating that product.
  InfoDefine& g = gunInfo[0];
  for (const Case& c : cases) {
    // Cleared before each report, so the check below proves this report raised it. The other
    // fields are not reset here, which is why the second 44444444 case shows that the amount and
    // time of 55555555 do not linger.
    g.NeedReplyCardRequest = false;
    boardReport(cardRequest(1, c.user, c.card, c.precision));
    EXPECT_TRUE(g.NeedReplyCardRequest.load()) << c.card;
    EXPECT_EQ(g.cardRequestState.load(), c.state) << c.card << " " << c.user;
    EXPECT_EQ(g.remoteRechargeMoney.load(), c.amount) << c.card;
    EXPECT_EQ(g.remoteRechargeTime.load(), c.time) << c.card;
    // The echoed id is the card's eight hex digits read as a number.
    EXPECT_EQ(g.cardRequestBackId.load(), std::stoul(c.card, nullptr, 16)) << c.card;
  }
}

// Each case adds an older 7.000 waiting row and then the booked one; only the newest may change.
// 10000007 sees 150.000 − 99.996 = 50.004, within one unit of precision 3 of the booked 50.005.
// 10000005 differs by 10.000 and stays waiting. Y equal to X books the row after a card request
// (10000002) but not without one (10000004).
TEST_F(Reports, AppliedRechargeIsBookedOnceOnTheOfferedRow) {
  struct Case {
    const char* card;
    const char* booked;
    std::uint8_t byte4;
    std::uint32_t x, y;
    int requestGun;  // 0: no card request before
    const char* money;  // card_money|data1 afterwards
    const char* log;    // data2|data3|data4 of the newest row afterwards
  } cases[] = {
      {"10000001", "50.000", 0x02, 15000, 10000, 1, "150.000|", "100.000|150.000|success"},
      {"10000002", "50.000", 0x02, 15000, 15000, 1, "150.000|", "100.000|150.000|success"},  // Y = X: the offer
      {"10000003", "50.000", 0x82, 5000, 15000, 0, "150.000|", "100.000|150.000|success"},   // repeat
      {"10000004", "50.000", 0x02, 15000, 15000, 0, "100.000|remote_recharging", "||wait"},  // Y = X, nothing offered
      {"10000005", "60.000", 0x02, 15000, 10000, 1, "100.000|remote_recharging", "||wait"},  // not the booked amount
      {"10000006", "50.000", 0x02, 15000, 10000, 2, "150.000|", "100.000|150.000|success"},  // offered on another gun
      {"10000007", "50.005", 0x03, 150000, 99996, 0, "150.000|", "99.996|150.000|success"},  // within one unit
  };
  for (const Case& c : cases) {
    card(c.card, "normal", "remote_recharging");
    waiting(c.card, "7.000", "2");  // an older waiting row stays as it is
    // The stored precision is byte4 without its top bit, so 0x82 stores 2.
    waiting(c.card, c.booked, std::to_string(c.byte4 & 0x7F));
    if (c.requestGun) boardReport(cardRequest(c.requestGun, 123456, c.card, c.byte4 & 0x7F));
    boardReport(applied(1, c.byte4, c.x, c.y, c.card));
    for (bool master : {true, false}) {
      EXPECT_EQ(money(master, c.card), c.money) << c.card << master;
      auto rows = logs(master, c.card);
      // Exactly two rows in each file: a booking updates the offered row instead of adding one.
      ASSERT_EQ(rows.size(), 2u);
      EXPECT_EQ(rows[1].Data2 + "|" + rows[1].Data3 + "|" + rows[1].Data4, c.log) << c.card << master;
      EXPECT_EQ(rows[0].Data4, "wait") << c.card;
    }
  }
  // A second report for a booked card finds no waiting row it may book.
  boardReport(applied(1, 0x02, 20000, 15000, "10000001"));
  EXPECT_EQ(money(true, "10000001"), "150.000|");
}

// Each length here is one below what the tests accept (price 6, handover 4, card request 8,
// applied recharge 12 bytes). Such a report is dropped without raising the card-request flag, and
// with the cut frame below that makes five drops.
TEST_F(Reports, ShortReportsAreDroppedAndOnlyThePriceAddressIsTakenOver) {
  const auto before = ReadCounters().shortDropped;
  InfoDefine& g = gunInfo[1];
  for (auto [type, n] : {std::pair{1, 5}, {2, 3}, {3, 7}, {4, 11}}) {
    g.NeedReplyCardRequest = false;
    boardReport(report(2, static_cast<std::uint16_t>(type), 3, Bytes(n, 0x01)));
    EXPECT_FALSE(g.NeedReplyCardRequest.load()) << type;
  }
  // A length byte beyond the frame.
  Bytes cut = report(2, 3, 3, Bytes(8, 0x01));
  // Index 5 holds the data length. Claiming 20 bytes in a frame that carries 8 is also counted as
  // short.
  cut[5] = 20;
  boardReport(cut);
  EXPECT_EQ(ReadCounters().shortDropped - before, 5u);
  // None of the dropped reports may set a price.
  EXPECT_EQ(g.Price.load(), 0);

  // The first two bytes are the register address, big-endian. Address 9 is ignored; address 8 is
  // taken over, with 0x00001964 = 6500 read as 6.500.
  Bytes nine = {0x00, 0x09, 0x00, 0x00, 0x19, 0x64};
  boardReport(report(2, 1, 0, nine));
  EXPECT_EQ(g.Price.load(), 0);
  EXPECT_FALSE(g.getNewPriceFlag.load());
  Bytes eight = {0x00, 0x08, 0x00, 0x00, 0x19, 0x64};
  boardReport(report(2, 1, 0, eight));
  EXPECT_DOUBLE_EQ(g.Price.load(), 6.5);
  EXPECT_TRUE(g.getNewPriceFlag.load());
}

// Shift rows (data type 3) for gun 2 in both files. The sale is seven times the litres, and
// FillNum is 1 only when the litres are above zero.
class Handover : public Reports {
 protected:
  void shift(double liter) {
    for (auto* db : {&database::MasterDb(), &database::SecondaryDb()}) {
      FillTotal t;
      t.DataType = 3;
      t.GunNum = 2;
      t.IndexNum = 1;
      t.DevNum = 9;
      t.Liter = liter;
      t.Sale = liter * 7;
      t.FillNum = liter > 0 ? 1 : 0;
      t.DeviceId = "1001";
      ASSERT_TRUE(db->Insert(t).ok());
    }
  }
  std::vector<FillTotal> shifts(bool master) {
    auto& db = master ? database::MasterDb() : database::SecondaryDb();
    return db.Find<FillTotal>(Cond("data_type = 3").OrderBy("index_num ASC")).value;
  }
};

TEST_F(Handover, EmptyShiftOpensNoRowAndAFuelledOneOpensTheNext) {
  // With no shift row there is nothing to hand over. An empty shift is kept rather than closed, so
  // there is still one row.
  EXPECT_FALSE(handoverWork(2, "1001"));  // no shift yet
  shift(0);
  EXPECT_FALSE(handoverWork(2, "1001"));
  EXPECT_EQ(shifts(true).size(), 1u);
  // Only the master's shift now holds litres, yet the new row must reach both files.
  database::MasterDb().Exec("UPDATE fill_total SET liter = 3.5");
  boardReport(report(2, 2, 0, be32(1001)));  // the report's own task writes it
  ASSERT_TRUE(veltora::test::WaitFor([this] { return shifts(false).size() == 2; }));
  for (bool master : {true, false}) {
    auto rows = shifts(master);
    ASSERT_EQ(rows.size(), 2u);
    // The new shift starts empty, with the next index, the same DevNum, no time yet and the
    // logged-in account.
    const FillTotal& n = rows[1];
    EXPECT_EQ(n.IndexNum, 2);
    EXPECT_EQ(n.DevNum, 9);
    EXPECT_EQ(n.Sale, 0);
    EXPECT_EQ(n.Liter, 0);
    EXPECT_EQ(n.FillNum, 0u);
    EXPECT_EQ(n.DataTime, "");
    EXPECT_EQ(n.Notes, "班累计");
    EXPECT_EQ(n.AccountId + n.AccountName, "1001admin");
    EXPECT_EQ(n.DeviceId, "1001");
  }
}

// A transaction stored while the shift changes lands in the same shift row of
// both files.
TEST_F(Handover, ConcurrentTransactionsGoIntoTheSameShiftInBothFiles) {
  shift(1);
  // Twelve rounds, each racing a handover thread against a store. The seconds are padded to two
  // digits so the fill times stay distinct and well formed.
  for (std::uint32_t i = 1; i <= 12; ++i) {
    GunDetailDefine d;
    d.Index = i;
    d.DevNum = 2;
    d.Sale = 7;
    d.Litre = 1;
    d.Price = 7;
    d.FillTime = "2024-06-30 10:00:" + std::string(i < 10 ? "0" : "") + std::to_string(i);
    d.BoardID = "1001";
    std::thread t([] { handoverWork(2, "1001"); });
    storeTransaction(d);
    t.join();
  }
  // Whatever order each pair took, both files must agree row by row on index and count.
  auto m = shifts(true), b = shifts(false);
  ASSERT_EQ(m.size(), b.size());
  for (std::size_t k = 0; k < m.size(); ++k) {
    EXPECT_EQ(m[k].IndexNum, b[k].IndexNum);
    EXPECT_EQ(m[k].FillNum, b[k].FillNum) << m[k].IndexNum;
  }
}

}  // namespace
}  // namespace veltora::guninfo::test
