#pragma once
// The staging folder where the engine writes native downloads, and the names
// of the files staged there.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace bv::downloads {

inline constexpr std::string_view staging_folder_name = "pending-downloads";

// Creates (with missing parents) and returns the staging folder:
// "pending-downloads" in the per-user local data folder, or, when that is
// unknown, in the system's temporary folder. The temporary variant is shared
// with other accounts, so it is created private (0700) and refused unless it
// is a real directory owned by this user. The error is the system's text.
[[nodiscard]] std::expected<std::filesystem::path, std::string> prepare_staging_folder(
    const std::optional<std::filesystem::path>& local_data_dir);

// The same for the temporary folder `temp_root` (normally the system's).
[[nodiscard]] std::expected<std::filesystem::path, std::string> prepare_private_staging_folder(
    const std::filesystem::path& temp_root);

// Takes the next value of the process-wide staged-file counter (from 1).
[[nodiscard]] std::uint64_t take_staged_file_number();

// Whole milliseconds since the Unix epoch; 0 when the clock is before it.
[[nodiscard]] std::uint64_t unix_millis_now();

// The longest file name, in bytes, that the usual file systems take.
inline constexpr std::size_t max_file_name_bytes = 255;
// The browser engine writes a download beside its destination under the
// destination's name with this appended, and renames it when done.
inline constexpr std::string_view engine_partial_suffix = ".wkdownload";

// "{millis}-{counter}-{name}". When that name and the engine's suffix would
// pass max_file_name_bytes, the name part is shortened (its extension kept,
// cut on a character boundary); the name shown to the user stays whole.
[[nodiscard]] std::string staged_file_name(std::uint64_t millis, std::uint64_t counter, std::string_view name);

}  // namespace bv::downloads
