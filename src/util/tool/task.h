// The tasks of the service and the completion signal of a probe write.
//
// Every task is started by one starter task, in the order asked: a thread
// start costs tens of microseconds (more on a virtual machine), and the
// start-up that asks for a couple of dozen of them goes on meanwhile.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace veltora::tool {

// Runs `body` on a thread of its own. Returns at once.
void Spawn(std::function<void()> body);

// Runs `body` on a thread of its own for the life of the process: a failure
// is reported to `onFailure` and the body starts again 50 ms later. Returns
// at once.
void LongLived(void (*body)(), void (*onFailure)(const char*));

// A task started as Spawn starts one, that can be waited for. Left unjoined,
// its thread runs on by itself.
class Thread {
 public:
  Thread() = default;
  explicit Thread(std::function<void()> body);
  Thread(Thread&&) noexcept = default;
  Thread& operator=(Thread&&) noexcept = default;

  bool Joinable() const { return state_ != nullptr; }
  // Waits until the starter has started the thread, then until it ends.
  void Join();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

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
