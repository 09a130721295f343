/*
 * Tests the resume body sent to the runtime from two sides: BuildAPResume turning an identity, a
 * pause and feedback into a request, and the JSON codec writing and reading that request. The
 * three fixture functions describe one valid pause and its complete answers, so a test needs to
 * state only what it changes. The first two tests compare whole JSON texts, which pins key order,
 * left-out members and escapes, and then decode the text and encode it again. The last test runs a
 * table of altered inputs and checks which kind of error each one gives.
 */
#include "zelnor/nativeprotocol/runtime_resume.h"

#include <gtest/gtest.h>

#include "tests/support/status_matchers.h"
#include "zelnor/nativeprotocol/errors.h"

namespace zelnor::nativeprotocol {
namespace {

// The session ids must equal those in ResumePause and ResumeFeedback, because BuildAPResume
// refuses a mismatch with ErrConflict. All five ids are filled in, since APIdentity::complete()
// checks each of them.
APIdentity ResumeIdentity() {
  APIdentity id;
  id.Session = Session{"conv-1", "sess-1"};
  id.TenantID = "tenant-1";
  id.UserID = "42";
  id.PresetID = "preset-1";
  return id;
}

// One call of kind "call" and two of kind "approval", so complete feedback is exactly one tool
// result, for c1, and two interactions, for c2 and c3.
APPause ResumePause() {
  APPause pause;
  pause.Session = Session{"conv-1", "sess-1"};
  pause.Calls = {{"c1", "call"}, {"c2", "approval"}, {"c3", "approval"}};
  return pause;
}

// Answers each call of ResumePause once. The order and spacing are deliberately untidy so that the
// builder's sorting and canonical form show in the output.
Resume ResumeFeedback() {
  Resume feedback;
  feedback.ConversationID = "conv-1";
  feedback.ResumeFrom = "sess-1";
  // Interactions in descending order of their ids; arguments and content not yet canonical.
  feedback.UserInteractions = {
      {"c3", Approval{false, "no", json::RawJSON{R"({ "b": 2, "a": "<x>" })"}}},
      {"c2", Approval{true, "", {}}},
  };
  feedback.ToolResults = {{"c1", json::RawJSON{R"( {"ok": true, "n": 1.50} )"}}};
  return feedback;
}

// What the fixtures must become: c2 now comes before c3, the override arguments { "b": 2, "a":
// "<x>" } have their keys sorted and the angle brackets escaped, and 1.50 keeps its final zero.
// The empty reason and override arguments of c2 are left out, while "approved" is written even
// when false.
constexpr std::string_view kBuiltResume =
    R"({"conversation_id":"conv-1","resume_from":"sess-1",)"
    R"("tool_results":[{"tool_call_id":"c1","content":{"n":1.50,"ok":true}}],)"
    R"("user_interactions":[{"tool_call_id":"c2","approved":true},)"
    R"({"tool_call_id":"c3","approved":false,"reason":"no","override_args":{"a":"\u003cx\u003e","b":2}}],)"
    R"("tenant_id":"tenant-1","user_id":"42","idempotency_key":"native-pause-k","mode":"strict",)"
    R"("transport":"stream","reuse_last_config_override":true})";

TEST(BuildAPResumeTest, BuildsSortedCanonicalRequestWithoutEnvironment) {
  auto request = BuildAPResume(ResumeIdentity(), ResumePause(), ResumeFeedback(), "native-pause-k");
  ZELNOR_ASSERT_OK(request);
  auto text = json::Marshal(*request);
  ZELNOR_ASSERT_OK(text);
  EXPECT_EQ(*text, kBuiltResume);
  EXPECT_EQ(text->find("project_ids"), std::string::npos);

  APResumeRequest back;
  ASSERT_TRUE(json::Unmarshal(*text, &back, json::kStrict).ok());
  EXPECT_EQ(*json::Marshal(back), *text);  // raw members are read back without HTML escapes
  EXPECT_EQ(back.Resume.UserInteractions.size(), 2u);
  EXPECT_FALSE(back.Environment.has_value());
}

TEST(APResumeRequestTest, EnvironmentWrittenInPlaceAndReadBack) {
  APResumeRequest request;
  request.Resume.ConversationID = "conv-1";
  request.Resume.ResumeFrom = "sess-1";
  // The first mount has an empty description, so its key must be missing from the text. The shell
  // variables are given as Z, A and must be written as A, Z.
  request.Environment = APResumeEnvironment{
      std::vector<std::string>{"p1", "p2"},
      std::vector<SandboxMount>{{"10.0.0.1:9000", "/mnt/a", ""},
                                {"10.0.0.2:9000", "/mnt/b", "assets"}},
      "sandbox", "image:1", std::map<std::string, std::string>{{"Z", "1"}, {"A", "<2>"}}};
  request.TenantID = "t";
  request.UserID = "7";
  request.IdempotencyKey = "k";
  request.Mode = "strict";
  request.Transport = "stream";
  request.ReuseLastConfigOverride = true;
  request.RequestMetadata.bytes = R"({"trace":"x"})";
  auto text = json::Marshal(request);
  ZELNOR_ASSERT_OK(text);
  EXPECT_EQ(
      *text,
      R"({"conversation_id":"conv-1","resume_from":"sess-1","project_ids":["p1","p2"],)"
      R"("sandbox_mounts":[{"server_addr":"10.0.0.1:9000","mount_dir":"/mnt/a"},)"
      R"({"server_addr":"10.0.0.2:9000","mount_dir":"/mnt/b","description":"assets"}],)"
      R"("environment_mode":"sandbox","sandbox_image":"image:1","shell_env":{"A":"\u003c2\u003e","Z":"1"},)"
      R"("tenant_id":"t","user_id":"7","idempotency_key":"k","mode":"strict","transport":"stream",)"
      R"("reuse_last_config_override":true,"request_metadata":{"trace":"x"}})");
  APResumeRequest back;
  Status decoded = json::Unmarshal(*text, &back, json::kStrict);
  ASSERT_TRUE(decoded.ok()) << decoded.error().Text();
  EXPECT_EQ(*json::Marshal(back), *text);
  ASSERT_TRUE(back.Environment.has_value());
  EXPECT_EQ(back.Environment->SandboxMounts, request.Environment->SandboxMounts);
  EXPECT_EQ(back.Environment->ShellEnv, request.Environment->ShellEnv);

  // An attached but empty environment writes all five keys, its lists as null.
  request.Environment = APResumeEnvironment{};
  // Empty metadata drops the request_metadata key altogether, unlike the empty environment, whose
  // keys stay.
  request.RequestMetadata = {};
  text = json::Marshal(request);
  ZELNOR_ASSERT_OK(text);
  // The searched text runs from resume_from to tenant_id without a gap, so it proves both the
  // place of the five keys and that nothing else is written between them.
  EXPECT_NE(text->find(R"("resume_from":"sess-1","project_ids":null,"sandbox_mounts":null,)"
                       R"("environment_mode":"","sandbox_image":"","shell_env":null,"tenant_id")"),
            std::string::npos)
      << *text;
  // Starts from a fresh object, because back still holds the environment of the first decoding and
  // the checks below must see only what this text gives.
  back = APResumeRequest{};
  ZELNOR_ASSERT_OK(json::Unmarshal(*text, &back, json::kStrict));
  EXPECT_EQ(*json::Marshal(back), *text);
  ASSERT_TRUE(back.Environment.has_value());
  EXPECT_FALSE(back.Environment->ProjectIDs.has_value());

  // Strict reading must refuse a key the request does not have, instead of skipping it.
  Status unknown = json::Unmarshal(R"({"conversation_id":"c","surprise":1})", &back, json::kStrict);
  EXPECT_FALSE(unknown.ok());
}

enum class ResumeWant { kOK, kInvalid, kConflict };

// Each case changes one aspect of an otherwise valid input, so the expected error can only come
// from that change.
TEST(BuildAPResumeTest, Refusals) {
  // The defaults make a case valid until it is altered. Designated initializers must follow the
  // order of these members, and a case that leaves out want would expect kOK, the enum's zero
  // value.
  struct Case {
    std::string name;
    APIdentity identity = ResumeIdentity();
    APPause pause = ResumePause();
    Resume feedback = ResumeFeedback();
    std::string key = "native-pause-k";
    ResumeWant want;
  };
  std::vector<Case> cases;
  // 256 and 257 bytes sit on the two sides of kMaxAPIdempotencyKeyBytes, showing that the limit
  // itself is still allowed.
  cases.push_back(
      {.name = "key of 256 bytes", .key = std::string(256, 'k'), .want = ResumeWant::kOK});
  cases.push_back(
      {.name = "key of 257 bytes", .key = std::string(257, 'k'), .want = ResumeWant::kInvalid});
  cases.push_back({.name = "padded key", .key = "k\t", .want = ResumeWant::kInvalid});
  cases.push_back({.name = "empty key", .key = "", .want = ResumeWant::kInvalid});
  {
    Case c{.name = "incomplete identity", .want = ResumeWant::kInvalid};
    c.identity.TenantID = "";
    cases.push_back(c);
  }
  {
    Case c{.name = "pause of another session", .want = ResumeWant::kConflict};
    c.pause.Session.ParentSessionID = "sess-0";
    cases.push_back(c);
  }
  {
    Case c{.name = "feedback of another conversation", .want = ResumeWant::kConflict};
    c.feedback.ConversationID = "conv-2";
    cases.push_back(c);
  }
  {
    Case c{.name = "feedback resuming another session", .want = ResumeWant::kConflict};
    c.feedback.ResumeFrom = "sess-2";
    cases.push_back(c);
  }
  {
    Case c{.name = "pause without calls", .want = ResumeWant::kInvalid};
    // The feedback is emptied as well, so that no answer to an unknown call is left to cause
    // ErrConflict and the empty pause alone decides.
    c.pause.Calls.clear();
    c.feedback.ToolResults.clear();
    c.feedback.UserInteractions.clear();
    cases.push_back(c);
  }
  {
    Case c{.name = "pause with a call of another kind", .want = ResumeWant::kInvalid};
    // Kinds are compared exactly, so a capital letter is enough to make the pause invalid.
    c.pause.Calls[0].Kind = "Call";
    cases.push_back(c);
  }
  {
    Case c{.name = "pause with a repeated call", .want = ResumeWant::kInvalid};
    c.pause.Calls.push_back({"c1", "call"});
    cases.push_back(c);
  }
  {
    Case c{.name = "one tool call left without a result", .want = ResumeWant::kConflict};
    c.feedback.ToolResults.clear();
    cases.push_back(c);
  }
  {
    Case c{.name = "two results for one call", .want = ResumeWant::kConflict};
    // A second answer to c1 conflicts even though it is identical to the first.
    c.feedback.ToolResults.push_back(c.feedback.ToolResults[0]);
    cases.push_back(c);
  }
  {
    Case c{.name = "interaction for a call of kind call", .want = ResumeWant::kConflict};
    c.feedback.UserInteractions.push_back({"c1", Approval{true, "", {}}});
    cases.push_back(c);
  }
  {
    Case c{.name = "result for an approval call", .want = ResumeWant::kConflict};
    c.feedback.ToolResults.push_back({"c2", json::RawJSON{"1"}});
    cases.push_back(c);
  }
  {
    Case c{.name = "answer to an unknown call", .want = ResumeWant::kConflict};
    c.feedback.ToolResults.push_back({"c9", json::RawJSON{"1"}});
    cases.push_back(c);
  }
  {
    Case c{.name = "override arguments an array", .want = ResumeWant::kInvalid};
    // Index 0 is c3, because the fixture lists the interactions in descending order.
    c.feedback.UserInteractions[0].Approval.OverrideArgs.bytes = "[1]";
    cases.push_back(c);
  }
  {
    Case c{.name = "override arguments with a duplicate key", .want = ResumeWant::kInvalid};
    c.feedback.UserInteractions[0].Approval.OverrideArgs.bytes = R"({"a":1,"\u0061":2})";
    cases.push_back(c);
  }
  {
    Case c{.name = "empty content", .want = ResumeWant::kInvalid};
    c.feedback.ToolResults[0].Content.bytes = "";
    cases.push_back(c);
  }
  {
    Case c{.name = "content with trailing data", .want = ResumeWant::kInvalid};
    c.feedback.ToolResults[0].Content.bytes = "1 2";
    cases.push_back(c);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = BuildAPResume(c.identity, c.pause, c.feedback, c.key);
    switch (c.want) {
      case ResumeWant::kOK:
        ZELNOR_EXPECT_OK(request);
        break;
      case ResumeWant::kInvalid:
        // ASSERT leaves the whole test here, so error() is not read from a successful result, and
        // the later cases do not run.
        ASSERT_FALSE(request.has_value());
        EXPECT_TRUE(request.error().Is(ErrInvalid)) << request.error().Text();
        break;
      case ResumeWant::kConflict:
        ASSERT_FALSE(request.has_value());
        EXPECT_TRUE(request.error().Is(ErrConflict)) << request.error().Text();
        break;
    }
  }
  // Pins the full message for missing answers, which the table checks only by error kind.
  Resume incomplete = ResumeFeedback();
  incomplete.ToolResults.clear();
  auto refused = BuildAPResume(ResumeIdentity(), ResumePause(), incomplete, "k");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(),
            "native protocol immutable fact conflict: AP pause feedback is incomplete");
}

}  // namespace
}  // namespace zelnor::nativeprotocol
