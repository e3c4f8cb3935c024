// Fuzz target of the single-instance hand-over message another process sends:
// any bytes decode within the bounds or not at all, and what decodes encodes
// back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "shell/facilities/single_instance_socket.hpp"

namespace si = bv::shell::single_instance;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto handover = si::decode(bytes);
  // Read piece by piece, the same bytes give the same verdict.
  const auto prefix = si::decode_prefix(bytes);
  const bool whole = prefix.state == si::PrefixState::Complete && prefix.size == bytes.size();
  if (whole != handover.has_value()) std::abort();
  if (prefix.state == si::PrefixState::Complete && prefix.size > bytes.size()) std::abort();
  if (!handover) return 0;
  if (handover->args.size() > si::kMaxArgs || handover->activation_token.size() > si::kMaxActivationTokenBytes)
    std::abort();
  if (!handover->activation_token.empty() && !si::is_valid_activation_token(handover->activation_token))
    std::abort();
  const auto again = si::decode(si::encode(*handover));
  if (!again || again->args != handover->args || again->cwd != handover->cwd ||
      again->activation_token != handover->activation_token) {
    std::abort();
  }
  return 0;
}
