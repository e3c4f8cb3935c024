#pragma once
// Shared by the application and its web-process navigation extension.
//
// Before it asks about a request, the extension sends its view a user message
// named kNavigationFenceMessage whose parameter is a number (a "fence") that
// grows with each question of that web process. Then it asks on the
// application's socket with one line
//   "<page id> <fence> <kind><hop> <url>\n"
// and lets the request go on only on the answer "1\n". The user message
// travels on the engine's own channel, behind the engine's reports of the
// page's loads; the application answers only once that fence has arrived, so
// it answers knowing every load event that came before the request (see
// navigation_decisions.cpp).

namespace bv::shell::gtk {

inline constexpr const char* kNavigationFenceMessage = "bv-navigation-fence";

// <kind>: what the engine told about the request (see web_extension/navigation_extension.cpp).
// The engine marks the request as the top-level document's.
inline constexpr char kMarkedDocumentRequest = 'D';
// The engine marks nothing, and the request is for the URL the page reports
// as its own (or a redirect from it): the top-level document's request only
// while the main frame has a load of its own under way.
inline constexpr char kPossibleDocumentRequest = 'P';

// <hop>: the first request of a load, or one that follows a redirect.
inline constexpr char kFirstRequest = 'S';
inline constexpr char kRedirectedRequest = 'R';

// A refused top-level request is sent on to this address instead, which the
// engine cannot show: the load then fails before anything leaves the process
// and the page that was shown stays (a cancelled request would replace it
// with an empty page). The application hides that failure.
inline constexpr const char* kRefusedNavigationUri = "brenvolta-refused:";

}  // namespace bv::shell::gtk
