// The HTTP and WebSocket server on one loopback port. Beast is compiled in
// server.cpp alone; this header shows only what the API side starts and stops.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "app/view/route.h"

namespace veltora::view {

class Server {
 public:
  // Raises the descriptor limit once per process and caps the connections
  // below it.
  explicit Server(Router routes);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  struct Limits {
    // Open HTTP and WebSocket connections. At the cap the HTTP connection that
    // has waited longest for a request (first those that never sent one) is
    // closed to let a newcomer in; with none waiting the newcomer is closed.
    // Both are logged.
    int maxConnections = 0;
    // A WebSocket that names no known socket within this time is closed.
    std::chrono::milliseconds registerTimeout = std::chrono::seconds(60);
  };
  // Before Serve.
  void SetLimits(const Limits& limits);
  Limits limits() const;

  // Binds and listens on 127.0.0.1:port (0: any free port). False with the
  // reason in `err`; `inUse` tells a port held by someone else apart.
  bool Listen(int port, std::string& err, bool& inUse);
  // The port being listened on.
  int Port() const;
  // Serves until Stop; false with the reason when serving broke down.
  bool Serve(std::string& err);
  // Waits for the running handlers, ends Serve and waits until it has
  // returned; the connections close with the server.
  void Stop();

  struct Impl;  // the transport's state, in server.cpp

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace veltora::view
