/*
 * Pins how a question continuation treats the JSON execution context it inherits from the run that
 * asked. The tests cover three steps: choosing the start command type from the context, parsing
 * the context while dropping its question keys, and rebinding an ad-agent child context to its
 * parent. The tables give contexts as raw JSON text, so malformed input and members of the wrong
 * type can be tested as easily as good ones. The rebinding cases go through the parser first and
 * therefore depend on it working.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/status_matchers.h"
#include "zelnor/base/crypto.h"
#include "zelnor/database/timeline/questions/continuations.h"
#include "zelnor/database/timeline/questions/continuations_internal.h"
#include "zelnor/database/timeline/tasks/json.h"

namespace zelnor::database {
namespace {

// An ad-agent context yields a type derived from its runtime scope; any defect in the context
// falls back to "start_continuation" instead of an error. The cases cover bad JSON as well as a
// single wrong member in an otherwise good context.
TEST(ContinuationCommandTypeTest, AdAgentContextsGetTheTypeOfTheirRuntimeScope) {
  const std::string adType = AgentPlatformAdQuestionCommandType("scope-a");
  EXPECT_EQ(adType, "ad_question_start_" + Sha256Hex("scope-a"));
  // A literal digest, so the type's format stays fixed even if Sha256Hex changes; the check above
  // would follow such a change and still pass.
  EXPECT_EQ(AgentPlatformAdQuestionCommandType("abc"),
            "ad_question_start_ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The type must depend on the scope alone: equal scopes have to agree, or a later lookup would
  // miss the stored command, and different scopes must not share a type.
  EXPECT_EQ(AgentPlatformAdQuestionCommandType("scope-a"), adType);
  EXPECT_NE(AgentPlatformAdQuestionCommandType("scope-b"), adType);

  struct Case {
    const char* name;
    std::string context;
    std::string want;
  };
  // Members without surrounding braces, to be spliced into a managed_tasks object after its
  // protocol.
  const std::string managed = R"("scope":"zelnor-ad-agent","runtime_scope":"scope-a")";
  // A runtime scope of one space still gets its own type, hashed as written, while an empty one
  // falls back. The rebinding test below is stricter and refuses a blank scope.
  const std::vector<Case> cases = {
      {"task protocol",
       R"({"execution_surface":"ad_agent","managed_tasks":{"protocol":"mcp-task.v1",)" + managed +
           "}}",
       adType},
      {"direct media protocol",
       R"({"execution_surface":"ad_agent","other":[1],"managed_tasks":{"protocol":"ad-direct-media.v1",)" +
           managed + "}}",
       adType},
      {"runtime scope taken as written",
       R"({"execution_surface":"ad_agent","managed_tasks":{"protocol":"mcp-task.v1","scope":"zelnor-ad-agent","runtime_scope":" "}})",
       AgentPlatformAdQuestionCommandType(" ")},
      {"not JSON", "{", "start_continuation"},
      {"empty", "", "start_continuation"},
      {"not an object", "[1]", "start_continuation"},
      {"no managed tasks", R"({"execution_surface":"ad_agent"})", "start_continuation"},
      {"null managed tasks", R"({"execution_surface":"ad_agent","managed_tasks":null})",
       "start_continuation"},
      {"another surface",
       R"({"execution_surface":"chat","managed_tasks":{"protocol":"mcp-task.v1",)" + managed + "}}",
       "start_continuation"},
      {"another protocol",
       R"({"execution_surface":"ad_agent","managed_tasks":{"protocol":"mcp-task.v2",)" + managed +
           "}}",
       "start_continuation"},
      {"another scope",
       R"({"execution_surface":"ad_agent","managed_tasks":{"protocol":"mcp-task.v1","scope":"zelnor","runtime_scope":"scope-a"}})",
       "start_continuation"},
      {"empty runtime scope",
       R"({"execution_surface":"ad_agent","managed_tasks":{"protocol":"mcp-task.v1","scope":"zelnor-ad-agent","runtime_scope":""}})",
       "start_continuation"},
      {"runtime scope of another type",
       R"({"execution_surface":"ad_agent","managed_tasks":{"protocol":"mcp-task.v1","scope":"zelnor-ad-agent","runtime_scope":7}})",
       "start_continuation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AgentPlatformQuestionContinuationCommandType(c.context), c.want);
    std::vector<std::string> lookup = AgentPlatformQuestionContinuationCommandTypes(c.context);
    // The lookup list starts with the specific type and ends with the general one, so a start
    // command stored under either can be found. When both are the same, the list must hold it once
    // and not twice.
    if (c.want == "start_continuation") {
      EXPECT_EQ(lookup, std::vector<std::string>{"start_continuation"});
    } else {
      EXPECT_EQ(lookup, (std::vector<std::string>{c.want, "start_continuation"}));
    }
  }
}

// Two kinds of failure are told apart: text that parses but is not an object gets a fixed message,
// and text that does not parse gets some other error.
TEST(ContinuationExecutionContextTest, DropsTheQuestionKeysAndRefusesWhatIsNotAnObject) {
  // One input for several rules: the four question keys go, the later "skill_id" replaces the
  // earlier, 1.50 keeps its final zero, and keys come out sorted inside nested objects too.
  Result<AgentPlatformExecutionContext> got = agentPlatformQuestionContinuationExecutionContext(
      R"({"question_id":"q","asked_run_id":"r0","continuation_run_id":"r1","client_answer_id":"a",)"
      R"("skill_id":"s","n":1.50,"skill_id":"s2","managed_tasks":{"b":1,"a":2}})");
  ZELNOR_ASSERT_OK(got);
  EXPECT_EQ(agentPlatformExecutionContextJSON(*got),
            R"({"managed_tasks":{"a":2,"b":1},"n":1.50,"skill_id":"s2"})");

  // Each is a complete JSON value of the wrong kind; null is refused too and not taken as an empty
  // context.
  for (const char* raw : {"null", "[]", "\"x\"", "1", "true"}) {
    SCOPED_TRACE(raw);
    got = agentPlatformQuestionContinuationExecutionContext(raw);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), "continuation context must be an object");
  }
  // The last text holds a complete object followed by more characters, so the parser must check
  // that nothing is left over. Only the message is ruled out here, leaving the parser's own
  // wording free.
  for (const char* raw : {"", "{", "{\"a\":1} x"}) {
    SCOPED_TRACE(raw);
    got = agentPlatformQuestionContinuationExecutionContext(raw);
    ASSERT_FALSE(got.has_value());
    EXPECT_NE(got.error().Text(), "continuation context must be an object");
  }
}

// Contexts of an asking run (parent) and its continuation (child), as JSON texts.
struct RebindCase {
  const char* name;
  std::string parent;
  std::string child;
  // The asking run's id, which the parent's ad tools must carry; next is the continuation's id,
  // which the child's must carry. Both are handed to the function under test as they stand.
  std::string asked = "r0";
  std::string next = "r1";
  std::string wantError;   // empty: success
  std::string wantParent;  // on success, the contexts afterwards
  std::string wantChild;
};

// Parses with the function tested above, so question keys would be dropped here as well. A failure
// is reported with the raw text but does not stop the test; the case goes on with an empty
// context.
AgentPlatformExecutionContext rebindContext(const std::string& raw) {
  Result<AgentPlatformExecutionContext> c = agentPlatformQuestionContinuationExecutionContext(raw);
  ZELNOR_EXPECT_OK(c) << raw;
  return c ? *c : AgentPlatformExecutionContext();
}

// The extra text is pasted in before the closing brace, so it must start with a comma:
// ,"waiting_user":true adds one more member.
std::string rebindManaged(const std::string& protocol, const std::string& extra = "") {
  return R"({"protocol":")" + protocol + R"(","scope":"zelnor-ad-agent","runtime_scope":"rs-1")" +
         extra + "}";
}

// adsRun is JSON text and not a plain string, so callers include the quotes: "r0" with its quotes
// yields "run_id":"r0". Likewise extra must begin with a comma.
std::string rebindAd(const std::string& managed, const std::string& adsRun,
                     const std::string& extra = "") {
  return R"({"execution_surface":"ad_agent","managed_tasks":)" + managed +
         R"(,"ads_tools":{"run_id":)" + adsRun + "}" + extra + "}";
}

// Each refusal case breaks one rule in a pair of contexts that is otherwise sound, so the exact
// error text shows which rule stopped it. Only a parent that is a managed ad-agent run brings the
// rules into play; for other parents both contexts must come back unchanged.
TEST(ContinuationRebindingTest, RebindsAdAgentContinuationsAndRefusesEachBrokenRule) {
  const std::string task = rebindManaged("mcp-task.v1");
  const std::string media = rebindManaged("ad-direct-media.v1");
  // Copied into strings because the cases store their expected error as std::string; an empty one
  // would turn a refusal case into a success case.
  const std::string identity(kAdQuestionContinuationIdentityInvalid);
  const std::string ads(kAdQuestionContinuationAdsRunInvalid);
  const std::string crossed(kAdQuestionContinuationObservationsCrossed);
  const std::string waiting(kAdQuestionContinuationWaitingInvalid);
  const std::string avatar(kAdQuestionContinuationAvatarRunInvalid);
  // Run ids are compared in two ways. The ad tools' id " r0 " matches asked run "r0" and reaches
  // the child with its spaces, whereas avatar speech with " r0" is refused. Empty ids are refused
  // even when both sides are empty and so equal. The parent may carry sessions, statuses and a
  // true waiting flag, which are removed; the child may hold only empty or null observations and a
  // false flag. A null avatar speech on both sides counts as absent and stays in place.
  const std::vector<RebindCase> cases = {
      // Parents that are not managed ad-agent runs are left alone.
      {"plain parent", R"({"skill_id":"s"})", R"({"skill_id":"t"})", "r0", "r1", "",
       R"({"skill_id":"s"})", R"({"skill_id":"t"})"},
      {"managed tasks not an object", R"({"execution_surface":"ad_agent","managed_tasks":[]})",
       R"({"x":1})", "r0", "r1", "", R"({"execution_surface":"ad_agent","managed_tasks":[]})",
       R"({"x":1})"},
      {"another surface", R"({"execution_surface":"chat","managed_tasks":{}})", R"({})", "r0", "r1",
       "", R"({"execution_surface":"chat","managed_tasks":{}})", R"({})"},
      // Success: observations and the waiting flag leave both, the child takes the parent's ids.
      {"task protocol",
       rebindAd(rebindManaged("mcp-task.v1",
                              R"(,"sessions":{"s":1},"task_statuses":{"t":2},"waiting_user":true)"),
                R"(" r0 ")"),
       rebindAd(rebindManaged("mcp-task.v1",
                              R"(,"sessions":{},"task_statuses":null,"waiting_user":false)"),
                R"("r1")"),
       "r0", "r1", "", rebindAd(task, R"(" r0 ")"), rebindAd(task, R"(" r0 ")")},
      {"avatar speech",
       rebindAd(media, R"("r0")", R"(,"ad_avatar_speak":{"run_id":"r0","voice":"v"})"),
       rebindAd(media, R"("r1")", R"(,"ad_avatar_speak":{"run_id":"r1","voice":"v"})"), "r0", "r1",
       "", rebindAd(media, R"("r0")", R"(,"ad_avatar_speak":{"run_id":"r0","voice":"v"})"),
       rebindAd(media, R"("r0")", R"(,"ad_avatar_speak":{"run_id":"r0","voice":"v"})")},
      {"null avatar speech on both", rebindAd(task, R"("r0")", R"(,"ad_avatar_speak":null)"),
       rebindAd(task, R"("r1")", R"(,"ad_avatar_speak":null)"), "r0", "r1", "",
       rebindAd(task, R"("r0")", R"(,"ad_avatar_speak":null)"),
       rebindAd(task, R"("r0")", R"(,"ad_avatar_speak":null)")},
      // Identity.
      {"child not managed", rebindAd(task, R"("r0")"),
       R"({"execution_surface":"ad_agent","ads_tools":{"run_id":"r1"}})", "r0", "r1", identity},
      {"child of another surface", rebindAd(task, R"("r0")"),
       R"({"execution_surface":"chat","managed_tasks":{},"ads_tools":{"run_id":"r1"}})", "r0", "r1",
       identity},
      {"another protocol", rebindAd(rebindManaged("mcp-task.v2"), R"("r0")"),
       rebindAd(task, R"("r1")"), "r0", "r1", identity},
      {"another scope",
       R"({"execution_surface":"ad_agent","managed_tasks":{"protocol":"mcp-task.v1","scope":"x","runtime_scope":"rs-1"},"ads_tools":{"run_id":"r0"}})",
       rebindAd(task, R"("r1")"), "r0", "r1", identity},
      {"blank runtime scope",
       R"({"execution_surface":"ad_agent","managed_tasks":{"protocol":"mcp-task.v1","scope":"zelnor-ad-agent","runtime_scope":" "},"ads_tools":{"run_id":"r0"}})",
       rebindAd(task, R"("r1")"), "r0", "r1", identity},
      {"runtime scope not a string",
       R"({"execution_surface":"ad_agent","managed_tasks":{"protocol":"mcp-task.v1","scope":"zelnor-ad-agent","runtime_scope":1},"ads_tools":{"run_id":"r0"}})",
       rebindAd(task, R"("r1")"), "r0", "r1", identity},
      // Ad tools.
      {"parent without ad tools",
       R"({"execution_surface":"ad_agent","managed_tasks":)" + task + "}",
       rebindAd(task, R"("r1")"), "r0", "r1", ads},
      {"child ad tools not an object", rebindAd(task, R"("r0")"),
       R"({"execution_surface":"ad_agent","managed_tasks":)" + task + R"(,"ads_tools":"r1"})", "r0",
       "r1", ads},
      {"no asked run", rebindAd(task, R"("")"), rebindAd(task, R"("r1")"), "", "r1", ads},
      {"no next run", rebindAd(task, R"("r0")"), rebindAd(task, R"("")"), "r0", "", ads},
      {"parent ad tools of another run", rebindAd(task, R"("r9")"), rebindAd(task, R"("r1")"), "r0",
       "r1", ads},
      {"child ad tools of another run", rebindAd(task, R"("r0")"), rebindAd(task, R"("r0")"), "r0",
       "r1", ads},
      // Observations and the waiting flag.
      {"child with a session", rebindAd(task, R"("r0")"),
       rebindAd(rebindManaged("mcp-task.v1", R"(,"sessions":{"s":1})"), R"("r1")"), "r0", "r1",
       crossed},
      {"child with task statuses", rebindAd(task, R"("r0")"),
       rebindAd(rebindManaged("mcp-task.v1", R"(,"task_statuses":{"t":"done"})"), R"("r1")"), "r0",
       "r1", crossed},
      {"child sessions not an object", rebindAd(task, R"("r0")"),
       rebindAd(rebindManaged("mcp-task.v1", R"(,"sessions":[])"), R"("r1")"), "r0", "r1", crossed},
      {"child waiting", rebindAd(task, R"("r0")"),
       rebindAd(rebindManaged("mcp-task.v1", R"(,"waiting_user":true)"), R"("r1")"), "r0", "r1",
       waiting},
      {"child waiting flag not a boolean", rebindAd(task, R"("r0")"),
       rebindAd(rebindManaged("mcp-task.v1", R"(,"waiting_user":"no")"), R"("r1")"), "r0", "r1",
       waiting},
      // Avatar speech.
      {"avatar speech under the task protocol",
       rebindAd(task, R"("r0")", R"(,"ad_avatar_speak":{"run_id":"r0"})"),
       rebindAd(task, R"("r1")", R"(,"ad_avatar_speak":{"run_id":"r1"})"), "r0", "r1", avatar},
      {"avatar speech on the child only", rebindAd(media, R"("r0")"),
       rebindAd(media, R"("r1")", R"(,"ad_avatar_speak":{"run_id":"r1"})"), "r0", "r1", avatar},
      {"avatar speech not an object", rebindAd(media, R"("r0")", R"(,"ad_avatar_speak":"r0")"),
       rebindAd(media, R"("r1")", R"(,"ad_avatar_speak":{"run_id":"r1"})"), "r0", "r1", avatar},
      {"avatar speech of the parent padded",
       rebindAd(media, R"("r0")", R"(,"ad_avatar_speak":{"run_id":" r0"})"),
       rebindAd(media, R"("r1")", R"(,"ad_avatar_speak":{"run_id":"r1"})"), "r0", "r1", avatar},
      {"avatar speech of the child for another run",
       rebindAd(media, R"("r0")", R"(,"ad_avatar_speak":{"run_id":"r0"})"),
       rebindAd(media, R"("r1")", R"(,"ad_avatar_speak":{"run_id":"r0"})"), "r0", "r1", avatar},
  };
  // Contexts are parsed anew for each case because the call changes both in place.
  for (const RebindCase& c : cases) {
    SCOPED_TRACE(c.name);
    AgentPlatformExecutionContext parent = rebindContext(c.parent);
    AgentPlatformExecutionContext child = rebindContext(c.child);
    Status st = normalizeAdQuestionContinuationRebinding(parent, child, c.asked, c.next);
    if (!c.wantError.empty()) {
      // An ASSERT leaves the whole test body, so the first case with the wrong outcome hides the
      // cases after it; the trace names the case.
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().Text(), c.wantError);
      // What a refused call leaves in the two contexts is not checked, so callers should not read
      // a promise into this test.
      continue;
    }
    ZELNOR_ASSERT_OK(st);
    // Compared as JSON values, since the serializer sorts keys while the expected texts put
    // "execution_surface" first. The parent is checked as well as the child because rebinding
    // strips its observations too.
    EXPECT_TRUE(
        AgentPlatformJSONSemanticallyEqual(agentPlatformExecutionContextJSON(parent), c.wantParent))
        << agentPlatformExecutionContextJSON(parent);
    EXPECT_TRUE(
        AgentPlatformJSONSemanticallyEqual(agentPlatformExecutionContextJSON(child), c.wantChild))
        << agentPlatformExecutionContextJSON(child);
  }
}

}  // namespace
}  // namespace zelnor::database
