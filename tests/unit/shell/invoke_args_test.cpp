// Argument reading with the shell's error texts, and the one-shot responder.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "shell/invoke.hpp"

namespace bv::shell {
namespace {

// Every Invoke built here names the command "spike_log", which is why each expected error text
// below names that command.
Invoke invoke_with(nlohmann::json args) {
  Invoke invoke;
  invoke.command = "spike_log";
  invoke.args = std::move(args);
  return invoke;
}

// One case drives both readers with the same args; each expectation is a single string, so one
// comparison covers a value and an error alike.
struct ArgCase {
  const char* name;
  nlohmann::json args;
  std::string required;  // "ok:<value>" or the error text
  std::string optional;  // "ok:<value>", "ok:null" or the error text
};

TEST(ReadStringArg, AnswersValuesAndErrorTexts) {
  // Both readers put this prefix, naming the key and the command, before the inner reason.
  const std::string prefix = "invalid args `message` for command `spike_log`: ";
  // Only a missing key, args that are not an object, and an explicit null separate the two
  // readers: the optional one answers "ok:null" where the required one fails. A present value that
  // is not a string fails both. The whole float 2.0 shows as "2.0", not "2".
  const std::vector<ArgCase> cases = {
      {"string", {{"message", "hello"}}, "ok:hello", "ok:hello"},
      {"empty string", {{"message", ""}}, "ok:", "ok:"},
      {"extra keys ignored", {{"message", "m"}, {"other", 1}}, "ok:m", "ok:m"},
      {"missing", nlohmann::json::object(), prefix + "command spike_log missing required key message", "ok:null"},
      {"args not an object", nlohmann::json::array(), prefix + "command spike_log missing required key message",
       "ok:null"},
      {"null", {{"message", nullptr}}, prefix + "invalid type: null, expected a string", "ok:null"},
      {"integer", {{"message", 5}}, prefix + "invalid type: integer `5`, expected a string",
       prefix + "invalid type: integer `5`, expected a string"},
      {"negative integer", {{"message", -7}}, prefix + "invalid type: integer `-7`, expected a string",
       prefix + "invalid type: integer `-7`, expected a string"},
      {"float", {{"message", 1.5}}, prefix + "invalid type: floating point `1.5`, expected a string",
       prefix + "invalid type: floating point `1.5`, expected a string"},
      {"whole float", {{"message", 2.0}}, prefix + "invalid type: floating point `2.0`, expected a string",
       prefix + "invalid type: floating point `2.0`, expected a string"},
      {"boolean", {{"message", true}}, prefix + "invalid type: boolean `true`, expected a string",
       prefix + "invalid type: boolean `true`, expected a string"},
      {"map", {{"message", {{"a", 1}}}}, prefix + "invalid type: map, expected a string",
       prefix + "invalid type: map, expected a string"},
      {"sequence", {{"message", {1, 2}}}, prefix + "invalid type: sequence, expected a string",
       prefix + "invalid type: sequence, expected a string"},
  };
  // Each case's name is streamed into its failures, so a broken row is identified without stopping
  // the loop.
  for (const auto& c : cases) {
    const Invoke invoke = invoke_with(c.args);
    const auto required = read_string_arg(invoke, "message");
    // Flattens the result the way ArgCase encodes it: a value becomes "ok:" plus the text, and a
    // failure becomes its error text.
    EXPECT_EQ(required ? "ok:" + *required : required.error(), c.required) << c.name;
    const auto optional = read_optional_string_arg(invoke, "message");
    // The optional reader has two layers: the outer one fails with an error, and the inner one is
    // empty when the value is absent, written "ok:null".
    const std::string got = optional ? (*optional ? "ok:" + **optional : "ok:null") : optional.error();
    EXPECT_EQ(got, c.optional) << c.name;
  }
}

// Floats appear in the error with the shortest digits that read back to the same double, in plain
// notation without an exponent. Whole values end in ".0", so 1e21 shows as a 1 with 21 zeros and
// ".0", and -0.0 keeps its sign.
TEST(ReadStringArg, FloatsShowTheirShortestDigitsInPlainNotation) {
  // 1e308 written out is a 1, then 308 zeros, then ".0".
  const std::string one_e308 = "1" + std::string(308, '0') + ".0";
  const std::vector<std::pair<double, std::string>> cases = {
      {1e308, one_e308},
      {1e21, "1000000000000000000000.0"},
      {123456789012345680000.0, "123456789012345680000.0"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {123.456, "123.456"},
      {1e-7, "0.0000001"},
      {-1.25e-5, "-0.0000125"},
      {5e-324, "0." + std::string(323, '0') + "5"},
      {1.7976931348623157e308, "17976931348623157" + std::string(292, '0') + ".0"},
      {-0.0, "-0.0"},
  };
  // Each double is placed under "message" as a JSON number and read back as a string, which must
  // fail.
  for (const auto& [value, text] : cases) {
    const auto read = read_string_arg(invoke_with({{"message", value}}), "message");
    // ASSERT rather than EXPECT, because calling error() on a successful read would be invalid.
    ASSERT_FALSE(read) << text;
    EXPECT_EQ(read.error(), "invalid args `message` for command `spike_log`: invalid type: floating point `" + text +
                                "`, expected a string");
  }
}

// A bytes payload makes every key read fail, even though args here does hold a string under "url".
TEST(ReadStringArg, BytesPayloadIsRefusedForEveryKey) {
  Invoke invoke = invoke_with({{"url", "x"}});
  invoke.command = "download_api_pdf";
  // A non-empty raw_body marks the call as one that carried a bytes payload instead of JSON args.
  invoke.raw_body = std::vector<std::uint8_t>{1, 2, 3};
  const std::string expected =
      "invalid args `url` for command `download_api_pdf`: command download_api_pdf expected a value for key url "
      "but the IPC call used a bytes payload";
  // The error prefix uses the command set on the line above, not the "spike_log" from invoke_with.
  EXPECT_EQ(read_string_arg(invoke, "url").error(), expected);
  EXPECT_EQ(read_optional_string_arg(invoke, "url").error(), expected);
}

// A Responder settles once: the first resolve or reject reaches the callback, and every later call
// is ignored. Copies share that one settled state.
TEST(Responder, SettlesOnceWithJsonOrText) {
  std::vector<std::pair<bool, std::string>> answers;
  {
    Responder responder([&](bool ok, std::string text) { answers.emplace_back(ok, std::move(text)); });
    // The copy is const, yet it can resolve, and its answer counts for the original too.
    const Responder copy = responder;
    EXPECT_FALSE(responder.answered());
    copy.resolve({{"saved", true}});
    // Comes after the copy's resolve, so it is ignored and adds no second answer.
    responder.reject("late");
    EXPECT_TRUE(responder.answered());
  }
  // Both handles have been destroyed here, and the answered state keeps that from adding a
  // rejection.
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_TRUE(answers[0].first);
  // resolve serialises the JSON compactly, without spaces, and reports ok as true.
  EXPECT_EQ(answers[0].second, R"({"saved":true})");
}

// A byte that is not valid UTF-8 in a resolved string must not make serialisation throw.
TEST(Responder, InvalidUtf8IsReplacedNotThrown) {
  std::string answer;
  Responder responder([&](bool, std::string text) { answer = std::move(text); });
  responder.resolve(std::string("a\xff"));
  // The invalid 0xFF byte becomes U+FFFD (EF BF BD in UTF-8), and the text is quoted because it is
  // sent as a JSON string.
  EXPECT_EQ(answer, "\"a\xEF\xBF\xBD\"");
}

// Eight threads race, four resolving and four rejecting through their own copies; whichever comes
// first, the callback runs exactly once.
TEST(Responder, OneAnswerWhenThreadsRace) {
  std::atomic<int> answers{0};
  Responder responder([&](bool, std::string) { ++answers; });
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // Captured by value, so each thread holds its own copy that shares the one settled state.
    threads.emplace_back([responder, i] {
      if (i % 2 == 0) {
        responder.resolve(nullptr);
      } else {
        responder.reject("no");
      }
    });
  }
  for (auto& t : threads) t.join();
  // The threads are joined before the count is read, so every attempt has finished by then.
  EXPECT_EQ(answers.load(), 1);
}

// Destroying every handle of an unanswered responder rejects it with a fixed text.
TEST(Responder, DroppedUnansweredRejects) {
  std::vector<std::pair<bool, std::string>> answers;
  {
    Responder responder([&](bool ok, std::string text) { answers.emplace_back(ok, std::move(text)); });
    // Two handles share one state and both are destroyed at the brace, yet only one rejection
    // arrives.
    Responder copy = responder;
  }
  // One answer rather than two: the rejection is given once for the shared state, not once for
  // each copy.
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_FALSE(answers[0].first);
  EXPECT_EQ(answers[0].second, "command was dropped without an answer");
}

}  // namespace
}  // namespace bv::shell
