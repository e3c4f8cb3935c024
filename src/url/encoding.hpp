#pragma once
// Byte-level helpers of the URL parser: percent-encode sets, percent-encoding
// and decoding, UTF-8 repair.
#include <cstdint>
#include <string>
#include <string_view>

namespace bv::url::detail {

// The percent-encode sets, each a superset of the one before it (except the
// fragment set, which only extends the C0 control set).
enum class EncodeSet : std::uint8_t {
  C0Control,
  Fragment,
  Query,
  SpecialQuery,
  Path,
  Userinfo,
  Component,
  FormUrlencoded,
};

[[nodiscard]] bool in_encode_set(unsigned char c, EncodeSet set);

// Appends `input` to `out`, percent-encoding every byte in `set`. Non-ASCII
// bytes are in every set, so this is the UTF-8 percent-encoding of the code
// points when `input` is valid UTF-8.
void percent_encode_append(std::string& out, std::string_view input, EncodeSet set);
[[nodiscard]] std::string percent_encode(std::string_view input, EncodeSet set);

// Appends one byte in its %XX form (upper-case hex digits).
void append_percent_byte(std::string& out, unsigned char c);

// Whether `input` is well-formed UTF-8.
[[nodiscard]] bool is_valid_utf8(std::string_view input);
// Replaces every ill-formed subsequence with U+FFFD (maximal subparts, as
// the UTF-8 decoder of the Encoding standard does).
[[nodiscard]] std::string repair_utf8(std::string_view input);

[[nodiscard]] inline bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
[[nodiscard]] inline bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
[[nodiscard]] inline bool is_ascii_alnum(char c) { return is_ascii_alpha(c) || is_ascii_digit(c); }
[[nodiscard]] inline bool is_ascii_hex(char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
[[nodiscard]] inline char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
[[nodiscard]] inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

}  // namespace bv::url::detail
