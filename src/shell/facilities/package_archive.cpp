/*
 * Unpacks a gzip-compressed tar archive in memory into a list of entries. gunzip inflates the
 * whole package under a byte cap. read_tar_gz then walks the 512-byte headers, reads sizes and
 * modes with parse_octal, takes long names from GNU 'L' and pax 'x' members for the member that
 * follows, and vets every path with safe_relative_path. Damage, truncation, an unsupported member
 * type or an unsafe path fails the whole read with an error text, and no partial list is returned.
 */
#include "shell/facilities/package_archive.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>

namespace bv::shell {
namespace {

Result<std::vector<std::uint8_t>> gunzip(std::span<const std::uint8_t> in, std::uint64_t max_bytes) {
  z_stream zs{};
  // 16 + MAX_WBITS: expect a gzip header.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return std::unexpected(std::string("cannot start gzip decoder"));
  std::vector<std::uint8_t> out;
  zs.next_in = const_cast<Bytef*>(in.data());
  zs.avail_in = static_cast<uInt>(in.size());
  int rc = Z_OK;
  // Each inflate call writes at most this 64 KiB piece, which is then appended to the output.
  std::uint8_t buf[64 * 1024];
  while (rc != Z_STREAM_END) {
    zs.next_out = buf;
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&zs);
      return std::unexpected(std::string("the update package is not a valid gzip archive"));
    }
    const std::size_t produced = sizeof buf - zs.avail_out;
    // The cap is checked before appending, so the output never exceeds max_bytes. Example: with a
    // cap of 100 and 90 bytes held, a 20-byte piece fails.
    if (out.size() + produced > max_bytes) {
      inflateEnd(&zs);
      return std::unexpected(std::string("the update package unpacks to more than the size limit"));
    }
    out.insert(out.end(), buf, buf + produced);
    // Input used up with no new output and no stream end is reported as truncation.
    if (rc == Z_OK && zs.avail_in == 0 && produced == 0) {
      inflateEnd(&zs);
      return std::unexpected(std::string("the update package is truncated"));
    }
  }
  inflateEnd(&zs);
  return out;
}

std::optional<std::uint64_t> parse_octal(const char* field, std::size_t len) {
  // GNU base-256 for large sizes: first byte has the high bit set.
  if (len > 0 && (static_cast<unsigned char>(field[0]) & 0x80)) {
    // Base-256: the bytes after the first form a big-endian number. The shift check fails before a
    // byte would push bits out of 64.
    std::uint64_t v = 0;
    for (std::size_t i = 1; i < len; ++i) {
      if (v >> 56) return std::nullopt;
      v = (v << 8) | static_cast<unsigned char>(field[i]);
    }
    return v;
  }
  // Octal form: leading spaces, octal digits, then only spaces or NULs. Example: "0000644 " reads
  // as 420.
  std::uint64_t v = 0;
  std::size_t i = 0;
  while (i < len && field[i] == ' ') ++i;
  bool any = false;
  for (; i < len && field[i] >= '0' && field[i] <= '7'; ++i) {
    // A nonzero top three bits mean one more digit, multiplying by 8, would overflow 64 bits.
    if (v >> 60) return std::nullopt;
    v = v * 8 + static_cast<std::uint64_t>(field[i] - '0');
    any = true;
  }
  for (; i < len; ++i)
    if (field[i] != ' ' && field[i] != '\0') return std::nullopt;
  // A field with no digits, such as one of only spaces or NULs, reads as 0.
  return any ? std::optional<std::uint64_t>(v) : std::optional<std::uint64_t>(0);
}

std::string field_text(const char* field, std::size_t len) {
  // Reads up to the first NUL, or the whole width when there is none, since tar leaves a name of
  // exactly 100 bytes unterminated.
  return std::string(field, strnlen(field, len));
}

// Normalises a member path; none when it could leave the target folder.
std::optional<std::string> safe_relative_path(std::string_view raw) {
  if (raw.empty() || raw.front() == '/') return std::nullopt;
  std::string out;
  std::size_t pos = 0;
  // The condition pos <= size lets a trailing empty part be visited and skipped. Example:
  // "./a//b/" becomes "a/b", while "a/../b" is refused.
  while (pos <= raw.size()) {
    std::size_t next = raw.find('/', pos);
    if (next == std::string_view::npos) next = raw.size();
    std::string_view part = raw.substr(pos, next - pos);
    pos = next + 1;
    if (part.empty() || part == ".") continue;
    if (part == ".." || part.find('\0') != std::string_view::npos || part.find('\\') != std::string_view::npos)
      return std::nullopt;
    if (!out.empty()) out += '/';
    out += part;
  }
  // A path of only "." parts and slashes names the target folder itself, so it is refused.
  if (out.empty()) return std::nullopt;
  return out;
}

// The "path" record of a pax extended header, if any.
std::optional<std::string> pax_path(std::span<const std::uint8_t> data) {
  // Each record has the form "<length> <key>=<value>\n", where length counts the whole record.
  // Example: "13 path=a/bc\n" is 13 bytes long and gives "a/bc".
  std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  while (!text.empty()) {
    const auto space = text.find(' ');
    if (space == std::string_view::npos) break;
    std::size_t len = 0;
    for (char c : text.substr(0, space)) {
      if (c < '0' || c > '9') return std::nullopt;
      len = len * 10 + static_cast<std::size_t>(c - '0');
    }
    // A length that does not reach past the space, or runs beyond the data, ends the search with
    // no path.
    if (len <= space + 1 || len > text.size()) return std::nullopt;
    // Example: for length 13 with the space at 2, 9 bytes are taken, "path=a/bc".
    std::string_view record = text.substr(space + 1, len - space - 2);  // without the trailing '\n'
    if (record.starts_with("path=")) return std::string(record.substr(5));
    text.remove_prefix(len);
  }
  return std::nullopt;
}

}  // namespace

Result<std::vector<ArchiveEntry>> read_tar_gz(std::span<const std::uint8_t> package, std::uint64_t max_bytes) {
  auto tar = gunzip(package, max_bytes);
  if (!tar) return std::unexpected(tar.error());
  const auto& bytes = *tar;
  std::vector<ArchiveEntry> entries;
  std::optional<std::string> long_name;
  std::size_t off = 0;
  while (true) {
    // Every member needs a full header, so an archive that stops without an all-zero block counts
    // as truncated.
    if (off + 512 > bytes.size()) return std::unexpected(std::string("the update package is truncated"));
    const char* h = reinterpret_cast<const char*>(bytes.data() + off);
    // Reading stops at the first all-zero block; anything after it is not read.
    if (std::all_of(h, h + 512, [](char c) { return c == '\0'; })) break;  // end of archive
    const auto size = parse_octal(h + 124, 12);
    if (!size) return std::unexpected(std::string("the update package has a damaged header"));
    const std::size_t data_off = off + 512;
    // The check compares against the remaining bytes rather than computing data_off + size, so a
    // huge size cannot overflow the sum.
    if (*size > bytes.size() - data_off) return std::unexpected(std::string("the update package is truncated"));
    std::span<const std::uint8_t> data(bytes.data() + data_off, static_cast<std::size_t>(*size));
    // Data is padded to the next multiple of 512. Example: a 700-byte member moves off by 512 +
    // 1024.
    off = data_off + static_cast<std::size_t>((*size + 511) / 512 * 512);

    const char type = h[156];
    if (type == 'L') {  // GNU long name for the next member
      long_name = field_text(reinterpret_cast<const char*>(data.data()), data.size());
      continue;
    }
    if (type == 'x') {  // pax header for the next member
      // A pax header without a path record leaves any earlier long name in place.
      if (auto p = pax_path(data)) long_name = std::move(*p);
      continue;
    }
    if (type == 'g') continue;  // global pax header: nothing we use

    std::string name;
    // A pending long name wins over the header's own name and prefix, and it is used for this one
    // member only.
    if (long_name) {
      name = std::move(*long_name);
      long_name.reset();
    } else {
      name = field_text(h, 100);
      // Only ustar headers carry the 155-byte prefix at offset 345, which is joined to the name
      // with '/'.
      if (std::memcmp(h + 257, "ustar", 5) == 0) {
        std::string prefix = field_text(h + 345, 155);
        if (!prefix.empty()) name = prefix + "/" + name;
      }
    }
    // '0' and NUL mark regular files and '5' marks folders; any other type ends the whole read.
    if (type != '0' && type != '\0' && type != '5')
      return std::unexpected("the update package holds an entry that is not a file or folder: " + name);
    auto path = safe_relative_path(name);
    if (!path) return std::unexpected("the update package holds an unsafe path: " + name);
    const auto mode = parse_octal(h + 100, 8);
    ArchiveEntry e;
    e.path = std::move(*path);
    e.directory = type == '5';
    // An unreadable mode becomes 0644. Only the permission bits are kept, so setuid, setgid and
    // sticky bits are dropped.
    e.mode = static_cast<std::uint32_t>(mode.value_or(0644) & 0777);
    if (!e.directory) e.data.assign(data.begin(), data.end());
    entries.push_back(std::move(e));
  }
  return entries;
}

}  // namespace bv::shell
