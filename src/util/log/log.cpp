#include "util/log/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>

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

std::string errorFile() {
  std::lock_guard<std::mutex> g(gFileNameLock);
  if (!gErrorFile.empty()) return gErrorFile;
  return platform::ProgramFolder() + "/err.log";
}

std::string nowText() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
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

void SetErrorFile(const std::string& path) {
  std::lock_guard<std::mutex> g(gFileNameLock);
  gErrorFile = path;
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
    // Opened per line so the file may be moved or deleted while we run.
    int fd = ::open(errorFile().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    platform::WriteAll(fd, detail::FileLine(prefix, message));
    ::fsync(fd);
    ::close(fd);
  } catch (...) {
  }
}

}  // namespace veltora::log
