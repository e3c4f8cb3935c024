#include "app/persisted_window_state.hpp"

#include <array>
#include <limits>
#include <optional>

#include "base/unicode_space.hpp"

namespace bv::app {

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
constexpr int kMaxDepth = 128;

enum Field { kX, kY, kWidth, kHeight, kMaximized, kFieldCount };
constexpr std::array<std::string_view, kFieldCount> kFieldNames = {"x", "y", "width", "height", "maximized"};

using Error = std::unexpected<std::string>;

// A JSON reader just big enough for the record: it follows the JSON grammar
// exactly (RFC 8259) and refuses anything else, unlike lenient readers.
class Reader {
 public:
  explicit Reader(std::string_view text) : t_(text) {}

  std::expected<PersistedWindowState, std::string> read_document() {
    skip_ws();
    PersistedWindowState state;
    std::expected<void, std::string> r;
    if (peek() == '{') {
      r = read_object(state);
    } else if (peek() == '[') {
      r = read_array(state);
    } else if (at_end()) {
      return Error("EOF while parsing a value");
    } else {
      auto what = describe_value();
      if (!what) return Error(what.error());
      return Error("invalid type: " + *what + ", expected " + std::string(kRecord));
    }
    if (!r) return Error(r.error());
    skip_ws();
    if (!at_end()) return Error("trailing characters");
    return state;
  }

 private:
  std::string_view t_;
  std::size_t i_ = 0;

  [[nodiscard]] bool at_end() const { return i_ >= t_.size(); }
  [[nodiscard]] char peek() const { return at_end() ? '\0' : t_[i_]; }
  void skip_ws() {
    while (!at_end() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r')) ++i_;
  }
  bool consume(char c) {
    if (peek() != c || at_end()) return false;
    ++i_;
    return true;
  }

  std::expected<void, std::string> read_object(PersistedWindowState& state) {
    ++i_;  // '{'
    std::array<bool, kFieldCount> seen{};
    skip_ws();
    if (!consume('}')) {
      while (true) {
        skip_ws();
        if (peek() != '"' || at_end()) return Error("key must be a string");
        auto key = read_string();
        if (!key) return Error(key.error());
        skip_ws();
        if (!consume(':')) return Error("expected `:`");
        skip_ws();
        std::optional<Field> field;
        for (int f = 0; f < kFieldCount; ++f) {
          if (*key == kFieldNames[f]) field = static_cast<Field>(f);
        }
        if (field) {
          if (seen[*field]) return Error("duplicate field `" + std::string(kFieldNames[*field]) + "`");
          seen[*field] = true;
          if (auto r = read_field(*field, state); !r) return r;
        } else if (auto r = skip_value(1); !r) {
          return r;
        }
        skip_ws();
        if (consume(',')) continue;
        if (consume('}')) break;
        return Error(at_end() ? "EOF while parsing an object" : "expected `,` or `}`");
      }
    }
    for (int f = 0; f < kFieldCount; ++f) {
      if (!seen[f]) return Error("missing field `" + std::string(kFieldNames[f]) + "`");
    }
    return {};
  }

  std::expected<void, std::string> read_array(PersistedWindowState& state) {
    ++i_;  // '['
    std::size_t count = 0;
    skip_ws();
    if (!consume(']')) {
      while (true) {
        skip_ws();
        if (count < kFieldCount) {
          if (auto r = read_field(static_cast<Field>(count), state); !r) return r;
        } else if (auto r = skip_value(1); !r) {
          return r;
        }
        ++count;
        skip_ws();
        if (consume(',')) continue;
        if (consume(']')) break;
        return Error(at_end() ? "EOF while parsing a list" : "expected `,` or `]`");
      }
    }
    if (count != kFieldCount) {
      return Error("invalid length " + std::to_string(count) + ", expected " + std::string(kRecord) +
                   " with 5 elements");
    }
    return {};
  }

  std::expected<void, std::string> read_field(Field field, PersistedWindowState& state) {
    if (field == kMaximized) {
      if (t_.substr(i_).starts_with("true")) {
        i_ += 4;
        state.maximized = true;
        return {};
      }
      if (t_.substr(i_).starts_with("false")) {
        i_ += 5;
        state.maximized = false;
        return {};
      }
      return type_error("a boolean");
    }
    const bool is_signed = field == kX || field == kY;
    const std::string expected_name = is_signed ? "i32" : "u32";
    if (peek() != '-' && !(peek() >= '0' && peek() <= '9')) return type_error(expected_name);
    auto number = read_number();
    if (!number) return Error(number.error());
    if (!number->integral) return Error("invalid type: floating point, expected " + expected_name);
    const std::int64_t lo = is_signed ? std::numeric_limits<std::int32_t>::min() : 0;
    const std::int64_t hi = is_signed ? std::numeric_limits<std::int32_t>::max()
                                      : static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max());
    if (!number->value || *number->value < lo || *number->value > hi) {
      return Error("invalid value: integer out of range, expected " + expected_name);
    }
    const std::int64_t v = *number->value;
    switch (field) {
      case kX: state.x = static_cast<std::int32_t>(v); break;
      case kY: state.y = static_cast<std::int32_t>(v); break;
      case kWidth: state.width = static_cast<std::uint32_t>(v); break;
      case kHeight: state.height = static_cast<std::uint32_t>(v); break;
      case kMaximized:
      case kFieldCount: break;
    }
    return {};
  }

  std::expected<void, std::string> type_error(const std::string& expected_name) {
    auto what = describe_value();
    if (!what) return Error(what.error());
    return Error("invalid type: " + *what + ", expected " + expected_name);
  }

  // Names the value at the cursor for an error text (and checks that it is one).
  std::expected<std::string, std::string> describe_value() {
    const std::size_t start = i_;
    auto r = skip_value(1);
    if (!r) return Error(r.error());
    switch (t_[start]) {
      case '{': return std::string("map");
      case '[': return std::string("sequence");
      case '"': return std::string("string");
      case 'n': return std::string("null");
      case 't':
      case 'f': return std::string("boolean");
      default: return std::string("number");
    }
  }

  struct Number {
    bool integral = true;
    std::optional<std::int64_t> value;  // none: integral but beyond 64 bits
  };

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
  std::expected<Number, std::string> read_number() {
    Number n;
    const bool negative = consume('-');
    auto digit = [&] { return !at_end() && t_[i_] >= '0' && t_[i_] <= '9'; };
    if (!digit()) return Error("invalid number");
    std::int64_t magnitude = 0;
    bool overflow = false;
    if (t_[i_] == '0') {
      ++i_;
      if (digit()) return Error("invalid number");
    } else {
      while (digit()) {
        const int d = t_[i_++] - '0';
        if (magnitude > (std::numeric_limits<std::int64_t>::max() - d) / 10) overflow = true;
        if (!overflow) magnitude = magnitude * 10 + d;
      }
    }
    if (consume('.')) {
      n.integral = false;
      if (!digit()) return Error("invalid number");
      while (digit()) ++i_;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++i_;
      n.integral = false;
      if (peek() == '+' || peek() == '-') ++i_;
      if (!digit()) return Error("invalid number");
      while (digit()) ++i_;
    }
    if (!overflow) n.value = negative ? -magnitude : magnitude;
    return n;
  }

  static void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  std::optional<std::uint32_t> read_hex4() {
    if (t_.size() - i_ < 4) return std::nullopt;
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = t_[i_++];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<std::uint32_t>(c - 'A' + 10);
      else return std::nullopt;
    }
    return v;
  }

  // A string at the cursor, decoded (the input is known to be valid UTF-8).
  std::expected<std::string, std::string> read_string() {
    ++i_;  // '"'
    std::string out;
    while (true) {
      if (at_end()) return Error("EOF while parsing a string");
      const char c = t_[i_++];
      if (c == '"') return out;
      if (static_cast<unsigned char>(c) < 0x20) return Error("control character in string");
      if (c != '\\') {
        out += c;
        continue;
      }
      if (at_end()) return Error("EOF while parsing a string");
      switch (t_[i_++]) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          auto cp = read_hex4();
          if (!cp) return Error("invalid escape");
          if (*cp >= 0xDC00 && *cp <= 0xDFFF) return Error("lone leading surrogate in hex escape");
          if (*cp >= 0xD800 && *cp <= 0xDBFF) {
            if (!(consume('\\') && consume('u'))) return Error("unexpected end of hex escape");
            auto low = read_hex4();
            if (!low || *low < 0xDC00 || *low > 0xDFFF) return Error("lone leading surrogate in hex escape");
            *cp = 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00);
          }
          append_utf8(out, *cp);
          break;
        }
        default: return Error("invalid escape");
      }
    }
  }

  // Checks and passes over any JSON value.
  std::expected<void, std::string> skip_value(int depth) {
    if (depth > kMaxDepth) return Error("recursion limit exceeded");
    skip_ws();
    if (at_end()) return Error("EOF while parsing a value");
    const char c = t_[i_];
    if (c == '"') {
      auto s = read_string();
      if (!s) return Error(s.error());
      return {};
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      auto n = read_number();
      if (!n) return Error(n.error());
      return {};
    }
    for (std::string_view word : {"true", "false", "null"}) {
      if (t_.substr(i_).starts_with(word)) {
        i_ += word.size();
        return {};
      }
    }
    if (c == '[' || c == '{') {
      const bool object = c == '{';
      const char close = object ? '}' : ']';
      ++i_;
      skip_ws();
      if (consume(close)) return {};
      while (true) {
        skip_ws();
        if (object) {
          if (peek() != '"' || at_end()) return Error("key must be a string");
          auto key = read_string();
          if (!key) return Error(key.error());
          skip_ws();
          if (!consume(':')) return Error("expected `:`");
        }
        if (auto r = skip_value(depth + 1); !r) return r;
        skip_ws();
        if (consume(',')) continue;
        if (consume(close)) return {};
        return Error("expected `,` or closing bracket");
      }
    }
    return Error("expected value");
  }
};

}  // namespace

std::expected<PersistedWindowState, std::string> read_persisted_window_state(std::string_view bytes) {
  if (!base::is_valid_utf8(bytes)) return std::unexpected(std::string("invalid UTF-8"));
  return Reader(bytes).read_document();
}

}  // namespace bv::app
