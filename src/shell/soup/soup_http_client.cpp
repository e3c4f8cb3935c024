// The platform's HTTP client: libsoup 3, the engine's own HTTP stack, which
// the engine has already loaded into the program's process. A session takes
// the desktop's proxy settings from GLib's default proxy resolver (GNOME's
// settings, or libproxy's rules with the *_proxy variables elsewhere) and
// TLS from glib-networking, with the system's trust store.
//
// Threads (libsoup 3.2; Debian 12 has 3.2.3): since 3.2 messages may be sent
// from any thread, but a session is configured on the thread that made it, a
// message's signals and I/O happen on the thread that sent it, and the
// asynchronous API off the session's thread needs a thread-default main
// context. Requests here run on worker threads: every exchange makes its own
// session and main context on the calling thread, makes that context the
// thread's default, and iterates it until the exchange is over (one thread
// for a session and all of its use, which libsoup 3.0 already allowed). Only the
// trust database, which does not change once loaded, is shared. The
// desktop's proxy resolver is made beforehand on the event loop's thread by
// the backend (gtk_lifecycle.cpp says why).
#include <gio/gio.h>
#include <glib.h>
#include <libsoup/soup.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/ascii.hpp"
#include "shell/http_client.hpp"

namespace bv::shell {
namespace {

constexpr int kMaxRedirects = 10;
// Large enough that a fast link is read in few steps; a read returns what
// has arrived, so a slow link still gives each piece as it comes.
constexpr gsize kReadSize = 256 * 1024;
constexpr auto kUriFlags = static_cast<GUriFlags>(SOUP_HTTP_URI_FLAGS);

struct GObjectUnref {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;
struct UriUnref {
  void operator()(GUri* u) const {
    if (u) g_uri_unref(u);
  }
};
using UriPtr = std::unique_ptr<GUri, UriUnref>;
struct ErrorFree {
  void operator()(GError* e) const {
    if (e) g_error_free(e);
  }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

std::unexpected<HttpError> fail(HttpErrorKind kind) { return std::unexpected(make_http_error(kind)); }

// A file of trust anchors must at least be a readable, non-empty file.
bool is_readable_file(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  const bool has_content = std::fgetc(f) != EOF;
  std::fclose(f);
  return has_content;
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

// Control characters other than tab cannot be part of a header value.
bool is_header_value(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c != 0x7F);
  });
}

std::string trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return std::string(s);
}

// An absolute URL with what decides whether two URLs share an origin.
struct ParsedUrl {
  UriPtr uri;
  std::string text;
  std::string scheme;  // lower case
  std::string host;    // lower case
  int port = -1;       // explicit or the scheme's default
};

std::optional<ParsedUrl> describe(UriPtr uri) {
  if (!uri) return std::nullopt;
  const char* scheme = g_uri_get_scheme(uri.get());
  const char* host = g_uri_get_host(uri.get());
  if (scheme == nullptr || host == nullptr || *host == '\0') return std::nullopt;
  ParsedUrl p;
  p.scheme = base::ascii_lowercase(scheme);
  p.host = base::ascii_lowercase(host);
  p.port = g_uri_get_port(uri.get());
  if (p.port < 0) p.port = p.scheme == "https" ? 443 : p.scheme == "http" ? 80 : -1;
  char* text = g_uri_to_string(uri.get());
  p.text = text ? text : "";
  g_free(text);
  p.uri = std::move(uri);
  return p;
}

std::optional<ParsedUrl> parse_absolute(const std::string& text) {
  return describe(UriPtr(g_uri_parse(text.c_str(), kUriFlags, nullptr)));
}

std::optional<ParsedUrl> resolve_location(const ParsedUrl& base, const std::string& location) {
  return describe(UriPtr(g_uri_parse_relative(base.uri.get(), location.c_str(), kUriFlags, nullptr)));
}

bool is_http_scheme(std::string_view scheme) { return scheme == "http" || scheme == "https"; }

bool is_redirect_status(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Headers that must not travel to another scheme, host or port.
bool is_sensitive_header(std::string_view name) {
  for (const std::string_view s : {"Authorization", "Cookie", "Cookie2", "Proxy-Authorization", "WWW-Authenticate"}) {
    if (base::equals_ignoring_ascii_case(name, s)) return true;
  }
  return false;
}

// The exchange's main context, the calling thread's default while it runs.
class ThreadContext {
 public:
  ThreadContext() : context_(g_main_context_new()) { g_main_context_push_thread_default(context_); }
  ~ThreadContext() {
    // What the session left to do once it is gone (closing, finalising) runs here.
    for (int i = 0; i < 100 && g_main_context_iteration(context_, FALSE); ++i) {
    }
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }
  ThreadContext(const ThreadContext&) = delete;
  ThreadContext& operator=(const ThreadContext&) = delete;
  GMainContext* get() const { return context_; }
  void run_until(const bool& done) const {
    while (!done) g_main_context_iteration(context_, TRUE);
  }

 private:
  GMainContext* context_;
};

// A timer on the exchange's context, removed with this object.
class Timer {
 public:
  Timer() = default;
  Timer(GMainContext* context, std::chrono::milliseconds every, GSourceFunc fire, gpointer data)
      : source_(g_timeout_source_new(static_cast<guint>(every.count()))) {
    g_source_set_callback(source_, fire, data, nullptr);
    g_source_attach(source_, context);
  }
  Timer(Timer&& other) noexcept : source_(std::exchange(other.source_, nullptr)) {}
  Timer& operator=(Timer&& other) noexcept {
    std::swap(source_, other.source_);
    return *this;
  }
  ~Timer() {
    if (source_) {
      g_source_destroy(source_);
      g_source_unref(source_);
    }
  }

 private:
  GSource* source_ = nullptr;
};

// Why this side stopped the exchange.
enum class Stop { None, Deadline, Connect, Stalled };

// What the timers and the message's signals share with the exchange.
struct Watch {
  GCancellable* cancellable = nullptr;
  Stop stop = Stop::None;
  bool connected = false;
  // The low-speed limit: the bytes since `window_start`, the time the
  // transfer was last fast enough.
  std::size_t low_speed_bytes = 0;
  std::chrono::seconds low_speed_time{0};
  std::size_t window_bytes = 0;
  std::chrono::steady_clock::time_point window_start;

  void halt(Stop why) {
    if (stop == Stop::None) stop = why;
    g_cancellable_cancel(cancellable);
  }

  static gboolean on_deadline(gpointer data) {
    static_cast<Watch*>(data)->halt(Stop::Deadline);
    return G_SOURCE_REMOVE;
  }
  static gboolean on_connect_deadline(gpointer data) {
    auto* self = static_cast<Watch*>(data);
    if (!self->connected) self->halt(Stop::Connect);
    return G_SOURCE_REMOVE;
  }
  static gboolean on_speed_tick(gpointer data) {
    auto* self = static_cast<Watch*>(data);
    const auto now = std::chrono::steady_clock::now();
    const double seconds = std::chrono::duration<double>(now - self->window_start).count();
    if (static_cast<double>(self->window_bytes) >= static_cast<double>(self->low_speed_bytes) * seconds) {
      self->window_bytes = 0;
      self->window_start = now;
    } else if (now - self->window_start >= self->low_speed_time) {
      self->halt(Stop::Stalled);
      return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
  }
  // The connection is up (TLS and proxy included), or an open one was reused.
  static void on_network_event(SoupMessage*, GSocketClientEvent event, GIOStream*, gpointer data) {
    if (event == G_SOCKET_CLIENT_COMPLETE) static_cast<Watch*>(data)->connected = true;
  }
  static void on_wrote_headers(SoupMessage*, gpointer data) { static_cast<Watch*>(data)->connected = true; }
};

struct Sent {
  bool done = false;
  GInputStream* stream = nullptr;
  GError* error = nullptr;
  static void finish(GObject* source, GAsyncResult* result, gpointer data) {
    auto* self = static_cast<Sent*>(data);
    self->stream = soup_session_send_finish(SOUP_SESSION(source), result, &self->error);
    self->done = true;
  }
};

struct Read {
  bool done = false;
  gssize length = 0;
  GError* error = nullptr;
  static void finish(GObject* source, GAsyncResult* result, gpointer data) {
    auto* self = static_cast<Read*>(data);
    self->length = g_input_stream_read_finish(G_INPUT_STREAM(source), result, &self->error);
    self->done = true;
  }
};

// Ends a response body that is not read to its end without reading the
// rest: closing with a cancelled cancellable drops the connection.
void drop_body(GInputStream* stream) {
  GObjectPtr<GCancellable> dropped(g_cancellable_new());
  g_cancellable_cancel(dropped.get());
  (void)g_input_stream_close(stream, dropped.get(), nullptr);
}

// A message of one hop, its signals connected to the watch.
class Message {
 public:
  Message(const std::string& method, GUri* uri, const HttpHeaders& headers, Watch& watch)
      : message_(soup_message_new_from_uri(method.c_str(), uri)), watch_(&watch) {
    if (!message_) return;
    soup_message_add_flags(message_.get(), SOUP_MESSAGE_NO_REDIRECT);
    SoupMessageHeaders* out = soup_message_get_request_headers(message_.get());
    for (const auto& [name, value] : headers) soup_message_headers_append(out, name.c_str(), value.c_str());
    g_signal_connect(message_.get(), "network-event", G_CALLBACK(&Watch::on_network_event), watch_);
    g_signal_connect(message_.get(), "wrote-headers", G_CALLBACK(&Watch::on_wrote_headers), watch_);
  }
  ~Message() {
    if (message_) g_signal_handlers_disconnect_by_data(message_.get(), watch_);
  }
  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;
  SoupMessage* get() const { return message_.get(); }

 private:
  GObjectPtr<SoupMessage> message_;
  Watch* watch_;
};

// The length the head announces: none, a number, or a value that is no
// decimal (an optional '+', then digits; copies must agree), which makes the
// head unreadable. libsoup itself takes a negative one as none. A decimal
// too large for 64 bits announces nothing: the body ends with the connection.
std::optional<std::optional<std::uint64_t>> announced_length(const HttpHeaders& headers) {
  std::optional<std::uint64_t> length;
  bool beyond = false;
  for (const auto& [name, raw] : headers) {
    if (!base::equals_ignoring_ascii_case(name, "Content-Length")) continue;
    std::string_view value = raw;
    if (!value.empty() && value.front() == '+') value.remove_prefix(1);
    if (value.empty()) return std::nullopt;
    std::uint64_t v = 0;
    bool overflow = false;
    for (const char c : value) {
      if (c < '0' || c > '9') return std::nullopt;
      const auto d = static_cast<std::uint64_t>(c - '0');
      if (v > (UINT64_MAX - d) / 10) overflow = true;
      if (!overflow) v = v * 10 + d;
    }
    if (overflow) {
      beyond = true;
      continue;
    }
    if (length && *length != v) return std::nullopt;
    length = v;
  }
  if (beyond) return std::optional<std::uint64_t>{};
  return length;
}

HttpResponseHead read_head(SoupMessage* message, const std::string& url) {
  HttpResponseHead head;
  head.status = static_cast<long>(soup_message_get_status(message));
  // HTTP/2 has no reason phrase; libsoup then gives its own, the table's is used instead.
  if (soup_message_get_http_version(message) != SOUP_HTTP_2_0) {
    if (const char* reason = soup_message_get_reason_phrase(message)) head.reason = trim_blanks(reason);
  }
  if (head.reason.empty()) head.reason = std::string(canonical_reason_phrase(head.status));
  soup_message_headers_foreach(
      soup_message_get_response_headers(message),
      [](const char* name, const char* value, gpointer data) {
        static_cast<HttpHeaders*>(data)->emplace_back(name, value);
      },
      &head.headers);
  head.effective_url = url;
  return head;
}

class SoupHttpClient final : public HttpClient {
 public:
  SoupHttpClient(HttpClientSettings settings, GObjectPtr<GTlsDatabase> database)
      : settings_(std::move(settings)), database_(std::move(database)) {}

  std::expected<HttpResponseHead, HttpError> stream(const HttpRequest& request, HttpHeadHandler on_head,
                                                    HttpChunkHandler on_chunk) const override {
    HttpRequest own = request;
    if (settings_.timeout.count() > 0) own.timeout = settings_.timeout;
    return run(own, on_head, on_chunk);
  }

 private:
  std::expected<HttpResponseHead, HttpError> run(const HttpRequest& request, const HttpHeadHandler& on_head,
                                                 const HttpChunkHandler& on_chunk) const;

  HttpClientSettings settings_;
  GObjectPtr<GTlsDatabase> database_;  // none: the system's trust store
};

std::expected<HttpResponseHead, HttpError> SoupHttpClient::run(const HttpRequest& request,
                                                               const HttpHeadHandler& on_head,
                                                               const HttpChunkHandler& on_chunk) const {
  using Clock = std::chrono::steady_clock;
  if (!is_token(request.method)) return fail(HttpErrorKind::Builder);
  for (const auto& [name, value] : request.headers) {
    if (!is_token(name) || !is_header_value(value)) return fail(HttpErrorKind::Builder);
  }
  std::optional<ParsedUrl> current = parse_absolute(request.url);
  if (!current || !is_http_scheme(current->scheme)) return fail(HttpErrorKind::Builder);

  const ThreadContext context;
  // No I/O time-out of the library's own: the request's limits are kept here.
  GObjectPtr<SoupSession> session(soup_session_new_with_options("timeout", 0u, "idle-timeout", 0u, nullptr));
  if (database_) g_object_set(session.get(), "tls-database", database_.get(), nullptr);
  // The body is handed over as it was sent, as no coding is asked for.
  soup_session_remove_feature_by_type(session.get(), SOUP_TYPE_CONTENT_DECODER);
  GObjectPtr<GCancellable> cancellable(g_cancellable_new());

  Watch watch;
  watch.cancellable = cancellable.get();
  Timer deadline;
  if (request.timeout.count() > 0) {
    deadline = Timer(context.get(), request.timeout, &Watch::on_deadline, &watch);
  }
  const Clock::time_point end = Clock::now() + request.timeout;
  Timer speed;
  if (request.low_speed_time.count() > 0) {
    watch.low_speed_bytes = request.low_speed_bytes;
    watch.low_speed_time = request.low_speed_time;
    watch.window_start = Clock::now();
    speed = Timer(context.get(), std::chrono::seconds(1), &Watch::on_speed_tick, &watch);
  }

  std::string method = request.method;
  HttpHeaders headers = request.headers;
  int redirects = 0;
  std::vector<std::uint8_t> buffer;

  // Everything of the session ends before its context does.
  const auto finish = [&](auto result) {
    soup_session_abort(session.get());
    session.reset();
    return result;
  };

  while (true) {
    if (request.timeout.count() > 0 && Clock::now() >= end) return finish(fail(HttpErrorKind::Request));
    Message message(method, current->uri.get(), headers, watch);
    if (!message.get()) return finish(fail(HttpErrorKind::Builder));
    watch.connected = false;
    Timer connect;
    if (request.connect_timeout.count() > 0) {
      connect = Timer(context.get(), request.connect_timeout, &Watch::on_connect_deadline, &watch);
    }

    Sent sent;
    soup_session_send_async(session.get(), message.get(), G_PRIORITY_DEFAULT, cancellable.get(), &Sent::finish,
                            &sent);
    context.run_until(sent.done);
    const ErrorPtr send_error(sent.error);  // its details stay here: they may name the URL
    GObjectPtr<GInputStream> body(sent.stream);
    if (!body) {
      // Connection, proxy, TLS, a time-out or a head that cannot be read.
      return finish(fail(HttpErrorKind::Request));
    }
    connect = Timer();
    watch.connected = true;

    HttpResponseHead head = read_head(message.get(), current->text);
    if (is_redirect_status(head.status)) {
      if (const std::string* location = find_header(head.headers, "Location")) {
        std::optional<ParsedUrl> next = resolve_location(*current, *location);
        // A Location that is no URL at all leaves this the response; one
        // that is, is followed or refused.
        if (next || g_uri_is_valid(location->c_str(), kUriFlags, nullptr)) {
          // The body of a redirect is of no use.
          drop_body(body.get());
          body.reset();
          if (!next || !is_http_scheme(next->scheme) || ++redirects > kMaxRedirects) {
            return finish(fail(HttpErrorKind::Redirect));
          }
          const bool same_origin =
              next->scheme == current->scheme && next->host == current->host && next->port == current->port;
          if (!same_origin) std::erase_if(headers, [](const auto& h) { return is_sensitive_header(h.first); });
          if ((head.status == 303 && method != "HEAD") ||
              ((head.status == 301 || head.status == 302) && method == "POST")) {
            method = "GET";
            std::erase_if(headers, [](const auto& h) {
              return base::equals_ignoring_ascii_case(h.first, "Content-Type") ||
                     base::equals_ignoring_ascii_case(h.first, "Content-Length") ||
                     base::equals_ignoring_ascii_case(h.first, "Transfer-Encoding");
            });
          }
          current = std::move(next);
          continue;
        }
      }
    }

    const auto length = announced_length(head.headers);
    if (!length) {
      drop_body(body.get());
      return finish(fail(HttpErrorKind::Request));
    }
    const bool has_body = method != "HEAD" && head.status != 204 && head.status != 304;

    // The caller's handlers must not leave the exchange half-done: a throw
    // aborts it like a refusal.
    const auto call = [](const auto& handler, const auto& value) {
      if (!handler) return true;
      try {
        return handler(value);
      } catch (...) {
        return false;
      }
    };
    if (!call(on_head, head)) {
      drop_body(body.get());
      return finish(fail(HttpErrorKind::Body));
    }
    buffer.resize(kReadSize);
    std::size_t body_bytes = 0;
    while (true) {
      Read read;
      g_input_stream_read_async(body.get(), buffer.data(), buffer.size(), G_PRIORITY_DEFAULT, cancellable.get(),
                                &Read::finish, &read);
      context.run_until(read.done);
      const ErrorPtr read_error(read.error);
      if (read.length < 0) {
        drop_body(body.get());
        // A limit of this side (time, speed) ran out during the body.
        if (watch.stop != Stop::None) return finish(fail(HttpErrorKind::Body));
        if (read_error && ((read_error->domain == G_IO_ERROR && read_error->code == G_IO_ERROR_INVALID_DATA) ||
                           (read_error->domain == SOUP_SESSION_ERROR &&
                            read_error->code == SOUP_SESSION_ERROR_ENCODING))) {
          return finish(fail(HttpErrorKind::Decode));
        }
        return finish(fail(HttpErrorKind::Body));
      }
      if (read.length == 0) {
        // libsoup takes the end of a connection marked "close" for the end
        // of the body even when fewer bytes came than announced.
        if (has_body && *length && body_bytes != **length) return finish(fail(HttpErrorKind::Body));
        break;
      }
      const auto n = static_cast<std::size_t>(read.length);
      if (n > request.max_body_bytes - body_bytes) {
        drop_body(body.get());
        return finish(fail(HttpErrorKind::TooLarge));
      }
      body_bytes += n;
      watch.window_bytes += n;
      if (!call(on_chunk, std::span<const std::uint8_t>(buffer.data(), n))) {
        drop_body(body.get());
        return finish(fail(HttpErrorKind::Body));
      }
    }
    (void)g_input_stream_close(body.get(), nullptr, nullptr);
    return finish(std::expected<HttpResponseHead, HttpError>(std::move(head)));
  }
}

}  // namespace

HttpClientResult build_platform_http_client(HttpClientSettings settings) {
  GObjectPtr<GTlsDatabase> database;
  if (!settings.ca_file.empty()) {
    if (!is_readable_file(settings.ca_file)) return fail(HttpErrorKind::Builder);
    GError* error = nullptr;
    database.reset(g_tls_file_database_new(settings.ca_file.c_str(), &error));
    const ErrorPtr owned(error);
    if (!database) return fail(HttpErrorKind::Builder);
  }
  return std::make_unique<SoupHttpClient>(std::move(settings), std::move(database));
}

}  // namespace bv::shell
