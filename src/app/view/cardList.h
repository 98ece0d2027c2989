// The card lists of the card area: the operation history, the recharge
// history, the cards in use and the recharge totals, and the envelope of
// their replies, which the record reply shares.
// Only view's .cpp files include this header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "app/view/cardReceive.h"
#include "app/view/route.h"

namespace veltora::view {

// `CardResultApiReply`: {"code","count","data","msg"}, "msg" as given.
void CardResultApiReply(Context& c, int code, const std::string& msg, std::int64_t count, const nlohmann::json& data);
// `CardResultApiReply` without a data value: "data" is the empty text.
void CardResultApiReply(Context& c, int code, const std::string& msg, std::int64_t count);
// The same with the data already written as JSON text of EncodeJson's form.
void CardResultApiReplyJson(Context& c, int code, const std::string& msg, std::int64_t count,
                            std::string_view dataJson);

// The message key of the first select member that fails its pattern (card_id,
// card_num, cardholder; cardholder_info only for the cards in use); empty
// when all pass.
std::string ValidateCardListConfig(const CardConfigDefine& cfg, bool realtime);

// The four list operations: validation, the page and its count, the reply.
void QueryCardFromSql(Context& c, std::string_view page, std::string_view limit, const CardConfigDefine& cfg);
void QueryCardRechargeFromSql(Context& c, std::string_view page, std::string_view limit, const CardConfigDefine& cfg);
void QueryRealtimeCardInfoFromSql(Context& c, std::string_view page, std::string_view limit,
                                  const CardConfigDefine& cfg);
void QueryCardRechargeTotalFromSql(Context& c, const CardConfigDefine& cfg);

namespace detail {
// Tests: the number of matches up to which a history page is read through
// the filter's indexes (5000), of the newest rows walked for more (20000),
// the share in percent of the newest recharges from which a recharge count
// of one column counts the column's other values (50), and the most card ids
// or holders kept between requests (200000).
void SetHistoryPathsForTest(std::int64_t fewMatches, std::int64_t walkRows, int complementFrom = 50,
                            std::size_t mostKept = 200000);
}  // namespace detail

// The issuer-side top-up of a waiting remote recharge (a task, started after
// every recharge list reply).
void remoteChargeByIssuer();

}  // namespace veltora::view
