// Error texts, edge cases and the API beyond the conformance data.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "url/parser.hpp"
#include "url/url.hpp"
#include "wpt_data.hpp"

namespace bv::url {
namespace {

using testing::ExactBuffer;

TEST(UrlErrors, MessagesAreExact) {
  const std::pair<ParseError, std::string_view> cases[] = {
      {ParseError::EmptyHost, "empty host"},
      {ParseError::IdnaError, "invalid international domain name"},
      {ParseError::InvalidPort, "invalid port number"},
      {ParseError::InvalidIpv4Address, "invalid IPv4 address"},
      {ParseError::InvalidIpv6Address, "invalid IPv6 address"},
      {ParseError::InvalidDomainCharacter, "invalid domain character"},
      {ParseError::RelativeUrlWithoutBase, "relative URL without a base"},
      {ParseError::RelativeUrlWithCannotBeABaseBase, "relative URL with a cannot-be-a-base base"},
      {ParseError::SetHostOnCannotBeABaseUrl, "a cannot-be-a-base URL doesn\u2019t have a host to set"},
      {ParseError::Overflow, "URLs more than 4 GB are not supported"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(message(error), text);
}

TEST(UrlErrors, InputsGiveTheirError) {
  struct Case {
    std::string input;
    const char* base;
    ParseError error;
  };
  const Case cases[] = {
      {"http://", nullptr, ParseError::EmptyHost},
      {"http://user@/x", nullptr, ParseError::EmptyHost},
      {"http://:80/", nullptr, ParseError::EmptyHost},
      {"http://xn--a.\xC3\x9F/", nullptr, ParseError::IdnaError},
      {"http://\xEF\xBF\xBD.com/", nullptr, ParseError::IdnaError},
      {"http://h:65536/", nullptr, ParseError::InvalidPort},
      {"http://h:8a/", nullptr, ParseError::InvalidPort},
      {"http://1.2.3.256/", nullptr, ParseError::InvalidIpv4Address},
      {"http://0x100000000/", nullptr, ParseError::InvalidIpv4Address},
      {"http://[::1/", nullptr, ParseError::InvalidIpv6Address},
      {"http://[1:2:3:4:5:6:7:8:9]/", nullptr, ParseError::InvalidIpv6Address},
      {"http://a b/", nullptr, ParseError::InvalidDomainCharacter},
      {"http://a%25b/", nullptr, ParseError::InvalidDomainCharacter},
      {"sc://a^b/", nullptr, ParseError::InvalidDomainCharacter},
      {"/path", nullptr, ParseError::RelativeUrlWithoutBase},
      {"", nullptr, ParseError::RelativeUrlWithoutBase},
      {"x", "mailto:someone@example.com", ParseError::RelativeUrlWithCannotBeABaseBase},
  };
  for (const auto& c : cases) {
    std::optional<Url> base;
    if (c.base) base = *parse(c.base);
    const ExactBuffer buf(c.input);
    const auto url = parse(buf.view(), base ? &*base : nullptr);
    ASSERT_FALSE(url.has_value()) << c.input << " parsed as " << url->href();
    EXPECT_EQ(url.error(), c.error) << c.input << ": " << message(url.error());
  }
}

TEST(UrlErrors, HostOfOpaquePathUrlCannotBeSet) {
  auto url = parse("mailto:someone@example.com");
  ASSERT_TRUE(url);
  const auto result = url->set_host("example.org");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), ParseError::SetHostOnCannotBeABaseUrl);
  EXPECT_EQ(url->href(), "mailto:someone@example.com");
}

TEST(UrlErrors, InputOfFourGibibytesIsRefusedBeforeReading) {
  // Only the length is looked at; the bytes behind the view are never read.
  static const char byte = 'a';
  const std::string_view huge(&byte, std::size_t{1} << 32);
  const auto url = parse(huge);
  ASSERT_FALSE(url);
  EXPECT_EQ(url.error(), ParseError::Overflow);
}

TEST(UrlEdgeCases, NulBytes) {
  struct Case {
    std::string input;
    std::optional<std::string> href;  // nullopt: failure
  };
  const Case cases[] = {
      {std::string("http://a\0b/", 11), std::nullopt},
      {std::string("http://h/a\0b", 12), "http://h/a%00b"},
      {std::string("http://h/?a\0b", 13), "http://h/?a%00b"},
      {std::string("http://h/#a\0b", 13), "http://h/#a%00b"},
      {std::string("\0http://h/\0", 11), "http://h/"},
      {std::string("sc:\0", 4), "sc:"},
      {std::string("sc:a\0b", 6), "sc:a%00b"},
      {std::string("http://h%00/"), std::nullopt},
  };
  for (const auto& c : cases) {
    const ExactBuffer buf(c.input);
    const auto url = parse(buf.view());
    if (!c.href) {
      EXPECT_FALSE(url) << testing::entry_key(c.input);
    } else {
      ASSERT_TRUE(url) << testing::entry_key(c.input);
      EXPECT_EQ(url->href(), *c.href);
    }
  }
}

TEST(UrlEdgeCases, InvalidUtf8BecomesReplacementCharacter) {
  struct Case {
    std::string input;
    std::optional<std::string> href;
  };
  const Case cases[] = {
      {"http://h/\xFF", "http://h/%EF%BF%BD"},
      {"http://h/\xC3", "http://h/%EF%BF%BD"},
      {"http://h/\xE2\x82", "http://h/%EF%BF%BD"},
      {"http://h/\xED\xA0\x80", "http://h/%EF%BF%BD%EF%BF%BD%EF%BF%BD"},
      {"http://h/?\xC0\xAF", "http://h/?%EF%BF%BD%EF%BF%BD"},
      {"http://h/#\xF4\x90\x80\x80", "http://h/#%EF%BF%BD%EF%BF%BD%EF%BF%BD%EF%BF%BD"},
      {"sc:\xFE", "sc:%EF%BF%BD"},
      {"http://\xFF/", std::nullopt},
      {"http://h%FF/", std::nullopt},
      {"sc://\xFF/", "sc://%EF%BF%BD/"},
      {"http://h/\xC3\xA9", "http://h/%C3%A9"},
  };
  for (const auto& c : cases) {
    const ExactBuffer buf(c.input);
    const auto url = parse(buf.view());
    if (!c.href) {
      EXPECT_FALSE(url) << testing::entry_key(c.input);
    } else {
      ASSERT_TRUE(url) << testing::entry_key(c.input);
      EXPECT_EQ(url->href(), *c.href);
    }
  }
}

TEST(UrlEdgeCases, VeryLongInputs) {
  const std::string path(1 << 20, 'a');
  auto url = parse(ExactBuffer("https://example.com/" + path + "?q#f").view());
  ASSERT_TRUE(url);
  EXPECT_EQ(url->pathname().size(), path.size() + 1);

  std::string host;
  for (int i = 0; i < 20000; ++i) host += "ab.";
  host += "com";
  url = parse(ExactBuffer("http://" + host + "/").view());
  ASSERT_TRUE(url);
  EXPECT_EQ(url->host(), host);

  std::string dots(100000, '/');
  url = parse(ExactBuffer("http://h" + dots + "..").view());
  ASSERT_TRUE(url);

  const std::string long_label = std::string(3000, 'x') + "\xC3\x9F";
  url = parse(ExactBuffer("http://" + long_label + "/").view());
  ASSERT_TRUE(url);
  EXPECT_EQ(url->host()->substr(0, 4), "xn--");
}

TEST(UrlApi, ComponentsOfATypicalUrl) {
  const auto url = parse("HTTPS://User:Pa%20ss@App.Example.COM:8443/a/./b/../c?x=1&y=%zz#Frag");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme(), "https");
  EXPECT_EQ(url->username(), "User");
  EXPECT_EQ(url->password(), "Pa%20ss");
  EXPECT_EQ(url->host_kind(), HostKind::Domain);
  EXPECT_EQ(url->host(), "app.example.com");
  EXPECT_EQ(url->port(), 8443);
  EXPECT_EQ(url->pathname(), "/a/c");
  EXPECT_EQ(url->query(), "x=1&y=%zz");
  EXPECT_EQ(url->fragment(), "Frag");
  EXPECT_TRUE(url->is_special());
  EXPECT_FALSE(url->has_opaque_path());
  EXPECT_EQ(url->origin(), "https://app.example.com:8443");
  EXPECT_EQ(url->href(), "https://User:Pa%20ss@app.example.com:8443/a/c?x=1&y=%zz#Frag");
}

TEST(UrlApi, HostKinds) {
  const std::pair<const char*, HostKind> cases[] = {
      {"http://example.com/", HostKind::Domain}, {"http://0x7f.1/", HostKind::Ipv4},
      {"http://[::1]/", HostKind::Ipv6},         {"sc://opaque/", HostKind::Opaque},
      {"file:///etc", HostKind::Empty},          {"sc:/path", HostKind::None},
  };
  for (const auto& [input, kind] : cases) EXPECT_EQ(parse(input)->host_kind(), kind) << input;
  EXPECT_EQ(parse("http://0x7f.1/")->host(), "127.0.0.1");
  EXPECT_FALSE(parse("sc:/path")->host().has_value());
}

TEST(UrlApi, SetQuery) {
  auto url = parse("https://h/p?old#f");
  url->set_query(std::nullopt);
  EXPECT_EQ(url->href(), "https://h/p#f");
  url->set_query("");
  EXPECT_EQ(url->href(), "https://h/p?#f");
  url->set_query("a b#c'd");
  EXPECT_EQ(url->query(), "a%20b%23c%27d");
  auto other = parse("sc://h/p");
  other->set_query("a'b?c");
  EXPECT_EQ(other->href(), "sc://h/p?a'b?c");
}

TEST(UrlApi, SetHostKeepsPathAndQuery) {
  auto url = parse("https://a.example/p?q");
  ASSERT_TRUE(url->set_host("B.example:444"));
  EXPECT_EQ(url->href(), "https://b.example:444/p?q");
  const auto bad = url->set_host("a b");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), ParseError::InvalidDomainCharacter);
  EXPECT_EQ(url->host(), "b.example");
}

TEST(UrlApi, EqualityComparesComponents) {
  EXPECT_EQ(*parse("HTTP://EXAMPLE.com:80/"), *parse("http://example.com/"));
  EXPECT_NE(*parse("http://example.com/a"), *parse("http://example.com/b"));
}

// Plain absolute URLs take a direct parser; whatever it accepts must come out
// exactly as from the state machine alone, and what it leaves must still parse.
void expect_same_as_state_machine(const std::string& input) {
  const ExactBuffer buf(input);
  Url direct;
  Url general;
  const auto a = Parser::parse(buf.view(), nullptr, direct);
  const auto b = Parser::parse_general(buf.view(), nullptr, general);
  ASSERT_EQ(a.has_value(), b.has_value()) << testing::entry_key(input);
  if (!a) {
    EXPECT_EQ(a.error(), b.error()) << testing::entry_key(input);
    return;
  }
  EXPECT_EQ(direct.href(), general.href()) << testing::entry_key(input);
  // Equal also in every component offset, kind and port.
  EXPECT_TRUE(direct == general) << testing::entry_key(input);
  EXPECT_EQ(direct.pathname(), general.pathname()) << testing::entry_key(input);
  EXPECT_EQ(direct.host(), general.host()) << testing::entry_key(input);
  EXPECT_EQ(direct.query(), general.query()) << testing::entry_key(input);
  EXPECT_EQ(direct.fragment(), general.fragment()) << testing::entry_key(input);
}

TEST(UrlPlainParser, AgreesWithTheStateMachine) {
  const char* const cases[] = {
      "https://APP.Example.COM:443/a/b?c=d'e#f g",
      "http://h:0080/", "http://h:/p", "http://h:65535", "http://h:65536/", "http://h:8a/", "ws://h:80/",
      "wss://h:443?q", "ftp://h:21#", "http://h", "http://h?", "http://h#", "http://h\\a\\b?c\\d#e\\f",
      "http://h/a/./b", "http://h/a/%2E%2e/b", "http://h/..", "http://h/.x/..y/%2ex",
      "http://u:p@h/", "http://@h/", "http://h@/", "http:/h/", "http:h", "HTTP://h/",
      "http://xn--nxasmq6b.com/", "http://XN--a.com/", "http://a.xn--.com/", "http://axn--b.com/",
      "http://1.2.3.4/", "http://1.2.3.4./", "http://0x7f.1/", "http://a.0x1g/", "http://a.1/", "http://1.a/",
      "http://[::1]:8080/x", "http://[::1]x/", "http://[::1/", "http://[::1]:/", "http://%41.com/",
      "http://a^b/", "http://a_b.c-d/", "http://./", "http://../", "http://a..b/",
      "http://h/\x7F\x01<>\"`{}^|?\x7F<>\"'`#\x7F<>\"`",
      "http://b\xC3\xBC" "cher.example/stra\xC3\x9F" "e?q=\xC3\xA4#\xC3\xA4",
      "http://h/\xFF", "sc:\xFE", "http://h/a\tb", " http://h/", "http://h/ ", "http://h/a b",
      "sc:a b ?c d #e f", "sc:a b#c", "sc:a ", "sc:a  ?", "sc: ?", "sc:", "sc:?", "sc:#", "javascript:void(0)",
      "data:text/html,<h1>Hallo 87</h1>", "mailto:a@b.example?subject=Gr\xC3\xB6\xC3\x9F" "e%20x",
      "blob:https://a.example/550e8400-e29b-41d4-a716-446655440000",
      "sc://Host/a?b'c#d", "sc://h:99/", "sc://h:/", "sc://h:x/", "sc:///x", "sc://[::1]/", "sc://a b/",
      "sc://a%zz/", "sc://\xC3\xA4/", "sc://h", "sc://h?x", "sc://h\\x/y", "sc:/", "sc:/a/b", "sc://u@h/",
      "sc:/a/../b", "sc:/./a", "sc:/.//a", "file:///C:/x", "file://h/x", "a+b-c.d:x", "1a:x", "a:b:c",
      "http://h/%zz/%2", "http://h/?%zz", "http://h/#%zz",
  };
  for (const char* c : cases) expect_same_as_state_machine(c);

  // Every byte in every component, inside runs long enough for the scanner's
  // sixteen-byte blocks.
  const std::string pad(19, 'a');
  std::vector<std::string> bytes;
  for (int b = 0; b < 0x80; ++b) bytes.emplace_back(1, static_cast<char>(b));
  for (const char* s : {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xC2\x80", "\xFF"}) bytes.emplace_back(s);
  for (const std::string& b : bytes) {
    for (const char* prefix : {"http://h", "sc://h", "sc:", "sc:/"}) {
      expect_same_as_state_machine(prefix + ("/" + pad + b + pad + "/" + pad + b + "?" + pad + b + pad + "#" + pad + b + pad));
      expect_same_as_state_machine(prefix + ("/" + pad + "?" + pad + b + "#" + pad + b));
      expect_same_as_state_machine(std::string(prefix) + "x" + b + "y" + pad + b);
    }
    expect_same_as_state_machine("http://" + pad + b + pad + ".example/" + pad);
    expect_same_as_state_machine("sc://" + pad + b + pad + ":1/" + pad);
  }

  const auto data = testing::load_wpt("urltestdata.json");
  if (!data) FAIL() << "web-platform-tests URL data not found in " << BV_WPT_URL_DIR;
  for (const auto& entry : *data) {
    if (entry.is_object() && (!entry.contains("base") || entry.at("base").is_null())) {
      expect_same_as_state_machine(entry.at("input").get<std::string>());
    }
  }
}

TEST(UrlApi, SettersTakeTextOfTheUrlItself) {
  // The setters read their argument before the serialisation it may point
  // into is rebuilt.
  auto url = parse("https://h/p?a'b#frag");
  const std::string_view query = *url->query();
  url->set_query(query);
  EXPECT_EQ(url->href(), "https://h/p?a%27b#frag");
  url->set_hash(*url->query());
  EXPECT_EQ(url->href(), "https://h/p?a%27b#a%27b");
  url->set_pathname(url->href());
  EXPECT_EQ(url->pathname(), "/https://h/p%3Fa%27b%23a%27b");
}

TEST(UrlApi, PercentDecode) {
  EXPECT_EQ(percent_decode("a%20b%2"), "a b%2");
  EXPECT_EQ(percent_decode("%zz%41+"), "%zzA+");
  EXPECT_EQ(percent_decode("%"), "%");
}

}  // namespace
}  // namespace bv::url
