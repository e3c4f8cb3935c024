#pragma once
// A command invoked by a page through the bridge, and its one-shot answer.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "manifest/calling_page.hpp"
#include "shell/types.hpp"

namespace bv::shell {

// Settles the page's promise exactly once; later answers are ignored.
// Copyable and usable from any thread. Dropping every copy unanswered
// rejects the promise with "channel closed"-style text from the shell.
class Responder {
 public:
  using Sink = std::function<void(bool ok, std::string json_or_text)>;
  Responder() = default;
  explicit Responder(Sink sink);
  void resolve(const nlohmann::json& value) const;  // the page receives the JSON value
  void reject(std::string_view text) const;         // the page receives a plain string
  [[nodiscard]] bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

struct Invoke {
  std::string command;
  nlohmann::json args = nlohmann::json::object();
  // Set when the page sent raw bytes instead of a JSON object.
  std::optional<std::vector<std::uint8_t>> raw_body;
  std::string window_label;
  std::string webview_label;
  manifest::CallingPage page;
  Responder responder;
};

// Reads a named argument with the shell's argument-error texts:
// "invalid args `{key}` for command `{command}`: {e}".
[[nodiscard]] Result<std::string> read_string_arg(const Invoke& invoke, std::string_view key);
// A string that may also be JSON null; a missing key counts as null.
[[nodiscard]] Result<std::optional<std::string>> read_optional_string_arg(const Invoke& invoke,
                                                                          std::string_view key);

}  // namespace bv::shell
