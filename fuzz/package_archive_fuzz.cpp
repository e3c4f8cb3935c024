// Fuzz target of the update-package reader. Input that starts as gzip is read
// as it is; anything else is gzip-compressed first, so that mutations reach
// the tar layer rather than dying in the decompressor. Whatever the archive
// says, what comes out stays inside the folder it would be unpacked into.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>
#include <vector>

#include "updates/package_archive.hpp"

namespace {

constexpr std::uint64_t kCap = 1 << 20;

std::vector<std::uint8_t> gzip(std::span<const std::uint8_t> in) {
  z_stream z{};
  if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
  std::vector<std::uint8_t> out(deflateBound(&z, in.size()) + 32);
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) std::abort();
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

void check(const bv::updates::Result<std::vector<bv::updates::ArchiveEntry>>& entries) {
  if (!entries) return;
  std::uint64_t total = 0;
  for (const auto& e : *entries) {
    const std::string_view p = e.path;
    if (p.empty() || p.front() == '/' || p == ".." || p.starts_with("../") || p.ends_with("/..") ||
        p.find("/../") != std::string_view::npos) {
      std::abort();
    }
    total += e.data.size();
  }
  if (total > kCap) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  if (size >= 2 && data[0] == 0x1f && data[1] == 0x8b) {
    check(bv::updates::read_tar_gz(input, kCap));
    return 0;
  }
  const auto package = gzip(input);
  check(bv::updates::read_tar_gz(package, kCap));
  check(bv::updates::read_tar_gz(package, kCap, "lib/brenvolta/versions/0.2.0"));
  return 0;
}
