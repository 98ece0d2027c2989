#include "app/ccbox/ccbox.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/ccbox/frame.h"
#include "dataAccess/eventbus/eventbus.h"
#include "platform/platform.h"
#include "platform/serial.h"
#include "util/log/log.h"
#include "util/tool/task.h"
#include "util/tool/tool.h"

namespace veltora::ccbox {
namespace {

using namespace std::chrono_literals;
using platform::IoStatus;
using platform::SerialPort;
using PortPtr = std::shared_ptr<SerialPort>;

constexpr int kBaud = 921600;
constexpr std::size_t kQueueRoom = 5;
constexpr int kErrorsBeforeReconnect = 3;
constexpr std::int64_t kHeartbeatMs = 5000;  // 100 passes of 50 ms without a queued command

enum class Step { Init, LookForUart, getConVersion, ready };

// `conSendChan`: first in, first out, room for five frames; a full queue
// holds the task that queues until the sender takes one.
class SendQueue {
 public:
  void Push(Bytes frame) {
    std::unique_lock<std::mutex> g(lock_);
    room_.wait(g, [this] { return frames_.size() < kQueueRoom; });
    frames_.push_back(std::move(frame));
    ready_.notify_one();
  }
  Bytes Pop() {
    std::unique_lock<std::mutex> g(lock_);
    ready_.wait(g, [this] { return !frames_.empty(); });
    Bytes f = std::move(frames_.front());
    frames_.pop_front();
    room_.notify_one();
    return f;
  }

 private:
  std::mutex lock_;
  std::condition_variable room_, ready_;
  std::deque<Bytes> frames_;
};

struct AtomicCounters {
  std::atomic<std::uint64_t> framesReceived{0}, framesSent{0}, badPieces{0}, crcErrors{0}, overflows{0},
      readErrors{0}, writeErrors{0}, timeouts{0}, reconnects{0};
};

// Link state shared by the tasks and the bus handlers.
struct Link {
  std::atomic<Step> step{Step::Init};
  std::mutex lock;  // guards uartNum, uartName, uartNameBuf, CCVersion
  PortPtr uartNum;
  std::string uartName;
  std::vector<std::string> uartNameBuf;
  std::string CCVersion;
  std::atomic<std::size_t> serialPortNumber{0};
  std::atomic<bool> newUartFlag{false};
  std::atomic<bool> retryConnectFlag{false};
  std::atomic<bool> uartConnectOK{false};
  std::atomic<bool> uartErrFlag{false};
  std::atomic<bool> allOffline{false};
  std::atomic<bool> heartReply{false};
  // `heartTick` as a time: when the last command was queued (steady ms).
  std::atomic<std::int64_t> lastCommandMs{0};
  SendQueue conSendChan;
  AtomicCounters counts;
  // The tasks wait for a change of the state above instead of looking every
  // pass; every change that one of them waits for pokes them.
  std::mutex wakeLock;
  std::condition_variable wake;
  std::uint64_t pokes = 0;  // guarded by wakeLock
};

// Never destroyed: the tasks run until the process ends.
Link& link() {
  static Link* l = new Link;
  return *l;
}

void sleepFor(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

std::int64_t nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void poke() {
  auto& l = link();
  {
    std::lock_guard<std::mutex> g(l.wakeLock);
    ++l.pokes;
  }
  l.wake.notify_all();
}

std::uint64_t pokes() {
  std::lock_guard<std::mutex> g(link().wakeLock);
  return link().pokes;
}

// Until a poke after `seen`, or `d` (forever when negative).
void waitPoke(std::uint64_t seen, std::chrono::milliseconds d = std::chrono::milliseconds(-1)) {
  auto& l = link();
  std::unique_lock<std::mutex> g(l.wakeLock);
  auto poked = [&l, seen] { return l.pokes != seen; };
  if (d.count() < 0)
    l.wake.wait(g, poked);
  else
    l.wake.wait_for(g, d, poked);
}

// Up to `d` for `cond`, looked at after every poke; its last value.
template <typename Cond>
bool waitUntil(std::chrono::milliseconds d, Cond cond) {
  auto& l = link();
  std::unique_lock<std::mutex> g(l.wakeLock);
  return l.wake.wait_for(g, d, cond);
}

PortPtr currentPort() {
  std::lock_guard<std::mutex> g(link().lock);
  return link().uartNum;
}

std::string currentVersion() {
  std::lock_guard<std::mutex> g(link().lock);
  return link().CCVersion;
}

// The watcher tasks change the state word only from the state they saw.
bool moveStep(Step from, Step to) {
  const bool moved = link().step.compare_exchange_strong(from, to);
  if (moved) poke();
  return moved;
}

void setStep(Step to) {
  link().step.store(to);
  poke();
}

void releasePort(const PortPtr& port) {
  if (!port->isOpen()) return;  // closed meanwhile by another task
  if (std::string err = port->Close(); !err.empty()) log::Error("串口释放失败:{}", err);
}

void publishImportConfig(const std::string& portName) {
  nlohmann::ordered_json j;
  j["type"] = "ccUart";
  j["value"] = portName;
  eventbus::ConfigBusPublish(eventbus::InitImportConfig, j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// ---------------------------------------------------------------------------
// Sending

void commandIssued(Bytes frame) {
  link().lastCommandMs = nowMs();
  link().conSendChan.Push(std::move(frame));
}

void queueCommand(const eventbus::Buffer& buf) {
  try {
    commandIssued(*buf);
  } catch (const std::exception& e) {
    log::Error("panic: {}", e.what());
  }
}

// Handler of "gun.box.command": the publisher never waits for the queue.
void commandUnpack(const eventbus::Buffer& buf) {
  if (!buf) return;
  std::thread([buf] { queueCommand(buf); }).detach();
}

void lowLayerSend() {
  auto& l = link();
  for (;;) {
    Bytes frame = l.conSendChan.Pop();
    if (PortPtr port = currentPort(); port && port->isOpen()) {
      auto r = port->Write(frame);
      if (r.status == IoStatus::ok) {
        ++l.counts.framesSent;
      } else if (r.status == IoStatus::error) {
        ++l.counts.writeErrors;
        log::Error("串口发送失败:{}", r.error);
      }
    }
    sleepFor(100ms);  // one frame per 100 ms at most
  }
}

// ---------------------------------------------------------------------------
// Receiving

void AnalyzeCC(const Bytes& frame) {
  auto& l = link();
  switch (frame[1]) {
    case 0x30: {
      std::string v = VersionText(frame);
      {
        std::lock_guard<std::mutex> g(l.lock);
        l.CCVersion = std::move(v);
      }
      l.heartReply = true;
      poke();
      break;
    }
    case 0x1A:
      if (frame[4] == 0) {
        l.allOffline = true;
        poke();
      } else {
        eventbus::StreamBusPublish(eventbus::BoxGunInfo, eventbus::MakeBuffer(frame));
      }
      break;
    case 0x80:
      if (frame[2] == 0x02) log::Debug("中控盒子收到非法功能码");
      if (frame[2] == 0x67) log::Debug("中控盒子下发总线满了");
      if (frame[2] == 0x77) log::Debug("中控盒子下发的枪不在线");
      break;
    case 0x10:  // a probe answer after the search
      break;
    default:
      log::Error("AnalyzeCC default :{:x} ", frame[1]);
  }
}

void CConParse(const Bytes& frame) {
  if (frame[0] == kBoxAddress) {
    try {
      AnalyzeCC(frame);
    } catch (const std::exception& e) {
      log::Error("AnalyzeCC panic: {}", e.what());
    }
    return;
  }
  if (frame[0] >= 1 && frame[0] <= 32) eventbus::StreamBusPublish(eventbus::BoxGunInfo, eventbus::MakeBuffer(frame));
}

void handlePieces(const std::vector<PieceReader::Event>& events) {
  auto& c = link().counts;
  for (const auto& e : events) {
    switch (e.kind) {
      case PieceReader::Event::Kind::frame:
        ++c.framesReceived;
        try {
          CConParse(e.frame);
        } catch (const std::exception& ex) {
          log::Error("panic: {}", ex.what());
        }
        sleepFor(5ms);
        break;
      case PieceReader::Event::Kind::badBase64:
        ++c.badPieces;
        break;
      case PieceReader::Event::Kind::noFrame:
        ++(e.why == UnpackError::badCrc ? c.crcErrors : c.badPieces);
        break;
      case PieceReader::Event::Kind::overflow:
        ++c.overflows;
        log::Error("缓冲区溢出，重置缓冲区");
        break;
    }
  }
}

void lowLayerStrReceive() {
  auto& l = link();
  PieceReader reader;
  PortPtr last;
  int errors = 0;
  std::vector<std::uint8_t> buf(2048);
  std::vector<PieceReader::Event> events;
  for (;;) {
    const std::uint64_t seen = pokes();
    PortPtr port = currentPort();
    if (!port) {
      waitPoke(seen);  // until the search keeps a port
      continue;
    }
    if (!port->isOpen()) {
      waitPoke(seen, 20ms);
      continue;
    }
    if (port != last) {  // a new port: nothing pending belongs to it
      reader.Reset();
      errors = 0;
      last = port;
    }
    auto r = port->Read(buf.data(), buf.size());
    if (r.status == IoStatus::closed) continue;
    if (r.status == IoStatus::error) {
      ++l.counts.readErrors;
      log::Info("串口接收数据错误:{}", r.error);
      if (++errors >= kErrorsBeforeReconnect) {
        errors = 0;
        releasePort(port);
        l.uartErrFlag = true;
        poke();
      }
      continue;
    }
    errors = 0;
    if (r.count == 0) {
      sleepFor(5ms);
      continue;
    }
    events.clear();
    reader.Feed({buf.data(), r.count}, events);
    handlePieces(events);
  }
}

// ---------------------------------------------------------------------------
// Finding the box

void LookForCCUartSend(const PortPtr& port, const std::shared_ptr<tool::DoneSignal>& done) {
  try {
    auto r = port->Write(kProbe);
    if (r.status != IoStatus::ok) {
      log::Error("串口发送失败:{}", r.error);
      return;
    }
    sleepFor(50ms);
    done->Set();
  } catch (const std::exception& e) {
    log::Error("panic: {}", e.what());
  }
}

// Probe of one port, under the lock every link takes to probe. The open port
// when the box answered, else null (and the port closed again).
PortPtr CheckCCUart(const std::string& name) {
  std::lock_guard<std::mutex> g(tool::UartMutex);
  std::string err;
  PortPtr port = SerialPort::Open(name, kBaud, err);
  if (!port) return nullptr;
  std::uint8_t buf[256];
  (void)port->Read(buf, sizeof buf);  // whatever was pending
  auto done = std::make_shared<tool::DoneSignal>();
  std::thread([port, done] { LookForCCUartSend(port, done); }).detach();
  if (!done->WaitFor(500ms)) {
    releasePort(port);
    return nullptr;
  }
  sleepFor(40ms);
  auto r = port->Read(buf, sizeof buf);
  if (r.status != IoStatus::ok || r.count < 8 || !LookForCCUartUnpack({buf, r.count})) {
    releasePort(port);
    return nullptr;
  }
  log::Info("串口获取成功,串口号：{}", name);
  return port;
}

// Up to 10 sweeps over the port list; a change of the list ends the search
// so that the next pass starts it afresh.
void CConUartConnect() {
  auto& l = link();
  bool changed = l.newUartFlag.exchange(false);
  bool retry = l.retryConnectFlag.exchange(false);
  if (!changed && !retry) return;
  std::vector<std::string> ports;
  {
    std::lock_guard<std::mutex> g(l.lock);
    ports = l.uartNameBuf;
  }
  if (ports.empty()) return;
  for (int sweep = 0; sweep < 10; ++sweep) {
    for (const auto& name : ports) {
      if (PortPtr port = CheckCCUart(name)) {
        {
          std::lock_guard<std::mutex> g(l.lock);
          l.uartNum = port;
          l.uartName = name;
        }
        l.uartConnectOK = true;
        poke();
        sleepFor(500ms);
        return;
      }
      log::Debug("串口{}匹配失败,重新匹配", name);
      if (l.newUartFlag.load()) return;
      if (waitUntil(100ms, [&l] { return l.newUartFlag.load(); })) return;
    }
    // 5 s between sweeps, ended by a new port list.
    if (waitUntil(5000ms, [&l] { return l.newUartFlag.load(); })) return;
  }
}

void getUartList() {
  auto& l = link();
  std::vector<std::string> ports = platform::SerialPortList();
  std::size_t old = l.serialPortNumber.load();
  if (ports.size() == old) return;  // same length: not looked at again
  log::Debug("串口数量由{}变为{}", old, ports.size());
  std::size_t now = ports.size();
  {
    std::lock_guard<std::mutex> g(l.lock);
    l.uartNameBuf = std::move(ports);
  }
  l.serialPortNumber = now;
  l.newUartFlag = true;
  poke();
}

// Looks at the port list every 50 ms while the link looks for its port; in
// the other states it waits for the state to change.
void CConUartGet() {
  auto& l = link();
  for (;;) {
    const std::uint64_t seen = pokes();
    if (l.step.load() == Step::LookForUart) getUartList();
    if (l.uartConnectOK.load() && moveStep(Step::LookForUart, Step::getConVersion)) {
      std::string name;
      {
        std::lock_guard<std::mutex> g(l.lock);
        name = l.uartName;
      }
      log::Info("中控串口连接成功,获取中控版本号！");
      publishImportConfig(name);
    }
    if (l.step.load() == Step::LookForUart)
      sleepFor(50ms);
    else
      waitPoke(seen);
  }
}

// ---------------------------------------------------------------------------
// Version and heartbeat

void CConVersionGet() {
  auto& l = link();
  sleepFor(50ms);
  {
    std::lock_guard<std::mutex> g(l.lock);  // armed before the request leaves
    l.CCVersion.clear();
  }
  commandIssued(Bytes(CConVersion.begin(), CConVersion.end()));
  // 25 looks of 20 ms: ends at the answer or after 500 ms.
  waitUntil(500ms, [] { return !currentVersion().empty(); });
  const std::string version = currentVersion();
  if (!version.empty()) {
    if (!moveStep(Step::getConVersion, Step::ready)) return;  // the port failed meanwhile
    log::Info("获取盒子版本号成功{}", version);
    log::Info("盒子准备就绪,开始获取枪相关信息：");
    eventbus::NotificationBusPublish(eventbus::BoxGunStatus, "ready");
    eventbus::ConfigBusPublish(eventbus::InitBoxConfig, version);
    return;
  }
  ++l.counts.timeouts;
  if (!moveStep(Step::getConVersion, Step::Init)) return;
  eventbus::NotificationBusPublish(eventbus::BoxMonitorStatus, "NoGun");
  log::Info("获取盒子版本号失败,重新寻找串口!");
  l.retryConnectFlag = true;
  poke();
}

void CConHeartVersionGet() {
  auto& l = link();
  try {
    l.heartReply = false;  // armed before the request leaves
    commandIssued(Bytes(CConVersion.begin(), CConVersion.end()));
    if (waitUntil(500ms, [&l] { return l.heartReply.load(); })) return;
    ++l.counts.timeouts;
  } catch (const std::exception& e) {
    log::Error("panic: {}", e.what());
  }
}

// Wakes for the two flags and for the heartbeat's 5 s mark. The mark counts
// from the last queued command or the last mark, whichever is later, as the
// 100-pass count did; a mark reached while the link is not ready only starts
// the count again.
void CConOfflineManage() {
  auto& l = link();
  std::int64_t mark = nowMs();
  for (;;) {
    const std::uint64_t seen = pokes();
    if (l.uartErrFlag.exchange(false)) {
      setStep(Step::Init);
      ++l.counts.reconnects;
      log::Error("串口接收数据错误次数超过3次,串口重连！");
      eventbus::NotificationBusPublish(eventbus::BoxMonitorStatus, "NoGun");
      eventbus::NotificationBusPublish(eventbus::BoxGunStatus, "uartErr");
      publishImportConfig("");
      l.retryConnectFlag = true;
      poke();
    }
    if (l.allOffline.exchange(false)) {
      eventbus::NotificationBusPublish(eventbus::BoxMonitorStatus, "NoGun");
      eventbus::NotificationBusPublish(eventbus::BoxGunStatus, "allOffline");
    }
    const std::int64_t due = std::max(mark, l.lastCommandMs.load()) + kHeartbeatMs;
    const std::int64_t now = nowMs();
    if (now >= due) {
      mark = now;
      if (l.step.load() == Step::ready) std::thread(CConHeartVersionGet).detach();
      continue;
    }
    waitPoke(seen, std::chrono::milliseconds(due - now));
  }
}

// ---------------------------------------------------------------------------
// State machine

void initPass() {
  auto& l = link();
  PortPtr port;
  {
    std::lock_guard<std::mutex> g(l.lock);
    port = std::move(l.uartNum);
    l.uartNum.reset();
    l.uartName.clear();
    l.CCVersion.clear();
  }
  if (port) releasePort(port);
  l.uartErrFlag = false;
  l.newUartFlag = false;
  l.uartConnectOK = false;
  log::Info("初始化中控盒子模型,寻找中控串口！");
  eventbus::NotificationBusPublish(eventbus::BoxGunStatus, "init");
  eventbus::ConfigBusPublish(eventbus::InitBoxConfig, "");
  moveStep(Step::Init, Step::LookForUart);
}

// Whether the state machine's next pass can do anything; else it waits for a poke.
bool passDue() {
  auto& l = link();
  switch (l.step.load()) {
    case Step::LookForUart: return l.newUartFlag.load() || l.retryConnectFlag.load();
    case Step::ready: return false;
    default: return true;
  }
}

void searchPass() {
  try {
    CConUartConnect();
  } catch (const std::exception& e) {
    log::Error("LookForCConUart panic: {}", e.what());
  }
}

void versionPass() {
  try {
    CConVersionGet();
  } catch (const std::exception& e) {
    log::Error("panic: {}", e.what());
  }
}

void actionManger() {
  for (;;) {
    const std::uint64_t seen = pokes();
    switch (link().step.load()) {
      case Step::Init: initPass(); break;
      case Step::LookForUart: searchPass(); break;
      case Step::getConVersion: versionPass(); break;
      case Step::ready: break;
      default: log::Error("actionManger 发生default状态错误！");
    }
    sleepFor(50ms);
    if (!passDue()) waitPoke(seen);
  }
}

// ---------------------------------------------------------------------------
// Tasks

void logPanic(const char* what) { log::Error("panic: {}", what); }
void logReceivePanic(const char* what) { log::Error("CConReceive panic: {}", what); }
void restartLink(const char* what) {
  log::Error("CenterControlManage panic: {}", what);
  link().retryConnectFlag = true;
  setStep(Step::Init);
}

using tool::LongLived;

void eventManger() {
  LongLived(CConUartGet, logPanic);
  LongLived(lowLayerSend, logPanic);
  LongLived(lowLayerStrReceive, logReceivePanic);
  LongLived(CConOfflineManage, logPanic);
}

// Handler of "view.all.exit".
void exit(const std::string&) {
  PortPtr port = currentPort();
  if (!port || !port->isOpen()) return;
  if (!port->Close().empty()) log::Error("关闭中控串口连接失败！");
}

}  // namespace

void Init() {
  auto& l = link();
  {
    std::lock_guard<std::mutex> g(l.lock);
    l.uartNum.reset();
    l.uartName.clear();
    l.uartNameBuf.clear();
    l.CCVersion.clear();
  }
  l.serialPortNumber = 0;
  for (auto* f : {&l.newUartFlag, &l.retryConnectFlag, &l.uartConnectOK, &l.uartErrFlag, &l.allOffline, &l.heartReply})
    f->store(false);
  l.lastCommandMs = nowMs();
  l.step = Step::Init;  // the state machine announces "init" as it enters it
  eventbus::CommandBusSubscribe(eventbus::GunBoxCommand, commandUnpack);
  eventbus::NotificationBusSubscribe(eventbus::ViewAllExit, exit);
}

void Run() {
  eventManger();
  LongLived(actionManger, restartLink);
}

Counters GetCounters() {
  const auto& c = link().counts;
  return {c.framesReceived.load(), c.framesSent.load(), c.badPieces.load(), c.crcErrors.load(), c.overflows.load(),
          c.readErrors.load(),     c.writeErrors.load(), c.timeouts.load(), c.reconnects.load()};
}

}  // namespace veltora::ccbox
