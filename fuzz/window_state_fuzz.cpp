// Fuzz target of the window-state file reader: any file content gives a state
// or an error, and a state read writes out to text that reads back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/persisted_window_state.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto state = bv::app::read_persisted_window_state(bytes);
  if (!state) return 0;
  const auto again = bv::app::read_persisted_window_state(bv::app::format_window_state(*state));
  if (!again || *again != *state) std::abort();
  return 0;
}
