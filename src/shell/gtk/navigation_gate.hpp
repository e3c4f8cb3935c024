#pragma once
// The application side of the navigation extension (web_extension/navigation_extension.cpp):
// an abstract Unix socket on which the web processes of our own user ask,
// before a top-level document's request is sent, whether that navigation may
// go on.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "shell/gtk/compat.hpp"
#include "shell/gtk/gobject_ptr.hpp"

namespace bv::shell::gtk {

// One question of the extension (navigation_protocol.hpp).
struct NavigationQuestion {
  std::uint64_t page_id = 0;  // the engine's page id
  std::string process;        // the asking web process's token
  std::uint64_t fence = 0;    // answered once the view has this fence of that process
  bool redirected = false;    // follows a redirect of the same load
  std::string uri;            // the URL the request would load
};

class NavigationGate {
 public:
  // Takes one question; `answer` (true lets the request go on) is called
  // once, now or later on the event loop. The connection waits for it before
  // it reads the next question.
  using Answer = std::function<void(bool allowed)>;
  using Decide = std::function<void(NavigationQuestion question, Answer answer)>;

  NavigationGate() = default;
  NavigationGate(const NavigationGate&) = delete;
  NavigationGate& operator=(const NavigationGate&) = delete;
  ~NavigationGate();

  // Listens on the event loop; the socket's name, for the extension, or none
  // when no socket could be made (the engine's responses are checked then).
  std::optional<std::string> start(Decide decide);


 private:
  // Connections hold it weakly: they stop answering once the gate is gone.
  std::shared_ptr<Decide> decide_owner_;
  GObjectPtr<GSocketService> service_;
};

// The folder of the web-process extension next to the running program
// (<prefix>/bin/program -> <prefix>/lib/brenvolta/web-extensions), if present.
std::optional<std::filesystem::path> find_web_extension_folder();
inline constexpr const char* kWebExtensionFile = "libbv-navigation.so";

}  // namespace bv::shell::gtk
