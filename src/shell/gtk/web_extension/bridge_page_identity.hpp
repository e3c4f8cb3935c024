#pragma once
// Part of the web-process extension (see bridge_page_identity.cpp).
#include <webkit2/webkit-web-extension.h>

namespace bv::shell::gtk {

// Sets the page id global of the bridge world in every top-level document
// of this web process from now on.
void give_pages_their_bridge_identity();

}  // namespace bv::shell::gtk
