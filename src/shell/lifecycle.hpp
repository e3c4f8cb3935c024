#pragma once
// Application events and start-up state of the shell itself.
#include <string_view>

namespace bv::shell {

// Raised (synchronously) right before the process ends without the exit
// events, e.g. when an update is installed and the new version starts:
// facilities release what they hold for this process alone.
inline constexpr std::string_view kPreExitCleanupEvent = "shell://pre-exit-cleanup";

// Raised once the event loop has ended, before the exit event: what the loop
// would have handled goes elsewhere from now on (later starts try the next
// instance).
inline constexpr std::string_view kLoopEndedEvent = "shell://loop-ended";

// Whether this process is a version started by an update that is not
// committed yet. Whoever takes the update's hand-over at start-up sets it,
// before any facility is set up, and clears it at the commit; until then the
// previous version serves the single-instance socket, which it passes on
// (take_over_single_instance).
void set_started_by_update(bool started);
[[nodiscard]] bool started_by_update();

}  // namespace bv::shell
