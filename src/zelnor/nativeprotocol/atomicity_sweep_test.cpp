// The fact store's writers, each faulted at every statement (tests/support's sweep): a writer is
// one transaction (or a savepoint of the caller's), so a fault leaves no fact of it behind.
#include "tests/support/atomicity_sweep.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zelnor/nativeprotocol/store_testing.h"

namespace zelnor::nativeprotocol::testsupport {
namespace {

class FactStoreAtomicitySweepTest : public FactStoreTest {
 protected:
  // A request over h1 and h2, registered.
  Status SeedRequest() {
    request_ = NewReq({Member("h1"), Member("h2")});
    return store_.RegisterRequest(ctx_, scope_, request_);
  }
  // The request, and a pause on the given calls.
  Status SeedPause(const std::vector<PendingCall>& calls) {
    if (Status st = SeedRequest(); !st) return Fail(st.error());
    return store_.ConfirmPause(ctx_, scope_, session_, calls);
  }
  static TaskGuard LiveTask() {
    return [](orm::Session&) -> Status { return Ok(); };
  }
  // Binds the question call ask of the seeded pause (the store's own check of its metadata first).
  Status BindQuestion(const Store& on, const PendingCall& ask) const {
    Result<QuestionCall> question = newQuestionCall(
        session_, ask,
        R"({"type":"question","questions":[{"question":"Which?","options":[{"label":"a"},{"label":"b"}]}]})");
    if (!question) return Fail(question.error());
    CallBinding binding;
    binding.Call = ask;
    binding.Question = *question;
    return on.RegisterQuestionCall(ctx_, scope_, session_, binding);
  }

  Request request_;
};

TEST_F(FactStoreAtomicitySweepTest, AtomicitySweep) {
  const std::vector<std::string> tables = {std::string(NativeCoreSessionPO::TableName()),
                                           std::string(NativeCoreRequestPO::TableName()),
                                           std::string(NativeCoreMemberConfigPO::TableName()),
                                           std::string(NativeCoreDecisionPO::TableName()),
                                           std::string(NativeCoreAdmissionPO::TableName()),
                                           std::string(NativeCorePausePO::TableName()),
                                           std::string(NativeCoreCallPO::TableName()),
                                           std::string(NativeCoreFeedbackPO::TableName())};
  const PendingCall ask{"ask-1", "approval"};
  auto on = [](const orm::Session& s) { return NewStore(s); };
  const std::vector<::zelnor::testsupport::SweepRow> rows = {
      {
          .operation = "RegisterRequest",
          .tables = tables,
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            return on(s).RegisterRequest(ctx, scope_, NewReq({Member("h1"), Member("h2")}));
          },
      },
      {
          .operation = "RegisterPolicyApprovedRequest",
          .tables = tables,
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            const MemberRef m1 = Member("h1"), m2 = Member("h2");
            return on(s).RegisterPolicyApprovedRequest(ctx, scope_, NewReq({m1, m2}), {m1, m2},
                                                       LiveTask());
          },
      },
      {
          .operation = "ConfirmPause",
          .tables = tables,
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            return on(s).ConfirmPause(ctx, scope_, session_, {{"c2", "call"}, {"c1", "approval"}});
          },
      },
      {
          .operation = "RegisterCall",
          .tables = tables,
          .setup =
              [&](const Context&) {
                return SeedPause({{"c1", "call"}});
              },
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            return on(s).RegisterCall(ctx, scope_, session_, Bound("c1", "call", request_.ID));
          },
      },
      {
          .operation = "SaveFeedback",
          .tables = tables,
          .setup = [&](const Context& ctx) -> Status {
            if (Status st = SeedPause({{"c1", "call"}}); !st) return Fail(st.error());
            return store_.RegisterCall(ctx, scope_, session_, Bound("c1", "call", request_.ID));
          },
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            return on(s).SaveFeedback(ctx, scope_, session_, ToolAnswer("c1", R"({"ok":1})"));
          },
      },
      {
          .operation = "RecordFeedback",
          .tables = tables,
          .setup = [&](const Context&) { return SeedRequest(); },
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            return on(s).RecordFeedback(ctx, scope_, session_,
                                        ToolAnswer("c1", R"({"ok":1})", request_.ID));
          },
      },
      {
          .operation = "SaveDecisions",
          .tables = tables,
          .setup = [&](const Context&) { return SeedRequest(); },
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            return on(s).SaveDecisions(
                ctx, scope_, request_.ID,
                {Decision{request_.Members[0], true}, Decision{request_.Members[1], false}},
                LiveTask());
          },
      },
      {
          .operation = "RegisterObservedApprovalCall",
          .tables = tables,
          .setup =
              [&](const Context&) {
                return SeedPause({{"a-old", "approval"}});
              },
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            return on(s).RegisterObservedApprovalCall(
                ctx, scope_, session_, Bound("a-old", "approval", std::string(64, '7')));
          },
      },
      {
          .operation = "RegisterExecutionRejection",
          .tables = tables,
          .setup =
              [&](const Context&) {
                return SeedPause({{"x-1", "call"}});
              },
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            return on(s).RegisterExecutionRejection(ctx, scope_, session_, {"x-1", "call"});
          },
      },
      {
          .operation = "RegisterExecutionUnavailable",
          .tables = tables,
          .setup =
              [&](const Context&) {
                return SeedPause({{"x-1", "call"}});
              },
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            return on(s).RegisterExecutionUnavailable(ctx, scope_, session_, {"x-1", "call"});
          },
      },
      {
          .operation = "RegisterQuestionCall",
          .tables = tables,
          .setup = [&](const Context&) { return SeedPause({ask}); },
          .run = [&](const Context&, const orm::Session& s) -> Status {
            return BindQuestion(on(s), ask);
          },
      },
  };
  ::zelnor::testsupport::AtomicitySweep(db_, database_->dsn(), clock_.AsClock())
      .Expect("nativeprotocol facts", rows);
}

}  // namespace
}  // namespace zelnor::nativeprotocol::testsupport
