/*
 * Checks and repairs UTF-8 with one shared decoder step, utf8_sequence, which both public
 * functions call at each non-ASCII position. is_valid_utf8 stops at the first ill-formed sequence.
 * repair_utf8 writes one U+FFFD for it and skips its maximal subpart.
 */
#include "base/utf8.hpp"

#include <cstddef>

namespace bv::base {
namespace {

// Length of the well-formed UTF-8 sequence at input[i], or 0 when the bytes
// there are ill-formed; `bad_len` receives the length of the maximal subpart.
std::size_t utf8_sequence(std::string_view input, std::size_t i, std::size_t& bad_len) {
  const auto b0 = static_cast<unsigned char>(input[i]);
  bad_len = 1;
  if (b0 < 0x80) return 1;
  std::size_t need = 0;
  // The first continuation byte's range is narrowed to exclude overlong forms (E0, F0), surrogates
  // (ED) and values above U+10FFFF (F4). Later continuation bytes use 80..BF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    // A sequence cut off by the end fails with bad_len counting the valid bytes so far, so a final
    // "E2 82" becomes one U+FFFD.
    if (i + k >= input.size()) return 0;
    const auto b = static_cast<unsigned char>(input[i + k]);
    if (b < lo || b > hi) return 0;
    lo = 0x80;
    hi = 0xBF;
    bad_len = k + 1;
  }
  return need + 1;
}

}  // namespace

bool is_valid_utf8(std::string_view input) {
  std::size_t i = 0;
  const std::size_t n = input.size();
  while (i < n) {
    if (static_cast<unsigned char>(input[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t bad = 0;
    const std::size_t len = utf8_sequence(input, i, bad);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string repair_utf8(std::string_view input) {
  std::string out;
  out.reserve(input.size() + 8);
  std::size_t i = 0;
  while (i < input.size()) {
    std::size_t bad = 0;
    const std::size_t len = utf8_sequence(input, i, bad);
    if (len == 0) {
      out.append("\xEF\xBF\xBD");
      i += bad;
    } else {
      out.append(input.substr(i, len));
      i += len;
    }
  }
  return out;
}

}  // namespace bv::base
