/*
 * Exercises the download staging helpers inside a fresh folder under the system temporary
 * directory. It covers preparing the shared and the private pending-downloads folder, claiming a
 * per-process instance folder held by an flock on its .lock file, and sweeping away instance
 * folders that no live process holds. It also covers building staged file names that leave room
 * for the engine's partial-download suffix. The fixture creates the root before each folder test
 * and removes it afterwards, and the sweep test forks a child so that a lock held by another
 * process can be observed. The name, counter and clock checks need no folder and run as plain
 * tests.
 */
#include "downloads/staging.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace bv::downloads {
namespace {

namespace fs = std::filesystem;

class StagingFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid and the test name make the root unique per process and per test, so parallel runs
    // and successive tests never share files.
    root_ = fs::temp_directory_path() /
            ("bv-staging-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears anything left under the same name by an earlier run that reused this pid.
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override {
    std::error_code ignored;
    // The error_code overload does not throw, so a failed cleanup cannot turn into an exception
    // inside TearDown.
    fs::remove_all(root_, ignored);
  }
  fs::path root_;
};

TEST_F(StagingFolderTest, LocalDataFolderGetsPendingDownloadsWithParents) {
  // Two missing levels show that the parents are created along with the pending-downloads folder.
  const auto folder = prepare_staging_folder(root_ / "a" / "b");
  ASSERT_TRUE(folder.has_value()) << folder.error();
  EXPECT_EQ(*folder, root_ / "a" / "b" / "pending-downloads");
  EXPECT_TRUE(fs::is_directory(*folder));
}

TEST_F(StagingFolderTest, FailureGivesTheSystemText) {
  // A regular file stands where a folder is expected, so creating anything below it must fail.
  std::ofstream(root_ / "file") << "x";
  const auto folder = prepare_staging_folder(root_ / "file");
  ASSERT_FALSE(folder.has_value());
  // The error is the system's message followed by its numeric code in parentheses.
  EXPECT_EQ(folder.error(), "Not a directory (os error 20)");
}

TEST_F(StagingFolderTest, TemporaryFolderVariantIsPrivate) {
  const auto folder = prepare_private_staging_folder(root_ / "tmp");
  ASSERT_TRUE(folder.has_value()) << folder.error();
  EXPECT_EQ(*folder, root_ / "tmp" / "pending-downloads");
  // lstat is used so that the mode belongs to the entry itself; only the permission bits are
  // compared, and they must be owner-only.
  struct stat info {};
  ASSERT_EQ(::lstat(folder->c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // A second download finds it again.
  EXPECT_TRUE(prepare_private_staging_folder(root_ / "tmp").has_value());
}

TEST_F(StagingFolderTest, TemporaryFolderVariantRefusesALink) {
  fs::create_directories(root_ / "elsewhere");
  // The link points at a real directory, so a check that followed links would accept it; the
  // expected text shows the entry is judged as the link itself.
  fs::create_directory_symlink(root_ / "elsewhere", root_ / "pending-downloads");
  const auto folder = prepare_private_staging_folder(root_);
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error(), (root_ / "pending-downloads").string() + " is not a directory");
}

TEST_F(StagingFolderTest, TemporaryFolderVariantRefusesAFile) {
  std::ofstream(root_ / "pending-downloads") << "x";
  EXPECT_FALSE(prepare_private_staging_folder(root_).has_value());
}

TEST_F(StagingFolderTest, TemporaryFolderVariantRefusesAnotherUsersFolder) {
  // Only root may chown a folder to another owner, so the test is skipped otherwise; the ids only
  // need to differ from root's.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
  fs::create_directory(root_ / "pending-downloads");
  ASSERT_EQ(::chown((root_ / "pending-downloads").c_str(), 65534, 65534), 0);
  const auto folder = prepare_private_staging_folder(root_);
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error(), (root_ / "pending-downloads").string() + " belongs to another user");
}

TEST_F(StagingFolderTest, UnknownLocalFolderFallsBackToTheTemporaryFolder) {
  const char* old = std::getenv("TMPDIR");
  // The old value is copied because a later setenv may invalidate the pointer that getenv
  // returned.
  const std::string saved = old ? old : "";
  ::setenv("TMPDIR", (root_ / "sys-tmp").c_str(), 1);
  fs::create_directories(root_ / "sys-tmp");
  // Without a known local data folder, the staging folder is placed under the temporary directory,
  // which TMPDIR names here.
  const auto folder = prepare_staging_folder(std::nullopt);
  // TMPDIR is restored before any assertion can return early and leave it changed for later tests.
  if (old) ::setenv("TMPDIR", saved.c_str(), 1); else ::unsetenv("TMPDIR");
  ASSERT_TRUE(folder.has_value()) << folder.error();
  EXPECT_EQ(*folder, root_ / "sys-tmp" / "pending-downloads");
}

// Whether some process holds the lock on `lock_file`.
bool held(const fs::path& lock_file) {
  // flock locks belong to open file descriptions, so this fresh open conflicts with a lock held
  // through any other one, even in this process; a file that cannot be opened counts as not held.
  const int fd = ::open(lock_file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // A refused non-blocking exclusive lock means someone holds it; a granted one is released by the
  // close that follows.
  const bool taken = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
  ::close(fd);
  return taken;
}

// A staged file plus a nested folder mean that a sweep has to remove recursively; without the lock
// file, the folder's owner cannot be told.
void make_instance_folder(const fs::path& folder, bool with_lock_file = true) {
  fs::create_directories(folder / "sub");
  if (with_lock_file) std::ofstream(folder / ".lock");
  std::ofstream(folder / "1-1-Bericht.csv") << "staged";
  std::ofstream(folder / "sub" / "x") << "x";
}

TEST_F(StagingFolderTest, AnInstanceFolderIsClaimedOnceAndHeldWhileTheProcessRuns) {
  // The lock stays held through this process's own descriptor for as long as it runs.
  const auto folder = claim_instance_folder(root_);
  ASSERT_TRUE(folder.has_value()) << folder.error();
  EXPECT_EQ(folder->parent_path(), root_);
  EXPECT_TRUE(folder->filename().string().starts_with("instance-")) << *folder;
  EXPECT_TRUE(held(*folder / ".lock"));
  // A second claim in the same process returns the folder it already holds.
  EXPECT_EQ(claim_instance_folder(root_), folder);
  // Held by this process, it is kept by a sweep here as by one elsewhere.
  std::ofstream(*folder / "1-1-a.csv") << "a";
  // The sweep returns how many folders it removed, and here that is none.
  EXPECT_EQ(remove_abandoned_instance_folders(root_), 0u);
  EXPECT_TRUE(fs::exists(*folder / "1-1-a.csv"));
  // A folder removed behind its back is claimed anew.
  fs::remove_all(*folder);
  const auto again = claim_instance_folder(root_);
  ASSERT_TRUE(again.has_value()) << again.error();
  // Once the old path is gone, a fresh claim picks a new name instead of recreating it.
  EXPECT_NE(*again, *folder);
  EXPECT_TRUE(held(*again / ".lock"));
}

TEST_F(StagingFolderTest, AClaimFailsWithTheSystemText) {
  // A root that does not exist makes the claim fail with the system text.
  const auto folder = claim_instance_folder(root_ / "missing");
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error(), "No such file or directory (os error 2)");
}

TEST_F(StagingFolderTest, ASweepRemovesOnlyFoldersThatNoRunningProcessHolds) {
  // The six entries each give the sweep one case: lock free, lock held elsewhere, no lock file, a
  // link named like an instance, a folder not named instance-*, and a loose file.
  make_instance_folder(root_ / "instance-ended");
  make_instance_folder(root_ / "instance-running");
  make_instance_folder(root_ / "instance-unknown", false);  // its owner cannot be told
  make_instance_folder(root_ / "elsewhere");
  fs::create_directory_symlink(root_ / "elsewhere", root_ / "instance-link");
  std::ofstream(root_ / "2-2-loose.csv") << "from before instance folders";

  // Another process holds the running instance's lock until told to end.
  int locked[2], end[2];
  // The child writes to locked once it holds the lock; closing the parent's write end of end tells
  // the child to exit.
  ASSERT_EQ(::pipe(locked), 0);
  ASSERT_EQ(::pipe(end), 0);
  const std::string lock_file = (root_ / "instance-running" / ".lock").string();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child takes a blocking exclusive lock on its own descriptor; exit code 1 on any failure
    // is caught later by the status check.
    const int fd = ::open(lock_file.c_str(), O_RDONLY);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
    char c = 1;
    if (::write(locked[1], &c, 1) != 1) ::_exit(1);
    ::close(end[1]);
    // The child closed its copy of end's write end, so this read returns zero only when the parent
    // closes its own, and until then the child keeps its lock.
    while (::read(end[0], &c, 1) > 0) {
    }
    ::_exit(0);
  }
  ::close(end[0]);
  char c = 0;
  // The blocking read makes sure the sweep starts only after the child holds the lock.
  ASSERT_EQ(::read(locked[0], &c, 1), 1);

  // Only instance-ended goes: instance-running is held, instance-unknown has no lock, the link
  // stays a link, and neither elsewhere nor the loose file is an instance folder.
  EXPECT_EQ(remove_abandoned_instance_folders(root_), 1u);
  EXPECT_FALSE(fs::exists(root_ / "instance-ended"));
  EXPECT_TRUE(fs::exists(root_ / "instance-running" / "1-1-Bericht.csv"));
  EXPECT_TRUE(fs::exists(root_ / "instance-unknown" / "1-1-Bericht.csv"));
  EXPECT_TRUE(fs::exists(root_ / "elsewhere" / "1-1-Bericht.csv"));
  EXPECT_TRUE(fs::is_symlink(root_ / "instance-link"));
  EXPECT_TRUE(fs::exists(root_ / "2-2-loose.csv"));

  // The owner ends (the kernel lets go of its lock): the next sweep takes it.
  ::close(end[1]);
  // The kernel releases the child's lock when it exits; reaping with waitpid makes sure that has
  // happened before the next sweep.
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A raw status of 0 means a normal exit with code 0, so the child did take the lock.
  EXPECT_EQ(status, 0);
  // The only remaining removable folder is instance-running, so the count is 1 again.
  EXPECT_EQ(remove_abandoned_instance_folders(root_), 1u);
  EXPECT_FALSE(fs::exists(root_ / "instance-running"));
  EXPECT_TRUE(fs::exists(root_ / "instance-unknown"));
  ::close(locked[0]);
  ::close(locked[1]);
}

TEST(StagedFileNameTest, JoinsTimeCounterAndName) {
  // Time, counter and name are joined with hyphens, and spaces in the name are kept as they are.
  EXPECT_EQ(staged_file_name(1700000000123, 7, "report.pdf"), "1700000000123-7-report.pdf");
  EXPECT_EQ(staged_file_name(0, 1, "a b.csv"), "0-1-a b.csv");
}

// The engine writes "{staged name}.wkdownload": that must stay within 255
// bytes, so a long name is shortened in the staged name alone.
TEST(StagedFileNameTest, LongNamesAreShortenedToLeaveRoomForTheEngineSuffix) {
  struct Case {
    std::uint64_t millis, counter;
    std::string name, expected_name_part;
  };
  const std::string u = "\u00fc";  // two bytes
  // The 11-byte .wkdownload suffix leaves 244 bytes for the staged name. With 225 a's plus .pdf
  // (229 bytes), one a is dropped. With 130 two-byte characters plus .pdf (264 bytes), 112 of them
  // fit (224 bytes). With "a" plus 130 such characters, 113 fit (227 bytes), since 114 would need
  // 229. The 242-byte x.eee... name is cut to 228 bytes. Two 20-digit maxima make a 42-byte
  // prefix, which leaves 202 bytes.
  const Case cases[] = {
      // "1700000000123-7-" takes 16 bytes: 228 are left for the name.
      {1700000000123, 7, std::string(224, 'a') + ".pdf", std::string(224, 'a') + ".pdf"},
      {1700000000123, 7, std::string(225, 'a') + ".pdf", std::string(224, 'a') + ".pdf"},
      {1700000000123, 7, std::string(300, 'a'), std::string(228, 'a')},
      // Cut where a character begins, the extension kept.
      {1700000000123, 7, [&] { std::string s; for (int i = 0; i < 130; ++i) s += u; return s + ".pdf"; }(),
       [&] { std::string s; for (int i = 0; i < 112; ++i) s += u; return s + ".pdf"; }()},
      {1700000000123, 7, "a" + [&] { std::string s; for (int i = 0; i < 130; ++i) s += u; return s; }(),
       "a" + [&] { std::string s; for (int i = 0; i < 113; ++i) s += u; return s; }()},
      // An "extension" too long to be one is cut like the rest.
      {1700000000123, 7, "x." + std::string(240, 'e'), "x." + std::string(226, 'e')},
      // The longest prefix there can be leaves 202 bytes.
      {UINT64_MAX, UINT64_MAX, std::string(250, 'b') + ".csv", std::string(198, 'b') + ".csv"},
  };
  for (const Case& c : cases) {
    const std::string staged = staged_file_name(c.millis, c.counter, c.name);
    const std::string prefix = std::to_string(c.millis) + "-" + std::to_string(c.counter) + "-";
    EXPECT_EQ(staged, prefix + c.expected_name_part) << c.name;
    // Besides the exact expected text, each result must stay within the file-name limit once the
    // engine appends its suffix.
    EXPECT_LE(staged.size() + engine_partial_suffix.size(), max_file_name_bytes) << c.name;
  }
}

TEST(StagedFileNameTest, CounterTakesEveryValueOnce) {
  const std::uint64_t first = take_staged_file_number();
  EXPECT_GE(first, 1u);
  // Consecutive calls give consecutive numbers, so each call advances one shared counter by
  // exactly one.
  EXPECT_EQ(take_staged_file_number(), first + 1);
  EXPECT_EQ(take_staged_file_number(), first + 2);
}

TEST(StagedFileNameTest, ClockIsInMilliseconds) {
  const std::uint64_t now = unix_millis_now();
  // A count of seconds would be about a thousand times smaller, so this bound separates
  // milliseconds from seconds.
  EXPECT_GT(now, 1'600'000'000'000u);  // after 2020, in milliseconds
}

}  // namespace
}  // namespace bv::downloads
