// Fuzz target of download file names from a page, a URL or a server's
// Content-Disposition header: whatever comes in, the result is one plain name
// that cannot leave the chosen folder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "downloads/file_names.hpp"

namespace {

void check_name(const std::string& name) {
  if (name.empty() || name == "." || name == "..") std::abort();
  for (unsigned char c : name) {
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  check_name(bv::downloads::sanitize_file_name(input));
  check_name(bv::downloads::file_name_from_url(input));
  if (auto name = bv::downloads::file_name_from_content_disposition(input)) check_name(*name);
  return 0;
}
