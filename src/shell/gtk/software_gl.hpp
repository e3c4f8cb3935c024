#pragma once
// Whether this machine can give the web processes only software GL.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace bv::shell::gtk {

// True when GL can only come from Mesa's software rasterizer (llvmpipe):
// `always_software` (LIBGL_ALWAYS_SOFTWARE) is set to something other than
// "0", or `dri_dir` (/dev/dri) holds no render node (renderD*) that this
// process may open, or only render nodes of "vgem" (a GEM device that cannot
// draw).
//
// How: the web process draws through EGL on a GPU render node; without one
// Mesa falls back to llvmpipe (Xvfb in a container, virtual machines without
// 3D, remote desktops). Looking at the render nodes costs one directory
// listing; asking GL for its renderer string would load the GL driver into
// this process and cost the memory and time that we want to save.
[[nodiscard]] bool only_software_gl(const std::filesystem::path& dri_dir, const char* always_software);

// The same for this process: /dev/dri and the environment.
[[nodiscard]] bool only_software_gl();

// On such a machine, keeps GL out of the program's own process where that
// costs nothing: GTK would load the GL driver (llvmpipe, with all of LLVM)
// only to pick a window visual (GDK_GL=disable), and the engine would hand
// the views' frames over in GL buffers, where shared memory does as well
// without GPU compositing (WEBKIT_DISABLE_DMABUF_RENDERER=1). The engine
// still looks for a render node itself: told of one, it lays out the pages
// of views made after its first web process by the monitor's physical size
// instead of the desktop's resolution. A variable the user has set is left
// as it is. Changes the environment, so it must run before any other thread
// starts. Returns the names it set (with kOwnRenderingVariables, which lists
// them for a later start of the program that inherits them), which programs
// started for the user do not inherit; the same variables, and the render
// node that earlier versions named, inherited from an earlier start that
// set them for itself are dropped where they are not set now.
// On a Wayland display (`wayland`) only GDK_GL is set: there the engine
// learns the desktop's font resolution only on its way to GPU buffers.
[[nodiscard]] std::vector<std::string> prefer_software_rendering(bool wayland);

// Whether GTK will open a Wayland display: GDK_BACKEND names "wayland"
// first, or leaves the choice to GDK and WAYLAND_DISPLAY is set.
[[nodiscard]] bool wayland_display_likely(const char* gdk_backend, const char* wayland_display);
[[nodiscard]] bool wayland_display_likely();
inline constexpr const char* kOwnRenderingVariables = "BRENVOLTA_OWN_RENDERING_VARIABLES";

}  // namespace bv::shell::gtk
