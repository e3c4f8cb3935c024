// Which pages load inside the webviews; everything else goes to the desktop's
// default handler for its scheme.
#include "policy/navigation.hpp"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/build_config.hpp"
#include "base/utf8.hpp"
#include "policy/redact.hpp"
#include "shell/facilities/opener.hpp"

namespace bv::policy {
namespace {

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return out;
}

// The host of a build-time origin, as the parser gives it ("" if it has none).
std::string host_of_origin(std::string_view origin) {
  auto parsed = url::parse(origin);
  if (!parsed) return {};
  return lower_ascii(parsed->host().value_or(""));
}

const std::string& web_app_host() {
  static const std::string host = host_of_origin(config::web_app_origin);
  return host;
}

const std::string& api_host() {
  static const std::string host = host_of_origin(config::api_origin);
  return host;
}

bool is_application_host(std::string_view host) {
  return !host.empty() && (host == lower_ascii(config::local_host) || host == web_app_host() || host == api_host());
}

bool is_idp_host(std::string_view host) {
  return std::ranges::any_of(config::idp_hosts, [&](std::string_view idp) { return host == lower_ascii(idp); });
}

// Read at every sign-in navigation, never cached: only a valid "1" counts.
bool oauth_goes_external() {
  const char* value = std::getenv("BRENVOLTA_OAUTH_EXTERNAL");
  if (value == nullptr) return false;
  const std::string_view text(value);
  return base::is_valid_utf8(text) && text == "1";
}

// Schemes whose default handlers only show a page or start a message or call.
bool opens_without_gesture(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel";
}

}  // namespace

bool is_app_url(const url::Url& url) {
  if (url.scheme() == config::local_scheme) return true;
  // Any scheme counts on an application host; the port is ignored.
  return is_application_host(lower_ascii(url.host().value_or("")));
}

namespace {

enum class InPlace { No, Application, IdentityProvider };

InPlace loads_in_place(const url::Url& url) {
  const std::string_view scheme = url.scheme();
  if (scheme == "blob" || scheme == "data" || scheme == "about" || scheme == config::local_scheme) {
    return InPlace::Application;
  }
  if (scheme == "http" || scheme == "https") {
    const std::string host = lower_ascii(url.host().value_or(""));
    if (is_application_host(host)) return InPlace::Application;
    if (!host.empty() && is_idp_host(host) && !oauth_goes_external()) return InPlace::IdentityProvider;
  }
  return InPlace::No;
}

}  // namespace

bool is_navigation_allowed(const shell::AppHandle& app, const url::Url& url, shell::UserGesture gesture) {
  switch (loads_in_place(url)) {
    case InPlace::Application:
      return true;
    case InPlace::IdentityProvider:
      app.print_stdout_line("[desktop][nav] Allowing OAuth IdP in-webview: " + redact_url_for_log(url));
      return true;
    case InPlace::No:
      open_in_system_browser(app, url, gesture);
      return false;
  }
  return false;
}

bool may_load_in_place(const url::Url& url) { return loads_in_place(url) != InPlace::No; }

bool on_navigation_request(const shell::AppHandle& app, const url::Url& url, shell::UserGesture gesture) {
  return is_navigation_allowed(app, url, gesture);
}

void open_in_system_browser(const shell::AppHandle& app, const url::Url& url, shell::UserGesture gesture) {
  const std::string redacted = redact_url_for_log(url);
  // A page, or a frame inside it, must not start local programs (a file's
  // application, another program's scheme handler with page-chosen
  // arguments) on its own.
  if (!opens_without_gesture(url.scheme()) && gesture != shell::UserGesture::Yes) {
    app.print_stderr_line("[desktop][external] Refused opening without a user gesture: " + redacted);
    return;
  }
  app.print_stdout_line("[desktop][external] Opening in system browser: " + redacted);
  // The handler gets the complete URL; only the diagnostics are redacted.
  if (auto opened = shell::open_with_system_handler(app, url.href()); !opened) {
    app.print_stderr_line("[desktop][external] Failed opening " + redacted + ": " + opened.error());
  }
}

}  // namespace bv::policy
