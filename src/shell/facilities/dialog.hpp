#pragma once
// The file dialog facility: native save-file dialogs.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "shell/app.hpp"

namespace bv::shell {

// Managed state registered by dialog_plugin(); marks that the facility exists.
struct FileDialog {};

[[nodiscard]] std::unique_ptr<Plugin> dialog_plugin();

}  // namespace bv::shell
