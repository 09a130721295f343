/*
 * Sets competing calls on one question, tool call, client answer id or cancel id against each
 * other and checks the rows they leave behind. Race releases the contenders together and returns
 * one result per index. The tests then count winners and look at the loser's error, the task row,
 * the stored events or the queued commands. Seeding, opening and settling come before the race, so
 * that just the calls under test overlap.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/status_matchers.h"
#include "zelnor/base/context.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/timeline/questions/cancel.h"
#include "zelnor/database/timeline/questions/questions_testing.h"

namespace zelnor::database {
namespace {

using testsupport::QuestionFlow;

// Each race runs its contenders on real connections of a second pool, released together by a
// barrier, under a deadline that turns a deadlock into a failure.
class QuestionRaceTest : public testsupport::QuestionFlowTest {
 protected:
  template <class R>
  std::vector<R> Race(int n, const std::function<R(const Database&, const Context&, int)>& run) {
    // One connection per contender: with fewer, a contender could wait for a connection instead of
    // a row lock, and the calls would no longer overlap.
    orm::Options options;
    options.max_open = n;
    Result<orm::Session> pool = OpenSession(options);
    ZELNOR_EXPECT_OK(pool);
    const Database shared(pool ? *pool : db_, false);
    auto [ctx, cancel] = WithTimeout(ctx_, std::chrono::seconds(60));
    std::latch start(n);
    // Slots start as errors, so a contender that wrote nothing counts as a loser. The threads
    // write distinct elements of a vector that is not resized, so they need no mutex.
    std::vector<R> results(n, R(Fail(Errorf("not run"))));
    std::vector<std::thread> contenders;
    for (int i = 0; i < n; ++i) {
      contenders.emplace_back([&, i] {
        start.arrive_and_wait();
        results[i] = run(shared, ctx, i);
      });
    }
    // The threads hold references to this frame's locals, so they must end before it returns;
    // joining also makes their writes to the results visible here.
    for (std::thread& t : contenders) t.join();
    cancel();
    return results;
  }
};

TEST_F(QuestionRaceTest, AnAnswerAndAWaitingCancelOfOneQuestionHaveOneWinner) {
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    const QuestionFlow f{std::to_string(round)};
    Seed(f);
    OpenAndSettle(f);
    // Read between the settle and the race, so the later check counts the winner's two events
    // alone: the open leaves 7, and an answer's activity and task events bring it to 9.
    const int64_t seq = Task(f).NextEventSeq;
    using R = Result<bool>;  // true: the answer won
    std::vector<R> results = Race<R>(2, [&](const Database& db, const Context& ctx, int i) -> R {
      if (i == 0) {
        Result<AnswerAgentPlatformQuestionResult> a =
            AnswerAgentPlatformQuestion(db, ctx, AnswerInput(f, "answer-" + f.n), ActivityBuilder(),
                                        TaskBuilder(), DisplayBuilder());
        if (!a) return Fail(a.error());
        return true;
      }
      Result<CancelWaitingAgentPlatformQuestionResult> c = CancelWaitingAgentPlatformQuestion(
          db, ctx, f.task(), f.askingRun(), "cancel-" + f.n, Time::Date(2024, 1, 2, 3, 30, 0, 0, 0),
          ActivityBuilder(), TaskBuilder(), DisplayBuilder(), {});
      if (!c) return Fail(c.error());
      return false;
    });
    const int winners = int(results[0].has_value()) + int(results[1].has_value());
    ASSERT_EQ(winners, 1) << (results[0] ? "" : results[0].error().Text()) << " / "
                          << (results[1] ? "" : results[1].error().Text());
    // Exactly one result holds a value after the assertion above, so reading the other one's error
    // is valid.
    const R& loser = results[0] ? results[1] : results[0];
    EXPECT_TRUE(loser.error().Is(ErrAgentPlatformQuestionStateConflict)) << loser.error().Text();
    AgentPlatformTaskPO task = Task(f);
    EXPECT_EQ(task.NextEventSeq, seq + 2);
    EXPECT_EQ(EventCount(f), 3 + 2);  // open (one sealed reasoning activity) and the winner
    EXPECT_EQ(task.Status, results[0] ? "running" : "canceled");
  }
}

TEST_F(QuestionRaceTest, ConcurrentOpensOfOneToolCallStoreOneQuestion) {
  const QuestionFlow f{"1"};
  Seed(f);
  constexpr int kContenders = 32;
  using R = Result<OpenAgentPlatformQuestionResult>;
  // The contender that gets the row locks first writes. The other 31 wait, then find its question
  // by run and tool call and return it with Ignored set, which is why they succeed too.
  std::vector<R> results =
      Race<R>(kContenders, [&](const Database& db, const Context& ctx, int) -> R {
        return OpenAgentPlatformQuestion(db, ctx, OpenInput(f), ActivityBuilder(), TaskBuilder(),
                                         DisplayBuilder());
      });
  int written = 0;
  for (const R& r : results) {
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    if (!r->Ignored) ++written;
    ASSERT_TRUE(r->Question.has_value());
    EXPECT_EQ(r->Question->QuestionID, "q-1");
  }
  EXPECT_EQ(written, 1);
  EXPECT_EQ(All<AgentPlatformQuestionPO>("question_id").size(), 1u);
  EXPECT_EQ(EventCount(f), 3);  // one sealed reasoning activity, the question, the task
  // The seeded task stands at 4, and the single open adds three events, giving 7.
  EXPECT_EQ(Task(f).NextEventSeq, 4 + 3);
}

TEST_F(QuestionRaceTest, TwoAnswersReusingOneClientAnswerIDHaveOneWinner) {
  const QuestionFlow a{"1"};
  const QuestionFlow b{"2"};
  Seed(a);
  Seed(b);
  OpenAndSettle(a);
  OpenAndSettle(b);
  using R = Result<AnswerAgentPlatformQuestionResult>;
  // The two questions belong to different tasks, so no row lock orders the answers. Both may pass
  // the lookup of the client answer id, and then the unique index picks the winner.
  std::vector<R> results = Race<R>(2, [&](const Database& db, const Context& ctx, int i) -> R {
    return AnswerAgentPlatformQuestion(db, ctx, AnswerInput(i == 0 ? a : b, "answer-shared"),
                                       ActivityBuilder(), TaskBuilder(), DisplayBuilder());
  });
  ASSERT_EQ(int(results[0].has_value()) + int(results[1].has_value()), 1);
  const R& loser = results[0] ? results[1] : results[0];
  EXPECT_TRUE(loser.error().Is(ErrAgentPlatformQuestionAnswerConflict)) << loser.error().Text();
  const QuestionFlow& lost = results[0] ? b : a;
  EXPECT_EQ(Task(lost).Status, "waiting_user");
  // The loser's transaction must leave nothing behind: its task still waits and the one command is
  // the winner's.
  EXPECT_EQ(All<AgentPlatformTaskCommandPO>("command_id").size(), 1u);
}

TEST_F(QuestionRaceTest, TwoCancelRequestsWithOneIDQueueOneCommand) {
  const QuestionFlow f{"1"};
  Seed(f);
  OpenAndSettle(f);
  // Answering first moves the task on to its continuation run, so the cancel requests below queue
  // a command instead of closing a waiting question.
  ZELNOR_ASSERT_OK(Answer(AnswerInput(f, "answer-1")));
  using R = Result<RequestAgentPlatformQuestionCancelResult>;
  std::vector<R> results = Race<R>(2, [&](const Database& db, const Context& ctx, int) -> R {
    return RequestAgentPlatformQuestionCancel(db, ctx, "project-1", f.thread(), 42, "", "cancel-1",
                                              Time::Date(2024, 1, 2, 3, 30, 0, 0, 0));
  });
  for (const R& r : results) {
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    ASSERT_TRUE(r->CancelCommand.has_value());
    EXPECT_EQ(r->CancelCommand->CommandID, AgentPlatformQuestionCancelCommandID("cancel-1"));
  }
  std::vector<AgentPlatformTaskCommandPO> commands = All<AgentPlatformTaskCommandPO>("command_id");
  ASSERT_EQ(commands.size(), 2u);  // the continuation's start command and one cancel command
  EXPECT_EQ(Task(f).CancelRequestID, "cancel-1");
}

}  // namespace
}  // namespace zelnor::database
