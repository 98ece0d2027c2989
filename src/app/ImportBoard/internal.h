// Shared by the board link's sources (link.cpp: the port, the tasks and the
// state machine; import.cpp: the import session; upgrade.cpp: the board
// upgrade); not for other packages.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/ImportBoard/frame.h"
#include "dataAccess/eventbus/eventbus.h"
#include "util/link/link.h"

namespace veltora::ImportBoard {

using Clock = std::chrono::steady_clock;
using Image = std::shared_ptr<const Bytes>;
using Guard = std::lock_guard<std::mutex>;

enum class Step { Init, wait, LookForUart, ready };
enum class Cmd { done, UpRequest, SendUpData, ReadInfo, CleanData, Probe };
enum class WorkMode { none, import, exportUpdate };
enum class ImportType { none, left, right, both };

// The import in progress.
struct Session {
  ImportType importType = ImportType::none;
  std::uint8_t leftReadAddrNum = 0, rightReadAddrNum = 0, leftGunType = 0, rightGunType = 0;
  std::uint32_t leftMaxIndex = 0, rightMaxIndex = 0;
  bool leftGunReadEndFlag = false;
  std::uint32_t readId = 0, readCount = 0, readCountMax = 0;
  bool importDoing = false, websocketCloseFlag = false;
  int commandRetryCnt = 0;
  Bytes lastRecord;  // the record handled last: the same bytes again are a late answer
  std::uint32_t writeSeq = 0;  // number of the last record handed to the gun manager; never reset
};

// The firmware upgrade in progress.
struct Upgrade {
  bool waitDone = false;  // `updateSte`: false "waitBegin", true "waitDone"
  Image updateData;
  std::uint32_t updateDataLen = 0;
  ImageChecks checks;
  std::uint32_t upgradesSendAdd = 0;
  std::uint16_t upgradesSendLen = 0;
  bool updateCheck = false;
  bool needReportUpdateCheckState = false;
  bool upgradeRunning = false;  // the request went out, the check is not in
  Clock::time_point upgradeSeen;
};

// What the waits of the link ask for: a read (its answer is known by its
// record), the gun manager's confirmation of record `seq`, a fresh probe.
struct ReadAsk {};
struct ConfirmAsk {
  std::uint32_t seq = 0;
};
struct ProbeAsk {};

extern const link::Device kDevice;

// The link state. Every field but the line and the exchanges is guarded by
// the wake's lock (stateLock()), which is never held while publishing,
// waiting on the port, sleeping or doing serial I/O.
struct Board {
  link::Line line{kDevice};
  link::Exchange<ReadAsk, std::string> reads{line.wake()};          // the result word of a read
  link::Exchange<ConfirmAsk, std::string> confirms{line.wake()};    // the gun manager's result
  link::Exchange<ProbeAsk, bool> probes{line.wake()};

  Step step = Step::wait;
  WorkMode workMode = WorkMode::none;
  WorkMode pendingMode = WorkMode::none;  // the search that follows an Init pass
  std::string ccUartName, cardUartName;
  bool uartErrFlag = false;
  Cmd commandType = Cmd::done, nextCommandType = Cmd::done;
  bool replyViewDataLengthFlag = false;
  Session session;
  Upgrade upgrade;
};

// Never destroyed: the tasks run until the process ends.
Board& board();
std::mutex& stateLock();
// The tasks wait on the wake while they have nothing to do; the threads that
// change what they look at poke it after each change.
void wakeTasks();
void send(Bytes frame);
void sleepFor(std::chrono::milliseconds d);

// ---- link.cpp
std::optional<nlohmann::json> decodeObject(const std::string& payload);
std::string textOf(const nlohmann::json& j, const char* key);
void publishStream(eventbus::StreamTopic topic, const nlohmann::json& j);
nlohmann::json success(nlohmann::json data);
// A command that comes while the link resets is kept for the search after it
// (under the lock).
void requestMode(Board& b, WorkMode mode);

// ---- import.cpp (the functions taking a Board run under the lock)
void resetSession(Session& s);
// `ImportDataCheck`: the counts of a probe answer.
void ImportDataCheck(Session& s, const ProbeInfo& p);
void onImportCommand(Board& b);
void onImportBegin(Board& b);
// A lost port ends a running import; true when one ran (it is reported failed).
bool endImportOnLoss(Session& s);
void publishImportFailure();
void onReadAnswer(const Bytes& frame);
void onProbeAnswer(const Bytes& frame);
void readInfo();
void cleanData();
void probeAgain();
// Handler of "info.import.control".
void unpackResult(const std::string& payload);

// ---- upgrade.cpp
void resetUpgrade(Upgrade& u);
void onExportUpdate(Board& b, std::uint32_t length);
void onUpgradeFrame(const Bytes& frame);
void onBlockRequest(const Bytes& frame);
void upRequest();
void sendUpData();
// The check report, also for a board that went silent in the middle.
void reportCheck();
// Handler of "view.import.update".
void viewUpdateControl(const eventbus::Buffer& image);

}  // namespace veltora::ImportBoard
