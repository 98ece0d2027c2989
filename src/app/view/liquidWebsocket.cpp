// The "liquid" socket: the tank gauge monitor's reports, written as received.
//
// The bus handler only queues; one writer sends in publication order, so the
// monitor's report task never waits for the socket.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "app/view/api.h"
#include "app/view/hub.h"
#include "dataAccess/eventbus/eventbus.h"
#include "util/log/log.h"
#include "util/tool/task.h"

namespace veltora::view {
namespace {

// Reports waiting for a slow socket; beyond that the newest are dropped
// (the next report carries the whole table again).
constexpr std::size_t kMaxQueued = 64;

struct Feed {
  std::mutex lock;
  std::condition_variable queued;
  std::deque<std::string> outbox;
};
// Never destroyed: it lives as long as its writer thread.
Feed& feed() {
  static Feed* f = new Feed;
  return *f;
}

void liquidInfoReport(const std::string& text) {
  SendStatus st = SendText(SocketName::liquid, text);
  if (st == SendStatus::sent || st == SendStatus::noSocket) return;
  log::Error("WriteMessage 失败: {}", st == SendStatus::closed ? "websocket: close sent" : "write failed");
  ForgetClosed(SocketName::liquid);
}

void liquidWriter() {
  Feed& f = feed();
  for (;;) {
    std::string text;
    {
      std::unique_lock<std::mutex> lk(f.lock);
      f.queued.wait(lk, [&f] { return !f.outbox.empty(); });
      text = std::move(f.outbox.front());
      f.outbox.pop_front();
    }
    try {
      liquidInfoReport(text);
    } catch (const std::exception& e) {
      log::Error("panic: {}", e.what());
    }
  }
}

// Handler of "liquid.liquid.report"; a report without a socket is dropped.
void liquidInfoReportUnpack(const std::string& text) {
  if (!Registered(SocketName::liquid)) return;
  Feed& f = feed();
  std::lock_guard<std::mutex> g(f.lock);
  if (f.outbox.size() >= kMaxQueued) return;
  f.outbox.push_back(text);
  f.queued.notify_one();
}

}  // namespace

void liquidEventBusInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    eventbus::UserActionBusSubscribe(eventbus::LiquidLiquidReport, liquidInfoReportUnpack);
    tool::Spawn(liquidWriter);
  });
}

}  // namespace veltora::view
