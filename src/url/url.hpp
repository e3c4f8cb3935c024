#pragma once
// URL parsing and serialisation following the WHATWG URL standard.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bv::url {

// Failures of the basic URL parser; message() gives the user-visible text.
enum class ParseError {
  EmptyHost,                        // "empty host"
  IdnaError,                        // "invalid international domain name"
  InvalidPort,                      // "invalid port number"
  InvalidIpv4Address,               // "invalid IPv4 address"
  InvalidIpv6Address,               // "invalid IPv6 address"
  InvalidDomainCharacter,           // "invalid domain character"
  RelativeUrlWithoutBase,           // "relative URL without a base"
  RelativeUrlWithCannotBeABaseBase, // "relative URL with a cannot-be-a-base base"
  SetHostOnCannotBeABaseUrl,        // "a cannot-be-a-base URL doesn’t have a host to set"
  Overflow,                         // "URLs more than 4 GB are not supported"
};
[[nodiscard]] std::string_view message(ParseError e);

enum class HostKind { None, Domain, Ipv4, Ipv6, Opaque, Empty };

class Url {
 public:
  // Scheme without the ':' (always lower case after parsing).
  [[nodiscard]] std::string_view scheme() const;
  [[nodiscard]] std::string_view username() const;
  [[nodiscard]] std::string_view password() const;
  [[nodiscard]] HostKind host_kind() const;
  // Serialised host (IPv6 in brackets); nullopt for a null host, "" for an empty host.
  [[nodiscard]] std::optional<std::string> host() const;
  [[nodiscard]] std::optional<std::uint16_t> port() const;
  [[nodiscard]] bool has_opaque_path() const;
  // Serialised path ("pathname" in the URL API).
  [[nodiscard]] std::string pathname() const;
  // Query and fragment without their leading '?' / '#'; nullopt when null.
  [[nodiscard]] std::optional<std::string_view> query() const;
  [[nodiscard]] std::optional<std::string_view> fragment() const;
  [[nodiscard]] bool is_special() const;

  // The URL serializer ("href").
  [[nodiscard]] std::string href() const;
  // ASCII serialisation of the URL's origin ("null" for an opaque origin).
  [[nodiscard]] std::string origin() const;

  // The URL API's setters.
  void set_pathname(std::string_view value);
  void set_search(std::string_view value);  // "" removes the query; a leading '?' is dropped
  void set_hash(std::string_view value);
  // Sets the query directly: nullopt removes it, "" gives an empty query ("?").
  // The value is percent-encoded with the query encode set of the scheme.
  void set_query(std::optional<std::string_view> value);
  [[nodiscard]] std::expected<void, ParseError> set_host(std::string_view value);

  friend bool operator==(const Url&, const Url&) = default;

 private:
  friend class Parser;
  [[nodiscard]] std::size_t path_end() const;
  [[nodiscard]] std::string_view path_view() const;

  // The serialisation, and where each component lies in it: the getters are
  // views into one buffer and href() is a copy of it.
  std::string href_ = ":";
  std::size_t scheme_end_ = 0;  // the ':' after the scheme
  std::size_t username_begin_ = 1;
  std::size_t username_end_ = 1;
  std::size_t password_begin_ = 1;
  std::size_t password_end_ = 1;
  std::size_t host_begin_ = 1;
  std::size_t host_end_ = 1;
  std::size_t path_begin_ = 1;
  std::size_t query_begin_ = std::string::npos;     // after the '?'
  std::size_t fragment_begin_ = std::string::npos;  // after the '#'
  HostKind host_kind_ = HostKind::None;
  std::optional<std::uint16_t> port_;
  bool opaque_path_ = false;
};

// Parses `input` against an optional base URL.
[[nodiscard]] std::expected<Url, ParseError> parse(std::string_view input, const Url* base = nullptr);

// The application/x-www-form-urlencoded parser: name/value pairs, '+' as
// space, percent-decoded, invalid UTF-8 replaced by U+FFFD.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> parse_urlencoded(std::string_view input);

// Percent-decoding of bytes (no '+' handling).
[[nodiscard]] std::string percent_decode(std::string_view input);

}  // namespace bv::url
