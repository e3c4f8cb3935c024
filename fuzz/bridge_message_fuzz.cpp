// Fuzz target of the bridge message reader: any bytes must be read or refused
// cleanly, within the limits, and what is read must keep its arguments whole.
// The same bytes handed out in small pieces, with long strings taken past the
// JSON reader, must read exactly as the plain reading does.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "shell/bridge_message.hpp"

namespace {

bool same(const bv::shell::Result<bv::shell::BridgeMessage>& a, const bv::shell::Result<bv::shell::BridgeMessage>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return a.error() == b.error();
  return a->view == b->view && a->href == b->href && a->command == b->command && a->args == b->args &&
         a->raw_body == b->raw_body;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the piece size and the threshold of a long string.
  const std::size_t piece_size = 1 + data[0] % 7;
  const std::size_t threshold = 1 + (data[0] >> 3) % 9;
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);

  bv::shell::BridgeLimits plain{.max_bytes = 1u << 20, .max_depth = 16};
  plain.long_string_bytes = static_cast<std::size_t>(-1);
  auto message = bv::shell::parse_bridge_message(input, plain);
  if (!message && message.error().empty()) std::abort();
  if (message) {
    // Whatever was read writes out again.
    (void)message->args.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }

  bv::shell::BridgeLimits taking = plain;
  taking.long_string_bytes = threshold;
  std::size_t at = 0;
  const bv::shell::BridgeText pieces{[&]() -> std::string_view {
                                       const std::size_t count = std::min(piece_size, input.size() - at);
                                       const std::string_view piece = input.substr(at, count);
                                       at += count;
                                       return piece;
                                     },
                                     piece_size & 1 ? input.size() : 0};
  auto streamed = bv::shell::parse_bridge_message(pieces, taking);
  // A zero byte is found before reading when the text is whole, and only
  // where it is reached when it streams in.
  if (input.find('\0') == std::string_view::npos && !same(message, streamed)) std::abort();
  return 0;
}
