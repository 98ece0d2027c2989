// The card lists of the card area: the operation history, the recharge
// history, the cards in use and the recharge totals, with the exact decimal
// reading and writing of card amounts that the networking area shares.
// Only view's .cpp files include this header.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/view/cardReceive.h"
#include "app/view/route.h"

namespace veltora::view {

class Binder;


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
// the filter's indexes (5000), and of the newest rows walked for more (20000).
void SetHistoryPathsForTest(std::int64_t fewMatches, std::int64_t walkRows);
}  // namespace detail

// The issuer-side top-up of a waiting remote recharge (a task, started after
// every recharge list reply).
void remoteChargeByIssuer();

}  // namespace veltora::view
