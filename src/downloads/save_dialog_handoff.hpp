#pragma once
// Asking the user for a destination from a command task: the save dialog is
// opened on the event loop and its answer comes back through a single-value
// channel.
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "shell/app.hpp"
#include "shell/channel.hpp"

namespace bv::downloads {

using SaveDialogResult = std::optional<std::filesystem::path>;

namespace save_outcome {
struct Chosen {
  std::filesystem::path path;
};
struct Cancelled {};
// The dialog's answer never came ("Save dialog channel closed: channel closed").
struct Closed {
  std::string error;
};
}  // namespace save_outcome

using SaveDialogOutcome = std::variant<save_outcome::Chosen, save_outcome::Cancelled, save_outcome::Closed>;

// The completion the commands give the dialog: sends the result on; a
// result nobody waits for any more is dropped.
void send_save_dialog_result(shell::OneshotSender<SaveDialogResult>& sender, SaveDialogResult result) noexcept;

// Opens a save dialog preset with `file_name` (already sanitised) and waits
// for the user's answer. Call from a worker thread, never the event loop.
[[nodiscard]] SaveDialogOutcome ask_save_destination(const shell::AppHandle& app, std::string file_name);

}  // namespace bv::downloads
