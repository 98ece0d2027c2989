/*
 * Keeps one current websocket connection per channel name in a registry guarded by a mutex, and
 * routes registration, loss and outgoing text through it. A registration replaces the slot's
 * connection and publishes bus notifications for the import, liquid and monitor channels. A loss
 * acts only when the lost connection is still the registered one. SendText queues text and waits
 * up to kSendDeadline for the write, except on threads marked by MarkIoThread.
 */
#include "app/view/hub.h"

#include <array>
#include <mutex>
#include <nlohmann/json.hpp>

#include "app/view/envelope.h"
#include "app/view/user.h"
#include "dataAccess/eventbus/eventbus.h"
#include "util/log/log.h"

namespace veltora::view {

std::atomic<bool> upgradeForceExit{false};

namespace {

// Index i holds the name of the SocketName whose value is i, so Slot, SocketByName and NameOf all
// rely on this array and the enum staying in the same order.
constexpr std::array<std::string_view, kSocketNames> kNames = {"card",    "monitor",     "liquid", "import",
                                                               "upgrade", "sys_upgrade", "export", "recover"};

// Held only to read or replace a slot, never while publishing to the bus or waiting on a write.
std::mutex gRegistryLock;
std::array<SocketPtr, kSocketNames> gRegistry;
thread_local bool tIoThread = false;

SocketPtr& Slot(SocketName name) { return gRegistry[static_cast<size_t>(name)]; }

std::string ImportControl(const char* type) {
  return nlohmann::json{{"type", type}, {"value", ""}}.dump();
}

}  // namespace

std::optional<SocketName> SocketByName(std::string_view name) {
  for (size_t i = 0; i < kNames.size(); ++i)
    if (kNames[i] == name) return static_cast<SocketName>(i);
  return std::nullopt;
}

std::string_view NameOf(SocketName name) { return kNames[static_cast<size_t>(name)]; }

// Drops the first 9 and the last 2 characters: a 14-character message gives its characters 9 to
// 11, and fewer than 11 characters give the empty text.
std::string SocketNameOfMessage(std::string_view message) {
  if (message.size() < 11) return {};
  return std::string(message.substr(9, message.size() - 11));
}

// A new registration replaces the slot's earlier connection without closing it, so that
// connection's later SocketLost finds it is no longer current.
void parseSocketMessage(const SocketPtr& conn, const std::string& name) {
  log::Info("websocket 注册成功，注册名:{}", name);
  auto which = SocketByName(name);
  if (!which) {
    log::Error("websocket.Conn name default错误！");
    return;
  }
  {
    std::lock_guard<std::mutex> g(gRegistryLock);
    Slot(*which) = conn;
  }
  // Published after the registry is released: a handler may send on a socket.
  switch (*which) {
    case SocketName::import:
      // Reading a board out is the administrator's, as the import command is.
      if (IsAdministrator())
        eventbus::NotificationBusPublish(eventbus::ViewImportControl, ImportControl("import_begin"));
      break;
    case SocketName::liquid:
    case SocketName::monitor:
      eventbus::NotificationBusPublish(eventbus::ViewLiquidRead, "initRead");
      break;
    default:
      break;
  }
}

void notifyImportSocketClose(const std::string& name) {
  if (name == NameOf(SocketName::import))
    eventbus::NotificationBusPublish(eventbus::ViewImportControl, ImportControl("import_close"));
}

// The connection is always closed, but its slot is left as it is until ForgetClosed or a new
// registration.
void SocketLost(const SocketPtr& conn, const std::string& lastName) {
  log::Info("{} websocket connect 连接断开", lastName);
  auto which = SocketByName(lastName);
  bool current = false;
  if (which) {
    std::lock_guard<std::mutex> g(gRegistryLock);
    current = Slot(*which) == conn;
  }
  // A connection that another one has replaced must not stop the newer one's work.
  if (current) {
    notifyImportSocketClose(lastName);
    if (*which == SocketName::sysUpgrade) upgradeForceExit = true;
  }
  conn->Close();
}

void MarkIoThread() { tIoThread = true; }

// The connection is copied out under the lock, so the shared pointer keeps it alive while the wait
// below runs unlocked.
SendStatus SendText(SocketName name, std::string text) {
  SocketPtr conn;
  std::future<bool> written;
  {
    std::lock_guard<std::mutex> g(gRegistryLock);
    conn = Slot(name);
    if (!conn) return SendStatus::noSocket;
    if (conn->Closed()) {
      log::Info("{} websocket 发送失败: websocket: close sent", NameOf(name));
      return SendStatus::closed;
    }
    written = conn->Queue(std::move(text));
  }
  // On an IO thread the result is sent as soon as the text is queued, without knowing whether the
  // write succeeds.
  if (tIoThread) return SendStatus::sent;
  if (written.wait_for(kSendDeadline) != std::future_status::ready) {
    log::Info("{} websocket 发送失败: write timed out", NameOf(name));
    conn->Close();
    return SendStatus::failed;
  }
  bool ok = false;
  try {
    ok = written.get();
  } catch (const std::future_error&) {
    // The server went away with the message still queued.
  }
  if (!ok) {
    log::Info("{} websocket 发送失败: the connection failed", NameOf(name));
    return SendStatus::failed;
  }
  return SendStatus::sent;
}

SendStatus webSocketPackAndSend(const nlohmann::json& map, SocketName name) {
  return SendText(name, EncodeJson(map));
}

void ForgetClosed(SocketName name) {
  std::lock_guard<std::mutex> g(gRegistryLock);
  if (Slot(name) && Slot(name)->Closed()) Slot(name).reset();
}

void closeWebsocket(const SocketPtr& conn) {
  if (conn) conn->Close();
}

SocketPtr Registered(SocketName name) {
  std::lock_guard<std::mutex> g(gRegistryLock);
  return Slot(name);
}

void CloseAllSockets() {
  using S = SocketName;
  // Closes each of the eight registered connections; the slots keep their pointers.
  for (S name : {S::card, S::monitor, S::upgrade, S::liquid, S::import, S::sysUpgrade, S::exportData, S::recover})
    closeWebsocket(Registered(name));
}

}  // namespace veltora::view
