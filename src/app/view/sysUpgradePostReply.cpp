// POST "/webapi/v1/sys_upgrade/:id": the version list, the update check and
// the start of the upgrade.
#include <exception>
#include <string>

#include "app/view/api.h"
#include "app/view/envelope.h"
#include "app/view/route.h"
#include "app/view/sysUpgrade.h"
#include "app/view/user.h"
#include "dataAccess/language/language.h"
#include "util/log/log.h"

namespace veltora::view {
namespace {

struct SysUpgradeReceive {
  std::string InterfaceVersion;  // the front end's own version
  std::string DataType;          // "software" asks about the service

  void Bind(Binder& b) {
    b.Text("version", InterfaceVersion);
    b.Text("type", DataType);
  }
};

nlohmann::json versionListJson(const std::vector<VersionEntry>& entries) {
  nlohmann::json list = nlohmann::json::array();
  for (const VersionEntry& e : entries)
    list.push_back({{"card_user_id", e.cardUserId},
                    {"name", language::GetMultiLanguage(e.name)},
                    {"type", e.type},
                    {"update", e.update},
                    {"version", e.version}});
  return list;
}

void GetVersion(Context& c) {
  try {
    ResultApiReply(c, kCodeSuccess, "SUCCESS", versionListJson(VersionEntries(cardUserId, conBoxVersion(), cardVersion())));
  } catch (const std::exception& e) {
    log::Error("Panic: {}", e.what());
    c.Empty(200);
  }
}

void UpgradeRequest(Context& c, const SysUpgradeReceive& req) {
  std::string decision;
  const std::string user = std::to_string(cardUserId.load());
  if (!compareWithNetVersion(req.InterfaceVersion, req.DataType, decision))
    return ResultApiReply(c, kCodeFailure, "NetworkError", {{"type", ""}, {"user", user}});
  ResultApiReply(c, kCodeSuccess, "SUCCESS", {{"type", decision}, {"user", user}});
}

void SysUpgrade(Context& c) {
  if (!IsAdministrator()) return ResultApiReply(c, kCodeFailure, "InsufficientAccountAuthority");
  // One task at a time: a second request is told so and changes nothing.
  if (!StartRemoteUpdate()) {
    log::Info("升级任务已在运行");
    return ResultApiReply(c, kCodeFailure, "InUpgrade");
  }
  ResultApiReply(c, kCodeSuccess, "SUCCESS");
}

void dispatch(Context& c) {
  SysUpgradeReceive req;
  std::string err;
  if (!BindJSON(c, req, err)) {
    log::Error("获取API 账户信息失败: {}", err);
    return;
  }
  const std::string& op = c.Param();
  if (op == "get_version") GetVersion(c);
  else if (op == "upgrade_request") UpgradeRequest(c, req);
  else if (op == "upgrade") SysUpgrade(c);
  else log::Error("sysUpdate default错误！");
}

void sysUpdate(Context& c) {
  try {
    dispatch(c);
  } catch (const std::exception& e) {
    log::Error("panic: {}", e.what());
    c.Empty(200);
  }
}

}  // namespace

void RegisterSysUpgradeRoutes(Router& router) { router.Post("/webapi/v1/sys_upgrade/:id", sysUpdate); }

}  // namespace veltora::view
