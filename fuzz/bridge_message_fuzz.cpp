// Fuzz target of the bridge message reader: any bytes must be read or refused
// cleanly, within the limits, and what is read must keep its arguments whole.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "shell/bridge_message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const bv::shell::BridgeLimits limits{.max_bytes = 1u << 20, .max_depth = 16};
  auto message = bv::shell::parse_bridge_message(input, limits);
  if (!message) {
    if (message.error().empty()) std::abort();
    return 0;
  }
  // Whatever was read writes out again.
  (void)message->args.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return 0;
}
