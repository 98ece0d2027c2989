/*
 * Loads the service settings. Init sets the defaults, opens err.log in the program folder, then
 * parses config.yml into the global info when the file seems present. ParseConfig fills a local
 * Config and replaces info only when every key decodes, so a bad file leaves the defaults in
 * place. LogWrite stamps each line with the local time and writes it to err.log once that is open,
 * and always to standard error.
 */
#include "util/config/config.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include <yaml-cpp/yaml.h>

#include "platform/os.h"
#include "platform/platform.h"

namespace veltora::config {

Config info;

namespace {

// Descriptor of err.log; it stays -1 until Init opens it, and until then LogWrite skips the file.
int gErrLog = -1;
constexpr int kStandardError = 2;

void setDefaults(Config& c) {
  c = Config{};
  c.Name = "VeltoraService";
  c.Version = "1.0.0";
  c.DebugLevel = "release";
  c.LogLevel = "error";
}

// A key absent or null keeps what `out` holds; anything but a scalar is a
// decode error. Works for plain and optional texts alike.
template <typename Out>
bool readText(const YAML::Node& root, const char* key, Out& out, std::string& err) {
  YAML::Node n = root[key];
  if (!n || n.IsNull()) return true;
  if (!n.IsScalar()) {
    err = std::string("yaml: cannot decode ") + key + " into a text";
    return false;
  }
  out = n.Scalar();
  return true;
}

}  // namespace

std::string GetProjectPath() { return platform::ProgramFolder(); }

bool isConfigYmlExist() {
  platform::PathType type{};
  std::int64_t size = 0;
  if (platform::StatPath(GetProjectPath() + "/config.yml", type, size) == 0) return true;
  // Any stat failure other than a missing file counts as present, so ParseConfig then reports why
  // the file could not be opened.
  return errno != ENOENT;
}

std::string ParseConfig(const std::string& path) {
  std::ifstream in(platform::U8Path(path), std::ios::binary);
  if (!in) return "open " + path + ": " + std::strerror(errno);
  std::stringstream ss;
  ss << in.rdbuf();
  Config c;
  // Defaults come first, so keys absent from the file keep them; an empty document stores just the
  // defaults.
  setDefaults(c);
  try {
    YAML::Node root = YAML::Load(ss.str());
    if (root && !root.IsNull()) {
      if (!root.IsMap()) return "yaml: the document is not a mapping";
      std::string err;
      if (!readText(root, "name", c.Name, err) || !readText(root, "version", c.Version, err) ||
          !readText(root, "debugLevel", c.DebugLevel, err) || !readText(root, "logLevel", c.LogLevel, err) ||
          !readText(root, "cardUserId", c.CardUserId, err) ||
          !readText(root, "updateServer", c.UpdateServer, err) ||
          !readText(root, "signLabel", c.SignLabel, err) ||
          !readText(root, "signKeyName", c.SignKeyName, err) ||
          !readText(root, "defaultAdminPassword", c.DefaultAdminPassword, err))
        return err;
    }
  } catch (const std::exception& e) {
    // Syntax errors from YAML::Load arrive here; info stays untouched on every failure path.
    return e.what();
  }
  info = std::move(c);
  return {};
}

void LogWrite(const std::string& message) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  platform::LocalTime(t, tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::string line = std::string("Error\xEF\xBC\x9A") + stamp + " " + message + "\n";
  if (gErrLog >= 0) platform::WriteAll(gErrLog, line);
  platform::WriteAll(kStandardError, line);
}

bool Init(std::string& err) {
  setDefaults(info);
  std::string folder = GetProjectPath();
  if (folder.empty()) {
    err = "cannot determine the program folder";
    return false;
  }
  std::string path = folder + "/err.log";
  gErrLog = platform::OpenFile(path, platform::FileOpen::append, true);
  if (gErrLog < 0) {
    err = "open " + path + ": " + std::strerror(errno);
    return false;
  }
  if (isConfigYmlExist()) {
    // The reason for the parse failure is dropped, and the service starts with the defaults Init
    // has just set.
    if (!ParseConfig(folder + "/config.yml").empty()) LogWrite("解析yaml失败");
  }
  return true;
}

}  // namespace veltora::config
