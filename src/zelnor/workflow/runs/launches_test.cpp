/*
 * Runs the launch and project creation functions against a test database with a clock the tests
 * move by hand. Staleness is produced by advancing that clock and passing its time as the cutoff,
 * so no test has to sleep. The claim tests play two holders, A and B, through separate records:
 * A's keeps the version it was created with, while B's is read back after the takeover. Other
 * tests cover racing callers on separate sessions, and blank ids and cancelled contexts, where the
 * count of sent statements must stay zero.
 */
#include "zelnor/workflow/runs/launches.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/at_once.h"
#include "tests/support/status_matchers.h"
#include "zelnor/workflow/runs/runs_testing.h"

namespace zelnor::workflow {
namespace {

using LaunchesTest = testsupport::RunsTest;
using ::zelnor::testsupport::ErrorOf;
using ::zelnor::testsupport::RunAtOnce;

// The request id is derived from the launch id, so "launch-1" gets "req-launch-1" and two launches
// collide only when a test makes them. A failed launch gets an error text, so that clearing it on
// reopen can be seen.
InternalSolutionLaunchPO newLaunch(const std::string& id, const std::string& status) {
  InternalSolutionLaunchPO l;
  l.LaunchID = id;
  l.CallerService = "svc";
  l.ClientRequestID = "req-" + id;
  l.RequestFingerprint = "fp";
  l.UserID = 7;
  l.WorkspaceID = "ws";
  l.LaunchType = "solution";
  l.SolutionID = 1;
  l.Status = status;
  l.LastError = status == "failed" ? "boom" : "";
  return l;
}

// Leaves ID and ClaimVersion alone: the create sets the version, and a test that needs a given ID
// sets it itself.
InternalWorkflowProjectCreatePO newCreate(const std::string& id) {
  InternalWorkflowProjectCreatePO c;
  c.CreateID = id;
  c.CallerService = "svc";
  c.ClientRequestID = "req-" + id;
  c.RequestFingerprint = "fp";
  c.UserID = 7;
  c.WorkspaceID = "ws";
  c.Status = "creating";
  return c;
}

// Solution 3 belongs to a workspace and the other two to users; solution 2 is marked deleted. The
// expectations below rest on this mix.
TEST_F(LaunchesTest, SolutionsCreateReadAndList) {
  for (int i = 1; i <= 3; ++i) {
    SolutionPO s;
    s.SolutionID = "sol-" + std::to_string(i);
    s.OwnerType = i == 3 ? "workspace" : "user";
    s.Name = s.SolutionID;
    s.DefaultWorkflowID = "wf";
    s.Visibility = "private";
    s.Status = "active";
    // The reads add no condition on the deletion mark, so this solution must still be found,
    // listed and counted.
    if (i == 2) s.DeletedAt = clock_.Now();
    ZELNOR_ASSERT_OK(CreateSolution(*store_, ctx_, &s));
    // Spaces the solutions one second apart, giving the newest-first order 3, 2, 1.
    clock_.Advance(std::chrono::seconds(1));
  }
  SolutionPO dup;
  dup.SolutionID = "sol-1";
  dup.OwnerType = "user";
  dup.Name = "dup";
  dup.DefaultWorkflowID = "wf";
  dup.Visibility = "private";
  dup.Status = "active";
  Status st = CreateSolution(*store_, ctx_, &dup);
  ASSERT_FALSE(st.ok());
  // The violation must stay recognisable under the "create solution: " prefix, which is what
  // wrapping with %w provides.
  EXPECT_TRUE(orm::IsUniqueViolation(st.error()));
  EXPECT_TRUE(st.error().Text().starts_with("create solution: "));

  ASSERT_TRUE(GetSolutionByID(*store_, ctx_, "sol-2")->has_value());  // deleted ones too
  ListSolutionsOption users;
  users.OwnerType = "user";
  Result<Page<SolutionPO>> page = ListSolutions(*store_, ctx_, &users);
  ZELNOR_ASSERT_OK(page);
  EXPECT_EQ(page->Total, 2);
  ASSERT_EQ(page->Items.size(), 2u);
  // The owner filter leaves solutions 1 and 2, and the newer one comes first.
  EXPECT_EQ(page->Items[0].SolutionID, "sol-2");
  ListSolutionsOption first;
  first.Limit = 1;
  first.Offset = 1;
  page = ListSolutions(*store_, ctx_, &first);
  // Skipping one of 3, 2, 1 and taking one gives solution 2, while Total ignores the paging and
  // stays 3.
  EXPECT_EQ(page->Total, 3);
  ASSERT_EQ(page->Items.size(), 1u);
  EXPECT_EQ(page->Items[0].SolutionID, "sol-2");
  EXPECT_EQ(ListSolutions(*store_, ctx_, nullptr)->Items.size(), 3u);
}

TEST_F(LaunchesTest, LaunchesAreKeyedAndReopenOnce) {
  InternalSolutionLaunchPO launch = newLaunch("launch-1", "failed");
  launch.CompletedAt = clock_.Now();
  ZELNOR_ASSERT_OK(CreateInternalSolutionLaunch(*store_, ctx_, &launch));
  InternalSolutionLaunchPO again = newLaunch("launch-2", "creating");
  // The launch ids differ, so the violation expected next comes from the pair of caller service
  // and request id.
  again.ClientRequestID = launch.ClientRequestID;
  EXPECT_TRUE(orm::IsUniqueViolation(ErrorOf(CreateInternalSolutionLaunch(*store_, ctx_, &again))));
  EXPECT_EQ(ErrorOf(CreateInternalSolutionLaunch(*store_, ctx_, nullptr)).Text(),
            "internal solution launch is required");

  EXPECT_TRUE(GetInternalSolutionLaunchByLaunchID(*store_, ctx_, "  launch-1 ")->has_value());
  // The launch id above was trimmed before the lookup; the caller service is not, so the leading
  // space makes this a different key.
  EXPECT_FALSE(GetInternalSolutionLaunch(*store_, ctx_, " svc", "req-launch-1")->has_value());
  EXPECT_TRUE(GetInternalSolutionLaunch(*store_, ctx_, "svc", "req-launch-1")->has_value());

  // The reopen trims its launch id as well, so the leading space does no harm.
  Result<bool> reopened = ReopenFailedInternalSolutionLaunch(*store_, ctx_, " launch-1");
  ZELNOR_ASSERT_OK(reopened);
  EXPECT_TRUE(*reopened);
  std::optional<InternalSolutionLaunchPO> got =
      *GetInternalSolutionLaunchByLaunchID(*store_, ctx_, "launch-1");
  EXPECT_EQ(got->Status, "creating");
  EXPECT_EQ(got->LastError, "");
  EXPECT_FALSE(got->CompletedAt.has_value());
  // The launch is now creating, so the condition on failed no longer matches. That gives false and
  // no error, just as for the unknown launch after it.
  EXPECT_FALSE(*ReopenFailedInternalSolutionLaunch(*store_, ctx_, "launch-1"));
  EXPECT_FALSE(*ReopenFailedInternalSolutionLaunch(*store_, ctx_, "launch-none"));

  // Saves the record that was read back, which carries the row's id, so the existing launch is
  // updated.
  got->Status = "succeeded";
  got->WorkflowRunID = "run-1";
  ZELNOR_ASSERT_OK(SaveInternalSolutionLaunch(*store_, ctx_, &*got));
  EXPECT_EQ((*GetInternalSolutionLaunchByLaunchID(*store_, ctx_, "launch-1"))->WorkflowRunID,
            "run-1");
}

// Follows one claim through duplicate, reclaim, finish and release, then a second one that is
// released before it finishes and created again.
TEST_F(LaunchesTest, ProjectCreateClaims) {
  InternalWorkflowProjectCreatePO create = newCreate("create-1");
  ZELNOR_ASSERT_OK(CreateInternalWorkflowProjectCreate(*store_, ctx_, &create));
  InternalWorkflowProjectCreatePO twin = newCreate("create-2");
  twin.ClientRequestID = create.ClientRequestID;
  EXPECT_TRUE(
      orm::IsUniqueViolation(ErrorOf(CreateInternalWorkflowProjectCreate(*store_, ctx_, &twin))));
  EXPECT_EQ((*GetInternalWorkflowProjectCreate(*store_, ctx_, "svc", "req-create-1"))->CreateID,
            "create-1");

  // Takes the stored heartbeat itself as the cutoff. Since the reclaim asks for strictly older
  // rows, an equal time must not count as stale.
  const Time beat =
      (*GetInternalWorkflowProjectCreate(*store_, ctx_, "svc", "req-create-1"))->UpdatedAt;
  EXPECT_FALSE(
      *ReclaimInternalWorkflowProjectCreate(*store_, ctx_, "create-1", beat));  // not stale
  clock_.Advance(std::chrono::minutes(5));
  const Time cutoff = clock_.Now();
  EXPECT_TRUE(*ReclaimInternalWorkflowProjectCreate(*store_, ctx_, "create-1", cutoff));
  // The first reclaim set the heartbeat to the clock's time, which equals the cutoff because the
  // clock has not moved since. The row is no longer older than the cutoff, so the second attempt
  // gets false.
  EXPECT_FALSE(*ReclaimInternalWorkflowProjectCreate(*store_, ctx_, "create-1", cutoff));

  // The reclaim raised the stored version to 2 while this record still held 1. Without reading the
  // row back, the save below would be refused as stale.
  create = **GetInternalWorkflowProjectCreate(*store_, ctx_, "svc", "req-create-1");
  create.Status = "succeeded";
  ZELNOR_ASSERT_OK(SaveInternalWorkflowProjectCreate(*store_, ctx_, &create));
  // The version is the right one, but the row has succeeded and the release deletes only creating
  // rows. It reports Ok and the row stays.
  ZELNOR_ASSERT_OK(
      ReleaseInternalWorkflowProjectCreate(*store_, ctx_, "create-1", create.ClaimVersion));
  EXPECT_TRUE(GetInternalWorkflowProjectCreate(*store_, ctx_, "svc", "req-create-1")->has_value());

  InternalWorkflowProjectCreatePO abandoned = newCreate("create-3");
  ZELNOR_ASSERT_OK(CreateInternalWorkflowProjectCreate(*store_, ctx_, &abandoned));
  ZELNOR_ASSERT_OK(
      ReleaseInternalWorkflowProjectCreate(*store_, ctx_, "create-3", abandoned.ClaimVersion));
  EXPECT_FALSE(GetInternalWorkflowProjectCreate(*store_, ctx_, "svc", "req-create-3")->has_value());
  // The release removed the row, so the same create id and request id can be inserted again.
  InternalWorkflowProjectCreatePO retried = newCreate("create-3");
  ZELNOR_EXPECT_OK(CreateInternalWorkflowProjectCreate(*store_, ctx_, &retried));
}

// A holder whose claim was taken over while it was slow (not dead) changes nothing: its save is
// refused and its release leaves the new holder's claim in place.
TEST_F(LaunchesTest, DisplacedProjectCreateHolderChangesNothing) {
  // A creates the claim; five minutes later B takes it over and finishes first.
  InternalWorkflowProjectCreatePO a = newCreate("create-1");
  // From here a carries version 1, and nothing updates that copy when B takes the claim.
  ZELNOR_ASSERT_OK(CreateInternalWorkflowProjectCreate(*store_, ctx_, &a));
  clock_.Advance(std::chrono::minutes(5));
  ZELNOR_ASSERT_OK_AND_ASSIGN(
      bool taken, ReclaimInternalWorkflowProjectCreate(*store_, ctx_, "create-1", clock_.Now()));
  ASSERT_TRUE(taken);
  // B reads the row after the takeover and so carries version 2, which its save needs.
  InternalWorkflowProjectCreatePO b =
      **GetInternalWorkflowProjectCreate(*store_, ctx_, "svc", "req-create-1");
  b.Status = "succeeded";
  b.ProjectID = "P-B";
  ZELNOR_ASSERT_OK(SaveInternalWorkflowProjectCreate(*store_, ctx_, &b));

  // A's update looks for version 1 and matches nothing; the row still exists, so the save reports
  // stale and does not fall through to an insert.
  a.Status = "succeeded";
  a.ProjectID = "P-A";
  EXPECT_THAT(SaveInternalWorkflowProjectCreate(*store_, ctx_, &a),
              testsupport::ErrorIs(ErrInternalWorkflowProjectCreateStale));
  InternalWorkflowProjectCreatePO stored =
      **GetInternalWorkflowProjectCreate(*store_, ctx_, "svc", "req-create-1");
  EXPECT_EQ(stored.ProjectID, "P-B");
  EXPECT_EQ(stored.Status, "succeeded");

  // A creates another claim, B takes it over, A gives up and releases: B's claim stays, and a
  // third caller cannot create for the same request while B is creating.
  InternalWorkflowProjectCreatePO a2 = newCreate("create-2");
  ZELNOR_ASSERT_OK(CreateInternalWorkflowProjectCreate(*store_, ctx_, &a2));
  clock_.Advance(std::chrono::minutes(5));
  ZELNOR_ASSERT_OK_AND_ASSIGN(
      taken, ReclaimInternalWorkflowProjectCreate(*store_, ctx_, "create-2", clock_.Now()));
  ASSERT_TRUE(taken);
  // The record a2 still says version 1 while the row has 2, so the delete matches nothing and yet
  // returns Ok. The read after it is what proves that B's claim survived.
  ZELNOR_ASSERT_OK(
      ReleaseInternalWorkflowProjectCreate(*store_, ctx_, "create-2", a2.ClaimVersion));
  std::optional<InternalWorkflowProjectCreatePO> held =
      *GetInternalWorkflowProjectCreate(*store_, ctx_, "svc", "req-create-2");
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(held->Status, "creating");
  // The create id is new and only the request id is shared, so the refusal comes from the caller
  // and request key.
  InternalWorkflowProjectCreatePO third = newCreate("create-2b");
  third.ClientRequestID = "req-create-2";
  EXPECT_TRUE(
      orm::IsUniqueViolation(ErrorOf(CreateInternalWorkflowProjectCreate(*store_, ctx_, &third))));

  // The current holder's save and release keep working.
  held->LastError = "gave up";
  // Saving leaves the version at 2, so the same record can be used for the release that follows.
  ZELNOR_ASSERT_OK(SaveInternalWorkflowProjectCreate(*store_, ctx_, &*held));
  ZELNOR_ASSERT_OK(
      ReleaseInternalWorkflowProjectCreate(*store_, ctx_, "create-2", held->ClaimVersion));
  EXPECT_FALSE(GetInternalWorkflowProjectCreate(*store_, ctx_, "svc", "req-create-2")->has_value());
  // The same record that was refused above goes in now, because the release freed its request id.
  ZELNOR_ASSERT_OK(CreateInternalWorkflowProjectCreate(*store_, ctx_, &third));
}

// Traces the numbers: 1 on create, 2 after a takeover, unchanged by saves, and 0 for rows that had
// no version column.
TEST_F(LaunchesTest, ProjectCreateClaimVersions) {
  InternalWorkflowProjectCreatePO a = newCreate("create-1");
  ZELNOR_ASSERT_OK(CreateInternalWorkflowProjectCreate(*store_, ctx_, &a));
  EXPECT_EQ(a.ClaimVersion, 1);
  EXPECT_EQ((*GetInternalWorkflowProjectCreate(*store_, ctx_, "svc", "req-create-1"))->ClaimVersion,
            1);
  clock_.Advance(std::chrono::minutes(5));
  // Starts at 0 so that the 2 checked below can only have come from the reclaim's output argument.
  int64_t version = 0;
  EXPECT_THAT(
      ReclaimInternalWorkflowProjectCreate(*store_, ctx_, "create-1", clock_.Now(), &version),
      testsupport::IsOkAndHolds(true));
  EXPECT_EQ(version, 2);
  // A save does not move the version; the refused one writes nothing.
  InternalWorkflowProjectCreatePO b =
      **GetInternalWorkflowProjectCreate(*store_, ctx_, "svc", "req-create-1");
  EXPECT_EQ(b.ClaimVersion, 2);
  b.ThreadID = "thread-b";
  ZELNOR_ASSERT_OK(SaveInternalWorkflowProjectCreate(*store_, ctx_, &b));
  EXPECT_EQ((*GetInternalWorkflowProjectCreate(*store_, ctx_, "svc", "req-create-1"))->ClaimVersion,
            2);
  // The record a still carries version 1 against the stored 2. Its thread id must not reach the
  // row, which the read below confirms.
  a.ThreadID = "thread-a";
  EXPECT_THAT(SaveInternalWorkflowProjectCreate(*store_, ctx_, &a),
              testsupport::ErrorIs(ErrInternalWorkflowProjectCreateStale));
  EXPECT_EQ((*GetInternalWorkflowProjectCreate(*store_, ctx_, "svc", "req-create-1"))->ThreadID,
            "thread-b");

  // A record without a stored row is inserted as it stands.
  InternalWorkflowProjectCreatePO fresh = newCreate("create-2");
  // A nonzero ID sends the save through the fenced update first. That matches nothing, the
  // existence check finds no row, and the record is then inserted with the ID it was given.
  fresh.ID = 9001;
  ZELNOR_ASSERT_OK(SaveInternalWorkflowProjectCreate(*store_, ctx_, &fresh));
  EXPECT_EQ((*GetInternalWorkflowProjectCreate(*store_, ctx_, "svc", "req-create-2"))->ID, 9001);

  // Rows from before the fence carry 0, and their holder, having read its row back, is fenced too.
  ZELNOR_ASSERT_OK(
      db_.ExecScript(ctx_,
                     "ALTER TABLE internal_workflow_project_creates DROP COLUMN claim_version; "
                     "INSERT INTO internal_workflow_project_creates (create_id, caller_service, "
                     "client_request_id, request_fingerprint, user_id, workspace_id, status, "
                     "created_at, updated_at) VALUES ('create-old', 'svc', 'req-old', 'fp', 7, "
                     "'ws', 'creating', now(), now())"));
  // Adds the dropped column back to a table that already holds rows. The version of 0 expected
  // below is what such a row reads after the migration.
  ZELNOR_ASSERT_OK(db_.AutoMigrate<InternalWorkflowProjectCreatePO>(ctx_));
  InternalWorkflowProjectCreatePO old =
      **GetInternalWorkflowProjectCreate(*store_, ctx_, "svc", "req-old");
  EXPECT_EQ(old.ClaimVersion, 0);
  old.ProjectID = "P-old";
  // Zero is compared like any other version: the record's 0 matches the row's 0, so the save goes
  // through.
  ZELNOR_ASSERT_OK(SaveInternalWorkflowProjectCreate(*store_, ctx_, &old));
  // A release under version 1 must not delete a row that carries 0; only the release with 0
  // further down removes it.
  ZELNOR_ASSERT_OK(ReleaseInternalWorkflowProjectCreate(*store_, ctx_, "create-old", 1));
  EXPECT_TRUE(GetInternalWorkflowProjectCreate(*store_, ctx_, "svc", "req-old")->has_value());
  ZELNOR_ASSERT_OK(ReleaseInternalWorkflowProjectCreate(*store_, ctx_, "create-old", 0));
  EXPECT_FALSE(GetInternalWorkflowProjectCreate(*store_, ctx_, "svc", "req-old")->has_value());
}

// Checks with real concurrency that the conditional updates pick one winner. Both rows are
// prepared before the race: a creating claim that is five minutes old and a failed launch.
TEST_F(LaunchesTest, RacingReclaimsAndReopensGiveOneTrue) {
  InternalWorkflowProjectCreatePO create = newCreate("create-1");
  ZELNOR_ASSERT_OK(CreateInternalWorkflowProjectCreate(*store_, ctx_, &create));
  InternalSolutionLaunchPO launch = newLaunch("launch-1", "failed");
  ZELNOR_ASSERT_OK(CreateInternalSolutionLaunch(*store_, ctx_, &launch));
  clock_.Advance(std::chrono::minutes(5));
  // All racers share one cutoff, and the clock stands still during the race. The winner's new
  // heartbeat therefore equals the cutoff and rules out the rest.
  const Time cutoff = clock_.Now();
  constexpr int kRacers = 8;
  std::vector<std::unique_ptr<Store>> stores;
  for (int i = 0; i < kRacers; ++i) {
    // Each racer gets a session of its own, so the contest is settled in the database and not by
    // calls queuing on a shared session.
    Result<orm::Session> s = OpenSession();
    ZELNOR_ASSERT_OK(s);
    stores.push_back(std::make_unique<Store>(*s));
  }
  // The threads only count, and the expectations run once afterwards. The counters are atomic
  // because the racers raise them concurrently.
  std::atomic<int> reclaimed{0};
  std::atomic<int> reopened{0};
  std::atomic<int> errors{0};
  RunAtOnce(kRacers, [&](int i) {
    Result<bool> r = ReclaimInternalWorkflowProjectCreate(*stores[i], ctx_, "create-1", cutoff);
    Result<bool> o = ReopenFailedInternalSolutionLaunch(*stores[i], ctx_, "launch-1");
    // Losing is an ordinary false, so an error counts separately; otherwise a failed call could
    // pass for a lost race.
    if (!r || !o) ++errors;
    if (r && *r) ++reclaimed;
    if (o && *o) ++reopened;
  });
  EXPECT_EQ(errors.load(), 0);
  EXPECT_EQ(reclaimed.load(), 1);
  EXPECT_EQ(reopened.load(), 1);
}

// Both halves check that a call is turned away before it reaches the database: first for blank
// ids, then for a cancelled context.
TEST_F(LaunchesTest, BlankIdsAndDoneContexts) {
  // Drops the statements sent while the fixture was set up, so the counts below cover this test
  // alone.
  statements_.Clear();
  for (const std::string blank : {"", "  "}) {
    EXPECT_FALSE(GetSolutionByID(*store_, ctx_, blank)->has_value());
    EXPECT_FALSE(GetInternalSolutionLaunch(*store_, ctx_, blank, "r")->has_value());
    EXPECT_FALSE(GetInternalSolutionLaunchByLaunchID(*store_, ctx_, blank)->has_value());
    EXPECT_FALSE(GetInternalWorkflowProjectCreate(*store_, ctx_, "svc", blank)->has_value());
    // The lookups above treat a blank id as no row. The three calls that change a row report it as
    // ErrRecordNotFound instead, so a caller does not mistake a missing id for a lost race or a
    // completed release.
    EXPECT_TRUE(ErrorOf(ReopenFailedInternalSolutionLaunch(*store_, ctx_, blank))
                    .Is(orm::ErrRecordNotFound));
    EXPECT_TRUE(ErrorOf(ReleaseInternalWorkflowProjectCreate(*store_, ctx_, blank, 1))
                    .Is(orm::ErrRecordNotFound));
    EXPECT_TRUE(ErrorOf(ReclaimInternalWorkflowProjectCreate(*store_, ctx_, blank, clock_.Now()))
                    .Is(orm::ErrRecordNotFound));
  }
  EXPECT_EQ(statements_.Sent(), 0u);
  // The ids used from here on are valid, so the cancelled context is the only reason left for
  // these calls to fail.
  auto [canceled, cancel] = WithCancel(ctx_);
  cancel();
  InternalWorkflowProjectCreatePO create = newCreate("create-1");
  std::vector<Error> errs = {
      ErrorOf(CreateInternalWorkflowProjectCreate(*store_, canceled, &create)),
      ErrorOf(ListSolutions(*store_, canceled, nullptr)),
      ErrorOf(ReopenFailedInternalSolutionLaunch(*store_, canceled, "launch-1")),
      ErrorOf(ReclaimInternalWorkflowProjectCreate(*store_, canceled, "create-1", clock_.Now())),
      ErrorOf(ReleaseInternalWorkflowProjectCreate(*store_, canceled, "create-1", 1)),
      ErrorOf(GetInternalSolutionLaunch(*store_, canceled, "svc", "req")),
  };
  // Is looks through the operation prefix for the cancellation. The index is printed on failure to
  // show which call in the list broke the rule.
  for (size_t i = 0; i < errs.size(); ++i) EXPECT_TRUE(errs[i].Is(context::Canceled)) << i;
  EXPECT_EQ(statements_.Sent(), 0u);
}

}  // namespace
}  // namespace zelnor::workflow
