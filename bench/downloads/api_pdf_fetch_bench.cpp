// The API PDF command's fetch of a large body from a loopback HTTPS server,
// against the curl command line on the same URL with the same trust anchor
// and header. The command runs as in the program (its own client, the link
// test, the size and PDF tests, the save dialog of a fake shell answered at
// once, the file written); curl runs as a user would start it.
//
//   api_pdf_fetch_bench <url> <CA file> <work folder> [repetitions]
//
// Figures per run:
//   fetch  - command: from its start until it asks for a destination (the
//            body is in memory and checked); curl: `-o /dev/null`.
//   save   - command: until it has answered, the file written; curl: `-o file`.
//   write  - command: save less fetch, the chosen file written whole from
//            memory (no fsync); curl: `-o file` less `-o /dev/null`, which
//            writes while it receives.
//   client - the command's HTTP client alone, the body dropped as it arrives
//            (shows what holding the body in memory costs).
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "timing.hpp"
#include "downloads/api_pdf_download.hpp"
#include "fake_platform.hpp"
#include "shell/facilities/http.hpp"
#include "shell/http_client.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using bv::bench::Clock;
using bv::bench::median;
using bv::bench::ms_since;

constexpr const char* kToken = "bench-token";

struct Timing {
  double fetch_ms = 0;
  double save_ms = 0;
};

struct Answer {
  bool ok = false;
  std::string text;
};

class CommandRunner {
 public:
  CommandRunner(std::string url, std::string ca_file) : url_(std::move(url)), ca_file_(std::move(ca_file)) {
    shell_.builder().manage(bv::shell::HttpStack{bv::shell::build_platform_http_client});
    app_ = shell_.build();
  }

  std::optional<Timing> run(const fs::path& out) {
    bv::shell::Invoke invoke;
    invoke.command = "download_api_pdf";
    invoke.args = {{"url", url_}, {"bearerToken", kToken}};
    invoke.window_label = "main";
    invoke.webview_label = "content";
    auto promise = std::make_shared<std::promise<Answer>>();
    auto answer = promise->get_future();
    invoke.responder = bv::shell::Responder(
        [promise](bool ok, std::string json_or_text) { promise->set_value({ok, std::move(json_or_text)}); });
    const bv::downloads::ApiPdfSettings settings{"127.0.0.3", ca_file_};

    Timing t;
    const auto start = Clock::now();
    std::thread worker([app = *app_, settings, moved = std::move(invoke)]() mutable {
      auto result = bv::downloads::run_api_pdf_download(app, moved, settings);
      if (result) {
        moved.responder.resolve(*result);
      } else {
        moved.responder.reject(result.error());
      }
    });
    auto& fake = shell_.platform();
    const bool asked = fake.pump_until(
        [&] { return fake.pending_save_dialogs() > 0 || answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
        std::chrono::minutes(2));
    t.fetch_ms = ms_since(start);
    if (asked && fake.pending_save_dialogs() > 0) fake.answer_save_dialog(out);
    fake.pump_until([&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                    std::chrono::minutes(2));
    t.save_ms = ms_since(start);
    worker.join();
    const Answer a = answer.get();
    if (!a.ok || a.text != "true") {
      std::fprintf(stderr, "the command failed: %s\n", a.text.c_str());
      return std::nullopt;
    }
    return t;
  }

 private:
  std::string url_;
  std::string ca_file_;
  bv::testing::FakeShell shell_;
  std::optional<bv::shell::AppHandle> app_;
};

std::optional<double> run_client_only(const std::string& url, const std::string& ca_file) {
  bv::shell::HttpRequest request;
  request.url = url;
  request.headers = {{"Accept", "*/*"}, {"Authorization", std::string("Bearer ") + kToken}};
  const auto start = Clock::now();
  auto client = bv::shell::build_platform_http_client({std::chrono::milliseconds(0), ca_file});
  if (!client) return std::nullopt;
  auto head = (*client)->stream(request, [](const bv::shell::HttpResponseHead&) { return true; },
                                [](std::span<const std::uint8_t>) { return true; });
  if (!head || head->status != 200) return std::nullopt;
  return ms_since(start);
}

std::optional<double> run_curl(const std::string& url, const std::string& ca_file, const std::string& out) {
  const std::string auth = std::string("Authorization: Bearer ") + kToken;
  std::vector<std::string> args{"curl", "-sS", "--fail", "--cacert", ca_file, "-H", auth, "-o", out, url};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const auto start = Clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) return std::nullopt;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return ms_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <url> <CA file> <work folder> [repetitions]\n", argv[0]);
    return 2;
  }
  const std::string url = argv[1];
  const std::string ca_file = argv[2];
  const fs::path work = argv[3];
  const int repetitions = argc > 4 ? std::max(1, std::atoi(argv[4])) : 7;
  fs::create_directories(work);
  const fs::path command_out = work / "command.pdf";
  const fs::path curl_out = work / "curl.pdf";

  CommandRunner command(url, ca_file);
  std::vector<double> cmd_fetch, cmd_save, cmd_write, curl_fetch, curl_save, client;
  // One unmeasured round of each warms the server and the page cache.
  if (!command.run(command_out) || !run_curl(url, ca_file, curl_out.string())) return 1;
  for (int i = 0; i < repetitions; ++i) {
    std::error_code ignored;
    fs::remove(command_out, ignored);
    fs::remove(curl_out, ignored);
    // Freed blocks and dirty pages of earlier runs must not burden the next one.
    ::sync();
    auto t = command.run(command_out);
    ::sync();
    auto cf = run_curl(url, ca_file, "/dev/null");
    auto cs = run_curl(url, ca_file, curl_out.string());
    auto cl = run_client_only(url, ca_file);
    if (!t || !cf || !cs || !cl) {
      std::fprintf(stderr, "run %d failed\n", i + 1);
      return 1;
    }
    cmd_fetch.push_back(t->fetch_ms);
    cmd_save.push_back(t->save_ms);
    cmd_write.push_back(t->save_ms - t->fetch_ms);
    curl_fetch.push_back(*cf);
    curl_save.push_back(*cs);
    client.push_back(*cl);
    std::fprintf(stderr, "  run %d: command fetch %.1f ms, save %.1f ms; curl fetch %.1f ms, save %.1f ms; "
                 "client alone %.1f ms\n", i + 1, t->fetch_ms, t->save_ms, *cf, *cs, *cl);
  }
  const auto size = fs::file_size(command_out);
  if (size != fs::file_size(curl_out)) {
    std::fprintf(stderr, "the two files differ in size\n");
    return 1;
  }
  const double f = median(cmd_fetch), cf = median(curl_fetch), s = median(cmd_save), cs = median(curl_save);
  std::fprintf(stderr,
               "api pdf median (%ju bytes, %d runs):\n"
               "  fetch: command %.1f ms vs curl -o /dev/null %.1f ms, ratio %.2f (goal <= 1.20)\n"
               "  write (no fsync): command %.1f ms after the fetch; curl -o file less -o /dev/null %.1f ms\n"
               "  fetch+write: command %.1f ms vs curl -o file %.1f ms, ratio %.2f\n"
               "  HTTP client alone (body dropped) %.1f ms, ratio to curl -o /dev/null %.2f\n",
               static_cast<std::uintmax_t>(size), repetitions, f, cf, f / cf, median(cmd_write), cs - cf, s, cs,
               s / cs, median(client), median(client) / cf);
  std::error_code ignored;
  fs::remove(command_out, ignored);
  fs::remove(curl_out, ignored);
  return 0;
}
