// Fuzz target of strict Base64: both decoders agree on every text, and what
// decodes encodes back to the same text (the alphabet is canonical).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/base64.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto decoded = bv::base::decode_base64(text);
  std::string in_place(text);
  const auto in_place_result = bv::base::decode_base64_in_place(in_place);
  if (decoded.has_value() != in_place_result.has_value()) std::abort();
  if (!decoded) {
    if (decoded.error() != in_place_result.error()) std::abort();
    (void)decoded.error().message();
    return 0;
  }
  if (std::string_view(reinterpret_cast<const char*>(decoded->data()), decoded->size()) != in_place) std::abort();
  if (bv::base::encode_base64(*decoded) != text) std::abort();
  return 0;
}
