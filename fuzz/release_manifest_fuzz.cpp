// Fuzz target of the release manifest a server answers with: any body must
// give an update, none, or an error, never a fault.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/semver.hpp"
#include "updates/updater.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bv::updates::UpdaterSettings settings = [] {
    bv::updates::UpdaterSettings s;
    s.endpoints = {"http://127.0.0.1/latest.json"};
    s.current_version = *bv::base::parse_semantic_version("0.1.0");
    s.target = "linux-x86_64";
    return s;
  }();
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto result = bv::updates::updater_detail::parse_release_manifest(body, settings);
  if (result && *result && ((*result)->download_url.empty() && (*result)->version.empty())) std::abort();
  return 0;
}
