// The task stream's store sweeps.
//
// Texts: the runtime's streamed text (an assistant text frame, a reasoning chunk) is refused with
// the writer's input error before any statement when it holds a NUL byte or invalid UTF-8, and is
// otherwise stored whole in the activity's content.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/support/store_sweeps.h"
#include "zelnor/database/timeline/taskstream/assistant_text.h"
#include "zelnor/database/timeline/taskstream/reasoning.h"
#include "zelnor/database/timeline/taskstream/stream_testing.h"

namespace zelnor::database {
namespace {

// Adds the two pieces a text sweep row needs here: reading an activity's stored content back, and
// recognising a writer's input error by its prefix.
class StreamSweepTest : public testsupport::TaskStreamTest {
 protected:
  // The content of the task's activity id, as stored.
  Result<std::optional<std::string>> Content(const Context& ctx, const std::string& id) {
    AgentPlatformActivityPO a;
    // Uses the context handed in by the sweep rather than the fixture's own.
    Status st = db_.Model<AgentPlatformActivityPO>().Where("activity_id = ?", id).First(ctx, &a);
    if (!st) return Fail(st.error());
    return std::optional<std::string>(a.ContentText);
  }
  // The returned function owns its copy of the prefix, so it can outlive the argument. Only the
  // start of the text is compared; the reason after it may vary.
  static std::function<bool(const Error&)> InputError(std::string prefix) {
    return [prefix = std::move(prefix)](const Error& e) { return e.Text().starts_with(prefix); };
  }
};

TEST_F(StreamSweepTest, TextSweep) {
  const std::vector<std::string> tables = {
      "agent_platform_tasks",      "agent_platform_runs",     "agent_platform_conversations",
      "agent_platform_activities", "agent_platform_messages", "agent_platform_activity_events"};
  // AddTask records its failures instead of returning them, so they are turned into an error
  // status here. HasFailure covers the whole test, so a failure in an earlier round also fails
  // this setup.
  auto task = [&](const Context&) -> Status {
    AddTask("t1");
    return HasFailure() ? Status(Errorf("the seed failed")) : Ok();
  };
  const std::vector<testsupport::TextRow> texts = {
      {
          .operation = "ApplyAgentPlatformAssistantText",
          .tables = tables,
          .setup = task,
          .call = [&](const Context& ctx,
                      const std::string& text) -> Result<std::optional<std::string>> {
            // Everything but the text is fixed, so a difference between rounds comes from the text
            // alone.
            ApplyAgentPlatformAssistantTextInput in;
            in.TaskID = "t1";
            in.RunID = "run-t1";
            in.SourceEventID = "e1";
            in.PlatformSSEID = "1-0";
            in.MessageID = "m-b1";
            in.TextBurstID = "b1";
            in.PlatformMessageID = "p-b1";
            in.Phase = "start";
            in.Text = text;
            in.OccurredAt = clock_.Now();
            Result<ApplyAgentPlatformAssistantTextResult> r = ApplyAgentPlatformAssistantText(
                store_, ctx, in, builders_.Snapshot(), builders_.Delta());
            if (!r) return Fail(r.error());
            // This writer returns the activity it wrote, and its id is taken from there; the
            // reasoning row below reads an id it seeded itself.
            return Content(ctx, r->Activity.ActivityID);
          },
          .invalid = InputError("apply agent platform assistant text: "),
      },
      {
          .operation = "ApplyAgentPlatformFirstReasoning",
          .tables = tables,
          .setup = [&](const Context&) -> Status {
            AddTask("t1");
            // The text goes into an activity that already exists, so the seed creates it under the
            // id that the call reads back.
            AddActivity("t1", "first-t1", "reasoning");
            return HasFailure() ? Status(Errorf("the seed failed")) : Ok();
          },
          .call = [&](const Context& ctx,
                      const std::string& text) -> Result<std::optional<std::string>> {
            Result<ApplyAgentPlatformFirstReasoningResult> r = ApplyAgentPlatformFirstReasoning(
                store_, ctx, "t1", "run-t1", "e1", text, false, clock_.Now(), builders_.Snapshot(),
                builders_.Delta());
            // The writer's error is passed on unchanged, because the prefix check needs its
            // original text.
            if (!r) return Fail(r.error());
            return Content(ctx, "first-t1");
          },
          .invalid = InputError("apply agent platform first reasoning: "),
      },
  };
  // The statement recorder goes in with the database, so that refused texts can be checked for
  // having sent nothing.
  testsupport::TextSweep(db_, statements_).Expect("timeline/taskstream", texts);
}

}  // namespace
}  // namespace zelnor::database
