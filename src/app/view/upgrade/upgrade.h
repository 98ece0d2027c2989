// The software upgrade: the update check against the update server, the
// verification of a release, its unpacking into the program folder and the
// upgrade task that downloads, verifies, unpacks, starts the upgrade program
// and ends the service. The API side answers the requests and carries the
// progress to the "sys_upgrade" socket: what the task needs of it comes in
// as Hooks.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace veltora::upgrade {

// The service's own version text, compared as a decimal number.
inline constexpr std::string_view kServiceVersion = "20251021";
// The release archive and the upgrade program, in the program folder.
inline constexpr std::string_view kReleaseArchive = "VeltoraService.rar";
inline constexpr std::string_view kUpgradeProgram = "Upgrade.exe";

// The Ed25519 public key that every release is signed with (build setting).
extern const std::array<std::uint8_t, 32> kUpdatePublicKey;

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
// "NoUpdate" without asking) and keeps its document for the upgrade task.
// False when the server could not be asked.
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

// ---- unpacking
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
// What the task needs of the API side.
struct Hooks {
  std::function<void(double percentage)> progress;  // 0 to 100
  std::function<void()> failed;                     // the task ended without handing over
  std::function<bool()> abort;        // true once after the front end gave the upgrade up
  std::function<std::string()> user;  // the account logged in, for the upgrade record
  std::function<void()> shutdown;     // the orderly end of the service; never returns
};
// Starts the upgrade task with the document of the last update check on a
// task of its own; false when one already runs.
bool StartRemoteUpdate(Hooks hooks);
// True while an upgrade task runs.
bool UpgradeRunning();

// Start-up: completes the record of the previous upgrade and removes a
// leftover upgrade program, in the program folder.
void sysUpgradeInit();
// The two steps of sysUpgradeInit for the upgrade program in `folder`.
void getSysUpgradeStateFromSql(const std::string& folder);
void deleteUpgradeEXE(const std::string& folder);

}  // namespace veltora::upgrade
