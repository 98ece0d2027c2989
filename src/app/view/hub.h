// The WebSocket hub: the connection registered under each socket name, the
// registration messages, the effects of a lost connection, and the sends.
//
// Sends go through the registry: a send looks up the connection registered
// under its name and queues the message on that connection's one writer path
// in a single step, so messages keep the order in which they were sent and a
// replaced connection is not written after its replacement. The writer path
// of each connection stands in for the per-socket writer locks.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace veltora::view {

enum class SendStatus {
  sent,      // written to the connection
  noSocket,  // nothing registered under the name: nothing sent
  closed,    // the registered connection is closed
  failed,    // the write failed or did not finish within kSendDeadline
};

// One WebSocket connection as the hub sees it (the transport implements it).
class SocketConn {
 public:
  virtual ~SocketConn() = default;
  // Queues one text message; the future is true once it is written and
  // false when the connection fails or closes first. Never blocks.
  virtual std::future<bool> Queue(std::string text) = 0;
  virtual bool Closed() const = 0;
  // Closes the TCP connection at once; queued messages fail.
  virtual void Close() = 0;
};
using SocketPtr = std::shared_ptr<SocketConn>;

enum class SocketName : int { card, monitor, liquid, import, upgrade, sysUpgrade, exportData, recover };
inline constexpr int kSocketNames = 8;

std::optional<SocketName> SocketByName(std::string_view name);
std::string_view NameOf(SocketName name);

// The socket name of one registration message: its bytes after the first 9
// and before the last 2 ({"name":"card"} gives card); empty below 11 bytes.
std::string SocketNameOfMessage(std::string_view message);

// Registers `conn` under `name` (replacing an earlier connection) and starts
// what the registration starts; an unknown name registers nothing.
void parseSocketMessage(const SocketPtr& conn, const std::string& name);

// The reader's end of a connection: logs the loss under the name of its last
// message; only when `conn` is still the one registered under that name does
// it stop the import or abort the upgrade download; then closes `conn`.
void SocketLost(const SocketPtr& conn, const std::string& lastName);

// Sends one text message on the connection registered under `name`; waits
// until it is written, at most kSendDeadline (a slower connection is closed).
inline constexpr auto kSendDeadline = std::chrono::seconds(3);
SendStatus SendText(SocketName name, std::string text);

// Sends `map` (a JSON object) as one text message, keys sorted. Nothing is
// sent when no connection is registered; a failure is logged.
SendStatus webSocketPackAndSend(const nlohmann::json& map, SocketName name);

// The transport's I/O threads mark themselves: a send from one of them
// queues its message without waiting for the write.
void MarkIoThread();

// Forgets the connection under `name` when it is closed (the card, monitor and
// liquid senders do so after a send found it closed).
void ForgetClosed(SocketName name);

// Closes an existing connection.
void closeWebsocket(const SocketPtr& conn);

// Closes every registered socket in the shutdown order: card, monitor,
// upgrade, liquid, import, sys_upgrade, export, recover.
void CloseAllSockets();

// The connection registered under `name`, if any.
SocketPtr Registered(SocketName name);

// Raised when the "sys_upgrade" connection is lost; the upgrade download
// lowers it.
extern std::atomic<bool> upgradeForceExit;

// Tells the import side that a registered connection stopped reading; for
// "import" the running import stops.
void notifyImportSocketClose(const std::string& name);

}  // namespace veltora::view
