#pragma once
// The resolved command table: for each command key, the grants under which a
// page may invoke it.
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/glob.hpp"
#include "manifest/url_pattern.hpp"

namespace bv::manifest {

// A compiled glob pattern for window or webview labels ("child-*"), matched
// against the whole label, case-sensitively.
class LabelPattern {
 public:
  [[nodiscard]] static std::expected<LabelPattern, std::string> compile(std::string_view text);
  [[nodiscard]] bool matches(std::string_view label) const { return glob_.matches(label); }
  [[nodiscard]] const std::string& text() const { return glob_.text(); }

 private:
  explicit LabelPattern(base::GlobPattern glob) : glob_(std::move(glob)) {}
  base::GlobPattern glob_;
};

// A compiled URL pattern with the text it was compiled from; copies share the
// compiled pattern.
struct RemotePagePattern {
  std::shared_ptr<const UrlPattern> pattern;
  std::string text;

  [[nodiscard]] static std::expected<RemotePagePattern, std::string> compile(std::string_view text);
};

// Local: the application's own local pages. Remote: pages whose URL matches.
struct PageContext {
  enum class Kind { Local, Remote };
  Kind kind = Kind::Local;
  std::optional<RemotePagePattern> remote;  // Remote only

  [[nodiscard]] static PageContext local() { return {}; }
  [[nodiscard]] static PageContext remote_pages(RemotePagePattern p) { return {Kind::Remote, std::move(p)}; }
};

struct CommandGrant {
  std::optional<std::uint64_t> scope_ref;
  std::vector<LabelPattern> window_patterns;
  std::vector<LabelPattern> webview_patterns;
  PageContext page_context;
};

struct ScopeValues {
  std::vector<nlohmann::json> allowed;
  std::vector<nlohmann::json> denied;
};

using GrantMap = std::map<std::string, std::vector<CommandGrant>, std::less<>>;

struct CommandAccessTable {
  GrantMap allow_grants;
  GrantMap deny_grants;
  std::map<std::uint64_t, ScopeValues> grant_scopes;
  std::map<std::string, ScopeValues, std::less<>> manifest_scopes;
  bool checks_own_commands = false;
};

// The table this program is built with, every pattern compiled; the remote
// pattern is the web application origin followed by "/*". Fails with the
// parse error of a pattern that does not compile.
[[nodiscard]] std::expected<CommandAccessTable, std::string> make_command_access_table();

}  // namespace bv::manifest
