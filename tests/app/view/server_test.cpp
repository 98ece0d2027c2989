// The server in-process on a free loopback port, with a test area, driven by
// the real HTTP and WebSocket client.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "app/view/envelope.h"
#include "app/view/hub.h"
#include "app/view/server.h"
#include "app/view/user.h"
#include "client/client.h"
#include "dataAccess/eventbus/eventbus.h"
#include "harness/harness.h"
#include "helpers.h"
#include "util/tool/task.h"

namespace veltora::view {
namespace {

// Runs the API server inside the test process on a free loopback port and drives it with the test
// HTTP, WebSocket and raw-frame clients and a hand-written TCP client. Every server here routes
// /webapi/v1/test/:id to testArea, which binds the body into this one-field struct and then
// echoes, throws or blocks on gHold by operation. The fixture and LimitedServer both call Listen,
// then Port, then Serve on a thread, and Stop before joining; the socket registry is reached
// through free functions apart from any server, so tests clear it with ForgetAllSockets.
struct TestReceive {
  std::string name;
  void Bind(Binder& b) { b.Text("name", name); }
};

// Released by a test to let the "hold" operation answer; set while it waits.
std::promise<void>* gHold = nullptr;
std::atomic<bool> gHolding{false};

void testArea(Context& c) {
  TestReceive req;
  std::string err;
  // A bad body has already been answered 400 by the binder, so the handler returns before looking
  // at the operation.
  if (!BindJSON(c, req, err)) return;
  const std::string& op = c.Param();
  // An operation that none of these branches names gives no reply, which the client sees as 200
  // with an empty body.
  if (op == "echo") {
    ResultApiReply(c, kCodeSuccess, "SUCCESS", req.name);
  } else if (op == "throw") {
    // The status test expects the server to catch this and still answer 200 with an empty body.
    throw std::runtime_error("boom");
  } else if (op == "hold") {
    gHolding = true;
    // gHold must point at a live promise before any hold request arrives; while this waits,
    // gHolding tells the test the handler is blocked.
    gHold->get_future().wait();
    gHolding = false;
    ResultApiReply(c, kCodeSuccess, "SUCCESS", "held");
  }
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Sockets registered by an earlier test would otherwise still be found by Registered.
    ForgetAllSockets();
    Router r;
    r.Post("/webapi/v1/test/:id", testArea);
    server_ = std::make_unique<Server>(std::move(r));
    std::string err;
    bool inUse = false;
    // Port 0 lets the system pick a free port; Port() gives the one chosen, so it is read only
    // after Listen.
    ASSERT_TRUE(server_->Listen(0, err, inUse)) << err;
    port_ = server_->Port();
    // Serve blocks until Stop, so it runs on its own thread.
    serving_ = std::thread([this] {
      std::string e;
      server_->Serve(e);
    });
  }
  void TearDown() override {
    // Stop must come before join, or join waits for ever on Serve.
    server_->Stop();
    serving_.join();
  }
  int port_ = 0;
  std::unique_ptr<Server> server_;
  std::thread serving_;
};

TEST_F(ServerTest, StatusRulesOnOneKeptAliveConnection) {
  struct Case {
    const char* method;
    const char* target;
    std::string body;
    std::string origin;
    int status;
    std::string reply;
  } cases[] = {
      {"POST", "/webapi/v1/nope/x", "{}", "", 404, "404 page not found"},
      {"GET", "/webapi/v1/test/echo", "", "", 404, "404 page not found"},
      {"POST", "/webapi/v1/test/", "{}", "", 404, "404 page not found"},
      {"POST", "/webapi/v1/test/echo", "not json", "", 400, ""},
      {"POST", "/webapi/v1/test/echo", "", "", 400, ""},
      {"POST", "/webapi/v1/test/echo", R"({"name":5})", "", 400, ""},
      {"POST", "/webapi/v1/test/nope", "{}", "", 200, ""},
      {"POST", "/webapi/v1/test/throw", "{}", "", 200, ""},
      {"POST", "/webapi/v1/test/echo", R"({"name":"a&b"})", "", 200, R"({"code":1000,"data":"a\u0026b","msg":"SUCCESS"})"},
      {"POST", "/webapi/v1/test/echo", "{}", "http://evil.example", 403, "Forbidden"},
      {"POST", "/webapi/v1/test/echo", "{}", "http://localhost:1", 403, "Forbidden"},
      {"POST", "/webapi/v1/test/echo", "{}", "http://localhost:" + std::to_string(port_), 200,
       R"({"code":1000,"data":"","msg":"SUCCESS"})"},
      // 1 MiB reaches the binder, a byte more does not.
      {"POST", "/webapi/v1/test/echo", std::string(1024 * 1024, ' '), "", 400, ""},
      {"POST", "/webapi/v1/test/echo", std::string(1024 * 1024 + 1, ' '), "", 413, "request body too large"},
  };
  // All cases go through one client; they show a wrong method is 404 like an unknown path, a bad
  // body is 400 from the binder, a failing Origin is 403 before the handler, and 1 MiB of spaces
  // still reaches the binder while one byte more is refused with 413.
  test::HttpClient http(port_);
  for (const auto& c : cases) {
    auto r = http.Request(c.method, c.target, c.body, {.origin = c.origin});
    const std::string body = c.body.substr(0, 40);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << body << " " << r.error;
    EXPECT_EQ(r.body, c.reply) << c.target << " " << body;
    // The content type is checked only where a JSON envelope came back.
    if (c.status == 200 && !c.reply.empty()) EXPECT_EQ(r.header("content-type"), "application/json; charset=utf-8");
  }
}

TEST_F(ServerTest, GzipWhenTheRequestAcceptsIt) {
  test::HttpClient http(port_);
  const std::string envelope = R"({"code":1000,"data":"x","msg":"SUCCESS"})";
  // body is the decompressed reply and raw the bytes as received, so the plain case shows no
  // encoding was applied.
  auto packed = http.Post("/webapi/v1/test/echo", R"({"name":"x"})", {.gzip = true});
  EXPECT_TRUE(packed.gzipped);
  EXPECT_EQ(packed.body, envelope);
  auto plain = http.Post("/webapi/v1/test/echo", R"({"name":"x"})");
  EXPECT_FALSE(plain.gzipped);
  EXPECT_EQ(plain.raw, envelope);
  // Even the router's 404 text is compressed when the request allows it.
  auto notFound = http.Post("/webapi/v1/nope/x", "{}", {.gzip = true});
  EXPECT_TRUE(notFound.gzipped);
  EXPECT_EQ(notFound.body, "404 page not found");
}

TEST_F(ServerTest, AWaitingHandlerHoldsUpNoOtherRequest) {
  std::promise<void> hold;
  gHold = &hold;
  // Sent on another thread, since the hold handler does not reply until the promise is set.
  auto held = std::async(std::launch::async, [this] { return test::Post(port_, "/webapi/v1/test/hold", "{}"); });
  // Were handlers serialised, this one would wait behind "hold" for ever.
  auto quick = test::Post(port_, "/webapi/v1/test/echo", R"({"name":"q"})");
  EXPECT_EQ(quick.status, 200);
  hold.set_value();
  EXPECT_EQ(held.get().body, R"({"code":1000,"data":"held","msg":"SUCCESS"})");
}

TEST_F(ServerTest, WebSocketOriginRule) {
  struct Case {
    std::string origin;
    bool upgraded;
    int status;
  } cases[] = {
      {"", true, 101},
      {"http://localhost:" + std::to_string(port_), true, 101},
      {"http://127.0.0.1:" + std::to_string(port_), true, 101},
      {"http://127.0.0.1", false, 403},
      {"http://localhost:1", false, 403},
      {"http://evil.example", false, 403},
  };
  // No Origin header, or a loopback origin naming our port, upgrades with 101; an origin without a
  // port counts as 80 and is refused with 403.
  for (const auto& c : cases) {
    test::WsClient ws(port_, {.origin = c.origin});
    EXPECT_EQ(ws.connected(), c.upgraded) << c.origin << " " << ws.error();
    EXPECT_EQ(ws.status(), c.status) << c.origin;
  }
  // A GET of / without the upgrade headers is answered 400.
  auto plainGet = test::HttpClient(port_).Request("GET", "/", "");
  EXPECT_EQ(plainGet.status, 400);
}


// Polls until the registry holds a connection under name other than notThis, the default nullptr
// accepting any; if the wait runs out, the last lookup is returned even when null or notThis
// itself, so callers assert on it.
SocketPtr WaitRegistered(SocketName name, const SocketPtr& notThis = nullptr) {
  SocketPtr found;
  test::WaitFor([&] {
    found = Registered(name);
    return found && found != notThis;
  });
  return found;
}

TEST_F(ServerTest, SendsFromManyThreadsKeepTheirOrder) {
  test::WsClient ws(port_);
  ASSERT_TRUE(ws.connected());
  ws.Register("card");
  // The test waits until the server has taken the registration before sending to the name.
  ASSERT_TRUE(WaitRegistered(SocketName::card));
  constexpr int kThreads = 4, kEach = 50;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t)
    senders.emplace_back([t] {
      // Each message is "thread:index", and SendText is called from four threads at once.
      for (int i = 0; i < kEach; ++i) EXPECT_EQ(SendText(SocketName::card, std::to_string(t) + ":" + std::to_string(i)), SendStatus::sent);
    });
  for (auto& s : senders) s.join();
  // Messages of different threads may interleave in any order, but each thread's indexes must
  // arrive as 0, 1, 2 and so on, tracked per thread in next.
  std::vector<int> next(kThreads, 0);
  for (int n = 0; n < kThreads * kEach; ++n) {
    auto m = ws.Read();
    ASSERT_TRUE(m) << "message " << n;
    int t = std::stoi(m->substr(0, m->find(':')));
    EXPECT_EQ(std::stoi(m->substr(m->find(':') + 1)), next[t]++) << *m;
  }
}

TEST_F(ServerTest, ASecondRegistrationTakesTheMessages) {
  test::WsClient first(port_), second(port_);
  ASSERT_TRUE(first.connected() && second.connected());
  first.Register("card");
  auto firstConn = WaitRegistered(SocketName::card);
  second.Register("card");
  // Waiting for a connection other than the first makes sure the second registration has replaced
  // it.
  WaitRegistered(SocketName::card, firstConn);
  EXPECT_EQ(SendText(SocketName::card, "to the second"), SendStatus::sent);
  EXPECT_EQ(second.Read(), "to the second");
  // A marker on the first connection: had the card message gone there, it
  // would have arrived before the marker.
  first.Register("liquid");
  WaitRegistered(SocketName::liquid);
  EXPECT_EQ(SendText(SocketName::liquid, "marker"), SendStatus::sent);
  EXPECT_EQ(first.Read(), "marker");
}

TEST_F(ServerTest, ClosingASocketEndsTheTcpConnectionAndItsImport) {
  Recorder& control = Recorder::Of(eventbus::ViewImportControl);
  // The test sets a login while it runs and clears it at the end, so later tests start without
  // one.
  SetCurrentLogin({"1", "admin", "admin"});
  test::WsClient ws(port_);
  ws.Register("import");
  auto conn = WaitRegistered(SocketName::import);
  ASSERT_TRUE(conn);
  // The registration announces the import just after it takes the slot.
  ASSERT_TRUE(test::WaitFor([&control] { return !control.Texts().empty(); }));
  // The announcement is cleared so that only what the close sends is compared.
  control.Clear();
  // Closing from the server side must end the TCP connection and put exactly one import_close
  // message on the control bus.
  closeWebsocket(conn);
  EXPECT_TRUE(ws.WaitClosed());
  EXPECT_TRUE(test::WaitFor([&control] {
    return control.Texts() == std::vector<std::string>{R"({"type":"import_close","value":""})"};
  }));
  // After the close, a send to the name reports closed rather than sent or failed.
  EXPECT_EQ(SendText(SocketName::import, "late"), SendStatus::closed);
  SetCurrentLogin({});
}

TEST_F(ServerTest, ASendToAConnectionThatDoesNotReadFails) {
  // This client never reads, so the server's outgoing data piles up.
  test::WsClient ws(port_, {.read = false});
  ws.Register("monitor");
  auto conn = WaitRegistered(SocketName::monitor);
  ASSERT_TRUE(conn);
  const std::string big(1 << 20, 'm');
  SendStatus last = SendStatus::sent;
  // Up to 500 one-MiB sends, stopping at the first that is not sent; the test expects failed
  // before the loop runs out, and the connection then closed.
  for (int i = 0; i < 500 && last == SendStatus::sent; ++i) last = SendText(SocketName::monitor, big);
  EXPECT_EQ(last, SendStatus::failed);
  EXPECT_TRUE(test::WaitFor([&conn] { return conn->Closed(); }));
}

// Counts the process's threads as the entries of /proc/self/task, skipping . and ..; gives 0 when
// the directory cannot be opened.
int ThreadCount() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

TEST_F(ServerTest, AMessageOverSixtyFourKiBIsRefusedWithCode1009) {
  const std::string piece(8 * 1024, 'x');
  // Fragments of one unfinished message, or one frame that announces 15 MiB.
  for (bool fragments : {true, false}) {
    test::WsFrames raw(port_);
    ASSERT_TRUE(raw.connected());
    if (fragments) {
      bool first = true;
      while (raw.sent() < 15u * 1024 * 1024 && raw.SendFrame(first ? raw.kText : raw.kContinuation, false, piece)) first = false;
    } else {
      // Only a header announcing 15 MiB and one 8 KiB piece are sent, so the 1009 has to come
      // without the rest of the payload.
      raw.SendFrameStart(raw.kText, true, 15u * 1024 * 1024, piece);
    }
    // 1009 is the WebSocket close code for a message too big; after it the TCP connection must end
    // as well.
    EXPECT_EQ(raw.AwaitClose(), 1009) << fragments;
    EXPECT_TRUE(raw.WaitEnded()) << fragments;
    // The server stops it near the limit, not after the 15 MiB.
    EXPECT_LT(raw.sent(), 4u * 1024 * 1024) << fragments;
  }
  // Exactly 64 KiB is still a message.
  test::WsFrames raw(port_);
  ASSERT_TRUE(raw.connected());
  // The JSON wrapper takes 11 bytes, 9 before the name and 2 after, so 64 KiB minus 11 letters
  // makes the message exactly 65536 bytes.
  std::string message = R"({"name":")" + std::string(64 * 1024 - 11, 'n') + R"("})";
  ASSERT_EQ(message.size(), 64u * 1024);
  ASSERT_TRUE(raw.SendFrame(raw.kText, true, message));
  // The long name names no socket; registering export after it shows the 64 KiB message did not
  // end the connection.
  ASSERT_TRUE(raw.SendFrame(raw.kText, true, R"({"name":"export"})"));
  EXPECT_TRUE(WaitRegistered(SocketName::exportData));
}

// A server of its own with chosen limits, on a free port.
struct LimitedServer {
  // The same route as the fixture, with the given limits set before Listen.
  explicit LimitedServer(const Server::Limits& limits) {
    Router r;
    r.Post("/webapi/v1/test/:id", testArea);
    server = std::make_unique<Server>(std::move(r));
    server->SetLimits(limits);
    std::string err;
    bool inUse = false;
    ok = server->Listen(0, err, inUse);
    port = server->Port();
    // The serving thread starts only if Listen worked; the destructor still calls Stop but joins
    // only a started thread.
    if (ok)
      serving = std::thread([this] {
        std::string e;
        server->Serve(e);
      });
  }
  ~LimitedServer() {
    server->Stop();
    if (serving.joinable()) serving.join();
  }
  std::unique_ptr<Server> server;
  std::thread serving;
  bool ok = false;
  int port = 0;
};

TEST(ServerLimits, TheDefaultsLeaveRoomBelowTheDescriptorLimit) {
  Server server{Router{}};
  rlimit rl{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
  // With a Server made, the test expects the soft descriptor limit to equal the hard one and the
  // default connection cap to stay below it, with a 60 second registration time-out.
  EXPECT_EQ(rl.rlim_cur, rl.rlim_max);
  EXPECT_GT(server.limits().maxConnections, 0);
  EXPECT_LT(static_cast<rlim_t>(server.limits().maxConnections), rl.rlim_cur);
  EXPECT_EQ(server.limits().registerTimeout, std::chrono::seconds(60));
}

TEST(ServerLimits, AWebSocketThatNeverRegistersIsClosed) {
  ForgetAllSockets();
  const auto timeout = std::chrono::seconds(2);
  LimitedServer srv({.maxConnections = 100, .registerTimeout = timeout});
  ASSERT_TRUE(srv.ok);
  test::WsClient registered(srv.port);
  ASSERT_TRUE(registered.connected());
  registered.Register("card");
  ASSERT_TRUE(WaitRegistered(SocketName::card));
  test::WsClient silent(srv.port), unknown(srv.port);
  ASSERT_TRUE(silent.connected() && unknown.connected());
  // An unknown name does not count as a registration, so this connection is closed on the time-out
  // like the silent one.
  unknown.Send(R"({"name":"nobody"})");
  EXPECT_TRUE(silent.WaitClosed());
  EXPECT_TRUE(unknown.WaitClosed());
  // Its own time-out has passed too by now.
  EXPECT_FALSE(registered.WaitClosed(std::chrono::milliseconds(200)));
  EXPECT_EQ(SendText(SocketName::card, "still here"), SendStatus::sent);
  EXPECT_EQ(registered.Read(), "still here");
  ForgetAllSockets();
}

// A plain TCP connection that speaks HTTP by hand, so a test can tell when the
// server closes it (the test client would open a new one unseen).
class RawHttp {
 public:
  explicit RawHttp(int port) {
    // A failed connect leaves fd_ at -1, which Echo reports as false.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RawHttp() {
    if (fd_ >= 0) ::close(fd_);
  }
  // One echo request on the kept-alive connection; true when its reply came.
  bool Echo() {
    const std::string req = "POST /webapi/v1/test/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}";
    // MSG_NOSIGNAL keeps a send to a closed peer from raising SIGPIPE; a short send counts as
    // failure.
    if (fd_ < 0 || ::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return false;
    std::string got;
    // Reads until the tail of the success envelope appears; ten seconds of silence, EOF or an
    // error give false.
    while (got.find("\"msg\":\"SUCCESS\"}") == std::string::npos) {
      if (!readable(std::chrono::seconds(10))) return false;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return false;
      got.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  // True once the server has ended the connection.
  bool ClosedByServer(std::chrono::milliseconds within) {
    const auto end = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < end) {
      // Data that arrives is read and dropped; only EOF or an error counts as closed, and running
      // out of time gives false.
      if (!readable(std::chrono::milliseconds(50))) continue;
      char buf[256];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return true;
    }
    return false;
  }

 private:
  bool readable(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    // poll returns 1 for any event on the descriptor, a hangup included, so a closed peer also
    // wakes the reader.
    return ::poll(&p, 1, static_cast<int>(timeout.count())) == 1;
  }
  int fd_ = -1;
};

std::string ErrLogOf(const test::TempDir& dir) { return test::ReadFile(dir.path() + "/err.log"); }

TEST(ServerLimits, AtTheCapTheLongestWaitingConnectionMakesRoom) {
  test::TempDir dir;
  log::detail::SetErrorFile(dir.path() + "/err.log");
  LimitedServer srv({.maxConnections = 3, .registerTimeout = std::chrono::seconds(60)});
  ASSERT_TRUE(srv.ok);
  // Both connections answer one echo and then stay open and idle; with the silent one below they
  // fill the cap of 3.
  RawHttp older(srv.port), newer(srv.port);
  ASSERT_TRUE(older.Echo());
  ASSERT_TRUE(newer.Echo());
  // Never sends a request: it goes before the kept-alive ones.
  RawHttp silent(srv.port);
  test::HttpClient first(srv.port);
  // Admitting a fourth connection closes the silent one, which never sent a request, while older
  // stays open.
  EXPECT_EQ(first.Post("/webapi/v1/test/echo", "{}").status, 200);
  EXPECT_TRUE(silent.ClosedByServer(std::chrono::seconds(10)));
  EXPECT_FALSE(older.ClosedByServer(std::chrono::milliseconds(100)));
  // Then the kept-alive connection that has waited longest.
  test::HttpClient second(srv.port);
  // Another newcomer now closes older, the kept-alive connection idle longest, and newer still
  // answers.
  EXPECT_EQ(second.Post("/webapi/v1/test/echo", "{}").status, 200);
  EXPECT_TRUE(older.ClosedByServer(std::chrono::seconds(10)));
  EXPECT_TRUE(newer.Echo());
  EXPECT_NE(ErrLogOf(dir).find("api 连接数已达上限 3，关闭最久空闲的连接"), std::string::npos) << ErrLogOf(dir);
  // The error file is reset so later tests do not log into this test's directory.
  log::detail::SetErrorFile("");
}

TEST(ServerLimits, AtTheCapWithNothingWaitingANewcomerIsRefusedAndLogged) {
  test::TempDir dir;
  log::detail::SetErrorFile(dir.path() + "/err.log");
  ForgetAllSockets();
  LimitedServer srv({.maxConnections = 3, .registerTimeout = std::chrono::seconds(60)});
  ASSERT_TRUE(srv.ok);
  // Two sockets of the front end and a request whose handler is still at work.
  test::WsClient card(srv.port), monitor(srv.port);
  ASSERT_TRUE(card.connected() && monitor.connected());
  std::promise<void> hold;
  gHold = &hold;
  // gHold is set first so the hold handler has a promise to wait on, and the test waits on
  // gHolding until that request fills the third slot.
  auto held = std::async(std::launch::async, [&srv] { return test::Post(srv.port, "/webapi/v1/test/hold", "{}"); });
  ASSERT_TRUE(test::WaitFor([] { return gHolding.load(); }));
  test::HttpClient refused(srv.port);
  // Nothing can give way, so the newcomer gets no reply (status 0) and a refusal is logged; both
  // are retried until they hold.
  EXPECT_TRUE(test::WaitFor([&] {
    return refused.Post("/webapi/v1/test/echo", "{}", {.timeout = std::chrono::seconds(2)}).status == 0 &&
           ErrLogOf(dir).find("api 连接数已达上限 3，拒绝新连接") != std::string::npos;
  })) << ErrLogOf(dir);
  // The held request is answered; its connection is then the one to give way.
  hold.set_value();
  EXPECT_EQ(held.get().status, 200);
  // Once the held reply is out, its connection is idle and is closed to admit the newcomer, while
  // the two unregistered WebSockets are kept.
  EXPECT_TRUE(test::WaitFor([&] { return refused.Post("/webapi/v1/test/echo", "{}").status == 200; }));
  EXPECT_FALSE(card.WaitClosed(std::chrono::milliseconds(100)));
  EXPECT_FALSE(monitor.WaitClosed(std::chrono::milliseconds(100)));
  log::detail::SetErrorFile("");
  ForgetAllSockets();
}

TEST(ServerLoad, ManyClientsNoFailureNoThreadLeft) {
  // A sanitizer starts a helper thread with the first thread of the process,
  // and the task starter lives on from the first task asked.
  std::thread([] {}).join();
  tool::Thread([] {}).Join();
  const int before = ThreadCount();
  {
    Router r;
    r.Post("/webapi/v1/test/:id", testArea);
    Server server(std::move(r));
    std::string err;
    bool inUse = false;
    ASSERT_TRUE(server.Listen(0, err, inUse)) << err;
    std::thread serving([&server] {
      std::string e;
      server.Serve(e);
    });
    const int port = server.Port();
    std::atomic<int> failures{0};
    std::vector<std::thread> clients;
    // Eight clients each make 150 kept-alive echo posts, gzip on every other one, and 150 posts of
    // an operation that gives no reply through test::Post.
    for (int t = 0; t < 8; ++t)
      clients.emplace_back([port, t, &failures] {
        test::HttpClient http(port);
        for (int i = 0; i < 150; ++i) {
          auto r = http.Post("/webapi/v1/test/echo", R"({"name":"n)" + std::to_string(i) + R"("})", {.gzip = (i + t) % 2 == 0});
          // The reply must carry the index that was sent, so a reply meant for another request
          // counts as a failure.
          if (r.status != 200 || r.body.find("\"n" + std::to_string(i) + "\"") == std::string::npos) ++failures;
          if (test::Post(port, "/webapi/v1/test/unknown", "{}").status != 200) ++failures;
        }
      });
    for (auto& c : clients) c.join();
    EXPECT_EQ(failures.load(), 0);
    server.Stop();
    serving.join();
  }
  // Once the server is destroyed, every thread it started must have ended.
  EXPECT_EQ(ThreadCount(), before);
}

}  // namespace
}  // namespace veltora::view
