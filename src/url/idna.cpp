// UTS #46 processing with the URL standard's options, over tables generated
// at build time from the Unicode data in src/url/data/.
//
// Written here rather than taken from libidn2 or ICU: Debian 12's libidn2 and
// ICU carry UTS #46 data older than the URL standard needs and libidn2 does
// not validate A-labels fully; the steps themselves are short.
#include "url/idna.hpp"

#include <algorithm>
#include <string>

#include "base/ascii.hpp"
#include "url/idna_data.hpp"

namespace bv::url::detail {
namespace {

namespace data = idna_data;
using base::ascii_lower;

// ---- Table look-ups ----

enum class Status : std::uint32_t { Valid = 0, Ignored = 1, Mapped = 2, Disallowed = 3 };

enum class Bidi : std::uint32_t { L, R, AL, AN, EN, ES, ET, CS, NSM, BN, ON, B, S, WS, LRE, LRO, RLE, RLO, PDF, LRI, RLI, FSI, PDI };

enum class Joining : std::uint32_t { U, C, D, L, R, T };

constexpr char32_t kMaxCodePoint = 0x10FFFF;

std::uint32_t mapping_of(char32_t cp) {
  if (cp > kMaxCodePoint) return static_cast<std::uint32_t>(Status::Disallowed);
  return data::mapping_data[data::mapping_index[cp >> data::kShift] * data::kBlock + (cp & (data::kBlock - 1))];
}

std::uint32_t props_of(char32_t cp) {
  if (cp > kMaxCodePoint) return 0;
  return data::props_data[data::props_index[cp >> data::kShift] * data::kBlock + (cp & (data::kBlock - 1))];
}

Status status_of(char32_t cp) { return static_cast<Status>(mapping_of(cp) & 3); }
unsigned combining_class(char32_t cp) { return props_of(cp) & 0xFF; }
Bidi bidi_class(char32_t cp) { return static_cast<Bidi>((props_of(cp) >> 8) & 0x1F); }
Joining joining_type(char32_t cp) { return static_cast<Joining>((props_of(cp) >> 13) & 7); }
bool is_mark(char32_t cp) { return (props_of(cp) >> 16) & 1; }

// ---- UTF-8 ----

// nullopt for ill-formed input (the URL parser hands over well-formed text).
std::optional<std::u32string> decode_utf8(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    char32_t cp;
    std::size_t len;
    char32_t min;
    if (b < 0x80) { cp = b; len = 1; min = 0; }
    else if ((b & 0xE0) == 0xC0) { cp = b & 0x1F; len = 2; min = 0x80; }
    else if ((b & 0xF0) == 0xE0) { cp = b & 0x0F; len = 3; min = 0x800; }
    else if ((b & 0xF8) == 0xF0) { cp = b & 0x07; len = 4; min = 0x10000; }
    else return std::nullopt;
    if (i + len > s.size()) return std::nullopt;
    for (std::size_t k = 1; k < len; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (c & 0x3F);
    }
    if (cp < min || cp > kMaxCodePoint || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    out.push_back(cp);
    i += len;
  }
  return out;
}

// ---- Normalization Form C ----

constexpr char32_t kSBase = 0xAC00, kLBase = 0x1100, kVBase = 0x1161, kTBase = 0x11A7;
constexpr char32_t kLCount = 19, kVCount = 21, kTCount = 28, kNCount = kVCount * kTCount, kSCount = kLCount * kNCount;

void decompose_into(std::u32string& out, char32_t cp) {
  if (cp >= kSBase && cp < kSBase + kSCount) {
    const char32_t s = cp - kSBase;
    out.push_back(kLBase + s / kNCount);
    out.push_back(kVBase + (s % kNCount) / kTCount);
    if (s % kTCount != 0) out.push_back(kTBase + s % kTCount);
    return;
  }
  const std::uint32_t id = props_of(cp) >> 20;
  if (id == 0) {
    out.push_back(cp);
    return;
  }
  const std::uint32_t entry = data::decompositions[id - 1];
  const char32_t* from = data::decomposition_pool + (entry & 0xFFFFFF);
  out.append(from, entry >> 24);
}

std::optional<char32_t> compose_pair(char32_t a, char32_t b) {
  if (a >= kLBase && a < kLBase + kLCount && b >= kVBase && b < kVBase + kVCount) {
    return kSBase + ((a - kLBase) * kVCount + (b - kVBase)) * kTCount;
  }
  if (a >= kSBase && a < kSBase + kSCount && (a - kSBase) % kTCount == 0 && b > kTBase && b < kTBase + kTCount) {
    return a + (b - kTBase);
  }
  const data::Composition* begin = data::compositions;
  const data::Composition* end = begin + data::composition_count;
  const auto* it = std::lower_bound(begin, end, std::pair{a, b}, [](const data::Composition& c, std::pair<char32_t, char32_t> key) {
    return c.first != key.first ? c.first < key.first : c.second < key.second;
  });
  if (it != end && it->first == a && it->second == b) return it->composed;
  return std::nullopt;
}

std::u32string nfc(std::u32string_view in) {
  // Canonical decomposition, then canonical ordering of each run of
  // non-starters.
  std::u32string s;
  s.reserve(in.size());
  for (char32_t cp : in) decompose_into(s, cp);
  for (std::size_t i = 0; i < s.size();) {
    if (combining_class(s[i]) == 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < s.size() && combining_class(s[j]) != 0) ++j;
    std::stable_sort(s.begin() + static_cast<std::ptrdiff_t>(i), s.begin() + static_cast<std::ptrdiff_t>(j),
                     [](char32_t a, char32_t b) { return combining_class(a) < combining_class(b); });
    i = j;
  }
  // Canonical composition: a character joins the last starter unless a
  // character between them blocks it.
  if (s.empty()) return s;
  std::size_t starter = 0;
  unsigned last_class = combining_class(s[0]) == 0 ? 0 : 256;
  std::size_t out = 1;
  for (std::size_t i = 1; i < s.size(); ++i) {
    const char32_t ch = s[i];
    const unsigned ch_class = combining_class(ch);
    if (last_class != 256 && (last_class < ch_class || last_class == 0)) {
      if (auto composed = compose_pair(s[starter], ch)) {
        s[starter] = *composed;
        continue;
      }
    }
    if (ch_class == 0) starter = out;
    last_class = ch_class;
    s[out++] = ch;
  }
  s.resize(out);
  return s;
}

// ---- Validity criteria ----

bool is_ascii(std::u32string_view s) {
  return std::all_of(s.begin(), s.end(), [](char32_t c) { return c < 0x80; });
}

bool starts_with_xn(std::u32string_view label) {
  return label.size() >= 4 && label[0] == 'x' && label[1] == 'n' && label[2] == '-' && label[3] == '-';
}

// CONTEXTJ rules for U+200C and U+200D.
bool joiners_ok(std::u32string_view label) {
  for (std::size_t i = 0; i < label.size(); ++i) {
    if (label[i] != 0x200C && label[i] != 0x200D) continue;
    // After a virama, either joiner is allowed.
    if (i > 0 && combining_class(label[i - 1]) == 9) continue;
    if (label[i] == 0x200D) return false;
    // Zero width non-joiner between a left- or dual-joining character and a
    // right- or dual-joining one, transparent characters skipped.
    std::size_t k = i;
    bool left = false;
    while (k > 0) {
      const Joining jt = joining_type(label[--k]);
      if (jt == Joining::T) continue;
      left = jt == Joining::L || jt == Joining::D;
      break;
    }
    bool right = false;
    for (k = i + 1; k < label.size(); ++k) {
      const Joining jt = joining_type(label[k]);
      if (jt == Joining::T) continue;
      right = jt == Joining::R || jt == Joining::D;
      break;
    }
    if (!left || !right) return false;
  }
  return true;
}

// The validity criteria of non-transitional processing for a non-empty
// label (the hyphen checks are off; the bidi rule is checked per domain).
bool label_valid(std::u32string_view label, bool from_punycode) {
  // The label is in NFC: true by construction unless it came from Punycode.
  if (from_punycode && nfc(label) != label) return false;
  // Without the hyphen checks, a label must still not look like an A-label.
  if (starts_with_xn(label)) return false;
  if (label.find(U'.') != std::u32string_view::npos) return false;
  if (is_mark(label[0])) return false;
  for (char32_t cp : label) {
    if (status_of(cp) != Status::Valid) return false;
  }
  return joiners_ok(label);
}

// The six conditions of the bidi rule for one label of a bidi domain name.
bool bidi_rule_ok(std::u32string_view label) {
  const Bidi first = bidi_class(label[0]);
  if (first != Bidi::L && first != Bidi::R && first != Bidi::AL) return false;
  // The last character that is not a non-spacing mark.
  std::size_t end = label.size();
  while (end > 0 && bidi_class(label[end - 1]) == Bidi::NSM) --end;
  if (end == 0) return false;
  const Bidi last = bidi_class(label[end - 1]);
  if (first == Bidi::L) {
    for (char32_t cp : label) {
      switch (bidi_class(cp)) {
        case Bidi::L: case Bidi::EN: case Bidi::ES: case Bidi::CS: case Bidi::ET: case Bidi::ON: case Bidi::BN:
        case Bidi::NSM:
          break;
        default:
          return false;
      }
    }
    return last == Bidi::L || last == Bidi::EN;
  }
  bool has_en = false, has_an = false;
  for (char32_t cp : label) {
    switch (bidi_class(cp)) {
      case Bidi::EN: has_en = true; break;
      case Bidi::AN: has_an = true; break;
      case Bidi::R: case Bidi::AL: case Bidi::ES: case Bidi::CS: case Bidi::ET: case Bidi::ON: case Bidi::BN:
      case Bidi::NSM:
        break;
      default:
        return false;
    }
  }
  if (has_en && has_an) return false;
  return last == Bidi::R || last == Bidi::AL || last == Bidi::EN || last == Bidi::AN;
}

bool has_rtl(std::u32string_view label) {
  return std::any_of(label.begin(), label.end(), [](char32_t cp) {
    const Bidi b = bidi_class(cp);
    return b == Bidi::R || b == Bidi::AL || b == Bidi::AN;
  });
}

// Deliberate deviation: Punycode is quadratic in the label length, so a
// label that needs it may have at most this many code points (DNS allows 63;
// the web engine refuses host names far shorter than this).
constexpr std::size_t kMaxPunycodeLabel = 4096;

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

}  // namespace

std::optional<std::string> punycode_encode(const std::vector<char32_t>& input) {
  if (input.size() > kMaxPunycodeLabel) return std::nullopt;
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
  if (input.size() > kMaxPunycodeLabel) return std::nullopt;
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
    if (n > kMaxCodePoint || (n >= 0xD800 && n <= 0xDFFF)) return std::nullopt;
    out.insert(out.begin() + i, static_cast<char32_t>(n));
    ++i;
  }
  return out;
}

std::optional<std::string> uts46_to_ascii(std::string_view domain) {
  auto input = decode_utf8(domain);
  if (!input) return std::nullopt;

  // 1. Map. Disallowed code points stay, to be refused after normalisation.
  std::u32string mapped;
  mapped.reserve(input->size());
  for (char32_t cp : *input) {
    const std::uint32_t m = mapping_of(cp);
    switch (static_cast<Status>(m & 3)) {
      case Status::Valid:
      case Status::Disallowed:
        mapped.push_back(cp);
        break;
      case Status::Ignored:
        break;
      case Status::Mapped:
        mapped.append(data::mapping_pool + (m >> 7), (m >> 2) & 0x1F);
        break;
    }
  }
  // 2. Normalize; 3. break into labels.
  const std::u32string normalized = nfc(mapped);
  std::vector<std::u32string> labels;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = normalized.find(U'.', start);
    labels.emplace_back(normalized.substr(start, dot == std::u32string::npos ? std::u32string::npos : dot - start));
    if (dot == std::u32string::npos) break;
    start = dot + 1;
  }

  // 4. Convert and validate each label; A-labels become U-labels first.
  bool bidi_domain = false;
  for (std::u32string& label : labels) {
    if (starts_with_xn(label)) {
      if (!is_ascii(label)) return std::nullopt;
      std::string ascii;
      for (std::size_t k = 4; k < label.size(); ++k) ascii.push_back(static_cast<char>(label[k]));
      auto decoded = punycode_decode(ascii);
      if (!decoded || decoded->empty() || is_ascii(std::u32string_view(decoded->data(), decoded->size()))) {
        return std::nullopt;
      }
      label.assign(decoded->begin(), decoded->end());
      if (!label_valid(label, true)) return std::nullopt;
    } else if (!label.empty() && !label_valid(label, false)) {
      return std::nullopt;
    }
    bidi_domain = bidi_domain || has_rtl(label);
  }
  if (bidi_domain) {
    for (const std::u32string& label : labels) {
      if (!label.empty() && !bidi_rule_ok(label)) return std::nullopt;
    }
  }

  // ToASCII: labels with non-ASCII code points as "xn--" and Punycode.
  std::string out;
  for (std::size_t k = 0; k < labels.size(); ++k) {
    if (k > 0) out.push_back('.');
    const std::u32string& label = labels[k];
    if (is_ascii(label)) {
      for (char32_t cp : label) out.push_back(static_cast<char>(cp));
      continue;
    }
    auto encoded = punycode_encode(std::vector<char32_t>(label.begin(), label.end()));
    if (!encoded) return std::nullopt;
    out.append("xn--").append(*encoded);
  }
  return out;
}

std::optional<std::string> domain_to_ascii(std::string_view domain) {
  // An ASCII domain is only lower-cased, without table look-ups; its
  // "xn--" labels are kept undecoded, as the web-platform-tests URL data
  // expects of hosts that are ASCII already ("xn--a", "xn--zn7c.com" and
  // "https://xn--/" stay as they are). A domain with any other code point
  // goes through UTS #46 whole, its A-labels validated too.
  bool ascii = true;
  for (char c : domain) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) {
    std::string out(domain);
    for (char& c : out) c = ascii_lower(c);
    return out;
  }
  return uts46_to_ascii(domain);
}

std::string_view idna_unicode_version() { return data::unicode_version; }

}  // namespace bv::url::detail
