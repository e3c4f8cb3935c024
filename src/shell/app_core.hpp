#pragma once
// The shell's internal application object behind every AppHandle: context,
// backend, managed state, facilities, handlers, event listeners, the task
// runtime and the exit logic. Not part of the interface the program uses.
#include <atomic>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "manifest/context.hpp"
#include "shell/app.hpp"
#include "shell/platform.hpp"
#include "shell/worker_pool.hpp"

namespace bv::shell {

// Exit status of a fatal start-up failure.
inline constexpr int kFatalExitStatus = 101;

// Answer of a platform call that could not reach the event loop.
inline constexpr std::string_view kLoopEndedText = "the event loop has ended";

class AppCore final : public PlatformHost, public std::enable_shared_from_this<AppCore> {
 public:
  AppCore(manifest::ApplicationContext context, std::unique_ptr<Platform> platform);
  ~AppCore() override;
  AppCore(const AppCore&) = delete;
  AppCore& operator=(const AppCore&) = delete;

  // --- PlatformHost ---
  [[nodiscard]] const manifest::ApplicationContext& context() const override { return context_; }
  void dispatch_invoke(Invoke invoke) override;
  void dispatch_window_event(const std::string& window_label, const WindowEvent& event) override;
  void on_last_window_destroyed() override;

  [[nodiscard]] Platform& platform() { return *platform_; }
  [[nodiscard]] AppHandle handle() { return AppHandle(shared_from_this()); }

  // Runs `fn` on the event-loop thread and returns its result: directly when
  // called there, else posted and awaited. When the loop cannot run it any
  // more, `fallback` is returned.
  template <class F, class R = std::invoke_result_t<F&>>
  R on_loop(F fn, R fallback) {
    if (loop_ended_.load()) return fallback;
    if (platform_->on_loop_thread()) return fn();
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    platform_->post([promise, fn = std::move(fn)]() mutable { promise->set_value(fn()); });
    try {
      return future.get();
    } catch (const std::future_error&) {
      return fallback;  // the loop dropped the work unrun
    }
  }
  // The same for calls with a Result/Status answer: the fallback is the
  // "event loop has ended" error.
  template <class F>
  std::invoke_result_t<F&> on_loop_result(F fn) {
    using R = std::invoke_result_t<F&>;
    return on_loop(std::move(fn), R(std::unexpected(std::string(kLoopEndedText))));
  }
  // Runs `work` on the loop: at once on the loop thread, else posted (not awaited).
  void run_or_post(std::function<void()> work);

  // The application's webviews as the backend builds them: their handlers
  // wrapped so that the backend reports plain labels and the application gets
  // its handles. The wrappers hold this core weakly (the backend, which keeps
  // them, belongs to it).
  [[nodiscard]] WebviewDescription describe(WebviewBuilder builder);
  [[nodiscard]] WebviewWindowDescription describe(WebviewWindowBuilder builder);

  // --- managed state ---
  [[nodiscard]] void* state_ptr(std::type_index type) const;
  Status manage(std::type_index type, std::shared_ptr<void> value, const char* name);

  // --- facilities and handlers ---
  Status add_plugin(std::unique_ptr<Plugin> plugin);
  void set_command_handler(CommandHandler handler);
  void set_setup_hook(SetupHook hook);
  void set_window_handler(const std::string& label, WindowEventHandler handler);

  // --- named events ---
  std::uint64_t listen(std::string event, EventListener listener);
  void unlisten(std::uint64_t id);
  void emit(std::string_view event, std::string_view payload);

  // --- runtime and lifecycle ---
  void spawn(std::function<void()> task);
  void request_exit(int code);
  int run(RunEventHandler on_event);
  [[nodiscard]] bool loop_ended() const { return loop_ended_.load(); }
  // Drops states, listeners, handlers and facilities, which hold handles of
  // this core themselves, so that the core can be freed (tests build many).
  void release_all();

 private:
  void deliver_run_event(const RunEvent& event);
  void answer_own_window_command(Invoke& invoke);

  manifest::ApplicationContext context_;
  std::unique_ptr<Platform> platform_;

  mutable std::mutex state_mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;

  std::mutex plugins_mutex_;
  std::vector<std::unique_ptr<Plugin>> plugins_;

  std::mutex handlers_mutex_;
  CommandHandler command_handler_;
  SetupHook setup_hook_;
  RunEventHandler run_handler_;
  std::map<std::string, WindowEventHandler, std::less<>> window_handlers_;

  std::mutex listeners_mutex_;
  std::uint64_t next_listener_id_ = 1;
  struct Listener {
    std::string event;
    EventListener fn;
  };
  std::map<std::uint64_t, Listener> listeners_;

  WorkerPool pool_;
  std::atomic<bool> loop_ended_{false};
  std::atomic<bool> exit_delivered_{false};
};

// Ends the process with `status` at once, after flushing the standard streams.
[[noreturn]] void exit_process_now(int status);

}  // namespace bv::shell
