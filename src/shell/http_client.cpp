/*
 * Builds whole-response fetching on top of the abstract stream call, collecting the body into a
 * vector sized from Content-Length where it can be. Also gives each error kind its fixed text,
 * looks up headers ignoring ASCII case, and names the standard reason phrase of a status code.
 */
#include "shell/http_client.hpp"

#include <algorithm>
#include <charconv>

#include "base/ascii.hpp"

namespace bv::shell {

HttpError make_http_error(HttpErrorKind kind) {
  switch (kind) {
    case HttpErrorKind::Builder: return {kind, "builder error"};
    case HttpErrorKind::Request: return {kind, "error sending request"};
    case HttpErrorKind::Redirect: return {kind, "error following redirect"};
    case HttpErrorKind::Body: return {kind, "request or response body error"};
    case HttpErrorKind::Decode: return {kind, "error decoding response body"};
    // TooLarge shares Body's text, so callers tell the two apart only by kind.
    case HttpErrorKind::TooLarge: return {kind, "request or response body error"};
  }
  // Reached only for a value outside the enumerators, such as a cast integer; it is reported as a
  // Request error.
  return {HttpErrorKind::Request, "error sending request"};
}

std::expected<HttpResponse, HttpError> HttpClient::fetch(const HttpRequest& request) const {
  std::vector<std::uint8_t> body;
  // This head callback only sizes the buffer and always returns true, so it never aborts the
  // transfer.
  auto on_head = [&body, &request](const HttpResponseHead& head) {
    // Size the buffer once when the length is announced, within the cap.
    constexpr std::size_t kMaxReserve = std::size_t{128} << 20;
    if (const std::string* length = find_header(head.headers, "Content-Length")) {
      std::size_t n = 0;
      const auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), n);
      // Only a whole unsigned decimal counts: "12abc" leaves end short, and a leading space, a
      // sign or an overflow makes from_chars fail; then nothing is reserved and the vector grows
      // as chunks arrive.
      if (ec == std::errc() && end == length->data() + length->size()) {
        // Example: Content-Length 300000000 with the default max_body_bytes reserves
        // min(300000000, SIZE_MAX, 134217728) = 134217728 bytes; Content-Length 100 reserves 100.
        body.reserve(std::min({n, request.max_body_bytes, kMaxReserve}));
      }
    }
    return true;
  };
  auto on_chunk = [&body](std::span<const std::uint8_t> chunk) {
    // Chunks are appended in arrival order, so the vector holds the body exactly as streamed.
    body.insert(body.end(), chunk.begin(), chunk.end());
    return true;
  };
  auto head = stream(request, on_head, on_chunk);
  // On failure the bytes collected so far are dropped and stream's error is returned unchanged.
  if (!head) return std::unexpected(std::move(head.error()));
  // Status, reason, headers and URL come from the head that stream returns, which the interface
  // says is the final non-redirect one.
  return HttpResponse{head->status, std::move(head->reason), std::move(head->headers), std::move(body),
                      std::move(head->effective_url)};
}

// A linear scan returns the first matching pair, so repeats of a header are never seen; the
// pointer stays valid only while the vector is unchanged.
const std::string* find_header(const HttpHeaders& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (base::equals_ignoring_ascii_case(n, name)) return &v;
  }
  return nullptr;
}

// Codes not listed, such as 306, 0 or negative values, fall to the default.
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

}  // namespace bv::shell
