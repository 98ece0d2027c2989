// The worker threads that run request handlers and socket registrations, so
// that no handler ever runs on an I/O thread. A task that waits (6 s for a
// gun) holds one worker; others start new workers up to the cap, and workers
// idle for a while end again. Workers are started by the task starter, so
// that the I/O thread never waits for a thread start; one is asked for with
// the pool, which the API makes before the components start, so that the
// first request finds it waiting.
//
// An idle worker sleeps at once. Spinning for the next task after each one
// takes a core from the I/O thread and the client that have to make that
// task: where cores are few or busy a request then waits for the spin to end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>

#include "util/tool/task.h"

namespace veltora::view {

class WorkerPool {
 public:
  explicit WorkerPool(std::size_t maxWorkers = 64, std::chrono::milliseconds idle = std::chrono::seconds(5));
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // False once Stop has begun: the task is not run.
  bool Post(std::function<void()> task);
  // Runs what is queued, waits for the running tasks, joins every worker.
  void Stop();
  std::size_t Workers() const;

 private:
  void Start();  // under mu_
  void Loop(std::list<tool::Thread>::iterator self);
  void JoinEnded();

  const std::size_t max_;
  const std::chrono::milliseconds idle_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  std::list<tool::Thread> threads_;
  std::list<tool::Thread> ended_;  // workers that left after idling, to join
  std::size_t waiting_ = 0;
  bool stopping_ = false;
};

}  // namespace veltora::view
