/*
 * Decides whether a page may invoke a command key. Deny grants are checked first and refuse on any
 * page match; allow grants are then filtered by page context and by window or webview label.
 * check_command_access returns the allow grants that survive, admits reduces that to a yes or no,
 * and create_command_authority moves the manifests and a resolved table into the shared data both
 * of them read. An authority with no data refuses every call.
 */
#include "manifest/command_authority.hpp"

#include "manifest/command_authority_data.hpp"

namespace bv::manifest {
namespace {

// A local page matches local grants; a remote page matches remote grants whose
// URL pattern matches its URL.
bool context_matches(const PageContext& context, const CallingPage& page) {
  switch (page.kind) {
    case CallingPage::Kind::Local:
      return context.kind == PageContext::Kind::Local;
    case CallingPage::Kind::Remote:
      // A remote grant with no compiled pattern never matches, so a remote page needs a grant
      // built by PageContext::remote_pages.
      return context.kind == PageContext::Kind::Remote && context.remote && context.remote->pattern &&
             context.remote->pattern->matches(page.url);
  }
  return false;
}

// Either list is enough: a webview pattern match admits before any window pattern is tried. A
// grant whose two lists are both empty matches no label, so it is never admitted.
bool labels_match(const CommandGrant& grant, std::string_view window_label, std::string_view webview_label) {
  for (const auto& p : grant.webview_patterns)
    if (p.matches(webview_label)) return true;
  for (const auto& p : grant.window_patterns)
    if (p.matches(window_label)) return true;
  return false;
}

}  // namespace

std::optional<std::vector<CommandGrant>> CommandAuthority::check_command_access(std::string_view key,
                                                                                std::string_view window_label,
                                                                                std::string_view webview_label,
                                                                                const CallingPage& page) const {
  if (!data) return std::nullopt;
  // A deny grant that matches the page refuses, whatever the labels.
  if (const auto denied = data->deny_grants.find(key); denied != data->deny_grants.end()) {
    for (const auto& grant : denied->second)
      if (context_matches(grant.page_context, page)) return std::nullopt;
  }
  const auto allowed = data->allow_grants.find(key);
  // A key with no allow entry is refused, so commands are denied unless granted.
  if (allowed == data->allow_grants.end()) return std::nullopt;
  std::vector<CommandGrant> result;
  for (const auto& grant : allowed->second) {
    if (context_matches(grant.page_context, page) && labels_match(grant, window_label, webview_label))
      result.push_back(grant);
  }
  // An allow entry whose grants all fail to match refuses, the same as a missing key.
  if (result.empty()) return std::nullopt;
  return result;
}

bool CommandAuthority::admits(std::string_view key, std::string_view window_label, std::string_view webview_label,
                              const CallingPage& page) const {
  return check_command_access(key, window_label, webview_label, page).has_value();
}

std::string acl_rejection_text(std::string_view key) {
  std::string text = "Command ";
  text += key;
  text += " not allowed by ACL";
  return text;
}

CommandAuthority create_command_authority(PermissionManifests manifests, CommandAccessTable table) {
  auto data = std::make_shared<CommandAuthority::Data>();
  data->permission_manifests = std::move(manifests);
  data->allow_grants = std::move(table.allow_grants);
  data->deny_grants = std::move(table.deny_grants);
  data->grant_scopes = std::move(table.grant_scopes);
  data->manifest_scopes = std::move(table.manifest_scopes);
  data->checks_own_commands = table.checks_own_commands;
  // One empty ScopeStore is made up front for each grant scope id, so scope_cache holds an entry
  // for every key of grant_scopes; manifest_scope_cache starts empty.
  for (const auto& [id, values] : data->grant_scopes) data->scope_cache.emplace(id, ScopeStore{});
  CommandAuthority authority;
  authority.data = std::move(data);
  return authority;
}

}  // namespace bv::manifest
