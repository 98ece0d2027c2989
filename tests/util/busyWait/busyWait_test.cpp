#include "util/busyWait/busyWait.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

namespace veltora::busyWait {
namespace {

// Plain (non-atomic) counter: a lost update or a data race (under TSan) shows
// that the lock let two holders in.
TEST(SpinLock, ExcludesConcurrentHolders) {
  SpinLock lock;
  long counter = 0;
  constexpr int threads = 4, rounds = 2000;
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&lock, &counter] {
      for (int i = 0; i < rounds; ++i) {
        std::lock_guard<SpinLock> hold(lock);
        ++counter;
      }
    });
  for (auto& th : pool) th.join();
  EXPECT_EQ(counter, long{threads} * rounds);
}

}  // namespace
}  // namespace veltora::busyWait
