// The account area's state that other areas read: the operator of the last
// successful login (the author of the rows they write and the holder of the
// administrator permission), and the request signature.
#pragma once

#include <string>
#include <string_view>

namespace veltora::view {

// One login, read whole: a reader never sees the id of one login with the
// name of another. Empty until the first successful login; never cleared.
struct LoginState {
  std::string logInUserId;       // the account's account_id
  std::string logInUser;         // the account (login name)
  std::string logInPermissions;  // "admin" is the administrator permission
};

LoginState CurrentLogin();
// Replaces the login state whole (tests of areas that need a login).
void SetCurrentLogin(LoginState state);
std::string logInUserId();
std::string logInUser();
std::string logInPermissions();
// True when the logged-in account holds the administrator permission.
bool IsAdministrator();

// The language name chosen by the last login attempt ("Chinese", "English",
// "Spanish", "Japanese", "French"); empty before the first. The decimal
// separator of the same attempt is tool::LocalDecimalSeparator().
std::string languageType();

// Built-in request-signature constants, replaced by "signLabel" and
// "signKeyName" of config.yml; the front end uses the same two texts.
inline constexpr std::string_view kDefaultSignLabel = "VeltoraForecourt";
inline constexpr std::string_view kDefaultSignKeyName = "key";

// True when `sign` is the signature of app_id, time and nonce_str under the
// installation's label and key name.
bool SignatureVerification(const std::string& appId, const std::string& sign, const std::string& time,
                           const std::string& nonceStr);

}  // namespace veltora::view
