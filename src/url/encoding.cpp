/*
 * Percent-encodes bytes: each byte in the chosen set becomes %XX with upper-case hex digits, and
 * every other byte is copied unchanged.
 */
#include "url/encoding.hpp"


namespace bv::url::detail {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

}  // namespace

void append_percent_byte(std::string& out, unsigned char c) {
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0xF]);
}

// Unencoded bytes are copied in runs. `start` marks the first byte not yet written, so a run is
// appended only when an encoded byte or the end of the input is reached.
void percent_encode_append(std::string& out, std::string_view input, EncodeSet set) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < input.size(); ++i) {
    const auto c = static_cast<unsigned char>(input[i]);
    if (in_encode_set(c, set)) {
      out.append(input.substr(start, i - start));
      append_percent_byte(out, c);
      start = i + 1;
    }
  }
  out.append(input.substr(start));
}

std::string percent_encode(std::string_view input, EncodeSet set) {
  std::string out;
  out.reserve(input.size());
  percent_encode_append(out, input, set);
  return out;
}


}  // namespace bv::url::detail
