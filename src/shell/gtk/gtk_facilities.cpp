// Facilities: the per-user folders, the opener and save dialogs.
#include <filesystem>
#include <thread>

#include "shell/gtk/callback_guard.hpp"
#include "shell/gtk/gtk_platform.hpp"

namespace bv::shell::gtk {
namespace {

// A null base gives a path of the identifier alone; the folder methods below refuse a null or
// empty base first, so their results are never relative.
std::filesystem::path joined(const char* base, std::string_view identifier) {
  return std::filesystem::path(base ? base : "") / std::string(identifier);
}

}  // namespace

// --- folders ------------------------------------------------------------------

Result<std::filesystem::path> GtkPlatform::app_roaming_data_dir(std::string_view identifier) {
  const char* base = g_get_user_config_dir();
  // GLib reports its configuration folder (XDG_CONFIG_HOME or its default); an empty answer is
  // refused instead of yielding a path relative to the working directory.
  if (!base || !*base) return std::unexpected(std::string("no configuration folder"));
  return joined(base, identifier);
}

Result<std::filesystem::path> GtkPlatform::app_local_data_dir(std::string_view identifier) {
  const char* base = g_get_user_data_dir();
  if (!base || !*base) return std::unexpected(std::string("no data folder"));
  return joined(base, identifier);
}

// --- opener -------------------------------------------------------------------------

Status GtkPlatform::open_with_system_handler(std::string_view url) {
  GError* error = nullptr;
  const std::string text(url);
  // The handler gets the user's environment, not what this program set for itself.
  auto launch = adopt(g_app_launch_context_new());
  for (const auto& name : own_variables_) g_app_launch_context_unsetenv(launch.get(), name.c_str());
  // On failure GLib may leave `error` unset, so the message falls back to "no handler"; the error
  // is freed before returning either way.
  if (!g_app_info_launch_default_for_uri(text.c_str(), launch.get(), &error)) {
    std::string message = error && error->message ? error->message : "no handler";
    if (error) g_error_free(error);
    return std::unexpected(message);
  }
  return {};
}

// --- save dialog ------------------------------------------------------------------

namespace {

// Allocated per dialog and owned by the response handler, which deletes it once the dialog
// answers.
struct SaveDialogState {
  std::function<void(std::optional<std::filesystem::path>)> done;
};

void on_save_response(GtkDialog* dialog, gint response, gpointer data) {
  // Disconnecting before the state is taken over means no later response can reach a state already
  // freed.
  g_signal_handlers_disconnect_by_data(dialog, data);
  std::unique_ptr<SaveDialogState> state(static_cast<SaveDialogState*>(data));
  std::optional<std::filesystem::path> chosen;
  guard("save dialog", [&] {
    // Every other response, cancel or a closed window, completes with no path.
    if (response == GTK_RESPONSE_ACCEPT) {
      if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
        chosen = std::filesystem::path(name);
        g_free(name);
      }
    }
  });
  // The dialog is gone before the completion starts.
  gtk_widget_destroy(GTK_WIDGET(dialog));
  // The completion runs off the event loop, on a thread of its own.
  guard("save dialog completion", [&] {
    // The detached thread outlives this handler, so `done` must do any GTK work by posting back to
    // the event loop rather than calling GTK directly.
    std::thread([done = std::move(state->done), chosen = std::move(chosen)]() mutable {
      try {
        done(std::move(chosen));
      } catch (...) {
        // An exception here would otherwise end the process through std::terminate.
        report_callback_failure("save dialog completion");
      }
    }).detach();
  });
}

}  // namespace

void GtkPlatform::show_save_dialog(std::string file_name,
                                   std::function<void(std::optional<std::filesystem::path>)> done) {
  GtkWidget* dialog = gtk_file_chooser_dialog_new(nullptr, nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, "_Cancel",
                                                  GTK_RESPONSE_CANCEL, "_Save", GTK_RESPONSE_ACCEPT, nullptr);
  // Not modal, so the application's other windows stay usable while it is open.
  gtk_window_set_modal(GTK_WINDOW(dialog), FALSE);
  gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), file_name.c_str());
  // Choosing a file that exists asks before it is replaced, as in every save dialog.
  gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(dialog), TRUE);
  // "response" also comes for a closed dialog (GTK_RESPONSE_DELETE_EVENT).
  g_signal_connect(dialog, "response", G_CALLBACK(on_save_response), new SaveDialogState{std::move(done)});
  gtk_widget_show(dialog);
  gtk_window_present(GTK_WINDOW(dialog));
}

}  // namespace bv::shell::gtk
