// POST "/webapi/v1/sys/:id": the gun list, the display settings and the
// operation "exit" that shuts the service down.
//
// A configured gun is one "gun_cfg" row of sys_info; the gun manager serves
// only the guns these rows name and reloads them when "init.gun.config"
// carries {"update_gun_config": ...}. The display settings are the one
// "display_cfg" row. Every change goes to the master, then the backup, then
// a sys_log row into both.
#include <charconv>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/view/api.h"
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

// Request body of the area: every field text.
struct GunReceive {
  std::string Id;
  std::string Num;
  std::string OilType;
  std::string Color;
  std::string Time;
  std::string Data;

  void Bind(Binder& b) {
    b.Text("gun_id", Id);
    b.Text("gun_num", Num);
    b.Text("oil_type", OilType);
    b.Text("color", Color);
    b.Text("time", Time);
    b.Text("data", Data);
  }
};

// One or more characters, none of ! = % ^ & * ( ) + { } | : " < > ? ` ~ [ ] \ ; ' , /
constexpr std::string_view kOilTypePattern = R"(^[^!=%^&*()+{}|:"<>?`~\[\]\\;',/]+$)";

// Stored as they stand (with the leading blank): older files hold the same.
constexpr char kDefaultDisplayData[] = R"( {"monito_size":"default","monito_sort":"gun_asc"})";
constexpr char kDefaultDisplayLog[] = R"( {"size":"default","sort":"gun_asc"})";

// Changes of the gun list and the display row are applied one at a time, so
// a duplicate check and its write are never interleaved with another change.
std::mutex cfgMutex;

// The gun list's data as JSON text, kept from one configuration change to the
// next: while nothing changes a list request reads no file and is answered
// on the transport's own thread. Only this file writes the rows it is made of.
class GunListCache {
 public:
  std::shared_ptr<const std::string> Get() const {
    std::lock_guard<std::mutex> g(mu_);
    return data_;
  }
  // Taken before the rows are read, and handed back to Put with what was read.
  std::uint64_t Generation() const {
    std::lock_guard<std::mutex> g(mu_);
    return generation_;
  }
  // Kept only when no change came in between.
  void Put(std::uint64_t generation, std::string data) {
    std::lock_guard<std::mutex> g(mu_);
    if (generation == generation_) data_ = std::make_shared<const std::string>(std::move(data));
  }
  void Drop() {
    std::lock_guard<std::mutex> g(mu_);
    ++generation_;
    data_.reset();
  }

 private:
  mutable std::mutex mu_;
  std::uint64_t generation_ = 0;
  std::shared_ptr<const std::string> data_;
};
GunListCache gunList;

// Held by every change of a gun or the display row: whatever it wrote, the
// list is read afresh after it.
struct DropsGunList {
  DropsGunList() = default;
  DropsGunList(const DropsGunList&) = delete;
  DropsGunList& operator=(const DropsGunList&) = delete;
  ~DropsGunList() { gunList.Drop(); }
};

// A text as one JSON string: no stored value can change the structure of the
// text it is put into.
std::string jsonString(const std::string& text) {
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// "gun_num" read as a decimal integer and written back in decimal; anything
// that is not one becomes "0".
std::string normaliseGunNum(const std::string& text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return "0";
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  constexpr std::uint64_t kMax = 9223372036854775807ull;
  if (ec != std::errc() || end != digits.data() + digits.size() || n > kMax + (negative ? 1 : 0)) return "0";
  if (n == 0) return "0";
  return (negative ? "-" : "") + std::to_string(n);
}

// The settings as an object of texts (a null entry reads as the empty text).
std::optional<std::map<std::string, std::string>> decodeTexts(const std::string& text, std::string& err) {
  auto doc = ParseJson(text, err);
  if (!doc) return std::nullopt;
  if (!doc->is_object()) {
    err = "json: the settings are not an object";
    return std::nullopt;
  }
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : doc->items()) {
    if (value.is_string()) out[key] = value.get<std::string>();
    else if (value.is_null()) out[key];
    else {
      err = "json: the entry \"" + key + "\" is not a text";
      return std::nullopt;
    }
  }
  return out;
}

std::string entry(const std::map<std::string, std::string>& settings, const std::string& key) {
  auto it = settings.find(key);
  return it == settings.end() ? std::string() : it->second;
}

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

// Logs a failed insert pair (row or log row) with the file it failed in.
void logInsertFailure(const PairStatus& st) {
  if (st.onBackup()) log::Error("备份数据库插入数据失败: {}", st.error);
  else log::Error("数据库插入数据失败: {}", st.error);
}

std::string gunLogText(const GunReceive& req) {
  return fmt::format(R"({{"color":{},"gun_num":{},"oil_type":{}}})", jsonString(req.Color), jsonString(req.Num),
                     jsonString(req.OilType));
}

// The changed fields of a gun, old = stored, new = requested.
std::string gunChangeText(const SysInfo& stored, const GunReceive& req) {
  std::string out;
  auto add = [&out](const char* name, const std::string& oldValue, const std::string& newValue) {
    if (oldValue != newValue)
      out += fmt::format(R"({{"old_{}":{},"new_{}":{}}})", name, jsonString(oldValue), name, jsonString(newValue));
  };
  add("gun_num", stored.Data, req.Num);
  add("oil_type", stored.OilType, req.OilType);
  add("color", stored.Color, req.Color);
  return out;
}

std::string displayChangeText(const std::map<std::string, std::string>& before,
                              const std::map<std::string, std::string>& after) {
  std::string out;
  auto add = [&](const char* name, const char* key) {
    std::string oldValue = entry(before, key), newValue = entry(after, key);
    if (oldValue != newValue)
      out += fmt::format(R"({{"old_{}":{},"new_{}":{}}})", name, jsonString(oldValue), name, jsonString(newValue));
  };
  add("size", "monito_size");
  add("sort", "monito_sort");
  return out;
}

void announce(const char* change) {
  eventbus::ConfigBusPublish(eventbus::InitGunConfig, fmt::format(R"({{"update_gun_config":"{}"}})", change));
}

bool oilTypeValid(const std::string& oilType) { return tool::ValidateWithRegex(oilType, kOilTypePattern); }

// ---- Gun rows.

// The time of the add in Unix seconds, moved on to the next second that no
// gun row (also a deleted one) carries, so two adds within a second differ.
std::string newGunId() {
  std::int64_t id = database::detail::Now().time_since_epoch().count();
  for (int tries = 0; tries < 100000; ++tries, ++id) {
    auto r = database::MasterDb().Query("SELECT 1 FROM sys_info WHERE type = 'gun_cfg' AND data1 = ? LIMIT 1",
                                        {std::to_string(id)});
    if (!r.ok() || r.value.rows.empty()) break;
  }
  return std::to_string(id);
}

enum class Added { added, repeated, failed };

Added AddGunCfgToSql(const GunReceive& req) {
  std::lock_guard<std::mutex> serial(cfgMutex);
  DropsGunList changed;
  const std::string num = normaliseGunNum(req.Num);
  auto taken = database::MasterDb().Exists<SysInfo>(Cond("type = ? AND data = ?", "gun_cfg", num));
  if (!taken.ok()) log::Error("查询数据库失败: {}", taken.error);
  else if (taken.value) {
    log::Info("枪号重复");
    return Added::repeated;
  }
  LoginState who = CurrentLogin();
  SysInfo row;
  row.AccountId = who.logInUserId;
  row.AccountName = who.logInUser;
  row.Type = "gun_cfg";
  row.Data = num;
  row.OilType = req.OilType;
  row.Color = req.Color;
  row.Data1 = newGunId();
  SysLog entry = logRow("add_gun_cfg", gunLogText(req), req.Id);
  PairStatus st = database::WithLog(database::InsertBoth(row), entry);
  if (!st.ok()) logInsertFailure(st);
  return st.ok() || st.onBackup() ? Added::added : Added::failed;  // the gun is in the master
}

// "" on success, else the reply's message key: a master whose drive refused
// the write is told as such, not as a repeated number.
std::string updateGunCfgToSql(const GunReceive& req) {
  std::lock_guard<std::mutex> serial(cfgMutex);
  DropsGunList changed;
  auto found = database::MasterDb().First<SysInfo>(Cond("type = ? AND data1 = ?", "gun_cfg", req.Id));
  if (!found.ok()) {
    log::Error("查询数据库失败 panic: {}", found.error);
    return "GunNumberRepeat";
  }
  if (!found.value) {
    log::Debug("枪号不存在");
    return "GunNumberRepeat";
  }
  const std::string num = normaliseGunNum(req.Num);
  auto other = database::MasterDb().Exists<SysInfo>(Cond("type = ? AND data = ? AND data1 <> ?", "gun_cfg", num, req.Id));
  if (!other.ok()) {
    log::Error("查询数据库失败 panic: {}", other.error);
    return "GunNumberRepeat";
  }
  if (other.value) {
    log::Debug("枪号存在");
    return "GunNumberRepeat";
  }
  auto failed = [](const PairStatus& st) { return st.driveRefused ? "OperationErr" : "GunNumberRepeat"; };
  SysInfo values;
  values.Data = num;
  values.OilType = req.OilType;
  values.Color = req.Color;
  PairStatus st =
      database::UpdateBoth(values, {"data", "oil_type", "color"}, Cond("type = ? AND data1 = ?", "gun_cfg", req.Id));
  if (!st.ok()) {
    log::Error("更新枪配置信息失败: {}", st.error);
    if (!st.onBackup()) return failed(st);  // the backup's failure does not undo the master's change
  }
  SysLog entry = logRow("update_gun_cfg", gunChangeText(*found.value, req), req.Id);
  PairStatus logged = database::InsertBoth(entry);
  if (!logged.ok()) logInsertFailure(logged);
  return logged.ok() || logged.onBackup() ? "" : failed(logged);
}

// False only when the master could not be changed: the gun is still
// configured and the front end must not be told otherwise.
bool deleteGunCfgToSql(const GunReceive& req) {
  std::lock_guard<std::mutex> serial(cfgMutex);
  DropsGunList changed;
  // The number as sent: "03" finds no row stored as "3".
  const Cond rows("type = ? AND data = ?", "gun_cfg", req.Num);
  auto any = database::MasterDb().Exists<SysInfo>(rows);
  if (!any.ok()) log::Error("查询数据库失败: {}", any.error);
  if (!any.ok() || !any.value) {
    log::Info("枪号不存在");
    return true;
  }
  PairStatus st = database::SoftDeleteBoth<SysInfo>(rows);
  if (!st.ok()) {
    log::Error("删除枪配置信息失败: {}", st.error);
    if (!st.onBackup()) return false;
  }
  SysLog entry = logRow("delete_gun_cfg", gunLogText(req), req.Id);
  if (PairStatus logged = database::InsertBoth(entry); !logged.ok()) logInsertFailure(logged);
  return true;
}

// ---- Display settings.

// Creates the default display row and its log row, each step only after the
// one before succeeded. Each file gets the row only where it holds none, in
// the same transaction as the look: a file that already has one (a backup
// copied from the master in between, another writer) keeps it alone. The row
// as the master then holds it; empty when it is not there.
std::optional<SysInfo> creatDefaultDisplayCfg() {
  LoginState who = CurrentLogin();
  SysInfo row;
  row.AccountId = who.logInUserId;
  row.AccountName = who.logInUser;
  row.Type = "display_cfg";
  row.Data = kDefaultDisplayData;
  const Cond display("type = ?", "display_cfg");
  PairStatus st = database::Both([&row, &display](database::Db& db) -> database::Result<std::int64_t> {
    auto there = db.Exists<SysInfo>(display);
    if (!there.ok()) return {0, there.error};
    if (there.value) return {0, {}};
    SysInfo copy = row;
    return {1, db.Insert(copy).error};
  });
  if (!st.ok()) logInsertFailure(st);
  if (st.ok() && st.rows == 1) {
    SysLog entry = logRow("add_display_cfg", kDefaultDisplayLog, "");
    if (PairStatus logged = database::InsertBoth(entry); !logged.ok()) logInsertFailure(logged);
  }
  if (!st.ok() && !st.onBackup()) return std::nullopt;
  auto created = database::MasterDb().First<SysInfo>(display);
  if (!created.ok()) log::Error("查询数据库失败 panic: {}", created.error);
  return created.ok() ? created.value : std::nullopt;
}

// The display row, created when missing; empty on a query failure (logged).
// The caller holds cfgMutex, so two first requests create one row.
std::optional<SysInfo> displayRow() {
  auto r = database::MasterDb().First<SysInfo>(Cond("type = ?", "display_cfg"));
  if (!r.ok()) {
    log::Error("查询数据库失败 panic: {}", r.error);
    return std::nullopt;
  }
  if (r.value) return r.value;
  // The created row itself is answered, with its real update time.
  return creatDefaultDisplayCfg();
}

struct Display {
  SysInfo row;
  std::map<std::string, std::string> settings;
};

// The display row (created when missing) with its settings decoded. Empty
// after a query failure (logged), or with `decodeErr` set when the stored
// settings are not an object of texts.
std::optional<Display> readDisplay(std::string& decodeErr) {
  std::optional<SysInfo> row;
  {
    std::lock_guard<std::mutex> serial(cfgMutex);
    row = displayRow();
  }
  if (!row) return std::nullopt;
  auto settings = decodeTexts(row->Data, decodeErr);
  if (!settings) return std::nullopt;
  return Display{std::move(*row), std::move(*settings)};
}

// The gun list's data as JSON text: the entries in the order of the display
// settings, or null. `settled` when it came from reads that worked, so the
// same rows give the same text until the next change.
std::string getGunConfigInfo(bool& settled) {
  settled = false;
  std::string err;
  std::optional<Display> display = readDisplay(err);
  if (!err.empty()) log::Error("json.Unmarshal([]byte(info.Data), &cfg) : {}", err);
  if (!display) return "null";
  const std::string sort = entry(display->settings, "monito_sort");
  Cond order;
  if (sort == "gun_asc") order.OrderBy("CAST(data AS INTEGER) ASC, id ASC");
  else if (sort == "oil_asc") order.OrderBy("oil_type ASC, id ASC");
  else if (sort == "oil_desc") order.OrderBy("oil_type DESC, id ASC");
  else order.OrderBy("CAST(data AS INTEGER) DESC, id ASC");
  auto rows = database::MasterDb().Find<SysInfo>(order.And("type = ?", "gun_cfg"));
  if (!rows.ok()) {
    log::Error("err : {}", rows.error);
    return "null";
  }
  settled = true;
  if (rows.value.empty()) return "null";
  std::string out;
  JsonWriter w(out);
  w.BeginArray();
  for (const SysInfo& g : rows.value)
    w.BeginObject().Key("Color").String(g.Color).Key("GunID").String(g.Data1).Key("GunNum").String(g.Data).Key("OilType").String(g.OilType).EndObject();
  w.EndArray();
  return out;
}

nlohmann::json readDisplayCfgToSql() {
  std::string err;
  std::optional<Display> display = readDisplay(err);
  if (!err.empty()) log::Error("json.Unmarshal  {}", err);
  if (!display) return nullptr;
  std::string text = fmt::format(R"({{"monito_size":{},"monito_sort":{}}})",
                                 jsonString(entry(display->settings, "monito_size")),
                                 jsonString(entry(display->settings, "monito_sort")));
  return {{"data", std::move(text)}, {"time", tool::TimeToLocalStrTime(display->row.UpdatedAt)}};
}

// False when the settings could not be stored in the master.
bool writeDisplayCfgToSql(const GunReceive& req) {
  std::lock_guard<std::mutex> serial(cfgMutex);
  DropsGunList changed;
  std::optional<SysInfo> current = displayRow();
  if (!current) return false;
  SysInfo values;
  values.Data = req.Data;  // stored as sent, also when it is not JSON
  PairStatus st = database::UpdateBoth(values, {"data"}, Cond("type = ?", "display_cfg"));
  if (!st.ok()) {
    log::Error("更新显示配置信息失败: {}", st.error);
    if (!st.onBackup()) return false;
  }
  std::string err;
  auto before = decodeTexts(current->Data, err);
  auto after = before ? decodeTexts(req.Data, err) : std::nullopt;
  if (!after) {
    log::Error("json.Unmarshal  {}", err);  // no log row for settings that do not decode
    return true;
  }
  SysLog entry = logRow("update_display_cfg", displayChangeText(*before, *after), "");
  if (PairStatus logged = database::InsertBoth(entry); !logged.ok()) logInsertFailure(logged);
  return true;
}

// ---- Handlers.

void AddGunInfo(Context& c, const GunReceive& req) {
  log::Info("添加枪配置信息");
  if (!oilTypeValid(req.OilType)) return ResultApiReply(c, kCodeFailure, "OilTypeInputError");
  // A store that could not take the gun is not a repeated number.
  switch (AddGunCfgToSql(req)) {
    case Added::repeated:
      return ResultApiReply(c, kCodeFailure, "GunNumberRepeat");
    case Added::failed:
      return ResultApiReply(c, kCodeFailure, "OperationErr");
    case Added::added:
      break;
  }
  announce("add");
  ResultApiReply(c, kCodeSuccess, "SUCCESS");
}

void updateGunInfo(Context& c, const GunReceive& req) {
  log::Info("更新枪配置信息");
  if (!oilTypeValid(req.OilType)) return ResultApiReply(c, kCodeFailure, "OilTypeInputError");
  if (std::string refusal = updateGunCfgToSql(req); !refusal.empty()) return ResultApiReply(c, kCodeFailure, refusal);
  announce("update");
  ResultApiReply(c, kCodeSuccess, "SUCCESS");
}

void deleteGunInfo(Context& c, const GunReceive& req) {
  log::Info("删除枪配置信息");
  if (!deleteGunCfgToSql(req)) return ResultApiReply(c, kCodeFailure, "OperationErr");
  announce("delete");
  ResultApiReply(c, kCodeSuccess, "SUCCESS");
}

void GetGunInfoList(Context& c, const GunReceive&) {
  log::Info("查询枪配置信息列表");
  const std::uint64_t generation = gunList.Generation();
  bool settled = false;
  std::string data = getGunConfigInfo(settled);
  if (settled) gunList.Put(generation, data);
  ResultApiReplyJson(c, kCodeSuccess, "SUCCESS", data);
}

void SetCfgInfo(Context& c, const GunReceive& req) {
  log::Info("设置显示配置信息");
  if (!writeDisplayCfgToSql(req)) return ResultApiReply(c, kCodeFailure, "OperationErr");
  ResultApiReply(c, kCodeSuccess, "SUCCESS");
}

void GetCfgInfo(Context& c, const GunReceive&) {
  log::Info("获取显示配置信息");
  ResultApiReply(c, kCodeSuccess, "SUCCESS", readDisplayCfgToSql());
}

// The request to end the service gets no reply.
void Exit(Context& c, const GunReceive&) {
  c.NoReply();
  exit();  // the service ends here
}

constexpr IdRoute<GunReceive> kOperations[] = {
    {"add_gun_info", AddGunInfo},  {"del_gun_info", deleteGunInfo}, {"set_gun_info", updateGunInfo},
    {"get_gun_list", GetGunInfoList}, {"set_cfg_info", SetCfgInfo},  {"get_cfg_info", GetCfgInfo},
    {"exit", Exit},
};

void getOrSetGunCfg(Context& c) {
  GunReceive req;
  std::string err;
  if (!BindJSON(c, req, err)) {
    log::Error("获取API 账户信息失败: {}", err);
    return;
  }
  if (!RunIdRoute(c, kOperations, req)) log::Error("getOrSetGunCfg default错误！");
}

// get_gun_list while the list is kept: bound and answered here, without a
// worker. Anything else, or a list not yet read, goes to getOrSetGunCfg.
bool gunListFromMemory(Context& c) {
  if (c.Param() != "get_gun_list") return false;
  std::shared_ptr<const std::string> data = gunList.Get();
  if (!data) return false;
  GunReceive req;
  std::string err;
  if (!BindJSON(c, req, err)) {
    log::Error("获取API 账户信息失败: {}", err);
    return true;
  }
  log::Info("查询枪配置信息列表");
  ResultApiReplyJson(c, kCodeSuccess, "SUCCESS", *data);
  return true;
}

}  // namespace

void RegisterGunConfigRoutes(Router& router) {
  router.Post("/webapi/v1/sys/:id", getOrSetGunCfg, gunListFromMemory);
}

}  // namespace veltora::view
