// Idle cost of the service: the real program started in a temporary program
// folder, logged in, left alone for 30 s while its CPU time (user + system of
// all its threads), its thread count and its thread wake-ups are read from
// /proc. Two cases: no device at all, and the simulated box with 32 guns on
// line and idle (status lists every 200 ms, no fuelling). Build it in Release
// (scripts/bench bench_idle); the limits are 1% and 3% of one core.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "client/client.h"
#include "client/sign.h"
#include "harness/harness.h"
#include "sim/box_sim.h"

namespace {

using namespace std::chrono_literals;
using namespace veltora;
using nlohmann::json;

constexpr auto kMeasure = 30s;
constexpr auto kSettle = 3s;
constexpr const char* kPassword = "bench-Admin1";

struct Sample {
  double cpuSeconds = 0;        // user + system, all threads
  unsigned long long wakes = 0;  // voluntary context switches, all threads
  int threads = 0;
};

unsigned long long fieldAfter(const std::string& text, const std::string& key) {
  auto at = text.find(key);
  return at == std::string::npos ? 0 : std::strtoull(text.c_str() + at + key.size(), nullptr, 10);
}

Sample sample(pid_t pid) {
  Sample s;
  const std::string proc = "/proc/" + std::to_string(pid);
  std::string stat = test::ReadFile(proc + "/stat");
  // Fields after the command name (which may hold blanks): state is field 3,
  // utime 14 and stime 15.
  auto close = stat.rfind(')');
  if (close != std::string::npos) {
    const char* p = stat.c_str() + close + 2;
    unsigned long long v[13] = {};
    for (int f = 3; f <= 15; ++f) {
      while (*p == ' ') ++p;
      if (f >= 14) v[f - 3] = std::strtoull(p, nullptr, 10);
      while (*p && *p != ' ') ++p;
    }
    s.cpuSeconds = static_cast<double>(v[11] + v[12]) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator(proc + "/task", ec)) {
    ++s.threads;
    s.wakes += fieldAfter(test::ReadFile(t.path().string() + "/status"), "\nvoluntary_ctxt_switches:");
  }
  return s;
}

struct Figures {
  double cpuPercent = 0;
  double wakesPerSecond = 0;
  int threads = 0;
};

Figures measure(pid_t pid) {
  std::this_thread::sleep_for(kSettle);
  const Sample a = sample(pid);
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(kMeasure);
  const Sample b = sample(pid);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return {100.0 * (b.cpuSeconds - a.cpuSeconds) / wall, static_cast<double>(b.wakes - a.wakes) / wall, b.threads};
}

class Front {
 public:
  explicit Front(int port) : http_(port) {}
  bool up() { return http_.Post("/webapi/v1/sys/get_cfg_info", "{}").status == 200; }
  int call(const std::string& area, const std::string& op, const json& body) {
    auto r = http_.Post("/webapi/v1/" + area + "/" + op, body.dump());
    json j = json::parse(r.body, nullptr, false);
    return j.is_object() ? j.value("code", 0) : 0;
  }
  bool logIn() {
    json body = {{"app_id", "bench"}, {"time", "1"}, {"nonce_str", "n1"}, {"account", "admin"}, {"password", kPassword}};
    body["sign"] = test::Sign("bench", "1", "n1");
    return call("user", "log_in", body) == 1000;
  }

 private:
  test::HttpClient http_;
};

test::Station* startStation(std::unique_ptr<test::Station>& st) {
  st = std::make_unique<test::Station>();
  test::WriteFile(st->file("config.yml"), std::string("defaultAdminPassword: ") + kPassword + "\n");
  return st.get();
}

bool waitUp(test::Station& st, Front& front) {
  return test::WaitFor([&] { return front.up() || !st.running(); }, 60s) && st.running();
}

bool noDevice(Figures& f) {
  std::unique_ptr<test::Station> st;
  startStation(st)->start();
  Front front(st->apiPorts()[0]);
  if (!waitUp(*st, front) || !front.logIn()) {
    std::fprintf(stderr, "the service did not come up: %s\n", st->err().c_str());
    return false;
  }
  f = measure(st->pid());
  return st->running();
}

// A gun is ready once the gun manager has set its clock (register 150).
bool clockSet(const sim::BoxSim& box, int gun) {
  for (const auto& r : box.Frames(static_cast<std::uint8_t>(gun), 0x11))
    if (r.bytes.size() > 3 && ((r.bytes[2] << 8) | r.bytes[3]) == 150) return true;
  return false;
}

bool boxWith32Guns(Figures& f) {
  std::unique_ptr<test::Station> st;
  startStation(st);
  sim::BoxSim box(st->portsFile());
  for (int n = 1; n <= 32; ++n)
    box.Edit(n, [n](sim::Gun& g) {
      g.present = true;
      g.bus = static_cast<std::uint8_t>((n - 1) % 5);
      g.price = 7000 + n;
    });
  box.SetStatusInterval(200ms);
  st->start();
  Front front(st->apiPorts()[0]);
  if (!waitUp(*st, front) || !front.logIn()) {
    std::fprintf(stderr, "the service did not come up: %s\n", st->err().c_str());
    return false;
  }
  for (int n = 1; n <= 32; ++n) {
    json gun = {{"gun_num", std::to_string(n)}, {"oil_type", "92#"}, {"color", "red"}};
    if (front.call("sys", "add_gun_info", gun) != 1000) {
      std::fprintf(stderr, "gun %d could not be configured\n", n);
      return false;
    }
  }
  bool ready = test::WaitFor([&] {
    for (int n = 1; n <= 32; ++n)
      if (!clockSet(box, n)) return false;
    return true;
  }, 120s);
  if (!ready) {
    std::fprintf(stderr, "not every gun came on line\n");
    return false;
  }
  f = measure(st->pid());
  return st->running();
}

void print(const char* name, const Figures& f, double limit) {
  std::printf("%-28s cpu %6.2f%% of one core (limit %.0f%%)  threads %3d  wakes %7.0f/s  %s\n", name, f.cpuPercent,
              limit, f.threads, f.wakesPerSecond, f.cpuPercent <= limit ? "ok" : "OVER");
}

}  // namespace

int main() {
  Figures none, guns;
  if (!noDevice(none)) return 2;
  if (!boxWith32Guns(guns)) return 2;
  std::printf("idle over %lld s\n", static_cast<long long>(kMeasure.count()));
  print("no device", none, 1.0);
  print("box, 32 guns idle", guns, 3.0);
  return none.cpuPercent <= 1.0 && guns.cpuPercent <= 3.0 ? 0 : 1;
}
