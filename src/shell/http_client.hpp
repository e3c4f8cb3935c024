#pragma once
// HTTP(S) requests, a facility of the shell. This interface is the whole of
// what the product sees; the platform's implementation stands beside the
// backend (build_platform_http_client), and tests may give their own.
// Redirects (at most 10) are followed by the client, so credentials never
// travel to another origin. Error texts are short and never contain the
// request URL.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bv::shell {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  // Total time for the whole exchange, redirects and body included; 0 means none.
  std::chrono::milliseconds timeout{0};
  // Slow links are tolerated, stalled ones are not: the exchange fails when
  // fewer than `low_speed_bytes` per second arrive for `low_speed_time`
  // (0: no such limit). `connect_timeout` bounds the connection alone.
  std::size_t low_speed_bytes = 0;
  std::chrono::seconds low_speed_time{0};
  std::chrono::milliseconds connect_timeout{0};
  // A body that grows past this is refused (HttpErrorKind::TooLarge).
  std::size_t max_body_bytes = std::numeric_limits<std::size_t>::max();
};

struct HttpResponseHead {
  long status = 0;
  std::string reason;     // from the status line, else canonical_reason_phrase(status)
  HttpHeaders headers;    // values as raw bytes
  std::string effective_url;
};

struct HttpResponse {
  long status = 0;
  std::string reason;
  HttpHeaders headers;
  std::vector<std::uint8_t> body;
  std::string effective_url;
};

enum class HttpErrorKind {
  Builder,   // "builder error": bad URL, scheme, method or header
  Request,   // "error sending request": connect, send, time-out before the response head
  Redirect,  // "error following redirect": too many, or to a scheme other than http/https
  Body,      // "request or response body error": body broken off, time-out, or a callback aborted
  Decode,    // "error decoding response body"
  TooLarge,  // "request or response body error": the body grew past max_body_bytes
};

struct HttpError {
  HttpErrorKind kind;
  std::string text;
};

// The error of that kind with its text.
[[nodiscard]] HttpError make_http_error(HttpErrorKind kind);

using HttpHeadHandler = std::function<bool(const HttpResponseHead&)>;
using HttpChunkHandler = std::function<bool(std::span<const std::uint8_t>)>;

// What every request of one client shares.
struct HttpClientSettings {
  // Total time for each whole exchange, redirects and body included; 0
  // means the request's own.
  std::chrono::milliseconds timeout{0};
  // A PEM file of the trust anchors to use instead of the system's; empty:
  // the system's. Only tests set it, for their own local servers.
  std::string ca_file;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;

  // Streams the response: on_head once with the final (non-redirect) head,
  // then on_chunk for every piece of the body as it arrives, in order. A
  // callback returning false aborts the transfer, which then ends with a
  // Body error.
  [[nodiscard]] virtual std::expected<HttpResponseHead, HttpError> stream(const HttpRequest& request,
                                                                          HttpHeadHandler on_head,
                                                                          HttpChunkHandler on_chunk) const = 0;

  // Fetches the whole response into memory.
  [[nodiscard]] std::expected<HttpResponse, HttpError> fetch(const HttpRequest& request) const;
};

using HttpClientResult = std::expected<std::unique_ptr<HttpClient>, HttpError>;

// The platform's client (libsoup, with the desktop's proxy settings and the
// engine's TLS backend). Building it checks the trust anchors it is given, so
// that a client that cannot work fails when it is built (a Builder error),
// not with its first request.
[[nodiscard]] HttpClientResult build_platform_http_client(HttpClientSettings settings);

// The standard reason phrase of a status code ("Not Found"), or
// "<unknown status code>".
[[nodiscard]] std::string_view canonical_reason_phrase(long status);

// First value of a response header, names compared ignoring ASCII case.
[[nodiscard]] const std::string* find_header(const HttpHeaders& headers, std::string_view name);

}  // namespace bv::shell
