// Saving a 100 MiB blob: the native part of the blob download command (strict
// Base64 decoding, then writing the whole file) against `base64 -d > file` on
// the same payload. Each side runs several times, alternating; the figures are
// wall-clock times, reported with their medians.
//
//   blob_save_bench <work folder> [repetitions]
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "timing.hpp"
#include "base/base64.hpp"
#include "downloads/file_io.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using bv::bench::Clock;
using bv::bench::median;
using bv::bench::ms_since;

constexpr std::size_t kPayloadBytes = 100 * 1024 * 1024;

// The bytes a page would hand over: a pattern that no compressor or page
// deduplication flatters.
std::vector<std::uint8_t> make_payload() {
  std::vector<std::uint8_t> bytes(kPayloadBytes);
  std::uint32_t x = 2463534242u;
  for (auto& b : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return bytes;
}

// The command's native part, as the command runs it: the text is already in
// memory (it arrived as the invoke's argument and belongs to the command);
// decode it in its own storage and write the file. `decode_ms` gets the
// decoding's share.
bool native_save(std::string text, const fs::path& out, double& decode_ms) {
  const auto start = Clock::now();
  const bool decoded = bv::base::decode_base64_in_place(text).has_value();
  decode_ms = ms_since(start);
  if (!decoded) return false;
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  return bv::downloads::write_file(out, bytes).has_value();
}

// `base64 -d < in > out`, as a shell would run it.
bool command_line_save(const fs::path& in, const fs::path& out) {
  const std::string script = "base64 -d < '" + in.string() + "' > '" + out.string() + "'";
  std::vector<char*> argv{const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(script.c_str()),
                          nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool same_content(const fs::path& a, const fs::path& b) {
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  std::vector<char> ba(1 << 20), bb(1 << 20);
  while (fa && fb) {
    fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
    fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
    if (fa.gcount() != fb.gcount() || !std::equal(ba.begin(), ba.begin() + fa.gcount(), bb.begin())) return false;
  }
  return fa.eof() && fb.eof();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <work folder> [repetitions]\n", argv[0]);
    return 2;
  }
  const fs::path work = argv[1];
  const int repetitions = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
  fs::create_directories(work);
  const fs::path in = work / "payload.b64";
  const fs::path native_out = work / "native.bin";
  const fs::path cli_out = work / "base64-d.bin";

  const std::string text = bv::base::encode_base64(make_payload());
  {
    std::ofstream f(in, std::ios::binary);
    f.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!f) {
      std::fprintf(stderr, "cannot write %s\n", in.c_str());
      return 1;
    }
  }
  std::printf("blob save: %zu bytes (%zu Base64 characters), %d repetitions, folder %s\n", kPayloadBytes,
              text.size(), repetitions, work.c_str());

  std::vector<double> native_ms, decode_ms, cli_ms;
  for (int i = 0; i < repetitions; ++i) {
    // Each side starts without its earlier output, so neither pays for
    // releasing an old file that the other does not.
    for (int side = 0; side < 2; ++side) {
      const bool native_first = i % 2 == 0;
      const bool native = (side == 0) == native_first;
      const fs::path& out = native ? native_out : cli_out;
      // The command's own copy of the text, made before the clock starts and
      // before the earlier output goes, so that both sides find the memory of
      // their earlier file free again.
      std::string payload = native ? text : std::string();
      std::error_code ignored;
      fs::remove(out, ignored);
      // Freed blocks and dirty pages of earlier runs must not burden this one.
      ::sync();
      double decoding = 0;
      const auto start = Clock::now();
      const bool ok = native ? native_save(std::move(payload), out, decoding) : command_line_save(in, out);
      const double ms = ms_since(start);
      if (!ok) {
        std::fprintf(stderr, "%s failed\n", native ? "native save" : "base64 -d");
        return 1;
      }
      (native ? native_ms : cli_ms).push_back(ms);
      if (native) decode_ms.push_back(decoding);
    }
    std::printf("  run %d: native %.1f ms (decoding %.1f ms), base64 -d %.1f ms\n", i + 1, native_ms.back(),
                decode_ms.back(), cli_ms.back());
  }
  if (!same_content(native_out, cli_out)) {
    std::fprintf(stderr, "the two files differ\n");
    return 1;
  }
  const double n = median(native_ms), c = median(cli_ms);
  std::printf("blob save median: native decode+write %.1f ms (decoding %.1f ms), base64 -d > file %.1f ms; "
              "ratio native/base64 -d = %.2f (goal <= 1.00)\n",
              n, median(decode_ms), c, n / c);
  std::error_code ignored;
  fs::remove(in, ignored);
  fs::remove(native_out, ignored);
  fs::remove(cli_out, ignored);
  return 0;
}
