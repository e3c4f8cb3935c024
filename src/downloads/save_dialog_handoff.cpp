/*
 * Lets a worker thread ask for a save destination: ask_save_destination gives the event-loop
 * dialog a completion holding a one-shot sender, blocks on the receiver, and maps the answer to
 * Chosen, Cancelled or Closed.
 */
#include "downloads/save_dialog_handoff.hpp"

#include <exception>
#include <utility>

namespace bv::downloads {

void send_save_dialog_result(shell::OneshotSender<SaveDialogResult>& sender, SaveDialogResult result) noexcept {
  try {
    sender.send(std::move(result));
  } catch (const std::exception&) {
    // Already answered: the result has nowhere to go.
  }
}

SaveDialogOutcome ask_save_destination(const shell::AppHandle& app, std::string file_name) {
  auto [sender, receiver] = shell::oneshot_channel<SaveDialogResult>();
  app.show_save_dialog(std::move(file_name), [sender = std::move(sender)](SaveDialogResult result) mutable {
    send_save_dialog_result(sender, std::move(result));
  });
  // A receive error becomes Closed, carrying the channel's own text.
  auto received = receiver.recv();
  if (!received) return save_outcome::Closed{"Save dialog channel closed: " + received.error()};
  if (!*received) return save_outcome::Cancelled{};
  return save_outcome::Chosen{std::move(**received)};
}

}  // namespace bv::downloads
