// The service's bounds against a broken or hostile local client: WebSocket
// message size and memory, body size, the Origin port, the descriptor limit,
// and the size of err.log.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <latch>
#include <memory>
#include <thread>
#include <regex>
#include <sstream>
#include <vector>

#include "client/client.h"
#include "harness/harness.h"

namespace veltora::test {
namespace {

constexpr long kMiB = 1024;  // in KiB

class Limits : public ::testing::Test {
 protected:
  void start(Options opts = {}) {
    st_ = std::make_unique<Station>(std::move(opts));
    prepare();
    st_->start();
    ASSERT_TRUE(WaitFor([this] { return Post(port(), "/webapi/v1/nope/x", "{}").status == 404; })) << st_->err();
  }
  int port() const { return st_->apiPorts()[0]; }
  std::string errLog() const { return ReadFile(st_->file("err.log")); }
  long statusKiB(const std::string& field) const {
    std::string status = ReadFile("/proc/" + std::to_string(st_->pid()) + "/status");
    auto at = status.find(field + ":");
    return at == std::string::npos ? -1 : std::strtol(status.c_str() + at + field.size() + 1, nullptr, 10);
  }
  std::function<void()> prepare = [] {};
  std::unique_ptr<Station> st_;
};

TEST_F(Limits, ThirtyUnfinishedHugeMessagesAreCutAt64KiBAndMemoryStaysNearIdle) {
  start();
  const long idle = statusKiB("VmRSS");
  ASSERT_GT(idle, 0);
  std::vector<std::unique_ptr<WsFrames>> sockets;
  for (int i = 0; i < 30; ++i) {
    sockets.push_back(std::make_unique<WsFrames>(port()));
    ASSERT_TRUE(sockets.back()->connected()) << i;
  }
  // Round by round, so that all thirty hold their unfinished message at once;
  // each would go on to 15 MiB.
  const std::string piece(8 * 1024, 'x');
  std::vector<bool> open(sockets.size(), true);
  for (int round = 0; round < 15 * 128; ++round) {
    bool any = false;
    for (size_t i = 0; i < sockets.size(); ++i) {
      if (!open[i]) continue;
      open[i] = sockets[i]->SendFrame(round == 0 ? WsFrames::kText : WsFrames::kContinuation, false, piece);
      any = any || open[i];
    }
    if (!any) break;
  }
  for (size_t i = 0; i < sockets.size(); ++i) {
    EXPECT_EQ(sockets[i]->AwaitClose(), 1009) << i;
    EXPECT_LT(sockets[i]->sent(), 1024u * 1024) << i;
    EXPECT_TRUE(sockets[i]->WaitEnded()) << i;
  }
  const long peak = statusKiB("VmHWM"), after = statusKiB("VmRSS");
#ifndef __SANITIZE_THREAD__
  // ThreadSanitizer's shadow of every touched byte is no figure of the service.
  EXPECT_LE(peak - idle, 20 * kMiB) << "idle " << idle << " KiB, peak " << peak << " KiB";
  EXPECT_LE(after - idle, 20 * kMiB) << "idle " << idle << " KiB, after " << after << " KiB";
#endif
  std::printf("RSS idle %ld KiB, peak %ld KiB, after %ld KiB\n", idle, peak, after);
  // The service goes on serving.
  WsClient ws(port());
  ASSERT_TRUE(ws.connected());
  EXPECT_TRUE(ws.Register("card"));
  EXPECT_FALSE(ws.WaitClosed(std::chrono::milliseconds(200)));
}

// 64 bodies of 1 MiB at once: an array of a million values is refused before
// any tree of it is built, one long text is taken. Either way the memory goes
// back to the system within seconds.
TEST_F(Limits, SixtyFourConcurrentOneMiBBodiesLeaveMemoryNearIdle) {
  Options opts;
#ifdef __SANITIZE_ADDRESS__
  // AddressSanitizer holds freed blocks in a quarantine and never shrinks its
  // own heap: without both the figures are the service's, not the sanitizer's.
  const char* asan = std::getenv("ASAN_OPTIONS");
  opts.env["ASAN_OPTIONS"] = std::string(asan ? asan : "") +
                             ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0:allocator_release_to_os_interval_ms=50";
#endif
  start(std::move(opts));
  constexpr std::size_t kBody = 1024 * 1024;
  const std::string array = JsonArrayBody(kBody), text = JsonTextBody(kBody);
  struct Case {
    const char* what;
    const std::string& body;
    int status;
  } cases[] = {{"array", array, 400}, {"text", text, 200}};
  ASSERT_EQ(Post(port(), "/webapi/v1/sys/get_gun_list", "{}").status, 200);
  const long idle = statusKiB("VmRSS");
  for (const Case& c : cases) {
    ASSERT_EQ(c.body.size(), kBody) << c.what;
    std::atomic<int> answered{0};
    std::latch go(64);
    std::vector<std::thread> clients;
    for (int i = 0; i < 64; ++i)
      clients.emplace_back([&] {
        go.arrive_and_wait();
        if (Post(port(), "/webapi/v1/sys/get_gun_list", c.body).status == c.status) ++answered;
      });
    for (auto& t : clients) t.join();
    EXPECT_EQ(answered.load(), 64) << c.what;
    long now = 0;
#ifdef __SANITIZE_ADDRESS__
    // The sanitizer keeps part of what was freed in its own size classes
    // (tens of MiB after 64 requests' worth of small values) and hands the
    // rest back on a timer that a loaded machine starves. What it shows here
    // is that the memory comes back at all; the figure itself, 20 MiB within
    // 5 s, is bench_memory's, on the Release program.
    constexpr auto kBack = std::chrono::seconds(15);
    constexpr long kNear = 48 * kMiB;
#else
    constexpr auto kBack = std::chrono::seconds(5);
    constexpr long kNear = 20 * kMiB;
#endif
    const bool back = WaitFor([&] { return (now = statusKiB("VmRSS")) - idle <= kNear; }, kBack);
#ifndef __SANITIZE_THREAD__
    // ThreadSanitizer's shadow of every touched byte is no figure of the service.
    EXPECT_TRUE(back) << c.what << ": idle " << idle << " KiB, now " << now << " KiB";
#endif
    std::printf("%s: RSS idle %ld KiB, peak %ld KiB, after %ld KiB\n", c.what, idle, statusKiB("VmHWM"), now);
  }
}

TEST_F(Limits, BodyOverOneMiBAndForeignPortsAreRefused) {
  start();
  const std::string own = "http://localhost:" + std::to_string(port());
  struct Case {
    std::string body;
    std::string origin;
    int status;
  } cases[] = {
      {"{}", own, 200},
      {"{}", "http://127.0.0.1:" + std::to_string(port()), 200},
      {"{}", "http://localhost:1", 403},
      {"{}", "http://localhost", 403},
      {R"({"pad":")" + std::string(1024 * 1024, ' ') + R"("})", "", 413},
  };
  for (const auto& c : cases) {
    auto r = Post(port(), "/webapi/v1/sys/get_gun_list", c.body, {.origin = c.origin});
    EXPECT_EQ(r.status, c.status) << c.origin << " " << c.body.size() << " " << r.error;
  }
  WsClient foreign(port(), {.origin = "http://localhost:1"});
  EXPECT_EQ(foreign.status(), 403);
  WsClient local(port(), {.origin = own});
  EXPECT_TRUE(local.connected()) << local.error();
}

int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST_F(Limits, ElevenHundredIdleConnectionsAtTheDescriptorLimit) {
  rlimit own{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max < 1400) GTEST_SKIP() << "the test process may not open 1,100 connections";
  own.rlim_cur = own.rlim_max;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &own), 0);

  start({.nofileSoft = 256, .nofileHard = 1024});
  // The soft limit has been raised to the hard one.
  std::string limits = ReadFile("/proc/" + std::to_string(st_->pid()) + "/limits");
  EXPECT_TRUE(std::regex_search(limits, std::regex(R"(Max open files\s+1024\s+1024)"))) << limits;

  HttpClient front(port());
  ASSERT_EQ(front.Post("/webapi/v1/sys/get_gun_list", "{}").status, 200);
  std::vector<int> idle;
  for (int i = 0; i < 1100; ++i)
    if (int fd = Connect(port()); fd >= 0) idle.push_back(fd);
  EXPECT_EQ(idle.size(), 1100u);
  EXPECT_TRUE(WaitFor([this] { return errLog().find("api 连接数已达上限 ") != std::string::npos; })) << errLog();
  // The front end's connection and the store are still served.
  auto r = front.Post("/webapi/v1/sys/get_gun_list", "{}");
  EXPECT_EQ(r.status, 200) << r.error;
  EXPECT_NE(r.body.find("\"code\":1000"), std::string::npos) << r.body;
  // So is a client that comes while the idle connections hold the cap: the
  // longest-waiting of them makes room.
  HttpClient newcomer(port());
  r = newcomer.Post("/webapi/v1/sys/get_gun_list", "{}");
  EXPECT_EQ(r.status, 200) << r.error;
  EXPECT_NE(r.body.find("\"code\":1000"), std::string::npos) << r.body;
  EXPECT_NE(errLog().find("关闭最久空闲的连接"), std::string::npos) << errLog();
  for (int fd : idle) ::close(fd);
  EXPECT_TRUE(WaitFor([this] { return Post(port(), "/webapi/v1/sys/get_gun_list", "{}").status == 200; }));
  EXPECT_EQ(errLog().find("api 接受连接失败"), std::string::npos) << errLog();
}

// Lines of err.log with `text`, and how many calls they stand for.
uint64_t CallsIn(const std::string& log, const std::string& text, size_t* lines = nullptr) {
  static const std::regex counted(R"(.* \(repeated (\d+) times\)$)");
  uint64_t calls = 0;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.find(text) == std::string::npos) continue;
    if (lines) ++*lines;
    std::smatch m;
    calls += std::regex_match(line, m, counted) ? std::stoull(m[1]) : 1;
  }
  return calls;
}

TEST_F(Limits, ErrLogRotatesAtTenMiBAndCollapsesRepeats) {
  constexpr off_t kAlmostFull = 10 * 1024 * 1024 - 16;
  prepare = [this] {
    WriteFile(st_->file("err.log.1"), "one");
    WriteFile(st_->file("err.log.2"), "two");
    WriteFile(st_->file("err.log.3"), "three");
    WriteFile(st_->file("err.log"), "");
    ASSERT_EQ(truncate(st_->file("err.log").c_str(), kAlmostFull), 0);
  };
  start();
  WsClient ws(port());
  ASSERT_TRUE(ws.connected());
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(ws.Send(R"({"n":"card"})"));
  const std::string text = "websocket.Conn name default错误！";
  // Another line after the second has passed brings out the count.
  EXPECT_TRUE(WaitFor([&] {
    Post(port(), "/webapi/v1/sys/no_such_operation", "{}");
    return CallsIn(errLog(), text) == 50;
  })) << errLog();
  size_t lines = 0;
  CallsIn(errLog(), text, &lines);
  EXPECT_LE(lines, 3u) << errLog();
  EXPECT_NE(errLog().find(text + " (repeated "), std::string::npos) << errLog();

  struct stat st {};
  ASSERT_EQ(stat(st_->file("err.log.1").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, kAlmostFull);
  EXPECT_EQ(ReadFile(st_->file("err.log.2")), "one");
  EXPECT_EQ(ReadFile(st_->file("err.log.3")), "two");
  EXPECT_FALSE(FileExists(st_->file("err.log.4")));
  ASSERT_EQ(stat(st_->file("err.log").c_str(), &st), 0);
  EXPECT_LT(st.st_size, 64 * 1024);
}

}  // namespace
}  // namespace veltora::test
