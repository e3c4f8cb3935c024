/*
 * Window, Webview and AppHandle are cheap handles that hold only the shared AppCore and, for the
 * first two, a label. Each platform operation is wrapped in a lambda that copies the label and
 * arguments and runs on the event loop through the core, so a handle can be used from any thread
 * and need not outlive the call. find_window and find_webview ask the platform whether the label
 * exists before making a handle, while the build methods trust the builder's label once creation
 * succeeds. AppBuilder collects state, facilities and handlers in a Pending record that build
 * consumes once, and App runs the loop through the core.
 */
#include "shell/app.hpp"

#include <cstdlib>
#include <cxxabi.h>
#include <tuple>

#include "base/diagnostics.hpp"
#include "shell/text.hpp"
#include "shell/app_core.hpp"

namespace bv::shell {

namespace {

// A readable type name for messages ("bv::app::WindowStateStore").
std::string type_name(const char* mangled) {
  int status = 0;
  // __cxa_demangle allocates its result with malloc, which is why it is freed below, and it sets
  // status to 0 only on success; on any failure the mangled text is returned unchanged.
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = (status == 0 && demangled != nullptr) ? demangled : mangled;
  std::free(demangled);
  return name;
}

// Runs a platform call on the event loop; `fn` takes the platform.
template <class F>
auto on_platform(const std::shared_ptr<AppCore>& core, F fn) {
  // fn is moved into the lambda and called with the core's platform; the core is captured by
  // shared pointer, so the queued call keeps it alive.
  return core->on_loop_result([core, fn = std::move(fn)]() mutable { return fn(core->platform()); });
}

}  // namespace

// --- Window -----------------------------------------------------------------------------

Window::Window(std::shared_ptr<AppCore> core, std::string label) : core_(std::move(core)), label_(std::move(label)) {}

AppHandle Window::app() const { return AppHandle(core_); }

// Generates a no-argument method that forwards this window's label to the matching platform call;
// for example, BV_WINDOW_CALL(show, show_window) defines Window::show(), which calls
// show_window(label).
#define BV_WINDOW_CALL(method, platform_call)                                              \
  Status Window::method() const {                                                          \
    return on_platform(core_, [l = label_](Platform& p) { return p.platform_call(l); }); \
  }
BV_WINDOW_CALL(show, show_window)
BV_WINDOW_CALL(hide, hide_window)
BV_WINDOW_CALL(focus, focus_window)
BV_WINDOW_CALL(close, close_window)
BV_WINDOW_CALL(maximize, maximize_window)
BV_WINDOW_CALL(unmaximize, unmaximize_window)
BV_WINDOW_CALL(minimize, minimize_window)
BV_WINDOW_CALL(unminimize, unminimize_window)
BV_WINDOW_CALL(start_dragging, start_dragging)
#undef BV_WINDOW_CALL

Result<bool> Window::is_maximized() const {
  // Like the other queries, this copies the label into the lambda, so the call does not depend on
  // this Window object.
  return on_platform(core_, [l = label_](Platform& p) { return p.is_window_maximized(l); });
}
Result<bool> Window::is_minimized() const {
  return on_platform(core_, [l = label_](Platform& p) { return p.is_window_minimized(l); });
}
Result<bool> Window::is_visible() const {
  return on_platform(core_, [l = label_](Platform& p) { return p.is_window_visible(l); });
}
Result<PhysicalSize> Window::inner_size() const {
  return on_platform(core_, [l = label_](Platform& p) { return p.window_inner_size(l); });
}
Result<PhysicalPosition> Window::outer_position() const {
  return on_platform(core_, [l = label_](Platform& p) { return p.window_outer_position(l); });
}
Result<double> Window::scale_factor() const {
  return on_platform(core_, [l = label_](Platform& p) { return p.window_scale_factor(l); });
}
Result<std::vector<Monitor>> Window::available_monitors() const {
  return on_platform(core_, [l = label_](Platform& p) { return p.available_monitors(l); });
}
Status Window::set_size(PhysicalSize size) const {
  return on_platform(core_, [l = label_, size](Platform& p) { return p.set_window_size(l, size); });
}
Status Window::set_position(PhysicalPosition position) const {
  return on_platform(core_, [l = label_, position](Platform& p) { return p.set_window_position(l, position); });
}
Status Window::set_title(std::string_view title) const {
  // The title is copied into a std::string because the viewed text may be gone by the time the
  // call runs on the loop.
  return on_platform(core_, [l = label_, t = std::string(title)](Platform& p) { return p.set_window_title(l, t); });
}

// The handler is stored in the core under the label rather than in the platform, and the core
// drops it when that window's Destroyed event arrives.
void Window::on_window_event(WindowEventHandler handler) const { core_->set_window_handler(label_, std::move(handler)); }

Result<Webview> Window::add_child_webview(WebviewBuilder builder, LogicalPosition position, LogicalSize size) const {
  // The label is copied first because the builder is then moved into describe.
  std::string webview_label = builder.label;
  auto status = on_platform(core_, [l = label_, d = core_->describe(std::move(builder)), position,
                                    size](Platform& p) mutable { return p.add_child_webview(l, std::move(d), position, size); });
  // A failed platform call passes its error on, and no Webview handle is made.
  if (!status) return std::unexpected(std::move(status.error()));
  return Webview(core_, std::move(webview_label));
}

// --- Webview ----------------------------------------------------------------------------

Webview::Webview(std::shared_ptr<AppCore> core, std::string label) : core_(std::move(core)), label_(std::move(label)) {}

AppHandle Webview::app() const { return AppHandle(core_); }

std::optional<Window> Webview::window() const {
  // on_loop is given an empty optional as its second argument; an empty answer gives nullopt, and
  // otherwise the returned label becomes a Window handle.
  auto holder = core_->on_loop(
      [core = core_, l = label_] { return core->platform().webview_window(l); }, std::optional<std::string>());
  if (!holder) return std::nullopt;
  return Window(core_, std::move(*holder));
}

Status Webview::evaluate_script(std::string_view script) const {
  return on_platform(core_, [l = label_, s = std::string(script)](Platform& p) { return p.evaluate_script(l, s); });
}

Status Webview::navigate(const url::Url& url) const {
  // The URL crosses to the loop as its href text.
  return on_platform(core_, [l = label_, u = url.href()](Platform& p) { return p.navigate_webview(l, u); });
}

Status Webview::set_bounds(LogicalPosition position, LogicalSize size) const {
  return on_platform(core_,
                     [l = label_, position, size](Platform& p) { return p.set_webview_bounds(l, position, size); });
}

Result<std::string> Webview::url() const {
  return on_platform(core_, [l = label_](Platform& p) { return p.webview_url(l); });
}

void Webview::ask_to_leave(std::function<void(bool)> done) const {
  // This uses run_or_post and does not wait, because the page's decision reaches done later
  // through the platform.
  core_->run_or_post([core = core_, l = label_, done = std::move(done)]() mutable {
    core->platform().ask_to_leave_page(l, std::move(done));
  });
}

// --- AppHandle --------------------------------------------------------------------------

AppHandle::AppHandle(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}

std::optional<Window> AppHandle::find_window(std::string_view label) const {
  // The existence check runs on the loop with false as on_loop's second argument. The returned
  // handle names a window that existed at the time of the check, though it may close afterwards.
  const bool exists =
      core_->on_loop([core = core_, l = std::string(label)] { return core->platform().has_window(l); }, false);
  if (!exists) return std::nullopt;
  return Window(core_, std::string(label));
}

std::optional<Webview> AppHandle::find_webview(std::string_view label) const {
  const bool exists =
      core_->on_loop([core = core_, l = std::string(label)] { return core->platform().has_webview(l); }, false);
  if (!exists) return std::nullopt;
  return Webview(core_, std::string(label));
}

Result<Window> AppHandle::build_window(const WindowBuilder& builder) const {
  // The builder is copied into the lambda because it arrives by const reference, and the Window
  // takes its label from the caller's builder.
  auto status = on_platform(core_, [b = builder](Platform& p) { return p.create_window(b); });
  if (!status) return std::unexpected(std::move(status.error()));
  return Window(core_, builder.label);
}

Result<Window> AppHandle::build_webview_window(WebviewWindowBuilder builder) const {
  // The label is saved before the builder is moved into describe.
  std::string label = builder.window.label;
  auto status = on_platform(core_, [d = core_->describe(std::move(builder))](Platform& p) mutable {
    return p.create_webview_window(std::move(d));
  });
  if (!status) return std::unexpected(std::move(status.error()));
  return Window(core_, std::move(label));
}

void* AppHandle::state_ptr(std::type_index type) const { return core_->state_ptr(type); }

// This backs state<T>(). Where try_state returns null, a missing type here prints the demangled
// name and aborts the process.
void* AppHandle::require_state_ptr(std::type_index type, const char* name) const {
  void* p = core_->state_ptr(type);
  if (p == nullptr) {
    base::print_stderr_line(cat("state not managed for type ", type_name(name)));
    std::abort();
  }
  return p;
}

Status AppHandle::manage_any(std::type_index type, std::shared_ptr<void> value, const char* name) const {
  // The temporary's c_str() stays valid for the whole call to manage, which uses the name only for
  // its error text.
  return core_->manage(type, std::move(value), type_name(name).c_str());
}

void AppHandle::run_on_main_thread(std::function<void()> work) const {
  // Once the loop has ended, the work is discarded with its captures and never runs; before that
  // it is posted even when already on the loop thread.
  if (core_->loop_ended()) return;
  core_->platform().post(std::move(work));
}

bool AppHandle::on_main_thread() const { return core_->platform().on_loop_thread(); }

void AppHandle::spawn_async_task(std::function<void()> task) const { core_->spawn(std::move(task)); }

void AppHandle::exit(int code) const { core_->request_exit(code); }

std::uint64_t AppHandle::listen(std::string event, EventListener listener) const {
  return core_->listen(std::move(event), std::move(listener));
}

void AppHandle::unlisten(std::uint64_t id) const { core_->unlisten(id); }

void AppHandle::emit(std::string_view event, std::string_view payload) const { core_->emit(event, payload); }

const manifest::ApplicationContext& AppHandle::context() const { return core_->context(); }

// The folders do not need the event loop: they answer from any thread, also
// during the exit event, after the loop has ended (the exit save needs them).
Result<std::filesystem::path> AppHandle::app_roaming_data_dir() const {
  return core_->platform().app_roaming_data_dir(context().identifier());
}

Result<std::filesystem::path> AppHandle::app_local_data_dir() const {
  return core_->platform().app_local_data_dir(context().identifier());
}

Status AppHandle::add_plugin(std::unique_ptr<Plugin> plugin) const { return core_->add_plugin(std::move(plugin)); }

void AppHandle::show_save_dialog(std::string file_name,
                                 std::function<void(std::optional<std::filesystem::path>)> done) const {
  // Posted work must be copyable; the completion stays one-shot through the platform.
  core_->run_or_post([core = core_, name = std::move(file_name), done = std::move(done)]() mutable {
    core->platform().show_save_dialog(std::move(name), std::move(done));
  });
}

void AppHandle::print_stdout_line(std::string_view line) const { base::print_stdout_line(line); }

void AppHandle::print_stderr_line(std::string_view line) const { base::print_stderr_line(line); }

// --- AppBuilder -------------------------------------------------------------------------

struct AppBuilder::Pending {
  // Each entry holds the type, the value and the demangled name, in registration order; build
  // keeps the name for the error text of AppCore::manage.
  std::vector<std::tuple<std::type_index, std::shared_ptr<void>, std::string>> states;
  // Only the first error is kept, and build returns it before creating anything.
  std::optional<std::string> error;
  std::vector<std::unique_ptr<Plugin>> plugins;
  CommandHandler command_handler;
  SetupHook setup_hook;
};

// Moving out or building leaves pending_ null. Each setter recreates an empty Pending, so build
// alone reports the builder as already used.
AppBuilder::AppBuilder() : pending_(std::make_unique<Pending>()) {}
AppBuilder::~AppBuilder() = default;
AppBuilder::AppBuilder(AppBuilder&&) noexcept = default;
AppBuilder& AppBuilder::operator=(AppBuilder&&) noexcept = default;

AppBuilder& AppBuilder::manage_any(std::type_index type, std::shared_ptr<void> value, const char* name) {
  if (!pending_) pending_ = std::make_unique<Pending>();
  // A duplicate type records an error, keeps the first value and drops the new one; for example,
  // manage(int(1)).manage(int(2)) keeps 1 and makes build fail.
  for (const auto& [existing, v, n] : pending_->states) {
    if (existing == type) {
      if (!pending_->error) pending_->error = cat("state already managed for type ", type_name(name));
      return *this;
    }
  }
  pending_->states.emplace_back(type, std::move(value), type_name(name));
  return *this;
}

AppBuilder& AppBuilder::plugin(std::unique_ptr<Plugin> plugin) {
  if (!pending_) pending_ = std::make_unique<Pending>();
  pending_->plugins.push_back(std::move(plugin));
  return *this;
}

AppBuilder& AppBuilder::invoke_handler(CommandHandler handler) {
  if (!pending_) pending_ = std::make_unique<Pending>();
  // A later invoke_handler, or a later setup call, replaces the earlier one.
  pending_->command_handler = std::move(handler);
  return *this;
}

AppBuilder& AppBuilder::setup(SetupHook hook) {
  if (!pending_) pending_ = std::make_unique<Pending>();
  pending_->setup_hook = std::move(hook);
  return *this;
}

Result<App> AppBuilder::build(manifest::ApplicationContext context, std::unique_ptr<Platform> platform) {
  if (!pending_) return std::unexpected(std::string("the application builder was already used"));
  if (!platform) return std::unexpected(std::string("no platform backend"));
  // Pending is moved out before the error check, so the builder counts as used even when this
  // build fails.
  std::unique_ptr<Pending> pending = std::move(pending_);
  if (pending->error) return std::unexpected(*pending->error);

  auto core = std::make_shared<AppCore>(std::move(context), std::move(platform));
  // States are registered before any facility starts, so a facility's initialize can already look
  // them up through its handle.
  for (auto& [type, value, name] : pending->states) {
    if (auto status = core->manage(type, std::move(value), name.c_str()); !status) {
      return std::unexpected(std::move(status.error()));
    }
  }
  core->set_command_handler(std::move(pending->command_handler));
  core->set_setup_hook(std::move(pending->setup_hook));
  // Facilities start in the order they were added, before the backend opens
  // the display or starts the engine: a later start hands its command line
  // to the running instance and ends inside the single-instance facility,
  // which must work without a display and should cost little.
  for (auto& plugin : pending->plugins) {
    if (auto status = core->add_plugin(std::move(plugin)); !status) {
      // When a facility fails, release_all empties what the core already holds. Later facilities
      // are never initialised and the platform is never started.
      core->release_all();
      return std::unexpected(std::move(status.error()));
    }
  }
  // init receives the core only after every facility has succeeded, and a failure here also
  // empties the core.
  if (auto status = core->platform().init(*core); !status) {
    core->release_all();
    return std::unexpected(std::move(status.error()));
  }
  return App(std::move(core));
}

// --- App --------------------------------------------------------------------------------

App::App(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}

AppHandle App::handle() const { return AppHandle(core_); }

int App::run(RunEventHandler on_event) { return core_->run(std::move(on_event)); }

}  // namespace bv::shell
