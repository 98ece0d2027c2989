// POST "/webapi/v1/liquid/:id": the tank gauge configurations.
//
// A gauge is one "liquid_cfg" row of sys_info; every change goes to the
// master, then the backup, then a sys_log row into both, and is announced on
// "init.liquid.config", on which the tank gauge monitor reloads every gauge.
#include <charconv>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "app/view/envelope.h"
#include "app/view/route.h"
#include "app/view/user.h"
#include "dataAccess/database/database.h"
#include "dataAccess/eventbus/eventbus.h"
#include "util/log/log.h"
#include "util/tool/tool.h"

namespace veltora::view {
namespace {

using database::Cond;
using database::PairStatus;
using database::SysInfo;
using database::SysLog;
using Settings = std::map<std::string, std::string>;

constexpr int kMaxGauges = 32;

// Request body of the area.
struct LiquidReceive {
  std::string Num;
  std::string Name;
  std::string Id;
  nlohmann::json Cfg = nullptr;

  void Bind(Binder& b) {
    b.Text("liquid_num", Num);
    b.Text("liquid_name", Name);
    b.Text("liquid_id", Id);
    b.Value("liquid_cfg", Cfg);
  }
};

// One or more characters, none of ! = % ^ & * ( ) + { } | : " < > ? ` ~ [ ] \ ; ' , /
constexpr std::string_view kNamePattern = R"(^[^!=%^&*()+{}|:"<>?`~\[\]\\;',/]+$)";

constexpr const char* kSettingKeys[] = {"gun_num", "ch_num", "unit", "t1_ch", "t2_ch"};

// Changes are applied one at a time: a duplicate check and its write are
// never interleaved with another change.
std::mutex cfgMutex;

// The settings as texts: the five entries start empty; null reads as no
// settings. Empty when the value is not an object of texts.
std::optional<Settings> decodeSettings(const nlohmann::json& cfg) {
  Settings out;
  for (const char* k : kSettingKeys) out[k];
  if (cfg.is_null()) return out;
  if (!cfg.is_object()) return std::nullopt;
  for (const auto& [key, value] : cfg.items()) {
    if (value.is_string()) out[key] = value.get<std::string>();
    else if (value.is_null()) out[key];
    else return std::nullopt;
  }
  return out;
}

std::optional<Settings> decodeStored(const std::string& text) {
  std::string err;
  auto doc = ParseJson(text, err);
  if (!doc) return std::nullopt;
  return decodeSettings(*doc);
}

// The gauge number as a decimal 1..32 in its plain form; empty otherwise.
std::optional<std::string> gaugeNumber(const std::string& text) {
  int n = 0;
  const char* b = text.data() + (!text.empty() && text[0] == '+' ? 1 : 0);
  const char* e = text.data() + text.size();
  auto r = std::from_chars(b, e, n);
  if (b == e || r.ec != std::errc{} || r.ptr != e || n < 1 || n > kMaxGauges) return std::nullopt;
  return std::to_string(n);
}

bool nameValid(const std::string& name) { return tool::ValidateWithRegex(name, kNamePattern); }

SysLog logRow(std::string logType, std::string data1, std::string data2) {
  LoginState who = CurrentLogin();
  SysLog row;
  row.AccountId = std::move(who.logInUserId);
  row.AccountName = std::move(who.logInUser);
  row.LogType = std::move(logType);
  row.Data1 = std::move(data1);
  row.Data2 = std::move(data2);
  return row;
}

void logInsertFailure(const PairStatus& st) {
  if (st.onBackup()) log::Error("备份数据库插入数据失败: {}", st.error);
  else log::Error("数据库插入数据失败: {}", st.error);
}

// The seven keys of an add or delete log row.
std::string gaugeLogText(const std::string& num, const std::string& name, Settings s) {
  nlohmann::json o = {{"liquid_num", num}, {"liquid_name", name}};
  for (const char* k : kSettingKeys) o[k] = s[k];
  return EncodeJson(o);
}

std::string changeText(const SysInfo& stored, Settings oldCfg, const LiquidReceive& req, const std::string& num,
                       Settings newCfg) {
  nlohmann::json list = nullptr;
  auto add = [&list](const std::string& key, const std::string& oldValue, const std::string& newValue) {
    if (!newValue.empty() && newValue != oldValue) list.push_back({{"new_" + key, newValue}, {"old_" + key, oldValue}});
  };
  add("liquid_num", stored.LiquidNum, num);
  add("liquid_name", stored.LiquidName, req.Name);
  for (const char* k : kSettingKeys) add(k, oldCfg[k], newCfg[k]);
  return EncodeJson(list);
}

void announce(const char* change) { eventbus::ConfigBusPublish(eventbus::InitLiquidConfig, change); }

// The time of the add in Unix seconds, moved on to the next second that no
// gauge row (also a deleted one) carries: a change names exactly one gauge.
std::string newGaugeId() {
  std::int64_t id = database::detail::Now().time_since_epoch().count();
  for (int tries = 0; tries < 100000; ++tries, ++id) {
    auto r = database::MasterDb().Query("SELECT 1 FROM sys_info WHERE type = 'liquid_cfg' AND data1 = ? LIMIT 1",
                                        {std::to_string(id)});
    if (!r.ok() || r.value.rows.empty()) break;
  }
  return std::to_string(id);
}

// ---- Rows.

// The reply's message key of a pair: "" when it went through; a master whose
// drive refused the write is told as such, not as a repeated number.
std::string writeRefusal(const PairStatus& st) {
  if (st.ok()) return "";
  return st.driveRefused ? "OperationErr" : "LiquidNumberRepeat";
}

// "" on success, else the reply's message key.
std::string AddLiquidCfgToSql(const LiquidReceive& req) {
  const auto num = gaugeNumber(req.Num);
  const auto settings = decodeSettings(req.Cfg);
  // Checked before anything is stored: the monitor could not serve such a gauge.
  if (!num || !settings) {
    log::Error("液位配置无效: {}", req.Num);
    return "LiquidNumberRepeat";
  }
  std::lock_guard<std::mutex> serial(cfgMutex);
  auto taken = database::MasterDb().Exists<SysInfo>(Cond("type = ? AND liquid_num = ?", "liquid_cfg", *num));
  if (!taken.ok()) {
    log::Error("查询数据库失败 panic: {}", taken.error);
    return "LiquidNumberRepeat";
  }
  if (taken.value) {
    log::Error("数据已经存在 panic: {}", *num);
    return "LiquidNumberRepeat";
  }
  LoginState who = CurrentLogin();
  SysInfo row;
  row.AccountId = who.logInUserId;
  row.AccountName = who.logInUser;
  row.Type = "liquid_cfg";
  row.Data = EncodeJson(req.Cfg);
  row.LiquidNum = *num;
  row.LiquidName = req.Name;
  row.Data1 = newGaugeId();
  SysLog entry = logRow("add_liquid_cfg", gaugeLogText(*num, req.Name, *settings), "");
  PairStatus st = database::WithLog(database::InsertBoth(row), entry);
  if (!st.ok()) logInsertFailure(st);
  return writeRefusal(st);
}

std::string updateLiquidCfgToSql(const LiquidReceive& req) {
  const auto num = gaugeNumber(req.Num);
  const auto settings = decodeSettings(req.Cfg);
  if (!num || !settings) {
    log::Error("液位配置无效: {}", req.Num);
    return "LiquidNumberRepeat";
  }
  std::lock_guard<std::mutex> serial(cfgMutex);
  const Cond mine("type = ? AND data1 = ?", "liquid_cfg", req.Id);
  auto found = database::MasterDb().First<SysInfo>(mine);
  if (!found.ok()) {
    log::Error("查询数据库失败 panic: {}", found.error);
    return "LiquidNumberRepeat";
  }
  if (!found.value) {
    log::Error("数据不存在，无法更新: {}", req.Id);
    return "LiquidNumberRepeat";
  }
  auto stored = decodeStored(found.value->Data);
  if (!stored) {
    log::Error("json.Unmarshal: {}", found.value->Data);
    return "LiquidNumberRepeat";
  }
  auto other = database::MasterDb().Exists<SysInfo>(
      Cond("type = ? AND liquid_num = ? AND data1 <> ?", "liquid_cfg", *num, req.Id));
  if (!other.ok() || other.value) {
    log::Error("数据已经存在 panic: {}", other.ok() ? *num : other.error);
    return "LiquidNumberRepeat";
  }
  SysInfo values;
  values.Data = EncodeJson(req.Cfg);
  values.LiquidNum = *num;
  values.LiquidName = req.Name;
  SysLog entry = logRow("update_liquid_cfg", changeText(*found.value, *stored, req, *num, *settings), req.Id);
  // A log row that cannot be written ends the change as it ends an add.
  PairStatus st = database::WithLog(database::UpdateBoth(values, {"data", "liquid_num", "liquid_name"}, mine), entry);
  if (!st.ok()) logInsertFailure(st);
  return writeRefusal(st);
}

void SqlDeleteLiquid(const LiquidReceive& req) {
  std::lock_guard<std::mutex> serial(cfgMutex);
  const Cond rows("type = ? AND liquid_num = ?", "liquid_cfg", gaugeNumber(req.Num).value_or(req.Num));
  auto found = database::MasterDb().First<SysInfo>(rows);
  if (!found.ok() || !found.value) {
    log::Error("数据不存在，无法更新: {}", found.ok() ? req.Num : found.error);
    return;
  }
  auto stored = decodeStored(found.value->Data);
  if (!stored) {
    log::Error("json.Unmarshal: {}", found.value->Data);
    return;
  }
  PairStatus st = database::SoftDeleteBoth<SysInfo>(rows);
  if (!st.ok()) {
    log::Error("软删除账户失败: {}", st.error);
    return;
  }
  SysLog entry =
      logRow("delete_liquid_cfg", gaugeLogText(found.value->LiquidNum, found.value->LiquidName, *stored), "");
  if (PairStatus logged = database::InsertBoth(entry); !logged.ok()) logInsertFailure(logged);
}

nlohmann::json SqliteQueryLiquid() {
  log::Info("从数据库里读出液位配置的列表信息！");
  auto rows = database::MasterDb().Find<SysInfo>(Cond("type = ?", "liquid_cfg").OrderBy("id ASC"));
  if (!rows.ok()) {
    log::Error("查询数据库失败 panic: {}", rows.error);
    return nullptr;
  }
  nlohmann::json list = nullptr;
  for (const SysInfo& r : rows.value) {
    auto settings = decodeStored(r.Data);
    if (!settings) {
      log::Error("json.Unmarsha失败: {}", r.Data);
      return nullptr;
    }
    list.push_back({{"liquid_cfg", *settings}, {"liquid_id", r.Data1}, {"liquid_name", r.LiquidName},
                    {"liquid_num", r.LiquidNum}});
  }
  return list;
}

// ---- Handlers.

void GetLiquidList(Context& c, const LiquidReceive&) { ResultApiReply(c, kCodeSuccess, "SUCCESS", SqliteQueryLiquid()); }

void AddLiquid(Context& c, const LiquidReceive& req) {
  if (!nameValid(req.Name)) return ResultApiReply(c, kCodeFailure, "LiquidInputError");
  if (std::string refusal = AddLiquidCfgToSql(req); !refusal.empty()) return ResultApiReply(c, kCodeFailure, refusal);
  announce("add");
  ResultApiReply(c, kCodeSuccess, "SUCCESS");
}

void SetLiquid(Context& c, const LiquidReceive& req) {
  if (!nameValid(req.Name)) return ResultApiReply(c, kCodeFailure, "LiquidInputError");
  if (std::string refusal = updateLiquidCfgToSql(req); !refusal.empty()) return ResultApiReply(c, kCodeFailure, refusal);
  announce("update");
  ResultApiReply(c, kCodeSuccess, "SUCCESS");
}

void DeleteLiquid(Context& c, const LiquidReceive& req) {
  SqlDeleteLiquid(req);
  announce("delete");
  ResultApiReply(c, kCodeSuccess, "SUCCESS");
}

constexpr IdRoute<LiquidReceive> kOperations[] = {
    {"get_list", GetLiquidList}, {"add_info", AddLiquid}, {"set_info", SetLiquid}, {"del_info", DeleteLiquid},
};

void getOrSetLiquidCfg(Context& c) {
  LiquidReceive req;
  std::string err;
  if (!BindJSON(c, req, err)) {
    log::Error("获取API 账户信息失败: {}", err);
    return;
  }
  if (!RunIdRoute(c, kOperations, req)) log::Error("getOrSetLiquidCfg default错误！");
}

}  // namespace

void RegisterLiquidRoutes(Router& router) { router.Post("/webapi/v1/liquid/:id", getOrSetLiquidCfg); }

}  // namespace veltora::view
