#pragma once
// Diagnostic lines on standard output and standard error. Each line goes out
// in one write, so lines from several threads never interleave, and nothing is
// buffered, so a line reaches a pipe at once. Safe from any thread.
#include <string_view>

namespace bv::base {

// Writes the line and a line feed to standard output.
void print_stdout_line(std::string_view line);
// Writes the line and a line feed to standard error.
void print_stderr_line(std::string_view line);

}  // namespace bv::base
