// Conformance with the web-platform-tests URL data, read at run time.
#include <gtest/gtest.h>

#include <iostream>

#include "url/url.hpp"
#include "wpt_data.hpp"

namespace bv::url {
namespace {

using testing::ExactBuffer;
using testing::entry_key;
using testing::load_wpt;

// The URL API's getters.
std::string get(const Url& url, std::string_view name) {
  if (name == "href") return url.href();
  if (name == "origin") return url.origin();
  if (name == "protocol") return std::string(url.scheme()) + ":";
  if (name == "username") return std::string(url.username());
  if (name == "password") return std::string(url.password());
  if (name == "hostname") return url.host().value_or("");
  if (name == "port") return url.port() ? std::to_string(*url.port()) : "";
  if (name == "host") {
    std::string host = url.host().value_or("");
    if (url.host() && url.port()) host += ":" + std::to_string(*url.port());
    return host;
  }
  if (name == "pathname") return url.pathname();
  if (name == "search") return url.query() && !url.query()->empty() ? "?" + std::string(*url.query()) : "";
  if (name == "hash") return url.fragment() && !url.fragment()->empty() ? "#" + std::string(*url.fragment()) : "";
  ADD_FAILURE() << "unknown attribute " << name;
  return {};
}

struct Tally {
  int passed = 0;
  int failed = 0;
  void report(const std::string& what) const {
    std::cout << what << ": " << passed << " passed, " << failed << " failed\n";
  }
};

class WptUrl : public ::testing::Test {};

#define BV_LOAD_OR_FAIL(var, name)                                                         \
  auto var = load_wpt(name);                                                               \
  if (!var) FAIL() << "web-platform-tests URL data not found in " << BV_WPT_URL_DIR; \
  static_assert(true)

TEST_F(WptUrl, UrlTestData) {
  BV_LOAD_OR_FAIL(data, "urltestdata.json");
  Tally tally;
  for (const auto& entry : *data) {
    if (!entry.is_object()) continue;
    const std::string input = entry.at("input");
    const bool expect_failure = entry.value("failure", false);
    std::optional<Url> base;
    bool base_failed = false;
    if (entry.contains("base") && !entry.at("base").is_null()) {
      const ExactBuffer base_buf(entry.at("base").get<std::string>());
      auto parsed = parse(base_buf.view());
      if (parsed) {
        base = std::move(*parsed);
      } else {
        base_failed = true;
      }
    }
    const ExactBuffer buf(input);
    auto url = base_failed ? std::expected<Url, ParseError>(std::unexpected(ParseError::RelativeUrlWithoutBase))
                           : parse(buf.view(), base ? &*base : nullptr);
    bool ok = true;
    if (expect_failure) {
      ok = !url.has_value();
      EXPECT_FALSE(url.has_value()) << "input " << entry_key(input) << " parsed as " << url->href();
    } else if (!url) {
      ok = false;
      ADD_FAILURE() << "input " << entry_key(input) << " failed: " << message(url.error());
    } else {
      for (const char* attr :
           {"href", "protocol", "username", "password", "host", "hostname", "port", "pathname", "search", "hash"}) {
        const std::string want = entry.at(attr);
        const std::string got = get(*url, attr);
        if (got != want) {
          ok = false;
          ADD_FAILURE() << "input " << entry_key(input) << " " << attr << ": got " << entry_key(got) << " want "
                        << entry_key(want);
        }
      }
      if (entry.contains("origin") && get(*url, "origin") != entry.at("origin").get<std::string>()) {
        ok = false;
        ADD_FAILURE() << "input " << entry_key(input) << " origin: got " << url->origin();
      }
    }
    ++(ok ? tally.passed : tally.failed);
  }
  tally.report("urltestdata.json");
}

TEST_F(WptUrl, Setters) {
  BV_LOAD_OR_FAIL(data, "setters_tests.json");
  Tally tally;
  for (const char* setter : {"pathname", "search", "hash", "host"}) {
    for (const auto& entry : data->at(setter)) {
      if (!entry.is_object()) continue;
      const std::string href = entry.at("href");
      const std::string value = entry.at("new_value");
      auto url = parse(ExactBuffer(href).view());
      ASSERT_TRUE(url.has_value()) << href;
      const ExactBuffer buf(value);
      const std::string_view name = setter;
      if (name == "pathname") url->set_pathname(buf.view());
      if (name == "search") url->set_search(buf.view());
      if (name == "hash") url->set_hash(buf.view());
      if (name == "host") (void)url->set_host(buf.view());
      bool ok = true;
      for (const auto& [attr, want] : entry.at("expected").items()) {
        const std::string got = get(*url, attr);
        if (got != want.get<std::string>()) {
          ok = false;
          ADD_FAILURE() << setter << " = " << entry_key(value) << " on " << href << ": " << attr << " got "
                        << entry_key(got) << " want " << entry_key(want.get<std::string>());
        }
      }
      ++(ok ? tally.passed : tally.failed);
    }
  }
  tally.report("setters_tests.json (pathname, search, hash, host)");
}

TEST_F(WptUrl, ToAscii) {
  BV_LOAD_OR_FAIL(data, "toascii.json");
  Tally tally;
  for (const auto& entry : *data) {
    if (!entry.is_object()) continue;
    const std::string input = entry.at("input");
    const auto& output = entry.at("output");
    bool ok = true;
    const ExactBuffer buf("https://" + input + "/x");
    auto url = parse(buf.view());
    if (output.is_null()) {
      if (url) {
        ok = false;
        ADD_FAILURE() << entry_key(input) << " should fail, got " << url->href();
      }
    } else if (!url) {
      ok = false;
      ADD_FAILURE() << entry_key(input) << " failed: " << message(url.error());
    } else if (url->host() != output.get<std::string>() || url->pathname() != "/x") {
      ok = false;
      ADD_FAILURE() << entry_key(input) << " gave " << url->href();
    }
    // The host setter applies the same conversion; a failure keeps "x".
    auto target = parse("https://x/x");
    const ExactBuffer host_buf(input);
    (void)target->set_host(host_buf.view());
    const std::string want_host = output.is_null() ? "x" : output.get<std::string>();
    if (target->host() != want_host) {
      ok = false;
      ADD_FAILURE() << "host setter " << entry_key(input) << " gave " << target->host().value_or("(null)");
    }
    ++(ok ? tally.passed : tally.failed);
  }
  tally.report("toascii.json");
}

TEST_F(WptUrl, UrlencodedParser) {
  BV_LOAD_OR_FAIL(data, "urlencoded-parser-data.json");
  Tally tally;
  for (const auto& entry : *data) {
    if (!entry.is_object()) continue;
    const std::string input = entry.at("input");
    std::vector<std::pair<std::string, std::string>> want;
    for (const auto& pair : entry.at("output")) want.emplace_back(pair.at(0), pair.at(1));
    const auto got = parse_urlencoded(ExactBuffer(input).view());
    EXPECT_EQ(got, want) << entry_key(input);
    ++(got == want ? tally.passed : tally.failed);
  }
  tally.report("urlencoded-parser-data.json");
}

}  // namespace
}  // namespace bv::url
