// The diagnostics listener serves no pages: every request gets 404.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "app/Init/app.h"
#include "platform/os.h"
#include "util/tool/task.h"

namespace veltora::app {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;

// Content-Length 18 is the length of the body "404 page not found"; the send drops the array's
// terminating NUL.
constexpr char kReply[] =
    "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "X-Content-Type-Options: nosniff\r\nContent-Length: 18\r\nConnection: close\r\n\r\n404 page not found";

// One request at a time: read its head, answer, close. A peer silent for
// 2 s is dropped.
class Answer {
 public:
  Answer(net::io_context& ioc, tcp::socket& socket) : socket_(socket), deadline_(ioc) {}

  // Handles one connection on the shared context; restart clears the stopped state left by the
  // previous run, and run returns once no handler is pending.
  void Run(net::io_context& ioc) {
    arm();
    readMore();
    ioc.restart();
    ioc.run();
  }

 private:
  // Each arm replaces the pending wait, cancelling it; when the deadline expires, the socket is
  // closed and the pending read fails.
  void arm() {
    deadline_.expires_after(std::chrono::seconds(2));
    deadline_.async_wait([this](error_code ec) {
      if (!ec) socket_.close(ec);
    });
  }
  void readMore() {
    socket_.async_read_some(net::buffer(buf_), [this](error_code ec, std::size_t n) { onRead(ec, n); });
  }
  // A read error cancels the deadline so run can return. The head counts as complete at the first
  // blank line or at 16384 bytes, whichever comes first; the request is never parsed.
  void onRead(error_code ec, std::size_t n) {
    if (ec) {
      deadline_.cancel();
      return;
    }
    request_.append(buf_.data(), n);
    arm();
    if (request_.find("\r\n\r\n") == std::string::npos && request_.size() < 16384) {
      readMore();
      return;
    }
    net::async_write(socket_, net::buffer(kReply, sizeof kReply - 1),
                     [this](error_code, std::size_t) { deadline_.cancel(); });
  }

  tcp::socket& socket_;
  net::steady_timer deadline_;
  std::array<char, 1024> buf_{};
  std::string request_;
};

// Accepts one connection at a time; interrupted or aborted accepts are retried, and any other
// error ends the task.
void serve(net::io_context& ioc, tcp::acceptor& listener) {
  for (;;) {
    tcp::socket socket(ioc);
    error_code ec;
    listener.accept(socket, ec);
    if (ec == net::error::interrupted || ec == net::error::connection_aborted) continue;
    if (ec) return;
    Answer(ioc, socket).Run(ioc);
    socket.close(ec);
  }
}

// The listener's task: a port that cannot be listened on ends it silently.
void listenAndServe(int port) {
  net::io_context ioc(1);
  tcp::acceptor listener(ioc);
  error_code ec;
  // Loopback only; diagnosticsPort keeps the port within 0 to 65535, so the cast to 16 bits keeps
  // its value.
  const tcp::endpoint at(net::ip::address_v4::loopback(), static_cast<unsigned short>(port));
  listener.open(at.protocol(), ec);
  if (!ec) listener.set_option(net::socket_base::reuse_address(platform::ListenerReusesAddress()), ec);
  if (!ec) listener.bind(at, ec);
  if (!ec) listener.listen(16, ec);
  if (!ec) serve(ioc, listener);
}

}  // namespace

void StartDiagnostics(int port) {
  tool::Spawn([port] { listenAndServe(port); });
}

}  // namespace veltora::app
