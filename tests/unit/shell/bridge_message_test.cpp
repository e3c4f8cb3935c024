// Reading a bridge message: the shape the relay sends, and what a hostile
// page can put into it (deep nesting, huge texts, bytes that are not UTF-8).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "shell/bridge_message.hpp"

namespace bv::shell {
namespace {

using json = nlohmann::json;

// Each input is copied into an exactly sized buffer so the sanitizers see any
// read past its end.
Result<BridgeMessage> parse_exact(const std::string& text, const BridgeLimits& limits = {}) {
  auto buffer = std::make_unique<char[]>(text.size() + 1);
  std::memcpy(buffer.get(), text.data(), text.size());
  return parse_bridge_message(std::string_view(buffer.get(), text.size()), limits);
}

std::string envelope(const std::string& request) {
  return R"({"view":"tok","href":"https://app.example/x","req":)" + request + "}";
}

std::string nested_arrays(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

std::string nested_objects(std::size_t levels) {
  std::string text;
  text.reserve(levels * 6);
  for (std::size_t i = 0; i < levels; ++i) text += R"({"a":)";
  text += "1";
  text.append(levels, '}');
  return text;
}

TEST(BridgeMessage, ReadsTheRelaysShape) {
  auto message = parse_exact(envelope(R"({"id":1,"cmd":"spike_log","args":{"message":"hi","n":[1,2]}})"));
  ASSERT_TRUE(message) << message.error();
  EXPECT_EQ(message->view, "tok");
  EXPECT_EQ(message->href, "https://app.example/x");
  EXPECT_EQ(message->command, "spike_log");
  EXPECT_EQ(message->args, json::parse(R"({"message":"hi","n":[1,2]})"));
  EXPECT_FALSE(message->raw_body);

  auto raw = parse_exact(envelope(R"({"id":2,"cmd":"c","raw":"AQID"})"));
  ASSERT_TRUE(raw) << raw.error();
  EXPECT_EQ(raw->raw_body, (std::vector<std::uint8_t>{1, 2, 3}));

  auto bare = parse_exact(envelope(R"({"id":3,"cmd":"c"})"));
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_EQ(bare->args, json::object());

  // No identity: read, and matched to no view by the caller.
  auto anonymous = parse_exact(R"({"href":"h","req":{"cmd":"c"}})");
  ASSERT_TRUE(anonymous) << anonymous.error();
  EXPECT_EQ(anonymous->view, "");
}

TEST(BridgeMessage, RefusesOtherShapes) {
  const char* const cases[] = {
      R"([])",
      R"("text")",
      R"({"view":"tok","href":"h"})",
      R"({"view":"tok","href":"h","req":[]})",
      R"({"view":"tok","req":{"cmd":"c"}})",
      R"({"view":"tok","href":5,"req":{"cmd":"c"}})",
      R"({"view":"tok","href":"h","req":{"args":{}}})",
      R"({"view":"tok","href":"h","req":{"cmd":7}})",
      R"({"view":"tok","href":"h","req":{"cmd":"c","raw":5}})",
      R"({"view":"tok","href":"h","req":{"cmd":"c","raw":"A"}})",
  };
  for (const char* text : cases) {
    auto message = parse_exact(text);
    ASSERT_FALSE(message) << text;
    EXPECT_EQ(message.error(), "invalid bridge message") << text;
  }
}

TEST(BridgeMessage, RefusesWhatIsNotJsonIncludingInvalidUtf8) {
  struct Case {
    std::string text;
    std::size_t byte;
  };
  const Case cases[] = {
      {"", 1},
      {"{", 2},
      {envelope(R"({"cmd":"c","args":{"m":"a)" "\xff" R"("}})"), 77},
      {envelope(R"({"cmd":"c","args":{"m":")" "\xc0\xaf" R"("}})"), 76},                // overlong "/"
      {envelope(R"({"cmd":"c","args":{"m":")" "\xed\xa0\x80" R"("}})"), 77},            // encoded surrogate
      {envelope(R"({"cmd":"c","args":{"m":")" "\xe2\x82" R"("}})"), 78},                // cut short
      {envelope(R"({"cmd":"c","args":{"m":"x"}})") + std::string(1, '\0'), 81},
      {envelope(R"({"cmd":"c","args":{"m":"x"}})") + "}", 81},
  };
  for (const auto& c : cases) {
    auto message = parse_exact(c.text);
    ASSERT_FALSE(message) << c.text;
    EXPECT_EQ(message.error(), "invalid bridge message: not JSON text (byte " + std::to_string(c.byte) + ")")
        << c.text;
  }
}

TEST(BridgeMessage, LimitsNestingDepth) {
  const BridgeLimits limits;
  // The envelope and the request are two levels; args may nest the rest.
  const std::size_t room = limits.max_depth - 2;
  auto deepest = parse_exact(envelope(R"({"cmd":"c","args":)" + nested_arrays(room) + "}"));
  ASSERT_TRUE(deepest) << deepest.error();
  EXPECT_EQ(deepest->args.dump(), nested_arrays(room));
  auto objects = parse_exact(envelope(R"({"cmd":"c","args":)" + nested_objects(room) + "}"));
  ASSERT_TRUE(objects) << objects.error();
  EXPECT_EQ(objects->args.dump(), nested_objects(room));

  const std::string too_deep = "bridge message refused: nested deeper than 128 levels";
  const std::string cases[] = {
      envelope(R"({"cmd":"c","args":)" + nested_arrays(room + 1) + "}"),
      envelope(R"({"cmd":"c","args":)" + nested_objects(room + 1) + "}"),
      // A million levels, as the whole text, inside the arguments, and never closed.
      nested_arrays(1'000'000),
      nested_objects(1'000'000),
      envelope(R"({"cmd":"c","args":)" + nested_arrays(1'000'000) + "}"),
      envelope(R"({"cmd":"c","args":)" + nested_objects(1'000'000) + "}"),
      std::string(1'000'000, '['),
      // Deep where nothing is read: beside the request.
      R"({"view":"tok","href":"h","req":{"cmd":"c"},"x":)" + nested_arrays(1'000'000) + "}",
  };
  for (const auto& text : cases) {
    auto message = parse_exact(text);
    ASSERT_FALSE(message) << text.substr(0, 80);
    EXPECT_EQ(message.error(), too_deep) << text.substr(0, 80);
  }
}

TEST(BridgeMessage, LimitsSize) {
  const BridgeLimits small{.max_bytes = 100, .max_depth = 128};
  std::string text = envelope(R"({"cmd":"c","args":{"m":")");
  text += std::string(100 - text.size() - 4, 'x') + R"("}}})";
  ASSERT_EQ(text.size(), 100u);
  EXPECT_TRUE(parse_exact(text, small));
  text.insert(text.size() - 4, "x");
  auto refused = parse_exact(text, small);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "bridge message refused: larger than 100 bytes");

  // The real limit: one byte more than it, of a huge string.
  const BridgeLimits limits;
  std::string huge = envelope(R"({"cmd":"c","args":{"m":")");
  huge.resize(limits.max_bytes - 4, 'x');
  huge += R"("}}})";
  huge.insert(huge.size() - 4, "x");
  auto message = parse_bridge_message(huge);
  ASSERT_FALSE(message);
  EXPECT_EQ(message.error(), "bridge message refused: larger than 150994944 bytes");
}

// The text handed out in pieces of `size` bytes, each in its own exactly
// sized buffer.
Result<BridgeMessage> parse_in_pieces(const std::string& text, std::size_t size, const BridgeLimits& limits,
                                      std::size_t hint = 0) {
  std::size_t at = 0;
  std::unique_ptr<char[]> piece;
  const BridgeText pieces{[&]() -> std::string_view {
                            const std::size_t count = std::min(size, text.size() - at);
                            piece = std::make_unique<char[]>(count + 1);
                            std::memcpy(piece.get(), text.data() + at, count);
                            at += count;
                            return {piece.get(), count};
                          },
                          hint};
  return parse_bridge_message(pieces, limits);
}

// Long plain strings skip the JSON reader: whatever the split into pieces and
// wherever the threshold lies, the message reads as a plain reading gives it.
TEST(BridgeMessage, LongStringsReadAsThePlainReadingDoes) {
  const std::string texts[] = {
      envelope(R"({"id":1,"cmd":"save","args":{"filename":"a.bin","dataBase64":"QUJD+/9=","n":[1,"",2.5,null,true]}})"),
      // Escapes, a quote and a backslash in the middle, non-ASCII and a long key.
      envelope(R"({"cmd":"c","args":{"m":"abcdefgh\"ij\\kl\u00e9mn","é long enough":"x\n","":""}})"),
      envelope(R"({"cmd":"c","args":["abcdefghij", "abcdefghij\t", "abc\\", "\\abcdefghij"]})"),
      envelope(R"({"cmd":"c","raw":"AQIDBAUGBwgJCgsM"})"),
  };
  BridgeLimits plain;
  plain.long_string_bytes = static_cast<std::size_t>(-1);
  for (const auto& text : texts) {
    auto expected = parse_exact(text, plain);
    ASSERT_TRUE(expected) << expected.error();
    for (std::size_t threshold : {1u, 3u, 8u, 64u}) {
      for (std::size_t size : {1u, 2u, 5u, 4096u}) {
        BridgeLimits limits;
        limits.long_string_bytes = threshold;
        auto message = parse_in_pieces(text, size, limits, size == 5 ? text.size() : 0);
        ASSERT_TRUE(message) << text << " / " << threshold << " / " << size << ": " << message.error();
        EXPECT_EQ(message->args, expected->args) << text << " / " << threshold << " / " << size;
        EXPECT_EQ(message->raw_body, expected->raw_body);
        EXPECT_EQ(message->command, expected->command);
        EXPECT_EQ(message->href, expected->href);
      }
    }
  }

  // The real threshold, with a payload of plain Base64 text.
  const std::string payload(200'000, 'Q');
  auto message = parse_exact(envelope(R"({"cmd":"c","args":{"dataBase64":")" + payload + R"(","filename":"a"}})"));
  ASSERT_TRUE(message) << message.error();
  EXPECT_EQ(message->args["dataBase64"], payload);
  EXPECT_EQ(message->args["filename"], "a");
}

// A string of the page may hold half of a surrogate pair (a cut emoji);
// JSON text gives it as an escape that the JSON reader alone refuses.
TEST(BridgeMessage, LoneSurrogatesAreReadAsReplacementCharacters) {
  const std::string fffd = "\xEF\xBF\xBD";
  const std::string grin = "\xF0\x9F\x98\x80";  // U+1F600, \ud83d\ude00
  struct Case {
    std::string escaped;  // the JSON string's content
    std::string value;
  };
  const Case cases[] = {
      {R"(\ud83d)", fffd},
      {R"(\uDE00)", fffd},
      {R"(a\ud83db)", "a" + fffd + "b"},
      {R"(\ud83d\ude00)", grin},
      {R"(\uD83D\uDE00)", grin},
      {R"(\ude00\ud83d)", fffd + fffd},
      {R"(\ud83d\ud83d\ude00)", fffd + grin},
      {R"(\ud83d\u0041)", fffd + "A"},
      {R"(\ud83d\n)", fffd + "\n"},
      {R"(\ud83d\")", fffd + "\""},
      {R"(\ud83d\\)", fffd + "\\"},
      {R"(x\ud83d)", "x" + fffd},
      {R"(\u00e9\u20ac)", "\xC3\xA9\xE2\x82\xAC"},
  };
  for (const auto& c : cases) {
    // In a value, in a key, and before a long plain string.
    const std::string text = envelope(R"({"cmd":"c","args":{"m":")" + c.escaped + R"(",")" + c.escaped +
                                      R"(":1,"long":"abcdefghijklmnop"}})");
    for (std::size_t size : {1u, 2u, 7u, 4096u}) {
      BridgeLimits limits;
      limits.long_string_bytes = 8;
      auto message = parse_in_pieces(text, size, limits);
      ASSERT_TRUE(message) << c.escaped << " / " << size << ": " << message.error();
      EXPECT_EQ(message->args["m"], c.value) << c.escaped << " / " << size;
      EXPECT_EQ(message->args[c.value], 1) << c.escaped << " / " << size;
      EXPECT_EQ(message->args["long"], "abcdefghijklmnop") << c.escaped << " / " << size;
    }
  }
  // A Base64 payload beside such a name is read byte for byte.
  auto raw = parse_exact(envelope(R"({"cmd":"c","args":{"filename":"a\ud83d.csv"},"raw":"AQID"})"));
  ASSERT_TRUE(raw) << raw.error();
  EXPECT_EQ(raw->raw_body, (std::vector<std::uint8_t>{1, 2, 3}));

  // What is not an escape of four hex digits stays refused.
  const char* const broken[] = {R"(\ud83d\u12)", R"(\ud83)", R"(\ud83d\uZZZZ)", R"(\uXYZW)"};
  for (const char* escaped : broken) {
    for (std::size_t size : {1u, 4096u}) {
      auto message = parse_in_pieces(envelope(R"({"cmd":"c","args":{"m":")" + std::string(escaped) + R"("}})"), size,
                                     BridgeLimits{});
      ASSERT_FALSE(message) << escaped;
      EXPECT_TRUE(message.error().starts_with("invalid bridge message: not JSON text")) << message.error();
    }
  }
}

// Each long string reserves room for the rest of the text at once; many of
// them together must not reserve the rest over and over.
TEST(BridgeMessage, ManyLongStringsReserveNoMoreThanTheText) {
  std::string args = "[";
  for (int i = 0; i < 40; ++i) args += (i ? ",\"" : "\"") + std::string(100'000, 'a' + i % 26) + "\"";
  args += "]";
  const std::string text = envelope(R"({"cmd":"c","args":)" + args + "}");
  for (std::size_t piece : {4096u, 1u << 20}) {
    auto message = parse_in_pieces(text, piece, BridgeLimits{}, text.size());
    ASSERT_TRUE(message) << message.error();
    ASSERT_EQ(message->args.size(), 40u);
    std::size_t reserved = 0;
    for (auto& value : message->args) reserved += value.get_ref<std::string&>().capacity();
    // The text once, and what growing by doubling leaves over.
    EXPECT_LE(reserved, 3 * text.size()) << piece;
    EXPECT_EQ(message->args[39], std::string(100'000, 'a' + 39 % 26));
  }
}

TEST(BridgeMessage, RefusalsNameTheTextsOwnBytePast) {
  BridgeLimits limits;
  limits.long_string_bytes = 4;
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      // Errors after long strings name the byte of the text, not of what the reader saw.
      {R"({"abcdefgh":"ijklmnop",})", "invalid bridge message: not JSON text (byte 24)"},
      {R"(["abcdefgh" "ijklmnop"])", "invalid bridge message: not JSON text (byte 22)"},
      {R"(["abcdefgh)", "invalid bridge message: not JSON text (byte 11)"},
      {"[\"abcdefgh\x01\"]", "invalid bridge message: not JSON text (byte 11)"},
      // Found while the text streams in: a zero byte, and the size limit.
      {std::string(R"(["abcdefgh)") + '\0' + R"("])", "invalid bridge message: not JSON text (byte 11)"},
      {R"(["abcdefgh"])" + std::string(200, ' '), "bridge message refused: larger than 100 bytes"},
      {R"([")" + std::string(200, 'x') + R"("])", "bridge message refused: larger than 100 bytes"},
  };
  limits.max_bytes = 100;
  for (const auto& c : cases) {
    for (std::size_t size : {1u, 3u, 1000u}) {
      auto message = parse_in_pieces(c.text, size, limits);
      ASSERT_FALSE(message) << c.text;
      EXPECT_EQ(message.error(), c.error) << c.text << " / " << size;
    }
  }
}

}  // namespace
}  // namespace bv::shell
