/*
 * Checks the message catalogue, which is four tables (Chinese, English, French, Japanese) mapping
 * a key to a text. The expected English rows come from an included list, and a small set of known
 * translations is checked in the other languages. Init selects the table that GetMultiLanguage
 * reads by exact, case-sensitive name; an empty or unrecognized name reads English. A key missing
 * from the selected table yields an empty string with no fallback to another table. The selected
 * language is global, so TearDown resets it to "" after each test.
 */
#include "dataAccess/language/language.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace veltora::language {
namespace {

const std::vector<std::pair<std::string, std::string>>& englishTexts() {
  // Built once on first call from the included {key, text} pairs.
  static const std::vector<std::pair<std::string, std::string>> rows = {
#include "dataAccess/language/english_texts.inc"
  };
  return rows;
}

// One known translation row; a null ja requires the key to be absent from the Japanese table.
struct GivenRow {
  const char* key;
  const char* zh;
  const char* fr;
  const char* ja;  // null: absent from the Japanese table
};

// The texts the front end and the operators already know in the other languages.
const GivenRow given[] = {
    {"SUCCESS", "成功", "Succès", "成功"},
    {"PasswordErr", "密码错误", "Mot de passe incorrect", "パスワードエラー"},
    {"OperationTimeOut", "操作超时", "Délai d'opération expiré", "そうさちょうじ"},
    {"InsufficientAccountAuthority", "账户权限不足", "Autorisation insuffisante", "アカウントけんげんぶそく"},
    {"CardNumExhausted", "卡号已经用完，无法新售卡", "Numéros de carte épuisés",
     "カード番号が使い果たされ、新しいカードを発行できません"},
    {"funcIsNotDevelop", "该功能正在开发中，暂不开放", "Fonction en cours de développement",
     "この機能は開発中で、現在利用できません"},
    {"DayTotal", "日累计", "Total journalier", "ニチレイケイ"},
    {"CardPrecision", "输入错误，卡精度只允许输入数字0-3", "Entrée incorrecte, précision doit être un chiffre entre 0-3",
     nullptr},
};

class Catalogue : public ::testing::Test {
 protected:
  // Restores the default language so that one test's Init cannot affect the next.
  void TearDown() override { Init(""); }
};

TEST_F(Catalogue, EveryKeyHasATextInEveryTable) {
  const auto& en = englishTexts();
  ASSERT_EQ(en.size(), 175u);
  std::set<std::string> keys;
  for (const auto& [k, text] : en) keys.insert(k);
  // The 175 rows must also give 175 distinct keys, so a key listed twice fails here.
  ASSERT_EQ(keys.size(), 175u) << "duplicate key in the expected list";

  struct Named {
    const char* name;
    const Table& table;
    std::size_t size;
  };
  const Named tables[] = {
      {"Chinese", chineseMap(), 175}, {"English", englishMap(), 175},
      {"French", frenchMap(), 175},   {"Japanese", japaneseMap(), 174}};
  for (const auto& t : tables) {
    SCOPED_TRACE(t.name);
    EXPECT_EQ(t.table.size(), t.size);
    for (const auto& key : keys) {
      // Japanese is the only table with 174 entries; its one missing key must be absent, not
      // present with an empty text.
      if (t.size == 174 && key == "CardPrecision") {
        EXPECT_EQ(t.table.count(key), 0u);
        continue;
      }
      auto it = t.table.find(key);
      ASSERT_NE(it, t.table.end()) << key;
      // Present keys never map to empty text, so an empty lookup result can only mean a missing
      // key.
      EXPECT_FALSE(it->second.empty()) << key;
    }
  }
}

TEST_F(Catalogue, EnglishTextsAreExact) {
  const Table& t = englishMap();
  for (const auto& [key, text] : englishTexts()) {
    auto it = t.find(key);
    ASSERT_NE(it, t.end()) << key;
    EXPECT_EQ(it->second, text) << key;
  }
  // Checked verbatim: the doubled space and the leading space are part of the expected texts.
  EXPECT_EQ(t.at("DevNumInputError"), "Input error, device  number only allows numbers(1-10 digits in length)");
  EXPECT_EQ(t.at("passwordOk"), " Key verification successful");
}

TEST_F(Catalogue, GivenTranslationsAreKept) {
  for (const auto& g : given) {
    SCOPED_TRACE(g.key);
    EXPECT_EQ(chineseMap().at(g.key), g.zh);
    EXPECT_EQ(frenchMap().at(g.key), g.fr);
    if (g.ja)
      EXPECT_EQ(japaneseMap().at(g.key), g.ja);
    else
      EXPECT_EQ(japaneseMap().count(g.key), 0u);
  }
  EXPECT_EQ(chineseMap().at("LiquidInputError"), "输入错误，液位名称不允许输入特殊字符");
}

TEST_F(Catalogue, LookupFollowsTheDisplayLanguage) {
  // TearDown left the language at "", which reads the English table.
  EXPECT_EQ(CurrentLanguage(), "");
  EXPECT_EQ(GetMultiLanguage("LiquidInputError"), "Input error, liquid name is not allowed to enter special characters");
  struct Case {
    const char* language;
    const char* key;
    const char* want;
  };
  const Case cases[] = {
      {"English", "PasswordErr", "Password Err"},
      {"Spanish", "PasswordErr", "Password Err"},
      {"german", "PasswordErr", "Password Err"},
      {"french", "PasswordErr", "Password Err"},  // names are case-sensitive
      {"Chinese", "LiquidInputError", "输入错误，液位名称不允许输入特殊字符"},
      {"French", "SUCCESS", "Succès"},
      {"Japanese", "DayTotal", "ニチレイケイ"},
      {"Japanese", "CardPrecision", ""},  // no fallback to another table
      {"Chinese", "CardPrecision", "输入错误，卡精度只允许输入数字0-3"},
      {"", "success", ""},  // keys are case-sensitive
  };
  for (const auto& c : cases) {
    Init(c.language);
    // CurrentLanguage echoes the name exactly as passed, even for names that select no table of
    // their own.
    EXPECT_EQ(CurrentLanguage(), c.language);
    EXPECT_EQ(GetMultiLanguage(c.key), c.want) << c.language << " " << c.key;
  }
  // An unknown key gives "" under the default and under every named table.
  for (const char* lang : {"", "English", "Chinese", "French", "Japanese"}) {
    Init(lang);
    EXPECT_EQ(GetMultiLanguage("NoSuchKey"), "") << lang;
  }
}

// Lookups run on every request thread while a login switches the language.
TEST_F(Catalogue, LookupsDuringALanguageSwitch) {
  std::atomic<bool> stop{false};
  std::thread reader([&stop] {
    while (!stop.load()) {
      // The returned reference must always hold a whole text from one of the three tables, even
      // while the table is being switched.
      const std::string& s = GetMultiLanguage("SUCCESS");
      ASSERT_TRUE(s == "SUCCESS" || s == "成功" || s == "Succès") << s;
      (void)CurrentLanguage();
    }
  });
  // Cycles Chinese, French, English by i % 3, e.g. i = 4 gives French.
  for (int i = 0; i < 2000; ++i) Init(i % 3 == 0 ? "Chinese" : i % 3 == 1 ? "French" : "English");
  stop.store(true);
  reader.join();
}

}  // namespace
}  // namespace veltora::language
