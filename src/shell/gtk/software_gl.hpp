#pragma once
// Whether this machine can give the web processes only software GL.
#include <filesystem>
#include <string_view>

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

}  // namespace bv::shell::gtk
