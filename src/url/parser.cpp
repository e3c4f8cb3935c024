#include "url/parser.hpp"

#include <cstdint>
#include <string>

#include "url/encoding.hpp"
#include "url/host.hpp"

namespace bv::url {
namespace detail {

bool is_special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

std::optional<std::uint16_t> default_port(std::string_view s) {
  if (s == "http" || s == "ws") return 80;
  if (s == "https" || s == "wss") return 443;
  if (s == "ftp") return 21;
  return std::nullopt;
}

}  // namespace detail

namespace {

using detail::EncodeSet;
using detail::ascii_lower;
using detail::is_ascii_alpha;
using detail::is_ascii_alnum;
using detail::is_ascii_digit;

constexpr int kEof = -1;
constexpr std::uint64_t kMaxInput = 0xFFFFFFFFull;  // 4 GiB - 1

bool is_c0_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }
bool is_tab_or_newline(char c) { return c == '\t' || c == '\n' || c == '\r'; }

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && s[1] == ':';
}
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  const char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

bool ieq(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != lower[i]) return false;
  }
  return true;
}
bool is_single_dot(std::string_view s) { return s == "." || ieq(s, "%2e"); }
bool is_double_dot(std::string_view s) {
  return s == ".." || ieq(s, ".%2e") || ieq(s, "%2e.") || ieq(s, "%2e%2e");
}

// The input the state machine sees: outer C0 controls and spaces trimmed
// (fresh parses only), tabs and newlines removed, ill-formed UTF-8 replaced.
std::string_view prepare_input(std::string_view input, bool trim, std::string& storage) {
  if (trim) {
    while (!input.empty() && is_c0_or_space(input.front())) input.remove_prefix(1);
    while (!input.empty() && is_c0_or_space(input.back())) input.remove_suffix(1);
  }
  bool has_tab_or_newline = false;
  bool has_non_ascii = false;
  for (char c : input) {
    has_tab_or_newline = has_tab_or_newline || is_tab_or_newline(c);
    has_non_ascii = has_non_ascii || static_cast<unsigned char>(c) >= 0x80;
  }
  if (has_tab_or_newline) {
    storage.reserve(input.size());
    for (char c : input) {
      if (!is_tab_or_newline(c)) storage.push_back(c);
    }
    input = storage;
  }
  if (has_non_ascii && !detail::is_valid_utf8(input)) {
    storage = detail::repair_utf8(input);
    input = storage;
  }
  return input;
}

}  // namespace

void Parser::shorten_path(Url& url) {
  if (url.scheme_ == "file" && url.path_.size() == 1 && is_normalized_windows_drive_letter(url.path_[0])) return;
  if (!url.path_.empty()) url.path_.pop_back();
}

void Parser::set_query_encoded(Url& url, std::string_view raw) {
  const EncodeSet set = detail::is_special_scheme(url.scheme_) ? EncodeSet::SpecialQuery : EncodeSet::Query;
  url.query_.emplace();
  url.query_->reserve(raw.size());
  detail::percent_encode_append(*url.query_, raw, set);
}

std::expected<void, ParseError> Parser::run(std::string_view raw_input, const Url* base, Url& url,
                                            std::optional<State> state_override) {
  if (raw_input.size() > kMaxInput) return std::unexpected(ParseError::Overflow);
  std::string storage;
  const std::string_view input = prepare_input(raw_input, !state_override.has_value(), storage);

  State state = state_override.value_or(State::SchemeStart);
  std::string buffer;
  buffer.reserve(input.size());
  bool at_sign_seen = false;
  bool inside_brackets = false;
  bool password_token_seen = false;
  const auto n = static_cast<std::ptrdiff_t>(input.size());
  std::ptrdiff_t p = 0;
  const bool override_given = state_override.has_value();

  auto remaining_starts_with = [&](char ch) { return p + 1 < n && input[static_cast<std::size_t>(p + 1)] == ch; };
  auto rest_from_pointer = [&]() {
    return p < n ? input.substr(static_cast<std::size_t>(p)) : std::string_view{};
  };
  auto special = [&]() { return detail::is_special_scheme(url.scheme_); };
  auto set_host = [&](detail::ParsedHost&& host) {
    url.host_kind_ = host.kind;
    url.host_ = std::move(host.serialized);
  };
  auto copy_host = [&](const Url& from) {
    url.host_kind_ = from.host_kind_;
    url.host_ = from.host_;
  };

  for (;;) {
    const int c = p < n ? static_cast<unsigned char>(input[static_cast<std::size_t>(p)]) : kEof;
    switch (state) {
      case State::SchemeStart:
        if (c != kEof && is_ascii_alpha(static_cast<char>(c))) {
          buffer.push_back(ascii_lower(static_cast<char>(c)));
          state = State::Scheme;
        } else if (!override_given) {
          state = State::NoScheme;
          --p;
        } else {
          return std::unexpected(ParseError::RelativeUrlWithoutBase);
        }
        break;

      case State::Scheme:
        if (c != kEof && (is_ascii_alnum(static_cast<char>(c)) || c == '+' || c == '-' || c == '.')) {
          buffer.push_back(ascii_lower(static_cast<char>(c)));
        } else if (c == ':') {
          url.scheme_ = std::move(buffer);
          buffer.clear();
          if (url.scheme_ == "file") {
            state = State::File;
          } else if (special() && base && base->scheme_ == url.scheme_) {
            state = State::SpecialRelativeOrAuthority;
          } else if (special()) {
            state = State::SpecialAuthoritySlashes;
          } else if (remaining_starts_with('/')) {
            state = State::PathOrAuthority;
            ++p;
          } else {
            url.opaque_path_ = true;
            url.path_.assign(1, std::string());
            state = State::OpaquePath;
          }
        } else if (!override_given) {
          buffer.clear();
          state = State::NoScheme;
          p = -1;
        } else {
          return std::unexpected(ParseError::RelativeUrlWithoutBase);
        }
        break;

      case State::NoScheme:
        if (!base) return std::unexpected(ParseError::RelativeUrlWithoutBase);
        if (base->opaque_path_ && c != '#') return std::unexpected(ParseError::RelativeUrlWithCannotBeABaseBase);
        if (base->opaque_path_ && c == '#') {
          url.scheme_ = base->scheme_;
          url.path_ = base->path_;
          url.opaque_path_ = true;
          url.query_ = base->query_;
          url.fragment_.emplace();
          state = State::Fragment;
        } else if (base->scheme_ != "file") {
          state = State::Relative;
          --p;
        } else {
          state = State::File;
          --p;
        }
        break;

      case State::SpecialRelativeOrAuthority:
        if (c == '/' && remaining_starts_with('/')) {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::Relative;
          --p;
        }
        break;

      case State::PathOrAuthority:
        if (c == '/') {
          state = State::Authority;
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::Relative:
        url.scheme_ = base->scheme_;
        if (c == '/' || (special() && c == '\\')) {
          state = State::RelativeSlash;
        } else {
          url.username_ = base->username_;
          url.password_ = base->password_;
          copy_host(*base);
          url.port_ = base->port_;
          url.path_ = base->path_;
          url.query_ = base->query_;
          if (c == '?') {
            url.query_.emplace();
            state = State::Query;
          } else if (c == '#') {
            url.fragment_.emplace();
            state = State::Fragment;
          } else if (c != kEof) {
            url.query_.reset();
            shorten_path(url);
            state = State::Path;
            --p;
          }
        }
        break;

      case State::RelativeSlash:
        if (special() && (c == '/' || c == '\\')) {
          state = State::SpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = State::Authority;
        } else {
          url.username_ = base->username_;
          url.password_ = base->password_;
          copy_host(*base);
          url.port_ = base->port_;
          state = State::Path;
          --p;
        }
        break;

      case State::SpecialAuthoritySlashes:
        state = State::SpecialAuthorityIgnoreSlashes;
        if (c == '/' && remaining_starts_with('/')) {
          ++p;
        } else {
          --p;
        }
        break;

      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::Authority;
          --p;
        }
        break;

      case State::Authority:
        if (c == '@') {
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (std::size_t i = 0; i < buffer.size(); ++i) {
            const char ch = buffer[i];
            if (ch == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            std::string& target = password_token_seen ? url.password_ : url.username_;
            if (detail::in_encode_set(static_cast<unsigned char>(ch), EncodeSet::Userinfo)) {
              detail::append_percent_byte(target, static_cast<unsigned char>(ch));
            } else {
              target.push_back(ch);
            }
          }
          buffer.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return std::unexpected(ParseError::EmptyHost);
          p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::Host;
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::Host:
        if (override_given && url.scheme_ == "file") {
          --p;
          state = State::FileHost;
        } else if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return std::unexpected(ParseError::EmptyHost);
          auto host = detail::parse_host(buffer, !special());
          if (!host) return std::unexpected(host.error());
          set_host(std::move(*host));
          buffer.clear();
          state = State::Port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          --p;
          if (special() && buffer.empty()) return std::unexpected(ParseError::EmptyHost);
          if (override_given && buffer.empty() &&
              (!url.username_.empty() || !url.password_.empty() || url.port_.has_value())) {
            return {};
          }
          auto host = detail::parse_host(buffer, !special());
          if (!host) return std::unexpected(host.error());
          set_host(std::move(*host));
          buffer.clear();
          state = State::PathStart;
          if (override_given) return {};
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::Port:
        if (c != kEof && is_ascii_digit(static_cast<char>(c))) {
          buffer.push_back(static_cast<char>(c));
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\') || override_given) {
          if (!buffer.empty()) {
            std::uint32_t port = 0;
            for (char d : buffer) {
              port = port * 10 + static_cast<std::uint32_t>(d - '0');
              if (port > 65535) return std::unexpected(ParseError::InvalidPort);
            }
            if (detail::default_port(url.scheme_) == port) {
              url.port_.reset();
            } else {
              url.port_ = static_cast<std::uint16_t>(port);
            }
            buffer.clear();
            if (override_given) return {};
          }
          if (override_given) return std::unexpected(ParseError::InvalidPort);
          state = State::PathStart;
          --p;
        } else {
          return std::unexpected(ParseError::InvalidPort);
        }
        break;

      case State::File:
        url.scheme_ = "file";
        url.host_kind_ = HostKind::Empty;
        url.host_.clear();
        if (c == '/' || c == '\\') {
          state = State::FileSlash;
        } else if (base && base->scheme_ == "file") {
          copy_host(*base);
          url.path_ = base->path_;
          url.query_ = base->query_;
          if (c == '?') {
            url.query_.emplace();
            state = State::Query;
          } else if (c == '#') {
            url.fragment_.emplace();
            state = State::Fragment;
          } else if (c != kEof) {
            url.query_.reset();
            if (!starts_with_windows_drive_letter(rest_from_pointer())) {
              shorten_path(url);
            } else {
              url.path_.clear();
            }
            state = State::Path;
            --p;
          }
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state = State::FileHost;
        } else {
          if (base && base->scheme_ == "file") {
            copy_host(*base);
            if (!starts_with_windows_drive_letter(rest_from_pointer()) && !base->path_.empty() &&
                is_normalized_windows_drive_letter(base->path_[0])) {
              url.path_.push_back(base->path_[0]);
            }
          }
          state = State::Path;
          --p;
        }
        break;

      case State::FileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (!override_given && is_windows_drive_letter(buffer)) {
            state = State::Path;
          } else if (buffer.empty()) {
            url.host_kind_ = HostKind::Empty;
            url.host_.clear();
            if (override_given) return {};
            state = State::PathStart;
          } else {
            auto host = detail::parse_host(buffer, !special());
            if (!host) return std::unexpected(host.error());
            if (host->kind == HostKind::Domain && host->serialized == "localhost") {
              host->kind = HostKind::Empty;
              host->serialized.clear();
            }
            set_host(std::move(*host));
            if (override_given) return {};
            buffer.clear();
            state = State::PathStart;
          }
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::PathStart:
        if (special()) {
          state = State::Path;
          if (c != '/' && c != '\\') --p;
        } else if (!override_given && c == '?') {
          url.query_.emplace();
          state = State::Query;
        } else if (!override_given && c == '#') {
          url.fragment_.emplace();
          state = State::Fragment;
        } else if (c != kEof) {
          state = State::Path;
          if (c != '/') --p;
        } else if (override_given && url.host_kind_ == HostKind::None) {
          url.path_.emplace_back();
        }
        break;

      case State::Path:
        if (c == kEof || c == '/' || (special() && c == '\\') || (!override_given && (c == '?' || c == '#'))) {
          const bool slash = c == '/' || (special() && c == '\\');
          if (is_double_dot(buffer)) {
            shorten_path(url);
            if (!slash) url.path_.emplace_back();
          } else if (is_single_dot(buffer) && !slash) {
            url.path_.emplace_back();
          } else if (!is_single_dot(buffer)) {
            if (url.scheme_ == "file" && url.path_.empty() && is_windows_drive_letter(buffer)) buffer[1] = ':';
            url.path_.push_back(buffer);
          }
          buffer.clear();
          if (c == '?') {
            url.query_.emplace();
            state = State::Query;
          } else if (c == '#') {
            url.fragment_.emplace();
            state = State::Fragment;
          }
        } else if (detail::in_encode_set(static_cast<unsigned char>(c), EncodeSet::Path)) {
          detail::append_percent_byte(buffer, static_cast<unsigned char>(c));
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::OpaquePath:
        if (c == '?') {
          url.query_.emplace();
          state = State::Query;
        } else if (c == '#') {
          url.fragment_.emplace();
          state = State::Fragment;
        } else if (c == ' ') {
          // A space right before the query or fragment is encoded so that it
          // survives their removal.
          const bool before_end = remaining_starts_with('?') || remaining_starts_with('#');
          url.path_[0].append(before_end ? "%20" : " ");
        } else if (c != kEof) {
          if (detail::in_encode_set(static_cast<unsigned char>(c), EncodeSet::C0Control)) {
            detail::append_percent_byte(url.path_[0], static_cast<unsigned char>(c));
          } else {
            url.path_[0].push_back(static_cast<char>(c));
          }
        }
        break;

      case State::Query:
        if ((!override_given && c == '#') || c == kEof) {
          const EncodeSet set = special() ? EncodeSet::SpecialQuery : EncodeSet::Query;
          if (!url.query_) url.query_.emplace();
          detail::percent_encode_append(*url.query_, buffer, set);
          buffer.clear();
          if (c == '#') {
            url.fragment_.emplace();
            state = State::Fragment;
          }
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::Fragment:
        if (c != kEof) {
          if (!url.fragment_) url.fragment_.emplace();
          if (detail::in_encode_set(static_cast<unsigned char>(c), EncodeSet::Fragment)) {
            detail::append_percent_byte(*url.fragment_, static_cast<unsigned char>(c));
          } else {
            url.fragment_->push_back(static_cast<char>(c));
          }
        }
        break;
    }
    if (p >= n) break;
    ++p;
  }
  return {};
}

}  // namespace bv::url
