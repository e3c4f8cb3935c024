#pragma once
// The reduced form in which diagnostic lines name URLs: nothing a URL may
// carry about the user (credentials, query, fragment, data and blob
// contents) is written.
#include <string>
#include <string_view>

#include "url/url.hpp"

namespace bv::policy {

// For http, https, brenvolta and the local-page scheme: scheme, "://", host
// and path, plus "?<redacted>" when there is a query. Any other scheme:
// the scheme followed by ":<redacted>".
[[nodiscard]] std::string redact_url_for_log(const url::Url& url);

// Parses `text` as an absolute URL and redacts it; "<unparseable-url>" when
// it does not parse.
[[nodiscard]] std::string redact_url_text_for_log(std::string_view text);

}  // namespace bv::policy
