// The card ledger: the only writer of card_info, card_log and the card
// operations under way (intents, sys_info rows of type "card_intent").
//
// A card operation that moves money or changes a card first opens an intent
// (Open): one counted pair in both files that says what it is about to do.
// Only when the master holds it is the card command sent. What the card then
// shows settles it: Book writes the operation's ordinary rows and removes the
// intent, Drop removes it as not carried out; each is one pair in both files,
// so no file ever holds a booking without its log row or an intent that was
// booked twice. An intent whose outcome is unknown stays until the card is
// read again (Decide). Lists, totals and exports never read intents.
//
// Reads (lookups, number allocation) use the master only. Amounts are
// thousandths; texts have three decimals and a point.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dataAccess/database/database.h"

namespace veltora::cardLedger {

// status of card_info
inline constexpr std::string_view kNormal = "normal";
inline constexpr std::string_view kLose = "lose";
inline constexpr std::string_view kDeleted = "delete";
// data1 of card_info while a remote recharge of the card waits
inline constexpr std::string_view kRemoteRecharging = "remote_recharging";
// log_type of card_log
inline constexpr std::string_view kLogInit = "init";
inline constexpr std::string_view kLogSell = "sell";
inline constexpr std::string_view kLogRecharge = "recharge";
inline constexpr std::string_view kLogReplace = "replace";
inline constexpr std::string_view kLogReissue = "reissue";
inline constexpr std::string_view kLogUpdate = "update";
inline constexpr std::string_view kLogDelete = "delete";
inline constexpr std::string_view kLogRemoteRecharge = "remote_recharge";
// data4 of "recharge" and "remote_recharge" rows; the ledger writes no
// "fail", which the recharge totals count all the same
inline constexpr std::string_view kWait = "wait";
inline constexpr std::string_view kSuccess = "success";
inline constexpr std::string_view kCancel = "cancel";
inline constexpr std::string_view kFail = "fail";
// Words of the lookups besides the statuses: no row holds the card
// (CardStatus), none the old number or it is lost (OldCardRecord), the new
// card is sold already (SqlCardRecord)
inline constexpr std::string_view kNoRow = "no";
inline constexpr std::string_view kNoOldCard = "noOldCard";
inline constexpr std::string_view kOldLose = "oldLose";
inline constexpr std::string_view kNewCardErr = "newCardErr";

// Who books: the logged-in account and the station's card user number.
struct Operator {
  std::string accountId;
  std::string accountName;
  std::int64_t station = 0;
};

// The card on the issuer as read, in the ledger's terms.
struct Card {
  std::string id;
  std::int64_t num = 0;
  std::int64_t user = 0;
  std::int64_t money = 0;  // thousandths
  std::int64_t status = 0;
  std::int64_t type = 0;
  std::int64_t pwEn = 0;
  std::int64_t modify = 0;
  std::string pw;
  std::int64_t precision = 0;
  std::string licensePlate, holder, holderInfo;
};

// The texts of a card request that the bookings use.
struct Request {
  std::string cardId, type, pwEn, pw, licensePlate, holder, holderInfo, precision, num;
};

// One card record as the card keeps it.
struct CardRecord {
  std::int64_t units = 0;
  int type = 0;  // 1 top-up, 5 consumption
  std::uint32_t time = 0;
};

enum class Kind { sale, change, reissue, charge, cancel, reset, topUp };

struct Intent {
  std::string key;
  Kind kind = Kind::charge;
  std::string cardId;
  std::int64_t cardNum = 0;  // the card's number; a sale's new number, a reissue's old one
  std::int64_t amount = 0;   // thousandths, negative for a deduction
  std::int64_t before = 0;   // the balance as read before the command
  std::int64_t after = 0;    // the balance it leaves
  std::uint32_t boardTime = 0;
  // What the booking needs besides.
  Operator who;
  Card card;             // the card before the operation
  Card expected;         // sale, change, reissue: the card as the image leaves it
  Request request;       // sale, change, reissue
  bool reuse = false;    // sale: the number of a cancelled card is sold again
  std::int64_t stationPrecision = 0;
  std::int64_t modify = 0;   // reissue: the count the new card gets
  std::int64_t logId = 0;    // top-up: its "remote_recharge" row
};

// ---- lookups; nothing when the query failed (logged)

// The number of the next sale: one above the largest number sold, sold or
// being sold, counted up to 10001; past that the smallest cancelled number
// (`reuse` set), 0 when none is free.
std::optional<std::int64_t> SellCardNum(bool& reuse);
// The status word of a row: "remote_recharging" for a normal card whose
// remote recharge waits, else its status.
std::string StatusWord(const database::CardInfo& row);
// True when no "normal" row holds this card id.
std::optional<bool> IsCardNewOrLogOff(const std::string& cardId);
// "no", "remote_recharging", or the status of the row of this number and id
// that is not cancelled.
std::optional<std::string> CardStatus(const std::string& cardId, std::int64_t num);
// True when a "replace" row names this card id.
std::optional<bool> IsCardByReplace(const std::string& cardId);
// Of the "normal" or "lose" row of the number: "noOldCard", "remote_recharging",
// "normal" or "oldLose".
std::optional<std::string> OldCardRecord(const std::string& numText);
// "newCardErr" when the new card is sold, else OldCardRecord of the old number.
std::optional<std::string> SqlCardRecord(const std::string& newId, const std::string& oldNum);
// The "normal" row of a number.
database::Result<std::optional<database::CardInfo>> NormalRowOfNumber(std::int64_t num);
// The "normal" row of a card id.
database::Result<std::optional<database::CardInfo>> NormalRowOfCard(const std::string& cardId);

// ---- intents

// Writes the intent in both files (a new key is drawn). False, with the
// error logged, when the master did not take it: then nothing may touch the
// card.
bool Open(Intent& intent);
// The open intents of a card, oldest first; nothing when the query failed.
std::optional<std::vector<Intent>> OpenIntents(const std::string& cardId);
// A board time for a money change of this card later than any it was given.
std::uint32_t NextBoardTime(const std::string& cardId, std::uint32_t now);

// What the card read again says of an intent: the change is on it, it is
// not, or it cannot be told (the records are needed but missing).
enum class Verdict { applied, notApplied, unknown };
// `records` is empty when they were not read.
Verdict Decide(const Intent& intent, const Card& card, const std::optional<std::vector<CardRecord>>& records);
// Whether deciding the intent needs the card's records.
bool NeedsRecords(const Intent& intent);

// Books the operation as carried out: its ordinary rows and the intent closed,
// one pair. `now` is the card as read after it when known (a settled intent):
// its balance is then the one booked. A top-up that the card already held
// (`repeat`) books the balance as it stands.
bool Book(const Intent& intent, const std::optional<Card>& now = std::nullopt, bool repeat = false);
// Closes the intent as not carried out.
bool Drop(const Intent& intent);

// ---- changes that touch no card

// A remote recharge booked: its "wait" row and the card's flag, one pair.
bool BookRemoteRecharge(const database::CardInfo& card, std::int64_t amount, std::int64_t precision,
                        const Operator& who);
// The waiting remote recharges of the card cancelled and its flag cleared.
bool CancelRemoteRecharge(const database::CardInfo& card);
// Loss ("lose", waiting top-ups cancelled) or unblocking ("normal") of the row.
bool SetLoss(const database::CardInfo& row, bool lose);
// A waiting top-up applied at a dispenser: the card's balance and the row's
// balances, one pair.
bool ApplyRemoteAtDispenser(const std::string& cardId, std::int64_t logId, std::int64_t before, std::int64_t after);

// The "remote_recharge" rows of a card that wait, newest first.
database::Cond WaitingTopUps(const std::string& cardId);

}  // namespace veltora::cardLedger
