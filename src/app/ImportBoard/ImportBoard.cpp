/*
 * Drives a board on a serial port for two jobs: reading its stored records into the gun manager
 * one at a time (import), and sending it an image it asks for in blocks and then checks (upgrade).
 * Bus handlers only record commands and answers in the one shared `Link`. `actionManger` moves it
 * through Init, wait, LookForUart and ready: it probes each listed port until one answers, then
 * runs one command per pass. `lowLayerReceive` cuts the port's bytes into frames and folds the
 * answers into the link, `lowLayerSend` writes the frames handed over by `send`, and `eventManger`
 * reports upgrade checks, lost ports and record counts. `Init` resets the link and subscribes the
 * handlers; `Run` starts the tasks.
 */
#include "app/ImportBoard/ImportBoard.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/ImportBoard/frame.h"
#include "dataAccess/eventbus/eventbus.h"
#include "dataAccess/language/language.h"
#include "platform/serial.h"
#include "util/log/log.h"
#include "util/tool/task.h"
#include "util/tool/tool.h"

namespace veltora::ImportBoard {
namespace {

using namespace std::chrono_literals;
using platform::IoStatus;
using platform::SerialPort;
using PortPtr = std::shared_ptr<SerialPort>;
using Clock = std::chrono::steady_clock;
using Image = std::shared_ptr<const Bytes>;

constexpr int kBaud = 115200;
constexpr platform::SerialTimeouts kTimeouts{4, 1, 1};
// Read errors in a row before the receiver drops the port; any good read starts the count again.
constexpr int kErrorsBeforeReset = 3;
// How long `awaitRead` waits for the board's answer before the read counts as timed out.
constexpr auto kReadWait = 6000ms;
// How long the receiver waits for the gun manager to confirm a record; `awaitRead` waits this plus
// 1 s for "storing" to end, so the receiver's own verdict comes first.
constexpr auto kConfirmWait = 5000ms;
// Failed reads in a row that end an import; a successful read sets the count back to 0.
constexpr int kMaxFailures = 10;
// With an upgrade running and nothing heard from the board for this long, `reportCheck` reports
// the check as failed.
constexpr auto kUpgradeSilence = 20s;
constexpr auto kProbeReadWindow = 300ms;

// `actionManger` runs the pass for the current step; Init resets and goes to wait, wait goes to
// LookForUart once a mode is set, and a found port gives ready.
enum class Step { Init, wait, LookForUart, ready };
// `commandType` is the command run by the current ready pass; `nextCommandType` is queued by
// handlers and moved into it by `readyPass`.
enum class Cmd { done, UpRequest, SendUpData, ReadInfo, CleanData, Probe };
enum class WorkMode { none, import, exportUpdate };
enum class ImportType { none, left, right, both };

const char* typeName(ImportType t) {
  switch (t) {
    case ImportType::left: return "left";
    case ImportType::right: return "right";
    case ImportType::both: return "double";
    default: return "";
  }
}

// Result words of one read.
constexpr const char* kWaitResult = "waitResult";
constexpr const char* kStoring = "storing";  // answered; the record is being stored
constexpr const char* kOneOk = "readOneDetailOK";
constexpr const char* kAllOk = "readAllDetailOK";
constexpr const char* kTimeout = "timeout";
constexpr const char* kStoreFailed = "storeFailed";

// `importSendChan`: without room, a sender waits until the sending task has
// taken its frame.
class SendChan {
 public:
  // FIFO order makes the n-th pop take the n-th frame, so `popped_ >= mine` means this frame has
  // been taken; the sender waits for the hand-over, not for the write.
  void Push(Bytes frame) {
    std::unique_lock<std::mutex> g(m_);
    frames_.push_back(std::move(frame));
    const std::uint64_t mine = ++pushed_;
    ready_.notify_one();
    taken_.wait(g, [this, mine] { return popped_ >= mine; });
  }
  Bytes Pop() {
    // notify_all below because several senders may wait, each for its own number.
    std::unique_lock<std::mutex> g(m_);
    ready_.wait(g, [this] { return !frames_.empty(); });
    Bytes f = std::move(frames_.front());
    frames_.pop_front();
    ++popped_;
    taken_.notify_all();
    return f;
  }

 private:
  std::mutex m_;
  std::condition_variable ready_, taken_;
  std::deque<Bytes> frames_;
  std::uint64_t pushed_ = 0, popped_ = 0;
};

// Raised on the tasks' threads with or without `mu`; `GetCounters` reads them without it.
struct AtomicCounters {
  std::atomic<std::uint64_t> framesReceived{0}, framesSent{0}, crcErrors{0}, readErrors{0}, timeouts{0},
      lateDropped{0}, reconnects{0};
};

// The link state; every field is guarded by `mu`, which is never held while
// publishing, waiting on the port, sleeping or doing serial I/O.
struct Link {
  std::mutex mu;
  std::condition_variable changed;  // commandState, commandWriteSqlState, probeWaiting
  // A fresh link waits for a command; `Init` sets the same.
  Step step = Step::wait;
  WorkMode workMode = WorkMode::none;
  WorkMode pendingMode = WorkMode::none;  // the search that follows an Init pass
  // The open port, or null; the receiver sleeps on `changed` while it is null.
  PortPtr uartNum;
  std::string uartName, ccUartName, cardUartName;
  bool uartErrFlag = false;
  Cmd commandType = Cmd::done, nextCommandType = Cmd::done;
  // Asks `eventManger` to publish `readCountMax` as "import_length"; it does so only once the step
  // is ready.
  bool replyViewDataLengthFlag = false;
  bool probeWaiting = false;  // a fresh probe on the open port waits for its answer
  // Upgrade.
  bool waitDone = false;  // `updateSte`: false "waitBegin", true "waitDone"
  // The image from the stream bus; it is dropped only when `reportCheck` reports.
  Image updateData;
  // The length named by the "exportUpdate" command (0 when its value is not plain digits); it can
  // differ from the image's size.
  std::uint32_t updateDataLen = 0;
  ImageChecks checks;
  std::uint32_t upgradesSendAdd = 0;
  std::uint16_t upgradesSendLen = 0;
  // Whether the board's reported length and both checks matched ours.
  bool updateCheck = false;
  bool needReportUpdateCheckState = false;
  bool upgradeRunning = false;  // the request went out, the check is not in
  // When the board last sent an upgrade or block frame; `reportCheck` measures silence from it.
  Clock::time_point upgradeSeen;
  // Import.
  ImportType importType = ImportType::none;
  // Read address and type per gun; a type of 'd' or 'e' sends records to the Kx3 topic.
  std::uint8_t leftReadAddrNum = 0, rightReadAddrNum = 0, leftGunType = 0, rightGunType = 0;
  std::uint32_t leftMaxIndex = 0, rightMaxIndex = 0;
  // In a "both" import, set once the left gun is read out; from then on reads go to the right gun.
  bool leftGunReadEndFlag = false;
  // `readId` is the index on the gun being read, `readCount` the records handled in all,
  // `readCountMax` their sum over both guns. Example: left 3, right 2 gives 5; after the third
  // left record `readId` goes back to 0 for the right gun.
  std::uint32_t readId = 0, readCount = 0, readCountMax = 0;
  bool importDoing = false, websocketCloseFlag = false;
  // The result word of the read in flight; see the constants above.
  std::string commandState = "done";
  // The gun manager's answer for the record with `writeSeq`.
  std::string commandWriteSqlState;
  // Numbers each record handed on; a confirmation carrying any other number is ignored.
  std::uint32_t writeSeq = 0;
  int commandRetryCnt = 0;
  Bytes lastRecord;  // the record handled last: the same bytes again are a late answer

  SendChan importSendChan;
  AtomicCounters counts;
};

// Never destroyed: the tasks run until the process ends.
Link& link() {
  // Left allocated so no destructor runs at exit while the detached tasks still use it.
  static Link* l = new Link;
  return *l;
}

using Guard = std::lock_guard<std::mutex>;
using Lock = std::unique_lock<std::mutex>;

void sleepFor(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

// The tasks wait on `changed` while they have nothing to do; the threads that
// change what they look at (the bus handlers, the state machine, the
// receiver) wake them after each change.
void wakeTasks() {
  // Notifying under the lock means a task between its check and its wait cannot miss the change.
  Guard g(link().mu);
  link().changed.notify_all();
}

// `paraInit`; under the lock. The image stays until its check is reported.
void paraInit(Link& l) {
  // Leaves the image, its length, checks, block and check result, the pending mode, the step and
  // the port names as they are.
  l.importType = ImportType::none;
  l.leftReadAddrNum = l.rightReadAddrNum = l.leftGunType = l.rightGunType = 0;
  l.leftMaxIndex = l.rightMaxIndex = 0;
  l.leftGunReadEndFlag = false;
  l.readId = l.readCount = l.readCountMax = 0;
  l.importDoing = l.websocketCloseFlag = false;
  l.commandRetryCnt = 0;
  l.lastRecord.clear();
  l.replyViewDataLengthFlag = l.uartErrFlag = l.probeWaiting = false;
  l.needReportUpdateCheckState = false;
  // A reset ends a running upgrade, and with it the wait for the board's word.
  l.upgradeRunning = false;
  l.commandType = l.nextCommandType = Cmd::done;
  l.workMode = WorkMode::none;
  l.waitDone = false;
}

void releasePort(const PortPtr& port) {
  // Null or closed ports are left alone; a failed close is only logged.
  if (!port || !port->isOpen()) return;
  if (std::string err = port->Close(); !err.empty()) log::Error("串口释放失败:{}", err);
}

// Blocks until `lowLayerSend` takes the frame; every caller here sends without holding `mu`.
void send(Bytes frame) { link().importSendChan.Push(std::move(frame)); }

void publishStream(eventbus::StreamTopic topic, const nlohmann::json& j) {
  // The replace handler puts U+FFFD for invalid UTF-8 instead of throwing.
  std::string s = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  eventbus::StreamBusPublish(topic, eventbus::MakeBuffer(Bytes(s.begin(), s.end())));
}

nlohmann::json success(nlohmann::json data) {
  return {{"code", "1000"}, {"data", std::move(data)}, {"msg", "SUCCESS"}};
}

// The same failure shape for a lost board, a stopped import and ten failed reads.
void publishImportFailure() {
  publishStream(eventbus::ImportViewState,
                {{"code", "1001"},
                 {"data", {{"percentage", "0.00"}}},
                 {"msg", language::GetMultiLanguage("ImportFailed")}});
}

// ---------------------------------------------------------------------------
// Import state (under the lock)

bool onLeftGun(const Link& l) {
  // A right-only import and a both import past the left gun read the right gun's address and type.
  return l.importType == ImportType::left || (l.importType == ImportType::both && !l.leftGunReadEndFlag);
}

std::uint8_t currentAddress(const Link& l) { return onLeftGun(l) ? l.leftReadAddrNum : l.rightReadAddrNum; }
std::uint8_t currentType(const Link& l) { return onLeftGun(l) ? l.leftGunType : l.rightGunType; }

// `ImportDataCheck`. A fresh probe starts the count afresh: records handled
// before it are read again rather than counted twice.
void ImportDataCheck(Link& l, const ProbeInfo& p) {
  l.leftGunType = p.leftType;
  l.rightGunType = p.rightType;
  l.readCountMax = 0;
  l.readId = 0;
  l.readCount = 0;
  l.leftGunReadEndFlag = false;
  l.lastRecord.clear();
  l.importType = ImportType::none;
  if (p.left) {
    l.importType = ImportType::left;
    l.leftReadAddrNum = p.leftAddress;
    l.leftMaxIndex = p.leftCount;
    l.readCountMax += p.leftCount;
    log::Debug("第1枪有{}数据需要导入", p.leftCount);
  }
  if (p.right) {
    l.importType = l.importType == ImportType::left ? ImportType::both : ImportType::right;
    l.rightReadAddrNum = p.rightAddress;
    l.rightMaxIndex = p.rightCount;
    l.readCountMax += p.rightCount;
    log::Debug("第2枪有{}数据需要导入", p.rightCount);
  }
}

// The import socket closed: stop, and start again at index 0 of the gun
// being read (a "double" import keeps the left gun done and counted).
void applyClose(Link& l) {
  // Example: both guns, left 120 done, right 30 read: `readCount` goes back to 120 and the right
  // gun is read again from index 0.
  l.websocketCloseFlag = false;
  l.importDoing = false;
  l.readId = 0;
  l.readCount = l.importType == ImportType::both && l.leftGunReadEndFlag ? l.leftMaxIndex : 0;
  l.lastRecord.clear();
}

std::string percentage(std::uint32_t part, std::uint32_t whole) {
  // A zero whole gives 0 instead of dividing by zero; 45 of 180 gives 25.
  double p = whole == 0 ? 0 : static_cast<double>(part) / whole * 100;
  return tool::FormatLocalizedFloatNoGroup(p);
}

// ---------------------------------------------------------------------------
// Bus handlers (on the publishers' threads; short, never publishing)

std::optional<nlohmann::json> decodeObject(const std::string& payload) {
  // With exceptions off, bad text parses to a discarded value, which is not an object.
  auto j = nlohmann::json::parse(payload, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  return j;
}

std::string textOf(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Only a string made wholly of digits counts: "12a", "", "-1" and anything above 4294967295 give
// 0.
std::uint32_t decimalOrZero(const std::string& s) {
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc{} && end == s.data() + s.size() ? v : 0;
}

// A command that comes while the link resets is kept for the search after it.
void requestMode(Link& l, WorkMode mode) {
  // During Init the mode goes to `pendingMode`, since `initPass` would clear `workMode`.
  if (l.step == Step::Init) l.pendingMode = mode;
  else l.workMode = mode;
}

void onImportCommand(Link& l) {
  // Not connected: the command starts a search. Connected: a re-probe when the board is idle,
  // otherwise only the current count is announced again.
  if (l.step != Step::ready) return requestMode(l, WorkMode::import);
  // The board is connected: ask it again unless an import or upgrade runs.
  if (l.workMode == WorkMode::import && !l.importDoing && l.nextCommandType == Cmd::done && !l.probeWaiting)
    l.nextCommandType = Cmd::Probe;
  else
    l.replyViewDataLengthFlag = true;
}

// Connected: the step goes back to Init, so `initPass` closes the port and, if an import ran,
// reports it failed, before the search in upgrade mode.
void onExportUpdate(Link& l, std::uint32_t length) {
  l.updateDataLen = length;
  if (l.step == Step::ready) {
    // Connected for an import: close and search again in upgrade mode.
    l.pendingMode = WorkMode::exportUpdate;
    l.step = Step::Init;
    return;
  }
  requestMode(l, WorkMode::exportUpdate);
}

// A close seen after the import ended is handled by the guard below: a new import needs a ready
// board in import mode, records to read and no import running.
void onImportBegin(Link& l) {
  // A socket opened again before the stop took effect: the import goes on.
  if (l.importDoing && l.websocketCloseFlag) {
    l.websocketCloseFlag = false;
    return;
  }
  if (l.step != Step::ready || l.workMode != WorkMode::import || l.readCountMax == 0 || l.importDoing) return;
  l.websocketCloseFlag = false;
  l.lastRecord.clear();
  l.nextCommandType = Cmd::ReadInfo;
  l.importDoing = true;
}

// Exceptions from bad JSON are caught in `viewControl`; only object payloads with a "type" string
// act.
void viewControlGuarded(const std::string& payload) {
  auto j = decodeObject(payload);
  if (!j) return;
  const std::string type = textOf(*j, "type");
  auto& l = link();
  Guard g(l.mu);
  // "import_close" only flags the stop; `readInfo` and `stopIfClosed` act on it between reads.
  if (type == "import") onImportCommand(l);
  else if (type == "exportUpdate") onExportUpdate(l, decimalOrZero(textOf(*j, "value")));
  else if (type == "import_begin") onImportBegin(l);
  else if (type == "import_close" && l.importDoing) l.websocketCloseFlag = true;
}

// The tasks are woken even when the payload did nothing, so they look at their state again.
void viewControl(const std::string& payload) {
  try {
    viewControlGuarded(payload);
  } catch (const std::exception& e) {
    log::Error("panic: {}", e.what());
  }
  wakeTasks();
}

// A null buffer is ignored; the image is only stored, the upgrade starts on "exportUpdate".
void viewUpdateControl(const eventbus::Buffer& image) {
  if (!image) return;
  Guard g(link().mu);
  link().updateData = image;
}

// The ports named here are skipped by the board search.
void config(const std::string& payload) {
  auto j = decodeObject(payload);
  if (!j) return;
  const std::string type = textOf(*j, "type");
  auto& l = link();
  Guard g(l.mu);
  if (type == "ccUart") l.ccUartName = textOf(*j, "value");
  else if (type == "cardUart") l.cardUartName = textOf(*j, "value");
}

// The gun manager's confirmation of one record; only the record waited for counts.
void unpackResult(const std::string& payload) {
  // The sequence must be an unsigned JSON number; a missing result word counts as "stored".
  auto j = decodeObject(payload);
  if (!j) return;
  auto seq = j->find("seq");
  if (seq == j->end() || !seq->is_number_unsigned()) return;
  std::string result = textOf(*j, "result");
  if (result.empty()) result = "stored";
  auto& l = link();
  Guard g(l.mu);
  // A confirmation after the receiver's wait (the state is then "timeout") or for an earlier
  // record is dropped.
  if (seq->get<std::uint64_t>() != l.writeSeq || l.commandWriteSqlState != kWaitResult) return;
  l.commandWriteSqlState = result;
  l.changed.notify_all();
}

// ---------------------------------------------------------------------------
// Receiving

bool handled(const std::string& r) { return r == "stored" || r == "duplicate" || r == "rejected"; }

// One read answer: hand the record to the gun manager and wait for it to be
// handled; only then does the import move on.
void onReadAnswer(const Bytes& f) {
  // Runs on the receiver's thread and blocks it for up to `kConfirmWait`; no frames are read
  // meanwhile.
  auto& l = link();
  Bytes rec(f.begin() + kRecordOffset, f.begin() + kRecordOffset + kRecordSize);
  std::uint32_t seq = 0;
  std::uint8_t type = 0;
  {
    Guard g(l.mu);
    // Dropped: no read in flight, the same bytes as the record just handled (a repeated answer),
    // or no import set up.
    if (l.commandState != kWaitResult || (!l.lastRecord.empty() && rec == l.lastRecord) ||
        l.importType == ImportType::none) {
      ++l.counts.lateDropped;
      log::Info("导数据小板回复不是所读的数据，丢弃");
      return;
    }
    l.commandState = kStoring;
    seq = ++l.writeSeq;
    l.commandWriteSqlState = kWaitResult;
    type = currentType(l);
  }
  Bytes payload = rec;
  // The sequence follows the record as four bytes, low byte first: 0x01020304 gives 04 03 02 01.
  for (int s = 0; s < 32; s += 8) payload.push_back(static_cast<std::uint8_t>(seq >> s));
  const bool kx3 = type == 'd' || type == 'e';
  eventbus::StreamBusPublish(kx3 ? eventbus::ImportGunInfoKx3 : eventbus::ImportGunInfo,
                             eventbus::MakeBuffer(std::move(payload)));
  Lock lk(l.mu);
  l.changed.wait_for(lk, kConfirmWait, [&l] { return l.commandWriteSqlState != kWaitResult; });
  std::string r = l.commandWriteSqlState;
  if (r == kWaitResult) l.commandWriteSqlState = kTimeout;  // closed: a late confirmation is dropped
  // "failed" becomes storeFailed; anything else not handled, a timeout or an unknown word, becomes
  // timeout; both make `readInfo` retry the same index.
  if (!handled(r)) {
    l.commandState = r == "failed" ? kStoreFailed : kTimeout;
  } else {
    l.lastRecord = std::move(rec);
    ++l.readId;
    ++l.readCount;
    if (l.readCount >= l.readCountMax) {
      l.commandState = kAllOk;
    } else {
      // Example: left has 3 records; after the third, `readId` 3 reaches `leftMaxIndex` and
      // reading moves to the right gun at 0.
      if (l.importType == ImportType::both && !l.leftGunReadEndFlag && l.readId >= l.leftMaxIndex) {
        l.leftGunReadEndFlag = true;
        l.readId = 0;
      }
      l.commandState = kOneOk;
    }
  }
  // Wakes `awaitRead`, which waits for the state to leave "storing".
  l.changed.notify_all();
}

void onProbeAnswer(const Bytes& f) {
  auto& l = link();
  Guard g(l.mu);
  // Only a probe sent by `probeAgain` is taken; any other count answer is ignored.
  if (!l.probeWaiting) return;
  // Counting starts afresh from the board's new figures.
  ImportDataCheck(l, DecodeProbeAnswer(f));
  l.replyViewDataLengthFlag = true;
  l.probeWaiting = false;
  l.changed.notify_all();
}

void onUpgradeFrame(const Bytes& f) {
  auto& l = link();
  Guard g(l.mu);
  l.upgradeSeen = Clock::now();
  // The first frame after the request is the board's acknowledgement; the next is its check of
  // what it received.
  if (!l.waitDone) {
    l.waitDone = true;  // the acknowledgement
    return;
  }
  const UpgradeCheck c = DecodeUpgradeCheck(f);
  // Passes only when the length and both checks match those computed in `upRequest`.
  l.updateCheck = c.length == l.updateDataLen && c.checks.xorCheck == l.checks.xorCheck &&
                  c.checks.addCheck == l.checks.addCheck;
  l.waitDone = false;
  l.needReportUpdateCheckState = true;
}

// The board chooses the blocks; one past the image or larger than a frame
// holds is cut to what the image has.
void onBlockRequest(const Bytes& f) {
  auto& l = link();
  const BlockRequest r = DecodeBlockRequest(f);
  Guard g(l.mu);
  if (!l.updateData) return;
  l.upgradeSeen = Clock::now();
  const std::size_t size = l.updateData->size();
  if (r.start >= size) {
    log::Error("升级数据请求地址超出范围:{},{}", r.start, r.count);
    return;
  }
  const std::size_t count = std::min<std::size_t>({r.count, kMaxBlock, size - r.start});
  l.upgradesSendAdd = r.start;
  l.upgradesSendLen = static_cast<std::uint16_t>(count);
  // `readyPass` sends the block on its next pass.
  l.nextCommandType = Cmd::SendUpData;
}

void importParse(const Bytes& f, Mode mode) {
  // Byte 4 is the frame's code; a frame of the other mode's code is ignored.
  const std::uint8_t code = f[4];
  if (mode == Mode::import && code == kCodeRead) onReadAnswer(f);
  else if (mode == Mode::import && code == kCodeCount) onProbeAnswer(f);
  else if (mode == Mode::upgrade && code == kCodeUpgrade) onUpgradeFrame(f);
  else if (mode == Mode::upgrade && code == kCodeBlock) onBlockRequest(f);
}

Mode modeOf(WorkMode m) {
  return m == WorkMode::import ? Mode::import : m == WorkMode::exportUpdate ? Mode::upgrade : Mode::none;
}

// Drops a port that failed three reads in a row.
void portFailed(const PortPtr& port) {
  // Only the current port is dropped; a port already replaced is left to its new owner.
  auto& l = link();
  {
    Guard g(l.mu);
    if (l.uartNum != port) return;
    l.uartNum.reset();
    // `eventManger` turns this into a reset, and a running import into a failure.
    l.uartErrFlag = true;
    l.changed.notify_all();
  }
  releasePort(port);
}

// Runs for good; the port and mode are taken under the lock at each turn, and frames are handled
// in the mode seen before the read.
void lowLayerReceive() {
  auto& l = link();
  FrameReader reader;
  PortPtr last;
  int errors = 0;
  std::vector<std::uint8_t> buf(512);
  std::vector<Bytes> frames;
  std::uint64_t crcSeen = 0;
  for (;;) {
    PortPtr port;
    Mode mode;
    {
      Guard g(l.mu);
      port = l.uartNum;
      mode = modeOf(l.workMode);
    }
    if (!port) {
      Lock lk(l.mu);
      // No port: sleeps until `searchPass` sets one.
      l.changed.wait(lk, [&l] { return l.uartNum != nullptr; });
      continue;
    }
    if (!port->isOpen()) {
      sleepFor(20ms);
      continue;
    }
    if (port != last) {  // a new port: nothing pending belongs to it
      reader.Reset();
      errors = 0;
      last = port;
    }
    auto r = port->Read(buf.data(), buf.size());
    // A closed port is looked up again on the next turn.
    if (r.status == IoStatus::closed) continue;
    if (r.status == IoStatus::error) {
      ++l.counts.readErrors;
      log::Info("串口接收数据错误:{}", r.error);
      if (++errors >= kErrorsBeforeReset) {
        errors = 0;
        portFailed(port);
      }
      continue;
    }
    errors = 0;
    // Nothing read: a short pause instead of a busy loop.
    if (r.count == 0) {
      sleepFor(5ms);
      continue;
    }
    frames.clear();
    reader.Feed({buf.data(), r.count}, mode, frames);
    // Adds only what the reader's count grew by since the last look.
    l.counts.crcErrors += reader.crcErrors() - crcSeen;
    crcSeen = reader.crcErrors();
    for (const auto& f : frames) {
      ++l.counts.framesReceived;
      importParse(f, mode);
      sleepFor(3ms);
    }
    // Answers may have changed what `actionManger` and `eventManger` wait for.
    if (!frames.empty()) wakeTasks();
  }
}

// ---------------------------------------------------------------------------
// Sending

void lowLayerSend() {
  auto& l = link();
  for (;;) {
    Bytes frame = l.importSendChan.Pop();
    PortPtr port;
    {
      Guard g(l.mu);
      port = l.uartNum;
    }
    // Write results are only counted or logged; nothing is retried.
    if (!port || !port->isOpen()) continue;
    auto r = port->Write(frame);
    if (r.status == IoStatus::ok) ++l.counts.framesSent;
    else if (r.status == IoStatus::error) log::Info("串口发送失败:{}", r.error);
  }
}

// ---------------------------------------------------------------------------
// Finding the board

void probeSend(const PortPtr& port, Bytes probe, const std::shared_ptr<tool::DoneSignal>& done) {
  try {
    auto r = port->Write(probe);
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

struct Found {
  PortPtr port;
  ProbeInfo info;
};

// `CheckImportUart` / `CheckUpgradeUart`: one port, under the lock every link
// takes to probe.
std::optional<Found> checkPort(const std::string& name, WorkMode mode) {
  const bool import = mode == WorkMode::import;
  std::lock_guard<std::mutex> g(tool::UartMutex);
  std::string err;
  PortPtr port = SerialPort::Open(name, kBaud, err, kTimeouts);
  if (!port) return std::nullopt;
  std::uint8_t buf[50];
  (void)port->Read(buf, sizeof buf);  // whatever was pending
  auto done = std::make_shared<tool::DoneSignal>();
  Bytes probe = import ? Bytes(kImportProbe.begin(), kImportProbe.end()) : Bytes(kUpgradeProbe.begin(), kUpgradeProbe.end());
  std::thread([port, probe, done] { probeSend(port, probe, done); }).detach();
  if (!done->WaitFor(500ms)) {
    releasePort(port);
    return std::nullopt;
  }
  sleepFor(50ms);
  // A board that answers a little late (a busy adapter) still counts: read on
  // until the answer's size has come or the probe's time is up.
  const std::size_t need = import ? kProbeAnswerSize : kUpgradeProbeAnswerSize;
  std::size_t got = 0;
  const auto until = Clock::now() + kProbeReadWindow;
  // Reads return what has come so far; an error ends the loop with what was gathered.
  while (got < need && Clock::now() < until) {
    auto r = port->Read(buf + got, sizeof buf - got);
    if (r.status != IoStatus::ok) break;
    got += r.count;
  }
  std::optional<Bytes> answer;
  // Only a full answer's worth is searched for a frame with the expected code.
  if (got >= need) answer = FindProbeAnswer({buf, got}, import ? kCodeCount : kCodeUpgradeProbe, need);
  if (!answer) {
    releasePort(port);
    return std::nullopt;
  }
  log::Info("导数据小板串口获取成功,串口号：{}", name);
  Found f{port, {}};
  // The upgrade probe's answer carries no record counts; `info` stays empty.
  if (import) f.info = DecodeProbeAnswer(*answer);
  return f;
}

// `LookForImportUart`: the CH340 ports in list order, but those of the box
// and the card issuer.
std::optional<Found> LookForImportUart(WorkMode mode) {
  std::string err;
  std::vector<std::string> ports = tool::GetCh340ComList(err);
  if (!err.empty()) {
    log::Error("获取串口列表错误:{}", err);
    return std::nullopt;
  }
  auto& l = link();
  for (const auto& name : ports) {
    {
      Guard g(l.mu);
      // The names are read at each port, so a config change during the search takes effect.
      if (name == l.ccUartName || name == l.cardUartName) continue;
    }
    if (auto f = checkPort(name, mode)) return f;
    sleepFor(100ms);
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// State machine

void initPass() {
  auto& l = link();
  PortPtr port;
  bool importStopped = false;
  {
    Guard g(l.mu);
    importStopped = l.importDoing;  // an upgrade command or a lost board ends it
    port = std::move(l.uartNum);
    l.uartNum.reset();
    l.uartName.clear();
    const WorkMode next = l.pendingMode;
    l.pendingMode = WorkMode::none;
    paraInit(l);
    // Set after `paraInit`, which clears `workMode`; this carries a command given during the reset
    // into the next search.
    l.workMode = next;
    l.step = Step::wait;
  }
  releasePort(port);
  if (importStopped) publishImportFailure();
}

// With no mode the machine stays here, and `actionManger` sleeps until a command comes.
void waitPass() {
  auto& l = link();
  Guard g(l.mu);
  if (l.workMode == WorkMode::none) return;
  l.step = Step::LookForUart;
  l.commandType = Cmd::done;
}

// The search runs without the lock; afterwards its result is kept only if the step and mode are
// still those it searched for.
void searchPass() {
  auto& l = link();
  WorkMode mode;
  {
    Guard g(l.mu);
    mode = l.workMode;
  }
  std::optional<Found> found = LookForImportUart(mode);
  Guard g(l.mu);
  if (l.step != Step::LookForUart || l.workMode != mode) {
    // Another command came meanwhile: search again for it.
    if (found) releasePort(found->port);
    // If the step moved on to Init, it is left there.
    if (l.step == Step::LookForUart) l.step = Step::wait;
    return;
  }
  if (!found) {
    l.step = Step::wait;
    l.workMode = WorkMode::none;  // one search per command
    return;
  }
  l.uartNum = found->port;
  l.uartName = found->port->name();
  l.step = Step::ready;
  l.commandType = Cmd::done;
  // Upgrade: the request goes out on the first ready pass. Import: the probe's counts are kept and
  // announced.
  if (mode == WorkMode::exportUpdate) {
    l.nextCommandType = Cmd::UpRequest;
  } else {
    l.nextCommandType = Cmd::done;
    ImportDataCheck(l, found->info);
    l.replyViewDataLengthFlag = true;
  }
}

void upRequest() {
  auto& l = link();
  Bytes frame;
  {
    Guard g(l.mu);
    // Without an image nothing is requested and the link resets.
    if (!l.updateData || l.updateData->empty()) {
      log::Error("升级文件为空，不升级");
      l.step = Step::Init;
      return;
    }
    // Example: a declared length of 2048 with a 2000-byte image checks 2000 bytes, while the
    // request names 2048.
    const std::size_t n = std::min<std::size_t>(l.updateDataLen, l.updateData->size());
    l.checks = Checks({l.updateData->data(), n});
    l.waitDone = false;
    // From here `eventManger` keeps waking so `reportCheck` can notice silence.
    l.upgradeRunning = true;
    l.upgradeSeen = Clock::now();
    frame = UpRequest(l.updateDataLen, l.checks);
  }
  send(std::move(frame));
  sleepFor(500ms);
}

void sendUpData() {
  auto& l = link();
  Bytes frame;
  std::uint32_t start = 0, length = 0;
  {
    Guard g(l.mu);
    if (!l.updateData) return;
    start = l.upgradesSendAdd;
    length = l.updateDataLen;
    frame = SendUpData(*l.updateData, start, l.upgradesSendLen);
  }
  send(std::move(frame));
  // Progress is the block's start over the declared length: 500 of 1000 gives 50; anything above
  // 99, such as 995 of 1000, shows as 100.
  double p = length == 0 ? 0 : static_cast<double>(start) / length * 100;
  if (p > 99) p = 100;
  publishStream(eventbus::ImportViewBoardUpgrade, success({{"percentage", tool::FormatLocalizedFloatNoGroup(p)}}));
}

// The close flag ends the import before the next read.
bool stopIfClosed() {
  auto& l = link();
  Guard g(l.mu);
  if (!l.websocketCloseFlag) return false;
  applyClose(l);
  return true;
}

// Waits for the read of `ReadInfo` to end; the answer's record is being
// stored meanwhile ("storing") at most for the receiver's own wait.
std::string awaitRead() {
  auto& l = link();
  Lock lk(l.mu);
  l.changed.wait_for(lk, kReadWait, [&l] { return l.commandState != kWaitResult; });
  if (l.commandState == kWaitResult) l.commandState = kTimeout;  // closed: a late answer is dropped
  l.changed.wait_for(lk, kConfirmWait + 1s, [&l] { return l.commandState != kStoring; });
  if (l.commandState == kStoring) l.commandState = kTimeout;
  return l.commandState;
}

void readInfo() {
  auto& l = link();
  if (stopIfClosed()) return;
  Bytes request;
  {
    Guard g(l.mu);
    l.commandState = kWaitResult;
    // Only the low 16 bits of the index go out: 70000 is sent as 4464.
    request = ImportReadInfo(currentAddress(l), static_cast<std::uint16_t>(l.readId & 0xFFFF));
  }
  send(std::move(request));
  const std::string result = awaitRead();
  const bool ok = result == kOneOk || result == kAllOk;
  bool failed = false;
  std::string progress;
  {
    Guard g(l.mu);
    if (ok) {
      l.commandRetryCnt = 0;
      l.nextCommandType = result == kAllOk ? Cmd::CleanData : Cmd::ReadInfo;
      progress = percentage(l.readCount, l.readCountMax);
    } else {
      ++l.counts.timeouts;
      // After ten failures in a row the import stops and is reported failed.
      if (++l.commandRetryCnt >= kMaxFailures) {
        l.commandRetryCnt = 0;
        log::Info("读导数据小板:{}10次，不再获取!", result);
        l.nextCommandType = Cmd::done;
        l.importDoing = false;
        failed = true;
      } else {
        log::Debug("读导数据小板:{},重新读取!", result);
        l.nextCommandType = Cmd::ReadInfo;  // the same index again
      }
    }
    // A close during the read stops the import after its outcome is settled; nothing more is
    // queued.
    if (l.websocketCloseFlag) {
      applyClose(l);
      l.nextCommandType = Cmd::done;
    }
  }
  if (failed) publishImportFailure();
  if (ok) publishStream(eventbus::ImportViewState, success({{"percentage", progress}}));
}

void cleanData() {
  auto& l = link();
  Bytes request;
  {
    Guard g(l.mu);
    // The import ends before the request goes out, so a close or a new begin no longer sees it
    // running.
    l.importDoing = false;
    // Names the guns read; with no import type the name is empty.
    request = CleanData(typeName(l.importType));
  }
  send(std::move(request));
  sleepFor(500ms);
  Guard g(l.mu);
  l.leftGunReadEndFlag = false;
  l.readCountMax = l.readId = l.readCount = 0;
  l.leftGunType = l.rightGunType = 0;
  l.leftMaxIndex = l.rightMaxIndex = 0;
  l.lastRecord.clear();
}

// A fresh import probe on the open port; a board that does not answer is
// searched for again.
void probeAgain() {
  // `onProbeAnswer` clears the flag; 500 ms without it sends the link back to Init with import as
  // the next search.
  auto& l = link();
  {
    Guard g(l.mu);
    l.probeWaiting = true;
  }
  send(Bytes(kImportProbe.begin(), kImportProbe.end()));
  Lock lk(l.mu);
  if (l.changed.wait_for(lk, 500ms, [&l] { return !l.probeWaiting; })) return;
  l.probeWaiting = false;
  log::Info("导数据小板无应答，重新寻找串口");
  l.pendingMode = WorkMode::import;
  l.step = Step::Init;
}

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

// One command per pass; the queued one moves up only when none runs, and `commandType` is cleared
// afterwards so what handlers queued meanwhile runs next.
void readyPass() {
  auto& l = link();
  Cmd c;
  {
    Guard g(l.mu);
    if (l.commandType == Cmd::done && l.nextCommandType != Cmd::done) {
      l.commandType = l.nextCommandType;
      l.nextCommandType = Cmd::done;
    }
    c = l.commandType;
  }
  runCommand(c);
  Guard g(l.mu);
  l.commandType = Cmd::done;
}

// Nothing to do until a command comes.
bool idle(const Link& l) { return l.step == Step::wait && l.workMode == WorkMode::none; }

// After each pass it pauses 50 ms, wakes the other tasks and sleeps while it is idle.
void actionManger() {
  auto& l = link();
  for (;;) {
    Step s;
    {
      Guard g(link().mu);
      s = link().step;
    }
    switch (s) {
      case Step::Init: initPass(); break;
      case Step::wait: waitPass(); break;
      case Step::LookForUart: searchPass(); break;
      case Step::ready: readyPass(); break;
      default: log::Error("actionManger 发生default状态错误！");
    }
    sleepFor(50ms);
    Lock lk(l.mu);
    l.changed.notify_all();  // the pass may have changed what the other tasks wait for
    l.changed.wait(lk, [&l] { return !idle(l); });
  }
}

// ---------------------------------------------------------------------------
// Event task

// The check report, also for a board that went silent in the middle.
void reportCheck() {
  // A silent board ends the upgrade as failed; either way the image and upgrade state are dropped
  // and the link resets, closing the port.
  auto& l = link();
  bool report = false, ok = false;
  {
    Guard g(l.mu);
    if (!l.needReportUpdateCheckState && l.upgradeRunning && Clock::now() - l.upgradeSeen > kUpgradeSilence) {
      log::Error("导数据小板升级超时");
      l.updateCheck = false;
      l.needReportUpdateCheckState = true;
    }
    if (l.needReportUpdateCheckState) {
      l.needReportUpdateCheckState = false;
      report = true;
      ok = l.updateCheck;
      l.updateData.reset();
      l.updateDataLen = 0;
      l.checks = {};
      l.upgradesSendAdd = 0;
      l.upgradesSendLen = 0;
      l.upgradeRunning = false;
      l.waitDone = false;
      l.step = Step::Init;
    }
  }
  if (report)
    publishStream(eventbus::ImportViewBoardUpgrade,
                  success({{"check", ok ? "Checked successfully" : "Checked failed"}}));
}

// Publishes outside the lock; the wait stays open while an upgrade runs, so the silence check runs
// every 50 ms.
void eventManger() {
  auto& l = link();
  for (;;) {
    reportCheck();
    bool failed = false, announce = false;
    std::uint32_t count = 0;
    {
      Guard g(l.mu);
      if (l.uartErrFlag) {
        l.uartErrFlag = false;
        ++l.counts.reconnects;
        l.step = Step::Init;
        l.commandType = Cmd::done;
        // A lost board ends a running import as failed and clears its counts.
        if (l.importDoing) {
          l.importDoing = false;
          failed = true;
          l.readId = l.readCount = 0;
          l.leftGunType = l.rightGunType = 0;
          l.leftMaxIndex = l.rightMaxIndex = 0;
        }
      }
      if (l.replyViewDataLengthFlag && l.step == Step::ready) {
        l.replyViewDataLengthFlag = false;
        announce = true;
        count = l.readCountMax;
      }
    }
    if (failed) publishImportFailure();
    if (announce)
      eventbus::NotificationBusPublish(
          eventbus::ImportViewResult,
          nlohmann::json{{"type", "import_length"}, {"value", std::to_string(count)}}.dump());
    sleepFor(50ms);
    Lock lk(l.mu);
    l.changed.wait(lk, [&l] {
      return l.uartErrFlag || (l.replyViewDataLengthFlag && l.step == Step::ready) || l.needReportUpdateCheckState ||
             l.upgradeRunning;
    });
  }
}

// ---------------------------------------------------------------------------
// Tasks

void logPanic(const char* what) { log::Error("panic: {}", what); }
// Sends the state machine back to Init and wakes every waiter.
void restartMachine(const char* what) {
  log::Error(" panic: {}", what);
  Guard g(link().mu);
  link().step = Step::Init;
  link().changed.notify_all();
}

using tool::LongLived;

// The sending and receiving tasks, each given `logPanic`.
void lowLayerManger() {
  LongLived(lowLayerSend, logPanic);
  LongLived(lowLayerReceive, logPanic);
}

}  // namespace

// Resets the link to wait with no mode, then subscribes the four handlers.
void Init() {
  auto& l = link();
  {
    Guard g(l.mu);
    paraInit(l);
    l.pendingMode = WorkMode::none;
    l.step = Step::wait;
  }
  eventbus::NotificationBusSubscribe(eventbus::ViewImportControl, viewControl);
  eventbus::ConfigBusSubscribe(eventbus::InitImportConfig, config);
  eventbus::StreamBusSubscribe(eventbus::ViewImportUpdate, viewUpdateControl);
  eventbus::NotificationBusSubscribe(eventbus::InfoImportControl, unpackResult);
}

// The state machine's task is given `restartMachine`, which resets the link to Init.
void Run() {
  lowLayerManger();
  LongLived(eventManger, logPanic);
  LongLived(actionManger, restartMachine);
}

// Each counter is loaded on its own, so the figures need not come from one instant.
Counters GetCounters() {
  const auto& c = link().counts;
  return {c.framesReceived.load(), c.framesSent.load(), c.crcErrors.load(),  c.readErrors.load(),
          c.timeouts.load(),       c.lateDropped.load(), c.reconnects.load()};
}

}  // namespace veltora::ImportBoard
