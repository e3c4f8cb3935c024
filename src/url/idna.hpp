#pragma once
// Domain to ASCII (UTS #46 ToASCII with the URL standard's options) and
// Punycode.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bv::url::detail {

// Converts a domain (valid UTF-8) to its ASCII form: CheckHyphens=false,
// CheckBidi=true, CheckJoiners=true, UseSTD3ASCIIRules=false,
// Transitional_Processing=false, VerifyDnsLength=false. An ASCII domain is
// only lower-cased. nullopt on failure; the result may be empty.
[[nodiscard]] std::optional<std::string> domain_to_ascii(std::string_view domain);

// Punycode (RFC 3492) of a label's code points, without the "xn--" prefix.
[[nodiscard]] std::optional<std::string> punycode_encode(const std::vector<char32_t>& input);
[[nodiscard]] std::optional<std::vector<char32_t>> punycode_decode(std::string_view input);

}  // namespace bv::url::detail
