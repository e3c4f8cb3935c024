/*
 * Pins down the window-state file format through format_window_state and
 * read_persisted_window_state. Two plain tests fix the exact written text and check that values at
 * the bounds of each field's type survive a write followed by a read. A parameterized table then
 * gives the reader hand-written texts. Each row must either yield a given PersistedWindowState or
 * be refused with a message containing a given fragment. The table shows the reader takes members
 * in any order, skips unknown members of any JSON kind, and also accepts a five-element array in
 * field order.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "app/persisted_window_state.hpp"

namespace bv::app {
namespace {

// The written form uses two-space indentation and one member per line in the order x, y, width,
// height, maximized, with no newline after the closing brace; a negative x is written with a plain
// minus sign.
TEST(WindowStateFile, WritesTheExactSevenLines) {
  EXPECT_EQ(format_window_state({-8, 23, 1280, 840, false}),
            "{\n  \"x\": -8,\n  \"y\": 23,\n  \"width\": 1280,\n  \"height\": 840,\n  \"maximized\": false\n}");
  EXPECT_EQ(format_window_state({0, 0, 400, 300, true}),
            "{\n  \"x\": 0,\n  \"y\": 0,\n  \"width\": 400,\n  \"height\": 300,\n  \"maximized\": true\n}");
}

// x and y are signed 32-bit and width and height unsigned 32-bit, so the first entry puts every
// field at a bound of its type, a zero width included; the second keeps both positions negative.
TEST(WindowStateFile, WrittenExtremesReadBack) {
  const PersistedWindowState extremes[] = {
      {std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max(), 0,
       std::numeric_limits<std::uint32_t>::max(), true},
      {-1, -2, 400, 300, false},
  };
  for (const auto& s : extremes) {
    const std::string text = format_window_state(s);
    // Together with the next check, this fixes the text to end at the brace and to hold no
    // carriage return, so the written file is the same on every platform.
    EXPECT_EQ(text.back(), '}');
    EXPECT_EQ(text.find('\r'), std::string::npos);
    auto back = read_persisted_window_state(text);
    // On failure the reader's message is printed with the assertion, so a refusal shows its
    // reason.
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, s);
  }
}

// One table row; name becomes the instance's test name.
struct ReadCase {
  const char* name;
  std::string text;
  std::optional<PersistedWindowState> expected;  // none: refused
  // Rows that only need a refusal leave this empty, and find of an empty string returns 0, so any
  // message passes.
  const char* error_part = "";                    // a part of the error text, when refused
};

class WindowStateRead : public ::testing::TestWithParam<ReadCase> {};

// Accepted rows must match the whole struct; refused rows check only a fragment of the message, so
// wording around it may change without breaking the table.
TEST_P(WindowStateRead, AcceptsOrRefuses) {
  const auto& c = GetParam();
  auto result = read_persisted_window_state(c.text);
  if (c.expected) {
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(*result, *c.expected);
  } else {
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().find(c.error_part), std::string::npos) << result.error();
  }
}

// Every field has a distinct value and y is negative, so a swapped field or a lost sign shows up
// as a mismatch.
const PersistedWindowState kSample{10, -20, 1024, 768, true};

// When several fields are missing, the error names the first in field order (x), not in text
// order. Leading zeros, a plus sign, a trailing comma, a byte order mark and text after the
// closing brace are all refused. A skipped member nested 200 arrays deep is refused with a
// recursion error, although its value is never used. The last argument names each instance from
// ReadCase::name, so the names must be unique valid identifiers.
INSTANTIATE_TEST_SUITE_P(
    Table, WindowStateRead,
    ::testing::Values(
        // accepted
        ReadCase{"written_form", format_window_state(kSample), kSample},
        ReadCase{"compact", R"({"x":10,"y":-20,"width":1024,"height":768,"maximized":true})", kSample},
        ReadCase{"other_order", R"({"maximized":true,"height":768,"width":1024,"y":-20,"x":10})", kSample},
        ReadCase{"extra_members_skipped",
                 R"({"a":[1,{"b":null}],"x":10,"y":-20,"width":1024,"z":"s\"\u00e9","height":768,"maximized":true,"n":-1.5e3})",
                 kSample},
        ReadCase{"whitespace_everywhere", " \t\r\n{ \"x\" : 10 ,\r\n\"y\":-20,\t\"width\":1024,\"height\":768,\"maximized\":true } \n",
                 kSample},
        ReadCase{"escaped_key", R"({"\u0078":10,"y":-20,"width":1024,"height":768,"maximized":true})", kSample},
        ReadCase{"array_of_five", "[10, -20, 1024, 768, true]", kSample},
        ReadCase{"i32_and_u32_limits", R"({"x":-2147483648,"y":2147483647,"width":4294967295,"height":0,"maximized":false})",
                 PersistedWindowState{std::numeric_limits<std::int32_t>::min(),
                                      std::numeric_limits<std::int32_t>::max(),
                                      std::numeric_limits<std::uint32_t>::max(), 0, false}},
        // refused
        ReadCase{"missing_key_in_field_order", R"({"height":1,"maximized":true,"width":1})", std::nullopt, "missing field `x`"},
        ReadCase{"missing_maximized", R"({"x":1,"y":2,"width":3,"height":4})", std::nullopt, "missing field `maximized`"},
        ReadCase{"repeated_key", R"({"x":1,"x":1,"y":2,"width":3,"height":4,"maximized":false})", std::nullopt, "duplicate field `x`"},
        ReadCase{"fraction", R"({"x":1,"y":2,"width":1280.0,"height":4,"maximized":false})", std::nullopt, "floating point"},
        ReadCase{"exponent", R"({"x":1e2,"y":2,"width":3,"height":4,"maximized":false})", std::nullopt, "floating point"},
        ReadCase{"negative_width", R"({"x":1,"y":2,"width":-1,"height":4,"maximized":false})", std::nullopt, "u32"},
        ReadCase{"x_beyond_i32", R"({"x":2147483648,"y":2,"width":3,"height":4,"maximized":false})", std::nullopt, "i32"},
        ReadCase{"y_below_i32", R"({"x":0,"y":-2147483649,"width":3,"height":4,"maximized":false})", std::nullopt, "i32"},
        ReadCase{"height_beyond_u32", R"({"x":0,"y":0,"width":3,"height":4294967296,"maximized":false})", std::nullopt, "u32"},
        ReadCase{"huge_number", R"({"x":0,"y":0,"width":99999999999999999999999,"height":1,"maximized":false})", std::nullopt, "u32"},
        ReadCase{"string_value", R"({"x":"1","y":2,"width":3,"height":4,"maximized":false})", std::nullopt, "string"},
        ReadCase{"null_value", R"({"x":1,"y":2,"width":3,"height":4,"maximized":null})", std::nullopt, "null"},
        ReadCase{"number_as_bool", R"({"x":1,"y":2,"width":3,"height":4,"maximized":1})", std::nullopt, "boolean"},
        ReadCase{"leading_zero", R"({"x":01,"y":2,"width":3,"height":4,"maximized":false})", std::nullopt, ""},
        ReadCase{"plus_sign", R"({"x":+1,"y":2,"width":3,"height":4,"maximized":false})", std::nullopt, ""},
        ReadCase{"trailing_text", format_window_state(kSample) + "x", std::nullopt, "trailing"},
        ReadCase{"two_documents", format_window_state(kSample) + format_window_state(kSample), std::nullopt, "trailing"},
        ReadCase{"trailing_comma", R"({"x":1,"y":2,"width":3,"height":4,"maximized":false,})", std::nullopt, ""},
        ReadCase{"byte_order_mark", "\xEF\xBB\xBF" + format_window_state(kSample), std::nullopt, ""},
        ReadCase{"array_of_four", "[1,2,3,4]", std::nullopt, "struct PersistedWindowState with 5 elements"},
        ReadCase{"array_of_six", "[1,2,3,4,true,5]", std::nullopt, "struct PersistedWindowState with 5 elements"},
        ReadCase{"bare_number", "5", std::nullopt, "struct PersistedWindowState"},
        ReadCase{"empty", "", std::nullopt, "EOF"},
        ReadCase{"cut_short", R"({"x":1,"y":2,"width":3)", std::nullopt, ""},
        ReadCase{"bad_skipped_value", R"({"q":[1,],"x":1,"y":2,"width":3,"height":4,"maximized":false})", std::nullopt, ""},
        ReadCase{"lone_surrogate_key", R"({"\ud800":1,"x":1,"y":2,"width":3,"height":4,"maximized":false})", std::nullopt, "escape"},
        ReadCase{"control_char_in_string", "{\"a\":\"\x01\",\"x\":1,\"y\":2,\"width\":3,\"height\":4,\"maximized\":false}",
                 std::nullopt, "control"},
        ReadCase{"invalid_utf8", "{\"a\":\"\xFF\",\"x\":1,\"y\":2,\"width\":3,\"height\":4,\"maximized\":false}",
                 std::nullopt, "UTF-8"},
        ReadCase{"deep_nesting", "{\"a\":" + std::string(200, '[') + std::string(200, ']') +
                                     ",\"x\":1,\"y\":2,\"width\":3,\"height\":4,\"maximized\":false}",
                 std::nullopt, "recursion"}),
    [](const ::testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace bv::app
