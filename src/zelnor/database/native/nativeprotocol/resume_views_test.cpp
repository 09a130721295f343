/*
 * Checks the resume views against seeded command and activity rows: the newest resume of a
 * session, the backlog grouped by state, and the timeline anchor with its pause start. Helpers of
 * the main fixture turn a failed read into a test failure plus an empty value, so the cases can
 * work on plain rows. Steps within a case build on each other, because the clock is set before a
 * resume is added to give that row its creation time. The SQLite fixture runs only the backlog
 * read, and the age calculation is tested without a database.
 */
#include "zelnor/database/native/nativeprotocol/resume_views.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/support/at_once.h"
#include "tests/support/database.h"
#include "tests/support/status_matchers.h"
#include "zelnor/database/native/nativeprotocol/delivery_testing.h"
#include "zelnor/database/native/nativeprotocol/resume_views_internal.h"
#include "zelnor/nativeprotocol/errors.h"

namespace zelnor::database {
namespace {

using nativeprotocol::ErrConflict;
using nativeprotocol::ErrInvalid;
using std::chrono::seconds;
using testsupport::ErrorOf;

class ResumeViewsTest : public testsupport::DeliveryTest {
 protected:
  // Reads through db_ itself, not an explicit transaction. A failed read is reported and then
  // looks like "no resume", so the cases that dereference the result depend on a row having been
  // added.
  std::optional<NativeProtocolResumeDeliveryView> View(
      const std::string& session = "ap-session-1") {
    Result<std::optional<NativeProtocolResumeDeliveryView>> v =
        nativeProtocolResumeDeliveryView(ctx_, db_, Binding(), session);
    ZELNOR_EXPECT_OK(v);
    return v.value_or(std::nullopt);
  }
  // Keyed by state because the read leaves the row order to the database; the assertions then hold
  // for whatever order comes back.
  std::map<std::string, NativeCommandRecoveryBacklog> Backlog() {
    Result<std::vector<NativeCommandRecoveryBacklog>> rows =
        ReadNativeCommandRecoveryBacklog(store_, ctx_, Route(), "resume_native_protocol_pause");
    ZELNOR_EXPECT_OK(rows);
    std::map<std::string, NativeCommandRecoveryBacklog> out;
    for (const auto& r : rows.value_or(std::vector<NativeCommandRecoveryBacklog>{}))
      out[r.State] = r;
    return out;
  }
  // Stores an activity on run-1 of task-1 and returns the stored row. The status is "succeeded"
  // even when ended is absent, so an open activity here is one without an end time, not one with
  // another status.
  AgentPlatformActivityPO AddActivity(const std::string& id, int64_t seq, Time started,
                                      std::optional<Time> ended,
                                      const std::string& kind = "reasoning") {
    AgentPlatformActivityPO a;
    a.ActivityID = id;
    a.TaskID = "task-1";
    a.RunID = "run-1";
    a.Kind = kind;
    a.Status = "succeeded";
    a.ActivitySeq = seq;
    a.SourceType = "s";
    a.SourceID = id;
    a.StartedAt = started;
    a.EndedAt = ended;
    Status st = db_.Create(ctx_, &a);
    ZELNOR_EXPECT_OK(st);
    return a;
  }
};

TEST_F(ResumeViewsTest, TheViewShowsTheNewestResumeOfTheSession) {
  EXPECT_FALSE(View().has_value());
  AddResume("native-pause-a");
  AddResume("native-pause-b");  // same instant: the greater id first
  EXPECT_EQ(View()->CommandID, "native-pause-b");
  // One second later the creation time decides, not the id: "native-pause-0" sorts below
  // "native-pause-a" and "native-pause-b" but must now be the newest.
  clock_.Advance(seconds(1));
  AddResume("native-pause-0");
  std::optional<NativeProtocolResumeDeliveryView> v = View();
  EXPECT_EQ(v->CommandID, "native-pause-0");
  EXPECT_EQ(v->Status, "pending");
  EXPECT_EQ(v->AcceptedAPSessionID, "");
  testsupport::FakeDeliveryWorker worker = Worker();
  ASSERT_TRUE(worker.Claim("native-pause-0").value());
  ASSERT_TRUE(worker.Prepare(testsupport::PausedSnapshotFixture(), "d").value());
  // Claiming and preparing bring no receipt, so the accepted session stays empty until the worker
  // stores one.
  EXPECT_EQ(View()->AcceptedAPSessionID, "");
  ZELNOR_ASSERT_OK(worker.Receipt(202, testsupport::AcceptedResumeFixture()));
  v = View();
  EXPECT_EQ(v->Status, "processing");
  EXPECT_EQ(v->AcceptedAPSessionID, "ap-session-2");
  // The exact text also shows that CreatedAt is not written.
  EXPECT_EQ(
      *json::Marshal(*v),
      R"({"command_id":"native-pause-0","status":"processing","accepted_ap_session_id":"ap-session-2"})");
  // Only the preset differs, so the command is still found through the task and the session. The
  // mismatch has to surface as a conflict and not as a missing resume.
  nativeprotocol::NativeProtocolBinding other = Binding();
  other.APPresetID = "p-2";
  EXPECT_TRUE(
      ErrorOf(nativeProtocolResumeDeliveryView(ctx_, db_, other, "ap-session-1")).Is(ErrConflict));
}

TEST_F(ResumeViewsTest, BacklogCountsOpenCommandsByState) {
  AddResume("native-pause-pending");
  AddResume("native-pause-attention");
  SetCommand({{"status", std::string("failed")},
              {"last_error_code", std::string("native_delivery_attention")}},
             "native-pause-attention");
  AddResume("native-pause-unknown");
  // Another error code on a failed row without a receipt still counts as "attention", which is why
  // that count is 2 below.
  SetCommand({{"status", std::string("failed")},
              {"last_error_code", std::string("native_acceptance_unknown")}},
             "native-pause-unknown");
  NativeProtocolResumePayload accepted = ResumePayload("native-pause-receipt");
  // The receipt comes with a post count and a first post time, so the payload describes a post
  // that was made and answered.
  accepted.Delivery.PostCount = 1;
  accepted.Delivery.FirstPostAt = clock_.Now();
  accepted.Delivery.Receipt =
      nativeprotocol::APAcceptance{"ap-conversation-1", "ap-session-2", "s"};
  AddResume("native-pause-receipt", accepted);
  // Same status and error code as "native-pause-attention"; the receipt alone moves this row to
  // "receipt".
  SetCommand({{"status", std::string("failed")},
              {"last_error_code", std::string("native_delivery_attention")}},
             "native-pause-receipt");
  AddResume("native-pause-done");
  // A succeeded command is not open. Of the five rows added, four are counted: 2 + 1 + 1.
  SetCommand({{"status", std::string("succeeded")}}, "native-pause-done");
  std::map<std::string, NativeCommandRecoveryBacklog> b = Backlog();
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(b["attention"].Count, 2);
  EXPECT_EQ(b["receipt"].Count, 1);
  EXPECT_EQ(b["pending"].Count, 1);
  EXPECT_DOUBLE_EQ(b["pending"].OldestUnix, 1800000000.0);
  nativeprotocol::NativeProtocolRoute route = Route();
  route.BackendLane.clear();
  // Cleared so that the final count covers only the three refused calls, which must fail before
  // reaching the database.
  statements_.Clear();
  EXPECT_TRUE(ErrorOf(ReadNativeCommandRecoveryBacklog(store_, ctx_, route, "x")).Is(ErrInvalid));
  EXPECT_TRUE(ErrorOf(ReadNativeCommandRecoveryBacklog(store_, ctx_, Route(), "")).Is(ErrInvalid));
  EXPECT_TRUE(
      ErrorOf(ReadNativeCommandRecoveryBacklog(Database(), ctx_, Route(), "x")).Is(ErrInvalid));
  EXPECT_EQ(statements_.Sent(), 0u);
}

TEST(NativeCommandRecoveryBacklogTest, OldestAge) {
  NativeCommandRecoveryBacklog row{"pending", 1, 1800000000.0 - 90.5};
  // The fraction of now is dropped, so both values must give about 90.5 s. Counting the 999999999
  // ns would give almost 91.5 s and break the upper bound.
  for (int64_t nanos : {0, 999999999}) {
    const Duration age = row.OldestAge(Time::FromUnix(1800000000, nanos));
    EXPECT_GT(age, std::chrono::milliseconds(89500));
    EXPECT_LE(age, std::chrono::milliseconds(90500));
  }
  // Three ways to get 0: no rows, no oldest time, and an oldest time (20) later than now (9),
  // which would otherwise give a negative age.
  EXPECT_EQ(NativeCommandRecoveryBacklog({"pending", 0, 5}).OldestAge(Time::FromUnix(9, 0)),
            Duration(0));
  EXPECT_EQ(NativeCommandRecoveryBacklog({"pending", 1, 0}).OldestAge(Time::FromUnix(9, 0)),
            Duration(0));
  EXPECT_EQ(NativeCommandRecoveryBacklog({"pending", 1, 20}).OldestAge(Time::FromUnix(9, 0)),
            Duration(0));
}

class ResumeBacklogSqliteTest : public testsupport::SqliteSessionTest {};

TEST_F(ResumeBacklogSqliteTest, TheSqliteBranchCountsToo) {
  const Context ctx = Context::Background();
  // Only the command table is migrated here and no task row is added; the count works from the
  // command row alone.
  ZELNOR_ASSERT_OK(db_.AutoMigrate<AgentPlatformTaskCommandPO>(ctx));
  NativeProtocolResumePayload p = testsupport::DeliveryTest::ResumePayload("native-pause-s");
  AgentPlatformTaskCommandPO cmd;
  cmd.CommandID = "native-pause-s";
  cmd.TaskID = "task-1";
  cmd.CommandType = "resume_native_protocol_pause";
  cmd.IdempotencyKey = "native-pause-s";
  cmd.PayloadJSON = orm::Json(*EncodeNativeProtocolResumePayload(p));
  cmd.Status = "pending";
  cmd.CreatedAt = Time::FromUnix(1800000000, 0);
  cmd.UpdatedAt = cmd.CreatedAt;
  ZELNOR_ASSERT_OK(db_.Create(ctx, &cmd));
  Result<std::vector<NativeCommandRecoveryBacklog>> rows = ReadNativeCommandRecoveryBacklog(
      Database(db_, false), ctx, testsupport::DeliveryTest::Route(),
      "resume_native_protocol_pause");
  ZELNOR_ASSERT_OK(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].State, "pending");
  EXPECT_EQ((*rows)[0].Count, 1);
  EXPECT_DOUBLE_EQ((*rows)[0].OldestUnix, 1800000000.0);
}

TEST_F(ResumeViewsTest, TimelineAnchors) {
  const Time t0 = clock_.Now();
  // No view, no id, no time: none.
  EXPECT_FALSE(
      nativeProtocolTimelineAnchor(ctx_, db_, Binding(), std::nullopt).value().has_value());
  // The id is set but the creation time is zero, which is enough to give no anchor.
  NativeProtocolResumeDeliveryView view{"native-pause-2", "pending", "", Time()};
  EXPECT_FALSE(nativeProtocolTimelineAnchor(ctx_, db_, Binding(), view).value().has_value());
  // The view's own command, stored at t0+100.
  clock_.Set(t0.Add(seconds(100)));
  // Storing the view's own command matters: the search for earlier resumes has to leave it out, or
  // a pause could seem to begin at its own resume.
  AddResume("native-pause-2");
  view.CreatedAt = t0.Add(seconds(100));
  // No activity before the resume: only the command and its time.
  std::optional<NativeProtocolTimelineAnchor> a =
      nativeProtocolTimelineAnchor(ctx_, db_, Binding(), view).value();
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->SourceCommandID, "native-pause-2");
  EXPECT_TRUE(a->OccurredAt.Equal(t0.Add(seconds(100))));
  EXPECT_EQ(a->AfterActivityID, "");
  EXPECT_FALSE(a->PausedAt.has_value());
  // An activity that ended at t0+10: the pause began then.
  AddActivity("act-1", 1, t0, t0.Add(seconds(10)));
  // This one starts after act-1 and before the resume, yet it is the pause itself. It must be
  // passed over, so act-1 remains the activity before the pause.
  AddActivity("act-pause", 2, t0.Add(seconds(20)), std::nullopt, "native_pause");
  a = nativeProtocolTimelineAnchor(ctx_, db_, Binding(), view).value();
  EXPECT_EQ(a->AfterActivityID, "act-1");
  ASSERT_TRUE(a->PausedAt.has_value());
  EXPECT_TRUE(a->PausedAt->Equal(t0.Add(seconds(10))));
  // An earlier resume created at t0+40: the later pause began when the earlier one was resumed,
  // and the earlier pause still began at the activity's end.
  clock_.Set(t0.Add(seconds(40)));
  AddResume("native-pause-1");
  struct Case {
    const char* command;
    int64_t createdAt;
    int64_t pausedAt;
  };
  // For "native-pause-2" the candidate is act-1's end at 10, and the resume at 40 lies between it
  // and 100, so the start moves to 40. For "native-pause-1" the command itself is left out and the
  // other resume, at 100, is too late, so 10 stays.
  for (const Case& c : {Case{"native-pause-2", 100, 40}, Case{"native-pause-1", 40, 10}}) {
    SCOPED_TRACE(c.command);
    NativeProtocolResumeDeliveryView v{c.command, "pending", "", t0.Add(seconds(c.createdAt))};
    a = nativeProtocolTimelineAnchor(ctx_, db_, Binding(), v).value();
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->AfterActivityID, "act-1");
    ASSERT_TRUE(a->PausedAt.has_value());
    EXPECT_TRUE(a->PausedAt->Equal(t0.Add(seconds(c.pausedAt))))
        << std::chrono::duration_cast<seconds>(a->PausedAt->Sub(t0)).count() << " s";
  }
  // A previous activity still open gives no pause start.
  AddActivity("act-open", 3, t0.Add(seconds(50)), std::nullopt);
  a = nativeProtocolTimelineAnchor(ctx_, db_, Binding(), view).value();
  EXPECT_EQ(a->AfterActivityID, "act-open");
  EXPECT_FALSE(a->PausedAt.has_value());
  // Schema version 2: none.
  SetTask({{"activity_schema_version", int64_t{2}}});
  EXPECT_FALSE(nativeProtocolTimelineAnchor(ctx_, db_, Binding(), view).value().has_value());
}

TEST_F(ResumeViewsTest, AFailedEarlierResumeReadLeavesTheTransactionUsable) {
  const Time t0 = clock_.Now();
  AgentPlatformActivityPO previous = AddActivity("act-1", 1, t0, t0.Add(seconds(10)));
  Status st = db_.Transaction(ctx_, [&](orm::Session& tx) -> Status {
    // Counted from here, the savepoint is the first statement and the read inside it the second.
    statements_.FailAt(2, Errorf("injected"));  // the savepoint's read
    std::optional<Time> at = nativeProtocolPauseStartedAt(ctx_, tx, Binding(), previous,
                                                          t0.Add(seconds(100)), "native-pause-2");
    // The failed read costs only the refinement: the candidate, act-1's end at t0+10, is still
    // returned.
    EXPECT_TRUE(at.has_value() && at->Equal(t0.Add(seconds(10))));
    // The caller's transaction still works.
    return tx.Model<AgentPlatformTaskPO>()
                   .Where("task_id = ?", "task-1")
                   .Update(ctx_, "revision", orm::Expr("revision + 1"))
                   .has_value()
               ? Ok()
               : Status(Errorf("update failed"));
  });
  ZELNOR_EXPECT_OK(st);
  // Read after the commit, so it shows that the update made after the injected failure was kept.
  EXPECT_EQ(ReadTask("task-1").Revision, 2);
}

}  // namespace
}  // namespace zelnor::database
