// The API side's picture of the card on the issuer, shared by the card feed
// and the card routes: the card record and its flags, the card command wait,
// the station card precision, the record request and the list reply.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "app/card/info.h"
#include "app/view/route.h"

namespace veltora::view {

// `cardInfo` and `cardInfoC125`: copies taken and records replaced whole
// under one lock.
card::InfoDefine CardInfo();
card::InfoDefine CardInfoC125();
void SetCardInfo(const card::InfoDefine& info);
// The id of the card last reported in status C125 ("CardStateErr"); empty
// once a card is taken away.
std::string C125CardId();
void SetCardInfoC125(const card::InfoDefine& info);

extern std::atomic<bool> isCardOnline;       // a readable card is on the issuer
extern std::atomic<bool> isNoCardFlag;       // the card was taken away since the last report
extern std::atomic<bool> isCardDoingCharge;  // the pending remote recharge was tried on this card
extern std::atomic<bool> doCharge;           // a charge_card request waits
extern std::atomic<int> cardPrecision;       // 1, 2 or 3; 0 until loaded

// Loads the station card precision from its "precision" row and announces it,
// unless it is already 1, 2 or 3.
void readCardPrecision();

// The request that waits for the card's records (`recordContext`). The first
// reply written wins; a request that gave up is detached, so a late record
// list writes nothing.
class RecordRequest {
 public:
  explicit RecordRequest(Context& c) : c_(&c) {}
  // Writes the reply through `write` unless one was written or the request
  // was detached; true when it wrote.
  template <typename F>
  bool Answer(F&& write) {
    std::lock_guard<std::mutex> g(mu_);
    if (c_ == nullptr || answered_) return false;
    write(*c_);
    answered_ = true;
    return true;
  }
  // Ends the request's wait: true when nothing had answered it yet.
  bool Detach() {
    std::lock_guard<std::mutex> g(mu_);
    c_ = nullptr;
    return !answered_;
  }

 private:
  std::mutex mu_;
  Context* c_;
  bool answered_ = false;
};
void SetRecordContext(std::shared_ptr<RecordRequest> request);
std::shared_ptr<RecordRequest> TakeRecordContext();  // clears it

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

// Card reports and status words seen so far; WaitCardReport waits until the
// count differs from `seen` (a card read again, or the card gone), false
// when `timeoutMs` passes first.
std::uint64_t CardReportCount();
bool WaitCardReport(std::uint64_t seen, int timeoutMs);

// The card-operation lock: held by every card wait from arming to the final
// state write (the routes of the card area and the issuer-side remote
// recharge). A caller that does not get it within `timeoutMs` gets a lock
// that owns nothing and treats that as its own time-out.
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

// `CheckDecimalPlace`: true when `amount` has no ".", fewer than `k`
// characters after its first ".", or a "0" as the k-th of them.
bool CheckDecimalPlace(std::string_view amount, std::size_t k);


// `CardResultApiReply`: {"code","count","data","msg"}, "msg" as given.
void CardResultApiReply(Context& c, int code, const std::string& msg, std::int64_t count, const nlohmann::json& data);
// `CardResultApiReply` without a data value: "data" is the empty text.
void CardResultApiReply(Context& c, int code, const std::string& msg, std::int64_t count);

// `cardInfoCoverToMap`: the card on the issuer as the card replies carry it.
nlohmann::json cardInfoCoverToMap();
// The same card as JSON text with its keys in `InfoDefine` order (get_info).
std::string cardInfoText();

// The card feed's subscriptions (`cardEventBusInit`), and the delayed "No
// card" after a recharge or change during which the card was taken away.
void cardEventBusInit();
void isCardOffline();
// Handler of "card.view.result" (on the publisher's thread).
void operateCardResult(const std::string& text);

}  // namespace veltora::view
