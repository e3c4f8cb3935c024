#pragma once
// Unicode white space (the White_Space property) and UTF-8 validity.
#include <string_view>

namespace bv::base {

// The text without the White_Space characters at either end. Works on UTF-8;
// bytes that are no part of a white-space character are left as they are.
[[nodiscard]] std::string_view trim_unicode_whitespace(std::string_view utf8);

// True when the bytes are well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
[[nodiscard]] bool is_valid_utf8(std::string_view bytes);

}  // namespace bv::base
