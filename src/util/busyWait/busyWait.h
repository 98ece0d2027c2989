// A busy lock for short critical sections: no fairness, no reentry (a holder
// that calls Lock again waits forever).
#pragma once

#include <atomic>
#include <cstdint>

namespace veltora::busyWait {

class SpinLock {
 public:
  // Compare-and-swap 0 -> 1; sleeps 5 ms between failed attempts.
  void Lock() noexcept;
  void Unlock() noexcept;

  // BasicLockable, for std::lock_guard / std::unique_lock.
  void lock() noexcept { Lock(); }
  void unlock() noexcept { Unlock(); }

 private:
  std::atomic<std::int32_t> flag_{0};  // 0 free, 1 held
};

}  // namespace veltora::busyWait
