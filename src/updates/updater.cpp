#include "updates/updater.hpp"

#include <sys/utsname.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <span>
#include <utility>

#include "base/base64.hpp"
#include "base/minisign.hpp"
#include "base/test_hooks.hpp"
#include "manifest/context.hpp"
#include "shell/facilities/http.hpp"
#include "shell/facilities/single_instance.hpp"
#include "shell/lifecycle.hpp"
#include "updates/package_archive.hpp"
#include "updates/updater_install.hpp"
#include "updates/version_handover.hpp"

namespace bv::updates {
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

class UpdaterPlugin final : public shell::Plugin {
 public:
  explicit UpdaterPlugin(SwitchConsent consent) : consent_(std::move(consent)) {}
  std::string_view name() const override { return "updater"; }
  Status initialize(shell::AppHandle app) override {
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

// The question whether the pages may be left, and the program's end: an end
// while the question is open answers it "stay", and waits until the new
// version is recorded for the next start.
struct QuestionGate {
  std::mutex mutex;
  std::condition_variable changed;
  bool ending = false;
  bool deciding = false;
};
QuestionGate g_question;
// How long the question waits for its answer, and how long the program's end
// waits for the new version to be recorded.
constexpr auto kQuestionTime = std::chrono::minutes(10);
constexpr auto kRecordTime = std::chrono::seconds(10);

std::chrono::milliseconds question_time() {
  if (const auto v = base::test_hook("BRENVOLTA_TEST_UPDATE_QUESTION_MS")) {
    long ms = 0;
    const auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), ms);
    if (ec == std::errc{} && end == v->data() + v->size() && ms > 0) return std::chrono::milliseconds(ms);
  }
  return kQuestionTime;
}

// Marks the time from the question to its outcome (the switch, or the new
// version recorded for the next start).
class Deciding {
 public:
  Deciding() {
    std::lock_guard lock(g_question.mutex);
    g_question.deciding = true;
  }
  ~Deciding() {
    {
      std::lock_guard lock(g_question.mutex);
      g_question.deciding = false;
    }
    g_question.changed.notify_all();
  }
  Deciding(const Deciding&) = delete;
  Deciding& operator=(const Deciding&) = delete;
};

// Held while this program runs after it deferred a new version: the next
// start switches to it only once this program has ended.
std::mutex g_pending_mutex;
update_install::Lock g_pending_hold;

// What is known before the package is requested.
struct Checked {
  base::PublicKey key;
  update_install::Installation installation;
  base::Version new_version;
};

// The key, the signature and the installation are checked before anything
// is downloaded, so a broken configuration or an installation that must not
// be replaced (a build tree, a copied program, the package manager's, one
// the user cannot write) costs no traffic; the verdict comes after the body.
Result<Checked> check_before_download(const UpdaterSettings& settings, const UpdateRecord& update) {
  auto key = base::parse_minisign_public_key(settings.pubkey);
  if (!key) return std::unexpected("invalid updater public key: " + key.error());
  auto installation = update_install::locate(settings.executable);
  if (!installation) return std::unexpected(installation.error());
  auto new_version = base::parse_semantic_version(update.version);
  if (!new_version) return std::unexpected("the release manifest's version is invalid: " + new_version.error());
  return Checked{std::move(*key), std::move(*installation), std::move(*new_version)};
}

// The package, into memory, reporting each chunk as it comes.
Result<std::vector<std::uint8_t>> download_package(const shell::AppHandle& app, const UpdaterSettings& settings,
                                                   const UpdateRecord& update, const ChunkCallback& on_chunk) {
  auto client = shell::build_http_client(app, {});
  if (!client) return std::unexpected(client.error().text);
  shell::HttpRequest req;
  req.url = update.download_url;
  req.headers = {{"Accept", "application/octet-stream"}, {"User-Agent", std::string(kUserAgent)}};
  req.max_body_bytes = static_cast<std::size_t>(settings.max_package_bytes);
  req.low_speed_bytes = kPackageLowSpeedBytes;
  req.low_speed_time = kPackageLowSpeedTime;
  req.connect_timeout = kPackageConnectTimeout;

  std::vector<std::uint8_t> package;
  std::optional<std::uint64_t> total;
  std::optional<std::string> status_error;
  bool too_large = false;
  auto head = (*client)->stream(
      req,
      [&](const shell::HttpResponseHead& h) {
        if (h.status < 200 || h.status > 299) {
          status_error = "`Download request failed with status: " + std::to_string(h.status) + " " +
                         std::string(shell::canonical_reason_phrase(h.status)) + "`";
          return false;
        }
        if (const auto* cl = shell::find_header(h.headers, "Content-Length")) total = updater_detail::parse_content_length(*cl);
        // A package announced as larger than the cap is refused before its body.
        if (total && *total > settings.max_package_bytes) {
          too_large = true;
          return false;
        }
        return true;
      },
      [&](std::span<const std::uint8_t> chunk) {
        if (package.size() + chunk.size() > settings.max_package_bytes) {
          too_large = true;
          return false;
        }
        on_chunk(chunk.size(), total);
        package.insert(package.end(), chunk.begin(), chunk.end());
        return true;
      });
  if (status_error) return std::unexpected(*status_error);
  if (too_large || (!head && head.error().kind == shell::HttpErrorKind::TooLarge))
    return std::unexpected("the update package is larger than " +
                           std::to_string(settings.max_package_bytes / (1024 * 1024)) + " MiB");
  if (!head) return std::unexpected(head.error().text);
  return package;
}

// The signed comment binds the package to the manifest's version and to
// this platform: a package of another release or platform is refused.
Status verify_package(const base::PublicKey& key, std::span<const std::uint8_t> package,
                      const UpdateRecord& update, std::string_view target) {
  const auto sig_bytes = base::decode_base64(update.signature);
  if (!sig_bytes) return std::unexpected(std::string("the update signature is not valid Base64"));
  const std::string sig_text(sig_bytes->begin(), sig_bytes->end());
  const std::string version_word = "version:" + update.version;
  const std::string platform_word = "platform:" + std::string(target);
  const std::string_view words[] = {version_word, platform_word};
  if (auto v = base::verify_minisign(key, package, sig_text, std::span<const std::string_view>(words)); !v)
    return std::unexpected(v.error());
  return {};
}

// The version's tree out of the package, which must hold the program; the
// package's memory is given back once it is read.
Result<std::vector<ArchiveEntry>> unpack_version_tree(std::vector<std::uint8_t>& package, std::uint64_t max_bytes,
                                                      const std::string& version) {
  auto entries = read_tar_gz(package, max_bytes, std::string(update_install::kPackageVersions) + version);
  if (!entries) return std::unexpected(entries.error());
  package.clear();
  package.shrink_to_fit();
  const bool has_program = std::any_of(entries->begin(), entries->end(), [](const ArchiveEntry& e) {
    return !e.directory && e.path == update_install::kTreeExecutable;
  });
  if (!has_program)
    return std::unexpected("the update package holds no " + std::string(update_install::kPackageVersions) + version +
                           "/" + std::string(update_install::kTreeExecutable));
  return entries;
}

// All or nothing, first half: the new tree is placed beside the running one,
// not yet current. The lock of updates it gives back is held until the
// update is committed or undone.
Result<update_install::Lock> stage_version_tree(const update_install::Installation& installation,
                                                const std::string& version, std::vector<ArchiveEntry> entries) {
  auto lock = update_install::try_lock(installation);
  if (!lock) return std::unexpected(lock.error());
  if (auto placed = update_install::place_tree(installation, version, entries); !placed)
    return std::unexpected(placed.error());
  return std::move(*lock);
}

// The new version stays placed for the next start: recorded, and held for
// as long as this program runs.
Status leave_for_next_start(const update_install::Installation& installation, const std::string& version) {
  if (auto deferred = update_install::defer(installation, version); !deferred) {
    (void)update_install::remove_version_tree(installation, version);
    return deferred;
  }
  std::lock_guard hold(g_pending_mutex);
  g_pending_hold = update_install::hold_pending(installation);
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

}  // namespace updater_detail

bool await_leave_answer(std::future<bool>& answer) {
  const auto deadline = std::chrono::steady_clock::now() + question_time();
  std::unique_lock lock(g_question.mutex);
  while (!g_question.ending) {
    lock.unlock();
    const auto status = answer.wait_for(std::chrono::milliseconds(100));
    lock.lock();
    if (status == std::future_status::ready) {
      try {
        return answer.get();
      } catch (const std::future_error&) {
        return false;  // the page is gone (the window closed): it stays
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
  }
  return false;
}

void finish_update_before_exit() {
  std::unique_lock lock(g_question.mutex);
  g_question.ending = true;
  g_question.changed.wait_for(lock, kRecordTime, [] { return !g_question.deciding; });
}

std::unique_ptr<shell::Plugin> updater_plugin(SwitchConsent consent) {
  return std::make_unique<UpdaterPlugin>(std::move(consent));
}

Result<Updater> get_updater(const shell::AppHandle& app) {
  const auto* state = app.try_state<UpdaterState>();
  if (!state) return std::unexpected(std::string("the updater facility is not added"));
  if (state->settings.endpoints.empty()) return std::unexpected(std::string("the updater has no endpoint"));
  // A version started by an update looks for none before its own is committed.
  if (shell::started_by_update())
    return std::unexpected(std::string("this version's own update is not committed yet"));
  return Updater(app, state->settings, state->refused, state->consent);
}

Result<std::optional<UpdateRecord>> Updater::check_for_update() const {
  auto client = shell::build_http_client(app_, {});
  if (!client) return std::unexpected(client.error().text);
  std::string last_error = "no endpoint";
  for (const auto& endpoint : settings_.endpoints) {
    shell::HttpRequest req;
    req.url = endpoint;
    req.headers = {{"Accept", "application/json"}, {"User-Agent", std::string(kUserAgent)}};
    req.timeout = kManifestTimeout;
    req.max_body_bytes = kManifestMaxBytes;
    auto resp = (*client)->fetch(req);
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

Status Updater::refuse(const std::string& version, std::string failure) const {
  std::lock_guard lock(refused_->mutex);
  refused_->versions.insert(version);
  return std::unexpected(std::move(failure));
}

Status Updater::download_and_install_update(const UpdateRecord& update, const ChunkCallback& on_chunk,
                                            const FinishedCallback& on_finished) const {
  auto checked = check_before_download(settings_, update);
  if (!checked) return std::unexpected(checked.error());
  auto package = download_package(app_, settings_, update, on_chunk);
  if (!package) return std::unexpected(package.error());
  on_finished();
  // From here on later starts belong to whichever version runs on: held now,
  // handed to the new version once it is committed, or handled here when the
  // update fails or is undone (when `hold` ends without being taken).
  shell::LaterStartHold hold(app_);

  if (auto verified = verify_package(checked->key, *package, update, settings_.target); !verified) return verified;
  auto entries = unpack_version_tree(*package, settings_.max_package_bytes, update.version);
  if (!entries) return std::unexpected(entries.error());

  // All or nothing: the new tree is made current in one step, or not at all.
  const update_install::Installation& installation = checked->installation;
  auto lock = stage_version_tree(installation, update.version, std::move(*entries));
  if (!lock) return std::unexpected(lock.error());

  // The pages in use are asked first, as a browser asks before it closes a
  // tab: when one asks to stay (typed work), the new version waits, placed,
  // for the next start.
  {
    Deciding deciding;
    if (consent_ && !consent_(app_)) return leave_for_next_start(installation, update.version);
  }
  if (auto switched = update_install::switch_to(installation, update.version); !switched) return switched;

  // Does not return when the new version has confirmed its start.
  std::string failure =
      hand_over_to_new_version(app_, hold, installation, installation.running_version, update.version,
                               checked->new_version, confirm_timeout(settings_.confirm_timeout));
  return refuse(update.version, std::move(failure));
}

}  // namespace bv::updates
