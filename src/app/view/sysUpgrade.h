// The software upgrade of the API side: the device versions, the update
// check against the update server, and the upgrade task (verified download,
// unpacking into the program folder, the upgrade program, the shutdown).
//
// Bus contract:
//   handles   "init.box.config"    (config) the box's version text
//   handles   "init.issuer.config" (config) the card issuer's version text
//   publishes nothing of its own (the shutdown publishes "view.all.exit")
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltora::view {

// The service's own version text, compared as a decimal number.
inline constexpr std::string_view kServiceVersion = "20251021";
// The release archive and the upgrade program, in the program folder.
inline constexpr std::string_view kReleaseArchive = "VeltoraService.rar";
inline constexpr std::string_view kUpgradeProgram = "Upgrade.exe";

// The Ed25519 public key that every release is signed with (build setting).
extern const std::array<std::uint8_t, 32> kUpdatePublicKey;

// ---- device versions
// Subscribes getBoxVersion and getCardIssuerVersion on the config bus.
void versionConfigInit();
void getBoxVersion(const std::string& version);
void getCardIssuerVersion(const std::string& version);
std::string conBoxVersion();  // empty while the box is not connected
std::string cardVersion();    // empty while the issuer is not connected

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

// ---- update check
// The update server's version document; every value is a text.
struct UpgradeResponse {
  std::string Download;         // "download"
  std::string FrontendVersion;  // "frontend_version"
  std::string FrontendType;     // "frontend_type"
  std::string BackendVersion;   // "backend_version"
  std::string BackendType;      // "backend_type"
  std::string Size;             // "size": decimal bytes of the archive
  std::string Sha256;           // "sha256": lower-case hex digest of the archive
  std::string Signature;        // "signature": Base64 of the Ed25519 signature
};

// An http URL taken apart; `target` starts with "/".
struct HttpUrl {
  std::string host;
  int port = 80;
  std::string target = "/";
};
// "updateServer": host, host:port or http://host[:port], port 1234 when none.
std::optional<HttpUrl> ParseUpdateServer(std::string_view text);
// A download URL: http://host[:port][/path]; other schemes are refused.
std::optional<HttpUrl> ParseHttpUrl(std::string_view text);

// A decimal text as a number; any other text counts as 0.
std::int64_t VersionNumber(std::string_view text);
// "Update", "NeedfulUpdate" or "NoUpdate" for the front end's version text.
std::string UpdateDecision(std::string_view frontendVersion, const UpgradeResponse& doc);

// Asks the update server (request "type" "software"; any other type answers
// "NoUpdate" without asking). False when the server could not be asked.
bool compareWithNetVersion(const std::string& frontendVersion, const std::string& type, std::string& decision);

// ---- verification
// The text the release signature covers.
std::string SignedText(const UpgradeResponse& doc);
// The document's signature, size, digest form and version against `key`;
// empty when the release may be downloaded, else the reason.
std::string VerifyDocument(const UpgradeResponse& doc, const std::array<std::uint8_t, 32>& key);
// Lower-case hex SHA-256 of a file; empty when it cannot be read.
std::string FileSha256(const std::string& path);

// The whole download of a release of `size` bytes: the size at a floor
// rate of 16 KiB/s plus 15 s, at most 10 minutes.
std::chrono::seconds DownloadDeadline(std::uint64_t size);

// Every entry of the archive can be unpacked into `folder` (see UnzipFile)
// and the archive carries the upgrade program; empty when so, else the reason.
std::string CheckArchiveEntries(const std::string& archive, const std::string& folder);
// Unpacks the archive into `folder` as a whole or not at all. Every name is
// judged first as Windows would resolve it (no absolute name, parent step,
// link, device or short name, none of the service's own files, no two
// entries meeting on one name, none passing through a file or link of the
// folder, none too long); the files are then written into a staging folder
// inside `folder` and moved onto their names only when all are written, the
// moves undone on a failure. `progress` gets one call per entry written.
// Empty on success, else the reason.
std::string UnzipFile(const std::string& archive, const std::string& folder,
                      const std::function<void()>& progress);

// ---- upgrade task
// Starts RemoteUpdate on a task of its own; false when one already runs.
bool StartRemoteUpdate();
// True while an upgrade task runs.
bool UpgradeRunning();

// Start-up: completes the record of the previous upgrade and removes a
// leftover upgrade program, in the program folder.
void sysUpgradeInit();
// The two steps of sysUpgradeInit for the upgrade program in `folder`.
void getSysUpgradeStateFromSql(const std::string& folder);
void deleteUpgradeEXE(const std::string& folder);

}  // namespace veltora::view
