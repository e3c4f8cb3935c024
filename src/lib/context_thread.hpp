#pragma once
// Runs a function on a thread of its own with a given stack size and waits
// for it (std::thread cannot set a stack size).
#include <cstddef>
#include <expected>
#include <functional>
#include <string>

namespace bv::lib {

enum class ThreadOutcome { Finished, EndedAbnormally };

// Starts `body` on a new thread with `stack_size` bytes of stack and joins
// it. A failure escaping from `body` ends the thread abnormally. The error
// is the system's text when the thread cannot be started.
[[nodiscard]] std::expected<ThreadOutcome, std::string> run_on_thread_with_stack(std::size_t stack_size,
                                                                                  std::function<void()> body);

}  // namespace bv::lib
