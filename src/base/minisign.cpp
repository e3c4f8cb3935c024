/*
 * Reads minisign public keys and checks minisign signatures with libsodium's Ed25519. A key may be
 * given as its base64 key line or as base64 of the whole key file, and both forms end in
 * parse_key_line. verify_minisign reads the four-line signature file and checks the algorithm and
 * key id. It then verifies the signature over the data, then the global signature over that
 * signature and the trusted comment, and only after that looks for the required words in the
 * comment. Each failure is returned as one of the fixed message strings.
 */
#include "base/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/base64.hpp"
#include "base/unicode_space.hpp"

namespace bv::base {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
// A decoded key line is two algorithm bytes, an 8-byte key id, then the 32-byte Ed25519 key.
constexpr std::size_t kKeyLineBytes = 2 + 8 + 32;
// A decoded signature line is two algorithm bytes, the 8-byte key id, then a 64-byte Ed25519
// signature.
constexpr std::size_t kSignatureLineBytes = 2 + 8 + 64;

const std::string kInvalidPublicKey = "invalid public key";
const std::string kInvalidSignatureFile = "invalid signature file";
const std::string kUnsupportedAlgorithm = "unsupported signature algorithm";
const std::string kOtherKey = "the signature was made with another key";
const std::string kVerificationFailed = "signature verification failed";
const std::string kTrustedCommentFailed = "trusted comment verification failed";

bool ensure_sodium() {
  // The static is set once even with concurrent callers. sodium_init returns 1 when already set
  // up, which also counts as ready.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Splits the text into lines, dropping a line's trailing carriage return.
std::vector<std::string_view> split_lines(std::string_view text) {
  // "a\r\nb\n" gives "a" and "b". A final line feed adds no empty line, but a blank line inside
  // the text is kept.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

std::optional<PublicKey> parse_key_line(std::string_view line) {
  const auto bytes = decode_base64(trim_unicode_whitespace(line));
  // Keys accept only the "Ed" algorithm. Wrong base64 or the wrong decoded length rejects the
  // line.
  if (!bytes || bytes->size() != kKeyLineBytes || (*bytes)[0] != 'E' || (*bytes)[1] != 'd') {
    return std::nullopt;
  }
  PublicKey key;
  std::copy_n(bytes->begin() + 2, 8, key.key_id.begin());
  std::copy_n(bytes->begin() + 10, 32, key.key.begin());
  return key;
}

// Matches whole words split on spaces and tabs only. In "file:a.zip arch:x64" the word "arch:x64"
// is found but "arch" is not.
bool has_word(std::string_view text, std::string_view word) {
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    std::size_t end = i;
    while (end < text.size() && text[end] != ' ' && text[end] != '\t') ++end;
    if (end > i && text.substr(i, end - i) == word) return true;
    i = end;
  }
  return false;
}

}  // namespace

std::expected<PublicKey, std::string> parse_minisign_public_key(std::string_view text) {
  // The bare key line is tried first. If it does not decode to a key, the same text is read as
  // base64 of a key file.
  text = trim_unicode_whitespace(text);
  // The bare key line.
  if (auto key = parse_key_line(text)) return *key;
  // Base64 of the key file: a comment line, then the key line.
  const auto file = decode_base64(text);
  if (!file) return std::unexpected(kInvalidPublicKey);
  const std::string_view file_text(reinterpret_cast<const char*>(file->data()), file->size());
  const std::vector<std::string_view> lines = split_lines(file_text);
  // Lines after the key line are ignored.
  if (lines.size() < 2 || !lines[0].starts_with(kUntrustedPrefix)) return std::unexpected(kInvalidPublicKey);
  if (auto key = parse_key_line(lines[1])) return *key;
  return std::unexpected(kInvalidPublicKey);
}

std::expected<void, std::string> verify_minisign(const PublicKey& key, std::span<const std::uint8_t> data,
                                                 std::string_view signature_file_text,
                                                 std::optional<std::string_view> required_trusted_comment_word) {
  // The single word becomes a one-element span pointing into the optional, which lives until the
  // call returns.
  if (!required_trusted_comment_word) return verify_minisign(key, data, signature_file_text, std::span<const std::string_view>());
  return verify_minisign(key, data, signature_file_text, std::span(&*required_trusted_comment_word, 1));
}

std::expected<void, std::string> verify_minisign(const PublicKey& key, std::span<const std::uint8_t> data,
                                                 std::string_view signature_file_text,
                                                 std::span<const std::string_view> required_trusted_comment_words) {
  if (!ensure_sodium()) return std::unexpected(kVerificationFailed);

  // "untrusted comment: …", signature line, "trusted comment: …", global signature.
  const std::vector<std::string_view> lines = split_lines(signature_file_text);
  if (lines.size() < 4 || !lines[0].starts_with(kUntrustedPrefix) || !lines[2].starts_with(kTrustedPrefix)) {
    return std::unexpected(kInvalidSignatureFile);
  }
  // Only blank lines may follow the four expected ones.
  for (std::size_t i = 4; i < lines.size(); ++i) {
    if (!trim_unicode_whitespace(lines[i]).empty()) return std::unexpected(kInvalidSignatureFile);
  }
  const auto sig_line = decode_base64(trim_unicode_whitespace(lines[1]));
  if (!sig_line || sig_line->size() != kSignatureLineBytes) return std::unexpected(kInvalidSignatureFile);
  // The trusted comment is taken raw after its prefix, without trimming, because the global
  // signature covers exactly these bytes.
  const std::string_view trusted_comment = lines[2].substr(kTrustedPrefix.size());
  const auto global_signature = decode_base64(trim_unicode_whitespace(lines[3]));
  if (!global_signature || global_signature->size() != crypto_sign_BYTES) {
    return std::unexpected(kInvalidSignatureFile);
  }

  const std::uint8_t* algorithm = sig_line->data();
  const std::uint8_t* key_id = sig_line->data() + 2;
  const std::uint8_t* signature = sig_line->data() + 10;
  // "ED" signs the BLAKE2b-512 hash of the data and "Ed" signs the data itself. Any other
  // algorithm is refused before the key id is compared.
  const bool prehashed = algorithm[0] == 'E' && algorithm[1] == 'D';
  const bool legacy = algorithm[0] == 'E' && algorithm[1] == 'd';
  if (!prehashed && !legacy) return std::unexpected(kUnsupportedAlgorithm);
  // A key-id mismatch is reported separately from a bad signature.
  if (std::memcmp(key_id, key.key_id.data(), key.key_id.size()) != 0) return std::unexpected(kOtherKey);

  // The signature over the data, or over its BLAKE2b-512 hash.
  int rc = 0;
  if (prehashed) {
    // crypto_generichash_BYTES_MAX is 64 bytes, so the digest is the full 512-bit hash.
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0);
    rc = crypto_sign_verify_detached(signature, digest.data(), digest.size(), key.key.data());
  } else {
    rc = crypto_sign_verify_detached(signature, data.data(), data.size(), key.key.data());
  }
  if (rc != 0) return std::unexpected(kVerificationFailed);

  // The global signature covers the signature and the trusted comment.
  std::vector<std::uint8_t> signed_comment(signature, signature + crypto_sign_BYTES);
  signed_comment.insert(signed_comment.end(), trusted_comment.begin(), trusted_comment.end());
  if (crypto_sign_verify_detached(global_signature->data(), signed_comment.data(), signed_comment.size(),
                                  key.key.data()) != 0) {
    return std::unexpected(kTrustedCommentFailed);
  }

  // Words are checked only after the comment is proven signed, and a missing word reports a
  // general verification failure. An empty span requires no words.
  for (const std::string_view word : required_trusted_comment_words) {
    if (!has_word(trusted_comment, word)) return std::unexpected(kVerificationFailed);
  }
  return {};
}

}  // namespace bv::base
