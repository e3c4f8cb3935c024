/*
 * Holds the started-by-update flag in a process-wide atomic, readable and settable from any
 * thread.
 */
#include "shell/lifecycle.hpp"

#include <atomic>

namespace bv::shell {
namespace {

std::atomic<bool> g_started_by_update{false};

}  // namespace

void set_started_by_update(bool started) { g_started_by_update.store(started); }

bool started_by_update() { return g_started_by_update.load(); }

}  // namespace bv::shell
