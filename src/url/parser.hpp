#pragma once
// The basic URL parser (internal to the URL module): a direct parser for
// plain absolute URLs and the standard's state machine for everything else.
#include <charconv>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "url/url.hpp"

namespace bv::url {

namespace detail {

// A URL as separate components, the form the state machine and the setters
// work on; a Url holds the serialisation of one.
struct Parts {
  std::string scheme;
  std::string username;
  std::string password;
  HostKind host_kind = HostKind::None;
  std::string host;  // serialised host
  std::optional<std::uint16_t> port;
  bool opaque_path = false;
  std::vector<std::string> path;  // segments; one element when opaque
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

[[nodiscard]] bool is_special_scheme(std::string_view scheme);

[[nodiscard]] inline bool is_c0_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }
[[nodiscard]] inline bool is_tab_or_newline(char c) { return c == '\t' || c == '\n' || c == '\r'; }

// Appends ':' and the port number.
inline void append_port(std::string& out, std::uint16_t port) {
  char digits[8];
  const auto end = std::to_chars(digits, digits + sizeof digits, port).ptr;
  out.push_back(':');
  out.append(digits, end);
}

// ASCII case-insensitive comparison with a lower-case text.
[[nodiscard]] inline bool ieq(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const char c = a[i];
    if (((c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c) != lower[i]) return false;
  }
  return true;
}
// Path segments that stand for the current and the parent directory.
[[nodiscard]] inline bool is_single_dot(std::string_view s) { return s == "." || ieq(s, "%2e"); }
[[nodiscard]] inline bool is_double_dot(std::string_view s) {
  return s == ".." || ieq(s, ".%2e") || ieq(s, "%2e.") || ieq(s, "%2e%2e");
}
[[nodiscard]] std::optional<std::uint16_t> default_port(std::string_view scheme);

}  // namespace detail

class Parser {
 public:
  // One state per state of the basic URL parser.
  enum class State {
    SchemeStart,
    Scheme,
    NoScheme,
    SpecialRelativeOrAuthority,
    PathOrAuthority,
    Relative,
    RelativeSlash,
    SpecialAuthoritySlashes,
    SpecialAuthorityIgnoreSlashes,
    Authority,
    Host,
    Port,
    File,
    FileSlash,
    FileHost,
    PathStart,
    Path,
    OpaquePath,
    Query,
    Fragment,
  };

  // Parses `input` afresh against an optional base into `url`.
  [[nodiscard]] static std::expected<void, ParseError> parse(std::string_view input, const Url* base, Url& url);
  // The same without the direct parser: the state machine alone.
  [[nodiscard]] static std::expected<void, ParseError> parse_general(std::string_view input, const Url* base,
                                                                     Url& url);

  // Runs the state machine over `input`, writing into `url`. Without a state
  // override `url` must be fresh. With one, `url` is modified in place (as
  // the URL API's setters do) and may keep partial changes on failure.
  [[nodiscard]] static std::expected<void, ParseError> run(std::string_view input, const detail::Parts* base,
                                                           detail::Parts& url, std::optional<State> state_override);

  // Conversions between the serialised and the component form.
  [[nodiscard]] static detail::Parts parts_of(const Url& url);
  static void assign(Url& url, const detail::Parts& parts);

  // Removes the last path segment, keeping a lone normalised drive letter of
  // a file URL.
  static void shorten_path(detail::Parts& url);
  static void set_query_encoded(detail::Parts& url, std::string_view raw);

 private:
  // The direct parser: true when it parsed `input` into `url`; false when
  // the input needs the state machine (which then decides, failure included).
  [[nodiscard]] static bool parse_plain(std::string_view input, Url& url);
};

}  // namespace bv::url
