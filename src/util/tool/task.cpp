#include "util/tool/task.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

namespace veltora::tool {
namespace {

void runForever(void (*body)(), void (*onFailure)(const char*)) {
  for (;;) {
    try {
      body();
    } catch (const std::exception& e) {
      onFailure(e.what());
    } catch (...) {
      onFailure("unknown failure");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Starts the long-lived tasks one after the other, in the order asked, on a
// task of its own: a thread start costs tens of microseconds (more on a
// virtual machine), and the start-up that asks for a dozen of them goes on
// to the API meanwhile.
class Starter {
 public:
  static Starter& Get() {
    static Starter* s = new Starter;  // never destroyed: tasks outlive main
    return *s;
  }
  void Start(void (*body)(), void (*onFailure)(const char*)) {
    {
      std::lock_guard<std::mutex> g(lock_);
      queue_.push_back({body, onFailure});
    }
    cv_.notify_one();
  }

 private:
  struct Ask {
    void (*body)();
    void (*onFailure)(const char*);
  };
  Starter() {
    std::thread([this] { loop(); }).detach();
  }
  void loop() {
    std::unique_lock<std::mutex> g(lock_);
    for (;;) {
      cv_.wait(g, [this] { return !queue_.empty(); });
      Ask a = queue_.front();
      queue_.pop_front();
      g.unlock();
      std::thread([a] { runForever(a.body, a.onFailure); }).detach();
      g.lock();
    }
  }
  std::mutex lock_;
  std::condition_variable cv_;
  std::deque<Ask> queue_;
};

}  // namespace

void LongLived(void (*body)(), void (*onFailure)(const char*)) { Starter::Get().Start(body, onFailure); }

}  // namespace veltora::tool
