#pragma once
// The end-to-end tests' hooks into the program: fault injection and shorter
// waits, each read from one environment variable. Only the end-to-end build
// variants arm them (bv_config_variant's TEST_HOOKS); in every other build,
// the product included, no hook reads its variable and each returns "none".
//
//   BRENVOLTA_TEST_FAIL_CONTEXT=1            the application context fails to build
//   BRENVOLTA_TEST_DOWNLOAD_STALL_MS=<ms>    how long a download may receive nothing
//   BRENVOLTA_TEST_UPDATE_CONFIRM_MS=<ms>    the new version's confirmation wait
//   BRENVOLTA_TEST_UPDATE_QUESTION_MS=<ms>   how long the update asks a page whether it may be left
//   BRENVOLTA_TEST_UPDATE_FAULT=<kind>:<step> an update step crashes or fails
#include <cstdlib>
#include <optional>
#include <string_view>

#include "base/build_config.hpp"

namespace bv::base {

// The hook's value, when this build arms hooks and the variable is set.
[[nodiscard]] inline std::optional<std::string_view> test_hook(const char* variable) {
  if (!config::test_hooks) return std::nullopt;
  const char* value = std::getenv(variable);
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
}

}  // namespace bv::base
