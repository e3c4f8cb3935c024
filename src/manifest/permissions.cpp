/*
 * Turns the generated manifest rows into owned PermissionManifests, copying each string view into
 * a std::string so the result does not depend on the row storage. Each manifest gets its optional
 * default set, its permissions keyed by identifier, and its permission sets keyed by identifier,
 * stored under the manifest's key.
 */
#include "manifest/permissions.hpp"

#include "manifest/permission_data.hpp"

namespace bv::manifest {
namespace {

std::vector<std::string> texts(std::span<const std::string_view> views) {
  return {views.begin(), views.end()};
}

PermissionSet make_set(const permission_data::SetRow& row) {
  return PermissionSet{std::string(row.identifier), std::string(row.description), texts(row.members)};
}

}  // namespace

PermissionManifests make_permission_manifests() {
  PermissionManifests manifests;
  for (const auto& row : permission_data::manifests()) {
    PermissionManifest m;
    // A null default_set in the row leaves the manifest's default_set unset.
    if (row.default_set) m.default_set = make_set(*row.default_set);
    for (const auto& p : row.permissions) {
      Permission permission;
      permission.identifier = std::string(p.identifier);
      permission.allowed_commands = texts(p.allowed_commands);
      permission.denied_commands = texts(p.denied_commands);
      m.permissions.emplace(permission.identifier, std::move(permission));
    }
    // Sets are copied with their description and members in row order.
    for (const auto& s : row.permission_sets) m.permission_sets.emplace(std::string(s.identifier), make_set(s));
    manifests.emplace(std::string(row.key), std::move(m));
  }
  return manifests;
}

}  // namespace bv::manifest
