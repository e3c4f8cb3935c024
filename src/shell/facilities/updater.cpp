#include "shell/facilities/updater.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "base/http_client.hpp"
#include "base/minisign.hpp"
#include "manifest/context.hpp"
#include "shell/facilities/package_archive.hpp"
#include "shell/lifecycle.hpp"

namespace bv::shell {
namespace {

namespace fs = std::filesystem;

constexpr auto kManifestTimeout = std::chrono::seconds(30);
constexpr std::size_t kManifestMaxBytes = 1024 * 1024;
constexpr std::string_view kUserAgent = "brenvolta-desktop-updater";
// The installation's executable inside a package.
constexpr std::string_view kPackageExecutable = "bin/brenvolta";

std::string machine_target() {
  utsname u{};
  if (uname(&u) != 0) return "linux-unknown";
  return std::string("linux-") + u.machine;
}

// The state the plugin registers: the settings read from the manifest.
struct UpdaterState {
  UpdaterSettings settings;
};

class UpdaterPlugin final : public Plugin {
 public:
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
    return app.manage(UpdaterState{std::move(s)});
  }
};

std::string errno_text(int err) { return std::strerror(err); }

Status write_file(const fs::path& path, const std::vector<std::uint8_t>& data, std::uint32_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return std::unexpected("cannot write " + path.string() + ": " + errno_text(errno));
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected("cannot write " + path.string() + ": " + errno_text(err));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) return std::unexpected("cannot write " + path.string());
  ::chmod(path.c_str(), static_cast<mode_t>(mode));
  return {};
}

// Starts the executable in a session of its own, not as our child, so it
// outlives this process.
Status launch_detached(const fs::path& exe) {
  const pid_t child = ::fork();
  if (child < 0) return std::unexpected("cannot start the new version: " + errno_text(errno));
  if (child == 0) {
    ::setsid();
    const pid_t grandchild = ::fork();
    if (grandchild != 0) ::_exit(grandchild < 0 ? 1 : 0);
    const int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, STDIN_FILENO);
    const std::string path = exe.string();
    char* const argv[] = {const_cast<char*>(path.c_str()), nullptr};
    ::execv(path.c_str(), argv);
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::unexpected(std::string("cannot start the new version"));
  return {};
}

// Replaces the installation's files with the package's: every file is
// written into a staging folder beside the installation, then renamed into
// place (atomic on one file system), the executable last.
Status install_package(const std::vector<ArchiveEntry>& entries, const fs::path& executable) {
  if (executable.empty()) return std::unexpected(std::string("cannot locate the running installation"));
  const fs::path bin_dir = executable.parent_path();
  const fs::path prefix = bin_dir.parent_path();
  const ArchiveEntry* exe_entry = nullptr;
  for (const auto& e : entries)
    if (!e.directory && e.path == kPackageExecutable) exe_entry = &e;
  if (!exe_entry) return std::unexpected("the update package holds no " + std::string(kPackageExecutable));

  if (::access(prefix.c_str(), W_OK) != 0 || ::access(bin_dir.c_str(), W_OK) != 0)
    return std::unexpected("cannot install the update: the installation in " + prefix.string() +
                           " is not writable by this user");

  std::error_code ec;
  const fs::path staging = prefix / (".brenvolta-update-" + std::to_string(::getpid()));
  fs::remove_all(staging, ec);
  if (!fs::create_directory(staging, ec) || ec)
    return std::unexpected("cannot install the update: cannot create " + staging.string() + ": " + ec.message());
  ::chmod(staging.c_str(), 0700);
  auto fail = [&](std::string text) -> Status {
    fs::remove_all(staging, ec);
    return std::unexpected(std::move(text));
  };

  struct Move {
    fs::path staged;
    fs::path target;
  };
  std::vector<Move> moves;
  std::size_t n = 0;
  for (const auto& e : entries) {
    if (e.directory) continue;
    const fs::path staged = staging / std::to_string(n++);
    const bool is_exe = &e == exe_entry;
    if (auto w = write_file(staged, e.data, is_exe ? (e.mode | 0755) : e.mode); !w) return fail(w.error());
    const fs::path target = is_exe ? executable : prefix / e.path;
    if (!is_exe) moves.push_back({staged, target});
  }
  const fs::path staged_exe = staging / "executable";
  if (auto w = write_file(staged_exe, exe_entry->data, exe_entry->mode | 0755); !w) return fail(w.error());
  moves.push_back({staged_exe, executable});

  for (const auto& m : moves) {
    fs::create_directories(m.target.parent_path(), ec);
    if (::rename(m.staged.c_str(), m.target.c_str()) != 0)
      return fail("cannot install " + m.target.string() + ": " + errno_text(errno));
  }
  fs::remove_all(staging, ec);
  return {};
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

std::unique_ptr<Plugin> updater_plugin() { return std::make_unique<UpdaterPlugin>(); }

Result<Updater> get_updater(const AppHandle& app) {
  const auto* state = app.try_state<UpdaterState>();
  if (!state) return std::unexpected(std::string("the updater facility is not added"));
  if (state->settings.endpoints.empty()) return std::unexpected(std::string("the updater has no endpoint"));
  return Updater(app, state->settings);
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
    return updater_detail::parse_release_manifest(body, settings_);
  }
  return std::unexpected(last_error);
}

Status Updater::download_and_install_update(const UpdateRecord& update, const ChunkCallback& on_chunk,
                                            const FinishedCallback& on_finished) const {
  // The key and the signature are checked before anything is downloaded, so
  // a broken configuration costs no traffic; the verdict comes after the body.
  const auto key = base::parse_minisign_public_key(settings_.pubkey);
  if (!key) return std::unexpected("invalid updater public key: " + key.error());

  base::HttpRequest req;
  req.url = update.download_url;
  req.headers = {{"Accept", "application/octet-stream"}, {"User-Agent", std::string(kUserAgent)}};
  req.max_body_bytes = static_cast<std::size_t>(settings_.max_package_bytes);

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

  const auto sig_bytes = base::decode_base64(update.signature);
  if (!sig_bytes) return std::unexpected(std::string("the update signature is not valid Base64"));
  const std::string sig_text(sig_bytes->begin(), sig_bytes->end());
  const std::string version_word = "version:" + update.version;
  if (auto v = base::verify_minisign(*key, package, sig_text, version_word); !v) return std::unexpected(v.error());

  auto entries = read_tar_gz(package, settings_.max_package_bytes);
  if (!entries) return std::unexpected(entries.error());
  package.clear();
  package.shrink_to_fit();
  if (auto installed = install_package(*entries, settings_.executable); !installed) return installed;

  // Let facilities release what the new instance needs (the single-instance
  // socket) before it starts, then end without the exit events.
  app_.emit(kPreExitCleanupEvent, "");
  if (auto launched = launch_detached(settings_.executable); !launched) return launched;
  std::_Exit(0);
}

}  // namespace bv::shell
