// Test helpers of the API side: the global socket registry back to empty, and
// recorders of what is published on a topic.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "app/view/hub.h"
#include "dataAccess/eventbus/eventbus.h"

namespace veltora::view {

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
