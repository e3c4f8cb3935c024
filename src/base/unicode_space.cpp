#include "base/unicode_space.hpp"

#include <cstddef>
#include <cstdint>

namespace bv::base {
namespace {

bool is_white_space_code_point(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::uint8_t byte_at(std::string_view s, std::size_t i) { return static_cast<std::uint8_t>(s[i]); }

// Length of the white-space character that starts the text, or 0.
// Every White_Space character has a one- to three-byte encoding.
std::size_t leading_space_length(std::string_view s) {
  if (s.empty()) return 0;
  const std::uint8_t b0 = byte_at(s, 0);
  if (b0 < 0x80) return is_white_space_code_point(b0) ? 1 : 0;
  if (b0 == 0xC2 && s.size() >= 2) {
    const std::uint8_t b1 = byte_at(s, 1);
    return (b1 == 0x85 || b1 == 0xA0) ? 2 : 0;
  }
  if ((b0 == 0xE1 || b0 == 0xE2 || b0 == 0xE3) && s.size() >= 3) {
    const std::uint8_t b1 = byte_at(s, 1), b2 = byte_at(s, 2);
    if ((b1 & 0xC0) != 0x80 || (b2 & 0xC0) != 0x80) return 0;
    const char32_t c = (char32_t(b0 & 0x0F) << 12) | (char32_t(b1 & 0x3F) << 6) | char32_t(b2 & 0x3F);
    return is_white_space_code_point(c) ? 3 : 0;
  }
  return 0;
}

// Length of the white-space character that ends the text, or 0.
std::size_t trailing_space_length(std::string_view s) {
  if (s.empty()) return 0;
  const std::uint8_t last = byte_at(s, s.size() - 1);
  if (last < 0x80) return is_white_space_code_point(last) ? 1 : 0;
  // A continuation byte: look for the lead byte of a two- or three-byte form.
  if (s.size() >= 2 && byte_at(s, s.size() - 2) == 0xC2) {
    return leading_space_length(s.substr(s.size() - 2)) == 2 ? 2 : 0;
  }
  if (s.size() >= 3) {
    return leading_space_length(s.substr(s.size() - 3)) == 3 ? 3 : 0;
  }
  return 0;
}

}  // namespace

std::string_view trim_unicode_whitespace(std::string_view utf8) {
  while (const std::size_t n = leading_space_length(utf8)) utf8.remove_prefix(n);
  while (const std::size_t n = trailing_space_length(utf8)) utf8.remove_suffix(n);
  return utf8;
}

}  // namespace bv::base
