// The registry of serial ports this process holds open, shared by the
// systems' port implementations: a second open here is refused before the
// device is touched.
#pragma once

#include <string>

namespace veltora::platform::detail {

// False when the port (by its canonical key) is already open in this process.
bool ClaimPort(const std::string& key);
void ReleasePort(const std::string& key);

}  // namespace veltora::platform::detail
