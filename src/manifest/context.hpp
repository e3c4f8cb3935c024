#pragma once
// The application context: everything the program fixes at build time.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/semver.hpp"
#include "manifest/command_authority.hpp"
#include "manifest/page_assets.hpp"
#include "manifest/window_icon.hpp"

namespace bv::manifest {

struct ApplicationConfig;  // manifest/config.hpp
struct PackageMetadata;    // manifest/config.hpp

struct ApplicationContext {
  std::shared_ptr<const ApplicationConfig> configuration;
  std::unique_ptr<PageAssets> page_assets;
  std::optional<WindowIcon> window_icon;
  std::shared_ptr<const PackageMetadata> package;
  std::shared_ptr<const CommandAuthority> command_authority;
  std::optional<std::vector<std::uint8_t>> application_icon;
  std::optional<std::vector<std::string>> facility_scripts;

  // Convenience accessors the shell uses.
  [[nodiscard]] std::string_view identifier() const;
  [[nodiscard]] const base::Version& version() const;
  // The facility configuration entry of that name (JSON with key-ordered
  // objects), or none.
  [[nodiscard]] std::optional<nlohmann::ordered_json> facility_config(std::string_view name) const;
};

// Builds the complete context. Aborts (throws a std::runtime_error naming the
// failing pattern or version, which ends the context thread) on a built-in
// value that does not parse. `icon_size` is the desktop's icon size (32 when
// unknown).
[[nodiscard]] ApplicationContext build_app_context(std::unique_ptr<PageAssets> page_assets,
                                                   std::uint32_t icon_size = 32);

// The program's built-in page table (from builtin_pages()).
[[nodiscard]] std::unique_ptr<PageAssets> make_builtin_page_assets();

}  // namespace bv::manifest
