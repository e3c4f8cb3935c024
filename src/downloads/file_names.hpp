#pragma once
// Names of downloaded files: a suggested name, the last segment of a URL or a
// Content-Disposition header, always reduced to one safe file name.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace bv::downloads {

// Stands wherever nothing usable is left of a name.
inline constexpr std::string_view fallback_file_name = "brenvolta-export.bin";

// The longest file name, in bytes, that the usual file systems take.
inline constexpr std::size_t max_file_name_bytes = 255;

// The characters Windows forbids in a name, every control character and the
// bidirectional controls (which can make "exe.pdf" show as "pdf.exe") become
// "_"; every other character is returned unchanged.
[[nodiscard]] char32_t file_name_char_filter(char32_t c);

// Any text to a single file name without folders or forbidden characters;
// never empty, and at most max_file_name_bytes long (shortened as below).
[[nodiscard]] std::string sanitize_file_name(std::string_view text);

// `name` cut to at most `room` bytes: an extension (a last ".part" of at
// most 16 bytes) stays, the rest is cut where a character begins.
[[nodiscard]] std::string shortened_file_name(std::string_view name, std::size_t room);

// The last non-empty path segment of a URL (percent escapes kept), sanitised;
// the fallback name for text that is no URL or has an opaque path.
[[nodiscard]] std::string file_name_from_url(std::string_view url_text);

// The file name of a Content-Disposition value ("filename*=" before
// "filename="), sanitised; none when the value names no file.
[[nodiscard]] std::optional<std::string> file_name_from_content_disposition(std::string_view value);

}  // namespace bv::downloads
