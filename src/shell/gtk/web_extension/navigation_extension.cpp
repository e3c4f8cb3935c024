// A web-process extension that asks the application about each request that
// may be the page's top-level document's (or a redirect of it) before it
// leaves the web process.
//
// The rule: a request goes on unasked only on the engine's own word that it
// is not a request of the main frame's document; every other one is asked
// about, and one that cannot be asked (no connection, no answer) is refused.
// The engine's navigation decision in the application process does not say
// which frame navigates, and "send-request" does not say which frame sends,
// so the word comes from headers the engine sets itself and a page cannot
// give a navigation (checked on WebKitGTK 2.50):
// - For a potentially trustworthy URL (https, loopback) the engine adds fetch
//   metadata to each request before "send-request", and again at each
//   redirect; pages cannot set Sec- headers. A top-level document request
//   carries "Sec-Fetch-Dest: document"; any other destination (iframe,
//   image, empty for fetch, ...) is not the main frame's document.
// - Plain http to other hosts gets no fetch metadata. There every navigation
//   of a frame (a link, location.href/replace, window.open(url, "_self"),
//   forms by GET and POST, reload, meta refresh, each redirect hop) carries
//   "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"
//   and "Upgrade-Insecure-Requests: 1", and no subresource does: images ask
//   for image types, style sheets for "text/css,*/*;q=0.1", scripts, fetch,
//   XMLHttpRequest and beacons for "*/*", and a media element's first request
//   has no Accept at all. A page may add either header to its own fetches
//   (which are then asked about, harmlessly) but cannot take them off a
//   navigation. So a request with an Accept that names no HTML and without
//   Upgrade-Insecure-Requests is a subresource.
// - Everything else is asked about: requests of other schemes (our local
//   pages, about:blank) carry no headers at all, and a frame's document
//   request over plain http looks like the main frame's.
// Never the URL the page reports: page scripts move it (pushState,
// replaceState, history.back) while a load of the main frame is still
// provisional. Whether an asked request is the main frame's is the
// application's to tell from the engine's load events
// (navigation_decisions.cpp); one it cannot place gets the policy's answer.
// The cost: a plain-http frame of a refused host on a plain-http page no
// longer loads (on an https page such a frame is mixed content and never
// loads anyway).
//
// For an asked request the extension first sends its view a fence (the
// engine's channel, in order behind the load events above), then asks the
// application over an abstract Unix socket and waits for "1" (go on) or
// anything else (refused: the request is never sent, so a refused form post
// is never performed, and the page shown stays; see navigation_protocol.hpp).
#include <cstdio>
#include <cstring>
#include <string>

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

// This web process's name in its fences and questions, and its fence count
// (main thread only).
std::string g_process_token;
guint64 g_fence = 0;

// Asks whether the page's top-level document may load `uri`. No connection
// or no answer refuses.
bool application_allows(WebKitWebPage* page, char hop, const char* uri) {
  if (!connect_to_application()) return false;
  const guint64 fence = ++g_fence;
  // Sent without a reply: the engine writes it out while this thread waits.
  webkit_web_page_send_message_to_view(
      page,
      webkit_user_message_new(bv::shell::gtk::kNavigationFenceMessage,
                              g_variant_new(bv::shell::gtk::kNavigationFenceType, g_process_token.c_str(), fence)),
      nullptr, nullptr, nullptr);
  const std::string question = std::to_string(webkit_web_page_get_id(page)) + " " + g_process_token + " " +
                               std::to_string(fence) + " " + hop + " " + uri + "\n";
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

// The engine's word that `request` is not the main frame's document request
// (see the top of this file).
bool provably_not_main_document(WebKitURIRequest* request) {
  SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request);
  if (!headers) return false;
  if (const char* destination = soup_message_headers_get_one(headers, "Sec-Fetch-Dest")) {
    return std::strcmp(destination, "document") != 0;
  }
  if (soup_message_headers_get_one(headers, "Upgrade-Insecure-Requests")) return false;
  const char* accept = soup_message_headers_get_one(headers, "Accept");
  return accept && !std::strstr(accept, "text/html") && !std::strstr(accept, "application/xhtml+xml");
}

gboolean on_send_request(WebKitWebPage* page, WebKitURIRequest* request, WebKitURIResponse* redirected_from,
                         gpointer) {
  const char* uri = webkit_uri_request_get_uri(request);
  if (!uri || provably_not_main_document(request)) return FALSE;
  const char hop = redirected_from ? bv::shell::gtk::kRedirectedRequest : bv::shell::gtk::kFirstRequest;
  if (!application_allows(page, hop, uri)) webkit_uri_request_set_uri(request, bv::shell::gtk::kRefusedNavigationUri);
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
  char token[17];
  std::snprintf(token, sizeof token, "%08x%08x", g_random_int(), g_random_int());
  g_process_token = token;
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
  bv::shell::gtk::give_pages_their_bridge_identity();
}
