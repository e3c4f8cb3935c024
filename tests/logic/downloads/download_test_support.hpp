/*
 * start_command builds an invoke through make_invoke and runs the command body on a detached
 * thread; the body's responder parses a success reply as JSON or keeps the failure text, and
 * settles a shared future the test waits on. ScratchDir gives each fixture a fresh temporary
 * folder that is removed on destruction, and CapturedOutput holds both standard streams from
 * construction until finish.
 */
#pragma once
// Helpers of the download tests: scratch folders, captured output lines and
// download commands run on a worker thread as the runtime would.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "shell/app.hpp"
#include "shell/invoke.hpp"

namespace bv::downloads::testing {

namespace fs = std::filesystem;

class ScratchDir {
 public:
  explicit ScratchDir(std::string_view tag) {
    static std::atomic<int> sequence{0};
    // The process id and a process-wide counter keep the folders of parallel test processes and of
    // several fixtures apart; a leftover folder of the same name is cleared first.
    path_ = fs::temp_directory_path() /
            ("bv-dl-" + std::string(tag) + "-" + std::to_string(::getpid()) + "-" + std::to_string(++sequence));
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~ScratchDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  // Copies are refused since each would remove the same folder.
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  [[nodiscard]] const fs::path& path() const { return path_; }
  [[nodiscard]] fs::path operator/(std::string_view name) const { return path_ / name; }

 private:
  fs::path path_;
};

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  // A file that cannot be opened reads as an empty string.
  return {std::istreambuf_iterator<char>(in), {}};
}

inline void write_text(const fs::path& p, std::string_view text) {
  // Truncates any existing file; failures to open or write go unreported.
  std::ofstream(p, std::ios::binary) << text;
}

// Standard output and standard error of a stretch of the test.
class CapturedOutput {
 public:
  CapturedOutput() {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
  }
  ~CapturedOutput() {
    // Ends the capture if the test never did, so it cannot spill into later tests.
    if (!done_) finish();
  }
  void finish() {
    out_ = ::testing::internal::GetCapturedStdout();
    err_ = ::testing::internal::GetCapturedStderr();
    done_ = true;
  }
  [[nodiscard]] const std::string& out() {
    // The first read ends the capture, so output after it is not captured.
    if (!done_) finish();
    return out_;
  }
  [[nodiscard]] const std::string& err() {
    if (!done_) finish();
    return err_;
  }

 private:
  bool done_ = false;
  std::string out_;
  std::string err_;
};

struct Answer {
  bool ok = false;
  nlohmann::json value;
  std::string error;
};

// An invoke of `command` with a responder that settles the returned future.
inline std::pair<shell::Invoke, std::shared_future<Answer>> make_invoke(std::string command, nlohmann::json args) {
  // Shared ownership keeps the promise alive in the responder's copy after this function returns;
  // a second responder call would throw from set_value.
  auto promise = std::make_shared<std::promise<Answer>>();
  std::shared_future<Answer> answer = promise->get_future().share();
  shell::Invoke invoke;
  invoke.command = std::move(command);
  invoke.args = std::move(args);
  invoke.window_label = "main";
  invoke.webview_label = "content";
  invoke.responder = shell::Responder([promise](bool ok, std::string json_or_text) {
    Answer a;
    a.ok = ok;
    if (ok) {
      a.value = nlohmann::json::parse(json_or_text);
    } else {
      a.error = std::move(json_or_text);
    }
    promise->set_value(std::move(a));
  });
  return {std::move(invoke), answer};
}

// Runs a download command on a thread of its own, as a runtime worker would.
using CommandBody = void (*)(shell::AppHandle, shell::Invoke);
inline std::shared_future<Answer> start_command(CommandBody body, const shell::AppHandle& app, std::string command,
                                                nlohmann::json args) {
  auto [invoke, answer] = make_invoke(std::move(command), std::move(args));
  // The thread is never joined, and the test learns of its end only through the future. The lambda
  // is mutable so the captured invoke can be moved on into the body.
  std::thread([body, app, moved = std::move(invoke)]() mutable { body(app, std::move(moved)); }).detach();
  return answer;
}

}  // namespace bv::downloads::testing
