/*
 * Checks which runtime snapshots give a pause, which give none, and which are refused with what
 * error. Small helpers paste raw text together without escaping, so a test can plant a broken
 * value inside a call or the deferred list: Call texts, joined with commas, go through Calls into
 * PauseSnapshot, and ReadAPPause reads the result against PauseIdentity and PauseTools. The fixed
 * members of PauseSnapshot repeat the values of PauseIdentity, so changing one side alone turns
 * the cases that expect a pause into conflicts. The last tests pin exact error texts and the size
 * cap to the byte.
 */
#include "zelnor/nativeprotocol/runtime_pause.h"

#include <gtest/gtest.h>

#include "tests/support/status_matchers.h"
#include "zelnor/nativeprotocol/errors.h"
#include "zelnor/nativeprotocol/runtime_json.h"

namespace zelnor::nativeprotocol {
namespace {

// A complete identity whose questions are restricted. Tests that need a padded, cleared or
// unrestricted one change their own copy.
APIdentity PauseIdentity() {
  APIdentity id;
  id.Session = Session{"conv-1", "sess-1"};
  id.TenantID = "tenant-1";
  id.UserID = "42";
  id.PresetID = "preset-1";
  return id;
}

// Maps each tool to the one kind its calls may have. The map is shared by reference for the whole
// run, so a test that needs another binding copies it first.
const AllowedTools& PauseTools() {
  static const AllowedTools tools = {
      {"workflow_prepare_generation_batch", "call"},
      {"workflow_execute_generation_batch", "call"},
      {"workflow_authorize_generation_batch", "approval"},
      {"ask_user_question", "approval"},
      {"plain_tool", "call"},
      {"execute_by_hand", "approval"},
  };
  return tools;
}

// The deferred argument is pasted as raw JSON, so null or a quoted string can take the place of
// the object, while status and session land inside quotes. The tenant has to stay ahead of the
// deferred list: one table case finds its offset in one snapshot and applies it to another with a
// different list.
std::string PauseSnapshot(std::string_view status, std::string_view deferred,
                          std::string_view session = "sess-1") {
  return std::string(R"({"session_id":")") + std::string(session) +
         R"(","conversation_id":"conv-1","tenant_id":"tenant-1","user_id":"42",)"
         R"("preset_id":"preset-1","status":")" +
         std::string(status) + R"(","deferred_tools":)" + std::string(deferred) + "}";
}

std::string Calls(std::string_view calls) { return R"({"calls":[)" + std::string(calls) + "]}"; }

// Empty metadata leaves the member out, which is not the same input as the text null. The id is
// pasted unescaped, so a backslash in it starts a JSON escape in the snapshot.
std::string Call(std::string_view id, std::string_view tool, std::string_view type,
                 std::string_view metadata = "") {
  std::string out = R"({"tool_call_id":")" + std::string(id) + R"(","tool_name":")" +
                    std::string(tool) + R"(","type":")" + std::string(type) + "\"";
  if (!metadata.empty()) out += R"(,"metadata":)" + std::string(metadata);
  return out + "}";
}

constexpr std::string_view kQuestion =
    R"({"type":"question","questions":[{"question":"Which cut?","options":[{"label":"A"},{"label":"B"}]}]})";
// The result is a single JSON string: an HTTP 409 prefix followed by an object whose own quotes
// are escaped.
constexpr std::string_view kRejected =
    R"({"result":"HTTP 409: {\"code\":\"upstream_error\",\"upstream_status\":409,\"error\":\"invocation does not match the active Task\"}"})";
constexpr std::string_view kUnavailable = R"({"result":"HTTP 503: service unavailable"})";

TEST(ReadAPPauseTest, ReadsEveryKindOfCall) {
  // The calls run from c6 down to c0, so sorted output cannot be mistaken for snapshot order. c1
  // and c5 name the same tool but differ in type and in having args.
  const std::string snapshot = PauseSnapshot(
      "awaiting_tool_results",
      Calls(Call("c6", "plain_tool", "call", R"({"args":{"x":1},"other":true})") + "," +
            Call("c5", "workflow_authorize_generation_batch", "approval",
                 R"({"args":{"request_id":"req-5"}})") +
            "," + Call("c4", "ask_user_question", "hitl", kQuestion) + "," +
            Call("c3", "workflow_execute_generation_batch", "call", kUnavailable) + "," +
            Call("c2", "workflow_execute_generation_batch", "call", kRejected) + "," +
            Call("c1", "workflow_authorize_generation_batch", "hitl", R"({"note":"no args"})") +
            "," + Call("c0", "ask_user_question", "approval", kQuestion)));
  auto read = ReadAPPause(snapshot, PauseIdentity(), PauseTools());
  ZELNOR_ASSERT_OK(read);
  ASSERT_TRUE(read->has_value());
  const APPause& pause = **read;
  EXPECT_EQ(pause.Session, (Session{"conv-1", "sess-1"}));
  // Sorted by tool call id, with hitl turned into approval: c1 and c4 were written as hitl.
  const std::vector<PendingCall> calls = {
      {"c0", "approval"}, {"c1", "approval"}, {"c2", "call"}, {"c3", "call"},
      {"c4", "approval"}, {"c5", "approval"}, {"c6", "call"}};
  EXPECT_EQ(pause.Calls, calls);
  // c1 has metadata without args, so it stays a pending call with no binding. Leaving args out is
  // accepted for an approval; args that are present but malformed are refused, as the table below
  // shows.
  ASSERT_EQ(pause.ApprovalBindings.size(), 1u);
  EXPECT_EQ(pause.ApprovalBindings[0].Call, (PendingCall{"c5", "approval"}));
  EXPECT_EQ(pause.ApprovalBindings[0].RequestID, "req-5");
  ASSERT_EQ(pause.QuestionBindings.size(), 2u);  // snapshot order
  EXPECT_EQ(pause.QuestionBindings[0].Call.ToolCallID, "c4");
  EXPECT_EQ(pause.QuestionBindings[1].Call.ToolCallID, "c0");
  // kQuestion carries no id, so the reader has to supply one. The request id stays empty because
  // it belongs to approvals with args, not to questions.
  ASSERT_TRUE(pause.QuestionBindings[0].Question.has_value());
  EXPECT_TRUE(pause.QuestionBindings[0].Question->ID.starts_with("question_"));
  EXPECT_TRUE(pause.QuestionBindings[0].RequestID.empty());
  // c2 and c3 call the same tool with the same kind; only the result text in their metadata puts
  // them in different lists.
  EXPECT_EQ(pause.ExecutionRejections, (std::vector<PendingCall>{{"c2", "call"}}));
  EXPECT_EQ(pause.ExecutionUnavailable, (std::vector<PendingCall>{{"c3", "call"}}));
}

// These statuses are known but do not await results, unlike succeeded or Running, which later
// tests expect to be refused as unknown. The call has a padded id, an unbound tool and an
// unsupported type, each of which would be refused under awaiting_tool_results.
TEST(ReadAPPauseTest, StatusesThatAreNoPause) {
  for (std::string_view status : {"failed", "killed", "paused", "crashed", "created", "running",
                                  "archived", "draining", "committed", "interrupted"}) {
    SCOPED_TRACE(status);
    // The deferred list is not read: even a malformed one gives no pause and no error.
    auto read = ReadAPPause(PauseSnapshot(status, Calls(Call(" bad", "unknown", "weird"))),
                            PauseIdentity(), PauseTools());
    ZELNOR_ASSERT_OK(read);
    EXPECT_FALSE(read->has_value());
  }
}

// This is the metadata that makes c2 a rejection in the first test. The empty lists show that tool
// name and result are not enough: the call must also be of kind call. No approval binding arises
// either, since the metadata has no args.
TEST(ReadAPPauseTest, ExecuteBoundAsApprovalIsNotClassified) {
  AllowedTools tools = PauseTools();
  tools["workflow_execute_generation_batch"] = "approval";
  auto read = ReadAPPause(
      PauseSnapshot("awaiting_tool_results",
                    Calls(Call("c1", "workflow_execute_generation_batch", "approval", kRejected))),
      PauseIdentity(), tools);
  ASSERT_TRUE(read.has_value() && read->has_value()) << (read ? "" : read.error().Text());
  EXPECT_TRUE((*read)->ExecutionRejections.empty());
  EXPECT_TRUE((*read)->ExecutionUnavailable.empty());
  EXPECT_TRUE((*read)->ApprovalBindings.empty());
}

// Tool and call agree on the kind here, so the binding check passes and the refusal is ErrInvalid.
// In the table below the same call meets an approval binding and ends in ErrConflict instead.
TEST(ReadAPPauseTest, QuestionToolBoundAsCallIsRefusedByTheQuestionRules) {
  AllowedTools tools = PauseTools();
  tools["ask_user_question"] = "call";
  auto read = ReadAPPause(PauseSnapshot("awaiting_tool_results",
                                        Calls(Call("c1", "ask_user_question", "call", kQuestion))),
                          PauseIdentity(), tools);
  ASSERT_FALSE(read.has_value());
  EXPECT_TRUE(read.error().Is(ErrInvalid)) << read.error().Text();
}

TEST(ReadAPPauseTest, QuestionLimitsCountTheCanonicalMetadata) {
  // 11,000 '<' are 11,000 bytes as written here but 66,000 in canonical form (\u003c each): over
  // the 65,536 bytes of restricted question metadata.
  const std::string question =
      R"({"type":"question","questions":[{"question":")" + std::string(11000, '<') + R"("}]})";
  auto read =
      ReadAPPause(PauseSnapshot("awaiting_tool_results",
                                Calls(Call("c1", "ask_user_question", "approval", question))),
                  PauseIdentity(), PauseTools());
  ASSERT_FALSE(read.has_value());
  EXPECT_TRUE(read.error().Is(ErrInvalid)) << read.error().Text();
  // The same snapshot passes once the identity lifts the restriction, so the refusal above came
  // from the limit and not from the shape of the question.
  APIdentity unrestricted = PauseIdentity();
  unrestricted.UnrestrictedQuestions = true;
  read = ReadAPPause(PauseSnapshot("awaiting_tool_results",
                                   Calls(Call("c1", "ask_user_question", "approval", question))),
                     unrestricted, PauseTools());
  ZELNOR_ASSERT_OK(read);
  EXPECT_TRUE(read->has_value());
}

// kPause and kNone are both successes, with and without a value; the other two name the error that
// the result must match.
enum class PauseWant { kPause, kNone, kInvalid, kConflict };

// Rows for another session also pin an order of checks: a failed session under a foreign id is a
// conflict, although the failed status alone would give no pause and no error. Identity is
// therefore compared before the status can end the read.
TEST(ReadAPPauseTest, HostileAndMalformedSnapshots) {
  const std::string awaiting = "awaiting_tool_results";
  const std::string plain = Call("c1", "plain_tool", "call");
  // One byte over the limit for ids; substr(1) drops a byte and gives the longest accepted id, 512
  // bytes.
  const std::string id513(513, 'i');
  // The snapshot, deferred_tools, calls, the call, the metadata and its args are six levels.
  auto nested = [](int depth) {
    // Puts depth - 6 arrays inside the six outer levels, so the whole text is depth levels deep:
    // nested(10) writes four pairs of brackets. The depth must be above 6, since 6 leaves the key
    // without a value and a smaller number turns into a huge string length.
    return R"({"args":{"deep":)" + std::string(depth - 6, '[') + std::string(depth - 6, ']') + "}}";
  };
  struct Case {
    std::string name;
    std::string snapshot;
    PauseWant want;
  };
  const std::vector<Case> cases = {
      {"plain call", PauseSnapshot(awaiting, Calls(plain)), PauseWant::kPause},
      {"another session, failed", PauseSnapshot("failed", "null", "sess-9"), PauseWant::kConflict},
      {"another session, awaiting", PauseSnapshot(awaiting, Calls(plain), "sess-9"),
       PauseWant::kConflict},
      {"status case", PauseSnapshot("Awaiting_Tool_Results", Calls(plain)), PauseWant::kInvalid},
      {"unknown status", PauseSnapshot("succeeded", Calls(plain)), PauseWant::kInvalid},
      {"deferred tools null", PauseSnapshot(awaiting, "null"), PauseWant::kInvalid},
      {"no calls", PauseSnapshot(awaiting, Calls("")), PauseWant::kInvalid},
      {"calls null", PauseSnapshot(awaiting, R"({"calls":null})"), PauseWant::kInvalid},
      {"deferred tools a string", PauseSnapshot(awaiting, R"("x")"), PauseWant::kInvalid},
      {"repeated tool call id",
       PauseSnapshot(awaiting,
                     Calls(plain + "," + Call("c1", "ask_user_question", "approval", kQuestion))),
       PauseWant::kInvalid},
      {"padded tool call id", PauseSnapshot(awaiting, Calls(Call("c1 ", "plain_tool", "call"))),
       PauseWant::kInvalid},
      {"blank tool name", PauseSnapshot(awaiting, Calls(Call("c1", "", "call"))),
       PauseWant::kInvalid},
      {"513-byte tool call id", PauseSnapshot(awaiting, Calls(Call(id513, "plain_tool", "call"))),
       PauseWant::kInvalid},
      {"512-byte tool call id",
       PauseSnapshot(awaiting, Calls(Call(id513.substr(1), "plain_tool", "call"))),
       PauseWant::kPause},
      {"unsupported type", PauseSnapshot(awaiting, Calls(Call("c1", "plain_tool", "Call"))),
       PauseWant::kInvalid},
      {"hitl of a call tool", PauseSnapshot(awaiting, Calls(Call("c1", "plain_tool", "hitl"))),
       PauseWant::kConflict},
      {"unknown tool", PauseSnapshot(awaiting, Calls(Call("c1", "other_tool", "call"))),
       PauseWant::kConflict},
      {"approval args with an extra key",
       PauseSnapshot(awaiting, Calls(Call("c1", "execute_by_hand", "approval",
                                          R"({"args":{"request_id":"r","x":1}})"))),
       PauseWant::kInvalid},
      {"approval args null",
       PauseSnapshot(awaiting,
                     Calls(Call("c1", "execute_by_hand", "approval", R"({"args":null})"))),
       PauseWant::kInvalid},
      {"approval args padded request id",
       PauseSnapshot(awaiting, Calls(Call("c1", "execute_by_hand", "approval",
                                          R"({"args":{"request_id":" r"}})"))),
       PauseWant::kInvalid},
      {"approval args 513-byte request id",
       PauseSnapshot(awaiting, Calls(Call("c1", "execute_by_hand", "approval",
                                          R"({"args":{"request_id":")" + id513 + "\"}}"))),
       PauseWant::kInvalid},
      {"approval args an array",
       PauseSnapshot(awaiting,
                     Calls(Call("c1", "execute_by_hand", "approval", R"({"args":["r"]})"))),
       PauseWant::kInvalid},
      {"call metadata an array",
       PauseSnapshot(awaiting, Calls(Call("c1", "plain_tool", "call", "[1]"))),
       PauseWant::kInvalid},
      {"call metadata a string",
       PauseSnapshot(awaiting, Calls(Call("c1", "plain_tool", "call", R"("x")"))),
       PauseWant::kInvalid},
      {"call metadata null",
       PauseSnapshot(awaiting, Calls(Call("c1", "plain_tool", "call", "null"))), PauseWant::kPause},
      {"question bound as call",
       PauseSnapshot(awaiting, Calls(Call("c1", "ask_user_question", "call", kQuestion))),
       PauseWant::kConflict},  // the allowed tools give it "approval"
      {"question without metadata",
       PauseSnapshot(awaiting, Calls(Call("c1", "ask_user_question", "approval"))),
       PauseWant::kInvalid},
      {"duplicate key", PauseSnapshot(awaiting, Calls(plain)).insert(1, R"("status":"running",)"),
       PauseWant::kInvalid},
      {"duplicate escaped key",
       PauseSnapshot(awaiting, Calls(plain)).insert(1, R"("st\u0061tus":"running",)"),
       PauseWant::kInvalid},
      {"duplicate key inside a call",
       PauseSnapshot(
           awaiting,
           Calls(
               R"({"tool_call_id":"c1","tool_call_id":"c2","tool_name":"plain_tool","type":"call"})")),
       PauseWant::kInvalid},
      {"trailing data", PauseSnapshot(awaiting, Calls(plain)) + "]", PauseWant::kInvalid},
      {"empty input", "", PauseWant::kInvalid},
      {"not an object", "[]", PauseWant::kInvalid},
      {"invalid UTF-8 in the tenant",
       PauseSnapshot(awaiting, Calls(plain))
           .replace(PauseSnapshot(awaiting, "x").find("tenant-1"), 8, "tenant-\xe2\x82"),
       PauseWant::kConflict},
      {"lone surrogate in a tool call id",
       PauseSnapshot(awaiting, Calls(Call("c\\ud800", "plain_tool", "call"))), PauseWant::kPause},
      {"metadata nested at the cap",
       PauseSnapshot(awaiting,
                     Calls(Call("c1", "plain_tool", "call", nested(kMaxRuntimeJSONDepth)))),
       PauseWant::kPause},
      {"metadata nested above the cap",
       PauseSnapshot(awaiting,
                     Calls(Call("c1", "plain_tool", "call", nested(kMaxRuntimeJSONDepth + 1)))),
       PauseWant::kInvalid},
      {"huge string",
       PauseSnapshot(awaiting, Calls(Call("c1", "plain_tool", "call",
                                          R"({"note":")" + std::string(4 << 20, 'n') + "\"}"))),
       PauseWant::kPause},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = ReadAPPause(c.snapshot, PauseIdentity(), PauseTools());
    // ASSERT_FALSE stands before each use of error(), which needs a failed result. When it fails
    // it leaves the whole test, so later rows are not run; a failed EXPECT lets the loop go on.
    switch (c.want) {
      case PauseWant::kPause:
        ZELNOR_ASSERT_OK(read);
        EXPECT_TRUE(read->has_value());
        break;
      case PauseWant::kNone:
        ZELNOR_ASSERT_OK(read);
        EXPECT_FALSE(read->has_value());
        break;
      case PauseWant::kInvalid:
        ASSERT_FALSE(read.has_value());
        EXPECT_TRUE(read.error().Is(ErrInvalid)) << read.error().Text();
        break;
      case PauseWant::kConflict:
        ASSERT_FALSE(read.has_value());
        EXPECT_TRUE(read.error().Is(ErrConflict)) << read.error().Text();
        break;
    }
  }
}

TEST(ReadAPPauseTest, ErrorTexts) {
  // A success comes back as ok, so a snapshot accepted by mistake shows up as a text mismatch.
  auto text = [](const std::string& snapshot) {
    auto read = ReadAPPause(snapshot, PauseIdentity(), PauseTools());
    return read ? std::string("ok") : read.error().Text();
  };
  // Statuses are matched with their case, and the message quotes the value as received.
  EXPECT_EQ(text(PauseSnapshot("Running", "null")),
            "invalid native protocol fact: unknown AP status \"Running\"");
  // hitl is a supported type and gets as far as the tool binding, so the message names the tool.
  // The type ask, on the same tool, is refused before the binding is looked at.
  EXPECT_EQ(text(PauseSnapshot("awaiting_tool_results", Calls(Call("c1", "plain_tool", "hitl")))),
            "native protocol immutable fact conflict: unbound AP tool \"plain_tool\"");
  EXPECT_EQ(text(PauseSnapshot("awaiting_tool_results", Calls(Call("c1", "plain_tool", "ask")))),
            "invalid native protocol fact: unsupported AP pending type \"ask\"");
  EXPECT_EQ(
      text(PauseSnapshot("awaiting_tool_results",
                         Calls(Call("c1", "execute_by_hand", "approval", R"({"args":null})")))),
      "invalid native protocol fact: invalid native approval request metadata");
  // A question call without metadata leaves nothing to parse, so its text equals the one for an
  // empty snapshot.
  EXPECT_EQ(text(PauseSnapshot("awaiting_tool_results",
                               Calls(Call("c1", "ask_user_question", "approval")))),
            "invalid native protocol fact: JSON: EOF");
  EXPECT_EQ(text(""), "invalid native protocol fact: JSON: EOF");
}

TEST(ReadAPPauseTest, IdentityAndToolsRequiredAndSizeCap) {
  const std::string snapshot =
      PauseSnapshot("awaiting_tool_results", Calls(Call("c1", "plain_tool", "call")));
  // The snapshot is valid, so these refusals come from the arguments alone. A padded preset makes
  // the identity incomplete and gives ErrInvalid, not the ErrConflict of a mismatch.
  APIdentity padded = PauseIdentity();
  padded.PresetID = "preset-1 ";
  APIdentity noUser = PauseIdentity();
  noUser.UserID.clear();
  for (const auto& [identity, tools] : std::vector<std::pair<APIdentity, AllowedTools>>{
           {padded, PauseTools()}, {noUser, PauseTools()}, {PauseIdentity(), AllowedTools{}}}) {
    auto read = ReadAPPause(snapshot, identity, tools);
    ASSERT_FALSE(read.has_value());
    EXPECT_TRUE(read.error().Is(ErrInvalid)) << read.error().Text();
  }
  std::string at = snapshot.substr(0, snapshot.size() - 1) + R"(,"pad":")";
  // The 2 leaves room for the closing quote and brace. With a cap of 33,554,432 bytes and 200
  // bytes so far, 33,554,230 fillers and those two characters end exactly on the cap.
  at.append(kMaxRuntimeJSONBytes - at.size() - 2, 'p');
  at += "\"}";
  ASSERT_EQ(at.size(), kMaxRuntimeJSONBytes);
  auto read = ReadAPPause(at, PauseIdentity(), PauseTools());
  EXPECT_TRUE(read.has_value() && read->has_value()) << (read ? "" : read.error().Text());
  // The extra byte goes inside the pad string, so the text stays valid JSON and only its length,
  // one over the cap, can cause the refusal.
  at.insert(at.size() - 2, "p");
  auto above = ReadAPPause(at, PauseIdentity(), PauseTools());
  ASSERT_FALSE(above.has_value());
  EXPECT_TRUE(above.error().Is(ErrInvalid)) << above.error().Text();
}

}  // namespace
}  // namespace zelnor::nativeprotocol
