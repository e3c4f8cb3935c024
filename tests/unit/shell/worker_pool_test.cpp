// The asynchronous runtime grows when every worker blocks.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>

#include "shell/worker_pool.hpp"

namespace bv::shell {
namespace {

// Waits (without a time limit that a test would assert on) for a condition;
// the generous limit only keeps a broken pool from hanging the run.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  int started = 0;
  bool open = false;
};

TEST(WorkerPool, BlockingTasksBeyondTheCoreAllRun) {
  WorkerPool pool(2);
  constexpr int kTasks = 8;
  auto gate = std::make_shared<Gate>();
  int finished = 0;
  for (int i = 0; i < kTasks; ++i) {
    pool.spawn([gate, &finished] {
      std::unique_lock lock(gate->mutex);
      ++gate->started;
      gate->changed.notify_all();
      // Every task blocks until all of them run at the same time.
      gate->changed.wait(lock, [&] { return gate->open; });
      ++finished;
      gate->changed.notify_all();
    });
  }
  std::unique_lock lock(gate->mutex);
  ASSERT_TRUE(gate->changed.wait_for(lock, std::chrono::seconds(60), [&] { return gate->started == kTasks; }));
  gate->open = true;
  gate->changed.notify_all();
  ASSERT_TRUE(gate->changed.wait_for(lock, std::chrono::seconds(60), [&] { return finished == kTasks; }));
  EXPECT_GE(pool.thread_count(), static_cast<std::size_t>(kTasks));
}

TEST(WorkerPool, ExceptionInATaskDoesNotStopThePool) {
  WorkerPool pool(1);
  std::promise<void> ran;
  pool.spawn([] { throw std::runtime_error("boom"); });
  pool.spawn([&ran] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
}

}  // namespace
}  // namespace bv::shell
