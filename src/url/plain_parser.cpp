// The direct parser for plain absolute URLs, the bulk of what the program
// parses: it writes the serialisation in one pass, appending runs of bytes,
// and leaves every input it does not fully handle (leading or trailing C0
// controls or spaces, tabs or newlines, ill-formed UTF-8, credentials, file
// URLs, dot segments, special URLs without "//", odd hosts and ports) to the
// state machine, which then gives the result or the failure.
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "url/encoding.hpp"
#include "url/host.hpp"
#include "url/parser.hpp"

namespace bv::url {
namespace {

using detail::EncodeSet;

constexpr std::size_t kMaxInput = 0xFFFFFFFFull;  // as the state machine

bool is_scheme_char(char c) {
  return detail::is_ascii_alnum(c) || c == '+' || c == '-' || c == '.';
}

// Whether the input has tabs or newlines (which the parser removes) or
// non-ASCII bytes (which must be checked for well-formed UTF-8).
struct Scan {
  bool tab_or_newline = false;
  bool non_ascii = false;
};
Scan scan(std::string_view in) {
  // Eight bytes at a time: any high bit, and any byte below 0x20 (the word
  // trick may also flag a byte right above one; the exact check follows).
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  std::uint64_t high = 0;
  std::uint64_t control = 0;
  std::size_t i = 0;
  for (; i + 8 <= in.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, in.data() + i, 8);
    high |= w;
    control |= (w - 0x20 * kOnes) & ~w;
  }
  for (; i < in.size(); ++i) {
    const auto b = static_cast<std::uint64_t>(static_cast<unsigned char>(in[i]));
    high |= b;
    control |= (b - 0x20) & ~b;
  }
  Scan found;
  found.non_ascii = (high & 0x80 * kOnes) != 0;
  if ((control & 0x80 * kOnes) != 0) {
    for (const char ch : in) found.tab_or_newline = found.tab_or_newline || detail::is_tab_or_newline(ch);
  }
  return found;
}

bool maybe_dot_segment(std::string_view segment) {
  if (segment.empty() || segment.size() > 6 || (segment[0] != '.' && segment[0] != '%')) return false;
  return detail::is_single_dot(segment) || detail::is_double_dot(segment);
}

// Byte classes: the low eight bits are the percent-encode sets, the others
// the bytes that end a component.
constexpr std::uint16_t kEndsSpecialPath = 1u << 8;  // '/', '\\', '?', '#'
constexpr std::uint16_t kEndsPath = 1u << 9;         // '/', '?', '#'
constexpr std::uint16_t kEndsQuery = 1u << 10;       // '#'
constexpr std::uint16_t kEndsOpaquePath = 1u << 11;  // '?', '#'
constexpr std::uint16_t kPlainDomain = 1u << 12;     // ASCII letters, digits, '-', '.', '_'
constexpr std::uint16_t kAuthorityMark = 1u << 13;   // '@', ':'

constexpr std::array<std::uint16_t, 256> make_classes() {
  std::array<std::uint16_t, 256> t{};
  for (std::size_t c = 0; c < 256; ++c) {
    t[c] = detail::kEncodeTable[c];
    const auto ch = static_cast<char>(c);
    if (ch == '/' || ch == '?' || ch == '#') t[c] |= kEndsSpecialPath | kEndsPath;
    if (ch == '\\') t[c] |= kEndsSpecialPath;
    if (ch == '#') t[c] |= kEndsQuery;
    if (ch == '?' || ch == '#') t[c] |= kEndsOpaquePath;
    if (detail::is_ascii_alnum(ch) || ch == '-' || ch == '.' || ch == '_') t[c] |= kPlainDomain;
    if (ch == '@' || ch == ':') t[c] |= kAuthorityMark;
  }
  return t;
}
constexpr auto kClass = make_classes();

constexpr std::uint16_t bit(EncodeSet set) { return static_cast<std::uint16_t>(1u << static_cast<int>(set)); }

// What is being scanned: which bytes end it and which are percent-encoded.
enum class Part { SpecialPath, Path, SpecialQuery, Query, Fragment, OpaquePath, SpecialAuthority, Authority };

constexpr std::uint16_t ends_of(Part part) {
  switch (part) {
    case Part::SpecialPath: return kEndsSpecialPath;
    case Part::Path: return kEndsPath;
    case Part::SpecialQuery:
    case Part::Query: return kEndsQuery;
    case Part::Fragment: return 0;
    case Part::OpaquePath: return kEndsOpaquePath;
    case Part::SpecialAuthority: return kEndsSpecialPath | kAuthorityMark;
    case Part::Authority: return kEndsPath | kAuthorityMark;
  }
  return 0;
}

constexpr EncodeSet set_of(Part part) {
  switch (part) {
    case Part::SpecialPath:
    case Part::Path: return EncodeSet::Path;
    case Part::SpecialQuery: return EncodeSet::SpecialQuery;
    case Part::Query: return EncodeSet::Query;
    case Part::Fragment: return EncodeSet::Fragment;
    case Part::OpaquePath:
    case Part::SpecialAuthority:
    case Part::Authority: return EncodeSet::C0Control;
  }
  return EncodeSet::C0Control;
}

#if defined(__SSE2__)
// One bit per byte of `v` that kClass marks as ending `part` or as
// percent-encoded in it; the same sets as the table, sixteen bytes at once.
template <Part part>
int interesting_mask(__m128i v) {
  // Signed compare: bytes from 0x80 are negative, so below the bound too.
  constexpr bool space_encoded = part != Part::OpaquePath && part != Part::SpecialAuthority && part != Part::Authority;
  __m128i m = _mm_cmplt_epi8(v, _mm_set1_epi8(space_encoded ? 0x21 : 0x20));
  m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8(0x7F)));
  auto add = [&m, v](char c) { m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8(c))); };
  if constexpr (part == Part::SpecialPath || part == Part::Path) {
    for (const char c : std::string_view("\"#<>?^`{}/")) add(c);
    if constexpr (part == Part::SpecialPath) add('\\');
  } else if constexpr (part == Part::SpecialQuery || part == Part::Query) {
    for (const char c : std::string_view("\"#<>")) add(c);
    if constexpr (part == Part::SpecialQuery) add('\'');
  } else if constexpr (part == Part::Fragment) {
    for (const char c : std::string_view("\"<>`")) add(c);
  } else if constexpr (part == Part::OpaquePath) {
    add('?');
    add('#');
  } else {
    for (const char c : std::string_view("/?#@:")) add(c);
    if constexpr (part == Part::SpecialAuthority) add('\\');
  }
  return _mm_movemask_epi8(m);
}
#endif

// The position of the first byte from `p` that ends `part` or must be
// percent-encoded in it, or `n`.
template <Part part>
std::size_t next_interesting(const unsigned char* bytes, std::size_t p, std::size_t n) {
  constexpr std::uint16_t interesting = ends_of(part) | bit(set_of(part));
#if defined(__SSE2__)
  for (; p + 16 <= n; p += 16) {
    const int mask = interesting_mask<part>(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + p)));
    if (mask != 0) return p + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
#endif
  while (p < n && (kClass[bytes[p]] & interesting) == 0) ++p;
  return p;
}

// Appends in[p, end) to `out`, where `end` is the first byte that ends
// `part` (or the input's end), percent-encoding the bytes of its set and
// copying the runs between them whole. Returns `end`.
template <Part part>
std::size_t append_encoded(std::string& out, std::string_view in, std::size_t p) {
  const std::size_t n = in.size();
  const auto* bytes = reinterpret_cast<const unsigned char*>(in.data());
  std::size_t run = p;
  for (;;) {
    p = next_interesting<part>(bytes, p, n);
    if (p >= n || (kClass[bytes[p]] & ends_of(part)) != 0) break;
    out.append(in.data() + run, p - run);
    detail::append_percent_byte(out, bytes[p]);
    run = ++p;
  }
  out.append(in.data() + run, p - run);
  return p;
}

constexpr std::array<char, 256> make_lower() {
  std::array<char, 256> t{};
  for (std::size_t c = 0; c < 256; ++c) t[c] = detail::ascii_lower(static_cast<char>(c));
  return t;
}
constexpr auto kLower = make_lower();

// Appends a special URL's host lower-cased when it is a plain ASCII domain;
// false (and nothing appended) otherwise.
bool append_plain_domain(std::string& out, std::string_view host) {
  const std::size_t at = out.size();
  out.append(host);
  char* d = out.data() + at;
  std::uint16_t all = kPlainDomain;
  for (std::size_t i = 0; i < host.size(); ++i) {
    const auto c = static_cast<unsigned char>(d[i]);
    all &= kClass[c];
    d[i] = kLower[c];
  }
  // A label beginning "xn--" is an A-label, which domain-to-ASCII checks;
  // "xn--" anywhere is rare enough to leave to the host parser.
  const std::string_view lowered(d, host.size());
  bool plain = all != 0 && lowered.find("xn--") == std::string_view::npos;
  // Only a last label that starts with a digit can make it an IPv4 address.
  if (plain) {
    std::string_view last = lowered;
    if (last.back() == '.') last.remove_suffix(1);
    last = last.substr(last.rfind('.') + 1);
    plain = last.empty() || !detail::is_ascii_digit(last[0]) || !detail::ends_in_a_number(lowered);
  }
  if (!plain) out.resize(at);
  return plain;
}

// The port text after ':' as a number; nullopt for anything but digits of a
// value up to 65535 (the state machine reports those).
std::optional<std::uint32_t> port_number(std::string_view text) {
  std::uint32_t port = 0;
  for (const char d : text) {
    if (!detail::is_ascii_digit(d)) return std::nullopt;
    port = port * 10 + static_cast<std::uint32_t>(d - '0');
    if (port > 65535) return std::nullopt;
  }
  return port;
}

// Whether an opaque host can be copied as it is: no forbidden host code
// point and nothing to percent-encode.
bool is_plain_opaque_host(std::string_view host) {
  for (const char ch : host) {
    const auto b = static_cast<unsigned char>(ch);
    if (b <= 0x20 || b >= 0x7F) return false;
    switch (b) {
      case '#': case '/': case ':': case '<': case '>': case '?': case '@': case '[': case '\\': case ']':
      case '^': case '|':
        return false;
      default:
        break;
    }
  }
  return true;
}

}  // namespace

bool Parser::parse_plain(std::string_view in, Url& url) {
  const std::size_t n = in.size();
  if (n == 0 || n > kMaxInput) return false;
  if (detail::is_c0_or_space(in.front()) || detail::is_c0_or_space(in.back())) return false;
  const Scan found = scan(in);
  if (found.tab_or_newline) return false;
  if (found.non_ascii && !detail::is_valid_utf8(in)) return false;

  // Scheme.
  if (!detail::is_ascii_alpha(in[0])) return false;
  std::size_t p = 1;
  while (p < n && is_scheme_char(in[p])) ++p;
  if (p == n || in[p] != ':') return false;
  std::string& out = url.href_;
  out.clear();
  out.reserve(n + 16);
  for (std::size_t i = 0; i < p; ++i) out.push_back(detail::ascii_lower(in[i]));
  const std::string_view scheme(out);
  if (scheme == "file") return false;
  const bool special = detail::is_special_scheme(scheme);
  const std::optional<std::uint16_t> default_port = detail::default_port(scheme);
  url.scheme_end_ = p;
  out.push_back(':');
  ++p;

  auto starts = [&in, n](std::size_t at, char c) { return at < n && in[at] == c; };

  // Authority.
  const bool has_authority = starts(p, '/') && starts(p + 1, '/');
  if (special && !has_authority) return false;
  url.host_kind_ = HostKind::None;
  url.port_.reset();
  url.opaque_path_ = false;
  if (has_authority) {
    p += 2;
    const auto* bytes = reinterpret_cast<const unsigned char*>(in.data());
    std::size_t end = p;
    std::size_t colon = std::string_view::npos;
    for (;; ++end) {
      end = special ? next_interesting<Part::SpecialAuthority>(bytes, end, n)
                    : next_interesting<Part::Authority>(bytes, end, n);
      if (end == n || in[end] == '@') break;
      if (in[end] != ':') {
        // A C0 control or non-ASCII byte stays in the host; the rest end it.
        if ((kClass[bytes[end]] & kEndsSpecialPath) != 0 && (special || in[end] != '\\')) break;
        continue;
      }
      if (colon == std::string_view::npos) colon = end - p;
    }
    if (end < n && in[end] == '@') return false;
    const std::string_view authority = in.substr(p, end - p);
    if (authority.empty()) return false;
    std::string_view host = authority;
    std::optional<std::string_view> port_text;
    if (authority[0] == '[') {
      const std::size_t close = authority.find(']');
      if (close == std::string_view::npos) return false;
      host = authority.substr(0, close + 1);
      const std::string_view after = authority.substr(close + 1);
      if (!after.empty()) {
        if (after[0] != ':') return false;
        port_text = after.substr(1);
      }
    } else if (colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port_text = authority.substr(colon + 1);
    }
    if (host.empty()) return false;
    out.append("//");
    url.username_begin_ = url.username_end_ = url.password_begin_ = url.password_end_ = url.host_begin_ =
        out.size();
    if (!special) {
      if (host[0] == '[' || !is_plain_opaque_host(host)) return false;
      out.append(host);
      url.host_kind_ = HostKind::Opaque;
    } else if (append_plain_domain(out, host)) {
      url.host_kind_ = HostKind::Domain;
    } else {
      auto parsed = detail::parse_host(host, false);
      if (!parsed) return false;
      out.append(parsed->serialized);
      url.host_kind_ = parsed->kind;
    }
    url.host_end_ = out.size();
    if (port_text && !port_text->empty()) {
      const auto port = port_number(*port_text);
      if (!port) return false;
      if (default_port != *port) {
        url.port_ = static_cast<std::uint16_t>(*port);
        detail::append_port(out, *url.port_);
      }
    }
    p = end;
  } else {
    url.username_begin_ = url.username_end_ = url.password_begin_ = url.password_end_ = url.host_begin_ =
        url.host_end_ = out.size();
  }

  // Path.
  url.path_begin_ = out.size();
  const bool opaque = !has_authority && !starts(p, '/');
  if (opaque) {
    // Spaces stay, except one right before the query or fragment, so that it
    // survives their removal.
    p = append_encoded<Part::OpaquePath>(out, in, p);
    if (p < n && out.size() > url.path_begin_ && out.back() == ' ') {
      out.pop_back();
      out.append("%20");
    }
    url.opaque_path_ = true;
  } else if (special && (p == n || in[p] == '?' || in[p] == '#')) {
    out.push_back('/');
  } else {
    while (p < n && (in[p] == '/' || (special && in[p] == '\\'))) {
      const std::size_t start = ++p;
      out.push_back('/');
      p = special ? append_encoded<Part::SpecialPath>(out, in, p) : append_encoded<Part::Path>(out, in, p);
      if (maybe_dot_segment(in.substr(start, p - start))) return false;
    }
  }

  // Query and fragment.
  url.query_begin_ = url.fragment_begin_ = std::string::npos;
  if (p < n && in[p] == '?') {
    out.push_back('?');
    url.query_begin_ = out.size();
    p = special ? append_encoded<Part::SpecialQuery>(out, in, p + 1) : append_encoded<Part::Query>(out, in, p + 1);
  }
  if (p < n && in[p] == '#') {
    out.push_back('#');
    url.fragment_begin_ = out.size();
    append_encoded<Part::Fragment>(out, in, p + 1);
  }
  return true;
}

}  // namespace bv::url
