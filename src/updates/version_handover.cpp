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
#include <sstream>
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

// The single-instance socket and the held later starts, sent along with the
// line that names them: "listener {inode} {held} {bytes}" (the listener's
// and the held starts' descriptors attached), then the held starts' messages;
// or "listener none" when this process does not listen.
constexpr std::string_view kListenerWord = "listener ";
constexpr std::string_view kNoListener = "listener none\n";
constexpr std::string_view kTaken = "taken";
// The listener and the held starts, at most.
constexpr std::size_t kMaxPassedFds = 80;

bool send_passed_on(int fd, const std::optional<shell::PassedOn>& passed) {
  if (!passed) return write_all(fd, kNoListener);
  std::vector<int> fds{passed->listener};
  fds.insert(fds.end(), passed->held.begin(), passed->held.end());
  if (fds.size() > kMaxPassedFds) return false;
  const std::string head = std::string(kListenerWord) + std::to_string(passed->inode) + " " +
                           std::to_string(passed->held.size()) + " " + std::to_string(passed->messages.size()) + "\n";
  std::vector<char> control(CMSG_SPACE(sizeof(int) * fds.size()));
  iovec io{const_cast<char*>(head.data()), head.size()};
  msghdr message{};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  message.msg_control = control.data();
  message.msg_controllen = control.size();
  cmsghdr* c = CMSG_FIRSTHDR(&message);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
  std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
  ssize_t sent = 0;
  do {
    sent = ::sendmsg(fd, &message, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent <= 0) return false;
  return write_all(fd, std::string_view(head).substr(static_cast<std::size_t>(sent))) &&
         write_all(fd, passed->messages);
}

// One line from the socket, with the descriptors that came along with it
// (close-on-exec); none on end, error or time-out.
std::optional<std::string> read_line_with_fds(int fd, std::chrono::milliseconds timeout, std::vector<int>& fds) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string line;
  while (line.size() < 256) {
    if (!wait_readable(fd, deadline)) return std::nullopt;
    char c = 0;
    iovec io{&c, 1};
    std::vector<char> control(CMSG_SPACE(sizeof(int) * kMaxPassedFds));
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    const ssize_t n = ::recvmsg(fd, &message, MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR) continue;
    for (cmsghdr* h = CMSG_FIRSTHDR(&message); h != nullptr; h = CMSG_NXTHDR(&message, h)) {
      if (h->cmsg_level != SOL_SOCKET || h->cmsg_type != SCM_RIGHTS) continue;
      const std::size_t count = (h->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (std::size_t i = 0; i < count; ++i) {
        int received = -1;
        std::memcpy(&received, CMSG_DATA(h) + i * sizeof(int), sizeof(int));
        fds.push_back(received);
      }
    }
    if (n <= 0) return std::nullopt;
    if (c == '\n') return line;
    line += c;
  }
  return std::nullopt;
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

// Exactly `size` bytes within the time; none on end, error or time-out.
std::optional<std::string> read_exactly(int fd, std::size_t size, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string text(size, '\0');
  std::size_t got = 0;
  while (got < size) {
    if (!wait_readable(fd, deadline)) return std::nullopt;
    const ssize_t n = ::recv(fd, text.data() + got, size - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    got += static_cast<std::size_t>(n);
  }
  return text;
}

// What the previous version passed on, read after its line; none when it
// cannot be read whole (the descriptors are closed then). A version from
// before the socket was passed on commits first and sends its word, then the
// later starts it acknowledged itself, up to the end of the socket: that
// comes as no listener (-1) with those starts, and `committed` set.
std::optional<std::optional<shell::PassedOn>> receive_passed_on(int fd, bool& committed) {
  std::vector<int> fds;
  const auto line = read_line_with_fds(fd, std::chrono::milliseconds(kCommitWaitMs), fds);
  auto fail = [&fds]() -> std::optional<std::optional<shell::PassedOn>> {
    for (int received : fds) ::close(received);
    return std::nullopt;
  };
  if (!line) return fail();
  if (*line + "\n" == kNoListener && fds.empty()) return std::optional<shell::PassedOn>{};
  if (*line + "\n" == kCommitted && fds.empty()) {
    committed = true;
    const auto held = read_to_end(fd, std::chrono::milliseconds(kHeldReadMs), kHeldMaxBytes);
    if (!held) base::print_stderr_line("[updater] The later starts held by the previous version were not received");
    shell::PassedOn earlier;
    earlier.messages = held.value_or("");
    return std::optional<shell::PassedOn>(std::move(earlier));
  }
  if (!line->starts_with(kListenerWord)) return fail();
  unsigned long long inode = 0;
  std::size_t held = 0;
  std::size_t bytes = 0;
  std::istringstream in(line->substr(kListenerWord.size()));
  if (!(in >> inode >> held >> bytes) || fds.size() != held + 1 || bytes > kHeldMaxBytes) return fail();
  auto messages = read_exactly(fd, bytes, std::chrono::milliseconds(kHeldReadMs));
  if (!messages) return fail();
  shell::PassedOn passed;
  passed.listener = fds.front();
  passed.inode = inode;
  passed.held.assign(fds.begin() + 1, fds.end());
  passed.messages = std::move(*messages);
  return std::optional<shell::PassedOn>(std::move(passed));
}

// Starts the version `installation` was just switched to and waits for its
// confirmation. Confirmed: the listener and the later starts `hold` kept go
// to the new version; once it has them the update is committed and this
// process ends with status 0. Otherwise the switch is undone (the new
// version ended) and the failure text returned; this process serves the
// socket again and handles the held starts when `hold` ends.
std::string start_switched_version(const shell::AppHandle& app, shell::LaterStartHold& hold,
                                   const update_install::Installation& installation, const std::string& previous,
                                   const std::string& version, const base::Version& expected,
                                   const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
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
  // The listener and the held later starts go over; the update is committed
  // only once the new version has them (it answers "taken"), so a later
  // start always finds a listener that handles it: this process before,
  // the new version after.
  if (!failure) {
    const auto passed = hold.pass_on();
    if (!send_passed_on(launched->socket, passed) || read_line(launched->socket, timeout) != std::string(kTaken))
      failure = "the new version ended before it took over";
  }
  if (failure) {
    write_all(launched->socket, kRefused);
    ::close(launched->socket);
    end_child(launched->pid);
    if (auto undone = update_install::roll_back(installation, previous, version); !undone)
      return *failure + "; " + undone.error();
    return *failure;
  }

  // Committed: the new version serves from now on (it goes on by itself
  // should this process end before it says so); the previous tree goes
  // unless another program still runs from it (this one lets go of it
  // first), and this process ends without the exit events.
  hold.passed();
  update_install::commit_switch(installation);
  (void)write_all(launched->socket, kCommitted);
  ::close(launched->socket);
  app.emit(shell::kPreExitCleanupEvent, "");
  g_running_tree = update_install::Lock();
  if (previous != version) (void)update_install::remove_version_tree(installation, previous);
  shell::exit_process_now(0);
}

// A version started by an update whose previous version ended after it
// passed everything on: the update stands when `current` names this
// version, and this process completes the commit. False when it does not.
bool complete_commit_of_running_version() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return false;
  auto installation = update_install::locate(exe);
  if (!installation) return false;
  auto lock = update_install::try_lock(*installation);
  if (!lock) return update_install::current_version(*installation) == installation->running_version;
  return update_install::complete_commit(*installation);
}

// With the lock of updates held: an update that did not reach its commit is
// undone (and leftovers removed); when this program's tree is no longer the
// installation's, the current version runs in its place, with the same
// command line.
void make_whole(const update_install::Installation& installation, update_install::Lock& lock) {
  update_install::recover(installation);
  const auto current = update_install::current_version(installation);
  if (!current || *current == installation.running_version) return;
  std::vector<std::string> args = shell::process_args();
  const fs::path current_exe =
      installation.root / "versions" / *current / std::string(update_install::kTreeExecutable);
  if (args.empty()) args.push_back(current_exe.string());
  args.front() = current_exe.string();
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  lock = update_install::Lock();
  g_running_tree = update_install::Lock();
  if (g_confirm_fd.load() >= 0) ::close(release_confirm_socket());
  ::execv(current_exe.c_str(), argv.data());
  base::print_stderr_line("cannot start version " + *current + " of this installation: " + errno_text(errno));
  std::_Exit(101);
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
  // started with opens there too) and takes the listener and the later
  // starts held since the download.
  std::vector<std::string> args = shell::process_args();
  if (!args.empty()) args.erase(args.begin());
  return start_switched_version(app, hold, installation, previous, version, expected, args, timeout);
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
  make_whole(*installation, *lock);
}

void switch_to_waiting_version(const shell::AppHandle& app) {
  // Only a first instance gets here (a later start has handed over and
  // ended): it serves the socket, holds later starts from now on, and passes
  // both to the waiting version.
  if (shell::started_by_update()) return;
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return;
  auto installation = update_install::locate(exe);
  if (!installation) return;
  auto lock = update_install::try_lock(*installation);
  if (!lock) return;
  // An update this start found under way may have ended part-way since.
  make_whole(*installation, *lock);
  const auto waiting = update_install::pending_version(*installation);
  if (!waiting) return;
  // Not while the program that deferred it still runs.
  auto taken = update_install::take_pending(*installation);
  if (!taken) return;
  const auto current = update_install::current_version(*installation);
  if (!current || *current != installation->running_version) return;
  const auto waiting_version = base::parse_semantic_version(*waiting);
  const auto current_version = base::parse_semantic_version(*current);
  // A version never goes backwards: one that is not newer than the current
  // one (another user of the installation updated past it) is dropped.
  if (waiting_version && current_version && !(*current_version < *waiting_version)) {
    update_install::forget_pending(*installation);
    (void)update_install::remove_version_tree(*installation, *waiting);
    return;
  }
  std::string failure;
  if (!waiting_version) {
    failure = "the installed version " + *waiting + " is invalid";
  } else if (auto switched = update_install::switch_to(*installation, *waiting); !switched) {
    failure = switched.error();
  } else {
    update_install::forget_pending(*installation);
    std::vector<std::string> args = shell::process_args();
    if (!args.empty()) args.erase(args.begin());
    shell::LaterStartHold hold(app);
    failure = start_switched_version(app, hold, *installation, installation->running_version, *waiting,
                                     *waiting_version, args, confirm_timeout(UpdaterSettings{}.confirm_timeout));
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
  (void)update_install::test_fault("started");
  // The rest is awaited off the event loop: the listener and the held later
  // starts, then the commit. Without them this version ends: the update that
  // started it is undone.
  std::thread([app, fd] {
    bool committed = false;
    auto passed = receive_passed_on(fd, committed);
    if (passed && committed) {
      // An earlier version's hand-over: committed already, and it has ended.
      ::close(release_confirm_socket());
      shell::take_over_single_instance(app, std::move(*passed));
      return;
    }
    if (!passed || !write_all(fd, std::string(kTaken) + "\n")) {
      if (passed && *passed) {
        ::close((*passed)->listener);
        for (int held : (*passed)->held) ::close(held);
      }
      ::close(release_confirm_socket());
      shell::exit_process_now(0);
    }
    const auto answer = read_line(fd, std::chrono::milliseconds(kCommitWaitMs));
    ::close(release_confirm_socket());
    // Without the word the previous version ended part-way: the update
    // stands when `current` names this version (this process completes
    // the commit), and is undone otherwise.
    if (!answer || *answer + "\n" != kCommitted) {
      if (answer || !complete_commit_of_running_version()) shell::exit_process_now(0);
    }
    shell::take_over_single_instance(app, std::move(*passed));
  }).detach();
}

}  // namespace bv::updates
