/*
 * Computes request signatures with OpenSSL's EVP digest and Base64 routines. Sign joins the sorted
 * non-empty items, derives a key from the label and the Base64 of the app_id item, and hashes both
 * together with the key name.
 */
#include "client/sign.h"

#include <openssl/evp.h>

#include <algorithm>
#include <vector>

namespace veltora::test {
namespace {

std::string md5Upper(const std::string& text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), md, &len, EVP_md5(), nullptr);
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    // Each digest byte becomes two upper-case hex digits, high nibble first, so MD5's 16 bytes
    // give 32 characters.
    out += hex[md[i] >> 4];
    out += hex[md[i] & 0x0F];
  }
  return out;
}

std::string base64(const std::string& text) {
  // Four characters per started group of three input bytes, plus room for the NUL that
  // EVP_EncodeBlock writes; the resize drops it.
  std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace

std::string Sign(const std::string& appId, const std::string& time, const std::string& nonceStr,
                 const std::string& label, const std::string& keyName) {
  std::vector<std::string> items;
  // Kept even when empty because the key uses it: with no app_id, the key is the MD5 of the label
  // alone.
  std::string appItem = appId.empty() ? "" : "app_id=" + appId;
  if (!appId.empty()) items.push_back(appItem);
  if (!time.empty()) items.push_back("time=" + time);
  if (!nonceStr.empty()) items.push_back("nonce_str=" + nonceStr);
  // Sorting whole "name=value" strings orders them by name: app_id, nonce_str, time.
  std::sort(items.begin(), items.end());
  std::string joined;
  for (const auto& item : items) joined += (joined.empty() ? "" : "&") + item;
  std::string key = md5Upper(label + base64(appItem));
  return md5Upper(joined + "&" + keyName + "=" + key);
}

}  // namespace veltora::test
