/*
 * Exercises read_small_regular_file with a 16-byte limit against each kind of entry that can sit
 * at one path: nothing, regular files at and over the limit, a directory, symbolic links and a
 * FIFO. Each case builds its entry through make, reads it, then removes the path and any link
 * target so the next case starts in an empty directory. Only a plain regular file within the limit
 * yields its content. A missing path yields Absent and everything else yields Unusable.
 */
#include "base/small_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace bv::base {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

TEST(SmallFile, OnlyASmallRegularFileIsRead) {
  // The process id keeps concurrent runs apart, and remove_all clears leftovers from an earlier
  // run with the same id.
  const fs::path dir = fs::temp_directory_path() / ("bv-small-file-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path at = dir / "record";
  struct Case {
    const char* what;
    std::function<void()> make;
    std::expected<std::string, SmallFileError> expected;
  };
  // A link to a small, readable file is still Unusable, so links are refused rather than followed.
  // The FIFO case only lets the test finish if the call does not wait for a writer.
  const Case cases[] = {
      {"nothing there", [] {}, std::unexpected(SmallFileError::Absent)},
      {"a small file", [&] { write(at, "{\"x\": 1}"); }, std::string("{\"x\": 1}")},
      {"an empty file", [&] { write(at, ""); }, std::string()},
      {"exactly the limit", [&] { write(at, std::string(16, 'a')); }, std::string(16, 'a')},
      {"one byte over", [&] { write(at, std::string(17, 'a')); }, std::unexpected(SmallFileError::Unusable)},
      {"a folder", [&] { fs::create_directory(at); }, std::unexpected(SmallFileError::Unusable)},
      {"a link to a small file",
       [&] {
         write(dir / "target", "text");
         fs::create_symlink(dir / "target", at);
       },
       std::unexpected(SmallFileError::Unusable)},
      {"a dangling link", [&] { fs::create_symlink(dir / "gone", at); }, std::unexpected(SmallFileError::Unusable)},
      {"a link to /dev/zero", [&] { fs::create_symlink("/dev/zero", at); }, std::unexpected(SmallFileError::Unusable)},
      {"a FIFO nobody writes", [&] { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
       std::unexpected(SmallFileError::Unusable)},
  };
  for (const auto& c : cases) {
    c.make();
    // The limit is inclusive: 16 bytes are read, while 17 fail as a whole instead of being cut
    // short.
    EXPECT_EQ(read_small_regular_file(at, 16), c.expected) << c.what;
    fs::remove_all(at);
    fs::remove_all(dir / "target");
  }
  // A device itself: not read, however little it would give.
  EXPECT_EQ(read_small_regular_file("/dev/zero", 16), std::unexpected(SmallFileError::Unusable));
  // /dev/null would give zero bytes, which fits the limit, yet the device is still refused.
  EXPECT_EQ(read_small_regular_file("/dev/null", 16), std::unexpected(SmallFileError::Unusable));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace bv::base
