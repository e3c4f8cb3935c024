// Fuzz target of the URL parser: any bytes must parse or fail cleanly, the
// direct parser of plain URLs must agree with the state machine, and what
// parses must serialise to text that parses to the same URL.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "url/parser.hpp"
#include "url/url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto url = bv::url::parse(input);
  {
    bv::url::Url general;
    const auto result = bv::url::Parser::parse_general(input, nullptr, general);
    if (result.has_value() != url.has_value()) std::abort();
    if (result ? !(general == *url) : result.error() != url.error()) std::abort();
  }
  if (!url) {
    (void)bv::url::message(url.error());
    return 0;
  }
  const std::string href = url->href();
  (void)url->origin();
  auto again = bv::url::parse(href);
  if (!again || again->href() != href) std::abort();

  // Relative resolution against what parsed, and the setters.
  (void)bv::url::parse(input.substr(size / 2), &*url);
  bv::url::Url copy = *url;
  const std::string_view part = input.substr(0, size / 3);
  copy.set_pathname(part);
  copy.set_search(part);
  copy.set_hash(part);
  copy.set_query(part);
  (void)copy.set_host(part);
  (void)copy.href();
  (void)bv::url::parse_urlencoded(input);
  return 0;
}
