#pragma once
// The basic URL parser's state machine (internal to the URL module).
#include <expected>
#include <optional>
#include <string_view>

#include "url/url.hpp"

namespace bv::url {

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

  // Runs the parser over `input`, writing into `url`. Without a state
  // override `url` must be a fresh Url. With one, `url` is modified in place
  // (as the URL API's setters do) and may keep partial changes on failure.
  [[nodiscard]] static std::expected<void, ParseError> run(std::string_view input, const Url* base, Url& url,
                                                           std::optional<State> state_override);

  // Removes the last path segment, keeping a lone normalised drive letter of
  // a file URL.
  static void shorten_path(Url& url);
  static void set_query_encoded(Url& url, std::string_view raw);
};

namespace detail {
[[nodiscard]] bool is_special_scheme(std::string_view scheme);
[[nodiscard]] std::optional<std::uint16_t> default_port(std::string_view scheme);
}  // namespace detail

}  // namespace bv::url
