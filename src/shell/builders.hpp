#pragma once
// Descriptions of windows and webviews to build.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/events.hpp"
#include "shell/types.hpp"
#include "url/url.hpp"

namespace bv::shell {

class Webview;
class Window;

// Answer to a top-level navigation start: true lets it go on, false cancels it.
using NavigationHandler = std::function<bool(const url::Url&, UserGesture)>;
// Whether a URL may load in place, with no side effect (no hand-off, no
// output): the answer for a request the backend cannot tie to a navigation
// start of the view's own top-level document.
using NavigationCheck = std::function<bool(const url::Url&)>;

// Answer to a new-window request.
struct NewWindowResponse {
  enum class Kind { Allow, Create, Deny };
  Kind kind = Kind::Deny;
  std::shared_ptr<Window> window;  // set for Create

  static NewWindowResponse allow();
  static NewWindowResponse create(Window window);
  static NewWindowResponse deny();
};
using NewWindowHandler = std::function<NewWindowResponse(url::Url, NewWindowFeatures)>;

// Download events of a webview; see download_event. The return value only
// matters for Requested.
using DownloadHandler = std::function<bool(Webview, DownloadEvent&)>;

// The first page of a webview: a local page path ("titlebar.html") served from
// the page table, or an absolute URL.
struct WebviewUrl {
  enum class Kind { Local, External };
  Kind kind = Kind::Local;
  std::string value;

  static WebviewUrl local(std::string path) { return {Kind::Local, std::move(path)}; }
  static WebviewUrl external(std::string url) { return {Kind::External, std::move(url)}; }
};

struct WebviewBuilder {
  std::string label;
  WebviewUrl url;
  // Run at the start of every top-level document, before the page's scripts.
  std::vector<std::string> init_scripts;
  NavigationHandler on_navigation;  // empty: every navigation goes on
  // With on_navigation: empty refuses every request that cannot be tied to a
  // navigation start.
  NavigationCheck may_load_in_place;
  NewWindowHandler on_new_window;   // empty: requests are denied
  DownloadHandler on_download;      // empty: downloads go to the engine's default place
  // A small page of our own without heavy graphics (the title bar): the
  // backend may then spare memory and start-up work, e.g. draw it without
  // GPU compositing.
  bool simple_page = false;

  WebviewBuilder(std::string label_, WebviewUrl url_) : label(std::move(label_)), url(std::move(url_)) {}
  WebviewBuilder& add_init_script(std::string script) {
    init_scripts.push_back(std::move(script));
    return *this;
  }
};

struct WindowBuilder {
  std::string label;
  std::string title;
  std::optional<LogicalSize> inner_size;      // shell default when none
  std::optional<LogicalSize> min_inner_size;  // none: no minimum
  std::optional<LogicalPosition> position;    // none: the desktop places it
  bool visible = true;

  explicit WindowBuilder(std::string label_) : label(std::move(label_)) {}
};

// A window that holds exactly one webview filling it (child windows).
struct WebviewWindowBuilder {
  WindowBuilder window;
  WebviewBuilder webview;
  // The opener of a new-window request (NewWindowFeatures::opener): the
  // webview is then created as the engine's related view and the engine
  // loads the requested page itself.
  OpenerHandle opener;

  WebviewWindowBuilder(std::string label, WebviewUrl url) : window(label), webview(label, std::move(url)) {}
  // Takes over a request's position, inner size and opener.
  WebviewWindowBuilder& apply_window_features(NewWindowFeatures features);
};

}  // namespace bv::shell
