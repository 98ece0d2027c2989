// Gun manager: the 32 gun records, the five RS485 bus schedulers, the gun frame
// protocol, the command executors and the transaction storage.
//
// Bus contract
//   Publishes
//     "gun.box.command"    (command)     one request frame for a gun, CRC included
//     "gun.monitor.report" (user action) {"data":[one object per enabled gun]|null,"type":"online"}
//     "gun.view.result"    (user action) {"data":text,"type":result word}; "seq" echoed when the
//                                        operation carried one
//     "box.monitor.status" (notification) "NoGun" after offline detection left no gun on line,
//                                        "newDetail" when a ready gun stored a transaction
//     "box.liquid.control" (notification) decimal index (gun number - 1) of a gun gone offline
//     "box.liquid.info"    (stream)      JSON of one gun's tank reading (gun_num, l1_ch, l2_ch,
//                                        t1_ch, t2_ch), decoded from a 0x1E answer
//   Handles
//     "box.gun.info"       (stream)      a received box frame: a gun reply or the status list;
//                                        queued, analysed one at a time in arrival order
//     "box.gun.status"     (notification) box link state word
//     "init.gun.config"    (config)      {"update_gun_config":...} or the login {"id","name",...}
//     "view.gun.operate"   (notification) {"data":{...},"type":operation[,"seq":n]}
//     "liquid.box.control" (notification) decimal gun number whose tank gauge is to be read
//     "import.gun.info"    (stream)      an imported record (first layout) + 4-byte sequence number
//     "import.gun.infoKx3" (stream)      the same in the Kx3 layout
//   Publishes for the import
//     "info.import.control" (notification) {"result":"stored"|"duplicate"|"rejected"|"failed",
//                                        "seq": the record's number,"type":"writeOk"}
//
// Tasks: one gun clock runs, every 50 ms while anything can happen, each gun's
// run-state step, the five bus schedulers and the common step, in that order;
// it sleeps while the box is not ready and no flag is raised. Each gun's
// executor starts with its first request and wakes only for requests; each
// bus's queue time-out task wakes for grants and its 5 s deadline.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "util/busyWait/busyWait.h"

namespace veltora::guninfo {

inline constexpr int kGunCount = 32;
inline constexpr int kBusCount = 5;
// Generation marker: computed anew at the next insert.
inline constexpr int kGenerationPending = 777777;

// A value shared between threads, read and replaced whole under its own lock.
template <typename T>
class Guarded {
 public:
  T load() const {
    std::lock_guard<std::mutex> g(m_);
    return v_;
  }
  void store(T v) {
    std::lock_guard<std::mutex> g(m_);
    v_ = std::move(v);
  }
  bool compareExchange(const T& expected, T desired) {
    std::lock_guard<std::mutex> g(m_);
    if (!(v_ == expected)) return false;
    v_ = std::move(desired);
    return true;
  }

 private:
  mutable std::mutex m_;
  T v_{};
};

// One decoded transaction.
struct GunDetailDefine {
  std::uint32_t Index = 0;
  double Sale = 0;
  double Litre = 0;
  double Price = 0;
  int FillDurationTime = 0;
  std::string FillTime;
  int DevNum = 0;
  int OilType = 0;
  double Latitude = 0;
  double Longitude = 0;
  std::int32_t DevId = 0;
  std::string BoardID;
  int Mode = 0;
  int StartWay = 0;
  int StopWay = 0;
  std::string PresetType;
  std::uint8_t PrecisionAccuracy = 0;
  std::int64_t PayID = 0;
  int CardType = 0;
  std::string CardID;
  double CardMoney = 0;
  double CardMoneyOld = 0;
  int CardNum = 0;
  std::string UpdateTime;
  std::string AccountId;
  std::string AccountName;
};

// What the request under way waits for; a reply of another kind or key is not its answer.
enum class ReplyKind : std::uint8_t { none, read, write, detail, card, liquid };

// The result slot of a gun (`commandState`): armed before a request frame is
// published, filled by the reply decoding only with the answer to that request.
class ResultSlot {
 public:
  // "waitResult"; `key` is the register of a read or the number of a transaction read.
  void arm(ReplyKind kind, std::uint32_t key);
  // A wait that ended without answer: later replies to it are dropped.
  void disarm();
  // Sets `word` when the armed request is answered by this reply; false when
  // nothing waits for it (a late or foreign answer).
  // `onAccept` runs under the slot's lock before the word is set (the value the
  // word stands for is then in place when the executor sees it).
  bool deliver(ReplyKind kind, std::uint32_t key, const std::string& word, const GunDetailDefine* d = nullptr,
               const std::function<void()>& onAccept = {});
  // Ends any wait with `word` ("offlineQuit").
  void reset(const std::string& word);
  std::string word() const;
  // The record delivered with "readDetailOK".
  GunDetailDefine detail() const;
  // The word once it is no longer "waitResult"; "waitResult" when `deadline`
  // passed or `stop` held first (looked at again after each Interrupt).
  std::string waitWord(std::chrono::steady_clock::time_point deadline, bool (*stop)());
  void Interrupt();

 private:
  mutable std::mutex m_;
  std::condition_variable changed_;
  std::string word_ = "offlineQuit";
  ReplyKind kind_ = ReplyKind::none;
  std::uint32_t key_ = 0;
  GunDetailDefine detail_;
};

// The last front-end operation accepted for a gun (JSON keys in comments).
struct ParameterReceive {
  std::string Num;         // "gun_num"
  std::string ParAdd;      // "par_add"
  std::string ParNum;      // "par_num"
  std::string Time;        // "time"
  std::string State;       // "gun_status"
  std::string PresetType;  // "type"
  std::string PresetData;  // "num"
  std::string ResetTime;   // "rst_time"
  std::string Seq;         // "seq" of the operation, echoed with its result; empty when none
  std::int64_t acceptedMs = 0;  // steady-clock time of acceptance; stale operations are not run
};

// The record of one gun. Every field is shared between the frame analysis, the
// common task, the gun's event task, its bus scheduler and its executor: scalars
// are atomics, texts and records are Guarded.
struct InfoDefine {
  std::atomic<bool> enable{false};
  std::atomic<bool> online{false};
  std::atomic<int> offlineCnt{0};
  std::atomic<int> name{0};
  std::atomic<std::uint8_t> state{0};
  std::atomic<bool> waitFillSTop{false};
  std::atomic<std::uint8_t> oldState{0};
  std::atomic<std::uint8_t> subState{0};
  std::atomic<std::uint8_t> oldSubState{0};
  std::atomic<std::uint8_t> busName{0};
  std::atomic<int> initGetPrice{0};
  std::atomic<int> initGetLastDetail{0};
  std::atomic<bool> initGetSqlLastDetail{false};
  std::atomic<bool> isGetLastDetailOK{false};
  std::atomic<bool> isGetPriceOK{false};
  std::atomic<bool> isDetailSyncOk{false};
  std::atomic<std::uint16_t> errNum{0};
  std::atomic<std::uint32_t> detailIndex{0};
  std::atomic<std::uint32_t> syncDetailIndex{0};
  std::atomic<std::int64_t> detailMaxCoverDetailIndex{0};
  std::atomic<std::uint32_t> currentIndex{0};
  std::atomic<bool> currentIndexLock{false};
  std::atomic<std::uint32_t> currentIndexLockTick{0};
  std::atomic<std::uint32_t> haveDetailIndex{0};
  std::atomic<bool> NeedSynchronousDetailAgain{false};
  std::atomic<std::uint16_t> setLogIndex{0};
  std::atomic<double> sale{0};
  std::atomic<double> litre{0};
  std::atomic<double> Price{0};
  std::atomic<double> preset{0};
  Guarded<std::string> cardMoney;
  std::atomic<std::uint32_t> cardNum{0};
  Guarded<std::string> cardId;
  std::atomic<std::uint8_t> cardType{0};
  Guarded<GunDetailDefine> detail;
  ResultSlot commandState;
  Guarded<std::string> commandType;
  std::atomic<int> commandRetryCnt{0};
  Guarded<std::string> nextCommand;
  Guarded<std::string> runState;
  std::atomic<bool> NeedGetNewDetailFlag{false};
  std::atomic<bool> NeedGetNewCardInfoFlag{false};
  std::atomic<bool> NeedGetNewPresetFlag{false};
  std::atomic<bool> NeedGetNewPriceFlag{false};
  std::atomic<bool> NeedReplyCardRequest{false};
  std::atomic<bool> NeedReportDetailUpdate{false};
  std::atomic<bool> NeedAsyncTimeFlag{false};
  std::atomic<bool> NeedReadParaFlag{false};
  std::atomic<bool> NeedSetParaFlag{false};
  std::atomic<bool> NeedControlFlag{false};
  std::atomic<bool> NeedPresetFlag{false};
  std::atomic<bool> NeedResetFlag{false};
  std::atomic<bool> NeedReadLiquidFlag{false};
  std::atomic<bool> ReadLiquidDoing{false};
  std::atomic<bool> getNewPriceFlag{false};
  std::atomic<bool> getNewDetailFlag{false};
  std::atomic<bool> getNewCardInfoFlag{false};
  std::atomic<int> cardPosIndex{0};
  std::atomic<std::uint8_t> cardRequestState{0};
  std::atomic<std::uint32_t> cardRequestBackId{0};
  std::atomic<std::uint32_t> remoteRechargeMoney{0};
  std::atomic<double> remoteRechargeBeforeMoney{0};
  std::atomic<double> remoteRechargeAfterMoney{0};
  std::atomic<std::uint32_t> remoteRechargeTime{0};
};

// One RS485 bus: the places granted to requests not yet answered.
struct Rs485busDefine {
  std::uint8_t name = 0;
  std::atomic<bool> new_{false};  // `new`: a place was granted since the time-out task looked
  busyWait::SpinLock queueMutex;
  int list = 0;  // entries in the queue; only its length matters

  bool getQueueDepth();            // a place when fewer than 5 are taken
  bool getQueueDepthForDetail();   // fewer than 3
  bool getQueueDepthForDetail1();  // fewer than 4
  void decQueue();                 // frees the oldest place, if any
  int length();
  void timeoutDecQueue();          // the queue time-out loop of this bus
};

// Package state.
extern std::array<InfoDefine, kGunCount> gunInfo;  // gun n at index n - 1
extern std::array<Rs485busDefine, kBusCount> rs485Bus;
extern Guarded<std::string> ccBoxState;
extern std::atomic<std::uint32_t> online;  // bit n - 1: gun n was in the last status list
extern std::atomic<bool> offlineFlag;
extern std::atomic<bool> boxOfflineFlag;
extern std::atomic<bool> gunModelUpdateFlag;
extern std::array<std::atomic<int>, kGunCount> gunDetailCoverCount;  // generation per gun
extern Guarded<std::string> logInUserId;
extern Guarded<std::string> logInUser;
extern std::atomic<std::int64_t> cardUserId;
extern std::array<Guarded<std::string>, kGunCount> paraResult;
// The operation body per gun and per kind of operation: a second operation of
// another kind must not change the values of one still waiting to run.
enum class Operation { readParameter, setParameter, control, preset, reset };
inline constexpr int kOperationKinds = 5;
extern std::array<std::array<Guarded<ParameterReceive>, kOperationKinds>, kGunCount> parameterReceive;
inline Guarded<ParameterReceive>& operationBody(int index, Operation op) {
  return parameterReceive[index][static_cast<int>(op)];
}

void Init();
void Run();

// queueDecByGunNum: one place back on the gun's bus (0..3; any other number bus 4).
void queueDecByGunNum(std::uint8_t busName);

// Storage of one transaction with its four totals in both databases. storeDetail
// takes the storage lock itself (the gun executors store through the same lock),
// so the offline import calls it without holding the lock. True when the
// transaction was missing from at least one database and is now in both; the
// totals were then added. False for a duplicate, a gun number outside 1..32 or a
// database failure (nothing half-stored is left that a later call would not complete).
extern std::mutex storageLock;
bool storeDetail(const GunDetailDefine& detail);

// Internal counters of the frame analysis, for tests.
struct Counters {
  std::uint64_t frames = 0;        // frames analysed
  std::uint64_t shortDropped = 0;  // replies too short for their fields, or malformed lists
  std::uint64_t lateDropped = 0;   // answers nothing waited for (late, foreign or wrong number)
};
Counters ReadCounters();

// Tests: stops and joins every task Run started, so Init can run again.
void StopForTest();

}  // namespace veltora::guninfo
