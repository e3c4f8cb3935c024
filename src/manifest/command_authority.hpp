#pragma once
// Admission of page commands: the permission manifests joined with the
// resolved command table.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "manifest/calling_page.hpp"
#include "manifest/command_table.hpp"

namespace bv::manifest {

class CommandAuthority {
 public:
  // Implemented in manifest/command_authority.cpp. Returns the matching
  // grants (copies, in table order), or none when the call is refused.
  [[nodiscard]] std::optional<std::vector<CommandGrant>> check_command_access(
      std::string_view key, std::string_view window_label, std::string_view webview_label,
      const CallingPage& page) const;

  // True when the call is admitted (check_command_access gave a grant).
  [[nodiscard]] bool admits(std::string_view key, std::string_view window_label,
                            std::string_view webview_label, const CallingPage& page) const;

  // The fields are defined by the manifest module (permission manifests,
  // allow/deny grants, scopes, caches).
  struct Data;
  std::shared_ptr<const Data> data;
};

// "Command {key} not allowed by ACL"
[[nodiscard]] std::string acl_rejection_text(std::string_view key);

}  // namespace bv::manifest
