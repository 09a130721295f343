/*
 * Pins the labels produced for errors, payloads, model names, durations and observations, mostly
 * through tables whose rows name an input and the expected label. Many rows exist to fix
 * precedence, using input that more than one rule would accept. The later tests build a whole
 * observation from a sample run, apply request scopes to copies of it, and finally feed malformed
 * bytes through the same functions.
 */
#include "zelnor/workflow/store/classification.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "tests/support/status_matchers.h"
#include "zelnor/common/credits/credits.h"
#include "zelnor/workflow/engine/engine.h"
#include "zelnor/workflow/errors.h"
#include "zelnor/workflow/store/classification_internal.h"
#include "zelnor/workflow/store/records.h"

namespace zelnor::workflow {
namespace {

TEST(WorkflowMetricErrorClass, Errors) {
  struct Case {
    const char* name;
    Error err;
    const char* want;
  };
  // The rows down to "drift" are recognised by error identity, some of them through a wrapper; the
  // rest carry plain messages and exercise the substring rules. Mixed case in "network TIMEOUT"
  // and "Quota Exceeded" shows that case is ignored.
  const Case cases[] = {
      {"none", Error(), "none"},
      {"engine cancel wins over credits",
       Error::Wrap("both", {engine::NewEngineCanceled(), common::credits::ErrInsufficientCredits}),
       "business.canceled"},
      {"credits", Errorf("x: %w", common::credits::ErrInsufficientCredits),
       "business.insufficient_credits"},
      {"invalid payload", Errorf("x: %w", ErrNodeInvalidPayload), "business.invalid_input"},
      {"invalid actor", ErrNodeInvalidActor, "business.invalid_actor"},
      {"invalid output", ErrNodeInvalidOutput, "internal.invalid_output"},
      {"forbidden", ErrNodeForbidden, "business.forbidden"},
      {"executor missing", ErrNodeExecutorMissing, "internal.executor_missing"},
      {"not registered", ErrNodeInterfaceNotRegistered, "internal.executor_missing"},
      {"temporal", ErrTemporalBackendUnavailable, "dep.temporal_unavailable"},
      {"durable", ErrDurableUnsupported, "internal.durable_unsupported"},
      {"drift", ErrPlanChecksumDrift, "internal.plan_checksum_drift"},
      {"timeout before network", Error::New("network TIMEOUT"), "dep.timeout"},
      {"safety before rate limit", Error::New("Rate Limit safety"), "business.content_policy"},
      {"quota", Error::New("Quota Exceeded"), "business.insufficient_credits"},
      {"invalid response", Error::New("invalid response body"), "internal.invalid_output"},
      {"invalid request", Error::New("invalid request"), "business.invalid_input"},
      {"invalid alone", Error::New("invalid thing"), "internal.unknown"},
      {"server", Error::New("status 503"), "dep.server_error"},
      {"not found", Error::New("Not Found"), "business.not_found"},
      {"unauthorized", Error::New("unauthorized"), "business.forbidden"},
      {"dns", Error::New("dns lookup"), "dep.network_error"},
      {"other", Error::New("boom"), "internal.unknown"},
  };
  // The row name is printed on failure, since the loop gives the same source position for each
  // row.
  for (const Case& c : cases) EXPECT_EQ(WorkflowMetricErrorClass(c.err), c.want) << c.name;
}

TEST(WorkflowMetricErrorClass, Payloads) {
  struct Case {
    const char* name;
    std::string payload;
    const char* want;
  };
  // The first three rows have no object to read, so the text itself is classified or, when empty,
  // gives internal.unknown. The category rows show that input_material and config_validation
  // override the wording, and the remaining ones show the order in which members are tried.
  const Case cases[] = {
      {"empty", "", "internal.unknown"},
      {"not an object", "\"rate limit\"", "dep.rate_limit"},
      {"not JSON", "service unavailable{", "dep.server_error"},
      {"message only", R"({"message":"service unavailable"})", "dep.server_error"},
      {"input material not found by code",
       R"({"category":"input_material","code":"input_material_not_found"})", "business.not_found"},
      {"input material invalid",
       R"({"category":"input_material","reason":"input_material_invalid"})",
       "business.invalid_input"},
      {"config validation", R"({"category":"config_validation","reason":"timeout"})",
       "business.invalid_input"},
      {"blank reason skipped", R"({"reason":"   ","code":"rate_limit"})", "dep.rate_limit"},
      {"reason first", R"({"reason":"timeout","code":"not found"})", "dep.timeout"},
      {"non-string members", R"({"reason":5,"code":true})", "internal.unknown"},
      {"whole text fallback", R"({"x":"nsfw"})", "business.content_policy"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WorkflowMetricErrorClassFromPayload(c.payload), c.want) << c.name;
  }
}

TEST(WorkflowSafeLabel, Rules) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The last two rows sit on either side of the length limit, 256 and 257 bytes. The "caf" row
  // holds a valid two-byte UTF-8 letter and the next one a byte that is never valid UTF-8; both
  // are refused for not being ASCII.
  const Case cases[] = {
      {"", ""},
      {"node-1_a.b:c", "node-1_a.b:c"},
      {"a/b", "redacted"},
      {"a b", "redacted"},
      {"caf\xc3\xa9", "redacted"},
      {"\xff", "redacted"},
      {std::string(256, 'a'), std::string(256, 'a')},
      {std::string(257, 'a'), "redacted"},
  };
  for (const Case& c : cases) EXPECT_EQ(WorkflowSafeLabel(c.in), c.want) << c.in;
}

TEST(MetricModelFromInputRefs, Labels) {
  struct Case {
    const char* in;
    const char* want;
  };
  // An empty string gives "none" but "[1]" gives "unknown", because the latter is present and is
  // not an object. In the kling-v2 row the blank outer model yields to the nested one, whose
  // spaces are trimmed before the label filter would reject them.
  const Case cases[] = {
      {"", "none"},
      {"[1]", "unknown"},
      {"not json", "unknown"},
      {R"({"model":"  ","options":{"model":"  kling-v2  "}})", "kling-v2"},
      {R"({"model":5})", "none"},
      {R"({"model":"gpt-image"})", "gpt-image"},
      // A model name is user input: it reaches the metric only through the safe label.
      {R"({"model":"my secret model"})", "redacted"},
  };
  for (const Case& c : cases) EXPECT_EQ(MetricModelFromInputRefs(c.in), c.want) << c.in;
}

TEST(WorkflowMetricNodeDuration, Cases) {
  const Time done = Time::FromUnix(1000, 0);
  // Starts with neither time set; the steps below add them one at a time, so their order matters.
  WorkflowNodeRunPO run;
  EXPECT_EQ(WorkflowMetricNodeDuration(nullptr, done), Duration::zero());
  EXPECT_EQ(WorkflowMetricNodeDuration(&run, Time()), Duration::zero());
  run.CreatedAt = Time::FromUnix(990, 0);
  EXPECT_EQ(WorkflowMetricNodeDuration(&run, done), std::chrono::seconds(10));
  // With both times present the start wins: 1000 - 995 is 5 seconds, not the 10 counted from
  // creation.
  run.StartedAt = Time::FromUnix(995, 0);
  EXPECT_EQ(WorkflowMetricNodeDuration(&run, done), std::chrono::seconds(5));
  run.StartedAt.reset();
  // Creation one second after completion would give -1, which has to come out as zero.
  run.CreatedAt = Time::FromUnix(1001, 0);
  EXPECT_EQ(WorkflowMetricNodeDuration(&run, done), Duration::zero());
}

TEST(WorkflowNodeObservationClassification, CanonicalOrUnknown) {
  WorkflowNodeFailurePayload p;
  p.Stage = "model_execution";
  p.Category = "rate_limit";
  // Not in the reason list, while stage and category are, so only the reason should be lost.
  p.Reason = "made_up";
  workflowNodeClassification c = workflowNodeObservationClassification(p);
  EXPECT_EQ(c.state, "canonical_payload");
  EXPECT_EQ(c.category, "rate_limit");
  EXPECT_EQ(c.reason, "unknown");
  ASSERT_TRUE(p.SafeDiagnostic().has_value());
  EXPECT_EQ(p.SafeDiagnostic()->Reason, "unknown");
  p.Reason = "rate_limited";
  EXPECT_EQ(workflowNodeObservationClassification(p).reason, "rate_limited");
  // A single capital letter is enough to leave the vocabulary, and it takes the category down with
  // it although "rate_limit" is still valid.
  p.Stage = "Model_execution";
  c = workflowNodeObservationClassification(p);
  EXPECT_EQ(c.state, "unknown");
  EXPECT_EQ(c.category, "unknown");
  EXPECT_FALSE(p.SafeDiagnostic().has_value());
  // These sizes must be updated together with the lists, so that a value is not added or dropped
  // unnoticed.
  EXPECT_EQ(WorkflowNodeFailureReasons().size(), 33u);
  EXPECT_EQ(WorkflowNodeFailureCategories().size(), 12u);
}

// A run with one id that the label filter rejects, the slash in NodeID, and with
// TemporalActivityID left unset to cover the empty label.
WorkflowNodeRunPO sampleRun() {
  WorkflowNodeRunPO run;
  run.WorkflowRunID = "run-1";
  run.NodeRunID = "nr-1";
  run.NodeID = "a/b";
  run.NodeType = "task";
  run.NodeInterface = "media.generate.image";
  run.Attempt = 2;
  run.AgentRunID = "agent-1";
  return run;
}

TEST(WorkflowNodeFailureObservation, FilledAndScoped) {
  // Two members are wrong on purpose: the space in "E 1" makes the code unfit for a label, and
  // "yes" is a string where a boolean is expected.
  const std::string payload =
      R"({"code":"E 1","reason":"rate_limited","stage":"submission","category":"rate_limit","retryable":true,"reportable":"yes"})";
  WorkflowNodeObservation o = WorkflowNodeFailureObservation(sampleRun(), payload);
  EXPECT_EQ(o.Kind, "failed");
  EXPECT_EQ(o.WorkflowRunID, "run-1");
  EXPECT_EQ(o.NodeID, "redacted");
  EXPECT_EQ(o.ActivityID, "");
  EXPECT_EQ(o.AgentRunID, "agent-1");
  EXPECT_EQ(o.Attempt, 2);
  EXPECT_EQ(o.ErrorBytes, static_cast<int64_t>(payload.size()));
  // Comes from the reason, which is tried before the code: "rate_limited" contains "rate_limit".
  EXPECT_EQ(o.ErrorClass, "dep.rate_limit");
  EXPECT_EQ(o.ErrorCode, "redacted");
  EXPECT_EQ(o.ClassificationState, "canonical_payload");
  EXPECT_EQ(o.FailureReason, "rate_limited");
  EXPECT_TRUE(o.Retryable);
  EXPECT_FALSE(o.Reportable);  // not a boolean: left empty

  struct Case {
    const char* name;
    workflowNodeObservationScope scope;
    bool applied;
  };
  // Only the first scope names the run of the observation. "run 1" differs from "run-1" by a
  // space, which the label filter does not allow.
  const Case cases[] = {
      {"same run", {"run-1", "p", "t", "c"}, true},
      {"other run", {"run-2", "p", "t", "c"}, false},
      {"empty run", {"", "p", "t", "c"}, false},
      {"unsafe run", {"run 1", "p", "t", "c"}, false},
  };
  for (const Case& c : cases) {
    // Each row gets a fresh copy, so ids applied by one row cannot hide a failure in the next.
    WorkflowNodeObservation scoped = o;
    Context ctx = WithWorkflowNodeObservationScope(Context::Background(), c.scope);
    ApplyWorkflowNodeObservationScope(&ctx, &scoped);
    EXPECT_EQ(scoped.ProjectID, c.applied ? "p" : "") << c.name;
    EXPECT_EQ(scoped.CanvasID, c.applied ? "c" : "") << c.name;
  }
  // A context that carries no scope must leave the observation equal in all its fields.
  Context bare = Context::Background();
  WorkflowNodeObservation untouched = o;
  ApplyWorkflowNodeObservationScope(&bare, &untouched);
  EXPECT_EQ(untouched, o);
  // Passes by not crashing on a null context.
  ApplyWorkflowNodeObservationScope(nullptr, &untouched);
}

// Whatever the bytes, the classification answers a label of its vocabulary.
TEST(WorkflowClassification, HostileInputNeverFails) {
  // The fixed seed makes the random inputs the same on each run, so a failure can be reproduced.
  std::mt19937 rng(7);
  // Covers extreme nesting, an unfinished object, invalid UTF-8 inside and outside a string, and a
  // duplicate key.
  std::vector<std::string> inputs = {std::string(100000, '['),
                                     std::string(5000, '{') + "\"a\":", "\xc3\x28",
                                     "{\"reason\":\"\xff\xfe\"}", "{\"a\":1,\"a\":2}"};
  // Well-formed JSON with 2000 nested objects, far past the depth limit of 64, so it is refused
  // for depth and not for syntax.
  std::string deep;
  for (int i = 0; i < 2000; ++i) deep += "{\"a\":";
  inputs.push_back(deep + "1" + std::string(2000, '}'));
  for (int i = 0; i < 200; ++i) {
    // Lengths run from 0 to 63, so an empty payload may occur, and the bytes may include NUL.
    std::string s(rng() % 64, '\0');
    for (char& ch : s) ch = static_cast<char>(rng());
    inputs.push_back(s);
  }
  const auto& classes = WorkflowMetricErrorClasses();
  for (const std::string& in : inputs) {
    const std::string cls = WorkflowMetricErrorClassFromPayload(in);
    // The exact class is not the point here; it only has to belong to the published list.
    EXPECT_NE(std::find(classes.begin(), classes.end(), cls), classes.end()) << cls;
    const std::string model = MetricModelFromInputRefs(in);
    // "none", "unknown" and "redacted" cover the cases without a usable name, so the label must
    // not be empty even for empty input.
    EXPECT_FALSE(model.empty());
    WorkflowNodeObservation o = WorkflowNodeFailureObservation(sampleRun(), in);
    EXPECT_EQ(o.ErrorBytes, static_cast<int64_t>(in.size()));
  }
}

}  // namespace
}  // namespace zelnor::workflow
