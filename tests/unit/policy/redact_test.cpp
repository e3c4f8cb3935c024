#include "policy/redact.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/build_config.hpp"

namespace bv::policy {
namespace {

struct Case {
  std::string input;
  std::string expected;
};

TEST(RedactUrlText, Table) {
  const std::string local = std::string(config::local_scheme);
  const Case cases[] = {
      // Full-form schemes: scheme, host, path; the query only as a marker.
      {"https://user:secret@App.Example.COM:8443/a/b?token=abc#frag", "https://app.example.com/a/b?<redacted>"},
      {"https://app.example.com", "https://app.example.com/"},
      {"https://app.example.com/x?", "https://app.example.com/x?<redacted>"},
      {"https://app.example.com/x#only-fragment", "https://app.example.com/x"},
      {"http://[2001:DB8::1]:8080/p?q=1", "http://[2001:db8::1]/p?<redacted>"},
      {"http://127.0.0.1:47810/", "http://127.0.0.1/"},
      {"HTTPS://Example.com/Path", "https://example.com/Path"},
      {"brenvolta://open?invite=xyz", "brenvolta://open?<redacted>"},
      {"brenvolta:/x", "brenvolta:///x"},
      {"BRENVOLTA://Open/a", "brenvolta://Open/a"},
      {local + "://" + std::string(config::local_host) + "/index.html?x",
       local + "://" + std::string(config::local_host) + "/index.html?<redacted>"},
      // Every other scheme is reduced to its name.
      {"about:blank", "about:<redacted>"},
      {"blob:https://app.example.com/1234-5678", "blob:<redacted>"},
      {"data:text/plain;base64,SGVsbG8=", "data:<redacted>"},
      {"mailto:someone@example.com?subject=x", "mailto:<redacted>"},
      {"tel:+491234", "tel:<redacted>"},
      {"file:///home/user/secret.txt", "file:<redacted>"},
      {"ftp://user:pw@host/file", "ftp:<redacted>"},
      {"wss://host/socket?token=1", "wss:<redacted>"},
      {"Custom-Scheme://host/path?q", "custom-scheme:<redacted>"},
      // Text that is not an absolute URL.
      {"", "<unparseable-url>"},
      {"/x", "<unparseable-url>"},
      {"app.example.com/x", "<unparseable-url>"},
      {"http://", "<unparseable-url>"},
      {"https://exa mple.com/", "<unparseable-url>"},
      {"https://host:99999/", "<unparseable-url>"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_url_text_for_log(c.input), c.expected) << c.input;
}

TEST(RedactUrl, ParsedUrlGivesTheSameAsText) {
  for (const char* text : {"https://u:p@h.example/a?b#c", "blob:null/x", "brenvolta://open"}) {
    const auto parsed = url::parse(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(redact_url_for_log(*parsed), redact_url_text_for_log(text));
  }
}

TEST(RedactUrl, QueryPresenceNotContentDecides) {
  auto parsed = url::parse("https://h.example/p");
  ASSERT_TRUE(parsed);
  parsed->set_query("");
  EXPECT_EQ(redact_url_for_log(*parsed), "https://h.example/p?<redacted>");
  parsed->set_query(std::nullopt);
  EXPECT_EQ(redact_url_for_log(*parsed), "https://h.example/p");
}

}  // namespace
}  // namespace bv::policy
