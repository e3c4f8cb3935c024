#pragma once
// Which pages load inside the webviews, and handing the rest to the desktop.
#include "shell/app.hpp"
#include "url/url.hpp"

namespace bv::policy {

// True when the URL belongs to the application (local scheme, or the local,
// web application or API host).
[[nodiscard]] bool is_app_url(const url::Url& url);
// True when the URL may load in place; when false it has already been handed
// to open_in_system_browser.
bool is_navigation_allowed(const shell::AppHandle& app, const url::Url& url, shell::UserGesture gesture);
// The same answer as is_navigation_allowed, with no output and no hand-off.
[[nodiscard]] bool may_load_in_place(const url::Url& url);
// The navigation handler of `content` and child windows.
bool on_navigation_request(const shell::AppHandle& app, const url::Url& url, shell::UserGesture gesture);
// Hands the URL to the desktop's default handler for its scheme. Schemes
// other than http, https, mailto and tel start whatever program the desktop
// has for them, so they go only when the user asked for it with a gesture.
void open_in_system_browser(const shell::AppHandle& app, const url::Url& url, shell::UserGesture gesture);

}  // namespace bv::policy
