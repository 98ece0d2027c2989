// Test helpers of the API side: the global socket registry back to empty, and
// recorders of what is published on a topic.
#pragma once

#include <atomic>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "app/view/hub.h"
#include "app/view/store.h"
#include "dataAccess/database/database.h"
#include "dataAccess/eventbus/eventbus.h"
#include "util/log/log.h"

namespace veltora::view {

// A connection that takes every message at once and keeps it; a closed one
// reports each later message as failed.
class RecordingConn : public SocketConn {
 public:
  std::future<bool> Queue(std::string text) override {
    std::lock_guard<std::mutex> g(mu_);
    sent_.push_back(std::move(text));
    std::promise<bool> p;
    p.set_value(!closed);
    return p.get_future();
  }
  bool Closed() const override { return closed; }
  void Close() override { closed = true; }
  std::vector<std::string> sent() const {
    std::lock_guard<std::mutex> g(mu_);
    return sent_;
  }
  std::atomic<bool> closed{false};

 private:
  mutable std::mutex mu_;
  std::vector<std::string> sent_;
};

inline void ForgetAllSockets() {
  CloseAllSockets();
  for (int i = 0; i < kSocketNames; ++i) ForgetClosed(static_cast<SocketName>(i));
}

// The texts published on one topic. Subscriptions last for the process, so
// each topic gets one recorder, made on first use.
class Recorder {
 public:
  template <eventbus::BusId B>
  static Recorder& Of(eventbus::Topic<B> topic) {
    static std::mutex mu;
    static std::map<std::string, Recorder*> made;
    std::lock_guard<std::mutex> g(mu);
    static bool init = (eventbus::Init(), true);
    (void)init;
    Recorder*& r = made[topic.name];
    if (r == nullptr) {
      r = new Recorder;
      Subscribe(topic, r);
    }
    return *r;
  }
  std::vector<std::string> Texts() {
    std::lock_guard<std::mutex> g(mu_);
    return texts_;
  }
  void Clear() {
    std::lock_guard<std::mutex> g(mu_);
    texts_.clear();
  }

 private:
  void Add(const std::string& t) {
    std::lock_guard<std::mutex> g(mu_);
    texts_.push_back(t);
  }
  static void Subscribe(eventbus::NotificationTopic t, Recorder* r) {
    eventbus::NotificationBusSubscribe(t, [r](const std::string& s) { r->Add(s); });
  }
  static void Subscribe(eventbus::ConfigTopic t, Recorder* r) {
    eventbus::ConfigBusSubscribe(t, [r](const std::string& s) { r->Add(s); });
  }
  std::mutex mu_;
  std::vector<std::string> texts_;
};

}  // namespace veltora::view
