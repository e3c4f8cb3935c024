/*
 * Tests encode_base64 and the two decoders, decode_base64, which returns new bytes, and
 * decode_base64_in_place, which overwrites its string with the decoded bytes. Every decoding input
 * goes through both decoders. They must agree: the same bytes on success, and an equal error
 * object on failure. The error table fixes the order in which rules are checked: a symbol outside
 * the alphabet or a misplaced "=" comes before any length error, and a short unpadded final group
 * before non-zero leftover bits. Random, large and exhaustively mutated texts then cover what the
 * tables do not.
 */
#include "base/base64.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace bv::base {
namespace {

// Turns a text literal into bytes so it can be compared with decode_base64's vector result.
std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

struct DecodeCase {
  std::string input;
  std::string expected;  // decoded bytes
};

class Base64DecodeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Base64DecodeTest, DecodesValidText) {
  const std::string input = GetParam().input;  // exactly sized copy
  const auto decoded = decode_base64(input);
  ASSERT_TRUE(decoded.has_value()) << input << ": " << decoded.error().message();
  EXPECT_EQ(*decoded, bytes_of(GetParam().expected));
  std::string in_place = input;
  // The in-place call returns only success or an error; on success the string itself holds the
  // decoded bytes and has been shortened to their length.
  ASSERT_TRUE(decode_base64_in_place(in_place).has_value()) << input;
  EXPECT_EQ(in_place, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Rfc4648, Base64DecodeTest,
                         ::testing::Values(DecodeCase{"", ""}, DecodeCase{"Zg==", "f"}, DecodeCase{"Zm8=", "fo"},
                                           DecodeCase{"Zm9v", "foo"}, DecodeCase{"Zm9vYg==", "foob"},
                                           DecodeCase{"Zm9vYmE=", "fooba"}, DecodeCase{"Zm9vYmFy", "foobar"},
                                           DecodeCase{"+/+/", "\xfb\xff\xbf"},
                                           DecodeCase{"AAAA", std::string("\0\0\0", 3)}));

struct ErrorCase {
  std::string input;
  std::string message;
};

class Base64ErrorTest : public ::testing::TestWithParam<ErrorCase> {};

// The message is compared exactly, and the in-place error must equal decode_base64's, so both
// decoders must check the rules in the same order.
TEST_P(Base64ErrorTest, ReportsTheFirstBrokenRule) {
  const std::string input = GetParam().input;
  const auto decoded = decode_base64(input);
  ASSERT_FALSE(decoded.has_value()) << input;
  EXPECT_EQ(decoded.error().message(), GetParam().message) << input;
  std::string in_place = input;
  const auto status = decode_base64_in_place(in_place);
  ASSERT_FALSE(status.has_value()) << input;
  EXPECT_EQ(status.error(), decoded.error()) << input;
}

// Offsets are zero-based byte positions and the symbol is the byte's unsigned value, so "\xC3" is
// reported as 195 at offset 3. For "=" the offset is the first one that cannot be padding: 2 in
// "Zg==Zg==", because padding must end the text, and 2 in "Zm=v", because data may not follow it.
// In "Zh==" the h at offset 1 carries low bits that the single decoded byte does not use, while g
// leaves them zero.
INSTANTIATE_TEST_SUITE_P(
    Rules, Base64ErrorTest,
    ::testing::Values(
        // Characters outside the alphabet.
        ErrorCase{"Zm9v\nYmFy", "Invalid symbol 10, offset 4."}, ErrorCase{" Zm9v", "Invalid symbol 32, offset 0."},
        ErrorCase{"Zm9v ", "Invalid symbol 32, offset 4."}, ErrorCase{"ab-_", "Invalid symbol 45, offset 2."},
        ErrorCase{"ab_c", "Invalid symbol 95, offset 2."}, ErrorCase{"Zm9\xC3\xA4", "Invalid symbol 195, offset 3."},
        ErrorCase{std::string("Zm\0v", 4), "Invalid symbol 0, offset 2."},
        // An invalid character wins over a wrong length.
        ErrorCase{"Zm9v*", "Invalid symbol 42, offset 4."}, ErrorCase{"Z*", "Invalid symbol 42, offset 1."},
        // Misplaced "=".
        ErrorCase{"=", "Invalid symbol 61, offset 0."}, ErrorCase{"====", "Invalid symbol 61, offset 0."},
        ErrorCase{"A===", "Invalid symbol 61, offset 1."}, ErrorCase{"Zg==Zg==", "Invalid symbol 61, offset 2."},
        ErrorCase{"Zm8=Zm8=", "Invalid symbol 61, offset 3."}, ErrorCase{"Zm=v", "Invalid symbol 61, offset 2."},
        ErrorCase{"Zg=*", "Invalid symbol 61, offset 2."}, ErrorCase{"Zg===", "Invalid symbol 61, offset 2."},
        ErrorCase{"Zm9vY=", "Invalid symbol 61, offset 5."}, ErrorCase{"Zm9v=", "Invalid symbol 61, offset 4."},
        // A final group of a single symbol.
        ErrorCase{"Z", "Invalid input length: 1"}, ErrorCase{"Zm9vY", "Invalid input length: 5"},
        // A short final group.
        ErrorCase{"Zg", "Invalid padding"}, ErrorCase{"Zg=", "Invalid padding"}, ErrorCase{"Zm8", "Invalid padding"},
        ErrorCase{"Zm9vYmE", "Invalid padding"},
        // Non-zero bits past the data; the short group is reported first.
        ErrorCase{"Zh==", "Invalid last symbol 104, offset 1."}, ErrorCase{"Zm9=", "Invalid last symbol 57, offset 2."},
        ErrorCase{"Zm9vZh==", "Invalid last symbol 104, offset 5."}, ErrorCase{"Zh", "Invalid padding"},
        ErrorCase{"Zh=", "Invalid padding"}));

// Output is padded with "=" to whole groups of four and uses "+" and "/" for the two symbols
// beyond letters and digits.
TEST(Base64, EncodesWithPadding) {
  EXPECT_EQ(encode_base64(std::string_view("")), "");
  EXPECT_EQ(encode_base64(std::string_view("f")), "Zg==");
  EXPECT_EQ(encode_base64(std::string_view("fo")), "Zm8=");
  EXPECT_EQ(encode_base64(std::string_view("foo")), "Zm9v");
  EXPECT_EQ(encode_base64(std::string_view("foobar")), "Zm9vYmFy");
  EXPECT_EQ(encode_base64(std::string_view("\xfb\xff\xbf")), "+/+/");
}

// The fixed seed gives the same data on every run; lengths 0 to 299 cover every remainder modulo
// 3, so each padding form is round-tripped many times.
TEST(Base64, RoundTripsRandomBytes) {
  std::mt19937 rng(42);
  for (std::size_t length = 0; length < 300; ++length) {
    std::vector<std::uint8_t> data(length);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    const std::string text = encode_base64(data);
    const auto decoded = decode_base64(text);
    ASSERT_TRUE(decoded.has_value()) << length;
    EXPECT_EQ(*decoded, data);
  }
}

// Every single-character change of a valid text either decodes or reports
// exactly one of the four errors; the fast path never accepts a broken text.
TEST(Base64, SingleCharacterChangesAreClassified) {
  // The valid text ends in a group with one "=", so changes hit data symbols, the padding and the
  // symbol with leftover bits; 8 positions times 256 byte values are tried.
  const std::string valid = "Zm9vYmE=";
  for (std::size_t i = 0; i < valid.size(); ++i) {
    for (int c = 0; c < 256; ++c) {
      std::string text = valid;
      text[i] = static_cast<char>(c);
      const auto decoded = decode_base64(text);
      if (decoded) {
        // A decoded change must re-encode to exactly the changed text, so no non-canonical
        // spelling of the same bytes is accepted.
        EXPECT_EQ(encode_base64(*decoded), text);
      }
      std::string in_place = text;
      const auto status = decode_base64_in_place(in_place);
      ASSERT_EQ(status.has_value(), decoded.has_value()) << text;
      if (decoded) {
        EXPECT_EQ(in_place, std::string(decoded->begin(), decoded->end()));
      } else {
        EXPECT_EQ(status.error(), decoded.error());
      }
    }
  }
}

TEST(Base64, DecodesLargeInput) {
  // 3 MiB plus one byte leaves a final group of one byte, so the large text ends in "==";
  // multiplying by the odd 131 cycles through all byte values.
  std::vector<std::uint8_t> data(3 * 1024 * 1024 + 1);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 131);
  const auto decoded = decode_base64(encode_base64(data));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, data);
  std::string in_place = encode_base64(data);
  ASSERT_TRUE(decode_base64_in_place(in_place).has_value());
  EXPECT_EQ(in_place, std::string(data.begin(), data.end()));
}

// In place, an error far into the text is still reported at its place,
// although the groups before it were already overwritten.
TEST(Base64, InPlaceErrorsDeepInTheText) {
  // 3000 bytes encode to 4000 symbols without padding; the positions hit the first group, the
  // second, one deep in the text, and the very last symbol.
  std::vector<std::uint8_t> data(3000, 0x5A);
  const std::string valid = encode_base64(data);
  for (const std::size_t at : {std::size_t{0}, std::size_t{5}, std::size_t{2001}, valid.size() - 1}) {
    for (const char c : {'-', '=', '\n'}) {
      std::string text = valid;
      text[at] = c;
      const auto expected = decode_base64(text);
      ASSERT_FALSE(expected.has_value()) << at;
      const auto status = decode_base64_in_place(text);
      ASSERT_FALSE(status.has_value()) << at;
      EXPECT_EQ(status.error(), expected.error()) << at << " " << int(c);
    }
  }
}

}  // namespace
}  // namespace bv::base
