/*
 * Assembles the application context in a fixed order: configuration, page table, window icon,
 * package metadata, permission manifests, and then the command authority built from those
 * manifests and the compiled table. It also provides accessors. A version or pattern that does not
 * parse throws, so no partly built context is ever returned.
 */
#include "manifest/context.hpp"

#include <stdexcept>

#include "base/build_config.hpp"
#include "manifest/command_authority_data.hpp"
#include "manifest/config.hpp"

namespace bv::manifest {

// identifier() and version() dereference their pointers without checking them, so they need a
// context from build_app_context. Only facility_config tolerates a missing configuration.
std::string_view ApplicationContext::identifier() const { return configuration->identifier; }

const base::Version& ApplicationContext::version() const { return package->version; }

std::optional<nlohmann::ordered_json> ApplicationContext::facility_config(std::string_view name) const {
  if (!configuration) return std::nullopt;
  // The entry is returned by value, so callers cannot change the shared configuration.
  if (const auto* value = configuration->facility(name)) return *value;
  return std::nullopt;
}

ApplicationContext build_app_context(std::unique_ptr<PageAssets> page_assets, std::uint32_t icon_size) {
  ApplicationContext context;
  // 1. The configuration.
  context.configuration = std::make_shared<const ApplicationConfig>(make_application_config());
  // 2. The page table.
  context.page_assets = std::move(page_assets);
  // 3. The window icon; absent when it cannot be loaded.
  context.window_icon = load_default_window_icon(icon_size);
  // 4. The package information.
  {
    const std::string version_text(config::version);
    auto version = base::parse_semantic_version(version_text);
    // A version that is not semantic, such as "1.0", stops start-up here with the parser's reason
    // attached.
    if (!version) throw std::runtime_error("invalid package version \"" + version_text + "\": " + version.error());
    PackageMetadata package;
    package.name = "brenvolta";
    package.version = std::move(*version);
    package.authors = "brenvolta";
    package.description = "Native desktop wrapper (macOS & Windows) for " + std::string(config::web_app_origin);
    package.package_name = "brenvolta-desktop";
    // The metadata is held as shared const, so every holder of the pointer sees the same
    // unchanging values.
    context.package = std::make_shared<const PackageMetadata>(std::move(package));
  }
  // 5. The permission manifests.
  PermissionManifests manifests = make_permission_manifests();
  // 6. The resolved command table, every pattern compiled.
  auto table = make_command_access_table();
  // The table's error already quotes the failing pattern, so it is thrown unchanged.
  if (!table) throw std::runtime_error(table.error());
  // 7. The command authority.
  context.command_authority =
      std::make_shared<const CommandAuthority>(create_command_authority(std::move(manifests), std::move(*table)));
  // 8. No application icon and no facility scripts.
  return context;
}

std::unique_ptr<PageAssets> make_builtin_page_assets() {
  return std::make_unique<BuiltinPageAssets>(builtin_pages());
}

}  // namespace bv::manifest
