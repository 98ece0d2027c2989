// The workbook export in process: the number readings of the cells, the
// operation texts of card rows and the selection of each kind on a real
// master database file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "app/view/store.h"
#include "app/view/workbook/workbook.h"
#include "dataAccess/language/language.h"
#include "harness/harness.h"

namespace veltora::workbook {
namespace {

using view::CloseTempStore;
using view::OpenTempStore;
using ExcelRowMap = RowMap;

// A whole number is read only as an optional single sign followed by digits that fit. Points,
// exponents, spaces, NaN, Inf, doubled signs and overlong digit runs give 0. A decimal number also
// takes one point or a comma as separator, and is rounded to three places: "1.2345" becomes 1.235,
// and "12,5" becomes 12.5.
TEST(ExportCells, NumbersOfTexts) {
  struct Case {
    const char* text;
    double whole;
    double decimal;
  } cases[] = {
      {"123", 123, 123},     {"-7", -7, -7},      {"+8", 8, 8},         {"12.5", 0, 12.5}, {"-5.5", 0, -5.5},
      {"1e3", 0, 0},         {"12a", 0, 0},       {"", 0, 0},           {" 1", 0, 0},      {"NaN", 0, 0},
      {"+Inf", 0, 0},        {"1.5.", 0, 0},      {"99999999999999999999", 0, 0}, {"++1", 0, 0},
      {"12,5", 0, 12.5},     {"8.03", 0, 8.03}, {"1.2345", 0, 1.235},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ExportWholeNumber(c.text), c.whole) << c.text;
    EXPECT_EQ(ExportDecimalNumber(c.text), c.decimal) << c.text;
  }
}

// A detail row without a card still gives 18 cells. The first cell is the given index plus one, so
// 99 gives 100. Cells 12 to 16, the card columns, stay empty when the card id is all zeros.
TEST(ExportCells, ADetailRowWithoutACardAndOneWhoseBalanceIsZero) {
  language::Init("English");
  ExcelRowMap noCard{{"card_type", "0"}, {"card_id", "00000000"}, {"card_num", "0"}, {"before_con", "0.000"},
                     {"after_con", "0.000"}, {"mode", "2"}, {"stop_way", "15"}};
  std::vector<ExcelCell> cells = ExportRowCells(ExportKind::detail, noCard, 99);
  ASSERT_EQ(cells.size(), 18u);
  EXPECT_EQ(cells[0], (ExcelCell{ExcelCell::numeric, 100, {}}));
  // Mode "2" is shown as "IC card mode". stop_way 15 has no text of its own and is shown as
  // "unknown:".
  EXPECT_EQ(cells[9], (ExcelCell{ExcelCell::textual, 0, "IC card mode"}));
  EXPECT_EQ(cells[11], (ExcelCell{ExcelCell::textual, 0, "unknown:"}));
  for (int i : {12, 13, 14, 15, 16}) EXPECT_EQ(cells[i], ExcelCell{}) << i;

  ExcelRowMap card = noCard;
  card["card_id"] = "0000000A";
  // With a non-zero card id the card columns fill in: the id as text, and balances of "0.000" as
  // numeric 0. Card number 0 still stays empty.
  cells = ExportRowCells(ExportKind::detail, card, 0);
  EXPECT_EQ(cells[13], (ExcelCell{ExcelCell::textual, 0, "0000000A"}));
  EXPECT_EQ(cells[14], ExcelCell{});  // card number 0 stays empty
  EXPECT_EQ(cells[15], (ExcelCell{ExcelCell::numeric, 0, {}}));
  EXPECT_EQ(cells[16], (ExcelCell{ExcelCell::numeric, 0, {}}));
}

// A sell record needs card_type as a string: a number or invalid JSON gives an empty text. An
// update record needs an array of old/new pairs: an object gives an empty text, and "null" gives
// only the heading. An init record ignores its data and shows a fixed text with the balance before
// fill. A recharge record gives nothing.
TEST(ExportCells, OperationTextsOfCardRows) {
  language::Init("English");
  struct Case {
    const char* type;
    const char* data1;
    std::string text;
  } cases[] = {
      {"sell", R"({"card_type":"2","card_password_en":"0"})",
       "Card sale content:Card type:Employee card     Do you want to use a password:No     cardholder:     "
       "Cardholder information:     License plate:"},
      {"sell", R"({"card_type":2})", ""},
      {"sell", "not json", ""},
      {"update", "null", "Modify content:"},
      {"update", R"([{"new_card_type":"2","old_card_type":"1"},{"new_card_holder_Info":"x","old_card_holder_Info":""},)"
                 R"({"new_card_holder":"B","old_card_holder":""}])",
       "Modify content:card typeFrom1To2     Cardholder informationFromTox     "},
      {"update", R"({"new_card_holder":"B"})", ""},
      {"init", "x", "Force release the IC card payment failure status (C125). Payment for this order has not been "
                    "deducted.,balance before fill:0.000"},
      {"recharge", "1.000", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(OperationRecordConvert(c.type, c.data1, "", "ID"), c.text) << c.data1;
}

class ExportSelection : public ::testing::Test {
 protected:
  void SetUp() override {
    // Fixing the zone makes local-time conversions of the dates in the cases independent of the
    // machine's zone.
    setenv("TZ", "Asia/Shanghai", 1);
    tzset();
    OpenTempStore(dir_.path(), false);
    // The two detail rows differ only in device id, "123" and "1234". A device filter that finds
    // one row shows the match is on the whole value, not a prefix.
    for (const char* dev : {"123", "1234"}) {
      database::FillDetail d{.GunNum = 3, .FillTime = "2024-06-30 17:45:02", .CardId = "A1B2", .DeviceId = dev};
      ASSERT_TRUE(database::MasterDb().Insert(d).ok());
    }
    // Three monthly totals of type 2 on device 123 are inserted, one each for May, June and July.
    for (const char* month : {"2024-05", "2024-06", "2024-07"}) {
      database::FillTotal t{.DataTime = month, .DataType = 2, .DeviceId = "123"};
      ASSERT_TRUE(database::MasterDb().Insert(t).ok());
    }
    // There are six log types. The sale selection is expected to count three of them and the
    // recharge selection two.
    for (const char* type : {"sell", "init", "replace", "recharge", "remote_recharge", "update"}) {
      database::CardLog l{.LogType = type, .CardNum = 5, .CardId = "A1B2"};
      ASSERT_TRUE(database::MasterDb().Insert(l).ok());
    }
  }
  void TearDown() override { CloseTempStore(); }
  test::TempDir dir_;
};

// Device and card filters match whole values only, so "A1" and "12" find nothing. A start date
// alone sets no limit. Equal start and end both include a row at that second. The sale selection
// ignores device, gun and mode filters. An unknown kind counts 0.
TEST_F(ExportSelection, ExactMembersDateRulesAndGroups) {
  struct Case {
    const char* type;
    ExportConfigDefine cfg;
    std::int64_t count;
  } cases[] = {
      {"detail", {.DeviceNum = "123"}, 1},
      {"detail", {.CardID = "A1"}, 0},
      {"detail", {.StartTime = "2030-01-01 00:00:00"}, 2},  // one date alone adds nothing
      {"detail", {.StartTime = "2024-06-30 17:45:02", .EndTime = "2024-06-30 17:45:02"}, 2},
      {"total", {.DeviceNum = "12"}, 0},
      {"total", {.StartTime = "2024-06-01 00:00:00", .EndTime = "2024-06-30 23:59:59", .TotalType = "2"}, 1},
      {"total", {.StartTime = "2024-06-01 00:00:00", .EndTime = "2024-07-01 00:00:00"}, 1},  // one second earlier
      {"card_sale", {}, 3},
      {"card_sale", {.DeviceNum = "9", .GunNun = "9", .Mode = "9"}, 3},
      {"card_recharge", {.CardNum = "5"}, 2},
      {"card_recharge", {.CardID = "A1"}, 0},
      {"other", {}, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(ExportCount(c.type, c.cfg), c.count) << c.type << " " << c.cfg.StartTime;
}

TEST(ExportRequest, NamesAndFilePath) {
  // Refused names include path separators, control characters, "..", the characters reserved in
  // Windows file names, and a trailing dot or space.
  for (const char* bad : {"a/b", "a\\b", "a\x01", "\x7f", "line\n", "..", "a:b", "a*b", "a?b", "a<b", "a>b", "a|b",
                          "a\"b", "end.", "end ", "gnp.\xE2\x80\xAE" "exe"})
    EXPECT_FALSE(ExportNameAllowed(bad)) << bad;
  // Empty names and dots inside or at the start are allowed. Bytes beyond ASCII are allowed too,
  // as the Chinese name shows.
  for (const char* good : {"", "shift1", "班次 1", "a.b", ".x"}) EXPECT_TRUE(ExportNameAllowed(good)) << good;
  const test::TempDir dir;
  test::WriteFile(dir.path() + "/plain", "x");
  // Refused folders are the empty path, relative paths, a path that does not exist, a regular
  // file, and a path holding a newline. Only the existing directory gets an empty problem text.
  for (const std::string& bad : {std::string(), std::string("out"), std::string("./out"), dir.path() + "/missing",
                                 dir.path() + "/plain", dir.path() + "\n"})
    EXPECT_NE(ExportFolderProblem(bad), "") << bad;
  EXPECT_EQ(ExportFolderProblem(dir.path()), "");
  language::Init("English");
  // The file path is the folder, the time stamp, an underscore and a name, with ".xlsx" at the
  // end. An empty name is replaced by the kind's name in the current language, and the unknown
  // kind "SUCCESS" has none, which gives "t_.xlsx". The folder itself is not checked here.
  EXPECT_EQ(ExportFilePath({"total", "D:/out", "shift1", "2"}, "2024_06_30_17_45_02"),
            "D:/out/2024_06_30_17_45_02_shift1.xlsx");
  EXPECT_EQ(ExportFilePath({"total", "D:/out", "", "2"}, "2024_06_30_17_45_02"),
            "D:/out/2024_06_30_17_45_02_FillTotalRecord.xlsx");
  EXPECT_EQ(ExportFilePath({"SUCCESS", "D:/out", "", "2"}, "t"), "D:/out/t_.xlsx");
}

}  // namespace
}  // namespace veltora::workbook
