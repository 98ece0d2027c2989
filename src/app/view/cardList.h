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

// The issuer-side top-up of a waiting remote recharge (a task, started after
// every recharge list reply).
void remoteChargeByIssuer();

}  // namespace veltora::view
