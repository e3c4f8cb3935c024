/*
 * Writes the window geometry as a JSON object and reads it back through a SAX handler. The reader
 * accepts an object with the keys x, y, width, height and maximized in any order, unknown keys
 * skipped, or an array of exactly five values in that order. The parser checks the JSON syntax;
 * RecordReader checks shape, keys, types and integer ranges, and stops at the first problem with a
 * message.
 */
#include "app/persisted_window_state.hpp"

#include <array>
#include <cstdint>
#include <limits>
#include <optional>

#include <nlohmann/json.hpp>

namespace bv::app {

// std::to_string writes the integers in decimal, so the text reads back to equal values.
std::string format_window_state(const PersistedWindowState& s) {
  std::string text = "{\n";
  text += "  \"x\": " + std::to_string(s.x) + ",\n";
  text += "  \"y\": " + std::to_string(s.y) + ",\n";
  text += "  \"width\": " + std::to_string(s.width) + ",\n";
  text += "  \"height\": " + std::to_string(s.height) + ",\n";
  text += std::string("  \"maximized\": ") + (s.maximized ? "true" : "false") + "\n";
  text += "}";
  return text;
}

namespace {

constexpr std::string_view kRecord = "struct PersistedWindowState";
// Nesting deeper than this (inside skipped members) is refused.
constexpr std::size_t kMaxDepth = 128;

// kSkipped shares the value kFieldCount, just past the named fields, and marks values that go
// nowhere.
enum Field { kX, kY, kWidth, kHeight, kMaximized, kFieldCount, kSkipped = kFieldCount };
constexpr std::array<std::string_view, kFieldCount> kFieldNames = {"x", "y", "width", "height", "maximized"};

using nlohmann::json;

// Takes the record out of nlohmann-json's event stream: the parser checks the
// JSON grammar, this checks the two shapes, the keys and the value ranges.
// Every callback that returns false stops the parse; `error` says why.
class RecordReader final : public nlohmann::json_sax<json> {
 public:
  PersistedWindowState state;
  std::string error;
  bool complete = false;  // the top-level value has ended

  bool null() override { return scalar("null"); }
  // Only maximized takes a boolean.
  bool boolean(bool value) override {
    return scalar(value ? "boolean `true`" : "boolean `false`", [&](Field f) {
      if (f != kMaximized) return false;
      state.maximized = value;
      return true;
    });
  }
  // A negative value is passed as signed; the unsigned cast is only read when the value is not
  // negative.
  bool number_integer(number_integer_t value) override { return integer(value < 0, static_cast<std::uint64_t>(value), value); }
  bool number_unsigned(number_unsigned_t value) override { return integer(false, value, 0); }
  bool number_float(number_float_t, const string_t& text) override {
    // The parser hands integers beyond 64 bits over as floats.
    const bool integral = text.find_first_of(".eE") == std::string::npos;
    return scalar(integral ? "integer out of range" : "floating point", [&](Field) { return false; },
                  integral ? "invalid value" : "invalid type");
  }
  bool string(string_t& value) override { return scalar("string \"" + value + "\""); }
  bool binary(binary_t&) override { return scalar("bytes"); }

  bool start_object(std::size_t) override { return open(Container::Object); }
  bool start_array(std::size_t) override { return open(Container::Array); }
  bool key(string_t& name) override {
    if (depth_ != 1) return true;  // inside a skipped member
    // An unknown key leaves current_ at kSkipped, so its value, scalar or container, is passed
    // over.
    current_ = kSkipped;
    for (std::size_t f = 0; f < kFieldCount; ++f) {
      if (name != kFieldNames[f]) continue;
      // seen_ is set when a field's value is read, so a second occurrence of a known key is
      // refused here.
      if (seen_[f]) return fail("duplicate field `" + name + "`");
      current_ = static_cast<Field>(f);
    }
    return true;
  }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool parse_error(std::size_t, const std::string& last_token, const nlohmann::detail::exception& e) override {
    // A message already set by a callback is kept.
    if (!error.empty()) return false;
    if (complete) {
      error = "trailing characters";
    } else if (last_token.empty() || last_token == std::string(1, '\0')) {
      error = "EOF while parsing a value";
    } else if (last_token.find("\\u") != std::string::npos) {
      error = std::string("invalid \\u escape: ") + e.what();
    } else {
      error = e.what();
    }
    return false;
  }

 private:
  enum class Container { None, Object, Array };

  bool fail(std::string text) {
    error = std::move(text);
    return false;
  }

  // The field that a value at the top container's level fills, else a length error.
  std::optional<Field> target() {
    // In an object the preceding key chose the field; in an array the position does, so a sixth
    // value reports length 6.
    if (top_ == Container::Object) return current_;
    if (count_ >= kFieldCount) {
      fail("invalid length " + std::to_string(count_ + 1) + ", expected " + std::string(kRecord) + " with 5 elements");
      return std::nullopt;
    }
    return static_cast<Field>(count_++);
  }
  static std::string expected(Field f) {
    switch (f) {
      case kX:
      case kY: return "i32";
      case kWidth:
      case kHeight: return "u32";
      case kMaximized: return "a boolean";
      case kSkipped: break;
    }
    return "";
  }

  // A scalar value: `take` stores it into a field and answers false when it does not fit.
  template <class Take>
  bool scalar(const std::string& what, Take take, std::string_view kind = "invalid type") {
    // At depth 0 the whole document is a scalar, which is never a record.
    if (depth_ == 0) return fail(std::string(kind) + ": " + what + ", expected " + std::string(kRecord));
    if (depth_ > 1) return true;  // inside a skipped member
    const auto f = target();
    if (!f) return false;
    if (*f == kSkipped) return true;
    // The field is marked before its value is checked; a rejected value stops the parse anyway.
    seen_[*f] = true;
    if (!take(*f)) return fail(std::string(kind) + ": " + what + ", expected " + expected(*f));
    return true;
  }
  bool scalar(const std::string& what) {
    return scalar(what, [](Field) { return false; });
  }

  bool integer(bool negative, std::uint64_t magnitude_or_value, std::int64_t signed_value) {
    const std::string text = negative ? std::to_string(signed_value) : std::to_string(magnitude_or_value);
    return scalar("integer `" + text + "`", [&](Field f) {
      if (f == kX || f == kY) {
        // x and y take the signed 32-bit range: -2147483648 fits, -2147483649 and 2147483648 do
        // not.
        const bool fits = negative ? signed_value >= std::numeric_limits<std::int32_t>::min()
                                   : magnitude_or_value <= std::numeric_limits<std::int32_t>::max();
        if (!fits) return false;
        (f == kX ? state.x : state.y) =
            static_cast<std::int32_t>(negative ? signed_value : static_cast<std::int64_t>(magnitude_or_value));
        return true;
      }
      if (f == kWidth || f == kHeight) {
        // Width and height take 0 to 4294967295.
        if (negative || magnitude_or_value > std::numeric_limits<std::uint32_t>::max()) return false;
        (f == kWidth ? state.width : state.height) = static_cast<std::uint32_t>(magnitude_or_value);
        return true;
      }
      // An integer for maximized is refused as an invalid value.
      return false;
    }, "invalid value");
  }

  bool open(Container kind) {
    if (depth_ == 0) {
      top_ = kind;
    } else if (depth_ == 1) {
      // A container directly inside the record uses up a field or array position; only under an
      // unknown key is it allowed, since no field takes a map or sequence.
      const auto f = target();
      if (!f) return false;
      if (*f != kSkipped) {
        return fail(std::string("invalid type: ") + (kind == Container::Object ? "map" : "sequence") + ", expected " +
                    expected(*f));
      }
    }
    // Skipped containers count too; the 129th open level fails.
    if (++depth_ > kMaxDepth) return fail("recursion limit exceeded");
    return true;
  }

  bool close() {
    if (--depth_ > 0) return true;
    complete = true;
    // Closing the top-level container ends the record: an array needs exactly five values, an
    // object every known key.
    if (top_ == Container::Array) {
      if (count_ != kFieldCount) {
        return fail("invalid length " + std::to_string(count_) + ", expected " + std::string(kRecord) +
                    " with 5 elements");
      }
      return true;
    }
    for (std::size_t f = 0; f < kFieldCount; ++f) {
      if (!seen_[f]) return fail("missing field `" + std::string(kFieldNames[f]) + "`");
    }
    return true;
  }

  Container top_ = Container::None;
  std::size_t depth_ = 0;
  Field current_ = kSkipped;
  std::size_t count_ = 0;  // values of the top-level array so far
  std::array<bool, kFieldCount> seen_{};
};

}  // namespace

std::expected<PersistedWindowState, std::string> read_persisted_window_state(std::string_view bytes) {
  // The parser would skip a byte-order mark; the file never has one.
  if (bytes.starts_with("\xEF\xBB\xBF")) return std::unexpected(std::string("expected value"));
  RecordReader reader;
  // Strict parsing makes anything after the first value an error; comments are not accepted.
  const bool ok = json::sax_parse(bytes.begin(), bytes.end(), &reader, json::input_format_t::json, true, false);
  if (!ok || !reader.error.empty()) {
    // A failed parse with no message from the reader is reported as an invalid document.
    return std::unexpected(reader.error.empty() ? std::string("invalid document") : reader.error);
  }
  return reader.state;
}

}  // namespace bv::app
