// The temporary names of files made from outside names, the same-file test
// and the path and mode calls that the standard library does alike on every
// system: the creating calls themselves are each system's.
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/os.h"

namespace veltora::platform {
namespace {

// Attempts per call; only a taken name uses one up, any other error ends the loop at once.
constexpr int kTries = 16;

// 64 random bits as 16 hexadecimal digits.
bool randomName(std::string_view prefix, std::string_view suffix, std::string& out) {
  // 8 bytes give the 16 hex digits that isTempName checks for.
  unsigned char bytes[8];
  // With no random source, makeUnder reports the failure as EIO.
  if (!RandomBytes(bytes, sizeof bytes)) return false;
  static constexpr char kHex[] = "0123456789abcdef";
  out.assign(prefix);
  for (unsigned char b : bytes) {
    // High nibble first: byte 0xA3 gives "a3".
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  out.append(suffix);
  return true;
}

// Matches only names randomName could make with this prefix and suffix: prefix "tmp" with suffix
// ".x" needs exactly 3+16+2 = 21 characters and lower-case hex in the middle.
bool isTempName(std::string_view name, std::string_view prefix, std::string_view suffix) {
  if (name.size() != prefix.size() + 16 + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix))
    return false;
  return name.substr(prefix.size(), 16).find_first_not_of("0123456789abcdef") == std::string_view::npos;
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
    // make returns a non-negative value on success and -1 with errno set on failure; only EEXIST
    // leads to another name being tried.
    int rc = make(path);
    if (rc >= 0) {
      made = std::move(path);
      return rc;
    }
    if (errno != EEXIST) return -1;
  }
  // Every try collided, so errno is set to EEXIST for the caller.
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

void RemoveTempLeftovers(const std::string& folder, std::string_view prefix, std::string_view suffix) {
  // The error_code form keeps a missing or unreadable folder from throwing; the loop then finds
  // nothing.
  std::error_code ec;
  // Paths are gathered first and removed afterwards, so the folder is not changed while it is
  // being iterated.
  std::vector<std::string> found;
  for (const auto& e : std::filesystem::directory_iterator(U8Path(folder), ec)) {
    const std::string name = U8Text(e.path().filename());
    if (isTempName(name, prefix, suffix)) found.push_back(folder + "/" + name);
  }
  for (const std::string& path : found) RemoveTree(path);
}

bool SameFile(const std::string& a, const std::string& b) {
  std::error_code ec;
  // A lookup error counts as not the same file.
  return std::filesystem::equivalent(U8Path(a), U8Path(b), ec) && !ec;
}

namespace {

// Turns an error_code into this file's -1-with-errno convention; no error gives 0.
int failed(const std::error_code& ec) {
  if (!ec) return 0;
  errno = ec.value();
  return -1;
}

}  // namespace

bool IsAbsolutePath(const std::string& path) { return U8Path(path).is_absolute(); }

int SetFileMode(const std::string& path, unsigned mode) {
  std::error_code ec;
  // Only the permission and special bits pass; without options the whole set is replaced, so 0644
  // gives rw-r--r--.
  std::filesystem::permissions(U8Path(path), static_cast<std::filesystem::perms>(mode & 07777), ec);
  return failed(ec);
}

int AddExecute(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // add keeps the existing bits and sets execute for owner, group and others.
  fs::permissions(U8Path(path), fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                  fs::perm_options::add, ec);
  return failed(ec);
}

}  // namespace veltora::platform
