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
constexpr std::uint16_t kEndsSpecialPath = 1u << 8;  // '/', '\', '?', '#'
constexpr std::uint16_t kEndsPath = 1u << 9;         // '/', '?', '#'
constexpr std::uint16_t kEndsQuery = 1u << 10;       // '#'
constexpr std::uint16_t kEndsOpaquePath = 1u << 11;  // '?', '#'
constexpr std::uint16_t kPlainDomain = 1u << 12;     // ASCII letters, digits, '-', '.', '_'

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
  }
  return t;
}
constexpr auto kClass = make_classes();

constexpr std::uint16_t bit(EncodeSet set) { return static_cast<std::uint16_t>(1u << static_cast<int>(set)); }

// Appends in[p, end) to `out`, where `end` is the first byte of class
// `ends` (or the input's end), percent-encoding the bytes of `set` and
// copying the runs between them whole. Returns `end`.
std::size_t append_encoded(std::string& out, std::string_view in, std::size_t p, std::uint16_t ends, EncodeSet set) {
  const std::uint16_t interesting = ends | bit(set);
  const std::size_t n = in.size();
  const auto* bytes = reinterpret_cast<const unsigned char*>(in.data());
  std::size_t run = p;
  for (;;) {
    // Skip plain bytes eight at a time; most components have none to encode.
    while (p + 8 <= n && ((kClass[bytes[p]] | kClass[bytes[p + 1]] | kClass[bytes[p + 2]] | kClass[bytes[p + 3]] |
                           kClass[bytes[p + 4]] | kClass[bytes[p + 5]] | kClass[bytes[p + 6]] | kClass[bytes[p + 7]]) &
                          interesting) == 0) {
      p += 8;
    }
    if (p >= n) break;
    const std::uint16_t cls = kClass[bytes[p]];
    if ((cls & interesting) == 0) {
      ++p;
      continue;
    }
    if (cls & ends) break;
    out.append(in.data() + run, p - run);
    detail::append_percent_byte(out, bytes[p]);
    run = ++p;
  }
  out.append(in.data() + run, p - run);
  return p;
}

// Appends a special URL's host lower-cased when it is a plain ASCII domain;
// false (and nothing appended) otherwise.
bool append_plain_domain(std::string& out, std::string_view host) {
  const std::size_t at = out.size();
  out.resize(at + host.size());
  char* d = out.data() + at;
  bool label_start = true;
  for (std::size_t i = 0; i < host.size(); ++i) {
    const char c = host[i];
    // A label beginning "xn--" is an A-label, which domain-to-ASCII checks.
    if ((kClass[static_cast<unsigned char>(c)] & kPlainDomain) == 0 ||
        (label_start && (c | 0x20) == 'x' && host.substr(i + 1, 3).size() == 3 && (host[i + 1] | 0x20) == 'n' &&
         host[i + 2] == '-' && host[i + 3] == '-')) {
      out.resize(at);
      return false;
    }
    d[i] = detail::ascii_lower(c);
    label_start = c == '.';
  }
  // Only a last label that starts with a digit can make it an IPv4 address.
  std::string_view last = host;
  if (last.back() == '.') last.remove_suffix(1);
  last = last.substr(last.rfind('.') + 1);
  if (!last.empty() && detail::is_ascii_digit(last[0]) && detail::ends_in_a_number(host)) {
    out.resize(at);
    return false;
  }
  return true;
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
    const std::uint16_t ends = special ? kEndsSpecialPath : kEndsPath;
    std::size_t end = p;
    std::size_t colon = std::string_view::npos;
    for (; end < n && (kClass[static_cast<unsigned char>(in[end])] & ends) == 0; ++end) {
      if (in[end] == '@') return false;
      if (in[end] == ':' && colon == std::string_view::npos) colon = end - p;
    }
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
    p = append_encoded(out, in, p, kEndsOpaquePath, EncodeSet::C0Control);
    if (p < n && out.size() > url.path_begin_ && out.back() == ' ') {
      out.pop_back();
      out.append("%20");
    }
    url.opaque_path_ = true;
  } else if (special && (p == n || in[p] == '?' || in[p] == '#')) {
    out.push_back('/');
  } else {
    const std::uint16_t ends = special ? kEndsSpecialPath : kEndsPath;
    while (p < n && (in[p] == '/' || (special && in[p] == '\\'))) {
      const std::size_t start = ++p;
      out.push_back('/');
      p = append_encoded(out, in, p, ends, EncodeSet::Path);
      if (maybe_dot_segment(in.substr(start, p - start))) return false;
    }
  }

  // Query and fragment.
  url.query_begin_ = url.fragment_begin_ = std::string::npos;
  if (p < n && in[p] == '?') {
    out.push_back('?');
    url.query_begin_ = out.size();
    p = append_encoded(out, in, p + 1, kEndsQuery, special ? EncodeSet::SpecialQuery : EncodeSet::Query);
  }
  if (p < n && in[p] == '#') {
    out.push_back('#');
    url.fragment_begin_ = out.size();
    append_encoded(out, in, p + 1, 0, EncodeSet::Fragment);
  }
  return true;
}

}  // namespace bv::url
