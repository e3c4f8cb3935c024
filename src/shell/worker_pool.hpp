#pragma once
// The shell's asynchronous runtime: a worker pool whose tasks may block for a
// long time (a save dialog waits for the user), so it grows instead of
// queueing behind busy workers. Internal to the shell.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace bv::shell {

class WorkerPool {
 public:
  // `core_threads` stay for the pool's life; threads added beyond them end
  // after `idle_limit` without work.
  explicit WorkerPool(std::size_t core_threads = 2,
                      std::chrono::milliseconds idle_limit = std::chrono::seconds(30));
  // Stops idle workers; running tasks finish on their own threads, queued
  // tasks that no worker took are dropped.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Never blocks. An exception escaping `task` is reported on standard error.
  void spawn(std::function<void()> task);

  // For tests and diagnostics.
  [[nodiscard]] std::size_t thread_count() const;

  struct Shared;  // outlives the pool while detached workers run

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace bv::shell
