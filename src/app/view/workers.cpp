/*
 * Runs posted tasks on a pool of threads that grows on demand up to max_ and shrinks when a worker
 * idles past idle_. Post queues a task under mu_, then either wakes a waiting worker or starts a
 * new one. Loop takes tasks from the queue; a worker that times out with nothing to do moves
 * itself into ended_, where the next Post or Stop joins it. Stop sets stopping_, lets the workers
 * drain the queue, then joins every thread.
 */
#include "app/view/workers.h"

#include "util/log/log.h"

namespace veltora::view {

WorkerPool::WorkerPool(std::size_t maxWorkers, std::chrono::milliseconds idle) : max_(maxWorkers), idle_(idle) {
  std::lock_guard<std::mutex> g(mu_);
  if (max_ > 0) Start();
}

// Called with mu_ held. The new thread's Loop blocks on mu_ until the caller releases it, so *self
// is assigned before the worker can splice it away.
void WorkerPool::Start() {
  threads_.emplace_front();
  auto self = threads_.begin();
  *self = tool::Thread([this, self] { Loop(self); });
}

WorkerPool::~WorkerPool() { Stop(); }

bool WorkerPool::Post(std::function<void()> task) {
  std::list<tool::Thread> ended;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (stopping_) return false;
    tasks_.push_back(std::move(task));
    ended.swap(ended_);
    if (waiting_ >= tasks_.size() || threads_.size() >= max_) {
      wake_.notify_one();
    } else {
      Start();
    }
  }
  for (auto& t : ended) t.Join();
  return true;
}

void WorkerPool::Loop(std::list<tool::Thread>::iterator self) {
  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    ++waiting_;
    bool any = wake_.wait_for(lk, idle_, [this] { return !tasks_.empty() || stopping_; });
    --waiting_;
    if (tasks_.empty()) {
      if (!any && !stopping_) ended_.splice(ended_.end(), threads_, self);
      if (!any || stopping_) return;
      continue;
    }
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    lk.unlock();
    try {
      task();
    } catch (const std::exception& e) {
      log::Error("panic: {}", e.what());
    } catch (...) {
      log::Error("panic: unknown exception");
    }
    lk.lock();
  }
}

void WorkerPool::Stop() {
  std::list<tool::Thread> all;
  {
    std::lock_guard<std::mutex> g(mu_);
    stopping_ = true;
    wake_.notify_all();
  }
  // Workers drain the queue before they see the stop.
  for (;;) {
    {
      std::lock_guard<std::mutex> g(mu_);
      all.splice(all.end(), ended_);
      if (threads_.empty()) break;
      all.splice(all.end(), threads_, threads_.begin());
    }
    all.back().Join();
  }
  for (auto& t : all) t.Join();
}

std::size_t WorkerPool::Workers() const {
  std::lock_guard<std::mutex> g(mu_);
  return threads_.size();
}

}  // namespace veltora::view
