// Memory of a burst of large bodies: 64 clients post 1 MiB each at once, to
// the real service (Release build, started as the end-to-end tests start it)
// and to the bare Beast server of bare_http.cpp, a program of its own that
// reads each body whole and answers 400. Two bodies: a JSON array of half a
// million values (refused by the service before any tree of it exists) and
// an object holding one long text (bound and answered). For each, the peak of
// the resident set (VmHWM, reset before each burst) above the idle set each
// process had before its first burst, and how long the service takes to be
// back within 20 MiB of that; three rounds, the service and the anchor in
// turn, medians. The limits: a peak under 256 MiB,
// back within 5 s.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/client.h"
#include "harness/harness.h"

namespace {

using namespace std::chrono_literals;
using namespace veltora;

constexpr std::size_t kBody = 1024 * 1024;
constexpr int kClients = 64;
constexpr int kRounds = 3;

long statusKiB(pid_t pid, const std::string& field) {
  std::string status = test::ReadFile("/proc/" + std::to_string(pid) + "/status");
  auto at = status.find("\n" + field + ":");
  return at == std::string::npos ? -1 : std::strtol(status.c_str() + at + field.size() + 2, nullptr, 10);
}

// Sets the peak back to the present resident set.
void resetPeak(pid_t pid) { test::WriteFile("/proc/" + std::to_string(pid) + "/clear_refs", "5"); }

// 64 posts of `body` released at the same moment; the number that got `status`.
int burst(int port, const std::string& body, int status) {
  std::atomic<int> ok{0};
  std::latch go(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i)
    clients.emplace_back([&] {
      go.arrive_and_wait();
      if (test::Post(port, "/webapi/v1/sys/get_gun_list", body).status == status) ++ok;
    });
  for (auto& t : clients) t.join();
  return ok.load();
}

struct Figure {
  double peakMiB = 0;   // above idle
  double backSeconds = -1;  // until within 20 MiB of idle; -1: not within 10 s
};

// `idle` is the resident set the process had before its first burst: what a
// heap keeps after a burst counts against it.
Figure measure(pid_t pid, long idle, int port, const std::string& body, int status) {
  resetPeak(pid);
  const int ok = burst(port, body, status);
  const auto done = std::chrono::steady_clock::now();
  if (ok != kClients) std::fprintf(stderr, "only %d of %d posts got %d\n", ok, kClients, status);
  Figure f;
  f.peakMiB = static_cast<double>(statusKiB(pid, "VmHWM") - idle) / 1024;
  if (test::WaitFor([&] { return statusKiB(pid, "VmRSS") - idle <= 20 * 1024; }, 10s))
    f.backSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - done).count();
  std::this_thread::sleep_for(1s);  // the next burst starts from a settled heap
  return f;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The bare program, started with a pipe on its standard input.
struct Bare {
  pid_t pid = -1;
  int input = -1;
  int port = 0;
  test::TempDir dir{"vt-bench-bare"};

  bool start() {
    int fds[2];
    // Only the child's copy of the read end stays open across its exec.
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    const std::string portFile = dir.path() + "/port";
    const std::string program = VELTORA_BARE_HTTP;
    pid = test::Spawn([&] {
      dup2(fds[0], 0);
      execl(program.c_str(), program.c_str(), portFile.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    });
    close(fds[0]);
    input = fds[1];
    if (!test::WaitFor([&] { return test::FileExists(portFile); }, 10s)) return false;
    port = std::atoi(test::ReadFile(portFile).c_str());
    return port > 0;
  }
  ~Bare() {
    if (input >= 0) close(input);
    if (pid > 0) {
      int st = 0;
      waitpid(pid, &st, 0);
    }
  }
};

}  // namespace

int main() {
  const std::string array = test::JsonArrayBody(kBody), text = test::JsonTextBody(kBody);

  test::Station st;
  st.start();
  const int port = st.apiPorts()[0];
  if (!test::WaitFor([&] { return test::Post(port, "/webapi/v1/sys/get_gun_list", "{}").status == 200; }, 60s)) {
    std::fprintf(stderr, "the service did not come up: %s\n", st.err().c_str());
    return 2;
  }
  Bare bare;
  if (!bare.start()) {
    std::fprintf(stderr, "the bare program did not come up\n");
    return 2;
  }
  const long serviceIdle = statusKiB(st.pid(), "VmRSS"), bareIdle = statusKiB(bare.pid, "VmRSS");
  struct Body {
    const char* name;
    const std::string& text;
    int status;
  } bodies[] = {{"array", array, 400}, {"one text", text, 200}};
  bool met = true;
  std::printf("64 concurrent bodies of 1 MiB, medians of %d rounds (machine load %s); idle: service %ld KiB, bare %ld KiB\n",
              kRounds, test::ReadFile("/proc/loadavg").substr(0, 14).c_str(), serviceIdle, bareIdle);
  for (const Body& b : bodies) {
    std::vector<double> servicePeak, bareFigure, back;
    for (int r = 0; r < kRounds; ++r) {
      Figure s = measure(st.pid(), serviceIdle, port, b.text, b.status);
      Figure a = measure(bare.pid, bareIdle, bare.port, b.text, 400);
      servicePeak.push_back(s.peakMiB);
      back.push_back(s.backSeconds < 0 ? 99 : s.backSeconds);
      bareFigure.push_back(a.peakMiB);
    }
    const double sp = median(servicePeak), bp = median(bareFigure), bk = median(back);
    const bool ok = sp < 256 && bk <= 5;
    met = met && ok;
    std::printf("%-9s service peak +%6.1f MiB, bare Beast +%6.1f MiB (%.2fx); service back within 20 MiB of idle after %.2f s: %s\n",
                b.name, sp, bp, sp / bp, bk, ok ? "met" : "NOT MET");
  }
  st.stop();
  return met ? 0 : 1;
}
