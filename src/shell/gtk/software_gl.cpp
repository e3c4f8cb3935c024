#include "shell/gtk/software_gl.hpp"

#include "shell/text.hpp"

#include <unistd.h>

#include <cstdlib>
#include <span>
#include <string>
#include <system_error>
#include <utility>

namespace bv::shell::gtk {

namespace {

// The kernel driver behind a render node, from sysfs ("i915", "amdgpu", "vgem").
std::string render_node_driver(const std::filesystem::path& dri_dir, const std::string& node) {
  std::error_code ec;
  // /dev/dri/renderD128 -> /sys/class/drm/renderD128/device/driver -> .../drivers/<name>
  const auto sysfs = dri_dir.parent_path().parent_path() / "sys" / "class" / "drm" / node / "device" / "driver";
  const auto target = std::filesystem::read_symlink(sysfs, ec);
  return ec ? std::string() : target.filename().string();
}

}  // namespace

bool only_software_gl(const std::filesystem::path& dri_dir, const char* always_software) {
  if (always_software != nullptr && *always_software != '\0' && std::string_view(always_software) != "0") return true;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dri_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with("renderD")) continue;
    if (::access(it->path().c_str(), R_OK | W_OK) != 0) continue;
    if (render_node_driver(dri_dir, name) == "vgem") continue;
    return false;
  }
  return true;
}

bool only_software_gl() { return only_software_gl("/dev/dri", std::getenv("LIBGL_ALWAYS_SOFTWARE")); }

bool wayland_display_likely(const char* gdk_backend, const char* wayland_display) {
  const std::string_view backends = gdk_backend ? gdk_backend : "";
  const bool wayland_socket = wayland_display != nullptr && *wayland_display != '\0';
  if (backends.empty()) return wayland_socket;
  // GDK tries the backends in the order given; "*" is its own order, Wayland first.
  const std::string_view first = backends.substr(0, backends.find(','));
  return first == "wayland" || (first == "*" && wayland_socket);
}

bool wayland_display_likely() {
  return wayland_display_likely(std::getenv("GDK_BACKEND"), std::getenv("WAYLAND_DISPLAY"));
}

std::vector<std::string> prefer_software_rendering(bool wayland) {
  // Told of a render node (WEBKIT_WEB_RENDER_DEVICE_FILE), or on Wayland
  // without its GPU buffers, the engine lays out every view made after its
  // first web process (the content view, every child window's view) at
  // 96 dpi over the monitor's resolution, its logical size over its
  // millimetres, instead of the desktop's font resolution: at GDK_SCALE=2
  // on a 2560x1680 X screen, 1280x840 logical over 677x444 mm is 48 dpi, and
  // pages come out laid out at twice their view's width. The first view is
  // right either way, and so is every view without that variable while
  // GDK_GL and WEBKIT_DISABLE_DMABUF_RENDERER are set (WebKitGTK 2.50.6,
  // Xvfb). So the render node stays the engine's to find, and on Wayland
  // the buffers too.
  const std::size_t ours = wayland ? 1 : 2;
  const std::pair<const char*, const char*> all_settings[] = {
      {"GDK_GL", "disable"},
      {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
      // Set by earlier versions: dropped when inherited from one of them.
      {"WEBKIT_WEB_RENDER_DEVICE_FILE", "/dev/dri/none"},
  };
  const std::span<const std::pair<const char*, const char*>> settings(all_settings, ours);
  // A new version started by an update inherits this environment: what the
  // program set is told apart from what the user set by this list.
  const char* marked = std::getenv(kOwnRenderingVariables);
  const std::string inherited = marked ? cat(" ", marked, " ") : std::string();
  // An earlier start that set them for itself handed them on: not the user's.
  for (const auto& [name, value] : std::span(all_settings).subspan(settings.size())) {
    const char* current = std::getenv(name);
    if (current != nullptr && std::string_view(current) == value &&
        inherited.find(cat(" ", name, " ")) != std::string::npos) {
      ::unsetenv(name);
    }
  }
  std::vector<std::string> set;
  std::string names;
  for (const auto& [name, value] : settings) {
    const char* current = std::getenv(name);
    const bool ours = current == nullptr ? ::setenv(name, value, 0) == 0
                                         : std::string_view(current) == value &&
                                               inherited.find(cat(" ", name, " ")) != std::string::npos;
    if (!ours) continue;
    set.emplace_back(name);
    names += names.empty() ? name : cat(" ", name);
  }
  if (set.empty()) {
    ::unsetenv(kOwnRenderingVariables);
  } else if (::setenv(kOwnRenderingVariables, names.c_str(), 1) == 0) {
    set.emplace_back(kOwnRenderingVariables);
  }
  return set;
}

}  // namespace bv::shell::gtk
