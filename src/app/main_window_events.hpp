#pragma once
// The window-event handler of `main`: layout on size changes, the geometry
// record in memory, and saving at a close request.
#include "shell/app.hpp"
#include "shell/events.hpp"

namespace bv::app {

struct MainWindowEventContext {
  shell::AppHandle app;
  shell::Window window;
};

void handle_main_window_event(const MainWindowEventContext& ctx, const shell::WindowEvent& event);

}  // namespace bv::app
