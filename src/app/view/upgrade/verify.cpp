// The verification of a release: the Ed25519 signature of its document,
// the form of its size and digest, and the digest of the downloaded file.
#include <openssl/evp.h>
// The low-level digest needs no set-up of the crypto library.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <vector>

#include "app/view/upgrade/internal.h"
#include "platform/os.h"
#include "util/log/log.h"

namespace veltora::upgrade {
namespace {

// Accepts only whole four-character groups of the Base64 alphabet, with '=' allowed only as the
// last one or two characters. EVP_DecodeBlock counts the padding as decoded zero bytes, so the '='
// characters are taken off afterwards: 88 characters ending in "==" decode to 66 and are kept as
// 64.
std::optional<std::vector<unsigned char>> decodeBase64(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char ch = text[i];
    // A '=' in the next-to-last place counts only when the last character is '=' as well.
    bool pad = ch == '=' && i + 2 >= text.size() && (i + 1 == text.size() || text[i + 1] == '=');
    if (!(std::isalnum(static_cast<unsigned char>(ch)) || ch == '+' || ch == '/' || pad)) return std::nullopt;
  }
  std::vector<unsigned char> out(text.size() / 4 * 3);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // Safe because the text is at least four characters long.
  std::size_t pads = static_cast<std::size_t>(std::count(text.end() - 2, text.end(), '='));
  out.resize(static_cast<std::size_t>(n) - pads);
  return out;
}

// Ed25519 uses the one-shot verify with no digest named; the raw 32-byte key is loaded directly,
// and both objects are freed on every path.
bool verifyEd25519(const std::array<std::uint8_t, 32>& key, const std::vector<unsigned char>& sig, const std::string& text) {
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size());
  if (pkey == nullptr) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx != nullptr && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
            EVP_DigestVerify(ctx, sig.data(), sig.size(), reinterpret_cast<const unsigned char*>(text.data()),
                             text.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return ok;
}


// Both versions are compared as decimal numbers, so an equal version passes and a non-decimal one
// counts as 0.
bool isOlder(const UpgradeResponse& doc) { return VersionNumber(doc.BackendVersion) < VersionNumber(kServiceVersion); }

}  // namespace

// An empty text is not a number.
bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Four newline-separated lines with no trailing newline, so the signature also binds the fixed
// archive name.
std::string SignedText(const UpgradeResponse& doc) {
  return fmt::format("{}\n{}\n{}\n{}", kReleaseArchive, doc.BackendVersion, doc.Size, doc.Sha256);
}

// The form checks run before the signature, and the age check only after it verifies. The 15-digit
// limit keeps the size below 10^15.
std::string VerifyDocument(const UpgradeResponse& doc, const std::array<std::uint8_t, 32>& key) {
  if (!allDigits(doc.Size) || doc.Size.size() > 15) return "the size is not a decimal number";
  if (doc.Sha256.size() != 64 || !std::all_of(doc.Sha256.begin(), doc.Sha256.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
      }))
    return "the digest is not 64 lower-case hex digits";
  auto sig = decodeBase64(doc.Signature);
  if (!sig || sig->size() != 64) return "the signature is not the Base64 of 64 bytes";
  if (!verifyEd25519(key, *sig, SignedText(doc))) return "the signature does not verify";
  if (isOlder(doc)) return "the release is older than the running service";
  return {};
}

std::string FileSha256(const std::string& path) {
  int fd = platform::OpenFile(path, platform::FileOpen::read, false);
  if (fd < 0) return {};
  SHA256_CTX ctx;
  bool ok = SHA256_Init(&ctx) == 1;
  char buf[65536];
  std::int64_t got = 0;
  while (ok && (got = platform::ReadFd(fd, buf, sizeof buf)) > 0)
    ok = SHA256_Update(&ctx, buf, static_cast<std::size_t>(got)) == 1;
  platform::CloseFile(fd);
  unsigned char md[SHA256_DIGEST_LENGTH];
  // got is 0 only when reading stopped at the end of the file, so a read error yields an empty
  // result.
  ok = ok && got == 0 && SHA256_Final(md, &ctx) == 1;
  if (!ok) return {};
  std::string hex;
  for (unsigned char byte : md) hex += fmt::format("{:02x}", byte);
  return hex;
}

// Worked example: 1 MiB gives 1048576/16384 = 64 s plus 15 s, 79 s in all. The rate is rounded up,
// and sizes above 9584640 bytes reach the 600 s cap.
std::chrono::seconds DownloadDeadline(std::uint64_t size) {
  constexpr std::uint64_t kFloorRate = 16 * 1024;  // bytes per second
  constexpr std::uint64_t kConnect = 15, kCap = 600;
  return std::chrono::seconds(std::min(kCap, kConnect + (size + kFloorRate - 1) / kFloorRate));
}


}  // namespace veltora::upgrade
