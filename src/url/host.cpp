/*
 * Parses a URL host into a kind and a serialised form. Bracketed text goes to the IPv6 parser. An
 * opaque host is only checked for forbidden code points, and its control and non-ASCII bytes are
 * percent-encoded. A domain is lower-cased directly when it is plain ASCII; otherwise it is
 * percent-decoded, repaired and passed to domain_to_ascii. The result must be non-empty and free
 * of forbidden domain code points, and it is reparsed as IPv4 when its last label is a number.
 */
#include "url/host.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <optional>

#include "url/encoding.hpp"
#include "url/idna.hpp"

namespace bv::url::detail {
namespace {

// Opaque hosts are checked against this set; is_forbidden_domain_code_point adds the other C0
// controls, '%' and DEL.
bool is_forbidden_host_code_point(unsigned char c) {
  switch (c) {
    case 0x00: case 0x09: case 0x0A: case 0x0D: case ' ': case '#': case '/': case ':': case '<': case '>':
    case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// Only the two letters compare case-insensitively and the hyphens must be literal, so "XN--a"
// matches but "xn-" does not.
bool ieq_prefix_xn(std::string_view s) {
  return s.size() >= 4 && ascii_lower(s[0]) == 'x' && ascii_lower(s[1]) == 'n' && s[2] == '-' && s[3] == '-';
}

bool is_forbidden_domain_code_point(unsigned char c) {
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// The IPv4 number parser; nullopt on failure. Values above 2^32 saturate,
// which is enough for the range checks that follow.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  if (input.empty()) return std::nullopt;
  // A "0x" or "0X" prefix selects hex, and a leading 0 followed by anything else selects octal,
  // while a lone "0" stays decimal. For example, "0x1F" is 31 and "010" is 8.
  unsigned radix = 10;
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  // Only a bare prefix reaches this point, so "0x" reads as 0.
  if (input.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : input) {
    unsigned digit;
    if (radix == 16 && is_ascii_hex(c)) {
      digit = static_cast<unsigned>(hex_value(c));
    } else if (radix == 10 && is_ascii_digit(c)) {
      digit = static_cast<unsigned>(c - '0');
    } else if (radix == 8 && c >= '0' && c <= '7') {
      digit = static_cast<unsigned>(c - '0');
    } else {
      return std::nullopt;
    }
    value = value * radix + digit;
    // Clamping at 2^32 keeps long digit strings from overflowing, and a clamped value still fails
    // every later range check, since the largest limit is 2^32.
    if (value > 0xFFFFFFFFull) value = 0x100000000ull;
  }
  return value;
}

std::expected<ParsedHost, ParseError> parse_ipv4(std::string_view input) {
  std::array<std::string_view, 4> parts;
  std::size_t count = 0;
  // A single trailing dot is allowed.
  if (!input.empty() && input.back() == '.') input.remove_suffix(1);
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = input.find('.', start);
    // The check comes before storing, so a fifth part fails. Empty parts, as in "1..2", in empty
    // input or after a second trailing dot, are stored here and refused by the number parser.
    if (count == 4) return std::unexpected(ParseError::InvalidIpv4Address);
    parts[count++] = input.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  std::array<std::uint64_t, 4> numbers{};
  for (std::size_t i = 0; i < count; ++i) {
    auto n = parse_ipv4_number(parts[i]);
    if (!n) return std::unexpected(ParseError::InvalidIpv4Address);
    numbers[i] = *n;
  }
  for (std::size_t i = 0; i + 1 < count; ++i) {
    if (numbers[i] > 255) return std::unexpected(ParseError::InvalidIpv4Address);
  }
  const std::uint64_t limit = 1ull << (8 * (5 - count));
  if (numbers[count - 1] >= limit) return std::unexpected(ParseError::InvalidIpv4Address);
  std::uint64_t address = numbers[count - 1];
  for (std::size_t i = 0; i + 1 < count; ++i) address += numbers[i] << (8 * (3 - i));
  std::string out;
  out.reserve(15);
  // Each byte has at most three decimal digits, so the four-char buffer suffices.
  for (int shift = 24; shift >= 0; shift -= 8) {
    char digits[4];
    out.append(digits, std::to_chars(digits, digits + sizeof digits, (address >> shift) & 0xFF).ptr);
    if (shift) out.push_back('.');
  }
  return ParsedHost{HostKind::Ipv4, std::move(out)};
}

std::expected<ParsedHost, ParseError> parse_ipv6(std::string_view input) {
  const auto fail = std::unexpected(ParseError::InvalidIpv6Address);
  std::array<std::uint16_t, 8> address{};
  int piece_index = 0;
  int compress = -1;
  std::size_t p = 0;
  const std::size_t n = input.size();
  auto at = [&](std::size_t i) -> char { return i < n ? input[i] : '\0'; };
  auto eof = [&](std::size_t i) { return i >= n; };
  // A leading "::" is accepted but a lone ':' is not; it sets both compress and piece_index to 1.
  if (at(p) == ':') {
    if (at(p + 1) != ':') return fail;
    p += 2;
    compress = ++piece_index;
  }
  while (!eof(p)) {
    if (piece_index == 8) return fail;
    // A ':' where a piece should start is the second colon of "::", because the first was consumed
    // after the previous piece. A second "::" fails.
    if (input[p] == ':') {
      if (compress != -1) return fail;
      ++p;
      compress = ++piece_index;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    // A piece takes at most four hex digits; a fifth is left over as a byte that is not ':' and
    // fails below.
    while (length < 4 && !eof(p) && is_ascii_hex(input[p])) {
      value = value * 16 + static_cast<unsigned>(hex_value(input[p]));
      ++p;
      ++length;
    }
    if (!eof(p) && input[p] == '.') {
      // An embedded IPv4 address fills the last two pieces.
      if (length == 0) return fail;
      // Rewinds to the digits just read so they are reparsed as the first IPv4 number. The two
      // pieces it fills must fit, so piece_index may be at most 6.
      p -= static_cast<std::size_t>(length);
      if (piece_index > 6) return fail;
      int numbers_seen = 0;
      while (!eof(p)) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (input[p] == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return fail;
          }
        }
        if (eof(p) || !is_ascii_digit(input[p])) return fail;
        while (!eof(p) && is_ascii_digit(input[p])) {
          const int number = input[p] - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            return fail;
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return fail;
          ++p;
        }
        address[static_cast<std::size_t>(piece_index)] =
            static_cast<std::uint16_t>(address[static_cast<std::size_t>(piece_index)] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return fail;
      break;
    }
    // A piece's trailing ':' must be followed by more input, so "1::2:" fails; any other byte
    // after a piece fails as well.
    if (!eof(p) && input[p] == ':') {
      ++p;
      if (eof(p)) return fail;
    } else if (!eof(p)) {
      return fail;
    }
    address[static_cast<std::size_t>(piece_index)] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  if (compress != -1) {
    int swaps = piece_index - compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[static_cast<std::size_t>(piece_index)],
                address[static_cast<std::size_t>(compress + swaps - 1)]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return fail;
  }

  // Serialise: the first longest run of two or more zero pieces becomes "::".
  int best_start = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (address[static_cast<std::size_t>(i)] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[static_cast<std::size_t>(j)] == 0) ++j;
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  static constexpr char kHex[] = "0123456789abcdef";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && address[static_cast<std::size_t>(i)] == 0) continue;
    ignore0 = false;
    // At the start of the compressed run only one ':' is added after a piece, because that piece
    // already wrote its own; ignore0 then skips the rest of the run. The example above serialises
    // as "[::ffff:102:304]".
    if (i == best_start) {
      out.append(i == 0 ? "::" : ":");
      ignore0 = true;
      continue;
    }
    const unsigned v = address[static_cast<std::size_t>(i)];
    bool started = false;
    // Digits are written without leading zeros but with at least one digit, so 0x0102 is "102" and
    // 0 is "0".
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned d = (v >> shift) & 0xF;
      if (d != 0 || started || shift == 0) {
        out.push_back(kHex[d]);
        started = true;
      }
    }
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
  return ParsedHost{HostKind::Ipv6, std::move(out)};
}

std::expected<ParsedHost, ParseError> parse_opaque_host(std::string_view input) {
  for (char c : input) {
    if (is_forbidden_host_code_point(static_cast<unsigned char>(c))) {
      return std::unexpected(ParseError::InvalidDomainCharacter);
    }
  }
  // Unlike domains, opaque hosts may contain '%' and non-ASCII bytes. Existing %XX sequences stay
  // as they are.
  return ParsedHost{HostKind::Opaque, percent_encode(input, EncodeSet::C0Control)};
}

// Whether `input` is ASCII without percent-sequences and without a label
// beginning "xn--" (any case).
bool is_ascii_without_a_label_or_percent(std::string_view input) {
  // The first character and each one after a '.' start a label, where an "xn--" prefix in any case
  // is refused, as in "a.XN--b".
  bool label_start = true;
  for (std::size_t i = 0; i < input.size(); ++i) {
    const auto c = static_cast<unsigned char>(input[i]);
    if (c >= 0x80 || c == '%') return false;
    if (label_start && ieq_prefix_xn(input.substr(i))) return false;
    label_start = c == '.';
  }
  return true;
}

// Percent-decodes and replaces ill-formed UTF-8 with U+FFFD.
std::string decode_to_utf8(std::string_view input) {
  std::string decoded;
  decoded.reserve(input.size());
  bool had_percent = false;
  for (std::size_t i = 0; i < input.size(); ++i) {
    // A '%' without two hex digits after it, as in "%4" or "%zz", is kept literally.
    if (input[i] == '%' && i + 2 < input.size() && is_ascii_hex(input[i + 1]) && is_ascii_hex(input[i + 2])) {
      decoded.push_back(static_cast<char>(hex_value(input[i + 1]) * 16 + hex_value(input[i + 2])));
      i += 2;
      had_percent = true;
    } else {
      decoded.push_back(input[i]);
    }
  }
  // Only decoded bytes can make the text ill-formed, for example "%FF", so text without decoded
  // sequences is returned unchecked.
  if (had_percent && !is_valid_utf8(decoded)) return repair_utf8(decoded);
  return decoded;
}

}  // namespace

bool ends_in_a_number(std::string_view input) {
  // One trailing dot is ignored, so "1.2." is judged by "2", while a lone "." is not a number.
  if (!input.empty() && input.back() == '.') {
    input.remove_suffix(1);
    if (input.empty()) return false;
  }
  const std::size_t dot = input.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? input : input.substr(dot + 1);
  if (last.empty()) return false;
  bool all_digits = true;
  for (char c : last) all_digits = all_digits && is_ascii_digit(c);
  if (all_digits) return true;
  // "0x" followed by any hex digits, including none, counts as a number. So "foo.0x" goes to
  // parse_ipv4, which then refuses "foo".
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
    for (char c : last.substr(2)) {
      if (!is_ascii_hex(c)) return false;
    }
    return true;
  }
  return false;
}

std::expected<ParsedHost, ParseError> parse_host(std::string_view input, bool is_opaque) {
  if (!input.empty() && input.front() == '[') {
    // A '[' needs a closing ']', and the brackets are stripped. This check comes before the opaque
    // one, so an opaque host may also be IPv6.
    if (input.size() < 2 || input.back() != ']') return std::unexpected(ParseError::InvalidIpv6Address);
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (is_opaque) return parse_opaque_host(input);
  std::optional<std::string> ascii;
  if (is_ascii_without_a_label_or_percent(input)) {
    // Domain-to-ASCII only lower-cases such a domain: no need to go through it.
    ascii.emplace(input);
    for (char& c : *ascii) c = ascii_lower(c);
  } else {
    // Percent-escaped bytes reach domain_to_ascii as the characters they encode.
    ascii = domain_to_ascii(decode_to_utf8(input));
    if (!ascii) return std::unexpected(ParseError::IdnaError);
  }
  // Empty input takes the ASCII path and is refused here.
  if (ascii->empty()) return std::unexpected(ParseError::EmptyHost);
  // The check runs on the converted text, so forbidden characters produced by decoding, such as
  // '/' from "%2F", are caught.
  for (char c : *ascii) {
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) {
      return std::unexpected(ParseError::InvalidDomainCharacter);
    }
  }
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return ParsedHost{HostKind::Domain, std::move(*ascii)};
}

}  // namespace bv::url::detail
