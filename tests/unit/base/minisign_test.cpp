/*
 * Tests parse_minisign_public_key and verify_minisign against files made by the minisign
 * command-line tool. The fixture runs the tool once per suite in a temporary directory. It makes
 * two key pairs, prehashed and legacy signatures of a small package with trusted comments, a
 * signature by the other key, and one of an empty file; without the tool every test is skipped.
 * The tests read those files back. They check which texts are accepted, that CRLF line endings are
 * tolerated, and the exact error string for each refusal.
 */
#include "base/minisign.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/base64.hpp"

namespace bv::base {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps line endings as the tool wrote them.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Views the string's bytes without copying; the span is valid only while the string's storage
// lives.
std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Key pairs and signatures made by the real minisign tool in a scratch folder.
class MinisignTest : public ::testing::Test {
 protected:
  // If the tool is not on the shell's PATH, dir_ stays null and SetUp skips every test; dir_ is
  // static so all tests share one directory.
  static void SetUpTestSuite() {
    if (std::system("command -v minisign >/dev/null 2>&1") != 0) return;
    // mkdtemp creates a uniquely named directory by overwriting the XXXXXX in place, which needs a
    // writable array.
    char tmpl[] = "/tmp/bv-minisign-XXXXXX";
    dir_ = new fs::path(::mkdtemp(tmpl));
    ASSERT_EQ(run("minisign -G -W -p pub -s sec"), 0);
    ASSERT_EQ(run("minisign -G -W -p other.pub -s other.sec"), 0);
    write_file(*dir_ / "package", kData);
    ASSERT_EQ(run("minisign -S -s sec -m package -t 'version:0.2.0 date:2024-01-01' -x prehashed.minisig"), 0);
    ASSERT_EQ(run("minisign -S -l -s sec -m package -t 'version:0.2.0' -x legacy.minisig"), 0);
    ASSERT_EQ(run("minisign -S -s other.sec -m package -t 'version:0.2.0' -x other.minisig"), 0);
    write_file(*dir_ / "empty", "");
    ASSERT_EQ(run("minisign -S -s sec -m empty -t 'version:0.2.0' -x empty.minisig"), 0);
  }
  static void TearDownTestSuite() {
    if (dir_) {
      fs::remove_all(*dir_);
      delete dir_;
      dir_ = nullptr;
    }
  }
  void SetUp() override {
    if (!dir_) GTEST_SKIP() << "minisign is not installed";
  }

  static int run(const std::string& command) {
    // Each command runs inside the scratch directory with input from /dev/null and output
    // discarded, so the tool cannot wait for input; the shell's exit status is returned, 0 on
    // success.
    return std::system(("cd '" + dir_->string() + "' && " + command + " </dev/null >/dev/null 2>&1").c_str());
  }
  static std::string file(const char* name) { return read_file(*dir_ / name); }
  // The whole public key file, comment line included, is Base64-encoded before parsing; a parse
  // failure is recorded and a default key returned so the test goes on to fail where the key is
  // used.
  static PublicKey key(const char* pub_file) {
    auto k = parse_minisign_public_key(encode_base64(file(pub_file)));
    EXPECT_TRUE(k.has_value());
    return k.value_or(PublicKey{});
  }

  static constexpr std::string_view kData = "update package bytes\n";
  static inline fs::path* dir_ = nullptr;
};

TEST_F(MinisignTest, ParsesKeyFileAndBareKeyLine) {
  const std::string pub = file("pub");
  const auto from_file = parse_minisign_public_key(encode_base64(pub));
  ASSERT_TRUE(from_file.has_value()) << from_file.error();

  // The bare key line is taken as the 56 characters after the first newline, leaving out its own
  // newline; both forms must give the same key id and key bytes.
  const std::string key_line = pub.substr(pub.find('\n') + 1, 56);
  const auto from_line = parse_minisign_public_key(key_line);
  ASSERT_TRUE(from_line.has_value()) << from_line.error();
  EXPECT_EQ(from_file->key_id, from_line->key_id);
  EXPECT_EQ(from_file->key, from_line->key);
}

TEST_F(MinisignTest, RejectsMalformedKeys) {
  const std::string pub = file("pub");
  const std::string key_line = pub.substr(pub.find('\n') + 1, 56);
  std::string wrong_algorithm = key_line;
  wrong_algorithm[1] = 'U';  // "RW" → "RU": "ED" instead of "Ed"
  // Empty text, non-Base64 text, a file with only a comment, a file whose first line is not a
  // comment, a truncated key line and the changed algorithm all give the same message.
  for (const std::string& text :
       {std::string(""), std::string("not base64!"), encode_base64(std::string_view("untrusted comment: x\n")),
        encode_base64(std::string_view("no comment\n" + key_line + "\n")), key_line.substr(0, 52),
        wrong_algorithm}) {
    const auto k = parse_minisign_public_key(text);
    ASSERT_FALSE(k.has_value()) << text;
    EXPECT_EQ(k.error(), "invalid public key");
  }
}

// Both signature forms must verify with no expected word and with a word that occurs in their
// trusted comments; an empty message with its own signature also verifies.
TEST_F(MinisignTest, AcceptsPrehashedAndLegacySignatures) {
  const PublicKey k = key("pub");
  for (const char* sig : {"prehashed.minisig", "legacy.minisig"}) {
    const auto r = verify_minisign(k, as_bytes(kData), file(sig), std::nullopt);
    EXPECT_TRUE(r.has_value()) << sig << ": " << r.error();
    const auto with_word = verify_minisign(k, as_bytes(kData), file(sig), "version:0.2.0");
    EXPECT_TRUE(with_word.has_value()) << sig << ": " << with_word.error();
  }
  const auto empty = verify_minisign(k, {}, file("empty.minisig"), "version:0.2.0");
  EXPECT_TRUE(empty.has_value()) << empty.error();
}

TEST_F(MinisignTest, AcceptsCarriageReturns) {
  std::string sig = file("prehashed.minisig");
  std::string crlf;
  // Puts a carriage return before each newline, turning the file into CRLF form.
  for (char c : sig) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  EXPECT_TRUE(verify_minisign(key("pub"), as_bytes(kData), crlf, "version:0.2.0").has_value());
}

struct Refusal {
  const char* what;
  std::string data;
  std::string signature;
  std::optional<std::string> word;
  std::string error;
};

// Each row names the exact error, so the tests fix which failure each kind of damage reports:
// verification, unsupported algorithm, key mismatch, trusted comment, or malformed file.
TEST_F(MinisignTest, RefusesWhatDoesNotVerify) {
  const PublicKey k = key("pub");
  const std::string good = file("prehashed.minisig");
  const std::string legacy = file("legacy.minisig");
  const std::string data(kData);
  // Replaces only the first occurrence; from must occur in text, or replace throws on the npos
  // position.
  auto replace = [](std::string text, std::string_view from, std::string_view to) {
    return text.replace(text.find(from), from.size(), to);
  };
  // Splits on "\n" and drops the newline characters.
  auto lines_of = [](const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  };
  const std::vector<std::string> l = lines_of(good);
  // A signature line whose signature bytes are flipped.
  auto flip_signature = [&](const std::string& sig_text) {
    auto lines = lines_of(sig_text);
    auto raw = decode_base64(lines[1]).value();
    // Byte 20 lies past the part that names the key, since the expected error is a verification
    // failure rather than a key mismatch.
    raw[20] ^= 0x01;
    // Rebuilds the four-line file around the changed second line.
    return lines[0] + "\n" + encode_base64(raw) + "\n" + lines[2] + "\n" + lines[3] + "\n";
  };
  // A signature line that claims the other algorithm.
  auto switch_algorithm = [&](const std::string& sig_text, char second) {
    auto lines = lines_of(sig_text);
    auto raw = decode_base64(lines[1]).value();
    // "d" makes a prehashed signature claim the legacy form and fails verification; "X" is refused
    // as an unsupported algorithm.
    raw[1] = static_cast<std::uint8_t>(second);
    return lines[0] + "\n" + encode_base64(raw) + "\n" + lines[2] + "\n" + lines[3] + "\n";
  };

  // The word rows show the expected word must occur whole in the trusted comment, since a mere
  // prefix of it fails; every structural fault, from too few lines to extra lines, reports
  // "invalid signature file".
  const std::vector<Refusal> cases = {
      {"tampered data", data + "x", good, std::nullopt, "signature verification failed"},
      {"tampered legacy data", "X" + data.substr(1), legacy, std::nullopt, "signature verification failed"},
      {"flipped signature", data, flip_signature(good), std::nullopt, "signature verification failed"},
      {"prehashed read as legacy", data, switch_algorithm(good, 'd'), std::nullopt, "signature verification failed"},
      {"unknown algorithm", data, switch_algorithm(good, 'X'), std::nullopt, "unsupported signature algorithm"},
      {"another key", data, file("other.minisig"), std::nullopt, "the signature was made with another key"},
      {"modified trusted comment", data, replace(good, "version:0.2.0", "version:9.9.9"), std::nullopt,
       "trusted comment verification failed"},
      {"missing version word", data, good, std::string("version:0.3.0"), "signature verification failed"},
      {"word only as a prefix", data, good, std::string("version:0.2"), "signature verification failed"},
      {"empty file", data, "", std::nullopt, "invalid signature file"},
      {"three lines", data, l[0] + "\n" + l[1] + "\n" + l[2] + "\n", std::nullopt, "invalid signature file"},
      {"no untrusted comment", data, "comment\n" + l[1] + "\n" + l[2] + "\n" + l[3] + "\n", std::nullopt,
       "invalid signature file"},
      {"no trusted comment", data, l[0] + "\n" + l[1] + "\n" + "comment: x\n" + l[3] + "\n", std::nullopt,
       "invalid signature file"},
      {"signature line not Base64", data, l[0] + "\n" + l[1].substr(1) + "\n" + l[2] + "\n" + l[3] + "\n",
       std::nullopt, "invalid signature file"},
      {"short signature line", data, l[0] + "\n" + encode_base64(std::string_view("EDabcdefgh")) + "\n" + l[2] +
       "\n" + l[3] + "\n", std::nullopt, "invalid signature file"},
      {"short global signature", data, l[0] + "\n" + l[1] + "\n" + l[2] + "\n" + l[3].substr(0, 40) + "\n",
       std::nullopt, "invalid signature file"},
      {"trailing garbage", data, good + "more\n", std::nullopt, "invalid signature file"},
  };
  for (const Refusal& c : cases) {
    // The view refers to c.word, which outlives the call.
    std::optional<std::string_view> word;
    if (c.word) word = *c.word;
    const auto r = verify_minisign(k, as_bytes(c.data), c.signature, word);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
  }
  // The wrong public key for a good signature.
  const auto r = verify_minisign(key("other.pub"), as_bytes(data), good, std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "the signature was made with another key");
}

}  // namespace
}  // namespace bv::base
