/*
 * Holds the application's shared data behind separate mutexes: managed state, listeners,
 * facilities and handlers. It also routes what the backend reports, namely page invokes, window
 * events and run events. Callbacks are copied out under a lock and called outside it, and their
 * exceptions become rejections or standard-error lines, so a callback may call back into the core.
 * run installs the run-event handler and lets the platform loop run the setup hook and Ready;
 * afterwards it marks the loop ended, emits the loop-ended event and delivers Exit once.
 */
#include "shell/app_core.hpp"

#include "shell/lifecycle.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "base/diagnostics.hpp"
#include "manifest/command_authority.hpp"
#include "shell/bridge_api.hpp"
#include "shell/text.hpp"

namespace bv::shell {

namespace {

// Commands with this prefix never reach the program's handler and are answered as not found.
constexpr std::string_view kPluginPrefix = "plugin:";

std::string not_found_text(std::string_view command) { return cat("Command ", command, " not found"); }

std::string exception_text(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

void exit_process_now(int status) {
  // _Exit skips destructors and atexit handlers, so every output stream is flushed first to keep
  // the diagnostics already written.
  std::fflush(nullptr);
  std::_Exit(status);
}

AppCore::AppCore(manifest::ApplicationContext context, std::unique_ptr<Platform> platform)
    : context_(std::move(context)), platform_(std::move(platform)) {}

AppCore::~AppCore() = default;

void AppCore::run_or_post(std::function<void()> work) {
  if (loop_ended_.load()) return;  // dropped with its captures
  // On the loop thread the work runs at once; from any other thread it is posted, and the caller
  // does not wait.
  if (platform_->on_loop_thread()) {
    work();
  } else {
    platform_->post(std::move(work));
  }
}

// --- webviews for the backend --------------------------------------------------

WebviewDescription AppCore::describe(WebviewBuilder builder) {
  WebviewDescription description;
  description.label = std::move(builder.label);
  description.url = std::move(builder.url);
  description.init_scripts = std::move(builder.init_scripts);
  description.on_navigation = std::move(builder.on_navigation);
  description.may_load_in_place = std::move(builder.may_load_in_place);
  description.simple_page = builder.simple_page;
  // The handler's response may carry a Window, but the backend gets only the kind and, when a
  // window was created, that window's label.
  if (builder.on_new_window) {
    description.on_new_window = [handler = std::move(builder.on_new_window)](url::Url url,
                                                                             NewWindowFeatures features) {
      NewWindowResponse response = handler(std::move(url), std::move(features));
      NewWindowAnswer answer{response.kind, std::nullopt};
      if (response.window) answer.window_label = response.window->label();
      return answer;
    };
  }
  if (builder.on_download) {
    // Only a weak pointer is captured, so a stored description does not keep the core alive.
    description.on_download = [weak = weak_from_this(), handler = std::move(builder.on_download)](
                                  const std::string& webview_label, DownloadEvent& event) {
      // A download may outlive its view: the handle is made from the label
      // alone. One that outlives the application is cancelled.
      auto core = weak.lock();
      if (!core) return false;
      return handler(Webview(std::move(core), webview_label), event);
    };
  }
  return description;
}

WebviewWindowDescription AppCore::describe(WebviewWindowBuilder builder) {
  return WebviewWindowDescription{std::move(builder.window), describe(std::move(builder.webview)),
                                  std::move(builder.opener)};
}

// --- managed state ------------------------------------------------------------

void* AppCore::state_ptr(std::type_index type) const {
  std::lock_guard lock(state_mutex_);
  const auto it = states_.find(type);
  // The pointer comes from the shared_ptr held in states_ and stays valid while the entry is kept,
  // which release_all ends.
  return it == states_.end() ? nullptr : it->second.get();
}

Status AppCore::manage(std::type_index type, std::shared_ptr<void> value, const char* name) {
  std::lock_guard lock(state_mutex_);
  // A second registration of the same type fails and leaves the first value in place.
  if (states_.contains(type)) return std::unexpected(cat("state already managed for type ", name));
  states_.emplace(type, std::move(value));
  return {};
}

// --- facilities and handlers ----------------------------------------------------

Status AppCore::add_plugin(std::unique_ptr<Plugin> plugin) {
  if (!plugin) return std::unexpected(std::string("no facility given"));
  Status status;
  try {
    // initialize runs before the plugins lock is taken, so a facility may call back into the core.
    // A thrown exception becomes the failure text.
    status = plugin->initialize(handle());
  } catch (...) {
    status = std::unexpected(exception_text(std::current_exception()));
  }
  if (!status) {
    // On failure the facility is destroyed with its unique_ptr and never stored.
    return std::unexpected(cat("facility ", plugin->name(), " failed to initialise: ", status.error()));
  }
  std::lock_guard lock(plugins_mutex_);
  plugins_.push_back(std::move(plugin));
  return {};
}

void AppCore::set_command_handler(CommandHandler handler) {
  std::lock_guard lock(handlers_mutex_);
  command_handler_ = std::move(handler);
}

void AppCore::set_setup_hook(SetupHook hook) {
  std::lock_guard lock(handlers_mutex_);
  setup_hook_ = std::move(hook);
}

void AppCore::set_window_handler(const std::string& label, WindowEventHandler handler) {
  std::lock_guard lock(handlers_mutex_);
  window_handlers_[label] = std::move(handler);
}

// --- named events -------------------------------------------------------------------

std::uint64_t AppCore::listen(std::string event, EventListener listener) {
  std::lock_guard lock(listeners_mutex_);
  // Ids grow by one per registration, so unlisten with an old id does not remove a newer listener.
  const std::uint64_t id = next_listener_id_++;
  listeners_.emplace(id, Listener{std::move(event), std::move(listener)});
  return id;
}

void AppCore::unlisten(std::uint64_t id) {
  EventListener dropped;  // destroyed outside the lock
  // dropped is declared before the lock, so the lock is released before dropped is destroyed.
  std::lock_guard lock(listeners_mutex_);
  const auto it = listeners_.find(id);
  // An unknown or already removed id is ignored.
  if (it == listeners_.end()) return;
  dropped = std::move(it->second.fn);
  listeners_.erase(it);
}

void AppCore::emit(std::string_view event, std::string_view payload) {
  // Copied first: a listener may register or remove listeners.
  std::vector<EventListener> targets;
  {
    std::lock_guard lock(listeners_mutex_);
    for (const auto& [id, listener] : listeners_) {
      if (listener.event == event) targets.push_back(listener.fn);
    }
  }
  // An exception in one listener is reported, and the remaining listeners still run.
  for (const auto& fn : targets) {
    try {
      fn(payload);
    } catch (...) {
      base::print_stderr_line(
          cat("a listener of ", event, " failed: ", exception_text(std::current_exception())));
    }
  }
}

// --- invokes ------------------------------------------------------------------------

void AppCore::dispatch_invoke(Invoke invoke) {
  // Admission comes before everything else, the shell's own commands included.
  const auto& authority = context_.command_authority;
  // A context without an authority rejects every command, including the shell's own.
  if (!authority ||
      !authority->admits(invoke.command, invoke.window_label, invoke.webview_label, invoke.page)) {
    invoke.responder.reject(manifest::acl_rejection_text(invoke.command));
    return;
  }
  if (invoke.command == kStartDraggingCommand || invoke.command == kToggleMaximizeCommand) {
    answer_own_window_command(invoke);
    return;
  }
  if (invoke.command.starts_with(kPluginPrefix)) {
    invoke.responder.reject(not_found_text(invoke.command));
    return;
  }
  CommandHandler handler;
  {
    std::lock_guard lock(handlers_mutex_);
    handler = command_handler_;
  }
  // Kept so the page gets an answer whatever the handler does with the invoke.
  const Responder responder = invoke.responder;
  const std::string command = invoke.command;
  bool taken = false;
  try {
    // An empty handler and a false return both lead to the not-found answer below.
    taken = handler && handler(handle(), invoke);
  } catch (...) {
    responder.reject(cat("Command ", command, " failed: ", exception_text(std::current_exception())));
    return;
  }
  if (!taken) responder.reject(not_found_text(command));
}

void AppCore::answer_own_window_command(Invoke& invoke) {
  Platform& p = *platform_;
  const std::string& window = invoke.window_label;
  Status status;
  if (invoke.command == kStartDraggingCommand) {
    status = p.start_dragging(window);
  } else {
    const auto maximized = p.is_window_maximized(window);
    // If the maximized query fails, the window is maximized.
    status = (maximized && *maximized) ? p.unmaximize_window(window) : p.maximize_window(window);
  }
  if (status) {
    invoke.responder.resolve(nullptr);
  } else {
    invoke.responder.reject(status.error());
  }
}

// --- window and run events ------------------------------------------------------------

void AppCore::dispatch_window_event(const std::string& window_label, const WindowEvent& event) {
  WindowEventHandler handler;
  {
    std::lock_guard lock(handlers_mutex_);
    const auto it = window_handlers_.find(window_label);
    if (it != window_handlers_.end()) {
      handler = it->second;
      // A destroyed window's handler must not serve a later window of that label.
      if (std::holds_alternative<window_event::Destroyed>(event)) window_handlers_.erase(it);
    }
  }
  if (handler) {
    try {
      handler(event);
    } catch (...) {
      base::print_stderr_line(cat("the event handler of window ", window_label, " failed: ", exception_text(std::current_exception())));
    }
  }
  // The run-event handler also sees every window event, after the window's own handler, whether or
  // not one was installed.
  deliver_run_event(run_event::Window{window_label, event});
}

void AppCore::deliver_run_event(const RunEvent& event) {
  RunEventHandler handler;
  {
    std::lock_guard lock(handlers_mutex_);
    handler = run_handler_;
  }
  if (!handler) return;
  try {
    handler(handle(), event);
  } catch (...) {
    base::print_stderr_line(
        cat("the run-event callback failed: ", exception_text(std::current_exception())));
  }
}

void AppCore::on_last_window_destroyed() {
  // The ExitRequested event carries no code here, and the loop then quits with 0.
  deliver_run_event(run_event::ExitRequested{std::nullopt});
  platform_->quit(0);
}

void AppCore::request_exit(int code) {
  // self keeps the core alive until the posted step runs; once the loop has ended, run_or_post
  // drops the request.
  auto self = shared_from_this();
  run_or_post([self, code] {
    self->deliver_run_event(run_event::ExitRequested{code});
    self->platform_->quit(code);
  });
}

void AppCore::spawn(std::function<void()> task) { pool_.spawn(std::move(task)); }

int AppCore::run(RunEventHandler on_event) {
  {
    std::lock_guard lock(handlers_mutex_);
    run_handler_ = std::move(on_event);
  }
  // The lambda runs once the loop is ready. A failed or throwing setup hook ends the process at
  // once with kFatalExitStatus, so Ready is never delivered.
  const int code = platform_->run([this] {
    SetupHook hook;
    {
      std::lock_guard lock(handlers_mutex_);
      hook = setup_hook_;
    }
    if (hook) {
      Status status;
      try {
        status = hook(handle());
      } catch (...) {
        status = std::unexpected(exception_text(std::current_exception()));
      }
      if (!status) {
        base::print_stderr_line(cat("failed to set up the application: ", status.error()));
        exit_process_now(kFatalExitStatus);
      }
    }
    deliver_run_event(run_event::Ready{});
  });
  // The flag is set before the loop-ended event, so its listeners and later run_or_post calls
  // already see the loop as ended.
  loop_ended_.store(true);
  handle().emit(kLoopEndedEvent, "");
  // exchange returns the old flag, so Exit is delivered only when the flag was not yet set.
  if (!exit_delivered_.exchange(true)) deliver_run_event(run_event::Exit{});
  return code;
}

void AppCore::release_all() {
  // Each member is swapped into a local under its own lock. The locals are destroyed at the end of
  // the function, after every lock is released, so a destructor that calls back into the core does
  // not block on a lock held here.
  decltype(states_) states;
  decltype(listeners_) listeners;
  decltype(plugins_) plugins;
  decltype(window_handlers_) window_handlers;
  CommandHandler command_handler;
  SetupHook setup_hook;
  RunEventHandler run_handler;
  {
    std::lock_guard lock(state_mutex_);
    states.swap(states_);
  }
  {
    std::lock_guard lock(listeners_mutex_);
    listeners.swap(listeners_);
  }
  {
    std::lock_guard lock(plugins_mutex_);
    plugins.swap(plugins_);
  }
  {
    std::lock_guard lock(handlers_mutex_);
    window_handlers.swap(window_handlers_);
    command_handler = std::move(command_handler_);
    setup_hook = std::move(setup_hook_);
    run_handler = std::move(run_handler_);
  }
  // Everything taken is destroyed here, outside the locks.
}

}  // namespace bv::shell
