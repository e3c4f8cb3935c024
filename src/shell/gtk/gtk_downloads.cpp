// Downloads of the webviews: each one staged where the view's handler
// decides, and its end reported once, as a completed file or a failure.
#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/test_hooks.hpp"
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
  WebKitDownload* download = nullptr;  // held by the stall watch while it runs
  guint stall_watch = 0;               // the stall watch's source, 0 when none
  gint64 last_progress_us = 0;         // monotonic time of the last bytes
};

std::uint64_t next_download_id() {
  static std::atomic<std::uint64_t> counter{1};
  return counter.fetch_add(1);
}

// Whether the network layer decodes the body (libsoup 3.2's content
// decoder, which WebKitGTK 2.50 uses). It decodes only when it knows every
// coding listed, compared exactly: "gzip", "x-gzip", "deflate" and "br" (the
// Debian library is built with Brotli). A lone gzip label on an
// application/gzip or application/x-gzip body it leaves undecoded.
bool engine_decodes(SoupMessageHeaders* headers) {
  const char* coding = soup_message_headers_get_list(headers, "Content-Encoding");
  if (!coding) return false;
  if (g_ascii_strcasecmp(coding, "gzip") == 0 || g_ascii_strcasecmp(coding, "x-gzip") == 0) {
    const char* type = soup_message_headers_get_content_type(headers, nullptr);
    if (type && (g_ascii_strcasecmp(type, "application/gzip") == 0 ||
                 g_ascii_strcasecmp(type, "application/x-gzip") == 0)) {
      return false;
    }
  }
  GSList* codings = soup_header_parse_list(coding);
  if (!codings) return false;
  bool known = true;
  for (GSList* c = codings; c && known; c = c->next) {
    const std::string_view name = static_cast<const char*>(c->data);
    known = name == "gzip" || name == "x-gzip" || name == "deflate" || name == "br";
  }
  soup_header_free_list(codings);
  return known;
}

// Whether the body that arrived is not the whole file. The engine ends a
// body that its server cut short by closing the connection as if it were
// complete; only the announced length tells. The count is of the bytes
// written, so it compares with the announced length whenever the body was
// not decoded on the way. A decoded body cut short gives no sign at all in
// WebKitGTK 2.50 (no error, a finished download): it cannot be caught here.
// A 206 answers a range request, and the engine asks for no range: it is a
// part of a file, never the file.
bool incomplete(WebKitDownload* download) {
  WebKitURIResponse* response = webkit_download_get_response(download);
  if (!response) return false;
  if (webkit_uri_response_get_status_code(response) == SOUP_STATUS_PARTIAL_CONTENT) return true;
  const guint64 announced = webkit_uri_response_get_content_length(response);
  if (announced == 0) return false;  // none announced (or an empty body)
  SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
  if (headers && engine_decodes(headers)) return false;
  return webkit_download_get_received_data_length(download) < announced;
}

void stop_stall_watch(DownloadState& state) {
  if (state.stall_watch == 0) return;
  const guint source = state.stall_watch;
  state.stall_watch = 0;
  g_source_remove(source);  // drops the watch's reference on the download last
}

void deliver_finished(DownloadState& state, WebKitDownload* download, bool success) {
  if (state.ended) return;
  state.ended = true;
  stop_stall_watch(state);
  download_event::Finished finished;
  finished.url = state.url;
  finished.success = success && !incomplete(download);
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
    stop_stall_watch(*state);
    webkit_download_cancel(download);
  }
  return TRUE;
}

// How long a download may receive nothing before it is given up: a server
// that holds its connection open and sends no more would otherwise keep the
// download (and one of the few connections per host) forever.
guint stall_limit_ms() {
  static const guint limit = [] {
    guint ms = 60000;
    if (const auto hook = base::test_hook("BRENVOLTA_TEST_DOWNLOAD_STALL_MS")) {
      guint value = 0;
      const auto [end, error] = std::from_chars(hook->data(), hook->data() + hook->size(), value);
      if (error == std::errc() && end == hook->data() + hook->size() && value > 0) ms = value;
    }
    return ms;
  }();
  return limit;
}

void on_received_data(WebKitDownload*, guint64, gpointer data) {
  static_cast<DownloadState*>(data)->last_progress_us = g_get_monotonic_time();
}

gboolean on_stall_check(gpointer data) {
  auto* state = static_cast<DownloadState*>(data);
  if (state->ended) {
    state->stall_watch = 0;
    return G_SOURCE_REMOVE;
  }
  const gint64 quiet_ms = (g_get_monotonic_time() - state->last_progress_us) / 1000;
  if (quiet_ms < static_cast<gint64>(stall_limit_ms())) return G_SOURCE_CONTINUE;
  state->stall_watch = 0;
  // Cancelling ends the engine's request, which gives its connection back,
  // and reports "failed" (then "finished"): the download ends as a failure.
  guard("download stalled", [&] { webkit_download_cancel(state->download); });
  return G_SOURCE_REMOVE;
}

// Watches the download for bytes until it ends; the watch holds a reference
// on it, so the state (which lives as long as the download) outlives the watch.
void start_stall_watch(DownloadState& state, WebKitDownload* download) {
  state.download = download;
  state.last_progress_us = g_get_monotonic_time();
  g_object_ref(download);
  const guint interval = std::clamp(stall_limit_ms() / 4, 1u, 1000u);
  state.stall_watch = g_timeout_add_full(G_PRIORITY_DEFAULT, interval, on_stall_check, &state, [](gpointer data) {
    g_object_unref(static_cast<DownloadState*>(data)->download);
  });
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
  g_signal_connect(download, "received-data", G_CALLBACK(on_received_data), state);
  start_stall_watch(*state, download);
}

}  // namespace bv::shell::gtk
