#pragma once
// Shared by the application and its web-process navigation extension.
//
// The extension asks about a request with one line "<page id> <kind> <url>\n"
// and lets it go on only on the answer "1\n". The kind says what the engine
// told about the request (see navigation_extension.cpp):

namespace bv::shell::gtk {

// The engine marks the request as the top-level document's.
inline constexpr char kMarkedDocumentRequest = 'D';
// The engine marks nothing, and the request is for the URL the page reports
// as its own (or a redirect from it): the top-level document's request
// exactly when the application just decided a navigation to that URL.
inline constexpr char kPossibleDocumentRequest = 'P';

// A refused top-level request is sent on to this address instead, which the
// engine cannot show: the load then fails before anything leaves the process
// and the page that was shown stays (a cancelled request would replace it
// with an empty page). The application hides that failure.
inline constexpr const char* kRefusedNavigationUri = "brenvolta-refused:";

}  // namespace bv::shell::gtk
