#pragma once
// Permission manifests: named permissions that allow or deny commands, and
// named sets of them.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace bv::manifest {

enum class TargetPlatform { Linux, Windows, MacOS, Android, IOS };

struct Permission {
  std::string identifier;
  std::optional<std::string> description;
  std::vector<std::string> allowed_commands;
  std::vector<std::string> denied_commands;
  std::optional<std::vector<nlohmann::json>> allowed_scopes;
  std::optional<std::vector<nlohmann::json>> denied_scopes;
  std::optional<std::vector<TargetPlatform>> platforms;
  std::optional<std::uint64_t> version;  // never 0 when present
};

struct PermissionSet {
  std::string identifier;
  std::string description;
  std::vector<std::string> members;  // in stored order
};

// Maps here are ordered by key as byte strings.
struct PermissionManifest {
  std::optional<PermissionSet> default_set;  // referred to as "<manifest key>:default"
  std::map<std::string, Permission, std::less<>> permissions;
  std::map<std::string, PermissionSet, std::less<>> permission_sets;
  std::optional<nlohmann::json> scope_schema;
};

using PermissionManifests = std::map<std::string, PermissionManifest, std::less<>>;

// Every manifest of the program: "__app-acl__" and the window shell's.
[[nodiscard]] PermissionManifests make_permission_manifests();

}  // namespace bv::manifest
