// The "monitor" socket: the live view of the forecourt. Gun and tank reports
// go out as received, "NoGun" becomes {"data":"","type":"online"}, and stored
// transactions become one {"data":"update","type":"detail"} per 500 ms.
//
// The bus handlers only queue: one writer thread sends the queued messages in
// the order they were published, so a fuelling's rising amounts never reach
// the front end out of order and no publisher waits for the socket.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "app/view/api.h"
#include "app/view/hub.h"
#include "dataAccess/eventbus/eventbus.h"
#include "util/log/log.h"
#include "util/tool/task.h"

namespace veltora::view {
namespace {

constexpr auto kDetailPeriod = std::chrono::milliseconds(500);
// Messages waiting for a socket that does not keep up; beyond that the
// newest are dropped (the next report brings the state again).
constexpr std::size_t kMaxQueued = 256;

// One queued message: a report text as received, or a message of this file.
struct Message {
  enum Kind { report, noGun } kind;
  std::string text;
};

// The feed's state lives as long as its threads: it is never destroyed, so
// no exit handler tears a condition variable down under a waiting thread.
struct Feed {
  std::mutex queueMutex;
  std::condition_variable queued;
  std::deque<Message> outbox;
  // `newDetailListUpdateFlag`: a new transaction was announced and not yet
  // passed on.
  std::mutex detailMutex;
  std::condition_variable detailMarked;
  bool newDetailListUpdateFlag = false;
};
Feed& feed() {
  static Feed* f = new Feed;
  return *f;
}

bool monitorRegistered() { return Registered(SocketName::monitor) != nullptr; }

void forgetIfClosed(SendStatus st, std::string_view reason) {
  if (st == SendStatus::sent || st == SendStatus::noSocket) return;
  log::Debug("monitorSocketConn.WriteMessage 失败: {}", reason);
  // Forgets the registered connection only when it is the closed one.
  ForgetClosed(SocketName::monitor);
}

std::string_view reasonOf(SendStatus st) {
  return st == SendStatus::closed ? "websocket: close sent" : "write failed";
}

void enqueue(Message m) {
  Feed& f = feed();
  std::lock_guard<std::mutex> g(f.queueMutex);
  if (f.outbox.size() >= kMaxQueued) {
    log::Debug("monitor 消息积压，丢弃: {}", m.text.size());
    return;
  }
  f.outbox.push_back(std::move(m));
  f.queued.notify_one();
}

void gunInfoReport(const std::string& text) {
  SendStatus st = SendText(SocketName::monitor, text);
  forgetIfClosed(st, reasonOf(st));
}

void ReportNoGun() {
  SendStatus st = webSocketPackAndSend({{"data", ""}, {"type", "online"}}, SocketName::monitor);
  forgetIfClosed(st, reasonOf(st));
}

void ReportUpDetail() {
  SendStatus st = webSocketPackAndSend({{"data", "update"}, {"type", "detail"}}, SocketName::monitor);
  forgetIfClosed(st, reasonOf(st));
}

// The writer: one message at a time, in queue order. A failure loses only
// the message it happened on.
void monitorWriter() {
  Feed& f = feed();
  for (;;) {
    Message m;
    {
      std::unique_lock<std::mutex> lk(f.queueMutex);
      f.queued.wait(lk, [&f] { return !f.outbox.empty(); });
      m = std::move(f.outbox.front());
      f.outbox.pop_front();
    }
    try {
      if (m.kind == Message::noGun) ReportNoGun();
      else gunInfoReport(m.text);
    } catch (const std::exception& e) {
      log::Error("panic: {}", e.what());
    }
  }
}

// The new-transaction notice (`detailListUpdate`): the first mark opens a
// period of 500 ms, every mark within it is passed on with it at its end.
void detailListUpdate() {
  Feed& f = feed();
  try {
    for (;;) {
      {
        std::unique_lock<std::mutex> lk(f.detailMutex);
        f.detailMarked.wait(lk, [&f] { return f.newDetailListUpdateFlag; });
      }
      std::this_thread::sleep_for(kDetailPeriod);
      {
        std::lock_guard<std::mutex> g(f.detailMutex);
        f.newDetailListUpdateFlag = false;
      }
      ReportUpDetail();
    }
  } catch (const std::exception& e) {
    log::Error("panic: {}", e.what());
  }
}

void markNewDetail() {
  Feed& f = feed();
  std::lock_guard<std::mutex> g(f.detailMutex);
  f.newDetailListUpdateFlag = true;
  f.detailMarked.notify_one();
}

// Handler of both report topics.
void gunInfoReportUnpack(const std::string& text) {
  if (monitorRegistered()) enqueue({Message::report, text});
}

// Handler of "box.monitor.status".
void gunStatusReport(const std::string& word) {
  if (!monitorRegistered()) return;
  if (word == "NoGun") enqueue({Message::noGun, {}});
  else if (word == "newDetail") markNewDetail();
}

}  // namespace

void monitorEventBusInit() {
  // Subscriptions last for the process: a second call adds nothing.
  static std::once_flag once;
  std::call_once(once, [] {
    eventbus::UserActionBusSubscribe(eventbus::GunMonitorReport, gunInfoReportUnpack);
    eventbus::UserActionBusSubscribe(eventbus::LiquidMonitorReport, gunInfoReportUnpack);
    eventbus::NotificationBusSubscribe(eventbus::BoxMonitorStatus, gunStatusReport);
    tool::Spawn(monitorWriter);
    tool::Spawn(detailListUpdate);
  });
}

}  // namespace veltora::view
