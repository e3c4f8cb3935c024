/*
 * Unpacks a gzip-compressed tar held in memory into a list of entries, with libarchive reading the
 * format and this code checking what each member may be. Every member path passes
 * safe_relative_path before the subtree filter, so even skipped members must be safe. A running
 * total of member sizes is checked against max_bytes after each increase; it comes from headers
 * and is raised whenever data runs past a declared size.
 */
#include "updates/package_archive.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <memory>
#include <optional>

namespace bv::updates {
namespace {

// Lets unique_ptr free the reader, so each early return after it is created releases it.
struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveCloser>;

// Normalises a member path: "." parts and repeated or trailing slashes go.
// None when it could leave the target folder (absolute, "..", a backslash or
// NUL that another reader might take for a separator or an end).
std::optional<std::string> safe_relative_path(std::string_view raw) {
  // An empty name, which a missing pathname also becomes, and an absolute one are refused before
  // any splitting.
  if (raw.empty() || raw.front() == '/') return std::nullopt;
  std::string out;
  std::size_t pos = 0;
  // The <= reads the part after the last slash: for "a/b" the parts are "a" and "b", then pos
  // reaches 4 and the loop ends.
  while (pos <= raw.size()) {
    std::size_t next = raw.find('/', pos);
    if (next == std::string_view::npos) next = raw.size();
    const std::string_view part = raw.substr(pos, next - pos);
    pos = next + 1;
    if (part.empty() || part == ".") continue;
    if (part == ".." || part.find('\0') != std::string_view::npos || part.find('\\') != std::string_view::npos)
      return std::nullopt;
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;  // empty for the root folder itself ("./")
}

std::string archive_text(archive* a) {
  const char* text = archive_error_string(a);
  return text ? std::string(text) : std::string("unknown error");
}

}  // namespace

Result<std::vector<ArchiveEntry>> read_tar_gz(std::span<const std::uint8_t> package, std::uint64_t max_bytes,
                                              std::string_view subtree) {
  // An empty subtree takes the whole package with an empty root; a given subtree is normalised
  // like member paths so the two compare.
  const auto root = subtree.empty() ? std::optional<std::string>(std::string()) : safe_relative_path(subtree);
  if (!root) return std::unexpected("invalid package folder: " + std::string(subtree));
  // The trailing slash keeps root "lib/x" from also taking "lib/xy/file".
  const std::string prefix = root->empty() ? std::string() : *root + "/";

  ArchivePtr a(archive_read_new());
  if (!a) return std::unexpected(std::string("cannot start the archive reader"));
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_memory(a.get(), package.data(), package.size()) != ARCHIVE_OK)
    return std::unexpected("the update package is not a tar.gz archive: " + archive_text(a.get()));

  std::vector<ArchiveEntry> entries;
  std::uint64_t total = 0;
  while (true) {
    archive_entry* entry = nullptr;
    const int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN)
      return std::unexpected("the update package is damaged: " + archive_text(a.get()));

    const char* raw_name = archive_entry_pathname(entry);
    const std::string name = raw_name ? raw_name : "";
    auto path = safe_relative_path(name);
    if (!path) return std::unexpected("the update package holds an unsafe path: " + name);
    // Counted before the subtree filter, so skipped members count against the cap too; a taken
    // member without a header size is counted below as its data arrives.
    if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0) {
      total += static_cast<std::uint64_t>(archive_entry_size(entry));
      if (total > max_bytes) return std::unexpected(std::string("the update package unpacks to more than the size limit"));
    }

    // Members outside the subtree are passed over without reading them.
    if (*path != *root && !path->starts_with(prefix)) continue;
    // With prefix "lib/x/", the path "lib/x/bin/app" gives "bin/app"; min keeps the root path,
    // shorter than the prefix, in range.
    std::string relative = path->substr(std::min(path->size(), prefix.size()));
    if (*path == *root) relative.clear();

    const auto type = archive_entry_filetype(entry);
    const bool hard_link = archive_entry_hardlink(entry) != nullptr;
    // Hard links are caught apart from the file type, and every type but regular file and folder
    // is refused, so no link reaches the caller.
    if (hard_link || (type != AE_IFREG && type != AE_IFDIR))
      return std::unexpected("the update package holds an entry that is not a file or folder: " + name);
    // The root's own entry must be a folder and is dropped, keeping every returned path non-empty.
    if (relative.empty()) {
      if (type != AE_IFDIR) return std::unexpected("the update package holds a file where a folder belongs: " + name);
      continue;  // the root folder itself
    }

    ArchiveEntry e;
    e.path = std::move(relative);
    e.directory = type == AE_IFDIR;
    // The mask keeps only the owner, group and other bits, dropping setuid, setgid and sticky.
    e.mode = static_cast<std::uint32_t>(archive_entry_perm(entry)) & 0777;
    if (!e.directory) {
      // Read what is there, whatever the header claimed, and keep to the cap.
      const void* block = nullptr;
      std::size_t size = 0;
      la_int64_t offset = 0;
      std::uint64_t declared = archive_entry_size_is_set(entry) ? static_cast<std::uint64_t>(archive_entry_size(entry)) : 0;
      while (true) {
        const int r = archive_read_data_block(a.get(), &block, &size, &offset);
        if (r == ARCHIVE_EOF) break;
        if (r != ARCHIVE_OK && r != ARCHIVE_WARN)
          return std::unexpected("the update package is damaged: " + archive_text(a.get()));
        if (offset < 0) return std::unexpected("the update package is damaged: " + name);
        const auto end = static_cast<std::uint64_t>(offset) + size;
        // With declared 100 and 20 bytes at offset 90, end is 110: the total grows by 10 and
        // declared becomes 110.
        if (end > declared) {
          total += end - declared;
          declared = end;
          if (total > max_bytes)
            return std::unexpected(std::string("the update package unpacks to more than the size limit"));
        }
        if (e.data.size() < end) e.data.resize(static_cast<std::size_t>(end), 0);  // sparse holes read as zeros
        if (size > 0) std::copy_n(static_cast<const std::uint8_t*>(block), size, e.data.begin() + offset);
      }
      if (e.data.size() < declared) e.data.resize(static_cast<std::size_t>(declared), 0);  // a trailing hole
    }
    entries.push_back(std::move(e));
  }
  return entries;
}

}  // namespace bv::updates
