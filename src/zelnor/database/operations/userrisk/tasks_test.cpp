/*
 * Exercises the scan task queue and the scan each task owns against a real PostgreSQL database,
 * from submission through start, heartbeat and claim to completion, failure, cancellation or
 * reconciliation. The tests share a fixture that holds the store handle, a clock they move by hand
 * and a log of the statements sent, so lease limits are hit to the microsecond and refusals are
 * shown to write nothing. Because one task at most is active, a test must end its task before it
 * submits the next. Races are either run freely on several handles or forced by hooks that act
 * just before a chosen statement.
 */
#include "zelnor/database/operations/userrisk/tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/done_context.h"
#include "tests/support/statement_pause.h"
#include "tests/support/status_matchers.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/operations/userrisk/owner.h"
#include "zelnor/database/operations/userrisk/owner_internal.h"
#include "zelnor/database/operations/userrisk/task_scans.h"
#include "zelnor/database/operations/userrisk/tasks_internal.h"
#include "zelnor/database/operations/userrisk/userrisk_testing.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::minutes;
using testsupport::ErrorOf;
using testsupport::RunAtOnce;

// A whole multiple of 86400 seconds (19723 days), so a midnight in UTC with no fraction of a
// second. Windows built from it by adding hours can be compared for equality after a round trip
// through the database.
const Time kTaskWindowStart = Time::FromUnix(1704067200, 0);

// Builds a proposal that passes validation as it stands: full mode with no registration window, a
// scan window of 24 hours and a requester that is not negative. Tests change one field at a time,
// so a refusal can be traced to that field. Two calls with the same id and key also share the hash
// "h1", which makes the second a replay.
UserRiskScanTaskPO TaskProposal(const std::string& id, const std::string& key,
                                const std::string& hash = "h1") {
  UserRiskScanTaskPO t;
  t.TaskID = id;
  t.IdempotencyKey = key;
  t.RequestHash = hash;
  t.Mode = "full";
  t.WindowStart = kTaskWindowStart;
  t.WindowEnd = kTaskWindowStart.Add(hours(24));
  t.RuleVersion = "user_risk_mvp_v11";
  t.RequestedBy = 7;
  return t;
}

// Drives the queue through its public functions and leaves a task in the state a test needs:
// submitted, started, or with its scan claimed. The helpers return values, so they cannot use the
// fatal ASSERT macros; on failure they record it with EXPECT and return a default record, and the
// test goes on. Each helper builds on the one before, and a submission needs a free queue.
class UserRiskScanTasksTest : public testsupport::UserRiskTest {
 protected:
  // Submits a new task and expects it created.
  UserRiskScanTaskPO Submitted(const std::string& id, const std::string& mode = "full") {
    // The key follows from the id, so task "t1" holds "key-t1"; later tests look tasks up, and
    // replay them, by that form.
    UserRiskScanTaskPO p = TaskProposal(id, "key-" + id);
    if (mode == "registration") {
      // Validation refuses a registration scan without a window whose end is after its start, so
      // this mode gets one hour. Full mode must leave both fields unset.
      p.Mode = mode;
      p.RegisteredStart = kTaskWindowStart;
      p.RegisteredEnd = kTaskWindowStart.Add(hours(1));
    }
    SubmitUserRiskScanTaskResult out;
    Status st = SubmitUserRiskScanTask(risk_, ctx_, &p, &out);
    ZELNOR_EXPECT_OK(st);
    // Fails when another task is still active or the key was used before, since a replay also
    // returns without an error but with Created false.
    EXPECT_TRUE(out.Created);
    return out.Task.value_or(UserRiskScanTaskPO{});
  }

  // A submitted task started under token with the lease.
  UserRiskScanTaskPO Started(const std::string& id, const std::string& token,
                             Duration lease = minutes(10), const std::string& mode = "full") {
    // The start works on a queued task, so the submission must come first; it also reports a queue
    // that an earlier task still occupies.
    Submitted(id, mode);
    std::optional<UserRiskScanTaskPO> task;
    Status st = StartUserRiskScanTask(risk_, ctx_, id, token, lease, &task);
    ZELNOR_EXPECT_OK(st);
    // This is the holder's own start, the one answer that carries the token, so tests can read
    // ExecutionToken from the result.
    return task.value_or(UserRiskScanTaskPO{});
  }

  // Reads through the store, so ExecutionToken comes back empty even for a running task. A test
  // that needs the stored token has to query the column itself.
  UserRiskScanTaskPO Task(const std::string& id) {
    Result<UserRiskScanTaskPO> t = GetUserRiskScanTask(risk_, ctx_, id);
    // The streamed text is evaluated only when the expectation fails, so error() is not called on
    // a result that holds a value.
    EXPECT_TRUE(t.has_value()) << t.error().Text();
    return t.value_or(UserRiskScanTaskPO{});
  }

  // Keeps a failed read apart from a missing row: the first is reported here, the second comes
  // back as nullopt. Callers that write Scan("s1")->Status rely on the row being there.
  std::optional<UserRiskScanPO> Scan(const std::string& id) {
    Result<std::optional<UserRiskScanPO>> got = GetUserRiskScan(risk_, ctx_, id);
    EXPECT_TRUE(got.has_value()) << got.error().Text();
    return got.value_or(std::nullopt);
  }

  // The task's scan claimed under token.
  UserRiskScanPO ClaimedScan(const UserRiskScanTaskPO& task, const std::string& scanID,
                             const std::string& token) {
    // Windows and rule version are copied from the task because the claim refuses a proposal that
    // differs from it with "scan parameters do not match task".
    UserRiskScanPO p;
    p.ScanID = scanID;
    p.WindowStart = task.WindowStart;
    p.WindowEnd = task.WindowEnd;
    p.RuleVersion = task.RuleVersion;
    Result<std::optional<UserRiskScanPO>> got =
        ClaimUserRiskTaskScan(risk_, ctx_, task.TaskID, token, &p);
    EXPECT_TRUE(got.has_value()) << got.error().Text();
    if (!got.has_value() || !got->has_value()) return UserRiskScanPO{};
    // One dereference opens the Result and the other the optional inside it; both were checked on
    // the line before. The scan returned may have another id than the one proposed, when the task
    // already has a scan.
    return **got;
  }

  // Writes (INSERT, UPDATE, DELETE) among the statements sent.
  size_t Writes() {
    // Looks at the first word only, so a SELECT ... FOR UPDATE counts as a read. Call
    // statements_.Clear() first, or the writes of the test's own setup are counted too.
    size_t n = 0;
    for (const std::string& sql : statements_.Sql()) {
      if (sql.starts_with("INSERT") || sql.starts_with("UPDATE") || sql.starts_with("DELETE")) ++n;
    }
    return n;
  }
};

// True for the combined error of a guarded update that changed no row: it must match both sentinel
// errors and carry exactly this text. Checking the sentinels as well as the text catches an error
// that only reads the same, or one that wraps just one of the two.
bool IsStateLost(const Error& e) {
  return e.Is(ErrUserRiskScanTaskStateConflict) && e.Is(ErrUserRiskScanTaskOwnershipLost) &&
         e.Text() ==
             "user risk scan task state conflict: user risk scan task execution ownership lost";
}

// ---- validation and refusals before any statement

TEST_F(UserRiskScanTasksTest, ValidationFirstFailureWinsUnsent) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*edit)(UserRiskScanTaskPO&);
    const char* text;
  };
  // The cases follow the order of the checks: identifiers, then window and requester, then the
  // rules of the mode. Lengths are measured before trimming: a rule version of 64 characters plus
  // a space counts 65 and is refused, although it would fit once trimmed.
  const Case cases[] = {
      {"blank id", [](UserRiskScanTaskPO& t) { t.TaskID = "  "; },
       "invalid user risk scan task identifier"},
      {"id of 37", [](UserRiskScanTaskPO& t) { t.TaskID = std::string(37, 'a'); },
       "invalid user risk scan task identifier"},
      {"id of 36 characters of 2 bytes, then a bad window",
       [](UserRiskScanTaskPO& t) {
         // The letter takes two bytes in UTF-8, so the id is 72 bytes long but 36 code points. The
         // bad window is added so that a later check fails: getting the window error proves that
         // the id passed, and so that the limit counts code points.
         t.TaskID.clear();
         for (int i = 0; i < 36; ++i) t.TaskID += "é";
         t.WindowEnd = t.WindowStart;
       },
       "invalid user risk scan task window or requester"},
      {"key of 257", [](UserRiskScanTaskPO& t) { t.IdempotencyKey = std::string(257, 'k'); },
       "invalid user risk scan task identifier"},
      {"hash of 65", [](UserRiskScanTaskPO& t) { t.RequestHash = std::string(65, 'h'); },
       "invalid user risk scan task identifier"},
      {"blank rule version", [](UserRiskScanTaskPO& t) { t.RuleVersion = " "; },
       "invalid user risk scan task identifier"},
      {"untrimmed 64 plus space",
       [](UserRiskScanTaskPO& t) { t.RuleVersion = std::string(64, 'r') + " "; },
       "invalid user risk scan task identifier"},
      {"bad id before bad window",
       [](UserRiskScanTaskPO& t) {
         // Two faults at once. The identifier error must win, which fixes the order of the two
         // checks.
         t.TaskID = "";
         t.WindowEnd = t.WindowStart;
       },
       "invalid user risk scan task identifier"},
      {"zero window start", [](UserRiskScanTaskPO& t) { t.WindowStart = Time(); },
       "invalid user risk scan task window or requester"},
      {"end at start", [](UserRiskScanTaskPO& t) { t.WindowEnd = t.WindowStart; },
       "invalid user risk scan task window or requester"},
      {"requester -1", [](UserRiskScanTaskPO& t) { t.RequestedBy = -1; },
       "invalid user risk scan task window or requester"},
      {"full with registration start",
       [](UserRiskScanTaskPO& t) { t.RegisteredStart = kTaskWindowStart; },
       "full scan must not restrict registration dates"},
      {"registration without end",
       [](UserRiskScanTaskPO& t) {
         t.Mode = "registration";
         t.RegisteredStart = kTaskWindowStart;
       },
       "registration scan requires a valid registration window"},
      {"registration end at start",
       [](UserRiskScanTaskPO& t) {
         // A window whose end equals its start is empty and is refused; the end has to be strictly
         // later.
         t.Mode = "registration";
         t.RegisteredStart = kTaskWindowStart;
         t.RegisteredEnd = kTaskWindowStart;
       },
       "registration scan requires a valid registration window"},
      {"registration from zero",
       [](UserRiskScanTaskPO& t) {
         // Here the start is present but holds the zero time, which is refused just like a missing
         // one even though the end lies after it.
         t.Mode = "registration";
         t.RegisteredStart = Time();
         t.RegisteredEnd = kTaskWindowStart;
       },
       "registration scan requires a valid registration window"},
      {"other mode", [](UserRiskScanTaskPO& t) { t.Mode = "partial"; },
       "unsupported user risk scan task mode"},
  };
  for (const Case& c : cases) {
    // A fresh proposal for each case, so that one edit does not leak into the next.
    UserRiskScanTaskPO t = TaskProposal("t1", "k1");
    c.edit(t);
    SubmitUserRiskScanTaskResult out;
    EXPECT_EQ(ErrorOf(SubmitUserRiskScanTask(risk_, ctx_, &t, &out)).Text(), c.text) << c.name;
    // A validation error explains itself, so no task comes with it, unlike the conflicts, which
    // return the task that caused them.
    EXPECT_FALSE(out.Task.has_value()) << c.name;
  }
  SubmitUserRiskScanTaskResult out;
  EXPECT_EQ(ErrorOf(SubmitUserRiskScanTask(risk_, ctx_, nullptr, &out)).Text(),
            "user risk scan task is required");
  // The longest accepted id and key, 36 and 256 characters. Together with the refused 37 and 257
  // above they pin both limits from either side.
  UserRiskScanTaskPO ok = TaskProposal(std::string(36, 'a'), std::string(256, 'k'));
  ZELNOR_EXPECT_OK(validateUserRiskScanTask(&ok));

  // Leases: at most an hour a grant (renewed by heartbeats), a token of 128 code points at most.
  const char* leaseText = "valid user risk scan task execution token and lease are required";
  // Both limits are inclusive: a token of 128 code points and a lease of exactly one hour pass.
  ZELNOR_EXPECT_OK(validateUserRiskScanTaskLease(std::string(128, 't'), hours(1)));
  EXPECT_EQ(ErrorOf(validateUserRiskScanTaskLease("t", hours(1) + microseconds(1))).Text(),
            leaseText);
  // 876000 hours, far beyond the limit, must be refused as plainly as one microsecond too much,
  // with no wrap to a small or negative lease on the way.
  EXPECT_EQ(ErrorOf(validateUserRiskScanTaskLease("t", hours(24 * 365 * 100))).Text(), leaseText);
  EXPECT_EQ(ErrorOf(validateUserRiskScanTaskLease(std::string(129, 't'), minutes(1))).Text(),
            leaseText);
  EXPECT_EQ(ErrorOf(validateUserRiskScanTaskLease("  ", minutes(1))).Text(), leaseText);
  EXPECT_EQ(ErrorOf(validateUserRiskScanTaskLease("t", Duration::zero())).Text(), leaseText);
  // The log has not been cleared since the start of the test, so this covers each refusal above at
  // once.
  EXPECT_EQ(statements_.Sent(), 0u);
}

// Checks that bad arguments are turned away before the database is asked. A blank task id gives
// the ORM's not-found error for the functions that look a task up, while the claim names the
// missing identities and malformed metadata, leases and phases have texts of their own.
TEST_F(UserRiskScanTasksTest, BlankIDsAndBadArgumentsSendNothing) {
  const UserRiskJSONMap none;
  UserRiskScanPO proposal;
  proposal.ScanID = "s1";
  // Three proposals for the claim: one that is complete, one that names task "t2" while the call
  // asks for "t1", and one without a scan id.
  UserRiskScanPO otherTask = proposal;
  otherTask.TaskID = "t2";
  UserRiskScanPO noScan;
  struct Case {
    const char* name;
    // A std::function is needed here because the lambdas capture the fixture and the locals above
    // by reference; those locals must outlive the loop that makes the calls.
    std::function<Error()> call;
    std::string want;  // the text, or "" for the not-found error of a blank id
  };
  // Where a call has several arguments, the others are valid, so that only the one named in the
  // case can cause the refusal.
  const std::vector<Case> cases = {
      {"get", [&] { return ErrorOf(GetUserRiskScanTask(risk_, ctx_, " ")); }, ""},
      {"dispatch",
       [&] { return ErrorOf(UpdateUserRiskScanTaskDispatch(risk_, ctx_, " ", "w", "r")); }, ""},
      {"dispatch without workflow",
       [&] { return ErrorOf(UpdateUserRiskScanTaskDispatch(risk_, ctx_, "t1", "  ", "r")); },
       "invalid user risk scan task dispatch metadata"},
      {"dispatch run id of 65",
       [&] {
         // The run id may have 64 characters at most, while the workflow id may have 256, as the
         // next case with 257 shows. The run id may also be empty, which another test relies on.
         return ErrorOf(
             UpdateUserRiskScanTaskDispatch(risk_, ctx_, "t1", "w", std::string(65, 'r')));
       },
       "invalid user risk scan task dispatch metadata"},
      {"dispatch workflow of 257",
       [&] {
         return ErrorOf(
             UpdateUserRiskScanTaskDispatch(risk_, ctx_, "t1", std::string(257, 'w'), ""));
       },
       "invalid user risk scan task dispatch metadata"},
      {"start",
       [&] {
         std::optional<UserRiskScanTaskPO> t;
         return ErrorOf(StartUserRiskScanTask(risk_, ctx_, "", "tok", minutes(1), &t));
       },
       ""},
      {"start without lease",
       [&] {
         std::optional<UserRiskScanTaskPO> t;
         return ErrorOf(StartUserRiskScanTask(risk_, ctx_, "t1", "tok", Duration::zero(), &t));
       },
       "valid user risk scan task execution token and lease are required"},
      {"start with a lease above an hour",
       [&] {
         // Start checks the one-hour limit itself, and so does the heartbeat below; neither cuts a
         // longer lease down to the limit.
         std::optional<UserRiskScanTaskPO> t;
         return ErrorOf(StartUserRiskScanTask(risk_, ctx_, "t1", "tok", minutes(61), &t));
       },
       "valid user risk scan task execution token and lease are required"},
      {"heartbeat with a lease above an hour",
       [&] { return ErrorOf(HeartbeatUserRiskScanTask(risk_, ctx_, "t1", "tok", minutes(61))); },
       "valid user risk scan task execution token and lease are required"},
      {"heartbeat",
       [&] { return ErrorOf(HeartbeatUserRiskScanTask(risk_, ctx_, " ", "tok", minutes(1))); }, ""},
      {"heartbeat blank token",
       [&] { return ErrorOf(HeartbeatUserRiskScanTask(risk_, ctx_, "t1", " ", minutes(1))); },
       "valid user risk scan task execution token and lease are required"},
      {"progress",
       [&] { return ErrorOf(UpdateUserRiskScanTaskProgress(risk_, ctx_, " ", "tok", "p", none)); },
       ""},
      {"progress phase of 65",
       [&] {
         return ErrorOf(
             UpdateUserRiskScanTaskProgress(risk_, ctx_, "t1", "tok", std::string(65, 'p'), none));
       },
       "invalid user risk scan task phase"},
      {"progress blank phase",
       [&] {
         return ErrorOf(UpdateUserRiskScanTaskProgress(risk_, ctx_, "t1", "tok", "  ", none));
       },
       "invalid user risk scan task phase"},
      {"fail", [&] { return ErrorOf(FailUserRiskScanTask(risk_, ctx_, " ", "tok", "m")); }, ""},
      {"cancel", [&] { return ErrorOf(CancelUserRiskScanTask(risk_, ctx_, "", "tok")); }, ""},
      {"stop request", [&] { return ErrorOf(RequestCancelUserRiskScanTask(risk_, ctx_, " ")); },
       ""},
      {"complete task without scan",
       [&] { return ErrorOf(completeUserRiskScanTask(risk_, ctx_, "t1", "tok", " ")); },
       "completed user risk scan id is required"},
      {"claim blank task",
       [&] { return ErrorOf(ClaimUserRiskTaskScan(risk_, ctx_, " ", "tok", &proposal)); },
       "task and scan identities are required"},
      {"claim without scan id",
       [&] { return ErrorOf(ClaimUserRiskTaskScan(risk_, ctx_, "t1", "tok", &noScan)); },
       "task and scan identities are required"},
      {"claim for another task",
       [&] { return ErrorOf(ClaimUserRiskTaskScan(risk_, ctx_, "t1", "tok", &otherTask)); },
       "task and scan identities are required"},
      {"claim nothing",
       [&] { return ErrorOf(ClaimUserRiskTaskScan(risk_, ctx_, "t1", "tok", nullptr)); },
       "task and scan identities are required"},
      {"complete blank task",
       [&] {
         return ErrorOf(CompleteUserRiskTaskScan(risk_, ctx_, " ", "tok", "s1", kTaskWindowStart,
                                                 {}, 0, 0, true, none));
       },
       ""},
      {"complete blank scan",
       [&] {
         return ErrorOf(CompleteUserRiskTaskScan(risk_, ctx_, "t1", "tok", " ", kTaskWindowStart,
                                                 {}, 0, 0, true, none));
       },
       ""},
      {"reconcile", [&] { return ErrorOf(ReconcileClosedUserRiskScanTask(risk_, ctx_, " ", "m")); },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case, so that the count after the call belongs to that call alone.
    statements_.Clear();
    Error e = c.call();
    // Fatal on purpose: without an error there is nothing for the checks below to compare.
    ASSERT_FALSE(e.IsNil());
    if (c.want.empty()) {
      EXPECT_TRUE(e.Is(orm::ErrRecordNotFound)) << e.Text();
    } else {
      EXPECT_EQ(e.Text(), c.want);
    }
    EXPECT_EQ(statements_.Sent(), 0u);
  }
  // A blank key is not an error but a lookup that finds nothing, in contrast to a blank task id,
  // which gives the not-found error. It is answered without a statement as well.
  Result<std::optional<UserRiskScanTaskPO>> byKey =
      GetUserRiskScanTaskByIdempotencyKey(risk_, ctx_, "  ");
  ASSERT_TRUE(byKey.has_value());
  EXPECT_FALSE(byKey->has_value());
  EXPECT_EQ(statements_.Sent(), 0u);
}

// Calls each function below with a context that the helper supplies in place of ctx_. The
// arguments are well formed, so a refusal cannot come from validation, and no task has to exist
// because nothing may reach the database. A new store function that takes a context belongs in
// this list.
TEST_F(UserRiskScanTasksTest, EndedContextsSendNothing) {
  const UserRiskScanTaskPO p = TaskProposal("t1", "k1");
  UserRiskScanPO scan;
  scan.ScanID = "s1";
  const UserRiskJSONMap none;
  testsupport::ExpectDoneContextsSendNothing(
      ctx_, statements_,
      {
          {"SubmitUserRiskScanTask",
           [&](const Context& x) {
             SubmitUserRiskScanTaskResult out;
             return ErrorOf(SubmitUserRiskScanTask(risk_, x, &p, &out));
           }},
          {"SubmitConfiguredUserRiskScanTask",
           [&](const Context& x) {
             return ErrorOf(SubmitConfiguredUserRiskScanTask(risk_, x, 1, p));
           }},
          {"GetUserRiskScanTask",
           [&](const Context& x) { return ErrorOf(GetUserRiskScanTask(risk_, x, "t1")); }},
          {"GetActiveUserRiskScanTask",
           [&](const Context& x) { return ErrorOf(GetActiveUserRiskScanTask(risk_, x)); }},
          {"GetUserRiskScanTaskByIdempotencyKey",
           [&](const Context& x) {
             return ErrorOf(GetUserRiskScanTaskByIdempotencyKey(risk_, x, "k1"));
           }},
          {"ListUserRiskScanTasks",
           [&](const Context& x) { return ErrorOf(ListUserRiskScanTasks(risk_, x, 0, 10)); }},
          {"ListPendingUserRiskScanTasks",
           [&](const Context& x) { return ErrorOf(ListPendingUserRiskScanTasks(risk_, x, 10)); }},
          {"UpdateUserRiskScanTaskDispatch",
           [&](const Context& x) {
             return ErrorOf(UpdateUserRiskScanTaskDispatch(risk_, x, "t1", "w", "r"));
           }},
          {"StartUserRiskScanTask",
           [&](const Context& x) {
             std::optional<UserRiskScanTaskPO> t;
             return ErrorOf(StartUserRiskScanTask(risk_, x, "t1", "tok", minutes(1), &t));
           }},
          {"HeartbeatUserRiskScanTask",
           [&](const Context& x) {
             return ErrorOf(HeartbeatUserRiskScanTask(risk_, x, "t1", "tok", minutes(1)));
           }},
          {"UpdateUserRiskScanTaskProgress",
           [&](const Context& x) {
             return ErrorOf(UpdateUserRiskScanTaskProgress(risk_, x, "t1", "tok", "p", none));
           }},
          {"FailUserRiskScanTask",
           [&](const Context& x) {
             return ErrorOf(FailUserRiskScanTask(risk_, x, "t1", "tok", "m"));
           }},
          {"CancelUserRiskScanTask",
           [&](const Context& x) {
             return ErrorOf(CancelUserRiskScanTask(risk_, x, "t1", "tok"));
           }},
          {"RequestCancelUserRiskScanTask",
           [&](const Context& x) {
             return ErrorOf(RequestCancelUserRiskScanTask(risk_, x, "t1"));
           }},
          {"ClaimUserRiskTaskScan",
           [&](const Context& x) {
             return ErrorOf(ClaimUserRiskTaskScan(risk_, x, "t1", "tok", &scan));
           }},
          {"CompleteUserRiskTaskScan",
           [&](const Context& x) {
             return ErrorOf(CompleteUserRiskTaskScan(risk_, x, "t1", "tok", "s1", kTaskWindowStart,
                                                     {}, 0, 0, true, none));
           }},
          {"ReconcileClosedUserRiskScanTask",
           [&](const Context& x) {
             return ErrorOf(ReconcileClosedUserRiskScanTask(risk_, x, "t1", "m"));
           }},
      });
}

// ---- submission

TEST_F(UserRiskScanTasksTest, SixteenSubmittersOneActiveTask) {
  // Each submitter gets its own handle, so that the inserts compete in the database and not for
  // one shared handle.
  std::vector<Database> handles;
  for (int i = 0; i < 16; ++i) handles.push_back(OtherHandle());
  // Sized before the threads start: each thread writes only the elements at its own index, so the
  // vectors need no lock and do not reallocate.
  std::vector<Error> errors(16);
  std::vector<SubmitUserRiskScanTaskResult> results(16);
  RunAtOnce(16, [&](int i) {
    const std::string n = std::to_string(i);
    // Ids and keys all differ, which rules out replays and id conflicts. The unique active key is
    // the only thing left for the sixteen inserts to collide on.
    UserRiskScanTaskPO p = TaskProposal("t" + n, "k" + n);
    errors[i] = ErrorOf(SubmitUserRiskScanTask(handles[i], ctx_, &p, &results[i]));
  });
  std::string winner;
  int created = 0;
  for (int i = 0; i < 16; ++i) {
    if (results[i].Created) {
      ++created;
      winner = results[i].Task->TaskID;
      EXPECT_TRUE(errors[i].IsNil());
    }
  }
  // Must hold before the next loop, which compares the losers' answers with winner; without a
  // created task that would be the empty string.
  ASSERT_EQ(created, 1);
  for (int i = 0; i < 16; ++i) {
    if (results[i].Created) continue;
    EXPECT_TRUE(errors[i].Is(ErrUserRiskScanTaskRunning)) << errors[i].Text();
    const UserRiskScanTaskRunningError* typed = errors[i].As<UserRiskScanTaskRunningError>();
    ASSERT_NE(typed, nullptr);
    // The blocking task is reported twice, inside the typed error and in the result. Both must
    // name the task that won, not the loser's own proposal.
    EXPECT_EQ(typed->Task.TaskID, winner);
    ASSERT_TRUE(results[i].Task.has_value());
    EXPECT_EQ(results[i].Task->TaskID, winner);
  }
  // The losers' inserts left no rows behind.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM user_risk_scan_tasks"), 1);
}

TEST_F(UserRiskScanTasksTest, SubmissionReplaysAndConflicts) {
  // Walks one queue through the answers a submission can get, in an order that matters: each step
  // relies on the state the previous one left.
  UserRiskScanTaskPO first = TaskProposal("t1", "k1", "h1");
  SubmitUserRiskScanTaskResult out;
  ZELNOR_ASSERT_OK(SubmitUserRiskScanTask(risk_, ctx_, &first, &out));
  EXPECT_TRUE(out.Created);
  EXPECT_EQ(out.Task->Status, "queued");
  EXPECT_EQ(out.Task->Phase, "queued");
  EXPECT_EQ(out.Task->ActiveKey, std::optional<std::string>("zelnor"));

  // The same key and hash: the same task, not created, no error.
  ZELNOR_ASSERT_OK(SubmitUserRiskScanTask(risk_, ctx_, &first, &out));
  // The same out object held Created true from the first call, so this also shows that a replay
  // resets it.
  EXPECT_FALSE(out.Created);
  EXPECT_EQ(out.Task->TaskID, "t1");

  // The key under another hash.
  UserRiskScanTaskPO reused = TaskProposal("t9", "k1", "h2");
  Error e = ErrorOf(SubmitUserRiskScanTask(risk_, ctx_, &reused, &out));
  EXPECT_TRUE(e.Is(ErrUserRiskScanTaskIdempotencyConflict)) << e.Text();
  // Fatal, because the next line dereferences the typed error.
  ASSERT_NE(e.As<UserRiskScanTaskIdempotencyConflictError>(), nullptr);
  EXPECT_EQ(e.As<UserRiskScanTaskIdempotencyConflictError>()->Task.TaskID, "t1");
  EXPECT_EQ(out.Task->TaskID, "t1");

  // The id of a finished task under a new key.
  ZELNOR_ASSERT_OK(RequestCancelUserRiskScanTask(risk_, ctx_, "t1"));
  // Neither the key k2 nor the active slot is taken now, so the id is the only thing left to
  // collide.
  UserRiskScanTaskPO sameID = TaskProposal("t1", "k2");
  e = ErrorOf(SubmitUserRiskScanTask(risk_, ctx_, &sameID, &out));
  EXPECT_TRUE(e.Is(ErrUserRiskScanTaskStateConflict)) << e.Text();
  EXPECT_EQ(e.Text(), "user risk scan task state conflict: task id already exists");
  ASSERT_TRUE(out.Task.has_value());
  EXPECT_EQ(out.Task->Status, "cancelled");

  // The queue is free again.
  UserRiskScanTaskPO next = TaskProposal("t2", "k2");
  ZELNOR_ASSERT_OK(SubmitUserRiskScanTask(risk_, ctx_, &next, &out));
  EXPECT_TRUE(out.Created);
  Result<std::optional<UserRiskScanTaskPO>> active = GetActiveUserRiskScanTask(risk_, ctx_);
  ASSERT_TRUE(active.has_value() && active->has_value());
  EXPECT_EQ((*active)->TaskID, "t2");
}

TEST_F(UserRiskScanTasksTest, SubmissionRetriesWhileTheActiveTaskEndsBetween) {
  // Before every insert of the submitter another task becomes active; before its read the
  // blocker ends. `rounds` blockers are made; later inserts go through.
  for (int rounds : {1, 3}) {
    SCOPED_TRACE(rounds);
    // The blockers of the second pass reuse ids and keys from b0 and bk0 on, so the rows of the
    // first pass have to go.
    ZELNOR_ASSERT_OK(db_.Exec(ctx_, "DELETE FROM user_risk_scan_tasks"));
    std::atomic<int> made{0};
    orm::StatementObserver observer;
    // Runs just before each statement of the submitter's handle. The changes go through db_, a
    // different handle without this hook, so they neither join the submitter's work nor trigger
    // the hook again.
    observer.before = [&](const Context&, const orm::StatementInfo& s) -> Status {
      const std::string sql(s.sql);
      if (sql.find("INSERT INTO") != std::string::npos && made.load() < rounds) {
        UserRiskScanTaskPO blocker =
            TaskProposal("b" + std::to_string(made.load()), "bk" + std::to_string(made.load()));
        // Create writes the row directly, past the submission that would fill in these fields.
        // Without the active key the row would not block the submitter's insert.
        blocker.Status = "queued";
        blocker.ActiveKey = "zelnor";
        ++made;
        return db_.Create(ctx_, &blocker);
      }
      // The lookup by key is the submitter's first read after its insert changed nothing. Ending
      // the blocker at this point means that the reads find neither a replay nor an active task
      // nor a task of the same id, so the submitter has nothing to report and goes round again.
      if (sql.find("idempotency_key =") != std::string::npos) {
        Result<int64_t> n =
            db_.Exec(ctx_,
                     "UPDATE user_risk_scan_tasks SET status = 'failed', "
                     "active_key = NULL, finished_at = now() WHERE task_id LIKE 'b%'");
        if (!n) return Fail(n.error());
      }
      // Statements that match neither pattern, and inserts after the last blocker, pass through
      // unchanged.
      return Ok();
    };
    Database submitter = OtherHandle(observer);
    UserRiskScanTaskPO p = TaskProposal("t1", "k1");
    SubmitUserRiskScanTaskResult out;
    Error e = ErrorOf(SubmitUserRiskScanTask(submitter, ctx_, &p, &out));
    if (rounds == 1) {
      EXPECT_TRUE(e.IsNil()) << e.Text();
      EXPECT_TRUE(out.Created);
    } else {
      EXPECT_TRUE(e.Is(ErrUserRiskScanTaskStateConflict)) << e.Text();
      EXPECT_EQ(e.Text(),
                "user risk scan task state conflict: active task changed during submission");
      // There is no task to show: the blockers have ended and none of them explains the refusal.
      EXPECT_FALSE(out.Task.has_value());
      EXPECT_FALSE(out.Created);
    }
  }
}

// Covers the scheduler's submission, which is allowed only while the policy row exists, has scans
// enabled and still carries the revision the scheduler read.
TEST_F(UserRiskScanTasksTest, SchedulerSubmissionFollowsThePolicyRow) {
  UserRiskScanTaskPO p = TaskProposal("t1", "k1");
  // No policy row: the not-found error.
  EXPECT_TRUE(
      ErrorOf(SubmitConfiguredUserRiskScanTask(risk_, ctx_, 0, p)).Is(orm::ErrRecordNotFound));
  UserRiskAutomationPolicyPO policy;
  policy.ID = "internal";
  // The cases below are measured against this revision: 2 is refused as stale and 3 is accepted
  // once scans are enabled.
  policy.Revision = 3;
  policy.Mode = "observe";
  policy.MinimumScore = 90;
  policy.ScanEnabled = false;
  policy.ScanIntervalHours = 24;
  policy.PolicyVersion = "farm_auto_zelnor_v2";
  ZELNOR_ASSERT_OK(db_.Create(ctx_, &policy));
  struct Case {
    const char* name;
    bool enabled;
    int64_t revision;
    bool refused;
  };
  // The order matters. The refused cases come first and must leave the table empty; the third case
  // inserts the task, and the fourth submits the same proposal again, which counts as success and
  // adds no row.
  const Case cases[] = {
      {"disabled", false, 3, true},
      {"other revision", true, 2, true},
      {"enabled at the revision", true, 3, false},
      {"replay", true, 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Changes only the switch, so the stored revision stays 3 through all the cases.
    ZELNOR_ASSERT_OK(
        db_.Exec(ctx_, "UPDATE user_risk_automation_policy SET scan_enabled = ?", c.enabled));
    Error e = ErrorOf(SubmitConfiguredUserRiskScanTask(risk_, ctx_, c.revision, p));
    if (c.refused) {
      EXPECT_TRUE(e.Is(ErrRiskPolicyConflict)) << e.Text();
      // A disabled policy and a stale revision give the same error, so the scheduler cannot tell
      // them apart from it.
      EXPECT_EQ(e.Text(), "risk automation policy has changed");
      EXPECT_EQ(Count("SELECT COUNT(*) FROM user_risk_scan_tasks"), 0);
    } else {
      EXPECT_TRUE(e.IsNil()) << e.Text();
      EXPECT_EQ(Count("SELECT COUNT(*) FROM user_risk_scan_tasks"), 1);
    }
  }
}

TEST_F(UserRiskScanTasksTest, ListsAndClamps) {
  // Each task is cancelled to free the queue for the next one. The clock moves a minute each time
  // so that the tasks have distinct times and the order newest first is well defined.
  for (int i = 0; i < 3; ++i) {
    Submitted("t" + std::to_string(i));
    ZELNOR_ASSERT_OK(RequestCancelUserRiskScanTask(risk_, ctx_, "t" + std::to_string(i)));
    clock_.Advance(minutes(1));
  }
  Submitted("t3");
  // Both arguments are out of range: offset -5 counts as 0 and limit 0 becomes 20, so all four
  // tasks fit on the page.
  Result<UserRiskPage<UserRiskScanTaskPO>> page = ListUserRiskScanTasks(risk_, ctx_, -5, 0);
  ZELNOR_ASSERT_OK(page);
  EXPECT_EQ(page->Total, 4);
  ASSERT_EQ(page->Items.size(), 4u);
  EXPECT_EQ(page->Items[0].TaskID, "t3");
  EXPECT_EQ(page->Items[3].TaskID, "t0");
  // From newest to oldest the tasks are t3, t2, t1, t0; skipping one and taking two gives t2 and
  // t1.
  page = ListUserRiskScanTasks(risk_, ctx_, 1, 2);
  ZELNOR_ASSERT_OK(page);
  ASSERT_EQ(page->Items.size(), 2u);
  EXPECT_EQ(page->Items[0].TaskID, "t2");
  // 101 is above the range and falls back to 20 rather than to 100. The cancelled tasks are left
  // out, so only t3 is pending.
  Result<std::vector<UserRiskScanTaskPO>> pending = ListPendingUserRiskScanTasks(risk_, ctx_, 101);
  ZELNOR_ASSERT_OK(pending);
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ((*pending)[0].TaskID, "t3");
  // The task was cancelled long before, yet its key still finds it. That is what lets a late
  // replay get its first task back.
  Result<std::optional<UserRiskScanTaskPO>> byKey =
      GetUserRiskScanTaskByIdempotencyKey(risk_, ctx_, "key-t1");
  ASSERT_TRUE(byKey.has_value() && byKey->has_value());
  EXPECT_EQ((*byKey)->TaskID, "t1");
  byKey = GetUserRiskScanTaskByIdempotencyKey(risk_, ctx_, "nope");
  ASSERT_TRUE(byKey.has_value());
  EXPECT_FALSE(byKey->has_value());
  // An unknown id is an error, whereas the unknown key just above is an empty answer.
  EXPECT_TRUE(ErrorOf(GetUserRiskScanTask(risk_, ctx_, "nope")).Is(orm::ErrRecordNotFound));
}

// ---- runs and leases

// Only the run that chose a token is told it: every task handed to anyone else carries none, so
// a rival can neither renew nor end the holder's lease.
TEST_F(UserRiskScanTasksTest, TheRunningTokenIsNeverHandedOut) {
  Started("t1", "holder-token");
  // Collects the task from each path that hands one to someone other than the holder, with a label
  // for the failure message; the loop at the end checks them together. A new function that returns
  // a task should add an entry here.
  std::vector<std::pair<std::string, UserRiskScanTaskPO>> seen;
  std::optional<UserRiskScanTaskPO> rival;
  Error started = ErrorOf(StartUserRiskScanTask(risk_, ctx_, "t1", "rival", minutes(10), &rival));
  ASSERT_TRUE(started.Is(ErrUserRiskScanTaskRunning)) << started.Text();
  seen.emplace_back("start: error", started.As<UserRiskScanTaskRunningError>()->Task);
  ASSERT_TRUE(rival.has_value());
  seen.emplace_back("start: task", *rival);
  // A different id and key, so this submission is blocked by the running task and does not count
  // as a replay.
  UserRiskScanTaskPO other = TaskProposal("t2", "key-t2");
  SubmitUserRiskScanTaskResult submitted;
  Error blocked = ErrorOf(SubmitUserRiskScanTask(risk_, ctx_, &other, &submitted));
  ASSERT_TRUE(blocked.Is(ErrUserRiskScanTaskRunning)) << blocked.Text();
  seen.emplace_back("submission: error", blocked.As<UserRiskScanTaskRunningError>()->Task);
  ASSERT_TRUE(submitted.Task.has_value());
  seen.emplace_back("submission: task", *submitted.Task);
  // Id, key and hash equal those that Started submitted for t1, so this is a replay. It returns
  // the running task while its token is stored, which is the case worth checking.
  UserRiskScanTaskPO replay = TaskProposal("t1", "key-t1");
  SubmitUserRiskScanTaskResult replayed;
  ZELNOR_ASSERT_OK(SubmitUserRiskScanTask(risk_, ctx_, &replay, &replayed));
  seen.emplace_back("submission replay", replayed.Task.value_or(UserRiskScanTaskPO{}));
  seen.emplace_back("get", Task("t1"));
  Result<std::optional<UserRiskScanTaskPO>> active = GetActiveUserRiskScanTask(risk_, ctx_);
  ASSERT_TRUE(active.has_value() && active->has_value());
  seen.emplace_back("active", **active);
  Result<std::optional<UserRiskScanTaskPO>> byKey =
      GetUserRiskScanTaskByIdempotencyKey(risk_, ctx_, "key-t1");
  ASSERT_TRUE(byKey.has_value() && byKey->has_value());
  seen.emplace_back("by key", **byKey);
  Result<UserRiskPage<UserRiskScanTaskPO>> page = ListUserRiskScanTasks(risk_, ctx_, 0, 20);
  ASSERT_TRUE(page.has_value() && page->Items.size() == 1);
  seen.emplace_back("list", page->Items[0]);
  // The holder keeps its lease.
  ZELNOR_EXPECT_OK(HeartbeatUserRiskScanTask(risk_, ctx_, "t1", "holder-token", minutes(10)));
  // The stop request comes last because it changes the task; for a running task it only sets the
  // flag and returns the row.
  Result<UserRiskScanTaskPO> cancel = RequestCancelUserRiskScanTask(risk_, ctx_, "t1");
  ZELNOR_ASSERT_OK(cancel);
  seen.emplace_back("cancel request", *cancel);
  for (const auto& [name, task] : seen) {
    // Guards the next check: a default record also has an empty token, so without the id a path
    // that returned no real task would pass.
    EXPECT_EQ(task.TaskID, "t1") << name;
    EXPECT_EQ(task.ExecutionToken, "") << name;
  }
}

TEST_F(UserRiskScanTasksTest, StartRestartAndTakeoverAtTheLeaseBoundary) {
  // Taken in the form the database stores, so that it can be compared for equality with StartedAt
  // further down.
  const Time first = clock_.StoredNow();
  UserRiskScanTaskPO t = Started("t1", "a", minutes(10));
  EXPECT_EQ(t.Status, "running");
  EXPECT_EQ(t.ExecutionToken, "a");
  // The end of the lease, ten minutes after first. The steps below place the clock relative to
  // this instant.
  const Time lease = *t.LeaseExpiresAt;

  // A repeated start of the same token returns the task without extending the lease.
  clock_.Advance(minutes(1));
  std::optional<UserRiskScanTaskPO> again;
  // The repeat asks for a whole hour, so an extension by mistake would show clearly against the
  // ten minutes first granted.
  ZELNOR_ASSERT_OK(StartUserRiskScanTask(risk_, ctx_, "t1", "a", hours(1), &again));
  EXPECT_TRUE(again->LeaseExpiresAt->Equal(lease));

  // One microsecond before expiry another token gets the running error with the task, but not
  // the holder's token.
  clock_.Set(lease.Add(-microseconds(1)));
  Error e = ErrorOf(StartUserRiskScanTask(risk_, ctx_, "t1", "b", minutes(10), &again));
  EXPECT_TRUE(e.Is(ErrUserRiskScanTaskRunning)) << e.Text();
  ASSERT_NE(e.As<UserRiskScanTaskRunningError>(), nullptr);
  EXPECT_EQ(e.As<UserRiskScanTaskRunningError>()->Task.ExecutionToken, "");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->TaskID, "t1");
  EXPECT_EQ(again->ExecutionToken, "");

  // At the instant of expiry the takeover succeeds; the first start stays.
  clock_.Set(lease);
  // A lease that ends at exactly now has ended: the takeover condition includes equality, while a
  // heartbeat needs an end strictly after now. At no instant can both runs succeed.
  ZELNOR_ASSERT_OK(StartUserRiskScanTask(risk_, ctx_, "t1", "b", minutes(10), &again));
  EXPECT_EQ(again->ExecutionToken, "b");
  EXPECT_TRUE(again->StartedAt->Equal(t.StartedAt.value()));
  EXPECT_TRUE(t.StartedAt->Equal(first));
  // The clock stands at the old expiry, so the new lease runs ten minutes from there and not from
  // the first start.
  EXPECT_TRUE(again->LeaseExpiresAt->Equal(lease.Add(minutes(10))));

  // The old token has lost the run.
  EXPECT_TRUE(IsStateLost(ErrorOf(HeartbeatUserRiskScanTask(risk_, ctx_, "t1", "a", minutes(1)))));

  // A finished task: the state conflict with the task; an unknown one: not found.
  ZELNOR_ASSERT_OK(FailUserRiskScanTask(risk_, ctx_, "t1", "b", "x"));
  // The token is the one that just ran the task, yet this is not taken for a repeated start.
  // Repeats are recognised only while the task is running.
  e = ErrorOf(StartUserRiskScanTask(risk_, ctx_, "t1", "b", minutes(10), &again));
  EXPECT_TRUE(e.Is(ErrUserRiskScanTaskStateConflict)) << e.Text();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->Status, "failed");
  EXPECT_TRUE(ErrorOf(StartUserRiskScanTask(risk_, ctx_, "nope", "b", minutes(10), &again))
                  .Is(orm::ErrRecordNotFound));
}

TEST_F(UserRiskScanTasksTest, GuardedStepsAtLeaseExpiry) {
  // Walks the steps that depend on a live lease up to and onto its expiry, with the dispatch
  // record beside them, which needs only an active task and no token.
  Started("t1", "a", minutes(10));
  UserRiskJSONMap progress;
  ZELNOR_ASSERT_OK(HeartbeatUserRiskScanTask(risk_, ctx_, "t1", "a", minutes(10)));
  ZELNOR_ASSERT_OK(
      UpdateUserRiskScanTaskProgress(risk_, ctx_, "t1", "a", "  scanning  ", progress));
  EXPECT_EQ(Task("t1").Phase, "scanning");
  // An empty progress map is stored as the JSON object {} and not as null or an empty text.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM user_risk_scan_tasks WHERE progress::text = '{}'"), 1);
  ZELNOR_ASSERT_OK(UpdateUserRiskScanTaskDispatch(risk_, ctx_, "t1", " wf ", " run "));
  const Time dispatched = *Task("t1").DispatchedAt;
  clock_.Advance(minutes(1));
  // A second dispatch replaces the workflow id, and an empty run id is accepted. The clock was
  // moved first so that a rewritten dispatch time would differ from the kept one.
  ZELNOR_ASSERT_OK(UpdateUserRiskScanTaskDispatch(risk_, ctx_, "t1", "wf2", ""));
  UserRiskScanTaskPO stored = Task("t1");
  EXPECT_EQ(stored.WorkflowID, "wf2");
  EXPECT_TRUE(stored.DispatchedAt->Equal(dispatched));

  // Exactly at expiry the lease is no longer live, so heartbeat and progress both fail even though
  // no other run has taken the task over.
  clock_.Set(*Task("t1").LeaseExpiresAt);
  EXPECT_TRUE(IsStateLost(ErrorOf(HeartbeatUserRiskScanTask(risk_, ctx_, "t1", "a", minutes(10)))));
  EXPECT_TRUE(IsStateLost(
      ErrorOf(UpdateUserRiskScanTaskProgress(risk_, ctx_, "t1", "a", "late", progress))));
  // A guarded update that changed no row is followed by a read of the task: a missing row gives
  // the not-found error, an existing one the combined error checked above.
  EXPECT_TRUE(ErrorOf(HeartbeatUserRiskScanTask(risk_, ctx_, "nope", "a", minutes(1)))
                  .Is(orm::ErrRecordNotFound));

  // A finished task takes no dispatch.
  ZELNOR_ASSERT_OK(FailUserRiskScanTask(risk_, ctx_, "t1", "a", "gone"));
  EXPECT_TRUE(IsStateLost(ErrorOf(UpdateUserRiskScanTaskDispatch(risk_, ctx_, "t1", "wf3", ""))));
  EXPECT_TRUE(ErrorOf(UpdateUserRiskScanTaskDispatch(risk_, ctx_, "nope", "wf3", ""))
                  .Is(orm::ErrRecordNotFound));
}

TEST_F(UserRiskScanTasksTest, FailAndCancelEndTheRunAndItsScan) {
  // Follows a failure from the task to its scan, then the repeats, and last a cancel by the run
  // itself.
  UserRiskScanTaskPO t = Started("t1", "a", minutes(10));
  UserRiskScanPO scan = ClaimedScan(t, "s1", "a");
  EXPECT_EQ(scan.Status, "running");

  // After expiry the holder may still fail its task; the scan fails with it.
  clock_.Advance(hours(1));
  // The character takes three bytes in UTF-8, so cutting by bytes and cutting by code points give
  // different results.
  std::string message;
  for (int i = 0; i < 600; ++i) message += "错";
  // The message is trimmed before it is cut. In the other order the two leading spaces would use
  // up two of the 500 places and only 498 characters would remain.
  ZELNOR_ASSERT_OK(FailUserRiskScanTask(risk_, ctx_, "t1", "a", "  " + message + "  "));
  UserRiskScanTaskPO failed = Task("t1");
  EXPECT_EQ(failed.Status, "failed");
  EXPECT_EQ(failed.Phase, "failed");
  EXPECT_FALSE(failed.ActiveKey.has_value());
  EXPECT_FALSE(failed.LeaseExpiresAt.has_value());
  // 500 code points of three bytes each are the first 1500 bytes of the message.
  EXPECT_EQ(failed.ErrorMessage, message.substr(0, 500 * 3));
  // The token stays stored (a repeat by the holder is recognised) but is not handed out.
  EXPECT_EQ(failed.ExecutionToken, "");
  // Reads the column directly because the store blanks the token in what it returns.
  std::vector<std::string> stored;
  ZELNOR_ASSERT_OK(db_.Scan(
      ctx_, &stored, "SELECT execution_token FROM user_risk_scan_tasks WHERE task_id = ?", "t1"));
  EXPECT_EQ(stored, std::vector<std::string>{"a"});
  EXPECT_EQ(Scan("s1")->Status, "failed");
  // The scan receives the message already trimmed and cut, the same text as the task.
  EXPECT_EQ(Scan("s1")->ErrorMessage, failed.ErrorMessage);

  // Twice is fine; a cancel after the failure or another token gets the combined error.
  ZELNOR_EXPECT_OK(FailUserRiskScanTask(risk_, ctx_, "t1", "a", "again"));
  // The repeat succeeded without writing: the first message stays and "again" is dropped.
  EXPECT_EQ(Task("t1").ErrorMessage, failed.ErrorMessage);
  // The same token but another final state. A repeat is accepted only when the task already ended
  // the way the call asks for.
  EXPECT_TRUE(IsStateLost(ErrorOf(CancelUserRiskScanTask(risk_, ctx_, "t1", "a"))));
  EXPECT_TRUE(IsStateLost(ErrorOf(FailUserRiskScanTask(risk_, ctx_, "t1", "b", "x"))));

  // A cancel by the run: its message, the flag, a blank message stored empty on failure.
  Started("t2", "c");
  ZELNOR_ASSERT_OK(CancelUserRiskScanTask(risk_, ctx_, "t2", "c"));
  UserRiskScanTaskPO cancelled = Task("t2");
  EXPECT_EQ(cancelled.Status, "cancelled");
  EXPECT_EQ(cancelled.ErrorMessage, "扫描任务已取消");
  // The run's own cancel sets the flag too, although no operator had asked for a stop.
  EXPECT_TRUE(cancelled.CancelRequested);
  Started("t3", "d");
  ZELNOR_ASSERT_OK(FailUserRiskScanTask(risk_, ctx_, "t3", "d", "   "));
  EXPECT_EQ(Task("t3").ErrorMessage, "");
}

TEST_F(UserRiskScanTasksTest, StopRequests) {
  // Queued: cancelled at once, queue freed.
  Submitted("t1");
  Result<UserRiskScanTaskPO> r = RequestCancelUserRiskScanTask(risk_, ctx_, "t1");
  ZELNOR_ASSERT_OK(r);
  EXPECT_EQ(r->Status, "cancelled");
  EXPECT_EQ(r->Phase, "cancelled");
  EXPECT_TRUE(r->CancelRequested);
  EXPECT_FALSE(r->ActiveKey.has_value());
  ASSERT_TRUE(r->FinishedAt.has_value());
  // The clock stands still unless the test moves it, so the finish time can be compared for
  // equality with the session's now.
  EXPECT_TRUE(r->FinishedAt->Equal(userRiskNow(risk_.DB)));

  // Running: only the flag; the claim is refused, the run can still cancel.
  UserRiskScanTaskPO t = Started("t2", "a");
  r = RequestCancelUserRiskScanTask(risk_, ctx_, "t2");
  ZELNOR_ASSERT_OK(r);
  EXPECT_EQ(r->Status, "running");
  EXPECT_EQ(r->Phase, "running");
  EXPECT_TRUE(r->CancelRequested);
  // A running task that has been asked to stop still occupies the queue. The slot is freed only
  // when the run ends or the task is closed for it.
  EXPECT_EQ(r->ActiveKey, std::optional<std::string>("zelnor"));
  EXPECT_FALSE(r->FinishedAt.has_value());
  // The proposal matches the task in windows and rule version, and the token is the holder's, so
  // the stop flag is the only ground for refusal.
  UserRiskScanPO p;
  p.ScanID = "s1";
  p.WindowStart = t.WindowStart;
  p.WindowEnd = t.WindowEnd;
  p.RuleVersion = t.RuleVersion;
  EXPECT_TRUE(ErrorOf(ClaimUserRiskTaskScan(risk_, ctx_, "t2", "a", &p))
                  .Is(ErrUserRiskScanTaskStateConflict));
  ZELNOR_ASSERT_OK(CancelUserRiskScanTask(risk_, ctx_, "t2", "a"));

  // Finished: unchanged, no error.
  const UserRiskScanTaskPO before = Task("t2");
  // Moved so that a write by the repeated request would show as a later UpdatedAt.
  clock_.Advance(minutes(5));
  r = RequestCancelUserRiskScanTask(risk_, ctx_, "t2");
  ZELNOR_ASSERT_OK(r);
  EXPECT_TRUE(r->UpdatedAt.Equal(before.UpdatedAt));
  EXPECT_EQ(r->Status, "cancelled");
  EXPECT_TRUE(
      ErrorOf(RequestCancelUserRiskScanTask(risk_, ctx_, "nope")).Is(orm::ErrRecordNotFound));
}

// ---- the task's scan

TEST_F(UserRiskScanTasksTest, ClaimOnceTakeoverAndMismatch) {
  // Follows the single scan of a task through a repeated claim, mismatched proposals and a
  // takeover. The claim time in StartedAt tells the claims apart and is checked again at
  // completion.
  UserRiskScanTaskPO t = Started("t1", "a", minutes(10));
  UserRiskScanPO first = ClaimedScan(t, "s1", "a");
  // With the clock moved, a repeated claim that set a new start time would be noticed.
  clock_.Advance(minutes(1));
  UserRiskScanPO second = ClaimedScan(t, "s2", "a");  // another proposed id: the first scan
  EXPECT_EQ(second.ScanID, "s1");
  EXPECT_TRUE(second.StartedAt.Equal(first.StartedAt));
  EXPECT_EQ(Task("t1").ScanID, std::optional<std::string>("s1"));

  // First only the window end is wrong, then only the rule version, so each of the two comparisons
  // is tested alone.
  UserRiskScanPO other;
  other.ScanID = "s3";
  other.WindowStart = t.WindowStart;
  other.WindowEnd = t.WindowEnd.Add(hours(1));
  other.RuleVersion = t.RuleVersion;
  EXPECT_EQ(ErrorOf(ClaimUserRiskTaskScan(risk_, ctx_, "t1", "a", &other)).Text(),
            "scan parameters do not match task");
  other.WindowEnd = t.WindowEnd;
  other.RuleVersion = "v0";
  EXPECT_EQ(ErrorOf(ClaimUserRiskTaskScan(risk_, ctx_, "t1", "a", &other)).Text(),
            "scan parameters do not match task");

  // The lease lapses; run b takes the task over and re-claims the scan.
  clock_.Set(*Task("t1").LeaseExpiresAt);
  std::optional<UserRiskScanTaskPO> taken;
  ZELNOR_ASSERT_OK(StartUserRiskScanTask(risk_, ctx_, "t1", "b", minutes(10), &taken));
  // The proposal still carries the wrong rule version, yet the lost ownership is what is reported,
  // so the token is judged before the parameters.
  EXPECT_TRUE(ErrorOf(ClaimUserRiskTaskScan(risk_, ctx_, "t1", "a", &other))
                  .Is(ErrUserRiskScanTaskOwnershipLost));
  // The takeover keeps the scan's id and ignores the proposed s4, so the task goes on with the one
  // scan it already has.
  UserRiskScanPO reclaimed = ClaimedScan(*taken, "s4", "b");
  EXPECT_EQ(reclaimed.ScanID, "s1");
  EXPECT_EQ(reclaimed.Status, "running");
  // The new claim stamps a new start time. That makes the claim time held by run a useless, even
  // to someone who presents the right token.
  EXPECT_FALSE(reclaimed.StartedAt.Equal(first.StartedAt));

  // The old run's completion fails and writes nothing.
  UserRiskCasePO c = testsupport::UserRiskFinding("c1", 7);
  c.ScanID = "s1";
  std::vector<UserRiskCasePO*> cases{&c};
  Error e = ErrorOf(CompleteUserRiskTaskScan(risk_, ctx_, "t1", "a", "s1", first.StartedAt, cases,
                                             1, 1, true, {}));
  // Two checks can catch the old run, since both its token and its claim time are out of date; the
  // test does not fix which comes first.
  EXPECT_TRUE(e.Is(ErrUserRiskScanTaskOwnershipLost) || e.Is(ErrUserRiskScanRunning)) << e.Text();
  // Now the token is right and only the claim time is the old one, which is enough for a refusal.
  e = ErrorOf(CompleteUserRiskTaskScan(risk_, ctx_, "t1", "b", "s1", first.StartedAt, cases, 1, 1,
                                       true, {}));
  EXPECT_TRUE(e.Is(ErrUserRiskScanRunning)) << e.Text();
  // The caller's record keeps its own id, because records are overwritten only after a commit.
  EXPECT_EQ(c.CaseID, "c1");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM user_risk_cases"), 0);
}

TEST_F(UserRiskScanTasksTest, CompletionCarriesReviewsOverAndRepeatsWriteNothing) {
  // The previous current set: a confirmed finding under ticket T1 and one under T2.
  UserRiskScanPO direct = testsupport::UserRiskScanProposal("direct", 5);
  direct.Status = "succeeded";
  direct.Publication = "current";
  ZELNOR_ASSERT_OK(db_.Create(ctx_, &direct));
  // Carries a full review, so that the fields handed over to the new case can be recognised one by
  // one. Its first-seen time lies 48 hours before the window and must survive as well.
  UserRiskCasePO old1 = testsupport::UserRiskFinding("old1", 7);
  old1.ScanID = "direct";
  old1.TicketKey = "T1";
  old1.IsCurrent = true;
  old1.Status = "confirmed";
  old1.ReviewerUserID = 42;
  old1.ReviewNote = "seen";
  old1.ReviewSource = "manual";
  old1.ReviewedAt = kTaskWindowStart;
  old1.FirstSeenAt = kTaskWindowStart.Add(-hours(48));
  Status created = db_.Create(ctx_, &old1);
  ZELNOR_ASSERT_OK(created);
  // Has a ticket key that no new finding repeats, so it is retired without a successor.
  UserRiskCasePO old2 = testsupport::UserRiskFinding("old2", 8);
  old2.ScanID = "direct";
  old2.TicketKey = "T2";
  old2.IsCurrent = true;
  ZELNOR_ASSERT_OK(db_.Create(ctx_, &old2));

  UserRiskScanTaskPO t = Started("t1", "a");
  UserRiskScanPO scan = ClaimedScan(t, "s1", "a");
  // Shares ticket T1 with old1 and so inherits its review. The second finding has no ticket key,
  // hence nothing to inherit.
  UserRiskCasePO n1 = testsupport::UserRiskFinding("mine1", 7);
  n1.ScanID = "s1";
  n1.TicketKey = "T1";
  UserRiskCasePO n2 = testsupport::UserRiskFinding("mine2", 9);
  n2.ScanID = "s1";
  // The null entry in the middle must be skipped without shifting or losing its neighbours.
  std::vector<UserRiskCasePO*> cases{&n1, nullptr, &n2};
  UserRiskJSONMap progress;
  ZELNOR_ASSERT_OK(CompleteUserRiskTaskScan(risk_, ctx_, "t1", "a", "s1", scan.StartedAt, cases, 5,
                                            2, true, progress));
  // The caller's records hold the rows as inserted.
  EXPECT_NE(n1.CaseID, "mine1");
  EXPECT_NE(n1.CaseID, "old1");
  EXPECT_EQ(n1.Status, "confirmed");
  EXPECT_EQ(n1.ReviewerUserID, std::optional<int64_t>(42));
  EXPECT_EQ(n1.ReviewNote, "seen");
  EXPECT_TRUE(n1.FirstSeenAt->Equal(old1.FirstSeenAt.value()));
  EXPECT_EQ(n2.Status, "pending");
  EXPECT_EQ(CurrentCaseIDs().size(), 2u);
  // The key T1 moved to the new row, so the old one must have given it up before the insert. The
  // review history stays in the old row, which is kept and not deleted.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM user_risk_cases WHERE case_id = 'old1' AND ticket_key IS "
                  "NULL AND NOT is_current"),
            1);
  // No new finding claimed T2, so old2 keeps its key and only stops being current.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM user_risk_cases WHERE case_id = 'old2' AND ticket_key = "
                  "'T2' AND NOT is_current"),
            1);
  UserRiskScanTaskPO done = Task("t1");
  EXPECT_EQ(done.Status, "succeeded");
  EXPECT_EQ(done.Phase, "succeeded");
  EXPECT_FALSE(done.ActiveKey.has_value());
  EXPECT_EQ(done.ScanID, std::optional<std::string>("s1"));
  EXPECT_EQ(Scan("s1")->Publication, "current");
  EXPECT_EQ(Scan("s1")->CandidateCount, 5);

  // Repeated after its commit: succeeds, writes nothing, leaves the records alone.
  const std::string kept = n1.CaseID;
  // Drops the statements of the first completion, so that the count below covers the repeat alone.
  statements_.Clear();
  ZELNOR_ASSERT_OK(CompleteUserRiskTaskScan(risk_, ctx_, "t1", "a", "s1", scan.StartedAt, cases, 5,
                                            2, true, progress));
  EXPECT_EQ(Writes(), 0u);
  // The repeat does not generate fresh ids. A caller that did not hear of the first success can
  // call again and keep the records it has.
  EXPECT_EQ(n1.CaseID, kept);
}

TEST_F(UserRiskScanTasksTest, CompletionRefusalsWriteNothing) {
  // A registration scan sees only part of the users, so its result may be kept as a snapshot but
  // may not replace the current set.
  UserRiskScanTaskPO reg = Started("r1", "a", minutes(10), "registration");
  UserRiskScanPO regScan = ClaimedScan(reg, "rs", "a");
  UserRiskCasePO c = testsupport::UserRiskFinding("c1", 7);
  c.ScanID = "rs";
  std::vector<UserRiskCasePO*> one{&c};
  statements_.Clear();
  // The argument true asks to publish the findings as the current set; the same call with false is
  // accepted below.
  EXPECT_EQ(ErrorOf(CompleteUserRiskTaskScan(risk_, ctx_, "r1", "a", "rs", regScan.StartedAt, one,
                                             1, 1, true, {}))
                .Text(),
            "registration task cannot replace current risk cases");
  EXPECT_EQ(Writes(), 0u);

  // A snapshot of the registration task: no ticket keys, not current, the set untouched.
  c.TicketKey = "T9";
  ZELNOR_ASSERT_OK(CompleteUserRiskTaskScan(risk_, ctx_, "r1", "a", "rs", regScan.StartedAt, one, 1,
                                            1, false, {}));
  EXPECT_FALSE(c.TicketKey.has_value());
  EXPECT_FALSE(c.IsCurrent);
  EXPECT_EQ(Scan("rs")->Publication, "snapshot");

  // Can start only because the snapshot completion above finished r1 and freed the queue.
  UserRiskScanTaskPO t = Started("t1", "a");
  UserRiskScanPO scan = ClaimedScan(t, "s1", "a");
  UserRiskCasePO d1 = testsupport::UserRiskFinding("d1", 7);
  d1.ScanID = "s1";
  d1.TicketKey = "K";
  // A copy with another case id but the same ticket key K, which makes the pair collide within one
  // result.
  UserRiskCasePO d2 = d1;
  d2.CaseID = "d2";
  UserRiskCasePO foreign = testsupport::UserRiskFinding("f", 7);
  foreign.ScanID = "other";
  struct Case {
    const char* name;
    std::vector<UserRiskCasePO*> cases;
    Time claim;
    std::string text;
  };
  // The last two cases share one error: a zero claim time and one that is off by a microsecond
  // both fail to match the stored start time, so neither proves the claim.
  const std::vector<Case> cases = {
      {"duplicate ticket keys",
       {&d1, &d2},
       scan.StartedAt,
       "duplicate risk ticket key in task result"},
      {"case of another scan", {&foreign}, scan.StartedAt, "risk case belongs to a different scan"},
      {"zero claim time", {&d1}, Time(), "user risk scan is already running"},
      {"other claim time",
       {&d1},
       scan.StartedAt.Add(microseconds(1)),
       "user risk scan is already running"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    statements_.Clear();
    EXPECT_EQ(ErrorOf(CompleteUserRiskTaskScan(risk_, ctx_, "t1", "a", "s1", k.claim, k.cases, 1, 1,
                                               true, {}))
                  .Text(),
              k.text);
    // Looks at writes only; the completion may read and lock rows before it refuses.
    EXPECT_EQ(Writes(), 0u);
    EXPECT_EQ(d1.CaseID, "d1");
  }
  // The scan of another task.
  EXPECT_TRUE(ErrorOf(CompleteUserRiskTaskScan(risk_, ctx_, "t1", "a", "rs", regScan.StartedAt, one,
                                               1, 1, true, {}))
                  .Is(ErrUserRiskScanTaskStateConflict));
  EXPECT_TRUE(ErrorOf(CompleteUserRiskTaskScan(risk_, ctx_, "t1", "a", "nope", scan.StartedAt, one,
                                               1, 1, true, {}))
                  .Is(orm::ErrRecordNotFound));
  // A stop request: the state conflict; the run can then cancel.
  ZELNOR_ASSERT_OK(RequestCancelUserRiskScanTask(risk_, ctx_, "t1"));
  // Findings, token and claim time are all acceptable here, so the stop request is the only reason
  // left for the refusal.
  EXPECT_TRUE(ErrorOf(CompleteUserRiskTaskScan(risk_, ctx_, "t1", "a", "s1", scan.StartedAt, {&d1},
                                               1, 1, true, {}))
                  .Is(ErrUserRiskScanTaskStateConflict));
  ZELNOR_ASSERT_OK(CancelUserRiskScanTask(risk_, ctx_, "t1", "a"));
}

TEST_F(UserRiskScanTasksTest, KeysInOneStatementAndBatchesOfRows) {
  // Checks the shape of the statements for a large result: one lock for the previous rows whatever
  // the number of keys, and inserts in batches.
  UserRiskScanTaskPO t = Started("t1", "a");
  UserRiskScanPO scan = ClaimedScan(t, "s1", "a");
  // The first number is how many findings get a ticket key, the second how many there are; here
  // each finding has one.
  for (const auto& [keys, rows] : std::vector<std::pair<int, int>>{{1200, 1200}}) {
    std::vector<UserRiskCasePO> cases(static_cast<size_t>(rows));
    std::vector<UserRiskCasePO*> ptrs;
    for (int i = 0; i < rows; ++i) {
      cases[i] = testsupport::UserRiskFinding("c" + std::to_string(i), i + 1);
      cases[i].ScanID = "s1";
      // Starting at 100000 gives all keys six digits, so their order as text is the same as their
      // order by number.
      if (i < keys) cases[i].TicketKey = "K" + std::to_string(100000 + i);
      ptrs.push_back(&cases[i]);
    }
    statements_.Clear();
    ZELNOR_ASSERT_OK(CompleteUserRiskTaskScan(risk_, ctx_, "t1", "a", "s1", scan.StartedAt, ptrs, 1,
                                              1, true, {}));
    std::vector<size_t> locked;
    std::vector<size_t> inserted;
    // Picks out the locks and inserts on user_risk_cases and records how many parameters each one
    // bound.
    for (const auto& s : statements_.Statements()) {
      if (s.sql.find("FOR UPDATE") != std::string::npos &&
          s.sql.find("user_risk_cases") != std::string::npos) {
        locked.push_back(s.args.size());
      }
      if (s.sql.find("INSERT INTO") != std::string::npos &&
          s.sql.find("user_risk_cases") != std::string::npos) {
        inserted.push_back(s.args.size());
      }
    }
    // The previous rows are locked by one statement whose keys are one parameter.
    EXPECT_EQ(locked, (std::vector<size_t>{1}));
    // 1200 rows at 100 a statement make 12 inserts.
    ASSERT_EQ(inserted.size(), 12u);
  }
}

TEST_F(UserRiskScanTasksTest, InsertBatchesOfAHundred) {
  // 250 rows must be split into batches of 100, 100 and 50. The keys are left out and the result
  // is a snapshot, so only the batching is under test.
  UserRiskScanTaskPO t = Started("t1", "a");
  UserRiskScanPO scan = ClaimedScan(t, "s1", "a");
  std::vector<UserRiskCasePO> cases(250);
  std::vector<UserRiskCasePO*> ptrs;
  for (int i = 0; i < 250; ++i) {
    cases[i] = testsupport::UserRiskFinding("c" + std::to_string(i), i + 1);
    cases[i].ScanID = "s1";
    ptrs.push_back(&cases[i]);
  }
  statements_.Clear();
  ZELNOR_ASSERT_OK(CompleteUserRiskTaskScan(risk_, ctx_, "t1", "a", "s1", scan.StartedAt, ptrs, 1,
                                            1, false, {}));
  std::vector<size_t> perInsert;
  for (const auto& s : statements_.Statements()) {
    if (s.sql.find("INSERT INTO") != std::string::npos &&
        s.sql.find("user_risk_cases") != std::string::npos) {
      // The number of parameters grows with the number of rows, so it stands in for the batch size
      // without fixing the number of columns.
      perInsert.push_back(s.args.size());
    }
  }
  ASSERT_EQ(perInsert.size(), 3u);
  EXPECT_EQ(perInsert[0], perInsert[1]);
  // The last batch holds 50 rows, half of a full one, and so binds half as many parameters.
  EXPECT_EQ(perInsert[0] / 2, perInsert[2]);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM user_risk_cases"), 250);
}

TEST_F(UserRiskScanTasksTest, LeaseLapsingDuringCompletionRollsAllBack) {
  // The lease is live when the completion begins and has ended by the time it marks the task as
  // succeeded. That last guarded update must fail and take the whole transaction with it.
  UserRiskScanTaskPO t = Started("t1", "a", minutes(10));
  UserRiskScanPO scan = ClaimedScan(t, "s1", "a");
  const Time lease = *Task("t1").LeaseExpiresAt;
  orm::StatementObserver observer;
  observer.before = [&](const Context&, const orm::StatementInfo& s) -> Status {
    // Moves the clock onto the expiry just before the case rows are inserted, when the earlier
    // checks have already passed.
    if (std::string_view(s.sql).find("INSERT INTO") != std::string_view::npos) clock_.Set(lease);
    return Ok();
  };
  Database slow = OtherHandle(observer);
  UserRiskCasePO c = testsupport::UserRiskFinding("c1", 7);
  c.ScanID = "s1";
  c.TicketKey = "T1";
  Error e = ErrorOf(
      CompleteUserRiskTaskScan(slow, ctx_, "t1", "a", "s1", scan.StartedAt, {&c}, 1, 1, true, {}));
  EXPECT_TRUE(IsStateLost(e)) << e.Text();
  // Record, case rows, scan and task are each looked at, since any of them could show a part of
  // the work that was not undone.
  EXPECT_EQ(c.CaseID, "c1");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM user_risk_cases"), 0);
  EXPECT_EQ(Scan("s1")->Status, "running");
  EXPECT_EQ(Task("t1").Status, "running");
}

TEST_F(UserRiskScanTasksTest, BackendTerminatedMidCompletionChangesNothing) {
  // Cuts the database connection in the middle of a completion and checks that the transaction
  // leaves no trace.
  UserRiskScanTaskPO t = Started("t1", "a", minutes(10));
  UserRiskScanPO scan = ClaimedScan(t, "s1", "a");
  orm::StatementObserver observer;
  observer.before = [&](const Context&, const orm::StatementInfo& s) -> Status {
    if (std::string_view(s.sql).find("INSERT INTO") != std::string_view::npos) {
      // The hook runs before the insert is sent, so the completing session sits between two
      // statements of its open transaction, and PostgreSQL reports it as idle in transaction. The
      // query ends such sessions in this database only and spares its own.
      Result<int64_t> n = db_.Exec(ctx_,
                                   "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE "
                                   "datname = current_database() AND pid <> pg_backend_pid() AND "
                                   "state LIKE 'idle in transaction%'");
      if (!n) return Fail(n.error());
    }
    return Ok();
  };
  Database doomed = OtherHandle(observer);
  UserRiskCasePO c = testsupport::UserRiskFinding("c1", 7);
  c.ScanID = "s1";
  Error e = ErrorOf(CompleteUserRiskTaskScan(doomed, ctx_, "t1", "a", "s1", scan.StartedAt, {&c}, 1,
                                             1, true, {}));
  // Only the presence of an error is checked, as its text depends on how the driver reports the
  // lost connection.
  EXPECT_FALSE(e.IsNil());
  EXPECT_EQ(c.CaseID, "c1");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM user_risk_cases"), 0);
  EXPECT_EQ(Scan("s1")->Status, "running");
  EXPECT_EQ(Task("t1").Status, "running");
}

TEST_F(UserRiskScanTasksTest, DirectAndTaskCompletionsInOppositeKeyOrders) {
  // Separate handles let the two completions hold their transactions open at the same time. They
  // publish the same ticket keys in opposite orders, the classic setting for a deadlock.
  Database direct = OtherHandle();
  Database task = OtherHandle();
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    const std::string n = std::to_string(round);
    // Each round depends on the one before: if its task had not finished, this submission would be
    // refused.
    UserRiskScanTaskPO t = Started("t" + n, "a" + n);
    UserRiskScanPO taskScan = ClaimedScan(t, "ts" + n, "a" + n);
    const Time directClaim = Claimed(testsupport::UserRiskScanProposal("ds" + n, round + 100));
    std::vector<UserRiskCasePO> forward, backward;
    for (int k = 0; k < 20; ++k) {
      UserRiskCasePO c = testsupport::UserRiskFinding("x", k + 1);
      // The keys run from K10 to K29, all of one length, so sorting them as text gives the same
      // order as k.
      c.TicketKey = "K" + std::to_string(10 + k);
      c.CaseID = "d" + n + "-" + std::to_string(k);
      c.ScanID = "ds" + n;
      forward.push_back(c);
      c.CaseID = "t" + n + "-" + std::to_string(k);
      c.ScanID = "ts" + n;
      // Inserting at the front reverses the order: the direct completion gets K10 first and the
      // task completion K29 first.
      backward.insert(backward.begin(), c);
    }
    // The pointers are taken only once the vector is full; an insertion before that could move the
    // elements and leave them dangling.
    std::vector<UserRiskCasePO*> ptrs;
    for (UserRiskCasePO& c : backward) ptrs.push_back(&c);
    std::vector<Error> errors(2);
    RunAtOnce(2, [&](int i) {
      // Thread 0 runs the direct completion in even rounds and the task completion in odd ones, so
      // neither side profits from being started first.
      const int who = (i + round) % 2;  // both start orders across rounds
      if (who == 0) {
        errors[0] =
            ErrorOf(CompleteUserRiskScan(direct, ctx_, "ds" + n, directClaim, forward, 1, 1));
      } else {
        errors[1] = ErrorOf(CompleteUserRiskTaskScan(task, ctx_, t.TaskID, "a" + n, "ts" + n,
                                                     taskScan.StartedAt, ptrs, 1, 1, true, {}));
      }
    });
    // A deadlock would surface here, because PostgreSQL ends one of the two transactions with an
    // error.
    for (const Error& e : errors) {
      EXPECT_TRUE(e.IsNil()) << e.Text();
    }
    // One current set: every current case belongs to one scan.
    EXPECT_EQ(Count("SELECT COUNT(DISTINCT scan_id) FROM user_risk_cases WHERE is_current"), 1);
    // Both sides publish the same 20 keys, so a mix of the two sets would show up as a wrong count
    // here or as two scans in the check above.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM user_risk_cases WHERE is_current"), 20);
  }
}

// Each order of a direct current completion and a task completion, forced at the first statement
// after the publication lock: the second waits on that lock, and both finish with one current set,
// the later one's.
TEST_F(UserRiskScanTasksTest, ForcedOrdersOfDirectAndTaskCompletions) {
  // The previous test leaves the order to chance; here each order is forced, so a failure can be
  // repeated.
  for (bool taskFirst : {true, false}) {
    SCOPED_TRACE(taskFirst ? "task first" : "direct first");
    const std::string n = taskFirst ? "1" : "2";
    UserRiskScanTaskPO t = Started("t" + n, "a" + n);
    UserRiskScanPO taskScan = ClaimedScan(t, "ts" + n, "a" + n);
    const Time directClaim =
        Claimed(testsupport::UserRiskScanProposal("ds" + n, 100 + (taskFirst ? 1 : 2)));
    std::vector<UserRiskCasePO> direct, task;
    for (int k = 0; k < 5; ++k) {
      UserRiskCasePO c = testsupport::UserRiskFinding("d" + n + std::to_string(k), k + 1);
      c.TicketKey = "K" + std::to_string(k);
      c.ScanID = "ds" + n;
      direct.push_back(c);
      c.CaseID = "t" + n + std::to_string(k);
      c.ScanID = "ts" + n;
      // Built in reverse as above, so the two completions still name the keys in opposite orders.
      task.insert(task.begin(), c);
    }
    std::vector<UserRiskCasePO*> ptrs;
    for (UserRiskCasePO& c : task) ptrs.push_back(&c);
    // The two completions differ in the first statement they send on the case table after taking
    // the lock: the task completion locks the previous rows with FOR UPDATE, the direct one goes
    // straight to an UPDATE. If either changes its first statement, this condition has to follow.
    testsupport::StatementPause pause([taskFirst](std::string_view sql) {
      const bool cases = sql.find("user_risk_cases") != std::string_view::npos;
      return cases && (taskFirst ? sql.find("FOR UPDATE") != std::string_view::npos
                                 : sql.starts_with("UPDATE"));
    });
    // Only the first completion runs on the handle that pauses; on the same handle the second
    // could be held by the pause and not by the lock.
    Database paused = OtherHandle(pause.Observer());
    Database other = OtherHandle();
    Error directErr, taskErr;
    auto runDirect = [&](const Database& h) {
      directErr = ErrorOf(CompleteUserRiskScan(h, ctx_, "ds" + n, directClaim, direct, 1, 1));
    };
    auto runTask = [&](const Database& h) {
      taskErr = ErrorOf(CompleteUserRiskTaskScan(h, ctx_, t.TaskID, "a" + n, "ts" + n,
                                                 taskScan.StartedAt, ptrs, 1, 1, true, {}));
    };
    std::thread first([&] { taskFirst ? runTask(paused) : runDirect(paused); });
    // The second completion is started only once the first has reached the pause and so holds the
    // publication lock.
    ASSERT_TRUE(pause.WaitReached());
    std::thread second([&] { taskFirst ? runDirect(other) : runTask(other); });
    // The second waits on the publication lock.
    int64_t waiting = 0;
    // Asks up to 600 times with 50 ms between, about 30 seconds in all, and stops as soon as a
    // waiter appears. This replaces a fixed sleep, which would be either too short on a slow
    // machine or wasteful on a fast one.
    for (int i = 0; i < 600 && waiting == 0; ++i) {
      // Counts advisory locks that are requested but not granted, limited to sessions of this
      // database so that other work on the server does not disturb the result.
      waiting = Count(
          "SELECT COUNT(*) FROM pg_locks WHERE pid IN (SELECT pid FROM pg_stat_activity WHERE "
          "datname = current_database()) AND locktype = 'advisory' AND NOT granted");
      if (waiting == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(waiting, 1);
    // Releasing only after the waiter has been seen is what forces the order.
    pause.Release();
    first.join();
    second.join();
    EXPECT_TRUE(directErr.IsNil()) << directErr.Text();
    EXPECT_TRUE(taskErr.IsNil()) << taskErr.Text();
    EXPECT_EQ(Count("SELECT COUNT(*) FROM user_risk_cases WHERE is_current"), 5);
    // The set that remains is that of the completion that waited: the direct scan when the task
    // went first, and the other way round.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM user_risk_cases WHERE is_current AND scan_id = '" +
                    std::string(taskFirst ? "ds" : "ts") + n + "'"),
              5);
  }
}

// ---- reconciliation

TEST_F(UserRiskScanTasksTest, ReconciliationClosesEndedRuns) {
  // Closing a run from outside has two outcomes: a task that was asked to stop ends as cancelled,
  // one that was not ends as failed.
  struct Case {
    const char* name;
    bool stop;
    const char* status;
  };
  const Case cases[] = {{"running", false, "failed"}, {"stop requested", true, "cancelled"}};
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Yields t0 and then t1. Each pass has to close its task, or the next submission would find
    // the queue occupied.
    const std::string id = "t" + std::to_string(i++);
    UserRiskScanTaskPO t = Started(id, "a");
    ClaimedScan(t, "s" + id, "a");
    if (c.stop) {
      ZELNOR_ASSERT_OK(RequestCancelUserRiskScanTask(risk_, ctx_, id));
    }
    // Needs no token and does not wait for the lease, which is still live here. The 600 characters
    // check that the message is cut to 500 on this path too.
    ZELNOR_ASSERT_OK(ReconcileClosedUserRiskScanTask(risk_, ctx_, id, std::string(600, 'm')));
    UserRiskScanTaskPO closed = Task(id);
    EXPECT_EQ(closed.Status, c.status);
    EXPECT_EQ(closed.Phase, c.status);
    // Holds for both cases: a task cancelled this way keeps the caller's message and does not get
    // the fixed text that a cancel by the run writes.
    EXPECT_EQ(closed.ErrorMessage, std::string(500, 'm'));
    EXPECT_FALSE(closed.ActiveKey.has_value());
    EXPECT_FALSE(closed.LeaseExpiresAt.has_value());
    // The scan ends as failed even when its task ends as cancelled.
    EXPECT_EQ(Scan("s" + id)->Status, "failed");
  }
  const UserRiskScanTaskPO before = Task("t0");
  // Moves the clock so that a second write would be visible in UpdatedAt. Closing a finished task
  // again must change neither the time nor the message.
  clock_.Advance(minutes(3));
  ZELNOR_ASSERT_OK(ReconcileClosedUserRiskScanTask(risk_, ctx_, "t0", "again"));
  const UserRiskScanTaskPO after = Task("t0");
  EXPECT_TRUE(after.UpdatedAt.Equal(before.UpdatedAt));
  EXPECT_EQ(after.ErrorMessage, before.ErrorMessage);
  EXPECT_TRUE(ErrorOf(ReconcileClosedUserRiskScanTask(risk_, ctx_, "nope", "m"))
                  .Is(orm::ErrRecordNotFound));
}

}  // namespace
}  // namespace zelnor::database
