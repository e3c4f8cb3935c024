/*
 * Each test starts save_blob_download on a worker thread with a filename and a base64 payload,
 * plays the user's part through the fake platform's save dialog, and then pumps the loop until the
 * command answers. A successful save answers true after writing the decoded bytes to the chosen
 * path, a cancel answers false, and each refusal comes back as error text on a failed Answer.
 * Size, base64 and argument checks all run before any dialog opens, and run_to_error checks that
 * on top of the error text.
 */
#include "downloads/blob_download.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/base64.hpp"
#include "download_test_support.hpp"
#include "downloads/commands.hpp"
#include "fake_platform.hpp"

namespace bv::downloads {
namespace {

using namespace bv::downloads::testing;
using nlohmann::json;

class BlobDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override { app_ = shell_.build(); }
  bv::testing::FakePlatform& fake() { return shell_.platform(); }

  // Returns at once; the command's responder settles the answer later, so the caller must hand it
  // to wait.
  std::shared_future<Answer> start(json args) {
    return start_command(&save_blob_download, *app_, "save_blob_download", std::move(args));
  }
  // Pumps the loop until the command has answered.
  Answer wait(const std::shared_future<Answer>& answer) {
    const bool ready = fake().pump_until(
        [&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    EXPECT_TRUE(ready);
    // When pumping gives up, the test gets a failed Answer with the text "no answer", so it fails
    // on its expectations rather than blocking forever in get().
    return ready ? answer.get() : Answer{false, {}, "no answer"};
  }
  // A command that must fail before any dialog opens.
  Answer run_to_error(json args) {
    Answer a = wait(start(std::move(args)));
    EXPECT_EQ(fake().pending_save_dialogs(), 0u);
    EXPECT_TRUE(fake().save_dialog_names().empty());
    return a;
  }

  // Members are destroyed in reverse order, so the shell goes before this folder is removed.
  ScratchDir dir_{"blob"};
  bv::testing::FakeShell shell_;
  // Empty until SetUp builds the app; every helper dereferences it.
  std::optional<shell::AppHandle> app_;
};

TEST_F(BlobDownloadTest, SavesTheDecodedBytesWhereChosen) {
  const std::string csv = "Datum;Stunden\n2024-05-01;7,5\n";
  CapturedOutput output;
  // The proposed name is a full Windows path, and only its last component reaches the dialog and
  // the log line.
  auto answer = start({{"filename", "C:\\Exporte\\Bericht Mai.csv"}, {"dataBase64", base::encode_base64(csv)}});
  ASSERT_TRUE(fake().wait_for_save_dialog());
  EXPECT_EQ(fake().save_dialog_names(), std::vector<std::string>{"Bericht Mai.csv"});
  // The user picks a different name than the one proposed; the bytes land there, while the log
  // line still names the proposed file.
  ASSERT_TRUE(fake().answer_save_dialog(dir_ / "anders.csv"));
  const Answer a = wait(answer);
  output.finish();
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_EQ(a.value, json(true));
  EXPECT_EQ(read_file(dir_ / "anders.csv"), csv);
  EXPECT_EQ(output.out(), "[desktop][blob-download] Saved Bericht Mai.csv\n");
  EXPECT_EQ(output.err(), "");
}

TEST_F(BlobDownloadTest, CancelAnswersFalseAndWritesNothing) {
  CapturedOutput output;
  // A filename made only of dots gives no usable name, so the dialog offers the default export
  // name.
  auto answer = start({{"filename", "..."}, {"dataBase64", "QUJD"}});
  ASSERT_TRUE(fake().wait_for_save_dialog());
  EXPECT_EQ(fake().save_dialog_names().back(), "brenvolta-export.bin");
  // Answering with no path is a cancel: the command still succeeds, with the value false.
  ASSERT_TRUE(fake().answer_save_dialog(std::nullopt));
  const Answer a = wait(answer);
  output.finish();
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.value, json(false));
  EXPECT_EQ(output.out(), "[desktop][blob-download] Cancelled for brenvolta-export.bin\n");
  EXPECT_TRUE(fs::is_empty(dir_.path()));
}

TEST_F(BlobDownloadTest, DialogThatNeverAnswersClosesTheChannel) {
  auto answer = start({{"filename", "a.txt"}, {"dataBase64", ""}});
  ASSERT_TRUE(fake().wait_for_save_dialog());
  // Dropping the pending dialog closes its reply channel, and the command turns that into an error
  // instead of waiting on.
  fake().drop_save_dialogs();
  const Answer a = wait(answer);
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.error, "Save dialog channel closed: channel closed");
}

TEST_F(BlobDownloadTest, EmptyPayloadWritesAnEmptyFile) {
  auto answer = start({{"filename", "leer.txt"}, {"dataBase64", ""}});
  ASSERT_TRUE(fake().wait_for_save_dialog());
  // A file already at the chosen path is truncated by the empty payload, not appended to.
  write_text(dir_ / "leer.txt", "old content is replaced");
  ASSERT_TRUE(fake().answer_save_dialog(dir_ / "leer.txt"));
  const Answer a = wait(answer);
  EXPECT_EQ(a.value, json(true));
  EXPECT_EQ(fs::file_size(dir_ / "leer.txt"), 0u);
}

TEST_F(BlobDownloadTest, WriteFailureGivesTheSystemText) {
  auto answer = start({{"filename", "a.txt"}, {"dataBase64", "QUJD"}});
  ASSERT_TRUE(fake().wait_for_save_dialog());
  // The parent folder does not exist, so the write fails and the OS message with its error number
  // is passed through.
  ASSERT_TRUE(fake().answer_save_dialog(dir_ / "missing" / "a.txt"));
  const Answer a = wait(answer);
  EXPECT_EQ(a.error, "Failed writing file: No such file or directory (os error 2)");
}

TEST_F(BlobDownloadTest, SizeIsCheckedBeforeDecoding) {
  // One byte over the limit, even as valid-looking text: refused unread.
  const Answer over = run_to_error({{"filename", "big.bin"}, {"dataBase64", std::string(139'810'150, 'A')}});
  EXPECT_EQ(over.error, "Download payload exceeds 100 MiB safety limit");
  // The limit itself passes the size test, and fails to decode (no multiple of four).
  const Answer at = run_to_error({{"filename", "big.bin"}, {"dataBase64", std::string(139'810'149, 'A')}});
  // 139810149 leaves remainder 1 when divided by four, so the decoder rejects the length itself.
  EXPECT_EQ(at.error, "Invalid base64 payload: Invalid input length: 139810149");
}

TEST_F(BlobDownloadTest, DecoderErrorsReachThePage) {
  struct Case {
    std::string data;
    std::string error;
  };
  // The decoder is strict: line breaks and the URL-safe alphabet are refused, lengths must be
  // whole groups of four with padding, and the symbol before the padding may carry no leftover
  // bits. Offsets count from zero and symbols are reported as byte values.
  for (const Case& c : {Case{"Zm9v\nYmFy", "Invalid base64 payload: Invalid symbol 10, offset 4."},
                        Case{"-_8=", "Invalid base64 payload: Invalid symbol 45, offset 0."},
                        Case{"Zm9vY", "Invalid base64 payload: Invalid input length: 5"},
                        Case{"Zm8", "Invalid base64 payload: Invalid padding"},
                        Case{"Zm9=", "Invalid base64 payload: Invalid last symbol 57, offset 2."}}) {
    // The payload is streamed after the message so a failing case names its input.
    EXPECT_EQ(run_to_error({{"filename", "x.bin"}, {"dataBase64", c.data}}).error, c.error) << c.data;
  }
}

// Keys are checked in order, filename first, so each call supplies one more key until the type of
// dataBase64 is what fails.
TEST_F(BlobDownloadTest, ArgumentErrorsNameTheFirstBadKey) {
  EXPECT_EQ(run_to_error(json::object()).error,
            "invalid args `filename` for command `save_blob_download`: command save_blob_download missing required "
            "key filename");
  EXPECT_EQ(run_to_error({{"filename", "a"}}).error,
            "invalid args `dataBase64` for command `save_blob_download`: command save_blob_download missing "
            "required key dataBase64");
  EXPECT_EQ(run_to_error({{"filename", "a"}, {"dataBase64", 5}}).error,
            "invalid args `dataBase64` for command `save_blob_download`: invalid type: integer `5`, expected a "
            "string");
}

}  // namespace
}  // namespace bv::downloads
