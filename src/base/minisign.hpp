#pragma once
// Verification of minisign signatures (Ed25519, plain or over a BLAKE2b-512 hash).
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace bv::base {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// Accepts the Base64 text of a whole minisign public-key file (comment line and
// key line), or the bare key line.
[[nodiscard]] std::expected<PublicKey, std::string> parse_minisign_public_key(std::string_view text);

// Verifies a minisign signature file over the data: the signature itself, then
// the signature over the trusted comment. With a required word, the trusted
// comment must hold that word among its blank-separated words.
// Errors: "invalid signature file", "unsupported signature algorithm",
// "the signature was made with another key", "signature verification failed",
// "trusted comment verification failed".
[[nodiscard]] std::expected<void, std::string> verify_minisign(
    const PublicKey& key, std::span<const std::uint8_t> data, std::string_view signature_file_text,
    std::optional<std::string_view> required_trusted_comment_word);
// The same, with every one of the words required in the trusted comment.
[[nodiscard]] std::expected<void, std::string> verify_minisign(
    const PublicKey& key, std::span<const std::uint8_t> data, std::string_view signature_file_text,
    std::span<const std::string_view> required_trusted_comment_words);

}  // namespace bv::base
