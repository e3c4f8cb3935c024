#pragma once
// The native entry point of the program's own page commands.
#include "shell/app.hpp"

namespace bv::bridge {

// Takes the eleven commands of the program; false for any other name.
bool handle_command(shell::AppHandle app, shell::Invoke& invoke);

}  // namespace bv::bridge
