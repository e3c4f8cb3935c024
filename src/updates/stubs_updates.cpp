// Placeholder body until the update task lands.
#include "updates/update_task.hpp"

namespace bv::updates {
void background_update_check(shell::AppHandle) {}
}  // namespace bv::updates
