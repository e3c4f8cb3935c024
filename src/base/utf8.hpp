#pragma once
// UTF-8 validity and repair, for texts from outside (file names, URLs,
// environment variables, page messages).
#include <string>
#include <string_view>

namespace bv::base {

// True when the bytes are well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
[[nodiscard]] bool is_valid_utf8(std::string_view bytes);

// Replaces every ill-formed subsequence with U+FFFD (maximal subparts, as
// the UTF-8 decoder of the Encoding standard does).
[[nodiscard]] std::string repair_utf8(std::string_view input);

}  // namespace bv::base
