/*
 * Runs one update pass and reports it on the application's output. It gets the updater, checks for
 * a newer release, then downloads and installs it, printing each chunk's length and the expected
 * total.
 */
#include "updates/update_task.hpp"

#include <string>

#include "updates/updater.hpp"

namespace bv::updates {

void background_update_check(shell::AppHandle app) {
  auto updater = get_updater(app);
  if (!updater) return;
  auto update = updater->check_for_update();
  // A missing updater, a failed check and no newer release all end the pass without output.
  if (!update || !*update) return;
  const UpdateRecord& record = **update;
  app.print_stdout_line("[updater] Update " + record.version + " available (current: " + record.current_version + ")");

  auto installed = updater->download_and_install_update(
      record,
      [&app](std::size_t chunk_length, std::optional<std::uint64_t> total) {
        const std::string total_text = total ? "Some(" + std::to_string(*total) + ")" : "None";
        app.print_stdout_line("[updater] Downloaded +" + std::to_string(chunk_length) + " bytes (total: " + total_text + ")");
      },
      [&app] { app.print_stdout_line("[updater] Update download finished, installing..."); });
  if (!installed) app.print_stderr_line("[updater] Update installation failed: " + installed.error());
}

}  // namespace bv::updates
