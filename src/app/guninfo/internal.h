// Declarations shared by the gun manager's sources; not for other packages.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/guninfo/guninfo.h"
#include "dataAccess/eventbus/eventbus.h"

namespace veltora::guninfo {

// ---- Request builders: each publishes one frame on "gun.box.command".
void readGunParameter(int gun, std::uint16_t address);
void readGunPreset(int gun);
void readGunDetail(int gun, std::uint32_t number);
void CConReadLiquidNew(int gun);
void CConReadCardInfo(int gun);
void CConSetPar(int gun, std::uint16_t address, std::uint32_t value);
void CConGunCol(int gun, const std::string& control);
void CConGunPreset(int gun, const std::string& presetType, std::uint32_t value);
void CConGunReset(int gun, std::uint16_t resetTime);
// `cardId`: the four id bytes of the gun's request, the first received as the highest.
void RecoverCardRequest(int gun, std::uint32_t cardId, std::uint8_t cardState, std::uint32_t amount,
                        std::uint32_t time, std::uint32_t oldBalance);
// Appends the CRC (low byte first) and publishes.
void publishFrame(eventbus::Bytes frame);

// ---- Frame analysis (one worker, arrival order).
void boxMessageUnpack(const eventbus::Buffer& frame);
void boxMessageAnalysis(const eventbus::Bytes& frame);
void AnalyzeBoard(const eventbus::Bytes& frame);
void GunModelUpdate(const eventbus::Bytes& frame);
void startFrameWorker();
void stopFrameWorker();
// The 64-byte transaction record (little-endian) into a transaction; `gun` fills DevNum.
GunDetailDefine decodeDetailRecord(const std::uint8_t* rec, int gun);
void countLateAnswer();

// Gun reports (0x25): price change, shift handover, card request, recharge applied.
void boardReport(const eventbus::Bytes& frame);
// Tank record of a 0x1E answer (bytes from offset 4 on), published on "box.liquid.info".
void AnalyzeLiquidInfoNew(const std::uint8_t* data, std::size_t size, int gun);
void countShortReport();
// The shift handover task.
void startReportWorker();
void stopReportWorker();
// "no", "remote_recharging", the row's status, or empty when the query failed.
std::string CheckSqlCardState(const std::string& cardId);
// The newest waiting remote recharge of a card, at the gun's precision.
struct RemoteChargeOffer {
  std::uint32_t amount = 0;  // card precision units
  int precision = 0;         // of the request; 1 read as 0
  std::uint32_t time = 0;    // creation of the row, Unix seconds
  std::int64_t logId = 0;    // 0 when no row waits
  bool inRange = true;       // false: the amount is below 0 or beyond 32 bits
};
RemoteChargeOffer getRemoteChargeMoneyAndPrecision(const std::string& cardId, std::uint8_t gunPrecision);
// Books the applied recharge (balances in thousandths) on the card and on its
// waiting log row `logId`, one pair.
bool setRemoteChargeState(const std::string& cardId, std::int64_t after, std::int64_t before, std::int64_t logId);
// Opens the next shift row of a gun and board in both files, under the storage lock.
bool handoverWork(int gun, const std::string& boardId);
// A decimal text in whole units of `decimals` places, exactly (further digits
// dropped); 0 when it is not a number, nothing when below 0 or beyond 32 bits.
std::optional<std::int64_t> UnitsOfDecimal(const std::string& text, int decimals);

// ---- Runtime.
void resetGun(int index);  // everything but `enable`, as at start
void readGunInfoCfg();
void innerEvent(int index);
void busManger(Rs485busDefine& bus);
void offline();
void gunModelReport();
std::string packGunInfoReport();
bool getGunModelReportFlag(const std::string& name);
void commonEventManage();
bool stopping();
// A decimal integer, the whole text (an optional sign first).
bool parseDecimal(const std::string& s, std::int64_t& out);
// Sleeps, returning early (false) when the tasks are being stopped.
bool pause(int ms);
// Something outside the gun clock's own passes changed (a frame, the box
// state, the gun list, an operation): the clock looks at once whether any
// pass has work, and starts ticking again when it had stopped.
void kickGuns();
std::int64_t steadyMs();

// ---- Executor.
void eachGunStateManger(int index);  // one pass
std::string waitGunControlResult(int timeoutMs, int index);
// Arms the gun's result slot, sends, and waits up to `timeoutMs`.
std::string sendAndWait(int index, ReplyKind kind, std::uint32_t key, const std::function<void()>& send,
                        int timeoutMs = 6000);
// Restart number of a board number: 1 up to 10000, else n - 9999.
std::uint32_t restartNumber(std::uint32_t n);
// A decimal text in thousandths, exactly (digits after the third decimal dropped);
// 0 when it does not parse.
std::int64_t decimalToThousandths(const std::string& text);
// The result {"data","type"} of the operation `op` as it was run (with its "seq" when it carried one).
void publishResult(const ParameterReceive& op, const std::string& type, const std::string& data = "");

// ---- Offline import records (64 bytes, then the read's 4-byte sequence number).
inline constexpr std::size_t kImportRecordSize = 64;
// A decoded record, or why it cannot be stored.
struct ImportDecoded {
  std::optional<GunDetailDefine> detail;
  std::string reason;
};
// The first layout, the gun number taken from the record's device id.
ImportDecoded decodeImportRecord(const std::uint8_t* rec);
// The Kx3 layout; a stop code above 14 gives no record.
ImportDecoded decodeKx3Record(const std::uint8_t* rec);
// Handlers of "import.gun.info" and "import.gun.infoKx3": each record is stored
// on a task of its own and confirmed on "info.import.control".
void importDetailUnpack(const eventbus::Buffer& buf);
void importDetailUnpackForKx3(const eventbus::Buffer& buf);

// ---- Storage (master first, then backup).
enum class Presence { absent, present, unknown };
std::string getMd5string(const GunDetailDefine& d);
Presence detailPresence(const GunDetailDefine& d, bool master);
// (generation, highest number) of a gun and board; nothing on a query error.
std::optional<std::pair<std::int64_t, std::int64_t>> getGunDetailCoverIndexFromSql(int gun, std::int64_t boardId);
// One transaction with its totals, under the storage lock: already in both,
// stored now (totals added), or not stored (read and offered again later).
enum class Stored { duplicate, stored, failed };
Stored storeTransaction(const GunDetailDefine& d);
// The "gun_cfg" rows' data texts; false on a query error.
bool readGunCfgRows(std::vector<std::string>& data);
// A decimal integer text (board id, register value, reset time); 0 when it
// does not parse.
std::int64_t decimalOrZero(const std::string& text);

}  // namespace veltora::guninfo
