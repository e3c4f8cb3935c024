#pragma once
// The update facility: release manifest, signed package download,
// verification and installation.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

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

class Updater {
 public:
  // Fetches the release manifest. None: no newer release.
  [[nodiscard]] Result<std::optional<UpdateRecord>> check_for_update() const;
  // Downloads, verifies and installs. Does not return on success: the new
  // program is launched and the process ends with status 0.
  Status download_and_install_update(const UpdateRecord& update, const ChunkCallback& on_chunk,
                                     const FinishedCallback& on_finished) const;

  struct Settings;
  std::shared_ptr<const Settings> settings;
  std::shared_ptr<AppCore> core;
};

[[nodiscard]] std::unique_ptr<Plugin> updater_plugin();
// The updater of the running application, or an error (no facility, no endpoint).
[[nodiscard]] Result<Updater> get_updater(const AppHandle& app);

}  // namespace bv::shell
