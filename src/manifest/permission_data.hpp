#pragma once
// The permission data as the build generates it from permissions/ (by
// tools/bv_permissions_gen): plain constant rows that the context builder
// turns into the permission manifests and the resolved command table.
#include <cstdint>
#include <span>
#include <string_view>

namespace bv::manifest::permission_data {

struct PermissionRow {
  std::string_view identifier;
  std::span<const std::string_view> allowed_commands;
  std::span<const std::string_view> denied_commands;
};

struct SetRow {
  std::string_view identifier;
  std::string_view description;
  std::span<const std::string_view> members;
};

struct ManifestRow {
  std::string_view key;
  const SetRow* default_set;  // null when the manifest has none
  std::span<const PermissionRow> permissions;
  std::span<const SetRow> permission_sets;
};

struct CapabilityRow {
  std::string_view identifier;
  bool remote;
  std::span<const std::string_view> urls;  // remote only; may hold @@WEB_APP_ORIGIN@@
  std::span<const std::string_view> windows;
  std::span<const std::string_view> webviews;
};

// One grant: a capability (index into capabilities()) and, for a remote one,
// which of its URL patterns.
struct GrantRow {
  std::uint16_t capability;
  std::uint16_t url;
};

struct CommandRow {
  std::string_view key;
  std::span<const GrantRow> grants;  // ascending capability identifier
};

std::span<const ManifestRow> manifests();           // by key, byte order
std::span<const std::string_view> capability_list();  // the configuration's order
std::span<const CapabilityRow> capabilities();      // by identifier
std::span<const CommandRow> allowed_commands();     // by key
std::span<const CommandRow> denied_commands();      // by key

}  // namespace bv::manifest::permission_data
