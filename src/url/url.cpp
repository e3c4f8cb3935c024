#include "url/url.hpp"

#include "url/encoding.hpp"
#include "url/parser.hpp"

namespace bv::url {

std::string_view message(ParseError e) {
  switch (e) {
    case ParseError::EmptyHost: return "empty host";
    case ParseError::IdnaError: return "invalid international domain name";
    case ParseError::InvalidPort: return "invalid port number";
    case ParseError::InvalidIpv4Address: return "invalid IPv4 address";
    case ParseError::InvalidIpv6Address: return "invalid IPv6 address";
    case ParseError::InvalidDomainCharacter: return "invalid domain character";
    case ParseError::RelativeUrlWithoutBase: return "relative URL without a base";
    case ParseError::RelativeUrlWithCannotBeABaseBase: return "relative URL with a cannot-be-a-base base";
    case ParseError::SetHostOnCannotBeABaseUrl: return "a cannot-be-a-base URL doesn\u2019t have a host to set";
    case ParseError::Overflow: return "URLs more than 4 GB are not supported";
  }
  return "invalid URL";
}

std::string_view Url::scheme() const { return scheme_; }
std::string_view Url::username() const { return username_; }
std::string_view Url::password() const { return password_; }
HostKind Url::host_kind() const { return host_kind_; }

std::optional<std::string> Url::host() const {
  if (host_kind_ == HostKind::None) return std::nullopt;
  return host_;
}

std::optional<std::uint16_t> Url::port() const { return port_; }
bool Url::has_opaque_path() const { return opaque_path_; }
bool Url::is_special() const { return detail::is_special_scheme(scheme_); }

std::string Url::pathname() const {
  if (opaque_path_) return path_.empty() ? std::string() : path_[0];
  std::size_t size = 0;
  for (const auto& segment : path_) size += segment.size() + 1;
  std::string out;
  out.reserve(size);
  for (const auto& segment : path_) {
    out.push_back('/');
    out.append(segment);
  }
  return out;
}

std::optional<std::string_view> Url::query() const {
  if (!query_) return std::nullopt;
  return std::string_view(*query_);
}

std::optional<std::string_view> Url::fragment() const {
  if (!fragment_) return std::nullopt;
  return std::string_view(*fragment_);
}

std::string Url::href() const {
  std::string out;
  std::size_t size = scheme_.size() + host_.size() + username_.size() + password_.size() + 16;
  for (const auto& segment : path_) size += segment.size() + 1;
  if (query_) size += query_->size() + 1;
  if (fragment_) size += fragment_->size() + 1;
  out.reserve(size);
  out.append(scheme_).push_back(':');
  if (host_kind_ != HostKind::None) {
    out.append("//");
    if (!username_.empty() || !password_.empty()) {
      out.append(username_);
      if (!password_.empty()) out.append(":").append(password_);
      out.push_back('@');
    }
    out.append(host_);
    if (port_) out.append(":").append(std::to_string(*port_));
  }
  if (host_kind_ == HostKind::None && !opaque_path_ && path_.size() > 1 && path_[0].empty()) out.append("/.");
  if (opaque_path_) {
    if (!path_.empty()) out.append(path_[0]);
  } else {
    for (const auto& segment : path_) out.append("/").append(segment);
  }
  if (query_) out.append("?").append(*query_);
  if (fragment_) out.append("#").append(*fragment_);
  return out;
}

std::string Url::origin() const {
  if (scheme_ == "blob") {
    auto inner = parse(pathname());
    if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https")) return inner->origin();
    return "null";
  }
  if (scheme_ == "http" || scheme_ == "https" || scheme_ == "ws" || scheme_ == "wss" || scheme_ == "ftp") {
    std::string out = scheme_ + "://" + host_;
    if (port_) out.append(":").append(std::to_string(*port_));
    return out;
  }
  return "null";
}

void Url::set_pathname(std::string_view value) {
  if (opaque_path_) return;
  path_.clear();
  (void)Parser::run(value, nullptr, *this, Parser::State::PathStart);
}

void Url::set_search(std::string_view value) {
  if (value.empty()) {
    query_.reset();
    return;
  }
  if (value.front() == '?') value.remove_prefix(1);
  query_.emplace();
  (void)Parser::run(value, nullptr, *this, Parser::State::Query);
}

void Url::set_hash(std::string_view value) {
  if (value.empty()) {
    fragment_.reset();
    return;
  }
  if (value.front() == '#') value.remove_prefix(1);
  fragment_.emplace();
  (void)Parser::run(value, nullptr, *this, Parser::State::Fragment);
}

void Url::set_query(std::optional<std::string_view> value) {
  if (!value) {
    query_.reset();
    return;
  }
  if (detail::is_valid_utf8(*value)) {
    Parser::set_query_encoded(*this, *value);
  } else {
    Parser::set_query_encoded(*this, detail::repair_utf8(*value));
  }
}

std::expected<void, ParseError> Url::set_host(std::string_view value) {
  if (opaque_path_) return std::unexpected(ParseError::SetHostOnCannotBeABaseUrl);
  return Parser::run(value, nullptr, *this, Parser::State::Host);
}

std::expected<Url, ParseError> parse(std::string_view input, const Url* base) {
  Url url;
  auto result = Parser::run(input, base, url, std::nullopt);
  if (!result) return std::unexpected(result.error());
  return url;
}

std::string percent_decode(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (input[i] == '%' && i + 2 < input.size() && detail::is_ascii_hex(input[i + 1]) &&
        detail::is_ascii_hex(input[i + 2])) {
      out.push_back(static_cast<char>(detail::hex_value(input[i + 1]) * 16 + detail::hex_value(input[i + 2])));
      i += 2;
    } else {
      out.push_back(input[i]);
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> parse_urlencoded(std::string_view input) {
  std::vector<std::pair<std::string, std::string>> out;
  auto decode = [](std::string_view s) {
    std::string replaced(s);
    for (char& c : replaced) {
      if (c == '+') c = ' ';
    }
    std::string bytes = percent_decode(replaced);
    if (!detail::is_valid_utf8(bytes)) return detail::repair_utf8(bytes);
    return bytes;
  };
  std::size_t start = 0;
  while (start <= input.size()) {
    const std::size_t amp = input.find('&', start);
    const std::string_view sequence =
        input.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (!sequence.empty()) {
      const std::size_t eq = sequence.find('=');
      const std::string_view name = sequence.substr(0, eq);
      const std::string_view value = eq == std::string_view::npos ? std::string_view{} : sequence.substr(eq + 1);
      out.emplace_back(decode(name), decode(value));
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return out;
}

}  // namespace bv::url
