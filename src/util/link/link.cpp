/*
 * Finds, holds and drives the serial port of one device link. Try probes a single port under
 * tool::UartMutex: a detached task writes the probe, and readAnswer gathers the reply. Sweep
 * repeats Try over a list and pauses on the link's Wake, so a stop condition can cut it short;
 * PortList decides when a sweep is due. Line keeps the held port behind portLock_ and a frame
 * queue behind queueLock_, which the RunSender task empties. RunReceiver reads the held port,
 * feeds an Input and drops the port after repeated read errors.
 */
#include "util/link/link.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "util/tool/task.h"
#include "util/tool/tool.h"

namespace veltora::link {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using platform::IoStatus;

constexpr int kErrorsBeforeLoss = 3;
constexpr auto kWriteDone = 50ms;   // the probe task's pause after its write
constexpr auto kWriteWait = 500ms;  // how long the probe waits for that task

// A line of the kit in the name of the link whose device it serves.
template <typename... Args>
void say(const Device& d, log::Level level, fmt::format_string<Args...> f, Args&&... args) noexcept {
  // Only error lines get through while the console is off; exceptions from formatting or writing
  // are swallowed to honour noexcept.
  if (level != log::Level::error && !log::ConsoleOn()) return;
  try {
    log::Write(level, d.where, fmt::format(f, std::forward<Args>(args)...));
  } catch (...) {
  }
}

void release(const Device& d, const PortPtr& port) {
  if (!port || !port->isOpen()) return;  // closed meanwhile by another task
  if (std::string err = port->Close(); !err.empty()) say(d, log::Level::error, "串口释放失败:{}", err);
}

void writeProbe(const Device& d, const PortPtr& port, const Bytes& frame, const std::shared_ptr<tool::DoneSignal>& done) {
  try {
    auto r = port->Write(frame);
    if (r.status != IoStatus::ok) {
      say(d, log::Level::error, "串口发送失败:{}", r.error);
      return;
    }
    std::this_thread::sleep_for(kWriteDone);
    // done is set only after a successful write and the 50 ms pause; after a failed write it stays
    // unset, so Try gives up when its 500 ms wait ends.
    done->Set();
  } catch (const std::exception& e) {
    say(d, log::Level::error, "panic: {}", e.what());
  }
}

// Reads until `probe.answer` finds the answer, the buffer is full or the
// window has passed; no read runs past the window.
std::optional<Bytes> readAnswer(const Device& d, platform::SerialPort& port, const Probe& probe) {
  Bytes buf(probe.readSize);
  std::size_t got = 0;
  const auto until = Clock::now() + probe.window;
  const auto& t = d.timeouts;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    // A full buffer without a recognised answer also ends the read, as does the window passing.
    if (left <= 0 || got == buf.size()) return std::nullopt;
    std::size_t cap = buf.size() - got;
    // Example: with 100 ms left, constantMs 10 and perByteMs 2, fit is 45; once left drops below
    // constantMs, fit goes negative and the read still asks for 1 byte.
    if (t.perByteMs > 0) {
      long long fit = (left - t.constantMs) / t.perByteMs;  // bytes whose read time ends within the window
      cap = std::min(cap, static_cast<std::size_t>(std::max(fit, 1LL)));
    }
    auto r = port.Read(buf.data() + got, cap);
    if (r.status != IoStatus::ok) return std::nullopt;
    got += r.count;
    if (r.count == 0) continue;
    if (auto a = probe.answer({buf.data(), got})) return a;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Wake-up

void Wake::Poke() {
  { std::lock_guard<std::mutex> g(lock_); }
  // The empty lock section comes first, so a waiter that checked its condition before the change
  // is already waiting and cannot miss this notify.
  cv_.notify_all();
}

// ---------------------------------------------------------------------------
// Finding the port

std::optional<Found> Try(const Device& d, const std::string& name, const Probe& probe) {
  // Serialises probing with any other holder of tool::UartMutex; an open failure returns nothing,
  // and its error text is dropped.
  std::lock_guard<std::mutex> g(tool::UartMutex);
  std::string err;
  PortPtr port = platform::SerialPort::Open(name, d.baud, err, d.timeouts);
  if (!port) return std::nullopt;
  {
    Bytes pending(probe.readSize);  // whatever was there before the probe is not its answer
    (void)port->Read(pending.data(), pending.size());
  }
  auto done = std::make_shared<tool::DoneSignal>();
  Bytes frame(probe.frame.begin(), probe.frame.end());
  // The task holds copies of the device, port pointer, frame and signal, so it may outlive this
  // call after the wait below times out.
  std::thread([d, port, frame, done] { writeProbe(d, port, frame, done); }).detach();
  if (!done->WaitFor(kWriteWait)) {
    release(d, port);
    return std::nullopt;
  }
  std::this_thread::sleep_for(probe.settle);
  std::optional<Bytes> answer = readAnswer(d, *port, probe);
  if (!answer) {
    release(d, port);
    return std::nullopt;
  }
  say(d, log::Level::info, "{}串口获取成功,串口号：{}", d.foundPrefix, name);
  return Found{std::move(port), std::move(*answer)};
}

std::optional<Found> Sweep(const Device& d, const std::vector<std::string>& ports, const Probe& probe,
                           const Sweeps& sweeps, Wake& wake, const std::function<bool()>& stop,
                           const std::function<bool(const std::string&)>& skip) {
  auto stopped = [&stop] { return stop && stop(); };
  for (int sweep = 0; sweep < sweeps.count; ++sweep) {
    for (const auto& name : ports) {
      if (skip && skip(name)) continue;
      if (auto found = Try(d, name, probe)) return found;
      if (sweeps.logMisses) say(d, log::Level::debug, "串口{}匹配失败,重新匹配", name);
      // Until returns the last value of stopped, so true means stop held and the sweep ends
      // without a port.
      if (wake.Until(stopped, sweeps.betweenPorts)) return std::nullopt;
    }
    // This pause follows every sweep that found nothing, the last one included.
    if (wake.Until(stopped, sweeps.betweenSweeps)) return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::vector<std::string>> ListPorts(const Device& d, Lister list) {
  std::string err;
  std::vector<std::string> names = list(err);
  if (err.empty()) return names;
  say(d, log::Level::error, "获取串口列表错误:{}", err);
  return std::nullopt;
}

void PortList::Refresh(const Device& d, Lister list) {
  std::optional<std::vector<std::string>> listed = ListPorts(d, list);
  if (!listed) return;
  std::vector<std::string>& names = *listed;
  const std::size_t old = count_.load();
  // Only the length is compared, so a list with other names but the same count is ignored.
  if (names.size() == old) return;
  say(d, log::Level::debug, "串口数量由{}变为{}", old, names.size());
  const std::size_t now = names.size();
  {
    std::lock_guard<std::mutex> g(lock_);
    names_ = std::move(names);
  }
  count_ = now;
  changed_ = true;
  wake_.Poke();
}

void PortList::Retry() {
  retry_ = true;
  wake_.Poke();
}

void PortList::Restart() {
  count_ = 0;
  changed_ = true;
  wake_.Poke();
}

void PortList::Reset() {
  {
    std::lock_guard<std::mutex> g(lock_);
    names_.clear();
  }
  count_ = 0;
  changed_ = false;
  retry_ = false;
}

std::optional<Found> PortList::Search(const Device& d, const Probe& probe, const Sweeps& sweeps) {
  // Both marks are cleared before the sweep, so a change during it sets changed_ again, which ends
  // this sweep and makes the next Search due.
  const bool changed = changed_.exchange(false);
  const bool retry = retry_.exchange(false);
  if (!changed && !retry) return std::nullopt;
  std::vector<std::string> ports;
  {
    std::lock_guard<std::mutex> g(lock_);
    ports = names_;
  }
  if (ports.empty()) return std::nullopt;
  // A new list ends the search; the next one starts afresh with it.
  return Sweep(d, ports, probe, sweeps, wake_, [this] { return changed_.load(); });
}

// ---------------------------------------------------------------------------
// The port in use

PortPtr Line::port() const {
  // Returns a copy of the pointer, so the caller keeps the port alive even if another task forgets
  // it meanwhile.
  std::lock_guard<std::mutex> g(portLock_);
  return port_;
}

void Line::Hold(PortPtr port) {
  {
    std::lock_guard<std::mutex> g(portLock_);
    port_ = std::move(port);
  }
  wake_.Poke();
}

PortPtr Line::Forget() {
  std::lock_guard<std::mutex> g(portLock_);
  return std::exchange(port_, nullptr);
}

// Forgets the port only if it is still the one held, so the receiver never drops a port that
// replaced it; true tells the caller to release it and report the loss.
bool Line::forget(const PortPtr& port) {
  std::lock_guard<std::mutex> g(portLock_);
  if (port_ != port) return false;
  port_.reset();
  return true;
}

void Line::Release(const PortPtr& port) const { release(device_, port); }

void Line::Send(Bytes frame) {
  std::unique_lock<std::mutex> g(queueLock_);
  // With sendRoom 0 the queue has no bound, but each caller then waits below until the sender task
  // has taken its own frame.
  room_.wait(g, [this] { return device_.sendRoom == 0 || queue_.size() < device_.sendRoom; });
  queue_.push_back(std::move(frame));
  // Example: pushed_ goes from 4 to 5, and this caller waits until popped_ reaches 5.
  const std::uint64_t mine = ++pushed_;
  ready_.notify_one();
  if (device_.sendRoom == 0) taken_.wait(g, [this, mine] { return popped_ >= mine; });
}

Bytes Line::pop() {
  std::unique_lock<std::mutex> g(queueLock_);
  ready_.wait(g, [this] { return !queue_.empty(); });
  Bytes f = std::move(queue_.front());
  queue_.pop_front();
  ++popped_;
  room_.notify_one();
  taken_.notify_all();
  return f;
}

void Line::RunSender() {
  for (;;) {
    Bytes frame = pop();
    // With no open port the frame is dropped; statuses other than ok and error are neither counted
    // nor logged.
    if (PortPtr port = this->port(); port && port->isOpen()) {
      auto r = port->Write(frame);
      if (r.status == IoStatus::ok) {
        ++counts_.framesSent;
      } else if (r.status == IoStatus::error) {
        ++counts_.writeErrors;
        say(device_, device_.sendFailure, "串口发送失败:{}", r.error);
      }
    }
    if (device_.sendPace.count() > 0) std::this_thread::sleep_for(device_.sendPace);
  }
}

void Line::RunReceiver(Input& input) {
  PortPtr last;
  int errors = 0;
  Bytes buf(device_.readSize);
  for (;;) {
    PortPtr port = this->port();
    if (!port) {
      wake_.Until([this] { return this->port() != nullptr; });
      continue;
    }
    if (!port->isOpen()) {  // closed by the link: it forgets it soon
      std::this_thread::sleep_for(20ms);
      continue;
    }
    // A different port restarts the parser and the error run from zero.
    if (port != last) {
      input.Fresh();
      errors = 0;
      last = port;
    }
    auto r = port->Read(buf.data(), buf.size());
    if (r.status == IoStatus::closed) continue;
    if (r.status == IoStatus::error) {
      ++counts_.readErrors;
      say(device_, log::Level::info, "串口接收数据错误:{}", r.error);
      if (++errors >= kErrorsBeforeLoss) {
        errors = 0;
        if (forget(port)) {
          release(device_, port);
          input.Lost();
        }
      }
      continue;
    }
    // Any successful read ends the run of errors, so only three consecutive failures drop the
    // port.
    errors = 0;
    if (r.count == 0) {
      std::this_thread::sleep_for(device_.readIdle);
      continue;
    }
    input.Take({buf.data(), r.count});
  }
}

}  // namespace veltora::link
