#pragma once
// Unicode white space (the White_Space property).
#include <string_view>

namespace bv::base {

// The text without the White_Space characters at either end. Works on UTF-8;
// bytes that are no part of a white-space character are left as they are.
[[nodiscard]] std::string_view trim_unicode_whitespace(std::string_view utf8);

}  // namespace bv::base
