// The API side's card session: what it knows of the card on the issuer and
// how it talks to the card model.
//
// The card feed takes the card model's reports ("card.view.info",
// "card.view.status", "card.view.C125", "card.view.record") into the picture
// of the card and its flags and forwards them to the "card" socket; a card
// command is published on "view.card.operate" and ends its wait only on its
// own result word ("card.view.result"); one card operation runs at a time
// under the card-operation lock; the station card precision is loaded from
// its "precision" row and announced on "init.card.config".
// Only view's .cpp files include this header.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/card/info.h"
#include "dataAccess/cardLedger/cardLedger.h"

namespace veltora::view {

// ---- The picture of the card

// `cardInfo` and `cardInfoC125`: copies taken and records replaced whole
// under one lock.
card::InfoDefine CardInfo();
card::InfoDefine CardInfoC125();
void SetCardInfo(const card::InfoDefine& info);
void SetCardInfoC125(const card::InfoDefine& info);
// The id of the card last reported in status C125 ("CardStateErr"); empty
// once a card is taken away.
std::string C125CardId();

extern std::atomic<bool> isCardOnline;       // a readable card is on the issuer
extern std::atomic<bool> isNoCardFlag;       // the card was taken away since the last report
extern std::atomic<bool> isCardDoingCharge;  // the pending remote recharge was tried on this card
extern std::atomic<bool> doCharge;           // a charge_card request waits

// `cardInfoCoverToMap`: the card on the issuer as the card replies carry it.
nlohmann::json cardInfoCoverToMap();
// The same card as JSON text with its keys in `InfoDefine` order (get_info).
std::string cardInfoText();

// ---- The station card precision

extern std::atomic<int> cardPrecision;  // 1, 2 or 3; 0 until loaded
// The sys_info type of the row that holds it.
inline constexpr std::string_view kPrecisionRow = "precision";
// Loads it from its row and announces it, unless it is already 1, 2 or 3.
void readCardPrecision();
// Takes `precision` as the station's and announces it.
void SetCardPrecision(int precision);

// ---- Card commands

// One card operation on "view.card.operate": arms `cardCommandState`,
// publishes {"seq", "timeout", "type", "value", extras...} (keys sorted) and waits. Only
// the words in `accepted` end the wait, and only the answer to this
// operation: a late result of an earlier one, the re-read's "ReadCardOK" and
// words of other operations are dropped. Gives the word or "timeout"; a
// request that cannot be encoded gives the empty text and publishes nothing.
std::string CardOperate(int timeoutMs, std::string_view type, const nlohmann::json& value,
                        const nlohmann::json& extras, std::initializer_list<std::string_view> accepted);

// CardOperate for an operation that changes the card or moves money. When
// its answer does not come within `timeoutMs`, the card model reads the card
// again; this waits at most `settleMs` more for that verdict: a word of
// `done` when the card shows the change (`late` is then set), "timeout" when
// it shows none or cannot be read, or an event word of `accepted` (the card
// or the reader pulled out).
struct CardOutcome {
  std::string word;
  bool late = false;
  bool unknown = false;  // timed out, and the card could not be read again either
};
CardOutcome CardOperateOrReconcile(int timeoutMs, int settleMs, std::string_view type, const nlohmann::ordered_json& value,
                                   const nlohmann::json& extras, const std::vector<std::string_view>& accepted,
                                   const std::vector<std::string_view>& done);

// A record read of the card on the issuer ("read_record"). `read` when the
// records of this read came, whatever ended the wait; then `shown` holds them
// as the record reply lists them (a JSON array in EncodeJson's form, `count`
// records) and `kept` as the card keeps them (nothing when the reply did not
// carry them). A late reply to a read that gave up is dropped.
struct RecordRead {
  std::string word;  // what ended the wait
  bool read = false;
  std::string shown;
  std::int64_t count = 0;
  std::optional<std::vector<cardLedger::CardRecord>> kept;
};
RecordRead ReadCardRecords(int timeoutMs);

// Card reports and status words seen so far; WaitCardReport waits until the
// count differs from `seen` (a card read again, or the card gone), false
// when `timeoutMs` passes first.
std::uint64_t CardReportCount();
bool WaitCardReport(std::uint64_t seen, int timeoutMs);

// ---- The card-operation lock

// Held by every card wait from arming to the final state write (the routes
// of the card area and the issuer-side remote recharge). A caller that does
// not get it within `timeoutMs` gets a lock that owns nothing and treats that
// as its own time-out.
// A timed lock built on a mutex and a condition variable: the sanitizers
// follow it, which they do not for std::timed_mutex's timed wait.
class CardOperationMutex {
 public:
  void lock();
  bool try_lock();
  bool try_lock_for(std::chrono::milliseconds timeout);
  void unlock();

 private:
  std::mutex mu_;
  std::condition_variable freed_;
  bool held_ = false;
};
std::unique_lock<CardOperationMutex> LockCardOperation(int timeoutMs);

// ---- The card feed

// Its subscriptions (`cardEventBusInit`), and the delayed "No card" after a
// recharge or change during which the card was taken away.
void cardEventBusInit();
void isCardOffline();
// Handler of "card.view.result" (on the publisher's thread).
void operateCardResult(const std::string& text);

}  // namespace veltora::view
