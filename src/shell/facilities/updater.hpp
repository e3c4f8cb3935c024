#pragma once
// The update facility: release manifest, signed package download,
// verification and installation.
//
// Release manifest (JSON at the configured endpoint):
//   {"version": "0.2.0", "notes": "…", "pub_date": "…",
//    "platforms": {"linux-x86_64": {"url": "…", "signature": "…"}, …}}
// `signature` is the Base64 text of a minisign signature file whose trusted
// comment names the release as the word "version:{version}": the manifest
// itself is not signed, so the signed comment ties the package to the version
// the manifest claims.
//
// The package is a .tar.gz of the installation tree (bin/brenvolta, lib/…,
// share/applications/…, share/icons/…). Installing replaces the running
// installation's files by atomic renames, the executable last, then starts
// the new executable detached and ends the process with status 0.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/semver.hpp"
#include "shell/app.hpp"

namespace bv::shell {

struct UpdateRecord {
  std::string version;          // the release manifest's version
  std::string current_version;  // the application's version
  std::string download_url;
  std::string signature;        // Base64 of the minisign signature file
  std::string notes;
  std::string pub_date;
};

using ChunkCallback = std::function<void(std::size_t chunk_length, std::optional<std::uint64_t> total)>;
using FinishedCallback = std::function<void()>;

struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;  // Base64 of the minisign public-key file
  base::Version current_version;
  std::string target;  // "linux-" + machine architecture
  // The running executable; its folder's parent is the installation prefix.
  std::filesystem::path executable;
  // Largest package accepted into memory.
  std::uint64_t max_package_bytes = 512ull * 1024 * 1024;
};

class Updater {
 public:
  Updater(AppHandle app, UpdaterSettings settings) : app_(std::move(app)), settings_(std::move(settings)) {}

  // Fetches the release manifest. None: no newer release for this platform.
  [[nodiscard]] Result<std::optional<UpdateRecord>> check_for_update() const;
  // Downloads, verifies and installs. Does not return on success: the new
  // program is launched and the process ends with status 0.
  Status download_and_install_update(const UpdateRecord& update, const ChunkCallback& on_chunk,
                                     const FinishedCallback& on_finished) const;

  [[nodiscard]] const UpdaterSettings& settings() const { return settings_; }

 private:
  AppHandle app_;
  UpdaterSettings settings_;
};

[[nodiscard]] std::unique_ptr<Plugin> updater_plugin();
// The updater of the running application, or an error (no facility, no endpoint).
[[nodiscard]] Result<Updater> get_updater(const AppHandle& app);

// Parts of the facility, exposed for tests.
namespace updater_detail {
// Parses a release manifest; an error when it is not of the expected shape.
[[nodiscard]] Result<std::optional<UpdateRecord>> parse_release_manifest(std::string_view json,
                                                                         const UpdaterSettings& settings);
// Content-Length: a decimal that fits in 64 bits, a leading '+' accepted.
[[nodiscard]] std::optional<std::uint64_t> parse_content_length(std::string_view value);
}  // namespace updater_detail

}  // namespace bv::shell
