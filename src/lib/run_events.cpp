#include <variant>

#include "app/window_state_store.hpp"
#include "lib/run.hpp"
#include "updates/version_handover.hpp"

namespace bv::lib {

void on_run_event(shell::AppHandle app, const shell::RunEvent& event) {
  // Ready: the context is built and the main window exists; a version started
  // by an update now confirms its start.
  if (std::holds_alternative<shell::run_event::Ready>(event)) updates::confirm_update_start(app);
  // The exit is never prevented; the geometry is saved on the way out.
  if (std::holds_alternative<shell::run_event::ExitRequested>(event) ||
      std::holds_alternative<shell::run_event::Exit>(event)) {
    app::save_main_window_state(app);
  }
}

}  // namespace bv::lib
