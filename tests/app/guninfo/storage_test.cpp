// Transaction storage in both real database files: the digest, the single
// insert per database, the four totals and the generation rules.
#include "harness/harness.h"

#include <cstdio>

#include "dataAccess/database/database.h"
#include "fixture.h"

namespace veltora::guninfo::test {
namespace {

using database::Cond;
using database::FillDetail;
using database::FillTotal;

// Every field is distinct so a swapped column shows up. Latitude 1000000 tests exponent text in
// the digest, and BoardID "4660" also serves as the numeric board 4660 in the generation lookup.
GunDetailDefine sample(std::uint32_t index = 7, const std::string& fillTime = "2024-06-30 17:45:02") {
  GunDetailDefine d;
  d.Index = index;
  d.DevNum = 2;
  d.Sale = 12.5;
  d.Litre = 1.786;
  d.Price = 7.0;
  d.FillTime = fillTime;
  d.Mode = 2;
  d.StartWay = 1;
  d.StopWay = 3;
  d.CardType = 1;
  d.DevId = -4;
  d.FillDurationTime = 60;
  d.CardNum = 15;
  d.CardMoney = 87.5;      // after
  d.CardMoneyOld = 100.0;  // before
  d.CardID = "12345678";
  d.PayID = 99;
  d.Latitude = 1000000;
  d.Longitude = 22.543;
  d.BoardID = "4660";
  return d;
}

class Storage : public GunFixture {
 protected:
  // Login comes first so stored rows carry account 1001 and admin.
  void SetUp() override {
    GunFixture::SetUp();
    guninfo::Init();
    logInUserId.store("1001");
    logInUser.store("admin");
  }
  std::vector<FillDetail> details(bool master) {
    auto r = (master ? database::MasterDb() : database::SecondaryDb()).Find<FillDetail>();
    EXPECT_TRUE(r.ok()) << r.error;
    return r.value;
  }
  std::vector<FillTotal> totals(bool master) {
    // Ordered by data type, so index k holds type k + 1.
    auto r = (master ? database::MasterDb() : database::SecondaryDb()).Find<FillTotal>(Cond().OrderBy("data_type ASC"));
    EXPECT_TRUE(r.ok()) << r.error;
    return r.value;
  }
};

// The digest text takes the fields in a fixed order, all as strings, with amounts to three
// decimals. GunNum comes from DevNum and DevNum from DevId, and the hash is compared as uppercase
// hex.
TEST_F(Storage, DigestIsSha256OfTheFieldTextInOrder) {
  const std::string text =
      R"({"GunNum":"2","DetailNum":"7","Sale":"12.500","Liter":"1.786","Price":"7.000",)"
      R"("FillTime":"2024-06-30 17:45:02","Mode":"2","StartWay":"1","StopWay":"3","CardType":"1","DevNum":"-4",)"
      R"("FillDurationTime":"60","CardNum":"15","AfterCon":"100.000","BeforeCon":"87.500","CardId":"12345678",)"
      R"("PayId":"99","Latitude":"1e+06","Longitude":"22.543","DeviceId":"4660"})";
  EXPECT_EQ(getMd5string(sample()), veltora::test::Sha256UpperHex(text));

  struct Case {
    double latitude;
    const char* text;
  };
  // Latitude text drops trailing zeros and switches to exponent form from 1e+06 up. 999999.999
  // stays plain, while 1234567.891 becomes 1.234567891e+06.
  for (const Case& c : {Case{0, "0"}, Case{22.5, "22.5"}, Case{1234567.891, "1.234567891e+06"}, Case{999999.999, "999999.999"}}) {
    GunDetailDefine d = sample();
    d.Latitude = c.latitude;
    std::string t = text;
    // Swaps the five characters of "1e+06" for the case's text.
    t.replace(t.find("1e+06"), 5, c.text);
    EXPECT_EQ(getMd5string(d), veltora::test::Sha256UpperHex(t)) << c.text;
  }
}

TEST_F(Storage, TransactionIsStoredOnceInBothWithEveryColumn) {
  // A pending generation for gun 2 (index 1) makes the store compute one. On an empty store that
  // is 1, which is written to DevNum and kept in gunDetailCoverCount.
  gunDetailCoverCount[1] = kGenerationPending;
  const GunDetailDefine d = sample();
  ASSERT_TRUE(storeDetail(d));
  // The same digest again is refused, and it adds no second row or total.
  EXPECT_FALSE(storeDetail(d));
  for (bool master : {true, false}) {
    auto rows = details(master);
    ASSERT_EQ(rows.size(), 1u);
    const FillDetail& r = rows[0];
    EXPECT_EQ(r.AccountId, "1001");
    EXPECT_EQ(r.AccountName, "admin");
    EXPECT_EQ(r.DevNum, 1);  // generation computed on an empty store
    EXPECT_EQ(r.GunNum, 2);
    EXPECT_EQ(r.DetailNum, 7);
    EXPECT_DOUBLE_EQ(r.Sale, 12.5);
    EXPECT_DOUBLE_EQ(r.Liter, 1.786);
    EXPECT_DOUBLE_EQ(r.Price, 7.0);
    EXPECT_EQ(r.FillTime, d.FillTime);
    EXPECT_EQ(r.Mode, 2);
    EXPECT_EQ(r.StartWay, 1);
    EXPECT_EQ(r.StopWay, 3);
    EXPECT_EQ(r.CardType, 1);
    EXPECT_EQ(r.FillDurationTime, 60);
    EXPECT_EQ(r.CardId, "12345678");
    EXPECT_EQ(r.CardNum, 15);
    EXPECT_DOUBLE_EQ(r.BeforeCon, 100.0);
    EXPECT_DOUBLE_EQ(r.AfterCon, 87.5);
    EXPECT_EQ(r.PayId, 99);
    EXPECT_DOUBLE_EQ(r.Latitude, 1000000);
    EXPECT_DOUBLE_EQ(r.Longitude, 22.543);
    EXPECT_EQ(r.Md5, getMd5string(d));
    EXPECT_EQ(r.DeviceId, "4660");
  }
  EXPECT_EQ(gunDetailCoverCount[1].load(), 1);
  // One row per kind, added once.
  for (bool master : {true, false}) {
    auto t = totals(master);
    ASSERT_EQ(t.size(), 4u);
    // Day takes the first ten characters of the fill time and month the first seven. Shift and
    // overall keep the full time of the transaction that opened them.
    const char* times[] = {"2024-06-30", "2024-06", "2024-06-30 17:45:02", "2024-06-30 17:45:02"};
    const char* notes[] = {"日累计", "月累计", "班累计", "总累计"};
    for (int k = 0; k < 4; ++k) {
      EXPECT_EQ(t[k].DataType, k + 1);
      EXPECT_EQ(t[k].DataTime, times[k]);
      EXPECT_EQ(t[k].Notes, notes[k]);
      EXPECT_EQ(t[k].IndexNum, 1);
      EXPECT_EQ(t[k].FillNum, 1u);
      EXPECT_DOUBLE_EQ(t[k].Sale, 12.5);
      EXPECT_EQ(t[k].DevNum, -4);
      EXPECT_EQ(t[k].GunNum, 2);
      EXPECT_EQ(t[k].DeviceId, "4660");
      EXPECT_EQ(t[k].AccountId, "1001");
    }
  }
}

// Generation 3 is preset. The third transaction falls on a new day and month, so those kinds get a
// second row with IndexNum 2. Shift and overall keep adding: 3 × 12.5 = 37.5.
TEST_F(Storage, TotalsAddUpAndNewPeriodsGetTheNextRunningNumber) {
  gunDetailCoverCount[1] = 3;
  ASSERT_TRUE(storeDetail(sample(1, "2024-06-30 10:00:00")));
  ASSERT_TRUE(storeDetail(sample(2, "2024-06-30 11:00:00")));
  ASSERT_TRUE(storeDetail(sample(3, "2024-07-01 09:00:00")));
  for (bool master : {true, false}) {
    auto t = totals(master);
    ASSERT_EQ(t.size(), 6u);  // two days, two months, one shift, one overall
    std::map<std::string, FillTotal> byTime;
    for (auto& r : t) byTime[std::to_string(r.DataType) + " " + r.DataTime] = r;
    EXPECT_EQ(byTime["1 2024-06-30"].FillNum, 2u);
    EXPECT_DOUBLE_EQ(byTime["1 2024-06-30"].Sale, 25.0);
    EXPECT_EQ(byTime["1 2024-07-01"].IndexNum, 2);
    EXPECT_EQ(byTime["2 2024-07"].IndexNum, 2);
    EXPECT_EQ(byTime["3 2024-06-30 10:00:00"].FillNum, 3u);
    EXPECT_EQ(byTime["4 2024-06-30 10:00:00"].FillNum, 3u);
    EXPECT_DOUBLE_EQ(byTime["4 2024-06-30 10:00:00"].Sale, 37.5);
    EXPECT_DOUBLE_EQ(byTime["4 2024-06-30 10:00:00"].Liter, 1.786 * 3);
  }
  for (auto& r : details(true)) EXPECT_EQ(r.DevNum, 3);
}

// A 9-character time is too short for a day row, and a 6-character one is too short for a month
// row as well. So only the first gets a month total, while shift and overall still count both.
TEST_F(Storage, ShortFillTimesSkipTheDayAndMonthTotals) {
  ASSERT_TRUE(storeDetail(sample(1, "2024-06-3")));
  ASSERT_TRUE(storeDetail(sample(2, "2024-0")));
  auto t = totals(true);
  ASSERT_EQ(t.size(), 3u);  // one month (first), shift, overall
  EXPECT_EQ(t[0].DataType, 2);
  EXPECT_EQ(t[1].DataType, 3);
  EXPECT_EQ(t[2].FillNum, 2u);
  EXPECT_EQ(details(true).size(), 2u);
}

// DevNum holds the gun number here. 0 and 33 lie outside 1 to 32, so neither detail nor totals are
// stored.
TEST_F(Storage, GunNumberZeroOrAbove32IsNeverStored) {
  for (int gun : {0, 33}) {
    GunDetailDefine d = sample();
    d.DevNum = gun;
    EXPECT_FALSE(storeDetail(d));
  }
  EXPECT_TRUE(details(true).empty());
  EXPECT_TRUE(totals(true).empty());
}

// The master already holds this digest with generation 4 and no totals. The store copies the row
// to the backup with generation 4 despite the pending count and books totals in the backup only. A
// repeat is refused without adding again.
TEST_F(Storage, MasterOnlyTransactionIsCompletedWithTheMastersGeneration) {
  const GunDetailDefine d = sample();
  gunDetailCoverCount[1] = 5;
  FillDetail row;
  row.GunNum = 2;
  row.DevNum = 4;
  row.DetailNum = 7;
  row.Md5 = getMd5string(d);
  ASSERT_TRUE(database::MasterDb().Insert(row).ok());
  gunDetailCoverCount[1] = kGenerationPending;
  ASSERT_TRUE(storeDetail(d));
  auto b = details(false);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].DevNum, 4);
  EXPECT_EQ(details(true).size(), 1u);
  // Each file's totals go with its own detail row: the master's are not added twice.
  EXPECT_TRUE(totals(true).empty());
  EXPECT_EQ(totals(false).size(), 4u);
  EXPECT_FALSE(storeDetail(d));
  EXPECT_EQ(totals(false)[3].FillNum, 1u);
}

// The backup's fill_total is renamed away so its writes fail, yet the master stores both
// transactions. With retries every 50 ms the backup catches up to the same details and totals once
// BackupBehind turns false. After that a repeat is still refused.
TEST_F(Storage, AFailingBackupNeverStopsTheMasterAndIsRebuiltLevel) {
  database::detail::SetBackupRetryForTest(std::chrono::milliseconds(50));
  ASSERT_TRUE(database::SecondaryDb().Exec("ALTER TABLE fill_total RENAME TO fill_total_away").ok());
  EXPECT_TRUE(storeDetail(sample(1)));
  EXPECT_TRUE(storeDetail(sample(2)));
  EXPECT_EQ(details(true).size(), 2u);
  EXPECT_EQ(totals(true)[3].FillNum, 2u);
  ASSERT_TRUE(::veltora::test::WaitFor([] { return !database::BackupBehind(); }));
  EXPECT_EQ(details(false).size(), 2u);
  auto t = totals(false);
  ASSERT_EQ(t.size(), 4u);
  EXPECT_EQ(t[3].FillNum, 2u);
  EXPECT_FALSE(storeDetail(sample(2)));
  database::detail::SetBackupRetryForTest(std::chrono::milliseconds(2000));
}

// With the master's fill_total gone, the first store fails and leaves no detail in either file.
// Once the table is back, the same transaction is not taken as a duplicate and stores detail and
// totals in both.
TEST_F(Storage, ATotalThatFailsRollsBackItsDetailSoTheNextReadStoresBoth) {
  ASSERT_TRUE(database::MasterDb().Exec("ALTER TABLE fill_total RENAME TO fill_total_away").ok());
  EXPECT_FALSE(storeDetail(sample(1)));
  EXPECT_TRUE(details(true).empty());
  EXPECT_TRUE(details(false).empty());
  ASSERT_TRUE(database::MasterDb().Exec("ALTER TABLE fill_total_away RENAME TO fill_total").ok());
  EXPECT_TRUE(storeDetail(sample(1)));
  for (bool master : {true, false}) {
    EXPECT_EQ(details(master).size(), 1u);
    ASSERT_EQ(totals(master).size(), 4u);
    EXPECT_EQ(totals(master)[3].FillNum, 1u);
  }
}

// Rows go into the master only. For gun 2 and board 4660 the newest generation is 2, with highest
// number 31, ahead of 900 from generation 1. Rows for board 777 and gun 3 do not count, and an
// unknown board gives 0 and 0.
TEST_F(Storage, GenerationLookupTakesTheNewestGenerationOfGunAndBoard) {
  auto put = [](int gun, int gen, int num, const char* board) {
    FillDetail r;
    r.GunNum = gun;
    r.DevNum = gen;
    r.DetailNum = num;
    r.DeviceId = board;
    ASSERT_TRUE(database::MasterDb().Insert(r).ok());
  };
  put(2, 1, 900, "4660");
  put(2, 2, 30, "4660");
  put(2, 2, 31, "4660");
  put(2, 9, 500, "777");
  put(3, 7, 5, "4660");
  auto c = getGunDetailCoverIndexFromSql(2, 4660);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->first, 2);
  EXPECT_EQ(c->second, 31);
  c = getGunDetailCoverIndexFromSql(2, 1);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->first, 0);
  EXPECT_EQ(c->second, 0);
}

}  // namespace
}  // namespace veltora::guninfo::test
