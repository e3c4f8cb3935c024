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
  // On Wayland the engine learns the desktop's font resolution only on its
  // way to GPU buffers; with these two it never does and scales the pages
  // of views made after its first web process by the monitor's physical
  // size instead (a quarter of their size where a monitor reports a
  // millimetre per pixel). There they stay the engine's.
  const bool engine_variables = !wayland;
  const std::pair<const char*, const char*> all_settings[] = {
      {"GDK_GL", "disable"},
      {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
      // A render node that does not exist: there is none to find.
      {"WEBKIT_WEB_RENDER_DEVICE_FILE", "/dev/dri/none"},
  };
  const std::span<const std::pair<const char*, const char*>> settings(all_settings, engine_variables ? 3 : 1);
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
