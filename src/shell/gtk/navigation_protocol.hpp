#pragma once
// Shared by the application and its web-process navigation extension.

namespace bv::shell::gtk {

// A refused top-level request is sent on to this address instead, which the
// engine cannot show: the load then fails before anything leaves the process
// and the page that was shown stays (a cancelled request would replace it
// with an empty page). The application hides that failure.
inline constexpr const char* kRefusedNavigationUri = "brenvolta-refused:";

}  // namespace bv::shell::gtk
