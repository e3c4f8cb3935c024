#include <variant>

#include "app/window_state_store.hpp"
#include "lib/run.hpp"
#include "updates/updater.hpp"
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
  // An update question still open counts as staying: the new version is
  // recorded for the next start before the program ends.
  if (std::holds_alternative<shell::run_event::Exit>(event)) updates::finish_update_before_exit();
}

}  // namespace bv::lib
