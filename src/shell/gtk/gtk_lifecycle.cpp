// The backend's lifecycle: construction, the process-wide set-up (web
// context, local page scheme, navigation gate, page scripts), the event loop,
// and the choice of this build's backend.
#include <glib-unix.h>

#include <csignal>
#include <filesystem>
#include <thread>

#include "base/build_config.hpp"
#include "base/diagnostics.hpp"
#include "manifest/config.hpp"
#include "manifest/context.hpp"
#include "manifest/page_assets.hpp"
#include "shell/bridge_api.hpp"
#include "shell/gtk/callback_guard.hpp"
#include "shell/gtk/embedded_scripts.hpp"
#include "shell/gtk/gtk_platform.hpp"
#include "shell/gtk/software_gl.hpp"
#include "shell/text.hpp"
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

}  // namespace

GtkPlatform::GtkPlatform(bool software_gl, std::vector<std::string> own_variables)
    : software_gl_(software_gl), own_variables_(std::move(own_variables)) {}
GtkPlatform::~GtkPlatform() = default;

// --- process-wide set-up ------------------------------------------------------------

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
  // The desktop's proxy resolver, which the HTTP client's requests use on
  // worker threads, is made here, on the event loop's thread, before any
  // worker runs. GIO (2.74) makes its default objects under one lock: a
  // worker making GNOME's resolver (whose settings open a file) while this
  // thread makes the default VFS waited for each other for ever. And GNOME's
  // resolver hears of changed settings in the main context that was the
  // thread's default when it was made: here, the event loop.
  (void)g_proxy_resolver_get_default();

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
  watch_end_signals();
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

// SIGTERM (logout, shutdown, systemd stopping the session) and SIGHUP (the
// terminal went away) would end the process where it stands, and with it
// the window state the user left. Handled in the event loop instead, they
// are an ordinary close: every window closes, and the last one's end asks
// the application to exit, which then ends with status 0.
void GtkPlatform::watch_end_signals() {
  for (const int signal_number : {SIGTERM, SIGHUP}) {
    g_unix_signal_add(
        signal_number,
        [](gpointer data) -> gboolean {
          guard("end signal", [&] { static_cast<GtkPlatform*>(data)->close_all_windows(); });
          return G_SOURCE_CONTINUE;
        },
        this);
  }
}

void GtkPlatform::register_local_scheme() {
  const std::string scheme(config::local_scheme);
  webkit_web_context_register_uri_scheme(web_context_.get(), scheme.c_str(), serve_local_page, this, nullptr);
  // Secure, so that https pages may load and fetch local pages; not "local".
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(web_context_.get()),
                                                        scheme.c_str());
}

// --- the event loop ----------------------------------------------------------------


bool GtkPlatform::on_loop_thread() const { return std::this_thread::get_id() == loop_thread_; }

std::optional<std::uint32_t> GtkPlatform::desktop_icon_size() const { return 32; }

void GtkPlatform::post(std::function<void()> work) {
  struct Posted {
    GtkPlatform* self;
    std::function<void()> work;
    guint id = 0;
  };
  std::lock_guard lock(posted_mutex_);
  if (loop_finished_) return;  // dropped unrun, with its captures
  auto* posted = new Posted{this, std::move(work)};
  posted->id = g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* p = static_cast<Posted*>(data);
        {
          std::lock_guard inner(p->self->posted_mutex_);
          p->self->posted_.erase(p->id);
        }
        guard("posted work", [&] { p->work(); });
        return G_SOURCE_REMOVE;
      },
      posted, [](gpointer data) { delete static_cast<Posted*>(data); });
  posted_.insert(posted->id);
}

void GtkPlatform::drain_posted() {
  std::set<guint> left;
  {
    std::lock_guard lock(posted_mutex_);
    loop_finished_ = true;
    left.swap(posted_);
  }
  for (guint id : left) g_source_remove(id);
}

int GtkPlatform::run(std::function<void()> on_ready) {
  loop_thread_ = std::this_thread::get_id();
  loop_ = g_main_loop_new(nullptr, FALSE);
  if (!quit_requested_.load()) {
    auto* ready = new std::function<void()>(std::move(on_ready));
    g_idle_add_full(
        G_PRIORITY_HIGH,
        [](gpointer data) -> gboolean {
          guard("ready", [&] { (*static_cast<std::function<void()>*>(data))(); });
          return G_SOURCE_REMOVE;
        },
        ready, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    g_main_loop_run(loop_);
  }
  drain_posted();
  return exit_code_.load();
}

void GtkPlatform::quit(int code) {
  exit_code_.store(code);
  quit_requested_.store(true);
  if (loop_) g_main_loop_quit(loop_);
}

// --- this build's backend ------------------------------------------------------------

std::unique_ptr<Platform> make_default_platform_impl() {
  // Decided here, before the program starts any thread: it can change the
  // environment, which is not safe beside threads that read it.
  const bool software_gl = only_software_gl();
  std::vector<std::string> own_variables;
  if (software_gl) own_variables = prefer_software_rendering(wayland_display_likely());
  return std::make_unique<GtkPlatform>(software_gl, std::move(own_variables));
}

}  // namespace bv::shell::gtk

namespace bv::shell {
std::unique_ptr<Platform> make_default_platform() { return gtk::make_default_platform_impl(); }
}  // namespace bv::shell
