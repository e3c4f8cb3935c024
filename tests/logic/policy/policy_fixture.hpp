/*
 * Gives policy tests an application built on the fake shell with the opener and deep-link plugins.
 * It also gives helpers that run a callable and return its printed lines, and helpers that make
 * URLs under the configured web app origin. `PolicyTest::SetUp` registers both plugins before
 * building, so `app()` is only usable once setup has run. `add_main_with_content` then adds `main`
 * and its `content` webview and clears the fake's call log, so later checks see only the test's
 * own calls. `ScopedEnv` puts an environment variable back when it goes out of scope.
 */
#pragma once
// A fake application with the facilities the policy uses, and the diagnostic
// lines a piece of code writes.
#include <cstdlib>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/build_config.hpp"
#include "fake_platform.hpp"
#include "shell/facilities/deep_link.hpp"
#include "shell/facilities/opener.hpp"
#include "url/url.hpp"

namespace bv::policy::test {

struct Output {
  std::vector<std::string> out;
  std::vector<std::string> err;
};

inline std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // `std::getline` drops each newline, so a trailing newline adds no empty last line and empty
  // text gives an empty vector.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Runs `body` and returns what it wrote to standard output and standard error.
inline Output capture(const std::function<void()>& body) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  body();
  Output output;
  // Both captures start before `body` runs, so everything it prints to either stream is caught.
  output.err = split_lines(::testing::internal::GetCapturedStderr());
  output.out = split_lines(::testing::internal::GetCapturedStdout());
  return output;
}

inline url::Url parsed(std::string_view text) {
  auto u = url::parse(text);
  // A failed parse records a non-fatal failure that names the text, and a default `Url` is
  // returned so the test can go on.
  EXPECT_TRUE(u.has_value()) << text;
  return u.value_or(url::Url{});
}

inline std::string origin_plus(std::string_view rest) { return std::string(config::web_app_origin) + std::string(rest); }

// Gives an empty string when the parsed origin has no host.
inline std::string host_of(std::string_view origin) { return url::parse(origin)->host().value_or(""); }

// Sets or removes an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is copied into a string at once, because the pointer from `getenv` may not
    // survive the later `setenv` or `unsetenv`.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  // Copying is deleted so that only one object restores the variable, and only once.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class PolicyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shell_.builder().plugin(shell::opener_plugin());
    shell_.builder().plugin(shell::deep_link_plugin());
    app_.emplace(shell_.build());
  }

  // `main` with a `content` webview, as setup leaves it.
  void add_main_with_content() {
    auto main = app().build_window(shell::WindowBuilder("main"));
    ASSERT_TRUE(main.has_value()) << main.error();
    auto content = main->add_child_webview(
        shell::WebviewBuilder("content", shell::WebviewUrl::external(origin_plus("/"))), {0, 40}, {1280, 800});
    ASSERT_TRUE(content.has_value()) << content.error();
    // Clearing the log here leaves only the calls made after setup for a test to inspect.
    fake().clear_calls();
  }

  const shell::AppHandle& app() const { return *app_; }
  testing::FakePlatform& fake() { return shell_.platform(); }

  testing::FakeShell shell_;
  std::optional<shell::AppHandle> app_;
};

}  // namespace bv::policy::test
