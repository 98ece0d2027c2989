// Card operations under the ledger's intents, for the card routes and the
// issuer-side remote recharge: the card's fresh picture before an
// operation, the command sent only once its intent is in the master, and
// every open intent of a card settled from the card itself before anything
// else runs on it. Callers hold the card-operation lock (LockCardOperation).
// Only view's .cpp files include this header.
#pragma once

#include <initializer_list>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "app/card/info.h"
#include "app/view/user.h"
#include "dataAccess/cardLedger/cardLedger.h"

namespace veltora::view {

// The card and the operator in the ledger's terms.
cardLedger::Card LedgerCard(const card::InfoDefine& c);
cardLedger::Operator LedgerOperator(const LoginState& who);

// The card may have changed (an operation ran on it): the next operation
// waits for the card as read again.
void ExpectReread();

// Before an operation: the card as read after its last change, and every
// open intent of the card on the issuer settled (of a card in status C125,
// its resets). Empty when done, else the failure key to answer:
// "OperationTimeOut" when the card could not be read or an intent not told,
// "OperationErr" when the ledger could not be read.
std::string PrepareCard();

// What became of a card command sent under an intent.
enum class Outcome {
  done,       // the card did it (its answer, or the card read again)
  repeat,     // a top-up the card already held ("chargeRepeat")
  notDone,    // the card did not do it
  unknown,    // no answer and the card could not be told
  unplugged,  // the card or the reader was pulled out meanwhile: unknown
  refused,    // the intent did not reach the master; nothing was sent
};
struct CardRun {
  Outcome outcome = Outcome::unknown;
  std::string word;  // the result word
};

// Opens the intent, then publishes the card operation and waits for it
// (CardOperateOrReconcile). `done` are the words that say the card did it.
CardRun RunUnderIntent(cardLedger::Intent& intent, std::string_view type, const nlohmann::ordered_json& value,
                       const nlohmann::json& extras, std::initializer_list<std::string_view> done);

// Books or closes the intent by what became of its command: empty when the
// card did it and the ledger holds it, else the failure key to answer
// ("OperationErr": not done; "OperationTimeOut": not known yet, the intent
// stays open and is settled when the card is read again).
std::string SettleRun(const CardRun& run, const cardLedger::Intent& intent);

// Settles the card's open intents as the card on the issuer shows it now, in
// a task of its own once the card-operation lock is free: after a card
// report (or a card read in status C125, which settles its resets), so that
// what an answer left unknown is booked as soon as the card is read again.
void SettleAfterReport(const std::string& cardId);

}  // namespace veltora::view
