// The transport: Beast HTTP sessions, the WebSocket connections and the
// acceptor, on a few I/O threads. Handlers and registrations run on the
// worker pool, so a handler that waits holds up nothing else; only a route's
// quick handler, which answers from memory, runs here. A worker writes the
// reply of its handler itself: one hand-off per request, not two.
#include "app/view/server.h"


#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "app/view/compress.h"
#include "app/view/hub.h"
#include "app/view/workers.h"
#include "platform/os.h"
#include "util/log/log.h"
#include "util/tool/task.h"

namespace veltora::view {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {

constexpr int kIoThreads = 2;
// Request bodies and registrations are small JSON objects; anything near
// these is not one, and parsing it would cost many times its size.
constexpr std::uint64_t kBodyLimit = 1024 * 1024;
constexpr std::uint64_t kMessageLimit = 64 * 1024;
constexpr auto kIdleTimeout = std::chrono::minutes(5);
constexpr auto kWriteTimeout = std::chrono::seconds(30);
// One timer per HTTP connection, armed at its start and again each time it
// fires, checks the deadlines above: re-arming a timer for every message
// costs more system calls than answering a short request.
constexpr auto kTick = std::chrono::seconds(10);
constexpr auto kLinger = std::chrono::seconds(2);
// Bodies above this leave freed memory in the heap; it is handed back.
constexpr std::size_t kTrimAbove = 64 * 1024;
// A quick handler binds its body on the I/O thread; a bigger one waits for a worker.
constexpr std::size_t kQuickBodyLimit = 16 * 1024;

using Clock = std::chrono::steady_clock;

// Outside threads reach a connection only while the server lives: a send from
// a device thread must never post to a destroyed I/O context.
struct Life {
  std::mutex mu;
  bool alive = true;
  std::atomic<int> open{0};  // HTTP and WebSocket connections
};

// Held by a session for as long as its connection is open.
class ConnSlot {
 public:
  explicit ConnSlot(std::shared_ptr<Life> life) : life_(std::move(life)) { ++life_->open; }
  ~ConnSlot() { --life_->open; }
  ConnSlot(const ConnSlot&) = delete;
  ConnSlot& operator=(const ConnSlot&) = delete;

 private:
  std::shared_ptr<Life> life_;
};

// Raises the soft descriptor limit to the hard one and keeps room below it
// for the database files, serial ports, log and children.
int ConnectionCap() {
  const int limit = platform::OpenFileLimit();
  const int reserve = std::max(64, limit / 8);
  return limit > reserve + 16 ? static_cast<int>(limit - reserve) : 16;
}

std::string_view Sv(beast::string_view s) { return {s.data(), s.size()}; }

std::future<bool> Failed() {
  std::promise<bool> p;
  p.set_value(false);
  return p.get_future();
}

class HttpSession;

// The HTTP connections that wait for a request, each list oldest first: those
// that have sent none yet, and kept-alive ones between two requests. At the
// connection cap the first of them makes room for a newcomer; a flood of
// silent connections thus pushes out its own members before the front end's.
class IdleConns {
 public:
  enum List { fresh = 0, kept = 1 };
  // A session's own node, spliced in and out: waiting allocates nothing.
  struct Node {
    explicit Node(HttpSession* s) : own{s} {}
    std::list<HttpSession*> own;
    int in = -1;
    std::list<HttpSession*>::iterator at;
    // When the wait began as the client sees it: the accept, or the start of
    // the last reply's write. The read is armed later, and not in that order
    // across connections when the machine is busy.
    Clock::time_point since{};
  };

  void Wait(Node& n, List list) {
    std::lock_guard<std::mutex> g(mu_);
    leave(n);
    auto& l = lists_[list];
    auto pos = l.end();
    while (pos != l.begin() && since(*std::prev(pos)) > n.since) --pos;
    l.splice(pos, n.own);
    n.at = std::prev(pos);
    n.in = list;
  }
  void Busy(Node& n) {
    std::lock_guard<std::mutex> g(mu_);
    leave(n);
  }
  // Takes the session that has waited longest off its list.
  std::shared_ptr<HttpSession> TakeOldest();

 private:
  static Clock::time_point since(HttpSession* s);
  void leave(Node& n) {
    if (n.in < 0) return;
    n.own.splice(n.own.end(), lists_[n.in], n.at);
    n.in = -1;
  }
  std::mutex mu_;
  std::list<HttpSession*> lists_[2];
};

}  // namespace

struct Server::Impl {
  explicit Impl(Router r) : routes(std::move(r)) {}
  void Accept();
  void OnAccept(beast::error_code ec, tcp::socket socket);
  void Refuse(tcp::socket& socket);

  // Outlives the I/O context, whose sessions leave it as they go.
  IdleConns idle;
  net::io_context ioc{kIoThreads};
  tcp::acceptor acceptor{ioc};
  net::steady_timer retry{ioc};
  Router routes;
  WorkerPool pool;
  std::shared_ptr<Life> life = std::make_shared<Life>();
  Server::Limits limits;
  int port = 0;
  std::mutex stopLock;
  std::condition_variable served;
  bool serving = false;
  bool stopped = false;
};

namespace {

class WsHandle;

// One WebSocket connection: one reader, one writer path (a queue drained on
// the connection's strand, one write in flight).
class WsSession : public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(tcp::socket&& socket, Server::Impl& srv, std::unique_ptr<ConnSlot> slot)
      : ws_(std::move(socket)), srv_(srv), slot_(std::move(slot)), unregistered_(ws_.get_executor()) {}

  void Run(http::request<http::string_body> req);
  auto executor() { return ws_.get_executor(); }
  // On the strand.
  void Queue(std::string text, std::promise<bool> done);
  void CloseNow();

 private:
  void OnAccept(beast::error_code ec);
  void Read();
  void OnRead(beast::error_code ec);
  void RegisterThenRead(const std::string& name);
  void AwaitRegistration();
  void Write();
  void OnWrite(beast::error_code ec);
  void Down();

  websocket::stream<beast::tcp_stream> ws_;
  Server::Impl& srv_;
  std::unique_ptr<ConnSlot> slot_;
  net::steady_timer unregistered_;
  bool registered_ = false;
  beast::flat_buffer buffer_;
  std::shared_ptr<WsHandle> handle_;
  std::string lastName_;
  std::deque<std::pair<std::string, std::promise<bool>>> queue_;
  bool writing_ = false;
  bool down_ = false;
};

// What the registry keeps of a WebSocket: no socket, so a registration may
// outlive the server without holding anything of its I/O context.
class WsHandle : public SocketConn {
 public:
  WsHandle(std::weak_ptr<WsSession> session, std::shared_ptr<Life> life)
      : session_(std::move(session)), life_(std::move(life)) {}

  std::future<bool> Queue(std::string text) override {
    std::lock_guard<std::mutex> g(life_->mu);
    auto session = session_.lock();
    if (!life_->alive || closed_ || !session) return Failed();
    std::promise<bool> done;
    auto written = done.get_future();
    net::post(session->executor(), [session, text = std::move(text), done = std::move(done)]() mutable {
      session->Queue(std::move(text), std::move(done));
    });
    return written;
  }

  bool Closed() const override { return closed_; }

  void Close() override {
    closed_ = true;
    std::lock_guard<std::mutex> g(life_->mu);
    auto session = session_.lock();
    if (life_->alive && session) net::post(session->executor(), [session] { session->CloseNow(); });
  }

  void MarkClosed() { closed_ = true; }

 private:
  std::weak_ptr<WsSession> session_;
  std::shared_ptr<Life> life_;
  std::atomic<bool> closed_{false};
};

void WsSession::Run(http::request<http::string_body> req) {
  handle_ = std::make_shared<WsHandle>(weak_from_this(), srv_.life);
  beast::get_lowest_layer(ws_).expires_never();
  // No deadline and no pings on reads: the front end keeps its sockets open.
  websocket::stream_base::timeout t{std::chrono::seconds(30), websocket::stream_base::none(), false};
  ws_.set_option(t);
  ws_.read_message_max(kMessageLimit);
  auto self = shared_from_this();
  ws_.async_accept(req, [self](beast::error_code ec) { self->OnAccept(ec); });
}

void WsSession::OnAccept(beast::error_code ec) {
  if (ec) {
    log::Error("升级为websocket失败: {}", ec.message());
    Down();
    return;
  }
  AwaitRegistration();
  Read();
}

// A connection that never names a socket only holds a descriptor.
void WsSession::AwaitRegistration() {
  unregistered_.expires_after(srv_.limits.registerTimeout);
  auto self = shared_from_this();
  unregistered_.async_wait([self](beast::error_code ec) {
    if (ec || self->registered_ || self->down_) return;
    log::Info("websocket 未注册，连接关闭");
    self->CloseNow();
  });
}

void WsSession::Read() {
  auto self = shared_from_this();
  ws_.async_read(buffer_, [self](beast::error_code ec, std::size_t) { self->OnRead(ec); });
}

void WsSession::RegisterThenRead(const std::string& name) {
  try {
    parseSocketMessage(handle_, name);
  } catch (const std::exception& e) {
    log::Error("WebSocketAction panic: {}", e.what());
  }
  auto self = shared_from_this();
  bool known = SocketByName(name).has_value();
  net::post(executor(), [self, known] {
    if (known && !self->registered_) {
      self->registered_ = true;
      self->unregistered_.cancel();
    }
    self->Read();
  });
}

void WsSession::OnRead(beast::error_code ec) {
  if (ec) {
    Down();
    auto handle = handle_;
    // The disconnect's bus publishes run on a worker too.
    if (!srv_.pool.Post([handle, name = lastName_] { SocketLost(handle, name); })) handle->Close();
    return;
  }
  lastName_ = SocketNameOfMessage(beast::buffers_to_string(buffer_.data()));
  buffer_.consume(buffer_.size());
  // One registration at a time, on a worker; the next read follows it.
  auto self = shared_from_this();
  if (!srv_.pool.Post([self, name = lastName_] { self->RegisterThenRead(name); })) CloseNow();
}

void WsSession::Queue(std::string text, std::promise<bool> done) {
  if (down_) {
    done.set_value(false);
    return;
  }
  queue_.emplace_back(std::move(text), std::move(done));
  if (!writing_) Write();
}

void WsSession::Write() {
  writing_ = true;
  ws_.text(true);
  auto self = shared_from_this();
  ws_.async_write(net::buffer(queue_.front().first), [self](beast::error_code ec, std::size_t) { self->OnWrite(ec); });
}

void WsSession::OnWrite(beast::error_code ec) {
  writing_ = false;
  queue_.front().second.set_value(!ec);
  queue_.pop_front();
  if (ec) {
    log::Info("websocket 写入失败: {}", ec.message());
    CloseNow();
  } else if (down_) {
    Down();
  } else if (!queue_.empty()) {
    Write();
  }
}

// Marks the connection closed and fails what is queued; a write in flight
// keeps its buffer until its handler has run.
void WsSession::Down() {
  down_ = true;
  unregistered_.cancel();
  if (handle_) handle_->MarkClosed();
  const std::size_t inFlight = writing_ ? 1 : 0;
  while (queue_.size() > inFlight) {
    queue_.back().second.set_value(false);
    queue_.pop_back();
  }
}

void WsSession::CloseNow() {
  auto& socket = beast::get_lowest_layer(ws_).socket();
  if (socket.is_open()) {
    // Straight to TCP: no closing handshake to wait for.
    beast::error_code ec;
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
    if (ec) log::Error("关闭websocket失败: {}", ec.message());
  }
  Down();
}

// One HTTP connection: reads a request, routes it, has its handler run on a
// worker (or its quick handler here), writes the reply, reads the next.
//
// Between the read of a request and the start of its reply's write the
// handler owns the connection: nothing else touches the socket, and the
// worker starts the write itself. The timer only reads the phase then.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket&& socket, Server::Impl& srv)
      : socket_(std::move(socket)), timer_(socket_.get_executor()), srv_(srv),
        slot_(std::make_unique<ConnSlot>(srv.life)) {}
  ~HttpSession() { srv_.idle.Busy(node_); }
  void Start();
  auto executor() { return socket_.get_executor(); }
  IdleConns::Node& node() { return node_; }
  // On the strand: the connection cap's eviction, done only while the
  // connection still waits for a request with nothing of it read.
  void CloseIfIdle();

 private:
  enum class Phase { reading, handling, writing, closed };

  void Read();
  void OnRead(beast::error_code ec);
  void Route();
  void Upgrade();
  void Dispatch(const Router::Match& match);
  // From the handler's thread: sends its reply.
  void Finish(Context& ctx);
  void Send(int status, std::string_view contentType, std::string body, bool mayCompress);
  void OnWrite(beast::error_code ec, bool close);
  void Close();
  void Arm(Clock::duration after);
  void OnTick();
  void SetDeadline(Clock::duration after) { deadline_ = (Clock::now() + after).time_since_epoch().count(); }
  void Linger();
  void Discard();

  tcp::socket socket_;
  net::steady_timer timer_;
  Server::Impl& srv_;
  std::unique_ptr<ConnSlot> slot_;
  IdleConns::Node node_{this};
  std::atomic<Phase> phase_{Phase::reading};
  std::atomic<Clock::rep> deadline_{0};
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::response<http::string_body> res_;
  unsigned version_ = 11;
  bool keepAlive_ = false;
  bool gzip_ = false;
  bool served_ = false;   // a request has been answered on this connection
  bool refused_ = false;  // answered before its body was read
  std::uint64_t discarded_ = 0;
};

Clock::time_point IdleConns::since(HttpSession* s) { return s->node().since; }

std::shared_ptr<HttpSession> IdleConns::TakeOldest() {
  std::lock_guard<std::mutex> g(mu_);
  for (auto& list : lists_) {
    while (!list.empty()) {
      HttpSession* s = list.front();
      leave(s->node());
      // One that is being destroyed waits for this lock in its destructor.
      if (auto alive = s->weak_from_this().lock()) return alive;
    }
  }
  return nullptr;
}

void HttpSession::Start() {
  node_.since = Clock::now();
  beast::error_code ignored;
  socket_.set_option(tcp::no_delay(true), ignored);
  Arm(kTick);
  Read();
}

void HttpSession::Arm(Clock::duration after) {
  timer_.expires_after(after);
  auto self = shared_from_this();
  timer_.async_wait([self](beast::error_code ec) {
    if (!ec) self->OnTick();
  });
}

void HttpSession::OnTick() {
  const Phase p = phase_.load();
  if (p == Phase::closed) return;
  if (p != Phase::handling && Clock::now().time_since_epoch().count() >= deadline_.load()) {
    Close();
    return;
  }
  Arm(kTick);
}

void HttpSession::Read() {
  parser_.emplace();
  parser_->body_limit(kBodyLimit);
  SetDeadline(kIdleTimeout);
  phase_ = Phase::reading;
  // Bytes of a pipelined request already here: not waiting.
  if (buffer_.size() == 0) srv_.idle.Wait(node_, served_ ? IdleConns::kept : IdleConns::fresh);
  auto self = shared_from_this();
  http::async_read(socket_, buffer_, *parser_, [self](beast::error_code ec, std::size_t) { self->OnRead(ec); });
}

void HttpSession::CloseIfIdle() {
  if (phase_.load() == Phase::reading && buffer_.size() == 0 && parser_ && !parser_->got_some()) Close();
}

void HttpSession::OnRead(beast::error_code ec) {
  srv_.idle.Busy(node_);
  if (ec == http::error::body_limit) {
    refused_ = true;
    keepAlive_ = false;
    version_ = 11;
    gzip_ = false;
    Send(413, "text/plain; charset=utf-8", "request body too large", false);
    return;
  }
  if (ec) {
    Close();
    return;
  }
  Route();
}

void HttpSession::Route() {
  auto& req = parser_->get();
  // A big body leaves a big read buffer behind on a kept-alive connection.
  if (buffer_.capacity() > kTrimAbove) buffer_.shrink_to_fit();
  version_ = req.version();
  keepAlive_ = req.keep_alive();
  gzip_ = AcceptsGzip(Sv(req[http::field::accept_encoding]));
  auto origin = req.find(http::field::origin);
  bool originOk =
      OriginAllowed(origin == req.end() ? std::string_view{} : Sv(origin->value()), origin != req.end(), srv_.port);
  std::string_view target = Sv(req.target());
  std::string_view path = target.substr(0, target.find('?'));

  if (req.method() == http::verb::get && path == "/") {
    if (!originOk) {
      log::Error("升级为websocket失败: {}", "websocket: request origin not allowed");
      Send(403, "text/plain; charset=utf-8", "Forbidden", false);
    } else if (!websocket::is_upgrade(req)) {
      log::Error("升级为websocket失败: {}", "websocket: the client is not using the websocket protocol");
      Send(400, "text/plain; charset=utf-8", "Bad Request", false);
    } else {
      Upgrade();
    }
    return;
  }
  auto match = req.method() == http::verb::post ? srv_.routes.Find(target) : std::nullopt;
  // Compression covers every reply but those of the WebSocket route.
  if (!match) {
    Send(404, "text/plain", "404 page not found", true);
  } else if (!originOk) {
    Send(403, "text/plain; charset=utf-8", "Forbidden", true);
  } else {
    Dispatch(*match);
  }
}

void HttpSession::Upgrade() {
  phase_ = Phase::closed;
  timer_.cancel();
  auto ws = std::make_shared<WsSession>(std::move(socket_), srv_, std::move(slot_));
  ws->Run(parser_->release());
}

// The last-resort guard of every handler: a failure gets 200 with an empty body.
void RunHandler(const Handler& handler, Context& c) {
  try {
    handler(c);
  } catch (const std::exception& e) {
    log::Error("panic: {}", e.what());
    c.Empty(200);
  } catch (...) {
    log::Error("panic: {}", "unknown exception");
    c.Empty(200);
  }
}

// The same guard; true when the quick handler answered.
bool RunQuick(const QuickHandler& quick, Context& c) {
  try {
    return quick(c);
  } catch (const std::exception& e) {
    log::Error("panic: {}", e.what());
  } catch (...) {
    log::Error("panic: {}", "unknown exception");
  }
  c.Empty(200);
  return true;
}

void HttpSession::Dispatch(const Router::Match& match) {
  const std::size_t size = parser_->get().body().size();
  auto ctx = std::make_shared<Context>(match.id, std::move(parser_->get().body()));
  for (const auto& field : parser_->get()) ctx->AddHeader(std::string(field.name_string()), std::string(field.value()));
  parser_.reset();
  served_ = true;
  phase_ = Phase::handling;
  if (match.quick != nullptr && size <= kQuickBodyLimit && RunQuick(*match.quick, *ctx)) {
    Finish(*ctx);
    return;
  }
  const bool big = size > kTrimAbove;
  auto self = shared_from_this();
  auto job = [self, handler = match.handler, ctx = std::move(ctx), big]() mutable {
    RunHandler(*handler, *ctx);
    self->Finish(*ctx);
    ctx.reset();
    // A burst of big bodies must not leave the heap at its peak.
    if (big) platform::TrimHeap();
  };
  if (!srv_.pool.Post(std::move(job))) Close();
}

void HttpSession::Finish(Context& ctx) {
  Reply reply = ctx.TakeReply();
  if (reply.none) {
    auto self = shared_from_this();
    net::post(executor(), [self] { self->Close(); });
    return;
  }
  Send(reply.status, reply.contentType, std::move(reply.body), true);
}

void HttpSession::Send(int status, std::string_view contentType, std::string body, bool mayCompress) {
  res_ = {};
  res_.version(version_);
  res_.result(static_cast<http::status>(status));
  res_.keep_alive(keepAlive_);
  if (!contentType.empty()) res_.set(http::field::content_type, beast::string_view(contentType.data(), contentType.size()));
  if (mayCompress && gzip_ && !body.empty()) {
    if (auto packed = Gzip(body)) {
      res_.set(http::field::content_encoding, "gzip");
      res_.set(http::field::vary, "Accept-Encoding");
      body = std::move(*packed);
    }
  }
  res_.body() = std::move(body);
  res_.prepare_payload();
  SetDeadline(kWriteTimeout);
  phase_ = Phase::writing;
  node_.since = Clock::now();
  auto self = shared_from_this();
  bool close = !keepAlive_;
  http::async_write(socket_, res_, [self, close](beast::error_code ec, std::size_t) { self->OnWrite(ec, close); });
}

void HttpSession::OnWrite(beast::error_code ec, bool close) {
  if (!ec && refused_) Linger();
  else if (ec || close) Close();
  else Read();
}

// Closing with the rest of a refused body unread would reset the connection,
// and the client could lose the answer: read and drop what still comes, for
// a short while.
void HttpSession::Linger() {
  beast::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  SetDeadline(kLinger);
  phase_ = Phase::reading;
  Arm(kLinger);
  Discard();
}

void HttpSession::Discard() {
  buffer_.clear();
  auto self = shared_from_this();
  socket_.async_read_some(buffer_.prepare(16 * 1024), [self](beast::error_code ec, std::size_t n) {
    self->discarded_ += n;
    if (ec || self->discarded_ > 2 * kBodyLimit) self->Close();
    else self->Discard();
  });
}

// On the strand.
void HttpSession::Close() {
  phase_ = Phase::closed;
  srv_.idle.Busy(node_);
  timer_.cancel();
  beast::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  socket_.close(ec);
}

}  // namespace

void Server::Impl::Accept() {
  acceptor.async_accept(net::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
    OnAccept(ec, std::move(socket));
  });
}

void Server::Impl::OnAccept(beast::error_code ec, tcp::socket socket) {
  if (ec == net::error::operation_aborted || !acceptor.is_open()) return;
  if (ec) {
    // Out of descriptors and the like: try again shortly rather than give up the port.
    log::Error("api 接受连接失败: {}", ec.message());
    retry.expires_after(std::chrono::milliseconds(100));
    retry.async_wait([this](beast::error_code) { Accept(); });
    return;
  }
  if (life->open.load() < limits.maxConnections) {
    std::make_shared<HttpSession>(std::move(socket), *this)->Start();
  } else if (auto oldest = idle.TakeOldest()) {
    // The newcomer is in at once; the idle one goes on its own strand.
    log::Error("api 连接数已达上限 {}，关闭最久空闲的连接", limits.maxConnections);
    net::post(oldest->executor(), [oldest] { oldest->CloseIfIdle(); });
    std::make_shared<HttpSession>(std::move(socket), *this)->Start();
  } else {
    Refuse(socket);
  }
  Accept();
}

// At the cap with no connection idle the newcomer is closed at once, so the
// connections already open and the service's own files keep their descriptors.
void Server::Impl::Refuse(tcp::socket& socket) {
  log::Error("api 连接数已达上限 {}，拒绝新连接", limits.maxConnections);
  beast::error_code ec;
  socket.close(ec);
}

Server::Server(Router routes) : impl_(std::make_unique<Impl>(std::move(routes))) {
  static const int cap = ConnectionCap();
  impl_->limits.maxConnections = cap;
}

void Server::SetLimits(const Limits& limits) { impl_->limits = limits; }

Server::Limits Server::limits() const { return impl_->limits; }

Server::~Server() { Stop(); }

bool Server::Listen(int port, std::string& err, bool& inUse) {
  inUse = false;
  beast::error_code ec;
  tcp::endpoint ep(net::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port));
  auto& a = impl_->acceptor;
  a.open(ep.protocol(), ec);
  if (!ec) a.set_option(net::socket_base::reuse_address(platform::ListenerReusesAddress()), ec);
  if (!ec) a.bind(ep, ec);
  if (!ec) a.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    inUse = ec == net::error::address_in_use;
    err = ec.message();
    beast::error_code ignored;
    a.close(ignored);
    return false;
  }
  impl_->port = Port();
  return true;
}

int Server::Port() const {
  beast::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

// Runs the I/O context on this thread and kIoThreads - 1 more until Stop.
bool Server::Serve(std::string& err) {
  if (!impl_->acceptor.is_open()) {
    err = "not listening";
    return false;
  }
  {
    std::lock_guard<std::mutex> g(impl_->stopLock);
    if (impl_->stopped) return true;
    impl_->serving = true;
  }
  impl_->Accept();
  auto run = [this] {
    MarkIoThread();
    for (;;) {
      try {
        impl_->ioc.run();
        return;
      } catch (const std::exception& e) {
        log::Error("前端api启动发生错误: {}", e.what());
      }
    }
  };
  std::vector<tool::Thread> more;
  for (int i = 1; i < kIoThreads; ++i) more.emplace_back(run);
  run();
  for (auto& t : more) t.Join();
  std::lock_guard<std::mutex> g(impl_->stopLock);
  impl_->serving = false;
  impl_->served.notify_all();
  return true;
}

void Server::Stop() {
  std::unique_lock<std::mutex> g(impl_->stopLock);
  if (impl_->stopped) return;
  impl_->stopped = true;
  g.unlock();
  {
    std::lock_guard<std::mutex> l(impl_->life->mu);
    impl_->life->alive = false;
  }
  // Handlers finish first (their replies are posted to a context that still
  // exists); then the I/O threads end; the sessions go with the context.
  impl_->pool.Stop();
  impl_->ioc.stop();
  g.lock();
  impl_->served.wait(g, [this] { return !impl_->serving; });
}

}  // namespace veltora::view
