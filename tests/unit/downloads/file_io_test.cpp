/*
 * Tests write_file, move_file and os_error_text inside a fresh folder per test under the temporary
 * directory. Errors come back as the system message followed by the errno, as in "(os error 2)".
 * The entry counts check that no temporary or staged file is left after the shown successes and
 * failures. move_file also copies and deletes across file systems. ChosenFileTest runs each of its
 * cases through both functions and holds them to the same rules for long names, kept modes and
 * links at the target.
 */
#include "downloads/file_io.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace bv::downloads {
namespace {

namespace fs = std::filesystem;

// Reads the whole file in binary mode, so embedded NUL bytes survive the comparison.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// The process id and tag keep roots from parallel runs and from different file systems apart;
// remove_all clears leftovers from an earlier run.
fs::path make_root(const fs::path& base, std::string_view tag) {
  fs::path root = base / ("bv-fileio-" + std::to_string(::getpid()) + "-" + std::string(tag));
  fs::remove_all(root);
  fs::create_directories(root);
  return root;
}

class FileIoTest : public ::testing::Test {
 protected:
  void SetUp() override { root_ = make_root(fs::temp_directory_path(), "t"); }
  // Errors are ignored so that a failed cleanup cannot turn a passing test into a failure.
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  // Counts the direct entries of root_. Tests use it to show that no temporary or staged file
  // remains beside the target.
  [[nodiscard]] std::size_t entries() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(root_), fs::directory_iterator()));
  }
  fs::path root_;
};

TEST_F(FileIoTest, WriteCreatesTheWholeFileAndLeavesNoTemporaryFile) {
  // The explicit length 3 keeps the NUL byte in both the written content and the expected text.
  ASSERT_TRUE(write_file(root_ / "a.bin", bytes_of(std::string("x\0y", 3))).has_value());
  EXPECT_EQ(read_all(root_ / "a.bin"), std::string("x\0y", 3));
  EXPECT_EQ(entries(), 1u);
}

TEST_F(FileIoTest, WriteReplacesAnExistingFile) {
  std::ofstream(root_ / "a.txt") << "a much longer old content";
  ASSERT_TRUE(write_file(root_ / "a.txt", bytes_of("new")).has_value());
  EXPECT_EQ(read_all(root_ / "a.txt"), "new");
  EXPECT_EQ(entries(), 1u);
}

TEST_F(FileIoTest, WriteOfNothingGivesAnEmptyFile) {
  ASSERT_TRUE(write_file(root_ / "empty", {}).has_value());
  EXPECT_TRUE(fs::exists(root_ / "empty"));
  EXPECT_EQ(fs::file_size(root_ / "empty"), 0u);
}

TEST_F(FileIoTest, WriteIntoAMissingFolderGivesTheSystemText) {
  const auto written = write_file(root_ / "missing" / "a.txt", bytes_of("x"));
  ASSERT_FALSE(written.has_value());
  // The text is the system message followed by the errno in parentheses; 2 is ENOENT on Linux.
  EXPECT_EQ(written.error(), "No such file or directory (os error 2)");
}

TEST_F(FileIoTest, WriteOverAFolderFailsAndCleansUp) {
  fs::create_directory(root_ / "dir");
  std::ofstream(root_ / "dir" / "inside") << "x";
  const auto written = write_file(root_ / "dir", bytes_of("x"));
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), "Is a directory (os error 21)");
  // Only the directory remains, so any temporary file made during the attempt was removed.
  EXPECT_EQ(entries(), 1u);  // no temporary file left behind
}

TEST_F(FileIoTest, MoveRenamesAndReplaces) {
  std::ofstream(root_ / "staged") << "payload";
  std::ofstream(root_ / "target") << "old";
  ASSERT_TRUE(move_file(root_ / "staged", root_ / "target").has_value());
  EXPECT_EQ(read_all(root_ / "target"), "payload");
  EXPECT_FALSE(fs::exists(root_ / "staged"));
}

TEST_F(FileIoTest, MoveOfAMissingSourceGivesTheCopyError) {
  const auto moved = move_file(root_ / "nothing", root_ / "target");
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error(), "No such file or directory (os error 2)");
  // A missing source yields ENOENT and nothing is created at the target.
  EXPECT_FALSE(fs::exists(root_ / "target"));
}

TEST_F(FileIoTest, MoveIntoAMissingFolderKeepsTheSource) {
  std::ofstream(root_ / "staged") << "payload";
  const auto moved = move_file(root_ / "staged", root_ / "missing" / "target");
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error(), "No such file or directory (os error 2)");
  // After a failed move the staged source keeps its content, so nothing is lost.
  EXPECT_EQ(read_all(root_ / "staged"), "payload");
}

TEST_F(FileIoTest, MoveAcrossFileSystemsCopiesThenDeletes) {
  const fs::path other_base = "/dev/shm";
  struct stat a {}, b {};
  // This runs only when /dev/shm lies on a different device from the temporary folder. Otherwise a
  // plain rename would be tested again, so the test is skipped.
  if (::stat(root_.c_str(), &a) != 0 || ::stat(other_base.c_str(), &b) != 0 || a.st_dev == b.st_dev) {
    GTEST_SKIP() << "needs a second file system at /dev/shm";
  }
  const fs::path other = make_root(other_base, "x");
  std::ofstream(root_ / "staged") << "payload across";
  std::ofstream(other / "target") << "old";
  const auto moved = move_file(root_ / "staged", other / "target");
  EXPECT_TRUE(moved.has_value());
  EXPECT_EQ(read_all(other / "target"), "payload across");
  EXPECT_FALSE(fs::exists(root_ / "staged"));
  // Only the target remains in the other root, so the cross-device copy left no temporary file
  // there.
  EXPECT_EQ(std::distance(fs::directory_iterator(other), fs::directory_iterator()), 1);
  fs::remove_all(other);
}

// What the user chose stays as chosen: the name whatever its length, the
// mode of a file that is replaced, a link at the chosen path. Both ways of
// putting a file there (writing the bytes, moving a staged file) are held
// to it.
using PutFile = FileStatus (*)(const fs::path& root, const fs::path& target, std::string_view content);

// Root is unused because writing needs no staged file.
FileStatus put_by_write(const fs::path&, const fs::path& target, std::string_view content) {
  return write_file(target, bytes_of(content));
}

// Stages the content in root and moves it to the target. On success it also checks that the staged
// file is gone.
FileStatus put_by_move(const fs::path& root, const fs::path& target, std::string_view content) {
  const fs::path staged = root / "staged";
  std::ofstream(staged, std::ios::binary) << content;
  FileStatus moved = move_file(staged, target);
  if (moved) {
    EXPECT_FALSE(fs::exists(staged));
  }
  return moved;
}

class ChosenFileTest : public FileIoTest, public ::testing::WithParamInterface<PutFile> {
 protected:
  FileStatus put(const fs::path& target, std::string_view content) { return GetParam()(root_, target, content); }
  // lstat reads the entry itself, not a link's target. The 07777 mask keeps the permission,
  // setuid, setgid and sticky bits and drops the file type.
  static mode_t mode_of(const fs::path& p) {
    struct stat info {};
    EXPECT_EQ(::lstat(p.c_str(), &info), 0) << p;
    return info.st_mode & 07777;
  }
};

TEST_P(ChosenFileTest, NamesUpToTheSystemLimitWork) {
  // Lengths are in bytes and include the four bytes of .pdf, up to 255, the usual per-name limit
  // on Linux file systems.
  for (const std::size_t length : {238u, 240u, 250u, 255u}) {
    const fs::path target = root_ / (std::string(length - 4, 'n') + ".pdf");
    ASSERT_TRUE(put(target, "long").has_value()) << length;
    EXPECT_EQ(read_all(target), "long");
    // And a file of that name that exists is replaced.
    ASSERT_TRUE(put(target, "again").has_value()) << length;
    EXPECT_EQ(read_all(target), "again");
    fs::remove(target);
  }
  // Each target was removed and nothing else is left, so neither function left temporary or staged
  // files behind.
  EXPECT_EQ(entries(), 0u);
}

TEST_P(ChosenFileTest, AReplacedFileKeepsItsMode) {
  // Each mode set on the existing file must survive its replacement; a newly created file would
  // take its mode from the umask instead.
  for (const mode_t mode : {0600u, 0640u, 0755u}) {
    const fs::path target = root_ / "kept.txt";
    std::ofstream(target) << "old";
    ASSERT_EQ(::chmod(target.c_str(), mode), 0);
    ASSERT_TRUE(put(target, "new").has_value());
    EXPECT_EQ(read_all(target), "new");
    EXPECT_EQ(mode_of(target), mode) << std::oct << mode;
    fs::remove(target);
  }
}

TEST_P(ChosenFileTest, ALinkAtTheChosenPathIsWrittenThrough) {
  fs::create_directory(root_ / "real");
  std::ofstream(root_ / "real" / "data.csv") << "old";
  ASSERT_EQ(::chmod((root_ / "real" / "data.csv").c_str(), 0600), 0);
  // A relative link to a relative link: both stay links.
  fs::create_symlink("real/data.csv", root_ / "first-link");
  // chosen.csv points to first-link, which points to real/data.csv. Both links are relative and
  // must be resolved from their own folder.
  fs::create_symlink("first-link", root_ / "chosen.csv");
  ASSERT_TRUE(put(root_ / "chosen.csv", "new").has_value());
  EXPECT_TRUE(fs::is_symlink(root_ / "chosen.csv"));
  EXPECT_TRUE(fs::is_symlink(root_ / "first-link"));
  EXPECT_EQ(read_all(root_ / "real" / "data.csv"), "new");
  // The real file keeps mode 0600 even when it is reached through two links.
  EXPECT_EQ(mode_of(root_ / "real" / "data.csv"), 0600u);
  // The temporary file lived beside the target, not beside the link.
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "real"), fs::directory_iterator()), 1);

  // A link whose target is missing creates the target.
  fs::create_symlink(root_ / "real" / "new.csv", root_ / "dangling");
  // This absolute link points to a file that does not exist yet. The put creates that file and
  // leaves the link in place.
  ASSERT_TRUE(put(root_ / "dangling", "created").has_value());
  EXPECT_TRUE(fs::is_symlink(root_ / "dangling"));
  EXPECT_EQ(read_all(root_ / "real" / "new.csv"), "created");
}

TEST_P(ChosenFileTest, ALinkLoopFailsWithTheSystemText) {
  fs::create_symlink("loop-b", root_ / "loop-a");
  fs::create_symlink("loop-a", root_ / "loop-b");
  const auto put_result = put(root_ / "loop-a", "x");
  ASSERT_FALSE(put_result.has_value());
  // errno 40 is ELOOP on Linux, and the looping link must be left in place.
  EXPECT_EQ(put_result.error(), "Too many levels of symbolic links (os error 40)");
  EXPECT_TRUE(fs::is_symlink(root_ / "loop-a"));
}

// The name generator labels the two instances Write and Move by parameter index.
INSTANTIATE_TEST_SUITE_P(WriteAndMove, ChosenFileTest, ::testing::Values(&put_by_write, &put_by_move),
                         [](const auto& info) { return info.index == 0 ? "Write" : "Move"; });

TEST(OsErrorTextTest, NamesMessageAndCode) {
  // Any std::error_code uses the same format; permission_denied carries errno 13.
  EXPECT_EQ(os_error_text(std::make_error_code(std::errc::permission_denied)), "Permission denied (os error 13)");
}

}  // namespace
}  // namespace bv::downloads
