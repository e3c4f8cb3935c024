// URL patterns: constructor strings, component defaults, matching.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "manifest/command_table.hpp"
#include "manifest/url_pattern.hpp"

namespace bv::manifest {
namespace {

TEST(UrlPattern, ComponentsAfterDefaulting) {
  struct Case {
    std::string text;
    std::vector<std::string> components;  // protocol .. hash
  };
  const std::vector<Case> cases = {
      {"https://app.example.com/*", {"https", "*", "*", "app.example.com", "", "/*", "*", "*"}},
      {"https://app.example.com", {"https", "*", "*", "app.example.com", "", "*", "*", "*"}},
      {"https://app.example.com/", {"https", "*", "*", "app.example.com", "", "*", "*", "*"}},
      {"https://app.example.com:443/a", {"https", "*", "*", "app.example.com", "", "/a", "*", "*"}},
      {"http://127.0.0.1:47810/*", {"http", "*", "*", "127.0.0.1", "47810", "/*", "*", "*"}},
      {"https://app.example.com/x?q=1#h", {"https", "*", "*", "app.example.com", "", "/x", "q=1", "h"}},
      {"https://app.example.com/x?#", {"https", "*", "*", "app.example.com", "", "/x", "*", "*"}},
      {"https://*.example.com/*", {"https", "*", "*", "*.example.com", "", "/*", "*", "*"}},
      {"/docs/*", {"*", "*", "*", "*", "*", "/docs/*", "*", "*"}},
  };
  for (const auto& c : cases) {
    const auto p = UrlPattern::compile(c.text);
    ASSERT_TRUE(p) << c.text << ": " << p.error();
    for (int k = 0; k < UrlPattern::ComponentCount; ++k)
      EXPECT_EQ(p->component(static_cast<UrlPattern::Component>(k)), c.components[k]) << c.text << " #" << k;
  }
}

TEST(UrlPattern, Matching) {
  struct Case {
    std::string pattern;
    std::string url;
    bool match;
  };
  const std::vector<Case> cases = {
      {"https://app.example.com/*", "https://app.example.com/", true},
      {"https://app.example.com/*", "https://app.example.com", true},
      {"https://app.example.com/*", "https://app.example.com/a/b?c=d#e", true},
      {"https://app.example.com/*", "https://APP.example.com/x", true},
      {"https://app.example.com/*", "https://app.example.com:443/x", true},
      {"https://app.example.com/*", "https://user:pw@app.example.com/x", true},
      {"https://app.example.com/*", "http://app.example.com/", false},
      {"https://app.example.com/*", "https://app.example.com:8443/", false},
      {"https://app.example.com/*", "https://evil.app.example.com/", false},
      {"https://app.example.com/*", "https://app.example.com.evil.org/", false},
      {"https://app.example.com/*", "wss://app.example.com/", false},
      {"https://app.example.com/*", "about:blank", false},
      {"https://app.example.com/*", "not a url", false},
      {"https://app.example.com/*", "", false},
      {"https://app.example.com", "https://app.example.com/deep/path?x", true},
      {"https://app.example.com/a", "https://app.example.com/a", true},
      {"https://app.example.com/a", "https://app.example.com/ab", false},
      {"https://app.example.com/a?x=1", "https://app.example.com/a?x=1", true},
      {"https://app.example.com/a?x=1", "https://app.example.com/a?x=2", false},
      {"https://*.example.com/*", "https://a.example.com/", true},
      {"https://*.example.com/*", "https://example.com/", false},
      {"https://:sub.example.com/*", "https://a.example.com/", true},
      {"https://:sub.example.com/*", "https://a.b.example.com/", false},
      {"https://app.example.com/:id", "https://app.example.com/7", true},
      {"https://app.example.com/:id", "https://app.example.com/7/8", false},
      {"http://127.0.0.1:47810/*", "http://127.0.0.1:47810/index", true},
      {"http://127.0.0.1:47810/*", "http://127.0.0.1/index", false},
      {"http://127.0.0.1:47810/*", "http://127.0.0.2:47810/index", false},
      {"https://app.example.com/a\\*", "https://app.example.com/a*", true},
      {"https://app.example.com/a\\*", "https://app.example.com/ab", false},
  };
  for (const auto& c : cases) {
    const auto p = UrlPattern::compile(c.pattern);
    ASSERT_TRUE(p) << c.pattern << ": " << p.error();
    EXPECT_EQ(p->matches(c.url), c.match) << c.pattern << " vs " << c.url;
  }
}

TEST(UrlPattern, UnsupportedSyntaxFails) {
  for (const char* text : {"https://app.example.com/(a|b)", "https://app.example.com/{a}?", "https://app.example.com/:id?",
                           "https://app.example.com/*+", "https://app.example.com/\\"}) {
    EXPECT_FALSE(UrlPattern::compile(text)) << text;
    EXPECT_FALSE(RemotePagePattern::compile(text)) << text;
  }
}

TEST(RemotePagePattern, CopiesShareTheCompiledPattern) {
  const auto p = RemotePagePattern::compile("https://app.example.com/*");
  ASSERT_TRUE(p);
  const RemotePagePattern copy = *p;
  EXPECT_EQ(copy.pattern.get(), p->pattern.get());
  EXPECT_EQ(copy.text, "https://app.example.com/*");
}

}  // namespace
}  // namespace bv::manifest
