#pragma once
// Diagnostic lines on standard output and standard error. Each line goes out
// in one write, so lines from several threads never interleave, and nothing is
// buffered, so a line reaches a pipe at once. Safe from any thread.
#include <string>
#include <string_view>

namespace bv::base {

// Writes the line and a line feed to standard output.
void print_stdout_line(std::string_view line);
// Writes the line and a line feed to standard error.
void print_stderr_line(std::string_view line);

// Text from outside (a page's message) made fit for one diagnostic line:
// CR, LF and tab become \r, \n and \t, every other control character (C0,
// DEL, C1) and the Unicode line and paragraph separators become \uXXXX, so
// the text can neither end its line nor start one that looks like ours.
// Everything else, invalid UTF-8 included, stays as it is.
[[nodiscard]] std::string escape_control_characters(std::string_view text);

}  // namespace bv::base
