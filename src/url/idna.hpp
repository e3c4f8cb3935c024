#pragma once
// Domain to ASCII (UTS #46 ToASCII with the URL standard's options) and
// Punycode.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bv::url::detail {

// UTS #46 ToASCII of a domain (valid UTF-8) with CheckHyphens=false,
// CheckBidi=true, CheckJoiners=true, UseSTD3ASCIIRules=false,
// Transitional_Processing=false, VerifyDnsLength=false: every label is
// mapped, normalised and validated, and every A-label is decoded and
// validated as a U-label would be. nullopt on any error; the result may be
// empty.
[[nodiscard]] std::optional<std::string> uts46_to_ascii(std::string_view domain);

// The URL standard's domain to ASCII (not strict): an ASCII domain is only
// lower-cased, any other goes through uts46_to_ascii.
[[nodiscard]] std::optional<std::string> domain_to_ascii(std::string_view domain);

// The Unicode version of the tables above.
[[nodiscard]] std::string_view idna_unicode_version();

// Punycode (RFC 3492) of a label's code points, without the "xn--" prefix.
[[nodiscard]] std::optional<std::string> punycode_encode(const std::vector<char32_t>& input);
[[nodiscard]] std::optional<std::vector<char32_t>> punycode_decode(std::string_view input);

}  // namespace bv::url::detail
