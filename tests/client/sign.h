// Request signatures of the account area as the front end computes them, for
// tests and for hand-made requests (the vt_sign tool). Written apart from the
// service's verifier, so a test signed here checks the verifier's algorithm.
#pragma once

#include <string>

namespace veltora::test {

// The service's built-in signature constants; "signLabel" and "signKeyName"
// in config.yml replace them.
inline constexpr const char* kSignLabel = "VeltoraForecourt";
inline constexpr const char* kSignKeyName = "key";

// The sign for app_id, time and nonce_str: upper-case hex MD5 of the sorted
// non-empty items joined with "&", then "&<keyName>=<key>", where key is the
// upper-case hex MD5 of the label followed by the Base64 of the app_id item.
std::string Sign(const std::string& appId, const std::string& time, const std::string& nonceStr,
                 const std::string& label = kSignLabel, const std::string& keyName = kSignKeyName);

}  // namespace veltora::test
