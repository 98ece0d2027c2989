#include "util/tool/tool.h"

#include <cerrno>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <shared_mutex>

// The low-level digest needs no set-up of the crypto library, whose EVP
// form would build its provider tables (a millisecond) at the first digest.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/md5.h>
#include <re2/re2.h>

#include "platform/os.h"
#include "platform/platform.h"
#include "util/log/log.h"

namespace veltora::tool {

std::mutex UartMutex;

std::string MD5Encryption(std::string_view text) {
  unsigned char md[MD5_DIGEST_LENGTH];
  MD5_CTX ctx;
  if (MD5_Init(&ctx) != 1 || MD5_Update(&ctx, text.data(), text.size()) != 1 || MD5_Final(md, &ctx) != 1) return {};
  static const char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * MD5_DIGEST_LENGTH);
  for (unsigned int i = 0; i < MD5_DIGEST_LENGTH; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 0x0F];
  }
  return out;
}

namespace {

// Compiled patterns by their text. Patterns come from the program's own
// constants, so the set stays small; the cap only guards against a caller
// that builds patterns at run time. RE2 matches from any thread at once.
class PatternCache {
 public:
  std::shared_ptr<const RE2> get(std::string_view pattern) {
    {
      std::shared_lock lock(mu_);
      if (auto it = made_.find(pattern); it != made_.end()) return it->second;
    }
    RE2::Options opts;
    opts.set_log_errors(false);
    auto re = std::make_shared<const RE2>(re2::StringPiece(pattern.data(), pattern.size()), opts);
    std::unique_lock lock(mu_);
    if (made_.size() < kMaxPatterns) made_.emplace(std::string(pattern), re);
    return re;
  }

 private:
  static constexpr std::size_t kMaxPatterns = 256;
  std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<const RE2>, std::less<>> made_;
};

PatternCache& patterns() {
  static PatternCache cache;
  return cache;
}

}  // namespace

bool ValidateWithRegex(std::string_view input, std::string_view pattern) {
  std::shared_ptr<const RE2> re = patterns().get(pattern);
  if (!re->ok()) {
    log::Error("invalid pattern {}: {}", pattern, re->error());
    return false;
  }
  return RE2::PartialMatch(re2::StringPiece(input.data(), input.size()), *re);
}

std::vector<std::string> GetCh340ComList(std::string& err) {
  err.clear();
  try {
    return platform::Ch340PortList();
  } catch (const std::exception& e) {
    log::Error("GetCh340ComList panic: {}", e.what());
  } catch (...) {
    log::Error("GetCh340ComList panic: {}", "unknown failure");
  }
  return {};
}

namespace {

std::string sysError(const char* op, const std::string& path, int code) {
  return std::string(op) + " " + path + ": " + std::strerror(code);
}

// Closes and reports; a close failure is logged and changes no result.
void closeLogged(int fd, const std::string& path, bool target) {
  if (platform::CloseFile(fd) == 0) return;
  std::string e = sysError("close", path, errno);
  if (target)
    log::Error("释放目标文件错误: {}", e);
  else
    log::Error("释放源文件错误: {}", e);
}

// Empty on success; a read or write failure as text.
std::string copyAll(int in, const std::string& source, int out, const std::string& target) {
  char buf[64 * 1024];
  for (;;) {
    std::int64_t n = platform::ReadFd(in, buf, sizeof buf);
    if (n == 0) return {};
    if (n < 0) return sysError("read", source, errno);
    for (std::int64_t done = 0; done < n;) {
      std::int64_t w = platform::WriteFd(out, buf + done, static_cast<std::size_t>(n - done));
      if (w < 0) return sysError("write", target, errno);
      done += w;
    }
  }
}

}  // namespace

std::string CreateAndCopyFile(const std::string& source, const std::string& target) {
  int in = platform::OpenFile(source, platform::FileOpen::read, false);
  if (in < 0) {
    std::string e = sysError("open", source, errno);
    log::Error("打开源文件错误: {}", e);
    return e;
  }
  // Truncating the target would wipe a source that is the same file.
  bool sameFile = platform::SameFile(source, target);
  int out = sameFile ? -1 : platform::OpenFile(target, platform::FileOpen::truncate, false);
  if (out < 0) {
    std::string e = sameFile ? "copy " + source + " to " + target + ": source and target are the same file"
                             : sysError("open", target, errno);
    log::Error("创建目标文件错误: {}", e);
    closeLogged(in, source, false);
    return e;
  }
  std::string e = copyAll(in, source, out, target);
  if (!e.empty()) {
    log::Error("复制文件错误: {}", e);
  } else if (platform::SyncFile(out) != 0) {
    e = sysError("sync", target, errno);
    log::Error("文件同步失败: {}", e);
  }
  if (e.empty()) log::Info("文件成功从 {} 拷贝到 {}", source, target);
  closeLogged(out, target, true);
  closeLogged(in, source, false);
  return e;
}

std::string HideFile(const std::string& path) {
  if (platform::SetHidden(path)) return {};
  return "failed to set the hidden attribute of " + path;
}

}  // namespace veltora::tool
