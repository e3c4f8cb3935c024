/*
 * Parses, prints and orders semantic versions. parse_semantic_version cuts the text at the first
 * '+' and then at the first '-', reads the three numbers with parse_number and reads the
 * dot-separated identifiers with parse_identifiers. compare orders two Versions field by field and
 * uses compare_identifier_lists for both the pre-release and the build identifiers. to_string
 * joins the parts back with the same separators.
 */
#include "base/semver.hpp"

#include <algorithm>
#include <cstddef>

namespace bv::base {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool is_numeric(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), is_digit);
}

// Reads a decimal with no sign, no leading zero and no overflow; `name` only fills the error text.
// The check keeps value*10+digit within 64 bits: for 18446744073709551616, at the last digit value
// is 1844674407370955161 and (UINT64_MAX-6)/10 is 1844674407370955160, so it fails, while a final
// 5 passes.
std::expected<std::uint64_t, std::string> parse_number(std::string_view part, std::string_view name) {
  if (part.empty()) return std::unexpected("empty " + std::string(name) + " version number");
  if (!is_numeric(part)) {
    return std::unexpected("invalid character in " + std::string(name) + " version number");
  }
  if (part.size() > 1 && part[0] == '0') {
    return std::unexpected("leading zero in " + std::string(name) + " version number");
  }
  std::uint64_t value = 0;
  for (const char c : part) {
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) {
      return std::unexpected(std::string(name) + " version number is too large");
    }
    value = value * 10 + digit;
  }
  return value;
}

// An empty text and a leading, trailing or doubled dot each yield an empty identifier and an
// error, so "1.2.3-" and "1.2.3-a..b" fail. Leading zeros are refused only in numeric pre-release
// identifiers, so build metadata such as "007" is kept.
std::expected<std::vector<std::string>, std::string> parse_identifiers(std::string_view text,
                                                                       bool is_pre_release) {
  const std::string_view what = is_pre_release ? "pre-release" : "build metadata";
  std::vector<std::string> identifiers;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    const std::string_view id =
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (id.empty()) return std::unexpected("empty " + std::string(what) + " identifier");
    if (!std::all_of(id.begin(), id.end(), is_identifier_char)) {
      return std::unexpected("invalid character in " + std::string(what) + " identifier");
    }
    if (is_pre_release && id.size() > 1 && id[0] == '0' && is_numeric(id)) {
      return std::unexpected("leading zero in numeric pre-release identifier");
    }
    identifiers.emplace_back(id);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return identifiers;
}

// Compares two numeric identifiers of any length by value; among equal values
// the one written with fewer leading zeros comes first.
std::strong_ordering compare_numeric(std::string_view a, std::string_view b) {
  // For an all-zero text find_first_not_of gives npos, and min turns that into size, so "0" and
  // "00" both strip to empty digits and tie by value.
  const std::string_view a_digits = a.substr(std::min(a.find_first_not_of('0'), a.size()));
  const std::string_view b_digits = b.substr(std::min(b.find_first_not_of('0'), b.size()));
  // With the zeros stripped, more digits means a larger value and equal lengths compare as text,
  // so "10" is greater than "9" with no conversion and no overflow.
  if (auto c = a_digits.size() <=> b_digits.size(); c != 0) return c;
  if (auto c = a_digits.compare(b_digits) <=> 0; c != 0) return c;
  return a.size() <=> b.size();
}

std::strong_ordering compare_identifier_lists(const std::vector<std::string>& a,
                                              const std::vector<std::string>& b) {
  const std::size_t common = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < common; ++i) {
    const bool a_numeric = is_numeric(a[i]);
    const bool b_numeric = is_numeric(b[i]);
    std::strong_ordering c = std::strong_ordering::equal;
    if (a_numeric && b_numeric) {
      c = compare_numeric(a[i], b[i]);
    } else if (a_numeric != b_numeric) {
      c = a_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
    } else {
      // Non-numeric identifiers compare byte by byte, so "Beta" sorts before "alpha".
      c = a[i].compare(b[i]) <=> 0;
    }
    if (c != 0) return c;
  }
  // Two empty lists are equal; otherwise "alpha" sorts before "alpha.1".
  return a.size() <=> b.size();
}

void append_joined(std::string& out, const std::vector<std::string>& ids) {
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i != 0) out += '.';
    out += ids[i];
  }
}

}  // namespace

std::string Version::to_string() const {
  std::string out = std::to_string(major) + '.' + std::to_string(minor) + '.' + std::to_string(patch);
  if (!pre_release.empty()) {
    out += '-';
    append_joined(out, pre_release);
  }
  if (!build.empty()) {
    out += '+';
    append_joined(out, build);
  }
  return out;
}

std::expected<Version, std::string> parse_semantic_version(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("empty version text"));

  // Split off build metadata first: '+' cannot occur before it.
  std::string_view core = text;
  std::string_view build_text;
  bool has_build = false;
  // Cutting at '+' first keeps a '-' inside build metadata there, so "1.0.0+x-y" has no
  // pre-release. Only the first '-' of the core splits, so "1.0.0-rc-1" keeps "rc-1" whole.
  if (const std::size_t plus = text.find('+'); plus != std::string_view::npos) {
    core = text.substr(0, plus);
    build_text = text.substr(plus + 1);
    has_build = true;
  }
  std::string_view pre_text;
  bool has_pre = false;
  if (const std::size_t dash = core.find('-'); dash != std::string_view::npos) {
    pre_text = core.substr(dash + 1);
    core = core.substr(0, dash);
    has_pre = true;
  }

  Version v;
  const std::size_t dot1 = core.find('.');
  const std::size_t dot2 = dot1 == std::string_view::npos ? dot1 : core.find('.', dot1 + 1);
  // "1.2" lacks the second dot. Empty fields such as "1..3" reach parse_number and fail there.
  if (dot1 == std::string_view::npos || dot2 == std::string_view::npos) {
    return std::unexpected(std::string("expected major.minor.patch"));
  }
  if (core.find('.', dot2 + 1) != std::string_view::npos) {
    return std::unexpected(std::string("unexpected character after patch version number"));
  }
  auto major = parse_number(core.substr(0, dot1), "major");
  if (!major) return std::unexpected(major.error());
  auto minor = parse_number(core.substr(dot1 + 1, dot2 - dot1 - 1), "minor");
  if (!minor) return std::unexpected(minor.error());
  auto patch = parse_number(core.substr(dot2 + 1), "patch");
  if (!patch) return std::unexpected(patch.error());
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;

  // The flag is used rather than an empty pre_text, so "1.2.3-" is refused instead of parsing as
  // 1.2.3.
  if (has_pre) {
    auto ids = parse_identifiers(pre_text, true);
    if (!ids) return std::unexpected(ids.error());
    v.pre_release = std::move(*ids);
  }
  if (has_build) {
    auto ids = parse_identifiers(build_text, false);
    if (!ids) return std::unexpected(ids.error());
    v.build = std::move(*ids);
  }
  return v;
}

// operator== uses this, so two versions that differ only in build metadata are unequal.
std::strong_ordering compare(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A version without a pre-release is greater than one with.
  if (a.pre_release.empty() != b.pre_release.empty()) {
    return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  if (auto c = compare_identifier_lists(a.pre_release, b.pre_release); c != 0) return c;
  // Build metadata: none before some, then identifier by identifier.
  return compare_identifier_lists(a.build, b.build);
}

}  // namespace bv::base
