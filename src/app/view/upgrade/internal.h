// What the parts of the software upgrade share inside the package.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "app/view/upgrade/upgrade.h"

namespace veltora::tool {
class NewFile;
}

namespace veltora::upgrade {

using Clock = std::chrono::steady_clock;

// A text of decimal digits only, not empty.
bool allDigits(std::string_view s);

// The service's database, log and program files in the program folder, by
// the key of their first path element (tool::WindowsNameKey).
bool ownFile(const std::string& key);

// What the last update check found: the document and the versions the
// upgrade record keeps.
struct Offer {
  UpgradeResponse doc;
  std::map<std::string, std::string> version;
};
Offer LastOffer();

// Downloads `url` into `out`, at most `maxSize` bytes, with progress (0 to
// 50) and the front end's abort, all within `deadline`.
bool downloadFileWithProgress(const HttpUrl& url, tool::NewFile& out, std::uint64_t maxSize, Clock::duration deadline,
                              const Hooks& hooks, std::string& err);

}  // namespace veltora::upgrade
