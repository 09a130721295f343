// The start commands of the native world (NativeStartCommandsTest), and a start-command worker as
// the host runs one, on the fake clock and the durable-engine fake: it
// lists the due start commands of its route, claims each, starts the claimed run's engine workflow
// and records the engine's run id, or defers when the engine's answer is lost or the canvas
// projection is not ready.
//
//   StartCommandWorker worker(store, route, &engine, &clock_);
//   worker.Answer([](const NativeMemberDispatchClaim&) { return StartAnswer::kLost; });
//   Result<StartRound> round = worker.RunOnce(ctx_);
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/fake_clock.h"
#include "tests/support/status_matchers.h"
#include "tests/support/workflowhost/workflow_host.h"
#include "zelnor/workflow/nativeruns/nativeruns_testing.h"
#include "zelnor/workflow/nativeruns/start_commands.h"

namespace zelnor::workflow::nativetesting {

enum class StartAnswer { kAccepted, kLost, kProjectionPending };

struct StartRound {
  std::vector<NativeMemberDispatchClaim> Claims;
  int Recorded = 0;
  int Deferred = 0;
  int Projected = 0;
  std::vector<Error> Errors;  // of the claims and the reports, in order
};

class StartCommandWorker {
 public:
  StartCommandWorker(Store store, nativeprotocol::NativeProtocolRoute route,
                     testsupport::workflowhost::FakeEngine* engine,
                     const testsupport::FakeClock* clock)
      : store_(std::move(store)), route_(std::move(route)), engine_(engine), clock_(clock) {}

  // How the engine's start is seen for a claim (accepted by default).
  void Answer(std::function<StartAnswer(const NativeMemberDispatchClaim&)> answer) {
    answer_ = std::move(answer);
  }

  // One round at the clock's now: list, then claim, start and report each listed command.
  Result<StartRound> RunOnce(const Context& ctx) {
    const Time now = clock_->Now();
    Result<std::vector<std::string>> due =
        ListNativeMemberDispatch(store_, ctx, route_, now, kNativeMemberDispatchMaxList, {});
    if (!due) return Fail(due.error());
    StartRound round;
    for (const std::string& id : *due) {
      Result<std::optional<NativeMemberDispatchClaim>> claim =
          ClaimNativeMemberDispatch(store_, ctx, id, route_, now);
      if (!claim) {
        round.Errors.push_back(claim.error());
        continue;
      }
      if (!*claim) continue;
      round.Claims.push_back(**claim);
      const StartAnswer answer = answer_ ? answer_(**claim) : StartAnswer::kAccepted;
      Status st;
      if (answer == StartAnswer::kProjectionPending) {
        st = DeferNativeMemberProjection(store_, ctx, **claim, route_, now);
        ++round.Projected;
      } else {
        const std::string runID = engine_->Start((*claim)->Run.TemporalWorkflowID);
        if (answer == StartAnswer::kLost) {
          st = DeferNativeMemberDispatch(store_, ctx, **claim, route_, now);
          ++round.Deferred;
        } else {
          st = RecordNativeMemberDispatch(store_, ctx, **claim, route_, runID, now);
          ++round.Recorded;
        }
      }
      if (!st) round.Errors.push_back(st.error());
    }
    return round;
  }

 private:
  Store store_;
  nativeprotocol::NativeProtocolRoute route_;
  testsupport::workflowhost::FakeEngine* engine_;
  const testsupport::FakeClock* clock_;
  std::function<StartAnswer(const NativeMemberDispatchClaim&)> answer_;
};

// The native world with start commands.
class NativeStartCommandsTest : public NativeRunsTest {
 public:
  // The run's start command as the host writes it: pending, attempts 0, created and updated now.
  AgentPlatformTaskCommandPO SeedStartCommand(const WorkflowRunPO& run) {
    AgentPlatformTaskCommandPO cmd;
    cmd.CommandID = NativeMemberDispatchID(run.WorkflowRunID);
    cmd.TaskID = kWorldTask;
    cmd.CommandType = std::string(kNativeMemberWorkflowStart);
    cmd.IdempotencyKey = cmd.CommandID;
    nativeMemberDispatchPayload payload;
    payload.Binding = binding_;
    payload.ExecutionID = run.WorkflowRunID;
    cmd.PayloadJSON = orm::Json(*json::Marshal(payload));
    cmd.Status = "pending";
    cmd.CreatedAt = clock_.Now();
    cmd.UpdatedAt = clock_.Now();
    ZELNOR_EXPECT_OK(db_.Create(ctx_, &cmd));
    return cmd;
  }

  AgentPlatformTaskCommandPO ReadCommand(const std::string& id) {
    AgentPlatformTaskCommandPO cmd;
    Status st =
        db_.Model<AgentPlatformTaskCommandPO>().Where("command_id = ?", id).First(ctx_, &cmd);
    ZELNOR_EXPECT_OK(st);
    return cmd;
  }

  nativeMemberDispatchPayload ReadPayload(const std::string& id) {
    nativeMemberDispatchPayload payload;
    ZELNOR_EXPECT_OK(json::Unmarshal(ReadCommand(id).PayloadJSON.text, &payload));
    return payload;
  }

  nativeprotocol::NativeProtocolRoute Route() const { return binding_.Route(); }
};

}  // namespace zelnor::workflow::nativetesting
