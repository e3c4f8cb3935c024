#pragma once
// The geometry of `main` in physical pixels, and its text form in
// window-state.json.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace bv::app {

struct PersistedWindowState {
  std::int32_t x = 0;  // outer position
  std::int32_t y = 0;
  std::uint32_t width = 0;  // inner size
  std::uint32_t height = 0;
  bool maximized = false;
  friend bool operator==(const PersistedWindowState&, const PersistedWindowState&) = default;
};

// The record put into an empty store when the live window is captured.
inline constexpr PersistedWindowState kDefaultWindowState{0, 0, 1280, 840, false};

// Sizes below this are never recorded or restored.
inline constexpr std::uint32_t kMinRecordedWidth = 400;
inline constexpr std::uint32_t kMinRecordedHeight = 300;
[[nodiscard]] constexpr bool is_recordable_size(std::uint32_t width, std::uint32_t height) {
  return width >= kMinRecordedWidth && height >= kMinRecordedHeight;
}

// The file's exact text: seven lines, no line feed after the closing brace.
[[nodiscard]] std::string format_window_state(const PersistedWindowState& state);

// Reads the file's whole content strictly: an object with the five keys (any
// order, each once, other members skipped) or an array of exactly five
// values. Integers only, within their 32-bit ranges; nothing but white space
// after the value. The error text says what was wrong.
[[nodiscard]] std::expected<PersistedWindowState, std::string> read_persisted_window_state(std::string_view bytes);

}  // namespace bv::app
