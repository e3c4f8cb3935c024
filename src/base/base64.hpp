#pragma once
// Strict Base64 with the standard alphabet and canonical "=" padding.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace bv::base {

enum class Base64ErrorKind {
  InvalidSymbol,      // a character outside the alphabet, or a misplaced "="
  InvalidLength,      // the final group holds a single symbol
  InvalidPadding,     // the final group is shorter than four characters
  InvalidLastSymbol,  // the last symbol has non-zero bits that carry no data
};

struct Base64Error {
  Base64ErrorKind kind;
  std::uint8_t byte = 0;    // InvalidSymbol, InvalidLastSymbol
  std::size_t offset = 0;   // InvalidSymbol, InvalidLastSymbol
  std::size_t length = 0;   // InvalidLength: length of the whole text

  // "Invalid symbol 45, offset 3.", "Invalid input length: 5", "Invalid padding",
  // "Invalid last symbol 66, offset 1."
  [[nodiscard]] std::string message() const;
  friend bool operator==(const Base64Error&, const Base64Error&) = default;
};

// Decodes the text. Rules, and the error reported when several are broken, in
// this order: every character is in the alphabet, "=" only in the third or
// fourth place of the final group of four and followed only by "="; the final
// group has more than one symbol; the final group is four characters long; the
// unused low bits of the last symbol are zero. An empty text decodes to nothing.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, Base64Error> decode_base64(std::string_view text);

// The same decoding in the text's own storage, so a large payload needs no
// second buffer: on success `text` holds the decoded bytes; on failure its
// content is unspecified and the error is the one decode_base64 gives.
[[nodiscard]] std::expected<void, Base64Error> decode_base64_in_place(std::string& text);

// Standard alphabet with "=" padding.
[[nodiscard]] std::string encode_base64(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::string encode_base64(std::string_view bytes);

}  // namespace bv::base
