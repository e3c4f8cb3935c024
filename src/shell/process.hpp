#pragma once
// The process's own command line and working folder, as facilities read them.
#include <string>
#include <vector>

namespace bv::shell {

// The command line, program path first (from /proc/self/cmdline on Linux).
[[nodiscard]] std::vector<std::string> process_args();
[[nodiscard]] std::string current_working_dir();

}  // namespace bv::shell
