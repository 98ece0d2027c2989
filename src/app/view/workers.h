// The worker threads that run request handlers and socket registrations, so
// that no handler ever runs on an I/O thread. A task that waits (6 s for a
// gun) holds one worker; others start new workers up to the cap, and workers
// idle for a while end again.
//
// A worker that has just run a task watches the queue for a short while
// before it sleeps: the next request of a kept-alive connection comes a few
// tens of microseconds after the reply, and waking a sleeping thread costs
// more than that on a busy machine.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace veltora::view {

class WorkerPool {
 public:
  explicit WorkerPool(std::size_t maxWorkers = 64, std::chrono::milliseconds idle = std::chrono::seconds(5),
                      std::chrono::microseconds watch = std::chrono::microseconds(200));
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // False once Stop has begun: the task is not run.
  bool Post(std::function<void()> task);
  // Runs what is queued, waits for the running tasks, joins every worker.
  void Stop();
  std::size_t Workers() const;

 private:
  void Loop(std::list<std::thread>::iterator self);
  void JoinEnded();

  // Waits up to watch_ for a task without sleeping; true when one came.
  bool Watch();

  const std::size_t max_;
  const std::chrono::milliseconds idle_;
  const std::chrono::microseconds watch_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  std::atomic<std::size_t> queued_{0};  // tasks_.size(), read while watching
  std::size_t watching_ = 0;
  std::list<std::thread> threads_;
  std::list<std::thread> ended_;  // workers that left after idling, to join
  std::size_t waiting_ = 0;
  bool stopping_ = false;
};

}  // namespace veltora::view
