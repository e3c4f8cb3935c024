#pragma once
// The host parser: domains, IPv4 and IPv6 addresses, opaque hosts.
#include <expected>
#include <string>
#include <string_view>

#include "url/url.hpp"

namespace bv::url::detail {

struct ParsedHost {
  HostKind kind = HostKind::None;
  std::string serialized;  // IPv6 in brackets
};

// `input` is the host text as it appears in the URL (valid UTF-8).
[[nodiscard]] std::expected<ParsedHost, ParseError> parse_host(std::string_view input, bool is_opaque);

// Whether the last label of a domain is a number, so it must be read as IPv4.
[[nodiscard]] bool ends_in_a_number(std::string_view input);

}  // namespace bv::url::detail
