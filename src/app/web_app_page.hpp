#pragma once
// A webview that shows the web application: `content` and the child windows.
#include "shell/app.hpp"
#include "shell/builders.hpp"

namespace bv::app {

// Where a web-application page's new-window requests for application pages go
// (other pages go to the desktop's default handler either way).
enum class NewWindowTarget {
  ChildWindow,  // a child window of their own (requests of `content`)
  Content,      // `content`, which then gets the focus (requests of a child window)
};

// Gives `page` the page-bridge script and the policy's navigation, new-window
// and download handlers.
void wire_web_app_page(shell::WebviewBuilder& page, const shell::AppHandle& app, NewWindowTarget new_windows);

}  // namespace bv::app
