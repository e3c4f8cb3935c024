#include "shell/worker_pool.hpp"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "base/diagnostics.hpp"

namespace bv::shell {

struct WorkerPool::Shared {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> tasks;
  std::size_t threads = 0;  // alive workers
  std::size_t idle = 0;     // workers waiting for a task
  std::size_t core = 2;
  std::chrono::milliseconds idle_limit{30000};
  bool stopping = false;
};

namespace {

void run_task(std::function<void()>& task) {
  try {
    task();
  } catch (const std::exception& e) {
    base::print_stderr_line(std::string("a task of the asynchronous runtime failed: ") + e.what());
  } catch (...) {
    base::print_stderr_line("a task of the asynchronous runtime failed with an unknown exception");
  }
}

void worker_loop(const std::shared_ptr<WorkerPool::Shared>& s);

// Starts one worker; the caller holds the mutex. False when the system refused a thread.
bool start_worker(const std::shared_ptr<WorkerPool::Shared>& s) {
  try {
    std::thread(worker_loop, s).detach();
    ++s->threads;
    return true;
  } catch (const std::system_error& e) {
    base::print_stderr_line(std::string("the asynchronous runtime could not start a worker: ") + e.what());
    return false;
  }
}

}  // namespace

namespace {
void worker_loop(const std::shared_ptr<WorkerPool::Shared>& s) {
  std::unique_lock lock(s->mutex);
  for (;;) {
    ++s->idle;
    const bool woke = s->wake.wait_for(lock, s->idle_limit, [&] { return s->stopping || !s->tasks.empty(); });
    --s->idle;
    if (s->stopping) break;
    if (!woke) {
      // No work for a while: threads beyond the core set end.
      if (s->threads > s->core) break;
      continue;
    }
    std::function<void()> task = std::move(s->tasks.front());
    s->tasks.pop_front();
    lock.unlock();
    run_task(task);
    task = nullptr;  // release captures outside the lock
    lock.lock();
  }
  --s->threads;
}
}  // namespace

WorkerPool::WorkerPool(std::size_t core_threads, std::chrono::milliseconds idle_limit)
    : shared_(std::make_shared<Shared>()) {
  shared_->core = core_threads == 0 ? 1 : core_threads;
  shared_->idle_limit = idle_limit;
  std::lock_guard lock(shared_->mutex);
  for (std::size_t i = 0; i < shared_->core; ++i) start_worker(shared_);
}

WorkerPool::~WorkerPool() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
    dropped.swap(shared_->tasks);
  }
  shared_->wake.notify_all();
  // `dropped` is destroyed here, outside the lock: a task's captures may
  // hold promises whose receivers must learn that the task never ran.
}

void WorkerPool::spawn(std::function<void()> task) {
  std::unique_lock lock(shared_->mutex);
  if (shared_->stopping) return;
  shared_->tasks.push_back(std::move(task));
  // Every waiting worker may already be promised a queued task: grow.
  if (shared_->tasks.size() > shared_->idle) start_worker(shared_);
  lock.unlock();
  shared_->wake.notify_one();
}

std::size_t WorkerPool::thread_count() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->threads;
}

}  // namespace bv::shell
