/*
 * Holds a URL as one serialised string with offsets into it, so each getter is a slice and href()
 * is a copy. Setters take a different route: Parser::parts_of splits the URL into components,
 * Parser::run edits them from a given start state, and Parser::assign writes the string again.
 * parse() wraps Parser::parse. percent_decode and parse_urlencoded are separate byte-level helpers
 * for form data.
 */
#include "url/url.hpp"

#include "url/encoding.hpp"
#include "url/parser.hpp"

namespace bv::url {

// Each ParseError has a case here; the return after the switch covers values outside the enum.
std::string_view message(ParseError e) {
  switch (e) {
    case ParseError::EmptyHost: return "empty host";
    case ParseError::IdnaError: return "invalid international domain name";
    case ParseError::InvalidPort: return "invalid port number";
    case ParseError::InvalidIpv4Address: return "invalid IPv4 address";
    case ParseError::InvalidIpv6Address: return "invalid IPv6 address";
    case ParseError::InvalidDomainCharacter: return "invalid domain character";
    case ParseError::RelativeUrlWithoutBase: return "relative URL without a base";
    case ParseError::RelativeUrlWithCannotBeABaseBase: return "relative URL with a cannot-be-a-base base";
    case ParseError::SetHostOnCannotBeABaseUrl: return "a cannot-be-a-base URL doesn\u2019t have a host to set";
    case ParseError::Overflow: return "URLs more than 4 GB are not supported";
  }
  return "invalid URL";
}

std::string_view Url::scheme() const { return std::string_view(href_).substr(0, scheme_end_); }
std::string_view Url::username() const {
  return std::string_view(href_).substr(username_begin_, username_end_ - username_begin_);
}
std::string_view Url::password() const {
  return std::string_view(href_).substr(password_begin_, password_end_ - password_begin_);
}
HostKind Url::host_kind() const { return host_kind_; }

// An Empty host has equal begin and end offsets, so it yields "" rather than nullopt.
std::optional<std::string> Url::host() const {
  if (host_kind_ == HostKind::None) return std::nullopt;
  return href_.substr(host_begin_, host_end_ - host_begin_);
}

std::optional<std::uint16_t> Url::port() const { return port_; }
bool Url::has_opaque_path() const { return opaque_path_; }
bool Url::is_special() const { return detail::is_special_scheme(scheme()); }

// query_begin_ and fragment_begin_ point just past their '?' or '#', so subtracting one lands on
// that delimiter. For "a:b?c", query_begin_ is 4 and the path ends at 3.
std::size_t Url::path_end() const {
  if (query_begin_ != std::string::npos) return query_begin_ - 1;
  if (fragment_begin_ != std::string::npos) return fragment_begin_ - 1;
  return href_.size();
}

std::string_view Url::path_view() const { return std::string_view(href_).substr(path_begin_, path_end() - path_begin_); }

std::string Url::pathname() const { return std::string(path_view()); }

std::optional<std::string_view> Url::query() const {
  if (query_begin_ == std::string::npos) return std::nullopt;
  // A fragment ends the query at its '#', one before fragment_begin_; otherwise the query runs to
  // the end of the string.
  const std::size_t end = fragment_begin_ != std::string::npos ? fragment_begin_ - 1 : href_.size();
  return std::string_view(href_).substr(query_begin_, end - query_begin_);
}

std::optional<std::string_view> Url::fragment() const {
  if (fragment_begin_ == std::string::npos) return std::nullopt;
  return std::string_view(href_).substr(fragment_begin_);
}

std::string Url::href() const { return href_; }

std::string Url::origin() const {
  const std::string_view scheme = this->scheme();
  if (scheme == "blob") {
    auto inner = parse(path_view());
    if (inner && (inner->scheme() == "http" || inner->scheme() == "https")) return inner->origin();
    return "null";
  }
  if (scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp") {
    // The serialisation up to the port, without the credentials.
    std::string out(scheme);
    out.append("://").append(std::string_view(href_).substr(host_begin_, host_end_ - host_begin_));
    if (port_) detail::append_port(out, *port_);
    return out;
  }
  return "null";
}

// The setters work on the components and serialise again.

void Url::set_pathname(std::string_view value) {
  // A URL with an opaque path is left unchanged.
  if (opaque_path_) return;
  detail::Parts parts = Parser::parts_of(*this);
  // The path is cleared first, so the PathStart state builds the new segments from nothing instead
  // of appending to the old ones.
  parts.path.clear();
  (void)Parser::run(value, nullptr, parts, Parser::State::PathStart);
  Parser::assign(*this, parts);
}

void Url::set_search(std::string_view value) {
  detail::Parts parts = Parser::parts_of(*this);
  if (value.empty()) {
    parts.query.reset();
  } else {
    if (value.front() == '?') value.remove_prefix(1);
    // The query is made present and empty first, so the Query state appends into it.
    parts.query.emplace();
    (void)Parser::run(value, nullptr, parts, Parser::State::Query);
  }
  Parser::assign(*this, parts);
}

void Url::set_hash(std::string_view value) {
  detail::Parts parts = Parser::parts_of(*this);
  if (value.empty()) {
    parts.fragment.reset();
  } else {
    if (value.front() == '#') value.remove_prefix(1);
    parts.fragment.emplace();
    (void)Parser::run(value, nullptr, parts, Parser::State::Fragment);
  }
  Parser::assign(*this, parts);
}

void Url::set_query(std::optional<std::string_view> value) {
  detail::Parts parts = Parser::parts_of(*this);
  if (!value) {
    parts.query.reset();
  } else if (detail::is_valid_utf8(*value)) {
    Parser::set_query_encoded(parts, *value);
  } else {
    Parser::set_query_encoded(parts, detail::repair_utf8(*value));
  }
  Parser::assign(*this, parts);
}

std::expected<void, ParseError> Url::set_host(std::string_view value) {
  // Fails without touching the URL at all.
  if (opaque_path_) return std::unexpected(ParseError::SetHostOnCannotBeABaseUrl);
  detail::Parts parts = Parser::parts_of(*this);
  auto result = Parser::run(value, nullptr, parts, Parser::State::Host);
  // The URL is reassigned even when run fails, because run may have left partial changes in the
  // parts; the error is still returned to the caller.
  Parser::assign(*this, parts);
  return result;
}

std::expected<Url, ParseError> parse(std::string_view input, const Url* base) {
  Url url;
  auto result = Parser::parse(input, base, url);
  if (!result) return std::unexpected(result.error());
  return url;
}

std::string percent_decode(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    // Only a '%' followed by two hex digits is decoded: "%41" gives "A", while "%4" at the end or
    // "%zz" is copied as it is.
    if (input[i] == '%' && i + 2 < input.size() && detail::is_ascii_hex(input[i + 1]) &&
        detail::is_ascii_hex(input[i + 2])) {
      out.push_back(static_cast<char>(detail::hex_value(input[i + 1]) * 16 + detail::hex_value(input[i + 2])));
      i += 2;
    } else {
      out.push_back(input[i]);
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> parse_urlencoded(std::string_view input) {
  std::vector<std::pair<std::string, std::string>> out;
  auto decode = [](std::string_view s) {
    std::string replaced(s);
    for (char& c : replaced) {
      // '+' becomes a space before percent-decoding, so "a+b%2B" gives "a b+", with the encoded
      // plus kept as a literal.
      if (c == '+') c = ' ';
    }
    std::string bytes = percent_decode(replaced);
    if (!detail::is_valid_utf8(bytes)) return detail::repair_utf8(bytes);
    return bytes;
  };
  std::size_t start = 0;
  // Using '<=' lets a trailing '&' produce one last empty sequence, which is then skipped; the
  // loop ends through the break once no '&' remains.
  while (start <= input.size()) {
    const std::size_t amp = input.find('&', start);
    const std::string_view sequence =
        input.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    // Empty sequences, such as those from "&&", add no pair.
    if (!sequence.empty()) {
      const std::size_t eq = sequence.find('=');
      const std::string_view name = sequence.substr(0, eq);
      // A sequence without '=' becomes a name with an empty value: "flag" gives ("flag", "").
      const std::string_view value = eq == std::string_view::npos ? std::string_view{} : sequence.substr(eq + 1);
      out.emplace_back(decode(name), decode(value));
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return out;
}

}  // namespace bv::url
