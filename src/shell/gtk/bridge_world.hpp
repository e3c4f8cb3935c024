#pragma once
// Names shared by the application process and its web-process extension:
// the bridge's script world and what the extension puts into it.

namespace bv::shell::gtk {

// The native message handler of the bridge and the script world it lives in.
inline constexpr const char* kBridgeHandlerName = "bvInvoke";
inline constexpr const char* kBridgeWorld = "bv-bridge";

// The global of the bridge world, in the top-level document only, that holds
// the engine's id of the page the document belongs to. The extension sets it
// before any script of the document runs; page scripts cannot see the world.
inline constexpr const char* kBridgePageIdGlobal = "__bvPageId";

}  // namespace bv::shell::gtk
