// A web-process extension that asks the application about each request of a
// page's top-level document, and each redirect of it, before it leaves the
// web process.
//
// Why here: the engine's navigation decision in the application process does
// not say which frame navigates, so the navigation handler cannot be limited
// to the top-level document there.
//
// Which requests are the top-level document's ("send-request" itself does not
// say; page URI changes miss reloads, forms sent to the page's own URL and
// history loads to the URL shown, and take a fetch after pushState for one):
// - The engine adds fetch-metadata headers to a request before "send-request"
//   and computes them again at each redirect, for every potentially
//   trustworthy URL (https, loopback). Only a top-level document request
//   carries "Sec-Fetch-Dest: document" with "Sec-Fetch-Mode: navigate";
//   frames carry "iframe", subresources their own destination, and pages
//   cannot set Sec- headers. Such a request is asked about exactly when it
//   carries that mark.
// - Other URLs (plain http to other hosts, mailto:, other schemes) get no
//   such headers. For them the engine's order of events holds: the main frame
//   starts a load by making the page report the load's URL, before the load's
//   first request; a redirect is reported only after the redirected request
//   was sent, so a redirect of the document comes from the URL the page
//   reports. An unmarked request for that URL, or redirected from it, may be
//   the document's; the application then asks only if it has just decided a
//   navigation to that URL (its navigation decision always comes before the
//   navigation's request, redirects included), which a subresource never has.
//
// For such a request the extension asks the application over an abstract Unix
// socket and waits for "1" (go on) or anything else (refused: the request is
// never sent, so a refused form post is never performed, and the page shown
// stays; see navigation_protocol.hpp). Without a connection the extension
// asks nothing; the application then checks the main frame's response instead
// (see gtk_webviews.cpp).
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include <gio/gunixsocketaddress.h>
#include <webkit2/webkit-web-extension.h>

#include "shell/gtk/bridge_page_identity.hpp"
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

// Asks whether the page's top-level document may load `uri`. Without a
// connection the answer is yes: the application checks the response then.
bool application_allows(guint64 page_id, char kind, const char* uri) {
  if (!connect_to_application()) return true;
  const std::string question = std::to_string(page_id) + " " + kind + " " + uri + "\n";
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
// the engine says so (see the top of this file).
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
  if (!kind || application_allows(webkit_web_page_get_id(page), *kind, uri)) return FALSE;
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
