// The route table of the API and the small request/reply interface that every
// area file sees. No Beast here: the transport lives in server.cpp alone.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltora::view {

// What a handler sends back. A handler that writes nothing answers 200 with
// an empty body (the reply to an operation the area does not offer).
struct Reply {
  int status = 200;
  std::string contentType;
  std::string body;
  bool none = false;  // no reply at all (the request that shuts the service down)
};

// One POST request as its handler sees it.
class Context {
 public:
  Context(std::string id, std::string body) : id_(std::move(id)), body_(std::move(body)) {}
  // The ":id" path parameter: the name of the operation.
  const std::string& Param() const { return id_; }
  const std::string& Body() const { return body_; }
  // Lets the body go once it has been read.
  void DropBody() { std::string().swap(body_); }
  // A request header by name (any case); empty when absent.
  std::string Header(std::string_view name) const;
  void AddHeader(std::string name, std::string value) { headers_.emplace_back(std::move(name), std::move(value)); }

  void Write(int status, std::string contentType, std::string body);
  void Empty(int status) { Write(status, {}, {}); }
  void NoReply() { reply_.none = true; }
  const Reply& reply() const { return reply_; }
  // The reply, moved out for sending.
  Reply TakeReply() { return std::move(reply_); }

 private:
  std::string id_;
  std::string body_;
  std::vector<std::pair<std::string, std::string>> headers_;
  Reply reply_;
};

using Handler = std::function<void(Context&)>;
// Answers at once from what is already in memory, or returns false and writes
// nothing; it never waits for a file, a device or a lock that a slow task may
// hold. It runs on the transport's own thread, so the request costs no hand-off;
// a false leaves the request to the handler on a worker.
using QuickHandler = std::function<bool(Context&)>;

// POST routes of the form "/webapi/v1/<area>/:id": full literal paths whose
// last segment is the one path parameter.
class Router {
 public:
  // False when the pattern does not end in "/:id" or is already registered.
  bool Post(std::string pattern, Handler handler, QuickHandler quick = nullptr);

  struct Match {
    const Handler* handler;
    const QuickHandler* quick;  // null when the area has none
    std::string id;
  };
  // `target` is the request target; a query string is not part of the path.
  std::optional<Match> Find(std::string_view target) const;

 private:
  struct Route {
    std::string prefix;  // the pattern up to and with the last "/"
    Handler handler;
    QuickHandler quick;
  };
  std::vector<Route> routes_;
};

// An area's dispatch table: one row per operation of its ":id", each bound
// to a named handler that gets what the area has bound of the request (its
// body, its filter; nothing when each handler binds its own).
template <class... Request>
struct IdRoute {
  std::string_view id;
  void (*handler)(Context&, const Request&...);
};

// Runs the row of `table` named by the request's ":id"; false when no row
// has that name (the area logs it, and the reply stays empty).
template <class... Request, std::size_t N>
bool RunIdRoute(Context& c, const IdRoute<Request...> (&table)[N], const Request&... request) {
  for (const IdRoute<Request...>& row : table) {
    if (row.id != c.Param()) continue;
    row.handler(c, request...);
    return true;
  }
  return false;
}

// Every area's routes, in the order of the route table (routes.cpp).
void RegisterRoutes(Router& router);

// One register function per area file.
void RegisterUserRoutes(Router& router);        // "/webapi/v1/user/:id"
void RegisterCardRoutes(Router& router);        // "/webapi/v1/card/:id"
void RegisterGunConfigRoutes(Router& router);  // "/webapi/v1/sys/:id"
void RegisterParRoutes(Router& router);        // "/webapi/v1/par/:id"
void RegisterLiquidRoutes(Router& router);     // "/webapi/v1/liquid/:id"
void RegisterDeviceDataRoutes(Router& router);  // "/webapi/v1/device_data/:id"
void RegisterUartRoutes(Router& router);        // "/webapi/v1/uart/:id"
void RegisterSysUpgradeRoutes(Router& router);  // "/webapi/v1/sys_upgrade/:id"
void RegisterNetworkingRoutes(Router& router);  // "/webapi/v1/networking/:id"

// The Origin rule of the POST routes and of the WebSocket upgrade: no Origin,
// or http(s) on this machine's loopback address ("localhost" or 127.0.0.1)
// and the port the service listens on (no port: the scheme's own).
bool OriginAllowed(std::string_view origin, bool present, int port);

}  // namespace veltora::view
