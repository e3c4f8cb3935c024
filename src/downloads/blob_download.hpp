#pragma once
// The blob download command: Base64 bytes from the page, saved where the
// user chooses.
#include <cstddef>
#include <expected>
#include <string>

#include "shell/app.hpp"
#include "shell/invoke.hpp"

namespace bv::downloads {

// Longest `dataBase64` accepted: 100 MiB in Base64 (rounded down) plus 16.
inline constexpr std::size_t max_blob_base64_bytes = 139'810'149;

// The command's result: true (saved), false (cancelled) or the error text.
// Takes the payload out of the invoke's arguments to avoid a copy.
[[nodiscard]] std::expected<bool, std::string> run_blob_download(const shell::AppHandle& app, shell::Invoke& invoke);

}  // namespace bv::downloads
