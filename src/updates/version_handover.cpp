#include "updates/version_handover.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "base/diagnostics.hpp"
#include "base/test_hooks.hpp"
#include "manifest/context.hpp"
#include "shell/app_core.hpp"
#include "shell/lifecycle.hpp"
#include "shell/process.hpp"
#include "updates/updater.hpp"

extern char** environ;

namespace bv::updates {
namespace {

namespace fs = std::filesystem;

std::string errno_text(int err) { return std::strerror(err); }

// The environment variable that hands a version started by an update the
// descriptor of its confirmation socket.
constexpr const char* kConfirmFdVariable = "BRENVOLTA_UPDATE_CONFIRM_FD";
// The descriptor number the new version finds it at.
constexpr int kConfirmFd = 3;
// How long a confirmed new version waits for the commit.
constexpr int kCommitWaitMs = 60'000;
// How long, and for how many bytes, it reads the later starts held for it.
constexpr int kHeldReadMs = 30'000;
constexpr std::size_t kHeldMaxBytes = 128u * 1024 * 1024;
constexpr std::string_view kStartedWord = "started ";
constexpr std::string_view kCommitted = "committed\n";
constexpr std::string_view kRefused = "refused\n";

// The confirmation socket of this process, when an update started it.
std::atomic<int> g_confirm_fd{-1};

// Gives the confirmation socket up: from now on this process no longer
// counts as started by an update. The descriptor, or -1.
int release_confirm_socket() {
  shell::set_started_by_update(false);
  return g_confirm_fd.exchange(-1);
}

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Waits until the socket has something to read (or its end); false on
// time-out or error.
bool wait_readable(int fd, std::chrono::steady_clock::time_point deadline) {
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    return ready > 0;
  }
}

// Everything up to the end of the socket, at most `limit` bytes, within the
// time; none on error, time-out or more.
std::optional<std::string> read_to_end(int fd, std::chrono::milliseconds timeout, std::size_t limit) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string text;
  char buffer[64 * 1024];
  while (true) {
    if (!wait_readable(fd, deadline)) return std::nullopt;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return text;
    if (text.size() + static_cast<std::size_t>(n) > limit) return std::nullopt;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

// One line from the socket within the time; none on end, error or time-out.
std::optional<std::string> read_line(int fd, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string line;
  while (line.size() < 256) {
    if (!wait_readable(fd, deadline)) return std::nullopt;
    char c = 0;
    const ssize_t n = ::recv(fd, &c, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    if (c == '\n') return line;
    line += c;
  }
  return std::nullopt;
}

// The new version, started as a child of this process in its process group
// (so it goes where this process would: a terminal's signals, a test's
// clean-up), with the other end of the confirmation socket as descriptor 3,
// and with this process's arguments, so a link it was started with opens
// there as well.
struct Launched {
  pid_t pid = -1;
  int socket = -1;
};

Result<Launched> launch_new_version(const fs::path& exe, const std::vector<std::string>& extra_args) {
  int pair[2] = {-1, -1};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
    return std::unexpected("cannot start the new version: " + errno_text(errno));
  // Everything the child needs is made before fork: a threaded process may
  // only call async-signal-safe functions between fork and exec.
  const std::string path = exe.string();
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with(std::string(kConfirmFdVariable) + "=")) env_strings.emplace_back(*e);
  }
  env_strings.push_back(std::string(kConfirmFdVariable) + "=" + std::to_string(kConfirmFd));
  std::vector<char*> envp;
  for (auto& text : env_strings) envp.push_back(text.data());
  envp.push_back(nullptr);
  std::vector<std::string> arg_strings{path};
  arg_strings.insert(arg_strings.end(), extra_args.begin(), extra_args.end());
  std::vector<char*> argv;
  for (auto& a : arg_strings) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Where close_range is missing, the child closes one by one up to the limit.
  rlimit files{};
  const int max_fd = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY &&
                             files.rlim_cur < 65536
                         ? static_cast<int>(files.rlim_cur)
                         : 65536;
  sigset_t none;
  sigemptyset(&none);

  const pid_t child = ::fork();
  if (child < 0) {
    const int err = errno;
    ::close(pair[0]);
    ::close(pair[1]);
    return std::unexpected("cannot start the new version: " + errno_text(err));
  }
  if (child == 0) {
    ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
    const int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, STDIN_FILENO);
    if (pair[1] == kConfirmFd) {
      ::fcntl(kConfirmFd, F_SETFD, 0);
    } else if (::dup2(pair[1], kConfirmFd) < 0) {
      ::_exit(127);
    }
    // The new version gets the standard streams and its confirmation socket,
    // nothing else this process has open (descriptors made without
    // close-on-exec by libraries or inherited from our own start).
    if (::close_range(kConfirmFd + 1, ~0U, 0) != 0) {
      for (int fd = kConfirmFd + 1; fd < max_fd; ++fd) ::close(fd);
    }
    ::execve(path.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(pair[1]);
  return Launched{child, pair[0]};
}

void end_child(pid_t pid) {
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// The running program's shared lock on its own version's tree.
update_install::Lock g_running_tree;

// Starts the version `current` was just switched to and waits for its
// confirmation. Confirmed: the update is committed, `before_exit` runs, the
// new version is told, with what `before_exit` gives it after the word (the
// later starts held for it), and this process ends with status 0. Otherwise
// the switch is undone and the failure text returned.
std::string start_switched_version(const update_install::Installation& installation, const std::string& previous,
                                   const std::string& version, const base::Version& expected,
                                   const std::vector<std::string>& args, std::chrono::milliseconds timeout,
                                   const std::function<std::string()>& before_exit) {
  // The new version proves its start: it confirms over the socket, once its
  // context is built and its main window exists, with the version it is.
  const fs::path new_exe = installation.root / "versions" / version / std::string(update_install::kTreeExecutable);
  auto launched = launch_new_version(new_exe, args);
  if (!launched) {
    (void)update_install::roll_back(installation, previous, version);
    return launched.error();
  }
  std::optional<std::string> reply = read_line(launched->socket, timeout);
  std::optional<std::string> failure;
  if (!reply || !reply->starts_with(kStartedWord)) {
    failure = "the new version did not start";
  } else {
    const std::string reported = reply->substr(kStartedWord.size());
    const auto reported_version = base::parse_semantic_version(reported);
    // Exactly the manifest's version, build metadata included: a release that
    // reports anything else would be found and installed again at every start.
    if (!reported_version || !(*reported_version == expected))
      failure = "the new version reports version " + reported + ", not " + version;
  }
  if (!failure) {
    if (auto f = update_install::test_fault("confirmed"); !f) failure = f.error();
  }
  if (failure) {
    write_all(launched->socket, kRefused);
    ::close(launched->socket);
    end_child(launched->pid);
    if (auto undone = update_install::roll_back(installation, previous, version); !undone)
      return *failure + "; " + undone.error();
    return *failure;
  }

  // Committed: the previous tree goes (unless another program still runs
  // from it; this one lets go of it first), this process gives up what the
  // new version takes over (the single-instance socket), tells it so and
  // ends without the exit events.
  g_running_tree = update_install::Lock();
  update_install::commit(installation, previous, version);
  const std::string held = before_exit();
  write_all(launched->socket, std::string(kCommitted) + held);
  shell::exit_process_now(0);
}

}  // namespace

std::chrono::milliseconds confirm_timeout(std::chrono::milliseconds configured) {
  if (const auto v = base::test_hook("BRENVOLTA_TEST_UPDATE_CONFIRM_MS")) {
    long ms = 0;
    const auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), ms);
    if (ec == std::errc{} && end == v->data() + v->size() && ms > 0) return std::chrono::milliseconds(ms);
  }
  return configured;
}

std::string hand_over_to_new_version(const shell::AppHandle& app, shell::LaterStartHold& hold,
                                     const update_install::Installation& installation, const std::string& previous,
                                     const std::string& version, const base::Version& expected,
                                     std::chrono::milliseconds timeout) {
  // The new version starts with this one's command line (a link it was
  // started with opens there too) and, once committed, takes the later
  // starts held since the download.
  std::vector<std::string> args = shell::process_args();
  if (!args.empty()) args.erase(args.begin());
  return start_switched_version(installation, previous, version, expected, args, timeout, [&app, &hold] {
    app.emit(shell::kPreExitCleanupEvent, "");
    return hold.take();
  });
}

void prepare_installation_at_start() {
  // This program's own tree stays while it runs.
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) g_running_tree = update_install::hold_running_tree(exe);

  // The confirmation socket: taken out of the environment, so nothing this
  // process starts (web processes, opened programs) inherits it.
  if (const char* value = std::getenv(kConfirmFdVariable)) {
    const bool ours = std::string_view(value) == std::to_string(kConfirmFd);
    ::unsetenv(kConfirmFdVariable);
    struct stat st {};
    if (ours && ::fstat(kConfirmFd, &st) == 0 && S_ISSOCK(st.st_mode)) {
      ::fcntl(kConfirmFd, F_SETFD, FD_CLOEXEC);
      g_confirm_fd.store(kConfirmFd);
      shell::set_started_by_update(true);
    }
  }

  // An interrupted update is completed or undone, unless an update of this
  // installation is under way in a live process (the one that started us).
  if (ec) return;
  auto installation = update_install::locate(exe);
  if (!installation) return;
  auto lock = update_install::try_lock(*installation);
  if (!lock) return;
  update_install::recover(*installation);
  const auto current = update_install::current_version(*installation);
  if (!current) return;
  std::vector<std::string> args = shell::process_args();
  if (*current != installation->running_version) {
    // This program's tree is no longer the installation's: the current
    // version runs in its place, with the same command line.
    const fs::path current_exe =
        installation->root / "versions" / *current / std::string(update_install::kTreeExecutable);
    if (args.empty()) args.push_back(current_exe.string());
    args.front() = current_exe.string();
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    *lock = update_install::Lock();
    g_running_tree = update_install::Lock();
    if (g_confirm_fd.load() >= 0) ::close(release_confirm_socket());
    ::execv(current_exe.c_str(), argv.data());
    base::print_stderr_line("cannot start version " + *current + " of this installation: " + errno_text(errno));
    std::_Exit(101);
  }

  // A new version installed while a page asked to stay starts now, before
  // any window, once the program that deferred it has ended.
  if (shell::started_by_update()) return;
  const auto waiting = update_install::pending_version(*installation);
  if (!waiting) return;
  auto taken = update_install::take_pending(*installation);
  if (!taken) return;
  const auto waiting_version = base::parse_semantic_version(*waiting);
  std::string failure;
  if (!waiting_version) {
    failure = "the installed version " + *waiting + " is invalid";
  } else if (auto switched = update_install::switch_to(*installation, *waiting); !switched) {
    failure = switched.error();
  } else {
    update_install::forget_pending(*installation);
    if (!args.empty()) args.erase(args.begin());
    failure = start_switched_version(*installation, installation->running_version, *waiting, *waiting_version, args,
                                     confirm_timeout(UpdaterSettings{}.confirm_timeout), [] { return std::string(); });
  }
  update_install::forget_pending(*installation);
  (void)update_install::remove_version_tree(*installation, *waiting);
  base::print_stderr_line("[updater] Update installation failed: " + failure);
}

void confirm_update_start(const shell::AppHandle& app) {
  const int fd = g_confirm_fd.load();
  if (fd < 0) return;
  const std::string message = std::string(kStartedWord) + app.context().version().to_string() + "\n";
  if (!write_all(fd, message)) shell::exit_process_now(0);
  // The answer comes once the previous version has committed the update; it
  // is awaited off the event loop. Without it this version ends: the update
  // that started it is undone.
  std::thread([app, fd] {
    const auto answer = read_line(fd, std::chrono::milliseconds(kCommitWaitMs));
    if (!answer || *answer + "\n" != kCommitted) {
      ::close(release_confirm_socket());
      shell::exit_process_now(0);
    }
    // After the word come the later starts held for this version, up to the
    // end of the socket (the previous version has ended by then).
    const auto held = read_to_end(fd, std::chrono::milliseconds(kHeldReadMs), kHeldMaxBytes);
    ::close(release_confirm_socket());
    if (!held) base::print_stderr_line("[updater] The later starts held by the previous version were not received");
    app.emit(shell::kUpdateCommittedEvent, held.value_or(""));
  }).detach();
}

}  // namespace bv::updates
