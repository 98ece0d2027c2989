// Logging: Debug and Info go to the console in the debug run mode only; Error
// always appends one line to "err.log" in the program folder.
//
// The file is bounded: at 10 MiB it becomes err.log.1 (older ones move on to
// err.log.2 and err.log.3, the oldest is dropped), and a line that repeats
// from the same caller within a second is written once; the next line shows
// how many were collapsed, as "<message> (repeated N times)".
//
// Formats are fmt format strings checked at compile time ("{}" placeholders);
// outside text is always an argument, never the format.
#pragma once

#include <fmt/core.h>

#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>

#if defined(__clang__) && !__has_builtin(__builtin_source_location)
// clang before 15 cannot build libstdc++'s std::source_location (it needs
// __builtin_source_location), and the header then declares none: the same
// members from the older builtins, so that the fuzz build with clang 14
// compiles and writes the same lines.
namespace std {
struct source_location {
  static constexpr source_location current(const char* file = __builtin_FILE(), unsigned line = __builtin_LINE(),
                                          const char* function = __builtin_FUNCTION()) noexcept {
    source_location s;
    s.file_ = file;
    s.line_ = line;
    s.function_ = function;
    return s;
  }
  constexpr source_location() noexcept = default;
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr const char* function_name() const noexcept { return function_; }
  constexpr std::uint_least32_t line() const noexcept { return line_; }
  constexpr std::uint_least32_t column() const noexcept { return 0; }

 private:
  const char* file_ = "";
  const char* function_ = "";
  std::uint_least32_t line_ = 0;
};
}  // namespace std
#endif

namespace veltora::log {

enum class Level { debug, info, error };

template <typename... Args>
struct Format {
  fmt::format_string<Args...> text;
  std::source_location where;
  template <typename S>
  consteval Format(const S& s, std::source_location w = std::source_location::current()) : text(s), where(w) {}
};

// Writes one line; `message` is already formatted.
void Write(Level level, const std::source_location& where, std::string_view message) noexcept;
bool ConsoleOn() noexcept;

template <typename... Args>
void Debug(Format<std::type_identity_t<Args>...> f, Args&&... args) noexcept {
  if (!ConsoleOn()) return;
  try {
    Write(Level::debug, f.where, fmt::format(f.text, std::forward<Args>(args)...));
  } catch (...) {
  }
}

template <typename... Args>
void Info(Format<std::type_identity_t<Args>...> f, Args&&... args) noexcept {
  if (!ConsoleOn()) return;
  try {
    Write(Level::info, f.where, fmt::format(f.text, std::forward<Args>(args)...));
  } catch (...) {
  }
}

template <typename... Args>
void Error(Format<std::type_identity_t<Args>...> f, Args&&... args) noexcept {
  try {
    Write(Level::error, f.where, fmt::format(f.text, std::forward<Args>(args)...));
  } catch (...) {
  }
}

// Turns console output on (debug run mode).
void OpenLogInfo() noexcept;

// The pieces of a line, exposed for tests.
namespace detail {
// "Veltora/app/guninfo" for a file under src/app/guninfo/, "main" for src/main.cpp.
std::string PackagePath(std::string_view file);
std::string BaseName(std::string_view file);
std::string Prefix(const std::source_location& where);
std::string ConsoleLine(Level level, const std::string& prefix, std::string_view message);
std::string FileLine(const std::string& prefix, std::string_view message);
// A collapsed line: the message with the number of lines it stands for.
std::string CountedMessage(std::string_view message, std::uint64_t count);
// Where Error lines go; the program folder's "err.log" unless a test set another.
void SetErrorFile(const std::string& path);
}  // namespace detail

}  // namespace veltora::log
