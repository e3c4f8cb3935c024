// Placeholder bodies until the navigation policy lands.
#include "policy/deep_links.hpp"
#include "policy/navigation.hpp"
#include "policy/new_window.hpp"

namespace bv::policy {
// Every URL counts as not an application page, so any caller that branches on is_app_url takes its
// other branch.
bool is_app_url(const url::Url&) { return false; }
bool is_navigation_allowed(const shell::AppHandle&, const url::Url&) { return true; }
// Answers exactly as is_navigation_allowed does, which allows every navigation.
bool on_navigation_request(const shell::AppHandle& app, const url::Url& url) { return is_navigation_allowed(app, url); }
void open_in_system_browser(const shell::AppHandle&, const url::Url&) {}
// Both new-window handlers here deny every request and open nothing.
shell::NewWindowResponse open_new_window_request(const shell::AppHandle&, url::Url, shell::NewWindowFeatures) {
  return shell::NewWindowResponse::deny();
}
shell::NewWindowResponse retarget_new_window_to_content(const shell::AppHandle&, url::Url, shell::NewWindowFeatures) {
  return shell::NewWindowResponse::deny();
}
void handle_deep_links(const shell::AppHandle&, std::vector<url::Url>) {}
void on_open_url_event(const shell::AppHandle&, std::string_view) {}
void on_second_instance(const shell::AppHandle&, std::vector<std::string>, std::string) {}
// No argument ever becomes a deep link: the result is always an empty list.
std::vector<url::Url> deep_link_urls_from_args(const std::vector<std::string>&) { return {}; }
}  // namespace bv::policy
