/*
 * Parses URL strings into component parts with a state machine that follows the URL standard's
 * basic URL parser, then serialises those parts into a Url's href and records where each component
 * starts and ends. Parser::parse tries parse_plain when there is no base; otherwise parse_general
 * turns the base Url back into Parts with parts_of, Parser::run bounds and prepares the input and
 * drives a Machine, and assign writes the result. A state override starts the machine in a given
 * state and lets several states return early, so the same code serves setters that change one
 * component. The Machine's buffer_ and flags carry partial data from one state to the next.
 */
#include "url/parser.hpp"

#include <cstdint>
#include <string>
#include <utility>

#include "url/encoding.hpp"
#include "url/host.hpp"

namespace bv::url {
namespace detail {

// Exact comparison, so "HTTP" is not special; the Machine lower-cases a scheme before it reaches
// here.
bool is_special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

// "file" is special but has no default port, so it falls through to nullopt; port() compares
// against this result to drop default ports.
std::optional<std::uint16_t> default_port(std::string_view s) {
  if (s == "http" || s == "ws") return 80;
  if (s == "https" || s == "wss") return 443;
  if (s == "ftp") return 21;
  return std::nullopt;
}

}  // namespace detail

namespace {

using detail::EncodeSet;
using detail::Parts;
using detail::ascii_lower;
using detail::is_ascii_alpha;
using detail::is_ascii_alnum;
using detail::is_ascii_digit;
using detail::is_c0_or_space;
using detail::is_double_dot;
using detail::is_single_dot;
using detail::is_tab_or_newline;

// Bytes reach the states as unsigned char values 0-255, so -1 never collides with a real byte.
constexpr int kEof = -1;
// Parser::run rejects longer inputs with Overflow before any copying or parsing.
constexpr std::uint64_t kMaxInput = 0xFFFFFFFFull;  // 4 GiB - 1

// Accepts ':' or '|' as the second byte, so "C|" counts; the normalised form below accepts only
// ':'.
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && s[1] == ':';
}
// True for "c:" alone or followed by '/', '\\', '?' or '#'; "c:foo" is false, so a segment like
// that is not treated as a drive.
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  const char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

// The input the state machine sees: outer C0 controls and spaces trimmed
// (fresh parses only), tabs and newlines removed, ill-formed UTF-8 replaced.
std::string_view prepare_input(std::string_view input, bool trim, std::string& storage) {
  // Parser::run trims only when there is no state override.
  if (trim) {
    while (!input.empty() && is_c0_or_space(input.front())) input.remove_prefix(1);
    while (!input.empty() && is_c0_or_space(input.back())) input.remove_suffix(1);
  }
  // The first pass only decides whether a copy is needed, so clean input is returned as a view of
  // the caller's bytes without allocating.
  bool has_tab_or_newline = false;
  bool has_non_ascii = false;
  for (char c : input) {
    has_tab_or_newline = has_tab_or_newline || is_tab_or_newline(c);
    has_non_ascii = has_non_ascii || static_cast<unsigned char>(c) >= 0x80;
  }
  // The filtered copy lives in storage and the returned view points into it, so storage must
  // outlive the view; Parser::run keeps it on its own stack for the whole run.
  if (has_tab_or_newline) {
    storage.reserve(input.size());
    for (char c : input) {
      if (!is_tab_or_newline(c)) storage.push_back(c);
    }
    input = storage;
  }
  // The UTF-8 check runs only when a byte of 0x80 or above is present, since pure ASCII is always
  // well-formed.
  if (has_non_ascii && !detail::is_valid_utf8(input)) {
    storage = detail::repair_utf8(input);
    input = storage;
  }
  return input;
}

// One run of the state machine. Each state is a method that consumes the
// code point at `p_` (kEof past the end) and returns a result when the run
// ends there; moving `p_` back by one makes the next state see the same
// code point again.
class Machine {
 public:
  using Result = std::expected<void, ParseError>;
  using Step = std::optional<Result>;

  // special_ starts from url.scheme so that, under a state override where url already has a
  // scheme, the special-scheme rules apply from the first step.
  Machine(std::string_view input, const Parts* base, Parts& url, std::optional<Parser::State> state_override)
      : input_(input),
        n_(static_cast<std::ptrdiff_t>(input.size())),
        base_(base),
        url_(url),
        override_(state_override.has_value()),
        state_(state_override.value_or(Parser::State::SchemeStart)),
        special_(detail::is_special_scheme(url.scheme)) {
    buffer_.reserve(input.size());
  }

  // Reads the byte at p_ (kEof once p_ reaches n_) and steps; a state that moved p_ back makes the
  // next state re-read it. For "a:" with n_=2, p_ takes 0, 1, 2, and the kEof step at 2 is
  // followed by the break.
  Result run() {
    for (;;) {
      const int c = p_ < n_ ? static_cast<unsigned char>(input_[static_cast<std::size_t>(p_)]) : kEof;
      // A non-empty Step stops the run at once, with success from an override state or with an
      // error.
      if (Step done = step(c)) return *done;
      // If the state handling kEof moved p_ back, p_ is below n_ again and the next state gets
      // kEof as well.
      if (p_ >= n_) break;
      ++p_;
    }
    return {};
  }

 private:
  using State = Parser::State;

  // The trailing nullopt is reached only for a State value outside the listed enumerators.
  Step step(int c) {
    switch (state_) {
      case State::SchemeStart: return scheme_start(c);
      case State::Scheme: return scheme(c);
      case State::NoScheme: return no_scheme(c);
      case State::SpecialRelativeOrAuthority: return special_relative_or_authority(c);
      case State::PathOrAuthority: return path_or_authority(c);
      case State::Relative: return relative(c);
      case State::RelativeSlash: return relative_slash(c);
      case State::SpecialAuthoritySlashes: return special_authority_slashes(c);
      case State::SpecialAuthorityIgnoreSlashes: return special_authority_ignore_slashes(c);
      case State::Authority: return authority(c);
      case State::Host: return host(c);
      case State::Port: return port(c);
      case State::File: return file(c);
      case State::FileSlash: return file_slash(c);
      case State::FileHost: return file_host(c);
      case State::PathStart: return path_start(c);
      case State::Path: return path(c);
      case State::OpaquePath: return opaque_path(c);
      case State::Query: return query(c);
      case State::Fragment: return fragment(c);
    }
    return std::nullopt;
  }

  // Wrapping the result in the optional is what makes run() stop.
  static Step fail(ParseError e) { return Result(std::unexpected(e)); }
  static Step done() { return Result(); }

  // Looks at the byte after p_, not at p_; false when there is none.
  bool remaining_starts_with(char ch) const {
    return p_ + 1 < n_ && input_[static_cast<std::size_t>(p_ + 1)] == ch;
  }
  // Empty view when p_ is already at the end.
  std::string_view rest_from_pointer() const {
    return p_ < n_ ? input_.substr(static_cast<std::size_t>(p_)) : std::string_view{};
  }
  // Length of the run from `p_` up to (not including) the first byte for
  // which `stop` holds.
  template <typename Stop>
  std::size_t run_length(Stop stop) const {
    // Callers reach this only with a byte at p_ that does not stop, so the length is at least one
    // and p_ += len - 1 lands on the run's last byte.
    std::size_t i = static_cast<std::size_t>(p_);
    while (i < input_.size() && !stop(static_cast<unsigned char>(input_[i]))) ++i;
    return i - static_cast<std::size_t>(p_);
  }
  // Every scheme change goes through here so special_ never goes stale.
  void set_scheme(std::string scheme) {
    url_.scheme = std::move(scheme);
    special_ = detail::is_special_scheme(url_.scheme);
  }
  void set_host(detail::ParsedHost&& host) {
    url_.host_kind = host.kind;
    url_.host = std::move(host.serialized);
  }
  void copy_host(const Parts& from) {
    url_.host_kind = from.host_kind;
    url_.host = from.host;
  }
  // Copies credentials, host and port only; path and query are copied by callers where needed.
  void copy_authority(const Parts& from) {
    url_.username = from.username;
    url_.password = from.password;
    copy_host(from);
    url_.port = from.port;
  }
  // emplace makes the query present even if it stays empty, so "a?" keeps its '?'.
  void start_query() {
    url_.query.emplace();
    state_ = State::Query;
  }
  void start_fragment() {
    url_.fragment.emplace();
    state_ = State::Fragment;
  }
  // Backslash ends the authority only for special schemes.
  bool ends_authority(int c) const {
    return c == kEof || c == '/' || c == '?' || c == '#' || (special_ && c == '\\');
  }

  Step scheme_start(int c) {
    if (c != kEof && is_ascii_alpha(static_cast<char>(c))) {
      buffer_.push_back(ascii_lower(static_cast<char>(c)));
      state_ = State::Scheme;
    } else if (!override_) {
      state_ = State::NoScheme;
      // NoScheme re-reads the same first byte.
      --p_;
    } else {
      return fail(ParseError::RelativeUrlWithoutBase);
    }
    return std::nullopt;
  }

  Step scheme(int c) {
    if (c != kEof && (is_ascii_alnum(static_cast<char>(c)) || c == '+' || c == '-' || c == '.')) {
      buffer_.push_back(ascii_lower(static_cast<char>(c)));
    } else if (c == ':') {
      // The moved-from buffer_ is cleared before reuse so it is known to be empty.
      set_scheme(std::move(buffer_));
      buffer_.clear();
      if (url_.scheme == "file") {
        state_ = State::File;
      } else if (special_ && base_ && base_->scheme == url_.scheme) {
        state_ = State::SpecialRelativeOrAuthority;
      } else if (special_) {
        state_ = State::SpecialAuthoritySlashes;
      } else if (remaining_starts_with('/')) {
        state_ = State::PathOrAuthority;
        ++p_;
      } else {
        // An opaque path is one segment that OpaquePath appends to.
        url_.opaque_path = true;
        url_.path.assign(1, std::string());
        state_ = State::OpaquePath;
      }
    } else if (!override_) {
      buffer_.clear();
      state_ = State::NoScheme;
      // With no ':' found, p_ = -1 becomes 0 after run's increment, so NoScheme restarts from the
      // first byte and the buffered scheme bytes are discarded.
      p_ = -1;
    } else {
      return fail(ParseError::RelativeUrlWithoutBase);
    }
    return std::nullopt;
  }

  // With an opaque-path base only a fragment-only input such as "#x" succeeds; it keeps the base's
  // scheme, path and query.
  Step no_scheme(int c) {
    if (!base_) return fail(ParseError::RelativeUrlWithoutBase);
    if (base_->opaque_path && c != '#') return fail(ParseError::RelativeUrlWithCannotBeABaseBase);
    if (base_->opaque_path) {
      set_scheme(base_->scheme);
      url_.path = base_->path;
      url_.opaque_path = true;
      url_.query = base_->query;
      start_fragment();
    } else {
      // Relative or File re-reads the same byte.
      state_ = base_->scheme != "file" ? State::Relative : State::File;
      --p_;
    }
    return std::nullopt;
  }

  // "//" after a same-scheme special base skips both slashes into the authority; anything else is
  // resolved relative to the base.
  Step special_relative_or_authority(int c) {
    if (c == '/' && remaining_starts_with('/')) {
      state_ = State::SpecialAuthorityIgnoreSlashes;
      ++p_;
    } else {
      state_ = State::Relative;
      --p_;
    }
    return std::nullopt;
  }

  Step path_or_authority(int c) {
    if (c == '/') {
      state_ = State::Authority;
    } else {
      state_ = State::Path;
      --p_;
    }
    return std::nullopt;
  }

  Step relative(int c) {
    set_scheme(base_->scheme);
    if (c == '/' || (special_ && c == '\\')) {
      state_ = State::RelativeSlash;
      return std::nullopt;
    }
    copy_authority(*base_);
    url_.path = base_->path;
    url_.query = base_->query;
    if (c == '?') {
      start_query();
    } else if (c == '#') {
      start_fragment();
    } else if (c != kEof) {
      url_.query.reset();
      Parser::shorten_path(url_);
      state_ = State::Path;
      --p_;
    }
    return std::nullopt;
  }

  // A special "//" or a non-special "//" reaches the authority; a single slash starts an absolute
  // path that keeps the base's authority.
  Step relative_slash(int c) {
    if (special_ && (c == '/' || c == '\\')) {
      state_ = State::SpecialAuthorityIgnoreSlashes;
    } else if (c == '/') {
      state_ = State::Authority;
    } else {
      copy_authority(*base_);
      state_ = State::Path;
      --p_;
    }
    return std::nullopt;
  }

  // Missing slashes are tolerated: ++p_ skips the second slash of "//", otherwise --p_ re-reads
  // the byte, and the next state skips any further slashes.
  Step special_authority_slashes(int c) {
    state_ = State::SpecialAuthorityIgnoreSlashes;
    if (c == '/' && remaining_starts_with('/')) {
      ++p_;
    } else {
      --p_;
    }
    return std::nullopt;
  }

  // Stays here for any number of '/' or '\\'.
  Step special_authority_ignore_slashes(int c) {
    if (c != '/' && c != '\\') {
      state_ = State::Authority;
      --p_;
    }
    return std::nullopt;
  }

  // Bytes are buffered until '@' or the end. At '@' the buffer goes to username up to its first
  // ':' and to password after it; an earlier '@' is put back as "%40" in front of the buffer, so
  // only the last '@' separates credentials from host.
  Step authority(int c) {
    if (c == '@') {
      if (at_sign_seen_) buffer_.insert(0, "%40");
      at_sign_seen_ = true;
      for (const char ch : buffer_) {
        if (ch == ':' && !password_token_seen_) {
          password_token_seen_ = true;
          continue;
        }
        std::string& target = password_token_seen_ ? url_.password : url_.username;
        if (detail::in_encode_set(static_cast<unsigned char>(ch), EncodeSet::Userinfo)) {
          detail::append_percent_byte(target, static_cast<unsigned char>(ch));
        } else {
          target.push_back(ch);
        }
      }
      buffer_.clear();
    } else if (ends_authority(c)) {
      // Input such as "user@/" leaves nothing for the host.
      if (at_sign_seen_ && buffer_.empty()) return fail(ParseError::EmptyHost);
      p_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
      buffer_.clear();
      state_ = State::Host;
    } else {
      buffer_.push_back(static_cast<char>(c));
    }
    return std::nullopt;
  }

  // Under an override with a file scheme the host is handled by FileHost instead.
  Step host(int c) {
    if (override_ && url_.scheme == "file") {
      --p_;
      state_ = State::FileHost;
    } else if (c == ':' && !inside_brackets_) {
      if (buffer_.empty()) return fail(ParseError::EmptyHost);
      // The flag passed to parse_host is set for non-special schemes.
      auto host = detail::parse_host(buffer_, !special_);
      if (!host) return fail(host.error());
      set_host(std::move(*host));
      buffer_.clear();
      state_ = State::Port;
    } else if (ends_authority(c)) {
      --p_;
      if (special_ && buffer_.empty()) return fail(ParseError::EmptyHost);
      // A setter may not empty the host of a URL that has credentials or a port; this returns
      // success with the host unchanged.
      if (override_ && buffer_.empty() && (!url_.username.empty() || !url_.password.empty() || url_.port)) {
        return done();
      }
      auto host = detail::parse_host(buffer_, !special_);
      if (!host) return fail(host.error());
      set_host(std::move(*host));
      buffer_.clear();
      state_ = State::PathStart;
      if (override_) return done();
    } else {
      if (c == '[') inside_brackets_ = true;
      if (c == ']') inside_brackets_ = false;
      buffer_.push_back(static_cast<char>(c));
    }
    return std::nullopt;
  }

  // Digits are collected; any other byte must end the authority, except under an override, where
  // trailing bytes are ignored.
  Step port(int c) {
    if (c != kEof && is_ascii_digit(static_cast<char>(c))) {
      buffer_.push_back(static_cast<char>(c));
      return std::nullopt;
    }
    if (!ends_authority(c) && !override_) return fail(ParseError::InvalidPort);
    if (!buffer_.empty()) {
      std::uint32_t port = 0;
      for (const char d : buffer_) {
        port = port * 10 + static_cast<std::uint32_t>(d - '0');
        // Checked per digit, so a long digit string fails early; "65536" fails while "0080" gives
        // 80.
        if (port > 65535) return fail(ParseError::InvalidPort);
      }
      if (detail::default_port(url_.scheme) == port) {
        url_.port.reset();
      } else {
        url_.port = static_cast<std::uint16_t>(port);
      }
      buffer_.clear();
      if (override_) return done();
    }
    // Reached under an override only with no digits, so a setter given none fails.
    if (override_) return fail(ParseError::InvalidPort);
    state_ = State::PathStart;
    --p_;
    return std::nullopt;
  }

  Step file(int c) {
    set_scheme("file");
    url_.host_kind = HostKind::Empty;
    url_.host.clear();
    if (c == '/' || c == '\\') {
      state_ = State::FileSlash;
    } else if (base_ && base_->scheme == "file") {
      copy_host(*base_);
      url_.path = base_->path;
      url_.query = base_->query;
      if (c == '?') {
        start_query();
      } else if (c == '#') {
        start_fragment();
      } else if (c != kEof) {
        url_.query.reset();
        if (!starts_with_windows_drive_letter(rest_from_pointer())) {
          Parser::shorten_path(url_);
        } else {
          url_.path.clear();
        }
        state_ = State::Path;
        --p_;
      }
    } else {
      state_ = State::Path;
      --p_;
    }
    return std::nullopt;
  }

  Step file_slash(int c) {
    if (c == '/' || c == '\\') {
      state_ = State::FileHost;
      return std::nullopt;
    }
    if (base_ && base_->scheme == "file") {
      copy_host(*base_);
      if (!starts_with_windows_drive_letter(rest_from_pointer()) && !base_->path.empty() &&
          is_normalized_windows_drive_letter(base_->path[0])) {
        url_.path.push_back(base_->path[0]);
      }
    }
    state_ = State::Path;
    --p_;
    return std::nullopt;
  }

  Step file_host(int c) {
    if (c != kEof && c != '/' && c != '\\' && c != '?' && c != '#') {
      buffer_.push_back(static_cast<char>(c));
      return std::nullopt;
    }
    --p_;
    if (!override_ && is_windows_drive_letter(buffer_)) {
      state_ = State::Path;
    } else if (buffer_.empty()) {
      url_.host_kind = HostKind::Empty;
      url_.host.clear();
      if (override_) return done();
      state_ = State::PathStart;
    } else {
      auto host = detail::parse_host(buffer_, !special_);
      if (!host) return fail(host.error());
      // "localhost" becomes the empty host of a file URL.
      if (host->kind == HostKind::Domain && host->serialized == "localhost") {
        host->kind = HostKind::Empty;
        host->serialized.clear();
      }
      set_host(std::move(*host));
      if (override_) return done();
      buffer_.clear();
      state_ = State::PathStart;
    }
    return std::nullopt;
  }

  // Special schemes consume one leading '/' or '\\'; other schemes start a query or fragment here
  // unless overridden, and an override at the end with no host adds an empty segment.
  Step path_start(int c) {
    if (special_) {
      state_ = State::Path;
      if (c != '/' && c != '\\') --p_;
    } else if (!override_ && c == '?') {
      start_query();
    } else if (!override_ && c == '#') {
      start_fragment();
    } else if (c != kEof) {
      state_ = State::Path;
      if (c != '/') --p_;
    } else if (override_ && url_.host_kind == HostKind::None) {
      url_.path.emplace_back();
    }
    return std::nullopt;
  }

  // At a segment's end ".." drops the last segment and, when no slash follows, adds an empty one
  // so "/a/b/.." serialises as "/a/"; "." is skipped, or adds an empty segment at the end.
  Step path(int c) {
    const bool slash = c == '/' || (special_ && c == '\\');
    if (slash || c == kEof || (!override_ && (c == '?' || c == '#'))) {
      if (is_double_dot(buffer_)) {
        Parser::shorten_path(url_);
        if (!slash) url_.path.emplace_back();
      } else if (is_single_dot(buffer_) && !slash) {
        url_.path.emplace_back();
      } else if (!is_single_dot(buffer_)) {
        // Only the first segment of a file path becomes a drive, with '|' rewritten, so "C|" is
        // stored as "C:".
        if (url_.scheme == "file" && url_.path.empty() && is_windows_drive_letter(buffer_)) buffer_[1] = ':';
        url_.path.push_back(buffer_);
      }
      buffer_.clear();
      if (c == '?') {
        start_query();
      } else if (c == '#') {
        start_fragment();
      }
      return std::nullopt;
    }
    // The bytes up to the segment's end, encoded as one run.
    const bool special = special_;
    // Under an override '?' and '#' are ordinary path bytes.
    const bool stop_at_query = !override_;
    const std::size_t len = run_length([special, stop_at_query](unsigned char b) {
      return b == '/' || (special && b == '\\') || (stop_at_query && (b == '?' || b == '#'));
    });
    detail::percent_encode_append(buffer_, input_.substr(static_cast<std::size_t>(p_), len), EncodeSet::Path);
    // One less because run's increment moves p_ onto the stopping byte.
    p_ += static_cast<std::ptrdiff_t>(len) - 1;
    return std::nullopt;
  }

  Step opaque_path(int c) {
    if (c == '?') {
      start_query();
    } else if (c == '#') {
      start_fragment();
    } else if (c == ' ') {
      // A space right before the query or fragment is encoded so that it
      // survives their removal.
      const bool before_end = remaining_starts_with('?') || remaining_starts_with('#');
      url_.path[0].append(before_end ? "%20" : " ");
    } else if (c != kEof) {
      // Encodes the run up to the next '?', '#' or space with the C0 control set in one call.
      const std::size_t len = run_length([](unsigned char b) { return b == '?' || b == '#' || b == ' '; });
      detail::percent_encode_append(url_.path[0], input_.substr(static_cast<std::size_t>(p_), len),
                                    EncodeSet::C0Control);
      p_ += static_cast<std::ptrdiff_t>(len) - 1;
    }
    return std::nullopt;
  }

  Step query(int c) {
    if ((!override_ && c == '#') || c == kEof) {
      const EncodeSet set = special_ ? EncodeSet::SpecialQuery : EncodeSet::Query;
      // Creates the query if absent, as happens when a setter run starts in this state.
      if (!url_.query) url_.query.emplace();
      detail::percent_encode_append(*url_.query, buffer_, set);
      buffer_.clear();
      if (c == '#') start_fragment();
      return std::nullopt;
    }
    const bool stop_at_fragment = !override_;
    // Raw bytes are buffered and encoded once at the end with the set chosen by specialness; under
    // an override '#' does not stop the query.
    const std::size_t len = run_length([stop_at_fragment](unsigned char b) { return stop_at_fragment && b == '#'; });
    buffer_.append(input_.substr(static_cast<std::size_t>(p_), len));
    p_ += static_cast<std::ptrdiff_t>(len) - 1;
    return std::nullopt;
  }

  Step fragment(int c) {
    if (c == kEof) return std::nullopt;
    if (!url_.fragment) url_.fragment.emplace();
    // The whole rest is encoded at once and p_ jumps to the last byte, so the next step is kEof
    // and ends the run.
    detail::percent_encode_append(*url_.fragment, rest_from_pointer(), EncodeSet::Fragment);
    p_ = n_ - 1;
    return std::nullopt;
  }

  std::string_view input_;
  std::ptrdiff_t n_;
  // Signed, because scheme() sets it to -1 and states step it back.
  std::ptrdiff_t p_ = 0;
  const Parts* base_;
  Parts& url_;
  bool override_;
  State state_;
  bool special_;  // of url_'s scheme, kept in step with it
  // Shared across states for scheme, authority, host, port digits, path segments and the query;
  // states clear it when they hand over.
  std::string buffer_;
  // These flags persist for the whole run and only Authority and Host read them.
  bool at_sign_seen_ = false;
  bool inside_brackets_ = false;
  bool password_token_seen_ = false;
};

}  // namespace

void Parser::shorten_path(Parts& url) {
  if (url.scheme == "file" && url.path.size() == 1 && is_normalized_windows_drive_letter(url.path[0])) return;
  if (!url.path.empty()) url.path.pop_back();
}

// Replaces any query, encoding all of raw with the set matching the scheme's specialness.
void Parser::set_query_encoded(Parts& url, std::string_view raw) {
  const EncodeSet set = detail::is_special_scheme(url.scheme) ? EncodeSet::SpecialQuery : EncodeSet::Query;
  url.query.emplace();
  url.query->reserve(raw.size());
  detail::percent_encode_append(*url.query, raw, set);
}

// The size check runs on the raw input; storage must live until the Machine finishes because the
// prepared view may point into it.
std::expected<void, ParseError> Parser::run(std::string_view raw_input, const Parts* base, Parts& url,
                                            std::optional<State> state_override) {
  if (raw_input.size() > kMaxInput) return std::unexpected(ParseError::Overflow);
  std::string storage;
  const std::string_view input = prepare_input(raw_input, !state_override.has_value(), storage);
  return Machine(input, base, url, state_override).run();
}

// url is assigned only on success, so a failed parse leaves it unchanged.
std::expected<void, ParseError> Parser::parse_general(std::string_view input, const Url* base, Url& url) {
  Parts parts;
  std::optional<Parts> base_parts;
  if (base) base_parts = parts_of(*base);
  auto result = run(input, base_parts ? &*base_parts : nullptr, parts, std::nullopt);
  if (!result) return result;
  assign(url, parts);
  return {};
}

std::expected<void, ParseError> Parser::parse(std::string_view input, const Url* base, Url& url) {
  // When parse_plain returns false the full state machine runs.
  if (!base && parse_plain(input, url)) return {};
  return parse_general(input, base, url);
}

// Rebuilds Parts from the offsets recorded by assign; the host is read back as serialised.
Parts Parser::parts_of(const Url& url) {
  Parts parts;
  parts.scheme = url.scheme();
  parts.username = url.username();
  parts.password = url.password();
  parts.host_kind = url.host_kind_;
  parts.host = url.href_.substr(url.host_begin_, url.host_end_ - url.host_begin_);
  parts.port = url.port_;
  parts.opaque_path = url.opaque_path_;
  const std::string_view path = url.path_view();
  if (url.opaque_path_) {
    parts.path.emplace_back(path);
  } else if (!path.empty()) {
    // A serialised path is '/' and a segment, repeated; segments never hold a '/'.
    std::size_t start = 1;
    for (;;) {
      const std::size_t slash = path.find('/', start);
      // npos as the count takes the rest of the path.
      parts.path.emplace_back(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
  }
  if (auto q = url.query()) parts.query.emplace(*q);
  if (auto f = url.fragment()) parts.fragment.emplace(*f);
  return parts;
}

void Parser::assign(Url& url, const Parts& parts) {
  std::string& out = url.href_;
  out.clear();
  // The 16 extra bytes roughly cover the fixed punctuation and a port.
  std::size_t size = parts.scheme.size() + parts.host.size() + parts.username.size() + parts.password.size() + 16;
  for (const auto& segment : parts.path) size += segment.size() + 1;
  if (parts.query) size += parts.query->size() + 1;
  if (parts.fragment) size += parts.fragment->size() + 1;
  out.reserve(size);
  out.append(parts.scheme);
  url.scheme_end_ = out.size();
  out.push_back(':');
  if (parts.host_kind != HostKind::None) {
    out.append("//");
    url.username_begin_ = out.size();
    out.append(parts.username);
    // With no password its offsets collapse to the end of the username, giving an empty password
    // view.
    url.username_end_ = url.password_begin_ = url.password_end_ = out.size();
    if (!parts.password.empty()) {
      out.push_back(':');
      url.password_begin_ = out.size();
      out.append(parts.password);
      url.password_end_ = out.size();
    }
    // '@' is written only when there are credentials.
    if (!parts.username.empty() || !parts.password.empty()) out.push_back('@');
    url.host_begin_ = out.size();
    out.append(parts.host);
    url.host_end_ = out.size();
    if (parts.port) detail::append_port(out, *parts.port);
  } else {
    // Without a host every authority offset sits just after "scheme:".
    url.username_begin_ = url.username_end_ = url.password_begin_ = url.password_end_ = url.host_begin_ =
        url.host_end_ = out.size();
  }
  if (parts.host_kind == HostKind::None && !parts.opaque_path && parts.path.size() > 1 && parts.path[0].empty()) {
    out.append("/.");
  }
  url.path_begin_ = out.size();
  if (parts.opaque_path) {
    if (!parts.path.empty()) out.append(parts.path[0]);
  } else {
    for (const auto& segment : parts.path) out.append("/").append(segment);
  }
  // npos marks an absent query or fragment, distinct from a present empty one.
  url.query_begin_ = url.fragment_begin_ = std::string::npos;
  if (parts.query) {
    out.push_back('?');
    url.query_begin_ = out.size();
    out.append(*parts.query);
  }
  if (parts.fragment) {
    out.push_back('#');
    url.fragment_begin_ = out.size();
    out.append(*parts.fragment);
  }
  url.host_kind_ = parts.host_kind;
  url.port_ = parts.port;
  url.opaque_path_ = parts.opaque_path;
}

}  // namespace bv::url
