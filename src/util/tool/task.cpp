/*
 * Every task start is handed to one lazily made starter thread, which takes requests from a queue
 * in order and creates each task thread. Spawn and LongLived ask for a thread that nobody waits
 * on. Thread passes a shared State that the starter fills with the new std::thread and marks
 * started; Join waits for that mark before joining. A State dropped without Join detaches its
 * thread when its last reference goes.
 */
#include "util/tool/task.h"

#include <deque>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

namespace veltora::tool {

struct Thread::State {
  std::mutex mu;
  std::condition_variable cv;
  std::thread thread;
  bool started = false;
  ~State() {
    // Detaching keeps the std::thread destructor from terminating the process when a Thread is
    // dropped unjoined.
    if (thread.joinable()) thread.detach();
  }
};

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
    // The pause keeps a body that fails at once from looping and reporting without rest.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

class Starter {
 public:
  static Starter& Get() {
    static Starter* s = new Starter;  // never destroyed: tasks outlive main
    return *s;
  }
  // `into` receives the thread once it runs; none for a task left to itself.
  void Start(std::function<void()> body, std::shared_ptr<Thread::State> into) {
    {
      std::lock_guard<std::mutex> g(lock_);
      queue_.push_back({std::move(body), std::move(into)});
    }
    cv_.notify_one();
  }

 private:
  struct Ask {
    std::function<void()> body;
    std::shared_ptr<Thread::State> into;
  };
  Starter() {
    std::thread([this] { loop(); }).detach();
  }
  void loop() {
    std::unique_lock<std::mutex> g(lock_);
    for (;;) {
      cv_.wait(g, [this] { return !queue_.empty(); });
      Ask a = std::move(queue_.front());
      queue_.pop_front();
      // The queue lock is released while the thread is created, so callers of Start never wait on
      // a slow or retried start.
      g.unlock();
      std::thread t = start(a.body);
      if (a.into) {
        {
          std::lock_guard<std::mutex> s(a.into->mu);
          a.into->thread = std::move(t);
          a.into->started = true;
        }
        a.into->cv.notify_all();
      } else {
        t.detach();
      }
      // Dropping the reference here, outside the queue lock, lets the State destructor run on this
      // thread when the Thread is already gone.
      a.into.reset();
      g.lock();
    }
  }
  // Out of threads for the moment: tried again until it starts, as a task
  // asked for is never dropped.
  static std::thread start(const std::function<void()>& body) {
    for (;;) {
      try {
        return std::thread(body);
      } catch (const std::system_error&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
  }
  std::mutex lock_;
  std::condition_variable cv_;
  std::deque<Ask> queue_;
};

}  // namespace

void Spawn(std::function<void()> body) { Starter::Get().Start(std::move(body), nullptr); }

void LongLived(void (*body)(), void (*onFailure)(const char*)) {
  Spawn([body, onFailure] { runForever(body, onFailure); });
}

Thread::Thread(std::function<void()> body) : state_(std::make_shared<State>()) {
  Starter::Get().Start(std::move(body), state_);
}

void Thread::Join() {
  std::shared_ptr<State> s = std::move(state_);
  if (!s) return;
  std::unique_lock<std::mutex> g(s->mu);
  // Waiting on started ensures the starter has stored the thread before it is moved out.
  s->cv.wait(g, [&s] { return s->started; });
  std::thread t = std::move(s->thread);
  g.unlock();
  if (t.joinable()) t.join();
}

}  // namespace veltora::tool
