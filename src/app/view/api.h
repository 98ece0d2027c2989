// What the API side's areas share besides the envelope, the hub and the
// waits: the start-up subscriptions, serving, the front-end launch, the card
// user number and the shutdown.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace veltora::workbook {
struct Hooks;
}

namespace veltora::view {

// The station's card user number; 0 until the first login that found one.
extern std::atomic<std::uint32_t> cardUserId;
// Process id of the started front-end program; -1 until it is started.
extern std::atomic<int> frontProcess;

// Start-up subscriptions of the API side (Init of view).
void paraInit();
// The "monitor" feed: its report and status handlers and the notifier.
void monitorEventBusInit();
// The "liquid" feed: its report handler and writer.
void liquidEventBusInit();
// Handler of "gun.view.result": the answer to the waiting gun operation.
void gunOperateResultUnpack(const std::string& payload);
// Binds the first free port of the API (Listen of view); a second call
// keeps the port the first bound.
void listenApi();
// Serves on the port listenApi bound (binding one first if none is), starting
// the front end for it (Run of view); returns when no port could be kept.
void runApi();
// Starts the front-end program for `port` and waits until it ends.
void runUi(int port);
// Reads the card user number into cardUserId and announces it on
// "init.card.config"; false (and nothing announced) when none is stored.
bool updateCardUserID();
// True when `text` is empty or the anchored `pattern` matches it.
bool ValidateWithRegex(std::string_view text, std::string_view pattern);
// The import board link's side: the record count last announced, the
// handlers of its count and feeds, and the one task that forwards its feed
// texts to a socket in the order they came.
enum class SocketName : int;
extern std::atomic<std::int64_t> needImportLength;
void importEventBusInit();
void boardUpgradeEventBusInit();
void importResultAnalysis(const std::string& payload);
void ForwardFeedText(SocketName name, std::string text);
// The device versions of the version list: "init.box.config" and
// "init.issuer.config" carry them (empty while the device is not connected).
void versionConfigInit();
// One entry of the version list; `name` is a message key.
struct VersionEntry {
  std::string cardUserId;  // "%10d"
  std::string name;
  std::string type;
  std::string update;
  std::string version;
};
// The service always, the box and the issuer when their versions are known.
std::vector<VersionEntry> VersionEntries(std::uint32_t user, const std::string& box, const std::string& card);
// What a run of the workbook export takes from the API side: the workbook
// rows of details and totals, and the "export" socket's progress and failure
// messages (exportDataWebsocket.cpp).
workbook::Hooks ExportHooks();
// Shuts the service down; never returns.
[[noreturn]] void exit();

// The three API ports in the order they are tried: 9000, 12121, 21212, or
// the comma-separated three of VELTORA_API_PORTS (set by tests).
std::vector<int> ApiPorts();
// The front end's one argument: the Base64 of
// {"Api":"http://localhost:<port>","WebSocket":"ws://localhost:<port>"}.
std::string FrontEndArgument(int port);

}  // namespace veltora::view
