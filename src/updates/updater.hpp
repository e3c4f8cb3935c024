#pragma once
// The update facility: signed package download, verification and
// installation of the release the manifest offers (release_manifest.hpp).
//
// The package is the release tarball (cmake/Packaging.cmake); the update takes
// its tree lib/brenvolta/versions/{version}/ and nothing else. Only a marked
// installation the user can write is ever replaced, and that is checked before
// the package is requested. Installing is all or nothing (updater_install.hpp):
// the new tree is made current in one step, then the new version is started
// and must confirm over a socket that it runs and which version it is
// (version_handover.hpp). Only then is the update committed and this process
// ends with status 0; without that confirmation the switch is undone and this
// process keeps running.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/semver.hpp"
#include "shell/app.hpp"
#include "updates/release_manifest.hpp"

namespace bv::updates {

using shell::Result;
using shell::Status;

using ChunkCallback = std::function<void(std::size_t chunk_length, std::optional<std::uint64_t> total)>;
using FinishedCallback = std::function<void()>;
// Asked on the installing thread, once the new version is in place and before
// it is switched to: true lets it start now (the pages in use may be left);
// false leaves it for the next start of the program.
using SwitchConsent = std::function<bool(const shell::AppHandle& app)>;

struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;  // Base64 of the minisign public-key file
  base::Version current_version;
  std::string target;  // "linux-" + machine architecture
  // The running executable; its folder's parent is the installation prefix.
  std::filesystem::path executable;
  // Largest package accepted into memory.
  std::uint64_t max_package_bytes = 512ull * 1024 * 1024;
  // How long the new version has to confirm its start.
  std::chrono::milliseconds confirm_timeout = std::chrono::seconds(30);
};

// Versions whose installation failed in this run; they are not offered again.
struct RefusedVersions {
  std::mutex mutex;
  std::set<std::string> versions;
};

class Updater {
 public:
  Updater(shell::AppHandle app, UpdaterSettings settings, std::shared_ptr<RefusedVersions> refused,
          SwitchConsent consent = {})
      : app_(std::move(app)),
        settings_(std::move(settings)),
        refused_(std::move(refused)),
        consent_(std::move(consent)) {}

  // Fetches the release manifest. None: no newer release for this platform.
  [[nodiscard]] Result<std::optional<UpdateRecord>> check_for_update() const;
  // Downloads, verifies and installs. Does not return when the new version
  // has started: it has confirmed its start and the process ends with status
  // 0. Returns without an error when the consent kept the new version for
  // the next start.
  Status download_and_install_update(const UpdateRecord& update, const ChunkCallback& on_chunk,
                                     const FinishedCallback& on_finished) const;

  [[nodiscard]] const UpdaterSettings& settings() const { return settings_; }

 private:
  // Remembers the version as one not to offer again in this run, and gives
  // the failure back.
  Status refuse(const std::string& version, std::string failure) const;

  shell::AppHandle app_;
  UpdaterSettings settings_;
  std::shared_ptr<RefusedVersions> refused_;
  SwitchConsent consent_;
};

[[nodiscard]] std::unique_ptr<shell::Plugin> updater_plugin(SwitchConsent consent = {});

// For a SwitchConsent: waits for the pages' answer whether they may be left.
// The question never waits without end: no answer within its time (a page
// that never answers, a user who is away), or the program ending meanwhile,
// counts as staying, which keeps what the user typed; the new version then
// starts the next time.
[[nodiscard]] bool await_leave_answer(std::future<bool>& answer);
// At the program's end: an update question still open counts as staying,
// and the new version is recorded for the next start before this returns.
void finish_update_before_exit();
// The updater of the running application, or an error (no facility, no endpoint).
[[nodiscard]] Result<Updater> get_updater(const shell::AppHandle& app);

// Parts of the facility, exposed for tests.
namespace updater_detail {
// Parses a release manifest for these settings' platform and version.
[[nodiscard]] inline Result<std::optional<UpdateRecord>> parse_release_manifest(std::string_view json,
                                                                                const UpdaterSettings& settings) {
  return updates::parse_release_manifest(json, settings.target, settings.current_version);
}
// Content-Length: a decimal that fits in 64 bits, a leading '+' accepted.
[[nodiscard]] std::optional<std::uint64_t> parse_content_length(std::string_view value);
}  // namespace updater_detail

}  // namespace bv::updates
