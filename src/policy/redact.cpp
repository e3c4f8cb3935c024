/*
 * Reduces URLs to a short form for diagnostic lines. For the four full-form schemes the text is
 * rebuilt from scheme, host and path alone, so nothing else the URL holds is copied. Every other
 * scheme collapses to its name plus a fixed marker, and text that fails to parse becomes a fixed
 * placeholder.
 */
#include "policy/redact.hpp"

#include "base/build_config.hpp"

namespace bv::policy {
namespace {

bool is_full_form_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "brenvolta" || scheme == config::local_scheme;
}

}  // namespace

std::string redact_url_for_log(const url::Url& url) {
  const std::string_view scheme = url.scheme();
  if (!is_full_form_scheme(scheme)) {
    std::string out(scheme);
    out.append(":<redacted>");
    return out;
  }
  // A URL without a host gives an empty host, so the output is the scheme, "://" and then the path
  // directly.
  const std::string host = url.host().value_or(std::string());
  const std::string path = url.pathname();
  std::string out;
  // The 11 extra bytes fit "?<redacted>", so one allocation covers the case where a query marker
  // is appended.
  out.reserve(scheme.size() + 3 + host.size() + path.size() + 11);
  out.append(scheme).append("://").append(host).append(path);
  if (url.query()) out.append("?<redacted>");
  return out;
}

std::string redact_url_text_for_log(std::string_view text) {
  const auto parsed = url::parse(text);
  if (!parsed) return "<unparseable-url>";
  return redact_url_for_log(*parsed);
}

}  // namespace bv::policy
