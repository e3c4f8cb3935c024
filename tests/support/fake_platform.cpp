/*
 * Stands in for the desktop platform beneath shell::Platform: windows and webviews live in
 * label-keyed maps with their creation order, and most calls append a text line to a log that
 * tests search afterwards. Tests can inject failures per operation, and optionally per label, that
 * stop a call before it acts. They can fire desktop events and navigation, download and new-window
 * callbacks into the host, and run posted work by draining a queue. All of this state sits behind
 * one mutex, and host handlers and queued work are called with it released. FakeShell owns a
 * FakePlatform until build hands it to the shell builder, and keeps only a raw pointer to it after
 * that.
 */
#include "fake_platform.hpp"

#include <atomic>
#include <charconv>
#include <stdexcept>
#include <unistd.h>

#include "base/build_config.hpp"
#include "shell/app_core.hpp"
#include "url/url.hpp"

namespace bv::testing {

using shell::LogicalPosition;
using shell::LogicalSize;
using shell::PhysicalPosition;
using shell::PhysicalSize;
using shell::Result;
using shell::Status;

namespace {

std::string number(double value) {
  char buffer[64];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return ec == std::errc() ? std::string(buffer, end) : std::to_string(value);
}

// For example, position 10,20 with size 300x200.5 gives "10,20 300x200.5".
std::string bounds_text(LogicalPosition position, LogicalSize size) {
  return number(position.x) + "," + number(position.y) + " " + number(size.width) + "x" + number(size.height);
}

// For example, missing("window", "main") gives the error "window not found: main".
std::unexpected<std::string> missing(std::string_view what, std::string_view label) {
  return std::unexpected(std::string(what) + " not found: " + std::string(label));
}

std::string initial_url(const shell::WebviewUrl& url) {
  return url.kind == shell::WebviewUrl::Kind::Local ? FakePlatform::local_url(url.value) : url.value;
}

PhysicalSize to_physical(LogicalSize size, double scale) {
  return {static_cast<std::uint32_t>(size.width * scale + 0.5), static_cast<std::uint32_t>(size.height * scale + 0.5)};
}

}  // namespace

// The constructing thread counts as the loop thread, and one 1920x1080 monitor at scale 1.0 is set
// up by default. The process id together with a per-process atomic counter gives every fake its
// own temporary root, so two fakes never share data folders.
FakePlatform::FakePlatform() : loop_thread_(std::this_thread::get_id()) {
  monitors_.push_back(shell::Monitor{"fake-0", {0, 0}, {1920, 1080}, 1.0});
  static std::atomic<unsigned> counter{0};
  temp_root_ = std::filesystem::temp_directory_path() /
               ("bv-fake-platform-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
}

// The error_code overload keeps a failed removal from throwing out of the destructor.
FakePlatform::~FakePlatform() {
  std::error_code ec;
  std::filesystem::remove_all(temp_root_, ec);
}

// --- configuration -----------------------------------------------------------------

void FakePlatform::set_post_mode(PostMode mode) {
  std::lock_guard lock(mutex_);
  post_mode_ = mode;
}

void FakePlatform::set_on_loop_thread(std::optional<bool> value) {
  std::lock_guard lock(mutex_);
  on_loop_override_ = value;
}

void FakePlatform::set_monitors(std::vector<shell::Monitor> monitors) {
  std::lock_guard lock(mutex_);
  monitors_ = std::move(monitors);
}

void FakePlatform::set_default_scale_factor(double factor) {
  std::lock_guard lock(mutex_);
  default_scale_factor_ = factor;
}

void FakePlatform::fail(std::string operation, std::string error) {
  std::lock_guard lock(mutex_);
  // An empty label makes this failure match the operation on any label; see failure().
  failures_.emplace(std::move(operation), Failure{{}, std::move(error)});
}

void FakePlatform::fail(std::string operation, std::string label, std::string error) {
  std::lock_guard lock(mutex_);
  // This failure matches the operation only when it is called with this exact label.
  failures_.emplace(std::move(operation), Failure{std::move(label), std::move(error)});
}

void FakePlatform::clear_failure(const std::string& operation) {
  std::lock_guard lock(mutex_);
  failures_.erase(operation);
}

void FakePlatform::clear_failures() {
  std::lock_guard lock(mutex_);
  failures_.clear();
}

void FakePlatform::set_data_dirs(std::filesystem::path roaming, std::filesystem::path local) {
  std::lock_guard lock(mutex_);
  roaming_dir_ = std::move(roaming);
  local_dir_ = std::move(local);
}

void FakePlatform::set_run_script(std::function<void(FakePlatform&)> script) {
  std::lock_guard lock(mutex_);
  run_script_ = std::move(script);
}

// Returns the error of the first matching failure in the operation's range, where an entry with an
// empty label matches any label. The lock is taken here, so logged and query call this before
// taking mutex_ themselves.
std::optional<std::string> FakePlatform::failure(std::string_view operation, std::string_view label) const {
  std::lock_guard lock(mutex_);
  const auto [first, last] = failures_.equal_range(operation);
  for (auto it = first; it != last; ++it) {
    if (it->second.label.empty() || it->second.label == label) return it->second.error;
  }
  return std::nullopt;
}

// --- state ---------------------------------------------------------------------------

FakeWindow* FakePlatform::window(std::string_view label) {
  std::lock_guard lock(mutex_);
  // The pointer stays in use after the lock is released, so tests write the window's fields
  // without holding mutex_.
  const auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : &it->second;
}

FakeWebview* FakePlatform::webview(std::string_view label) {
  std::lock_guard lock(mutex_);
  const auto it = webviews_.find(label);
  return it == webviews_.end() ? nullptr : &it->second;
}

// --- the loop ----------------------------------------------------------------------

std::size_t FakePlatform::drain() {
  // Each item is popped under the lock and run without it, so work may post more work or call back
  // into the fake. Work posted while draining runs in the same call, and the loop ends only when
  // the queue is empty.
  std::size_t ran = 0;
  for (;;) {
    std::function<void()> work;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) return ran;
      work = std::move(queue_.front());
      queue_.pop_front();
    }
    work();
    ++ran;
  }
}

// done is checked after every drain, and the deadline only after that check, so a condition met by
// the final drain still counts. The 1 ms sleep gives other threads time to post their work.
bool FakePlatform::pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    drain();
    if (done()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

bool FakePlatform::quit_called() const {
  std::lock_guard lock(mutex_);
  return quit_called_;
}

int FakePlatform::quit_code() const {
  std::lock_guard lock(mutex_);
  return quit_code_;
}

bool FakePlatform::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

// --- the log -------------------------------------------------------------------------

void FakePlatform::log(std::string line) {
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(line));
}

std::vector<std::string> FakePlatform::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

void FakePlatform::clear_calls() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

bool FakePlatform::called(std::string_view line) const { return count_calls(line) > 0; }

std::size_t FakePlatform::count_calls(std::string_view line) const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& c : calls_) n += c == line ? 1 : 0;
  return n;
}

std::vector<std::string> FakePlatform::calls_starting_with(std::string_view prefix) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& c : calls_) {
    if (c.starts_with(prefix)) out.push_back(c);
  }
  return out;
}

std::vector<std::string> FakePlatform::opened_urls() const {
  std::lock_guard lock(mutex_);
  return opened_urls_;
}

Status FakePlatform::logged(std::string line, std::string_view operation, std::string_view label,
                            const std::function<Status()>& act) {
  // An injected failure skips act entirely. Otherwise act runs with mutex_ held so it can reach
  // the maps directly. The line is logged either way, and a failure appends its error, for example
  // "show_window main -> error: no".
  Status status;
  if (auto error = failure(operation, label)) {
    status = std::unexpected(*error);
  } else {
    std::lock_guard lock(mutex_);
    status = act();
  }
  if (!status) line += " -> error: " + status.error();
  log(std::move(line));
  return status;
}

template <class T>
Result<T> FakePlatform::query(std::string_view operation, std::string_view label,
                              const std::function<T(const FakeWindow&)>& read) {
  // Queries are never logged. The order of checks is: an injected failure first, then an unknown
  // window, then the read under the lock.
  if (auto error = failure(operation, label)) return std::unexpected(*error);
  std::lock_guard lock(mutex_);
  const auto it = windows_.find(label);
  if (it == windows_.end()) return missing("window", label);
  return read(it->second);
}

// --- save dialogs ---------------------------------------------------------------------

std::size_t FakePlatform::pending_save_dialogs() const {
  std::lock_guard lock(mutex_);
  return save_dialogs_.size();
}

std::vector<std::string> FakePlatform::save_dialog_names() const {
  std::lock_guard lock(mutex_);
  return save_dialog_names_;
}

bool FakePlatform::wait_for_save_dialog(std::size_t count) {
  // This uses pump_until's default time limit, so it returns false if the dialogs never arrive.
  return pump_until([&] { return pending_save_dialogs() >= count; });
}

bool FakePlatform::answer_save_dialog(std::optional<std::filesystem::path> choice) {
  // The oldest pending dialog is answered first. With no request pending, nothing runs and false
  // is returned.
  SaveDialogRequest request;
  {
    std::lock_guard lock(mutex_);
    if (save_dialogs_.empty()) return false;
    request = std::move(save_dialogs_.front());
    save_dialogs_.pop_front();
  }
  auto finished = std::make_shared<std::atomic<bool>>(false);
  // The completion runs off the loop thread, as the desktop's waiting thread does.
  std::thread waiter([done = std::move(request.done), choice = std::move(choice), finished]() mutable {
    if (done) done(std::move(choice));
    // The callback is released on the waiting thread, so whatever it captured is destroyed there
    // rather than on the loop.
    done = nullptr;
    finished->store(true);
  });
  // The loop is pumped while the waiter runs, so work that the completion posts and waits for can
  // still run; the one-hour limit amounts to waiting until it finishes.
  pump_until([&] { return finished->load(); }, std::chrono::hours(1));
  waiter.join();
  // A last drain runs any work the completion posted just before it finished.
  drain();
  return true;
}

void FakePlatform::drop_save_dialogs() {
  // The requests are swapped out under the lock and destroyed when `dropped` leaves scope, after
  // the lock is released, without their callbacks ever being called.
  std::deque<SaveDialogRequest> dropped;
  {
    std::lock_guard lock(mutex_);
    dropped.swap(save_dialogs_);
  }
}

// --- events from the desktop ---------------------------------------------------------

void FakePlatform::fire_window_event(std::string_view label, const shell::WindowEvent& event) {
  // The event reaches the host synchronously on the calling thread. host_ is set only by init, so
  // init must have run first.
  host_->dispatch_window_event(std::string(label), event);
}

bool FakePlatform::request_close(std::string_view label) {
  shell::window_event::CloseRequested request;
  fire_window_event(label, request);
  // prevent is read after dispatch. If a handler set it, the window stays and false is returned;
  // otherwise the window is destroyed as the desktop would do.
  if (*request.prevent) return false;
  destroy_window(label);
  return true;
}

void FakePlatform::destroy_window(std::string_view label) {
  // The window, its place in the order, and every webview it hosts are removed under the lock. An
  // unknown label changes nothing and fires nothing.
  bool none_left = false;
  {
    std::unique_lock lock(mutex_);
    const auto it = windows_.find(label);
    if (it == windows_.end()) return;
    windows_.erase(it);
    std::erase(window_order_, label);
    for (auto w = webviews_.begin(); w != webviews_.end();) {
      if (w->second.window == label) {
        std::erase(webview_order_, w->first);
        w = webviews_.erase(w);
      } else {
        ++w;
      }
    }
    none_left = windows_.empty();
  }
  // The events are fired only after the lock is released, so host handlers can call back into the
  // fake. on_last_window_destroyed follows the Destroyed event, and only when no windows remain.
  fire_window_event(label, shell::window_event::Destroyed{});
  if (none_left) host_->on_last_window_destroyed();
}

bool FakePlatform::fire_navigation(std::string_view webview_label, std::string_view url, shell::UserGesture gesture) {
  // The handler is copied under the lock and called without it.
  shell::NavigationHandler handler;
  {
    std::lock_guard lock(mutex_);
    const auto it = webviews_.find(webview_label);
    if (it != webviews_.end()) handler = it->second.builder.on_navigation;
  }
  auto parsed = url::parse(url);
  // A URL that cannot be parsed is refused without consulting the handler.
  if (!parsed) return false;
  // With no handler, every navigation is allowed.
  const bool go_on = handler ? handler(*parsed, gesture) : true;
  if (go_on) {
    std::lock_guard lock(mutex_);
    // The webview is looked up again because the handler may have removed it meanwhile; the URL is
    // recorded only if it still exists.
    const auto it = webviews_.find(webview_label);
    if (it != webviews_.end()) it->second.url = std::string(url);
  }
  return go_on;
}

shell::NewWindowAnswer FakePlatform::fire_new_window(std::string_view webview_label, std::string_view url,
                                                     shell::NewWindowFeatures features) {
  shell::BackendNewWindowHandler handler;
  {
    std::lock_guard lock(mutex_);
    const auto it = webviews_.find(webview_label);
    if (it != webviews_.end()) handler = it->second.builder.on_new_window;
  }
  auto parsed = url::parse(url);
  // A default answer is returned when the URL cannot be parsed or the webview has no handler.
  if (!parsed || !handler) return {};
  return handler(std::move(*parsed), std::move(features));
}

bool FakePlatform::fire_download_requested(std::string_view webview_label, std::string_view url,
                                           std::filesystem::path& destination, std::uint64_t download) {
  shell::BackendDownloadHandler handler;
  {
    std::lock_guard lock(mutex_);
    const auto it = webviews_.find(webview_label);
    if (it != webviews_.end()) handler = it->second.builder.on_download;
  }
  // A webview with no download handler allows every download.
  if (!handler) return true;
  shell::DownloadEvent event = shell::download_event::Requested{std::string(url), destination, download};
  const bool answer = handler(std::string(webview_label), event);
  // The handler may rewrite the destination inside the event, so it is copied back to the caller's
  // path.
  destination = std::get<shell::download_event::Requested>(event).destination;
  return answer;
}

void FakePlatform::fire_download_finished(std::string_view webview_label, std::string_view url,
                                          std::optional<std::filesystem::path> path, bool success,
                                          std::uint64_t download) {
  shell::BackendDownloadHandler handler;
  {
    std::lock_guard lock(mutex_);
    const auto it = webviews_.find(webview_label);
    if (it != webviews_.end()) handler = it->second.builder.on_download;
  }
  if (!handler) return;
  shell::DownloadEvent event = shell::download_event::Finished{std::string(url), std::move(path), success, download};
  handler(std::string(webview_label), event);
}

// --- invokes ---------------------------------------------------------------------------

std::string FakePlatform::local_url(std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  return std::string(config::local_scheme) + "://" + std::string(config::local_host) + "/" + std::string(path);
}

std::shared_future<InvokeAnswer> FakePlatform::start_invoke(std::string_view webview_label, std::string_view command,
                                                            nlohmann::json args,
                                                            std::optional<manifest::CallingPage> page,
                                                            std::optional<std::vector<std::uint8_t>> raw_body) {
  // The promise is shared so that the responder can outlive this call; the shared future returned
  // lets several waiters read the one answer.
  auto promise = std::make_shared<std::promise<InvokeAnswer>>();
  std::shared_future<InvokeAnswer> answer = promise->get_future().share();
  shell::Invoke invoke;
  invoke.command = std::string(command);
  invoke.args = std::move(args);
  invoke.raw_body = std::move(raw_body);
  invoke.webview_label = std::string(webview_label);
  std::string current_url;
  {
    std::lock_guard lock(mutex_);
    const auto it = webviews_.find(webview_label);
    // A webview label that is not known doubles as the window label.
    invoke.window_label = it != webviews_.end() ? it->second.window : std::string(webview_label);
    if (it != webviews_.end()) current_url = it->second.url;
  }
  // An explicit page wins. Otherwise the page is inferred from the webview's current URL: local
  // when it uses the local scheme, remote in every other case.
  if (page) {
    invoke.page = std::move(*page);
  } else if (current_url.starts_with(std::string(config::local_scheme) + ":")) {
    invoke.page = manifest::CallingPage::local(current_url);
  } else {
    invoke.page = manifest::CallingPage::remote(current_url);
  }
  // A successful reply's text is parsed as JSON into value, while an error reply's text is kept as
  // the error.
  invoke.responder = shell::Responder([promise](bool ok, std::string text) {
    InvokeAnswer a;
    a.ok = ok;
    if (ok) {
      a.value = nlohmann::json::parse(text);
    } else {
      a.error = std::move(text);
    }
    promise->set_value(std::move(a));
  });
  dispatch(std::move(invoke));
  return answer;
}

InvokeAnswer FakePlatform::invoke(std::string_view webview_label, std::string_view command, nlohmann::json args,
                                  std::optional<manifest::CallingPage> page) {
  // This blocks by pumping the loop until the answer comes back or wait gives up.
  return wait(start_invoke(webview_label, command, std::move(args), std::move(page)));
}

InvokeAnswer FakePlatform::wait(const std::shared_future<InvokeAnswer>& pending) {
  // The future is polled with a zero timeout between drains, so work queued by the dispatch still
  // runs on this thread.
  const bool ready = pump_until(
      [&] { return pending.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  // On timeout the result is ok false, a null value and the error "no answer".
  if (!ready) return InvokeAnswer{false, nullptr, "no answer"};
  return pending.get();
}

void FakePlatform::dispatch(shell::Invoke invoke) { host_->dispatch_invoke(std::move(invoke)); }

// --- shell::Platform: lifecycle ---------------------------------------------------------

Status FakePlatform::init(shell::PlatformHost& host) {
  // An injected "init" failure has to carry an empty label to match, since the label passed here
  // is empty.
  if (auto error = failure("init", "")) return std::unexpected(*error);
  std::lock_guard lock(mutex_);
  host_ = &host;
  return {};
}

// Nothing loops here. on_ready runs and its posted work is drained, then the run script runs once
// unless quit has already been called, and a second drain runs what the script posted. The value
// returned is the code last passed to quit.
int FakePlatform::run(std::function<void()> on_ready) {
  {
    std::lock_guard lock(mutex_);
    running_ = true;
  }
  on_ready();
  drain();
  std::function<void(FakePlatform&)> script;
  {
    std::lock_guard lock(mutex_);
    // The script is copied under the lock and called without it, so it can drive the fake freely.
    script = run_script_;
  }
  if (script && !quit_called()) {
    script(*this);
    drain();
  }
  std::lock_guard lock(mutex_);
  running_ = false;
  return quit_code_;
}

void FakePlatform::quit(int code) {
  // The quit is logged before its state is recorded, so the log shows each call to quit.
  log("quit " + std::to_string(code));
  std::lock_guard lock(mutex_);
  quit_called_ = true;
  quit_code_ = code;
}

void FakePlatform::post(std::function<void()> work) {
  std::unique_lock lock(mutex_);
  // In Immediate mode the work runs at once on the caller, with the lock released first. In every
  // other mode it waits in the queue for drain.
  if (post_mode_ == PostMode::Immediate) {
    lock.unlock();
    work();
    return;
  }
  queue_.push_back(std::move(work));
}

bool FakePlatform::on_loop_thread() const {
  std::lock_guard lock(mutex_);
  // The override lets tests pretend a call comes from on or off the loop thread, whatever the
  // actual thread is.
  if (on_loop_override_) return *on_loop_override_;
  return std::this_thread::get_id() == loop_thread_;
}

// --- shell::Platform: windows ---------------------------------------------------------------

Status FakePlatform::create_window(const shell::WindowBuilder& builder) {
  // A label already in use fails without replacing the window. The logical inner size is rounded
  // into pixels, while the position is scaled and truncated, so x 10.6 at scale 1.0 becomes 10.
  return logged("create_window " + builder.label, "create_window", builder.label, [&]() -> Status {
    if (windows_.contains(builder.label)) return std::unexpected("window label already in use: " + builder.label);
    FakeWindow w;
    w.builder = builder;
    w.title = builder.title;
    w.scale_factor = default_scale_factor_;
    if (builder.inner_size) w.inner_size = to_physical(*builder.inner_size, w.scale_factor);
    if (builder.position) {
      w.outer_position = {static_cast<std::int32_t>(builder.position->x * w.scale_factor),
                          static_cast<std::int32_t>(builder.position->y * w.scale_factor)};
    }
    w.visible = builder.visible;
    windows_.emplace(builder.label, std::move(w));
    window_order_.push_back(builder.label);
    return {};
  });
}

Status FakePlatform::create_webview_window(shell::WebviewWindowDescription builder) {
  const std::string label = builder.window.label;
  const std::string url = initial_url(builder.webview.url);
  // Both the window label and the webview label must be free.
  return logged("create_webview_window " + label + " " + url, "create_webview_window", label, [&]() -> Status {
    if (windows_.contains(label)) return std::unexpected("window label already in use: " + label);
    if (webviews_.contains(builder.webview.label)) {
      return std::unexpected("webview label already in use: " + builder.webview.label);
    }
    FakeWindow w;
    w.builder = builder.window;
    w.holds_one_webview = true;
    w.title = builder.window.title;
    w.scale_factor = default_scale_factor_;
    if (builder.window.inner_size) w.inner_size = to_physical(*builder.window.inner_size, w.scale_factor);
    if (builder.window.position) {
      w.outer_position = {static_cast<std::int32_t>(builder.window.position->x * w.scale_factor),
                          static_cast<std::int32_t>(builder.window.position->y * w.scale_factor)};
    }
    w.visible = builder.window.visible;
    FakeWebview v;
    v.window = label;
    v.url = url;
    // The webview takes the window's inner size in logical units, so 1600x1000 at scale 1.25
    // becomes 1280x800.
    v.size = {w.inner_size.width / w.scale_factor, w.inner_size.height / w.scale_factor};
    v.opener = builder.opener;
    // The label is copied first because builder.webview is moved on the next line.
    const std::string webview_label = builder.webview.label;
    v.builder = std::move(builder.webview);
    windows_.emplace(label, std::move(w));
    window_order_.push_back(label);
    webviews_.emplace(webview_label, std::move(v));
    webview_order_.push_back(webview_label);
    return {};
  });
}

bool FakePlatform::has_window(std::string_view label) const {
  std::lock_guard lock(mutex_);
  return windows_.contains(label);
}

std::vector<std::string> FakePlatform::window_labels() const {
  std::lock_guard lock(mutex_);
  return window_order_;
}

// Each generated method logs "<method> <label>", honors injected failures, fails on an unknown
// window, and applies its body under the lock.
#define BV_FAKE_WINDOW_OP(method, body)                                                      \
  Status FakePlatform::method(std::string_view label) {                                      \
    return logged(std::string(#method " ") + std::string(label), #method, label, [&]() -> Status { \
      const auto it = windows_.find(label);                                                  \
      if (it == windows_.end()) return missing("window", label);                             \
      FakeWindow& w = it->second;                                                            \
      body;                                                                                  \
      return {};                                                                             \
    });                                                                                      \
  }
BV_FAKE_WINDOW_OP(show_window, w.visible = true)
BV_FAKE_WINDOW_OP(hide_window, w.visible = false)
BV_FAKE_WINDOW_OP(focus_window, w.focused = true)
BV_FAKE_WINDOW_OP(maximize_window, w.maximized = true)
BV_FAKE_WINDOW_OP(unmaximize_window, w.maximized = false)
BV_FAKE_WINDOW_OP(minimize_window, w.minimized = true)
BV_FAKE_WINDOW_OP(unminimize_window, w.minimized = false)
BV_FAKE_WINDOW_OP(start_dragging, (void)w)
#undef BV_FAKE_WINDOW_OP

void FakePlatform::set_activation_token(std::optional<std::string> token) {
  // An absent token is logged as "none", and nothing else is stored.
  log("set_activation_token " + token.value_or("none"));
}

Status FakePlatform::close_window(std::string_view label) {
  // Only the existence check runs inside logged. destroy_window runs afterwards, outside logged's
  // lock, because it takes the lock itself and fires events.
  auto status = logged("close_window " + std::string(label), "close_window", label,
                       [&]() -> Status { return windows_.contains(label) ? Status{} : missing("window", label); });
  if (status) destroy_window(label);
  return status;
}

Result<bool> FakePlatform::is_window_maximized(std::string_view label) {
  return query<bool>("is_window_maximized", label, [](const FakeWindow& w) { return w.maximized; });
}

Result<bool> FakePlatform::is_window_minimized(std::string_view label) {
  return query<bool>("is_window_minimized", label, [](const FakeWindow& w) { return w.minimized; });
}

Result<bool> FakePlatform::is_window_visible(std::string_view label) {
  return query<bool>("is_window_visible", label, [](const FakeWindow& w) { return w.visible; });
}

Result<PhysicalSize> FakePlatform::window_inner_size(std::string_view label) {
  return query<PhysicalSize>("window_inner_size", label, [](const FakeWindow& w) { return w.inner_size; });
}

Result<PhysicalPosition> FakePlatform::window_outer_position(std::string_view label) {
  return query<PhysicalPosition>("window_outer_position", label,
                                 [](const FakeWindow& w) { return w.outer_position; });
}

Result<double> FakePlatform::window_scale_factor(std::string_view label) {
  return query<double>("window_scale_factor", label, [](const FakeWindow& w) { return w.scale_factor; });
}

Result<std::vector<shell::Monitor>> FakePlatform::available_monitors(std::string_view label) {
  // The configured monitors are returned whatever the window, yet the call still fails for an
  // unknown window label.
  return query<std::vector<shell::Monitor>>("available_monitors", label,
                                            [this](const FakeWindow&) { return monitors_; });
}

Status FakePlatform::set_window_size(std::string_view label, PhysicalSize size) {
  // The log line shows physical pixels, for example "set_window_size main 1280x800".
  const std::string line = "set_window_size " + std::string(label) + " " + std::to_string(size.width) + "x" +
                           std::to_string(size.height);
  return logged(line, "set_window_size", label, [&]() -> Status {
    const auto it = windows_.find(label);
    if (it == windows_.end()) return missing("window", label);
    it->second.inner_size = size;
    return {};
  });
}

Status FakePlatform::set_window_position(std::string_view label, PhysicalPosition position) {
  // The log line reads like "set_window_position main 12,34".
  const std::string line = "set_window_position " + std::string(label) + " " + std::to_string(position.x) + "," +
                           std::to_string(position.y);
  return logged(line, "set_window_position", label, [&]() -> Status {
    const auto it = windows_.find(label);
    if (it == windows_.end()) return missing("window", label);
    it->second.outer_position = position;
    return {};
  });
}

Status FakePlatform::set_window_title(std::string_view label, std::string_view title) {
  return logged("set_window_title " + std::string(label) + " " + std::string(title), "set_window_title", label,
                [&]() -> Status {
                  const auto it = windows_.find(label);
                  if (it == windows_.end()) return missing("window", label);
                  it->second.title = std::string(title);
                  return {};
                });
}

// --- shell::Platform: webviews -----------------------------------------------------------

Status FakePlatform::add_child_webview(std::string_view window_label, shell::WebviewDescription builder,
                                       LogicalPosition position, LogicalSize size) {
  const std::string label = builder.label;
  const std::string url = initial_url(builder.url);
  const std::string line = "add_child_webview " + std::string(window_label) + " " + label + " " +
                           bounds_text(position, size) + " " + url;
  // Failures for this operation are matched by the new webview's label, not by the window's label.
  return logged(line, "add_child_webview", label, [&]() -> Status {
    if (!windows_.contains(window_label)) return missing("window", window_label);
    // The webview label must be free across all windows, not only within this one.
    if (webviews_.contains(label)) return std::unexpected("webview label already in use: " + label);
    FakeWebview v;
    v.builder = std::move(builder);
    v.window = std::string(window_label);
    v.url = url;
    v.position = position;
    v.size = size;
    webviews_.emplace(label, std::move(v));
    webview_order_.push_back(label);
    return {};
  });
}

bool FakePlatform::has_webview(std::string_view label) const {
  std::lock_guard lock(mutex_);
  return webviews_.contains(label);
}

std::optional<std::string> FakePlatform::webview_window(std::string_view label) const {
  std::lock_guard lock(mutex_);
  const auto it = webviews_.find(label);
  if (it == webviews_.end()) return std::nullopt;
  return it->second.window;
}

std::vector<std::string> FakePlatform::webview_labels() const {
  std::lock_guard lock(mutex_);
  return webview_order_;
}

Status FakePlatform::evaluate_script(std::string_view label, std::string_view script) {
  return logged("evaluate " + std::string(label) + " " + std::string(script), "evaluate", label, [&]() -> Status {
    const auto it = webviews_.find(label);
    if (it == webviews_.end()) return missing("webview", label);
    it->second.evaluated_scripts.emplace_back(script);
    return {};
  });
}

Status FakePlatform::navigate_webview(std::string_view label, std::string_view url) {
  return logged("navigate " + std::string(label) + " " + std::string(url), "navigate", label, [&]() -> Status {
    const auto it = webviews_.find(label);
    if (it == webviews_.end()) return missing("webview", label);
    it->second.url = std::string(url);
    return {};
  });
}

Status FakePlatform::set_webview_bounds(std::string_view label, LogicalPosition position, LogicalSize size) {
  return logged("set_webview_bounds " + std::string(label) + " " + bounds_text(position, size), "set_webview_bounds",
                label, [&]() -> Status {
                  const auto it = webviews_.find(label);
                  if (it == webviews_.end()) return missing("webview", label);
                  it->second.position = position;
                  it->second.size = size;
                  return {};
                });
}

Result<std::string> FakePlatform::webview_url(std::string_view label) {
  if (auto error = failure("webview_url", label)) return std::unexpected(*error);
  std::lock_guard lock(mutex_);
  const auto it = webviews_.find(label);
  if (it == webviews_.end()) return missing("webview", label);
  return it->second.url;
}

void FakePlatform::ask_to_leave_page(std::string_view label, std::function<void(bool)> done) {
  // An unknown webview is left without asking. A known one counts the request and refuses to leave
  // only when its stays flag is set. done is called after the lock is released.
  bool leave = true;
  {
    std::lock_guard lock(mutex_);
    log("ask_to_leave " + std::string(label));
    if (const auto it = webviews_.find(label); it != webviews_.end()) {
      ++it->second.asked_to_leave;
      leave = !it->second.stays;
    }
  }
  done(leave);
}

// --- shell::Platform: facilities -----------------------------------------------------------

void FakePlatform::show_save_dialog(std::string file_name,
                                    std::function<void(std::optional<std::filesystem::path>)> done) {
  // The request stays pending until answer_save_dialog or drop_save_dialogs takes it. Names are
  // kept in a separate list, so they remain after the dialog has been answered.
  log("show_save_dialog " + file_name);
  std::lock_guard lock(mutex_);
  save_dialog_names_.push_back(file_name);
  save_dialogs_.push_back(SaveDialogRequest{std::move(file_name), std::move(done)});
}

Status FakePlatform::open_with_system_handler(std::string_view url) {
  // The label is empty, so only failures injected without a label can stop this call.
  return logged("open_with_system_handler " + std::string(url), "open_with_system_handler", "", [&]() -> Status {
    opened_urls_.emplace_back(url);
    return {};
  });
}

Result<std::filesystem::path> FakePlatform::app_roaming_data_dir(std::string_view identifier) {
  // An injected failure comes first. After that, set_data_dirs wins, and otherwise the folder lies
  // under this fake's temporary root, which its destructor removes.
  if (auto error = failure("app_roaming_data_dir", "")) return std::unexpected(*error);
  std::lock_guard lock(mutex_);
  if (roaming_dir_) return *roaming_dir_;
  return temp_root_ / "config" / identifier;
}

Result<std::filesystem::path> FakePlatform::app_local_data_dir(std::string_view identifier) {
  if (auto error = failure("app_local_data_dir", "")) return std::unexpected(*error);
  std::lock_guard lock(mutex_);
  if (local_dir_) return *local_dir_;
  return temp_root_ / "data" / identifier;
}

void FakePlatform::discard_everything() {
  // Windows, webviews, queued work, pending dialogs and the run script are moved out under the
  // lock. They are destroyed only when these locals leave scope, after the lock is released, so
  // nothing they hold is torn down under mutex_.
  decltype(windows_) windows;
  decltype(webviews_) webviews;
  decltype(queue_) queue;
  decltype(save_dialogs_) dialogs;
  std::function<void(FakePlatform&)> script;
  {
    std::lock_guard lock(mutex_);
    windows.swap(windows_);
    webviews.swap(webviews_);
    queue.swap(queue_);
    dialogs.swap(save_dialogs_);
    script.swap(run_script_);
    window_order_.clear();
    webview_order_.clear();
  }
}

// --- FakeShell ---------------------------------------------------------------------------------

FakeShell::FakeShell() : FakeShell(manifest::build_app_context(manifest::make_builtin_page_assets())) {}

// The fake owns its platform until build hands it to the builder; platform_ keeps pointing at it
// after that.
FakeShell::FakeShell(manifest::ApplicationContext context)
    : context_(std::move(context)), owned_platform_(std::make_unique<FakePlatform>()), platform_(owned_platform_.get()) {}

FakeShell::~FakeShell() {
  // Teardown happens only after a successful build. The core's holdings are released first, and
  // then the fake's remaining state is discarded.
  if (!app_) return;
  auto core = app_->handle().core();
  core->release_all();
  platform_->discard_everything();
}

Result<shell::AppHandle> FakeShell::try_build() {
  // The context and the owned platform are both used up by the first build, so any second call
  // fails.
  if (app_ || !context_ || !owned_platform_) return std::unexpected(std::string("FakeShell: build called twice"));
  auto built = builder_.build(std::move(*context_), std::move(owned_platform_));
  context_.reset();
  if (!built) {
    // The platform went into the failed build, so platform_ is cleared rather than left pointing
    // at it.
    platform_ = nullptr;
    return std::unexpected(std::move(built.error()));
  }
  app_.emplace(std::move(*built));
  return app_->handle();
}

shell::AppHandle FakeShell::build() {
  auto handle = try_build();
  if (!handle) throw std::runtime_error("building the application failed: " + handle.error());
  return *handle;
}

shell::AppHandle FakeShell::handle() const { return app_->handle(); }

int FakeShell::run(shell::RunEventHandler on_event, std::function<void(FakePlatform&)> while_running) {
  // The script runs inside FakePlatform::run, after on_ready and the first drain, just before run
  // returns.
  platform_->set_run_script(std::move(while_running));
  return app_->run(std::move(on_event));
}

}  // namespace bv::testing
