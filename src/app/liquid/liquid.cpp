// Tank gauge monitor: the slot table loaded from the "liquid_cfg" rows, one
// poller per gun number, the readings of the guns' tank records and the
// report task that publishes the table whenever its shown state changed.
#include "app/liquid/liquid.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "dataAccess/database/database.h"
#include "dataAccess/eventbus/eventbus.h"
#include "util/log/log.h"
#include "util/tool/number.h"
#include "util/tool/task.h"

namespace veltora::liquid {
namespace {

using Slots = std::array<DefineLiquidModel, kSlots>;

constexpr int kPeriodicPasses = 1200;  // one periodic request per minute
constexpr int kTimeoutPass = 599;      // 30 s after a periodic request
constexpr int kTimeoutRequests = 3;

using Clock = std::chrono::steady_clock;

std::mutex gLock;  // slots, updateAndReport, the load request, gSlotsGen
Slots liquidInfo;
bool updateAndReport = false;
enum class Load { none, start, reload };
Load gLoad = Load::none;
std::uint64_t gSlotsGen = 0;  // a new table or a read request: pollers look again
std::uint64_t gTableGen = 0;  // a new table: the pollers' passes start again from it
// The tasks wait for what they serve instead of looking every pass: the
// report task for a change to show, each poller for its next eventful pass.
std::condition_variable gReportCv;  // updateAndReport, gLoad, stop
std::condition_variable gPollCv;    // gSlotsGen, stop

std::atomic<bool> gStop{false};
std::atomic<int> gPassMs{50};
tool::Thread gReportTask;
// One poller per gun number, started when a gauge is first bound to that gun
// (only the report task starts them, while loading the table).
std::array<std::thread, kSlots> gPollers;
Clock::time_point gStarted;  // Init: the pollers' 600 ms steps count from here

void startPoller(int index);

void showChange() {  // under gLock
  updateAndReport = true;
  gReportCv.notify_one();
}

void pollersLookAgain() {  // under gLock
  ++gSlotsGen;
  gPollCv.notify_all();
}

// A decimal integer, the whole text; 0 otherwise.
bool readInt(const std::string& s, int& out) {
  out = 0;
  const char* b = s.data() + (!s.empty() && s[0] == '+' ? 1 : 0);
  const char* e = s.data() + s.size();
  auto r = std::from_chars(b, e, out);
  if (b == e || r.ec != std::errc{} || r.ptr != e) {
    out = 0;
    return false;
  }
  return true;
}

// A self-restarting task: a failure is logged and the body runs again.
void selfRestarting(const std::function<void()>& body) {
  while (!gStop.load()) {
    try {
      body();
      return;
    } catch (const std::exception& e) {
      log::Error("panic: {}", e.what());
    } catch (...) {
      log::Error("panic: {}", "unknown");
    }
  }
}

// ---- Configuration.
struct Cfg {
  int liquidNum = 0, gunNum = 0, ch = 0, t1 = 0, t2 = 0;
};

// The gauges of the stored rows; a row that cannot be used is logged and skipped.
std::vector<Cfg> readLiquidCfgRows() {
  log::Info("从数据库里读出液位的配置信息！");
  std::vector<Cfg> out;
  auto rows = database::MasterDb().Find<database::SysInfo>(database::Cond("type = ?", "liquid_cfg"));
  if (!rows.ok()) {
    log::Error("查询失败: {}", rows.error);
    return out;
  }
  if (rows.value.empty()) log::Info("数据库液位配置信息为空！");
  for (const auto& row : rows.value) {
    std::map<std::string, std::string> m{{"ch_num", ""}, {"gun_num", ""}, {"t1_ch", ""}, {"t2_ch", ""}, {"unit", ""}};
    auto doc = nlohmann::json::parse(row.Data, nullptr, false);
    if (!doc.is_object()) log::Error(":{}", row.Data);
    else
      for (const auto& [k, v] : doc.items())
        if (v.is_string()) m[k] = v.get<std::string>();
    Cfg c;
    readInt(m["gun_num"], c.gunNum);
    if (!readInt(m["ch_num"], c.ch)) log::Error(":{}", m["ch_num"]);
    readInt(m["t1_ch"], c.t1);
    readInt(m["t2_ch"], c.t2);
    if (!readInt(row.LiquidNum, c.liquidNum) || c.liquidNum < 1 || c.liquidNum > kSlots) {
      // One bad row does not keep the gauges after it from being served.
      log::Error("液位编号超范围: {}", row.LiquidNum);
      continue;
    }
    log::Debug("液位{}: 枪{} 通道{} 温度{} {}", c.liquidNum, c.gunNum, c.ch, c.t1, c.t2);
    out.push_back(c);
  }
  return out;
}

void readLiquidCfgInfo(bool powerOn) {
  std::vector<Cfg> cfg = readLiquidCfgRows();
  std::lock_guard<std::mutex> g(gLock);
  liquidInfo = Slots{};
  for (const Cfg& c : cfg) {
    DefineLiquidModel& s = liquidInfo[c.liquidNum - 1];
    s = DefineLiquidModel{};
    s.name = c.liquidNum;
    s.gunNum = c.gunNum;
    s.l1Channel = c.ch;
    s.t1Channel = c.t1;
    s.t2Channel = c.t2;
    s.powerOn = powerOn;
    if (c.gunNum >= 1 && c.gunNum <= kSlots && !gStop.load()) startPoller(c.gunNum - 1);
  }
  ++gTableGen;
  pollersLookAgain();
}

// ---- Readings.
DefineLiquid levelOf(const nlohmann::json& j) {
  auto text = [&j](const char* k) { return j.contains(k) && j[k].is_string() ? j[k].get<std::string>() : std::string(); };
  return {text("liquid_num"), text("volume"), text("margin"), text("status"), text("h_liquid"), text("l_liquid"),
          text("percentage")};
}

DefineTemperature temperatureOf(const nlohmann::json& j) {
  auto text = [&j](const char* k) { return j.contains(k) && j[k].is_string() ? j[k].get<std::string>() : std::string(); };
  return {text("t_num"), text("status")};
}

void liquidInfoUpdate(const eventbus::Bytes& bytes) {
  auto j = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (!j.is_object() || !j.contains("gun_num") || !j["gun_num"].is_number_integer()) {
    log::Error("liquid callBack json.Unmarshal(info) err: {}", std::string(bytes.begin(), bytes.end()));
    return;
  }
  const int gun = j["gun_num"].get<int>();
  const nlohmann::json empty = nlohmann::json::object();
  auto part = [&j, &empty](const char* k) -> const nlohmann::json& {
    return j.contains(k) && j[k].is_object() ? j[k] : empty;
  };
  const DefineLiquid l1 = levelOf(part("l1_ch")), l2 = levelOf(part("l2_ch"));
  const DefineTemperature t1 = temperatureOf(part("t1_ch")), t2 = temperatureOf(part("t2_ch"));
  std::lock_guard<std::mutex> g(gLock);
  for (auto& s : liquidInfo) {
    if (s.name == 0 || s.gunNum != gun) continue;
    s.timeoutTick = 0;
    s.l1online = !l1.Volume.empty();
    s.t1online = !t1.State.empty();
    s.t2online = !t2.State.empty();
    s.ch1 = s.l1Channel == 1 ? l1 : l2;
    s.t1 = s.t1Channel == 1 ? t1 : t2;
    s.t2 = s.t2Channel == 1 ? t1 : t2;
  }
  showChange();
}

// ---- Handlers.
void liquidConfig(const std::string&) {
  std::lock_guard<std::mutex> g(gLock);
  gLoad = Load::reload;
  gReportCv.notify_one();
}

void liquidRead(const std::string&) {
  std::lock_guard<std::mutex> g(gLock);
  for (auto& s : liquidInfo)
    if (s.name != 0) s.powerOn = true;
  pollersLookAgain();
}

void liquidOffline(const std::string& payload) {
  int index = 0;
  if (!readInt(payload, index)) {
    log::Error("liquidOffline strconv.Atoi err: {}", payload);
    return;
  }
  {
    std::lock_guard<std::mutex> g(gLock);
    for (auto& s : liquidInfo) {
      if (s.name == 0 || s.gunNum != index + 1) continue;
      s.l1online = s.t1online = s.t2online = false;
      showChange();
    }
  }
  log::Info("枪{}枪对应的液位信息全部离线！", index + 1);
}

void liquidInfoUnpack(const eventbus::Buffer& buffer) {
  if (!buffer) return;
  try {
    liquidInfoUpdate(*buffer);
  } catch (const std::exception& e) {
    log::Error("panic: {}", e.what());
  }
}

// ---- Tasks.
nlohmann::json gaugeList(const Slots& slots) {
  nlohmann::json list = nullptr;
  auto temperature = [](const DefineTemperature& t, bool on) {
    double v = 0;
    try {
      if (!t.Value.empty()) v = std::stod(t.Value);
    } catch (const std::exception&) {
      v = 0;
    }
    nlohmann::json o;
    if (on) o["status"] = t.State;
    else o["status"] = 0;
    o["t_num"] = tool::FormatLocalizedFloatNum(v);
    return o;
  };
  for (const auto& s : slots) {
    if (s.name == 0) continue;
    nlohmann::json o;
    o["h_liquid"] = s.ch1.HighLevel;
    o["l_liquid"] = s.ch1.LowLevel;
    o["liquid_num"] = s.name;
    o["margin"] = s.ch1.Margin;
    o["percentage"] = s.ch1.Percentage;
    o["status"] = s.l1online ? s.ch1.State : std::string("0");
    if (s.t1Channel != 0) o["t1_ch"] = temperature(s.t1, s.t1online);
    if (s.t2Channel != 0) o["t2_ch"] = temperature(s.t2, s.t2online);
    o["volume"] = s.ch1.Volume;
    list.push_back(std::move(o));
  }
  return list;
}

// At most one pass per period, and none while nothing is to load or show.
void report() {
  for (;;) {
    Load load;
    {
      std::unique_lock<std::mutex> lk(gLock);
      if (gReportCv.wait_for(lk, std::chrono::milliseconds(gPassMs.load()), [] { return gStop.load(); })) return;
      gReportCv.wait(lk, [] { return gStop.load() || gLoad != Load::none || updateAndReport; });
      if (gStop.load()) return;
      load = gLoad;
      gLoad = Load::none;
    }
    if (load != Load::none) readLiquidCfgInfo(load == Load::reload);
    Slots copy;
    {
      std::lock_guard<std::mutex> g(gLock);
      if (!updateAndReport) continue;
      updateAndReport = false;
      copy = liquidInfo;
    }
    nlohmann::json list = gaugeList(copy);
    eventbus::UserActionBusPublish(eventbus::LiquidLiquidReport, nlohmann::json{{"Liquid", list}}.dump());
    eventbus::UserActionBusPublish(eventbus::LiquidMonitorReport,
                                   nlohmann::json{{"data", std::move(list)}, {"type", "liquid"}}.dump());
  }
}

DefineLiquidModel* slotOf(int gun) {  // under gLock
  for (auto& slot : liquidInfo)
    if (slot.name != 0 && slot.gunNum == gun) return &slot;
  return nullptr;
}

// One pass of the poller of gun `gun`, under gLock; the number of requests to publish.
int pollPass(int gun, bool& none) {
  DefineLiquidModel* s = slotOf(gun);
  none = s == nullptr;
  if (!s) return 0;
  int requests = 0;
  if (s->powerOn) {
    s->powerOn = false;
    ++requests;
  }
  if (s->pollingTick >= kPeriodicPasses) {
    s->pollingTick = 0;
    ++s->timeoutTick;
    ++requests;
  }
  if (s->pollingTick++ == kTimeoutPass && s->timeoutTick >= kTimeoutRequests) {
    s->timeoutTick = 0;
    s->l1online = s->t1online = s->t2online = false;
    showChange();
  }
  return requests;
}

// Passes from the next one on until the first that can do more than count:
// a read request or the time-out of unanswered ones. Under gLock.
int quietPasses(const DefineLiquidModel& s) {
  int k = std::max(0, kPeriodicPasses - s.pollingTick);
  if (s.timeoutTick >= kTimeoutRequests && s.pollingTick <= kTimeoutPass) k = std::min(k, kTimeoutPass - s.pollingTick);
  return k;
}

// The poller of one gun: its passes keep their 50 ms grid and their counts,
// but it sleeps through the passes that would only count, and a gun without
// a gauge sleeps until the table changes.
void gunLiquidManger(int index) {
  const int gun = index + 1;
  const auto pass = std::chrono::milliseconds(gPassMs.load());
  std::unique_lock<std::mutex> lk(gLock);
  if (gPollCv.wait_until(lk, gStarted + index * 12 * pass, [] { return gStop.load(); })) return;
  auto next = Clock::now();  // time of the next pass
  std::uint64_t table = gTableGen;
  while (!gStop.load()) {
    if (table != gTableGen) {
      // The counts of the new table start at 0: no pass before it counts on it.
      table = gTableGen;
      next = Clock::now();
    }
    int requests = 0;
    bool none = false;
    for (; next <= Clock::now() && !none; next += pass) requests += pollPass(gun, none);
    if (requests > 0) {
      lk.unlock();
      for (int k = 0; k < requests; ++k)
        eventbus::NotificationBusPublish(eventbus::LiquidBoxControl, std::to_string(gun));
      lk.lock();
      continue;
    }
    const std::uint64_t gen = gSlotsGen;
    auto changed = [gen] { return gStop.load() || gSlotsGen != gen; };
    const DefineLiquidModel* s = slotOf(gun);
    if (!s) {
      gPollCv.wait(lk, changed);
      next = Clock::now();
    } else if (gPollCv.wait_until(lk, next + quietPasses(*s) * pass, changed) && !gStop.load()) {
      // A read request or a new table: served at the next pass, as before.
      gPollCv.wait_until(lk, next, [] { return gStop.load(); });
    }
  }
}

void startPoller(int index) {
  if (gPollers[index].joinable()) return;
  gPollers[index] = std::thread([index] { selfRestarting([index] { gunLiquidManger(index); }); });
}

std::once_flag gSubscribed;

void subscribeAll() {
  eventbus::ConfigBusSubscribe(eventbus::InitLiquidConfig, liquidConfig);
  eventbus::NotificationBusSubscribe(eventbus::BoxLiquidControl, liquidOffline);
  eventbus::NotificationBusSubscribe(eventbus::ViewLiquidRead, liquidRead);
  eventbus::StreamBusSubscribe(eventbus::BoxLiquidInfo, liquidInfoUnpack);
}

}  // namespace

std::string packLiquidReportInfo(const Slots& slots, bool monitor) {
  nlohmann::json list = gaugeList(slots);
  if (monitor) return nlohmann::json{{"data", std::move(list)}, {"type", "liquid"}}.dump();
  return nlohmann::json{{"Liquid", std::move(list)}}.dump();
}

void Init() {
  StopForTest();
  gStop = false;
  {
    std::lock_guard<std::mutex> g(gLock);
    liquidInfo = Slots{};
    updateAndReport = false;
    gLoad = Load::start;
  }
  std::call_once(gSubscribed, subscribeAll);
  gStarted = Clock::now();
  gReportTask = tool::Thread([] { selfRestarting(report); });
}

void Run() {}

Slots SlotsForTest() {
  std::lock_guard<std::mutex> g(gLock);
  return liquidInfo;
}

void SetPassMsForTest(int ms) { gPassMs = ms; }

void StopForTest() {
  {
    std::lock_guard<std::mutex> g(gLock);
    gStop = true;
  }
  gReportCv.notify_all();
  gPollCv.notify_all();
  gReportTask.Join();  // the only one to start pollers
  for (auto& t : gPollers)
    if (t.joinable()) t.join();
}

}  // namespace veltora::liquid
