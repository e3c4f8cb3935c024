// Process-wide set-up, local pages, folders, the opener and save dialogs.
#include <filesystem>
#include <thread>

#include "base/build_config.hpp"
#include "base/diagnostics.hpp"
#include "shell/text.hpp"
#include "manifest/config.hpp"
#include "manifest/context.hpp"
#include "manifest/page_assets.hpp"
#include "shell/bridge_api.hpp"
#include "shell/gtk/callback_guard.hpp"
#include "shell/gtk/embedded_scripts.hpp"
#include "shell/gtk/gtk_platform.hpp"
#include "shell/gtk/software_gl.hpp"
#include "url/url.hpp"

namespace bv::shell::gtk {
namespace {

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

void finish_not_found(WebKitURISchemeRequest* request) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such local page");
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

// Serves the built-in pages on our local scheme, from the compressed table.
void serve_local_page(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<GtkPlatform*>(data);
  bool answered = false;
  guard("local page", [&] {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    auto parsed = url::parse(uri ? uri : "");
    const auto& assets = self->host().context().page_assets;
    if (!parsed || parsed->host() != std::optional<std::string>(std::string(config::local_host)) || !assets) return;
    auto page = manifest::resolve_local_page(*assets, url::percent_decode(parsed->pathname()));
    if (!page) return;
    GBytes* bytes = g_bytes_new(page->bytes.data(), page->bytes.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(page->bytes.size()));
    webkit_uri_scheme_response_set_content_type(response, page->mime_type.c_str());
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_request_finish_with_response(request, response);
    answered = true;
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  });
  if (!answered) finish_not_found(request);
}

void on_download_started_cb(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  guard("download-started", [&] { static_cast<GtkPlatform*>(data)->on_download_started(download); });
}

std::filesystem::path joined(const char* base, std::string_view identifier) {
  return std::filesystem::path(base ? base : "") / std::string(identifier);
}

}  // namespace

Status GtkPlatform::init(PlatformHost& host) {
  host_ = &host;
  loop_thread_ = std::this_thread::get_id();
  const std::string identifier(host.context().identifier());
  // The desktop knows the program by its product name: the windows' class
  // (X11 WM_CLASS, Wayland app id) is the launcher entry's StartupWMClass and
  // name, and untitled windows such as the save dialog show it.
  const auto& configuration = host.context().configuration;
  const std::string name =
      configuration && configuration->product_name ? *configuration->product_name : identifier;
  g_set_prgname(name.c_str());
  g_set_application_name(name.c_str());
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(std::string("cannot open the display"));
  // GTK derives a capitalised class from the name while it starts; both
  // parts of the class are the name itself.
  gdk_set_program_class(name.c_str());

  auto local = app_local_data_dir(identifier);
  if (!local) return std::unexpected(local.error());
  const std::filesystem::path data_dir = *local / "webview";
  const std::filesystem::path cache_dir = *local / "webview-cache";
  for (const auto& dir : {data_dir, cache_dir}) {
    if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) {
      return std::unexpected(cat("cannot create ", dir.string()));
    }
  }
  auto data_manager = adopt(webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                                            "base-cache-directory", cache_dir.c_str(), nullptr));
  web_context_ = adopt(webkit_web_context_new_with_website_data_manager(data_manager.get()));
  webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(data_manager.get()),
                                               (data_dir / "cookies.sqlite").c_str(),
                                               WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  register_local_scheme();
  start_navigation_gate();
  g_signal_connect(web_context_.get(), "download-started", G_CALLBACK(on_download_started_cb), this);

  page_script_ = std::string(kShellPageScript);
  page_script_ = replace_all(page_script_, "@BV_GLOBAL@", kPageBridgeGlobal);
  page_script_ = replace_all(page_script_, "@BV_DRAG_ATTRIBUTE@", kDragRegionAttribute);
  page_script_ = replace_all(page_script_, "@BV_START_DRAGGING@", kStartDraggingCommand);
  page_script_ = replace_all(page_script_, "@BV_TOGGLE_MAXIMIZE@", kToggleMaximizeCommand);
  relay_script_ = replace_all(std::string(kBridgeRelayScript), "@BV_HANDLER@", kBridgeHandlerName);
  relay_script_ = replace_all(relay_script_, "@BV_PAGE_ID@", kBridgePageIdGlobal);
  return {};
}

// Without the web-process extension a top-level request would be sent
// before the navigation handler is asked (a refused form post performed), so
// then no page from outside is shown at all (see on_decide_policy).
void GtkPlatform::start_navigation_gate() {
  auto folder = find_web_extension_folder();
  if (!folder) {
    base::print_stderr_line("[desktop][window] navigation extension not found; web pages are not shown");
    return;
  }
  auto socket_name = navigation_gate_.start(
      [this](NavigationQuestion question, NavigationGate::Answer answer) {
        answer_navigation_question(std::move(question), std::move(answer));
      });
  if (!socket_name) {
    base::print_stderr_line("[desktop][window] navigation socket unavailable; web pages are not shown");
    return;
  }
  web_extension_folder_ = *folder;
  navigation_gated_ = true;
  webkit_web_context_set_web_extensions_directory(web_context_.get(), folder->c_str());
  webkit_web_context_set_web_extensions_initialization_user_data(web_context_.get(),
                                                                 g_variant_new_string(socket_name->c_str()));
  g_signal_connect(web_context_.get(), "initialize-web-extensions",
                   G_CALLBACK(+[](WebKitWebContext*, gpointer data) {
                     guard("initialize-web-extensions",
                           [&] { static_cast<GtkPlatform*>(data)->on_web_process_starting(); });
                   }),
                   this);
}

void GtkPlatform::on_web_process_starting() {
  // Each web process loads the extension as it starts; one that cannot find
  // it would run unchecked, so from then on nothing from outside is shown.
  if (!navigation_gated_) return;
  std::error_code error;
  if (std::filesystem::is_regular_file(web_extension_folder_ / kWebExtensionFile, error)) return;
  navigation_gated_ = false;
  base::print_stderr_line("[desktop][window] navigation extension " + (web_extension_folder_ / kWebExtensionFile).string() +
                          " is gone; web pages are not shown");
}

void GtkPlatform::register_local_scheme() {
  const std::string scheme(config::local_scheme);
  webkit_web_context_register_uri_scheme(web_context_.get(), scheme.c_str(), serve_local_page, this, nullptr);
  // Secure, so that https pages may load and fetch local pages; not "local".
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(web_context_.get()),
                                                        scheme.c_str());
}

// --- folders ------------------------------------------------------------------

Result<std::filesystem::path> GtkPlatform::app_roaming_data_dir(std::string_view identifier) {
  const char* base = g_get_user_config_dir();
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
  if (!g_app_info_launch_default_for_uri(text.c_str(), launch.get(), &error)) {
    std::string message = error && error->message ? error->message : "no handler";
    if (error) g_error_free(error);
    return std::unexpected(message);
  }
  return {};
}

// --- save dialog ------------------------------------------------------------------

namespace {

struct SaveDialogState {
  std::function<void(std::optional<std::filesystem::path>)> done;
};

void on_save_response(GtkDialog* dialog, gint response, gpointer data) {
  g_signal_handlers_disconnect_by_data(dialog, data);
  std::unique_ptr<SaveDialogState> state(static_cast<SaveDialogState*>(data));
  std::optional<std::filesystem::path> chosen;
  guard("save dialog", [&] {
    if (response == GTK_RESPONSE_ACCEPT) {
      if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
        chosen = std::filesystem::path(name);
        g_free(name);
      }
    }
  });
  gtk_widget_destroy(GTK_WIDGET(dialog));
  // The completion runs off the event loop, on a thread of its own.
  guard("save dialog completion", [&] {
    std::thread([done = std::move(state->done), chosen = std::move(chosen)]() mutable {
      try {
        done(std::move(chosen));
      } catch (...) {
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
