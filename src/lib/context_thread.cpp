/*
 * Runs a function on a new POSIX thread with a chosen stack size and joins it. The caller's
 * heap-held ThreadCall carries the body in and a finished flag out; the flag is read only after
 * the join, so it reflects the thread's last write.
 */
#include "lib/context_thread.hpp"

#include <pthread.h>

#include <cstring>
#include <memory>

namespace bv::lib {
namespace {

struct ThreadCall {
  std::function<void()> body;
  bool finished = false;
};

void* thread_main(void* arg) {
  auto* call = static_cast<ThreadCall*>(arg);
  try {
    call->body();
    // The flag is set only after the body returns, so any exception leaves it false.
    call->finished = true;
  } catch (...) {
    call->finished = false;
  }
  return nullptr;
}

}  // namespace

std::expected<ThreadOutcome, std::string> run_on_thread_with_stack(std::size_t stack_size,
                                                                   std::function<void()> body) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return std::unexpected(std::string(std::strerror(rc)));
  if (int rc = pthread_attr_setstacksize(&attr, stack_size); rc != 0) {
    pthread_attr_destroy(&attr);
    return std::unexpected(std::string(std::strerror(rc)));
  }
  // The unique_ptr keeps the call alive across the join and frees it on every return path,
  // including a failed pthread_create.
  auto call = std::make_unique<ThreadCall>();
  call->body = std::move(body);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, thread_main, call.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return std::unexpected(std::string(std::strerror(rc)));
  // The thread's name is set best-effort; its result is not checked.
  pthread_setname_np(thread, "bv-context");
  pthread_join(thread, nullptr);
  // Either outcome here means the thread was created and joined; only creation failures come back
  // as an error.
  return call->finished ? ThreadOutcome::Finished : ThreadOutcome::EndedAbnormally;
}

}  // namespace bv::lib
