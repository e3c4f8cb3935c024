#pragma once
// Glob patterns for window and webview labels, matched against the whole label,
// case-sensitively: "?" one character, "*" any run of characters (also none),
// "[abc]" one of a set, "[a-z]" a range, "[!a]" or "[^a]" anything but the set.
// A "]" right after "[" (or "[!") belongs to the set. Characters are Unicode
// scalar values of the UTF-8 text.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace bv::base {

class GlobPattern {
 public:
  // Fails for an unclosed "[".
  [[nodiscard]] static std::expected<GlobPattern, std::string> compile(std::string_view pattern);

  [[nodiscard]] bool matches(std::string_view label) const;
  [[nodiscard]] const std::string& text() const { return text_; }

 private:
  struct Range {
    char32_t first;
    char32_t last;
  };
  struct Token {
    enum class Kind { Literal, AnyChar, AnyRun, Set } kind;
    char32_t literal = 0;
    bool negated = false;
    std::vector<Range> ranges;
  };

  [[nodiscard]] bool token_matches_char(const Token& token, char32_t c) const;

  std::string text_;
  std::vector<Token> tokens_;
};

}  // namespace bv::base
