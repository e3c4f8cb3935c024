// Fuzz target of the minisign texts: a public-key file and a signature file
// (the input is split at its first NUL byte). Both must parse or fail cleanly;
// a signature is checked against the key given, or the program's own.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "base/minisign.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t cut = input.find('\0');
  const std::string_view key_text = input.substr(0, cut);
  const std::string_view signature_text = cut == std::string_view::npos ? input : input.substr(cut + 1);

  static const auto own_key =
      bv::base::parse_minisign_public_key("RWTYk0HUyiOk2qCkKs/TuR/HPjQKFU5XxpnShTZ2uC774E0noMyYgZ8H");
  if (!own_key) std::abort();
  const auto given_key = bv::base::parse_minisign_public_key(key_text);
  const bv::base::PublicKey& key = given_key ? *given_key : *own_key;
  const std::uint8_t payload[] = {'p', 'k', 'g', '\n'};
  (void)bv::base::verify_minisign(key, payload, signature_text, std::string_view("version:1.0.0"));
  (void)bv::base::verify_minisign(key, payload, signature_text, std::nullopt);
  return 0;
}
