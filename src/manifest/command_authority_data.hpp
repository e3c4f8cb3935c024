#pragma once
// What a CommandAuthority holds: the permission manifests and the resolved
// command table, plus the caches of prepared scope values that the shell fills
// at run time.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "manifest/command_authority.hpp"
#include "manifest/command_table.hpp"
#include "manifest/permissions.hpp"

namespace bv::manifest {

struct ScopeStore {
  std::vector<nlohmann::json> values;
};

struct CommandAuthority::Data {
  PermissionManifests permission_manifests;
  GrantMap allow_grants;
  GrantMap deny_grants;
  std::map<std::uint64_t, ScopeValues> grant_scopes;
  std::map<std::string, ScopeValues, std::less<>> manifest_scopes;
  bool checks_own_commands = false;

  // Filled by the shell when a command first asks for its scope values.
  mutable std::mutex cache_lock;
  mutable std::map<std::uint64_t, ScopeStore> scope_cache;  // one store per key of grant_scopes
  mutable std::map<std::string, ScopeStore, std::less<>> manifest_scope_cache;
};

// Joins the manifests and the table (taken by value).
[[nodiscard]] CommandAuthority create_command_authority(PermissionManifests manifests, CommandAccessTable table);

}  // namespace bv::manifest
