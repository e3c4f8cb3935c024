#pragma once
// The background update task: one pass of check, download, verify, install.
#include "shell/app.hpp"

namespace bv::updates {

void background_update_check(shell::AppHandle app);

}  // namespace bv::updates
