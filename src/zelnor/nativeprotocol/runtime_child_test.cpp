/*
 * Exercises the acceptance reader, the two child verifiers and the JSON bounds check with literal
 * JSON texts. The builders produce one matching family, parent sess-1 and child sess-2 in conv-1,
 * and the tables vary one aspect at a time against it. ExpectOutcome maps each result to success,
 * ErrInvalid or ErrConflict, so the cases pin which error class a defect falls into as well as the
 * refusal. The bounds tests call the scanner directly, since it accepts text that the parser would
 * refuse.
 */
#include "zelnor/nativeprotocol/runtime_child.h"

#include <gtest/gtest.h>

#include "tests/support/status_matchers.h"
#include "zelnor/nativeprotocol/errors.h"
#include "zelnor/nativeprotocol/runtime_json.h"
#include "zelnor/nativeprotocol/runtime_json_internal.h"

namespace zelnor::nativeprotocol {
namespace {

// The ids here must agree with the literals in ChildSnapshot and Acceptance; changing one side
// alone turns the success cases into conflicts.
APIdentity ChildParent() {
  APIdentity id;
  id.Session.ConversationID = "conv-1";
  id.Session.ParentSessionID = "sess-1";
  id.TenantID = "tenant-1";
  id.UserID = "42";
  id.PresetID = "preset-1";
  return id;
}

// A child snapshot of sess-2 under sess-1, with `extra` spliced in before the closing brace.
std::string ChildSnapshot(std::string_view status = "running", std::string_view extra = "") {
  return std::string(
             R"({"session_id":"sess-2","parent_session_id":"sess-1","conversation_id":"conv-1",)") +
         R"("tenant_id":"tenant-1","user_id":"42","preset_id":"preset-1","status":")" +
         std::string(status) + "\"" + std::string(extra) + "}";
}

// As in ChildSnapshot, extra has to begin with a comma, because it follows the last member
// directly.
std::string Acceptance(std::string_view extra = "") {
  return std::string(R"({"outcome":"started","queue_item_id":"","conversation_id":"conv-1",)") +
         R"("session_id":"sess-2","stream_key":"stream-2")" + std::string(extra) + "}";
}

// The expected class of a result: success, or which of the two sentinel errors it must match.
enum class Want { kOK, kInvalid, kConflict };

// Callers pass a default Error for success, which is the nil that kOK expects. The kInvalid branch
// also rules out ErrConflict, so an error matching both would fail there.
void ExpectOutcome(const Error& err, Want want) {
  switch (want) {
    case Want::kOK:
      EXPECT_TRUE(err.IsNil()) << err.Text();
      break;
    case Want::kInvalid:
      EXPECT_TRUE(err.Is(ErrInvalid)) << err.Text();
      EXPECT_FALSE(err.Is(ErrConflict)) << err.Text();
      break;
    case Want::kConflict:
      EXPECT_TRUE(err.Is(ErrConflict)) << err.Text();
      break;
  }
}

// A string member that brings the whole text to exactly `size` bytes.
std::string PaddedTo(const std::string& object, size_t size) {
  const std::string open = R"(,"pad":")";
  // Drops the object's closing brace, so the pad member can be added before it is closed again.
  std::string padded = object.substr(0, object.size() - 1) + open;
  // The 2 leaves room for the closing quote and brace. A 100-byte object padded to 200 gives 99 +
  // 8 = 107 bytes so far, then 91 fillers and 2 closing bytes. The size must be at least 9 above
  // the object's own, or the unsigned subtraction wraps.
  padded.append(size - padded.size() - 2, 'p');
  return padded + "\"}";
}

std::string Nested(int depth) {
  // The enclosing object is itself one level, hence depth - 1 arrays: a depth of 64 gives 63
  // arrays inside the object. The depth must be at least 2, since 1 would leave the member without
  // a value.
  return R"(,"deep":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']');
}

// Covers the status, each compared field, the id rules and the JSON limits for a fixed parent.
TEST(ReadAPAcceptanceTest, Table) {
  const Session parent = ChildParent().Session;
  // One byte above kMaxWireIDBytes.
  const std::string id513(513, 'i');
  struct Case {
    std::string name;
    int status;
    std::string body;
    Want want;
  };
  // The queue item case cuts 19 bytes, the empty queue_item_id member and its comma, so that the
  // added q-1 member is not a duplicate key. Invalid UTF-8 and a lone surrogate in the
  // conversation are expected as ErrConflict, the result of an id mismatch, while duplicate keys
  // are ErrInvalid even when one is spelled with an escape.
  const std::vector<Case> cases = {
      {"started", 202, Acceptance(), Want::kOK},
      {"other keys ignored", 202, Acceptance(R"(,"extra":{"x":[1,2]})"), Want::kOK},
      {"status 200", 200, Acceptance(), Want::kInvalid},
      {"status 500", 500, Acceptance(), Want::kInvalid},
      {"queued outcome", 202,
       R"({"outcome":"queued","conversation_id":"conv-1","session_id":"sess-2","stream_key":"k"})",
       Want::kConflict},
      {"outcome case", 202,
       R"({"outcome":"Started","conversation_id":"conv-1","session_id":"sess-2","stream_key":"k"})",
       Want::kConflict},
      {"queue item", 202,
       Acceptance(R"(,"queue_item_id":"q-1")")
           .replace(Acceptance().find(R"("queue_item_id":"")"), 19, ""),
       Want::kConflict},
      {"the parent session again", 202,
       R"({"outcome":"started","conversation_id":"conv-1","session_id":"sess-1","stream_key":"k"})",
       Want::kConflict},
      {"another conversation", 202,
       R"({"outcome":"started","conversation_id":"conv-9","session_id":"sess-2","stream_key":"k"})",
       Want::kConflict},
      {"padded session id", 202,
       R"({"outcome":"started","conversation_id":"conv-1","session_id":"sess-2 ","stream_key":"k"})",
       Want::kConflict},
      {"513-byte session id", 202,
       R"({"outcome":"started","conversation_id":"conv-1","session_id":")" + id513 +
           R"(","stream_key":"k"})",
       Want::kConflict},
      {"no stream key", 202,
       R"({"outcome":"started","conversation_id":"conv-1","session_id":"sess-2"})",
       Want::kConflict},
      {"invalid UTF-8 in the conversation", 202,
       "{\"outcome\":\"started\",\"conversation_id\":\"conv-1\xff\",\"session_id\":\"s\",\"stream_"
       "key\":\"k\"}",
       Want::kConflict},
      {"lone surrogate in the conversation", 202,
       R"({"outcome":"started","conversation_id":"conv-1\ud800","session_id":"s","stream_key":"k"})",
       Want::kConflict},
      {"duplicate key", 202, Acceptance(R"(,"session_id":"sess-3")"), Want::kInvalid},
      {"duplicate escaped key", 202, Acceptance(R"(,"session\u005fid":"sess-3")"), Want::kInvalid},
      {"trailing data", 202, Acceptance() + " {}", Want::kInvalid},
      {"empty body", 202, "", Want::kInvalid},
      {"blank body", 202, " \n", Want::kInvalid},
      {"not an object", 202, "[1]", Want::kInvalid},
      {"session id a number", 202,
       R"({"outcome":"started","conversation_id":"conv-1","session_id":7,"stream_key":"k"})",
       Want::kInvalid},
      {"nested at the cap", 202, Acceptance(Nested(kMaxRuntimeJSONDepth)), Want::kOK},
      {"nested above the cap", 202, Acceptance(Nested(kMaxRuntimeJSONDepth + 1)), Want::kInvalid},
      {"huge string", 202, Acceptance(R"(,"note":")" + std::string(1 << 20, 'x') + "\""),
       Want::kOK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto accepted = ReadAPAcceptance(c.status, c.body, parent);
    ExpectOutcome(accepted ? Error() : accepted.error(), c.want);
    // Accepted cases are built on Acceptance(), so they must all yield the same three values;
    // extra members must not leak into them.
    if (accepted) {
      EXPECT_EQ(*accepted, (APAcceptance{"conv-1", "sess-2", "stream-2"}));
    }
  }
  // A parent with a blank id is refused even though the status and the body are good.
  EXPECT_FALSE(ReadAPAcceptance(202, Acceptance(), Session{"conv-1", ""}).has_value());
}

// The size limit is inclusive: 33,554,432 bytes are accepted and one more is refused. The filler
// is a plain string member, so neither nesting nor the compared fields change.
TEST(ReadAPAcceptanceTest, SizeCap) {
  const Session parent = ChildParent().Session;
  auto at = ReadAPAcceptance(202, PaddedTo(Acceptance(), kMaxRuntimeJSONBytes), parent);
  ZELNOR_EXPECT_OK(at);
  auto above = ReadAPAcceptance(202, PaddedTo(Acceptance(), kMaxRuntimeJSONBytes + 1), parent);
  ASSERT_FALSE(above.has_value());
  ExpectOutcome(above.error(), Want::kInvalid);
}

// Fixes the parent and varies the snapshot and the requested child id.
TEST(VerifyAPChildLineageTest, Table) {
  struct Case {
    std::string name;
    std::string snapshot;
    std::string child;
    Want want;
  };
  // A padded child id is ErrInvalid because it is the caller's argument, whereas a padded session
  // id inside an acceptance body is ErrConflict. The case with a million levels must be refused by
  // the depth scan, which stops at level 65 before any parsing. A numeric user id is a decoding
  // error, not a mismatch, even though its digits agree.
  const std::vector<Case> cases = {
      {"running", ChildSnapshot("running"), "sess-2", Want::kOK},
      {"awaiting tool results", ChildSnapshot("awaiting_tool_results"), "sess-2", Want::kOK},
      {"interrupted", ChildSnapshot("interrupted"), "sess-2", Want::kOK},
      {"succeeded is unknown", ChildSnapshot("succeeded"), "sess-2", Want::kInvalid},
      {"status case", ChildSnapshot("Running"), "sess-2", Want::kInvalid},
      {"empty status", ChildSnapshot(""), "sess-2", Want::kInvalid},
      {"another child", ChildSnapshot(), "sess-3", Want::kConflict},
      {"child id is the parent", ChildSnapshot(), "sess-1", Want::kConflict},
      {"padded child id", ChildSnapshot(), "sess-2 ", Want::kInvalid},
      {"513-byte child id", ChildSnapshot(), std::string(513, 'c'), Want::kInvalid},
      {"blank child id", ChildSnapshot(), "", Want::kInvalid},
      {"another parent",
       R"({"session_id":"sess-2","parent_session_id":"sess-0","conversation_id":"conv-1",)"
       R"("tenant_id":"tenant-1","user_id":"42","preset_id":"preset-1","status":"running"})",
       "sess-2", Want::kConflict},
      {"another preset",
       R"({"session_id":"sess-2","parent_session_id":"sess-1","conversation_id":"conv-1",)"
       R"("tenant_id":"tenant-1","user_id":"42","preset_id":"preset-2","status":"running"})",
       "sess-2", Want::kConflict},
      {"user id as a number",
       R"({"session_id":"sess-2","parent_session_id":"sess-1","conversation_id":"conv-1",)"
       R"("tenant_id":"tenant-1","user_id":42,"preset_id":"preset-1","status":"running"})",
       "sess-2", Want::kInvalid},
      {"duplicate key", ChildSnapshot("running", R"(,"status":"failed")"), "sess-2",
       Want::kInvalid},
      {"duplicate escaped key", ChildSnapshot("running", R"(,"st\u0061tus":"failed")"), "sess-2",
       Want::kInvalid},
      {"trailing data", ChildSnapshot() + "x", "sess-2", Want::kInvalid},
      {"empty snapshot", "", "sess-2", Want::kInvalid},
      {"invalid UTF-8 in the tenant",
       ChildSnapshot("running").replace(ChildSnapshot().find("tenant-1"), 8, "tenant-1\xc3"),
       "sess-2", Want::kConflict},
      {"lone surrogate in the status", ChildSnapshot("running\\udc00"), "sess-2", Want::kInvalid},
      {"nested at the cap", ChildSnapshot("running", Nested(kMaxRuntimeJSONDepth)), "sess-2",
       Want::kOK},
      {"nested above the cap", ChildSnapshot("running", Nested(kMaxRuntimeJSONDepth + 1)), "sess-2",
       Want::kInvalid},
      {"very deep", ChildSnapshot("running", Nested(1000000)), "sess-2", Want::kInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto status = VerifyAPChildLineage(c.snapshot, ChildParent(), c.child);
    ExpectOutcome(status ? Error() : status.error(), c.want);
  }
  APIdentity incomplete = ChildParent();
  // The padded preset also differs from the snapshot's, which alone would be ErrConflict; getting
  // ErrInvalid shows that the identity is checked first.
  incomplete.PresetID = " preset-1";
  auto refused = VerifyAPChildLineage(ChildSnapshot(), incomplete, "sess-2");
  ASSERT_FALSE(refused.has_value());
  ExpectOutcome(refused.error(), Want::kInvalid);
}

TEST(VerifyAPChildLineageTest, SizeCapAndStatusReturned) {
  // A paused child still verifies: the function reports the status and leaves its meaning to the
  // caller.
  auto status = VerifyAPChildLineage(ChildSnapshot("paused"), ChildParent(), "sess-2");
  ZELNOR_ASSERT_OK(status);
  EXPECT_EQ(*status, "paused");
  auto at = VerifyAPChildLineage(PaddedTo(ChildSnapshot(), kMaxRuntimeJSONBytes), ChildParent(),
                                 "sess-2");
  ZELNOR_EXPECT_OK(at);
  auto above = VerifyAPChildLineage(PaddedTo(ChildSnapshot(), kMaxRuntimeJSONBytes + 1),
                                    ChildParent(), "sess-2");
  ASSERT_FALSE(above.has_value());
  ExpectOutcome(above.error(), Want::kInvalid);
}

// The snapshot stays fixed at sess-2 while the acceptance varies, so the first four failures come
// from the acceptance checks alone.
TEST(VerifyAPChildTest, ChecksTheAcceptanceFirst) {
  struct Case {
    std::string name;
    APAcceptance acceptance;
    Want want;
  };
  // A blank stream key can only be caught here, since VerifyAPChildLineage receives no stream key.
  // The last case has a well-formed acceptance and fails later, when sess-3 is compared with the
  // snapshot's sess-2.
  const std::vector<Case> cases = {
      {"matching", {"conv-1", "sess-2", "stream-2"}, Want::kOK},
      {"blank stream key", {"conv-1", "sess-2", ""}, Want::kInvalid},
      {"padded session", {"conv-1", " sess-2", "stream-2"}, Want::kInvalid},
      {"another conversation", {"conv-2", "sess-2", "stream-2"}, Want::kConflict},
      {"the parent itself", {"conv-1", "sess-1", "stream-2"}, Want::kConflict},
      {"another child than the snapshot", {"conv-1", "sess-3", "stream-3"}, Want::kConflict},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto status = VerifyAPChild(ChildSnapshot("created"), ChildParent(), c.acceptance);
    ExpectOutcome(status ? Error() : status.error(), c.want);
    if (status) {
      EXPECT_EQ(*status, "created");
    }
  }
}

TEST(RuntimeJSONBoundsTest, AtAndAboveBothCaps) {
  // The brackets are never closed, yet 64 of them pass: the scan counts depth and leaves syntax to
  // the parser.
  ZELNOR_EXPECT_OK(checkRuntimeJSONBounds("x", std::string(kMaxRuntimeJSONDepth, '[')));
  EXPECT_TRUE(checkRuntimeJSONBounds("x", std::string(kMaxRuntimeJSONDepth + 1, '['))
                  .error()
                  .Is(ErrInvalid));
  // Brackets inside strings, escaped quotes included, do not count.
  std::string quoted = "[\"\\\"" + std::string(1000, '[') + "\"]";
  // Just the outer bracket counts, so the depth is 1 although the text holds over a thousand
  // brackets.
  ZELNOR_EXPECT_OK(checkRuntimeJSONBounds("x", quoted));
  // Blanks alone are no JSON value, but the size limit is all that matters here.
  ZELNOR_EXPECT_OK(checkRuntimeJSONBounds("x", std::string(kMaxRuntimeJSONBytes, ' ')));
  Status above = checkRuntimeJSONBounds("x", std::string(kMaxRuntimeJSONBytes + 1, ' '));
  EXPECT_TRUE(above.error().Is(ErrInvalid));
  // Pins the full message, including the order of its parts and the limit written as a plain
  // number.
  EXPECT_EQ(above.error().Text(), "invalid native protocol fact: x: JSON exceeds 33554432 bytes");
  // The id limit is inclusive as well: 512 bytes pass, 513 do not.
  EXPECT_TRUE(ValidWireID(std::string(512, 'a')));
  EXPECT_FALSE(ValidWireID(std::string(513, 'a')));
  // A trailing no-break space is refused although it is not ASCII.
  EXPECT_FALSE(ValidWireID("a\u00a0"));
  EXPECT_FALSE(ValidWireID(""));
}

// The string runs are skipped in steps of eight bytes: a quote or an escape at every offset of a
// step still ends or continues the string where it stands.
TEST(RuntimeJSONBoundsTest, StringsEndWhereverTheirQuoteFalls) {
  // One bracket above the limit, so a check fails exactly when these brackets are counted as
  // nesting.
  const std::string deep = std::string(kMaxRuntimeJSONDepth + 1, '[');
  // Pads 0 to 16 put the byte after the run at every offset of an eight-byte step, with zero, one
  // and two whole steps before it.
  for (size_t pad = 0; pad < 17; ++pad) {
    SCOPED_TRACE(pad);
    const std::string run(pad, 'x');
    // Brackets inside the string do not count, behind an escaped quote or backslash either.
    ZELNOR_EXPECT_OK(checkRuntimeJSONBounds("x", "[\"" + run + deep + "\"]"));
    // The backslash and quote are skipped as a pair, so the brackets still lie inside the string.
    ZELNOR_EXPECT_OK(checkRuntimeJSONBounds("x", "[\"" + run + "\\\"" + deep + "\"]"));
    ZELNOR_EXPECT_OK(checkRuntimeJSONBounds("x", "[\"" + run + "\\\\" + run + deep + "\"]"));
    // Brackets after the string's end count.
    EXPECT_TRUE(checkRuntimeJSONBounds("x", "\"" + run + "\"" + deep).error().Is(ErrInvalid));
    // Here the backslash is the escaped byte, so the quote after it closes the string and the
    // brackets count.
    EXPECT_TRUE(checkRuntimeJSONBounds("x", "\"" + run + "\\\\\"" + deep).error().Is(ErrInvalid));
    // An escaped quote does not end it.
    ZELNOR_EXPECT_OK(checkRuntimeJSONBounds("x", "\"" + run + "\\\"" + deep));
    // A string left open at the end.
    ZELNOR_EXPECT_OK(checkRuntimeJSONBounds("x", "\"" + run));
    // The skipped escaped byte lies past the end of the text; the scan must simply stop and report
    // no error.
    ZELNOR_EXPECT_OK(checkRuntimeJSONBounds("x", "\"" + run + "\\"));
  }
}

}  // namespace
}  // namespace zelnor::nativeprotocol
