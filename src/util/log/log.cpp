#include "util/log/log.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/os.h"
#include "platform/platform.h"

namespace veltora::log {
namespace {

std::atomic<bool> gClose{true};

// Busy lock with a 1 ms sleep between tries: logging must never block a
// device task on a kernel mutex held by a stalled writer.
struct LogLock {
  std::atomic<int> flag{0};
  void lock() {
    int expected = 0;
    while (!flag.compare_exchange_weak(expected, 1, std::memory_order_acquire)) {
      expected = 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  void unlock() { flag.store(0, std::memory_order_release); }
};
LogLock gLock;

std::mutex gFileNameLock;
std::string gErrorFile;  // empty: the program folder's err.log

constexpr std::int64_t kRotateAt = 10 * 1024 * 1024;
constexpr int kKeptFiles = 3;
constexpr auto kRepeatWindow = std::chrono::seconds(1);

constexpr std::size_t kRecentLines = 32;

// Lines written to the file within the last second, so that a flood (a box
// sending an unknown code many times a second) costs one line per second and
// caller. Guarded by the log lock.
struct Recent {
  std::string key;  // caller position and message
  std::chrono::steady_clock::time_point written;
  std::string prefix;  // of the newest collapsed line
  std::string message;
  std::uint64_t collapsed = 0;
};
std::vector<Recent> gRecent;

// The file lines for one error line: nothing while it repeats within its
// second; else the line (with the count of those it collapsed when it comes
// back), after the counts of other lines whose second is over.
std::string LinesFor(std::string key, const std::string& prefix, std::string_view message) {
  const auto now = std::chrono::steady_clock::now();
  constexpr std::size_t none = static_cast<std::size_t>(-1);
  std::size_t same = none;
  for (std::size_t i = 0; i < gRecent.size(); ++i)
    if (gRecent[i].key == key) same = i;
  if (same != none && now - gRecent[same].written < kRepeatWindow) {
    ++gRecent[same].collapsed;
    gRecent[same].prefix = prefix;
    return {};
  }
  std::uint64_t count = 1;
  if (same != none) {
    count += gRecent[same].collapsed;
    gRecent[same].collapsed = 0;
    gRecent[same].written = now;
  }
  std::string lines;
  const bool full = same == none && gRecent.size() >= kRecentLines;
  std::vector<Recent> kept;
  for (std::size_t i = 0; i < gRecent.size(); ++i) {
    Recent& r = gRecent[i];
    bool over = i != same && (now - r.written >= kRepeatWindow || (full && i == 0));
    if (!over) kept.push_back(std::move(r));
    else if (r.collapsed > 0) lines += detail::FileLine(r.prefix, detail::CountedMessage(r.message, r.collapsed));
  }
  gRecent = std::move(kept);
  lines += detail::FileLine(prefix, count > 1 ? detail::CountedMessage(message, count) : std::string(message));
  if (same == none) gRecent.push_back({std::move(key), now, prefix, std::string(message), 0});
  return lines;
}

std::string errorFile() {
  std::lock_guard<std::mutex> g(gFileNameLock);
  if (!gErrorFile.empty()) return gErrorFile;
  return platform::ProgramFolder() + "/err.log";
}

std::string nowText() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  platform::LocalTime(t, tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// err.log -> err.log.1 -> ... -> err.log.3; the oldest goes.
void Rotate(const std::string& path) {
  for (int i = kKeptFiles - 1; i >= 1; --i)
    platform::RenameFile(path + "." + std::to_string(i), path + "." + std::to_string(i + 1));
  platform::RenameFile(path, path + ".1");
}

// Opened per line so the file may be moved or deleted while we run.
void AppendToFile(const std::string& path, const std::string& lines) {
  int fd = platform::OpenFile(path, platform::FileOpen::append, true);
  if (fd < 0) return;
  const std::int64_t size = platform::RegularFileSize(fd);
  if (size > 0 && size + static_cast<std::int64_t>(lines.size()) > kRotateAt) {
    platform::CloseFile(fd);
    Rotate(path);
    fd = platform::OpenFile(path, platform::FileOpen::append, true);
    if (fd < 0) return;
  }
  platform::WriteAll(fd, lines);
  platform::SyncFile(fd);
  platform::CloseFile(fd);
}

}  // namespace

namespace detail {

std::string PackagePath(std::string_view file) {
  // Service code lives under src/; tests and benchmarks keep their folder name.
  std::string_view rel = file;
  if (auto pos = file.rfind("/src/"); pos != std::string_view::npos) {
    rel = file.substr(pos + 5);
  } else if (auto t = file.rfind("/tests/"); t != std::string_view::npos) {
    rel = file.substr(t + 1);
  } else if (auto b = file.rfind("/bench/"); b != std::string_view::npos) {
    rel = file.substr(b + 1);
  }
  auto slash = rel.rfind('/');
  if (slash == std::string_view::npos) return "main";
  return "Veltora/" + std::string(rel.substr(0, slash));
}

std::string BaseName(std::string_view file) {
  auto slash = file.rfind('/');
  return std::string(slash == std::string_view::npos ? file : file.substr(slash + 1));
}

std::string Prefix(const std::source_location& where) {
  std::string file = where.file_name();
  return nowText() + " " + PackagePath(file) + "/" + BaseName(file) + ":" + std::to_string(where.line()) + " ";
}

std::string ConsoleLine(Level level, const std::string& prefix, std::string_view message) {
  const char* colour = level == Level::debug ? "\033[34m" : level == Level::info ? "\033[32m" : "\033[31m";
  const char* word = level == Level::debug ? "DEBUG" : level == Level::info ? "INFO" : "ERROR";
  std::string s = "[";
  s += colour;
  s += word;
  s += "\033[0m]";
  s += prefix;
  s += message;
  s += "\n";
  return s;
}

std::string FileLine(const std::string& prefix, std::string_view message) {
  std::string s = "[Error] ";
  s += prefix;
  s += message;
  s += "\n";
  return s;
}

std::string CountedMessage(std::string_view message, std::uint64_t count) {
  return std::string(message) + " (repeated " + std::to_string(count) + " times)";
}

void SetErrorFile(const std::string& path) {
  {
    std::lock_guard<std::mutex> g(gFileNameLock);
    gErrorFile = path;
  }
  // Not under the name lock: a writer takes the log lock first.
  std::lock_guard<LogLock> l(gLock);
  gRecent.clear();
}

}  // namespace detail

bool ConsoleOn() noexcept { return !gClose.load(std::memory_order_relaxed); }

void OpenLogInfo() noexcept { gClose.store(false); }

void Write(Level level, const std::source_location& where, std::string_view message) noexcept {
  try {
    std::lock_guard<LogLock> g(gLock);
    std::string prefix = detail::Prefix(where);
    if (ConsoleOn()) {
      std::string line = detail::ConsoleLine(level, prefix, message);
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fflush(stdout);
    }
    if (level != Level::error) return;
    std::string key = std::string(where.file_name()) + ":" + std::to_string(where.line()) + " ";
    key += message;
    std::string lines = LinesFor(std::move(key), prefix, message);
    if (lines.empty()) return;
    AppendToFile(errorFile(), lines);
  } catch (...) {
  }
}

}  // namespace veltora::log
