#include "shell/bridge_message.hpp"

#include <algorithm>
#include <exception>
#include <iterator>
#include <string>
#include <utility>

#include "base/base64.hpp"
#include "shell/text.hpp"

namespace bv::shell {
namespace {

using json = nlohmann::json;
using CharTraits = std::char_traits<char>;

// A string that was taken out of the text: the `token`-th string of the text
// (keys included, counted from 1), whose closing quote is character `at` of
// what the JSON reader reads. `length` stays when the text is moved away.
struct TakenString {
  std::size_t token = 0;
  std::size_t at = 0;
  std::size_t length = 0;
  std::string text;
};

bool is_plain(unsigned char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; }

// The message text as the JSON reader reads it: the text itself, except
// that the content of each long string of printable ASCII (no escapes, so
// its value is its bytes) is taken out, leaving "" in its place. The JSON
// reader keeps every string twice and grows both copies by doubling; taking
// such strings out gives them one exactly sized copy, and everything the
// reader checks of them (JSON string syntax) holds for plain ASCII anyway.
//
// Also stops at the size limit and at a zero byte, which the JSON reader
// would take for the end of its input.
class MessageStream {
 public:
  MessageStream(const BridgeText& source, const BridgeLimits& limits) : source_(source), limits_(limits) {}

  int peek() {
    if (!has_current_) {
      current_ = produce();
      has_current_ = true;
    }
    return current_;
  }
  void advance() {
    peek();
    has_current_ = false;
    ++emitted_;
  }

  [[nodiscard]] bool too_large() const { return too_large_; }
  [[nodiscard]] std::optional<std::size_t> zero_byte() const { return zero_byte_; }
  std::vector<TakenString>& taken() { return taken_; }

  // Where the JSON reader's position `read` lies in the text itself.
  [[nodiscard]] std::size_t text_position(std::size_t read) const {
    for (const auto& string : taken_) {
      if (string.at < read) read += string.length;
    }
    return read;
  }

 private:
  enum class State { outside, inside, escape };

  // The next byte of the text, or EOF at its end, at the limit or at a zero.
  int read() {
    if (unread_at_ < unread_.size()) return static_cast<unsigned char>(unread_[unread_at_++]);
    while (offset_ == piece_.size()) {
      if (ended_) return CharTraits::eof();
      piece_ = source_.next_piece ? source_.next_piece() : std::string_view();
      offset_ = 0;
      if (piece_.empty()) ended_ = true;
    }
    const unsigned char c = static_cast<unsigned char>(piece_[offset_++]);
    return accept(c) ? c : CharTraits::eof();
  }

  bool accept(unsigned char c) {
    if (++read_bytes_ > limits_.max_bytes) {
      too_large_ = true;
    } else if (c == 0) {
      zero_byte_ = read_bytes_;
    } else {
      return true;
    }
    ended_ = true;
    piece_ = {};
    offset_ = 0;
    return false;
  }

  int produce() {
    if (replay_at_ < replay_.size()) {
      const unsigned char c = static_cast<unsigned char>(replay_[replay_at_++]);
      if (replay_at_ == replay_.size()) {
        std::string().swap(replay_);
        replay_at_ = 0;
      }
      return c;
    }
    if (gather_) return gather();
    const int c = read();
    if (c == CharTraits::eof()) return c;
    switch (state_) {
      case State::outside:
        if (c == '"') {
          state_ = State::inside;
          ++strings_;
          gather_ = true;
        }
        break;
      case State::inside:
        if (c == '\\') state_ = State::escape;
        if (c == '"') state_ = State::outside;
        break;
      case State::escape:
        state_ = State::inside;
        if (c == 'u') unicode_escape();
        break;
    }
    return c;
  }

  // Right after the "u" of an escape: its four hex digits, and the escape
  // after them when they are a high surrogate. A surrogate that is not one
  // half of a pair (the page's text held a cut character) is read as U+FFFD,
  // as the engine's own conversions of such a string do; the JSON reader
  // would refuse the whole text. The digits are handed on in replay, the
  // same number of bytes, and whatever was read ahead in vain is read again.
  void unicode_escape() {
    std::string digits;
    const auto unit = read_hex4(digits);
    std::string replay = digits;
    if (unit && *unit >= 0xdc00 && *unit <= 0xdfff) {
      replay = "fffd";
    } else if (unit && *unit >= 0xd800 && *unit <= 0xdbff) {
      std::string ahead;
      const int backslash = read();
      if (backslash != CharTraits::eof()) ahead.push_back(static_cast<char>(backslash));
      if (backslash == '\\') {
        const int u = read();
        if (u != CharTraits::eof()) ahead.push_back(static_cast<char>(u));
        if (u == 'u') {
          std::string low_digits;
          const auto low = read_hex4(low_digits);
          ahead += low_digits;
          if (low && *low >= 0xdc00 && *low <= 0xdfff) {
            replay_ = digits + ahead;
            replay_at_ = 0;
            return;
          }
        }
      }
      replay = "fffd";
      unread(ahead);
    } else {
      // Not four hex digits: the reader refuses the text; any other unit
      // is read as it is.
      if (!unit) {
        unread(digits);
        return;
      }
    }
    replay_ = std::move(replay);
    replay_at_ = 0;
  }

  // Up to four hex digits; their value when there are four. What was read
  // is in `digits` (the digit that failed included).
  std::optional<unsigned> read_hex4(std::string& digits) {
    unsigned value = 0;
    for (int i = 0; i < 4; ++i) {
      const int c = read();
      if (c == CharTraits::eof()) return std::nullopt;
      digits.push_back(static_cast<char>(c));
      const int digit = hex_value(c);
      if (digit < 0) return std::nullopt;
      value = value * 16 + static_cast<unsigned>(digit);
    }
    return value;
  }

  static int hex_value(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Bytes read ahead come back, before the rest of the text, through the
  // string states as if read for the first time.
  void unread(const std::string& bytes) {
    if (bytes.empty()) return;
    unread_ = bytes + unread_.substr(unread_at_);
    unread_at_ = 0;
  }

  // Right after a string's opening quote: reads its plain run. A long run
  // that the closing quote ends is taken out; anything else is handed to
  // the reader as it came.
  int gather() {
    gather_ = false;
    std::string run;
    int end = CharTraits::eof();
    for (;;) {
      if (offset_ == piece_.size() || unread_at_ < unread_.size()) {
        end = read();
        if (end == CharTraits::eof() || !is_plain(static_cast<unsigned char>(end))) break;
        append(run, static_cast<char>(end));
        continue;
      }
      // The bulk of a long string: whole spans of the piece at a time.
      const auto begin = piece_.begin() + static_cast<std::ptrdiff_t>(offset_);
      const auto stop = std::find_if_not(begin, piece_.end(), [](char c) { return is_plain(static_cast<unsigned char>(c)); });
      std::size_t count = static_cast<std::size_t>(stop - begin);
      if (read_bytes_ + count > limits_.max_bytes) count = limits_.max_bytes - read_bytes_;
      if (count == 0) {
        end = read();
        if (end == CharTraits::eof() || !is_plain(static_cast<unsigned char>(end))) break;
        append(run, static_cast<char>(end));
        continue;
      }
      reserve_for(run, count);
      run.append(begin, begin + static_cast<std::ptrdiff_t>(count));
      offset_ += count;
      read_bytes_ += count;
    }
    if (end == '"' && run.size() >= limits_.long_string_bytes) {
      state_ = State::outside;
      spare_ += run.capacity() - run.size();
      taken_.push_back(TakenString{strings_, emitted_, run.size(), std::move(run)});
      return end;
    }
    if (end == '"') state_ = State::outside;
    if (end == '\\') state_ = State::escape;
    if (end != CharTraits::eof()) run.push_back(static_cast<char>(end));
    if (run.empty()) return CharTraits::eof();
    replay_ = std::move(run);
    replay_at_ = 0;
    return produce();
  }

  void append(std::string& run, char c) {
    reserve_for(run, 1);
    run.push_back(c);
  }

  // Once a run is long, room for the rest of the text is reserved in one
  // step: growing by doubling would hold the old and the new buffer at once.
  // Pages of the reserve that are never written are never touched, and what
  // earlier strings left unused counts against the rest, so that many long
  // strings together never reserve more than the text's size.
  void reserve_for(std::string& run, std::size_t more) const {
    const std::size_t needed = run.size() + more;
    if (needed <= run.capacity() || needed < limits_.long_string_bytes) return;
    const std::size_t used = read_bytes_ + spare_;
    const std::size_t rest = source_.size_hint > used ? source_.size_hint - used : 0;
    std::size_t room = std::min(limits_.max_bytes, run.size() + rest);
    // Without a useful hint: the usual doubling.
    if (room < needed) room = std::max(needed, run.capacity() * 2);
    run.reserve(room);
  }

  const BridgeText& source_;
  const BridgeLimits& limits_;
  std::string_view piece_;
  std::size_t offset_ = 0;
  std::string unread_;  // read ahead, read again first
  std::size_t unread_at_ = 0;
  bool ended_ = false;
  std::size_t read_bytes_ = 0;
  bool too_large_ = false;
  std::optional<std::size_t> zero_byte_;

  State state_ = State::outside;
  bool gather_ = false;
  std::string replay_;
  std::size_t replay_at_ = 0;
  std::size_t strings_ = 0;
  std::size_t emitted_ = 0;
  std::vector<TakenString> taken_;
  std::size_t spare_ = 0;  // reserved and unused in the strings taken

  int current_ = 0;
  bool has_current_ = false;
};

// The stream as the input iterators the JSON reader takes.
class StreamIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = char;

  StreamIterator() = default;
  explicit StreamIterator(MessageStream* stream) : stream_(stream) {}

  char operator*() const { return CharTraits::to_char_type(stream_->peek()); }
  StreamIterator& operator++() {
    stream_->advance();
    return *this;
  }
  StreamIterator operator++(int) {
    StreamIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const StreamIterator& other) const { return at_end() == other.at_end(); }

 private:
  [[nodiscard]] bool at_end() const { return !stream_ || stream_->peek() == CharTraits::eof(); }
  MessageStream* stream_ = nullptr;
};

// Builds the document from the reader's events. Values are moved in, never
// copied; arrays and objects nested deeper than the limit stop the reading;
// strings that were taken out of the text come back in their places.
class TreeBuilder {
 public:
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  TreeBuilder(json& root, std::size_t max_depth, std::vector<TakenString>& taken)
      : root_(root), max_depth_(max_depth), taken_(taken) {}

  bool null() { return put(nullptr) != nullptr; }
  bool boolean(bool value) { return put(value) != nullptr; }
  bool number_integer(number_integer_t value) { return put(value) != nullptr; }
  bool number_unsigned(number_unsigned_t value) { return put(value) != nullptr; }
  bool number_float(number_float_t value, const string_t&) { return put(value) != nullptr; }
  bool string(string_t& value) { return put(std::move(restore(value))) != nullptr; }
  bool binary(binary_t& value) { return put(json::binary(std::move(value))) != nullptr; }
  bool key(string_t& value) {
    member_ = &stack_.back()->get_ref<json::object_t&>()[std::move(restore(value))];
    return true;
  }
  bool start_object(std::size_t) { return enter(json::object()); }
  bool end_object() { return leave(); }
  bool start_array(std::size_t) { return enter(json::array()); }
  bool end_array() { return leave(); }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
    error_position_ = position;
    return false;
  }

  [[nodiscard]] bool too_deep() const { return too_deep_; }
  [[nodiscard]] std::size_t error_position() const { return error_position_; }

 private:
  string_t& restore(string_t& value) {
    ++strings_;
    if (next_taken_ < taken_.size() && taken_[next_taken_].token == strings_) {
      value = std::move(taken_[next_taken_++].text);
    }
    return value;
  }

  template <typename Value>
  json* put(Value&& value) {
    if (stack_.empty()) {
      root_ = json(std::forward<Value>(value));
      return &root_;
    }
    json& parent = *stack_.back();
    if (parent.is_array()) return &parent.get_ref<json::array_t&>().emplace_back(std::forward<Value>(value));
    *member_ = json(std::forward<Value>(value));
    return member_;
  }

  bool enter(json&& container) {
    if (stack_.size() >= max_depth_) {
      too_deep_ = true;
      return false;
    }
    stack_.push_back(put(std::move(container)));
    return true;
  }

  bool leave() {
    stack_.pop_back();
    return true;
  }

  json& root_;
  std::size_t max_depth_;
  std::vector<TakenString>& taken_;
  std::size_t next_taken_ = 0;
  std::size_t strings_ = 0;
  std::vector<json*> stack_;
  json* member_ = nullptr;
  bool too_deep_ = false;
  std::size_t error_position_ = 0;
};

Result<BridgeMessage> invalid() { return std::unexpected(std::string(kInvalidBridgeMessageText)); }

std::string not_json_text(std::size_t byte) { return cat(kInvalidBridgeMessageText, ": not JSON text (byte ", byte, ")"); }

// A string member moved out of `object`, none when it is missing or no string.
std::optional<std::string> take_string(json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return std::move(it->get_ref<std::string&>());
}

Result<json> read_document(const BridgeText& text, const BridgeLimits& limits) {
  MessageStream stream(text, limits);
  json root;
  TreeBuilder builder(root, limits.max_depth, stream.taken());
  const bool read = json::sax_parse(StreamIterator(&stream), StreamIterator(), &builder);
  if (stream.too_large()) return std::unexpected(bridge_too_large_text(limits));
  if (const auto zero = stream.zero_byte()) return std::unexpected(not_json_text(*zero));
  if (!read) {
    if (builder.too_deep()) return std::unexpected(bridge_too_deep_text(limits));
    // The reader's own message quotes the text it read, which can be as
    // large as the message: the position says enough.
    return std::unexpected(not_json_text(stream.text_position(builder.error_position())));
  }
  return root;
}

Result<BridgeMessage> read_message(const BridgeText& text, const BridgeLimits& limits) {
  auto document = read_document(text, limits);
  if (!document) return std::unexpected(std::move(document.error()));
  json& root = *document;
  if (!root.is_object()) return invalid();
  const auto request = root.find("req");
  if (request == root.end() || !request->is_object()) return invalid();

  BridgeMessage message;
  if (const auto page = root.find("page"); page != root.end() && !page->is_null()) {
    if (!page->is_number_unsigned()) return invalid();
    message.page = page->get<std::uint64_t>();
  }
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

Result<BridgeMessage> parse_bridge_message(const BridgeText& text, const BridgeLimits& limits) {
  try {
    return read_message(text, limits);
  } catch (const std::exception& e) {
    // Out of memory, in practice.
    return std::unexpected(cat("bridge message refused: ", e.what()));
  }
}

Result<BridgeMessage> parse_bridge_message(std::string_view text, const BridgeLimits& limits) {
  // Checked whole first, so these refusals do not depend on what comes before.
  if (text.size() > limits.max_bytes) return std::unexpected(bridge_too_large_text(limits));
  if (const auto zero = text.find('\0'); zero != std::string_view::npos) return std::unexpected(not_json_text(zero + 1));
  bool handed = false;
  const BridgeText pieces{[&]() -> std::string_view {
                            if (handed) return {};
                            handed = true;
                            return text;
                          },
                          text.size()};
  return parse_bridge_message(pieces, limits);
}

}  // namespace bv::shell
