// The API server of the real service: the choice of port with the launch of
// the front end, the status rules, the WebSocket origin rule and
// registration, the shutdown, and a load of requests from several clients.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "client/client.h"
#include "harness/harness.h"
#include "harness/sqlite.h"

namespace veltora::test {
namespace {

// Holds a loopback port as another program would.
class PortHolder {
 public:
  explicit PortHolder(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    held_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 4) == 0;
  }
  // Closing the socket frees the port when the holder leaves scope.
  ~PortHolder() { ::close(fd_); }
  bool held() const { return held_; }

 private:
  int fd_;
  bool held_ = false;
};

std::string Base64(const std::string& s) {
  // Room for 4 characters per 3 input bytes, rounded up, plus the NUL that EVP_EncodeBlock writes;
  // e.g. 5 bytes give 4*((5+2)/3)+1 = 9.
  std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(s.data()),
                          static_cast<int>(s.size()));
  // The returned count excludes the NUL, so the resize trims it.
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string ExpectedArgument(int port) {
  std::string p = std::to_string(port);
  // The front end's single argument is Base64 of JSON giving the HTTP and WebSocket URLs, both on
  // the same localhost port.
  return Base64(R"({"Api":"http://localhost:)" + p + R"(","WebSocket":"ws://localhost:)" + p + R"("})");
}

// The starts recorded by the fake front end: one list of arguments each.
std::vector<std::vector<std::string>> FrontEndStarts(const Station& st) {
  // Each "--" line closes one start. The last, empty list is popped: "a\n--\nb\n--\n" gives
  // [[a],[b],[]], then [[a],[b]]; an empty file gives no starts.
  std::vector<std::vector<std::string>> starts(1);
  std::istringstream in(ReadFile(st.frontEndArgsFile()));
  for (std::string line; std::getline(in, line);) {
    if (line == "--") starts.emplace_back();
    else starts.back().push_back(line);
  }
  starts.pop_back();
  return starts;
}

// Pids of running processes whose program is `path`.
std::vector<int> ProcessesOf(const std::string& path) {
  std::vector<int> pids;
  DIR* d = opendir("/proc");
  if (!d) return pids;
  while (dirent* e = readdir(d)) {
    // Non-numeric entries such as "self" give 0 from atoi and are skipped.
    int pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::string cmd = ReadFile("/proc/" + std::string(e->d_name) + "/cmdline");
    // cmdline separates arguments with NULs; comparing through c_str() stops at the first one, so
    // only the program path is matched.
    if (cmd.c_str() == path) pids.push_back(pid);
  }
  closedir(d);
  return pids;
}

// Threads of a running process.
int ThreadsOf(int pid) {
  int n = 0;
  if (DIR* d = opendir(("/proc/" + std::to_string(pid) + "/task").c_str())) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

std::string IntegrityCheck(const std::string& file) {
  // A sound database answers "ok"; no value at all gives "cannot open".
  return sqlite::SelectValue(file, "PRAGMA integrity_check").value_or("cannot open");
}

class Api : public ::testing::Test {
 protected:
  Station st_{Options{.fakeFrontEnd = true}};
  // Candidate API ports, tried by the service in index order.
  int port(int i) const { return st_.apiPorts()[static_cast<size_t>(i)]; }
  // The service listens once the front end has been started for its port.
  bool WaitForFrontEnd() {
    return WaitFor([this] { return !FrontEndStarts(st_).empty(); });
  }
};

TEST_F(Api, FrontEndGetsTheFirstPortOnce) {
  st_.start();
  ASSERT_TRUE(WaitForFrontEnd()) << st_.err();
  // The 404 shows the server answers on port 0, after which exactly one front-end start must be
  // recorded.
  EXPECT_EQ(Post(port(0), "/webapi/v1/nope/x", "{}").status, 404);
  EXPECT_EQ(FrontEndStarts(st_), (std::vector<std::vector<std::string>>{{ExpectedArgument(port(0))}}));
}

TEST_F(Api, AHeldPortIsSkipped) {
  // With port 0 taken, both the front end's argument and the listening server move to port 1.
  PortHolder held(port(0));
  ASSERT_TRUE(held.held());
  st_.start();
  ASSERT_TRUE(WaitForFrontEnd()) << st_.err();
  EXPECT_EQ(FrontEndStarts(st_), (std::vector<std::vector<std::string>>{{ExpectedArgument(port(1))}}));
  EXPECT_EQ(Post(port(1), "/webapi/v1/nope/x", "{}").status, 404);
}

TEST_F(Api, NoPortLeftEndsTheServiceWithoutAFrontEnd) {
  // With ports 0 to 2 all held, the service ends with status 0 and never starts the front end.
  PortHolder a(port(0)), b(port(1)), c(port(2));
  ASSERT_TRUE(a.held() && b.held() && c.held());
  st_.start();
  EXPECT_EQ(st_.waitExit(), 0) << st_.err();
  EXPECT_TRUE(FrontEndStarts(st_).empty());
}

TEST_F(Api, StatusRules) {
  st_.start();
  ASSERT_TRUE(WaitForFrontEnd()) << st_.err();
  HttpClient http(port(0));
  auto notFound = http.Post("/webapi/v1/nope/x", "{}");
  EXPECT_EQ(notFound.status, 404);
  EXPECT_EQ(notFound.body, "404 page not found");
  // Bad JSON on a known route gets 400 with an empty reply; an unknown operation on a known group
  // gets 200 with an empty reply.
  auto notJson = http.Post("/webapi/v1/sys/get_gun_list", "not json");
  EXPECT_EQ(notJson.status, 400);
  EXPECT_EQ(notJson.raw, "");
  auto unknown = http.Post("/webapi/v1/sys/no_such_operation", "{}");
  EXPECT_EQ(unknown.status, 200);
  EXPECT_EQ(unknown.raw, "");
  // A gzip request gets a compressed reply that unpacks to the same 404 text.
  auto packed = http.Post("/webapi/v1/nope/x", "{}", {.gzip = true});
  EXPECT_TRUE(packed.gzipped);
  EXPECT_EQ(packed.body, "404 page not found");
  // A foreign Origin is refused with 403 before the body is handled.
  auto foreign = http.Post("/webapi/v1/sys/get_gun_list", "{}", {.origin = "http://evil.example"});
  EXPECT_EQ(foreign.status, 403);
}

TEST_F(Api, WebSocketOriginAndRegistration) {
  st_.start();
  ASSERT_TRUE(WaitForFrontEnd()) << st_.err();
  // A foreign origin is refused with 403; a same-host origin and no origin are both accepted.
  WsClient evil(port(0), {.origin = "http://evil.example"});
  EXPECT_FALSE(evil.connected());
  EXPECT_EQ(evil.status(), 403);
  WsClient local(port(0), {.origin = "http://localhost:" + std::to_string(port(0))});
  EXPECT_TRUE(local.connected()) << local.error();
  WsClient plain(port(0));
  ASSERT_TRUE(plain.connected()) << plain.error();

  // A message the service does not take as a registration logs this error text.
  ASSERT_TRUE(plain.Send(R"({"n":"card"})"));
  EXPECT_TRUE(WaitFor([this] { return ReadFile(st_.file("err.log")).find("websocket.Conn name default错误！") != std::string::npos; }))
      << ReadFile(st_.file("err.log"));
  // The connection keeps reading after an unknown name.
  EXPECT_TRUE(plain.Register("monitor"));
  // No close within 200 ms counts as the connection still being open.
  EXPECT_FALSE(plain.WaitClosed(std::chrono::milliseconds(200)));
}

TEST_F(Api, ExitClosesEverythingAndEndsWithZero) {
  st_.start();
  ASSERT_TRUE(WaitForFrontEnd()) << st_.err();
  const std::string frontEnd = st_.file("interface/PordaneSystem");
  // The front end is found by its program path in /proc, and exactly one instance must run.
  ASSERT_EQ(ProcessesOf(frontEnd).size(), 1u);

  std::vector<std::unique_ptr<WsClient>> sockets;
  for (const char* name : {"card", "monitor", "upgrade", "liquid", "import", "sys_upgrade", "export", "recover"}) {
    sockets.push_back(std::make_unique<WsClient>(port(0)));
    ASSERT_TRUE(sockets.back()->connected());
    ASSERT_TRUE(sockets.back()->Register(name));
  }
  auto reply = Post(port(0), "/webapi/v1/sys/exit", "{}");
  // Status 0 is read here as the exit request getting no HTTP reply.
  EXPECT_EQ(reply.status, 0) << "no reply to the exit request: " << reply.body;
  // After exit, every socket must close and the front end must end. The database and its backup
  // must pass an integrity check, with no leftover rollback journal.
  EXPECT_EQ(st_.waitExit(), 0) << st_.err();
  for (auto& s : sockets) EXPECT_TRUE(s->WaitClosed());
  EXPECT_TRUE(WaitFor([&frontEnd] { return ProcessesOf(frontEnd).empty(); }));
  EXPECT_EQ(IntegrityCheck(st_.file("Veltora.dll")), "ok");
  EXPECT_EQ(IntegrityCheck(st_.driveD() + "/Program Files/PordaneServiceBackup/Veltora.dll"), "ok");
  EXPECT_FALSE(FileExists(st_.file("Veltora.dll-journal")));
}

TEST_F(Api, LoadFromSeveralClients) {
  st_.start();
  ASSERT_TRUE(WaitForFrontEnd()) << st_.err();
  // Every long-lived task has started by the time the front end is launched.
  const int threadsBefore = ThreadsOf(st_.pid());
  // A count of 0 would mean the process could not be read, making the later comparison
  // meaningless.
  ASSERT_GT(threadsBefore, 0);
  std::atomic<int> failed{0};
  std::vector<std::thread> clients;
  // Six clients each send 150 rounds of three requests, with gzip alternating by (i + t) parity.
  // Any wrong status or body counts one failure per round. Each client then registers one
  // WebSocket.
  for (int t = 0; t < 6; ++t)
    clients.emplace_back([this, t, &failed] {
      HttpClient http(port(0));
      for (int i = 0; i < 150; ++i) {
        const bool gzip = (i + t) % 2 == 0;
        auto unknown = http.Post("/webapi/v1/sys/no_such_operation", "{}", {.gzip = gzip});
        auto bad = http.Post("/webapi/v1/sys/get_gun_list", "[", {.gzip = gzip});
        auto missing = http.Post("/webapi/v1/nope/" + std::to_string(i), "{}", {.gzip = gzip});
        if (unknown.status != 200 || bad.status != 400 || missing.status != 404 || missing.body != "404 page not found") ++failed;
      }
      WsClient ws(port(0));
      if (!ws.connected() || !ws.Register("export")) ++failed;
    });
  for (auto& c : clients) c.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_TRUE(st_.running()) << st_.err();
  // The workers that served the load end once idle.
  int threadsNow = 0;
  // Within 60 s the thread count must fall back to at most its level before the load; threadsNow
  // keeps the last count for the message.
  EXPECT_TRUE(WaitFor([&] { return (threadsNow = ThreadsOf(st_.pid())) <= threadsBefore; }, std::chrono::seconds(60)))
      << threadsNow << " threads, " << threadsBefore << " before the load";
}

}  // namespace
}  // namespace veltora::test
