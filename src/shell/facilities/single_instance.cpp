#include "shell/facilities/single_instance.hpp"

#include "shell/lifecycle.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <poll.h>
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
#include "shell/facilities/updater.hpp"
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

// Parses one message through `read_exact(char*, size) -> bool`.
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

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    data += sent;
    size -= static_cast<std::size_t>(sent);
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

std::optional<Handover> decode(std::string_view bytes) {
  auto handover = parse([&](char* data, std::size_t size) {
    if (bytes.size() < size) return false;
    std::memcpy(data, bytes.data(), size);
    bytes.remove_prefix(size);
    return true;
  });
  if (!handover || !bytes.empty()) return std::nullopt;
  return handover;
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
                                     uid_t expected_uid) {
  const auto address = socket_address(socket);
  if (!address) return SendOutcome::NoListener;
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return SendOutcome::NoListener;
  int rc = 0;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address);
  } while (rc != 0 && errno == EINTR);
  // Whatever keeps the connection from being made, nobody is listening there.
  if (rc != 0) return SendOutcome::NoListener;
  // The command line may hold a link with a sign-in token: it goes to
  // nobody but our own user.
  const auto listener = peer_uid(fd.get());
  if (!listener || *listener != expected_uid) return SendOutcome::ForeignListener;
  const std::string message = encode(handover);
  if (!write_all(fd.get(), message.data(), message.size())) return SendOutcome::Failed;
  char ack = 0;
  if (!read_exact_fd(fd.get(), &ack, 1) || ack != 1) return SendOutcome::Failed;
  return SendOutcome::Delivered;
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

void forget_socket(const std::filesystem::path& path, ino_t inode) {
  auto& owned = owned_sockets();
  std::lock_guard lock(owned.mutex);
  std::erase_if(owned.entries, [&](const auto& e) { return e.first == path && e.second == inode; });
  remove_if_ours(path, inode);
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
  if (::listen(fd.get(), 16) != 0) {
    const int error = errno;
    ::unlink(path.c_str());
    return std::unexpected(errno_text("cannot listen on the single-instance socket", error));
  }
  return fd;
}

class SingleInstancePlugin final : public Plugin {
 public:
  explicit SingleInstancePlugin(SecondInstanceCallback callback) : callback_(std::move(callback)) {}

  ~SingleInstancePlugin() override {
    if (!listener_) return;
    stopping_.store(true);
    ::shutdown(listener_.get(), SHUT_RDWR);  // wakes accept()
    if (thread_.joinable()) {
      if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();
      } else {
        thread_.join();
      }
    }
    listener_.reset();
    forget_socket(path_, inode_);
  }

  [[nodiscard]] std::string_view name() const override { return "single-instance"; }

  Status initialize(AppHandle app) override {
    // A version started by an update listens once the update is committed;
    // until then the version it replaces keeps the socket.
    if (started_by_update()) {
      app.listen(std::string(kUpdateCommittedEvent), [this, app](std::string_view) {
        if (auto listening = initialize(app); !listening) base::print_stderr_line(listening.error());
      });
      return {};
    }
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

    // Serialises simultaneous starts, so a stale socket is removed by one of them only.
    Fd lock(::open((path_.parent_path() / (identifier + ".lock")).c_str(),
                   O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (lock) {
      while (::flock(lock.get(), LOCK_EX) != 0 && errno == EINTR) {
      }
    }

    const Handover handover{process_args(), current_working_dir(), activation_token_from_env()};
    for (int attempt = 0; attempt < 2; ++attempt) {
      const SendOutcome sent = send_to_running_instance(path_, handover, self);
      if (sent == SendOutcome::Delivered || sent == SendOutcome::Failed) {
        // Another instance runs: it has the command line now (or the hand-over
        // failed, which ends this start all the same).
        exit_process_now(0);
      }
      if (sent == SendOutcome::ForeignListener) {
        // Our own folder: the socket there is ours to replace.
        base::print_stderr_line(cat("[desktop][single-instance] Starting as the first instance: ", path_.string(),
                                    " is served by another user"));
      }
      // Nobody of ours answers: a socket file left there is stale.
      struct stat st {};
      if (::lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path_.c_str());
      auto listener = bind_listener(path_, inode_);
      if (listener) {
        listener_ = std::move(*listener);
        break;
      }
      if (errno != EADDRINUSE || attempt == 1) return std::unexpected(std::move(listener.error()));
    }
    remember_socket(path_, inode_);
    lock.reset();

    // When the process is about to end without the exit events (an update
    // starts the new version), give the socket up first, so the new version
    // becomes the running instance instead of handing over to this one.
    app.listen(std::string(kPreExitCleanupEvent), [this](std::string_view) {
      stopping_.store(true);
      ::shutdown(listener_.get(), SHUT_RDWR);
      forget_socket(path_, inode_);
    });

    thread_ = std::thread([this, app] { accept_loop(app); });
    return {};
  }

 private:
  // This run goes on without the facility: it hands nothing over and is
  // handed nothing.
  static void start_alone(std::string_view why) {
    base::print_stderr_line(cat("[desktop][single-instance] Starting as the first instance: ", why));
  }

  void accept_loop(const AppHandle& app) {
    const uid_t self = ::getuid();
    while (!stopping_.load()) {
      Fd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!connection) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (stopping_.load()) return;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          continue;
        }
        base::print_stderr_line(errno_text("the single-instance listener stopped", errno));
        return;
      }
      auto handover = receive(connection.get(), self);
      if (!handover) continue;  // another user, or not our message
      app.run_on_main_thread([app, callback = callback_, h = std::move(*handover)]() mutable {
        if (!callback) return;
        // The later start's launch lets the window it focuses come to the front.
        Platform& platform = app.core()->platform();
        if (!h.activation_token.empty()) platform.set_activation_token(std::move(h.activation_token));
        try {
          callback(app, std::move(h.args), std::move(h.cwd));
        } catch (const std::exception& e) {
          base::print_stderr_line(std::string("the second-instance callback failed: ") + e.what());
        } catch (...) {
          base::print_stderr_line("the second-instance callback failed");
        }
        platform.set_activation_token(std::nullopt);
      });
      const char ack = 1;
      write_all(connection.get(), &ack, 1);
    }
  }

  SecondInstanceCallback callback_;
  std::filesystem::path path_;
  ino_t inode_ = 0;
  Fd listener_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace

std::unique_ptr<Plugin> single_instance_plugin(SecondInstanceCallback callback) {
  return std::make_unique<SingleInstancePlugin>(std::move(callback));
}

}  // namespace bv::shell
