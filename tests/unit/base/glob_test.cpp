/*
 * Tests GlobPattern, built by compile, which returns either a pattern or an error string, and
 * applied to a label by matches. The parameterized table fixes matching rules for literals, "*",
 * "?" and bracket sets on plain and UTF-8 labels. The compile tests check that an unclosed bracket
 * is refused with a message giving its position, and that text returns the source pattern.
 */
#include "base/glob.hpp"

#include <gtest/gtest.h>

#include <string>

namespace bv::base {
namespace {

struct GlobCase {
  std::string pattern;
  std::string label;
  bool matches;
};

class GlobMatchTest : public ::testing::TestWithParam<GlobCase> {};

// A match must cover the whole label, not a prefix or a part, so "child-*" refuses "xchild-1".
TEST_P(GlobMatchTest, MatchesWholeLabel) {
  const auto& c = GetParam();
  const auto pattern = GlobPattern::compile(c.pattern);
  ASSERT_TRUE(pattern.has_value()) << c.pattern << ": " << pattern.error();
  const std::string label = c.label;  // exactly sized copy
  EXPECT_EQ(pattern->matches(label), c.matches) << c.pattern << " vs " << c.label;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GlobMatchTest,
    ::testing::Values(
        // Literals: whole label, case-sensitive.
        GlobCase{"content", "content", true}, GlobCase{"content", "contents", false},
        GlobCase{"content", "conten", false}, GlobCase{"content", "Content", false},
        GlobCase{"", "", true}, GlobCase{"", "a", false},
        // "*": any run, also none.
        GlobCase{"child-*", "child-", true}, GlobCase{"child-*", "child-42", true},
        GlobCase{"child-*", "child", false}, GlobCase{"child-*", "xchild-1", false},
        GlobCase{"*", "", true}, GlobCase{"*", "anything/at all", true}, GlobCase{"**", "x", true},
        GlobCase{"a*b*c", "abc", true}, GlobCase{"a*b*c", "aXbYc", true}, GlobCase{"a*b*c", "aXbYcZ", false},
        GlobCase{"*-end", "start-mid-end", true}, GlobCase{"*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
        // "?": exactly one character, a Unicode scalar value.
        GlobCase{"ta?", "tab", true}, GlobCase{"ta?", "ta", false}, GlobCase{"ta?", "tabs", false},
        GlobCase{"?", "\xC3\xA4", true}, GlobCase{"??", "\xC3\xA4", false}, GlobCase{"?", "\xF0\x9F\x98\x80", true},
        GlobCase{"\xC3\xA4*", "\xC3\xA4x", true},
        // Sets, ranges, negation.
        GlobCase{"[abc]", "b", true}, GlobCase{"[abc]", "d", false}, GlobCase{"[abc]", "ab", false},
        GlobCase{"w[0-9]", "w7", true}, GlobCase{"w[0-9]", "wx", false}, GlobCase{"[a-cx-z]", "y", true},
        GlobCase{"[!a]", "b", true}, GlobCase{"[!a]", "a", false}, GlobCase{"[^a]", "b", true},
        GlobCase{"[^a]", "a", false}, GlobCase{"[]]", "]", true}, GlobCase{"[!]]", "]", false},
        GlobCase{"[!]]", "x", true}, GlobCase{"[a-]", "-", true}, GlobCase{"[-a]", "-", true},
        GlobCase{"[*?]", "*", true}, GlobCase{"[*?]", "x", false}, GlobCase{"[\xC3\xA4\xC3\xB6]", "\xC3\xB6", true},
        GlobCase{"[a-z]*-[0-9]", "main-7", true}));

// "[]" and "[!]" count as unclosed because their first "]" is a member; the reported position is
// the zero-based offset of "[", 4 in "win-[ab".
TEST(GlobCompile, RejectsUnclosedBracket) {
  for (const char* text : {"[", "[abc", "child-[0-9", "[!", "[]", "[!]"}) {
    const auto pattern = GlobPattern::compile(text);
    EXPECT_FALSE(pattern.has_value()) << text;
  }
  const auto pattern = GlobPattern::compile("win-[ab");
  ASSERT_FALSE(pattern.has_value());
  EXPECT_EQ(pattern.error(), "invalid glob pattern \"win-[ab\": unclosed \"[\" at position 4");
}

TEST(GlobCompile, KeepsText) {
  const auto pattern = GlobPattern::compile("child-*");
  ASSERT_TRUE(pattern.has_value());
  EXPECT_EQ(pattern->text(), "child-*");
}

}  // namespace
}  // namespace bv::base
