#include "app/cardIssuer/cardIssuer.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <exception>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/cardIssuer/frame.h"
#include "dataAccess/eventbus/eventbus.h"
#include "util/link/link.h"
#include "util/log/log.h"
#include "util/tool/task.h"
#include "util/tool/tool.h"

namespace veltora::cardIssuer {
namespace {

using namespace std::chrono_literals;
using link::PortPtr;
using Guard = std::lock_guard<std::mutex>;

// The issuer on the wire: 115200 baud, a read ends 4 ms after the last byte;
// reads of up to 1024 bytes with 20 ms between empty ones.
// `cardIssuerSendChan` has no room: a sender waits until the send task took
// its frame.
const link::Device kDevice{
    .baud = 115200, .timeouts = {4, 1, 1}, .sendRoom = 0, .readSize = kReceiveBuffer, .readIdle = 20ms};

std::optional<Bytes> probeAnswer(std::span<const std::uint8_t> bytes) {
  if (!LookForCardUartUnpack(bytes)) return std::nullopt;
  return Bytes(bytes.begin(), bytes.end());
}

// The heartbeat is the probe; its answer is read 40 ms after the write, at
// most 256 bytes.
const link::Probe& issuerProbe() {
  static const Bytes heart = HeartInfo();
  static const link::Probe probe{.frame = heart, .settle = 40ms, .readSize = 256, .answer = probeAnswer};
  return probe;
}
// Up to 10 passes over the CH340 ports, 100 ms between ports, 50 x 100 ms between passes.
const link::Sweeps kSweeps{.count = 10, .betweenPorts = 100ms, .betweenSweeps = 5000ms, .logMisses = true};

enum class Step { Init, LookForUart, GetVersion, GetKey, Heart, forward, done };

// A command waiting for the state machine to carry it in "forward".
struct Forward {
  Bytes frame;
  bool scramble = true;  // false: a record read, sent as it came
  bool taken = false;
  bool finished = false;
  std::uint8_t code() const { return frame.size() > 1 ? frame[1] : 0; }
  // The record index of a record read, as sent (2 bytes, big-endian).
  Bytes index() const { return frame.size() > 5 ? Bytes{frame[4], frame[5]} : Bytes{0, 0}; }
};

// What the exchange on the line waits for: the answer of the state that sent
// it, and for a forwarded command its code and the sequence byte it went
// under.
struct Ask {
  Step step = Step::done;
  std::uint8_t code = 0;
  std::uint8_t sequence = 0;
  bool scramble = true;
  Bytes index{};
};

struct Issuer {
  link::Line line{kDevice};
  link::PortList ports{line.wake()};
  // The result word of the exchange in progress (`commandState`): "GetHeartOK",
  // "GetKeyOK", "GetVersionOK" or "GetForwardOK".
  link::Exchange<Ask, std::string> answers{line.wake()};

  std::atomic<std::int64_t> userId{0};
  std::atomic<Step> step{Step::done};
  std::atomic<Step> nextStep{Step::Init};
  std::atomic<int> retryCnt{0};
  std::atomic<bool> uartConnectOK{false}, keyFlag{false}, versionFlag{false}, uartErrFlag{false};
  std::atomic<bool> keyReady{false};  // a key was agreed since the last Init: commands may go
  std::atomic<std::uint8_t> autoIncrement{0};
  std::atomic<int> cardStepOld{0};

  // Guarded by the wake's lock.
  std::string uartName;
  std::string version;
  Key CarKey{};
  std::shared_ptr<Forward> pending;
  SequenceRule sequences;

  std::mutex forwarding;  // `forwardIsDoing`: one forwarded command owns the link
  std::atomic<std::uint64_t> noHeader{0}, overflows{0}, forwardsDropped{0};
};

// Never destroyed: the tasks run until the process ends.
Issuer& issuer() {
  static Issuer* i = new Issuer;
  return *i;
}

link::Counts& counts() { return issuer().line.counts(); }
link::Wake& wake() { return issuer().line.wake(); }
std::mutex& stateLock() { return wake().lock(); }
// The tasks wait on the wake for what they serve; a change of the flags and
// states they look at pokes them.
void poke() { wake().Poke(); }

void sleepFor(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

// The wait for the answer of `ticket` (`waitCardIssuerOperateResult`, 1000 ms).
std::string waitCardIssuerOperateResult(link::Exchange<Ask, std::string>::Ticket ticket) {
  std::optional<std::string> r = issuer().answers.Wait(ticket, 1000ms, 1000ms);
  if (!r) {
    ++counts().timeouts;
    return "timeout";
  }
  return *r;
}

// The one-slot queue of the state machine: a state is queued only over the
// states in `over`, so nothing ever overwrites a queued "forward".
bool queueStep(Step s, std::initializer_list<Step> over) {
  for (Step from : over) {
    Step expected = from;
    if (issuer().nextStep.compare_exchange_strong(expected, s)) {
      poke();
      return true;
    }
  }
  return false;
}

void publishImportConfig(const std::string& portName) {
  nlohmann::ordered_json j;
  j["type"] = "cardUart";
  j["value"] = portName;
  eventbus::ConfigBusPublish(eventbus::InitImportConfig, j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void send(Bytes frame) { issuer().line.Send(std::move(frame)); }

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
  ++counts().lateAnswers;
  log::Info("发卡器应答不属于等待中的指令，丢弃：{}", what);
}

bool forwarded(const Ask& a) { return a.step == Step::forward && a.scramble; }

// A forward reply counts once, for the scrambled command on the line, with
// that command's code and sequence byte. Unscrambles `payload` in place.
std::optional<link::Exchange<Ask, std::string>::Ticket> takeForwardAnswer(Bytes& payload) {
  auto& i = issuer();
  const char* why = "无等待中的指令";
  bool switched = false;
  auto claim = i.answers.Claim([&](const Ask& a) {
    if (!forwarded(a)) return false;
    CardDecrypt(payload, i.CarKey);
    if (payload.size() < 3 || payload[1] != kIssuerAddress || payload[2] != a.code) {
      why = "指令码不符";
      return false;
    }
    const bool own = i.sequences.ownNumbering();
    SequenceRule::Verdict v = i.sequences.Check(a.sequence, payload[0]);
    switched = !own && i.sequences.ownNumbering();
    if (v == SequenceRule::Verdict::accept) return true;
    why = v == SequenceRule::Verdict::repeated ? "序号重复" : "序号不符";
    return false;
  });
  if (switched) log::Info("发卡器应答使用自己的序号，改为丢弃本次密钥协商后已收过的序号");
  if (!claim) dropAnswer(why);
  return claim;
}

void parse(Bytes& frame) {
  auto& i = issuer();
  switch (frame[1]) {
    case 0x3E: {
      if (frame[3] == 0) {
        i.autoIncrement = 0;
        i.keyFlag = true;
        poke();
      }
      const bool keyHeld = frame[3] != 0;
      i.answers.Offer([keyHeld](const Ask& a) -> std::optional<std::string> {
        if (a.step == Step::GetKey) return keyHeld ? std::optional<std::string>("GetKeyOK") : std::nullopt;
        if (a.step == Step::forward) return std::nullopt;  // a late heartbeat reply is no answer to a forwarded command
        return "GetHeartOK";
      });
      if (int state = frame[5]; state != i.cardStepOld.exchange(state)) reportCardState(frame[5]);
      break;
    }
    case 0x45: {
      // A record reply counts once, for the record read on the line, and
      // carries the index that read asked for.
      Bytes index;
      auto claim = i.answers.Claim([&index](const Ask& a) {
        if (a.step != Step::forward || a.scramble) return false;
        index = a.index;
        return true;
      });
      if (!claim) {
        dropAnswer("无等待中的记录读取");
        break;
      }
      Bytes payload = frame;
      payload.insert(payload.end(), index.begin(), index.end());
      eventbus::StreamBusPublish(eventbus::IssuerCardRecord, eventbus::MakeBuffer(std::move(payload)));
      i.answers.Settle(*claim, "GetForwardOK");
      break;
    }
    case 0x51: {
      Bytes payload(frame.begin() + 3, frame.end() - 2);
      auto claim = takeForwardAnswer(payload);
      if (!claim) break;
      eventbus::StreamBusPublish(eventbus::IssuerCardInfo, eventbus::MakeBuffer(std::move(payload)));
      i.answers.Settle(*claim, "GetForwardOK");
      break;
    }
    case 0x63: {
      std::string v = VersionText(frame);
      {
        Guard g(stateLock());
        i.version = std::move(v);
      }
      i.answers.Offer([](const Ask&) { return std::optional<std::string>("GetVersionOK"); });
      break;
    }
    case 0xD1:
      if (frame[2] == 0x3D) eventbus::NotificationBusPublish(eventbus::IssuerCardStatus, "UnplugCard");
      if (frame[2] == 0x3E) {
        log::Debug("发卡器回复远程充值重复");
        // The issuer's "already applied" event stands for the answer of a
        // recharge on the line: the link is free at once for the card
        // model's check, which looks at the card before it believes the issuer.
        auto claim = i.answers.Claim([](const Ask& a) { return forwarded(a) && a.code == 0x42; });
        eventbus::NotificationBusPublish(eventbus::IssuerCardStatus, "chargeRepeat");
        if (claim) i.answers.Settle(*claim, "GetForwardOK");
      }
      break;
    default:
      break;
  }
}

void handleRead(FrameReader& reader, std::span<const std::uint8_t> bytes) {
  auto& i = issuer();
  auto& c = counts();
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
      ++i.noHeader;
      log::Error("issuerUnpack 未获取到有效数据！");
      break;
    case FrameReader::Event::badCrc:
      ++c.crcErrors;
      log::Error("issuerUnpack crc数据校验错误！");
      break;
    case FrameReader::Event::overflow:
      ++i.overflows;
      break;
    case FrameReader::Event::tooShort:
      break;
  }
}

// The issuer's frames, out of what the reads bring.
class Frames : public link::Input {
 public:
  void Fresh() override { reader_.Reset(); }  // nothing held belongs to a new port
  void Take(std::span<const std::uint8_t> bytes) override { handleRead(reader_, bytes); }
  void Lost() override {
    {
      Guard g(stateLock());
      issuer().uartName.clear();
    }
    issuer().uartErrFlag = true;
    poke();
  }

 private:
  FrameReader reader_;
};

void lowLayerReceive() {
  Frames frames;
  issuer().line.RunReceiver(frames);
}

void lowLayerSend() { issuer().line.RunSender(); }

// ---------------------------------------------------------------------------
// Finding the issuer

// `LookForCardUart`: up to 10 passes over the CH340 ports.
void LookForCardUart() {
  auto& i = issuer();
  std::optional<link::Found> found = i.ports.Search(kDevice, issuerProbe(), kSweeps);
  if (!found) return;
  i.line.Hold(found->port);
  {
    Guard g(stateLock());
    i.uartName = found->port->name();
  }
  i.uartConnectOK = true;
  poke();
  sleepFor(500ms);
}

void refreshPortList() { issuer().ports.Refresh(kDevice, tool::GetCh340ComList); }

// ---------------------------------------------------------------------------
// State machine

// A failed attempt of "GetVersion", "GetKey" or "Heart": the fourth in a row
// starts the link again.
void failedAttempt(bool searchAgain) {
  auto& i = issuer();
  if (++i.retryCnt > 3) {
    i.retryCnt = 0;
    if (searchAgain) i.ports.Retry();
    i.step = Step::done;
    i.nextStep = Step::Init;
  }
}

void initState() {
  auto& i = issuer();
  PortPtr port = i.line.Forget();
  {
    Guard g(stateLock());
    i.uartName.clear();
    i.version.clear();
    i.sequences = SequenceRule{};  // another port may hold another issuer
  }
  i.line.Release(port);
  i.uartConnectOK = false;
  i.keyFlag = false;
  i.versionFlag = false;
  i.keyReady = false;
  i.retryCnt = 0;
  log::Info("初始化读卡器模型,寻找串口！");
  eventbus::ConfigBusPublish(eventbus::InitIssuerConfig, "");
  eventbus::NotificationBusPublish(eventbus::IssuerCardStatus, "issuerNotReady");
  i.ports.Restart();  // the count starts again, and the search with it
  i.step = Step::done;
  queueStep(Step::LookForUart, {Step::done});
}

void lookForUartState() {
  auto& i = issuer();
  if (i.userId.load() == 0) return;
  LookForCardUart();
  if (!i.uartConnectOK.load()) return;
  std::string name;
  {
    Guard g(stateLock());
    name = i.uartName;
  }
  eventbus::NotificationBusPublish(eventbus::IssuerCardStatus, "issuerReady");
  log::Info("发卡器连接成功，等待接收指令！");
  publishImportConfig(name);
  i.cardStepOld = 0;
  i.step = Step::done;
  i.versionFlag = true;
  poke();
}

void getVersionState() {
  auto& i = issuer();
  auto ticket = i.answers.Arm({Step::GetVersion});  // armed before the frame leaves
  send(GetVersion(i.userId.load()));
  std::string r = waitCardIssuerOperateResult(ticket);
  if (r == "GetVersionOK") {
    std::string v;
    {
      Guard g(stateLock());
      v = i.version;
    }
    log::Info("发卡器版本号获取成功{}！", v);
    eventbus::ConfigBusPublish(eventbus::InitIssuerConfig, v);
    i.keyFlag = true;
    i.retryCnt = 0;
    i.step = Step::done;
    poke();
    return;
  }
  log::Info("发卡器版本号读取失败{},重新获取!", r);
  failedAttempt(true);
}

void getKeyState() {
  auto& i = issuer();
  Key key;
  if (!DrawKey(key)) {
    log::Error("发卡器密钥生成失败！");
    failedAttempt(false);
    return;
  }
  {
    Guard g(stateLock());
    i.CarKey = key;
  }
  auto ticket = i.answers.Arm({Step::GetKey});
  send(GetKey(key));
  if (waitCardIssuerOperateResult(ticket) == "GetKeyOK") {
    log::Info("发卡器协商密钥成功！");
    {
      Guard g(stateLock());
      i.sequences.KeyExchanged();
    }
    i.keyReady = true;
    i.retryCnt = 0;
    i.step = Step::done;
    queueStep(Step::Heart, {Step::done});
    return;
  }
  failedAttempt(false);
}

void heartState() {
  auto& i = issuer();
  auto ticket = i.answers.Arm({Step::Heart});
  send(HeartInfo());
  if (waitCardIssuerOperateResult(ticket) == "GetHeartOK") {
    if (i.nextStep.load() == Step::done) {
      sleepFor(300ms);
      i.retryCnt = 0;
      i.step = Step::done;
      queueStep(Step::Heart, {Step::done});
    } else {
      i.retryCnt = 0;
      i.step = Step::done;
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
  auto& i = issuer();
  std::shared_ptr<Forward> f;
  Key key;
  {
    Guard g(stateLock());
    f = i.pending;
    if (f) f->taken = true;
    key = i.CarKey;
    wake().PokeLocked();
  }
  if (f) {
    Bytes frame = f->frame;
    std::uint8_t sequence = 0;
    if (f->scramble) {
      sequence = i.autoIncrement.fetch_add(1);
      frame = encipherFrame(sequence, f->frame, key);
    }
    auto ticket = i.answers.Arm({Step::forward, f->code(), sequence, f->scramble, f->index()});
    if (!frame.empty()) send(std::move(frame));
    const bool answered = waitCardIssuerOperateResult(ticket) == "GetForwardOK";
    {
      Guard g(stateLock());
      f->finished = true;
      if (i.pending == f) i.pending.reset();
      wake().PokeLocked();
    }
    if (!answered && !f->scramble) reportNoRecord(*f);
  }
  i.step = Step::done;
  queueStep(Step::Heart, {Step::done});
}

void actionTick() {
  auto& i = issuer();
  if (i.step.load() == Step::done) {
    Step next = i.nextStep.exchange(Step::done);
    if (next != Step::done) {
      i.step = next;
      poke();  // the event task looks at the state while the state runs
    }
  }
  switch (i.step.load()) {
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
  auto& i = issuer();
  const Step step = i.step.load();
  if (step == Step::done) return i.nextStep.load() != Step::done;
  if (step == Step::LookForUart) return i.userId.load() != 0 && (i.ports.due() || i.uartConnectOK.load());
  return true;
}

void actionManger() { link::Passes(wake(), 100ms, actionTick, tickDue); }

// Whether the once-a-second look has anything to look at.
bool eventDue() {
  auto& i = issuer();
  return (i.step.load() == Step::LookForUart && i.userId.load() != 0) || i.keyFlag.load() || i.versionFlag.load() ||
         i.uartErrFlag.load();
}

void eventPass() {
  auto& i = issuer();
  if (i.step.load() == Step::LookForUart && i.userId.load() != 0) refreshPortList();
  if (i.keyFlag.load() && i.step.load() == Step::done && queueStep(Step::GetKey, {Step::done, Step::Heart})) {
    i.keyFlag = false;
    i.retryCnt = 0;
    log::Info("PC下发协商密钥！");
  }
  if (i.versionFlag.load() && i.step.load() == Step::done && queueStep(Step::GetVersion, {Step::done, Step::Heart})) {
    i.versionFlag = false;
    i.retryCnt = 0;
    log::Info("获取发卡器版本：");
  }
  if (i.uartErrFlag.exchange(false)) {
    ++counts().reconnects;
    i.nextStep = Step::Init;
    i.step = Step::done;
    log::Error("发卡器串口接收数据错误次数超过3次,串口重连！");
    eventbus::NotificationBusPublish(eventbus::IssuerCardStatus, "NoCard");
    publishImportConfig("");
    eventbus::NotificationBusPublish(eventbus::CardViewResult, "UnplugCardReader");
    poke();
  }
}

void innerEvent() {
  for (;;) {
    wake().Until(eventDue);
    sleepFor(1s);
    eventPass();
  }
}

// ---------------------------------------------------------------------------
// Forwarding

// Hands `frame` to the state machine and waits until it was carried. A
// command that finds no working link within a second is dropped.
void forwardFrame(Bytes frame, bool scramble) {
  auto& i = issuer();
  Guard owner(i.forwarding);
  auto f = std::make_shared<Forward>(Forward{std::move(frame), scramble});
  {
    Guard g(stateLock());
    i.pending = f;
  }
  bool queued = false;
  for (int n = 0; n < 50 && !queued; ++n) {
    queued = i.keyReady.load() && queueStep(Step::forward, {Step::done, Step::Heart});
    if (!queued) sleepFor(20ms);
  }
  if (queued) {
    // Taken at the latest after the state in progress (1 s) and carried within 1 s more.
    if (wake().Until([&f] { return f->taken; }, 2500ms)) wake().Until([&f] { return f->finished; }, 1500ms);
  }
  bool dropped;
  {
    Guard g(stateLock());
    dropped = !f->taken;
    if (i.pending == f) i.pending.reset();
  }
  if (!dropped) return;
  ++i.forwardsDropped;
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
  PortPtr port = issuer().line.port();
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
  issuer().userId = id;
  poke();
}

// ---------------------------------------------------------------------------
// Tasks

void logPanic(const char* what) { log::Error("panic: {}", what); }
void restartLink(const char* what) {
  log::Error("panic: {}", what);
  auto& i = issuer();
  i.ports.Retry();
  i.step = Step::done;
  i.nextStep = Step::Init;
  poke();
}

using tool::LongLived;

}  // namespace

void Init() {
  issuer().userId = 0;
  issuer().answers.Close();
  eventbus::CommandBusSubscribe(eventbus::CardIssuerCommand, setOrGetCardInfoUnpack);
  eventbus::CommandBusSubscribe(eventbus::CardIssuerRecord, getCardRecordInfoUnpack);
  eventbus::NotificationBusSubscribe(eventbus::ViewAllExit, exit);
  eventbus::ConfigBusSubscribe(eventbus::InitCardConfig, userIdConfig);
}

void Run() {
  LongLived(lowLayerSend, logPanic);
  LongLived(lowLayerReceive, logPanic);
  LongLived(innerEvent, logPanic);
  LongLived(actionManger, restartLink);
}

Counters GetCounters() {
  auto& i = issuer();
  const auto& c = counts();
  return {c.framesReceived.load(), c.framesSent.load(),  c.crcErrors.load(),  i.noHeader.load(),
          i.overflows.load(),      c.readErrors.load(),  c.writeErrors.load(), c.timeouts.load(),
          c.reconnects.load(),     i.forwardsDropped.load(), c.lateAnswers.load()};
}

}  // namespace veltora::cardIssuer
