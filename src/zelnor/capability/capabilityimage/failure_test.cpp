/*
 * Checks the failure envelope in both directions, its life as an error value, the image sentinels
 * and the two identifier patterns. The encoding tests compare full JSON strings and decode them
 * again under different strictness modes. The ReadFailure table then feeds whole tool results
 * through the reader, using Text for ordinary items and ParseValue for shapes that Text cannot
 * build. Most checks are tables whose rows carry a name or the input itself into the failure
 * message.
 */
#include "zelnor/capability/capabilityimage/failure.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/support/status_matchers.h"
#include "zelnor/base/json/reader.h"
#include "zelnor/base/regex.h"

namespace zelnor::capabilityimage {
namespace {

// Builds the one item shape ReadFailure accepts, so rows that use it vary only the inner string,
// the flag or the number of items.
json::Value Text(std::string text) {
  json::Value item = json::Value::Object();
  item.Append("type", json::Value::String("text"));
  item.Append("text", json::Value::String(std::move(text)));
  return item;
}

// A parse error is recorded as a test failure, and a default value is returned so that the table
// can still be built.
json::Value ParseValue(std::string_view text) {
  auto v = json::Parse(text);
  ZELNOR_EXPECT_OK(v) << text;
  return v ? *v : json::Value();
}

// Covers the three states of an optional member: absent, present, and present but empty. The last
// matters for active_task_id, whose key is left out only when the optional is absent: an empty
// string in it is still written.
TEST(FailureTest, Encoding) {
  struct Case {
    std::string name;
    Failure failure;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"absent optionals are null, no active task key",
       {"NOT_FOUND", "Check the project id.", "none", std::nullopt, std::nullopt, std::nullopt},
       R"({"code":"NOT_FOUND","message":"Check the project id.","retry_action":"none",)"
       R"("invocation_id":null,"retry_after_ms":null})"},
      {"every field present",
       {"TARGET_BUSY", "Wait for the task.", "retry_same_request", "inv-1", 2000, "task-9"},
       R"({"code":"TARGET_BUSY","message":"Wait for the task.",)"
       R"("retry_action":"retry_same_request",)"
       R"("invocation_id":"inv-1","retry_after_ms":2000,"active_task_id":"task-9"})"},
      {"present but empty values are written",
       {"RATE_LIMITED", "", "", "", 0, ""},
       R"({"code":"RATE_LIMITED","message":"","retry_action":"","invocation_id":"",)"
       R"("retry_after_ms":0,"active_task_id":""})"},
      {"HTML-sensitive characters are escaped",
       {"INVALID_ARGUMENT", "Use <a> & <b>\u2028.", "none", std::nullopt, std::nullopt,
        std::nullopt},
       R"({"code":"INVALID_ARGUMENT","message":"Use \u003ca\u003e \u0026 \u003cb\u003e\u2028.",)"
       R"("retry_action":"none","invocation_id":null,"retry_after_ms":null})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json::Marshal(c.failure).value(), c.want) << c.name;
    Failure back;
    // Decoding starts from the expected text, not from the encoder's output, so it tests the
    // reader on its own. For the equality below to hold, null must come back as an absent
    // optional, while "" and 0 must come back as present values.
    ZELNOR_ASSERT_OK(json::Unmarshal(c.want, &back, json::kStrictExact)) << c.name;
    EXPECT_EQ(back, c.failure) << c.name;
  }
}

TEST(FailureTest, ExtendedFormAddsThreeKeysThatPlainReadersIgnore) {
  ExtendedFailure extended{
      {"INVALID_ARGUMENT", "Fix the title.", "none", std::nullopt, std::nullopt, std::nullopt},
      "title",
      "invalid_format",
      "Use at most 200 characters."};
  const std::string want =
      R"({"code":"INVALID_ARGUMENT","message":"Fix the title.","retry_action":"none",)"
      R"("invocation_id":null,"retry_after_ms":null,"field":"title","reason":"invalid_format",)"
      R"("detail":"Use at most 200 characters."})";
  EXPECT_EQ(json::Marshal(extended).value(), want);

  // With all three extras empty, the result has the same keys as a plain Failure. The active task
  // id is set to show that the embedded part keeps its own omission rule.
  ExtendedFailure bare{{"NOT_FOUND", "m", "none", std::nullopt, std::nullopt, "t"}, "", "", ""};
  EXPECT_EQ(json::Marshal(bare).value(),
            R"({"code":"NOT_FOUND","message":"m","retry_action":"none","invocation_id":null,)"
            R"("retry_after_ms":null,"active_task_id":"t"})");

  Failure plain;
  // Lenient decoding skips field, reason and detail, so the plain record must equal the embedded
  // Base exactly.
  ZELNOR_ASSERT_OK(json::Unmarshal(want, &plain, json::kLenient));
  EXPECT_EQ(plain, extended.Base);
  // A strict reader of the six keys refuses the extension.
  Failure strict;
  EXPECT_FALSE(json::Unmarshal(want, &strict, json::kStrict).ok());
}

TEST(FailureTest, IsAnErrorWhoseTextIsTheCode) {
  Failure f{"TARGET_BUSY", "Wait.", "retry_same_request", "inv", 1500, "task"};
  Error err = f.AsError();
  EXPECT_EQ(err.Text(), "TARGET_BUSY");
  Error wrapped = Errorf("project create: %w", err);
  const Failure* found = wrapped.As<Failure>();
  // Fatal on purpose: the next line dereferences the pointer.
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(*found, f);
  // The wrapped error still matches the very value it was built from, so adding context does not
  // break identity checks.
  EXPECT_TRUE(wrapped.Is(err));
}

// Rejected rows aim at different steps of the reader. "two items" repeats a valid envelope, so
// only the count can refuse it, and "not a text item" carries a valid envelope in its text, so
// only the type can.
TEST(ReadFailureTest, OnlyAWellFormedSingleTextEnvelopeIsTyped) {
  const std::string well_formed =
      R"({"code":"NOT_FOUND","message":"No such project.","retry_action":"none",)"
      R"("invocation_id":null,"retry_after_ms":null})";
  struct Case {
    std::string name;
    bool is_error;
    std::vector<json::Value> content;
    // An absent value means that ReadFailure must answer nullopt, which is not the same as a
    // failure with an empty code.
    std::optional<std::string> want_code;
  };
  const std::vector<Case> cases = {
      {"well formed", true, {Text(well_formed)}, "NOT_FOUND"},
      {"extended keys ignored",
       true,
       {Text(R"({"code":"INVALID_ARGUMENT","message":"m","retry_action":"none",)"
             R"("invocation_id":null,"retry_after_ms":null,"field":"title",)"
             R"("reason":"invalid_format","detail":"d"})")},
       "INVALID_ARGUMENT"},
      {"unknown keys ignored", true, {Text(R"({"code":"X","extra":{"a":[1,2]}})")}, "X"},
      {"keys matched case-insensitively", true, {Text(R"({"CODE":"X"})")}, "X"},
      {"only the code is needed", true, {Text(R"({"code":"RATE_LIMITED"})")}, "RATE_LIMITED"},
      {"not flagged as an error", false, {Text(well_formed)}, std::nullopt},
      {"missing code", true, {Text(R"({"message":"m","retry_action":"none"})")}, std::nullopt},
      {"empty code", true, {Text(R"({"code":"","message":"m"})")}, std::nullopt},
      {"not JSON", true, {Text("project not found")}, std::nullopt},
      {"JSON null", true, {Text("null")}, std::nullopt},
      {"JSON array", true, {Text(R"([{"code":"X"}])")}, std::nullopt},
      {"trailing data", true, {Text(R"({"code":"X"} {})")}, std::nullopt},
      {"code of the wrong type", true, {Text(R"({"code":5})")}, std::nullopt},
      {"retry delay of the wrong type",
       true,
       {Text(R"({"code":"X","retry_after_ms":"2s"})")},
       std::nullopt},
      {"two items", true, {Text(well_formed), Text(well_formed)}, std::nullopt},
      {"no items", true, {}, std::nullopt},
      {"not a text item",
       true,
       {ParseValue(
           R"({"type":"image","data":"","mimeType":"image/png","text":"{\"code\":\"X\"}"})")},
       std::nullopt},
      {"text of the wrong type",
       true,
       {ParseValue(R"({"type":"text","text":{"code":"X"}})")},
       std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<Failure> got = ReadFailure(c.is_error, c.content);
    if (!c.want_code) {
      EXPECT_FALSE(got.has_value()) << c.name;
      // There is no record to look at in a rejected row, so the checks below are skipped.
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(got->Code, *c.want_code) << c.name;
  }

  // The table compares only the code; this case shows that the other five members arrive as well.
  std::optional<Failure> full = ReadFailure(
      true, std::vector<json::Value>{Text(
                R"({"code":"TARGET_BUSY","message":"Busy.","retry_action":"retry_same_request",)"
                R"("invocation_id":"inv","retry_after_ms":2000,"active_task_id":"t1"})")});
  ASSERT_TRUE(full.has_value());
  // The outer parentheses keep the preprocessor from splitting the braced list at its commas into
  // extra macro arguments.
  EXPECT_EQ(*full, (Failure{"TARGET_BUSY", "Busy.", "retry_same_request", "inv", 2000, "t1"}));
}

TEST(ImageSentinelTest, TextsAndIdentity) {
  EXPECT_EQ(ErrInvalidArgument.Text(), "INVALID_ARGUMENT");
  EXPECT_EQ(ErrNotFound.Text(), "NOT_FOUND");
  EXPECT_EQ(ErrConflict.Text(), "IDEMPOTENCY_CONFLICT");
  EXPECT_EQ(ErrIntegrity.Text(), "RESULT_INTEGRITY_ERROR");
  // A new error with the same text is still a different error: matching goes by identity, so
  // callers need the declared sentinel itself.
  EXPECT_FALSE(Error::New("NOT_FOUND").Is(ErrNotFound));
  EXPECT_TRUE(Errorf("read: %w", ErrNotFound).Is(ErrNotFound));
}

TEST(ImagePatternTest, RequestIDs) {
  struct Case {
    std::string input;
    bool want;
  };
  // Lengths 16 and 128 are the accepted ends of the range, 15 and 129 the first ones outside it.
  // "abcdefghijklmno." has 16 characters, so it fails for its dot and not its length. The newline
  // row has 16 good characters before the line break, so it fails only if $ does not match ahead
  // of a final newline.
  const std::vector<Case> cases = {
      {std::string(16, 'a'), true},  {std::string(128, 'Z'), true},  {"abc_DEF-0123456789", true},
      {std::string(15, 'a'), false}, {std::string(129, 'a'), false}, {"abcdefghijklmno.", false},
      {"abcdefghijklmnop\n", false}, {"abcdefghijklmnop ", false},   {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RequestIDPattern().FullMatch(c.input), c.want) << c.input;
    // A partial match exposes a lost anchor: without $, the row ending in a space would pass on
    // its first 16 characters.
    EXPECT_EQ(RequestIDPattern().PartialMatch(c.input), c.want) << c.input;
  }
}

TEST(ImagePatternTest, CreditAmounts) {
  struct Case {
    std::string input;
    bool want;
  };
  // Zeros are refused only at the front of a longer whole part: "00" and "01" fail, while "0",
  // "0.5" and "10.05" pass. "1.2.3" fails because the fraction may occur once.
  const std::vector<Case> cases = {
      {"0", true},   {"12", true},  {"0.5", true},    {"10.05", true}, {"00", false},
      {"01", false}, {"-1", false}, {"+1", false},    {"1e3", false},  {"1.", false},
      {".5", false}, {"", false},   {"1.2.3", false}, {" 1", false},
  };
  for (const Case& c : cases) {
    // Partial matching is the harder test here: without ^, " 1" would pass on its digit.
    EXPECT_EQ(CreditAmountPattern().PartialMatch(c.input), c.want) << c.input;
  }
}

}  // namespace
}  // namespace zelnor::capabilityimage
