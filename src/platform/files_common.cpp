// The temporary names of files made from outside names and the path and
// mode calls that the standard library does alike on every system: the
// creating calls themselves are each system's.
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <string>
#include <string_view>

#include "platform/os.h"

namespace veltora::platform {
namespace {

constexpr int kTries = 16;

// 64 random bits as 16 hexadecimal digits.
bool randomName(std::string_view prefix, std::string_view suffix, std::string& out) {
  unsigned char bytes[8];
  if (!RandomBytes(bytes, sizeof bytes)) return false;
  static constexpr char kHex[] = "0123456789abcdef";
  out.assign(prefix);
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  out.append(suffix);
  return true;
}

// Tries fresh names while the one tried is taken.
template <class Make>
int makeUnder(const std::string& folder, std::string_view prefix, std::string_view suffix, std::string& made,
              Make&& make) {
  for (int i = 0; i < kTries; ++i) {
    std::string name;
    if (!randomName(prefix, suffix, name)) {
      errno = EIO;
      return -1;
    }
    std::string path = folder + "/" + name;
    int rc = make(path);
    if (rc >= 0) {
      made = std::move(path);
      return rc;
    }
    if (errno != EEXIST) return -1;
  }
  errno = EEXIST;
  return -1;
}

}  // namespace

int CreateTempFile(const std::string& folder, std::string_view prefix, std::string_view suffix, bool ownerOnly,
                   std::string& made) {
  return makeUnder(folder, prefix, suffix, made,
                   [ownerOnly](const std::string& p) { return OpenFile(p, FileOpen::createNew, ownerOnly); });
}

int MakeTempFolder(const std::string& folder, std::string_view prefix, std::string& made) {
  return makeUnder(folder, prefix, "", made, [](const std::string& p) { return MakeFolder(p, true); });
}

namespace {

int failed(const std::error_code& ec) {
  if (!ec) return 0;
  errno = ec.value();
  return -1;
}

}  // namespace

bool IsAbsolutePath(const std::string& path) { return U8Path(path).is_absolute(); }

int SetFileMode(const std::string& path, unsigned mode) {
  std::error_code ec;
  std::filesystem::permissions(U8Path(path), static_cast<std::filesystem::perms>(mode & 07777), ec);
  return failed(ec);
}

int AddExecute(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::permissions(U8Path(path), fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                  fs::perm_options::add, ec);
  return failed(ec);
}

}  // namespace veltora::platform
