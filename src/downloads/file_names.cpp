#include "downloads/file_names.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/unicode_space.hpp"
#include "base/utf8.hpp"
#include "url/url.hpp"

namespace bv::downloads {
namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Length of the component that starts the text (up to the next separator;
// a verbatim prefix only knows "\").
std::size_t component_length(std::string_view s, bool verbatim) {
  std::size_t i = 0;
  while (i < s.size() && !(verbatim ? s[i] == '\\' : is_separator(s[i]))) ++i;
  return i;
}

// Length of a Windows path prefix at the start of the text: a drive ("C:"),
// a UNC share ("\\server\share"), a device ("\\.\COM1") or a verbatim prefix
// ("\\?\...", "\\?\UNC\server\share", "\\?\C:"); 0 when there is none.
std::size_t windows_prefix_length(std::string_view s) {
  if (s.size() >= 2 && is_separator(s[0]) && is_separator(s[1])) {
    std::string_view rest = s.substr(2);
    if (s.starts_with("\\\\?\\")) {
      rest = s.substr(4);
      if (rest.starts_with("UNC\\")) {
        std::string_view after = rest.substr(4);
        const std::size_t server = component_length(after, true);
        std::size_t len = 8 + server;
        if (server < after.size()) {
          const std::size_t share = component_length(after.substr(server + 1), true);
          if (share > 0) len += 1 + share;
        }
        return len;
      }
      if (rest.size() >= 2 && is_ascii_letter(rest[0]) && rest[1] == ':' &&
          (rest.size() == 2 || rest[2] == '\\')) {
        return 6;
      }
      return 4 + component_length(rest, true);
    }
    if (rest.size() >= 2 && rest[0] == '.' && is_separator(rest[1])) {
      return 4 + component_length(rest.substr(2), false);
    }
    const std::size_t server = component_length(rest, false);
    if (server == 0 || server >= rest.size()) return 0;
    const std::size_t share = component_length(rest.substr(server + 1), false);
    if (share == 0) return 0;
    return 2 + server + 1 + share;
  }
  if (s.size() >= 2 && is_ascii_letter(s[0]) && s[1] == ':') return 2;
  return 0;
}

// The file-name part of the text read as a Windows path: the last component
// when it is an ordinary name. Empty components and "." are skipped; ".."
// or nothing at all gives none.
std::optional<std::string_view> windows_file_name(std::string_view text) {
  std::string_view rest = text.substr(windows_prefix_length(text));
  while (!rest.empty()) {
    std::size_t start = rest.size();
    while (start > 0 && !is_separator(rest[start - 1])) --start;
    const std::string_view last = rest.substr(start);
    rest = rest.substr(0, start == 0 ? 0 : start - 1);
    if (last.empty() || last == ".") continue;
    if (last == "..") return std::nullopt;
    return last;
  }
  return std::nullopt;
}

// Decodes one UTF-8 character at `i`; a byte that starts no well-formed
// character is returned as itself with length 1 (it is passed through).
struct Decoded {
  char32_t c;
  std::size_t length;
  bool valid;
};

Decoded decode_utf8_at(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  const std::uint8_t b0 = b(i);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t len = 0;
  char32_t c = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, c = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, c = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, c = b0 & 0x07;
  } else {
    return {b0, 1, false};
  }
  if (i + len > s.size()) return {b0, 1, false};
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return {b0, 1, false};
    c = (c << 6) | (b(i + k) & 0x3F);
  }
  const bool overlong = (len == 3 && c < 0x800) || (len == 4 && c < 0x10000);
  if (overlong || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return {b0, 1, false};
  return {c, len, true};
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" becomes its byte; any other "%" (and "+") stays.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hex_digit(s[i + 1]);
      const int lo = hex_digit(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

std::string_view trim_quotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> split_parts(std::string_view value) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = value.find(';', start);
    parts.push_back(base::trim_unicode_whitespace(value.substr(start, end - start)));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return parts;
}

}  // namespace

char32_t file_name_char_filter(char32_t c) {
  switch (c) {
    case U'"':
    case U'*':
    case U'/':
    case U':':
    case U'<':
    case U'>':
    case U'?':
    case U'\\':
    case U'|':
      return U'_';
    default:
      break;
  }
  if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return U'_';
  // Marks and embeddings (U+200E, U+200F, U+202A-U+202E) and isolates
  // (U+2066-U+2069) reorder how the name is shown.
  if (c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069)) return U'_';
  return c;
}

std::string sanitize_file_name(std::string_view text) {
  // The file-name part of the text read as a Windows path, else the whole text.
  const std::string_view candidate = base::trim_unicode_whitespace(windows_file_name(text).value_or(text));

  std::string filtered;
  filtered.reserve(candidate.size());
  for (std::size_t i = 0; i < candidate.size();) {
    const Decoded d = decode_utf8_at(candidate, i);
    if (d.valid) {
      append_utf8(filtered, file_name_char_filter(d.c));
    } else {
      filtered += candidate[i];
    }
    i += d.length;
  }

  std::string_view rest = filtered;
  while (!rest.empty() && rest.front() == '.') rest.remove_prefix(1);
  rest = base::trim_unicode_whitespace(rest);
  // The trim can bring dots to the front again (". .." gives ".."): a name
  // that means this folder or its parent is no file name.
  if (rest.empty() || rest == "." || rest == "..") return std::string(fallback_file_name);
  // A longer name cannot be created: a save dialog offered it would refuse
  // to save until the user edits it.
  return shortened_file_name(rest, max_file_name_bytes);
}

std::string shortened_file_name(std::string_view name, std::size_t room) {
  if (name.size() <= room) return std::string(name);
  constexpr std::size_t kLongestKeptExtension = 16;
  std::string_view extension;
  if (const std::size_t dot = name.rfind('.'); dot != std::string_view::npos && dot > 0 &&
                                               name.size() - dot <= kLongestKeptExtension &&
                                               name.size() - dot < room) {
    extension = name.substr(dot);
  }
  std::size_t cut = room - extension.size();
  const auto continuation = [](char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; };
  while (cut > 0 && continuation(name[cut])) --cut;
  std::string out(name.substr(0, cut));
  out += extension;
  return out;
}

std::string file_name_from_url(std::string_view url_text) {
  const auto parsed = url::parse(url_text);
  if (!parsed || parsed->has_opaque_path()) return std::string(fallback_file_name);
  const std::string path = parsed->pathname();
  std::string_view rest = path;
  while (!rest.empty()) {
    const std::size_t slash = rest.rfind('/');
    const std::string_view segment = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
    if (!segment.empty()) return sanitize_file_name(segment);
    if (slash == std::string_view::npos) break;
    rest = rest.substr(0, slash);
  }
  return std::string(fallback_file_name);
}

std::optional<std::string> file_name_from_content_disposition(std::string_view value) {
  const std::vector<std::string_view> parts = split_parts(value);

  // An extended (RFC 5987 style) parameter wins wherever it stands.
  for (const std::string_view part : parts) {
    if (!part.starts_with("filename*=") && !part.starts_with("FILENAME*=")) continue;
    std::string_view v = trim_quotes(base::trim_unicode_whitespace(part.substr(10)));
    if (v.starts_with("UTF-8''") || v.starts_with("utf-8''")) v.remove_prefix(7);
    const std::string decoded = percent_decode(v);
    if (!base::is_valid_utf8(decoded)) continue;
    return sanitize_file_name(decoded);
  }

  for (const std::string_view part : parts) {
    if (!part.starts_with("filename=") && !part.starts_with("FILENAME=")) continue;
    const std::string_view v = trim_quotes(base::trim_unicode_whitespace(part.substr(9)));
    if (!v.empty()) return sanitize_file_name(v);
  }
  return std::nullopt;
}

}  // namespace bv::downloads
