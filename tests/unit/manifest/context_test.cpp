// The application context: configuration, package, manifests, table counts.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/build_config.hpp"
#include "base/semver.hpp"
#include "manifest/command_authority_data.hpp"
#include "manifest/config.hpp"
#include "manifest/context.hpp"

namespace bv::manifest {
namespace {

const ApplicationContext& context() {
  // The function-local static builds the context once, on first use, and every test in this file
  // shares it.
  static const ApplicationContext c = build_app_context(make_builtin_page_assets());
  return c;
}

// This dereferences without checks, so the shared context must carry an authority with data.
const CommandAuthority::Data& data() { return *context().command_authority->data; }

template <typename Map>
std::vector<std::string> keys(const Map& map) {
  // Keys come out in the map's iteration order, so comparing the result against a list checks the
  // order as well as the contents.
  std::vector<std::string> out;
  for (const auto& [k, v] : map) out.push_back(k);
  return out;
}

TEST(Configuration, IdentityAndSections) {
  const auto& c = *context().configuration;
  EXPECT_EQ(c.product_name, "brenvolta");
  EXPECT_EQ(c.version, "0.1.1");
  EXPECT_EQ(c.identifier, "com.brenvolta.desktop");
  EXPECT_EQ(context().identifier(), "com.brenvolta.desktop");
  EXPECT_TRUE(c.app.windows.empty());
  EXPECT_FALSE(c.app.inject_global_page_api);
  EXPECT_FALSE(c.app.security.content_security_policy);
  EXPECT_FALSE(c.app.security.development_content_security_policy);
  EXPECT_FALSE(c.app.security.isolation_folder);
  EXPECT_FALSE(c.app.security.file_access_protocol.enabled);
  ASSERT_EQ(c.app.security.capabilities.size(), 3u);
  const std::vector<std::string> want = {"default", "titlebar", "remote-app"};
  for (std::size_t i = 0; i < want.size(); ++i)
    EXPECT_EQ(std::get<std::string>(c.app.security.capabilities[i]), want[i]);
  EXPECT_EQ(c.build.local_pages_folder, "../web");
  EXPECT_EQ(c.packaging.icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                         "icons/128x128@2x.png", "icons/icon.icns",
                                                         "icons/icon.ico"}));
}

TEST(Configuration, FacilityLookups) {
  struct Case {
    std::string name;
    bool present;
  };
  // Lookups are exact and case-sensitive: "Updater" and the empty name find nothing, and
  // facilities that are not configured are absent.
  for (const auto& [name, present] : std::vector<Case>{{"deep-link", true}, {"updater", true}, {"opener", false},
                                                       {"dialog", false}, {"Updater", false}, {"", false}}) {
    EXPECT_EQ(context().facility_config(name).has_value(), present) << name;
  }
  const auto deep_link = context().facility_config("deep-link");
  // dump gives compact JSON text, so this compares the whole object at once.
  EXPECT_EQ(deep_link->dump(), R"({"desktop":{"schemes":["brenvolta"]}})");

  const auto updater = *context().facility_config("updater");
  std::vector<std::string> members;
  for (const auto& item : updater.items()) members.push_back(item.key());
  // Member names are compared as a list, so their order is fixed too.
  EXPECT_EQ(members, (std::vector<std::string>{"endpoints", "pubkey", "windows"}));
  ASSERT_EQ(updater["endpoints"].size(), 1u);
  const std::string endpoint = updater["endpoints"][0];
  EXPECT_EQ(endpoint, config::update_endpoint);
  EXPECT_TRUE(endpoint.starts_with("https://"));
  EXPECT_TRUE(endpoint.ends_with("/desktop/latest.json"));
  const std::string pubkey = updater["pubkey"];
  // Only the key's length is checked.
  EXPECT_EQ(pubkey.size(), 152u);
  EXPECT_EQ(updater["windows"].dump(), R"({"installMode":"passive"})");
}

TEST(Package, MetadataAndVersionPrecedence) {
  const auto& p = *context().package;
  EXPECT_EQ(p.name, "brenvolta");
  EXPECT_EQ(p.package_name, "brenvolta-desktop");
  EXPECT_FALSE(p.authors.empty());
  EXPECT_EQ(p.description, "Native desktop wrapper (macOS & Windows) for " + std::string(config::web_app_origin));
  const auto& v = context().version();
  EXPECT_EQ(v.major, 0u);
  EXPECT_EQ(v.minor, 1u);
  EXPECT_EQ(v.patch, 1u);
  EXPECT_TRUE(v.pre_release.empty());
  EXPECT_TRUE(v.build.empty());
  // Semantic-version precedence puts 0.1.1 below both a later patch and a later minor release.
  EXPECT_LT(v, *base::parse_semantic_version("0.1.2"));
  EXPECT_LT(v, *base::parse_semantic_version("0.2.0"));
  EXPECT_EQ(v, *base::parse_semantic_version("0.1.1"));
}

TEST(Context, AbsentMembers) {
  EXPECT_FALSE(context().application_icon);
  EXPECT_FALSE(context().facility_scripts);
  ASSERT_TRUE(context().page_assets);
}

TEST(PermissionManifests, KeysInByteOrder) {
  // In byte order "__app-acl__" comes first because '_' sorts before lowercase letters, and "core"
  // precedes "core:app" because a prefix sorts before longer keys.
  EXPECT_EQ(keys(data().permission_manifests),
            (std::vector<std::string>{"__app-acl__", "core", "core:app", "core:event", "core:image", "core:menu",
                                      "core:path", "core:resources", "core:tray", "core:webview", "core:window",
                                      "deep-link", "dialog", "opener", "updater"}));
}

TEST(PermissionManifests, OwnManifest) {
  const auto& own = data().permission_manifests.at("__app-acl__");
  EXPECT_FALSE(own.default_set);
  EXPECT_TRUE(own.permission_sets.empty());
  EXPECT_FALSE(own.scope_schema);
  // That is one allow and one deny permission for each of the eleven own commands.
  ASSERT_EQ(own.permissions.size(), 22u);
  EXPECT_EQ(own.permissions.begin()->first, "allow-download-api-pdf");
  EXPECT_EQ(own.permissions.rbegin()->first, "deny-toggle-sidebar");
  const std::vector<std::string> commands = {"download_api_pdf",  "nav_back",          "nav_forward",
                                             "nav_home",          "nav_reload",        "open_external_url",
                                             "print_current_window", "save_blob_download", "spike_log",
                                             "toggle_maximize_main", "toggle_sidebar"};
  std::vector<std::string> want;
  // All allow- keys come before all deny- keys, each with underscores turned into hyphens, so
  // download_api_pdf becomes allow-download-api-pdf.
  for (const char* prefix : {"allow-", "deny-"})
    for (auto c : commands) {
      // c is a copy, so the commands list keeps its underscores for the checks below.
      std::ranges::replace(c, '_', '-');
      want.push_back(prefix + c);
    }
  EXPECT_EQ(keys(own.permissions), want);
  for (const auto& command : commands) {
    std::string stem = command;
    std::ranges::replace(stem, '_', '-');
    const auto& allow = own.permissions.at("allow-" + stem);
    const auto& deny = own.permissions.at("deny-" + stem);
    EXPECT_EQ(allow.identifier, "allow-" + stem);
    EXPECT_EQ(allow.allowed_commands, std::vector<std::string>{command});
    EXPECT_TRUE(allow.denied_commands.empty());
    EXPECT_EQ(deny.denied_commands, std::vector<std::string>{command});
    EXPECT_TRUE(deny.allowed_commands.empty());
    // None of the optional fields is set on either permission.
    for (const auto* p : {&allow, &deny}) {
      EXPECT_FALSE(p->description);
      EXPECT_FALSE(p->allowed_scopes);
      EXPECT_FALSE(p->denied_scopes);
      EXPECT_FALSE(p->platforms);
      EXPECT_FALSE(p->version);
    }
  }
}

TEST(PermissionManifests, CoreDefaultSetAndModules) {
  const auto& core = data().permission_manifests.at("core");
  EXPECT_TRUE(core.permissions.empty());
  EXPECT_TRUE(core.permission_sets.empty());
  ASSERT_TRUE(core.default_set);
  EXPECT_EQ(core.default_set->identifier, "default");
  // The core manifest grants nothing itself; its default set only names each module's default set,
  // in this order.
  EXPECT_EQ(core.default_set->members,
            (std::vector<std::string>{"core:path:default", "core:event:default", "core:window:default",
                                      "core:webview:default", "core:app:default", "core:image:default",
                                      "core:resources:default", "core:menu:default", "core:tray:default"}));
  const auto& event = data().permission_manifests.at("core:event");
  EXPECT_EQ(event.permissions.at("allow-emit-to").allowed_commands, std::vector<std::string>{"emit_to"});

  const auto& window = data().permission_manifests.at("core:window");
  EXPECT_EQ(window.permissions.at("allow-start-dragging").allowed_commands,
            std::vector<std::string>{"start_dragging"});
  EXPECT_EQ(window.permissions.at("allow-toggle-maximize").allowed_commands,
            std::vector<std::string>{"toggle_maximize"});
  ASSERT_TRUE(window.default_set);
  // The window defaults leave out start-dragging and toggle-maximize, so those two are reachable
  // only through the title-bar grants.
  EXPECT_EQ(window.default_set->members.size(), 28u);
  for (const auto& m : window.default_set->members) {
    EXPECT_NE(m, "allow-start-dragging");
    EXPECT_NE(m, "allow-toggle-maximize");
  }
}

TEST(CommandTable, CountsAndShape) {
  const auto& d = data();
  EXPECT_TRUE(d.checks_own_commands);
  EXPECT_TRUE(d.deny_grants.empty());
  EXPECT_TRUE(d.grant_scopes.empty());
  EXPECT_TRUE(d.manifest_scopes.empty());
  EXPECT_TRUE(d.scope_cache.empty());
  EXPECT_TRUE(d.manifest_scope_cache.empty());
  // 110 keys = 11 own commands + 99 shell commands.
  ASSERT_EQ(d.allow_grants.size(), 110u);

  std::size_t grants = 0;
  std::size_t label_patterns = 0;
  std::size_t url_patterns = 0;
  std::set<const UrlPattern*> distinct_patterns;
  std::size_t shell_keys = 0;
  for (const auto& [key, list] : d.allow_grants) {
    ASSERT_FALSE(list.empty()) << key;
    grants += list.size();
    if (key.starts_with("plugin:")) ++shell_keys;
    for (const auto& g : list) {
      EXPECT_FALSE(g.scope_ref);
      EXPECT_TRUE(g.window_patterns.empty());
      label_patterns += g.window_patterns.size() + g.webview_patterns.size();
      if (g.page_context.kind == PageContext::Kind::Remote) {
        ++url_patterns;
        // Pointers are collected so that the distinct count shows each remote grant holds its own
        // compiled pattern object.
        distinct_patterns.insert(g.page_context.remote->pattern.get());
        EXPECT_EQ(g.page_context.remote->text, std::string(config::web_app_origin) + "/*");
      }
    }
  }
  EXPECT_EQ(shell_keys, 99u);  // 97 default commands and the two title-bar window commands
  // Grants: 17 from the own commands, 2 title-bar window grants, and 97 shell commands × 3 = 291,
  // which makes 310.
  EXPECT_EQ(grants, 310u);
  // window_patterns is always empty, so this counts webview patterns: 27 own + 2 title-bar + 97 ×
  // (2 + 2 + 1) = 514.
  EXPECT_EQ(label_patterns, 514u);
  // Remote grants: 5 own content commands plus one per shell command, 97, which makes 102.
  EXPECT_EQ(url_patterns, 102u);
  EXPECT_EQ(distinct_patterns.size(), 102u);
}

std::string describe(const CommandGrant& g) {
  // Gives "local;" or "remote;" and then each webview pattern after a space, for example "local;
  // child-* content".
  std::string s = g.page_context.kind == PageContext::Kind::Local ? "local;" : "remote;";
  for (const auto& p : g.webview_patterns) s += " " + p.text();
  return s;
}

TEST(CommandTable, RowsOfOwnAndWindowCommands) {
  // The leading space matches what describe puts before each pattern.
  const std::string content = " child-* content";
  struct Row {
    std::string key;
    std::vector<std::string> grants;
  };
  const std::vector<Row> rows = {
      {"download_api_pdf", {"local;" + content, "remote;" + content}},
      {"nav_back", {"local; titlebar"}},
      {"nav_forward", {"local; titlebar"}},
      {"nav_home", {"local; titlebar"}},
      {"nav_reload", {"local; titlebar"}},
      {"open_external_url", {"local;" + content, "remote;" + content}},
      {"print_current_window", {"local;" + content, "remote;" + content, "local; titlebar"}},
      {"save_blob_download", {"local;" + content, "remote;" + content}},
      {"spike_log", {"local;" + content, "remote;" + content}},
      {"toggle_maximize_main", {"local; titlebar"}},
      {"toggle_sidebar", {"local; titlebar"}},
      {"plugin:window|start_dragging", {"local; titlebar"}},
      {"plugin:window|toggle_maximize", {"local; titlebar"}},
      {"plugin:menu|new", {"local;" + content, "remote;" + content, "local; titlebar"}},
  };
  for (const auto& row : rows) {
    std::vector<std::string> got;
    // at throws on a missing key, and the comparison fixes the grant order: local content, remote
    // content, then titlebar.
    for (const auto& g : data().allow_grants.at(row.key)) got.push_back(describe(g));
    EXPECT_EQ(got, row.grants) << row.key;
  }
}

TEST(CommandTable, ShellCommandsPerModule) {
  std::map<std::string, int> per_module;
  for (const auto& [key, list] : data().allow_grants) {
    // The two title-bar window commands are skipped because they carry a single grant rather than
    // the three a default command gets.
    if (!key.starts_with("plugin:") || key == "plugin:window|start_dragging" || key == "plugin:window|toggle_maximize")
      continue;
    EXPECT_EQ(list.size(), 3u) << key;
    // 7 is the length of "plugin:", so "plugin:menu|new" yields "menu"; the counts add up to 97.
    ++per_module[key.substr(7, key.find('|') - 7)];
  }
  EXPECT_EQ(per_module, (std::map<std::string, int>{{"app", 8}, {"event", 4}, {"image", 5}, {"menu", 22},
                                                    {"path", 9}, {"resources", 1}, {"tray", 16}, {"webview", 4},
                                                    {"window", 28}}));
}

TEST(Context, TwoBuildsAgree) {
  const auto other = build_app_context(make_builtin_page_assets());
  // A second, independent build must give the same table keys, facility config and icon pixels as
  // the cached one.
  EXPECT_EQ(keys(other.command_authority->data->allow_grants), keys(data().allow_grants));
  EXPECT_EQ(other.facility_config("updater"), context().facility_config("updater"));
  ASSERT_TRUE(other.window_icon && context().window_icon);
  EXPECT_EQ(other.window_icon->rgba, context().window_icon->rgba);
}

}  // namespace
}  // namespace bv::manifest
