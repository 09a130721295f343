/*
 * Checks the schedule owner's operations on PostgreSQL and SQLite, from creation, replay and quota
 * through edits, enabling and deletion to a missing table and an ended context. Tests store
 * schedules from a valid proposal, call the public functions and compare either the row read back
 * or the sentinel of the refusal. Times are offsets given by At, while the fixture's clock stamps
 * creations and edits, so a test advances that clock when an order or a stamp matters. Where a
 * refusal must come before the database, the statement record is cleared ahead of the call and
 * inspected after it. Firings come from the runner's claim, dispatch and finish, because the
 * owner's functions cannot start one.
 */
#include "zelnor/database/conversations/adagent/schedules.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/at_once.h"
#include "tests/support/status_matchers.h"
#include "zelnor/capability/workspaceownership/workspaceownership.h"
#include "zelnor/database/conversations/adagent/adagent_testing.h"
#include "zelnor/database/conversations/adagent/runner.h"
#include "zelnor/database/conversations/adagent/schedules_internal.h"

namespace zelnor::database {
namespace {

using adagenttesting::kProject;
using adagenttesting::kScope;
using adagenttesting::kThread;
using adagenttesting::kUser;
using adagenttesting::kWorkspace;
using adagenttesting::Proposal;
using testsupport::ErrorOf;

// The empty subclass gives these tests a suite name of their own. GoogleTest ties an instantiation
// to the suite name, so the one below covers this suite and no other user of the shared fixture.
class AdAgentOwnerTest : public adagenttesting::AdAgentScheduleTest {};

// The generator returns the dialect itself as the suffix, as in
// Dialects/AdAgentOwnerTest.Name/sqlite. GoogleTest wants unique suffixes of letters, digits and
// underscores, so a value with a hyphen would need converting here.
INSTANTIATE_TEST_SUITE_P(Dialects, AdAgentOwnerTest, ::testing::Values("postgres", "sqlite"),
                         [](const auto& info) { return info.param; });

// One request id, req-1, runs through the whole test: first created, then replayed, then refused.
// The deletion has to stay last, because it turns a matching replay into a conflict.
TEST_P(AdAgentOwnerTest, CreationStoresTheProposalAndReplaysItsRequest) {
  AdAgentSchedulePO proposal = Proposal("req-1", At(60));
  proposal.WorkspaceID = "legacy-given";  // never stored
  AdAgentSchedulePO created = MustCreate(proposal);
  // The proposal's id was left empty, so this is a generated UUID: 32 hex digits and 4 hyphens,
  // exactly the id limit of 36 bytes.
  EXPECT_EQ(created.ID.size(), 36u);
  EXPECT_EQ(created.Revision, 1);
  EXPECT_EQ(created.CreatedAt, clock_.StoredNow());

  AdAgentSchedulePO row = Stored(created.ID);
  // The legacy id given above is dropped without an error; the row names its workspace by the
  // public id alone.
  EXPECT_EQ(row.WorkspaceID, "");
  EXPECT_EQ(row.OstrandeWorkspaceID, kWorkspace);
  EXPECT_EQ(row.Revision, 1);
  EXPECT_TRUE(row.Enabled);
  ASSERT_TRUE(row.NextRunAt.has_value());
  EXPECT_EQ(*row.NextRunAt, At(60));
  // The pending firing and the lease belong to the runner. A creation leaves both empty, so the
  // schedule can be claimed once it is due.
  EXPECT_FALSE(row.PendingAt.has_value());
  EXPECT_EQ(row.LeaseToken, "");

  // The same request with other content is a replay of the stored row.
  AdAgentSchedulePO again = Proposal("req-1", At(90));
  // Name and due time (90 against 60) differ from the stored row, but neither takes part in the
  // comparison. Request hash and public workspace decide, and both still match, so the old name
  // comes back below.
  again.Name = "another name";
  Result<CreateAdAgentScheduleResult> replay = CreateAdAgentSchedule(db_handle_, ctx_, &again);
  ZELNOR_ASSERT_OK(replay);
  EXPECT_FALSE(replay->Created);
  EXPECT_EQ(replay->Schedule.ID, created.ID);
  EXPECT_EQ(replay->Schedule.Name, "weekly recap");

  struct Case {
    std::string name;
    std::function<void(AdAgentSchedulePO&)> change;
  };
  // Each case changes just one of the two compared values and keeps the request id, so a conflict
  // shows that this value is compared on its own.
  const std::vector<Case> mismatches = {
      {"another hash", [](AdAgentSchedulePO& s) { s.RequestHash = "other"; }},
      {"another workspace", [](AdAgentSchedulePO& s) { s.OstrandeWorkspaceID = "ws-public-2"; }},
  };
  for (const Case& c : mismatches) {
    SCOPED_TRACE(c.name);
    AdAgentSchedulePO p = Proposal("req-1", At(60));
    c.change(p);
    EXPECT_TRUE(
        ErrorOf(CreateAdAgentSchedule(db_handle_, ctx_, &p)).Is(ErrAdAgentScheduleConflict));
  }

  // After a deletion the request id stays taken.
  ZELNOR_ASSERT_OK(
      DeleteAdAgentSchedule(db_handle_, ctx_, created.ID, kScope, kUser, kProject, kThread, At(1)));
  // Hash and workspace are those of the first creation, so only the deletion can make this a
  // conflict. The deleted row still holds its request key.
  EXPECT_TRUE(
      ErrorOf(CreateAdAgentSchedule(db_handle_, ctx_, &proposal)).Is(ErrAdAgentScheduleConflict));
}

// Each case starts from a valid proposal and changes what its name says, so the outcome follows
// from that change. Limits on the prompt and the configuration are tested on both sides, at 65,536
// and 65,537 bytes.
TEST_P(AdAgentOwnerTest, CreationRefusesInvalidProposalsBeforeTheTable) {
  struct Case {
    std::string name;
    std::function<void(AdAgentSchedulePO&)> change;
    bool accepted;
  };
  // Exactly the content limit, so one more byte makes the smallest prompt that is refused.
  const std::string big(65536, 'p');
  const std::vector<Case> cases = {
      {"prompt of 65,536 bytes", [&](AdAgentSchedulePO& s) { s.Prompt = big; }, true},
      {"prompt of 65,537 bytes", [&](AdAgentSchedulePO& s) { s.Prompt = big + "p"; }, false},
      {"blank name", [](AdAgentSchedulePO& s) { s.Name = "   "; }, false},
      {"name with NUL", [](AdAgentSchedulePO& s) { s.Name = std::string("a\0b", 3); }, false},
      {"name of 256 bytes", [](AdAgentSchedulePO& s) { s.Name = std::string(256, 'n'); }, false},
      {"text model of 256 bytes", [](AdAgentSchedulePO& s) { s.TextModel = std::string(256, 'm'); },
       false},
      {"empty text model", [](AdAgentSchedulePO& s) { s.TextModel = ""; }, true},
      {"configuration of 65,537 bytes",
       [](AdAgentSchedulePO& s) {
         // The limit counts the JSON text with its quotes: 65,535 + 2 = 65,537 bytes, one too
         // many.
         s.RoutingJSON = orm::Json("\"" + std::string(65535, 'r') + "\"");
       },
       false},
      {"configuration of 65,536 bytes",
       [](AdAgentSchedulePO& s) {
         // 65,534 + 2 quotes = 65,536 bytes, the largest configuration accepted.
         s.RoutingJSON = orm::Json("\"" + std::string(65534, 'r') + "\"");
       },
       true},
      {"configuration not JSON", [](AdAgentSchedulePO& s) { s.TargetConfigJSON = orm::Json("{"); },
       false},
      {"configuration JSON null",
       [](AdAgentSchedulePO& s) { s.TargetConfigJSON = orm::Json("null"); }, true},
      {"enabled without next due time", [](AdAgentSchedulePO& s) { s.NextRunAt.reset(); }, false},
      {"disabled without next due time",
       [](AdAgentSchedulePO& s) {
         // Compare the case before: the due time is required only while the schedule is enabled,
         // so both fields change here.
         s.Enabled = false;
         s.NextRunAt.reset();
       },
       true},
      {"no public workspace", [](AdAgentSchedulePO& s) { s.OstrandeWorkspaceID = ""; }, false},
      {"invalid public workspace", [](AdAgentSchedulePO& s) { s.OstrandeWorkspaceID = "-bad id"; },
       false},
      {"user 0", [](AdAgentSchedulePO& s) { s.UserID = 0; }, false},
      {"blank scope", [](AdAgentSchedulePO& s) { s.RuntimeScope = " "; }, false},
      {"scope of 10 KB", [](AdAgentSchedulePO& s) { s.RuntimeScope = std::string(10240, 's'); },
       false},
      {"project with NUL", [](AdAgentSchedulePO& s) { s.ProjectID = std::string("p\0", 2); },
       false},
      {"blank thread", [](AdAgentSchedulePO& s) { s.ThreadID = ""; }, false},
      {"request id of 129 bytes", [](AdAgentSchedulePO& s) { s.RequestID = std::string(129, 'r'); },
       false},
      {"blank request hash", [](AdAgentSchedulePO& s) { s.RequestHash = "  "; }, false},
      {"id of 37 bytes", [](AdAgentSchedulePO& s) { s.ID = std::string(37, 'i'); }, false},
      {"blank id", [](AdAgentSchedulePO& s) { s.ID = "  "; }, false},
      {"given id", [](AdAgentSchedulePO& s) { s.ID = "given-id"; }, true},
  };
  // A fresh request id for each case. With a shared one, a case after an accepted creation would
  // be judged as a replay and not by its content. Accepted cases also use up the quota of their
  // user and project, so a much longer table could run into it.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AdAgentSchedulePO p = Proposal("req-case-" + std::to_string(n++), At(60));
    c.change(p);
    // Drops what earlier cases sent; an accepted case does write to the table and would otherwise
    // spoil the check below.
    statements_.Clear();
    Result<CreateAdAgentScheduleResult> created = CreateAdAgentSchedule(db_handle_, ctx_, &p);
    if (c.accepted) {
      ZELNOR_EXPECT_OK(created);
    } else {
      EXPECT_TRUE(ErrorOf(created).Is(ErrAdAgentScheduleConflict)) << ErrorOf(created).Text();
      // The conflict alone does not prove the point, as the quota and a replay mismatch give the
      // same sentinel. Both of those read the table, so an untouched table shows that validation
      // refused.
      EXPECT_FALSE(adagenttesting::TouchedScheduleTable(statements_));
    }
  }
  // Outside the case table, because each case there changes an existing proposal.
  EXPECT_TRUE(
      ErrorOf(CreateAdAgentSchedule(db_handle_, ctx_, nullptr)).Is(ErrAdAgentScheduleConflict));
}

// A default-constructed orm::Json is replaced by the empty object, in each of the three columns.
// An empty text is not valid JSON, so without this a reader parsing the column would fail.
TEST_P(AdAgentOwnerTest, EmptyConfigurationsAreStoredAsEmptyObjects) {
  AdAgentSchedulePO p = Proposal("req-empty", At(60));
  p.TargetConfigJSON = orm::Json();
  p.ScheduleConfigJSON = orm::Json();
  p.RoutingJSON = orm::Json();
  AdAgentSchedulePO created = MustCreate(p);
  AdAgentSchedulePO row = Stored(created.ID);
  EXPECT_EQ(row.TargetConfigJSON.text, "{}");
  EXPECT_EQ(row.ScheduleConfigJSON.text, "{}");
  EXPECT_EQ(row.RoutingJSON.text, "{}");
}

// Fifty schedules of a user in a project, across runtime scopes and threads; a deletion frees one.
TEST_P(AdAgentOwnerTest, QuotaOfFiftyAcrossScopesAndThreads) {
  // Ends up as the id of the fiftieth schedule (i = 49), the one deleted later to free a place.
  std::string last_id;
  for (int i = 0; i < 50; ++i) {
    AdAgentSchedulePO p = Proposal("req-" + std::to_string(i), At(60));
    // Two scopes and three threads make six combinations with eight or nine schedules each. A
    // count kept per scope or per thread would stay below 50 and let the next creation through.
    p.RuntimeScope = i % 2 == 0 ? "runtime-a" : "runtime-b";
    p.ThreadID = "thread-" + std::to_string(i % 3);
    last_id = MustCreate(p).ID;
  }
  // The refusal stores nothing, so the same proposal can be sent again at the end and is then a
  // creation, not a replay.
  AdAgentSchedulePO over = Proposal("req-over", At(60));
  EXPECT_TRUE(
      ErrorOf(CreateAdAgentSchedule(db_handle_, ctx_, &over)).Is(ErrAdAgentScheduleConflict));
  // Same user and request id in another project. Both the quota and the request key include the
  // project, so this is neither over the limit nor a replay.
  AdAgentSchedulePO other_project = Proposal("req-over", At(60));
  other_project.ProjectID = "project-2";
  MustCreate(other_project);

  // The deletion needs the exact owner, and scope and thread varied in the loop, so they are read
  // back: for i = 49, runtime-b and thread-1.
  AdAgentSchedulePO last = Stored(last_id);
  ZELNOR_ASSERT_OK(DeleteAdAgentSchedule(db_handle_, ctx_, last.ID, last.RuntimeScope, kUser,
                                         kProject, last.ThreadID, At(1)));
  // The deleted row still exists but no longer counts: 49 live schedules leave room for one.
  MustCreate(over);
}

TEST_P(AdAgentOwnerTest, ListAndGetSeeOnlyTheOwnersLiveSchedules) {
  AdAgentSchedulePO first = MustCreate(Proposal("req-a", At(60)));
  // Gives the two schedules different creation times. The list is ordered oldest first, and with
  // equal stamps the expected order below would not follow from the age.
  clock_.Advance(std::chrono::seconds(1));
  AdAgentSchedulePO second = MustCreate(Proposal("req-b", At(60)));
  AdAgentSchedulePO other_thread = Proposal("req-c", At(60));
  other_thread.ThreadID = "thread-2";
  MustCreate(other_thread);
  clock_.Advance(std::chrono::seconds(1));
  AdAgentSchedulePO deleted = MustCreate(Proposal("req-d", At(60)));
  ZELNOR_ASSERT_OK(
      DeleteAdAgentSchedule(db_handle_, ctx_, deleted.ID, kScope, kUser, kProject, kThread, At(1)));

  Result<std::vector<AdAgentSchedulePO>> list =
      ListAdAgentSchedules(db_handle_, ctx_, kScope, kUser, kProject, kThread);
  ZELNOR_ASSERT_OK(list);
  std::vector<std::string> ids;
  for (const AdAgentSchedulePO& s : *list) ids.push_back(s.ID);
  // Comparing the whole vector checks the order and also that the schedule of thread-2 and the
  // deleted one are absent.
  EXPECT_EQ(ids, (std::vector<std::string>{first.ID, second.ID}));

  Result<AdAgentSchedulePO> got =
      GetAdAgentSchedule(db_handle_, ctx_, second.ID, kScope, kUser, kProject, kThread);
  ZELNOR_ASSERT_OK(got);
  EXPECT_EQ(got->Name, "weekly recap");

  // Well-formed values that match no live row reach the table; malformed ones are refused before
  // it. Both give the same not-found answer, so only the statement record tells them apart.
  struct Case {
    std::string name;
    std::string id, scope, project, thread;
    int64_t user;
    bool sends;  // whether a statement reaches the table
  };
  const std::string scope(kScope), project(kProject), thread(kThread);
  // The hostile id is 17 bytes of valid text, under the limit of 36, so it passes validation. It
  // must reach the table as a plain value that equals no id; were it spliced into the SQL, its OR
  // could match rows.
  const std::vector<Case> cases = {
      {"deleted", deleted.ID, scope, project, thread, kUser, true},
      {"another user", second.ID, scope, project, thread, kUser + 1, true},
      {"another scope", second.ID, "runtime-b", project, thread, kUser, true},
      {"hostile id", "x' OR '1'='1'; --", scope, project, thread, kUser, true},
      {"blank id", "  ", scope, project, thread, kUser, false},
      {"empty id", "", scope, project, thread, kUser, false},
      {"id of 37 bytes", std::string(37, 'i'), scope, project, thread, kUser, false},
      {"blank project", second.ID, scope, " ", thread, kUser, false},
      {"thread of 10 KB", second.ID, scope, project, std::string(10240, 't'), kUser, false},
      {"scope with NUL", second.ID, std::string("r\0", 2), project, thread, kUser, false},
      {"user 0", second.ID, scope, project, thread, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    statements_.Clear();
    EXPECT_TRUE(
        ErrorOf(GetAdAgentSchedule(db_handle_, ctx_, c.id, c.scope, c.user, c.project, c.thread))
            .Is(ErrAdAgentScheduleNotFound));
    EXPECT_EQ(adagenttesting::TouchedScheduleTable(statements_), c.sends);
    // Malformed input must be refused alike by the list and the changes, so those are tried only
    // for these cases. The others end with the read.
    if (!c.sends) {
      // The list takes no schedule id. For the cases where only the id is bad the identity is
      // valid, and the list would rightly succeed.
      if (!adAgentScheduleIdentityValid(c.scope, c.user, c.project, c.thread)) {
        EXPECT_TRUE(
            ErrorOf(ListAdAgentSchedules(db_handle_, ctx_, c.scope, c.user, c.project, c.thread))
                .Is(ErrAdAgentScheduleNotFound));
      }
      EXPECT_TRUE(SetAdAgentScheduleEnabled(db_handle_, ctx_, c.id, c.scope, c.user, c.project,
                                            c.thread, false, std::nullopt, At(1))
                      .error()
                      .Is(ErrAdAgentScheduleNotFound));
      EXPECT_TRUE(
          DeleteAdAgentSchedule(db_handle_, ctx_, c.id, c.scope, c.user, c.project, c.thread, At(1))
              .error()
              .Is(ErrAdAgentScheduleNotFound));
      // The record has not been cleared since the read, so this covers the read, the list, the
      // disabling and the deletion together.
      EXPECT_FALSE(adagenttesting::TouchedScheduleTable(statements_));
    }
  }
}

TEST_P(AdAgentOwnerTest, HostileOwnerValuesRoundTripAsParameters) {
  AdAgentSchedulePO p = Proposal("req'; DROP TABLE ad_agent_schedules; --", At(60));
  p.RuntimeScope = "scope'\"; SELECT 1; --";
  // Exactly the limit of 255 bytes, made of quotes only: a length taken after escaping would
  // exceed it.
  p.ProjectID = std::string(255, '\'');
  p.ThreadID = "thread; DELETE FROM ad_agent_schedules";
  AdAgentSchedulePO created = MustCreate(p);
  Result<std::vector<AdAgentSchedulePO>> list =
      ListAdAgentSchedules(db_handle_, ctx_, p.RuntimeScope, kUser, p.ProjectID, p.ThreadID);
  ZELNOR_ASSERT_OK(list);
  // Finding the one row by the same three texts shows that they were stored and compared
  // unaltered, and that the statements inside them did not run.
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].ID, created.ID);
  EXPECT_EQ((*list)[0].RequestID, p.RequestID);
}

// One row goes through the whole test: revision 1 at creation, 2 after the edit, and still 2
// through the refusals, the claim and the finish. The later steps rely on that number.
TEST_P(AdAgentOwnerTest, EditIsACompareAndSetOnRevisionAndFiring) {
  AdAgentSchedulePO created = MustCreate(Proposal("req-1", At(60)));
  // Starts from the returned record, because an edit must carry the stored workspace ids
  // unchanged.
  AdAgentSchedulePO edit = created;
  edit.Name = "renamed";
  edit.NextRunAt = At(120);
  edit.RoutingJSON = orm::Json();
  // Moves the clock away from the creation time; otherwise an UpdatedAt that was never rewritten
  // would pass the check below.
  clock_.Advance(std::chrono::seconds(5));
  ZELNOR_ASSERT_OK(UpdateAdAgentSchedule(db_handle_, ctx_, &edit, 1));
  // The caller's record takes over the new revision, which lets the rest of the test copy it as an
  // up-to-date base.
  EXPECT_EQ(edit.Revision, 2);
  EXPECT_EQ(edit.UpdatedAt, clock_.StoredNow());
  AdAgentSchedulePO row = Stored(created.ID);
  EXPECT_EQ(row.Name, "renamed");
  EXPECT_EQ(row.RoutingJSON.text, "{}");
  EXPECT_EQ(row.Revision, 2);
  EXPECT_TRUE(row.Enabled);
  ASSERT_TRUE(row.NextRunAt.has_value());
  EXPECT_EQ(*row.NextRunAt, At(120));

  // The revision read before that edit is stale.
  AdAgentSchedulePO stale = created;
  // The content is valid and no firing is pending, so only the revision can refuse this: 1 is
  // expected, 2 is stored.
  EXPECT_TRUE(
      UpdateAdAgentSchedule(db_handle_, ctx_, &stale, 1).error().Is(ErrAdAgentScheduleConflict));

  struct Case {
    std::string name;
    std::function<void(AdAgentSchedulePO&)> change;
    int64_t revision;
  };
  // Revision 2 is the stored one, so except in the revision 0 case the changed field must cause
  // the refusal.
  const std::vector<Case> cases = {
      {"no next due time while enabled", [](AdAgentSchedulePO& s) { s.NextRunAt.reset(); }, 2},
      {"another workspace", [](AdAgentSchedulePO& s) { s.OstrandeWorkspaceID = "ws-public-2"; }, 2},
      {"a legacy workspace added", [](AdAgentSchedulePO& s) { s.WorkspaceID = "legacy-1"; }, 2},
      {"revision 0", [](AdAgentSchedulePO&) {}, 0},
      {"blank name", [](AdAgentSchedulePO& s) { s.Name = " "; }, 2},
      {"blank id", [](AdAgentSchedulePO& s) { s.ID = " "; }, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AdAgentSchedulePO p = edit;
    c.change(p);
    Status st = UpdateAdAgentSchedule(db_handle_, ctx_, &p, c.revision);
    ASSERT_FALSE(st.ok());
    // Two errors count as a refusal. The added legacy id has no entry in the workspaces table
    // here, and the workspace resolution's own errors pass through an edit unchanged.
    EXPECT_TRUE(st.error().Is(ErrAdAgentScheduleConflict) ||
                st.error().Is(workspaceownership::ErrMappingNotFound))
        << st.error().Text();
  }
  EXPECT_TRUE(
      UpdateAdAgentSchedule(db_handle_, ctx_, nullptr, 2).error().Is(ErrAdAgentScheduleConflict));

  // A firing in progress blocks edits; once finished, the next due time must follow it.
  Result<ClaimAdAgentScheduleResult> claim =
      ClaimAdAgentSchedule(db_handle_, ctx_, created.ID, kScope, At(120), std::chrono::minutes(5));
  // The claim time, 120, is the due time the edit stored, so the schedule is just due. From here a
  // firing is pending until the finish below.
  ASSERT_TRUE(claim.has_value() && claim->Claimed);
  AdAgentSchedulePO during = edit;
  EXPECT_TRUE(
      UpdateAdAgentSchedule(db_handle_, ctx_, &during, 2).error().Is(ErrAdAgentScheduleConflict));
  // Ends the firing with the token of its claim and sets the next due time to 180. The firing of
  // 120 becomes the last one, which later due times are measured against.
  ZELNOR_ASSERT_OK(FinishAdAgentSchedule(db_handle_, ctx_, created.ID, kScope,
                                         claim->Schedule->LeaseToken, At(180), "succeeded", "",
                                         At(121)));
  AdAgentSchedulePO at_last_fire = edit;
  // The bound is strict: a due time equal to the last firing, 120, is refused, since it would name
  // the same firing again.
  at_last_fire.NextRunAt = At(120);
  EXPECT_TRUE(UpdateAdAgentSchedule(db_handle_, ctx_, &at_last_fire, 2)
                  .error()
                  .Is(ErrAdAgentScheduleConflict));
  AdAgentSchedulePO after_last_fire = edit;
  after_last_fire.NextRunAt = At(240);
  // 240 lies after 120. Revision 2 still matches, so neither the claim nor the finish counts as a
  // change by the owner, and an edit prepared before a firing stays usable after it.
  ZELNOR_EXPECT_OK(UpdateAdAgentSchedule(db_handle_, ctx_, &after_last_fire, 2));
}

// The claim at 60 makes that the last firing. The attempts then go from no time, to the same time,
// to a later one, and only the last may enable the schedule.
TEST_P(AdAgentOwnerTest, EnablingNeedsANextDueTimeAfterTheLastFiring) {
  AdAgentSchedulePO created = MustCreate(Proposal("req-1", At(60)));
  Result<ClaimAdAgentScheduleResult> claim =
      ClaimAdAgentSchedule(db_handle_, ctx_, created.ID, kScope, At(60), std::chrono::minutes(5));
  ASSERT_TRUE(claim.has_value() && claim->Claimed);
  // Finishing without a next due time disables the schedule.
  ZELNOR_ASSERT_OK(FinishAdAgentSchedule(db_handle_, ctx_, created.ID, kScope,
                                         claim->Schedule->LeaseToken, std::nullopt, "succeeded", "",
                                         At(61)));
  // Each attempt uses the same now, 62, so the results differ only by the due time given.
  auto enable = [&](std::optional<Time> next) {
    return SetAdAgentScheduleEnabled(db_handle_, ctx_, created.ID, kScope, kUser, kProject, kThread,
                                     true, next, At(62));
  };
  EXPECT_TRUE(enable(std::nullopt).error().Is(ErrAdAgentScheduleConflict));
  // 60 equals the last firing, and the new due time must be later than it.
  EXPECT_TRUE(enable(At(60)).error().Is(ErrAdAgentScheduleConflict));
  ZELNOR_ASSERT_OK(enable(At(90)));
  AdAgentSchedulePO row = Stored(created.ID);
  EXPECT_TRUE(row.Enabled);
  // Creation gave 1 and the one successful enabling made it 2. The finish, though it disabled the
  // schedule, and the two refused attempts added nothing.
  EXPECT_EQ(row.Revision, 2);
  // The stamp is the now passed by the caller, whereas an edit takes it from the session's clock.
  EXPECT_EQ(row.UpdatedAt, At(62));
  ASSERT_TRUE(row.NextRunAt.has_value());
  EXPECT_EQ(*row.NextRunAt, At(90));
  // Enabling an enabled schedule ignores the time given.
  ZELNOR_ASSERT_OK(enable(At(500)));
  // The repeated call succeeds but leaves 90 in place, so sending the same request twice cannot
  // postpone a firing.
  EXPECT_EQ(*Stored(created.ID).NextRunAt, At(90));
}

// Both schedules are claimed alike and only b gets a run, so any difference after disabling comes
// from the dispatch.
TEST_P(AdAgentOwnerTest, DisablingFreesAnUndispatchedLeaseOnly) {
  AdAgentSchedulePO a = MustCreate(Proposal("req-a", At(60)));
  AdAgentSchedulePO b = MustCreate(Proposal("req-b", At(60)));
  Result<ClaimAdAgentScheduleResult> claim_a =
      ClaimAdAgentSchedule(db_handle_, ctx_, a.ID, kScope, At(60), std::chrono::minutes(5));
  Result<ClaimAdAgentScheduleResult> claim_b =
      ClaimAdAgentSchedule(db_handle_, ctx_, b.ID, kScope, At(60), std::chrono::minutes(5));
  ASSERT_TRUE(claim_a.has_value() && claim_a->Claimed && claim_b.has_value() && claim_b->Claimed);
  // Records a run id on b's firing; a's firing stays without one.
  ZELNOR_ASSERT_OK(MarkAdAgentScheduleDispatched(
      db_handle_, ctx_, b.ID, kScope, claim_b->Schedule->LeaseToken, "run-b", "task-b", At(61)));
  for (const AdAgentSchedulePO* s : {&a, &b}) {
    ZELNOR_ASSERT_OK(SetAdAgentScheduleEnabled(db_handle_, ctx_, s->ID, kScope, kUser, kProject,
                                               kThread, false, std::nullopt, At(62)));
  }
  AdAgentSchedulePO row_a = Stored(a.ID);
  EXPECT_FALSE(row_a.Enabled);
  // Only the lease is freed. The firing itself stays pending, so disabling does not erase that the
  // schedule had come due.
  EXPECT_EQ(row_a.LeaseToken, "");
  EXPECT_FALSE(row_a.LeaseUntil.has_value());
  EXPECT_TRUE(row_a.PendingAt.has_value());
  AdAgentSchedulePO row_b = Stored(b.ID);
  EXPECT_FALSE(row_b.Enabled);
  // The token must survive because the run already exists: finishing the firing requires it, and
  // clearing it would shut out the runner that started the run.
  EXPECT_EQ(row_b.LeaseToken, claim_b->Schedule->LeaseToken);
}

TEST_P(AdAgentOwnerTest, DeletionIsFinalAndOwnershipOutlivesIt) {
  AdAgentSchedulePO created = MustCreate(Proposal("req-1", At(60)));
  // Asks with everything but the workspace fixed, so the answers before and after the deletion can
  // be compared directly.
  auto owns = [&](std::string_view workspace) {
    return OwnsAdAgentScheduledRun(db_handle_, ctx_, created.ID, kScope, kUser, workspace, kProject,
                                   kThread);
  };
  EXPECT_TRUE(owns(kWorkspace));
  ZELNOR_ASSERT_OK(
      DeleteAdAgentSchedule(db_handle_, ctx_, created.ID, kScope, kUser, kProject, kThread, At(1)));
  AdAgentSchedulePO row = Stored(created.ID);
  EXPECT_FALSE(row.Enabled);
  // The deletion raises the revision from 1 to 2 as well, so an edit based on the earlier read no
  // longer matches.
  EXPECT_EQ(row.Revision, 2);
  ASSERT_TRUE(row.DeletedAt.has_value());
  EXPECT_EQ(*row.DeletedAt, At(1));
  EXPECT_TRUE(
      DeleteAdAgentSchedule(db_handle_, ctx_, created.ID, kScope, kUser, kProject, kThread, At(2))
          .error()
          .Is(ErrAdAgentScheduleNotFound));
  // The ownership test ignores the deletion, so runs the schedule started earlier can still be
  // attributed to its owner.
  EXPECT_TRUE(owns(kWorkspace));
  EXPECT_FALSE(owns("ws-public-2"));
  EXPECT_FALSE(owns(""));
  statements_.Clear();
  EXPECT_FALSE(OwnsAdAgentScheduledRun(db_handle_, ctx_, "  ", kScope, kUser, kWorkspace, kProject,
                                       kThread));
  // Stricter than an untouched schedule table: a blank id is answered without any statement, the
  // table probe included.
  EXPECT_EQ(statements_.Sent(), 0u);
}

// Schedules stored under a legacy workspace id resolve through the workspaces table.
TEST_P(AdAgentOwnerTest, LegacyWorkspaceResolvesThroughTheMapping) {
  // Maps the legacy id to the public workspace that the proposal uses, so a resolved row and a new
  // request can agree.
  WorkspacePO ws;
  ws.WorkspaceID = "legacy-1";
  ws.OstrandeWorkspaceID = std::string(kWorkspace);
  ZELNOR_ASSERT_OK(db_.Create(ctx_, &ws));
  AdAgentSchedulePO created = MustCreate(Proposal("req-1", At(60)));
  // Written by raw SQL because a creation drops a given legacy id. Setting the public id to NULL
  // leaves the mapping as the only source of the answer.
  ZELNOR_ASSERT_OK(
      db_.Exec(ctx_,
               "UPDATE ad_agent_schedules SET workspace_id = ?, ostrande_workspace_id = "
               "NULL WHERE id = ?",
               "legacy-1", created.ID));
  AdAgentSchedulePO row = Stored(created.ID);
  Result<std::string> resolved = ResolveAdAgentScheduleWorkspaceID(db_handle_, ctx_, row);
  ZELNOR_ASSERT_OK(resolved);
  EXPECT_EQ(*resolved, kWorkspace);
  EXPECT_TRUE(OwnsAdAgentScheduledRun(db_handle_, ctx_, created.ID, kScope, kUser, kWorkspace,
                                      kProject, kThread));
  // The replay compares the resolved workspace: still the same request.
  AdAgentSchedulePO again = Proposal("req-1", At(60));
  // The stored row has no public id to compare. Were the raw columns compared, this request would
  // be a conflict instead of a replay.
  Result<CreateAdAgentScheduleResult> replay = CreateAdAgentSchedule(db_handle_, ctx_, &again);
  ZELNOR_ASSERT_OK(replay);
  EXPECT_FALSE(replay->Created);
}

// Without the host's table every operation is unavailable, except the ownership test (false) and
// the workspace resolution (which reads no schedule).
TEST_P(AdAgentOwnerTest, MissingTableTurnsTheFeatureOff) {
  // Created before the table is dropped, so the calls below have a real id and a valid owner, and
  // their failure cannot be blamed on validation.
  AdAgentSchedulePO created = MustCreate(Proposal("req-1", At(60)));
  ZELNOR_ASSERT_OK(db_.Exec(ctx_, "DROP TABLE ad_agent_schedules"));
  EXPECT_FALSE(AdAgentSchedulesEnabled(db_handle_, ctx_));
  AdAgentSchedulePO p = Proposal("req-2", At(60));
  const std::vector<Error> errors = {
      ErrorOf(CreateAdAgentSchedule(db_handle_, ctx_, &p)),
      ErrorOf(ListAdAgentSchedules(db_handle_, ctx_, kScope, kUser, kProject, kThread)),
      ErrorOf(GetAdAgentSchedule(db_handle_, ctx_, created.ID, kScope, kUser, kProject, kThread)),
      ErrorOf(UpdateAdAgentSchedule(db_handle_, ctx_, &created, 1)),
      ErrorOf(SetAdAgentScheduleEnabled(db_handle_, ctx_, created.ID, kScope, kUser, kProject,
                                        kThread, false, std::nullopt, At(1))),
      ErrorOf(DeleteAdAgentSchedule(db_handle_, ctx_, created.ID, kScope, kUser, kProject, kThread,
                                    At(1))),
      ErrorOf(ListDueAdAgentScheduleIDs(db_handle_, ctx_, kScope, At(60), 0)),
      ErrorOf(ClaimAdAgentSchedule(db_handle_, ctx_, created.ID, kScope, At(60),
                                   std::chrono::minutes(1))),
      ErrorOf(MarkAdAgentScheduleDispatched(db_handle_, ctx_, created.ID, kScope, "token", "run",
                                            "", At(60))),
      ErrorOf(ReleaseAdAgentSchedule(db_handle_, ctx_, created.ID, kScope, "token", At(60))),
      ErrorOf(FinishAdAgentSchedule(db_handle_, ctx_, created.ID, kScope, "token", std::nullopt,
                                    "done", "", At(60))),
  };
  // The index in the message is the position in the list above and names the failing call.
  for (size_t i = 0; i < errors.size(); ++i) {
    EXPECT_TRUE(errors[i].Is(ErrAdAgentScheduleUnavailable)) << i << ": " << errors[i].Text();
  }
  EXPECT_FALSE(OwnsAdAgentScheduledRun(db_handle_, ctx_, created.ID, kScope, kUser, kWorkspace,
                                       kProject, kThread));
  Result<std::string> resolved = ResolveAdAgentScheduleWorkspaceID(db_handle_, ctx_, created);
  // The record in memory already holds the public id, so the missing schedule table does not
  // matter.
  ZELNOR_ASSERT_OK(resolved);
  EXPECT_EQ(*resolved, kWorkspace);
}

// A cancelled or expired context sends nothing and reports the feature unavailable.
TEST_P(AdAgentOwnerTest, EndedContextSendsNoStatement) {
  AdAgentSchedulePO created = MustCreate(Proposal("req-1", At(60)));
  // Covers the two ways a context ends, by cancellation and by deadline; both must give the same
  // answers.
  auto [cancelled, cancel] = WithCancel(Context::Background());
  cancel();
  auto [expired, stop] = WithTimeout(Context::Background(), std::chrono::nanoseconds(1));
  // The deadline is one nanosecond away, so after two milliseconds it has surely passed before the
  // first call.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  for (const Context* ctx : {&cancelled, &expired}) {
    AdAgentSchedulePO p = Proposal("req-2", At(60));
    // Copied anew for each context, because an edit takes a pointer and may write to the record.
    AdAgentSchedulePO edit = created;
    statements_.Clear();
    // A braced list is evaluated from left to right, so the calls run in the order written and the
    // index reported below matches.
    const std::vector<Error> errors = {
        ErrorOf(CreateAdAgentSchedule(db_handle_, *ctx, &p)),
        ErrorOf(ListAdAgentSchedules(db_handle_, *ctx, kScope, kUser, kProject, kThread)),
        ErrorOf(GetAdAgentSchedule(db_handle_, *ctx, created.ID, kScope, kUser, kProject, kThread)),
        ErrorOf(UpdateAdAgentSchedule(db_handle_, *ctx, &edit, 1)),
        ErrorOf(SetAdAgentScheduleEnabled(db_handle_, *ctx, created.ID, kScope, kUser, kProject,
                                          kThread, false, std::nullopt, At(1))),
        ErrorOf(DeleteAdAgentSchedule(db_handle_, *ctx, created.ID, kScope, kUser, kProject,
                                      kThread, At(1))),
        ErrorOf(ListDueAdAgentScheduleIDs(db_handle_, *ctx, kScope, At(60), 0)),
        ErrorOf(ClaimAdAgentSchedule(db_handle_, *ctx, created.ID, kScope, At(60),
                                     std::chrono::minutes(1))),
        ErrorOf(MarkAdAgentScheduleDispatched(db_handle_, *ctx, created.ID, kScope, "token", "run",
                                              "", At(60))),
        ErrorOf(ReleaseAdAgentSchedule(db_handle_, *ctx, created.ID, kScope, "token", At(60))),
        ErrorOf(FinishAdAgentSchedule(db_handle_, *ctx, created.ID, kScope, "token", std::nullopt,
                                      "done", "", At(60))),
    };
    for (size_t i = 0; i < errors.size(); ++i) {
      EXPECT_TRUE(errors[i].Is(ErrAdAgentScheduleUnavailable)) << i << ": " << errors[i].Text();
    }
    EXPECT_FALSE(OwnsAdAgentScheduledRun(db_handle_, *ctx, created.ID, kScope, kUser, kWorkspace,
                                         kProject, kThread));
    // Counts what was sent since the clearing at the top of the loop, so it covers the listed
    // calls and the ownership test. Zero means that even the table probe was not attempted.
    EXPECT_EQ(statements_.Sent(), 0u);
  }
}

}  // namespace
}  // namespace zelnor::database
