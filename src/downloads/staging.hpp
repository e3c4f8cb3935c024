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

#include "downloads/file_names.hpp"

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

// This process's own folder inside the staging folder `root`, where its
// downloads are staged: "instance-XXXXXX", made on the first call for `root`
// and the same afterwards. The process holds a lock (flock) on the folder's
// ".lock" file as long as it runs; the kernel lets go of it when the process
// ends, however it ends, and that is how another start tells a folder that a
// running instance still owns. The error is the system's text; no folder is
// handed out unless the lock is held.
[[nodiscard]] std::expected<std::filesystem::path, std::string> claim_instance_folder(
    const std::filesystem::path& root);

// Removes from the staging folder `root` the instance folders that no
// running process holds, with what they contain (downloads whose dialog was
// never answered, saves that failed). A folder whose owner is running, or
// cannot be told (no lock file, a lock that cannot be taken), is kept, and so
// is anything else in `root`. Returns how many folders were removed.
// Never throws: what cannot be read or removed stays.
std::size_t remove_abandoned_instance_folders(const std::filesystem::path& root) noexcept;

// Takes the next value of the process-wide staged-file counter (from 1).
[[nodiscard]] std::uint64_t take_staged_file_number();

// Whole milliseconds since the Unix epoch; 0 when the clock is before it.
[[nodiscard]] std::uint64_t unix_millis_now();

// The browser engine writes a download beside its destination under the
// destination's name with this appended, and renames it when done.
inline constexpr std::string_view engine_partial_suffix = ".wkdownload";

// "{millis}-{counter}-{name}". When that name and the engine's suffix would
// pass max_file_name_bytes, the name part is shortened (its extension kept,
// cut on a character boundary); the name shown to the user stays whole.
[[nodiscard]] std::string staged_file_name(std::uint64_t millis, std::uint64_t counter, std::string_view name);

}  // namespace bv::downloads
