#pragma once
// Application events and start-up state of the shell itself.
#include <string_view>

namespace bv::shell {

// Raised (synchronously) right before the process ends without the exit
// events, e.g. when an update is installed and the new version starts:
// facilities release what the next instance needs (the single-instance socket).
inline constexpr std::string_view kPreExitCleanupEvent = "shell://pre-exit-cleanup";

// Raised in a version started by an update once the version it replaces has
// committed the update and given its facilities up: the new version takes
// them over (the single-instance socket). The payload holds the later starts
// the previous version held for this one (single-instance messages one after
// the other; empty when none).
inline constexpr std::string_view kUpdateCommittedEvent = "shell://update-committed";

// Whether this process is a version started by an update that is not
// committed yet. Whoever takes the update's hand-over at start-up sets it,
// before any facility is set up, and clears it at the commit; until then the
// facilities the previous version still holds (the single-instance socket)
// wait for kUpdateCommittedEvent.
void set_started_by_update(bool started);
[[nodiscard]] bool started_by_update();

}  // namespace bv::shell
