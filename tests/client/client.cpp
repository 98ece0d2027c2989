/*
 * Implements the tests' HTTP and WebSocket clients against a loopback server. HttpClient keeps one
 * Beast TCP stream in its Impl and drives each asynchronous connect, write and read by running a
 * private io_context on the caller's thread until a done flag is set or the deadline passes. The
 * stream is dropped on any failure, or when the server will not keep the connection alive, so the
 * next Request connects again. WsClient performs its handshake the same way, then hands the
 * io_context to a background thread. There a read loop queues messages under a mutex and condition
 * variable for Read and WaitClosed, while Send and Close post their work to that thread and wait
 * on a promise. WsFrames speaks WebSocket over a plain blocking socket with poll, to send partial
 * or oversized frames and to parse the server's close frame.
 */
#include "client/client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <zlib.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "harness/deadline.h"

namespace veltora::test {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {

// A long wait that ran out says so (short ones are polls, and many are meant
// to run out).
void SayWaited(const char* what, std::chrono::milliseconds waited) {
  // Only waits of five seconds or more are reported, with the scaled time and the deadline factor,
  // so short time-outs that are expected stay silent.
  if (waited >= std::chrono::seconds(5))
    std::fprintf(stderr, "%s after %.1f s (deadline factor %.2g)\n", what, Seconds(waited), DeadlineFactor());
}

tcp::endpoint Loopback(int port) {
  return {net::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port)};
}

// Runs the context until `done` or the deadline; the stream's own timer ends
// a stuck operation, this is the backstop.
void RunUntil(net::io_context& ioc, const bool& done, std::chrono::milliseconds deadline) {
  // The context stops when a previous run ran out of work, so it is restarted first. The extra
  // second lets the stream's own expiry fire before this loop gives up. Handlers run one at a
  // time, in slices of at most 50 ms, so `done` is checked between them. A context that stopped
  // for lack of work is restarted to keep waiting.
  ioc.restart();
  auto end = std::chrono::steady_clock::now() + deadline + std::chrono::seconds(1);
  while (!done && std::chrono::steady_clock::now() < end) {
    if (ioc.run_one_for(std::chrono::milliseconds(50)) == 0 && ioc.stopped()) ioc.restart();
  }
}

// After a failure: runs the handlers of the aborted operations while the
// variables they write still exist.
void Drain(net::io_context& ioc) {
  // Resetting the stream or closing the socket completes pending operations with an error. poll
  // runs those handlers now, while the stack variables they captured by reference still exist.
  ioc.restart();
  ioc.poll();
}

}  // namespace

std::optional<std::string> Gunzip(std::string_view data) {
  // Window bits 15 + 16 make inflate accept only a gzip wrapper. Output is taken in 16 KiB slices
  // for as long as inflate returns Z_OK. Only Z_STREAM_END counts as success, so truncated or
  // corrupt input gives nullopt, and bytes after the end of the stream are ignored.
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return std::nullopt;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[16384];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    // The bytes written this round are the buffer size minus the output space that remains.
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc == Z_OK);
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

std::string HttpReply::header(const std::string& lowerName) const {
  auto it = headers.find(lowerName);
  return it == headers.end() ? std::string{} : it->second;
}

struct HttpClient::Impl {
  explicit Impl(int p) : port(p) {}
  int port;
  net::io_context ioc;
  std::optional<beast::tcp_stream> stream;
  beast::flat_buffer buffer;

  HttpReply Exchange(http::request<http::string_body>& req, std::chrono::milliseconds timeout);
  bool Connect(std::chrono::milliseconds timeout, std::string& err);
};

bool HttpClient::Impl::Connect(std::chrono::milliseconds timeout, std::string& err) {
  // Each connect builds a new stream. The buffer is cleared so bytes left from a dropped
  // connection are not parsed as the next reply.
  stream.emplace(ioc);
  buffer.clear();
  // The stream cancels the connect on its own when this expiry passes. RunUntil is only the
  // backstop.
  stream->expires_after(timeout);
  bool done = false;
  beast::error_code result;
  stream->async_connect(Loopback(port), [&done, &result](beast::error_code ec) {
    result = ec;
    done = true;
  });
  RunUntil(ioc, done, timeout);
  if (!done || result) {
    // On failure the stream is dropped and Drain runs the aborted handler while `done` and
    // `result` are still alive.
    err = done ? result.message() : "connect timed out";
    stream.reset();
    Drain(ioc);
    return false;
  }
  return true;
}

HttpReply HttpClient::Impl::Exchange(http::request<http::string_body>& req, std::chrono::milliseconds timeout) {
  HttpReply out;
  http::response<http::string_body> res;
  bool done = false;
  beast::error_code result;
  // One expiry covers the write and the read together.
  stream->expires_after(timeout);
  // onRead is copied into the write handler, so the read can start from inside that handler.
  auto onRead = [&done, &result](beast::error_code ec, std::size_t) {
    result = ec;
    done = true;
  };
  http::async_write(*stream, req, [this, &res, &done, &result, onRead](beast::error_code ec, std::size_t) {
    // After a time-out the stream is gone while this handler still runs.
    if (ec || !stream) {
      result = ec ? ec : net::error::operation_aborted;
      done = true;
      return;
    }
    // The read uses Impl's buffer, which lasts across requests, so bytes beyond this reply stay
    // there for the next reply on the same connection.
    http::async_read(*stream, buffer, res, onRead);
  });
  RunUntil(ioc, done, timeout);
  if (!done || result) {
    out.error = done ? result.message() : "request timed out";
    stream.reset();
    Drain(ioc);
    return out;
  }
  out.status = res.result_int();
  for (const auto& f : res) {
    std::string name(f.name_string().data(), f.name_string().size());
    // Names are lowered so that header() finds them whatever case the server used. Of repeated
    // names, only the last value is kept.
    for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    out.headers[name] = std::string(f.value().data(), f.value().size());
  }
  out.raw = res.body();
  out.gzipped = out.header("content-encoding") == "gzip";
  // A gzip body that does not decode leaves `body` empty and sets `error`, but `status` and `raw`
  // are kept.
  if (out.gzipped) {
    auto plain = Gunzip(out.raw);
    if (!plain) out.error = "the gzip body does not decode";
    out.body = plain.value_or(std::string{});
  } else {
    out.body = out.raw;
  }
  // When the server will not keep the connection, the stream is dropped so the next Request
  // connects again.
  if (!res.keep_alive()) stream.reset();
  return out;
}

HttpClient::HttpClient(int port) : impl_(std::make_unique<Impl>(port)) {}
HttpClient::~HttpClient() = default;

HttpReply HttpClient::Post(const std::string& target, const std::string& body, const HttpOptions& opt) {
  return Request("POST", target, body, opt);
}

HttpReply HttpClient::Request(const std::string& method, const std::string& target, const std::string& body,
                              const HttpOptions& opt) {
  HttpReply out;
  // The scaled timeout applies separately to the connect and to the exchange, so a first request
  // can take up to twice as long.
  const auto timeout = Scaled(opt.timeout);
  // The connection is made only when there is no stream: on first use, after a failure, or after
  // the server closed it.
  if (!impl_->stream && !impl_->Connect(timeout, out.error)) return out;
  // 11 stands for HTTP/1.1.
  http::request<http::string_body> req{http::string_to_verb(method), target, 11};
  req.set(http::field::host, "localhost:" + std::to_string(impl_->port));
  req.set(http::field::content_type, "application/json");
  if (opt.gzip) req.set(http::field::accept_encoding, "gzip");
  if (!opt.origin.empty()) req.set(http::field::origin, opt.origin);
  // Extra headers are set after the defaults, so a header with the same name, such as Content-Type
  // or Host, replaces the default.
  for (const auto& [name, value] : opt.headers) req.set(name, value);
  req.keep_alive(true);
  req.body() = body;
  // prepare_payload sets Content-Length from the body.
  req.prepare_payload();
  return impl_->Exchange(req, timeout);
}

HttpReply Post(int port, const std::string& target, const std::string& body, const HttpOptions& opt) {
  // The client is destroyed on return, closing its connection.
  HttpClient c(port);
  return c.Post(target, body, opt);
}

// `size` must be at least 2, or `size - 1` wraps around. For size 16: "1," is appended until the
// text reaches 15 bytes, giving "[1,1,1,1,1,1,1,". The trailing comma becomes '1', and with "]"
// the result is 16 bytes.
std::string JsonArrayBody(std::size_t size) {
  std::string body = "[";
  while (body.size() < size - 1) body += "1,";
  body.resize(size - 1);
  if (body.back() == ',') body.back() = '1';
  return body + "]";
}

// 11 is the length of the fixed part {"data":""}, so a size below 11 wraps around.
std::string JsonTextBody(std::size_t size) { return R"({"data":")" + std::string(size - 11, 'x') + R"("})"; }

// ---------------------------------------------------------------------------

struct WsClient::Impl {
  // Handshake sets status, error and connected on the constructing thread. mu guards messages and
  // closed, which the I/O thread writes.
  net::io_context ioc;
  websocket::stream<beast::tcp_stream> ws{ioc};
  beast::flat_buffer buffer;
  std::thread io;
  int status = 0;
  std::string error;
  bool connected = false;

  std::mutex mu;
  std::condition_variable changed;
  std::deque<std::string> messages;
  bool closed = false;

  void ReadLoop();
  void Handshake(int port, const WsOptions& opt);
};

void WsClient::Impl::Handshake(int port, const WsOptions& opt) {
  const auto timeout = Scaled(opt.timeout);
  // The expiry sits on the TCP layer and covers the connect and the upgrade together. It is lifted
  // after success, so an idle connection is not cut.
  auto& lowest = beast::get_lowest_layer(ws);
  lowest.expires_after(timeout);
  if (!opt.origin.empty()) {
    std::string origin = opt.origin;
    // The decorator adds Origin to the upgrade request only when one is given.
    ws.set_option(websocket::stream_base::decorator(
        [origin](websocket::request_type& req) { req.set(http::field::origin, origin); }));
  }
  websocket::response_type res;
  bool done = false;
  beast::error_code result;
  std::string host = "localhost:" + std::to_string(port);
  lowest.async_connect(Loopback(port), [this, &res, &done, &result, host](beast::error_code ec) {
    if (ec) {
      result = ec;
      done = true;
      return;
    }
    ws.async_handshake(res, host, "/", [&done, &result](beast::error_code hec) {
      result = hec;
      done = true;
    });
  });
  RunUntil(ioc, done, timeout);
  // The status is read before the failure check, so a refused upgrade keeps the server's status,
  // or 0 when no answer came.
  status = res.result_int();
  if (!done || result) {
    error = done ? result.message() : "handshake timed out";
    beast::error_code ec;
    // Closing the socket aborts the pending connect or handshake, and Drain then runs its handler.
    beast::get_lowest_layer(ws).socket().close(ec);
    Drain(ioc);
    return;
  }
  lowest.expires_never();
  connected = true;
}

void WsClient::Impl::ReadLoop() {
  // Each completed read queues the whole message, empties the buffer and starts the next read. An
  // error marks the connection closed and ends the loop. notify_all wakes Read and WaitClosed.
  ws.async_read(buffer, [this](beast::error_code ec, std::size_t) {
    std::lock_guard<std::mutex> g(mu);
    if (ec) {
      closed = true;
    } else {
      messages.push_back(beast::buffers_to_string(buffer.data()));
      buffer.consume(buffer.size());
    }
    changed.notify_all();
    if (!ec) ReadLoop();
  });
}

WsClient::WsClient(int port, const WsOptions& opt) : impl_(std::make_unique<Impl>()) {
  impl_->Handshake(port, opt);
  if (!impl_->connected) return;
  // With read off, no read is ever started, so the server's writes pile up unread.
  if (opt.read) impl_->ReadLoop();
  // restart clears the stopped state left by the handshake's run, so run() on the I/O thread does
  // not return at once.
  impl_->ioc.restart();
  // The work guard keeps run() going while no read is pending, for example with read off, so
  // posted Send and Close still execute. The thread's lambda holds the guard until ioc.stop() ends
  // run().
  auto work = std::make_shared<net::executor_work_guard<net::io_context::executor_type>>(impl_->ioc.get_executor());
  impl_->io = std::thread([this, work] { impl_->ioc.run(); });
}

WsClient::~WsClient() {
  // Close runs first so the socket is closed on the I/O thread. stop() then ends run() despite the
  // work guard.
  Close();
  impl_->ioc.stop();
  if (impl_->io.joinable()) impl_->io.join();
}

bool WsClient::connected() const { return impl_->connected; }
int WsClient::status() const { return impl_->status; }
const std::string& WsClient::error() const { return impl_->error; }

bool WsClient::Send(const std::string& text) {
  if (!impl_->connected) return false;
  auto done = std::make_shared<std::promise<bool>>();
  auto result = done->get_future();
  auto copy = std::make_shared<std::string>(text);
  // Writing happens on the I/O thread, since a Beast stream must not be used from two threads at
  // once. The shared copy keeps the bytes alive until the write completes.
  net::post(impl_->ioc, [this, copy, done] {
    impl_->ws.text(true);
    impl_->ws.async_write(net::buffer(*copy), [copy, done](beast::error_code ec, std::size_t) { done->set_value(!ec); });
  });
  // A write that has not finished by the deadline counts as failed. The shared promise makes a
  // late completion harmless.
  if (result.wait_for(Scaled(kClientDeadline)) != std::future_status::ready) return false;
  return result.get();
}

bool WsClient::Register(const std::string& name) { return Send("{\"name\":\"" + name + "\"}"); }

std::optional<std::string> WsClient::Read(std::chrono::milliseconds timeout) {
  timeout = Scaled(timeout);
  std::unique_lock<std::mutex> lk(impl_->mu);
  // The wait ends on a message or on close. Messages queued before the close are still returned;
  // once the queue is empty after the close, the result is nullopt.
  if (!impl_->changed.wait_for(lk, timeout, [this] { return !impl_->messages.empty() || impl_->closed; })) {
    SayWaited("WsClient::Read: no message", timeout);
    return std::nullopt;
  }
  if (impl_->messages.empty()) return std::nullopt;
  std::string m = std::move(impl_->messages.front());
  impl_->messages.pop_front();
  return m;
}

bool WsClient::WaitClosed(std::chrono::milliseconds timeout) {
  timeout = Scaled(timeout);
  std::unique_lock<std::mutex> lk(impl_->mu);
  if (impl_->changed.wait_for(lk, timeout, [this] { return impl_->closed; })) return true;
  SayWaited("WsClient::WaitClosed: still open", timeout);
  return false;
}

void WsClient::Close() {
  if (!impl_->connected) return;
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  net::post(impl_->ioc, [this, done] {
    beast::error_code ec;
    beast::get_lowest_layer(impl_->ws).socket().close(ec);
    done->set_value();
  });
  // The wait is at most five seconds and unscaled. `connected` stays true, so the destructor's
  // Close runs again, and closing a closed socket only sets the ignored `ec`.
  finished.wait_for(std::chrono::seconds(5));
}


// ---------------------------------------------------------------------------

namespace {

// Waits until `fd` is readable; false at the deadline.
bool Readable(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  // A timeout of 0 only checks. Any event, hang-up or error included, counts as readable, and the
  // following recv then returns 0 or less.
  return ::poll(&p, 1, static_cast<int>(timeout.count())) > 0;
}

}  // namespace

WsFrames::WsFrames(int port, std::chrono::milliseconds timeout) {
  timeout = Scaled(timeout);
  // When socket or connect fails, connected() stays false because upgraded_ is never set.
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  // The timeout is split into seconds and microseconds, for example 2500 ms becomes 2 s and 500000
  // µs. It bounds each blocking send.
  timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
  // Only the status line of the answer is checked, not its Sec-WebSocket-Accept header.
  std::string req = "GET / HTTP/1.1\r\nHost: localhost:" + std::to_string(port) +
                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  if (!SendAll(req)) return;
  auto end = std::chrono::steady_clock::now() + timeout;
  std::string head;
  // Reading continues until the end of the header, with each wait limited to what is left of the
  // deadline.
  while (head.find("\r\n\r\n") == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !Readable(fd_, left)) return;
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return;
    head.append(buf, static_cast<size_t>(n));
  }
  auto endOfHead = head.find("\r\n\r\n") + 4;
  // Bytes after the header are already server frames, kept for AwaitClose and SendFrameStart.
  pending_ = head.substr(endOfHead);
  // rfind at position 0 tests whether the answer starts with the 101 status line.
  upgraded_ = head.rfind("HTTP/1.1 101", 0) == 0;
}

WsFrames::~WsFrames() {
  if (fd_ >= 0) ::close(fd_);
}

bool WsFrames::SendAll(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a send to a closed peer into an error instead of SIGPIPE.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool WsFrames::SendFrameStart(int opcode, bool fin, std::uint64_t length, std::string_view some) {
  // Sending is refused once any server bytes are pending or readable. A check with a zero wait
  // does not block.
  if (!connected() || !pending_.empty() || Readable(fd_, std::chrono::milliseconds(0))) return false;
  std::string frame;
  frame += static_cast<char>((fin ? 0x80 : 0) | (opcode & 0x0F));
  // The mask bit 0x80 is set in every length byte, as client frames require. Up to 125 fits in
  // seven bits; up to 65535 uses 126 plus two big-endian bytes; more uses 127 plus eight. For
  // example, 8192 is sent as 126 followed by 0x20 0x00.
  if (length < 126) {
    frame += static_cast<char>(0x80 | length);
  } else if (length <= 0xFFFF) {
    frame += static_cast<char>(0x80 | 126);
    for (int shift = 8; shift >= 0; shift -= 8) frame += static_cast<char>((length >> shift) & 0xFF);
  } else {
    frame += static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((length >> shift) & 0xFF);
  }
  const unsigned char mask[4] = {0x12, 0x34, 0x56, 0x78};
  frame.append(reinterpret_cast<const char*>(mask), 4);
  // Only `some` is sent, each byte XORed with the mask byte at i mod 4. `length` may announce more
  // than that.
  for (size_t i = 0; i < some.size(); ++i) frame += static_cast<char>(some[i] ^ mask[i % 4]);
  if (!SendAll(frame)) return false;
  // sent_ counts payload bytes only, not the frame headers.
  sent_ += some.size();
  return true;
}

bool WsFrames::SendFrame(int opcode, bool fin, std::string_view payload) {
  return SendFrameStart(opcode, fin, payload.size(), payload);
}

int WsFrames::AwaitClose(std::chrono::milliseconds timeout) {
  if (fd_ < 0) return 0;
  timeout = Scaled(timeout);
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Server frames are not masked.
    while (pending_.size() >= 2) {
      auto b0 = static_cast<unsigned char>(pending_[0]);
      std::size_t len = static_cast<unsigned char>(pending_[1]) & 0x7F;
      std::size_t head = 2;
      if (len == 126 || len == 127) {
        std::size_t extra = len == 126 ? 2 : 8;
        if (pending_.size() < 2 + extra) break;
        len = 0;
        for (std::size_t i = 0; i < extra; ++i) len = len << 8 | static_cast<unsigned char>(pending_[2 + i]);
        head += extra;
      }
      if (pending_.size() < head + len) break;
      if ((b0 & 0x0F) == 8)
        return len >= 2 ? (static_cast<unsigned char>(pending_[head]) << 8 | static_cast<unsigned char>(pending_[head + 1])) : 0;
      pending_.erase(0, head + len);
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    // Reaching the deadline gives -1; a connection that ends while reading gives 0.
    if (left.count() <= 0 || !Readable(fd_, left)) return -1;
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return 0;
    pending_.append(buf, static_cast<size_t>(n));
  }
}

bool WsFrames::WaitEnded(std::chrono::milliseconds timeout) {
  if (fd_ < 0) return true;
  timeout = Scaled(timeout);
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !Readable(fd_, left)) return false;
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    // Data that arrives before the end is only kept. recv returning 0 or an error means the server
    // ended the connection.
    if (n <= 0) return true;
    pending_.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace veltora::test
