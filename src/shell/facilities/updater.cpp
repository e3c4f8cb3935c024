#include "shell/facilities/updater.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/base64.hpp"
#include "base/build_config.hpp"
#include "base/diagnostics.hpp"
#include "base/http_client.hpp"
#include "base/minisign.hpp"
#include "base/test_hooks.hpp"
#include "manifest/context.hpp"
#include "shell/app_core.hpp"
#include "shell/facilities/package_archive.hpp"
#include "shell/facilities/single_instance.hpp"
#include "shell/facilities/updater_install.hpp"
#include "shell/lifecycle.hpp"
#include "shell/process.hpp"

extern char** environ;

namespace bv::shell {
namespace {

namespace fs = std::filesystem;

constexpr auto kManifestTimeout = std::chrono::seconds(30);
// The package may come over a slow link: no limit on the whole time, but the
// transfer fails when it stalls (under 512 bytes a second for a minute).
constexpr std::size_t kPackageLowSpeedBytes = 512;
constexpr auto kPackageLowSpeedTime = std::chrono::seconds(60);
constexpr auto kPackageConnectTimeout = std::chrono::seconds(30);
constexpr std::size_t kManifestMaxBytes = 1024 * 1024;
constexpr std::string_view kUserAgent = "brenvolta-desktop-updater";
// The program inside a version's tree.
constexpr std::string_view kTreeExecutable = "bin/brenvolta";

std::string machine_target() {
  utsname u{};
  if (uname(&u) != 0) return "linux-unknown";
  return std::string("linux-") + u.machine;
}

// The state the plugin registers: the settings read from the manifest.
struct UpdaterState {
  UpdaterSettings settings;
  std::shared_ptr<RefusedVersions> refused = std::make_shared<RefusedVersions>();
  SwitchConsent consent;
};

class UpdaterPlugin final : public Plugin {
 public:
  explicit UpdaterPlugin(SwitchConsent consent) : consent_(std::move(consent)) {}
  std::string_view name() const override { return "updater"; }
  Status initialize(AppHandle app) override {
    const auto config = app.context().facility_config("updater");
    if (!config || !config->is_object()) return std::unexpected(std::string("updater: no configuration"));
    UpdaterSettings s;
    if (auto it = config->find("endpoints"); it != config->end() && it->is_array()) {
      for (const auto& e : *it)
        if (e.is_string()) s.endpoints.push_back(e.get<std::string>());
    }
    if (auto it = config->find("pubkey"); it != config->end() && it->is_string()) s.pubkey = it->get<std::string>();
    s.current_version = app.context().version();
    s.target = machine_target();
    std::error_code ec;
    s.executable = fs::read_symlink("/proc/self/exe", ec);
    return app.manage(UpdaterState{std::move(s), std::make_shared<RefusedVersions>(), std::move(consent_)});
  }

 private:
  SwitchConsent consent_;
};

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

std::chrono::milliseconds confirm_timeout(const UpdaterSettings& settings) {
  if (const auto v = base::test_hook("BRENVOLTA_TEST_UPDATE_CONFIRM_MS")) {
    long ms = 0;
    const auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), ms);
    if (ec == std::errc{} && end == v->data() + v->size() && ms > 0) return std::chrono::milliseconds(ms);
  }
  return settings.confirm_timeout;
}

// The running program's shared lock on its own version's tree.
update_install::Lock g_running_tree;
// Held while this program runs after it deferred a new version: the next
// start switches to it only once this program has ended.
std::mutex g_pending_mutex;
update_install::Lock g_pending_hold;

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
  const fs::path new_exe = installation.root / "versions" / version / std::string(kTreeExecutable);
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
  exit_process_now(0);
}

}  // namespace

namespace updater_detail {

std::optional<std::uint64_t> parse_content_length(std::string_view value) {
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

Result<std::optional<UpdateRecord>> parse_release_manifest(std::string_view json, const UpdaterSettings& settings) {
  const auto doc = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return std::unexpected(std::string("the release manifest is not a JSON object"));
  const auto version_it = doc.find("version");
  if (version_it == doc.end() || !version_it->is_string())
    return std::unexpected(std::string("the release manifest has no version"));
  const std::string version_text = version_it->get<std::string>();
  const auto version = base::parse_semantic_version(version_text);
  if (!version) return std::unexpected("the release manifest's version is invalid: " + version.error());
  const auto platforms = doc.find("platforms");
  if (platforms == doc.end() || !platforms->is_object())
    return std::unexpected(std::string("the release manifest has no platforms"));
  const auto entry = platforms->find(settings.target);
  if (entry == platforms->end() || !entry->is_object())
    return std::unexpected("the release manifest has no entry for " + settings.target);
  const auto url = entry->find("url");
  const auto signature = entry->find("signature");
  if (url == entry->end() || !url->is_string() || signature == entry->end() || !signature->is_string())
    return std::unexpected("the release manifest's entry for " + settings.target + " is incomplete");

  if (!(*version > settings.current_version)) return std::optional<UpdateRecord>{};

  UpdateRecord r;
  r.version = version_text;
  r.current_version = settings.current_version.to_string();
  r.download_url = url->get<std::string>();
  r.signature = signature->get<std::string>();
  if (auto n = doc.find("notes"); n != doc.end() && n->is_string()) r.notes = n->get<std::string>();
  if (auto d = doc.find("pub_date"); d != doc.end() && d->is_string()) r.pub_date = d->get<std::string>();
  return std::optional<UpdateRecord>(std::move(r));
}

}  // namespace updater_detail

std::unique_ptr<Plugin> updater_plugin(SwitchConsent consent) {
  return std::make_unique<UpdaterPlugin>(std::move(consent));
}

Result<Updater> get_updater(const AppHandle& app) {
  const auto* state = app.try_state<UpdaterState>();
  if (!state) return std::unexpected(std::string("the updater facility is not added"));
  if (state->settings.endpoints.empty()) return std::unexpected(std::string("the updater has no endpoint"));
  // A version started by an update looks for none before its own is committed.
  if (started_by_update()) return std::unexpected(std::string("this version's own update is not committed yet"));
  return Updater(app, state->settings, state->refused, state->consent);
}

Result<std::optional<UpdateRecord>> Updater::check_for_update() const {
  std::string last_error = "no endpoint";
  for (const auto& endpoint : settings_.endpoints) {
    base::HttpRequest req;
    req.url = endpoint;
    req.headers = {{"Accept", "application/json"}, {"User-Agent", std::string(kUserAgent)}};
    req.timeout = kManifestTimeout;
    req.max_body_bytes = kManifestMaxBytes;
    auto resp = base::http_fetch(req);
    if (!resp) {
      last_error = resp.error().text;
      continue;
    }
    if (resp->status < 200 || resp->status > 299) {
      last_error = "release manifest request failed with status " + std::to_string(resp->status);
      continue;
    }
    const std::string_view body(reinterpret_cast<const char*>(resp->body.data()), resp->body.size());
    auto record = updater_detail::parse_release_manifest(body, settings_);
    // A version whose installation failed in this run is not offered again.
    if (record && *record && refused_) {
      std::lock_guard lock(refused_->mutex);
      if (refused_->versions.contains((*record)->version)) return std::optional<UpdateRecord>{};
    }
    return record;
  }
  return std::unexpected(last_error);
}

Status Updater::download_and_install_update(const UpdateRecord& update, const ChunkCallback& on_chunk,
                                            const FinishedCallback& on_finished) const {
  // The key, the signature and the installation are checked before anything
  // is downloaded, so a broken configuration or an installation that must not
  // be replaced (a build tree, a copied program, the package manager's, one
  // the user cannot write) costs no traffic; the verdict comes after the body.
  const auto key = base::parse_minisign_public_key(settings_.pubkey);
  if (!key) return std::unexpected("invalid updater public key: " + key.error());
  auto installation = update_install::locate(settings_.executable);
  if (!installation) return std::unexpected(installation.error());
  const auto new_version = base::parse_semantic_version(update.version);
  if (!new_version) return std::unexpected("the release manifest's version is invalid: " + new_version.error());

  base::HttpRequest req;
  req.url = update.download_url;
  req.headers = {{"Accept", "application/octet-stream"}, {"User-Agent", std::string(kUserAgent)}};
  req.max_body_bytes = static_cast<std::size_t>(settings_.max_package_bytes);
  req.low_speed_bytes = kPackageLowSpeedBytes;
  req.low_speed_time = kPackageLowSpeedTime;
  req.connect_timeout = kPackageConnectTimeout;

  std::vector<std::uint8_t> package;
  std::optional<std::uint64_t> total;
  std::optional<std::string> status_error;
  bool too_large = false;
  auto head = base::http_stream(
      req,
      [&](const base::HttpResponseHead& h) {
        if (h.status < 200 || h.status > 299) {
          status_error = "`Download request failed with status: " + std::to_string(h.status) + " " +
                         std::string(base::canonical_reason_phrase(h.status)) + "`";
          return false;
        }
        if (const auto* cl = base::find_header(h.headers, "Content-Length")) total = updater_detail::parse_content_length(*cl);
        // A package announced as larger than the cap is refused before its body.
        if (total && *total > settings_.max_package_bytes) {
          too_large = true;
          return false;
        }
        return true;
      },
      [&](std::span<const std::uint8_t> chunk) {
        if (package.size() + chunk.size() > settings_.max_package_bytes) {
          too_large = true;
          return false;
        }
        on_chunk(chunk.size(), total);
        package.insert(package.end(), chunk.begin(), chunk.end());
        return true;
      });
  if (status_error) return std::unexpected(*status_error);
  if (too_large || (!head && head.error().kind == base::HttpErrorKind::TooLarge))
    return std::unexpected("the update package is larger than " +
                           std::to_string(settings_.max_package_bytes / (1024 * 1024)) + " MiB");
  if (!head) return std::unexpected(head.error().text);
  on_finished();
  // From here on later starts belong to whichever version runs on: held now,
  // handed to the new version once it is committed, or handled here when the
  // update fails or is undone (when `hold` ends without being taken).
  LaterStartHold hold(app_);

  // The signed comment binds the package to the manifest's version and to
  // this platform: a package of another release or platform is refused.
  const auto sig_bytes = base::decode_base64(update.signature);
  if (!sig_bytes) return std::unexpected(std::string("the update signature is not valid Base64"));
  const std::string sig_text(sig_bytes->begin(), sig_bytes->end());
  const std::string version_word = "version:" + update.version;
  const std::string platform_word = "platform:" + settings_.target;
  const std::string_view words[] = {version_word, platform_word};
  if (auto v = base::verify_minisign(*key, package, sig_text, std::span<const std::string_view>(words)); !v)
    return std::unexpected(v.error());

  auto entries = read_tar_gz(package, settings_.max_package_bytes, "lib/brenvolta/versions/" + update.version);
  if (!entries) return std::unexpected(entries.error());
  package.clear();
  package.shrink_to_fit();
  const bool has_program = std::any_of(entries->begin(), entries->end(), [](const ArchiveEntry& e) {
    return !e.directory && e.path == kTreeExecutable;
  });
  if (!has_program)
    return std::unexpected("the update package holds no lib/brenvolta/versions/" + update.version + "/" +
                           std::string(kTreeExecutable));

  auto refuse = [&](std::string text) -> Status {
    std::lock_guard lock(refused_->mutex);
    refused_->versions.insert(update.version);
    return std::unexpected(std::move(text));
  };

  // All or nothing: the new tree is made current in one step, or not at all.
  auto lock = update_install::try_lock(*installation);
  if (!lock) return std::unexpected(lock.error());
  const std::string previous = installation->running_version;
  if (auto placed = update_install::place_tree(*installation, update.version, *entries); !placed) return placed;
  entries->clear();

  // The pages in use are asked first, as a browser asks before it closes a
  // tab: when one asks to stay (typed work), the new version waits, placed,
  // for the next start.
  if (consent_ && !consent_(app_)) {
    if (auto deferred = update_install::defer(*installation, update.version); !deferred) {
      (void)update_install::remove_version_tree(*installation, update.version);
      return deferred;
    }
    std::lock_guard hold(g_pending_mutex);
    g_pending_hold = update_install::hold_pending(*installation);
    return {};
  }
  if (auto switched = update_install::switch_to(*installation, update.version); !switched) return switched;

  // The new version starts with this one's command line (a link it was
  // started with opens there too) and, once committed, takes the later
  // starts held since the download.
  std::vector<std::string> args = process_args();
  if (!args.empty()) args.erase(args.begin());
  auto failure = start_switched_version(*installation, previous, update.version, *new_version, args,
                                        confirm_timeout(settings_), [this, &hold] {
                                          app_.emit(kPreExitCleanupEvent, "");
                                          return hold.take();
                                        });
  return refuse(failure);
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
  std::vector<std::string> args = process_args();
  if (*current != installation->running_version) {
    // This program's tree is no longer the installation's: the current
    // version runs in its place, with the same command line.
    const fs::path current_exe = installation->root / "versions" / *current / std::string(kTreeExecutable);
    if (args.empty()) args.push_back(current_exe.string());
    args.front() = current_exe.string();
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    *lock = update_install::Lock();
    g_running_tree = update_install::Lock();
    if (g_confirm_fd.load() >= 0) ::close(g_confirm_fd.exchange(-1));
    ::execv(current_exe.c_str(), argv.data());
    base::print_stderr_line("cannot start version " + *current + " of this installation: " + errno_text(errno));
    std::_Exit(101);
  }

  // A new version installed while a page asked to stay starts now, before
  // any window, once the program that deferred it has ended.
  if (started_by_update()) return;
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
    UpdaterSettings defaults;
    failure = start_switched_version(*installation, installation->running_version, *waiting, *waiting_version, args,
                                     confirm_timeout(defaults), [] { return std::string(); });
  }
  update_install::forget_pending(*installation);
  (void)update_install::remove_version_tree(*installation, *waiting);
  base::print_stderr_line("[updater] Update installation failed: " + failure);
}

bool started_by_update() { return g_confirm_fd.load() >= 0; }

void confirm_update_start(const AppHandle& app) {
  const int fd = g_confirm_fd.load();
  if (fd < 0) return;
  const std::string message = std::string(kStartedWord) + app.context().version().to_string() + "\n";
  if (!write_all(fd, message)) exit_process_now(0);
  // The answer comes once the previous version has committed the update; it
  // is awaited off the event loop. Without it this version ends: the update
  // that started it is undone.
  std::thread([app, fd] {
    const auto answer = read_line(fd, std::chrono::milliseconds(kCommitWaitMs));
    if (!answer || *answer + "\n" != kCommitted) {
      ::close(g_confirm_fd.exchange(-1));
      exit_process_now(0);
    }
    // After the word come the later starts held for this version, up to the
    // end of the socket (the previous version has ended by then).
    const auto held = read_to_end(fd, std::chrono::milliseconds(kHeldReadMs), kHeldMaxBytes);
    ::close(g_confirm_fd.exchange(-1));
    if (!held) base::print_stderr_line("[updater] The later starts held by the previous version were not received");
    app.emit(kUpdateCommittedEvent, held.value_or(""));
  }).detach();
}

}  // namespace bv::shell
