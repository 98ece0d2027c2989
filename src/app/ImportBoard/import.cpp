// The offline import: the record counts of the probe answer, the read of one
// record after another, their hand-over to the gun manager and the clean of
// the board at the end.
#include <chrono>
#include <string>
#include <utility>

#include "app/ImportBoard/internal.h"
#include "dataAccess/language/language.h"
#include "util/log/log.h"
#include "util/tool/tool.h"

namespace veltora::ImportBoard {
namespace {

using namespace std::chrono_literals;

constexpr auto kReadWait = 6000ms;
constexpr auto kConfirmWait = 5000ms;
constexpr int kMaxFailures = 10;

// Result words of one read.
constexpr const char* kOneOk = "readOneDetailOK";
constexpr const char* kAllOk = "readAllDetailOK";
constexpr const char* kTimeout = "timeout";
constexpr const char* kStoreFailed = "storeFailed";

const char* typeName(ImportType t) {
  switch (t) {
    case ImportType::left: return "left";
    case ImportType::right: return "right";
    case ImportType::both: return "double";
    default: return "";
  }
}

bool onLeftGun(const Session& s) {
  return s.importType == ImportType::left || (s.importType == ImportType::both && !s.leftGunReadEndFlag);
}

std::uint8_t currentAddress(const Session& s) { return onLeftGun(s) ? s.leftReadAddrNum : s.rightReadAddrNum; }
std::uint8_t currentType(const Session& s) { return onLeftGun(s) ? s.leftGunType : s.rightGunType; }

// The import socket closed: stop, and start again at index 0 of the gun
// being read (a "double" import keeps the left gun done and counted).
void applyClose(Session& s) {
  s.websocketCloseFlag = false;
  s.importDoing = false;
  s.readId = 0;
  s.readCount = s.importType == ImportType::both && s.leftGunReadEndFlag ? s.leftMaxIndex : 0;
  s.lastRecord.clear();
}

std::string percentage(std::uint32_t part, std::uint32_t whole) {
  double p = whole == 0 ? 0 : static_cast<double>(part) / whole * 100;
  return tool::FormatLocalizedFloatNoGroup(p);
}

bool handled(const std::string& r) { return r == "stored" || r == "duplicate" || r == "rejected"; }

// The close flag ends the import before the next read.
bool stopIfClosed() {
  Guard g(stateLock());
  Session& s = board().session;
  if (!s.websocketCloseFlag) return false;
  applyClose(s);
  return true;
}

}  // namespace

void resetSession(Session& s) {
  const std::uint32_t seq = s.writeSeq;
  s = Session{};
  s.writeSeq = seq;
}

// A fresh probe starts the count afresh: records handled before it are read
// again rather than counted twice.
void ImportDataCheck(Session& s, const ProbeInfo& p) {
  s.leftGunType = p.leftType;
  s.rightGunType = p.rightType;
  s.readCountMax = 0;
  s.readId = 0;
  s.readCount = 0;
  s.leftGunReadEndFlag = false;
  s.lastRecord.clear();
  s.importType = ImportType::none;
  if (p.left) {
    s.importType = ImportType::left;
    s.leftReadAddrNum = p.leftAddress;
    s.leftMaxIndex = p.leftCount;
    s.readCountMax += p.leftCount;
    log::Debug("第1枪有{}数据需要导入", p.leftCount);
  }
  if (p.right) {
    s.importType = s.importType == ImportType::left ? ImportType::both : ImportType::right;
    s.rightReadAddrNum = p.rightAddress;
    s.rightMaxIndex = p.rightCount;
    s.readCountMax += p.rightCount;
    log::Debug("第2枪有{}数据需要导入", p.rightCount);
  }
}

void onImportCommand(Board& b) {
  if (b.step != Step::ready) return requestMode(b, WorkMode::import);
  // The board is connected: ask it again unless an import, an upgrade or a probe runs.
  if (b.workMode == WorkMode::import && !b.session.importDoing && b.nextCommandType == Cmd::done &&
      b.commandType != Cmd::Probe)
    b.nextCommandType = Cmd::Probe;
  else
    b.replyViewDataLengthFlag = true;
}

void onImportBegin(Board& b) {
  Session& s = b.session;
  // A socket opened again before the stop took effect: the import goes on.
  if (s.importDoing && s.websocketCloseFlag) {
    s.websocketCloseFlag = false;
    return;
  }
  if (b.step != Step::ready || b.workMode != WorkMode::import || s.readCountMax == 0 || s.importDoing) return;
  s.websocketCloseFlag = false;
  s.lastRecord.clear();
  b.nextCommandType = Cmd::ReadInfo;
  s.importDoing = true;
}

bool endImportOnLoss(Session& s) {
  if (!s.importDoing) return false;
  s.importDoing = false;
  s.readId = s.readCount = 0;
  s.leftGunType = s.rightGunType = 0;
  s.leftMaxIndex = s.rightMaxIndex = 0;
  return true;
}

void publishImportFailure() {
  publishStream(eventbus::ImportViewState,
                {{"code", "1001"},
                 {"data", {{"percentage", "0.00"}}},
                 {"msg", language::GetMultiLanguage("ImportFailed")}});
}

// The gun manager's confirmation of one record; only the record waited for counts.
void unpackResult(const std::string& payload) {
  auto j = decodeObject(payload);
  if (!j) return;
  auto seq = j->find("seq");
  if (seq == j->end() || !seq->is_number_unsigned()) return;
  std::string result = textOf(*j, "result");
  if (result.empty()) result = "stored";
  const std::uint64_t got = seq->get<std::uint64_t>();
  board().confirms.Offer([got, &result](const ConfirmAsk& a) -> std::optional<std::string> {
    if (got != a.seq) return std::nullopt;
    return std::move(result);
  });
}

// One read answer: hand the record to the gun manager and wait for it to be
// handled; only then does the import move on.
void onReadAnswer(const Bytes& f) {
  auto& b = board();
  Bytes rec(f.begin() + kRecordOffset, f.begin() + kRecordOffset + kRecordSize);
  std::uint32_t seq = 0;
  std::uint8_t type = 0;
  // The read waiting takes it, unless it is the record handled last once
  // more or no probe gave the import its guns.
  auto claim = b.reads.Claim([&b, &rec, &seq, &type](const ReadAsk&) {
    Session& s = b.session;
    if ((!s.lastRecord.empty() && rec == s.lastRecord) || s.importType == ImportType::none) return false;
    seq = ++s.writeSeq;
    type = currentType(s);
    return true;
  });
  if (!claim) {
    ++b.line.counts().lateAnswers;
    log::Info("导数据小板回复不是所读的数据，丢弃");
    return;
  }
  auto confirm = b.confirms.Arm({seq});  // armed before the record goes out
  Bytes payload = rec;
  for (int s = 0; s < 32; s += 8) payload.push_back(static_cast<std::uint8_t>(seq >> s));
  const bool kx3 = type == 'd' || type == 'e';
  eventbus::StreamBusPublish(kx3 ? eventbus::ImportGunInfoKx3 : eventbus::ImportGunInfo,
                             eventbus::MakeBuffer(std::move(payload)));
  const std::string r = b.confirms.Wait(confirm, kConfirmWait).value_or(kTimeout);
  std::string word;
  {
    Guard g(stateLock());
    Session& s = b.session;
    if (!handled(r)) {
      word = r == "failed" ? kStoreFailed : kTimeout;
    } else {
      s.lastRecord = std::move(rec);
      ++s.readId;
      ++s.readCount;
      if (s.readCount >= s.readCountMax) {
        word = kAllOk;
      } else {
        if (s.importType == ImportType::both && !s.leftGunReadEndFlag && s.readId >= s.leftMaxIndex) {
          s.leftGunReadEndFlag = true;
          s.readId = 0;
        }
        word = kOneOk;
      }
    }
  }
  b.reads.Settle(*claim, std::move(word));
}

void onProbeAnswer(const Bytes& f) {
  auto& b = board();
  b.probes.Offer([&b, &f](const ProbeAsk&) {
    ImportDataCheck(b.session, DecodeProbeAnswer(f));
    b.replyViewDataLengthFlag = true;
    return std::optional<bool>(true);
  });
}

void readInfo() {
  auto& b = board();
  if (stopIfClosed()) return;
  Bytes request;
  {
    Guard g(stateLock());
    request = ImportReadInfo(currentAddress(b.session), static_cast<std::uint16_t>(b.session.readId & 0xFFFF));
  }
  auto ticket = b.reads.Arm({});  // armed before the request leaves
  send(std::move(request));
  // The answer's record is being stored meanwhile at most for the receiver's
  // own wait; an answer after the wait is dropped.
  const std::string result = b.reads.Wait(ticket, kReadWait, kConfirmWait + 1s).value_or(kTimeout);
  const bool ok = result == kOneOk || result == kAllOk;
  bool failed = false;
  std::string progress;
  {
    Guard g(stateLock());
    Session& s = b.session;
    if (ok) {
      s.commandRetryCnt = 0;
      b.nextCommandType = result == kAllOk ? Cmd::CleanData : Cmd::ReadInfo;
      progress = percentage(s.readCount, s.readCountMax);
    } else {
      ++b.line.counts().timeouts;
      if (++s.commandRetryCnt >= kMaxFailures) {
        s.commandRetryCnt = 0;
        log::Info("读导数据小板:{}10次，不再获取!", result);
        b.nextCommandType = Cmd::done;
        s.importDoing = false;
        failed = true;
      } else {
        log::Debug("读导数据小板:{},重新读取!", result);
        b.nextCommandType = Cmd::ReadInfo;  // the same index again
      }
    }
    if (s.websocketCloseFlag) {
      applyClose(s);
      b.nextCommandType = Cmd::done;
    }
  }
  if (failed) publishImportFailure();
  if (ok) publishStream(eventbus::ImportViewState, success({{"percentage", progress}}));
}

void cleanData() {
  auto& b = board();
  Bytes request;
  {
    Guard g(stateLock());
    b.session.importDoing = false;
    request = CleanData(typeName(b.session.importType));
  }
  send(std::move(request));
  sleepFor(500ms);
  Guard g(stateLock());
  Session& s = b.session;
  s.leftGunReadEndFlag = false;
  s.readCountMax = s.readId = s.readCount = 0;
  s.leftGunType = s.rightGunType = 0;
  s.leftMaxIndex = s.rightMaxIndex = 0;
  s.lastRecord.clear();
}

// A fresh import probe on the open port; a board that does not answer is
// searched for again.
void probeAgain() {
  auto& b = board();
  auto ticket = b.probes.Arm({});
  send(Bytes(kImportProbe.begin(), kImportProbe.end()));
  if (b.probes.Wait(ticket, 500ms)) return;
  Guard g(stateLock());
  log::Info("导数据小板无应答，重新寻找串口");
  b.pendingMode = WorkMode::import;
  b.step = Step::Init;
}

}  // namespace veltora::ImportBoard
