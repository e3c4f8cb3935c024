/*
 * Writes diagnostic lines to standard output or standard error with plain write calls, and turns
 * text into something that fits on one log line by replacing control characters with escapes.
 * write_line adds the line feed itself. escape_control_characters scans the text as UTF-8 bytes
 * and escapes C0 controls, DEL, C1 controls and the two Unicode line and paragraph separators.
 * Every other byte passes through unchanged, including invalid UTF-8.
 */
#include "base/diagnostics.hpp"

#include <cerrno>
#include <string>
#include <unistd.h>

namespace bv::base {
namespace {

void write_line(int fd, std::string_view line) {
  std::string buffer;
  buffer.reserve(line.size() + 1);
  buffer.append(line);
  buffer.push_back('\n');
  const char* p = buffer.data();
  std::size_t left = buffer.size();
  while (left > 0) {
    // Short writes keep looping until every byte is out. Any error other than EINTR drops the rest
    // of the line silently.
    const ssize_t written = ::write(fd, p, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return;  // a closed or broken stream: nothing sensible to do with a diagnostic
    }
    p += written;
    left -= static_cast<std::size_t>(written);
  }
}

void append_escape(std::string& out, unsigned code) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (code) {
    case '\r':
      out += "\\r";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\t':
      out += "\\t";
      return;
    default:
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(code >> shift) & 0xF];
  }
}

}  // namespace

std::string escape_control_characters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) {
      append_escape(out, byte);
    } else if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // U+0080..U+009F
      append_escape(out, static_cast<unsigned char>(text[i + 1]));
      ++i;
    } else if (byte == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      // U+2028, U+2029
      append_escape(out, 0x2000u + static_cast<unsigned char>(text[i + 2]) - 0x80u);
      i += 2;
    } else {
      out += static_cast<char>(byte);
    }
  }
  return out;
}

void print_stdout_line(std::string_view line) { write_line(STDOUT_FILENO, line); }
void print_stderr_line(std::string_view line) { write_line(STDERR_FILENO, line); }

}  // namespace bv::base
