// Command states: how a request waits for a device's answer.
//
// A request arms its state before it publishes, so an answer that comes at
// once is not lost, and the state then accepts only that request's answer: an
// answer that arrives while no request waits, or that names another request's
// sequence number, is dropped. Requests on one state are served one at a time.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace veltora::view {

inline constexpr std::string_view kWaitResult = "waitResult";
inline constexpr std::string_view kTimeout = "timeout";

class CommandState {
 public:
  // Publishes the request; gets the sequence number of this wait, for
  // payloads that carry one back.
  using Publish = std::function<void(std::uint64_t seq)>;

  // Arms the state ("waitResult"), runs `publish`, then waits at most
  // `timeoutMs` (at least 20, in steps of 20 ms) for the answer. Gives the
  // answer word or "timeout"; after a time-out the state reads "timeout".
  std::string Wait(int timeoutMs, const Publish& publish);

  // Result handlers. True when the answer was taken by the waiting request.
  bool Offer(std::string_view word);
  bool Offer(std::uint64_t seq, std::string_view word);

  // The state word as it stands, and the idle word a caller writes back
  // after its reply.
  std::string Get() const;
  void Set(std::string word);

 private:
  bool Take(std::string_view word);

  std::mutex serve_;  // one waiting request at a time
  mutable std::mutex mu_;
  std::condition_variable answered_;
  std::string state_;
  bool armed_ = false;
  std::uint64_t seq_ = 0;
};

// The three states of the API side and their waits.
extern CommandState gunControlCommandState;
extern CommandState cardCommandState;
extern CommandState importCommand;

std::string waitControlResult(int timeoutMs, const CommandState::Publish& publish);
std::string waitCardControlResult(int timeoutMs, const CommandState::Publish& publish);
std::string waitImportControlResult(int timeoutMs, const CommandState::Publish& publish);

}  // namespace veltora::view
