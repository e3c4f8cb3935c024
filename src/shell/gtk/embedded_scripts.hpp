#pragma once
// The shell's own page scripts, embedded at build time.
#include <string_view>

namespace bv::shell::gtk {

// Main world of every top-level document: the bridge object and drag regions.
extern const std::string_view kShellPageScript;
// The bridge's script world: the relay to the native message handler.
extern const std::string_view kBridgeRelayScript;

}  // namespace bv::shell::gtk
