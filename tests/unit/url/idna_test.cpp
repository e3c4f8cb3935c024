// Domain to ASCII: Unicode's UTS #46 conformance cases, and the cases where
// the URL parser's treatment of a host differs from plain UTS #46.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "url/idna.hpp"
#include "url/url.hpp"

namespace bv::url {
namespace {

std::string trim(const std::string& s) {
  const auto a = s.find_first_not_of(" \t");
  if (a == std::string::npos) return {};
  return s.substr(a, s.find_last_not_of(" \t") - a + 1);
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// A column of IdnaTestV2.txt as UTF-8: \uXXXX and \x{X...} escapes
// resolved, "" the empty string. A lone surrogate becomes U+FFFD, as the
// URL parser's UTF-8 decoding would make it.
std::string unescape(const std::string& column) {
  if (column == "\"\"") return {};
  std::string out;
  for (std::size_t i = 0; i < column.size(); ++i) {
    if (column[i] == '\\' && i + 1 < column.size() && (column[i + 1] == 'u' || column[i + 1] == 'x')) {
      std::size_t start = i + 2, len = 4;
      if (column[i + 1] == 'x') {
        start = i + 3;
        len = column.find('}', start) - start;
      }
      char32_t cp = static_cast<char32_t>(std::stoul(column.substr(start, len), nullptr, 16));
      if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
      append_utf8(out, cp);
      i = start + len - (column[i + 1] == 'x' ? 0 : 1);
      continue;
    }
    out.push_back(column[i]);
  }
  return out;
}

// "[B1, V7]" as its codes; an empty column as none.
std::set<std::string> status_codes(const std::string& column) {
  std::set<std::string> out;
  std::string inner = column;
  if (!inner.empty() && inner.front() == '[') inner = inner.substr(1, inner.size() - 2);
  std::stringstream ss(inner);
  std::string code;
  while (std::getline(ss, code, ',')) {
    if (!trim(code).empty()) out.insert(trim(code));
  }
  return out;
}

// Each line gives a source, its toASCII result under non-transitional
// processing (column 4) and the errors found (column 5). The URL standard's
// options switch some checks off, so their codes do not count:
//   V2, V3      hyphens in the third and fourth place, or at a label's ends
//               (CheckHyphens=false);
//   A4_1, A4_2  the lengths of the domain and of its labels, empty labels
//               included (VerifyDnsLength=false);
//   U1          ASCII characters outside letters, digits and hyphen
//               (UseSTD3ASCIIRules=false).
// A source with any other code must be refused; the rest must give column 4.
// The transitional columns (6 and 7) do not apply.
TEST(Uts46Conformance, IdnaTestV2) {
  const auto path = std::filesystem::path(BV_TEST_DATA_DIR) / "IdnaTestV2.txt";
  std::ifstream in(path);
  ASSERT_TRUE(in) << path;
  const std::set<std::string> switched_off = {"V2", "V3", "A4_1", "A4_2", "U1"};
  int passed = 0, failed = 0;
  std::string line;
  std::string version;
  while (std::getline(in, line)) {
    if (line.rfind("# Version: ", 0) == 0) version = trim(line.substr(11));
    const std::string body = line.substr(0, line.find('#'));
    if (trim(body).empty()) continue;
    std::vector<std::string> col;
    std::stringstream ss(body);
    std::string field;
    while (std::getline(ss, field, ';')) col.push_back(trim(field));
    ASSERT_GE(col.size(), 5u) << line;
    const std::string source = unescape(col[0]);
    const std::string to_unicode = col[1].empty() ? source : unescape(col[1]);
    const std::string to_ascii = col[3].empty() ? to_unicode : unescape(col[3]);
    std::set<std::string> errors = status_codes(col[4].empty() ? col[2] : col[4]);
    for (const auto& code : switched_off) errors.erase(code);

    const auto got = detail::uts46_to_ascii(source);
    bool ok;
    if (!errors.empty()) {
      ok = !got.has_value();
      EXPECT_FALSE(got.has_value()) << "line: " << line << "\n  gave " << *got;
    } else {
      ok = got == to_ascii;
      EXPECT_EQ(got.value_or("(refused)"), to_ascii) << "line: " << line;
    }
    ++(ok ? passed : failed);
  }
  EXPECT_EQ(version, detail::idna_unicode_version()) << "the test data and the tables should be of one Unicode version";
  EXPECT_GT(passed, 6000);
  std::cout << "IdnaTestV2.txt (Unicode " << version << "): " << passed << " passed, " << failed << " failed\n";
}

// Hosts through the URL parser: an ASCII host is only lower-cased (its
// A-labels are kept as they are); in any other host every label, A-labels
// included, goes through UTS #46.
TEST(DomainToAscii, HostsThroughTheParser) {
  struct Case {
    const char* host;
    const char* want;  // nullptr: refused
  };
  const Case cases[] = {
      {"\xE1\xBA\x9E.com", "xn--zca.com"},                 // capital sharp s keeps its sharp s
      {"FA\xC3\x9F.de", "xn--fa-hia.de"},                  // non-transitional: no "ss"
      {"a\xE3\x80\x82" "b\xEF\xBC\x8E" "c", "a.b.c"},      // ideographic and full-width full stops
      {"xn--u-ccb.\xC3\x9F", nullptr},                     // an A-label whose label is not in NFC
      {"xn--a.\xC3\x9F", nullptr},                         // an A-label of a disallowed code point
      {"xn--ZCA.\xC3\x9F", "xn--zca.xn--zca"},             // A-labels are matched case-insensitively
      {"xn--xn--a--gua.\xC3\x9F", nullptr},                // a label that decodes to "xn--..."
      {"\xD9\x8A" ".1", nullptr},                          // bidi rule over the whole domain
      {"\xE2\x80\x8D" ".example", nullptr},                // a joiner without context
      {"\xE0\xA4\x95\xE0\xA5\x8D\xE2\x80\x8D", "xn--11b6iy14e"},  // a joiner after a virama
      {"GOOGLE.com", "google.com"},
      {"XN--A.com", "xn--a.com"},                          // ASCII host: kept
  };
  for (const auto& c : cases) {
    auto url = parse(std::string("https://") + c.host + "/");
    if (!c.want) {
      EXPECT_FALSE(url.has_value()) << c.host << " parsed as " << url->href();
    } else {
      ASSERT_TRUE(url.has_value()) << c.host;
      EXPECT_EQ(url->host(), c.want) << c.host;
    }
  }
}

// Punycode is quadratic in a label's length: a hostile page's host with a
// huge label is refused rather than converted.
TEST(DomainToAscii, HugeLabelsAreRefused) {
  std::string label;
  for (int i = 0; i < 5000; ++i) append_utf8(label, 0x4E00 + static_cast<char32_t>(i));
  EXPECT_FALSE(detail::uts46_to_ascii(label).has_value());
  EXPECT_FALSE(detail::uts46_to_ascii("xn--" + std::string(5000, 'a') + "-" + std::string(100, 'b')).has_value());
  EXPECT_TRUE(detail::uts46_to_ascii(label.substr(0, 3 * 4000)).has_value());
}

}  // namespace
}  // namespace bv::url
