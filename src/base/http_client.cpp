/*
 * Sends HTTP and HTTPS requests through a libcurl that is loaded at run time, and follows
 * redirects itself instead of letting libcurl do it. http_fetch, http_stream and
 * HttpClient::stream all end in run, which checks the request and then makes one libcurl easy
 * transfer per hop. Each hop's Exchange parses the response head from header callbacks and hands
 * the final head and the body chunks to a Sink. A redirect stops that hop's body, rewrites the
 * method and headers as the status needs, and starts the next hop under the same overall deadline.
 * The curl function table and the TLS thread-release pointer are process-wide and are set once
 * through ensure_curl_initialised before any use.
 */
#include "base/http_client.hpp"

#include <curl/curl.h>
#include <dlfcn.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>

#include "base/ascii.hpp"

namespace bv::base {
namespace {

constexpr int kMaxRedirects = 10;

// TooLarge shares Body's message, so callers can tell the two apart only by kind. The return after
// the switch covers values outside the enum.
HttpError make_error(HttpErrorKind kind) {
  switch (kind) {
    case HttpErrorKind::Builder: return {kind, "builder error"};
    case HttpErrorKind::Request: return {kind, "error sending request"};
    case HttpErrorKind::Redirect: return {kind, "error following redirect"};
    case HttpErrorKind::Body: return {kind, "request or response body error"};
    case HttpErrorKind::Decode: return {kind, "error decoding response body"};
    case HttpErrorKind::TooLarge: return {kind, "request or response body error"};
  }
  return {HttpErrorKind::Request, "error sending request"};
}

// libcurl, loaded on first use instead of linked: linking it loads it and
// the libraries it needs (LDAP, SSH, RTMP, GnuTLS and more) at every start
// of the program, before its window, for requests that come later and off
// the event loop. The functions used here (their names after "curl_"),
// resolved once.
#define BV_CURL_FUNCTIONS(X)                                                             \
  X(global_init) X(easy_init) X(easy_setopt) X(easy_perform) X(easy_cleanup) X(slist_append) \
  X(slist_free_all) X(url) X(url_set) X(url_get) X(url_cleanup) X(free)

// Holds one pointer per name in BV_CURL_FUNCTIONS, each typed through decltype as the matching
// curl_ function. All stay null until load_curl fills them.
struct Curl {
#define BV_CURL_MEMBER(name) decltype(&::curl_##name) name = nullptr;
  BV_CURL_FUNCTIONS(BV_CURL_MEMBER)
#undef BV_CURL_MEMBER
};

Curl curl_functions;

// The TLS library's release of a thread's state, from the TLS library that
// libcurl itself loaded: linking it ourselves would load it, and relocate its
// twenty thousand addresses, at every start, before anything else runs.
using ThreadStop = void (*)();
ThreadStop tls_thread_stop = nullptr;

// RTLD_LOCAL keeps libcurl's symbols out of the global namespace, so they are reached only through
// dlsym. Returns false if the library is missing or any listed function is absent. A missing
// tls_thread_stop does not count as a failure.
bool load_curl() {
  // Never closed: the library keeps global state for the life of the process.
  void* library = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (!library) return false;
  bool found = true;
  // found is ANDed across all lookups, so one missing symbol fails the whole load while the other
  // names are still resolved.
  const auto resolve = [&](auto& function, const char* name) {
    function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(::dlsym(library, name));
    found = found && function != nullptr;
  };
#define BV_CURL_RESOLVE(name) resolve(curl_functions.name, "curl_" #name);
  BV_CURL_FUNCTIONS(BV_CURL_RESOLVE)
#undef BV_CURL_RESOLVE
  // Searched in libcurl's own dependencies; absent when it uses another TLS library.
  tls_thread_stop = reinterpret_cast<ThreadStop>(::dlsym(library, "OPENSSL_thread_stop"));
  return found;
}

// True when the transfer library (and its TLS library) is loaded and ready
// for use; `curl_lib()` may be called only then.
bool ensure_curl_initialised() {
  // call_once makes concurrent first callers wait for a single load. A failed load is not retried,
  // so every later call also returns false.
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] { ready = load_curl() && curl_functions.global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  return ready;
}

const Curl& curl_lib() { return curl_functions; }

// A file of trust anchors must at least be a readable, non-empty file.
bool is_readable_file(const std::string& path) {
  // Reading one byte tells apart an empty file, which fopen accepts but which holds no anchors.
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  const bool has_content = std::fgetc(f) != EOF;
  std::fclose(f);
  return has_content;
}

// Accepts only the token characters of HTTP methods and header names: letters, digits and the
// listed symbols. An empty string is rejected.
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
    // Bytes 0x80 and above pass, so UTF-8 is allowed in values. CR and LF are refused, which keeps
    // a value from adding header lines of its own.
    return c == '\t' || (c >= 0x20 && c != 0x7F);
  });
}

// Leading blanks are only spaces and tabs, while trailing CR and LF are also cut, to suit raw
// header lines.
std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// The deleters return URL handles, easy handles and header lists to libcurl through the loaded
// table, so these handles are only made after ensure_curl_initialised has succeeded.
struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_lib().url_cleanup(u); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;
struct CurlEasyDeleter {
  void operator()(CURL* c) const { curl_lib().easy_cleanup(c); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_lib().slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// Copies the part into a std::string and releases libcurl's allocation with curl_free. A failed
// lookup or a missing part gives nullopt.
std::optional<std::string> url_part(CURLU* u, CURLUPart part, unsigned int flags = 0) {
  char* out = nullptr;
  if (curl_lib().url_get(u, part, &out, flags) != CURLUE_OK || out == nullptr) return std::nullopt;
  std::string s(out);
  curl_lib().free(out);
  return s;
}

// A parsed absolute http(s) URL with what decides whether two URLs share an origin.
struct ParsedUrl {
  std::string text;
  std::string scheme;  // lower case
  std::string host;    // lower case
  std::string port;    // explicit or the scheme's default
};

std::optional<ParsedUrl> describe(CURLU* u) {
  auto text = url_part(u, CURLUPART_URL);
  auto scheme = url_part(u, CURLUPART_SCHEME);
  auto host = url_part(u, CURLUPART_HOST);
  auto port = url_part(u, CURLUPART_PORT, CURLU_DEFAULT_PORT);
  // Any missing part, such as a host, rejects the whole URL.
  if (!text || !scheme || !host || !port) return std::nullopt;
  ParsedUrl p{*text, *scheme, *host, *port};
  std::transform(p.scheme.begin(), p.scheme.end(), p.scheme.begin(), ascii_lower);
  std::transform(p.host.begin(), p.host.end(), p.host.begin(), ascii_lower);
  return p;
}

std::optional<ParsedUrl> parse_absolute(const std::string& text) {
  CurlUrl u(curl_lib().url());
  if (!u || curl_lib().url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
  return describe(u.get());
}

std::optional<ParsedUrl> resolve_location(const std::string& base, const std::string& location) {
  CurlUrl u(curl_lib().url());
  if (!u || curl_lib().url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return std::nullopt;
  // Setting a relative reference on a parsed URL resolves it against that URL.
  if (curl_lib().url_set(u.get(), CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  return describe(u.get());
}

bool is_http_scheme(std::string_view scheme) { return scheme == "http" || scheme == "https"; }

// 300 and 304 are not followed; those responses end the chain as final responses.
bool is_redirect_status(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Where the response goes: the caller's head and chunk handlers.
struct Sink {
  std::function<bool(const HttpResponseHead&)> on_head;
  std::function<bool(std::span<const std::uint8_t>)> on_chunk;
};

// State of one exchange (one hop of a redirect chain).
struct Exchange {
  const Sink* sink = nullptr;
  std::string url;
  // Caps the body of this one hop; body_bytes never exceeds it.
  std::size_t max_body_bytes = 0;

  HttpResponseHead head;
  bool head_complete = false;
  std::optional<ParsedUrl> redirect_target;
  bool redirect_to_other_scheme = false;
  bool stopped_for_redirect = false;
  bool aborted_by_caller = false;
  bool too_large = false;
  std::size_t body_bytes = 0;

  // The head is reset at every status line, so the headers of an interim 1xx head are dropped when
  // the real head starts. "HTTP/1.1 404 Not Found" gives status 404 and reason "Not Found". A line
  // with no space leaves the status at 0.
  void start_status_line(std::string_view line) {
    head.headers.clear();
    head.reason.clear();
    head.status = 0;
    // "HTTP/1.1 200 OK", "HTTP/2 200"
    const std::size_t sp = line.find(' ');
    if (sp == std::string_view::npos) return;
    std::string_view rest = line.substr(sp + 1);
    long status = 0;
    std::size_t digits = 0;
    // At most three digits are read, so "HTTP/1.1 2000" gives status 200 and reason "0".
    while (digits < rest.size() && digits < 3 && rest[digits] >= '0' && rest[digits] <= '9') {
      status = status * 10 + (rest[digits] - '0');
      ++digits;
    }
    head.status = status;
    head.reason = std::string(trim_blanks(rest.substr(digits)));
  }

  void finish_head() {
    // HTTP/2 status lines carry no reason, so "HTTP/2 200" gets "OK" from the table.
    if (head.reason.empty()) head.reason = std::string(canonical_reason_phrase(head.status));
    head.effective_url = url;
    head_complete = true;
    if (is_redirect_status(head.status)) {
      // A redirect status with no Location header, or with one that does not parse, leaves
      // redirect_target empty, and the response goes on as final.
      if (const std::string* location = find_header(head.headers, "Location")) {
        redirect_target = resolve_location(url, *location);
        if (redirect_target && !is_http_scheme(redirect_target->scheme)) redirect_to_other_scheme = true;
      }
    }
  }

  // libcurl's callbacks must not throw: a failure inside aborts the transfer.
  static size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Exchange*>(user);
    try {
      return self->handle_header(data, size * count);
    } catch (...) {
      self->aborted_by_caller = true;
      return 0;
    }
  }

  static size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Exchange*>(user);
    try {
      return self->handle_body(data, size * count);
    } catch (...) {
      self->aborted_by_caller = true;
      return 0;
    }
  }

  size_t handle_header(char* data, std::size_t n) {
    // Once the final head is complete, later header lines are trailers and are ignored.
    if (head_complete) return n;  // trailers
    const std::string_view raw(data, n);
    std::string_view line = raw;
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      start_status_line(line);
    } else if (line.empty()) {
      // End of a head; interim (1xx) heads are followed by another.
      if (head.status >= 200) {
        finish_head();
        if (!redirect_target && sink->on_head && !sink->on_head(head)) {
          aborted_by_caller = true;
          return 0;
        }
      }
    } else if (line.front() == ' ' || line.front() == '\t') {
      // An obsolete folded line continues the previous value.
      if (!head.headers.empty()) {
        head.headers.back().second += ' ';
        head.headers.back().second += trim_blanks(line);
      }
    } else if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
      head.headers.emplace_back(std::string(line.substr(0, colon)),
                                      std::string(trim_blanks(line.substr(colon + 1))));
    }
    return n;
  }

  size_t handle_body(char* data, std::size_t n) {
    // Returning 0 aborts the transfer. stopped_for_redirect lets run tell this planned stop apart
    // from a real error.
    if (redirect_target) {
      // The body of a redirect is of no use.
      stopped_for_redirect = true;
      return 0;
    }
    // Subtracting instead of adding cannot overflow, because body_bytes never exceeds the cap.
    // With a cap of 10 and 8 bytes received, a 3-byte chunk gives 3 > 2 and the transfer stops as
    // too large. A cap of 0 rejects any non-empty body.
    if (n > max_body_bytes - body_bytes) {
      too_large = true;
      return 0;
    }
    body_bytes += n;
    if (sink->on_chunk &&
        !sink->on_chunk(std::span(reinterpret_cast<const std::uint8_t*>(data), n))) {
      aborted_by_caller = true;
      return 0;
    }
    return n;
  }
};

// Headers that must not travel to another scheme, host or port.
bool is_sensitive_header(std::string_view name) {
  // Names are compared without regard to ASCII case, so "cookie" is dropped too.
  for (const std::string_view s : {"Authorization", "Cookie", "Cookie2", "Proxy-Authorization", "WWW-Authenticate"}) {
    if (equals_ignoring_ascii_case(name, s)) return true;
  }
  return false;
}

// The TLS library keeps per-thread state (error queue, random generators)
// that it frees only when the thread ends. A worker that is still alive, or
// still ending, when the process exits would leave it behind; one request per
// client means nothing on this thread needs it after the request.
struct ReleaseThreadTlsState {
  ~ReleaseThreadTlsState() {
    if (tls_thread_stop) tls_thread_stop();
  }
};

std::expected<HttpResponseHead, HttpError> run(const HttpRequest& request, const Sink& sink) {
  // Declared first so it is destroyed last, after the loop's easy handle is gone, on every return
  // path.
  const ReleaseThreadTlsState release;  // after the easy handle below is cleaned up
  if (!ensure_curl_initialised()) return std::unexpected(make_error(HttpErrorKind::Builder));
  using Clock = std::chrono::steady_clock;
  // A zero or negative timeout means no deadline. Otherwise one deadline covers the whole redirect
  // chain, and each hop gets only the time left.
  const bool has_deadline = request.timeout.count() > 0;
  const Clock::time_point deadline = Clock::now() + request.timeout;

  // The method and header names must be tokens, and values must be free of control characters,
  // before any connection is made. Any failure here is a Builder error.
  if (!is_token(request.method)) return std::unexpected(make_error(HttpErrorKind::Builder));
  for (const auto& [name, value] : request.headers) {
    if (!is_token(name) || !is_header_value(value)) return std::unexpected(make_error(HttpErrorKind::Builder));
  }
  std::optional<ParsedUrl> current = parse_absolute(request.url);
  if (!current || !is_http_scheme(current->scheme)) return std::unexpected(make_error(HttpErrorKind::Builder));

  // method and headers are copies because redirects may rewrite them for the next hop.
  std::string method = request.method;
  HttpHeaders headers = request.headers;
  int redirects = 0;

  while (true) {
    // A new easy handle per hop, so each hop starts from fresh options and carries over only what
    // this loop passes on.
    CurlEasy curl(curl_lib().easy_init());
    if (!curl) return std::unexpected(make_error(HttpErrorKind::Builder));
    Slist header_list;
    for (const auto& [name, value] : headers) {
      // "Name;" is how libcurl sends a header with an empty value.
      const std::string line = value.empty() ? name + ";" : name + ": " + value;
      // curl_slist_append returns the list head, or null with the old list left as it was. The old
      // pointer is released first so that reset does not free the list it is handed back.
      curl_slist* next = curl_lib().slist_append(header_list.get(), line.c_str());
      if (!next) return std::unexpected(make_error(HttpErrorKind::Builder));
      (void)header_list.release();
      header_list.reset(next);
    }

    Exchange exchange;
    exchange.sink = &sink;
    exchange.url = current->text;
    exchange.max_body_bytes = request.max_body_bytes;

    CURL* c = curl.get();
    // The options are chained with &&, so the first failing setopt skips the rest and the hop
    // fails as a Builder error. FOLLOWLOCATION is off because this loop follows redirects itself,
    // stripping headers and rewriting the method. NOSIGNAL keeps libcurl's timeouts from using
    // signals.
    bool ok = curl_lib().easy_setopt(c, CURLOPT_URL, current->text.c_str()) == CURLE_OK &&
              curl_lib().easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
              curl_lib().easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
              curl_lib().easy_setopt(c, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
              curl_lib().easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) == CURLE_OK &&
              curl_lib().easy_setopt(c, CURLOPT_HTTPHEADER, header_list.get()) == CURLE_OK &&
              curl_lib().easy_setopt(c, CURLOPT_HEADERFUNCTION, &Exchange::on_header) == CURLE_OK &&
              curl_lib().easy_setopt(c, CURLOPT_HEADERDATA, &exchange) == CURLE_OK &&
              curl_lib().easy_setopt(c, CURLOPT_WRITEFUNCTION, &Exchange::on_body) == CURLE_OK &&
              curl_lib().easy_setopt(c, CURLOPT_WRITEDATA, &exchange) == CURLE_OK;
    if (method == "GET") {
      ok = ok && curl_lib().easy_setopt(c, CURLOPT_HTTPGET, 1L) == CURLE_OK;
    } else if (method == "HEAD") {
      ok = ok && curl_lib().easy_setopt(c, CURLOPT_NOBODY, 1L) == CURLE_OK;
    } else {
      ok = ok && curl_lib().easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str()) == CURLE_OK;
    }
    if (!request.ca_file.empty()) {
      ok = ok && curl_lib().easy_setopt(c, CURLOPT_CAINFO, request.ca_file.c_str()) == CURLE_OK;
    }
    if (has_deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      // If the deadline passed between hops, the request fails before connecting. Passing libcurl
      // a zero timeout instead would mean no timeout.
      if (left.count() <= 0) return std::unexpected(make_error(HttpErrorKind::Request));
      ok = ok && curl_lib().easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count())) == CURLE_OK;
    }
    // The low-speed limit is set only when a time is given, and then both values are set together.
    if (request.low_speed_time.count() > 0) {
      ok = ok && curl_lib().easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(request.low_speed_bytes)) == CURLE_OK &&
           curl_lib().easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.low_speed_time.count())) == CURLE_OK;
    }
    if (request.connect_timeout.count() > 0) {
      ok = ok && curl_lib().easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count())) ==
                     CURLE_OK;
    }
    if (!ok) return std::unexpected(make_error(HttpErrorKind::Builder));

    const CURLcode rc = curl_lib().easy_perform(c);

    // A redirect counts whether the hop ended normally, as with an empty redirect body, or was
    // stopped by handle_body.
    if (exchange.redirect_target && (rc == CURLE_OK || exchange.stopped_for_redirect)) {
      // A target outside http and https fails at once. Otherwise ten redirects are followed and
      // the eleventh fails.
      if (exchange.redirect_to_other_scheme || ++redirects > kMaxRedirects) {
        return std::unexpected(make_error(HttpErrorKind::Redirect));
      }
      const ParsedUrl& next = *exchange.redirect_target;
      // The comparison uses the lower-cased scheme and host and the defaulted port from describe.
      // Any difference drops the sensitive headers for all later hops, even if the chain comes
      // back to the first origin.
      const bool same_origin = next.scheme == current->scheme && next.host == current->host && next.port == current->port;
      if (!same_origin) std::erase_if(headers, [](const auto& h) { return is_sensitive_header(h.first); });
      const long status = exchange.head.status;
      // 303 turns every method except HEAD into GET, while 301 and 302 do so only for POST. The
      // headers describing a body go with the body. 307 and 308 keep the method and headers.
      if ((status == 303 && method != "HEAD") || ((status == 301 || status == 302) && method == "POST")) {
        method = "GET";
        std::erase_if(headers, [](const auto& h) {
          return equals_ignoring_ascii_case(h.first, "Content-Type") || equals_ignoring_ascii_case(h.first, "Content-Length") ||
                 equals_ignoring_ascii_case(h.first, "Transfer-Encoding");
        });
      }
      current = next;
      continue;
    }
    // The order of these checks decides which error wins: the size cap first, then a caller abort,
    // then libcurl's own code, which also reports those two stops as write errors.
    if (exchange.too_large) return std::unexpected(make_error(HttpErrorKind::TooLarge));
    if (exchange.aborted_by_caller) return std::unexpected(make_error(HttpErrorKind::Body));
    if (rc != CURLE_OK) {
      if (rc == CURLE_URL_MALFORMAT || rc == CURLE_UNSUPPORTED_PROTOCOL) {
        return std::unexpected(make_error(HttpErrorKind::Builder));
      }
      // A failure before the final head arrived is a Request error. Once the head was seen, a
      // content-encoding failure is Decode and anything else is Body.
      if (!exchange.head_complete) return std::unexpected(make_error(HttpErrorKind::Request));
      if (rc == CURLE_BAD_CONTENT_ENCODING) return std::unexpected(make_error(HttpErrorKind::Decode));
      return std::unexpected(make_error(HttpErrorKind::Body));
    }
    if (!exchange.head_complete) return std::unexpected(make_error(HttpErrorKind::Request));
    // Only the head is returned; the body has already gone to the sink.
    return std::move(exchange.head);
  }
}

}  // namespace

std::expected<HttpResponse, HttpError> http_fetch(const HttpRequest& request) {
  std::vector<std::uint8_t> body;
  Sink sink;
  // run calls on_head only for the final hop's head, so the reservation is made once, for the body
  // that is kept.
  sink.on_head = [&body, &request](const HttpResponseHead& head) {
    // Size the buffer once when the length is announced, within the cap.
    constexpr std::size_t kMaxReserve = std::size_t{128} << 20;
    if (const std::string* length = find_header(head.headers, "Content-Length")) {
      std::size_t n = 0;
      const auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), n);
      if (ec == std::errc() && end == length->data() + length->size()) {
        body.reserve(std::min({n, request.max_body_bytes, kMaxReserve}));
      }
    }
    return true;
  };
  // Chunks are appended in arrival order, and the cap in handle_body already bounds the total.
  sink.on_chunk = [&body](std::span<const std::uint8_t> chunk) {
    body.insert(body.end(), chunk.begin(), chunk.end());
    return true;
  };
  auto head = run(request, sink);
  // On failure any partial body is discarded along with the vector.
  if (!head) return std::unexpected(std::move(head.error()));
  return HttpResponse{head->status, std::move(head->reason), std::move(head->headers), std::move(body),
                      std::move(head->effective_url)};
}

std::expected<HttpResponseHead, HttpError> http_stream(const HttpRequest& request,
                                                       std::function<bool(const HttpResponseHead&)> on_head,
                                                       std::function<bool(std::span<const std::uint8_t>)> on_chunk) {
  // Either callback may be empty; Exchange checks each one before calling it.
  Sink sink{std::move(on_head), std::move(on_chunk)};
  return run(request, sink);
}

// Checks up front that the library loads and that any given trust-anchor file is readable and not
// empty, so a bad setting fails here instead of on the first request.
std::expected<HttpClient, HttpError> HttpClient::build(HttpClientSettings settings) {
  if (!ensure_curl_initialised()) return std::unexpected(make_error(HttpErrorKind::Builder));
  if (!settings.ca_file.empty() && !is_readable_file(settings.ca_file)) {
    return std::unexpected(make_error(HttpErrorKind::Builder));
  }
  return HttpClient(std::move(settings));
}

std::expected<HttpResponseHead, HttpError> HttpClient::stream(
    HttpRequest request, std::function<bool(const HttpResponseHead&)> on_head,
    std::function<bool(std::span<const std::uint8_t>)> on_chunk) const {
  // The client's timeout and trust-anchor file replace the request's own values. An empty ca_file
  // leaves CURLOPT_CAINFO unset, so libcurl uses its own anchors.
  request.timeout = settings_.timeout;
  request.ca_file = settings_.ca_file;
  Sink sink{std::move(on_head), std::move(on_chunk)};
  return run(request, sink);
}

// Returns the first header with that name, ignoring ASCII case, or null if there is none. Later
// duplicates are never returned.
const std::string* find_header(const HttpHeaders& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (equals_ignoring_ascii_case(n, name)) return &v;
  }
  return nullptr;
}

// Supplies the reason for status lines that carry none. Codes not listed get the placeholder text.
std::string_view canonical_reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

}  // namespace bv::base
