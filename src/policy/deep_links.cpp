// Deep links of the product scheme and later starts of the program.
#include "policy/deep_links.hpp"

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/main_window.hpp"
#include "app/main_window_names.hpp"
#include "base/build_config.hpp"
#include "base/unicode_space.hpp"
#include "policy/redact.hpp"
#include "shell/facilities/deep_link.hpp"

namespace bv::policy {
namespace {

constexpr std::string_view kScheme = "brenvolta";

// A path that stays on the base's host: it starts with "/" but not "//".
bool is_rooted_path(std::string_view path) {
  return !path.empty() && path.front() == '/' && !path.starts_with("//");
}

url::Url with_path_and_query(url::Url base, std::string_view path, std::optional<std::string_view> query) {
  base.set_pathname(path);
  base.set_query(query);
  return base;
}

// The page of the web application that a deep link stands for.
url::Url target_for(const url::Url& link, const url::Url& base) {
  const std::string host = link.host().value_or("");
  const std::string path = link.pathname();
  const std::optional<std::string_view> query = link.query();

  if (host.empty()) {
    return is_rooted_path(path) ? with_path_and_query(base, path, query) : base;
  }
  if (host == "open") {
    // The first "path" pair; the link's own path and fragment play no part.
    if (!query) return base;
    for (const auto& [name, value] : url::parse_urlencoded(*query)) {
      if (name != "path") continue;
      const std::string_view wanted = base::trim_unicode_whitespace(value);
      if (!is_rooted_path(wanted)) return base;
      auto resolved = url::parse(wanted, &base);
      return resolved ? *resolved : base;
    }
    return base;
  }
  if (host == "auth" || host == "login") {
    return with_path_and_query(base, "/authentication/login/", query);
  }
  const std::string general = (path.empty() || path == "/") ? "/" + host : "/" + host + path;
  return is_rooted_path(general) ? with_path_and_query(base, general, query) : base;
}

}  // namespace

void handle_deep_links(const shell::AppHandle& app, std::vector<url::Url> urls) {
  for (const url::Url& link : urls) {
    app.print_stdout_line("[desktop][deep-link] Received: " + redact_url_for_log(link));
    auto target = deep_link_target(link);
    if (!target) continue;

    if (auto content = app.find_webview(app::kContentLabel)) {
      app.print_stdout_line("[desktop][deep-link] Navigating to " + redact_url_for_log(*target));
      (void)content->navigate(*target);
    }
    app::focus_main_window(app);
  }
}

void on_open_url_event(const shell::AppHandle& app, std::string_view payload) {
  const auto json = nlohmann::json::parse(payload, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded() || !json.is_array()) return;
  std::vector<url::Url> urls;
  urls.reserve(json.size());
  for (const auto& element : json) {
    if (!element.is_string()) return;
    auto parsed = url::parse(element.get_ref<const std::string&>());
    if (!parsed) return;
    urls.push_back(std::move(*parsed));
  }
  handle_deep_links(app, std::move(urls));
}

void on_second_instance(const shell::AppHandle& app, std::vector<std::string> args, std::string /*cwd*/) {
  // The facility may raise its event, which handles a lone link right away.
  if (app.try_state<shell::DeepLink>() != nullptr) shell::deep_link_handle_args(app, args);

  auto urls = deep_link_urls_from_args(args);
  if (urls.empty()) {
    app::focus_main_window(app);
  } else {
    handle_deep_links(app, std::move(urls));
  }
}

std::optional<url::Url> deep_link_target(const url::Url& link) {
  if (link.scheme() != kScheme) return std::nullopt;
  auto base = url::parse(config::web_app_origin);
  if (!base) return std::nullopt;
  url::Url target = target_for(link, *base);
  // Special schemes read a backslash as "/", so a value like "/\host" can still
  // name another host, or the same host with a user name and password; such a
  // target falls back to the application's start.
  if (target.origin() != base->origin()) return *base;
  if (!target.username().empty() || !target.password().empty()) return *base;
  return target;
}

std::vector<url::Url> deep_link_urls_from_args(const std::vector<std::string>& args) {
  std::vector<url::Url> urls;
  for (const std::string& arg : args) {
    auto parsed = url::parse(arg);
    if (parsed && parsed->scheme() == kScheme) urls.push_back(std::move(*parsed));
  }
  return urls;
}

}  // namespace bv::policy
