// A web-process extension that asks the application about each navigation of
// a page's top-level document before its request leaves the web process.
//
// Why: the engine's navigation decision in the application process does not
// say which frame navigates, so the navigation handler cannot be limited to
// the top-level document there. In the web process the page reports that its
// main frame starts a load ("notify::uri", before that load's first request);
// the next request with that URL is the main frame's document. A redirect of
// that document is recognised by the redirect response's URL being the page's
// current one while that document is loading. For such a request the
// extension asks the application over an abstract Unix socket and waits for "1"
// (go on) or anything else (refused: the request is never sent, so a refused
// form post is never performed, and the page shown stays; see
// navigation_protocol.hpp). Requests of frames are never asked about.
// Without a connection the extension asks nothing; the application then
// checks the main frame's response instead (see gtk_webviews.cpp).
#include <cstring>
#include <string>

#include <gio/gunixsocketaddress.h>
#include <webkit2/webkit-web-extension.h>

#include "shell/gtk/navigation_protocol.hpp"

namespace {

// Longest wait for an answer; the page's loading is held meanwhile.
constexpr guint kAnswerTimeoutSeconds = 30;

std::string g_socket_name;
GSocket* g_socket = nullptr;  // one connection per web process, main thread only

struct PageState {
  std::string starting_uri;     // the main frame just started loading this
  std::string redirect_target;  // a redirect of the document, already asked about
  // The page keeps reporting a refused URL as its own (the load never
  // commits), so loading it again starts without a report.
  std::string refused_uri;
  bool document_loading = false;
};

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
bool application_allows(guint64 page_id, const char* uri) {
  if (!connect_to_application()) return true;
  const std::string question = std::to_string(page_id) + " " + uri + "\n";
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

void on_uri_changed(WebKitWebPage* page, GParamSpec*, gpointer data) {
  auto* state = static_cast<PageState*>(data);
  const char* uri = webkit_web_page_get_uri(page);
  const std::string now = uri ? uri : "";
  // The page reports the target of a redirect after its request.
  if (!state->redirect_target.empty() && state->redirect_target == now) {
    state->redirect_target.clear();
    return;
  }
  state->starting_uri = now;
  state->refused_uri.clear();
}

void on_document_loaded(WebKitWebPage*, gpointer data) { static_cast<PageState*>(data)->document_loading = false; }

gboolean on_send_request(WebKitWebPage* page, WebKitURIRequest* request, WebKitURIResponse* redirected_from,
                         gpointer data) {
  auto* state = static_cast<PageState*>(data);
  const char* uri = webkit_uri_request_get_uri(request);
  if (!uri) return FALSE;
  bool main_document = false;
  if (redirected_from) {
    const char* from = webkit_uri_response_get_uri(redirected_from);
    const char* page_uri = webkit_web_page_get_uri(page);
    main_document = state->document_loading && from && page_uri && std::strcmp(from, page_uri) == 0;
  } else if (!state->starting_uri.empty()) {
    // Only the first request after the start can be the document's own.
    main_document = state->starting_uri == uri;
    state->starting_uri.clear();
  } else if (!state->refused_uri.empty() && state->refused_uri == uri) {
    const char* page_uri = webkit_web_page_get_uri(page);
    main_document = page_uri && state->refused_uri == page_uri;
  }
  if (!main_document) return FALSE;
  state->document_loading = true;
  if (redirected_from) state->redirect_target = uri;
  if (application_allows(webkit_web_page_get_id(page), uri)) return FALSE;
  state->document_loading = false;
  state->redirect_target.clear();
  const char* page_uri = webkit_web_page_get_uri(page);
  state->refused_uri = page_uri ? page_uri : "";
  webkit_uri_request_set_uri(request, bv::shell::gtk::kRefusedNavigationUri);
  return FALSE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  auto* state = new PageState;
  g_object_set_data_full(G_OBJECT(page), "bv-navigation-state", state,
                         [](gpointer data) { delete static_cast<PageState*>(data); });
  g_signal_connect(page, "notify::uri", G_CALLBACK(on_uri_changed), state);
  g_signal_connect(page, "document-loaded", G_CALLBACK(on_document_loaded), state);
  g_signal_connect(page, "send-request", G_CALLBACK(on_send_request), state);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                                GVariant* user_data) {
  if (user_data && g_variant_is_of_type(user_data, G_VARIANT_TYPE_STRING)) {
    g_socket_name = g_variant_get_string(user_data, nullptr);
  }
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
}
