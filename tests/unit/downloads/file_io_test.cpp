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

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

fs::path make_root(const fs::path& base, std::string_view tag) {
  fs::path root = base / ("bv-fileio-" + std::to_string(::getpid()) + "-" + std::string(tag));
  fs::remove_all(root);
  fs::create_directories(root);
  return root;
}

class FileIoTest : public ::testing::Test {
 protected:
  void SetUp() override { root_ = make_root(fs::temp_directory_path(), "t"); }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  [[nodiscard]] std::size_t entries() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(root_), fs::directory_iterator()));
  }
  fs::path root_;
};

TEST_F(FileIoTest, WriteCreatesTheWholeFileAndLeavesNoTemporaryFile) {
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
  EXPECT_EQ(written.error(), "No such file or directory (os error 2)");
}

TEST_F(FileIoTest, WriteOverAFolderFailsAndCleansUp) {
  fs::create_directory(root_ / "dir");
  std::ofstream(root_ / "dir" / "inside") << "x";
  const auto written = write_file(root_ / "dir", bytes_of("x"));
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), "Is a directory (os error 21)");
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
  EXPECT_FALSE(fs::exists(root_ / "target"));
}

TEST_F(FileIoTest, MoveIntoAMissingFolderKeepsTheSource) {
  std::ofstream(root_ / "staged") << "payload";
  const auto moved = move_file(root_ / "staged", root_ / "missing" / "target");
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error(), "No such file or directory (os error 2)");
  EXPECT_EQ(read_all(root_ / "staged"), "payload");
}

TEST_F(FileIoTest, MoveAcrossFileSystemsCopiesThenDeletes) {
  const fs::path other_base = "/dev/shm";
  struct stat a {}, b {};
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
  EXPECT_EQ(std::distance(fs::directory_iterator(other), fs::directory_iterator()), 1);
  fs::remove_all(other);
}

TEST(OsErrorTextTest, NamesMessageAndCode) {
  EXPECT_EQ(os_error_text(std::make_error_code(std::errc::permission_denied)), "Permission denied (os error 13)");
}

}  // namespace
}  // namespace bv::downloads
