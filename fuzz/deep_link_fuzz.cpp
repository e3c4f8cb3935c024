// Fuzz target of deep links from the command line or another process: a link
// leads to the web application's own origin, without credentials, or nowhere.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/build_config.hpp"
#include "policy/deep_links.hpp"
#include "url/url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  static const auto app_origin = bv::url::parse(bv::config::web_app_origin)->origin();

  std::vector<std::string> args;
  for (std::size_t at = 0; at <= input.size();) {
    std::size_t end = input.find('\n', at);
    if (end == std::string_view::npos) end = input.size();
    args.emplace_back(input.substr(at, end - at));
    at = end + 1;
  }
  for (const bv::url::Url& link : bv::policy::deep_link_urls_from_args(args)) {
    const auto target = bv::policy::deep_link_target(link);
    if (!target) continue;
    if (target->origin() != app_origin) std::abort();
    if (!target->username().empty() || !target->password().empty()) std::abort();
  }
  return 0;
}
