// POST "/webapi/v1/par/:id": read and write a gun's parameters, control,
// preset and reset a gun.
//
// The API side never talks to a gun: it publishes the operation on
// "view.gun.operate" with the sequence number of its wait, the gun manager
// carries it out and answers on "gun.view.result" with the same number. An
// answer with another number belongs to an operation that already timed out
// and is dropped; the gun manager itself withdraws an operation it could not
// start within the wait. The route serves one operation at a time.
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "app/view/api.h"
#include "app/view/envelope.h"
#include "app/view/route.h"
#include "app/view/user.h"
#include "app/view/wait.h"
#include "dataAccess/database/database.h"
#include "dataAccess/eventbus/eventbus.h"
#include "util/log/log.h"
#include "util/tool/number.h"
#include "util/tool/time.h"

namespace veltora::view {
namespace {

// How long a request waits for the gun manager's answer.
constexpr int kGunOperationTimeoutMs = 6000;
constexpr std::string_view kWaitCmd = "waitCmd";

constexpr std::uint16_t kPriceRegister = 8;
constexpr std::uint16_t kClockRegister = 150;
constexpr double kMaxField32 = 4294967295.0;
constexpr std::int64_t kMaxField16 = 65535;

// Request body of the area: every field text.
struct ParameterReceive {
  std::string Num;         // "gun_num"
  std::string ParAdd;      // "par_add"
  std::string ParNum;      // "par_num"
  std::string Time;        // "time"
  std::string State;       // "gun_status"
  std::string PresetType;  // "type"
  std::string PresetData;  // "num"
  std::string ResetTime;   // "rst_time"

  void Bind(Binder& b) {
    b.Text("gun_num", Num);
    b.Text("par_add", ParAdd);
    b.Text("par_num", ParNum);
    b.Text("time", Time);
    b.Text("gun_status", State);
    b.Text("type", PresetType);
    b.Text("num", PresetData);
    b.Text("rst_time", ResetTime);
  }
};

// Held from the check to the reply: the operations share one command state.
std::mutex parMutex;

// The sequence number of the operation published last, and the value of the
// "readParameterOk" that answered it (`ParameterValue`).
std::atomic<std::uint64_t> currentSeq{0};
std::mutex valueMutex;
std::uint64_t valueSeq = 0;
std::string ParameterValue;

// ---- Reading the request's numbers.

// How a value text fares against its frame field. A text that is not a number
// counts as 0 and passes, as the gun manager reads it; a number the field
// cannot hold would be cut to its low bits there, so it is refused here.
enum class Fit { fits, outOfRange };

// A decimal number as the gun manager reads one (sign, digits, point,
// exponent); nothing for a text that is not one, infinity for one too large.
std::optional<double> decimalNumber(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '-') digits.remove_prefix(1);
  if (digits.empty() || !((digits.front() >= '0' && digits.front() <= '9') || digits.front() == '.')) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (end != text.data() + text.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) return std::numeric_limits<double>::infinity();
  if (ec != std::errc{}) return std::nullopt;
  return v;
}

// A decimal sent in thousandths in a 32-bit field (price, preset).
Fit thousandthsFit(std::string_view text) {
  auto v = decimalNumber(text);
  if (!v) return Fit::fits;
  return *v >= 0 && *v * 1000 < kMaxField32 + 1 ? Fit::fits : Fit::outOfRange;
}

// A decimal integer in a field of `max`.
Fit integerFit(std::string_view text, std::int64_t max) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (end != text.data() + text.size() || text.empty()) return Fit::fits;
  if (ec == std::errc::result_out_of_range) return Fit::outOfRange;
  if (ec != std::errc{}) return Fit::fits;
  return v >= 0 && v <= max ? Fit::fits : Fit::outOfRange;
}

// A date-time text sent as seconds in 32 bits; one that is no date-time the
// gun manager replaces by the present time.
Fit clockFit(std::string_view text) {
  auto t = tool::ParseUTCStrTime(text);
  if (!t) return Fit::fits;
  const auto s = t->time_since_epoch().count();
  return s >= 0 && s <= static_cast<std::int64_t>(kMaxField32) ? Fit::fits : Fit::outOfRange;
}

Fit parameterValueFit(std::uint16_t address, std::string_view value) {
  if (address == kPriceRegister) return thousandthsFit(value);
  if (address == kClockRegister) return clockFit(value);
  return integerFit(value, static_cast<std::int64_t>(kMaxField32));
}

// "num" read as a decimal (a text that is not a number counts as 0).
bool hasFraction(std::string_view text) {
  auto v = decimalNumber(text);
  return v && std::isfinite(*v) && *v != std::trunc(*v);
}

// ---- Publishing and waiting.

std::string operationPayload(const ParameterReceive& req, std::string_view type, std::uint64_t seq) {
  nlohmann::ordered_json data = {{"gun_num", req.Num},       {"par_add", req.ParAdd}, {"par_num", req.ParNum},
                                 {"time", req.Time},         {"gun_status", req.State},
                                 {"type", req.PresetType},   {"num", req.PresetData}, {"rst_time", req.ResetTime}};
  nlohmann::ordered_json payload = {{"data", std::move(data)}, {"type", type}, {"seq", seq}};
  return payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Arms the wait, publishes the operation and waits for its own answer.
std::string publishAndWait(const ParameterReceive& req, std::string_view type) {
  return waitControlResult(kGunOperationTimeoutMs, [&req, type](std::uint64_t seq) {
    currentSeq = seq;
    eventbus::NotificationBusPublish(eventbus::ViewGunOperate, operationPayload(req, type, seq));
  });
}

// The value read by the operation with this number; empty when another one's.
std::string parameterValueOf(std::uint64_t seq) {
  std::lock_guard<std::mutex> g(valueMutex);
  return valueSeq == seq ? ParameterValue : std::string();
}

void setParameterLog() {
  LoginState who = CurrentLogin();
  database::SysLog row;
  row.AccountId = std::move(who.logInUserId);
  row.AccountName = std::move(who.logInUser);
  row.LogType = "update_price";
  database::PairStatus st = database::InsertBoth(row);
  if (!st.ok() && !st.onBackup()) {
    log::Error("数据库插入数据失败: {}", st.error);
    return;
  }
  log::Debug("修改参数日志写入数据库成功！");
  if (st.onBackup()) log::Error("备份数据库插入数据失败: {}", st.error);
  else log::Debug("修改参数日志写入备份数据库成功！");
}

// What one operation answers to the words of its wait.
struct Words {
  std::string_view success;
  std::string_view error;  // empty: the operation has none
};

// Replies to the outcome of a wait; `onSuccess` runs before the success reply.
template <typename OnSuccess>
void replyOutcome(Context& c, const std::string& outcome, Words w, OnSuccess onSuccess) {
  if (outcome == w.success) {
    nlohmann::json data = onSuccess();
    gunControlCommandState.Set(std::string(kWaitCmd));
    return ResultApiReply(c, kCodeSuccess, "SUCCESS", std::move(data));
  }
  if (!w.error.empty() && outcome == w.error) {
    gunControlCommandState.Set(std::string(kWaitCmd));
    return ResultApiReply(c, kCodeFailure, "OperationErr");
  }
  // A time-out, or a word that is not this operation's.
  ResultApiReply(c, kCodeFailure, "OperationTimeOut");
}

void runOperation(Context& c, const ParameterReceive& req, std::string_view type, Words w) {
  std::lock_guard<std::mutex> one(parMutex);
  const std::string outcome = publishAndWait(req, type);
  replyOutcome(c, outcome, w, [] { return nlohmann::json(""); });
}

// ---- The operations.

void GetParameter(Context& c, const ParameterReceive& req) {
  log::Info("API读取参数");
  if (!tool::ParseRegisterAddress(req.ParAdd)) return ResultApiReply(c, kCodeFailure, "OperationErr");
  std::lock_guard<std::mutex> one(parMutex);
  const std::string outcome = publishAndWait(req, "read_parameter");
  const std::uint64_t seq = currentSeq.load();
  replyOutcome(c, outcome, {"readParameterOk", {}}, [seq] { return nlohmann::json(parameterValueOf(seq)); });
}

void SetParameter(Context& c, const ParameterReceive& req) {
  log::Info("API设置参数");
  auto address = tool::ParseRegisterAddress(req.ParAdd);
  if (!address) return ResultApiReply(c, kCodeFailure, "OperationErr");
  if (*address == kPriceRegister && !IsAdministrator())
    return ResultApiReply(c, kCodeFailure, "InsufficientAccountAuthority");
  if (parameterValueFit(*address, req.ParNum) != Fit::fits) return ResultApiReply(c, kCodeFailure, "OperationErr");
  std::lock_guard<std::mutex> one(parMutex);
  const std::string outcome = publishAndWait(req, "set_parameter");
  replyOutcome(c, outcome, {"setParameterOk", "setParameterStateErr"}, [] {
    setParameterLog();
    return nlohmann::json("");
  });
}

void GunControl(Context& c, const ParameterReceive& req) {
  log::Info("枪状态控制");
  runOperation(c, req, "gun_control", {"gunControlDone", {}});
}

void GunPreset(Context& c, const ParameterReceive& req) {
  log::Info("枪预置");
  if (hasFraction(req.PresetData) || thousandthsFit(req.PresetData) != Fit::fits)
    return ResultApiReply(c, kCodeFailure, "presetValueIsNotInteger");
  runOperation(c, req, "gun_preset", {"presetOk", {}});
}

void GunReset(Context& c, const ParameterReceive& req) {
  log::Info("枪复位");
  if (integerFit(req.ResetTime, kMaxField16) != Fit::fits) return ResultApiReply(c, kCodeFailure, "OperationErr");
  runOperation(c, req, "gun_reset", {"resetOk", "resetStateErr"});
}

constexpr IdRoute<ParameterReceive> kOperations[] = {
    {"get", GetParameter}, {"set", SetParameter}, {"gun_set", GunControl}, {"preset", GunPreset}, {"dev_rst", GunReset},
};

void getOrSetGunInfo(Context& c) {
  ParameterReceive req;
  std::string err;
  if (!BindJSON(c, req, err)) {
    log::Error("获取API 账户信息失败: {}", err);
    return;
  }
  if (!RunIdRoute(c, kOperations, req)) log::Error("getOrSetGunInfo default错误！");
}

// ---- Results.

constexpr std::string_view kResultWords[] = {"resetOk",         "presetOk",        "gunControlDone",
                                             "setParameterOk",  "readParameterOk", "setParameterStateErr",
                                             "resetStateErr"};

void gunOperateResult(const std::string& payload) {
  auto doc = nlohmann::json::parse(payload, nullptr, false);
  if (!doc.is_object() || !doc.contains("type") || !doc["type"].is_string()) return;
  // Only the answer to the operation that waits is taken; one without a
  // number cannot be told from a late one.
  if (!doc.contains("seq") || !doc["seq"].is_number_unsigned()) return;
  const auto seq = doc["seq"].get<std::uint64_t>();
  const std::string type = doc["type"].get<std::string>();
  bool known = false;
  for (auto w : kResultWords) known = known || w == type;
  if (!known) return;
  if (type == "readParameterOk") {
    if (!doc.contains("data") || !doc["data"].is_string() || seq != currentSeq.load()) return;
    std::lock_guard<std::mutex> g(valueMutex);
    valueSeq = seq;
    ParameterValue = doc["data"].get<std::string>();
  }
  gunControlCommandState.Offer(seq, type);
}

}  // namespace

void RegisterParRoutes(Router& router) { router.Post("/webapi/v1/par/:id", getOrSetGunInfo); }

// Handles the result on the publisher's thread: it only stores whole texts
// under short locks and never publishes, so the bus is not held up.
void gunOperateResultUnpack(const std::string& payload) { gunOperateResult(payload); }

}  // namespace veltora::view
