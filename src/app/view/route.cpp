/*
 * Implements the Router's POST table, the Context's reply and header access, and the Origin rule.
 * Post stores each pattern as a distinct path prefix. Find then walks the prefixes in registration
 * order and takes the remaining single segment as the ":id". Header lookup and the Origin's scheme
 * and host checks ignore case.
 */
#include "app/view/route.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <utility>

namespace veltora::view {

void Context::Write(int status, std::string contentType, std::string body) {
  reply_.status = status;
  reply_.contentType = std::move(contentType);
  reply_.body = std::move(body);
}

// For "/webapi/v1/card/:id" the stored prefix is "/webapi/v1/card/", keeping its trailing slash. A
// bare "/:id", a pattern without a leading "/", or a prefix already registered returns false.
bool Router::Post(std::string pattern, Handler handler, QuickHandler quick) {
  static constexpr std::string_view kParam = "/:id";
  if (pattern.size() <= kParam.size() || !pattern.ends_with(kParam) || pattern.front() != '/') return false;
  std::string prefix = pattern.substr(0, pattern.size() - kParam.size() + 1);
  auto same = [&prefix](const Route& r) { return r.prefix == prefix; };
  if (std::any_of(routes_.begin(), routes_.end(), same)) return false;
  routes_.push_back({std::move(prefix), std::move(handler), std::move(quick)});
  return true;
}

std::optional<Router::Match> Router::Find(std::string_view target) const {
  // For example, "/webapi/v1/card/login?x=1" yields id "login". A path with a further "/" after
  // the prefix, or with nothing after it, matches no route.
  std::string_view path = target.substr(0, target.find('?'));
  for (const Route& r : routes_) {
    if (!path.starts_with(r.prefix)) continue;
    std::string_view id = path.substr(r.prefix.size());
    // One parameter: a non-empty last segment.
    if (id.empty() || id.find('/') != std::string_view::npos) continue;
    return Match{&r.handler, r.quick ? &r.quick : nullptr, std::string(id)};
  }
  return std::nullopt;
}

namespace {

bool EqualsNoCase(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&lower](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace

// Returns the first header added under that name, compared without regard to case.
std::string Context::Header(std::string_view name) const {
  for (const auto& [n, v] : headers_)
    if (EqualsNoCase(n, name)) return v;
  return {};
}

bool OriginAllowed(std::string_view origin, bool present, int port) {
  if (!present) return true;
  std::string_view rest;
  int schemePort = 0;
  for (auto [scheme, standard] : {std::pair<std::string_view, int>{"http://", 80}, {"https://", 443}}) {
    if (origin.size() > scheme.size() && EqualsNoCase(origin.substr(0, scheme.size()), scheme)) {
      rest = origin.substr(scheme.size());
      schemePort = standard;
      break;
    }
  }
  std::string_view host = rest.substr(0, rest.find(':'));
  int given = schemePort;
  if (host.size() < rest.size()) {
    std::string_view digits = rest.substr(host.size() + 1);
    // Limiting the port to at most five digits keeps std::stoi within int range.
    if (digits.empty() || digits.size() > 5 || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return false;
    given = std::stoi(std::string(digits));
  }
  return (EqualsNoCase(host, "localhost") || host == "127.0.0.1") && given == port;
}

}  // namespace veltora::view
