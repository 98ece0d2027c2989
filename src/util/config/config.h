// "config.yml" beside the program and the start-up error logger on "err.log".
#pragma once

#include <optional>
#include <string>

namespace veltora::config {

struct Config {
  // The four keys of the file; their values change no behaviour.
  std::string Name;        // "name"
  std::string Version;     // "version"
  std::string DebugLevel;  // "debugLevel"
  std::string LogLevel;    // "logLevel"
  // Optional installation settings; empty when the file does not carry them.
  std::optional<std::string> CardUserId;            // "cardUserId", decimal text as written
  std::optional<std::string> UpdateServer;          // "updateServer", base URL
  std::optional<std::string> SignLabel;             // "signLabel"
  std::optional<std::string> SignKeyName;           // "signKeyName"
  std::optional<std::string> DefaultAdminPassword;  // "defaultAdminPassword" (never logged)
};

// Filled by Init before any component runs; read-only afterwards.
extern Config info;

// Opens "err.log" (append, created 0600), then reads "config.yml" when it exists.
// False when "err.log" cannot be opened or the program folder is unknown; `err`
// then says why.
bool Init(std::string& err);

// Reads and decodes the file into `info`; empty on success, else the reason.
std::string ParseConfig(const std::string& path);

bool isConfigYmlExist();

// Folder of the running program file.
std::string GetProjectPath();

// One "Error：YYYY/MM/DD hh:mm:ss <message>" line to "err.log" and standard error.
void LogWrite(const std::string& message);

}  // namespace veltora::config
