#include "shell/facilities/single_instance.hpp"

#include "shell/lifecycle.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "base/diagnostics.hpp"
#include "shell/text.hpp"
#include "manifest/context.hpp"
#include "shell/app_core.hpp"
#include "shell/facilities/single_instance_socket.hpp"
#include "shell/process.hpp"

namespace bv::shell {
namespace single_instance {

namespace {

constexpr int kIoTimeoutMs = 2000;

std::string errno_text(std::string_view what, int error) {
  return cat(what, ": ", std::strerror(error));
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  [[nodiscard]] int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

std::optional<sockaddr_un> socket_address(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.size() >= sizeof address.sun_path) return std::nullopt;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

void put_u32(std::string& out, std::uint32_t value) {
  out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

// Parses one message through `read_exact(char*, size) -> bool`; a read
// that fails ends the message as malformed.
template <class Read>
std::optional<Handover> parse(Read&& read_exact) {
  std::uint32_t head = 0;
  if (!read_exact(reinterpret_cast<char*>(&head), sizeof head)) return std::nullopt;
  const bool with_token = (head & kActivationTokenFlag) != 0;
  const std::uint32_t count = head & ~kActivationTokenFlag;
  const std::uint32_t fixed = with_token ? 2 : 1;  // working folder, token
  if (count < fixed || count > kMaxArgs + fixed) return std::nullopt;
  std::size_t total = sizeof head;
  std::vector<std::string> strings;
  strings.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t length = 0;
    if (!read_exact(reinterpret_cast<char*>(&length), sizeof length)) return std::nullopt;
    total += sizeof length + length;
    if (total > kMaxMessageBytes) return std::nullopt;
    if (with_token && i == 1 && length > kMaxActivationTokenBytes) return std::nullopt;
    std::string text(length, '\0');
    if (length > 0 && !read_exact(text.data(), length)) return std::nullopt;
    strings.push_back(std::move(text));
  }
  Handover handover;
  handover.cwd = std::move(strings.front());
  // A token we would not send ourselves is dropped; the hand-over stands.
  if (with_token && is_valid_activation_token(strings[1])) handover.activation_token = std::move(strings[1]);
  handover.args.assign(std::make_move_iterator(strings.begin() + fixed), std::make_move_iterator(strings.end()));
  return handover;
}

// Reads exactly `size` bytes, waiting at most kIoTimeoutMs for each piece.
bool read_exact_fd(int fd, char* data, std::size_t size) {
  while (size > 0) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, kIoTimeoutMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t got = ::recv(fd, data, size, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    data += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace

Status check_private_folder(const std::filesystem::path& dir, uid_t uid) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(errno_text(dir.string(), errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(cat(dir.string(), " is not a private folder"));
  if (st.st_uid != uid) return std::unexpected(cat(dir.string(), " belongs to another user"));
  if ((st.st_mode & 077) != 0) return std::unexpected(cat(dir.string(), " is open to other users"));
  return {};
}

bool is_valid_activation_token(std::string_view token) {
  return !token.empty() && token.size() <= kMaxActivationTokenBytes &&
         std::ranges::all_of(token, [](char c) { return c > ' ' && c < 0x7f; });
}

std::string activation_token_from_env() {
  for (const char* name : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && is_valid_activation_token(value)) return value;
  }
  return {};
}

Result<std::filesystem::path> socket_path(std::string_view identifier, const std::filesystem::path& tmp) {
  const std::string file = std::string(identifier) + ".sock";
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime != '\0') {
    return std::filesystem::path(runtime) / file;
  }
  const std::filesystem::path dir = tmp / cat(identifier, "-", ::getuid());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(errno_text(cat("cannot create ", dir.string()), errno));
  }
  if (auto ok = check_private_folder(dir, ::getuid()); !ok) return std::unexpected(std::move(ok.error()));
  return dir / file;
}

std::string encode(const Handover& handover) {
  const bool with_token = is_valid_activation_token(handover.activation_token);
  std::string out;
  const auto count = static_cast<std::uint32_t>(handover.args.size() + (with_token ? 2 : 1));
  put_u32(out, with_token ? count | kActivationTokenFlag : count);
  put_u32(out, static_cast<std::uint32_t>(handover.cwd.size()));
  out += handover.cwd;
  if (with_token) {
    put_u32(out, static_cast<std::uint32_t>(handover.activation_token.size()));
    out += handover.activation_token;
  }
  for (const auto& arg : handover.args) {
    put_u32(out, static_cast<std::uint32_t>(arg.size()));
    out += arg;
  }
  return out;
}

Prefix decode_prefix(std::string_view bytes) {
  const std::string_view all = bytes;
  bool ran_out = false;
  auto handover = parse([&](char* data, std::size_t size) {
    if (bytes.size() < size) {
      ran_out = true;
      return false;
    }
    std::memcpy(data, bytes.data(), size);
    bytes.remove_prefix(size);
    return true;
  });
  Prefix prefix;
  if (handover) {
    prefix.state = PrefixState::Complete;
    prefix.handover = std::move(*handover);
    prefix.size = all.size() - bytes.size();
  } else {
    prefix.state = ran_out ? PrefixState::Incomplete : PrefixState::Malformed;
  }
  return prefix;
}

std::optional<Handover> decode(std::string_view bytes) {
  Prefix prefix = decode_prefix(bytes);
  if (prefix.state != PrefixState::Complete || prefix.size != bytes.size()) return std::nullopt;
  return std::move(prefix.handover);
}

std::optional<std::vector<Handover>> decode_sequence(std::string_view bytes) {
  std::vector<Handover> handovers;
  while (!bytes.empty()) {
    Prefix prefix = decode_prefix(bytes);
    if (prefix.state != PrefixState::Complete) return std::nullopt;
    handovers.push_back(std::move(prefix.handover));
    bytes.remove_prefix(prefix.size);
  }
  return handovers;
}

std::optional<std::string> exceeds_bounds(const Handover& handover) {
  if (handover.args.size() > kMaxArgs) return cat("it has more than ", kMaxArgs, " arguments");
  // The message's size is what the listener counts against its bound.
  if (encode(handover).size() > kMaxMessageBytes) return std::string("it is larger than 1 MiB");
  return std::nullopt;
}

std::optional<uid_t> peer_uid(int fd) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return std::nullopt;
  return credentials.uid;
}

std::optional<Handover> receive(int fd, uid_t expected_uid) {
  const auto uid = peer_uid(fd);
  if (!uid || *uid != expected_uid) return std::nullopt;
  return parse([fd](char* data, std::size_t size) { return read_exact_fd(fd, data, size); });
}

SendOutcome send_to_running_instance(const std::filesystem::path& socket, const Handover& handover,
                                     uid_t expected_uid, int answer_time_ms) {
  const auto address = socket_address(socket);
  if (!address) return SendOutcome::NoListener;
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return SendOutcome::NoListener;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(answer_time_ms);
  // A connect to a listener whose queue is full, and a send it does not
  // read, wait no longer than the answer may take.
  const timeval limit{answer_time_ms / 1000, (answer_time_ms % 1000) * 1000};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  int rc = 0;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // Queued but never taken: somebody listens there and does not answer.
    if (errno == EAGAIN || errno == EINPROGRESS) return SendOutcome::NoAnswer;
    // Whatever else keeps the connection from being made, nobody is listening there.
    return SendOutcome::NoListener;
  }
  // The command line may hold a link with a sign-in token: it goes to
  // nobody but our own user.
  const auto listener = peer_uid(fd.get());
  if (!listener || *listener != expected_uid) return SendOutcome::ForeignListener;
  if (exceeds_bounds(handover)) return SendOutcome::TooLarge;
  const std::string message = encode(handover);
  const char* data = message.data();
  std::size_t left = message.size();
  while (left > 0) {
    const ssize_t sent = ::send(fd.get(), data, left, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return SendOutcome::NoAnswer;
    if (sent <= 0) return SendOutcome::Refused;
    data += sent;
    left -= static_cast<std::size_t>(sent);
  }
  // Taken: the listener holds the whole message and handles it if this
  // start still waits. The decision is the start's, so a start that gives up
  // here (its end closed) is never handled as well.
  char answer = 0;
  while (true) {
    const auto remaining =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (remaining <= 0) return SendOutcome::NoAnswer;
    pollfd p{fd.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(remaining));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return SendOutcome::Refused;
    if (ready == 0) return SendOutcome::NoAnswer;
    const ssize_t got = ::recv(fd.get(), &answer, 1, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got != 1 || answer != kTaking) return SendOutcome::Refused;
    break;
  }
  const char go = kGo;
  if (::send(fd.get(), &go, 1, MSG_NOSIGNAL) != 1) return SendOutcome::Refused;
  // Handled, or the connection closes unanswered (the instance that held
  // this start ended): no time limit, as handling may wait on the user (an
  // update's question) while this start has no window of its own.
  while (true) {
    const ssize_t got = ::recv(fd.get(), &answer, 1, 0);
    if (got < 0 && errno == EINTR) continue;
    return got == 1 && answer == kHandled ? SendOutcome::Delivered : SendOutcome::Refused;
  }
}

}  // namespace single_instance

namespace {

using namespace single_instance;

// Sockets this process listens on, removed at exit if still ours.
struct OwnedSockets {
  std::mutex mutex;
  std::vector<std::pair<std::filesystem::path, ino_t>> entries;
};

OwnedSockets& owned_sockets() {
  static auto* sockets = new OwnedSockets();  // outlives every static destructor
  return *sockets;
}

void remove_if_ours(const std::filesystem::path& path, ino_t inode) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_ino == inode) ::unlink(path.c_str());
}

void remove_owned_sockets_at_exit() {
  auto& owned = owned_sockets();
  std::lock_guard lock(owned.mutex);
  for (const auto& [path, inode] : owned.entries) remove_if_ours(path, inode);
  owned.entries.clear();
}

void remember_socket(const std::filesystem::path& path, ino_t inode) {
  static std::once_flag registered;
  std::call_once(registered, [] { std::atexit(remove_owned_sockets_at_exit); });
  auto& owned = owned_sockets();
  std::lock_guard lock(owned.mutex);
  owned.entries.emplace_back(path, inode);
}

// `remove`: the socket file goes too (nobody serves it any more); otherwise
// it stays for the version this process passed its listener to.
void forget_socket(const std::filesystem::path& path, ino_t inode, bool remove = true) {
  auto& owned = owned_sockets();
  std::lock_guard lock(owned.mutex);
  std::erase_if(owned.entries, [&](const auto& e) { return e.first == path && e.second == inode; });
  if (remove) remove_if_ours(path, inode);
}

Result<Fd> bind_listener(const std::filesystem::path& path, ino_t& inode) {
  const auto address = socket_address(path);
  if (!address) return std::unexpected(cat("socket path too long: ", path.string()));
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(errno_text("cannot create the single-instance socket", errno));
  // Only the user may connect: the socket file is created 0600.
  const mode_t previous = ::umask(0177);
  const int rc = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address);
  const int bind_error = errno;
  ::umask(previous);
  if (rc != 0) {
    errno = bind_error;
    return std::unexpected(errno_text(cat("cannot bind ", path.string()), bind_error));
  }
  ::chmod(path.c_str(), 0600);
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) inode = st.st_ino;
  // Later starts wait in the queue while the socket passes to a new version.
  if (::listen(fd.get(), SOMAXCONN) != 0) {
    const int error = errno;
    ::unlink(path.c_str());
    return std::unexpected(errno_text("cannot listen on the single-instance socket", error));
  }
  return fd;
}

// A later start's connection, shared by whoever handles it: closed
// unanswered when the last holder lets it go.
using StartConnection = std::shared_ptr<Fd>;

// Hands one later start to the callback on the event loop; the start is
// acknowledged once the callback has run. Dropped unrun (the loop has ended,
// the process ends), its connection closes unanswered and the start tries
// again.
void deliver(const AppHandle& app, const SecondInstanceCallback& callback, Handover handover,
             StartConnection connection) {
  app.run_on_main_thread([app, callback, h = std::move(handover), connection]() mutable {
    // The later start's launch lets the window it focuses come to the front.
    Platform& platform = app.core()->platform();
    if (!h.activation_token.empty()) platform.set_activation_token(std::move(h.activation_token));
    try {
      if (callback) callback(app, std::move(h.args), std::move(h.cwd));
    } catch (const std::exception& e) {
      base::print_stderr_line(std::string("the second-instance callback failed: ") + e.what());
    } catch (...) {
      base::print_stderr_line("the second-instance callback failed");
    }
    platform.set_activation_token(std::nullopt);
    if (connection && *connection) (void)!::send(connection->get(), &kHandled, 1, MSG_NOSIGNAL);
  });
}

struct HeldStart {
  Handover handover;
  StartConnection connection;
};

// Where later starts go: to the callback, or held while this process
// replaces itself (LaterStartHold). Managed state of the facility.
struct LaterStartGate {
  struct State {
    std::mutex mutex;
    bool holding = false;
    std::vector<HeldStart> held;
    SecondInstanceCallback callback;
    // Set by the facility: stop and resume serving the socket for a
    // hand-over, and take over what a previous version passed on.
    std::function<std::optional<PassedOn>()> pause;
    std::function<void(bool passed)> resume;
    std::function<void(std::optional<PassedOn>)> take_over;
  };
  std::shared_ptr<State> state = std::make_shared<State>();
};

// How many later starts are held at most; a later start beyond is closed
// unanswered and tries again.
constexpr std::size_t kMaxHeld = 64;
// How long a connection may take to send its whole hand-over, and then to
// say it still waits.
constexpr auto kReceiveTime = std::chrono::seconds(5);
// Connections served at once; more wait in the listen queue.
constexpr std::size_t kMaxConnections = 32;
// Attempts of a later start whose listener closes the connection unanswered
// (it ended, or passed the socket on), and the pause before the next.
constexpr int kAttempts = 6;
constexpr auto kRetryPause = std::chrono::milliseconds(100);

class SingleInstancePlugin final : public Plugin {
 public:
  explicit SingleInstancePlugin(SecondInstanceCallback callback) { gate_.state->callback = std::move(callback); }

  ~SingleInstancePlugin() override { stop(true); }

  [[nodiscard]] std::string_view name() const override { return "single-instance"; }

  Status initialize(AppHandle app) override {
    auto& gate = *gate_.state;
    gate.pause = [this]() { return pause(); };
    gate.resume = [this, app](bool passed) { resume(app, passed); };
    if (auto managed = app.manage(gate_); !managed) return managed;
    // A version started by an update serves the socket the version it
    // replaces passes on, once the update is committed; until then that
    // version serves it.
    // Once the loop has ended nothing here handles a later start: the socket
    // goes, and starts taken but not handled try again and find the next
    // instance (or become it). Not while it is passed to a new version.
    app.listen(std::string(kLoopEndedEvent), [this](std::string_view) {
      if (!paused_.load()) stop(true);
    });
    if (started_by_update()) {
      gate.take_over = [this, app](std::optional<PassedOn> passed) { take_over(app, std::move(passed)); };
      return {};
    }
    return start_listening(app);
  }

 private:
  Status start_listening(const AppHandle& app) {
    const std::string identifier(app.context().identifier());
    const uid_t self = ::getuid();
    auto path = socket_path(identifier);
    if (!path) {
      start_alone(path.error());
      return {};
    }
    // In a folder that others may change, neither what answers there nor
    // our own socket can be trusted.
    if (auto ok = check_private_folder(path->parent_path(), self); !ok) {
      start_alone(ok.error());
      return {};
    }
    path_ = *path;

    const Handover handover{process_args(), current_working_dir(), activation_token_from_env()};
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      if (attempt > 0) std::this_thread::sleep_for(kRetryPause);
      switch (send_to_running_instance(path_, handover, self)) {
        case SendOutcome::Delivered:
          // Another instance runs and has handled the command line.
          exit_process_now(0);
        case SendOutcome::TooLarge:
          handover_failed(cat("The running instance does not take this start's command line: ",
                              exceeds_bounds(handover).value_or("it is too large")));
        case SendOutcome::Refused:
          // Closed unanswered: the instance ended (or passed the socket on)
          // before it handled this start. Once more from the start.
          continue;
        case SendOutcome::NoAnswer:
          // An instance that does not answer may never do so: this start
          // runs on its own rather than lose its command line.
          start_alone(cat(path_.string(), " does not answer within ", kAnswerTimeoutMs / 1000, " seconds"));
          return {};
        case SendOutcome::ForeignListener:
          // Our own folder: the socket there is ours to replace.
          base::print_stderr_line(cat("[desktop][single-instance] Starting as the first instance: ",
                                      path_.string(), " is served by another user"));
          break;
        case SendOutcome::NoListener:
          break;
      }
      auto bound = claim_socket(self);
      if (!bound) {
        start_alone(bound.error());
        return {};
      }
      if (*bound) return serve_from_now(app);
      // Another start listens there now: hand over to it.
    }
    handover_failed("The running instance closed the connection without taking this start's command line");
  }

  // Under the lock that serialises simultaneous starts: when nobody of ours
  // listens, the socket file left there is stale (anything else there is
  // not ours to remove) and this start binds its own. False when an
  // instance of ours listens there by now.
  Result<bool> claim_socket(uid_t self) {
    const std::string lock_name = path_.filename().replace_extension(".lock").string();
    Fd lock(::open((path_.parent_path() / lock_name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (lock) {
      while (::flock(lock.get(), LOCK_EX) != 0 && errno == EINTR) {
      }
    }
    // A listener of another user in our own folder is ours to replace.
    if (const auto listener = listening_uid(path_); listener && *listener == self) return false;
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0) {
      if (!S_ISSOCK(st.st_mode)) return std::unexpected(cat(path_.string(), " is not a socket"));
      ::unlink(path_.c_str());
    }
    auto listener = bind_listener(path_, inode_);
    if (!listener) return std::unexpected(listener.error());
    listener_ = std::move(*listener);
    remember_socket(path_, inode_);
    return true;
  }

  // The uid of whoever listens at `path`; none when nobody does.
  static std::optional<uid_t> listening_uid(const std::filesystem::path& path) {
    const auto address = socket_address(path);
    if (!address) return std::nullopt;
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return std::nullopt;
    int rc = 0;
    do {
      rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address);
    } while (rc != 0 && errno == EINTR);
    // A full queue (EAGAIN) still means somebody listens.
    if (rc != 0 && errno != EAGAIN) return std::nullopt;
    if (rc != 0) return ::getuid();
    return peer_uid(fd.get());
  }

  Status serve_from_now(const AppHandle& app) {
    wake_ = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake_ || ::fcntl(listener_.get(), F_SETFL, O_NONBLOCK) != 0) {
      forget_socket(path_, inode_);
      listener_.reset();
      start_alone(errno_text("cannot serve the single-instance socket", errno));
      return {};
    }
    stopping_.store(false);
    thread_ = std::thread([this, app] { serve(app); });
    return {};
  }

  // A version started by an update: the socket its previous version served,
  // with the later starts it held, handled before any new one.
  void take_over(const AppHandle& app, std::optional<PassedOn> passed) {
    if (!passed || passed->listener < 0) {
      // No socket came along (an earlier version's hand-over): it acknowledged
      // the later starts it held itself, so they are only handled here.
      if (passed) {
        if (auto held = decode_sequence(passed->messages)) {
          for (auto& handover : *held) deliver(app, gate_.state->callback, std::move(handover), {});
        } else {
          base::print_stderr_line("[desktop][single-instance] The later starts passed on by the previous version "
                                  "are not readable");
        }
      }
      if (auto listening = start_listening(app); !listening) base::print_stderr_line(listening.error());
      return;
    }
    // Taken on the hand-over's thread; the loop's end may stop it meanwhile.
    std::lock_guard lock(stop_mutex_);
    listener_ = Fd(passed->listener);
    inode_ = static_cast<ino_t>(passed->inode);
    std::vector<StartConnection> connections;
    for (int fd : passed->held) connections.push_back(std::make_shared<Fd>(fd));
    auto held = decode_sequence(passed->messages);
    if (!held || held->size() != connections.size()) {
      // Closed unanswered: those starts try again and come back here.
      base::print_stderr_line("[desktop][single-instance] The later starts passed on by the previous version "
                              "are not readable");
      held.emplace();
      connections.clear();
    }
    for (std::size_t i = 0; i < held->size(); ++i)
      deliver(app, gate_.state->callback, std::move((*held)[i]), connections[i]);
    if (auto path = socket_path(app.context().identifier())) path_ = *path;
    remember_socket(path_, inode_);
    if (auto serving = serve_from_now(app); !serving) base::print_stderr_line(serving.error());
  }

  // This run goes on without the facility: it hands nothing over and is
  // handed nothing.
  static void start_alone(std::string_view why) {
    base::print_stderr_line(cat("[desktop][single-instance] Starting as the first instance: ", why));
  }

  [[noreturn]] static void handover_failed(std::string_view why) {
    base::print_stderr_line(cat("[desktop][single-instance] ", why));
    exit_process_now(kFatalExitStatus);
  }

  // Ends the serving thread; connections half-way through their hand-over
  // close unanswered (their starts try again).
  void end_thread() {
    stopping_.store(true);
    const std::uint64_t one = 1;
    if (wake_) (void)!::write(wake_.get(), &one, sizeof one);
    if (thread_.joinable()) {
      if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();
      } else {
        thread_.join();
      }
    }
  }

  // Stops taking later starts for good; `remove`: the socket goes too.
  void stop(bool remove) {
    std::lock_guard lock(stop_mutex_);
    if (!listener_) return;
    forget_socket(path_, inode_, remove);
    end_thread();
    listener_.reset();
  }

  std::optional<PassedOn> pause() {
    std::lock_guard lock(stop_mutex_);
    if (!listener_) return std::nullopt;
    end_thread();
    paused_.store(true);
    PassedOn passed;
    passed.listener = listener_.get();
    passed.inode = inode_;
    auto& gate = *gate_.state;
    std::lock_guard held_lock(gate.mutex);
    for (const auto& start : gate.held) {
      passed.held.push_back(start.connection->get());
      passed.messages += encode(start.handover);
    }
    return passed;
  }

  void resume(const AppHandle& app, bool passed) {
    std::lock_guard lock(stop_mutex_);
    if (!listener_) return;
    if (passed) {
      // The new version serves it; the file stays for it.
      forget_socket(path_, inode_, false);
      return;
    }
    if (thread_.joinable()) return;  // never paused
    paused_.store(false);
    if (auto serving = serve_from_now(app); !serving) base::print_stderr_line(serving.error());
  }

  struct Connection {
    Fd fd;
    std::string bytes;
    std::chrono::steady_clock::time_point deadline;
    // Read whole and answered kTaking: waits for the start's kGo.
    std::optional<Handover> handover;
  };

  // One thread serves every connection at once, each within its own time, so
  // a client that connects and sends nothing (or slowly) holds up nobody else.
  void serve(const AppHandle& app) {
    const uid_t self = ::getuid();
    std::vector<Connection> connections;
    while (!stopping_.load()) {
      const auto now = std::chrono::steady_clock::now();
      std::erase_if(connections, [&](const Connection& c) { return c.deadline <= now; });

      std::vector<pollfd> fds;
      fds.push_back({wake_.get(), POLLIN, 0});
      const bool taking = connections.size() < kMaxConnections;
      fds.push_back({taking ? listener_.get() : -1, POLLIN, 0});
      auto next = now + std::chrono::hours(1);
      for (const auto& c : connections) {
        fds.push_back({c.fd.get(), POLLIN, 0});
        next = std::min(next, c.deadline);
      }
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
      const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(wait, 0)));
      if (ready < 0) {
        if (errno == EINTR) continue;
        base::print_stderr_line(errno_text("the single-instance listener stopped", errno));
        return;
      }
      if (fds[0].revents != 0) {
        std::uint64_t count = 0;
        (void)!::read(wake_.get(), &count, sizeof count);
        continue;
      }
      // Connections first (their slots in `fds` follow the two fixed ones),
      // then new ones, so indices stay valid.
      for (std::size_t i = connections.size(); i-- > 0;) {
        if (fds[i + 2].revents == 0) continue;
        if (!read_from(app, connections[i])) connections.erase(connections.begin() + static_cast<long>(i));
      }
      if (fds[1].revents != 0) accept_waiting(connections, self);
    }
  }

  // Takes what waits in the listen queue, within the connection limit; only
  // our own user's connections are kept.
  void accept_waiting(std::vector<Connection>& connections, uid_t self) {
    while (connections.size() < kMaxConnections) {
      Fd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!connection) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;  // nothing waits, or no descriptor is free now
      }
      const auto uid = peer_uid(connection.get());
      if (!uid || *uid != self) continue;  // another user: not heard
      connections.push_back({std::move(connection), {}, std::chrono::steady_clock::now() + kReceiveTime, {}});
    }
  }

  // Reads what arrived; false once the connection is done with here.
  bool read_from(const AppHandle& app, Connection& c) {
    char buffer[64 * 1024];
    const ssize_t got = ::recv(c.fd.get(), buffer, c.handover ? 1 : sizeof buffer, 0);
    if (got < 0) return errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK;
    if (got == 0) return false;  // the start gave up (or ended before its message did)
    if (c.handover) {
      // The start still waits: from now on it is this process's to handle.
      if (buffer[0] == kGo) accept_handover(app, std::move(*c.handover), std::make_shared<Fd>(std::move(c.fd)));
      return false;
    }
    c.bytes.append(buffer, static_cast<std::size_t>(got));
    Prefix prefix = decode_prefix(c.bytes);
    if (prefix.state == PrefixState::Incomplete) return true;
    // Malformed, or more than one message: not our later start.
    if (prefix.state == PrefixState::Malformed || prefix.size != c.bytes.size()) return false;
    if (::send(c.fd.get(), &kTaking, 1, MSG_NOSIGNAL) != 1) return false;
    c.handover = std::move(prefix.handover);
    c.deadline = std::chrono::steady_clock::now() + kReceiveTime;
    return true;
  }

  // Hands the later start on, or holds it; beyond the bound it is closed
  // unanswered.
  void accept_handover(const AppHandle& app, Handover handover, StartConnection connection) {
    auto& gate = *gate_.state;
    std::lock_guard lock(gate.mutex);
    if (gate.holding) {
      if (gate.held.size() < kMaxHeld) gate.held.push_back({std::move(handover), std::move(connection)});
      return;
    }
    deliver(app, gate.callback, std::move(handover), std::move(connection));
  }

  LaterStartGate gate_;
  std::filesystem::path path_;
  ino_t inode_ = 0;
  Fd listener_;
  Fd wake_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> paused_{false};
  std::mutex stop_mutex_;
  std::thread thread_;
};

}  // namespace

LaterStartHold::LaterStartHold(AppHandle app) : app_(std::move(app)) {
  if (auto* gate = app_.try_state<LaterStartGate>()) {
    std::lock_guard lock(gate->state->mutex);
    gate->state->holding = true;
  }
}

LaterStartHold::~LaterStartHold() {
  auto* gate = app_.try_state<LaterStartGate>();
  if (gate == nullptr) return;
  auto& state = *gate->state;
  if (state.resume) state.resume(passed_);
  if (passed_) return;  // the process ends; the held starts went with the socket
  // Under the lock, so that these come before any later start handed on
  // from now on.
  std::lock_guard lock(state.mutex);
  state.holding = false;
  for (auto& start : state.held) deliver(app_, state.callback, std::move(start.handover), std::move(start.connection));
  state.held.clear();
}

std::optional<PassedOn> LaterStartHold::pass_on() {
  auto* gate = app_.try_state<LaterStartGate>();
  if (gate == nullptr || !gate->state->pause) return std::nullopt;
  return gate->state->pause();
}

void LaterStartHold::passed() { passed_ = true; }

std::size_t LaterStartHold::held() const {
  auto* gate = app_.try_state<LaterStartGate>();
  if (gate == nullptr) return 0;
  std::lock_guard lock(gate->state->mutex);
  return gate->state->held.size();
}

void take_over_single_instance(const AppHandle& app, std::optional<PassedOn> passed) {
  auto* gate = app.try_state<LaterStartGate>();
  if (gate == nullptr || !gate->state->take_over) {
    if (passed) {
      ::close(passed->listener);
      for (int fd : passed->held) ::close(fd);
    }
    return;
  }
  gate->state->take_over(std::move(passed));
}

std::unique_ptr<Plugin> single_instance_plugin(SecondInstanceCallback callback) {
  return std::make_unique<SingleInstancePlugin>(std::move(callback));
}

}  // namespace bv::shell
