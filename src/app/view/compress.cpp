/*
 * Decides from an Accept-Encoding value whether the client takes gzip, and builds the gzip body in
 * one deflate call. AcceptsGzip walks the comma-separated codings, trims and lowercases each name
 * and passes its parameters to the quality check. Gzip sizes its output from zlib's bound so that
 * one Z_FINISH call can end the stream.
 */
#include "app/view/compress.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>

namespace veltora::view {
namespace {

// Only spaces and tabs count as blanks here.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char keeps std::tolower defined for bytes above 0x7F.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// "q=0", "q=0.0", "q=0.000" refuse the coding.
bool RefusedByQuality(std::string_view params) {
  std::string p = Lower(params);
  // The parameters are lowercased first, so "Q=0" also refuses, and the first "q=" found is the
  // one used. Example: " q=0.000;x" trims to "0.000", which is all zeros and dots, so it refuses;
  // "q=0.5" has a 5 and accepts.
  auto at = p.find("q=");
  if (at == std::string::npos) return false;
  std::string_view q = Trim(std::string_view(p).substr(at + 2));
  q = q.substr(0, q.find(';'));
  if (q.empty() || q.front() != '0') return false;
  return std::all_of(q.begin() + 1, q.end(), [](char c) { return c == '.' || c == '0'; });
}

}  // namespace

bool AcceptsGzip(std::string_view acceptEncoding) {
  while (!acceptEncoding.empty()) {
    auto comma = acceptEncoding.find(',');
    std::string_view item = acceptEncoding.substr(0, comma);
    acceptEncoding = comma == std::string_view::npos ? std::string_view{} : acceptEncoding.substr(comma + 1);
    auto semi = item.find(';');
    std::string coding = Lower(Trim(item.substr(0, semi)));
    std::string_view params = semi == std::string_view::npos ? std::string_view{} : item.substr(semi + 1);
    // The first item named gzip decides, whatever later items say, and "*" does not count as gzip.
    // Example: "br, GZIP;q=0" gives false.
    if (coding == "gzip") return !RefusedByQuality(params);
  }
  return false;
}

std::optional<std::string> Gzip(std::string_view data) {
  z_stream zs{};
  // 15 window bits plus 16: a gzip header and trailer instead of zlib's.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return std::nullopt;
  // deflateBound plus a margin, so that one deflate call can finish; the string is then cut to
  // total_out.
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  // Anything short of Z_STREAM_END, running out of room included, gives nothing; deflateEnd has
  // already freed the stream either way.
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

}  // namespace veltora::view
