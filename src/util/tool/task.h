// The long-lived tasks of the device links and the completion signal of a
// probe write.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace veltora::tool {

// Runs `body` on a thread of its own for the life of the process: a failure
// is reported to `onFailure` and the body starts again 50 ms later. Returns
// at once; one starter task starts the threads in the order asked.
void LongLived(void (*body)(), void (*onFailure)(const char*));

// Set once by one task, waited for with a deadline by another; setting it
// never blocks.
class DoneSignal {
 public:
  void Set() {
    std::lock_guard<std::mutex> g(lock_);
    done_ = true;
    cv_.notify_all();
  }
  bool WaitFor(std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> g(lock_);
    return cv_.wait_for(g, d, [this] { return done_; });
  }

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  bool done_ = false;
};

}  // namespace veltora::tool
