// Command executor of each gun: the request chosen by the scheduler, sent and
// waited for; transaction synchronisation and the catch-up reads.
#include <nlohmann/json.hpp>

#include <charconv>
#include <chrono>
#include <climits>
#include <optional>

#include "app/guninfo/internal.h"
#include "util/log/log.h"
#include "util/tool/tool.h"

namespace veltora::guninfo {
namespace {

// The API side stops waiting for an operation 6 s after arming its wait; an
// operation not sent within 5 s is dropped, so that its frame (which still
// passes the box link's paced queue) never reaches the wire after the API has
// answered the time-out.
constexpr std::int64_t kOperationTimeoutMs = 5000;

// Addresses were checked when the operation was accepted.
std::uint16_t registerAddress(const ParameterReceive& p) { return tool::ParseRegisterAddress(p.ParAdd).value_or(0); }

int gunNumber(int index) { return index + 1; }

// A request the scheduler granted but that is not sent gives its place back.
void giveBackPlace(int index) { queueDecByGunNum(gunInfo[index].busName.load()); }

// The operation to run, taken once: one accepted while it runs replaces the
// body but not what this run sends or the number its result carries. Nothing
// when it came too late to run (its place is given back).
std::optional<ParameterReceive> takeOperation(int index, Operation op) {
  ParameterReceive p = operationBody(index, op).load();
  if (steadyMs() - p.acceptedMs <= kOperationTimeoutMs) return p;
  log::Info("枪{}的操作已超时，不再执行", gunNumber(index));
  giveBackPlace(index);
  return std::nullopt;
}

std::uint32_t clockValue(const std::string& text) {
  auto t = tool::ParseUTCStrTime(text);
  // A text that is not a date-time sets the clock to now rather than to 1970.
  if (!t) return tool::GetLocalTimeToMcuTimestamp();
  return static_cast<std::uint32_t>(t->time_since_epoch().count());
}

void gunControl(int index) {
  const auto p = takeOperation(index, Operation::control);
  if (!p) return;
  const int gun = gunNumber(index);
  if (sendAndWait(index, ReplyKind::write, 0, [gun, &p] { CConGunCol(gun, p->State); }) == "gunWriteOK") {
    log::Info("枪{}控制指令下发成功", gun);
    publishResult(*p, "gunControlDone");
  }
}

void preset(int index) {
  const auto p = takeOperation(index, Operation::preset);
  if (!p) return;
  const int gun = gunNumber(index);
  const auto value = static_cast<std::uint32_t>(decimalToThousandths(p->PresetData));
  log::Info("枪{}执行预置值", gun);
  auto send = [gun, &p, value] { CConGunPreset(gun, p->PresetType, value); };
  if (sendAndWait(index, ReplyKind::write, 0, send) == "gunWriteOK") {
    log::Info("枪{}预置指令下发成功", gun);
    publishResult(*p, "presetOk");
  }
}

void setParameter(int index) {
  const auto p = takeOperation(index, Operation::setParameter);
  if (!p) return;
  const int gun = gunNumber(index);
  InfoDefine& g = gunInfo[index];
  if (g.state.load() != 1) {
    giveBackPlace(index);
    publishResult(*p, "setParameterStateErr");
    return;
  }
  const std::uint16_t address = registerAddress(*p);
  std::uint32_t value = 0;
  if (address == 8)
    value = static_cast<std::uint32_t>(decimalToThousandths(p->ParNum));
  else if (address == 150)
    value = clockValue(p->ParNum);
  else
    value = static_cast<std::uint32_t>(decimalOrZero(p->ParNum));
  const std::string res =
      sendAndWait(index, ReplyKind::write, 0, [gun, address, value] { CConSetPar(gun, address, value); });
  if (res == "gunWriteOK") {
    if (address == 8) g.NeedGetNewPriceFlag = true;
    log::Info("枪{}设置参数完成", gun);
    publishResult(*p, "setParameterOk");
  } else if (res == "writeStateErr") {
    publishResult(*p, "setParameterStateErr");
  }
}

void readParameter(int index) {
  const auto p = takeOperation(index, Operation::readParameter);
  if (!p) return;
  const int gun = gunNumber(index);
  const std::uint16_t address = registerAddress(*p);
  log::Info("枪{}执行读取参数", gun);
  const std::string res = sendAndWait(index, ReplyKind::read, address, [gun, address] { readGunParameter(gun, address); });
  if (res == "readParameterOk" || res == "readTimeOK" || res == "readPriceOK" || res == "readPresetOK") {
    const std::string value = paraResult[index].load();
    log::Info("枪{}获取参数成功,参数值：{}", gun, value);
    publishResult(*p, "readParameterOk", value);
  }
}

void gunReset(int index) {
  const auto p = takeOperation(index, Operation::reset);
  if (!p) return;
  const int gun = gunNumber(index);
  if (gunInfo[index].state.load() != 1) {
    giveBackPlace(index);
    publishResult(*p, "resetStateErr");
    return;
  }
  const auto t = static_cast<std::uint16_t>(decimalOrZero(p->ResetTime));
  if (sendAndWait(index, ReplyKind::write, 0, [gun, t] { CConGunReset(gun, t); }) == "gunWriteOK") {
    log::Info("枪{}复位指令下发成功", gun);
    publishResult(*p, "resetOk");
  }
}

void getPrice(int index) {
  const int gun = gunNumber(index);
  InfoDefine& g = gunInfo[index];
  const std::string res = sendAndWait(index, ReplyKind::read, 8, [gun] { readGunParameter(gun, 8); });
  if (res == "readPriceOK") {
    log::Info("枪{}获取到单价为{:.3f}元", gun, g.Price.load());
    g.isGetPriceOK = true;
  } else {
    log::Info("枪{}获取单价失败:{}!", gun, res);
  }
  g.initGetPrice = 0;
  g.commandRetryCnt = 0;
}

void asyncTime(int index) {
  const int gun = gunNumber(index);
  const std::uint32_t now = tool::GetLocalTimeToMcuTimestamp();
  if (sendAndWait(index, ReplyKind::write, 0, [gun, now] { CConSetPar(gun, 150, now); }) == "gunWriteOK")
    log::Info("枪{}校时完成", gun);
}

void readPreset(int index) {
  const int gun = gunNumber(index);
  InfoDefine& g = gunInfo[index];
  const std::string res = sendAndWait(index, ReplyKind::read, 164, [gun] { readGunPreset(gun); });
  if (res == "readPresetOK") {
    log::Info("枪{}获取到预置值", gun);
    g.commandRetryCnt = 0;
    return;
  }
  if (++g.commandRetryCnt < 3) {
    g.NeedGetNewPresetFlag = true;
    log::Info("枪{}获取预置值:{},重新获取!", gun, res);
  } else {
    g.commandRetryCnt = 0;
    log::Info("枪{}获取预置值:{}三次，不再获取!", gun, res);
  }
}

void cardRequest(int index) {
  InfoDefine& g = gunInfo[index];
  RecoverCardRequest(gunNumber(index), g.cardRequestBackId.load(), g.cardRequestState.load(),
                     g.remoteRechargeMoney.load(), g.remoteRechargeTime.load(),
                     static_cast<std::uint32_t>(g.remoteRechargeBeforeMoney.load() * 1000));
  g.cardRequestBackId = 0;
  g.cardRequestState = 0;
  g.remoteRechargeBeforeMoney = 0;
  g.remoteRechargeTime = 0;
  pause(200);
}

void getCardInfo(int index) {
  const int gun = gunNumber(index);
  const std::string res = sendAndWait(index, ReplyKind::card, 0, [gun] { CConReadCardInfo(gun); });
  if (res == "ReadCardInfoOK")
    log::Info("枪{}获取到卡信息成功", gun);
  else
    log::Info("枪{}获取卡信息失败:{}!", gun, res);
}

void readLiquid(int index) {
  const int gun = gunNumber(index);
  const std::string res = sendAndWait(index, ReplyKind::liquid, 0, [gun] { CConReadLiquidNew(gun); });
  if (res == "ReadLiquidNewOK")
    log::Info("枪{}液位温度读取完成", gun);
  else
    log::Info("枪{}液位读取失败:{}!", gun, res);
}

// ---- Transaction synchronisation.
void newGeneration(int index) {
  InfoDefine& g = gunInfo[index];
  gunDetailCoverCount[index] = gunDetailCoverCount[index].load() + 1;
  g.currentIndex = restartNumber(g.detailIndex.load());
}

// The second stage: the newest stored transaction read back from the board.
bool secondStage(int index, const GunDetailDefine& d) {
  InfoDefine& g = gunInfo[index];
  const int gun = gunNumber(index);
  const Presence p = detailPresence(d, true);
  if (p == Presence::unknown) return false;
  if (p == Presence::absent) {
    newGeneration(index);
    log::Info("枪{}数据库索引小于主板索引，二次同步数据库的最后一条数据主板不存在，同步失败!", gun);
  } else {
    const std::uint32_t next = static_cast<std::uint32_t>(g.detailMaxCoverDetailIndex.load() + 1);
    const std::uint32_t board = g.detailIndex.load();
    // Beyond the catch-up's reach: go on from the restart number in the same
    // generation instead of being taken offline after every synchronisation.
    g.currentIndex = board > next && board - next > 10000 ? restartNumber(board) : next;
    log::Info("枪{}数据库最后一条数据和主板一致，二次同步完成!", gun);
  }
  g.isDetailSyncOk = true;
  g.NeedSynchronousDetailAgain = false;
  return true;
}

bool firstStage(int index, const GunDetailDefine& d) {
  InfoDefine& g = gunInfo[index];
  const int gun = gunNumber(index);
  auto cover = getGunDetailCoverIndexFromSql(gun, decimalOrZero(d.BoardID));
  if (!cover) return false;
  const auto [G, M] = *cover;
  const std::uint32_t board = g.detailIndex.load();
  const auto m = static_cast<std::uint32_t>(M);
  if (m == board) {
    const Presence p = detailPresence(d, true);
    if (p == Presence::unknown) return false;
    g.isGetLastDetailOK = true;
    g.detailMaxCoverDetailIndex = M;
    gunDetailCoverCount[index] = static_cast<int>(G);
    g.isDetailSyncOk = true;
    if (p == Presence::present) {
      g.currentIndex = board + 1;
      log::Info("枪{}最后一条数据和平台一致，同步完成!", gun);
    } else {
      newGeneration(index);
      log::Info("枪{}数据库索引和主板索引一致，但是最后一条数据和主板不一致，同步完成!", gun);
    }
    return true;
  }
  g.isGetLastDetailOK = true;
  g.detailMaxCoverDetailIndex = M;
  gunDetailCoverCount[index] = static_cast<int>(G);
  if (m != 0 && m < board) {
    log::Info("枪{}最后明细号大于数据库明细号，需要二次同步!", gun);
    g.initGetSqlLastDetail = true;
    g.NeedSynchronousDetailAgain = true;
    g.syncDetailIndex = m;
  } else {
    newGeneration(index);
    g.isDetailSyncOk = true;
    log::Info("枪{}数据库索引大于主板索引同步失败,重新存储!", gun);
  }
  return true;
}

void syncFailed(int index, const std::string& res) {
  InfoDefine& g = gunInfo[index];
  const int gun = gunNumber(index);
  if (++g.commandRetryCnt < 3) {
    if (g.NeedSynchronousDetailAgain.load()) g.initGetSqlLastDetail = true;
    log::Info("枪{}同步明细失败:{},重新同步!", gun, res);
    return;
  }
  g.commandRetryCnt = 0;
  g.NeedSynchronousDetailAgain = false;
  g.initGetSqlLastDetail = false;
  g.isDetailSyncOk = true;
  g.isGetLastDetailOK = true;
  gunDetailCoverCount[index] = kGenerationPending;
  g.currentIndex = restartNumber(g.detailIndex.load());
  log::Info("枪{}同步明细:{}三次失败，从第一条开始获取!", gun, res);
}

void syncDetail(int index) {
  InfoDefine& g = gunInfo[index];
  const int gun = gunNumber(index);
  g.detailIndex = g.haveDetailIndex.load();
  const std::uint32_t n = g.syncDetailIndex.load();
  std::string res = sendAndWait(index, ReplyKind::detail, n, [gun, n] { readGunDetail(gun, n); });
  if (res == "readDetailOK") {
    log::Info("枪{}尝试同步数据，获取并解析到第{}笔（最后一笔）明细", gun, n);
    const GunDetailDefine d = g.commandState.detail();
    const bool ok = g.NeedSynchronousDetailAgain.load() ? secondStage(index, d) : firstStage(index, d);
    if (ok)
      g.commandRetryCnt = 0;
    else
      res = "databaseErr";
  }
  if (res != "readDetailOK") syncFailed(index, res);
  g.initGetLastDetail = 0;
}

void readDetail(int index) {
  InfoDefine& g = gunInfo[index];
  const int gun = gunNumber(index);
  std::uint32_t n = g.currentIndex.load();
  if (n == 0) n = 1;
  log::Info("枪{}获取开始读取第{}笔明细", gun, n);
  const std::string res = sendAndWait(index, ReplyKind::detail, n, [gun, n] { readGunDetail(gun, n); });
  if (res == "readDetailOK") {
    const GunDetailDefine d = g.commandState.detail();
    log::Info("枪{}获取并解析到第{}笔明细完成", gun, n);
    const Stored s = storeTransaction(d);
    if (s != Stored::failed) g.currentIndex = n + 1;
    if (s == Stored::stored) g.NeedReportDetailUpdate = true;
  } else {
    log::Info("枪{}获取明细失败:{}!", gun, res);
  }
  g.currentIndexLock = false;
}

}  // namespace

std::uint32_t restartNumber(std::uint32_t n) { return n <= 10000 ? 1 : n - 9999; }

std::int64_t decimalToThousandths(const std::string& s) {
  // A price or preset the gun cannot take as a number counts as 0.
  return tool::ParseThousandths(s, tool::Round::down).value_or(0);
}

void publishResult(const ParameterReceive& op, const std::string& type, const std::string& data) {
  nlohmann::json r = {{"data", data}, {"type", type}};
  if (!op.Seq.empty()) r["seq"] = nlohmann::json::parse(op.Seq, nullptr, false);
  eventbus::UserActionBusPublish(eventbus::GunViewResult, r.dump());
}

std::string sendAndWait(int index, ReplyKind kind, std::uint32_t key, const std::function<void()>& send,
                        int timeoutMs) {
  // Armed first: an answer that comes at once is not overwritten.
  gunInfo[index].commandState.arm(kind, key);
  send();
  const std::string res = waitGunControlResult(timeoutMs, index);
  if (res == "timeout") gunInfo[index].commandState.disarm();
  return res;
}

std::string waitGunControlResult(int timeoutMs, int index) {
  // A wall-clock deadline: on a loaded machine counted pauses would stretch
  // the wait past the point where a late answer must count as late.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 20));
  const std::string w = gunInfo[index].commandState.waitWord(deadline, stopping);
  return w == "waitResult" ? "timeout" : w;
}

void eachGunStateManger(int index) {
  const std::string cmd = gunInfo[index].commandType.load();
  if (cmd == "done") return;
  if (cmd == "GunCol") gunControl(index);
  else if (cmd == "Preset") preset(index);
  else if (cmd == "SetPar") setParameter(index);
  else if (cmd == "ReadPar") readParameter(index);
  else if (cmd == "GunReset") gunReset(index);
  else if (cmd == "getPrice") getPrice(index);
  else if (cmd == "asyncTIme") asyncTime(index);
  else if (cmd == "ReadDetail") readDetail(index);
  else if (cmd == "ReadPreset") readPreset(index);
  else if (cmd == "syncDetail") syncDetail(index);
  else if (cmd == "CardRequest") cardRequest(index);
  else if (cmd == "GetCardInfo") getCardInfo(index);
  else if (cmd == "ReadLiquidNew") readLiquid(index);
  // Only the executor hands the slot back, and only the request it ran: a reset
  // while it ran may already have let a new one in.
  gunInfo[index].commandType.compareExchange(cmd, "done");
}

}  // namespace veltora::guninfo
