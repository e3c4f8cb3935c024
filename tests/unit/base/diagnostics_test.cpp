/*
 * Tests print_stdout_line, print_stderr_line and escape_control_characters. CapturedStream sends a
 * file descriptor into a pipe that a background thread drains, so a test reads back exactly the
 * bytes written at descriptor level. finish must run before the text is used. The tests fix that
 * each call writes its text plus one newline, that the bytes leave the process before the call
 * returns, and that calls from many threads produce whole lines.
 */
#include "base/diagnostics.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace bv::base {
namespace {

// Points a standard stream at a pipe for the life of the object and collects
// what arrives.
class CapturedStream {
 public:
  // The descriptor is duplicated before dup2 so it can be restored later; the reader thread drains
  // the pipe while the test writes, so a writer never blocks on a full pipe.
  explicit CapturedStream(int fd) : fd_(fd) {
    EXPECT_EQ(::pipe(pipe_), 0);
    saved_ = ::dup(fd_);
    ::dup2(pipe_[1], fd_);
    // read returns 0 only once every write end is closed, which includes the copy installed at
    // fd_, not just pipe_[1].
    reader_ = std::thread([this] {
      char buf[4096];
      ssize_t n;
      while ((n = ::read(pipe_[0], buf, sizeof buf)) > 0) text_.append(buf, static_cast<std::size_t>(n));
    });
  }
  ~CapturedStream() { finish(); }

  // dup2 first drops fd_'s reference to the pipe, then closing pipe_[1] drops the last one, so the
  // reader sees end of file and join can return; joining earlier would wait forever. saved_ set to
  // -1 makes later calls, such as the destructor's, return the collected text without touching
  // descriptors.
  const std::string& finish() {
    if (saved_ >= 0) {
      ::dup2(saved_, fd_);
      ::close(saved_);
      saved_ = -1;
      ::close(pipe_[1]);
      reader_.join();
      ::close(pipe_[0]);
    }
    return text_;
  }

 private:
  int fd_;
  int pipe_[2] = {-1, -1};
  // -1 means the stream has already been restored.
  int saved_ = -1;
  std::thread reader_;
  std::string text_;
};

TEST(Diagnostics, WritesWholeLines) {
  CapturedStream out(STDOUT_FILENO);
  print_stdout_line("[desktop] first");
  print_stdout_line("");
  print_stdout_line("second");
  EXPECT_EQ(out.finish(), "[desktop] first\n\nsecond\n");
}

// Nothing is held back in a buffer: the line is in the pipe when the call returns.
TEST(Diagnostics, ReachesAPipeAtOnce) {
  // No reader thread here: the short line fits in the pipe, and the read end is made non-blocking
  // after stdout is restored, so a line still held in a user-space buffer yields an empty read
  // instead of a wait.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const int saved = ::dup(STDOUT_FILENO);
  ::dup2(fds[1], STDOUT_FILENO);
  print_stdout_line("prompt");
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
  char buf[64] = {};
  const ssize_t n = ::read(fds[0], buf, sizeof buf);
  ::close(fds[0]);
  ::close(fds[1]);
  // A non-blocking read of an empty pipe returns -1; the ternary maps that to an empty string, so
  // the check fails rather than reading out of range.
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), "prompt\n");
}

TEST(Diagnostics, StandardErrorGetsItsOwnLines) {
  CapturedStream err(STDERR_FILENO);
  print_stderr_line("[updater] Update installation failed: x");
  EXPECT_EQ(err.finish(), "[updater] Update installation failed: x\n");
}

// Each line carries 100 to 599 filler characters and is rebuilt from its parsed thread and line
// number, so a line split or merged with another fails the parse or the comparison, and 1600
// distinct lines show none was lost.
TEST(Diagnostics, LinesFromManyThreadsNeverInterleave) {
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  CapturedStream out(STDOUT_FILENO);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) {
        print_stdout_line("thread " + std::to_string(t) + " line " + std::to_string(i) + " " +
                          std::string(100 + (t * 37 + i) % 500, static_cast<char>('a' + t)));
      }
    });
  }
  for (auto& th : threads) th.join();
  std::istringstream lines(out.finish());
  std::set<std::string> seen;
  std::string line;
  while (std::getline(lines, line)) {
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "thread %d line %d", &t, &i), 2) << line;
    const std::string expected = "thread " + std::to_string(t) + " line " + std::to_string(i) + " " +
                                 std::string(100 + (t * 37 + i) % 500, static_cast<char>('a' + t));
    EXPECT_EQ(line, expected);
    seen.insert(line);
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
}

TEST(EscapeControlCharacters, KeepsOneMessageOnOneLine) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", ""},
      {"plain text, Umlaute äöü, € and 😀", "plain text, Umlaute äöü, € and 😀"},
      {"a\nb", R"(a\nb)"},
      {"a\r\nb\rc", R"(a\r\nb\rc)"},
      {"tab\there", R"(tab\there)"},
      {std::string("nul\0end", 7), R"(nul\u0000end)"},
      {"\x1b[31mred\x7f", R"(\u001b[31mred\u007f)"},
      {"\xc2\x85next\xc2\x9f", R"(\u0085next\u009f)"},
      {"line\xe2\x80\xa8sep\xe2\x80\xa9para", R"(line\u2028sep\u2029para)"},
      // A backslash is no control character; invalid UTF-8 stays as it is.
      {R"(C:\new)", R"(C:\new)"},
      {"\xc2\xa0nbsp \xe2\x80\xaf \xff\xc2", "\xc2\xa0nbsp \xe2\x80\xaf \xff\xc2"},
      {"\xe2\x80", "\xe2\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_control_characters(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace bv::base
