// The board link: its port search, the sending and receiving tasks, the
// state machine, the event task and the bus handlers.
#include <charconv>
#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/ImportBoard/ImportBoard.h"
#include "app/ImportBoard/internal.h"
#include "util/log/log.h"
#include "util/tool/task.h"
#include "util/tool/tool.h"

namespace veltora::ImportBoard {

using namespace std::chrono_literals;

// The board on the wire: 115200 baud, a read ends 4 ms after the last byte;
// reads of up to 512 bytes with 5 ms between empty ones. `importSendChan` has
// no room: a sender waits until the sending task has taken its frame; its
// write errors are logged at info level.
const link::Device kDevice{.baud = 115200,
                           .timeouts = {4, 1, 1},
                           .sendRoom = 0,
                           .readSize = 512,
                           .readIdle = 5ms,
                           .foundPrefix = "导数据小板",
                           .sendFailure = log::Level::info};

namespace {

// Picks the import probe's answer out of the bytes a port returned: a frame with the count code
// and the count answer's size; nullopt when no such frame is among them.
std::optional<Bytes> importAnswer(std::span<const std::uint8_t> bytes) {
  return FindProbeAnswer(bytes, kCodeCount, kProbeAnswerSize);
}
// The same search, for the upgrade probe's answer code and size.
std::optional<Bytes> upgradeAnswer(std::span<const std::uint8_t> bytes) {
  return FindProbeAnswer(bytes, kCodeUpgradeProbe, kUpgradeProbeAnswerSize);
}

// `CheckImportUart` / `CheckUpgradeUart`: the answer is read 50 ms after the
// write, at most 50 bytes; a board that answers a little late (a busy
// adapter) still counts.
const link::Probe kImportAsk{.frame = kImportProbe, .settle = 50ms, .readSize = 50, .answer = importAnswer};
const link::Probe kUpgradeAsk{.frame = kUpgradeProbe, .settle = 50ms, .readSize = 50, .answer = upgradeAnswer};
// One pass over the ports, 100 ms after each that did not answer.
const link::Sweeps kSweeps{.count = 1, .betweenPorts = 100ms};

}  // namespace

// Allocated once on the first call and never deleted, so the long-lived tasks can still reach it
// while static objects are destroyed at exit; C++ runs the first construction only once even when
// threads race to it.
Board& board() {
  static Board* b = new Board;
  return *b;
}

// The state lock is the wake's own mutex, which is why Lost and restartMachine poke with
// PokeLocked while they hold it.
std::mutex& stateLock() { return board().line.wake().lock(); }
void wakeTasks() { board().line.wake().Poke(); }
void send(Bytes frame) { board().line.Send(std::move(frame)); }
void sleepFor(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

// With exceptions off, malformed text parses to a discarded value, which is not an object, so bad
// JSON, arrays and scalars all give nullopt.
std::optional<nlohmann::json> decodeObject(const std::string& payload) {
  auto j = nlohmann::json::parse(payload, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  return j;
}

// A missing key and a non-string value both give an empty string, so callers cannot tell them from
// an empty text.
std::string textOf(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void publishStream(eventbus::StreamTopic topic, const nlohmann::json& j) {
  // Compact dump; error_handler_t::replace turns invalid UTF-8 into U+FFFD instead of throwing, so
  // a bad byte in a text does not stop the publish.
  std::string s = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  eventbus::StreamBusPublish(topic, eventbus::MakeBuffer(Bytes(s.begin(), s.end())));
}

nlohmann::json success(nlohmann::json data) {
  return {{"code", "1000"}, {"data", std::move(data)}, {"msg", "SUCCESS"}};
}

// During an Init pass paraInit would wipe workMode, so the mode is parked in pendingMode, which
// initPass puts back after the reset; in any other step it takes effect at once.
void requestMode(Board& b, WorkMode mode) {
  if (b.step == Step::Init) b.pendingMode = mode;
  else b.workMode = mode;
}

namespace {

// `paraInit`; under the lock.
void paraInit(Board& b) {
  // Leaves step and pendingMode alone; each caller sets them itself.
  resetSession(b.session);
  resetUpgrade(b.upgrade);
  b.replyViewDataLengthFlag = b.uartErrFlag = false;
  b.commandType = b.nextCommandType = Cmd::done;
  b.workMode = WorkMode::none;
}

// ---------------------------------------------------------------------------
// Bus handlers (on the publishers' threads; short, never publishing)

std::uint32_t decimalOrZero(const std::string& s) {
  // Only a string that is wholly an unsigned decimal within 32 bits gives its value; empty text, a
  // sign, trailing characters or overflow give 0, e.g. "4096" gives 4096 and "12a" gives 0.
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc{} && end == s.data() + s.size() ? v : 0;
}

// The JSON is parsed before the lock is taken and the handlers run under it; import_close only
// marks the close while an import is running, and unknown types change nothing.
void viewControlGuarded(const std::string& payload) {
  auto j = decodeObject(payload);
  if (!j) return;
  const std::string type = textOf(*j, "type");
  auto& b = board();
  Guard g(stateLock());
  if (type == "import") onImportCommand(b);
  else if (type == "exportUpdate") onExportUpdate(b, decimalOrZero(textOf(*j, "value")));
  else if (type == "import_begin") onImportBegin(b);
  else if (type == "import_close" && b.session.importDoing) b.session.websocketCloseFlag = true;
}

// An exception from a handler is logged instead of reaching the bus thread, and the tasks are
// poked in every case, after a bad payload too, so they look at the state again.
void viewControl(const std::string& payload) {
  try {
    viewControlGuarded(payload);
  } catch (const std::exception& e) {
    log::Error("panic: {}", e.what());
  }
  wakeTasks();
}

// Records the ports of the box and the card issuer, which LookForImportUart skips; any other type
// changes nothing.
void config(const std::string& payload) {
  auto j = decodeObject(payload);
  if (!j) return;
  const std::string type = textOf(*j, "type");
  auto& b = board();
  Guard g(stateLock());
  if (type == "ccUart") b.ccUartName = textOf(*j, "value");
  else if (type == "cardUart") b.cardUartName = textOf(*j, "value");
}

// ---------------------------------------------------------------------------
// Receiving and sending

void importParse(const Bytes& f, Mode mode) {
  // Dispatch by the code byte at offset 4 together with the mode: a code that does not belong to
  // the current mode is dropped, so an import frame during an upgrade is ignored.
  const std::uint8_t code = f[4];
  if (mode == Mode::import && code == kCodeRead) onReadAnswer(f);
  else if (mode == Mode::import && code == kCodeCount) onProbeAnswer(f);
  else if (mode == Mode::upgrade && code == kCodeUpgrade) onUpgradeFrame(f);
  else if (mode == Mode::upgrade && code == kCodeBlock) onBlockRequest(f);
}

Mode modeOf(WorkMode m) {
  return m == WorkMode::import ? Mode::import : m == WorkMode::exportUpdate ? Mode::upgrade : Mode::none;
}

// The board's frames in the mode its port was found in (the mode changes
// only with the port).
class Frames : public link::Input {
 public:
  // Drops what the reader held and takes the mode from workMode under the lock; frames are then
  // parsed in that mode until Fresh runs again.
  void Fresh() override {
    reader_.Reset();
    Guard g(stateLock());
    mode_ = modeOf(board().workMode);
  }
  // The reader's CRC count is a running total, so only its growth since the last call is added,
  // e.g. a total of 7 with 5 seen adds 2. The frames are handled without the lock held here, 3 ms
  // apart, and the tasks are poked once per non-empty batch.
  void Take(std::span<const std::uint8_t> bytes) override {
    auto& c = board().line.counts();
    frames_.clear();
    reader_.Feed(bytes, mode_, frames_);
    c.crcErrors += reader_.crcErrors() - crcSeen_;
    crcSeen_ = reader_.crcErrors();
    for (const auto& f : frames_) {
      ++c.framesReceived;
      importParse(f, mode_);
      sleepFor(3ms);
    }
    if (!frames_.empty()) wakeTasks();
  }
  // Only flags the loss; eventPass turns the flag into a reset through Init.
  void Lost() override {
    Guard g(stateLock());
    board().uartErrFlag = true;
    board().line.wake().PokeLocked();
  }

 private:
  FrameReader reader_;
  Mode mode_ = Mode::none;
  std::vector<Bytes> frames_;
  // The reader's CRC total already added to the counts.
  std::uint64_t crcSeen_ = 0;
};

void lowLayerReceive() {
  Frames frames;
  board().line.RunReceiver(frames);
}

void lowLayerSend() { board().line.RunSender(); }

// ---------------------------------------------------------------------------
// Finding the board

// `LookForImportUart`: the CH340 ports in list order, but those of the box
// and the card issuer.
std::optional<link::Found> LookForImportUart(WorkMode mode) {
  // No port list means no search. The taken check reads the names under the lock for each port, so
  // a configuration change during the sweep is seen.
  auto ports = link::ListPorts(kDevice, tool::GetCh340ComList);
  if (!ports) return std::nullopt;
  auto& b = board();
  auto taken = [&b](const std::string& name) {
    Guard g(stateLock());
    return name == b.ccUartName || name == b.cardUartName;
  };
  // The count probe for an import, the upgrade probe for any other mode.
  const link::Probe& probe = mode == WorkMode::import ? kImportAsk : kUpgradeAsk;
  return link::Sweep(kDevice, *ports, probe, kSweeps, b.line.wake(), {}, taken);
}

// ---------------------------------------------------------------------------
// State machine

void initPass() {
  // Resets, then puts back the parked mode, so a command that came during the reset, or an upgrade
  // request from onExportUpdate, starts its search on the next pass. The port is released and the
  // failure published only after the lock is dropped.
  auto& b = board();
  bool importStopped = false;
  {
    Guard g(stateLock());
    importStopped = b.session.importDoing;  // an upgrade command or a lost board ends it
    const WorkMode next = b.pendingMode;
    b.pendingMode = WorkMode::none;
    paraInit(b);
    b.workMode = next;
    b.step = Step::wait;
  }
  b.line.Release(b.line.Forget());
  if (importStopped) publishImportFailure();
}

// Moves on to the search only when a mode is set; clearing commandType keeps a command from before
// from running.
void waitPass() {
  auto& b = board();
  Guard g(stateLock());
  if (b.workMode == WorkMode::none) return;
  b.step = Step::LookForUart;
  b.commandType = Cmd::done;
}

// The sweep runs without the lock because it waits and does serial I/O. The mode read before it is
// compared afterwards: if a command came meanwhile, the machine goes back to wait (unless it moved
// elsewhere, e.g. to Init) and any port found is released.
void searchPass() {
  auto& b = board();
  WorkMode mode;
  {
    Guard g(stateLock());
    mode = b.workMode;
  }
  std::optional<link::Found> found = LookForImportUart(mode);
  bool keep = false;
  {
    Guard g(stateLock());
    if (b.step != Step::LookForUart || b.workMode != mode) {
      // Another command came meanwhile: search again for it.
      if (b.step == Step::LookForUart) b.step = Step::wait;
    } else if (!found) {
      b.step = Step::wait;
      b.workMode = WorkMode::none;  // one search per command
    } else {
      keep = true;
      b.step = Step::ready;
      b.commandType = Cmd::done;
      // For an upgrade the first ready pass sends the request; for an import the counts come from
      // the probe answer that found the port, and eventPass then announces the count.
      if (mode == WorkMode::exportUpdate) {
        b.nextCommandType = Cmd::UpRequest;
      } else {
        b.nextCommandType = Cmd::done;
        ImportDataCheck(b.session, DecodeProbeAnswer(found->answer));
        b.replyViewDataLengthFlag = true;
      }
    }
  }
  // A port is held only when the search result still stands; any other port found is released.
  if (!found) return;
  if (keep) b.line.Hold(found->port);
  else b.line.Release(found->port);
}

// Called by readyPass with the lock released.
void runCommand(Cmd c) {
  switch (c) {
    case Cmd::UpRequest: upRequest(); break;
    case Cmd::SendUpData: sendUpData(); break;
    case Cmd::ReadInfo: readInfo(); break;
    case Cmd::CleanData: cleanData(); break;
    case Cmd::Probe: probeAgain(); break;
    case Cmd::done: break;
  }
}

// A queued command is promoted only when none is current; commandType is cleared after the command
// runs, so each runs once unless a handler queues another, e.g. onBlockRequest queues SendUpData
// for each block the board asks for.
void readyPass() {
  auto& b = board();
  Cmd c;
  {
    Guard g(stateLock());
    if (b.commandType == Cmd::done && b.nextCommandType != Cmd::done) {
      b.commandType = b.nextCommandType;
      b.nextCommandType = Cmd::done;
    }
    c = b.commandType;
  }
  runCommand(c);
  Guard g(stateLock());
  b.commandType = Cmd::done;
}

// The step is read under the lock and its pass runs with the lock released; each pass takes the
// lock where it needs it.
void actionPass() {
  Step s;
  {
    Guard g(stateLock());
    s = board().step;
  }
  switch (s) {
    case Step::Init: initPass(); break;
    case Step::wait: waitPass(); break;
    case Step::LookForUart: searchPass(); break;
    case Step::ready: readyPass(); break;
    default: log::Error("actionManger 发生default状态错误！");
  }
}

// Nothing to do until a command comes (looked at under the lock).
bool actionDue() {
  // False only while waiting with no mode set.
  const auto& b = board();
  return !(b.step == Step::wait && b.workMode == WorkMode::none);
}

void actionManger() { link::Passes(board().line.wake(), 50ms, actionPass, actionDue); }

// ---------------------------------------------------------------------------
// Event task

void eventPass() {
  // The check report comes first. Then, under the lock, a lost port sends the machine to Init and
  // ends a running import, and the import count is announced once, only while the link is ready.
  // Both publishes happen after the lock is released.
  auto& b = board();
  reportCheck();
  bool failed = false, announce = false;
  std::uint32_t count = 0;
  {
    Guard g(stateLock());
    if (b.uartErrFlag) {
      b.uartErrFlag = false;
      ++b.line.counts().reconnects;
      b.step = Step::Init;
      b.commandType = Cmd::done;
      failed = endImportOnLoss(b.session);
    }
    if (b.replyViewDataLengthFlag && b.step == Step::ready) {
      b.replyViewDataLengthFlag = false;
      announce = true;
      count = b.session.readCountMax;
    }
  }
  if (failed) publishImportFailure();
  if (announce)
    eventbus::NotificationBusPublish(
        eventbus::ImportViewResult,
        nlohmann::json{{"type", "import_length"}, {"value", std::to_string(count)}}.dump());
}

// Looked at under the lock.
bool eventDue() {
  // upgradeRunning keeps the event task passing throughout an upgrade, so reportCheck can notice
  // 20 s of silence from the board.
  const auto& b = board();
  return b.uartErrFlag || (b.replyViewDataLengthFlag && b.step == Step::ready) ||
         b.upgrade.needReportUpdateCheckState || b.upgrade.upgradeRunning;
}

void eventManger() { link::Passes(board().line.wake(), 50ms, eventPass, eventDue); }

// ---------------------------------------------------------------------------
// Tasks

void logPanic(const char* what) { log::Error("panic: {}", what); }
// The action task's failure handler: besides logging, it sends the machine to Init so the next
// pass resets the link, and it pokes while holding the lock.
void restartMachine(const char* what) {
  log::Error(" panic: {}", what);
  Guard g(stateLock());
  board().step = Step::Init;
  board().line.wake().PokeLocked();
}

using tool::LongLived;

// The sender and the receiver each run as their own long-lived task.
void lowLayerManger() {
  LongLived(lowLayerSend, logPanic);
  LongLived(lowLayerReceive, logPanic);
}

}  // namespace

// The state is reset before any handler subscribes; wait with no mode leaves the action task idle
// until a command comes.
void Init() {
  auto& b = board();
  {
    Guard g(stateLock());
    paraInit(b);
    b.pendingMode = WorkMode::none;
    b.step = Step::wait;
  }
  eventbus::NotificationBusSubscribe(eventbus::ViewImportControl, viewControl);
  eventbus::ConfigBusSubscribe(eventbus::InitImportConfig, config);
  eventbus::StreamBusSubscribe(eventbus::ViewImportUpdate, viewUpdateControl);
  eventbus::NotificationBusSubscribe(eventbus::InfoImportControl, unpackResult);
}

// The tasks start only here; a failure of actionManger restarts the machine at Init, while the
// failures of the other tasks are only logged.
void Run() {
  lowLayerManger();
  LongLived(eventManger, logPanic);
  LongLived(actionManger, restartMachine);
}

// Each counter is loaded on its own, so the values together are not one snapshot.
Counters GetCounters() {
  const auto& c = board().line.counts();
  return {c.framesReceived.load(), c.framesSent.load(), c.crcErrors.load(), c.readErrors.load(),
          c.timeouts.load(),       c.lateAnswers.load(), c.reconnects.load()};
}

}  // namespace veltora::ImportBoard
