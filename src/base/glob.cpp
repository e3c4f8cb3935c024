/*
 * Compiles a glob pattern once into a list of tokens, then matches whole labels against that list.
 * The pattern and each label both pass through decode_utf8 first, so tokens and label characters
 * are compared as code points. compile turns stars, question marks and bracket sets into tokens,
 * and matches walks the label with a single backtrack point. A compiled GlobPattern keeps its
 * source text only for text() and for error messages.
 */
#include "base/glob.hpp"

#include <cstdint>

namespace bv::base {
namespace {

// Splits UTF-8 text into code points. A byte that starts no valid sequence
// stands for itself, mapped above the Unicode range so it only equals itself.
std::vector<char32_t> decode_utf8(std::string_view s) {
  std::vector<char32_t> out;
  // One byte never yields more than one code point, so the byte count bounds the output size.
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<std::uint8_t>(s[i]);
    std::size_t length = 0;
    char32_t c = 0;
    if (b0 < 0x80) {
      out.push_back(b0);
      ++i;
      continue;
    }
    // Lead bytes 0xC0 and 0xC1 are left out because they can only start overlong two-byte forms.
    // Bytes 0xF5 and above fall through with length 0 and count as invalid.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      length = 2;
      c = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      length = 3;
      c = b0 & 0x0F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      length = 4;
      c = b0 & 0x07;
    }
    // The bytes left are checked before any continuation byte is read, so a sequence cut off at
    // the end of the text becomes one invalid lead byte and nothing past the end is read.
    bool ok = length != 0 && s.size() - i >= length;
    for (std::size_t k = 1; ok && k < length; ++k) {
      const auto b = static_cast<std::uint8_t>(s[i + k]);
      if ((b & 0xC0) != 0x80) ok = false;
      c = (c << 6) | (b & 0x3F);
    }
    // A three-byte form below 0x800 or a four-byte form below 0x10000 could have been written
    // shorter, so it is rejected like any other invalid sequence.
    const bool overlong = (length == 3 && c < 0x800) || (length == 4 && c < 0x10000);
    if (ok && !overlong && c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF)) {
      out.push_back(c);
      i += length;
    } else {
      // Only the lead byte is used up here. Its continuation bytes are then decoded on their own,
      // and each becomes its own value above the Unicode range.
      out.push_back(0x110000 + b0);
      ++i;
    }
  }
  return out;
}

}  // namespace

std::expected<GlobPattern, std::string> GlobPattern::compile(std::string_view pattern) {
  GlobPattern result;
  result.text_ = std::string(pattern);
  const std::vector<char32_t> cps = decode_utf8(pattern);
  std::size_t i = 0;
  while (i < cps.size()) {
    const char32_t c = cps[i];
    if (c == '*') {
      // Consecutive stars mean the same as one.
      if (result.tokens_.empty() || result.tokens_.back().kind != Token::Kind::AnyRun) {
        result.tokens_.push_back({Token::Kind::AnyRun});
      }
      ++i;
    } else if (c == '?') {
      result.tokens_.push_back({Token::Kind::AnyChar});
      ++i;
    } else if (c == '[') {
      // For "[!]a]" the "!" sets negated, the "]" in the first position is taken as a member, and
      // the set becomes {']', 'a'}, closed by the last "]".
      Token set{Token::Kind::Set};
      std::size_t k = i + 1;
      if (k < cps.size() && (cps[k] == '!' || cps[k] == '^')) {
        set.negated = true;
        ++k;
      }
      const std::size_t first = k;
      bool closed = false;
      while (k < cps.size()) {
        if (cps[k] == ']' && k != first) {
          closed = true;
          break;
        }
        // A "-" followed by "]" is a plain member, so "[a-]" holds 'a' and '-'. Only "x-y" with y
        // other than "]" forms a range.
        if (k + 2 < cps.size() && cps[k + 1] == '-' && cps[k + 2] != ']') {
          set.ranges.push_back({cps[k], cps[k + 2]});
          k += 3;
        } else {
          set.ranges.push_back({cps[k], cps[k]});
          ++k;
        }
      }
      if (!closed) {
        // The position is counted in code points of the pattern, not in bytes.
        return std::unexpected("invalid glob pattern \"" + result.text_ + "\": unclosed \"[\" at position " +
                               std::to_string(i));
      }
      result.tokens_.push_back(std::move(set));
      i = k + 1;
    } else {
      result.tokens_.push_back({Token::Kind::Literal, c});
      ++i;
    }
  }
  return result;
}

bool GlobPattern::token_matches_char(const Token& token, char32_t c) const {
  switch (token.kind) {
    case Token::Kind::Literal:
      return token.literal == c;
    case Token::Kind::AnyChar:
      return true;
    case Token::Kind::Set: {
      bool in_set = false;
      for (const Range& r : token.ranges) {
        if (c >= r.first && c <= r.last) {
          in_set = true;
          break;
        }
      }
      return in_set != token.negated;
    }
    case Token::Kind::AnyRun:
      return false;
  }
  return false;
}

bool GlobPattern::matches(std::string_view label) const {
  const std::vector<char32_t> text = decode_utf8(label);
  // Iterative matching with one backtrack point: the most recent "*".
  std::size_t t = 0, p = 0;
  // star_p is the token index of the last star seen, with SIZE_MAX meaning none. star_t is the
  // label position where that star currently ends.
  std::size_t star_p = SIZE_MAX, star_t = 0;
  while (t < text.size()) {
    if (p < tokens_.size() && tokens_[p].kind == Token::Kind::AnyRun) {
      star_p = p++;
      star_t = t;
    } else if (p < tokens_.size() && token_matches_char(tokens_[p], text[t])) {
      ++p;
      ++t;
    } else if (star_p != SIZE_MAX) {
      p = star_p + 1;
      t = ++star_t;
    } else {
      return false;
    }
  }
  while (p < tokens_.size() && tokens_[p].kind == Token::Kind::AnyRun) ++p;
  return p == tokens_.size();
}

}  // namespace bv::base
