// Downloads of the webviews: each one staged where the view's handler
// decides, and its end reported once, as a completed file or a failure.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>

#include "shell/gtk/callback_guard.hpp"
#include "shell/gtk/compat.hpp"
#include "shell/gtk/gtk_platform.hpp"

namespace bv::shell::gtk {
namespace {

// One download of a webview. The handler is the view's own, kept here so
// that a download outlives its view: a child window closed while its
// download runs still has the download end through the handler.
struct DownloadState {
  std::string view_label;
  BackendDownloadHandler handler;
  std::string url;
  std::uint64_t id = 0;  // the same in every event of this download
  bool staged = false;   // a destination was decided
  bool ended = false;
};

std::uint64_t next_download_id() {
  static std::atomic<std::uint64_t> counter{1};
  return counter.fetch_add(1);
}

// Whether the response announced more bytes than arrived. The engine ends a
// body that its server cut short by closing the connection as if it were
// complete; only the announced length tells. An encoded body is announced
// in its encoded length but counted decoded, so it cannot be compared.
bool fell_short(WebKitDownload* download) {
  WebKitURIResponse* response = webkit_download_get_response(download);
  if (!response) return false;
  const guint64 announced = webkit_uri_response_get_content_length(response);
  if (announced == 0) return false;  // none announced (or an empty body)
  if (SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response)) {
    const char* coding = soup_message_headers_get_list(headers, "Content-Encoding");
    if (coding && g_ascii_strcasecmp(coding, "identity") != 0) return false;
  }
  return webkit_download_get_received_data_length(download) < announced;
}

void deliver_finished(DownloadState& state, WebKitDownload* download, bool success) {
  if (state.ended) return;
  state.ended = true;
  download_event::Finished finished;
  finished.url = state.url;
  finished.success = success && !fell_short(download);
  finished.id = state.id;
  if (state.staged) {
    const std::string path = compat::destination_path(webkit_download_get_destination(download));
    if (!path.empty()) finished.path = std::filesystem::path(path);
  }
  DownloadEvent event = finished;
  state.handler(state.view_label, event);
}

// The destination the engine proposes: its download folder and the name it
// suggests. Without a usable name the path ends in a separator and so has no
// file-name part, and the handler takes the name from the URL.
std::filesystem::path proposed_destination(const gchar* suggested) {
  const char* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  if (!folder) folder = g_get_home_dir();
  std::filesystem::path destination = std::filesystem::path(folder) / "";
  const std::string name = std::filesystem::path(suggested ? suggested : "").filename().string();
  if (!name.empty() && name != "." && name != "..") destination /= name;
  return destination;
}

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer data) {
  auto* state = static_cast<DownloadState*>(data);
  const bool keep = guard_value("decide-destination", false, [&] {
    download_event::Requested requested{state->url, proposed_destination(suggested), state->id};
    DownloadEvent event = requested;
    if (!state->handler(state->view_label, event)) return false;
    const auto& decided = std::get<download_event::Requested>(event);
    if (!decided.destination.is_absolute()) return false;
    webkit_download_set_allow_overwrite(download, TRUE);
    webkit_download_set_destination(download, decided.destination.c_str());
    state->staged = true;
    return true;
  });
  if (!keep) {
    // Refused downloads end here without a Finished event.
    state->ended = true;
    webkit_download_cancel(download);
  }
  return TRUE;
}

void on_download_failed(WebKitDownload* download, GError*, gpointer data) {
  guard("download failed", [&] { deliver_finished(*static_cast<DownloadState*>(data), download, false); });
}

void on_download_finished(WebKitDownload* download, gpointer data) {
  guard("download finished", [&] { deliver_finished(*static_cast<DownloadState*>(data), download, true); });
}

}  // namespace

void GtkPlatform::on_download_started(WebKitDownload* download) {
  WebKitWebView* origin = webkit_download_get_web_view(download);
  auto record = origin ? view_by_widget(origin) : nullptr;
  if (!record || !record->on_download) return;  // the engine's default place
  auto* state = new DownloadState{record->label, record->on_download, {}, next_download_id(), false, false};
  if (WebKitURIRequest* request = webkit_download_get_request(download)) {
    const char* uri = webkit_uri_request_get_uri(request);
    state->url = uri ? uri : "";
  }
  g_signal_connect_data(download, "decide-destination", G_CALLBACK(on_decide_destination), state,
                        [](gpointer data, GClosure*) { delete static_cast<DownloadState*>(data); },
                        static_cast<GConnectFlags>(0));
  g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), state);
  g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), state);
}

}  // namespace bv::shell::gtk
