/*
 * The tests feed Requested and Finished download events through on_download and check the outcome
 * on disk, in the DownloadTracker, in the fake save dialog and in the log lines. A Requested event
 * is redirected into a per-instance folder under the local data folder's pending-downloads and
 * queued under its URL. The matching Finished event takes that entry back and opens a save dialog
 * offering the stored name; answering it moves the staged file or deletes it. Entries are matched
 * by the shell's download number or by the staged path, and log lines hide a URL's query.
 */
#include "downloads/native_downloads.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <regex>
#include <string>

#include "download_test_support.hpp"
#include "fake_platform.hpp"

namespace bv::downloads {
namespace {

using namespace bv::downloads::testing;
using shell::download_event::Finished;
using shell::download_event::Requested;

constexpr std::string_view kReportUrl = "https://files.example.org/export/report.pdf?token=abc";
constexpr std::string_view kReportLabel = "https://files.example.org/export/report.pdf?<redacted>";

class NativeDownloadTest : public ::testing::Test {
 protected:
  // The tracker is managed and the data folders are set before build, so the app has both from the
  // start and tracker() finds its state.
  void SetUp() override {
    shell_.builder().manage(DownloadTracker{});
    fake().set_data_dirs(dirs_ / "roaming", dirs_ / "local");
    app_ = shell_.build();
  }

  bv::testing::FakePlatform& fake() { return shell_.platform(); }
  DownloadTracker& tracker() { return app_->state<DownloadTracker>(); }
  fs::path staging() const { return dirs_ / "local" / "pending-downloads"; }
  // The files staged in this process's own folder of the staging folder.
  std::size_t staged_count() const {
    std::size_t n = 0;
    for (const auto& folder : fs::directory_iterator(staging())) {
      // Each subfolder belongs to one instance; its .lock file is no staged download, so only the
      // other entries count. The walk throws if staging() is missing.
      for (const auto& f : fs::directory_iterator(folder.path())) n += f.path().filename() != ".lock";
    }
    return n;
  }

  // A Requested event of the shell's download number `download`; the
  // destination as the handler left it.
  std::pair<bool, fs::path> request(std::string_view url, fs::path proposed = "/home/u/Downloads/report.pdf",
                                    std::uint64_t download = 0) {
    // The event is passed by reference; the handler may rewrite destination, which is read back
    // after the call.
    shell::DownloadEvent event = Requested{std::string(url), std::move(proposed), download};
    const bool go_on = on_download(*app_, event);
    return {go_on, std::get<Requested>(event).destination};
  }
  bool finish(std::string_view url, std::optional<fs::path> path, bool success, std::uint64_t download = 0) {
    shell::DownloadEvent event = Finished{std::string(url), std::move(path), success, download};
    return on_download(*app_, event);
  }

  ScratchDir dirs_{"native"};
  bv::testing::FakeShell shell_;
  std::optional<shell::AppHandle> app_;
};

// Staged names take the form number-number-name; the second number is returned, and 0 for any name
// outside that form.
std::uint64_t counter_of(const fs::path& staged) {
  std::smatch m;
  const std::string name = staged.filename().string();
  if (!std::regex_match(name, m, std::regex(R"((\d+)-(\d+)-.*)"))) return 0;
  return std::stoull(m[2].str());
}

TEST_F(NativeDownloadTest, RequestedIsStagedAndQueued) {
  CapturedOutput output;
  const auto [go_on, destination] = request(kReportUrl);
  output.finish();

  EXPECT_TRUE(go_on);
  // Two levels up: the staged file sits inside the instance's folder, which sits in staging().
  EXPECT_EQ(destination.parent_path().parent_path(), staging());
  EXPECT_TRUE(std::regex_match(destination.filename().string(), std::regex(R"([1-9]\d*-[1-9]\d*-report\.pdf)")))
      << destination;
  EXPECT_TRUE(fs::is_directory(staging()));
  // The URL's query is hidden in the log, while the plain filename is shown.
  EXPECT_EQ(output.out(), "[desktop][download] Requested source=" + std::string(kReportLabel) +
                              " filename=report.pdf\n");
  EXPECT_EQ(output.err(), "");
  EXPECT_EQ(tracker().pending(std::string(kReportUrl)), 1u);
}

TEST_F(NativeDownloadTest, AtStartUpWhatNoRunningInstanceOwnsIsRemoved) {
  const auto [go_on, own] = request(kReportUrl);
  ASSERT_TRUE(go_on);
  // This instance's own staged file is written but never finished, as for a download still
  // running.
  write_text(own, "still being saved");
  // A folder holding a .lock file that the test wrote and no running instance holds, plus a staged
  // file, as an instance that has ended leaves it.
  const fs::path ended = staging() / "instance-ended";
  fs::create_directories(ended);
  write_text(ended / ".lock", "");
  write_text(ended / "1-1-Bericht.csv", "dialog never answered");

  CapturedOutput output;
  remove_abandoned_downloads(*app_);
  output.finish();
  EXPECT_FALSE(fs::exists(ended));
  EXPECT_EQ(read_file(own), "still being saved");
  // Clean-up writes nothing to either stream.
  EXPECT_EQ(output.out() + output.err(), "");
}

TEST_F(NativeDownloadTest, NameComesFromTheProposalElseFromTheUrl) {
  struct Case {
    std::string url;
    fs::path proposed;
    std::string name;
  };
  // A leading dot is dropped from the proposed name; an empty or dot-dot name falls back to the
  // URL's last path segment, and blob and data URLs fall back to the default export name. Only the
  // ending after a dash is compared, since the staged name carries number prefixes.
  for (const Case& c : {Case{"https://x.example/a/b.csv", "/dl/.Quartal 1.csv", "Quartal 1.csv"},
                        Case{"https://x.example/a/b.csv", "/dl/", "b.csv"},
                        Case{"https://x.example/a/b.csv", "", "b.csv"},
                        Case{"https://x.example/a/b.csv", "/dl/..", "b.csv"},
                        Case{"blob:https://x.example/5e1f", "/dl/", "brenvolta-export.bin"},
                        Case{"data:text/csv,a;b", "", "brenvolta-export.bin"}}) {
    const auto [go_on, destination] = request(c.url, c.proposed);
    EXPECT_TRUE(go_on);
    EXPECT_TRUE(destination.filename().string().ends_with("-" + c.name)) << c.proposed << " -> " << destination;
  }
}

TEST_F(NativeDownloadTest, ALongNameIsStagedShortenedAndOfferedWhole) {
  // 14 + 232 + 4 bytes make 250, so with even the shortest prefix "1-1-" and the engine's 11-byte
  // suffix the staged name would pass 255 bytes unless it is cut.
  const std::string name = "Stundenzettel " + std::string(232, 'x') + ".pdf";  // 250 bytes
  CapturedOutput output;
  const auto [go_on, staged] = request("https://x.example/long.pdf", "/dl/" + name);
  output.finish();
  ASSERT_TRUE(go_on);
  EXPECT_EQ(output.out(), "[desktop][download] Requested source=https://x.example/long.pdf filename=" + name + "\n");
  // The engine appends ".wkdownload" while it writes.
  const std::string staged_name = staged.filename().string();
  EXPECT_LE(staged_name.size() + std::string_view(".wkdownload").size(), 255u) << staged_name;
  // The cut keeps the end of the name, extension included.
  EXPECT_TRUE(staged_name.ends_with("xxx.pdf")) << staged_name;
  write_text(staged, "long");
  ASSERT_TRUE(fs::exists(staged));

  finish("https://x.example/long.pdf", staged, true);
  // The dialog offers the whole 250-byte name, not the shortened staged one.
  EXPECT_EQ(fake().save_dialog_names().back(), name);
  ASSERT_TRUE(fake().answer_save_dialog(dirs_ / name));
  EXPECT_EQ(read_file(dirs_ / name), "long");
}

TEST_F(NativeDownloadTest, CounterRunsOnAndSkipsNoValueAcrossRefusals) {
  const auto [ok1, first] = request("https://x.example/1.bin");
  // A refused download (staging folder cannot be made) takes no value.
  fake().set_data_dirs(dirs_ / "roaming", dirs_ / "blocker" / "local");
  // With a file at blocker, creating the staging folder below it fails with "Not a directory".
  write_text(dirs_ / "blocker", "a file where a folder should be");
  CapturedOutput output;
  const auto [refused, unchanged] = request("https://x.example/2.bin", "/dl/2.bin");
  output.finish();
  fake().set_data_dirs(dirs_ / "roaming", dirs_ / "local");
  const auto [ok3, third] = request("https://x.example/3.bin");

  EXPECT_TRUE(ok1);
  EXPECT_FALSE(refused);
  // A refused request returns false and leaves the engine's destination as proposed.
  EXPECT_EQ(unchanged, fs::path("/dl/2.bin"));
  EXPECT_EQ(output.err(), "[desktop][download] Failed creating staging dir: Not a directory (os error 20)\n");
  EXPECT_EQ(output.out(), "");
  EXPECT_TRUE(ok3);
  // The refused request used up no counter value: the third follows the first by exactly one.
  EXPECT_EQ(counter_of(third), counter_of(first) + 1);
  // Nor did the refused request queue an entry.
  EXPECT_EQ(tracker().pending("https://x.example/2.bin"), 0u);
}

TEST_F(NativeDownloadTest, UnknownLocalFolderStagesInAPrivateTemporaryFolder) {
  ScratchDir tmp("sys-tmp");
  const char* old = std::getenv("TMPDIR");
  const std::string saved = old ? old : "";
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  // Making the local data folder lookup fail forces the fallback to the temporary folder.
  fake().fail("app_local_data_dir", "no home folder");
  const auto [go_on, destination] = request(kReportUrl);
  // TMPDIR is restored before any assertion can end the test early.
  if (old) ::setenv("TMPDIR", saved.c_str(), 1); else ::unsetenv("TMPDIR");

  EXPECT_TRUE(go_on);
  EXPECT_EQ(destination.parent_path().parent_path(), tmp / "pending-downloads");
  struct stat info {};
  // lstat does not follow a link, so the folder itself must carry mode 0700, readable by its owner
  // only.
  ASSERT_EQ(::lstat((tmp / "pending-downloads").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

// Two downloads of one URL, as the shell numbers them (1 and 2): a staged
// file appears only when its download finishes, and the finish names it.
class SameUrlTwiceTest : public NativeDownloadTest {
 protected:
  void SetUp() override {
    NativeDownloadTest::SetUp();
    // Both downloads share one URL but propose different names, so the offered name shows whose
    // entry a finish took.
    first_ = request(kReportUrl, "/dl/erste.pdf", 1).second;
    second_ = request(kReportUrl, "/dl/zweite.pdf", 2).second;
  }
  // The engine completes a download: its file is there, then the event.
  void succeed(std::uint64_t download, const fs::path& staged, std::string_view content) {
    // The file exists before the Finished event, as the engine leaves it, because the handler
    // opens a dialog for it.
    write_text(staged, content);
    EXPECT_TRUE(finish(kReportUrl, staged, true, download));
  }
  void fail(std::uint64_t download, std::optional<fs::path> staged) {
    EXPECT_TRUE(finish(kReportUrl, std::move(staged), false, download));
  }
  // Answers the open dialog with target and expects exactly this stdout line and nothing on
  // stderr.
  void save_to(const fs::path& target, std::string_view expected_line) {
    CapturedOutput output;
    ASSERT_TRUE(fake().answer_save_dialog(target));
    output.finish();
    EXPECT_EQ(output.out(), expected_line);
    EXPECT_EQ(output.err(), "");
  }

  fs::path first_, second_;
};

TEST_F(SameUrlTwiceTest, TheSecondFinishingFirstTakesItsOwnEntry) {
  // Download 2 finishing first gets its own name, not the older entry's: matching goes by number,
  // not by the order of requests.
  succeed(2, second_, "second");
  ASSERT_EQ(fake().pending_save_dialogs(), 1u);
  EXPECT_EQ(fake().save_dialog_names().back(), "zweite.pdf");
  save_to(dirs_ / "saved-second.pdf", "[desktop][download] Saved zweite.pdf\n");
  EXPECT_EQ(read_file(dirs_ / "saved-second.pdf"), "second");

  succeed(1, first_, "first");
  EXPECT_EQ(fake().save_dialog_names().back(), "erste.pdf");
  save_to(dirs_ / "saved-first.pdf", "[desktop][download] Saved erste.pdf\n");
  EXPECT_EQ(read_file(dirs_ / "saved-first.pdf"), "first");
  // Both staged files were moved and both entries taken, so the URL has nothing left.
  EXPECT_EQ(staged_count(), 0u);
  EXPECT_EQ(tracker().url_count(), 0u);
}

// Which entry a failure of that URL takes, while the second download has
// succeeded and its dialog is open: always the failing download's own, found
// by its number or by its file; a failure that is neither takes none.
TEST_F(SameUrlTwiceTest, AFailureTakesOnlyItsOwnEntry) {
  struct Case {
    const char* what;
    std::uint64_t download;
    bool names_its_file;
    std::size_t left;  // entries left of the URL
  };
  // Number 0 with no path matches nothing, and number 3 was never requested; in both the first
  // entry stays. In every case the open dialog of download 2 is left alone.
  for (const Case& c : {Case{"its number and file", 1, true, 0}, Case{"its number alone", 1, false, 0},
                        Case{"its file alone", 0, true, 0}, Case{"neither", 0, false, 1},
                        Case{"a download never staged", 3, false, 1}}) {
    SCOPED_TRACE(c.what);
    succeed(2, second_, "second");
    CapturedOutput output;
    fail(c.download, c.names_its_file ? std::optional(first_) : std::nullopt);
    output.finish();
    EXPECT_EQ(output.err(), "[desktop][download] Failed source=" + std::string(kReportLabel) + "\n");
    EXPECT_EQ(output.out(), "");
    EXPECT_EQ(read_file(second_), "second");
    EXPECT_EQ(tracker().pending(std::string(kReportUrl)), c.left);
    // The failure opens no dialog of its own; only download 2's is pending.
    EXPECT_EQ(fake().pending_save_dialogs(), 1u);
    save_to(dirs_ / "saved.pdf", "[desktop][download] Saved zweite.pdf\n");
    EXPECT_EQ(read_file(dirs_ / "saved.pdf"), "second");

    // Start again with two fresh downloads.
    tracker() = DownloadTracker{};
    first_ = request(kReportUrl, "/dl/erste.pdf", 1).second;
    second_ = request(kReportUrl, "/dl/zweite.pdf", 2).second;
  }
}

TEST_F(SameUrlTwiceTest, AFailureNamingItsFileTakesItsOwnEntryEvenWhenYounger) {
  // Failing with download 2's own file removes entry 2 even though entry 1 is older, and leaves
  // entry 1 in place.
  fail(2, second_);
  EXPECT_EQ(tracker().pending(std::string(kReportUrl)), 1u);
  succeed(1, first_, "first");
  EXPECT_EQ(fake().save_dialog_names().back(), "erste.pdf");
  save_to(dirs_ / "saved-first.pdf", "[desktop][download] Saved erste.pdf\n");
  EXPECT_EQ(read_file(dirs_ / "saved-first.pdf"), "first");
  EXPECT_EQ(tracker().url_count(), 0u);
}

TEST_F(SameUrlTwiceTest, AFinishNamingAFileNobodyStagedTakesNoEntry) {
  ScratchDir elsewhere("engine");
  write_text(elsewhere / "Bericht.pdf", "x");
  // Number 7 and a path outside staging match neither entry, so the dialog offers the event file's
  // name and both entries stay.
  EXPECT_TRUE(finish(kReportUrl, elsewhere / "Bericht.pdf", true, 7));
  EXPECT_EQ(fake().save_dialog_names().back(), "Bericht.pdf");
  EXPECT_EQ(tracker().pending(std::string(kReportUrl)), 2u);
  // Cancelling closes the dialog that this finish opened.
  fake().answer_save_dialog(std::nullopt);
}

TEST_F(NativeDownloadTest, AFailedDownloadConsumesItsEntryAndDeletesTheStagedFile) {
  // A failure reported with the download's file (a body that fell short of
  // its announced length) or without one: the file goes, no dialog opens.
  const struct {
    const char* name;
    bool with_path;
    std::uint64_t download;
  } cases[] = {{"cut short, with its file", true, 5}, {"without a file", false, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [ok, staged] = request(kReportUrl, "/dl/report.pdf", c.download);
    write_text(staged, "the first part only");
    CapturedOutput output;
    EXPECT_TRUE(finish(kReportUrl, c.with_path ? std::optional<fs::path>(staged) : std::nullopt, false, c.download));
    output.finish();
    EXPECT_EQ(output.err(), "[desktop][download] Failed source=" + std::string(kReportLabel) + "\n");
    EXPECT_EQ(output.out(), "");
    // The partial file goes in both cases; without a path in the event, it can only be found
    // through the entry.
    EXPECT_FALSE(fs::exists(staged));
    EXPECT_EQ(tracker().url_count(), 0u);
    EXPECT_EQ(fake().pending_save_dialogs(), 0u);
  }
}

TEST_F(NativeDownloadTest, CancelledDialogDeletesTheStagedFile) {
  const auto [ok, staged] = request(kReportUrl);
  write_text(staged, "content");
  finish(kReportUrl, staged, true);
  CapturedOutput output;
  // Answering with no path is a cancel.
  ASSERT_TRUE(fake().answer_save_dialog(std::nullopt));
  output.finish();
  EXPECT_EQ(output.out(), "[desktop][download] Save dialog cancelled for report.pdf\n");
  EXPECT_FALSE(fs::exists(staged));
}

TEST_F(NativeDownloadTest, FailedMoveKeepsTheStagedFile) {
  const auto [ok, staged] = request(kReportUrl);
  write_text(staged, "content");
  finish(kReportUrl, staged, true);
  CapturedOutput output;
  // The target's folder is missing, so the move fails, the staged file is kept and the OS text is
  // logged.
  ASSERT_TRUE(fake().answer_save_dialog(dirs_ / "missing-folder" / "report.pdf"));
  output.finish();
  EXPECT_EQ(output.err(), "[desktop][download] Failed saving report.pdf: No such file or directory (os error 2)\n");
  EXPECT_EQ(read_file(staged), "content");
}

TEST_F(NativeDownloadTest, SaveReplacesAnExistingFile) {
  const auto [ok, staged] = request(kReportUrl);
  write_text(staged, "new content");
  write_text(dirs_ / "existing.pdf", "old");
  finish(kReportUrl, staged, true);
  ASSERT_TRUE(fake().answer_save_dialog(dirs_ / "existing.pdf"));
  // An existing target is replaced, not refused.
  EXPECT_EQ(read_file(dirs_ / "existing.pdf"), "new content");
}

TEST_F(NativeDownloadTest, UntrackedFinishUsesTheEventPath) {
  ScratchDir elsewhere("engine");
  write_text(elsewhere / "Bericht.csv", "a;b");
  // The URL was never requested, so with no entry the event's own path gives both the offered name
  // and the source of the copy.
  finish("https://x.example/never-requested", elsewhere / "Bericht.csv", true);
  EXPECT_EQ(fake().save_dialog_names().back(), "Bericht.csv");
  ASSERT_TRUE(fake().answer_save_dialog(dirs_ / "out.csv"));
  EXPECT_EQ(read_file(dirs_ / "out.csv"), "a;b");
}

TEST_F(NativeDownloadTest, SuccessWithoutAnyPathOnlyWritesALine) {
  CapturedOutput output;
  // Success with neither an entry nor a path leaves nothing to offer: one line on stderr and no
  // dialog.
  EXPECT_TRUE(finish("https://x.example/never-requested?x=1", std::nullopt, true));
  output.finish();
  EXPECT_EQ(output.err(),
            "[desktop][download] Finished without file path source=https://x.example/never-requested?<redacted>\n");
  EXPECT_EQ(fake().pending_save_dialogs(), 0u);
}

TEST_F(NativeDownloadTest, PoisonedTrackerStillStagesButRecordsNothing) {
  // A poisoned tracker records nothing, but staging still goes ahead.
  tracker().poison();
  const auto [go_on, staged] = request(kReportUrl, "/dl/tracked.pdf");
  EXPECT_TRUE(go_on);
  EXPECT_EQ(staged.parent_path().parent_path(), staging());
  EXPECT_EQ(tracker().url_count(), 0u);
  write_text(staged, "x");
  finish(kReportUrl, staged, true);
  // The name is derived from the event's path, time and counter included.
  EXPECT_EQ(fake().save_dialog_names().back(), staged.filename().string());
  // Cancelling still removes the staged file, found through the event path.
  fake().answer_save_dialog(std::nullopt);
  EXPECT_FALSE(fs::exists(staged));
}

TEST_F(NativeDownloadTest, WebviewHandlerForwardsToTheDownloadLogic) {
  ASSERT_TRUE(app_->build_window(shell::WindowBuilder("main")).has_value());
  shell::WebviewBuilder content("content", shell::WebviewUrl::external("https://app.example/"));
  // The webview's handler passes every event on to forward_download_event.
  content.on_download = [app = *app_](shell::Webview webview, shell::DownloadEvent& event) {
    return forward_download_event(app, std::move(webview), event);
  };
  ASSERT_TRUE(app_->find_window("main")->add_child_webview(std::move(content), {}, {100, 100}).has_value());

  fs::path destination = "/dl/via-webview.txt";
  // The fake fires by webview label and hands destination over by reference, so the staged path is
  // read back from it.
  EXPECT_TRUE(fake().fire_download_requested("content", "https://x.example/v.txt", destination));
  EXPECT_EQ(destination.parent_path().parent_path(), staging());
  write_text(destination, "v");
  fake().fire_download_finished("content", "https://x.example/v.txt", destination, true);
  EXPECT_EQ(fake().save_dialog_names().back(), "via-webview.txt");
  fake().answer_save_dialog(dirs_ / "v.txt");
  EXPECT_EQ(read_file(dirs_ / "v.txt"), "v");
}

TEST_F(NativeDownloadTest, ADownloadFailingBeforeItsAnswerLeavesTheOtherItsName) {
  ASSERT_TRUE(app_->build_window(shell::WindowBuilder("main")).has_value());
  shell::WebviewBuilder content("content", shell::WebviewUrl::external("https://app.example/"));
  content.on_download = [app = *app_](shell::Webview webview, shell::DownloadEvent& event) {
    return forward_download_event(app, std::move(webview), event);
  };
  ASSERT_TRUE(app_->find_window("main")->add_child_webview(std::move(content), {}, {100, 100}).has_value());

  // Download 1 is staged and still running when download 2 of the same URL
  // fails before any answer, so before it was ever staged.
  fs::path staged = "/dl/report.pdf";
  // Download 1 is requested and staged; its destination is rewritten in place.
  ASSERT_TRUE(fake().fire_download_requested("content", kReportUrl, staged, 1));
  CapturedOutput output;
  // Download 2 fails with no path and no entry of its own, so entry 1 must stay.
  fake().fire_download_finished("content", kReportUrl, std::nullopt, false, 2);
  output.finish();
  EXPECT_EQ(output.err(), "[desktop][download] Failed source=" + std::string(kReportLabel) + "\n");
  EXPECT_EQ(tracker().pending(std::string(kReportUrl)), 1u);

  write_text(staged, "whole");
  // Download 1 then finishes with its file and still finds its entry and its name.
  fake().fire_download_finished("content", kReportUrl, staged, true, 1);
  ASSERT_EQ(fake().pending_save_dialogs(), 1u);
  EXPECT_EQ(fake().save_dialog_names().back(), "report.pdf");
  CapturedOutput saving;
  ASSERT_TRUE(fake().answer_save_dialog(dirs_ / "report.pdf"));
  saving.finish();
  EXPECT_EQ(saving.out(), "[desktop][download] Saved report.pdf\n");
  EXPECT_EQ(read_file(dirs_ / "report.pdf"), "whole");
  // The move leaves no staged file behind, only the instance's lock.
  EXPECT_EQ(staged_count(), 0u);
}

}  // namespace
}  // namespace bv::downloads
