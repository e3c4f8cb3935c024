#pragma once
// The setup step: runs once when the event loop is ready and builds `main`
// with its two webviews, restoring the saved geometry.
#include "shell/app.hpp"

namespace bv::app {

// Errors (the start then stops): adding the update facility, building `main`,
// adding `titlebar` or `content`, showing `main`.
shell::Status setup_app(shell::AppHandle app);

}  // namespace bv::app
