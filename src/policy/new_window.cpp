// New-window requests: application pages get a child window (from `content`)
// or load in `content` (from a child window); everything else goes to the
// desktop's default handler.
#include "policy/new_window.hpp"

#include <utility>

#include "app/child_windows.hpp"
#include "app/main_window.hpp"
#include "app/main_window_names.hpp"
#include "policy/navigation.hpp"
#include "policy/redact.hpp"

namespace bv::policy {

shell::NewWindowResponse open_new_window_request(const shell::AppHandle& app, url::Url url,
                                                 shell::NewWindowFeatures features) {
  if (!is_app_url(url)) {
    open_in_system_browser(app, url, features.user_gesture);
    return shell::NewWindowResponse::deny();  // `features` and its opener are released here
  }
  app.print_stdout_line("[desktop][new-window] Opening internal window: " + redact_url_for_log(url));
  if (auto window = app::create_child_window(app, url, std::move(features))) {
    return shell::NewWindowResponse::create(std::move(*window));
  }
  return shell::NewWindowResponse::deny();
}

shell::NewWindowResponse retarget_new_window_to_content(const shell::AppHandle& app, url::Url url,
                                                        shell::NewWindowFeatures features) {
  if (!is_app_url(url)) {
    open_in_system_browser(app, url, features.user_gesture);
    return shell::NewWindowResponse::deny();
  }
  // Child windows never open windows of their own: the page goes to the main window.
  if (auto content = app.find_webview(app::kContentLabel)) (void)content->navigate(url);
  app::focus_main_window(app);
  return shell::NewWindowResponse::deny();
}

}  // namespace bv::policy
