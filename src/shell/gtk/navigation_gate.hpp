#pragma once
// The application side of the navigation extension (navigation_extension.cpp):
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

// What the engine told the extension about a request it asks about.
enum class DocumentRequest {
  Marked,    // marked by the engine as the top-level document's
  Possible,  // unmarked, for (or redirected from) the URL the page reports
};

class NavigationGate {
 public:
  // Answers one question: the page (engine page id), the kind of request
  // and the URL it would load; true lets the request go on.
  using Decide = std::function<bool(std::uint64_t page_id, DocumentRequest kind, const std::string& uri)>;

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
