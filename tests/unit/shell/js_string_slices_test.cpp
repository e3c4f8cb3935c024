// Reading an engine string in slices: the slices put together are the
// string's UTF-8, whatever the slice size, with no pair of surrogates cut.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/gtk/js_string_slices.hpp"

namespace bv::shell::gtk {
namespace {

// Concatenates the pieces in order, so a test can compare the whole against the expected UTF-8.
std::string joined(const std::vector<std::string>& pieces) {
  std::string text;
  for (const auto& piece : pieces) text += piece;
  return text;
}

// Each expression is evaluated by the engine and read at slice sizes from 1 unit to 1000. Joined,
// the pieces must equal the string's UTF-8, and no piece may hold U+FFFD, which would show a
// surrogate pair converted half by half.
TEST(JsStringSlices, PutTogetherTheyAreTheString) {
  const std::string grin = "\xF0\x9F\x98\x80";  // U+1F600, two UTF-16 units
  struct Case {
    const char* expression;
    std::string utf8;
  };
  // The cases cover a pair in the middle, nine pairs in a row, an embedded NUL with a two-byte
  // letter, and a single unit.
  const Case cases[] = {
      {"'ab\\u{1F600}cd'", "ab" + grin + "cd"},
      {"'\\u{1F600}'.repeat(9)", [&] {
         std::string s;
         for (int i = 0; i < 9; ++i) s += grin;
         return s;
       }()},
      {"'a\\u0000b\\u00e9'", std::string("a\0b\xC3\xA9", 5)},
      {"'x'", "x"},
  };
  for (const auto& c : cases) {
    // Size 1 is smaller than a surrogate pair, and 1000 is larger than every string here.
    for (std::size_t size : {1u, 2u, 3u, 4u, 7u, 1000u}) {
      auto pieces = slices_of_script_string(c.expression, size);
      ASSERT_TRUE(pieces) << c.expression;
      EXPECT_EQ(joined(*pieces), c.utf8) << c.expression << " / " << size;
      for (const auto& piece : *pieces) {
        // EF BF BD is U+FFFD in UTF-8, the mark of a pair cut in two.
        EXPECT_EQ(piece.find("\xEF\xBF\xBD"), std::string::npos) << c.expression << " / " << size;
      }
    }
  }
}

// The run of x's puts the emoji's pair on the boundary of the real slice size; the whole pair
// moves into the second slice together with the y.
TEST(JsStringSlices, AtTheRealSizeAPairOnTheBoundaryMovesToTheNextSlice) {
  auto pieces = slices_of_script_string("'x'.repeat(1048575) + '\\u{1F600}' + 'y'", JsStringSlices::kSliceUnits);
  ASSERT_TRUE(pieces);
  ASSERT_EQ(pieces->size(), 2u);
  // The first slice holds only the x's, with no half of the pair at its end.
  EXPECT_EQ((*pieces)[0], std::string(1048575, 'x'));
  EXPECT_EQ((*pieces)[1], "\xF0\x9F\x98\x80y");
}

// The size counts UTF-16 units, not bytes. Seven é (7 units, 14 bytes) fit a size of 7 and come as
// one piece, while eight é come as two, the second holding one é.
TEST(JsStringSlices, ATextUpToTheSliceSizeComesInOnePiece) {
  auto whole = slices_of_script_string("'\\u00e9'.repeat(7)", 7);
  ASSERT_TRUE(whole);
  ASSERT_EQ(whole->size(), 1u);
  // Eight units at size 7 leave exactly one é, two UTF-8 bytes, for the second piece.
  auto sliced = slices_of_script_string("'\\u00e9'.repeat(8)", 7);
  ASSERT_TRUE(sliced);
  ASSERT_EQ(sliced->size(), 2u);
  EXPECT_EQ((*sliced)[1], "\xC3\xA9");
}

// One reader serves every string of a context, and a new context as well.
TEST(JsStringSlices, OneReaderForManyStringsAndContexts) {
  // A single reader is shared across two contexts and three rounds, each reading a short and a
  // longer string.
  JsStringReader reader;
  GObjectPtr<JSCContext> contexts[] = {adopt(jsc_context_new()), adopt(jsc_context_new())};
  for (int round = 0; round < 3; ++round) {
    for (auto& context : contexts) {
      for (const char* expression : {"'short'", "'y'.repeat(10)"}) {
        auto text = adopt(jsc_context_evaluate(context.get(), expression, -1));
        // Slices of 4 units, so the 10-unit string comes in several pieces and the 5-unit one in
        // two.
        JsStringSlices slices(reader, context.get(), text.get(), 4);
        std::string joined_text;
        // next() answers an empty piece when nothing is left, which ends the loop.
        for (auto piece = slices.next(); !piece.empty(); piece = slices.next()) joined_text += piece;
        EXPECT_FALSE(slices.failed());
        EXPECT_EQ(joined_text, expression[1] == 's' ? "short" : std::string(10, 'y'));
        // units() is a double and must be at least the string's length in units: 5 for "short" and
        // 10 for the repeated y.
        EXPECT_GE(slices.units(), static_cast<double>(joined_text.size() == 5 ? 5 : 10));
      }
    }
  }
}

// An empty string succeeds with no pieces at all, while a value that is not a string fails
// outright.
TEST(JsStringSlices, EmptyAndOtherValues) {
  auto empty = slices_of_script_string("''", 4);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // 42 evaluates to a number, so there is no string to slice.
  EXPECT_FALSE(slices_of_script_string("42", 4));
}

}  // namespace
}  // namespace bv::shell::gtk
