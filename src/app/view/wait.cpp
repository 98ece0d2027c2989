/*
 * Lets a request publish a command and block until the device's answer word arrives or the time
 * runs out. Wait numbers and arms the state before publishing; result handlers call Offer, which
 * hands the word over only while that wait is armed and, with a sequence number, only for the
 * current one. The three global states serve gun, card and import commands.
 */
#include "app/view/wait.h"

#include <algorithm>
#include <chrono>

namespace veltora::view {

CommandState gunControlCommandState;
CommandState cardCommandState;
CommandState importCommand;

std::string CommandState::Wait(int timeoutMs, const Publish& publish) {
  std::lock_guard<std::mutex> serving(serve_);
  std::uint64_t seq;
  {
    std::lock_guard<std::mutex> g(mu_);
    // Each wait gets a new number, so a late answer to an earlier wait fails Offer(seq, word).
    seq = ++seq_;
    armed_ = true;
    state_ = kWaitResult;
  }
  if (publish) publish(seq);
  // The polling rule: t/20 rounds of 20 ms, at least one.
  const int rounds = std::max(timeoutMs, 20) / 20;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(rounds * 20);
  std::unique_lock<std::mutex> lk(mu_);
  bool got = answered_.wait_until(lk, deadline, [this] { return state_ != kWaitResult; });
  // Disarmed under the lock, so answers arriving after this point are refused.
  armed_ = false;
  if (!got) state_ = kTimeout;
  return state_;
}

bool CommandState::Take(std::string_view word) {
  // Called with mu_ held; the word "waitResult" is refused, since it would leave the waiter
  // pending.
  if (!armed_ || state_ != kWaitResult || word == kWaitResult) return false;
  state_ = word;
  answered_.notify_all();
  return true;
}

bool CommandState::Offer(std::string_view word) {
  std::lock_guard<std::mutex> g(mu_);
  return Take(word);
}

bool CommandState::Offer(std::uint64_t seq, std::string_view word) {
  std::lock_guard<std::mutex> g(mu_);
  return seq == seq_ && Take(word);
}

std::string CommandState::Get() const {
  std::lock_guard<std::mutex> g(mu_);
  return state_;
}

void CommandState::Set(std::string word) {
  std::lock_guard<std::mutex> g(mu_);
  // Ignored while a wait is armed, so it cannot overwrite a pending state.
  if (!armed_) state_ = std::move(word);
}

std::string waitControlResult(int timeoutMs, const CommandState::Publish& publish) {
  return gunControlCommandState.Wait(timeoutMs, publish);
}

std::string waitCardControlResult(int timeoutMs, const CommandState::Publish& publish) {
  return cardCommandState.Wait(timeoutMs, publish);
}

std::string waitImportControlResult(int timeoutMs, const CommandState::Publish& publish) {
  return importCommand.Wait(timeoutMs, publish);
}

}  // namespace veltora::view
