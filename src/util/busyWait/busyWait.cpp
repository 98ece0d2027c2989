/*
 * Takes the flag with an acquire compare-and-swap and frees it with a release store.
 */
#include "util/busyWait/busyWait.h"

#include <chrono>
#include <thread>

namespace veltora::busyWait {

void SpinLock::Lock() noexcept {
  std::int32_t expected = 0;
  while (!flag_.compare_exchange_weak(expected, 1, std::memory_order_acquire, std::memory_order_relaxed)) {
    // A failed exchange overwrote expected with the current value.
    expected = 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void SpinLock::Unlock() noexcept { flag_.store(0, std::memory_order_release); }

}  // namespace veltora::busyWait
