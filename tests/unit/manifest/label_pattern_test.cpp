// Label patterns of the command table (over the base glob matcher).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "manifest/command_table.hpp"

namespace bv::manifest {
namespace {

TEST(LabelPattern, MatchesWholeLabelsCaseSensitively) {
  struct Case {
    std::string pattern;
    std::string label;
    bool match;
  };
  // Patterns match the whole label case-sensitively: '*' matches any run, even an empty one, '?'
  // matches exactly one character and [0-9] one character in that range.
  const std::vector<Case> cases = {
      {"child-*", "child-1", true},    {"child-*", "child-", true},      {"child-*", "child-123", true},
      {"child-*", "Child-1", false},   {"child-*", "xchild-1", false},   {"child-*", "child", false},
      {"content", "content", true},    {"content", "Content", false},    {"content", "contentx", false},
      {"content", "conten", false},    {"content", "", false},           {"titlebar", "titlebar", true},
      {"child-?", "child-1", true},    {"child-?", "child-12", false},   {"child-[0-9]", "child-7", true},
      {"child-[0-9]", "child-a", false}, {"*", "", true},               {"*", "anything", true},
  };
  for (const auto& c : cases) {
    const auto p = LabelPattern::compile(c.pattern);
    ASSERT_TRUE(p) << c.pattern;
    // The compiled pattern keeps its source text unchanged.
    EXPECT_EQ(p->text(), c.pattern);
    EXPECT_EQ(p->matches(c.label), c.match) << c.pattern << " vs " << c.label;
  }
}

TEST(LabelPattern, UnclosedSetFails) {
  // The set has no closing bracket, so compiling fails, and the error quotes the pattern text.
  const auto p = LabelPattern::compile("child-[0-9");
  ASSERT_FALSE(p);
  EXPECT_NE(p.error().find("child-[0-9"), std::string::npos);
}

}  // namespace
}  // namespace bv::manifest
