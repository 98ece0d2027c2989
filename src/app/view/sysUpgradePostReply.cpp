// POST "/webapi/v1/sys_upgrade/:id": the version list, the update check and
// the start of the upgrade; the device versions the links announce and the
// "sys_upgrade" socket's progress messages. The check and the upgrade task
// are the upgrade package's.
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/view/api.h"
#include "app/view/envelope.h"
#include "app/view/hub.h"
#include "app/view/route.h"
#include "app/view/upgrade/upgrade.h"
#include "app/view/user.h"
#include "dataAccess/eventbus/eventbus.h"
#include "dataAccess/language/language.h"
#include "util/busyWait/busyWait.h"
#include "util/log/log.h"
#include "util/tool/number.h"

namespace veltora::view {
namespace {

// Config-bus callbacks write the two version texts and request handlers read them, so every access
// takes this lock; the getters return copies taken while it is held.
std::mutex versionLock;  // guards the two versions below
std::string gBoxVersion;
std::string gCardVersion;

// Lets only one message at a time be packed and sent on "sys_upgrade": progress from the upgrade
// task and its failure message.
busyWait::SpinLock sysUpgradeMutex;  // held while a message goes to "sys_upgrade"

void getBoxVersion(const std::string& version) {
  std::lock_guard<std::mutex> g(versionLock);
  gBoxVersion = version;
}

void getCardIssuerVersion(const std::string& version) {
  std::lock_guard<std::mutex> g(versionLock);
  gCardVersion = version;
}

std::string conBoxVersion() {
  std::lock_guard<std::mutex> g(versionLock);
  return gBoxVersion;
}

std::string cardVersion() {
  std::lock_guard<std::mutex> g(versionLock);
  return gCardVersion;
}

// ---- "sys_upgrade" messages

void sendUpgradeMessage(const char* code, const char* msg, const std::string& percentage) {
  // The percentage is sent as text; a failure message carries "0.00".
  nlohmann::json m = {{"code", code}, {"data", {{"percentage", percentage}}}, {"msg", msg}};
  std::lock_guard<busyWait::SpinLock> g(sysUpgradeMutex);
  (void)webSocketPackAndSend(m, SocketName::sysUpgrade);
}

void ReportUpgradeProgress(double percentage) {
  sendUpgradeMessage("1000", "SUCCESS", tool::FormatLocalizedFloatNoGroup(percentage));
}

void ReportUpgradeErr() { sendUpgradeMessage("1001", "UpgradeFailed", "0.00"); }

// The front end closing "sys_upgrade" gives the running download up.
bool takeUpgradeAbort() { return upgradeForceExit.exchange(false); }

[[noreturn]] void shutdown() { exit(); }

upgrade::Hooks upgradeHooks() {
  // The hooks are given positionally, so this order must match the order of upgrade::Hooks'
  // members.
  return {ReportUpgradeProgress, ReportUpgradeErr, takeUpgradeAbort, logInUserId, shutdown};
}

// ---- the operations

struct SysUpgradeReceive {
  std::string InterfaceVersion;  // the front end's own version
  std::string DataType;          // "software" asks about the service

  // Both fields are read as text from the request body.
  void Bind(Binder& b) {
    b.Text("version", InterfaceVersion);
    b.Text("type", DataType);
  }
};

nlohmann::json versionListJson(const std::vector<VersionEntry>& entries) {
  nlohmann::json list = nlohmann::json::array();
  // Each entry's name is a message key and goes through language::GetMultiLanguage; the other
  // fields are sent as they are.
  for (const VersionEntry& e : entries)
    list.push_back({{"card_user_id", e.cardUserId},
                    {"name", language::GetMultiLanguage(e.name)},
                    {"type", e.type},
                    {"update", e.update},
                    {"version", e.version}});
  return list;
}

void GetVersion(Context& c, const SysUpgradeReceive&) {
  ResultApiReply(c, kCodeSuccess, "SUCCESS", versionListJson(VersionEntries(cardUserId, conBoxVersion(), cardVersion())));
}

void UpgradeRequest(Context& c, const SysUpgradeReceive& req) {
  std::string decision;
  // The user id goes back as text, in the failure reply and in the success reply.
  const std::string user = std::to_string(cardUserId.load());
  // When the server could not be asked, the reply carries an empty type instead of a decision.
  if (!upgrade::compareWithNetVersion(req.InterfaceVersion, req.DataType, decision))
    return ResultApiReply(c, kCodeFailure, "NetworkError", {{"type", ""}, {"user", user}});
  ResultApiReply(c, kCodeSuccess, "SUCCESS", {{"type", decision}, {"user", user}});
}

void SysUpgrade(Context& c, const SysUpgradeReceive&) {
  // The rights check comes before the task start, so a refused request never starts a task.
  if (!IsAdministrator()) return ResultApiReply(c, kCodeFailure, "InsufficientAccountAuthority");
  // One task at a time: a second request is told so and changes nothing.
  if (!upgrade::StartRemoteUpdate(upgradeHooks())) {
    log::Info("升级任务已在运行");
    return ResultApiReply(c, kCodeFailure, "InUpgrade");
  }
  // This reply only says that the task started; progress and failure arrive later over the
  // "sys_upgrade" socket.
  ResultApiReply(c, kCodeSuccess, "SUCCESS");
}

// RunIdRoute picks one of these by the request's id; a false result from it is logged as the
// default case.
constexpr IdRoute<SysUpgradeReceive> kOperations[] = {
    {"get_version", GetVersion},
    {"upgrade_request", UpgradeRequest},
    {"upgrade", SysUpgrade},
};

void sysUpdate(Context& c) {
  SysUpgradeReceive req;
  std::string err;
  // A body that cannot be bound is only logged, and this handler sends no reply.
  if (!BindJSON(c, req, err)) {
    log::Error("获取API 账户信息失败: {}", err);
    return;
  }
  if (!RunIdRoute(c, kOperations, req)) log::Error("sysUpdate default错误！");
}

}  // namespace

void versionConfigInit() {
  eventbus::ConfigBusSubscribe(eventbus::InitBoxConfig, getBoxVersion);
  eventbus::ConfigBusSubscribe(eventbus::InitIssuerConfig, getCardIssuerVersion);
}

std::vector<VersionEntry> VersionEntries(std::uint32_t user, const std::string& box, const std::string& card) {
  // The user id is right-aligned in ten characters, e.g. 42 becomes eight spaces followed by "42".
  const std::string id = fmt::format("{:>10}", user);
  std::vector<VersionEntry> list = {
      {id, "central_control_software", "software", "yes", std::string(upgrade::kServiceVersion)}};
  if (!box.empty()) list.push_back({id, "central_control_box", "box", "no", box});
  if (!card.empty()) list.push_back({id, "card_sender", "card", "no", card});
  return list;
}

void RegisterSysUpgradeRoutes(Router& router) { router.Post("/webapi/v1/sys_upgrade/:id", sysUpdate); }

}  // namespace veltora::view
