#pragma once
// Names of the shell's page side that other page scripts program against.
#include <string_view>

namespace bv::shell {

// The global object every webview's top-level document gets:
// window.__BRENVOLTA_SHELL__.invoke(command, args) returns a Promise that
// resolves with the command's JSON answer or rejects with a plain string.
// `args` is an object (JSON) or an ArrayBuffer / typed array (raw bytes).
inline constexpr std::string_view kPageBridgeGlobal = "__BRENVOLTA_SHELL__";

// The bare attribute that marks an element as a window-drag region.
inline constexpr std::string_view kDragRegionAttribute = "data-drag-region";

// Commands of the shell's window module that the drag-region script invokes.
inline constexpr std::string_view kStartDraggingCommand = "plugin:window|start_dragging";
inline constexpr std::string_view kToggleMaximizeCommand = "plugin:window|toggle_maximize";

}  // namespace bv::shell
