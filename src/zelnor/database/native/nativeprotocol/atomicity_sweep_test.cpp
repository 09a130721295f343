// The native protocol's multi-statement writes beyond the task binding (its row is in
// task_binding_test.cpp), each faulted at every statement (tests/support's sweep): the ingest of
// a paused session, the session operations, and the steps of the resume delivery.
#include "tests/support/atomicity_sweep.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "zelnor/database/native/nativeprotocol/delivery_testing.h"
#include "zelnor/database/native/nativeprotocol/session_testing.h"

namespace zelnor::database {
namespace {

// Seeds for the session operations. A setup writes its starting state through db_, while the run
// callback wraps the sweep's own session in a Database, so the operation's statements pass through
// the session being faulted. The two paths must stay apart: a seed moved into a run callback would
// be faulted along with the operation.
class SessionOpsAtomicitySweepTest : public testsupport::SessionOpsTest {
 protected:
  // Builds the call by joining text, so the id must need no JSON escaping; plain ids such as "e1"
  // are used. The call carries no request id, which is why the execution rows pass the request
  // separately where they need one.
  static std::string ExecuteCall(const std::string& id) {
    return R"({"tool_call_id":")" + id +
           R"(","tool_name":"workflow_execute_generation_batch","type":"call"})";
  }

  // The fixture's task, its start contract and a request of two members (request_).
  Status SeedTask() {
    // The reseed comes first because the request is prepared for the task it leaves behind.
    if (Status st = ReseedTask(true); !st) return Fail(st.error());
    request_ = Prepare("op-1", 2);
    // Prepare hands back the request itself and no error, so a failed assertion inside it shows
    // only in the gtest state. HasFailure covers the whole running test: once an expectation has
    // failed, later seeds of the same test report an error too.
    return HasFailure() ? Errorf("the request's seed failed") : Ok();
  }
  // The same, and ap-session-1 paused on the calls (built once the request is registered).
  Status SeedPause(const std::function<std::vector<std::string>()>& calls) {
    // The calls come in as a function because request_.Request.ID holds the right value only after
    // this line; a ready-made list would carry the id of an earlier seed, or an empty one.
    if (Status st = SeedTask(); !st) return Fail(st.error());
    // The pause is made by the ingest itself and not by inserted rows, so the operations meet the
    // state that ingest leaves.
    Result<NativeProtocolAdvance> adv = Ingest(Facts(Snapshot(calls())));
    if (!adv) return Fail(adv.error());
    return Ok();
  }
  // Looks up the id that the ingest stored for a question call. Question calls are bound under the
  // kind "approval" as well, so that is the kind asked for. A failed read and a binding without a
  // question both give the empty string, which then reaches the operation as the question id.
  std::string QuestionOf(const std::string& call) {
    Result<nativeprotocol::CallBinding> b = nativeprotocol::NewStore(db_).ReadCallBinding(
        ctx_, Binding().Scope(), Paused(), {call, "approval"});
    return b && b->Question ? b->Question->ID : "";
  }

  // The tables the session operations' rows dump and empty.
  static std::vector<std::string> Tables() {
    std::vector<std::string> tables = SweptTables();
    tables.emplace_back("agent_platform_generation_approval_session_mode_commands");
    return tables;
  }
  // The leading :: names zelnor::testsupport outright, because lookup of a plain testsupport from
  // here starts inside zelnor::database. The clock handed over is the fixture's, so the sweep and
  // the seeds share one time source.
  void Sweep(const std::string& family, const std::vector<::zelnor::testsupport::SweepRow>& rows) {
    ::zelnor::testsupport::AtomicitySweep(db_, database_->dsn(), clock_.AsClock())
        .Expect(family, rows);
  }

  // Replaced by each SeedTask. The row callbacks capture the fixture by reference and read the id
  // when they run, so they see the request of the latest seed.
  nativeprotocol::PreparedRequest request_;
  // Shared by the runs of the test that uses it, so it is not reset between one run and the next.
  testsupport::ExecutionCallbackDouble host_;
  testsupport::QuestionAnswerDouble answers_;
};

// The three tables of the session operations run as three tests, so that ctest runs them side by
// side.
class SessionDecisionsAtomicitySweepTest : public SessionOpsAtomicitySweepTest {};
class SessionExecutionAtomicitySweepTest : public SessionOpsAtomicitySweepTest {};

TEST_F(SessionOpsAtomicitySweepTest, AtomicitySweep) {
  // Declared outside the rows because they are built from it; each row takes its own copy of the
  // list.
  const std::vector<std::string> tables = Tables();
  Sweep("nativeprotocol ingest",
        {
            {
                .operation = "ApplyNativeProtocolFacts",
                .tables = tables,
                .setup = [&](const Context&) { return SeedTask(); },
                .run = [&](const Context& ctx, const orm::Session& s) -> Status {
                  // One plain call and one approval call bound to the seeded request, so the swept
                  // ingest handles both kinds in one snapshot. SweepStatus reduces the returned
                  // Result to the Status a row must give.
                  return ::zelnor::testsupport::SweepStatus(ApplyNativeProtocolFacts(
                      Database(s, false), ctx, Binding(),
                      Facts(Snapshot({PlainCall("c1"), ApprovalCall("a1", request_.Request.ID)}))));
                },
                .volatile_columns = {"event_id"},  // random
            },
            {
                // The export stop, which closes the resume enqueued before it.
                .operation = "ApplyNativeProtocolFacts (export failed)",
                .tables = tables,
                .setup = [&](const Context&) -> Status {
                  // The setup has to reach an enqueued resume before the export stop runs. It
                  // seeds the task, then ingests a pause whose plain call c1 already has both its
                  // binding and its result.
                  if (Status st = SeedTask(); !st) return Fail(st.error());
                  NativeProtocolFacts complete = Facts(testsupport::PausedSnapshotFixture());
                  BindPlain(complete, "c1", request_.Request.ID);
                  // With the result of c1 supplied in the same facts as its binding, the pause has
                  // what it needs to go on, and the ingest answers with a resume command.
                  complete.Feedback = {PlainResult("c1", request_.Request.ID)};
                  Result<NativeProtocolAdvance> adv = Ingest(complete);
                  if (!adv) return Fail(adv.error());
                  // An empty command id means that no resume was enqueued. The setup fails then,
                  // since the stop would have nothing to close and the row would sweep a shorter
                  // path than its name says.
                  return adv->CommandID.empty() ? Errorf("no resume enqueued") : Ok();
                },
                .run = [&](const Context& ctx, const orm::Session& s) -> Status {
                  // The stop repeats the snapshot of the setup, so it concerns the same paused
                  // session. It brings no bindings or feedback of its own; ExportFailed is what
                  // sets it apart.
                  NativeProtocolFacts stop = Facts(testsupport::PausedSnapshotFixture());
                  stop.ExportFailed = true;
                  return ::zelnor::testsupport::SweepStatus(
                      ApplyNativeProtocolFacts(Database(s, false), ctx, Binding(), stop));
                },
                .volatile_columns = {"event_id"},  // random
            },
        });
}

// The pause activity's sync leaves out the resume's delivery view and timeline anchor when their
// reads fail (they only enrich its display payload): faults there are absorbed.
TEST_F(SessionDecisionsAtomicitySweepTest, AtomicitySweep) {
  const std::vector<std::string> tables = Tables();
  Sweep("nativeprotocol decisions",
        {
            {
                .operation = "SubmitNativeProtocolDecisions",
                .tables = tables,
                .setup =
                    [&](const Context&) {
                      // The inner lambda delays reading request_ until SeedPause has seeded the
                      // task. Building the vector here at once would use the id from before the
                      // seed.
                      return SeedPause([&] {
                        return std::vector<std::string>{ApprovalCall("a1", request_.Request.ID)};
                      });
                    },
                .run = [&](const Context& ctx, const orm::Session& s) -> Status {
                  // The two decisions match the two members that SeedTask prepares with
                  // Prepare("op-1", 2); a change of that count needs the same change here.
                  NativeProtocolDecisionSubmission sub = Submission(request_, {true, true});
                  // The session-wide allowance is submitted together with the decisions, so the
                  // statements it causes are swept in the same row.
                  sub.AllowScope = std::string(kNativeAllowScopeSession);
                  return ::zelnor::testsupport::SweepStatus(SubmitNativeProtocolDecisions(
                      Database(s, false), ctx, Route(), Invocation(), sub));
                },
                .volatile_columns = {"event_id"},  // random
                .ignores_optional_reads = true,
            },
            {
                .operation = "SubmitNativeProtocolQuestion",
                .tables = tables,
                .setup =
                    [&](const Context&) {
                      // Nothing is captured, because this question call does not depend on the
                      // prepared request.
                      return SeedPause([] {
                        return std::vector<std::string>{QuestionCall("q1", kStyleQuestion)};
                      });
                    },
                .run = [&](const Context& ctx, const orm::Session& s) -> Status {
                  // The question id is known only after the ingest has stored it, so it is looked
                  // up here and not when the row is built. The lookup reads through db_ and
                  // finishes before the operation starts, so it is not one of the statements
                  // faulted on s.
                  return ::zelnor::testsupport::SweepStatus(
                      SubmitNativeProtocolQuestion(Database(s, false), ctx, Route(), Invocation(),
                                                   "q1", QuestionOf("q1"), answers_.Function()));
                },
                .volatile_columns = {"event_id"},  // random
                .ignores_optional_reads = true,
            },
        });
}

// The three rows start from the same pause on a single execute call e1 that names no request. They
// differ in what becomes of it: it is executed with a request, rejected, or expired as unbound.
TEST_F(SessionExecutionAtomicitySweepTest, AtomicitySweep) {
  const std::vector<std::string> tables = Tables();
  Sweep("nativeprotocol execution",
        {
            {
                .operation = "WithNativeProtocolExecution",
                .tables = tables,
                .setup =
                    [&](const Context&) {
                      return SeedPause([] { return std::vector<std::string>{ExecuteCall("e1")}; });
                    },
                .run = [&](const Context& ctx, const orm::Session& s) -> Status {
                  // The operation returns a plain Status, so SweepStatus is not needed. The
                  // request id passed here is the seeded one, since the call itself names none.
                  return WithNativeProtocolExecution(Database(s, false), ctx, Route(), Invocation(),
                                                     "e1", request_.Request.ID, host_.Callback());
                },
                .volatile_columns = {"event_id"},  // random
            },
            {
                .operation = "RecordNativeProtocolExecutionRejection",
                .tables = tables,
                .setup =
                    [&](const Context&) {
                      return SeedPause([] { return std::vector<std::string>{ExecuteCall("e1")}; });
                    },
                .run = [&](const Context& ctx, const orm::Session& s) -> Status {
                  // No request id is passed: the rejection is recorded for the call alone.
                  return RecordNativeProtocolExecutionRejection(Database(s, false), ctx, Route(),
                                                                Invocation(), "e1");
                },
                .volatile_columns = {"event_id"},  // random
            },
            {
                .operation = "ExpireNativeProtocolUnboundExecutes",
                .tables = tables,
                .setup =
                    [&](const Context&) {
                      return SeedPause([] { return std::vector<std::string>{ExecuteCall("e1")}; });
                    },
                .run = [&](const Context& ctx, const orm::Session& s) -> Status {
                  // Unlike the two rows before, this operation takes the binding and the paused
                  // session directly, without a route or an invocation.
                  return ::zelnor::testsupport::SweepStatus(ExpireNativeProtocolUnboundExecutes(
                      Database(s, false), ctx, Binding(), Paused()));
                },
                .volatile_columns = {"event_id"},  // random
            },
        });
}

// Seeds for the delivery steps of one resume. Each step needs the results of those before it, and
// the claim has to pass from the worker that seeds to the worker that is swept; claim_ carries it
// across.
class DeliveryAtomicitySweepTest : public testsupport::DeliveryTest {
 protected:
  // The fixture's waiting task with its resume, claimed; then, as far as `upto` says, the context
  // bound, the first post prepared and the runtime's receipt recorded.
  enum class Step { kClaimed, kBound, kPrepared, kAccepted };
  // Plays the delivery up to and including the given step. The comparisons below rely on the
  // declared order of Step: kPrepared, for example, runs claim, bind and prepare but leaves out
  // the receipt. A new step must be declared at its place in the delivery. With nullopt the resume
  // stays unclaimed.
  Status SeedDelivery(std::optional<Step> upto) {
    testsupport::SeedBoundNativeTask(db_, ctx_, clock_.Now(), "waiting_user", std::nullopt,
                                     std::string(kSourceContext), Binding());
    // The seeding call reports trouble only through fatal gtest assertions, which end that
    // function but not this one, so the state is checked before going on.
    if (HasFatalFailure()) return Errorf("the task's seed failed");
    AddResume();
    // Cleared before the early return below; otherwise a seed without a claim would leave the
    // claim of an earlier seed for On to hand out.
    claim_.reset();
    if (!upto) return Ok();
    testsupport::FakeDeliveryWorker worker = Worker();
    Result<bool> claimed = worker.Claim("native-pause-r1");
    if (!claimed) return Fail(claimed.error());
    // Claim can succeed as a call and still answer false, meaning that the resume was not
    // obtained. The later steps need the claim, so the seed stops here.
    if (!*claimed) return Errorf("not claimed");
    if (*upto >= Step::kBound) {
      Result<NativeProtocolResumePayload> bound =
          worker.Bind(kSourceContext, kMetadata, Environment());
      if (!bound) return Fail(bound.error());
    }
    if (*upto >= Step::kPrepared) {
      Result<bool> prepared = worker.Prepare(testsupport::PausedSnapshotFixture(), "digest-1");
      if (!prepared) return Fail(prepared.error());
    }
    if (*upto >= Step::kAccepted) {
      // The 202 status with the accepted body is the receipt that the completion step builds on.
      Result<NativeProtocolResumePayload> accepted =
          worker.Receipt(202, testsupport::AcceptedResumeFixture());
      if (!accepted) return Fail(accepted.error());
    }
    // Saved only once the wanted steps have succeeded, so a seed that failed half way leaves
    // claim_ empty.
    claim_ = worker.claim();
    return Ok();
  }
  // A worker on the sweep's session holding the seeded claim.
  testsupport::FakeDeliveryWorker On(const orm::Session& s) {
    // A new worker for each call, so no state of the seeding worker reaches the swept step except
    // the claim. Its Database wraps s, which puts the statements of the step under the sweep.
    testsupport::FakeDeliveryWorker worker(Database(s, false), Route(), clock_);
    if (claim_) worker.set_claim(*claim_);
    return worker;
  }

  // Empty for the claim row, whose operation has to obtain the claim itself.
  std::optional<NativeProtocolResumeClaim> claim_;
};

TEST_F(DeliveryAtomicitySweepTest, AtomicitySweep) {
  const std::vector<std::string> tables = {
      "agent_platform_tasks", "agent_platform_runs", "agent_platform_task_commands",
      "agent_platform_conversations", "agent_platform_native_protocol_bindings"};
  // Makes the setup of a row. The returned callback outlives this call, so upto is captured by
  // value; a reference to the parameter would dangle by the time the sweep runs it.
  auto seed = [&](std::optional<Step> upto) {
    return [&, upto](const Context&) { return SeedDelivery(upto); };
  };
  // The rows follow the delivery, each seeded just as far as its operation needs: binding starts
  // from the claim, preparing from the bound context, the receipt from the prepared post,
  // completion from the accepted receipt. The retry also starts from a prepared post, one without
  // a receipt.
  const std::vector<::zelnor::testsupport::SweepRow> rows = {
      {
          .operation = "ClaimNativeProtocolResume",
          .tables = tables,
          .setup = seed(std::nullopt),
          .run = [&](const Context&, const orm::Session& s) -> Status {
            // A claim that answers false is turned into an error, so a run that obtained nothing
            // does not count as a success.
            Result<bool> claimed = On(s).Claim("native-pause-r1");
            if (!claimed) return Fail(claimed.error());
            return *claimed ? Ok() : Status(Errorf("not claimed"));
          },
      },
      {
          .operation = "BindNativeProtocolResumeContext",
          .tables = tables,
          .setup = seed(Step::kClaimed),
          .run = [&](const Context&, const orm::Session& s) -> Status {
            return ::zelnor::testsupport::SweepStatus(
                On(s).Bind(kSourceContext, kMetadata, Environment()));
          },
      },
      {
          .operation = "PrepareNativeProtocolResumePostWithWireDigest",
          .tables = tables,
          .setup = seed(Step::kBound),
          .run = [&](const Context&, const orm::Session& s) -> Status {
            // False means that the resume was closed before the post. The seeded resume is open,
            // so that answer is reported as an error.
            Result<bool> prepared = On(s).Prepare(testsupport::PausedSnapshotFixture(), "digest-1");
            if (!prepared) return Fail(prepared.error());
            return *prepared ? Ok() : Status(Errorf("closed before the post"));
          },
      },
      {
          .operation = "RecordNativeProtocolResumeReceipt",
          .tables = tables,
          .setup = seed(Step::kPrepared),
          .run = [&](const Context&, const orm::Session& s) -> Status {
            return ::zelnor::testsupport::SweepStatus(
                On(s).Receipt(202, testsupport::AcceptedResumeFixture()));
          },
      },
      {
          .operation = "CompleteNativeProtocolResume",
          .tables = tables,
          .setup = seed(Step::kAccepted),
          .run = [&](const Context&, const orm::Session& s) -> Status {
            // The child snapshot in state "running" stands for the session that the accepted
            // resume created.
            return ::zelnor::testsupport::SweepStatus(
                On(s).Complete(testsupport::ChildSnapshotFixture("running")));
          },
      },
      {
          .operation = "RetryNativeProtocolResume",
          .tables = tables,
          .setup = seed(Step::kPrepared),
          .run = [&](const Context&, const orm::Session& s) -> Status { return On(s).Retry(); },
      },
  };
  ::zelnor::testsupport::AtomicitySweep(db_, database_->dsn(), clock_.AsClock())
      .Expect("nativeprotocol delivery", rows);
}

}  // namespace
}  // namespace zelnor::database
