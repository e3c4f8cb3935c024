#include "manifest/url_pattern.hpp"

#include <optional>

#include "base/ascii.hpp"
#include "url/url.hpp"

namespace bv::manifest {
namespace {

// Schemes that imply an authority even without "//". For these, an empty path before a search or
// hash becomes "/".
constexpr std::array<std::string_view, 6> special_schemes = {"ftp", "file", "http", "https", "ws", "wss"};

std::optional<std::string_view> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return "80";
  if (scheme == "https" || scheme == "wss") return "443";
  if (scheme == "ftp") return "21";
  return std::nullopt;
}

// Tokens of a pattern string, as far as the supported syntax goes.
struct Token {
  // Each token records the offset of its first character, so the parser can cut component text
  // straight from the input.
  enum class Type { Char, EscapedChar, Asterisk, Name, Open, Close, Regexp, Modifier, End } type;
  std::size_t index;  // position in the input
  std::string value;
};

bool is_name_code_point(char c, bool first) {
  const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$';
  return first ? alpha : (alpha || (c >= '0' && c <= '9'));
}

// Each character becomes one token, with two exceptions: "\x" becomes one EscapedChar holding x,
// and ":name" becomes one Name holding the name without its colon. An End token at offset
// input.size() always closes the list, so even the last token the parser reads has a usable index.
std::expected<std::vector<Token>, std::string> tokenize(std::string_view input) {
  std::vector<Token> tokens;
  std::size_t i = 0;
  while (i < input.size()) {
    const char c = input[i];
    if (c == '*') {
      tokens.push_back({Token::Type::Asterisk, i, "*"});
      ++i;
    } else if (c == '+' || c == '?') {
      tokens.push_back({Token::Type::Modifier, i, std::string(1, c)});
      ++i;
    } else if (c == '\\') {
      if (i + 1 >= input.size()) return std::unexpected("pattern ends in a lone \"\\\"");
      tokens.push_back({Token::Type::EscapedChar, i, std::string(1, input[i + 1])});
      i += 2;
    } else if (c == '{') {
      tokens.push_back({Token::Type::Open, i, "{"});
      ++i;
    } else if (c == '}') {
      tokens.push_back({Token::Type::Close, i, "}"});
      ++i;
    } else if (c == '(') {
      tokens.push_back({Token::Type::Regexp, i, "("});
      ++i;
    } else if (c == ':') {
      // A name's first character must be a letter, "_" or "$", and later ones may also be digits.
      // So ":1" yields a Char ":" followed by a Char "1".
      std::size_t end = i + 1;
      while (end < input.size() && is_name_code_point(input[end], end == i + 1)) ++end;
      if (end == i + 1) {
        tokens.push_back({Token::Type::Char, i, ":"});  // a lone ":" is a character
        ++i;
      } else {
        tokens.push_back({Token::Type::Name, i, std::string(input.substr(i + 1, end - i - 1))});
        i = end;
      }
    } else {
      tokens.push_back({Token::Type::Char, i, std::string(1, c)});
      ++i;
    }
  }
  tokens.push_back({Token::Type::End, input.size(), ""});
  return tokens;
}

// Splits a constructor string into its components (absent ones stay absent).
class ConstructorStringParser {
 public:
  enum class State { Init, Protocol, Authority, Username, Password, Hostname, Port, Pathname, Search, Hash, Done };

  ConstructorStringParser(std::string_view input, std::vector<Token> tokens)
      : input_(input), tokens_(std::move(tokens)) {}

  // Each loop pass handles one token and then advances by increment_. change_state and rewind set
  // increment_ to 0, so the next pass starts exactly where they left index_.
  std::expected<std::array<std::optional<std::string>, UrlPattern::ComponentCount>, std::string> parse() {
    while (index_ < tokens_.size()) {
      increment_ = 1;
      const Token& token = tokens_[index_];
      if (token.type == Token::Type::Open || token.type == Token::Type::Close ||
          token.type == Token::Type::Regexp) {
        return std::unexpected("unsupported URL pattern syntax at offset " + std::to_string(token.index));
      }
      if (token.type == Token::Type::End) {
        // Reaching the end while still in Init means no ":" ended a protocol, so the whole string
        // is relative. The parser rescans from the start and treats it as a hash, search or
        // pathname according to its first character.
        if (state_ == State::Init) {
          rewind();
          if (is_char(index_, '#')) change_state(State::Hash, 1);
          else if (is_char(index_, '?')) change_state(State::Search, 1);
          else change_state(State::Pathname, 0);
          index_ += increment_;
          continue;
        }
        if (state_ == State::Authority) {
          rewind_and_set(State::Hostname);
          index_ += increment_;
          continue;
        }
        change_state(State::Done, 0);
        break;
      }
      switch (state_) {
        case State::Init:
          // A ":" proves the text so far is a protocol. Rewinding rereads it in the Protocol
          // state, so component_text starts at token 0.
          if (is_char(index_, ':')) rewind_and_set(State::Protocol);
          break;
        case State::Protocol:
          if (is_char(index_, ':')) {
            const std::string protocol = component_text();
            protocol_is_special_ = false;
            for (auto s : special_schemes) protocol_is_special_ |= (protocol == s);
            State next = State::Pathname;
            std::size_t skip = 1;
            // A "//" after the colon skips three tokens (":", "/", "/") into Authority. A special
            // scheme without slashes still reads an authority, while other schemes go straight to
            // the pathname with only the ":" skipped.
            if (is_char(index_ + 1, '/') && is_char(index_ + 2, '/')) {
              next = State::Authority;
              skip = 3;
            } else if (protocol_is_special_) {
              next = State::Authority;
            }
            change_state(next, skip);
          }
          break;
        case State::Authority:
          // The authority text is rescanned rather than split here. With an "@" it is reread as
          // username and password, otherwise as the hostname.
          if (is_char(index_, '@')) rewind_and_set(State::Username);
          else if (is_char(index_, '/') || is_char(index_, '?') || is_char(index_, '#'))
            rewind_and_set(State::Hostname);
          break;
        case State::Username:
          if (is_char(index_, ':')) change_state(State::Password, 1);
          else if (is_char(index_, '@')) change_state(State::Hostname, 1);
          break;
        case State::Password:
          if (is_char(index_, '@')) change_state(State::Hostname, 1);
          break;
        case State::Hostname:
          // The bracket depth keeps the colons inside "[::1]" from starting the port.
          if (is_char(index_, '[')) ++ipv6_depth_;
          else if (is_char(index_, ']')) --ipv6_depth_;
          else if (is_char(index_, ':') && ipv6_depth_ == 0) change_state(State::Port, 1);
          else if (is_char(index_, '/')) change_state(State::Pathname, 0);
          else if (is_char(index_, '?')) change_state(State::Search, 1);
          else if (is_char(index_, '#')) change_state(State::Hash, 1);
          break;
        case State::Port:
          if (is_char(index_, '/')) change_state(State::Pathname, 0);
          else if (is_char(index_, '?')) change_state(State::Search, 1);
          else if (is_char(index_, '#')) change_state(State::Hash, 1);
          break;
        case State::Pathname:
          if (is_char(index_, '?')) change_state(State::Search, 1);
          else if (is_char(index_, '#')) change_state(State::Hash, 1);
          break;
        case State::Search:
          if (is_char(index_, '#')) change_state(State::Hash, 1);
          break;
        case State::Hash:
        case State::Done:
          break;
      }
      index_ += increment_;
    }
    // A given hostname without a port means the default port.
    if (result_[UrlPattern::Hostname] && !result_[UrlPattern::Port]) result_[UrlPattern::Port] = "";
    return result_;
  }

 private:
  // Init, Authority and Done produce no component, so change_state stores nothing when leaving
  // them.
  static std::optional<UrlPattern::Component> component_of(State s) {
    switch (s) {
      case State::Protocol: return UrlPattern::Protocol;
      case State::Username: return UrlPattern::Username;
      case State::Password: return UrlPattern::Password;
      case State::Hostname: return UrlPattern::Hostname;
      case State::Port: return UrlPattern::Port;
      case State::Pathname: return UrlPattern::Pathname;
      case State::Search: return UrlPattern::Search;
      case State::Hash: return UrlPattern::Hash;
      case State::Init:
      case State::Authority:
      case State::Done: return std::nullopt;
    }
    return std::nullopt;
  }

  // True when token i is the single character c used literally. An index out of range gives false,
  // so callers may peek past the end.
  bool is_char(std::size_t i, char c) const {
    if (i >= tokens_.size()) return false;
    const Token& t = tokens_[i];
    if (t.value.size() != 1 || t.value[0] != c) return false;
    if (t.type == Token::Type::Char || t.type == Token::Type::EscapedChar) return true;
    // A "?" is the search prefix unless it modifies the wildcard or name before it.
    if (c == '?' && t.type == Token::Type::Modifier) {
      if (i == 0) return true;
      const auto before = tokens_[i - 1].type;
      return before != Token::Type::Name && before != Token::Type::Regexp && before != Token::Type::Close &&
             before != Token::Type::Asterisk;
    }
    return false;
  }

  std::string component_text() const {
    const std::size_t begin = tokens_[component_start_].index;
    // The text runs from the component's first token to the current one, measured by input
    // offsets. The clamp keeps the lookup inside tokens_ if index_ has moved past the End token.
    const std::size_t end = tokens_[std::min(index_, tokens_.size() - 1)].index;
    return std::string(input_.substr(begin, end - begin));
  }

  // Saves the text of the component being left and fills in any components the transition implies.
  // It then starts the next component at index_ + skip, where skip counts the delimiter tokens
  // (":", "?", "#", "@" or "://") that belong to neither component.
  void change_state(State next, std::size_t skip) {
    if (const auto c = component_of(state_)) result_[*c] = component_text();
    if (state_ != State::Init && next != State::Done) {
      const auto in = [](State s, std::initializer_list<State> set) {
        for (State x : set) if (s == x) return true;
        return false;
      };
      // Leaving the protocol or authority for a port, path, search or hash before any hostname was
      // stored means the hostname is empty. For example, "mailto:a@b" gives protocol "mailto",
      // hostname "" and pathname "a@b".
      if (in(state_, {State::Protocol, State::Authority, State::Username, State::Password}) &&
          in(next, {State::Port, State::Pathname, State::Search, State::Hash}) && !result_[UrlPattern::Hostname])
        result_[UrlPattern::Hostname] = "";
      if (in(state_, {State::Protocol, State::Authority, State::Username, State::Password, State::Hostname,
                      State::Port}) &&
          in(next, {State::Search, State::Hash}) && !result_[UrlPattern::Pathname])
        result_[UrlPattern::Pathname] = protocol_is_special_ ? "/" : "";
      // In the same way, reaching a hash without a search fixes the search as "", which compile
      // turns into "*".
      if (in(state_, {State::Protocol, State::Authority, State::Username, State::Password, State::Hostname,
                      State::Port, State::Pathname}) &&
          next == State::Hash && !result_[UrlPattern::Search])
        result_[UrlPattern::Search] = "";
    }
    state_ = next;
    index_ += skip;
    // increment_ is set to 0 so the outer loop does not step over the new component's first token.
    component_start_ = index_;
    increment_ = 0;
  }

  // Returns to the component's first token so that another state can reread the same text.
  void rewind() {
    index_ = component_start_;
    increment_ = 0;
  }
  void rewind_and_set(State s) {
    rewind();
    state_ = s;
  }

  std::string_view input_;
  std::vector<Token> tokens_;
  // A nullopt entry means the component never appeared in the string. compile treats that
  // differently from an empty one.
  std::array<std::optional<std::string>, UrlPattern::ComponentCount> result_;
  State state_ = State::Init;
  std::size_t index_ = 0;
  std::size_t component_start_ = 0;
  std::size_t increment_ = 1;
  // Raised by "[" and lowered by "]" while reading the hostname.
  int ipv6_depth_ = 0;
  bool protocol_is_special_ = false;
};

std::expected<std::vector<UrlPattern::Part>, std::string> compile_parts(std::string_view text, bool lower) {
  auto tokens = tokenize(text);
  if (!tokens) return std::unexpected(tokens.error());
  std::vector<UrlPattern::Part> parts;
  auto literal = [&](const std::string& s) {
    if (parts.empty() || parts.back().kind != UrlPattern::Part::Kind::Literal)
      parts.push_back({UrlPattern::Part::Kind::Literal, ""});
    parts.back().text += lower ? base::ascii_lowercase(s) : s;
  };
  for (const Token& t : *tokens) {
    switch (t.type) {
      case Token::Type::Char:
      case Token::Type::EscapedChar: literal(t.value); break;
      case Token::Type::Asterisk: parts.push_back({UrlPattern::Part::Kind::Any, ""}); break;
      case Token::Type::Name: parts.push_back({UrlPattern::Part::Kind::Segment, ""}); break;
      case Token::Type::End: break;
      case Token::Type::Open:
      case Token::Type::Close:
      case Token::Type::Regexp:
      case Token::Type::Modifier:
        // Groups, regexps and modifiers have no part kind here, so the whole pattern fails to
        // compile.
        return std::unexpected("unsupported URL pattern syntax \"" + t.value + "\" in \"" + std::string(text) + "\"");
    }
  }
  return parts;
}

// Matches parts[p..] against value, which must be consumed completely for a true result.
bool match_parts(const std::vector<UrlPattern::Part>& parts, std::size_t p, std::string_view value,
                 char delimiter) {
  if (p == parts.size()) return value.empty();
  const auto& part = parts[p];
  switch (part.kind) {
    case UrlPattern::Part::Kind::Literal:
      return value.starts_with(part.text) &&
             match_parts(parts, p + 1, value.substr(part.text.size()), delimiter);
    case UrlPattern::Part::Kind::Any:
      for (std::size_t n = 0; n <= value.size(); ++n)
        if (match_parts(parts, p + 1, value.substr(n), delimiter)) return true;
      return false;
    case UrlPattern::Part::Kind::Segment:
      // Segment takes at least one character and stops before the delimiter. With "." as the
      // delimiter, ":sub.example.com" matches "api.example.com" but not "a.b.example.com".
      for (std::size_t n = 1; n <= value.size(); ++n) {
        if (delimiter != 0 && value[n - 1] == delimiter) return false;
        if (match_parts(parts, p + 1, value.substr(n), delimiter)) return true;
      }
      return false;
  }
  return false;
}

}  // namespace

bool UrlPattern::CompiledComponent::matches(std::string_view value) const {
  return match_parts(parts, 0, value, delimiter);
}

// The text is tokenized twice: once whole for the parser, then per component in compile_parts,
// because each component's text is lexed again after defaults are applied.
std::expected<UrlPattern, std::string> UrlPattern::compile(std::string_view constructor_string) {
  auto tokens = tokenize(constructor_string);
  if (!tokens) return std::unexpected(tokens.error());
  auto parsed = ConstructorStringParser(constructor_string, std::move(*tokens)).parse();
  if (!parsed) return std::unexpected(parsed.error());
  auto& c = *parsed;

  // Absent or empty search and hash, and an absent, empty or root path, match anything.
  for (Component k : {Search, Hash})
    if (!c[k] || c[k]->empty()) c[k] = "*";
  if (!c[Pathname] || c[Pathname]->empty() || *c[Pathname] == "/") c[Pathname] = "*";
  // Components still absent become "*", including the protocol of a relative string. This makes
  // *c[Protocol] and *c[Port] safe to read on the next line.
  for (auto& value : c)
    if (!value) value = "*";
  if (const auto port = default_port(base::ascii_lowercase(*c[Protocol])); port && *c[Port] == *port) c[Port] = "";

  UrlPattern pattern;
  for (int k = 0; k < ComponentCount; ++k) {
    auto& component = pattern.components_[k];
    component.text = *c[k];
    // Only the hostname and pathname limit Segment parts. In other components a ":name" takes any
    // non-empty run.
    component.delimiter = k == Hostname ? '.' : k == Pathname ? '/' : 0;
    auto parts = compile_parts(component.text, k == Protocol || k == Hostname);
    if (!parts) return std::unexpected(parts.error());
    component.parts = std::move(*parts);
  }
  return pattern;
}

bool UrlPattern::matches(std::string_view text) const {
  const auto parsed = url::parse(text);
  return parsed && matches(*parsed);
}

bool UrlPattern::matches(const url::Url& u) const {
  // A URL with no port compares as "". Such a URL matches a pattern port of "" or "*", but not a
  // number.
  const std::string port = u.port() ? std::to_string(*u.port()) : std::string();
  // The values are listed in Component order, so values[k] lines up with components_[k]. An absent
  // host, query or fragment compares as "".
  const std::array<std::string, ComponentCount> values = {
      std::string(u.scheme()),
      std::string(u.username()),
      std::string(u.password()),
      u.host().value_or(""),
      port,
      u.pathname(),
      std::string(u.query().value_or("")),
      std::string(u.fragment().value_or("")),
  };
  for (int k = 0; k < ComponentCount; ++k)
    if (!components_[k].matches(values[k])) return false;
  return true;
}

}  // namespace bv::manifest
