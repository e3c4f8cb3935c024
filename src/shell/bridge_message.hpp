#pragma once
// The text a page's bridge call arrives as, read into its parts.
//
// The relay in the bridge's own script world sends one JSON text per call:
//   {"page": <page id> | null, "view": <view identity> | null, "href": <document URL>,
//    "req": {"id": <number>, "cmd": <name>, "args": <JSON> | "raw": <Base64 text>}}
// Everything in it but the page id, the view identity and the URL comes from
// the page, so the reader bounds what the page can make the program do with
// it: the text's size and its nesting depth are limited before anything is
// built from it, and nothing in it is ever copied recursively.
//
// A payload of the largest size (a 100 MiB download as Base64 text) is read
// with one copy of its text: the JSON reader would hold two more of it (its
// token and the token's raw bytes, each grown by doubling), so long plain
// strings are taken out of the text before the reader sees them (see the
// reader's source).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/types.hpp"

namespace bv::shell {

struct BridgeLimits {
  // Room for the largest download payload the program accepts (139,810,149
  // Base64 characters) with its file name and envelope.
  std::size_t max_bytes = 144u * 1024u * 1024u;
  // Arrays and objects inside each other, the envelope's two levels included.
  std::size_t max_depth = 128;
  // A string of printable ASCII at least this long is taken whole, past the
  // JSON reader (what is read is the same either way).
  std::size_t long_string_bytes = 64u * 1024u;
};

// The message text in pieces, in order, each valid until the next call; an
// empty piece ends the text. `size_hint` is about how many bytes to expect
// (used only to size the buffer of a long string; 0 when unknown).
struct BridgeText {
  std::function<std::string_view()> next_piece;
  std::size_t size_hint = 0;
};

struct BridgeMessage {
  // The engine's id of the sending page, when the relay knows it.
  std::optional<std::uint64_t> page;
  std::string view;
  std::string href;
  std::string command;
  nlohmann::json args = nlohmann::json::object();
  // Set when the page sent raw bytes instead of JSON arguments.
  std::optional<std::vector<std::uint8_t>> raw_body;
};

// Refusal texts (the page receives them as its call's rejection).
[[nodiscard]] std::string bridge_too_large_text(const BridgeLimits& limits);
[[nodiscard]] std::string bridge_too_deep_text(const BridgeLimits& limits);
inline constexpr std::string_view kInvalidBridgeMessageText = "invalid bridge message";

// Reads a message. Fails with one of the texts above; a text that is not
// JSON (invalid UTF-8 included) gets "invalid bridge message: " and the JSON
// reader's message.
[[nodiscard]] Result<BridgeMessage> parse_bridge_message(std::string_view text, const BridgeLimits& limits = {});
// The same for a text handed out in pieces, which is never put together.
[[nodiscard]] Result<BridgeMessage> parse_bridge_message(const BridgeText& text, const BridgeLimits& limits = {});

}  // namespace bv::shell
