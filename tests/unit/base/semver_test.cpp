/*
 * Checks parse_semantic_version, Version::to_string and compare against literal version strings.
 * Each test parses text and then asserts the fields, the exact error message, a round trip or the
 * ordering of neighbouring versions. The parse helper fails the current test when parsing does not
 * succeed, but still returns a default Version so the later assertions can run. Rejections are a
 * table of input and expected message, so any change to a message breaks a named case.
 */
#include "base/semver.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bv::base {
namespace {

// On failure this records a test failure showing the input and the parser's message, then returns
// a default-constructed Version instead of calling value() on an error.
Version parse(std::string_view text) {
  auto v = parse_semantic_version(text);
  // The ternary calls error() only when parsing failed, so a success never reads the error side.
  EXPECT_TRUE(v.has_value()) << text << ": " << (v ? "" : v.error());
  return v.value_or(Version{});
}

TEST(SemverParse, ReadsAllParts) {
  // Pre-release and build parts are split on dots. A hyphen inside an identifier such as x-y or
  // sha-5 stays part of it. The build identifier 007 keeps its leading zeros because build parts
  // are held as text.
  const Version v = parse("1.22.333-beta.1.x-y+build.007.sha-5");
  EXPECT_EQ(v.major, 1u);
  EXPECT_EQ(v.minor, 22u);
  EXPECT_EQ(v.patch, 333u);
  EXPECT_EQ(v.pre_release, (std::vector<std::string>{"beta", "1", "x-y"}));
  EXPECT_EQ(v.build, (std::vector<std::string>{"build", "007", "sha-5"}));
}

TEST(SemverParse, PackageVersion) {
  const Version v = parse("0.1.1");
  EXPECT_EQ(v.major, 0u);
  EXPECT_EQ(v.minor, 1u);
  EXPECT_EQ(v.patch, 1u);
  EXPECT_TRUE(v.pre_release.empty());
  EXPECT_TRUE(v.build.empty());
}

TEST(SemverParse, LargestNumbers) {
  // 18446744073709551615 is the largest 64-bit unsigned value. One more is rejected as too large
  // in the table below.
  const Version v = parse("18446744073709551615.0.0");
  EXPECT_EQ(v.major, UINT64_MAX);
}

TEST(SemverParse, RoundTripsThroughToString) {
  // Each string must come back byte for byte, so to_string may not normalise anything: the 01 in
  // the build part and the double hyphen in 0.a--b must survive.
  for (const char* text : {"0.1.1", "1.2.3-alpha", "1.2.3+b.01", "1.2.3-rc.1+exp.sha.5114f85", "10.20.30-0.a--b"}) {
    EXPECT_EQ(parse(text).to_string(), text);
  }
}

// Each parameter pairs an input text with the exact error message expected for it.
class SemverRejects : public ::testing::TestWithParam<std::pair<const char*, const char*>> {};

TEST_P(SemverRejects, WithAClearMessage) {
  const auto [text, message] = GetParam();
  const auto v = parse_semantic_version(text);
  // ASSERT ends the case here, so error() is never read from a successful parse.
  ASSERT_FALSE(v.has_value()) << text;
  EXPECT_EQ(v.error(), message) << text;
}

// Spaces are not trimmed: leading and trailing spaces are reported as bad characters in the first
// or last number. Leading zeros are refused in version numbers and numeric pre-release
// identifiers, while build identifiers such as 007 are accepted above.
INSTANTIATE_TEST_SUITE_P(
    Cases, SemverRejects,
    ::testing::Values(
        std::pair{"", "empty version text"}, std::pair{"1", "expected major.minor.patch"},
        std::pair{"1.2", "expected major.minor.patch"},
        std::pair{"1.2.3.4", "unexpected character after patch version number"},
        std::pair{"v1.2.3", "invalid character in major version number"},
        std::pair{" 1.2.3", "invalid character in major version number"},
        std::pair{"1.2.3 ", "invalid character in patch version number"},
        std::pair{"01.2.3", "leading zero in major version number"},
        std::pair{"1.02.3", "leading zero in minor version number"},
        std::pair{"1.2.03", "leading zero in patch version number"},
        std::pair{"1..3", "empty minor version number"}, std::pair{".2.3", "empty major version number"},
        std::pair{"1.2.", "empty patch version number"},
        std::pair{"18446744073709551616.0.0", "major version number is too large"},
        std::pair{"1.2.3-", "empty pre-release identifier"},
        std::pair{"1.2.3-a..b", "empty pre-release identifier"},
        std::pair{"1.2.3-a.", "empty pre-release identifier"},
        std::pair{"1.2.3-01", "leading zero in numeric pre-release identifier"},
        std::pair{"1.2.3-a_b", "invalid character in pre-release identifier"},
        std::pair{"1.2.3+", "empty build metadata identifier"},
        std::pair{"1.2.3+a..b", "empty build metadata identifier"},
        std::pair{"1.2.3+a+b", "invalid character in build metadata identifier"},
        std::pair{"1.2.3-\xC3\xA4", "invalid character in pre-release identifier"}));

// Each list is in strictly ascending precedence.
TEST(SemverPrecedence, AscendingChains) {
  // The chains cover these rules. A pre-release sorts before its release. Numeric identifiers
  // compare by value and below alphanumeric ones. Alphanumeric ones compare as ASCII, so A comes
  // before a. A longer identifier list wins when all shared ones are equal. Values beyond 64 bits
  // still compare by value. Build metadata takes part too: no metadata comes first, and +0, +00,
  // +1 are told apart.
  const std::vector<std::vector<const char*>> chains = {
      {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11",
       "1.0.0-rc.1", "1.0.0"},
      {"1.0.0", "2.0.0", "2.1.0", "2.1.1"},
      {"0.1.1-beta.1", "0.1.1", "0.1.2", "0.2.0"},
      {"1.0.0-2", "1.0.0-10", "1.0.0-10a", "1.0.0-A", "1.0.0-a"},
      {"1.0.0-99999999999999999999", "1.0.0-100000000000000000000"},
      {"1.0.0", "1.0.0+0", "1.0.0+00", "1.0.0+1", "1.0.0+01", "1.0.0+2", "1.0.0+10", "1.0.0+a", "1.0.0+a.1",
       "1.0.0+b"},
      {"1.0.0-rc.1+zzz", "1.0.0"},
  };
  for (const auto& chain : chains) {
    // Only neighbours are compared, so transitivity is not checked directly. Checking both
    // directions makes compare antisymmetric and ties operator< and operator== to it.
    for (std::size_t i = 0; i + 1 < chain.size(); ++i) {
      const Version a = parse(chain[i]);
      const Version b = parse(chain[i + 1]);
      EXPECT_EQ(compare(a, b), std::strong_ordering::less) << chain[i] << " < " << chain[i + 1];
      EXPECT_EQ(compare(b, a), std::strong_ordering::greater) << chain[i + 1] << " > " << chain[i];
      EXPECT_TRUE(a < b);
      EXPECT_FALSE(a == b);
    }
  }
}

TEST(SemverPrecedence, EqualVersions) {
  // Identical text must compare equal even with build metadata, since the chains show that
  // metadata otherwise affects order.
  for (const char* text : {"0.1.1", "1.0.0-rc.1", "1.0.0+build.1", "1.0.0-x.7+y"}) {
    EXPECT_EQ(compare(parse(text), parse(text)), std::strong_ordering::equal) << text;
    EXPECT_TRUE(parse(text) == parse(text));
  }
}

}  // namespace
}  // namespace bv::base
