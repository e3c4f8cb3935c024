#include "shell/bridge_message.hpp"

#include <exception>
#include <utility>

#include "base/base64.hpp"
#include "shell/text.hpp"

namespace bv::shell {
namespace {

using json = nlohmann::json;

// The JSON library's own tree builder, stopped at the first array or object
// nested deeper than the limit. The library reads without recursion; its
// tree builder is used as it is so the values come out exactly as a plain
// parse would give them.
class BoundedTreeBuilder {
 public:
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  BoundedTreeBuilder(json& root, std::size_t max_depth) : builder_(root, false), max_depth_(max_depth) {}

  bool null() { return builder_.null(); }
  bool boolean(bool value) { return builder_.boolean(value); }
  bool number_integer(number_integer_t value) { return builder_.number_integer(value); }
  bool number_unsigned(number_unsigned_t value) { return builder_.number_unsigned(value); }
  bool number_float(number_float_t value, const string_t& text) { return builder_.number_float(value, text); }
  bool string(string_t& value) { return builder_.string(value); }
  bool binary(binary_t& value) { return builder_.binary(value); }
  bool key(string_t& value) { return builder_.key(value); }
  bool start_object(std::size_t size) { return enter() && builder_.start_object(size); }
  bool end_object() {
    --depth_;
    return builder_.end_object();
  }
  bool start_array(std::size_t size) { return enter() && builder_.start_array(size); }
  bool end_array() {
    --depth_;
    return builder_.end_array();
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
    error_position_ = position;
    return false;
  }

  [[nodiscard]] bool too_deep() const { return too_deep_; }
  [[nodiscard]] std::size_t error_position() const { return error_position_; }

 private:
  bool enter() {
    if (++depth_ > max_depth_) {
      too_deep_ = true;
      return false;
    }
    return true;
  }

  nlohmann::detail::json_sax_dom_parser<json> builder_;
  std::size_t max_depth_;
  std::size_t depth_ = 0;
  bool too_deep_ = false;
  std::size_t error_position_ = 0;
};

Result<BridgeMessage> invalid() { return std::unexpected(std::string(kInvalidBridgeMessageText)); }

// A string member moved out of `object`, none when it is missing or no string.
std::optional<std::string> take_string(json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return std::move(it->get_ref<std::string&>());
}

Result<BridgeMessage> read_message(std::string_view text, const BridgeLimits& limits) {
  if (text.size() > limits.max_bytes) return std::unexpected(bridge_too_large_text(limits));
  // The JSON reader takes a zero byte for the end of its input; JSON text has
  // none anywhere, so one here would hide what follows it.
  if (const auto zero = text.find('\0'); zero != std::string_view::npos) {
    return std::unexpected(cat(kInvalidBridgeMessageText, ": not JSON text (byte ", zero + 1, ")"));
  }
  json root;
  BoundedTreeBuilder builder(root, limits.max_depth);
  if (!json::sax_parse(text, &builder)) {
    if (builder.too_deep()) return std::unexpected(bridge_too_deep_text(limits));
    // The reader's own message quotes the text it read, which can be as
    // large as the message: the position says enough.
    return std::unexpected(
        cat(kInvalidBridgeMessageText, ": not JSON text (byte ", builder.error_position(), ")"));
  }
  if (!root.is_object()) return invalid();
  const auto request = root.find("req");
  if (request == root.end() || !request->is_object()) return invalid();

  BridgeMessage message;
  // A missing identity matches no view; the caller says so.
  message.view = take_string(root, "view").value_or("");
  auto href = take_string(root, "href");
  auto command = take_string(*request, "cmd");
  if (!href || !command) return invalid();
  message.href = std::move(*href);
  message.command = std::move(*command);

  if (const auto raw = request->find("raw"); raw != request->end()) {
    if (!raw->is_string()) return invalid();
    auto bytes = base::decode_base64(raw->get_ref<const std::string&>());
    if (!bytes) return invalid();
    message.raw_body = std::move(*bytes);
  } else if (const auto args = request->find("args"); args != request->end()) {
    // Moved, never copied: a copy would walk the whole tree.
    message.args = std::move(*args);
  }
  return message;
}

}  // namespace

std::string bridge_too_large_text(const BridgeLimits& limits) {
  return cat("bridge message refused: larger than ", limits.max_bytes, " bytes");
}

std::string bridge_too_deep_text(const BridgeLimits& limits) {
  return cat("bridge message refused: nested deeper than ", limits.max_depth, " levels");
}

Result<BridgeMessage> parse_bridge_message(std::string_view text, const BridgeLimits& limits) {
  try {
    return read_message(text, limits);
  } catch (const std::exception& e) {
    // Out of memory, in practice.
    return std::unexpected(cat("bridge message refused: ", e.what()));
  }
}

}  // namespace bv::shell
