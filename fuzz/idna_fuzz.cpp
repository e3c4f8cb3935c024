// Fuzz target of domain to ASCII: any bytes must convert or fail cleanly,
// and what converts is ASCII that converts to itself again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "url/idna.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)bv::url::detail::domain_to_ascii(input);
  const auto ascii = bv::url::detail::uts46_to_ascii(input);
  if (!ascii) return 0;
  for (char c : *ascii) {
    if (static_cast<unsigned char>(c) >= 0x80) std::abort();
  }
  const auto again = bv::url::detail::uts46_to_ascii(*ascii);
  if (!again || *again != *ascii) std::abort();
  return 0;
}
