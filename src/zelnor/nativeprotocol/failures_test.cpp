/*
 * Pins how the failure text of an observed execute call is read from its metadata, judged and
 * split. Metadata() wraps a text as the JSON string "result"; observedExecuteDispatchFailure gives
 * that text back with a flag, and only flagged texts go on to classifyObservedExecuteFailure. The
 * other tests cover the "HTTP nnn:" prefix parser and the metadata that yields no text.
 */
#include <gtest/gtest.h>

#include <string>

#include "tests/support/status_matchers.h"
#include "zelnor/nativeprotocol/store_internal.h"

namespace zelnor::nativeprotocol {
namespace {

// Quote escapes the text, so a JSON body such as kMismatch arrives as a string value and not as a
// nested object.
std::string Metadata(std::string_view text) {
  return R"({"args":{"request_id":"r"},"result":)" + json::Quote(text) + "}";
}

const char* kMismatch =
    R"({"code":"upstream_error","error":"invocation does not match the active Task","message":"","upstream_status":409})";

TEST(ObservedExecuteTest, ClassifiesFailureTexts) {
  // kind is compared only when failure is true; in the other rows kUnavailable is just a filler.
  struct Case {
    const char* name;
    std::string text;
    bool failure;
    ExecuteFailure kind;
  };
  const std::string mismatchMessage =
      R"({"code":"upstream_error","error":"invocation does not match the active Task","message":"invocation does not match the active Task","upstream_status":409})";
  // A prefix outranks the body: the mismatch body behind "HTTP 502: " is kUnavailable although it
  // holds upstream_status 409. The body alone is a rejection when its message is empty or repeats
  // the error; "other" as message makes it kUnavailable.
  const Case cases[] = {
      {"503 plain body", "HTTP 503: Service Unavailable", true, ExecuteFailure::kUnavailable},
      {"409 mismatch", std::string("HTTP 409: ") + kMismatch, true, ExecuteFailure::kRejection},
      {"mismatch, no prefix", kMismatch, true, ExecuteFailure::kRejection},
      {"mismatch, message equals error", mismatchMessage, true, ExecuteFailure::kRejection},
      {"mismatch behind 502", std::string("HTTP 502: ") + kMismatch, true,
       ExecuteFailure::kUnavailable},
      {"message differs",
       R"({"code":"upstream_error","error":"invocation does not match the active Task","message":"other","upstream_status":409})",
       true, ExecuteFailure::kUnavailable},
      {"other code", R"({"code":"bad","error":"x","message":"","upstream_status":409})", false,
       ExecuteFailure::kUnavailable},
      {"status as text",
       R"({"code":"upstream_error","error":"x","message":"","upstream_status":"409"})", false,
       ExecuteFailure::kUnavailable},
      {"duplicate key", R"({"code":"upstream_error","code":"upstream_error","upstream_status":1})",
       false, ExecuteFailure::kUnavailable},
      {"timeout 12.5", "Request timed out after 12.5s", true, ExecuteFailure::kUnavailable},
      {"timeout 0", "Request timed out after 0s", false, ExecuteFailure::kUnavailable},
      {"timeout 0.0", "Request timed out after 0.00s", false, ExecuteFailure::kUnavailable},
      {"timeout then text", "Request timed out after 3sx", false, ExecuteFailure::kUnavailable},
      {"timeout then newline", "Request timed out after 3s\n", false, ExecuteFailure::kUnavailable},
      {"200", "HTTP 200: ok", false, ExecuteFailure::kUnavailable},
      {"two-digit status", "HTTP 50: x", false, ExecuteFailure::kUnavailable},
      {"four-character status", "HTTP 5030: x", false, ExecuteFailure::kUnavailable},
      {"empty", "", false, ExecuteFailure::kUnavailable},
  };
  for (const Case& c : cases) {
    auto [text, failure] = observedExecuteDispatchFailure(Metadata(c.text));
    // Must stop the test on failure, since the next line dereferences text.
    ASSERT_TRUE(text.has_value()) << c.name;
    EXPECT_EQ(*text, c.text) << c.name;
    EXPECT_EQ(failure, c.failure) << c.name;
    if (failure) {
      EXPECT_EQ(classifyObservedExecuteFailure(*text), c.kind) << c.name;
    }
  }
}

TEST(ObservedExecuteTest, SplitsTheHTTPStatus) {
  // Status 0 means no prefix was recognised, and body is then the whole input. At most one space
  // after the colon is dropped, so "HTTP 503:  two" leaves " two"; "099" is refused for its
  // leading zero.
  struct Case {
    const char* text;
    int status;
    const char* body;
  };
  const Case cases[] = {
      {"HTTP 503: down", 503, "down"},     {"HTTP 503:down", 503, "down"},
      {"HTTP 503:  two", 503, " two"},     {"HTTP 50: x", 0, "HTTP 50: x"},
      {"HTTP 5030: x", 0, "HTTP 5030: x"}, {"HTTP 099: x", 0, "HTTP 099: x"},
      {"HTTP 5a3: x", 0, "HTTP 5a3: x"},   {"http 503: x", 0, "http 503: x"},
      {"HTTP 503", 0, "HTTP 503"},
  };
  for (const Case& c : cases) {
    auto [status, body] = splitAPHTTPStatus(c.text);
    EXPECT_EQ(status, c.status) << c.text;
    EXPECT_EQ(body, c.body) << c.text;
  }
}

TEST(ObservedExecuteTest, MetadataWithoutAFailureTextIsNone) {
  // Covers absent metadata, other JSON shapes, a result that is not a string, a second value after
  // the object, broken bytes, and a text one byte over the limit.
  for (std::string metadata :
       {std::string(""), std::string("null"), std::string("[]"), std::string(R"({"result":1})"),
        std::string(R"({"args":{}})"), std::string(R"({"result":"x"} {})"),
        std::string("{\"result\":\"\xff\""), Metadata(std::string(16385, 'x'))}) {
    EXPECT_FALSE(observedExecuteResult(metadata).has_value()) << metadata.substr(0, 40);
    EXPECT_FALSE(observedExecuteDispatchFailure(metadata).second);
  }
  // 16384 is the longest text accepted, and it comes back uncut.
  EXPECT_EQ(observedExecuteResult(Metadata(std::string(16384, 'x')))->size(), 16384u);
}

}  // namespace
}  // namespace zelnor::nativeprotocol
