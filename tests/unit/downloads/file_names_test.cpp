/*
 * Runs parameter tables for sanitize_file_name, file_name_char_filter, file_name_from_url and
 * file_name_from_content_disposition, copying each input into an exactly sized string. The
 * sanitiser takes the last segment after a slash or backslash and trims Unicode white space. It
 * strips leading dots once and replaces forbidden, control and bidirectional control characters
 * with an underscore. It cuts names to 255 bytes while keeping a short extension, and gives a
 * fixed fallback name when nothing usable is left. The expected outputs of the URL and header
 * functions follow the same sanitising rules.
 */
#include "downloads/file_names.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace bv::downloads {
namespace {

struct NameCase {
  std::string input;
  std::string expected;
};

// Lets gtest print a case as input and expected name when it fails, instead of raw bytes.
void PrintTo(const NameCase& c, std::ostream* os) { *os << '"' << c.input << "\" -> \"" << c.expected << '"'; }

class SanitizeFileNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(SanitizeFileNameTest, GivesOneSafeName) {
  const std::string input = GetParam().input;  // exactly sized copy
  EXPECT_EQ(sanitize_file_name(input), GetParam().expected);
}

// Ordinary names pass unchanged, including non-ASCII letters, device names such as CON and a
// trailing dot.
INSTANTIATE_TEST_SUITE_P(
    PlainNames, SanitizeFileNameTest,
    ::testing::Values(NameCase{"report.csv", "report.csv"}, NameCase{"Gr\u00fc\u00dfe straße.pdf", "Gr\u00fc\u00dfe straße.pdf"},
                      NameCase{"CON", "CON"}, NameCase{"name.", "name."}, NameCase{"a+b (1).txt", "a+b (1).txt"}));

INSTANTIATE_TEST_SUITE_P(
    WindowsPaths, SanitizeFileNameTest,
    ::testing::Values(NameCase{"C:\\Users\\me\\Downloads\\report.pdf", "report.pdf"},
                      NameCase{"C:/Users/me/report.pdf", "report.pdf"},
                      NameCase{"folder\\sub/mixed.txt", "mixed.txt"},
                      NameCase{"/home/user/docs/", "docs"},
                      NameCase{"folder\\sub\\\\", "sub"},
                      NameCase{"a/./b/.", "b"},
                      NameCase{"..\\..\\evil.exe", "evil.exe"},
                      NameCase{"\\\\server\\share\\file.txt", "file.txt"},
                      NameCase{"//server/share/file.txt", "file.txt"},
                      NameCase{"\\\\?\\C:\\dir\\f.txt", "f.txt"},
                      NameCase{"\\\\?\\UNC\\server\\share\\g.txt", "g.txt"}));

// When a prefix leaves no segment, the whole input is kept with separators and colons replaced.
// Only a single drive letter followed by more text is removed, so AB: counts as part of the name.
INSTANTIATE_TEST_SUITE_P(
    DrivesAndPrefixesAlone, SanitizeFileNameTest,
    ::testing::Values(NameCase{"C:report.pdf", "report.pdf"}, NameCase{"AB:report.pdf", "AB_report.pdf"},
                      NameCase{"C:", "C_"}, NameCase{"C:\\", "C__"}, NameCase{"\\\\server\\share", "__server_share"},
                      NameCase{"\\\\.\\COM1", "__._COM1"}, NameCase{"/", "_"}));

INSTANTIATE_TEST_SUITE_P(
    DotDotAndDots, SanitizeFileNameTest,
    ::testing::Values(NameCase{"a/b/..", "a_b_.."}, NameCase{"..", "brenvolta-export.bin"},
                      NameCase{".", "brenvolta-export.bin"}, NameCase{"...", "brenvolta-export.bin"},
                      NameCase{".hidden", "hidden"}, NameCase{"...config", "config"}, NameCase{". .a", ".a"},
                      NameCase{". .", "brenvolta-export.bin"}, NameCase{". ..", "brenvolta-export.bin"},
                      NameCase{"..\u3000..", "brenvolta-export.bin"}, NameCase{"dir/. ..", "brenvolta-export.bin"},
                      NameCase{". ...", "..."},
                      NameCase{"dir/.env", "env"}));

// Trimming follows Unicode White_Space, including the ideographic, no-break and U+0085 spaces. It
// applies to the chosen segment, so dir/ followed by an em space gives the fallback.
INSTANTIATE_TEST_SUITE_P(
    WhiteSpaceAndEmpty, SanitizeFileNameTest,
    ::testing::Values(NameCase{"", "brenvolta-export.bin"}, NameCase{"   ", "brenvolta-export.bin"},
                      NameCase{"\t\n\r", "brenvolta-export.bin"}, NameCase{"  report.pdf  ", "report.pdf"},
                      NameCase{"\u3000report.pdf\u00a0", "report.pdf"}, NameCase{"\u2003", "brenvolta-export.bin"},
                      NameCase{"dir/\u2003", "brenvolta-export.bin"}, NameCase{"\u0085name\u0085", "name"}));

// Forbidden characters, C0 and C1 controls and DEL each become one underscore. Tabs at either end
// are trimmed first as white space. U+0085 is trimmed at the ends but replaced inside a name,
// while an inner U+00A0 is kept.
INSTANTIATE_TEST_SUITE_P(
    ForbiddenAndControlCharacters, SanitizeFileNameTest,
    ::testing::Values(NameCase{"a<b>c:d\"e|f?g*h", "a_b_c_d_e_f_g_h"}, NameCase{"a\tb.txt", "a_b.txt"},
                      NameCase{"\tname.txt\t", "name.txt"}, NameCase{std::string("a\0b", 3), "a_b"},
                      NameCase{"a\x01" "b\x1f" "c\x7f", "a_b_c_"}, NameCase{"a\u0085b", "a_b"},
                      NameCase{"a\u009fb\u00a0c", "a_b\u00a0c"}, NameCase{"what?.pdf", "what_.pdf"}));

// Bidirectional controls would let "Rechnung\u202Efdp.exe" show as "Rechnungexe.pdf".
INSTANTIATE_TEST_SUITE_P(
    BidirectionalControls, SanitizeFileNameTest,
    ::testing::Values(NameCase{"Rechnung\u202Efdp.exe", "Rechnung_fdp.exe"},
                      NameCase{"a\u200Eb\u200Fc", "a_b_c"},
                      NameCase{"\u202A\u202B\u202C\u202D\u202E.pdf", "_____.pdf"},
                      NameCase{"x\u2066\u2067\u2068\u2069.txt", "x____.txt"},
                      // Their neighbours stay.
                      NameCase{"a\u200Db\u2029c\u206A.txt", "a\u200Db\u2029c\u206A.txt"}));

// 255 bytes is the longest name a file system takes: a longer one is cut
// where a character begins and keeps its extension.
INSTANTIATE_TEST_SUITE_P(
    LongNames, SanitizeFileNameTest,
    ::testing::Values(NameCase{std::string(251, 'a') + ".pdf", std::string(251, 'a') + ".pdf"},
                      NameCase{std::string(252, 'a') + ".pdf", std::string(251, 'a') + ".pdf"},
                      NameCase{std::string(300, 'a'), std::string(255, 'a')},
                      // 126 two-byte characters and ".csv" make 256 bytes.
                      NameCase{[] { std::string s; for (int i = 0; i < 126; ++i) s += "\u00fc"; return s + ".csv"; }(),
                               [] { std::string s; for (int i = 0; i < 125; ++i) s += "\u00fc"; return s + ".csv"; }()},
                      NameCase{"a" + [] { std::string s; for (int i = 0; i < 90; ++i) s += "\u20ac"; return s; }(),
                               "a" + [] { std::string s; for (int i = 0; i < 84; ++i) s += "\u20ac"; return s; }()},
                      // An "extension" too long to be one is cut like the rest.
                      NameCase{"x." + std::string(300, 'e'), "x." + std::string(253, 'e')},
                      // Shortened after the folders, spaces and dots are gone.
                      NameCase{"dir/ ..." + std::string(260, 'b') + ".txt ", std::string(251, 'b') + ".txt"}));

// The filter maps one code point at a time. ASCII punctuation forbidden in names, C0, DEL, C1 and
// the bidirectional marks, embeddings and isolates all become an underscore. Everything else comes
// back unchanged, including the neighbouring zero width joiner, U+2029 and U+206A. The values
// 0x1F, 0x7F, 0x80 and 0x9F pin both ends of the control ranges.
TEST(FileNameCharFilterTest, ReplacesExactlyTheForbiddenCharacters) {
  for (const char32_t c : {U'"', U'*', U'/', U':', U'<', U'>', U'?', U'\\', U'|', char32_t{0}, char32_t{0x1F},
                           char32_t{0x7F}, char32_t{0x80}, char32_t{0x9F}, char32_t{0x200E}, char32_t{0x200F},
                           char32_t{0x202A}, char32_t{0x202E}, char32_t{0x2066}, char32_t{0x2069}}) {
    // The code point is printed as a number, since many of these characters are invisible.
    EXPECT_EQ(file_name_char_filter(c), U'_') << static_cast<std::uint32_t>(c);
  }
  for (const char32_t c : {U'a', U' ', U'.', U'\'', U'%', U'+', U'~', char32_t{0xA0}, U'\u00fc', U'\u20ac',
                           char32_t{0x1F600}, char32_t{0x200D}, char32_t{0x2029}, char32_t{0x206A}}) {
    EXPECT_EQ(file_name_char_filter(c), c) << static_cast<std::uint32_t>(c);
  }
}

class FileNameFromUrlTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(FileNameFromUrlTest, TakesTheLastSegment) {
  const std::string input = GetParam().input;
  EXPECT_EQ(file_name_from_url(input), GetParam().expected);
}

// Only the last non-empty path segment counts, and the query and fragment are dropped. Percent
// escapes are not decoded, so b%2Fc stays one name. A URL without a path segment gives the
// fallback, as do blob, data and mailto URLs and text that does not parse.
INSTANTIATE_TEST_SUITE_P(
    Urls, FileNameFromUrlTest,
    ::testing::Values(NameCase{"https://example.org/files/report.pdf?x=1#frag", "report.pdf"},
                      NameCase{"https://example.org/files/Gr%C3%BC%C3%9Fe.csv", "Gr%C3%BC%C3%9Fe.csv"},
                      NameCase{"https://example.org/files/folder/", "folder"},
                      NameCase{"https://example.org/a//", "a"},
                      NameCase{"https://example.org/a/b%2Fc", "b%2Fc"},
                      NameCase{"https://example.org/a/.hidden", "hidden"},
                      NameCase{"https://example.org/a/what%3F", "what%3F"},
                      NameCase{"file:///C:/x/y.txt", "y.txt"},
                      NameCase{"https://example.org", "brenvolta-export.bin"},
                      NameCase{"https://example.org/", "brenvolta-export.bin"},
                      NameCase{"https://example.org/?name=x.pdf", "brenvolta-export.bin"},
                      NameCase{"blob:https://example.org/0d6c-11aa", "brenvolta-export.bin"},
                      NameCase{"data:text/plain,hello", "brenvolta-export.bin"},
                      NameCase{"mailto:someone@example.org", "brenvolta-export.bin"},
                      NameCase{"not a url", "brenvolta-export.bin"},
                      NameCase{"", "brenvolta-export.bin"}));

// nullopt means the header gave no usable name. That differs from the fallback name, which some
// starred cases return.
struct DispositionCase {
  std::string value;
  std::optional<std::string> expected;
};

// An absent expectation prints as none, so failing cases stay readable.
void PrintTo(const DispositionCase& c, std::ostream* os) {
  *os << '"' << c.value << "\" -> " << (c.expected ? '"' + *c.expected + '"' : std::string("none"));
}

class ContentDispositionTest : public ::testing::TestWithParam<DispositionCase> {};

TEST_P(ContentDispositionTest, FindsTheName) {
  const std::string value = GetParam().value;
  EXPECT_EQ(file_name_from_content_disposition(value), GetParam().expected);
}

// filename is recognised in lower or upper case, with quoted or bare values. The value is
// sanitised but not percent-decoded, so a%20b.pdf stays as it is. A semicolon ends the parameter
// even inside quotes, which leaves a.
INSTANTIATE_TEST_SUITE_P(
    PlainParameter, ContentDispositionTest,
    ::testing::Values(DispositionCase{"attachment; filename=\"report.pdf\"", "report.pdf"},
                      DispositionCase{"attachment; filename=report.pdf", "report.pdf"},
                      DispositionCase{"attachment; FILENAME=\"X.PDF\"", "X.PDF"},
                      DispositionCase{"  attachment ;  filename=\"spaced name.pdf\"  ", "spaced name.pdf"},
                      DispositionCase{"inline; filename=\"..\\\\..\\\\evil.exe\"", "evil.exe"},
                      DispositionCase{"attachment; filename=\"a%20b.pdf\"", "a%20b.pdf"},
                      DispositionCase{"attachment; filename=\"a;b.pdf\"", "a"},
                      DispositionCase{"attachment; filename=\"Rechnung\u202Efdp.exe\"", "Rechnung_fdp.exe"},
                      DispositionCase{"attachment; filename=\"" + std::string(260, 'r') + ".pdf\"",
                                      std::string(251, 'r') + ".pdf"}));

// filename* wins over filename in either order, and only UTF-8, in any case, is percent-decoded.
// With iso-8859-1 and no escapes the whole raw value becomes the name. With a language tag, a
// following plain filename is used instead. Invalid escapes such as %zz stay literal, and + is not
// a space. An empty filename* gives the fallback and hides a later filename.
INSTANTIATE_TEST_SUITE_P(
    StarredParameter, ContentDispositionTest,
    ::testing::Values(
        DispositionCase{"attachment; filename=\"a.pdf\"; filename*=UTF-8''%C3%BCber.pdf", "\u00fcber.pdf"},
        DispositionCase{"attachment; filename*=UTF-8''%C3%BCber.pdf; filename=\"a.pdf\"", "\u00fcber.pdf"},
        DispositionCase{"attachment; filename*=utf-8''%c3%bcber.pdf", "\u00fcber.pdf"},
        DispositionCase{"attachment; FILENAME*=\"UTF-8''x.pdf\"", "x.pdf"},
        DispositionCase{"attachment; filename*=iso-8859-1''abc.pdf", "iso-8859-1''abc.pdf"},
        DispositionCase{"attachment; filename*=iso-8859-1'de'%FCber.pdf; filename=\"fallback.pdf\"", "fallback.pdf"},
        DispositionCase{"attachment; filename*=UTF-8''dir%2Fsub%2Ffile.pdf", "file.pdf"},
        DispositionCase{"attachment; filename*=UTF-8''Rechnung%E2%80%AEfdp.exe", "Rechnung_fdp.exe"},
        DispositionCase{"attachment; filename*=UTF-8''100%25%20sure%zz+x.pdf", "100% sure%zz+x.pdf"},
        DispositionCase{"attachment; filename*=", "brenvolta-export.bin"},
        DispositionCase{"attachment; filename*=\"\"; filename=\"late.pdf\"", "brenvolta-export.bin"}));

// A name that is empty or only quotes gives no name. Only all-lowercase or all-uppercase spellings
// are recognised, and spaces around the equals sign stop a match. An escaped iso-8859-1 value
// without a plain fallback also gives no name.
INSTANTIATE_TEST_SUITE_P(
    NoName, ContentDispositionTest,
    ::testing::Values(DispositionCase{"attachment", std::nullopt}, DispositionCase{"", std::nullopt},
                      DispositionCase{"attachment; filename=", std::nullopt},
                      DispositionCase{"attachment; filename=\"\"", std::nullopt},
                      DispositionCase{"attachment; filename=\"\"\"\"", std::nullopt},
                      DispositionCase{"attachment; filename*=iso-8859-1''%FCber.pdf", std::nullopt},
                      DispositionCase{"attachment; FileName=\"x.pdf\"", std::nullopt},
                      DispositionCase{"attachment; filename = \"x.pdf\"", std::nullopt},
                      DispositionCase{"attachment; Filename*=UTF-8''x.pdf", std::nullopt}));

}  // namespace
}  // namespace bv::downloads
