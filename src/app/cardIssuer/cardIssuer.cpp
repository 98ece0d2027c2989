#include "app/cardIssuer/cardIssuer.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/cardIssuer/frame.h"
#include "dataAccess/eventbus/eventbus.h"
#include "platform/serial.h"
#include "util/log/log.h"
#include "util/tool/tool.h"

namespace veltora::cardIssuer {
namespace {

using namespace std::chrono_literals;
using platform::IoStatus;
using platform::SerialPort;
using PortPtr = std::shared_ptr<SerialPort>;

constexpr int kBaud = 115200;
constexpr platform::SerialTimeouts kTimeouts{.intervalMs = 4, .perByteMs = 1, .constantMs = 1};
constexpr int kErrorsBeforeReconnect = 3;

enum class Step { Init, LookForUart, GetVersion, GetKey, Heart, forward, done };

// `cardIssuerSendChan`: no room; a sender waits until the send task took its frame.
class SendChan {
 public:
  void Push(Bytes frame) {
    std::unique_lock<std::mutex> g(lock_);
    free_.wait(g, [this] { return !full_; });
    frame_ = std::move(frame);
    full_ = true;
    ready_.notify_one();
    free_.wait(g, [this] { return !full_; });
  }
  Bytes Pop() {
    std::unique_lock<std::mutex> g(lock_);
    ready_.wait(g, [this] { return full_; });
    Bytes f = std::move(frame_);
    full_ = false;
    free_.notify_all();
    return f;
  }

 private:
  std::mutex lock_;
  std::condition_variable ready_, free_;
  Bytes frame_;
  bool full_ = false;
};

// A command waiting for the state machine to carry it in "forward".
struct Forward {
  Bytes frame;
  bool scramble = true;  // false: a record read, sent as it came
  bool taken = false;
  bool finished = false;
  std::uint8_t sequence = 0;  // the byte it was sent under (scrambled commands)
  bool answered = false;      // its one answer was taken
  std::uint8_t code() const { return frame.size() > 1 ? frame[1] : 0; }
  // The record index of a record read, as sent (2 bytes, big-endian).
  Bytes index() const { return frame.size() > 5 ? Bytes{frame[4], frame[5]} : Bytes{0, 0}; }
};

struct AtomicCounters {
  std::atomic<std::uint64_t> framesReceived{0}, framesSent{0}, crcErrors{0}, noHeader{0}, overflows{0},
      readErrors{0}, writeErrors{0}, timeouts{0}, reconnects{0}, forwardsDropped{0}, lateAnswersDropped{0};
};

struct Link {
  std::atomic<std::int64_t> userId{0};
  std::atomic<Step> step{Step::done};
  std::atomic<Step> nextStep{Step::Init};
  std::atomic<int> retryCnt{0};
  std::atomic<bool> newUartFlag{false}, retryConnectFlag{false}, uartConnectOK{false}, keyFlag{false},
      versionFlag{false}, uartErrFlag{false};
  std::atomic<bool> keyReady{false};  // a key was agreed since the last Init: commands may go
  std::atomic<std::uint8_t> autoIncrement{0};
  std::atomic<int> cardStepOld{0};
  std::atomic<std::size_t> serialPortNumber{0};

  std::mutex lock;  // guards everything below
  std::condition_variable changed;
  std::string commandState = "init";
  PortPtr uartNum;
  std::string uartName;
  std::vector<std::string> uartNameBuf;
  std::string version;
  Key CarKey{};
  std::shared_ptr<Forward> pending;
  std::shared_ptr<Forward> inFlight;  // the command on the line, waiting for its answer
  SequenceRule sequences;

  std::mutex forwarding;  // `forwardIsDoing`: one forwarded command owns the link
  SendChan cardIssuerSendChan;
  AtomicCounters counts;
};

// Never destroyed: the tasks run until the process ends.
Link& link() {
  static Link* l = new Link;
  return *l;
}

void sleepFor(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

// The tasks wait on `changed` for what they serve; a change of the flags and
// states they look at wakes them.
void notifyLink() {
  std::lock_guard<std::mutex> g(link().lock);
  link().changed.notify_all();
}

template <typename Pred>
void waitLink(Pred until) {
  std::unique_lock<std::mutex> g(link().lock);
  link().changed.wait(g, until);
}

PortPtr currentPort() {
  std::lock_guard<std::mutex> g(link().lock);
  return link().uartNum;
}

void setCommandState(std::string word) {
  auto& l = link();
  std::lock_guard<std::mutex> g(l.lock);
  l.commandState = std::move(word);
  l.changed.notify_all();
}

// Armed before the frame leaves, so a reply that comes at once is kept.
void arm() { setCommandState("waitResult"); }

// `waitCardIssuerOperateResult`: the wait was armed by `arm`.
std::string waitCardIssuerOperateResult(int timeoutMs) {
  auto& l = link();
  const int rounds = std::max(timeoutMs, 20) / 20;
  std::unique_lock<std::mutex> g(l.lock);
  bool got = l.changed.wait_for(g, std::chrono::milliseconds(rounds * 20),
                                [&l] { return l.commandState != "waitResult"; });
  if (!got) {
    ++l.counts.timeouts;
    return "timeout";
  }
  return l.commandState;
}

// The one-slot queue of the state machine: a state is queued only over the
// states in `over`, so nothing ever overwrites a queued "forward".
bool queueStep(Step s, std::initializer_list<Step> over) {
  for (Step from : over) {
    Step expected = from;
    if (link().nextStep.compare_exchange_strong(expected, s)) {
      notifyLink();
      return true;
    }
  }
  return false;
}

void releasePort(const PortPtr& port) {
  if (!port || !port->isOpen()) return;
  if (std::string err = port->Close(); !err.empty()) log::Error("串口释放失败:{}", err);
}

void publishImportConfig(const std::string& portName) {
  nlohmann::ordered_json j;
  j["type"] = "cardUart";
  j["value"] = portName;
  eventbus::ConfigBusPublish(eventbus::InitImportConfig, j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void send(Bytes frame) { link().cardIssuerSendChan.Push(std::move(frame)); }

// ---------------------------------------------------------------------------
// Receiving

void reportCardState(std::uint8_t state) {
  switch (state) {
    case 0: case 1: eventbus::NotificationBusPublish(eventbus::IssuerCardStatus, "NoCard"); break;
    case 4: eventbus::NotificationBusPublish(eventbus::IssuerCardStatus, "InCard"); break;
    case 5: eventbus::NotificationBusPublish(eventbus::IssuerCardStatus, "IllegalCard"); break;
    default: break;
  }
}

void dropAnswer(const char* what) {
  ++link().counts.lateAnswersDropped;
  log::Info("发卡器应答不属于等待中的指令，丢弃：{}", what);
}

// A forward reply counts once, for the scrambled command on the line, with
// that command's code and sequence byte. Unscrambles `payload` in place.
bool takeForwardAnswer(Bytes& payload) {
  auto& l = link();
  const char* why = nullptr;
  bool switched = false;
  {
    std::lock_guard<std::mutex> g(l.lock);
    CardDecrypt(payload, l.CarKey);
    const std::shared_ptr<Forward>& f = l.inFlight;
    if (!f || !f->scramble || f->answered) {
      why = "无等待中的指令";
    } else if (payload.size() < 3 || payload[1] != kIssuerAddress || payload[2] != f->code()) {
      why = "指令码不符";
    } else {
      const bool own = l.sequences.ownNumbering();
      SequenceRule::Verdict v = l.sequences.Check(f->sequence, payload[0]);
      switched = !own && l.sequences.ownNumbering();
      if (v == SequenceRule::Verdict::accept) f->answered = true;
      else why = v == SequenceRule::Verdict::repeated ? "序号重复" : "序号不符";
    }
  }
  if (switched) log::Info("发卡器应答使用自己的序号，改为丢弃本次密钥协商后已收过的序号");
  if (why) dropAnswer(why);
  return why == nullptr;
}

// A record reply counts once, for the record read on the line; gives the
// index that read asked for.
std::optional<Bytes> takeRecordAnswer() {
  auto& l = link();
  std::optional<Bytes> index;
  {
    std::lock_guard<std::mutex> g(l.lock);
    const std::shared_ptr<Forward>& f = l.inFlight;
    if (f && !f->scramble && !f->answered) {
      f->answered = true;
      index = f->index();
    }
  }
  if (!index) dropAnswer("无等待中的记录读取");
  return index;
}

// The issuer's "already applied" event stands for the answer of a recharge
// on the line: the link is free at once for the card model's check.
bool takeRepeatEvent() {
  auto& l = link();
  std::lock_guard<std::mutex> g(l.lock);
  const std::shared_ptr<Forward>& f = l.inFlight;
  if (!f || !f->scramble || f->answered || f->code() != 0x42) return false;
  f->answered = true;
  return true;
}

void parse(Bytes& frame) {
  auto& l = link();
  switch (frame[1]) {
    case 0x3E: {
      if (frame[3] == 0) {
        l.autoIncrement = 0;
        l.keyFlag = true;
      }
      if (const Step step = l.step.load(); step == Step::GetKey) {
        if (frame[3] != 0) setCommandState("GetKeyOK");
      } else if (step != Step::forward) {  // a late heartbeat reply is no answer to a forwarded command
        setCommandState("GetHeartOK");
      }
      if (int state = frame[5]; state != l.cardStepOld.exchange(state)) reportCardState(frame[5]);
      break;
    }
    case 0x45: {
      auto index = takeRecordAnswer();
      if (!index) break;
      Bytes payload = frame;
      payload.insert(payload.end(), index->begin(), index->end());
      eventbus::StreamBusPublish(eventbus::IssuerCardRecord, eventbus::MakeBuffer(std::move(payload)));
      setCommandState("GetForwardOK");
      break;
    }
    case 0x51: {
      Bytes payload(frame.begin() + 3, frame.end() - 2);
      if (!takeForwardAnswer(payload)) break;
      eventbus::StreamBusPublish(eventbus::IssuerCardInfo, eventbus::MakeBuffer(std::move(payload)));
      setCommandState("GetForwardOK");
      break;
    }
    case 0x63: {
      std::string v = VersionText(frame);
      {
        std::lock_guard<std::mutex> g(l.lock);
        l.version = std::move(v);
      }
      setCommandState("GetVersionOK");
      break;
    }
    case 0xD1:
      if (frame[2] == 0x3D) eventbus::NotificationBusPublish(eventbus::IssuerCardStatus, "UnplugCard");
      if (frame[2] == 0x3E) {
        log::Debug("发卡器回复远程充值重复");
        // The card model checks the card before it believes the issuer.
        bool answersRecharge = takeRepeatEvent();
        eventbus::NotificationBusPublish(eventbus::IssuerCardStatus, "chargeRepeat");
        if (answersRecharge) setCommandState("GetForwardOK");
      }
      break;
    default:
      break;
  }
}

void handleRead(FrameReader& reader, std::span<const std::uint8_t> bytes) {
  auto& c = link().counts;
  Bytes frame;
  std::optional<FrameReader::Event> e;
  try {
    e = reader.Feed(bytes, frame);
  } catch (const std::exception& ex) {
    log::Error(" panic: {}", ex.what());
    reader.Reset();
    return;
  }
  if (!e) return;
  switch (*e) {
    case FrameReader::Event::frame:
      ++c.framesReceived;
      try {
        parse(frame);
      } catch (const std::exception& ex) {
        log::Error("panic: {}", ex.what());
      }
      sleepFor(3ms);
      break;
    case FrameReader::Event::noHeader:
      ++c.noHeader;
      log::Error("issuerUnpack 未获取到有效数据！");
      break;
    case FrameReader::Event::badCrc:
      ++c.crcErrors;
      log::Error("issuerUnpack crc数据校验错误！");
      break;
    case FrameReader::Event::overflow:
      ++c.overflows;
      break;
    case FrameReader::Event::tooShort:
      break;
  }
}

void lowLayerReceive() {
  auto& l = link();
  FrameReader reader;
  PortPtr last;
  int errors = 0;
  std::uint8_t buf[kReceiveBuffer];
  for (;;) {
    PortPtr port = currentPort();
    if (!port) {
      waitLink([&l] { return l.uartNum != nullptr; });
      continue;
    }
    if (!port->isOpen()) {
      sleepFor(20ms);
      continue;
    }
    if (port != last) {  // nothing held belongs to a new port
      reader.Reset();
      errors = 0;
      last = port;
    }
    auto r = port->Read(buf, sizeof buf);
    if (r.status == IoStatus::closed) continue;
    if (r.status == IoStatus::error) {
      ++l.counts.readErrors;
      log::Info("串口接收数据错误:{}", r.error);
      if (++errors >= kErrorsBeforeReconnect) {
        errors = 0;
        {
          std::lock_guard<std::mutex> g(l.lock);
          if (l.uartNum == port) {
            l.uartNum.reset();
            l.uartName.clear();
          }
        }
        releasePort(port);
        l.uartErrFlag = true;
        notifyLink();
      }
      continue;
    }
    errors = 0;
    if (r.count == 0) {
      sleepFor(20ms);
      continue;
    }
    handleRead(reader, {buf, r.count});
  }
}

void lowLayerSend() {
  auto& l = link();
  for (;;) {
    Bytes frame = l.cardIssuerSendChan.Pop();
    PortPtr port = currentPort();
    if (!port || !port->isOpen()) continue;
    auto r = port->Write(frame);
    if (r.status == IoStatus::ok) {
      ++l.counts.framesSent;
    } else if (r.status == IoStatus::error) {
      ++l.counts.writeErrors;
      log::Error("串口发送失败:{}", r.error);
    }
  }
}

// ---------------------------------------------------------------------------
// Finding the issuer

struct Signal {
  std::mutex lock;
  std::condition_variable cv;
  bool done = false;
  void set() {
    std::lock_guard<std::mutex> g(lock);
    done = true;
    cv.notify_all();
  }
  bool waitFor(std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> g(lock);
    return cv.wait_for(g, d, [this] { return done; });
  }
};

void probeSend(const PortPtr& port, const std::shared_ptr<Signal>& done) {
  try {
    auto r = port->Write(HeartInfo());
    if (r.status != IoStatus::ok) {
      log::Error("串口发送失败:{}", r.error);
      return;
    }
    sleepFor(50ms);
    done->set();
  } catch (const std::exception& e) {
    log::Error("panic: {}", e.what());
  }
}

// `CheckCardUart`: the open port when the issuer answered, else null.
PortPtr CheckCardUart(const std::string& name) {
  std::lock_guard<std::mutex> g(tool::UartMutex);
  std::string err;
  PortPtr port = SerialPort::Open(name, kBaud, err, kTimeouts);
  if (!port) return nullptr;
  auto done = std::make_shared<Signal>();
  std::thread([port, done] { probeSend(port, done); }).detach();
  if (!done->waitFor(500ms)) {
    releasePort(port);
    return nullptr;
  }
  sleepFor(40ms);
  std::uint8_t buf[256];
  auto r = port->Read(buf, sizeof buf);
  if (r.status != IoStatus::ok || r.count < 8 || !LookForCardUartUnpack({buf, r.count})) {
    releasePort(port);
    return nullptr;
  }
  log::Info("串口获取成功,串口号：{}", name);
  return port;
}

// `LookForCardUart`: up to 10 passes over the CH340 ports.
void LookForCardUart() {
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
  for (int pass = 0; pass < 10; ++pass) {
    for (const auto& name : ports) {
      if (PortPtr port = CheckCardUart(name)) {
        {
          std::lock_guard<std::mutex> g(l.lock);
          l.uartNum = port;
          l.uartName = name;
          l.changed.notify_all();
        }
        l.uartConnectOK = true;
        sleepFor(500ms);
        return;
      }
      log::Debug("串口{}匹配失败,重新匹配", name);
      if (l.newUartFlag.load()) return;
      sleepFor(100ms);
    }
    for (int i = 0; i < 50; ++i) {
      if (l.newUartFlag.load()) return;
      sleepFor(100ms);
    }
  }
}

void refreshPortList() {
  auto& l = link();
  std::string err;
  std::vector<std::string> ports = tool::GetCh340ComList(err);
  if (!err.empty()) {
    log::Error("获取串口列表错误:{}", err);
    return;
  }
  std::size_t old = l.serialPortNumber.load();
  if (ports.size() == old) return;
  log::Debug("串口数量由{}变为{}", old, ports.size());
  std::size_t now = ports.size();
  {
    std::lock_guard<std::mutex> g(l.lock);
    l.uartNameBuf = std::move(ports);
  }
  l.serialPortNumber = now;
  l.newUartFlag = true;
  notifyLink();
}

// ---------------------------------------------------------------------------
// State machine

// A failed attempt of "GetVersion", "GetKey" or "Heart": the fourth in a row
// starts the link again.
void failedAttempt(bool searchAgain) {
  auto& l = link();
  if (++l.retryCnt > 3) {
    l.retryCnt = 0;
    if (searchAgain) l.retryConnectFlag = true;
    l.step = Step::done;
    l.nextStep = Step::Init;
  }
}

void initState() {
  auto& l = link();
  PortPtr port;
  {
    std::lock_guard<std::mutex> g(l.lock);
    port = std::move(l.uartNum);
    l.uartNum.reset();
    l.uartName.clear();
    l.version.clear();
    l.sequences = SequenceRule{};  // another port may hold another issuer
  }
  releasePort(port);
  l.serialPortNumber = 0;
  l.uartConnectOK = false;
  l.keyFlag = false;
  l.versionFlag = false;
  l.keyReady = false;
  l.retryCnt = 0;
  log::Info("初始化读卡器模型,寻找串口！");
  eventbus::ConfigBusPublish(eventbus::InitIssuerConfig, "");
  eventbus::NotificationBusPublish(eventbus::IssuerCardStatus, "issuerNotReady");
  l.newUartFlag = true;
  l.step = Step::done;
  queueStep(Step::LookForUart, {Step::done});
}

void lookForUartState() {
  auto& l = link();
  if (l.userId.load() == 0) return;
  LookForCardUart();
  if (!l.uartConnectOK.load()) return;
  std::string name;
  {
    std::lock_guard<std::mutex> g(l.lock);
    name = l.uartName;
  }
  eventbus::NotificationBusPublish(eventbus::IssuerCardStatus, "issuerReady");
  log::Info("发卡器连接成功，等待接收指令！");
  publishImportConfig(name);
  l.cardStepOld = 0;
  l.step = Step::done;
  l.versionFlag = true;
  notifyLink();
}

void getVersionState() {
  auto& l = link();
  arm();
  send(GetVersion(l.userId.load()));
  std::string r = waitCardIssuerOperateResult(1000);
  if (r == "GetVersionOK") {
    std::string v;
    {
      std::lock_guard<std::mutex> g(l.lock);
      v = l.version;
    }
    log::Info("发卡器版本号获取成功{}！", v);
    eventbus::ConfigBusPublish(eventbus::InitIssuerConfig, v);
    l.keyFlag = true;
    l.retryCnt = 0;
    l.step = Step::done;
    notifyLink();
    return;
  }
  log::Info("发卡器版本号读取失败{},重新获取!", r);
  failedAttempt(true);
}

void getKeyState() {
  auto& l = link();
  Key key;
  if (!DrawKey(key)) {
    log::Error("发卡器密钥生成失败！");
    failedAttempt(false);
    return;
  }
  {
    std::lock_guard<std::mutex> g(l.lock);
    l.CarKey = key;
  }
  arm();
  send(GetKey(key));
  if (waitCardIssuerOperateResult(1000) == "GetKeyOK") {
    log::Info("发卡器协商密钥成功！");
    {
      std::lock_guard<std::mutex> g(l.lock);
      l.sequences.KeyExchanged();
    }
    l.keyReady = true;
    l.retryCnt = 0;
    l.step = Step::done;
    queueStep(Step::Heart, {Step::done});
    return;
  }
  failedAttempt(false);
}

void heartState() {
  auto& l = link();
  arm();
  send(HeartInfo());
  if (waitCardIssuerOperateResult(1000) == "GetHeartOK") {
    if (l.nextStep.load() == Step::done) {
      sleepFor(300ms);
      l.retryCnt = 0;
      l.step = Step::done;
      queueStep(Step::Heart, {Step::done});
    } else {
      l.retryCnt = 0;
      l.step = Step::done;
    }
    return;
  }
  failedAttempt(false);
}

// A record read that got no answer: its index alone, so the card model
// stops waiting when the link does.
void reportNoRecord(const Forward& f) {
  eventbus::StreamBusPublish(eventbus::IssuerCardRecord, eventbus::MakeBuffer(f.index()));
}

// Carries the waiting command: scrambled here, after the link was claimed,
// so its sequence byte and key are those of the moment it leaves.
void forwardState() {
  auto& l = link();
  std::shared_ptr<Forward> f;
  Key key;
  {
    std::lock_guard<std::mutex> g(l.lock);
    f = l.pending;
    if (f) f->taken = true;
    key = l.CarKey;
  }
  if (f) {
    Bytes frame = f->frame;
    std::uint8_t sequence = 0;
    if (f->scramble) {
      sequence = l.autoIncrement.fetch_add(1);
      frame = encipherFrame(sequence, f->frame, key);
    }
    {
      std::lock_guard<std::mutex> g(l.lock);
      f->sequence = sequence;
      l.inFlight = f;
    }
    arm();
    if (!frame.empty()) send(std::move(frame));
    (void)waitCardIssuerOperateResult(1000);
    bool unanswered;
    {
      std::lock_guard<std::mutex> g(l.lock);
      l.inFlight.reset();
      unanswered = !f->answered;
      f->finished = true;
      if (l.pending == f) l.pending.reset();
      l.changed.notify_all();
    }
    if (unanswered && !f->scramble) reportNoRecord(*f);
  }
  l.step = Step::done;
  queueStep(Step::Heart, {Step::done});
}

void actionTick() {
  auto& l = link();
  if (l.step.load() == Step::done) {
    Step next = l.nextStep.exchange(Step::done);
    if (next != Step::done) {
      l.step = next;
      notifyLink();
    }
  }
  switch (l.step.load()) {
    case Step::Init: initState(); break;
    case Step::LookForUart: lookForUartState(); break;
    case Step::GetVersion: getVersionState(); break;
    case Step::GetKey: getKeyState(); break;
    case Step::Heart: heartState(); break;
    case Step::forward: forwardState(); break;
    case Step::done: break;
  }
}

// Whether a tick of the state machine can do anything: nothing is queued and
// no state runs, or the search waits for a login or for a new port list.
bool tickDue() {
  auto& l = link();
  const Step step = l.step.load();
  if (step == Step::done) return l.nextStep.load() != Step::done;
  if (step == Step::LookForUart)
    return l.userId.load() != 0 && (l.newUartFlag.load() || l.retryConnectFlag.load() || l.uartConnectOK.load());
  return true;
}

void actionManger() {
  for (;;) {
    actionTick();
    sleepFor(100ms);
    waitLink(tickDue);
  }
}

// Whether the once-a-second look has anything to look at.
bool eventDue() {
  auto& l = link();
  return (l.step.load() == Step::LookForUart && l.userId.load() != 0) || l.keyFlag.load() || l.versionFlag.load() ||
         l.uartErrFlag.load();
}

void innerEvent() {
  auto& l = link();
  for (;;) {
    waitLink(eventDue);
    sleepFor(1s);
    if (l.step.load() == Step::LookForUart && l.userId.load() != 0) refreshPortList();
    if (l.keyFlag.load() && l.step.load() == Step::done && queueStep(Step::GetKey, {Step::done, Step::Heart})) {
      l.keyFlag = false;
      l.retryCnt = 0;
      log::Info("PC下发协商密钥！");
    }
    if (l.versionFlag.load() && l.step.load() == Step::done &&
        queueStep(Step::GetVersion, {Step::done, Step::Heart})) {
      l.versionFlag = false;
      l.retryCnt = 0;
      log::Info("获取发卡器版本：");
    }
    if (l.uartErrFlag.exchange(false)) {
      ++l.counts.reconnects;
      l.nextStep = Step::Init;
      l.step = Step::done;
      log::Error("发卡器串口接收数据错误次数超过3次,串口重连！");
      eventbus::NotificationBusPublish(eventbus::IssuerCardStatus, "NoCard");
      publishImportConfig("");
      eventbus::NotificationBusPublish(eventbus::CardViewResult, "UnplugCardReader");
      notifyLink();
    }
  }
}

// ---------------------------------------------------------------------------
// Forwarding

// Hands `frame` to the state machine and waits until it was carried. A
// command that finds no working link within a second is dropped.
void forwardFrame(Bytes frame, bool scramble) {
  auto& l = link();
  std::lock_guard<std::mutex> owner(l.forwarding);
  auto f = std::make_shared<Forward>(Forward{std::move(frame), scramble});
  {
    std::lock_guard<std::mutex> g(l.lock);
    l.pending = f;
  }
  bool queued = false;
  for (int i = 0; i < 50 && !queued; ++i) {
    queued = l.keyReady.load() && queueStep(Step::forward, {Step::done, Step::Heart});
    if (!queued) sleepFor(20ms);
  }
  std::unique_lock<std::mutex> g(l.lock);
  if (queued) {
    // Taken at the latest after the state in progress (1 s) and carried within 1 s more.
    l.changed.wait_for(g, 2500ms, [&f] { return f->taken; });
    if (f->taken) l.changed.wait_for(g, 1500ms, [&f] { return f->finished; });
  }
  const bool dropped = !f->taken;
  if (l.pending == f) l.pending.reset();
  g.unlock();
  if (!dropped) return;
  ++l.counts.forwardsDropped;
  log::Info("发卡器未就绪，指令未发送");
  if (!scramble) reportNoRecord(*f);
}

void runForward(const eventbus::Buffer& buf, bool scramble) {
  try {
    forwardFrame(*buf, scramble);
  } catch (const std::exception& e) {
    log::Error("panic: {}", e.what());
  }
}

void setOrGetCardInfoUnpack(const eventbus::Buffer& buf) {
  if (!buf) return;
  std::thread([buf] { runForward(buf, true); }).detach();
}

void getCardRecordInfoUnpack(const eventbus::Buffer& buf) {
  if (!buf) return;
  std::thread([buf] { runForward(buf, false); }).detach();
}

void exit(const std::string&) {
  PortPtr port = currentPort();
  if (!port || !port->isOpen()) return;
  if (!port->Close().empty()) log::Error("关闭发卡器串口连接失败！");
}

void userIdConfig(const std::string& text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    log::Error("json.Marshal(arg) err {}！", "not a JSON object");
    return;
  }
  auto type = j.find("type");
  if (type == j.end() || !type->is_string() || *type != "user_id") return;
  auto value = j.find("value");
  std::int64_t id = 0;
  if (value != j.end() && value->is_string()) {
    const std::string& s = value->get_ref<const std::string&>();
    try {
      std::size_t used = 0;
      id = std::stoll(s, &used);
      if (used != s.size()) id = 0;
    } catch (const std::exception&) {
      id = 0;
    }
  }
  link().userId = id;
  notifyLink();
}

// ---------------------------------------------------------------------------
// Tasks

void runForever(void (*body)(), void (*onFailure)(const char*)) {
  for (;;) {
    try {
      body();
    } catch (const std::exception& e) {
      onFailure(e.what());
    } catch (...) {
      onFailure("unknown failure");
    }
    sleepFor(50ms);
  }
}

void longLived(void (*body)(), void (*onFailure)(const char*)) {
  std::thread([body, onFailure] { runForever(body, onFailure); }).detach();
}

void logPanic(const char* what) { log::Error("panic: {}", what); }
void restartLink(const char* what) {
  log::Error("panic: {}", what);
  link().retryConnectFlag = true;
  link().step = Step::done;
  link().nextStep = Step::Init;
  notifyLink();
}

}  // namespace

void Init() {
  auto& l = link();
  l.userId = 0;
  setCommandState("init");
  eventbus::CommandBusSubscribe(eventbus::CardIssuerCommand, setOrGetCardInfoUnpack);
  eventbus::CommandBusSubscribe(eventbus::CardIssuerRecord, getCardRecordInfoUnpack);
  eventbus::NotificationBusSubscribe(eventbus::ViewAllExit, exit);
  eventbus::ConfigBusSubscribe(eventbus::InitCardConfig, userIdConfig);
}

void Run() {
  longLived(lowLayerSend, logPanic);
  longLived(lowLayerReceive, logPanic);
  longLived(innerEvent, logPanic);
  longLived(actionManger, restartLink);
}

Counters GetCounters() {
  const auto& c = link().counts;
  return {c.framesReceived.load(), c.framesSent.load(), c.crcErrors.load(),  c.noHeader.load(),
          c.overflows.load(),      c.readErrors.load(), c.writeErrors.load(), c.timeouts.load(),
          c.reconnects.load(),     c.forwardsDropped.load(), c.lateAnswersDropped.load()};
}

}  // namespace veltora::cardIssuer
