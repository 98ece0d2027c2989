// Response compression of the POST routes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace veltora::view {

// True when an Accept-Encoding value names gzip (and does not refuse it with q=0).
bool AcceptsGzip(std::string_view acceptEncoding);

// The gzip form of `data` at zlib's default level; nothing on a zlib failure.
std::optional<std::string> Gzip(std::string_view data);

}  // namespace veltora::view
