/*
 * Builds the command access table from the generated permission rows. Each grant in a command row
 * gets label and URL patterns compiled from the capability it points to. make_command_access_table
 * resolves the allowed rows, then the denied rows, and stops at the first pattern that fails to
 * compile, returning that pattern's error text. The two scope maps stay empty.
 */
#include "manifest/command_table.hpp"

#include "base/build_config.hpp"
#include "manifest/permission_data.hpp"

namespace bv::manifest {
namespace {

std::string fill_in_origin(std::string_view text) {
  constexpr std::string_view placeholder = "@@WEB_APP_ORIGIN@@";
  std::string out(text);
  for (auto pos = out.find(placeholder); pos != std::string::npos; pos = out.find(placeholder, pos)) {
    out.replace(pos, placeholder.size(), config::web_app_origin);
    pos += config::web_app_origin.size();
  }
  return out;
}

std::expected<std::vector<LabelPattern>, std::string> compile_labels(std::span<const std::string_view> texts) {
  std::vector<LabelPattern> patterns;
  patterns.reserve(texts.size());
  for (auto text : texts) {
    auto p = LabelPattern::compile(text);
    // The first label that fails aborts the whole list with its error.
    if (!p) return std::unexpected(p.error());
    patterns.push_back(std::move(*p));
  }
  return patterns;
}

// Every grant gets patterns compiled for it alone.
std::expected<GrantMap, std::string> resolve(std::span<const permission_data::CommandRow> rows) {
  const auto caps = permission_data::capabilities();
  GrantMap map;
  for (const auto& row : rows) {
    std::vector<CommandGrant> grants;
    grants.reserve(row.grants.size());
    for (const auto& g : row.grants) {
      // The generated rows must keep g.capability within capabilities() and g.url within that
      // capability's urls, because span indexing does not check bounds.
      const auto& cap = caps[g.capability];
      CommandGrant grant;
      auto windows = compile_labels(cap.windows);
      if (!windows) return std::unexpected(windows.error());
      auto webviews = compile_labels(cap.webviews);
      if (!webviews) return std::unexpected(webviews.error());
      grant.window_patterns = std::move(*windows);
      grant.webview_patterns = std::move(*webviews);
      // A capability that is not remote keeps the default Local page context and gets no URL
      // pattern.
      if (cap.remote) {
        auto pattern = RemotePagePattern::compile(fill_in_origin(cap.urls[g.url]));
        if (!pattern) return std::unexpected(pattern.error());
        grant.page_context = PageContext::remote_pages(std::move(*pattern));
      }
      grants.push_back(std::move(grant));
    }
    // If a key appears twice in the rows, emplace keeps the grants from the first occurrence.
    map.emplace(std::string(row.key), std::move(grants));
  }
  return map;
}

}  // namespace

std::expected<LabelPattern, std::string> LabelPattern::compile(std::string_view text) {
  auto glob = base::GlobPattern::compile(text);
  // The error quotes the failing text, e.g. invalid label pattern "x[": followed by the glob
  // parser's message.
  if (!glob) return std::unexpected("invalid label pattern \"" + std::string(text) + "\": " + glob.error());
  return LabelPattern(std::move(*glob));
}

std::expected<RemotePagePattern, std::string> RemotePagePattern::compile(std::string_view text) {
  auto pattern = UrlPattern::compile(text);
  if (!pattern) return std::unexpected("invalid URL pattern \"" + std::string(text) + "\": " + pattern.error());
  return RemotePagePattern{std::make_shared<const UrlPattern>(std::move(*pattern)), std::string(text)};
}

std::expected<CommandAccessTable, std::string> make_command_access_table() {
  CommandAccessTable table;
  auto allow = resolve(permission_data::allowed_commands());
  if (!allow) return std::unexpected(allow.error());
  auto deny = resolve(permission_data::denied_commands());
  if (!deny) return std::unexpected(deny.error());
  table.allow_grants = std::move(*allow);
  table.deny_grants = std::move(*deny);
  table.checks_own_commands = true;
  return table;
}

}  // namespace bv::manifest
