// The device-link kit: what the serial links to the box, the card issuer and
// the data-import board share. A link brings its protocol as data and small
// functions (its line settings, its probe and how it knows the answer, its
// frame parser, what belongs to a request); the kit finds the port, holds it,
// sends and reads, pairs answers with their requests and wakes the link's
// tasks.
//
//   const link::Device kDevice{.baud = 115200, .timeouts = {4, 1, 1}};
//   link::Line line(kDevice);
//   link::Exchange<Ask, std::string> answers(line.wake());
//   auto ticket = answers.Arm(ask);   // before the request leaves
//   line.Send(frame);
//   std::optional<std::string> answer = answers.Wait(ticket, 1000ms);
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/serial.h"
#include "util/log/log.h"

namespace veltora::link {

using Bytes = std::vector<std::uint8_t>;
using PortPtr = std::shared_ptr<platform::SerialPort>;

// What a link is on the wire, and how its own tasks use the port.
struct Device {
  int baud = 0;
  platform::SerialTimeouts timeouts{};
  std::size_t sendRoom = 0;              // frames the sending queue holds; 0: a sender waits until its frame is taken
  std::chrono::milliseconds sendPace{0};  // pause after each frame the sender takes
  std::size_t readSize = 1024;           // bytes the receiver asks for per read
  std::chrono::milliseconds readIdle{5};  // pause after a read that brought nothing
  std::string_view foundPrefix{};        // leads the line "串口获取成功,串口号：" of a port found
  log::Level sendFailure = log::Level::error;  // level of the sender's "串口发送失败:"
  // The kit's log lines name the place where the link defines its device.
  std::source_location where = std::source_location::current();
};

// What a link has seen; each link reads out the ones it reports.
struct Counts {
  std::atomic<std::uint64_t> framesReceived{0}, framesSent{0}, crcErrors{0}, readErrors{0}, writeErrors{0},
      timeouts{0}, reconnects{0}, lateAnswers{0};
};

// ---------------------------------------------------------------------------
// Wake-up

// What a link's tasks wait on when they have nothing to do: each change that
// one of them waits for is followed by a poke. A link may guard its own state
// with lock(); the conditions of Until then read that state under it.
class Wake {
 public:
  std::mutex& lock() { return lock_; }
  // After a change, without the lock.
  void Poke();
  // After a change made under the lock, still holding it.
  void PokeLocked() { cv_.notify_all(); }

  // Until `due()` holds; it is looked at under the lock after every poke.
  template <typename Due>
  void Until(Due due) {
    std::unique_lock<std::mutex> g(lock_);
    cv_.wait(g, due);
  }
  // The same for at most `d`; the last value of `due()`.
  template <typename Due>
  bool Until(Due due, std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> g(lock_);
    return cv_.wait_for(g, d, due);
  }

 private:
  template <typename, typename>
  friend class Exchange;
  std::mutex lock_;
  std::condition_variable cv_;
};

// The body of a task that works in passes: a pass, a poke (the pass may have
// changed what the other tasks wait for), a pause, then a wait until `due()`.
template <typename Pass, typename Due>
[[noreturn]] void Passes(Wake& wake, std::chrono::milliseconds pause, Pass pass, Due due) {
  for (;;) {
    pass();
    wake.Poke();
    std::this_thread::sleep_for(pause);
    wake.Until(due);
  }
}

// ---------------------------------------------------------------------------
// Request and answer

// The wait of a request for its answer. The wait is armed before the request
// leaves, so an answer that comes at once is kept; it takes one answer, and
// only one that belongs to its request; once it has ended (answered or timed
// out) nothing more is taken for it, and arming the next request closes it, so
// a late answer is never the next request's. Runs under the lock of the wake
// it is built on, so the link's checks may read the link's state guarded by it.
template <typename Request, typename Answer>
class Exchange {
 public:
  using Ticket = std::uint64_t;

  explicit Exchange(Wake& wake) : wake_(wake) {}

  // Opens the wait for `request`; a wait still open is closed.
  Ticket Arm(Request request) {
    std::lock_guard<std::mutex> g(wake_.lock_);
    open_ = ++issued_;
    state_ = State::open;
    request_.emplace(std::move(request));
    answer_.reset();
    wake_.cv_.notify_all();
    return open_;
  }

  // An answer that arrived. `belongs(request)` is asked for the request
  // waited for, if one waits without an answer, and gives the answer it makes
  // of what arrived, or nothing when it is not that request's. False when the
  // answer was not taken. `belongs` may change the link's state that goes with
  // a taken answer.
  template <typename Belongs>
  bool Offer(Belongs&& belongs) {
    std::lock_guard<std::mutex> g(wake_.lock_);
    if (open_ == 0 || state_ != State::open) return false;
    std::optional<Answer> a = belongs(static_cast<const Request&>(*request_));
    if (!a) return false;
    answer_ = std::move(a);
    state_ = State::answered;
    wake_.cv_.notify_all();
    return true;
  }

  // For an answer that is passed on before the wait ends: `belongs(request)`
  // says whether it is the waiting request's; then no other answer is taken
  // for it, and Settle ends the wait. Nothing when it was not taken.
  template <typename Belongs>
  std::optional<Ticket> Claim(Belongs&& belongs) {
    std::lock_guard<std::mutex> g(wake_.lock_);
    if (open_ == 0 || state_ != State::open) return std::nullopt;
    if (!belongs(static_cast<const Request&>(*request_))) return std::nullopt;
    state_ = State::claimed;
    return open_;
  }
  void Settle(Ticket ticket, Answer answer) {
    std::lock_guard<std::mutex> g(wake_.lock_);
    if (open_ != ticket || state_ != State::claimed) return;  // the wait ended meanwhile
    answer_ = std::move(answer);
    state_ = State::answered;
    wake_.cv_.notify_all();
  }

  // The answer to the request of `ticket`, waited for at most `d`, and for a
  // claimed answer at most `settle` more; the wait is closed either way.
  std::optional<Answer> Wait(Ticket ticket, std::chrono::milliseconds d,
                             std::chrono::milliseconds settle = std::chrono::milliseconds(0)) {
    std::unique_lock<std::mutex> g(wake_.lock_);
    auto mine = [this, ticket] { return open_ == ticket; };
    wake_.cv_.wait_for(g, d, [&] { return !mine() || state_ != State::open; });
    if (mine() && state_ == State::claimed)
      wake_.cv_.wait_for(g, settle, [&] { return !mine() || state_ != State::claimed; });
    if (!mine()) return std::nullopt;  // closed by the next request
    std::optional<Answer> a;
    if (state_ == State::answered) a = std::move(answer_);
    close();
    return a;
  }

  // Closes the wait that is open, if any.
  void Close() {
    std::lock_guard<std::mutex> g(wake_.lock_);
    close();
  }

 private:
  enum class State { open, claimed, answered };
  void close() {
    open_ = 0;
    request_.reset();
    answer_.reset();
  }

  Wake& wake_;
  Ticket issued_ = 0;
  Ticket open_ = 0;  // the ticket of the open wait; 0 when none is open
  State state_ = State::open;
  std::optional<Request> request_;
  std::optional<Answer> answer_;
};

// ---------------------------------------------------------------------------
// Finding the port

// How a link asks a port whether its device is there.
struct Probe {
  std::span<const std::uint8_t> frame;        // written once the port is drained
  std::chrono::milliseconds settle{40};       // after the write is done, before the answer is read
  std::size_t readSize = 256;                 // the drain and the answer, each read at most
  // The answer in the bytes read so far, or nothing (yet).
  std::optional<Bytes> (*answer)(std::span<const std::uint8_t> bytes) = nullptr;
  // A device that answers late or in pieces still counts within this time.
  std::chrono::milliseconds window{300};
};

struct Found {
  PortPtr port;  // open
  Bytes answer;
};

// One port, under tool::UartMutex: open, drain what is pending, write the
// probe from a task of its own (done 50 ms after the write, waited for
// 500 ms), wait `settle`, read the answer within its window. The open port
// and the answer; nothing (and the port closed again) without an answer.
std::optional<Found> Try(const Device& device, const std::string& name, const Probe& probe);

struct Sweeps {
  int count = 1;
  std::chrono::milliseconds betweenPorts{100};  // after each port that did not answer
  std::chrono::milliseconds betweenSweeps{0};   // after each sweep that found nothing
  bool logMisses = false;                       // "串口%s匹配失败,重新匹配"
};

// The ports in order, `sweeps.count` times, but those `skip` names. Ends
// without a port as soon as `stop()` holds: after each port and during the
// pauses, which `wake` ends early.
std::optional<Found> Sweep(const Device& device, const std::vector<std::string>& ports, const Probe& probe,
                           const Sweeps& sweeps, Wake& wake, const std::function<bool()>& stop,
                           const std::function<bool(const std::string&)>& skip = {});

// Lists the ports of the machine; `err` set when the list could not be read.
using Lister = std::vector<std::string> (*)(std::string& err);

// The list, or nothing with the failure logged "获取串口列表错误:".
std::optional<std::vector<std::string>> ListPorts(const Device& device, Lister list);

// The names of the ports a link searches, and whether the search is due.
class PortList {
 public:

  explicit PortList(Wake& wake) : wake_(wake) {}

  // Reads the list. A failure is logged "获取串口列表错误:" and changes
  // nothing. A list whose length differs from the last is kept, logged
  // "串口数量由%d变为%d" and marks the list changed; one of the same length is
  // not looked at again.
  void Refresh(const Device& device, Lister list);
  // Search again although the list did not change.
  void Retry();
  // Forgets the length of the last list, so that the next one read counts
  // as a change unless it is empty, and marks the list changed.
  void Restart();
  // No list, nothing due.
  void Reset();
  void ClearChange() { changed_ = false; }
  bool changed() const { return changed_.load(); }
  bool due() const { return changed_.load() || retry_.load(); }

  // Acts only when due, and clears both marks first; with an empty list it
  // ends at once. Otherwise sweeps the list, ending when it changes again.
  std::optional<Found> Search(const Device& device, const Probe& probe, const Sweeps& sweeps);

 private:
  Wake& wake_;
  std::mutex lock_;  // names_
  std::vector<std::string> names_;
  std::atomic<std::size_t> count_{0};
  std::atomic<bool> changed_{false}, retry_{false};
};

// ---------------------------------------------------------------------------
// The port in use

// What the receiver hands the bytes to: the link's frame parser.
class Input {
 public:
  virtual ~Input() = default;
  virtual void Fresh() = 0;                                   // a new port: nothing held belongs to it
  virtual void Take(std::span<const std::uint8_t> bytes) = 0;  // what one read brought
  virtual void Lost() = 0;  // the port failed three reads in a row; it was closed and is no longer held
};

// The port a link holds, with its sending queue, its wake-up and its counts.
class Line {
 public:
  explicit Line(const Device& device) : device_(device) {}
  Line(const Line&) = delete;
  Line& operator=(const Line&) = delete;

  const Device& device() const { return device_; }
  Wake& wake() { return wake_; }
  Counts& counts() { return counts_; }

  PortPtr port() const;
  // Without the wake's lock: the tasks waiting for a port are poked.
  void Hold(PortPtr port);
  // The port held, which is held no longer (for the caller to release).
  PortPtr Forget();
  // Closes the port if it is open; a failure is logged "串口释放失败:".
  void Release(const PortPtr& port) const;

  // Queues a frame for the sender, waiting for room.
  void Send(Bytes frame);
  // The sender: writes each queued frame in order to the port held (dropped
  // while none is open), then pauses `sendPace`.
  [[noreturn]] void RunSender();
  // The receiver: reads the port held and hands what came to `input`; a read
  // error is logged "串口接收数据错误:", and the third in a row closes and
  // forgets the port.
  [[noreturn]] void RunReceiver(Input& input);

 private:
  Bytes pop();
  bool forget(const PortPtr& port);

  const Device device_;
  Wake wake_;
  Counts counts_;
  mutable std::mutex portLock_;
  PortPtr port_;
  std::mutex queueLock_;
  std::condition_variable room_, ready_, taken_;
  std::deque<Bytes> queue_;
  std::uint64_t pushed_ = 0, popped_ = 0;
};

}  // namespace veltora::link
