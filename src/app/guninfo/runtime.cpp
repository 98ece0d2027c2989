// Gun runtime: records, run states, offline detection, bus schedulers with
// their credits, the bus handlers and the monitor report.
#include <nlohmann/json.hpp>

#include <charconv>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "app/guninfo/internal.h"
#include "util/log/log.h"
#include "util/tool/tool.h"
#include "util/tool/task.h"

namespace veltora::guninfo {

std::array<InfoDefine, kGunCount> gunInfo;
std::array<Rs485busDefine, kBusCount> rs485Bus;
Guarded<std::string> ccBoxState;
std::atomic<std::uint32_t> online{0};
std::atomic<bool> offlineFlag{false};
std::atomic<bool> boxOfflineFlag{false};
std::atomic<bool> gunModelUpdateFlag{false};
std::array<std::atomic<int>, kGunCount> gunDetailCoverCount{};
Guarded<std::string> logInUserId;
Guarded<std::string> logInUser;
std::atomic<std::int64_t> cardUserId{0};
std::array<Guarded<std::string>, kGunCount> paraResult;
std::array<std::array<Guarded<ParameterReceive>, kOperationKinds>, kGunCount> parameterReceive;

namespace {

constexpr int kLiquidGuardMs = 15000;

std::atomic<bool> gStop{false};
std::vector<tool::Thread> gTasks;
std::array<std::atomic<std::int64_t>, kGunCount> gLiquidUntil{};  // ReadLiquidDoing ends then

bool ready() { return ccBoxState.load() == "ready"; }

// Every wait of the gun tasks ends at its deadline, at the event it waits
// for, or at a stop request; none polls.
std::mutex gWaitLock;
std::condition_variable gStopCv;                          // pause()
std::condition_variable gClockCv;                         // the gun clock, on a kick
std::uint64_t gKicks = 0;                                 // guarded by gWaitLock
std::array<std::condition_variable, kGunCount> gExecCv;   // an executor, on its tick
std::array<std::uint64_t, kGunCount> gExecTicks{};        // guarded by gWaitLock

// Grants of each bus, for its queue time-out task.
struct GrantSignal {
  std::mutex lock;
  std::condition_variable cv;
  std::uint64_t grants = 0;
  std::chrono::steady_clock::time_point last{};
};
std::array<GrantSignal, kBusCount> gGrants;

void signalGrant(std::uint8_t bus) {
  if (bus >= kBusCount) return;
  GrantSignal& s = gGrants[bus];
  {
    std::lock_guard<std::mutex> g(s.lock);
    ++s.grants;
    s.last = std::chrono::steady_clock::now();
  }
  s.cv.notify_one();
}

// The gun passes run on one clock, every 50 ms while anything can happen:
// first every gun's run-state step, then the bus schedulers, then the
// executors that hold a request are let go, then the common pass. Requests
// are so granted in gun order, each period. With the box not ready and no
// flag raised nothing can happen, and the clock waits for a kick instead.
constexpr std::int64_t kPeriodMs = 50;

// Pauses inside a pass (the 500 ms after a fuelling in initialisation, the
// 100 ms before the report when the box left ready) hold only their own step:
// they end at the pass that many periods later.
std::array<std::atomic<std::int64_t>, kGunCount> gResumeAt{};  // 0: the gun's step is not paused
std::atomic<std::int64_t> gReportAt{0};                         // 0: the common step is not paused

std::int64_t afterPasses(int n) { return steadyMs() + n * kPeriodMs - kPeriodMs / 2; }

bool sleepToNextPeriod() {
  using namespace std::chrono;
  const auto now = steady_clock::now();
  const auto since = duration_cast<milliseconds>(now.time_since_epoch());
  const steady_clock::time_point next(since - since % milliseconds(kPeriodMs) + milliseconds(kPeriodMs));
  std::unique_lock<std::mutex> lk(gWaitLock);
  return !gStopCv.wait_until(lk, next, [] { return gStop.load(); });
}

template <typename F>
void guarded(F&& pass) {
  try {
    pass();
  } catch (const std::exception& e) {
    log::Error("panic: {}", e.what());
  } catch (...) {
    log::Error("panic: {}", "unknown");
  }
}

// Whether a pass of the coming period can change anything.
bool anyDue() {
  if (gReportAt.load() != 0 || boxOfflineFlag.load() || offlineFlag.load() || gunModelUpdateFlag.load()) return true;
  const bool boxReady = ready();
  for (int i = 0; i < kGunCount; ++i) {
    const InfoDefine& g = gunInfo[i];
    if (gResumeAt[i].load() != 0 || g.getNewPriceFlag.load() || g.getNewDetailFlag.load() ||
        g.getNewCardInfoFlag.load() || g.ReadLiquidDoing.load())
      return true;
    if (g.commandType.load() != "done") return true;  // its executor goes on
    if (boxReady && g.enable.load() &&
        (g.online.load() || g.runState.load() != "offline" || g.nextCommand.load() != "done"))
      return true;
  }
  return false;
}

void executorTask(int i);

// A gun's executor is started with its first request: a gun that never gets
// one has no task at all. Only the clock starts them.
std::array<std::thread, kGunCount> gExecutors;

void releaseExecutors() {
  for (int i = 0; i < kGunCount; ++i) {
    if (gunInfo[i].commandType.load() == "done") continue;
    {
      std::lock_guard<std::mutex> g(gWaitLock);
      ++gExecTicks[i];
    }
    if (!gExecutors[i].joinable()) gExecutors[i] = std::thread(executorTask, i);
    gExecCv[i].notify_one();
  }
}

void clockPass() {
  for (int i = 0; i < kGunCount; ++i) guarded([i] { innerEvent(i); });
  for (auto& bus : rs485Bus) guarded([&bus] { busManger(bus); });
  releaseExecutors();
  guarded(commonEventManage);
}

void gunClock() {
  while (!stopping()) {
    std::uint64_t seen;
    {
      std::lock_guard<std::mutex> g(gWaitLock);
      seen = gKicks;
    }
    if (anyDue()) {
      if (!sleepToNextPeriod()) return;
      clockPass();
      continue;
    }
    std::unique_lock<std::mutex> lk(gWaitLock);
    gClockCv.wait(lk, [seen] { return gStop.load() || gKicks != seen; });
  }
}

// One executor per gun: it wakes only in a period that found its slot holding a request.
void executorTask(int i) {
  std::uint64_t seen = 0;
  while (!stopping()) {
    {
      std::unique_lock<std::mutex> lk(gWaitLock);
      gExecCv[i].wait(lk, [i, &seen] { return gStop.load() || gExecTicks[i] != seen; });
      if (gStop.load()) return;
      seen = gExecTicks[i];
    }
    guarded([i] { eachGunStateManger(i); });
    kickGuns();
  }
}

void timeoutTask(Rs485busDefine* bus) {
  try {
    bus->timeoutDecQueue();
  } catch (const std::exception& e) {
    log::Error("panic: {}", e.what());
  }
}

bool takePlace(Rs485busDefine& bus, int limit) {
  if (limit == 3) return bus.getQueueDepthForDetail();
  if (limit == 4) return bus.getQueueDepthForDetail1();
  return bus.getQueueDepth();
}

// One step of the scheduler over `list`: each gun still without a request whose
// flag is raised gets the request. False ends the whole pass (no place left).
bool flagStep(Rs485busDefine& bus, const std::vector<int>& list, std::atomic<bool> InfoDefine::*flag,
              const char* word) {
  for (int i : list) {
    InfoDefine& g = gunInfo[i];
    if (g.nextCommand.load() != "done" || !(g.*flag).load()) continue;
    if (!bus.getQueueDepth()) return false;
    g.*flag = false;
    g.nextCommand.store(word);
  }
  return true;
}

// As flagStep, for a request that only makes sense in one gun state: a flag
// raised while the gun is in another state is dropped without a request.
bool stateFlagStep(Rs485busDefine& bus, const std::vector<int>& list, std::atomic<bool> InfoDefine::*flag,
                   int state, int limit, const char* word) {
  for (int i : list) {
    InfoDefine& g = gunInfo[i];
    if (g.nextCommand.load() != "done" || !(g.*flag).load()) continue;
    if (g.state.load() != state) {
      g.*flag = false;
      continue;
    }
    if (!takePlace(bus, limit)) return false;
    g.*flag = false;
    g.nextCommand.store(word);
  }
  return true;
}

void endSyncWithoutTransactions(InfoDefine& g, int i) {
  g.isDetailSyncOk = true;
  g.isGetLastDetailOK = true;
  g.NeedSynchronousDetailAgain = false;
  g.initGetSqlLastDetail = false;
  g.initGetLastDetail = 0;
  gunDetailCoverCount[i] = kGenerationPending;
  g.currentIndex = 1;
}

// Step 16: catch-up of the board's stored transactions. False ends the pass.
bool catchUpStep(Rs485busDefine& bus, const std::vector<int>& list) {
  for (int i : list) {
    InfoDefine& g = gunInfo[i];
    if (g.nextCommand.load() != "done") continue;
    const std::uint32_t have = g.haveDetailIndex.load();
    const std::uint32_t cur = g.currentIndex.load();
    if (have == 0 || cur > have) continue;
    if (g.currentIndexLock.load()) {
      if (++g.currentIndexLockTick >= 140) {
        g.currentIndexLockTick = 0;
        g.currentIndexLock = false;
      }
      continue;
    }
    g.currentIndexLockTick = 0;
    const std::uint32_t gap = have - cur;
    if (gap > 10000) {
      online.fetch_and(~(1u << i));
      offlineFlag = true;
      g.offlineCnt = 4;
      log::Error("明细之差大于10000笔，无法获取，离线重新同步明细");
      return false;
    }
    if (!takePlace(bus, gap == 1 ? 4 : 3)) return false;
    g.nextCommand.store("ReadDetail");
    g.currentIndexLock = true;
  }
  return true;
}

bool schedule(Rs485busDefine& bus, const std::vector<int>& onLine, const std::vector<int>& readyList,
              const std::vector<int>& notFuelling) {
  if (!flagStep(bus, readyList, &InfoDefine::NeedControlFlag, "GunCol")) return false;
  for (int i : onLine) {  // 2: price read of a gun coming on line
    InfoDefine& g = gunInfo[i];
    if (g.nextCommand.load() != "done") continue;
    // An earlier gun whose run-state step has not asked for its price yet
    // (its event task ran late) keeps its turn: later guns wait a pass.
    if (!g.isGetPriceOK.load() && g.initGetPrice.load() == 0) break;
    if (g.initGetPrice.load() != 1) continue;
    if (!bus.getQueueDepth()) return false;
    g.initGetPrice = 2;
    g.nextCommand.store("getPrice");
  }
  if (!flagStep(bus, onLine, &InfoDefine::NeedReplyCardRequest, "CardRequest")) return false;
  for (int i : onLine) {  // 4: first synchronisation stage
    InfoDefine& g = gunInfo[i];
    if (g.nextCommand.load() != "done" || g.initGetLastDetail.load() != 1 || g.state.load() == 2) continue;
    const std::uint32_t have = g.haveDetailIndex.load();
    if (have == 0) {
      endSyncWithoutTransactions(g, i);
      continue;
    }
    if (!bus.getQueueDepth()) return false;
    g.initGetLastDetail = 2;
    g.syncDetailIndex = have;
    g.nextCommand.store("syncDetail");
  }
  for (int i : onLine) {  // 5: second synchronisation stage
    InfoDefine& g = gunInfo[i];
    if (g.nextCommand.load() != "done" || !g.initGetSqlLastDetail.load() || g.state.load() == 2) continue;
    if (!bus.getQueueDepth()) return false;
    g.initGetSqlLastDetail = false;
    g.nextCommand.store("syncDetail");
  }
  if (!flagStep(bus, notFuelling, &InfoDefine::NeedAsyncTimeFlag, "asyncTIme")) return false;
  if (!flagStep(bus, readyList, &InfoDefine::NeedGetNewPriceFlag, "getPrice")) return false;
  if (!flagStep(bus, readyList, &InfoDefine::NeedGetNewCardInfoFlag, "GetCardInfo")) return false;
  if (!flagStep(bus, readyList, &InfoDefine::NeedReadParaFlag, "ReadPar")) return false;
  if (!flagStep(bus, readyList, &InfoDefine::NeedSetParaFlag, "SetPar")) return false;
  if (!flagStep(bus, readyList, &InfoDefine::NeedPresetFlag, "Preset")) return false;
  if (!flagStep(bus, readyList, &InfoDefine::NeedResetFlag, "GunReset")) return false;
  // 13: preset of a running fuelling
  if (!stateFlagStep(bus, readyList, &InfoDefine::NeedGetNewPresetFlag, 2, 5, "ReadPreset")) return false;
  if (!flagStep(bus, notFuelling, &InfoDefine::NeedReadLiquidFlag, "ReadLiquidNew")) return false;
  // 15: the transaction of a finished fuelling
  if (!stateFlagStep(bus, notFuelling, &InfoDefine::NeedGetNewDetailFlag, 3, 3, "ReadDetail")) return false;
  return catchUpStep(bus, notFuelling);
}

std::string amount(double v) { return tool::FormatLocalizedFloatNum(v); }

void reportDecision() {
  if (boxOfflineFlag.load()) {
    gReportAt = afterPasses(2);  // 100 ms, then the report (commonEventManage)
    return;
  }
  if (gunModelUpdateFlag.exchange(false)) {
    eventbus::UserActionBusPublish(eventbus::GunMonitorReport, packGunInfoReport());
    return;
  }
  for (const char* flag : {"getNewPriceFlag", "getNewDetailFlag", "getNewCardInfoFlag"}) {
    if (getGunModelReportFlag(flag)) {
      eventbus::UserActionBusPublish(eventbus::GunMonitorReport, packGunInfoReport());
      return;
    }
  }
}

void takeAllOffline() {
  online = 0;
  for (auto& g : gunInfo) g.offlineCnt = 4;
  offlineFlag = true;
}

void controlCommandGuarded(const std::string& payload);

void startTask(std::function<void()> body) { gTasks.emplace_back(std::move(body)); }

}  // namespace

// ---- Queue operations.
namespace {
bool takeBelow(Rs485busDefine& b, int limit) {
  {
    std::lock_guard<busyWait::SpinLock> g(b.queueMutex);
    if (b.list >= limit) return false;
    ++b.list;
    b.new_ = true;
  }
  signalGrant(b.name);
  return true;
}
}  // namespace

bool Rs485busDefine::getQueueDepth() { return takeBelow(*this, 5); }
bool Rs485busDefine::getQueueDepthForDetail() { return takeBelow(*this, 3); }
bool Rs485busDefine::getQueueDepthForDetail1() { return takeBelow(*this, 4); }

void Rs485busDefine::decQueue() {
  std::lock_guard<busyWait::SpinLock> g(queueMutex);
  if (list > 0) --list;
}

int Rs485busDefine::length() {
  std::lock_guard<busyWait::SpinLock> g(queueMutex);
  return list;
}

// Frees one place after 5 s without a grant, when the queue length is the one
// it had when the wait began. Waits for the grants themselves rather than
// looking every 50 ms; a wait that began with an empty queue can free nothing
// and lasts until the next grant.
void Rs485busDefine::timeoutDecQueue() {
  using namespace std::chrono;
  constexpr auto kQuiet = milliseconds(5000);
  GrantSignal& sig = gGrants[name < kBusCount ? name : kBusCount - 1];
  while (!stopping()) {
    std::unique_lock<std::mutex> lk(sig.lock);
    std::uint64_t seen = sig.grants;  // before the length: a grant between the two counts as new
    lk.unlock();
    const int remembered = length();
    lk.lock();
    auto deadline = steady_clock::now() + kQuiet;
    bool grantedInCycle = false;
    for (;;) {
      auto granted = [&sig, &seen] { return gStop.load() || sig.grants != seen; };
      if (remembered == 0 && !grantedInCycle)
        sig.cv.wait(lk, granted);
      else if (!sig.cv.wait_until(lk, deadline, granted))
        break;
      if (gStop.load()) return;
      grantedInCycle = true;
      seen = sig.grants;
      deadline = sig.last + kQuiet;
      new_ = false;
    }
    lk.unlock();
    new_ = false;
    const int now = length();
    if (now == remembered && now > 0) decQueue();
  }
}

void queueDecByGunNum(std::uint8_t busName) { rs485Bus[busName <= 3 ? busName : 4].decQueue(); }

// ---- Tasks.
bool stopping() { return gStop.load(); }

bool parseDecimal(const std::string& s, std::int64_t& out) {
  const char* b = s.data() + (!s.empty() && s[0] == '+' && s.size() > 1 && s[1] != '-' ? 1 : 0);
  const char* e = s.data() + s.size();
  if (b == e) return false;
  auto r = std::from_chars(b, e, out);
  return r.ec == std::errc{} && r.ptr == e;
}

bool pause(int ms) {
  std::unique_lock<std::mutex> lk(gWaitLock);
  return !gStopCv.wait_for(lk, std::chrono::milliseconds(ms), [] { return gStop.load(); });
}

void kickGuns() {
  {
    std::lock_guard<std::mutex> g(gWaitLock);
    ++gKicks;
  }
  gClockCv.notify_one();
}

std::int64_t steadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void resetGun(int i) {
  InfoDefine& g = gunInfo[i];
  g.online = false;
  g.offlineCnt = 0;
  g.name = i + 1;
  g.state = 0;
  g.waitFillSTop = false;
  g.oldState = 0;
  g.subState = 0;
  g.oldSubState = 0;
  g.busName = 0;
  g.initGetPrice = 0;
  g.initGetLastDetail = 0;
  g.initGetSqlLastDetail = false;
  g.isGetLastDetailOK = false;
  g.isGetPriceOK = false;
  g.isDetailSyncOk = false;
  g.errNum = 0;
  g.detailIndex = 0;
  g.syncDetailIndex = 0;
  g.detailMaxCoverDetailIndex = 0;
  g.currentIndex = 0;
  g.currentIndexLock = false;
  g.currentIndexLockTick = 0;
  g.haveDetailIndex = 0;
  g.NeedSynchronousDetailAgain = false;
  g.setLogIndex = 0;
  g.sale = 0;
  g.litre = 0;
  g.Price = 0;
  g.preset = 0;
  g.cardMoney.store("");
  g.cardNum = 0;
  g.cardId.store("");
  g.cardType = 0;
  g.detail.store({});
  g.commandType.store("done");
  g.commandRetryCnt = 0;
  g.nextCommand.store("done");
  g.runState.store("offline");
  for (auto* f : {&g.NeedGetNewDetailFlag, &g.NeedGetNewCardInfoFlag, &g.NeedGetNewPresetFlag,
                  &g.NeedGetNewPriceFlag, &g.NeedReplyCardRequest, &g.NeedReportDetailUpdate, &g.NeedAsyncTimeFlag,
                  &g.NeedReadParaFlag, &g.NeedSetParaFlag, &g.NeedControlFlag, &g.NeedPresetFlag, &g.NeedResetFlag,
                  &g.NeedReadLiquidFlag, &g.ReadLiquidDoing, &g.getNewPriceFlag, &g.getNewDetailFlag,
                  &g.getNewCardInfoFlag})
    *f = false;
  g.cardPosIndex = 0;
  g.cardRequestState = 0;
  g.cardRequestBackId = 0;
  g.remoteRechargeMoney = 0;
  g.remoteRechargeBeforeMoney = 0;
  g.remoteRechargeAfterMoney = 0;
  g.remoteRechargeTime = 0;
  gunDetailCoverCount[i] = 0;
  // Last: ends a wait of the executor at once.
  g.commandState.reset("offlineQuit");
}

// ---- Handlers.
namespace {

void config(const std::string& payload) {
  auto j = nlohmann::json::parse(payload, nullptr, false);
  if (!j.is_object()) return;
  for (const auto& [k, v] : j.items())
    if (!v.is_string()) return;
  auto text = [&j](const char* key) { return j.contains(key) ? j[key].get<std::string>() : std::string(); };
  if (!text("update_gun_config").empty()) readGunInfoCfg();
  if (auto id = text("id"); !id.empty()) logInUserId.store(id);
  if (auto name = text("name"); !name.empty()) logInUser.store(name);
  std::int64_t uid = 0;
  if (parseDecimal(text("userId"), uid)) cardUserId = uid;
  kickGuns();
}

bool bindOperation(const nlohmann::json& data, ParameterReceive& p) {
  static const std::pair<const char*, std::string ParameterReceive::*> keys[] = {
      {"gun_num", &ParameterReceive::Num},     {"par_add", &ParameterReceive::ParAdd},
      {"par_num", &ParameterReceive::ParNum},  {"time", &ParameterReceive::Time},
      {"gun_status", &ParameterReceive::State}, {"type", &ParameterReceive::PresetType},
      {"num", &ParameterReceive::PresetData},  {"rst_time", &ParameterReceive::ResetTime}};
  if (!data.is_object()) return false;
  for (const auto& [key, field] : keys) {
    if (!data.contains(key) || data[key].is_null()) continue;
    if (!data[key].is_string()) return false;
    p.*field = data[key].get<std::string>();
  }
  return true;
}

void controlCommandGuarded(const std::string& payload) {
  if (!ready()) return;
  auto j = nlohmann::json::parse(payload, nullptr, false);
  if (!j.is_object()) {
    log::Error("controlCommand panic: {}", "payload is not a JSON object");
    return;
  }
  if (!j.contains("data") || (j["data"].is_string() && j["data"].get<std::string>().empty())) return;
  ParameterReceive p;
  if (!bindOperation(j["data"], p)) {
    log::Error(": {}", "operation body does not decode");
    return;
  }
  std::int64_t num = 0;
  if (!parseDecimal(p.Num, num) || num < 1 || num > kGunCount) return;
  if (j.contains("seq") && (j["seq"].is_number_integer() || j["seq"].is_string())) p.Seq = j["seq"].dump();
  p.acceptedMs = steadyMs();
  const int i = static_cast<int>(num) - 1;
  InfoDefine& g = gunInfo[i];
  const std::string type = j.contains("type") && j["type"].is_string() ? j["type"].get<std::string>() : "";
  static const struct {
    const char* type;
    Operation op;
    std::atomic<bool> InfoDefine::*flag;
  } kinds[] = {{"read_parameter", Operation::readParameter, &InfoDefine::NeedReadParaFlag},
               {"set_parameter", Operation::setParameter, &InfoDefine::NeedSetParaFlag},
               {"gun_control", Operation::control, &InfoDefine::NeedControlFlag},
               {"gun_preset", Operation::preset, &InfoDefine::NeedPresetFlag},
               {"gun_reset", Operation::reset, &InfoDefine::NeedResetFlag}};
  const bool addressed = type == "read_parameter" || type == "set_parameter";
  if (addressed && !tool::ParseRegisterAddress(p.ParAdd)) {
    log::Error("枪{}参数地址无效: {}", num, p.ParAdd);
    return;
  }
  for (const auto& k : kinds) {
    if (type != k.type) continue;
    operationBody(i, k.op).store(p);
    if (!g.enable.load()) return;
    g.*k.flag = true;
    if (k.op == Operation::readParameter) log::Debug("读取参数{} ：{}", g.nextCommand.load(), g.commandType.load());
    if (k.op == Operation::preset) log::Debug("有新的预置值触发{}", g.nextCommand.load());
  }
}

void controlCommand(const std::string& payload) {
  try {
    controlCommandGuarded(payload);
  } catch (const std::exception& e) {
    log::Error("controlCommand panic: {}", e.what());
  }
  kickGuns();
}

void ccBoxStateFunc(const std::string& word) {
  const bool wasReady = ready();
  if (word == "uartErr" || (wasReady && (word == "init" || word == "allOffline"))) takeAllOffline();
  if (word == "init" && wasReady) boxOfflineFlag = true;
  if (word != "allOffline") ccBoxState.store(word);
  kickGuns();
}

void liquidCommand(const std::string& payload) {
  if (!ready()) return;
  std::int64_t n = 0;
  if (!parseDecimal(payload, n)) {
    log::Error("liquidCommand panic: {}", payload);
    return;
  }
  if (n < 1 || n > kGunCount) return;
  InfoDefine& g = gunInfo[n - 1];
  if (!g.enable.load()) return;
  log::Debug("获取一次枪{}的液位", n);
  if (g.ReadLiquidDoing.exchange(true)) return;
  g.NeedReadLiquidFlag = true;
  gLiquidUntil[n - 1] = steadyMs() + kLiquidGuardMs;
  kickGuns();
}

// The tank read guard: one read per gun per 15 s.
void expireLiquidGuards() {
  const std::int64_t now = steadyMs();
  for (int i = 0; i < kGunCount; ++i)
    if (gunInfo[i].ReadLiquidDoing.load() && now >= gLiquidUntil[i].load()) gunInfo[i].ReadLiquidDoing = false;
}

std::once_flag gSubscribed;

void subscribeAll() {
  eventbus::ConfigBusSubscribe(eventbus::InitGunConfig, config);
  eventbus::NotificationBusSubscribe(eventbus::ViewGunOperate, controlCommand);
  eventbus::NotificationBusSubscribe(eventbus::BoxGunStatus, ccBoxStateFunc);
  eventbus::NotificationBusSubscribe(eventbus::LiquidBoxControl, liquidCommand);
  eventbus::StreamBusSubscribe(eventbus::BoxGunInfo, boxMessageUnpack);
  eventbus::StreamBusSubscribe(eventbus::ImportGunInfo, importDetailUnpack);
  eventbus::StreamBusSubscribe(eventbus::ImportGunInfoKx3, importDetailUnpackForKx3);
}

}  // namespace

void readGunInfoCfg() {
  log::Info("从数据库里读出枪信息监控的配置信息！");
  std::vector<std::string> rows;
  if (!readGunCfgRows(rows)) return;
  std::array<bool, kGunCount> en{};
  if (rows.empty()) log::Info("数据库枪配置信息为空！");
  for (const auto& data : rows) {
    std::int64_t n = 0;
    if (!parseDecimal(data, n)) {
      log::Error("枪配置信息解析失败: {}", data);
      continue;
    }
    if (n < 1 || n > kGunCount) continue;
    en[n - 1] = true;
    log::Info("从数据库读出枪{}的配置使能信息！", n);
  }
  for (int i = 0; i < kGunCount; ++i) gunInfo[i].enable = en[i];
  kickGuns();
}

// ---- Run-state machine.
void innerEvent(int i) {
  InfoDefine& g = gunInfo[i];
  // After its 500 ms pause a gun's step goes on where it stopped, as it would
  // have on a task of its own.
  bool resumed = false;
  if (const std::int64_t at = gResumeAt[i].load(); at != 0) {
    if (steadyMs() < at) return;
    gResumeAt[i] = 0;
    resumed = true;
  }
  std::string run;
  if (!resumed) {
    if (!ready() || !g.enable.load()) return;
    run = g.runState.load();
    if (run == "ready" && g.NeedReportDetailUpdate.exchange(false))
      eventbus::NotificationBusPublish(eventbus::BoxMonitorStatus, "newDetail");
    if (run != "ready" && run != "init" && g.online.load()) {
      g.runState.store("init");
      run = "init";
      log::Info("枪{}上线,开始获取单价!", i + 1);
    }
  }
  if (resumed || (run == "init" && g.commandType.load() == "done")) {
    bool settle = resumed;
    if (resumed) {
      // the pause is over: straight on to the login and state checks
    } else if (!g.isGetPriceOK.load()) {
      int zero = 0;
      g.initGetPrice.compare_exchange_strong(zero, 1);
    } else if (g.state.load() == 2) {
      g.waitFillSTop = true;
    } else if (g.waitFillSTop.exchange(false)) {
      gResumeAt[i] = afterPasses(10);
      return;
    } else {
      settle = true;
    }
    if (settle && !logInUserId.load().empty() && g.state.load() == 1) {
      if (g.isGetLastDetailOK.load() && g.isDetailSyncOk.load()) {
        g.runState.store("ready");
        log::Info("枪{}上线,初始化完成，进入就绪态!", i + 1);
        g.NeedAsyncTimeFlag = true;
      } else if (!g.isGetLastDetailOK.load() && g.initGetLastDetail.load() == 0) {
        g.initGetLastDetail = 1;
      }
    }
  }
  if (g.commandType.load() == "done") {
    const std::string next = g.nextCommand.load();
    if (next != "done") {
      g.commandType.store(next);
      g.nextCommand.store("done");
    }
  }
}

// ---- Scheduler.
void busManger(Rs485busDefine& bus) {
  if (!ready()) return;
  std::vector<int> onLine, readyList, notFuelling;
  for (int i = 0; i < kGunCount; ++i) {
    InfoDefine& g = gunInfo[i];
    if (g.busName.load() != bus.name || !g.enable.load() || !g.online.load()) continue;
    onLine.push_back(i);
    if (g.runState.load() != "ready") continue;
    readyList.push_back(i);
    if (g.state.load() != 2) notFuelling.push_back(i);
  }
  if (onLine.empty()) return;
  schedule(bus, onLine, readyList, notFuelling);
}

// ---- Offline detection.
void offline() {
  if (!offlineFlag.exchange(false)) return;
  for (int i = 0; i < kGunCount; ++i) {
    InfoDefine& g = gunInfo[i];
    if (!g.online.load() || (online.load() & (1u << i))) continue;
    const int cnt = ++g.offlineCnt;
    if (cnt <= 3) {
      online.fetch_or(1u << i);
      log::Info("枪 {} 掉线次数{}", i + 1, cnt);
      continue;
    }
    log::Info("枪 {} 掉线", i + 1);
    resetGun(i);
    eventbus::NotificationBusPublish(eventbus::BoxLiquidControl, std::to_string(i));
  }
  if (online.load() == 0) eventbus::NotificationBusPublish(eventbus::BoxMonitorStatus, "NoGun");
}

// ---- Monitor report.
bool getGunModelReportFlag(const std::string& name) {
  std::atomic<bool> InfoDefine::*flag = nullptr;
  if (name == "getNewPriceFlag") flag = &InfoDefine::getNewPriceFlag;
  if (name == "getNewDetailFlag") flag = &InfoDefine::getNewDetailFlag;
  if (name == "getNewCardInfoFlag") flag = &InfoDefine::getNewCardInfoFlag;
  if (!flag) return false;
  bool any = false;
  for (auto& g : gunInfo) any = (g.*flag).exchange(false) || any;
  return any;
}

std::string packGunInfoReport() {
  nlohmann::json data = nullptr;
  for (auto& g : gunInfo) {
    if (!g.enable.load()) continue;
    const int state = g.state.load(), sub = g.subState.load();
    nlohmann::json o;
    o["GunNum"] = g.name.load();
    o["Status"] = std::to_string(state) + "-" + std::to_string(sub);
    o["Sale"] = amount(g.sale.load());
    o["Liter"] = amount(g.litre.load());
    o["Price"] = amount(g.Price.load());
    if (state == 1 || state == 2) o["Preset"] = amount(g.preset.load());
    const std::string cardId = g.cardId.load();
    if (state == 1 && sub == 5 && !cardId.empty())
      o["Card"] = {{"card_id", cardId},
                   {"card_money", g.cardMoney.load()},
                   {"card_num", g.cardNum.load()},
                   {"card_type", g.cardType.load()}};
    data.push_back(std::move(o));
    // The amounts of a finished fuelling stop showing once the price changed.
    if (state == 1 && g.Price.load() != g.detail.load().Price) {
      g.sale = 0;
      g.litre = 0;
    }
  }
  nlohmann::json report = {{"data", std::move(data)}, {"type", "online"}};
  return report.dump();
}

void gunModelReport() { reportDecision(); }

void commonEventManage() {
  if (const std::int64_t at = gReportAt.load(); at != 0) {  // the pause before the report
    if (steadyMs() < at) return;
    gReportAt = 0;
    boxOfflineFlag = false;
    eventbus::UserActionBusPublish(eventbus::GunMonitorReport, packGunInfoReport());
    return;
  }
  offline();
  expireLiquidGuards();
  gunModelReport();
}

// ---- Entry points.
void Init() {
  StopForTest();
  gStop = false;
  for (int b = 0; b < kBusCount; ++b) {
    rs485Bus[b].name = static_cast<std::uint8_t>(b);
    rs485Bus[b].new_ = false;
    rs485Bus[b].list = 0;
  }
  for (int i = 0; i < kGunCount; ++i) {
    resetGun(i);
    gLiquidUntil[i] = 0;
  }
  online = 0;
  offlineFlag = false;
  boxOfflineFlag = false;
  gunModelUpdateFlag = false;
  ccBoxState.store("");
  for (auto& at : gResumeAt) at = 0;
  gReportAt = 0;
  for (auto& bus : rs485Bus) startTask([b = &bus] { timeoutTask(b); });
  startFrameWorker();
  startReportWorker();
  std::call_once(gSubscribed, subscribeAll);
  readGunInfoCfg();
}

void Run() {
  startTask(gunClock);
}

void StopForTest() {
  {
    std::lock_guard<std::mutex> g(gWaitLock);
    gStop = true;
  }
  gStopCv.notify_all();
  gClockCv.notify_all();
  for (auto& cv : gExecCv) cv.notify_all();
  for (auto& sig : gGrants) {
    { std::lock_guard<std::mutex> g(sig.lock); }
    sig.cv.notify_all();
  }
  for (auto& g : gunInfo) g.commandState.Interrupt();
  for (auto& t : gTasks) t.Join();
  gTasks.clear();
  for (auto& t : gExecutors)  // after the clock, the only one to start them
    if (t.joinable()) t.join();
  stopFrameWorker();
  stopReportWorker();
}

}  // namespace veltora::guninfo
