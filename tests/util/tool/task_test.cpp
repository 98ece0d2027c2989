#include "util/tool/task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace veltora::tool {
namespace {

// A burst of tasks asked at once: each Join returns only after its body ended,
// though most are asked for before the starter has started any.
TEST(Tasks, JoinWaitsForTheStartThenTheEndOfItsTask) {
  std::atomic<int> ended{0};
  std::vector<Thread> tasks;
  for (int i = 0; i < 64; ++i)
    tasks.emplace_back([&ended] {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      ++ended;
    });
  for (Thread& t : tasks) {
    EXPECT_TRUE(t.Joinable());
    t.Join();
    EXPECT_FALSE(t.Joinable());
  }
  EXPECT_EQ(ended.load(), 64);
  Thread none;
  none.Join();  // nothing to wait for
}

// A task left unjoined, and one that nothing waits for, run on by themselves.
TEST(Tasks, UnjoinedAndSpawnedTasksRunOn) {
  auto dropped = std::make_shared<DoneSignal>(), spawned = std::make_shared<DoneSignal>();
  { Thread t([dropped] { dropped->Set(); }); }
  Spawn([spawned] { spawned->Set(); });
  EXPECT_TRUE(dropped->WaitFor(std::chrono::seconds(10)));
  EXPECT_TRUE(spawned->WaitFor(std::chrono::seconds(10)));
}

}  // namespace
}  // namespace veltora::tool
