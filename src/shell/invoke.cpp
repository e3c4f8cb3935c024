#include "shell/invoke.hpp"

#include "shell/text.hpp"

#include <atomic>
#include <charconv>
#include <cmath>
#include <exception>
#include <mutex>
#include <string>
#include <string_view>

namespace bv::shell {

namespace {

// The text the page gets when every copy of an unanswered responder is gone.
constexpr std::string_view kDroppedText = "command was dropped without an answer";

// A floating-point number as the JSON reader's messages show it: the
// shortest digits that read back as the same value, written out in plain
// notation (no exponent), always with a decimal point: 1e308 is a one and 308
// zeros, ".0". The exact decimal value of a large double would show digits
// that the number never held.
std::string float_text(double value) {
  if (!std::isfinite(value)) return std::isnan(value) ? "NaN" : (value < 0 ? "-inf" : "inf");
  char buffer[64];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  if (ec != std::errc()) return std::to_string(value);
  // "-d.ddde+XX": the sign, the significant digits and the exponent.
  std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  std::string result;
  if (text.front() == '-') {
    result = "-";
    text.remove_prefix(1);
  }
  const auto e = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(), exponent);
  const int count = static_cast<int>(digits.size());
  if (exponent < 0) {
    result += "0.";
    result.append(static_cast<std::size_t>(-exponent - 1), '0');
    result += digits;
  } else if (exponent >= count - 1) {
    result += digits;
    result.append(static_cast<std::size_t>(exponent - (count - 1)), '0');
    result += ".0";
  } else {
    result += digits.substr(0, static_cast<std::size_t>(exponent) + 1);
    result += '.';
    result += digits.substr(static_cast<std::size_t>(exponent) + 1);
  }
  return result;
}

// "invalid type: {unexpected}, expected a string"
std::string wrong_type_text(const nlohmann::json& value) {
  std::string unexpected;
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      unexpected = "null";
      break;
    case nlohmann::json::value_t::boolean:
      unexpected = cat("boolean `", value.get<bool>() ? "true" : "false", "`");
      break;
    case nlohmann::json::value_t::number_integer:
      unexpected = cat("integer `", value.get<std::int64_t>(), "`");
      break;
    case nlohmann::json::value_t::number_unsigned:
      unexpected = cat("integer `", value.get<std::uint64_t>(), "`");
      break;
    case nlohmann::json::value_t::number_float:
      unexpected = cat("floating point `", float_text(value.get<double>()), "`");
      break;
    case nlohmann::json::value_t::object:
      unexpected = "map";
      break;
    case nlohmann::json::value_t::array:
      unexpected = "sequence";
      break;
    case nlohmann::json::value_t::binary:
      unexpected = "byte array";
      break;
    case nlohmann::json::value_t::string:
    case nlohmann::json::value_t::discarded:
      unexpected = "unit value";
      break;
  }
  return cat("invalid type: ", unexpected, ", expected a string");
}

std::string arg_error(const Invoke& invoke, std::string_view key, std::string_view e) {
  return cat("invalid args `", key, "` for command `", invoke.command, "`: ", e);
}

// The argument's value, none when the key is missing, or the bytes-payload error.
Result<const nlohmann::json*> find_arg(const Invoke& invoke, std::string_view key) {
  if (invoke.raw_body) {
    return std::unexpected(arg_error(
        invoke, key,
        cat("command ", invoke.command, " expected a value for key ", key, " but the IPC call used a bytes payload")));
  }
  if (!invoke.args.is_object()) return nullptr;
  const auto it = invoke.args.find(key);
  if (it == invoke.args.end()) return nullptr;
  return &*it;
}

}  // namespace

struct Responder::State {
  std::mutex mutex;
  Sink sink;
  bool answered = false;

  void settle(bool ok, std::string text) {
    Sink taken;
    {
      std::lock_guard lock(mutex);
      if (answered) return;
      answered = true;
      taken = std::move(sink);
    }
    if (taken) taken(ok, std::move(text));
  }

  ~State() {
    if (answered || !sink) return;
    try {
      sink(false, std::string(kDroppedText));
    } catch (...) {
      // A destructor must not throw; the page then waits in vain.
    }
  }
};

Responder::Responder(Sink sink) : state_(std::make_shared<State>()) { state_->sink = std::move(sink); }

void Responder::resolve(const nlohmann::json& value) const {
  // Invalid UTF-8 inside a string must not throw out of an answer.
  if (state_) state_->settle(true, value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void Responder::reject(std::string_view text) const {
  if (state_) state_->settle(false, std::string(text));
}

bool Responder::answered() const {
  if (!state_) return true;
  std::lock_guard lock(state_->mutex);
  return state_->answered;
}

Result<std::string> read_string_arg(const Invoke& invoke, std::string_view key) {
  auto found = find_arg(invoke, key);
  if (!found) return std::unexpected(std::move(found.error()));
  if (*found == nullptr) {
    return std::unexpected(
        arg_error(invoke, key, cat("command ", invoke.command, " missing required key ", key)));
  }
  const nlohmann::json& value = **found;
  if (!value.is_string()) return std::unexpected(arg_error(invoke, key, wrong_type_text(value)));
  return value.get<std::string>();
}

Result<std::optional<std::string>> read_optional_string_arg(const Invoke& invoke, std::string_view key) {
  auto found = find_arg(invoke, key);
  if (!found) return std::unexpected(std::move(found.error()));
  if (*found == nullptr || (*found)->is_null()) return std::optional<std::string>();
  const nlohmann::json& value = **found;
  if (!value.is_string()) return std::unexpected(arg_error(invoke, key, wrong_type_text(value)));
  return std::optional<std::string>(value.get<std::string>());
}

}  // namespace bv::shell
