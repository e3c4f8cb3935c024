#pragma once
// Shared by the application and its web-process navigation extension.
//
// Each web process names itself with a random token when the extension
// starts. Before it asks about a request, the extension sends its view a user
// message named kNavigationFenceMessage whose parameter is "(st)": the token
// and a number (a "fence") that grows with each question of that web process.
// Then it asks on the application's socket with one line
//   "<page id> <token> <fence> <hop> <url>\n"
// and lets the request go on only on the answer "1\n". The user message
// travels on the engine's own channel, behind the engine's reports of the
// page's loads; the application answers only once that fence has arrived, so
// it answers knowing every load event that came before the request (see
// navigation_decisions.cpp). Fences count within one web process only: a new
// process (a crash's replacement keeps the page id) starts its own sequence.

namespace bv::shell::gtk {

inline constexpr const char* kNavigationFenceMessage = "bv-navigation-fence";
inline constexpr const char* kNavigationFenceType = "(st)";

// <hop>: the first request of a load, or one that follows a redirect.
inline constexpr char kFirstRequest = 'S';
inline constexpr char kRedirectedRequest = 'R';

// A refused top-level request is sent on to this address instead, which the
// engine cannot show: the load then fails before anything leaves the process
// and the page that was shown stays (a cancelled request would replace it
// with an empty page). The application hides that failure.
inline constexpr const char* kRefusedNavigationUri = "brenvolta-refused:";

}  // namespace bv::shell::gtk
