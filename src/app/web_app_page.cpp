/*
 * Prepares a web-application webview builder before it is built. The page-bridge script goes in as
 * an init script, and each handler is a lambda that keeps its own copy of the app handle and
 * forwards to the policy or downloads function. Only the new-window handler depends on the enum,
 * so `content` and child windows share every other rule.
 */
#include "app/web_app_page.hpp"

#include <string>
#include <utility>

#include "bridge/page_bridge_script.hpp"
#include "downloads/native_downloads.hpp"
#include "policy/navigation.hpp"
#include "policy/new_window.hpp"

namespace bv::app {

void wire_web_app_page(shell::WebviewBuilder& page, const shell::AppHandle& app, NewWindowTarget new_windows) {
  page.add_init_script(std::string(bridge::page_bridge_script()));
  page.on_navigation = [app](const url::Url& target, shell::UserGesture gesture) {
    return policy::on_navigation_request(app, target, gesture);
  };
  page.may_load_in_place = [](const url::Url& target) { return policy::may_load_in_place(target); };
  // Exactly one of the two new-window policies is installed, chosen by whether this page is
  // `content` or a child window.
  switch (new_windows) {
    case NewWindowTarget::ChildWindow:
      page.on_new_window = [app](url::Url target, shell::NewWindowFeatures features) {
        return policy::open_new_window_request(app, std::move(target), std::move(features));
      };
      break;
    case NewWindowTarget::Content:
      page.on_new_window = [app](url::Url target, shell::NewWindowFeatures features) {
        return policy::retarget_new_window_to_content(app, std::move(target), std::move(features));
      };
      break;
  }
  page.on_download = [app](shell::Webview webview, shell::DownloadEvent& event) {
    return downloads::forward_download_event(app, std::move(webview), event);
  };
}

}  // namespace bv::app
