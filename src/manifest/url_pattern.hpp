#pragma once
// URL patterns after the WHATWG URL Pattern standard: compiled once from a
// constructor string ("https://app.example.com/*"), then matched against URLs
// component by component (protocol, username, password, hostname, port,
// pathname, search, hash), each component whole.
//
// Component syntax understood: literal characters, "\" escapes, "*" (any run
// of characters, also none) and ":name" (one or more characters up to the
// component's delimiter: "." in the hostname, "/" in the pathname). Groups
// "{...}", regular expressions "(...)" and the modifiers "?", "+" after a
// wildcard are refused when compiling. Literal text of the protocol and the
// hostname is compared in lower case, as URLs carry them.
#include <array>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace bv::url {
class Url;
}

namespace bv::manifest {

class UrlPattern {
 public:
  enum Component { Protocol, Username, Password, Hostname, Port, Pathname, Search, Hash, ComponentCount };

  // Parses `constructor_string` as a URL Pattern constructor string. A search
  // or hash component that is absent or empty becomes "*", as does a pathname
  // that is absent, empty or "/"; any other absent component becomes "*"
  // (the port: "" when a hostname is given, and the scheme's default port is "").
  [[nodiscard]] static std::expected<UrlPattern, std::string> compile(std::string_view constructor_string);

  // False for a text that does not parse as an absolute URL.
  [[nodiscard]] bool matches(std::string_view url) const;
  [[nodiscard]] bool matches(const url::Url& url) const;

  // The pattern text of one component after defaulting ("https", "*", "/*").
  [[nodiscard]] const std::string& component(Component c) const { return components_[c].text; }

  struct Part {
    enum class Kind { Literal, Any, Segment } kind;
    std::string text;  // Literal only
  };

 private:
  struct CompiledComponent {
    std::string text;
    std::vector<Part> parts;
    char delimiter = 0;  // for Segment parts; 0: none
    [[nodiscard]] bool matches(std::string_view value) const;
  };
  std::array<CompiledComponent, ComponentCount> components_;
};

}  // namespace bv::manifest
