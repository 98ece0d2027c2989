/*
 * Starts and stops the API side of the service. Init subscribes each area's bus handlers, Listen
 * binds the first free port of ApiPorts on its own thread, and Run joins that thread, retries the
 * bind if needed, starts the front-end program with the port as a base64 JSON argument and then
 * serves requests. exit shuts the process down once, closing sockets, the database and the
 * front-end process. It also reads the card user number from the database and republishes it to
 * the card side.
 */
#include "app/view/view.h"

#include <openssl/evp.h>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "app/view/api.h"
#include "app/view/cardSession.h"
#include "app/view/hub.h"
#include "app/view/server.h"
#include "app/view/upgrade/upgrade.h"
#include "dataAccess/database/database.h"
#include "dataAccess/eventbus/eventbus.h"
#include "platform/os.h"
#include "platform/platform.h"
#include "util/log/log.h"
#include "util/tool/system.h"
#include "util/tool/tool.h"
#include "util/tool/task.h"

namespace veltora::view {

// The last card user number read by updateCardUserID; 0 until one has been read.
std::atomic<std::uint32_t> cardUserId{0};
// The front end's process id, -1 until runUi has started it; exit kills it only when it is
// positive.
std::atomic<int> frontProcess{-1};

namespace {
// The binding of the API's port, on a task of its own while the components start.
tool::Thread gListening;
}  // namespace

void Init() { paraInit(); }
// Listen must come before Run, which joins this thread.
void Listen() { gListening = tool::Thread(listenApi); }
void Run() { runApi(); }
void Shutdown() { exit(); }

void paraInit() {
  // In this order, each area adding its own as it comes:
  cardEventBusInit();
  monitorEventBusInit();
  liquidEventBusInit();  // liquidInfoReportUnpack on "liquid.liquid.report"
  eventbus::UserActionBusSubscribe(eventbus::GunViewResult, gunOperateResultUnpack);
  versionConfigInit();
  importEventBusInit();
  boardUpgradeEventBusInit();
  upgrade::sysUpgradeInit();
}

std::vector<int> ApiPorts() {
  // The variable must name exactly three valid ports, else all three defaults are used.
  const std::vector<int> fixed = {9000, 12121, 21212};
  const std::optional<std::string> env = platform::EnvironmentText("VELTORA_API_PORTS");
  if (!env || env->empty()) return fixed;
  std::vector<int> ports;
  std::string_view rest = *env;
  // Parsing stops at the first empty or invalid item: "8000,x,8002" keeps only 8000 and falls back
  // to the defaults, while "1,2,3," still gives three ports because the loop ends on the empty
  // rest.
  while (!rest.empty()) {
    auto comma = rest.find(',');
    std::string item(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    char* end = nullptr;
    long p = std::strtol(item.c_str(), &end, 10);
    // *end is the NUL terminator only when strtol used the whole item, so "80a" is rejected.
    if (item.empty() || *end != '\0' || p <= 0 || p > 65535) break;
    ports.push_back(static_cast<int>(p));
  }
  if (ports.size() != fixed.size()) {
    log::Error("VELTORA_API_PORTS ignored: {}", *env);
    return fixed;
  }
  return ports;
}

std::string FrontEndArgument(int port) {
  std::string json = fmt::format(R"({{"Api":"http://localhost:{}","WebSocket":"ws://localhost:{}"}})", port, port);
  // Same sizing as base64 in userPostReply: 4 characters per started 3-byte group plus the NUL
  // that EVP_EncodeBlock writes and resize drops.
  std::string out(4 * ((json.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(json.data()),
                          static_cast<int>(json.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

namespace {
// The server of the port listenApi bound; it lives as long as the process.
Server* gServer = nullptr;
}  // namespace

void listenApi() {
  // When Listen's thread already bound a port, Run's call does nothing; when it did not, Run tries
  // the ports again.
  if (gServer != nullptr) return;
  for (int port : ApiPorts()) {
    Router routes;
    // A new router for each attempt, because the server takes the routes by move.
    RegisterRoutes(routes);
    auto server = std::make_unique<Server>(std::move(routes));
    std::string err;
    bool inUse = false;
    // Binding is the real test of a free port.
    if (!server->Listen(port, err, inUse)) {
      // A busy port is skipped silently; any other bind error is logged, and the next port is
      // tried either way.
      if (!inUse) log::Error("前端api启动发生错误: {}", err);
      continue;
    }
    gServer = server.release();
    return;
  }
}

void runApi() {
  // Joining first means gServer is read only after the listening thread has finished writing it.
  gListening.Join();
  listenApi();
  if (gServer != nullptr) {
    // The front end is started only for a port that is listened on.
    tool::Spawn([port = gServer->Port()] { runUi(port); });
    std::string err;
    if (!gServer->Serve(err)) log::Error("前端api启动发生错误: {}", err);
  }
  // Reached after Serve returns, or at once when no port could be bound.
  log::Info("前后端连接api初始化完成！");
}

void runUi(int port) {
  try {
    // The launch waits 100 ms; meanwhile runApi goes on to call Serve.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::string err;
    int pid = platform::SpawnProcess(platform::ProgramFolder() + "/interface/PordaneSystem", {FrontEndArgument(port)}, err);
    if (pid < 0) {
      log::Error("启动可执行文件失败: {}", err);
      return;
    }
    frontProcess = pid;
    log::Info("前端exe启动成功！");
    int status = 0;
    // Only exit status 0 counts as a clean close; otherwise the error text or the status is
    // logged.
    if (platform::WaitProcess(pid, status, err) && status == 0) log::Info("前端exe关闭成功！");
    else log::Error("可执行文件执行失败: {}", err.empty() ? fmt::format("exit status {}", status) : err);
  } catch (const std::exception& e) {
    log::Error("RunExe panic: {}", e.what());
  }
}

bool updateCardUserID() {
  // Looks up the sys_info row of type "card_user" on the master database.
  auto row = database::MasterDb().First(database::SysInfo{.Type = "card_user"});
  if (!row.ok()) {
    log::Error("数据库查询失败: {}", row.error);
    return false;
  }
  if (!row.value) return false;
  const std::string& text = row.value->Data;
  std::uint32_t number = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  // The whole text must be an unsigned 32-bit number: "123" gives 123, while "12a", "" and
  // "4294967296" are rejected and cardUserId keeps its value.
  if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) {
    log::Error("IC卡用户号无效: {}", text);
    return false;
  }
  cardUserId = number;
  log::Info("获取到IC卡用户号 {}", number);
  // A valid number is stored and then sent to the card side as a user_id config.
  eventbus::ConfigBusPublish(eventbus::InitCardConfig, fmt::format(R"({{"type": "user_id","value": "{}"}})", number));
  return true;
}

bool ValidateWithRegex(std::string_view text, std::string_view pattern) {
  // Empty text always passes, so every optional field may be left out.
  return text.empty() || tool::ValidateWithRegex(text, pattern);
}

void exit() {
  // A second shutdown request waits here while the first ends the process.
  static std::once_flag once;
  // Order of the teardown: the exit notice to other components first, then the sockets and the
  // database, then the front-end process; _Exit ends the process without running destructors.
  std::call_once(once, [] {
    log::Info("退出应用程序，关闭相关进程和连接！");
    eventbus::NotificationBusPublish(eventbus::ViewAllExit, "exit");
    (void)tool::AllowSleep();
    CloseAllSockets();
    database::Close();
    if (int pid = frontProcess.load(); pid > 0) platform::KillProcess(pid);
    std::_Exit(0);
  });
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace veltora::view
