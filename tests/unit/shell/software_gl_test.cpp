// Telling a machine with only software GL from one with a GPU, on folders
// laid out like /dev/dri and /sys/class/drm.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "shell/gtk/software_gl.hpp"

namespace bv::shell::gtk {
namespace {

namespace fs = std::filesystem;

struct Node {
  std::string name;    // in /dev/dri
  std::string driver;  // its driver in sysfs; empty: none known
};

struct Case {
  const char* what;
  bool has_dri_dir;
  std::vector<Node> nodes;
  const char* always_software;
  bool software;
};

TEST(SoftwareGl, RenderNodesAndTheEnvironmentDecide) {
  const Case cases[] = {
      {"no /dev/dri (Xvfb in a container)", false, {}, nullptr, true},
      {"only a display node", true, {{"card0", "i915"}}, nullptr, true},
      {"a GPU render node", true, {{"card0", "i915"}, {"renderD128", "i915"}}, nullptr, false},
      {"a render node of unknown driver", true, {{"renderD128", ""}}, nullptr, false},
      {"only a vgem render node", true, {{"renderD128", "vgem"}}, nullptr, true},
      {"vgem beside a GPU", true, {{"renderD128", "vgem"}, {"renderD129", "amdgpu"}}, nullptr, false},
      {"software forced", true, {{"renderD128", "amdgpu"}}, "1", true},
      {"software forced off", true, {{"renderD128", "amdgpu"}}, "0", false},
      {"empty setting", true, {{"renderD128", "amdgpu"}}, "", false},
  };
  for (const Case& c : cases) {
    const fs::path root = fs::temp_directory_path() / ("bv-gl-" + std::to_string(::getpid()));
    fs::remove_all(root);
    const fs::path dri = root / "dev" / "dri";
    if (c.has_dri_dir) fs::create_directories(dri);
    for (const Node& n : c.nodes) {
      std::ofstream(dri / n.name) << "";
      if (n.driver.empty()) continue;
      const fs::path device = root / "sys" / "class" / "drm" / n.name / "device";
      fs::create_directories(device);
      fs::create_directories(root / "sys" / "bus" / "drivers" / n.driver);
      fs::create_directory_symlink(root / "sys" / "bus" / "drivers" / n.driver, device / "driver");
    }
    EXPECT_EQ(only_software_gl(dri, c.always_software), c.software) << c.what;
    fs::remove_all(root);
  }
}

using Names = std::vector<std::string>;

// Unsets every variable the rendering settings read or write.
void clear() {
  for (const char* name : {"GDK_GL", "WEBKIT_DISABLE_DMABUF_RENDERER", "WEBKIT_WEB_RENDER_DEVICE_FILE",
                           kOwnRenderingVariables}) {
    ::unsetenv(name);
  }
}

// The program's own rendering settings never override the user's, and a
// later start of the program (a new version after an update) that inherits
// them still knows them for its own. The render node stays the engine's to
// find: named, it lays out later views by the monitor's physical size.
TEST(SoftwareGl, RenderingSettingsLeaveTheUsersOwn) {
  clear();
  EXPECT_EQ(prefer_software_rendering(false),
            (Names{"GDK_GL", "WEBKIT_DISABLE_DMABUF_RENDERER", kOwnRenderingVariables}));
  EXPECT_STREQ(std::getenv("GDK_GL"), "disable");
  EXPECT_STREQ(std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER"), "1");
  EXPECT_EQ(std::getenv("WEBKIT_WEB_RENDER_DEVICE_FILE"), nullptr);
  EXPECT_STREQ(std::getenv(kOwnRenderingVariables), "GDK_GL WEBKIT_DISABLE_DMABUF_RENDERER");

  clear();
  ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "0", 1);
  EXPECT_EQ(prefer_software_rendering(false), (Names{"GDK_GL", kOwnRenderingVariables}));
  EXPECT_STREQ(std::getenv("GDK_GL"), "disable");
  EXPECT_STREQ(std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER"), "0");
  EXPECT_STREQ(std::getenv(kOwnRenderingVariables), "GDK_GL");

  // The next start inherits all of it: the same one is its own.
  EXPECT_EQ(prefer_software_rendering(false), (Names{"GDK_GL", kOwnRenderingVariables}));
  EXPECT_STREQ(std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER"), "0");

  // The user's own value equal to the program's, without the list: the user's.
  clear();
  ::setenv("GDK_GL", "disable", 1);
  EXPECT_EQ(prefer_software_rendering(false), (Names{"WEBKIT_DISABLE_DMABUF_RENDERER", kOwnRenderingVariables}));

  // An earlier version's own render node is dropped; the user's stays.
  clear();
  ::setenv("WEBKIT_WEB_RENDER_DEVICE_FILE", "/dev/dri/none", 1);
  ::setenv(kOwnRenderingVariables, "GDK_GL WEBKIT_WEB_RENDER_DEVICE_FILE", 1);
  EXPECT_EQ(prefer_software_rendering(false),
            (Names{"GDK_GL", "WEBKIT_DISABLE_DMABUF_RENDERER", kOwnRenderingVariables}));
  EXPECT_EQ(std::getenv("WEBKIT_WEB_RENDER_DEVICE_FILE"), nullptr);
  clear();
  ::setenv("WEBKIT_WEB_RENDER_DEVICE_FILE", "/dev/dri/none", 1);
  (void)prefer_software_rendering(false);
  EXPECT_STREQ(std::getenv("WEBKIT_WEB_RENDER_DEVICE_FILE"), "/dev/dri/none");

  // Everything set by the user: nothing is the program's, and no list is left.
  ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
  ::setenv("WEBKIT_WEB_RENDER_DEVICE_FILE", "/dev/dri/renderD128", 1);
  ::setenv(kOwnRenderingVariables, "GDK_GL", 1);
  ::setenv("GDK_GL", "gles", 1);
  EXPECT_EQ(prefer_software_rendering(false), Names{});
  EXPECT_EQ(std::getenv(kOwnRenderingVariables), nullptr);
  EXPECT_STREQ(std::getenv("WEBKIT_WEB_RENDER_DEVICE_FILE"), "/dev/dri/renderD128");
  clear();
}

// On Wayland the engine keeps its own buffer and render-node choices (there
// it learns the desktop's font resolution only on that way); an earlier
// start's own values of them are dropped, the user's stay.
TEST(SoftwareGl, OnWaylandOnlyGtkGlIsSet) {
  clear();
  EXPECT_EQ(prefer_software_rendering(true), (Names{"GDK_GL", kOwnRenderingVariables}));
  EXPECT_EQ(std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER"), nullptr);
  EXPECT_EQ(std::getenv("WEBKIT_WEB_RENDER_DEVICE_FILE"), nullptr);
  EXPECT_STREQ(std::getenv(kOwnRenderingVariables), "GDK_GL");

  clear();
  ::setenv("GDK_GL", "disable", 1);
  ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
  ::setenv("WEBKIT_WEB_RENDER_DEVICE_FILE", "/dev/dri/none", 1);
  ::setenv(kOwnRenderingVariables, "GDK_GL WEBKIT_DISABLE_DMABUF_RENDERER WEBKIT_WEB_RENDER_DEVICE_FILE", 1);
  EXPECT_EQ(prefer_software_rendering(true), (Names{"GDK_GL", kOwnRenderingVariables}));
  EXPECT_EQ(std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER"), nullptr);
  EXPECT_EQ(std::getenv("WEBKIT_WEB_RENDER_DEVICE_FILE"), nullptr);

  clear();
  ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
  EXPECT_EQ(prefer_software_rendering(true), (Names{"GDK_GL", kOwnRenderingVariables}));
  EXPECT_STREQ(std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER"), "1");
  clear();
}

TEST(SoftwareGl, WaylandDisplayLikely) {
  struct Case {
    const char* backend;
    const char* wayland_display;
    bool wayland;
  };
  const Case cases[] = {
      {nullptr, nullptr, false},          {nullptr, "", false},
      {nullptr, "wayland-0", true},       {"", "wayland-0", true},
      {"x11", "wayland-0", false},        {"x11,wayland", "wayland-0", false},
      {"wayland", nullptr, true},         {"wayland,x11", "wayland-0", true},
      {"*", "wayland-0", true},           {"*", nullptr, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(wayland_display_likely(c.backend, c.wayland_display), c.wayland)
        << (c.backend ? c.backend : "(unset)") << " / " << (c.wayland_display ? c.wayland_display : "(unset)");
  }
}

}  // namespace
}  // namespace bv::shell::gtk
