#pragma once
// Byte-level helpers of the URL parser: percent-encode sets, percent-encoding
// and decoding, UTF-8 repair.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/ascii.hpp"
#include "base/utf8.hpp"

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

// One bit per set; a byte is in a set when the set's bit is on.
constexpr std::array<std::uint8_t, 256> make_encode_table() {
  std::array<std::uint8_t, 256> t{};
  // The fragment set stands alone; the others extend the query set:
  // query ⊂ path ⊂ userinfo ⊂ component ⊂ form, and special-query is the
  // query set plus the apostrophe.
  auto add = [&t](std::string_view chars, EncodeSet from) {
    const int first = static_cast<int>(from);
    // The apostrophe of the special-query set is not in the sets after it.
    const int last = (from == EncodeSet::Fragment || from == EncodeSet::SpecialQuery) ? first : 7;
    for (char ch : chars) {
      for (int s = first; s <= last; ++s) t[static_cast<unsigned char>(ch)] |= static_cast<std::uint8_t>(1u << s);
    }
  };
  // C0 controls and everything above U+007E are in every set.
  for (int c = 0; c < 256; ++c) {
    if (c < 0x20 || c > 0x7E) t[static_cast<std::size_t>(c)] = 0xFF;
  }
  add(" \"<>`", EncodeSet::Fragment);
  add(" \"#<>", EncodeSet::Query);
  add("'", EncodeSet::SpecialQuery);
  add("?^`{}", EncodeSet::Path);
  add("/:;=@[\\]|", EncodeSet::Userinfo);
  add("$%&+,", EncodeSet::Component);
  add("!'()~", EncodeSet::FormUrlencoded);
  return t;
}
inline constexpr std::array<std::uint8_t, 256> kEncodeTable = make_encode_table();

[[nodiscard]] inline bool in_encode_set(unsigned char c, EncodeSet set) {
  return (kEncodeTable[c] >> static_cast<int>(set)) & 1u;
}

// Appends `input` to `out`, percent-encoding every byte in `set`. Non-ASCII
// bytes are in every set, so this is the UTF-8 percent-encoding of the code
// points when `input` is valid UTF-8.
void percent_encode_append(std::string& out, std::string_view input, EncodeSet set);
[[nodiscard]] std::string percent_encode(std::string_view input, EncodeSet set);

// Appends one byte in its %XX form (upper-case hex digits).
void append_percent_byte(std::string& out, unsigned char c);

using base::is_valid_utf8;
using base::repair_utf8;

[[nodiscard]] constexpr bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
[[nodiscard]] constexpr bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
[[nodiscard]] constexpr bool is_ascii_alnum(char c) { return is_ascii_alpha(c) || is_ascii_digit(c); }
[[nodiscard]] constexpr bool is_ascii_hex(char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
using base::ascii_lower;
[[nodiscard]] constexpr int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

}  // namespace bv::url::detail
