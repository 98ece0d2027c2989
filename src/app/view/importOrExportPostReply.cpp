// POST "/webapi/v1/uart/:id": the CH340 serial ports, the start of an offline
// transaction import, the workbook export and a board firmware upgrade.
//
// The API side never talks to the board: it commands the import board link
// on "view.import.control" (and hands it the image on "view.import.update");
// the link announces the record count on "import.view.result", and the
// progress of both runs reaches the "import" and "upgrade" sockets
// (importDataWebsocket.cpp, boardUpgradeWebsocket.cpp). The export counts
// and runs in the workbook package; its progress reaches the "export" socket
// (exportDataWebsocket.cpp).
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/view/api.h"
#include "app/view/envelope.h"
#include "app/view/route.h"
#include "app/view/user.h"
#include "app/view/wait.h"
#include "app/view/workbook/workbook.h"
#include "dataAccess/eventbus/eventbus.h"
#include "platform/os.h"
#include "util/log/log.h"
#include "util/tool/tool.h"

namespace veltora::view {
namespace {

// How long the import command waits for the record count.
constexpr int kImportCountTimeoutMs = 2000;
// A board image larger than this is no firmware the board can hold.
constexpr std::uintmax_t kMaxImageBytes = 16u << 20;

// Request body of "export"; its "select" is bound as ExportFilter.
struct ExportBody {
  workbook::ExportReceive& req;
  nlohmann::json Cfg;
  void Bind(Binder& b) {
    b.Text("type", req.DataType);
    b.Text("export_path", req.Path);
    b.Text("name", req.Name);
    b.Text("steps", req.Steps);
    b.Value("select", Cfg);
  }
};

struct ExportFilter {
  workbook::ExportConfigDefine& cfg;
  void Bind(Binder& b) {
    b.Text("dev_num", cfg.DeviceNum);
    b.Text("card_id", cfg.CardID);
    b.Text("card_num", cfg.CardNum);
    b.Text("gun_num", cfg.GunNun);
    b.Text("account_id", cfg.AccountID);
    b.Text("start_time", cfg.StartTime);
    b.Text("end_time", cfg.EndTime);
    b.Text("mode", cfg.Mode);
    b.Text("data_type", cfg.TotalType);
  }
};

// Request body of "upgrade".
struct UpgradeData {
  std::string Add;  // "file_address"
  void Bind(Binder& b) { b.Text("file_address", Add); }
};

std::string importControl(std::string_view type, std::string_view value) {
  nlohmann::ordered_json j = {{"type", type}, {"value", value}};
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The whole image of a regular file of 1 byte to kMaxImageBytes, read through
// one handle; nothing (with the reason) otherwise.
std::optional<eventbus::Bytes> readImage(const std::string& path, std::string& err) {
  int fd = platform::OpenFile(path, platform::FileOpen::read, false);
  if (fd < 0) {
    err = path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  std::optional<eventbus::Bytes> image;
  const std::int64_t size = platform::RegularFileSize(fd);
  if (size <= 0 || static_cast<std::uintmax_t>(size) > kMaxImageBytes) {
    err = path + ": not a regular file, empty or larger than 16 MiB";
  } else {
    eventbus::Bytes bytes(static_cast<std::size_t>(size));
    std::size_t done = 0;
    std::int64_t got = 0;
    while (done < bytes.size() && (got = platform::ReadFd(fd, bytes.data() + done, bytes.size() - done)) > 0)
      done += static_cast<std::size_t>(got);
    if (done == bytes.size()) image = std::move(bytes);
    else err = path + ": read failed" + (got < 0 ? std::string(": ") + std::strerror(errno) : std::string());
  }
  platform::CloseFile(fd);
  return image;
}

// A control character (NUL included) would make the name the system opens
// another than the one checked.
bool hasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

// ---- The operations.

void GetUart(Context& c) {
  log::Info("获取串口列表");
  std::string err;
  std::vector<std::string> ports = tool::GetCh340ComList(err);
  if (!err.empty()) {
    log::Error("获取串口列表失败: {}", err);
    return ResultApiReply(c, kCodeFailure, "GetUartErr");
  }
  ResultApiReply(c, kCodeSuccess, "SUCCESS", nlohmann::json(ports));
}

void DataImport(Context& c) {
  log::Info("数据导入");
  if (!IsAdministrator()) return ResultApiReply(c, kCodeFailure, "InsufficientAccountAuthority");
  const std::string outcome = waitImportControlResult(kImportCountTimeoutMs, [](std::uint64_t) {
    eventbus::NotificationBusPublish(eventbus::ViewImportControl, importControl("import", ""));
  });
  if (outcome == "getImportDataLengthOk")
    ResultApiReply(c, kCodeSuccess, "SUCCESS",
                   {{"imp_num", std::to_string(needImportLength.load())}, {"status", "normal"}});
  else
    ResultApiReply(c, kCodeFailure, "SerialPortNotFound");
  importCommand.Set("init");
}

// Step "1" counts the selection, step "2" starts the run (one at a time).
void DataExport(Context& c) {
  log::Info("导出数据数量获取API");
  workbook::ExportReceive req;
  ExportBody body{req, nullptr};
  std::string err;
  if (!BindJSON(c, body, err)) {
    log::Error("导出数据数量获取API: {}", err);
    return;
  }
  workbook::ExportConfigDefine cfg;
  if (!body.Cfg.is_null()) {
    ExportFilter filter{cfg};
    if (!BindObject(body.Cfg, filter, err)) {
      log::Error("json.Unmarshal(result, &ExportConfig): {}", err);
      c.Empty(200);
      return;
    }
  }
  if (std::string key = workbook::ValidateExportConfig(cfg); !key.empty())
    return ResultApiReply(c, kCodeFailure, key);
  if (workbook::ExportRunning()) return ResultApiReply(c, kCodeFailure, "InExport");
  if (req.Steps == "1") {
    std::int64_t count = workbook::ExportCount(req.DataType, cfg);
    return ResultApiReply(c, kCodeSuccess, "SUCCESS",
                          {{"derivable_number", std::to_string(count)},
                           {"max_number", std::to_string(workbook::kExportMaxRows)}});
  }
  if (req.Steps == "2") {
    if (!workbook::StartExport(std::move(req), std::move(cfg), ExportHooks()))
      return ResultApiReply(c, kCodeFailure, "InExport");
    return ResultApiReply(c, kCodeSuccess, "SUCCESS");
  }
  ResultApiReply(c, kCodeFailure, "InExport");
}

void DataUpgrade(Context& c) {
  log::Info("升级API");
  UpgradeData req;
  std::string err;
  if (!BindJSON(c, req, err)) {
    log::Error("获取API升级信息失败: {}", err);
    return;
  }
  if (!IsAdministrator()) return ResultApiReply(c, kCodeFailure, "InsufficientAccountAuthority");
  if (hasControl(req.Add)) return ResultApiReply(c, kCodeFailure, "InputErrorNoSpecial");
  if (!req.Add.ends_with(".bin")) return ResultApiReply(c, kCodeFailure, "ImportFailedIsNotBin");
  // An image that cannot be read would leave the board waiting for nothing.
  auto image = readImage(req.Add, err);
  if (!image) {
    log::Error("读取文件失败: {}", err);
    return ResultApiReply(c, kCodeFailure, "ImportFailedFileUnreadable");
  }
  eventbus::NotificationBusPublish(eventbus::ViewImportControl,
                                   importControl("exportUpdate", std::to_string(image->size())));
  eventbus::StreamBusPublish(eventbus::ViewImportUpdate, eventbus::MakeBuffer(std::move(*image)));
  ResultApiReply(c, kCodeSuccess, "SUCCESS");
}

// Each operation binds its own body.
constexpr IdRoute<> kOperations[] = {
    {"get", GetUart},
    {"import", DataImport},
    {"export", DataExport},
    {"upgrade", DataUpgrade},
};

void importOrExportAndUpdate(Context& c) {
  if (!RunIdRoute(c, kOperations)) log::Error("importOrExportAndUpdate default错误！");
}

}  // namespace

void RegisterUartRoutes(Router& router) { router.Post("/webapi/v1/uart/:id", importOrExportAndUpdate); }

}  // namespace veltora::view
