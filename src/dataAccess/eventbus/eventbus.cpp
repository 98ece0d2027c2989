/*
 * Keeps five independent in-process buses, each a mutex plus a map from topic name to the handlers
 * subscribed to it, in subscription order. The public Subscribe and Publish functions each pick
 * their bus's static object and forward to one template pair. The bus index also selects a
 * per-thread flag that marks a handler running on that bus. Both templates check that flag before
 * taking the lock.
 */
#include "dataAccess/eventbus/eventbus.h"

#include <array>
#include <exception>
#include <map>
#include <mutex>

#include "util/log/log.h"

namespace veltora::eventbus {
namespace {

// Handler is TextHandler or BufferHandler; std::less<> lets find take the topic's const char*
// without building a std::string.
template <typename Handler>
struct Bus {
  std::mutex lock;
  std::map<std::string, std::vector<Handler>, std::less<>> handlers;
};

// One static per BusId, each with its own lock, so a handler on one bus may still publish or
// subscribe on another.
Bus<TextHandler> gNotification, gConfig, gUserAction;
Bus<BufferHandler> gStream, gCommand;

// Set while this thread runs a handler of that bus: publishing there again
// would wait for a lock this thread already holds.
thread_local std::array<bool, 5> tInside{};

// Used only for error lines; the trailing return covers a value outside the enumerators.
const char* busName(BusId b) {
  switch (b) {
    case BusId::notification: return "notification";
    case BusId::stream: return "stream";
    case BusId::config: return "config";
    case BusId::command: return "command";
    case BusId::userAction: return "userAction";
  }
  return "?";
}

template <typename Handler>
void subscribe(BusId id, Bus<Handler>& bus, const char* topic, Handler h) {
  // An empty std::function would throw on every publish of the topic, so it is refused here.
  if (!h) {
    log::Error("eventbus.Subscribe err: {}", "handler is not callable");
    return;
  }
  // This thread already holds this bus's lock inside publish, so locking again would block on
  // itself; the subscription is dropped with an error line.
  if (tInside[static_cast<size_t>(id)]) {
    log::Error("eventbus.Subscribe err: subscribe to {} from a handler of the {} bus", topic, busName(id));
    return;
  }
  std::lock_guard<std::mutex> g(bus.lock);
  bus.handlers[topic].push_back(std::move(h));
}

template <typename Handler, typename Arg>
void publish(BusId id, Bus<Handler>& bus, const char* topic, const Arg& arg) {
  auto idx = static_cast<size_t>(id);
  if (tInside[idx]) {
    log::Error("事件总线同线程重入发布被丢弃: topic {} on the {} bus", topic, busName(id));
    return;
  }
  // The lock is held for the whole delivery, so publishers of the same bus on other threads wait
  // until every handler has returned.
  std::lock_guard<std::mutex> g(bus.lock);
  auto it = bus.handlers.find(topic);
  // A topic with no subscribers is a silent no-op.
  if (it == bus.handlers.end()) return;
  // Each handler's exceptions are caught inside the loop, so control always reaches the line that
  // clears the flag again.
  tInside[idx] = true;
  for (auto& h : it->second) {
    try {
      h(arg);
    } catch (const std::exception& e) {
      log::Error("事件处理异常 topic {}: {}", topic, e.what());
    } catch (...) {
      log::Error("事件处理异常 topic {}: unknown", topic);
    }
  }
  tInside[idx] = false;
}

}  // namespace

void Init() {
  // The buses are static objects; nothing to create. Kept so the start-up
  // order reads as it runs.
}

void NotificationBusSubscribe(NotificationTopic t, TextHandler h) { subscribe(BusId::notification, gNotification, t.name, std::move(h)); }
void StreamBusSubscribe(StreamTopic t, BufferHandler h) { subscribe(BusId::stream, gStream, t.name, std::move(h)); }
void CommandBusSubscribe(CommandTopic t, BufferHandler h) { subscribe(BusId::command, gCommand, t.name, std::move(h)); }
void ConfigBusSubscribe(ConfigTopic t, TextHandler h) { subscribe(BusId::config, gConfig, t.name, std::move(h)); }
void UserActionBusSubscribe(UserActionTopic t, TextHandler h) { subscribe(BusId::userAction, gUserAction, t.name, std::move(h)); }

void NotificationBusPublish(NotificationTopic t, const std::string& text) { publish(BusId::notification, gNotification, t.name, text); }
// A null Buffer is dropped before the lock is taken, so handlers may dereference buf without a
// check.
void StreamBusPublish(StreamTopic t, const Buffer& buf) {
  if (buf) publish(BusId::stream, gStream, t.name, buf);
}
void CommandBusPublish(CommandTopic t, const Buffer& buf) {
  if (buf) publish(BusId::command, gCommand, t.name, buf);
}
void ConfigBusPublish(ConfigTopic t, const std::string& text) { publish(BusId::config, gConfig, t.name, text); }
void UserActionBusPublish(UserActionTopic t, const std::string& text) { publish(BusId::userAction, gUserAction, t.name, text); }

}  // namespace veltora::eventbus
