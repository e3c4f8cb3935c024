// A web-process extension that asks the application about each request that
// may be the page's top-level document's (or a redirect of it) before it
// leaves the web process.
//
// The rule: a request goes on unasked only when it provably is not a request
// of the main frame's document; every other one is asked about. The engine's
// navigation decision in the application process does not say which frame
// navigates, and "send-request" does not say which frame sends, so the proof
// comes from what the engine guarantees:
// - For a potentially trustworthy URL (https, loopback) the engine adds
//   fetch-metadata headers to each request before "send-request", and again
//   at each redirect; pages cannot set Sec- headers. Only a top-level
//   document request carries "Sec-Fetch-Dest: document" with
//   "Sec-Fetch-Mode: navigate"; any other destination proves a frame or a
//   subresource.
// - Plain http to other hosts, and other schemes, get no such headers; for
//   them (and for marked requests alike) the proof is the main frame's own
//   load. The main frame starts each load by making the page report the
//   load's URL, before its first request; a redirect is reported only after
//   the redirected request was sent. So a request of the main frame's
//   document is always for the URL the page reports (or redirected from it):
//   any other URL proves a frame or a subresource. A request for that URL is
//   still only the document's while the main frame has a load under way,
//   which the application knows exactly from the engine's load events of the
//   main frame (started, redirected, committed, failed, finished), and which
//   a frame's load, a subresource or a failed load never change. The page's
//   reported URL alone would mislead: after a failed or refused load it stays
//   at that load's URL. So the extension asks, and the application lets such
//   a request go on unasked when the main frame has no load under way.
// Neither proof depends on the scheme, so the rule holds for http as for
// https: fetch metadata only spares questions, the main frame's load decides.
// A request misjudged this way can only be one for the page's own URL, made
// while the main frame loads that URL; it is asked about (and answered like
// the load's own request), never let through.
//
// For such a request the extension first sends its view a fence (the
// engine's channel, in order behind the load events above), then asks the
// application over an abstract Unix socket and waits for "1" (go on) or
// anything else (refused: the request is never sent, so a refused form post
// is never performed, and the page shown stays; see navigation_protocol.hpp).
// Without a connection the extension asks nothing; the application then
// checks the main frame's response instead (see navigation_decisions.cpp).
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include <gio/gunixsocketaddress.h>
#include <webkit2/webkit-web-extension.h>

#include "shell/gtk/web_extension/bridge_page_identity.hpp"
#include "shell/gtk/navigation_protocol.hpp"

namespace {

// Longest wait for an answer; the page's loading is held meanwhile.
constexpr guint kAnswerTimeoutSeconds = 30;

std::string g_socket_name;
GSocket* g_socket = nullptr;  // one connection per web process, main thread only

void drop_connection() {
  if (!g_socket) return;
  g_socket_close(g_socket, nullptr);
  g_object_unref(g_socket);
  g_socket = nullptr;
}

bool connect_to_application() {
  if (g_socket) return true;
  if (g_socket_name.empty()) return false;
  GSocket* socket = g_socket_new(G_SOCKET_FAMILY_UNIX, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_DEFAULT, nullptr);
  if (!socket) return false;
  GSocketAddress* address =
      g_unix_socket_address_new_with_type(g_socket_name.c_str(), -1, G_UNIX_SOCKET_ADDRESS_ABSTRACT);
  const bool connected = g_socket_connect(socket, address, nullptr, nullptr) != FALSE;
  g_object_unref(address);
  if (!connected) {
    g_object_unref(socket);
    return false;
  }
  g_socket_set_timeout(socket, kAnswerTimeoutSeconds);
  g_socket = socket;
  return true;
}

bool send_all(const std::string& text) {
  std::size_t sent = 0;
  while (sent < text.size()) {
    const gssize n = g_socket_send(g_socket, text.data() + sent, text.size() - sent, nullptr, nullptr);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

guint64 g_fence = 0;  // main thread only

// Asks whether the page's top-level document may load `uri`. Without a
// connection the answer is yes: the application checks the response then.
bool application_allows(WebKitWebPage* page, char kind, char hop, const char* uri) {
  if (!connect_to_application()) return true;
  const guint64 fence = ++g_fence;
  // Sent without a reply: the engine writes it out while this thread waits.
  webkit_web_page_send_message_to_view(
      page, webkit_user_message_new(bv::shell::gtk::kNavigationFenceMessage, g_variant_new_uint64(fence)), nullptr,
      nullptr, nullptr);
  const std::string question = std::to_string(webkit_web_page_get_id(page)) + " " + std::to_string(fence) + " " +
                               kind + hop + " " + uri + "\n";
  char answer[2] = {0, 0};
  gssize got = 0;
  if (send_all(question)) got = g_socket_receive(g_socket, answer, sizeof answer, nullptr, nullptr);
  if (got != 2 || answer[1] != '\n') {
    // No usable answer (timeout, closed): a late answer must not be taken
    // for the next question, so start over with a new connection.
    drop_connection();
    return false;
  }
  return answer[0] == '1';
}

std::string_view without_fragment(std::string_view uri) { return uri.substr(0, uri.find('#')); }

bool same_document_url(const char* a, const char* b) {
  return a && b && without_fragment(a) == without_fragment(b);
}

// Whether `request` may be the page's top-level document request, and how
// the engine says so (see the top of this file); none when it provably is not.
std::optional<char> document_request_kind(WebKitWebPage* page, WebKitURIRequest* request,
                                          WebKitURIResponse* redirected_from) {
  if (SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request)) {
    if (const char* destination = soup_message_headers_get_one(headers, "Sec-Fetch-Dest")) {
      const char* mode = soup_message_headers_get_one(headers, "Sec-Fetch-Mode");
      const bool document = std::strcmp(destination, "document") == 0 && mode && std::strcmp(mode, "navigate") == 0;
      if (document) return bv::shell::gtk::kMarkedDocumentRequest;
      return std::nullopt;
    }
  }
  const char* page_uri = webkit_web_page_get_uri(page);
  const char* uri = redirected_from ? webkit_uri_response_get_uri(redirected_from) : webkit_uri_request_get_uri(request);
  if (same_document_url(uri, page_uri)) return bv::shell::gtk::kPossibleDocumentRequest;
  return std::nullopt;
}

gboolean on_send_request(WebKitWebPage* page, WebKitURIRequest* request, WebKitURIResponse* redirected_from,
                         gpointer) {
  const char* uri = webkit_uri_request_get_uri(request);
  if (!uri) return FALSE;
  const auto kind = document_request_kind(page, request, redirected_from);
  const char hop = redirected_from ? bv::shell::gtk::kRedirectedRequest : bv::shell::gtk::kFirstRequest;
  if (!kind || application_allows(page, *kind, hop, uri)) return FALSE;
  webkit_uri_request_set_uri(request, bv::shell::gtk::kRefusedNavigationUri);
  return FALSE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "send-request", G_CALLBACK(on_send_request), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                                GVariant* user_data) {
  if (user_data && g_variant_is_of_type(user_data, G_VARIANT_TYPE_STRING)) {
    g_socket_name = g_variant_get_string(user_data, nullptr);
  }
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
  bv::shell::gtk::give_pages_their_bridge_identity();
}
