#include "downloads/api_pdf_download.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "download_test_support.hpp"
#include "fake_platform.hpp"
#include "shell/facilities/http.hpp"

// The current environment is handed to the spawned server.
extern char** environ;

namespace bv::downloads {
namespace {

using namespace bv::downloads::testing;
using nlohmann::json;

// The API host of these tests.
constexpr std::string_view kApiHost = "127.0.0.3";

TEST(ApiPdfLinkTest, AllowsOnlyPdfExportsOfTheApi) {
  struct Case {
    std::string url;
    bool allowed;
  };
  // The host matches case-insensitively, and port and user info do not matter. The key "output" is
  // exact, while its value is compared after percent-decoding and ignoring case. Any one
  // output=pdf among repeated keys is enough. A '+' or an encoded space around the value, plain
  // http, another or longer host, a missing query, or the pair only in the fragment all refuse.
  for (const Case& c : {Case{"https://api.example/export?output=pdf", true},
                        Case{"https://api.example/export?output=PDF", true},
                        Case{"https://api.example/export?x=1&output=pdf", true},
                        Case{"https://API.EXAMPLE/export?output=pdf", true},
                        Case{"https://api.example/export?output=%70df", true},
                        Case{"https://api.example/export?output=PdF", true},
                        Case{"https://api.example:8443/export?output=pdf", true},
                        Case{"https://user:pw@api.example/export?output=pdf", true},
                        Case{"https://api.example/export?output=csv&output=pdf", true},
                        Case{"https://api.example/export?Output=pdf", false},
                        Case{"https://api.example/export?output=pdfx", false},
                        Case{"https://api.example/export?output=+pdf", false},
                        Case{"https://api.example/export?output=pdf%20", false},
                        Case{"http://api.example/export?output=pdf", false},
                        Case{"https://other.example/export?output=pdf", false},
                        Case{"https://api.example.evil/export?output=pdf", false},
                        Case{"https://api.example/export", false},
                        Case{"https://api.example/export#output=pdf", false}}) {
    auto parsed = url::parse(c.url);
    ASSERT_TRUE(parsed.has_value()) << c.url;
    EXPECT_EQ(is_api_pdf_link(*parsed, "api.example"), c.allowed) << c.url;
  }
}

TEST(ApiPdfTextsTest, StatusTextAndFixedTexts) {
  EXPECT_EQ(http_status_text(404), "404 Not Found");
  // The reason phrase is written without the hyphen.
  EXPECT_EQ(http_status_text(203), "203 Non Authoritative Information");
  EXPECT_EQ(http_status_text(418), "418 I'm a teapot");
  // A code with no known phrase gets a fixed placeholder after the number.
  EXPECT_EQ(http_status_text(499), "499 <unknown status code>");
  EXPECT_EQ(make_not_pdf_error(), "Server response is not a PDF document");
  // The error text has a fixed length of 37 characters.
  EXPECT_EQ(make_not_pdf_error().size(), 37u);
}

// A local HTTPS server with a certificate from a CA made for this run.
class PdfServer {
 public:
  PdfServer() : dir_("pdf-server") {
    const std::string d = dir_.path().string();
    const std::string script = std::string(BV_DOWNLOADS_TEST_DIR) + "/pdf_test_server.py";
    std::ostringstream cmd;
    // In the scratch folder: a self-signed CA allowed to sign certificates, then a server key and
    // request, then a server certificate for both test addresses signed by that CA and valid for
    // two days.
    cmd << "cd '" << d << "' && "
        << "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=bv-test-ca -keyout ca.key -out ca.pem "
           "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign >/dev/null 2>&1 && "
        << "openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.3 -keyout server.key -out server.csr "
           ">/dev/null 2>&1 && "
        << "printf 'subjectAltName=IP:127.0.0.3,IP:127.0.0.4\\n' > ext.cnf && "
        << "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile ext.cnf "
           "-out server.pem >/dev/null 2>&1";
    // Any openssl failure returns early with the ports at 0, so ready() is false and the tests
    // skip.
    if (std::system(cmd.str().c_str()) != 0) return;

    int out[2], in[2];
    // The input pipe is close-on-exec so the child does not inherit its write end; only this
    // process holds it, and closing it gives the server end of input.
    if (::pipe(out) != 0 || ::pipe2(in, O_CLOEXEC) != 0) return;
    // Kept open for the server's lifetime; the destructor closes it.
    stdin_ = in[1];
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    // dup2 onto stdin gives the child a descriptor without close-on-exec, so the read end survives
    // the exec.
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    const std::string cert = d + "/server.pem", key = d + "/server.key", log = d + "/requests.log";
    std::vector<char*> argv{const_cast<char*>("python3"), const_cast<char*>(script.c_str()),
                            const_cast<char*>(cert.c_str()), const_cast<char*>(key.c_str()),
                            const_cast<char*>(log.c_str()), nullptr};
    const int rc = posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(in[0]);
    if (rc != 0) {
      // pid_ is reset so the destructor does not signal a process that never started; the ports
      // stay 0.
      pid_ = 0;
      ::close(out[0]);
      return;
    }
    FILE* lines = ::fdopen(out[0], "r");
    char line[128] = {};
    // Only the first line is read. If it is not "PORTS <api> <other>", the ports stay 0 and
    // ready() stays false.
    if (lines && std::fgets(line, sizeof line, lines)) std::sscanf(line, "PORTS %d %d", &api_port_, &other_port_);
    if (lines) std::fclose(lines);
  }
  // Closes the server's input first, then sends SIGTERM and reaps the child so no zombie is left.
  ~PdfServer() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  [[nodiscard]] bool ready() const { return api_port_ > 0 && other_port_ > 0; }
  // Always the API address with its port; the query defaults to output=pdf, which passes the link
  // check.
  [[nodiscard]] std::string url(std::string_view path, std::string_view query = "output=pdf") const {
    return "https://127.0.0.3:" + std::to_string(api_port_) + std::string(path) + "?" + std::string(query);
  }
  [[nodiscard]] std::string ca_file() const { return (dir_ / "ca.pem").string(); }
  // The requests the servers saw, oldest first.
  [[nodiscard]] std::vector<json> requests() const {
    std::vector<json> seen;
    std::istringstream lines(read_file(dir_ / "requests.log"));
    for (std::string line; std::getline(lines, line);) seen.push_back(json::parse(line));
    return seen;
  }
  // Truncates the log, so each test sees only its own requests.
  void clear_requests() const { write_text(dir_ / "requests.log", ""); }

 private:
  ScratchDir dir_;
  pid_t pid_ = 0;
  int stdin_ = -1;  // the server ends when this closes, also when the test dies
  int api_port_ = 0;
  int other_port_ = 0;
};

class ApiPdfDownloadTest : public ::testing::Test {
 protected:
  // One server for the whole suite, started once before its first test and deleted after the last.
  static void SetUpTestSuite() { server_ = new PdfServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    // Without openssl and python3 the server never reports ports, and every test here is skipped.
    if (!server_->ready()) GTEST_SKIP() << "the local HTTPS server did not start (openssl and python3 needed)";
    server_->clear_requests();
    // Registers the HTTP facility so the command can build a client; the test near the end shows
    // the failure without it.
    shell_.builder().manage(shell::HttpStack{shell::build_platform_http_client});
    app_ = shell_.build();
  }
  bv::testing::FakePlatform& fake() { return shell_.platform(); }

  // Runs the command on a new thread with a copy of the handle and the invoke, and answers through
  // the responder from the result. It fulfils the promise last, so JoinedThreads can tell when the
  // thread has finished.
  std::shared_future<Answer> start(json args) {
    auto [invoke, answer] = make_invoke("download_api_pdf", std::move(args));
    ApiPdfSettings settings{std::string(kApiHost), server_->ca_file()};
    auto finished = std::make_shared<std::promise<void>>();
    threads_.ends.push_back(finished->get_future());
    threads_.threads.emplace_back([app = *app_, settings, moved = std::move(invoke), finished]() mutable {
      auto result = run_api_pdf_download(app, moved, settings);
      if (result) {
        moved.responder.resolve(*result);
      } else {
        moved.responder.reject(result.error());
      }
      finished->set_value();
    });
    return answer;
  }
  Answer wait(const std::shared_future<Answer>& answer) {
    // Runs the fake shell's pending work while polling the answer with a zero wait, for up to five
    // minutes.
    const bool ready = fake().pump_until(
        [&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
        std::chrono::minutes(5));
    EXPECT_TRUE(ready);
    return ready ? answer.get() : Answer{false, {}, "no answer"};
  }
  // Runs the command to its end without a dialog.
  Answer run(json args) { return wait(start(std::move(args))); }
  // Runs the command and answers its dialog: a path, or none to cancel.
  Answer run_answering(json args, std::optional<fs::path> choice) {
    auto answer = start(std::move(args));
    // The dialog must open before it can be answered; a path saves there and none cancels.
    EXPECT_TRUE(fake().wait_for_save_dialog());
    fake().answer_save_dialog(std::move(choice));
    return wait(answer);
  }
  std::string label(std::string_view path) const {
    // The form the command prints: scheme, host and path, with no port and the query replaced by
    // <redacted>.
    return "https://127.0.0.3" + std::string(path) + "?<redacted>";
  }

  static PdfServer* server_;
  // The command threads end before the test does (joined after the shell is
  // gone, so that none waits for a dialog any more): a thread that made a TLS
  // request frees its per-thread TLS-library state when it ends, and must not
  // still be ending while the process exits and the library cleans up.
  // A thread that a failed test left waiting is let go after a deadline.
  struct JoinedThreads {
    std::vector<std::thread> threads;
    std::vector<std::future<void>> ends;
    ~JoinedThreads() {
      // One deadline is shared by all threads, so the destructor waits at most five minutes in
      // total. Threads that end in time are joined; the rest are detached.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
      for (std::size_t i = 0; i < threads.size(); ++i) {
        if (ends[i].wait_until(deadline) == std::future_status::ready) {
          threads[i].join();
        } else {
          threads[i].detach();
        }
      }
    }
  } threads_;
  ScratchDir dir_{"pdf"};
  // shell_ and app_ are declared after threads_, so they are destroyed first and threads_ joins
  // last.
  bv::testing::FakeShell shell_;
  std::optional<shell::AppHandle> app_;
};

PdfServer* ApiPdfDownloadTest::server_ = nullptr;

TEST_F(ApiPdfDownloadTest, SavesThePdfWithTheTokenTrimmed) {
  CapturedOutput output;
  // The token is sent with its surrounding spaces and newline trimmed, and the file is saved to
  // the chosen path.
  const Answer a = run_answering({{"url", server_->url("/auth")}, {"bearerToken", "  secret-token \n"}}, dir_ / "out.pdf");
  output.finish();
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_EQ(a.value, json(true));
  const std::string pdf = read_file(dir_ / "out.pdf");
  EXPECT_TRUE(pdf.starts_with("%PDF-"));
  EXPECT_EQ(fake().save_dialog_names(), std::vector<std::string>{"Monatsbericht.pdf"});
  // The label shows scheme, host and path only.
  EXPECT_NE(output.out().find("[desktop][pdf-download] Fetching " + label("/auth") + "\n"), std::string::npos);
  EXPECT_NE(output.out().find("[desktop][pdf-download] Saved Monatsbericht.pdf (" + std::to_string(pdf.size()) +
                              " bytes)\n"),
            std::string::npos);
  // Neither the token nor the query may appear in any printed line.
  EXPECT_EQ(output.out().find("secret-token"), std::string::npos);
  EXPECT_EQ(output.out().find("output=pdf"), std::string::npos);
  EXPECT_EQ(output.err(), "");
  const auto seen = server_->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["authorization"], "Bearer secret-token");
  EXPECT_EQ(seen[0]["accept"], "*/*");
}

TEST_F(ApiPdfDownloadTest, NoTokenSendsNoAuthorization) {
  // Null, empty and whitespace-only tokens all send no Authorization header, so /auth answers 401.
  for (const json& token : {json(nullptr), json(""), json(" \t ")}) {
    server_->clear_requests();
    const Answer a = run({{"url", server_->url("/auth")}, {"bearerToken", token}});
    EXPECT_EQ(a.error, "PDF request returned HTTP 401 Unauthorized") << token;
    const auto seen = server_->requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0]["authorization"].is_null()) << token;
  }
  // A missing key counts as null.
  const Answer missing = run({{"url", server_->url("/auth")}});
  EXPECT_EQ(missing.error, "PDF request returned HTTP 401 Unauthorized");
}

TEST_F(ApiPdfDownloadTest, RedirectToAnotherHostDropsTheToken) {
  const Answer a = run_answering({{"url", server_->url("/redirect-other")}, {"bearerToken", "secret-token"}}, dir_ / "r.pdf");
  ASSERT_TRUE(a.ok) << a.error;
  const auto seen = server_->requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0]["host"], "127.0.0.3");
  EXPECT_EQ(seen[0]["authorization"], "Bearer secret-token");
  EXPECT_EQ(seen[1]["host"], "127.0.0.4");
  EXPECT_TRUE(seen[1]["authorization"].is_null());
}

TEST_F(ApiPdfDownloadTest, RedirectOnTheSameOriginKeepsTheToken) {
  const Answer a = run_answering({{"url", server_->url("/redirect-same")}, {"bearerToken", "secret-token"}}, dir_ / "s.pdf");
  ASSERT_TRUE(a.ok) << a.error;
  // Only success is checked here; the redirect stays on the same address and port.
  EXPECT_EQ(a.value, json(true));
}

TEST_F(ApiPdfDownloadTest, NameFromContentDisposition) {
  CapturedOutput output;
  // A null token is accepted, and cancelling the dialog answers false instead of an error.
  const Answer a = run_answering({{"url", server_->url("/named")}, {"bearerToken", nullptr}}, std::nullopt);
  output.finish();
  EXPECT_EQ(a.value, json(false));
  // The suggested name comes from the response's Content-Disposition and keeps its non-ASCII
  // letter.
  EXPECT_EQ(fake().save_dialog_names(), std::vector<std::string>{"Bericht M\u00e4rz.pdf"});
  EXPECT_NE(output.out().find("[desktop][pdf-download] Cancelled for Bericht M\u00e4rz.pdf\n"), std::string::npos);
}

TEST_F(ApiPdfDownloadTest, NonAsciiContentDispositionGivesTheDefaultName) {
  const Answer a = run_answering({{"url", server_->url("/named-latin1")}}, std::nullopt);
  EXPECT_EQ(a.value, json(false));
  // A disposition that is not usable text falls back to the default name.
  EXPECT_EQ(fake().save_dialog_names(), std::vector<std::string>{"Monatsbericht.pdf"});
}

TEST_F(ApiPdfDownloadTest, ContentTypeOrSignatureMakesAPdf) {
  // Both responses reach the dialog, one by its bytes under a generic type and one by an
  // upper-case type. Cancelling makes each answer false.
  EXPECT_EQ(run_answering({{"url", server_->url("/octet-pdf")}}, std::nullopt).value, json(false));
  EXPECT_EQ(run_answering({{"url", server_->url("/upper-type")}}, std::nullopt).value, json(false));
}

TEST_F(ApiPdfDownloadTest, RefusedResponsesOpenNoDialog) {
  struct Case {
    std::string path;
    std::string error;
  };
  // A non-success status gives its status text, a missing or empty body gives a size error, and a
  // body that is not PDF is refused, all before any dialog.
  for (const Case& c : {Case{"/missing", "PDF request returned HTTP 404 Not Found"},
                        Case{"/odd-status", "PDF request returned HTTP 499 <unknown status code>"},
                        Case{"/no-content", "Unexpected PDF payload size"},
                        Case{"/empty", "Unexpected PDF payload size"},
                        Case{"/html", "Server response is not a PDF document"},
                        Case{"/four-bytes", "Server response is not a PDF document"}}) {
    EXPECT_EQ(run({{"url", server_->url(c.path)}}).error, c.error) << c.path;
  }
  EXPECT_EQ(fake().pending_save_dialogs(), 0u);
  EXPECT_TRUE(fake().save_dialog_names().empty());
}

TEST_F(ApiPdfDownloadTest, SizeLimitIncludesTheLimitItself) {
  // Exactly 104857600 bytes (100 MiB) is accepted; one byte more is refused with the size error.
  auto at_limit = start({{"url", server_->url("/size/104857600")}});
  // 100 MiB over TLS: minutes on a loaded machine under the sanitizers.
  ASSERT_TRUE(fake().pump_until([&] { return fake().pending_save_dialogs() > 0; }, std::chrono::minutes(5)));
  fake().answer_save_dialog(dir_ / "big.pdf");
  const Answer a = wait(at_limit);
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_EQ(fs::file_size(dir_ / "big.pdf"), 104'857'600u);
  EXPECT_EQ(run({{"url", server_->url("/size/104857601")}}).error, "Unexpected PDF payload size");
}

TEST_F(ApiPdfDownloadTest, ControlCharacterInTheTokenIsABuilderError) {
  CapturedOutput output;
  const Answer a = run({{"url", server_->url("/auth")}, {"bearerToken", "secret\x01token"}});
  output.finish();
  // A control character makes the request fail to build, and the error names the redacted label,
  // never the token.
  EXPECT_EQ(a.error, "PDF request failed for " + label("/auth") + ": builder error");
  // The Fetching line is already printed when building fails, and nothing follows it.
  EXPECT_EQ(output.out(), "[desktop][pdf-download] Fetching " + label("/auth") + "\n");
}

TEST_F(ApiPdfDownloadTest, LinkErrorsWriteNoLine) {
  CapturedOutput output;
  // All these fail in the link or argument checks, before any line is printed or any request is
  // sent.
  EXPECT_EQ(run({{"url", "export?output=pdf"}}).error, "Invalid URL: relative URL without a base");
  // The message names the configured API host, here kApiHost, for another host, plain http and a
  // wrong output value alike.
  EXPECT_EQ(run({{"url", "https://127.0.0.4/x?output=pdf"}}).error, "Blocked PDF download outside 127.0.0.3");
  EXPECT_EQ(run({{"url", "http://127.0.0.3/x?output=pdf"}}).error, "Blocked PDF download outside 127.0.0.3");
  EXPECT_EQ(run({{"url", server_->url("/pdf", "output=pdfx")}}).error, "Blocked PDF download outside 127.0.0.3");
  EXPECT_EQ(run(json::object()).error,
            "invalid args `url` for command `download_api_pdf`: command download_api_pdf missing required key url");
  EXPECT_EQ(run({{"url", server_->url("/pdf")}, {"bearerToken", 7}}).error,
            "invalid args `bearerToken` for command `download_api_pdf`: invalid type: integer `7`, expected a string");
  output.finish();
  EXPECT_EQ(output.out(), "");
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(ApiPdfDownloadTest, WriteFailureGivesTheSystemText) {
  const Answer a = run_answering({{"url", server_->url("/pdf")}}, dir_ / "missing" / "x.pdf");
  // The system's error text and code are appended to the fixed prefix.
  EXPECT_EQ(a.error, "Failed writing PDF: No such file or directory (os error 2)");
}

TEST_F(ApiPdfDownloadTest, AClientThatCannotBeBuiltSaysSoAndSendsNothing) {
  write_text(dir_ / "empty.pem", "");
  // A missing file, an empty file and a directory as CA file all make client building fail.
  for (const fs::path& anchors : {dir_ / "missing.pem", dir_ / "empty.pem", dir_.path()}) {
    SCOPED_TRACE(anchors.string());
    auto [invoke, answer] = make_invoke("download_api_pdf", {{"url", server_->url("/pdf")}});
    CapturedOutput output;
    // Called directly on the test thread, since the command fails before it would open a dialog.
    const auto result = run_api_pdf_download(*app_, invoke, ApiPdfSettings{std::string(kApiHost), anchors.string()});
    output.finish();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "Failed building HTTP client: builder error");
    EXPECT_EQ(output.out(), "[desktop][pdf-download] Fetching " + label("/pdf") + "\n");
  }
  // No request was sent and no dialog opened for any of the three.
  EXPECT_TRUE(server_->requests().empty());
  EXPECT_EQ(fake().pending_save_dialogs(), 0u);
}

TEST_F(ApiPdfDownloadTest, WithoutTheHttpFacilityNothingIsSent) {
  bv::testing::FakeShell bare;
  // A shell built without the HTTP facility gives the same builder error as a bad CA file.
  const shell::AppHandle app = bare.build();
  auto [invoke, answer] = make_invoke("download_api_pdf", {{"url", server_->url("/pdf")}});
  const auto result = run_api_pdf_download(app, invoke, ApiPdfSettings{std::string(kApiHost), server_->ca_file()});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Failed building HTTP client: builder error");
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(ApiPdfDownloadTest, UntrustedCertificateFailsTheRequest) {
  // A server of its own: the TLS library resumes a session with an address and
  // port it verified before, whatever trust store the new client has, so the
  // shared server would be trusted through the other tests' sessions.
  PdfServer untrusted;
  ASSERT_TRUE(untrusted.ready());
  auto [invoke, answer] = make_invoke("download_api_pdf", {{"url", untrusted.url("/pdf")}});
  // No CA file is given, so the throwaway CA is not trusted. The failure comes at sending rather
  // than at building the client.
  const auto result = run_api_pdf_download(*app_, invoke, ApiPdfSettings{std::string(kApiHost), ""});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "PDF request failed for " + label("/pdf") + ": error sending request");
}

}  // namespace
}  // namespace bv::downloads
