#pragma once
// Joins message parts into one text (the compiler has no std::format).
// Internal to the shell.
#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>

namespace bv::shell {

template <class... Parts>
[[nodiscard]] std::string cat(const Parts&... parts) {
  std::string out;
  auto append = [&out](const auto& part) {
    using T = std::decay_t<decltype(part)>;
    if constexpr (std::is_same_v<T, bool>) {
      out += part ? "true" : "false";
    } else if constexpr (std::is_integral_v<T> && !std::is_same_v<T, char>) {
      out += std::to_string(part);
    } else if constexpr (std::is_same_v<T, char>) {
      out += part;
    } else {
      out += std::string_view(part);
    }
  };
  (append(parts), ...);
  return out;
}

}  // namespace bv::shell
