// Placeholder body until the command handler lands.
#include "bridge/command_handler.hpp"

namespace bv::bridge {
bool handle_command(shell::AppHandle, shell::Invoke&) { return false; }
}  // namespace bv::bridge
