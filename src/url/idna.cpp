#include "url/idna.hpp"

#include <idn2.h>

#include <memory>

#include "url/encoding.hpp"

namespace bv::url::detail {
namespace {

// ---- Punycode parameters (RFC 3492 section 5) ----
constexpr std::uint32_t kBase = 36, kTMin = 1, kTMax = 26, kSkew = 38, kDamp = 700;
constexpr std::uint32_t kInitialBias = 72, kInitialN = 128;

std::uint32_t adapt(std::uint32_t delta, std::uint32_t num_points, bool first_time) {
  delta = first_time ? delta / kDamp : delta / 2;
  delta += delta / num_points;
  std::uint32_t k = 0;
  while (delta > ((kBase - kTMin) * kTMax) / 2) {
    delta /= kBase - kTMin;
    k += kBase;
  }
  return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
}

char encode_digit(std::uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); }

std::optional<std::uint32_t> decode_digit(char c) {
  if (c >= '0' && c <= '9') return static_cast<std::uint32_t>(c - '0' + 26);
  if (c >= 'a' && c <= 'z') return static_cast<std::uint32_t>(c - 'a');
  if (c >= 'A' && c <= 'Z') return static_cast<std::uint32_t>(c - 'A');
  return std::nullopt;
}

// ---- UTF-8 <-> code points (input known to be well-formed) ----
std::vector<char32_t> to_code_points(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    char32_t cp;
    std::size_t len;
    if (b < 0x80) { cp = b; len = 1; }
    else if (b < 0xE0) { cp = b & 0x1F; len = 2; }
    else if (b < 0xF0) { cp = b & 0x0F; len = 3; }
    else { cp = b & 0x07; len = 4; }
    for (std::size_t k = 1; k < len && i + k < s.size(); ++k) {
      cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    }
    out.push_back(cp);
    i += len;
  }
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool is_ascii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

std::string ascii_lowercase(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool starts_with_xn(std::string_view label) {
  return label.size() >= 4 && ascii_lower(label[0]) == 'x' && ascii_lower(label[1]) == 'n' && label[2] == '-' &&
         label[3] == '-';
}

struct Idn2Free {
  void operator()(char* p) const { idn2_free(p); }
};

// libidn2's lookup conversion; nullopt with the error code on failure.
std::optional<std::string> idn2_lookup(const std::string& input, int flags, int* rc_out = nullptr) {
  char* raw = nullptr;
  const int rc = idn2_lookup_u8(reinterpret_cast<const std::uint8_t*>(input.c_str()),
                                reinterpret_cast<std::uint8_t**>(&raw), flags);
  std::unique_ptr<char, Idn2Free> out(raw);
  if (rc_out) *rc_out = rc;
  if (rc != IDN2_OK || !out) return std::nullopt;
  return std::string(out.get());
}

// Code points whose bidirectional class is R, AL or AN live in these blocks.
bool is_rtl_block(char32_t cp) {
  return (cp >= 0x0590 && cp <= 0x08FF) || (cp >= 0xFB1D && cp <= 0xFDFF) || (cp >= 0xFE70 && cp <= 0xFEFF) ||
         (cp >= 0x10800 && cp <= 0x10FFF) || (cp >= 0x1E800 && cp <= 0x1EFFF);
}

// The four code points that non-transitional processing keeps as they are
// while libidn2's transitional mode would map them.
bool is_deviation(char32_t cp) { return cp == 0xDF || cp == 0x3C2 || cp == 0x200C || cp == 0x200D; }

constexpr std::size_t kMaxLenientLabel = 4096;

// Appends the mapped code points of libidn2's ASCII output (labels that are
// Punycode are decoded).
bool append_decoded(std::vector<char32_t>& out, std::string_view ascii) {
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = ascii.find('.', start);
    const std::string_view part = ascii.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (starts_with_xn(part)) {
      auto decoded = punycode_decode(part.substr(4));
      if (!decoded) return false;
      out.insert(out.end(), decoded->begin(), decoded->end());
    } else {
      for (char c : part) out.push_back(static_cast<unsigned char>(c));
    }
    if (dot == std::string_view::npos) return true;
    out.push_back('.');
    start = dot + 1;
  }
}

// libidn2 applies checks that the URL standard switches off (hyphen
// positions, label and domain length) and the IDNA2008 repertoire on top of
// UTS #46. For such a label, take only the UTS #46 mapping from libidn2,
// piece by piece, and assemble and encode the label here. Labels this cannot
// judge safely (right-to-left scripts, joiners) stay failures.
std::optional<std::string> map_label_leniently(std::string_view label) {
  const std::vector<char32_t> cps = to_code_points(label);
  // Punycode encoding is quadratic in the label length; bound the work that
  // one host can cause.
  if (cps.size() > kMaxLenientLabel) return std::nullopt;
  for (char32_t cp : cps) {
    if (cp == 0 || cp == 0x200C || cp == 0x200D || is_rtl_block(cp)) return std::nullopt;
  }
  std::vector<char32_t> mapped;
  mapped.reserve(cps.size());
  std::size_t i = 0;
  while (i < cps.size()) {
    // Sharp s and final sigma stay as they are (libidn2's transitional
    // mapping would change them); they never combine with a neighbour.
    if (is_deviation(cps[i])) {
      mapped.push_back(cps[i]);
      ++i;
      continue;
    }
    // A piece is a run of non-ASCII code points plus the ASCII code point
    // before it (which normalisation may combine with the run).
    std::size_t piece_start = i;
    std::size_t run_start = i;
    if (cps[i] < 0x80) {
      if (i + 1 < cps.size() && cps[i + 1] >= 0x80 && !is_deviation(cps[i + 1]) && cps[i] != '-') {
        run_start = i + 1;
      } else {
        mapped.push_back(static_cast<char32_t>(ascii_lower(static_cast<char>(cps[i]))));
        ++i;
        continue;
      }
    }
    std::size_t end = run_start;
    while (end < cps.size() && cps[end] >= 0x80 && !is_deviation(cps[end])) ++end;
    std::string piece;
    for (std::size_t k = piece_start; k < end; ++k) append_utf8(piece, cps[k]);
    auto ascii = idn2_lookup(piece, IDN2_TRANSITIONAL);
    if (!ascii || !append_decoded(mapped, *ascii)) return std::nullopt;
    i = end;
  }
  // Mapping may have produced dots; encode each resulting label.
  std::string out;
  std::vector<char32_t> part;
  auto flush = [&]() -> bool {
    bool ascii_only = true;
    for (char32_t cp : part) ascii_only = ascii_only && cp < 0x80;
    if (ascii_only) {
      for (char32_t cp : part) out.push_back(static_cast<char>(cp));
    } else {
      auto enc = punycode_encode(part);
      if (!enc) return false;
      out.append("xn--").append(*enc);
    }
    part.clear();
    return true;
  };
  for (char32_t cp : mapped) {
    if (cp == '.') {
      if (!flush()) return std::nullopt;
      out.push_back('.');
    } else {
      part.push_back(cp);
    }
  }
  if (!flush()) return std::nullopt;
  return out;
}

std::optional<std::string> label_to_ascii(std::string_view label) {
  if (label.empty()) return std::string();
  if (is_ascii(label)) {
    std::string lower = ascii_lowercase(label);
    if (!starts_with_xn(lower)) return lower;
    // An A-label must decode to a valid label that encodes back to itself.
    if (lower.find('\0') != std::string::npos) return std::nullopt;
    auto checked = idn2_lookup(lower, IDN2_NONTRANSITIONAL);
    if (!checked || *checked != lower) return std::nullopt;
    return lower;
  }
  if (label.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string input(label);
  int rc = IDN2_OK;
  if (auto out = idn2_lookup(input, IDN2_NONTRANSITIONAL, &rc)) return out;
  switch (rc) {
    case IDN2_2HYPHEN:
    case IDN2_HYPHEN_STARTEND:
    case IDN2_DISALLOWED:
    case IDN2_TOO_BIG_LABEL:
    case IDN2_TOO_BIG_DOMAIN:
    case IDN2_PUNYCODE_BIG_OUTPUT:
      return map_label_leniently(label);
    default:
      return std::nullopt;
  }
}

// Length of the label separator at s[i] ('.', U+3002, U+FF0E, U+FF61), or 0.
std::size_t separator_at(std::string_view s, std::size_t i) {
  if (s[i] == '.') return 1;
  if (i + 2 < s.size()) {
    const std::string_view three = s.substr(i, 3);
    if (three == "\xE3\x80\x82" || three == "\xEF\xBC\x8E" || three == "\xEF\xBD\xA1") return 3;
  }
  return 0;
}

}  // namespace

std::optional<std::string> punycode_encode(const std::vector<char32_t>& input) {
  std::string out;
  for (char32_t cp : input) {
    if (cp < 0x80) out.push_back(static_cast<char>(cp));
  }
  const std::size_t basic = out.size();
  std::size_t handled = basic;
  if (basic > 0) out.push_back('-');
  std::uint32_t n = kInitialN, delta = 0, bias = kInitialBias;
  while (handled < input.size()) {
    std::uint32_t m = 0xFFFFFFFF;
    for (char32_t cp : input) {
      if (cp >= n && cp < m) m = cp;
    }
    const std::uint64_t step = static_cast<std::uint64_t>(m - n) * (handled + 1);
    if (step > 0xFFFFFFFFu - delta) return std::nullopt;
    delta += static_cast<std::uint32_t>(step);
    n = m;
    for (char32_t cp : input) {
      if (cp < n && ++delta == 0) return std::nullopt;
      if (cp == n) {
        std::uint32_t q = delta;
        for (std::uint32_t k = kBase;; k += kBase) {
          const std::uint32_t t = k <= bias ? kTMin : (k >= bias + kTMax ? kTMax : k - bias);
          if (q < t) break;
          out.push_back(encode_digit(t + (q - t) % (kBase - t)));
          q = (q - t) / (kBase - t);
        }
        out.push_back(encode_digit(q));
        bias = adapt(delta, static_cast<std::uint32_t>(handled + 1), handled == basic);
        delta = 0;
        ++handled;
      }
    }
    ++delta;
    ++n;
  }
  return out;
}

std::optional<std::vector<char32_t>> punycode_decode(std::string_view input) {
  std::vector<char32_t> out;
  const std::size_t last_delim = input.rfind('-');
  std::size_t pos = 0;
  if (last_delim != std::string_view::npos) {
    for (std::size_t k = 0; k < last_delim; ++k) {
      if (static_cast<unsigned char>(input[k]) >= 0x80) return std::nullopt;
      out.push_back(static_cast<unsigned char>(input[k]));
    }
    pos = last_delim + 1;
  }
  std::uint32_t n = kInitialN, i = 0, bias = kInitialBias;
  while (pos < input.size()) {
    const std::uint32_t old_i = i;
    std::uint32_t w = 1;
    for (std::uint32_t k = kBase;; k += kBase) {
      if (pos >= input.size()) return std::nullopt;
      const auto digit = decode_digit(input[pos++]);
      if (!digit) return std::nullopt;
      if (*digit > (0xFFFFFFFFu - i) / w) return std::nullopt;
      i += *digit * w;
      const std::uint32_t t = k <= bias ? kTMin : (k >= bias + kTMax ? kTMax : k - bias);
      if (*digit < t) break;
      if (w > 0xFFFFFFFFu / (kBase - t)) return std::nullopt;
      w *= kBase - t;
    }
    const auto count = static_cast<std::uint32_t>(out.size() + 1);
    bias = adapt(i - old_i, count, old_i == 0);
    if (i / count > 0xFFFFFFFFu - n) return std::nullopt;
    n += i / count;
    i %= count;
    if (n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) return std::nullopt;
    out.insert(out.begin() + i, static_cast<char32_t>(n));
    ++i;
  }
  return out;
}

std::optional<std::string> domain_to_ascii(std::string_view domain) {
  if (is_ascii(domain)) return ascii_lowercase(domain);
  std::string out;
  out.reserve(domain.size() + 16);
  std::size_t start = 0;
  for (std::size_t i = 0; i <= domain.size();) {
    const std::size_t sep = i < domain.size() ? separator_at(domain, i) : 1;
    if (sep == 0) {
      ++i;
      continue;
    }
    auto label = label_to_ascii(domain.substr(start, i - start));
    if (!label) return std::nullopt;
    out.append(*label);
    if (i < domain.size()) out.push_back('.');
    i += sep;
    start = i;
  }
  return out;
}

}  // namespace bv::url::detail
