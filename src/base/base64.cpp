#include "base/base64.hpp"

#include <algorithm>
#include <array>
#include <cassert>

namespace bv::base {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xFF;

constexpr std::array<std::uint8_t, 256> make_decode_table() {
  std::array<std::uint8_t, 256> table{};
  for (auto& v : table) v = kInvalid;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    table[static_cast<std::uint8_t>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return table;
}
constexpr std::array<std::uint8_t, 256> kDecode = make_decode_table();

// kShifted[i][c]: the six bits of symbol c in the place of the i-th symbol of a group.
constexpr std::uint32_t kShiftedInvalid = 0x01000000;
constexpr std::array<std::array<std::uint32_t, 256>, 4> make_shifted_tables() {
  std::array<std::array<std::uint32_t, 256>, 4> tables{};
  for (std::size_t i = 0; i < 4; ++i) {
    for (std::size_t c = 0; c < 256; ++c) {
      tables[i][c] = kDecode[c] == kInvalid ? kShiftedInvalid : std::uint32_t(kDecode[c]) << (18 - 6 * i);
    }
  }
  return tables;
}
constexpr std::array<std::array<std::uint32_t, 256>, 4> kShifted = make_shifted_tables();

std::uint8_t at(std::string_view s, std::size_t i) { return static_cast<std::uint8_t>(s[i]); }

// Finds the first broken rule of an invalid text. Only reached after the fast
// decoder gave up, so it favours clarity over speed.
Base64Error classify_error(std::string_view text) {
  const std::size_t n = text.size();
  const std::size_t final_group = n == 0 ? 0 : ((n - 1) / 4) * 4;

  // Rule 1: alphabet and the place of "=".
  std::size_t symbols_end = n;  // index of the first "=" when the rest is valid padding
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t c = at(text, i);
    if (kDecode[c] != kInvalid) continue;
    if (c != '=') return {Base64ErrorKind::InvalidSymbol, c, i, 0};
    if (i < final_group || i - final_group < 2) return {Base64ErrorKind::InvalidSymbol, c, i, 0};
    for (std::size_t k = i + 1; k < n; ++k) {
      if (at(text, k) != '=') return {Base64ErrorKind::InvalidSymbol, c, i, 0};
    }
    symbols_end = i;
    break;
  }
  // Rule 2: a single symbol in the final group.
  const std::size_t final_symbols = symbols_end - final_group;
  if (final_symbols == 1) return {Base64ErrorKind::InvalidLength, 0, 0, n};
  // Rule 3: the final group must be complete.
  if (n % 4 != 0) return {Base64ErrorKind::InvalidPadding, 0, 0, 0};
  // Rule 4: unused bits of the last symbol.
  const std::size_t last = symbols_end - 1;
  const std::uint8_t mask = final_symbols == 2 ? 0x0F : final_symbols == 3 ? 0x03 : 0x00;
  if (mask != 0 && (kDecode[at(text, last)] & mask) != 0) {
    return {Base64ErrorKind::InvalidLastSymbol, at(text, last), last, 0};
  }
  assert(false && "classify_error called for valid Base64");
  return {Base64ErrorKind::InvalidPadding, 0, 0, 0};
}

}  // namespace

std::string Base64Error::message() const {
  switch (kind) {
    case Base64ErrorKind::InvalidSymbol:
      return "Invalid symbol " + std::to_string(byte) + ", offset " + std::to_string(offset) + ".";
    case Base64ErrorKind::InvalidLength:
      return "Invalid input length: " + std::to_string(length);
    case Base64ErrorKind::InvalidPadding:
      return "Invalid padding";
    case Base64ErrorKind::InvalidLastSymbol:
      return "Invalid last symbol " + std::to_string(byte) + ", offset " + std::to_string(offset) + ".";
  }
  return "Invalid padding";
}

namespace {

// Decodes a text whose length is a non-zero multiple of four into `dst`,
// which may be the text's own storage: each group's bytes are written only
// after its characters were read, and never ahead of them. Gives the number of
// bytes, or on failure the number of bytes written before the broken group.
std::expected<std::size_t, std::size_t> decode_groups(const std::uint8_t* src, std::size_t n, std::uint8_t* dst) {
  // Padding allowed only as "xx==" or "xxx=" at the very end.
  std::size_t padding = 0;
  if (src[n - 1] == '=') padding = src[n - 2] == '=' ? 2 : 1;
  const std::size_t out_size = n / 4 * 3 - padding;
  const std::size_t full_groups = n / 4 - 1;  // every group but the final one

  // Four symbols to three bytes through pre-shifted tables; an invalid symbol
  // sets a bit above the 24 data bits.
  for (std::size_t g = 0; g < full_groups; ++g, src += 4, dst += 3) {
    const std::uint32_t v = kShifted[0][src[0]] | kShifted[1][src[1]] | kShifted[2][src[2]] | kShifted[3][src[3]];
    if (v & kShiftedInvalid) return std::unexpected(g * 3);
    dst[0] = static_cast<std::uint8_t>(v >> 16);
    dst[1] = static_cast<std::uint8_t>(v >> 8);
    dst[2] = static_cast<std::uint8_t>(v);
  }

  // The final group.
  const std::size_t written = full_groups * 3;
  const std::uint32_t a = kDecode[src[0]], b = kDecode[src[1]];
  const std::uint32_t c = padding == 2 ? 0 : kDecode[src[2]];
  const std::uint32_t d = padding >= 1 ? 0 : kDecode[src[3]];
  if (((a | b | c | d) & 0xC0) != 0) return std::unexpected(written);
  if ((padding == 2 && (b & 0x0F) != 0) || (padding == 1 && (c & 0x03) != 0)) return std::unexpected(written);
  const std::uint32_t v = (a << 18) | (b << 12) | (c << 6) | d;
  dst[0] = static_cast<std::uint8_t>(v >> 16);
  if (padding < 2) dst[1] = static_cast<std::uint8_t>(v >> 8);
  if (padding < 1) dst[2] = static_cast<std::uint8_t>(v);
  return out_size;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, Base64Error> decode_base64(std::string_view text) {
  const std::size_t n = text.size();
  if (n == 0) return std::vector<std::uint8_t>{};
  if (n % 4 != 0) return std::unexpected(classify_error(text));
  std::size_t padding = 0;
  if (text[n - 1] == '=') padding = text[n - 2] == '=' ? 2 : 1;
  std::vector<std::uint8_t> out(n / 4 * 3 - padding);
  if (!decode_groups(reinterpret_cast<const std::uint8_t*>(text.data()), n, out.data())) {
    return std::unexpected(classify_error(text));
  }
  return out;
}

std::expected<void, Base64Error> decode_base64_in_place(std::string& text) {
  const std::size_t n = text.size();
  if (n == 0) return {};
  if (n % 4 != 0) return std::unexpected(classify_error(text));
  auto* data = reinterpret_cast<std::uint8_t*>(text.data());
  auto decoded = decode_groups(data, n, data);
  if (!decoded) {
    // Bytes were written over the characters of the groups before the broken
    // one, which were all in the alphabet: put symbols back there, and the
    // error is the one the original text gives.
    std::fill_n(text.begin(), decoded.error(), 'A');
    return std::unexpected(classify_error(text));
  }
  text.resize(*decoded);
  return {};
}

std::string encode_base64(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.resize((bytes.size() + 2) / 3 * 4);
  char* dst = out.data();
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3, dst += 4) {
    const std::uint32_t v = (std::uint32_t(bytes[i]) << 16) | (std::uint32_t(bytes[i + 1]) << 8) | bytes[i + 2];
    dst[0] = kAlphabet[(v >> 18) & 0x3F];
    dst[1] = kAlphabet[(v >> 12) & 0x3F];
    dst[2] = kAlphabet[(v >> 6) & 0x3F];
    dst[3] = kAlphabet[v & 0x3F];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t v = std::uint32_t(bytes[i]) << 16;
    if (rest == 2) v |= std::uint32_t(bytes[i + 1]) << 8;
    dst[0] = kAlphabet[(v >> 18) & 0x3F];
    dst[1] = kAlphabet[(v >> 12) & 0x3F];
    dst[2] = rest == 2 ? kAlphabet[(v >> 6) & 0x3F] : '=';
    dst[3] = '=';
  }
  return out;
}

std::string encode_base64(std::string_view bytes) {
  return encode_base64(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace bv::base
