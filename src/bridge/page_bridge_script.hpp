#pragma once
// The script injected into every page of `content` and of child windows,
// with the build-time origins filled in (embedded by the build).
#include <string_view>

namespace bv::bridge {

[[nodiscard]] std::string_view page_bridge_script();

}  // namespace bv::bridge
