#include "app/ccbox/ccbox.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/ccbox/frame.h"
#include "dataAccess/eventbus/eventbus.h"
#include "platform/platform.h"
#include "util/link/link.h"
#include "util/log/log.h"
#include "util/tool/task.h"

namespace veltora::ccbox {
namespace {

using namespace std::chrono_literals;
using link::PortPtr;

constexpr std::int64_t kHeartbeatMs = 5000;  // 100 passes of 50 ms without a queued command

// The box on the wire: 921600 baud, reads of up to 2048 bytes with 5 ms
// between empty ones; `conSendChan` holds five frames and the sender writes
// one per 100 ms at most.
const link::Device kDevice{
    .baud = 921600, .timeouts = {1, 1, 1}, .sendRoom = 5, .sendPace = 100ms, .readSize = 2048, .readIdle = 5ms};

std::optional<Bytes> probeAnswer(std::span<const std::uint8_t> bytes) {
  if (!LookForCCUartUnpack(bytes)) return std::nullopt;
  return Bytes(bytes.begin(), bytes.end());
}

// Drain and answer reads of up to 256 bytes, the answer 40 ms after the write.
const link::Probe kBoxProbe{.frame = kProbe, .settle = 40ms, .readSize = 256, .answer = probeAnswer};
// Up to 10 sweeps, 100 ms between ports, 5 s between sweeps.
const link::Sweeps kSweeps{.count = 10, .betweenPorts = 100ms, .betweenSweeps = 5000ms, .logMisses = true};

enum class Step { Init, LookForUart, getConVersion, ready };

struct VersionRequest {};

struct Box {
  link::Line line{kDevice};
  link::PortList ports{line.wake()};
  // The version request of the version read and of the heartbeat; the answer
  // is the version text.
  link::Exchange<VersionRequest, std::string> versions{line.wake()};
  std::atomic<Step> step{Step::Init};
  std::mutex lock;  // guards uartName
  std::string uartName;
  std::atomic<bool> uartConnectOK{false};
  std::atomic<bool> uartErrFlag{false};
  std::atomic<bool> allOffline{false};
  // `heartTick` as a time: when the last command was queued (steady ms).
  std::atomic<std::int64_t> lastCommandMs{0};
  std::atomic<std::uint64_t> badPieces{0}, overflows{0};
};

// Never destroyed: the tasks run until the process ends.
Box& box() {
  static Box* b = new Box;
  return *b;
}

link::Counts& counts() { return box().line.counts(); }
link::Wake& wake() { return box().line.wake(); }
void poke() { wake().Poke(); }

void sleepFor(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

std::int64_t nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// The watcher tasks change the state word only from the state they saw.
bool moveStep(Step from, Step to) {
  const bool moved = box().step.compare_exchange_strong(from, to);
  if (moved) poke();
  return moved;
}

void setStep(Step to) {
  box().step.store(to);
  poke();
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
  box().lastCommandMs = nowMs();
  box().line.Send(std::move(frame));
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

void lowLayerSend() { box().line.RunSender(); }

// ---------------------------------------------------------------------------
// Receiving

void AnalyzeCC(const Bytes& frame) {
  auto& b = box();
  switch (frame[1]) {
    case 0x30: {
      // The version read or the heartbeat waiting takes it; an answer nothing
      // waits for changes nothing.
      std::string v = VersionText(frame);
      b.versions.Offer([&v](const VersionRequest&) { return std::optional<std::string>(std::move(v)); });
      break;
    }
    case 0x1A:
      if (frame[4] == 0) {
        b.allOffline = true;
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
  auto& b = box();
  auto& c = counts();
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
        ++b.badPieces;
        break;
      case PieceReader::Event::Kind::noFrame:
        if (e.why == UnpackError::badCrc) ++c.crcErrors;
        else ++b.badPieces;
        break;
      case PieceReader::Event::Kind::overflow:
        ++b.overflows;
        log::Error("缓冲区溢出，重置缓冲区");
        break;
    }
  }
}

// The box's pieces, cut at each zero byte.
class Pieces : public link::Input {
 public:
  void Fresh() override { reader_.Reset(); }  // nothing pending belongs to a new port
  void Take(std::span<const std::uint8_t> bytes) override {
    events_.clear();
    reader_.Feed(bytes, events_);
    handlePieces(events_);
  }
  void Lost() override {
    box().uartErrFlag = true;
    poke();
  }

 private:
  PieceReader reader_;
  std::vector<PieceReader::Event> events_;
};

void lowLayerStrReceive() {
  Pieces pieces;
  box().line.RunReceiver(pieces);
}

// ---------------------------------------------------------------------------
// Finding the box

std::vector<std::string> serialPorts(std::string&) { return platform::SerialPortList(); }

// Up to 10 sweeps over the port list; a change of the list ends the search
// so that the next pass starts it afresh.
void CConUartConnect() {
  auto& b = box();
  std::optional<link::Found> found = b.ports.Search(kDevice, kBoxProbe, kSweeps);
  if (!found) return;
  {
    std::lock_guard<std::mutex> g(b.lock);
    b.uartName = found->port->name();
  }
  b.line.Hold(found->port);
  b.uartConnectOK = true;
  poke();
  sleepFor(500ms);
}

// Looks at the port list every 50 ms while the link looks for its port; in
// the other states it waits for the state to change.
void watcherPass() {
  auto& b = box();
  if (b.step.load() == Step::LookForUart) b.ports.Refresh(kDevice, serialPorts);
  if (b.uartConnectOK.load() && moveStep(Step::LookForUart, Step::getConVersion)) {
    std::string name;
    {
      std::lock_guard<std::mutex> g(b.lock);
      name = b.uartName;
    }
    log::Info("中控串口连接成功,获取中控版本号！");
    publishImportConfig(name);
  }
}

void CConUartGet() {
  link::Passes(wake(), 50ms, watcherPass, [] { return box().step.load() == Step::LookForUart; });
}

// ---------------------------------------------------------------------------
// Version and heartbeat

// Queues the version request and waits 500 ms (25 looks of 20 ms) for its answer.
std::optional<std::string> askVersion() {
  auto& b = box();
  auto ticket = b.versions.Arm({});  // armed before the request leaves
  commandIssued(Bytes(CConVersion.begin(), CConVersion.end()));
  std::optional<std::string> version = b.versions.Wait(ticket, 500ms);
  if (!version) ++counts().timeouts;
  return version;
}

void CConVersionGet() {
  auto& b = box();
  sleepFor(50ms);
  const std::optional<std::string> version = askVersion();
  if (version) {
    if (!moveStep(Step::getConVersion, Step::ready)) return;  // the port failed meanwhile
    log::Info("获取盒子版本号成功{}", *version);
    log::Info("盒子准备就绪,开始获取枪相关信息：");
    eventbus::NotificationBusPublish(eventbus::BoxGunStatus, "ready");
    eventbus::ConfigBusPublish(eventbus::InitBoxConfig, *version);
    return;
  }
  if (!moveStep(Step::getConVersion, Step::Init)) return;
  eventbus::NotificationBusPublish(eventbus::BoxMonitorStatus, "NoGun");
  log::Info("获取盒子版本号失败,重新寻找串口!");
  b.ports.Retry();
}

// Its outcome changes nothing.
void CConHeartVersionGet() {
  try {
    (void)askVersion();
  } catch (const std::exception& e) {
    log::Error("panic: {}", e.what());
  }
}

// Wakes for the two flags and for the heartbeat's 5 s mark. The mark counts
// from the last queued command or the last mark, whichever is later, as the
// 100-pass count did; a mark reached while the link is not ready only starts
// the count again.
void CConOfflineManage() {
  auto& b = box();
  std::int64_t mark = nowMs();
  for (;;) {
    if (b.uartErrFlag.exchange(false)) {
      setStep(Step::Init);
      ++counts().reconnects;
      log::Error("串口接收数据错误次数超过3次,串口重连！");
      eventbus::NotificationBusPublish(eventbus::BoxMonitorStatus, "NoGun");
      eventbus::NotificationBusPublish(eventbus::BoxGunStatus, "uartErr");
      publishImportConfig("");
      b.ports.Retry();
    }
    if (b.allOffline.exchange(false)) {
      eventbus::NotificationBusPublish(eventbus::BoxMonitorStatus, "NoGun");
      eventbus::NotificationBusPublish(eventbus::BoxGunStatus, "allOffline");
    }
    const std::int64_t due = std::max(mark, b.lastCommandMs.load()) + kHeartbeatMs;
    const std::int64_t now = nowMs();
    if (now >= due) {
      mark = now;
      if (b.step.load() == Step::ready) std::thread(CConHeartVersionGet).detach();
      continue;
    }
    wake().Until([&b] { return b.uartErrFlag.load() || b.allOffline.load(); }, std::chrono::milliseconds(due - now));
  }
}

// ---------------------------------------------------------------------------
// State machine

void initPass() {
  auto& b = box();
  b.line.Release(b.line.Forget());
  {
    std::lock_guard<std::mutex> g(b.lock);
    b.uartName.clear();
  }
  b.uartErrFlag = false;
  b.ports.ClearChange();
  b.uartConnectOK = false;
  log::Info("初始化中控盒子模型,寻找中控串口！");
  eventbus::NotificationBusPublish(eventbus::BoxGunStatus, "init");
  eventbus::ConfigBusPublish(eventbus::InitBoxConfig, "");
  moveStep(Step::Init, Step::LookForUart);
}

// Whether the state machine's next pass can do anything; else it waits for a poke.
bool passDue() {
  switch (box().step.load()) {
    case Step::LookForUart: return box().ports.due();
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

void actionPass() {
  switch (box().step.load()) {
    case Step::Init: initPass(); break;
    case Step::LookForUart: searchPass(); break;
    case Step::getConVersion: versionPass(); break;
    case Step::ready: break;
    default: log::Error("actionManger 发生default状态错误！");
  }
}

void actionManger() { link::Passes(wake(), 50ms, actionPass, passDue); }

// ---------------------------------------------------------------------------
// Tasks

void logPanic(const char* what) { log::Error("panic: {}", what); }
void logReceivePanic(const char* what) { log::Error("CConReceive panic: {}", what); }
void restartLink(const char* what) {
  log::Error("CenterControlManage panic: {}", what);
  box().ports.Retry();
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
  PortPtr port = box().line.port();
  if (!port || !port->isOpen()) return;
  if (!port->Close().empty()) log::Error("关闭中控串口连接失败！");
}

}  // namespace

void Init() {
  auto& b = box();
  (void)b.line.Forget();
  {
    std::lock_guard<std::mutex> g(b.lock);
    b.uartName.clear();
  }
  b.ports.Reset();
  b.versions.Close();
  for (auto* f : {&b.uartConnectOK, &b.uartErrFlag, &b.allOffline}) f->store(false);
  b.lastCommandMs = nowMs();
  b.step = Step::Init;  // the state machine announces "init" as it enters it
  eventbus::CommandBusSubscribe(eventbus::GunBoxCommand, commandUnpack);
  eventbus::NotificationBusSubscribe(eventbus::ViewAllExit, exit);
}

void Run() {
  eventManger();
  LongLived(actionManger, restartLink);
}

Counters GetCounters() {
  const auto& b = box();
  const auto& c = box().line.counts();
  return {c.framesReceived.load(), c.framesSent.load(), b.badPieces.load(), c.crcErrors.load(), b.overflows.load(),
          c.readErrors.load(),     c.writeErrors.load(), c.timeouts.load(), c.reconnects.load()};
}

}  // namespace veltora::ccbox
