// The two card history lists on a real master file big enough for both ways a
// page is read (through the filter's indexes, or along the time index): for
// every filter the count and the page are those of the plain statement.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/view/cardList.h"
#include "app/view/route.h"
#include "dataAccess/database/database.h"
#include "harness/harness.h"
#include "harness/sqlite.h"
#include "util/log/log.h"

namespace veltora::view {
namespace {

using nlohmann::json;


// One row a minute from 2024-01-01 on; 300 cards, one in a hundred rows an
// operation of the first list; a few deleted rows, rows marked live with the
// zero time, NULL ids, log types, accounts, card types and states, card ids
// stored in lower case, and a card type found only among the oldest rows.
constexpr char kFill[] =
    "WITH RECURSIVE n(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM n WHERE x < 8999) "
    "INSERT INTO card_log (account_id, account_name, operate_station, log_type, card_num, card_id, card_type, "
    "card_holder, data1, data2, data3, data4, data5, data6, data7, data8, data9, notes, synchronize, created_at, "
    "updated_at, deleted_at) SELECT CASE WHEN x % 997 = 0 THEN 'rare' WHEN x % 1000 = 13 THEN NULL "
    "ELSE 'op' || (x % 3) END, 'admin', '1', "
    "CASE WHEN x % 1000 = 7 THEN NULL WHEN x % 100 = 0 THEN 'sell' WHEN x % 100 = 1 THEN 'update' "
    "WHEN x % 100 = 2 THEN 'replace' WHEN x % 50 = 3 THEN 'remote_recharge' ELSE 'recharge' END, 1 + x % 300, "
    "CASE WHEN x % 1000 = 11 THEN NULL WHEN x % 300 = 5 THEN lower(printf('%08X', 2882400000 + x % 300)) "
    "WHEN x % 300 = 6 THEN '' ELSE printf('%08X', 2882400000 + x % 300) END, "
    "CASE WHEN x < 500 THEN '3' WHEN x % 1000 = 17 THEN NULL WHEN x % 7 = 0 THEN '2' ELSE '1' END, "
    "'Holder ' || (x % 300), '10.000', '1.000', '11.000', CASE WHEN x % 40 = 0 THEN 'wait' WHEN x % 40 = 1 THEN 'fail' "
    "WHEN x % 1000 = 19 THEN NULL ELSE 'success' END, '3', '', '', '', '', '', '', datetime(1704067200 + x * 60, 'unixepoch'), "
    "datetime(1704067200 + x * 60, 'unixepoch'), CASE WHEN x % 500 = 9 THEN '2024-05-01 00:00:00' "
    "WHEN x % 500 = 10 THEN '0001-01-01 00:00:00' END FROM n";

struct Filter {
  const char* name;
  json select;
  std::string where;  // the same filter as plain SQL over card_log
};

class CardHistory : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("TZ", "UTC", 1);
    tzset();
    dir_ = new test::TempDir;
    log::detail::SetErrorFile(dir_->path() + "/err.log");
    database::detail::SetPathsForTest(dir_->path() + "/Veltora.dll", dir_->path() + "/backup");
    database::MasterDbInit();
    ASSERT_TRUE(database::MasterDb().Exec(kFill).ok());
  }
  static void TearDownTestSuite() {
    database::detail::ResetForTest();
    database::detail::SetPathsForTest("", "");
    delete dir_;
  }
  void SetUp() override { RegisterCardRoutes(router_); }

  json list(const std::string& op, const json& body) {
    auto m = router_.Find("/webapi/v1/card/" + op);
    EXPECT_TRUE(m);
    Context c(m->id, body.dump());
    (*m->handler)(c);
    return json::parse(c.reply().body, nullptr, false);
  }
  // Count and page of the plain statement, ids as the list writes them.
  static std::pair<std::string, std::vector<std::string>> expected(const std::string& where, const char* group,
                                                                    int limit, int offset) {
    const std::string file = dir_->path() + "/Veltora.dll";
    const std::string all = " FROM card_log WHERE (deleted_at IS NULL OR deleted_at = '0001-01-01 00:00:00') AND "
                            "log_type IN (" + std::string(group) + ")" + where;
    std::vector<std::string> ids;
    for (const auto& r : test::sqlite::Select(file, "SELECT id" + all + " ORDER BY created_at DESC LIMIT " +
                                                        std::to_string(limit) + " OFFSET " + std::to_string(offset)))
      ids.push_back(r[0]);
    return {test::sqlite::SelectValue(file, "SELECT COUNT(*)" + all).value_or("?"), ids};
  }
  static std::vector<std::string> ids(const json& reply) {
    std::vector<std::string> out;
    if (reply["data"].is_array())
      for (const json& row : reply["data"]) out.push_back(row["ID"].get<std::string>());
    return out;
  }

  static test::TempDir* dir_;
  Router router_;
};
test::TempDir* CardHistory::dir_ = nullptr;

const Filter kFilters[] = {
    {"none", json::object(), ""},
    {"account", {{"account_id", "op1"}}, " AND account_id = 'op1'"},
    {"rare account", {{"account_id", "rare"}}, " AND account_id = 'rare'"},
    {"full card id", {{"card_id", "ABCDEF4D"}}, " AND card_id LIKE '%ABCDEF4D%'"},
    {"full card id in lower case", {{"card_id", "abcdef4d"}}, " AND card_id LIKE '%abcdef4d%'"},
    {"card id stored in lower case", {{"card_id", "ABCDEF05"}}, " AND card_id LIKE '%ABCDEF05%'"},
    {"full card id starting with a digit", {{"card_id", "0BCDEF4D"}}, " AND card_id LIKE '%0BCDEF4D%'"},
    {"part of a card id", {{"card_id", "F4"}}, " AND card_id LIKE '%F4%'"},
    {"part common to every id", {{"card_id", "ABCD"}}, " AND card_id LIKE '%ABCD%'"},
    {"card number", {{"card_num", "77"}}, " AND card_num = 77"},
    {"card number with zeros", {{"card_num", "0077"}}, " AND card_num = 77"},
    {"a day", {{"start_time", "2024-01-03 00:00:00"}, {"end_time", "2024-01-03 23:59:59"}},
     " AND created_at BETWEEN '2024-01-03 00:00:00' AND '2024-01-03 23:59:59'"},
    {"start only", {{"start_time", "2024-01-03 00:00:00"}}, ""},
    {"card type", {{"card_type", "2"}}, " AND card_type = '2'"},
    {"card type of the oldest rows", {{"card_type", "3"}}, " AND card_type = '3'"},
    {"holder", {{"cardholder", "Holder 12"}}, " AND card_holder LIKE '%Holder 12%'"},
    {"part of a holder", {{"cardholder", "der 1"}}, " AND card_holder LIKE '%der 1%'"},
    {"state wait", {{"status", "wait"}}, " AND data4 = 'wait'"},
    {"state success", {{"status", "success"}}, " AND data4 = 'success'"},
    {"several", {{"account_id", "op2"}, {"card_type", "1"}, {"cardholder", "Holder 2"}, {"status", "success"}},
     " AND account_id = 'op2' AND card_type = '1' AND card_holder LIKE '%Holder 2%' AND data4 = 'success'"},
};

struct Window {
  const char* page;
  const char* limit;
  int rows, offset;
};

// How many matches are read through the filter's indexes, how many of the
// newest rows are walked, from which share of the newest recharges a count
// of one column is all the recharges less the column's other values, and how
// many card ids or holders are kept between requests: the defaults, and small
// ones that send every filter down the walk and its way back, with every
// such count taken either way, and the ids and holders found anew each time.
struct Paths {
  const char* name;
  std::int64_t fewMatches, walkRows;
  int complementFrom;
  std::size_t mostKept;
};

class CardHistoryPaths : public CardHistory, public ::testing::WithParamInterface<Paths> {
 protected:
  void SetUp() override {
    CardHistory::SetUp();
    detail::SetHistoryPathsForTest(GetParam().fewMatches, GetParam().walkRows, GetParam().complementFrom,
                                   GetParam().mostKept);
  }
  void TearDown() override { detail::SetHistoryPathsForTest(5000, 20000); }
};

TEST_P(CardHistoryPaths, EveryFilterGivesTheCountAndPageOfThePlainStatement) {
  const Window windows[] = {{"1", "20", 20, 0}, {"3", "7", 7, 14}, {"1", "-1", -1, 0}, {"99999", "20", 20, 1999960}, {"226", "20", 20, 4500}};
  const struct {
    const char* op;
    const char* group;
  } lists[] = {{"get_card_list", "'sell', 'delete', 'reissue', 'update', 'init'"},
               {"get_card_recharge_list", "'recharge', 'remote_recharge'"}};
  for (const auto& l : lists) {
    for (const Filter& f : kFilters) {
      for (const Window& w : windows) {
        SCOPED_TRACE(std::string(l.op) + " / " + f.name + " / page " + w.page + " limit " + w.limit);
        json reply = list(l.op, {{"page", w.page}, {"limit", w.limit}, {"select", f.select}});
        auto [count, page] = expected(f.where, l.group, w.rows, w.offset);
        ASSERT_TRUE(reply.is_object());
        EXPECT_EQ(reply["code"], 1000);
        EXPECT_EQ(std::to_string(reply["count"].get<long long>()), count);
        EXPECT_EQ(ids(reply), page);
        if (page.empty()) EXPECT_TRUE(reply["data"].is_null()) << reply.dump().substr(0, 200);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Ways, CardHistoryPaths,
                         ::testing::Values(Paths{"Defaults", 5000, 20000, 50, 200000}, Paths{"ShortWalk", 50, 400, 0, 0},
                                           Paths{"AlwaysWalkTheNewest", 0, 100, 101, 200000}),
                         [](const auto& info) { return std::string(info.param.name); });

// The fixture really holds filters read both ways: with few and with many matches.
TEST_F(CardHistory, TheFixtureCoversBothWaysOfReading) {
  auto count = [this](const json& select) {
    return list("get_card_recharge_list", {{"page", "1"}, {"limit", "1"}, {"select", select}})["count"].get<long long>();
  };
  EXPECT_GT(count(json::object()), 5000);
  EXPECT_GT(count({{"status", "success"}}), 5000);
  EXPECT_LT(count({{"card_id", "ABCDEF4D"}}), 5000);
  EXPECT_LT(count({{"status", "wait"}}), 5000);
}

// Card ids and holders are kept between requests: a value first stored after
// a list was asked, or found in a file put in place since, is still matched.
TEST_F(CardHistory, ContainsFiltersSeeValuesStoredSinceTheLastRequest) {
  const std::string file = dir_->path() + "/Veltora.dll";
  auto count = [this](const json& select) {
    return list("get_card_recharge_list", {{"page", "1"}, {"limit", "5"}, {"select", select}})["count"].get<long long>();
  };
  const json byHolder = {{"cardholder", "ewcom"}}, byId = {{"card_id", "Z12"}};
  EXPECT_EQ(count(byHolder), 0);
  EXPECT_EQ(count(byId), 0);

  ASSERT_TRUE(database::MasterDb()
                  .Exec("INSERT INTO card_log (log_type, card_num, card_id, card_holder, data4, created_at) VALUES "
                        "('recharge', 301, 'ZZZ12345', 'Newcomer', 'success', '2030-01-01 00:00:00')")
                  .ok());
  EXPECT_EQ(count(byHolder), 1);
  EXPECT_EQ(count(byId), 1);

  // An older row changed in the file while it was out of the handle's hands.
  ASSERT_TRUE(database::MasterDb()
                  .Reopen([&file] {
                    std::string err;
                    test::sqlite::Exec(file,
                                       "UPDATE card_log SET card_holder = 'Newcomer two', card_id = 'AZ120000' "
                                       "WHERE id = (SELECT MIN(id) FROM card_log WHERE log_type = 'recharge' AND "
                                       "deleted_at IS NULL)",
                                       &err);
                    return err;
                  })
                  .ok());
  EXPECT_EQ(count(byHolder), 2);
  EXPECT_EQ(count(byId), 2);
}

}  // namespace
}  // namespace veltora::view
