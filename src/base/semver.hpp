#pragma once
// Semantic versions (Semantic Versioning 2.0.0): parsing, printing, precedence.
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace bv::base {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // identifiers between '-' and '+', split at '.'
  std::vector<std::string> build;        // identifiers after '+', split at '.'

  // "1.2.3", "1.2.3-beta.1", "1.2.3-beta.1+build.5".
  [[nodiscard]] std::string to_string() const;
};

// Parses the whole text as one version; no surrounding white space, no "v" prefix.
[[nodiscard]] std::expected<Version, std::string> parse_semantic_version(std::string_view text);

// Precedence: major, minor, patch; then the pre-release (a version without one is
// greater; identifiers compared numerically when both are numeric, numeric before
// alphanumeric, otherwise in ASCII order, a shorter list first when it is a prefix);
// then the build metadata as the last tie-break (none before some, identifiers
// compared the same way, numeric ones with leading zeros after equal values without).
[[nodiscard]] std::strong_ordering compare(const Version& a, const Version& b);

[[nodiscard]] inline std::strong_ordering operator<=>(const Version& a, const Version& b) {
  return compare(a, b);
}
[[nodiscard]] inline bool operator==(const Version& a, const Version& b) {
  return compare(a, b) == std::strong_ordering::equal;
}

}  // namespace bv::base
