#pragma once
// File operations of the downloads, each answering with the system's error
// text ("Permission denied (os error 13)") on failure.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <system_error>

namespace bv::downloads {

using FileStatus = std::expected<void, std::string>;

// "{message} (os error {code})".
[[nodiscard]] std::string os_error_text(const std::error_code& error);

// Writes the whole file: the bytes go to a temporary file beside `path`,
// which then replaces `path` in one rename, so `path` never holds a partial
// file. The temporary file is removed when a step fails. A symbolic link at
// `path` is written through (its target is replaced, the link stays), and a
// replaced file keeps its permission bits.
[[nodiscard]] FileStatus write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

// Renames `from` to `to` (replacing a file there); when renaming fails (for
// example across file systems), copies the content whole and then deletes
// `from`, ignoring a failure to delete. A failed copy keeps `from` and gives
// the copy's error. Links at `to` and permission bits of a replaced file are
// treated as by write_file.
[[nodiscard]] FileStatus move_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Deletes a file, ignoring every failure.
void remove_file_quietly(const std::filesystem::path& path) noexcept;

}  // namespace bv::downloads
