/*
 * Runs parameter tables for trim_unicode_whitespace and is_valid_utf8, copying each case into a
 * fresh string before the call. Trimming removes Unicode White_Space characters decoded from UTF-8
 * at both ends. It keeps interior spaces and leaves malformed or incomplete sequences in place.
 * Validation accepts only well-formed UTF-8, refusing overlong forms, surrogates, values above
 * U+10FFFF and truncated sequences.
 */
#include "base/unicode_space.hpp"
#include "base/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace bv::base {
namespace {

struct TrimCase {
  std::string input;
  std::string expected;
};

class TrimTest : public ::testing::TestWithParam<TrimCase> {};

TEST_P(TrimTest, TrimsWhiteSpaceAtBothEnds) {
  // An exactly sized copy lets the sanitizers catch reads past the end.
  const std::string input = GetParam().input;
  // The result is compared as text, so trimming may only drop whole characters from the ends and
  // must keep interior spaces such as the one in a b.
  EXPECT_EQ(trim_unicode_whitespace(input), GetParam().expected);
}

// Only White_Space code points are stripped; look-alikes such as the zero width space and the byte
// order mark remain. In the stray-byte cases the incomplete bytes stay, and only a whole space in
// front of them is removed.
INSTANTIATE_TEST_SUITE_P(
    Cases, TrimTest,
    ::testing::Values(
        TrimCase{"", ""}, TrimCase{"abc", "abc"}, TrimCase{"  abc  ", "abc"},
        TrimCase{"\t\n\v\f\r abc \r\n", "abc"}, TrimCase{"a b", "a b"}, TrimCase{" \t ", ""},
        TrimCase{"\xC2\x85x\xC2\x85", "x"},                   // U+0085
        TrimCase{"\xC2\xA0x\xC2\xA0", "x"},                   // U+00A0
        TrimCase{"\xE1\x9A\x80x\xE1\x9A\x80", "x"},           // U+1680
        TrimCase{"\xE2\x80\x80x\xE2\x80\x8A", "x"},           // U+2000, U+200A
        TrimCase{"\xE2\x80\xA8\xE2\x80\xA9x\xE2\x80\xAF", "x"},  // U+2028, U+2029, U+202F
        TrimCase{"\xE2\x81\x9Fx\xE3\x80\x80", "x"},           // U+205F, U+3000
        // Not White_Space: U+200B zero width space, U+180E, U+FEFF.
        TrimCase{"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"}, TrimCase{"x\xE1\xA0\x8E", "x\xE1\xA0\x8E"},
        TrimCase{"\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},
        // U+00C2 followed by nothing more and stray bytes are kept.
        TrimCase{"x\xC2", "x\xC2"}, TrimCase{"\x80 x", "\x80 x"}, TrimCase{" \xE2\x80", "\xE2\x80"},
        TrimCase{"\xE3\x80\x80\xE3\x80\x80", ""}));

struct Utf8Case {
  std::string input;
  bool valid;
};

class Utf8Test : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8Test, RecognisesWellFormedUtf8) {
  const std::string input = GetParam().input;
  // The last case holds a NUL inside a three-byte string and must count as valid, so the length
  // comes from the string and not from a terminator.
  EXPECT_EQ(is_valid_utf8(input), GetParam().valid);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8Test,
    ::testing::Values(Utf8Case{"", true}, Utf8Case{"ascii", true}, Utf8Case{"\xC3\xA4", true},
                      Utf8Case{"\xE2\x82\xAC", true}, Utf8Case{"\xF0\x9F\x98\x80", true},
                      Utf8Case{"\xF4\x8F\xBF\xBF", true},   // U+10FFFF
                      Utf8Case{"\xF4\x90\x80\x80", false},  // above U+10FFFF
                      Utf8Case{"\xC0\xAF", false},          // overlong
                      Utf8Case{"\xE0\x80\xAF", false},      // overlong
                      Utf8Case{"\xF0\x80\x80\xAF", false},  // overlong
                      Utf8Case{"\xED\xA0\x80", false},      // surrogate
                      Utf8Case{"\x80", false}, Utf8Case{"\xC3", false}, Utf8Case{"\xE2\x82", false},
                      Utf8Case{"\xC3\x28", false}, Utf8Case{"\xFF", false}, Utf8Case{std::string("a\0b", 3), true}));

}  // namespace
}  // namespace bv::base
