/*
 * Checks who may act in a workspace, which older stored id belongs to a public one, and what the
 * id lookup accepts, first on PostgreSQL and then on SQLite. The tests seed users and workspaces
 * rows, describe a request with ConnectorRequest (scope, admission, marker) and pass its context
 * to ConnectorActor; the alias tests hand the resulting record on to
 * connectorLegacyWorkspaceAlias. Where it matters that a refusal costs no SQL, statements_ is
 * cleared just before the call and read just after it, so seeding and earlier calls don't count.
 */
#include "zelnor/database/workspace/connectors/actor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/at_once.h"
#include "tests/support/status_matchers.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/workspace/connectors/actor_internal.h"
#include "zelnor/database/workspace/connectors/connectors_testing.h"

namespace zelnor::database {
namespace {

using testsupport::ConnectorRequest;
using testsupport::ConnectorStoreTest;
using testsupport::ErrorOf;

class ConnectorActorTest : public ConnectorStoreTest {};

TEST_F(ConnectorActorTest, MemberOwnerAndAdminAreResolved) {
  struct Case {
    std::string role;
    bool manager;
  };
  for (const Case& c : std::vector<Case>{{"owner", true}, {"admin", true}, {"member", false}}) {
    // A fresh user for each role keeps the admissions apart: the role under test is the only one
    // this user was ever given.
    UserPO u = SeedUser();
    Context ctx = ConnectorRequest().Scope(u.ID, "P").Admit(u, "P", c.role).Build();
    Result<ConnectorActorRecord> a = ConnectorActor(store_, ctx, "P", u.ID);
    ZELNOR_ASSERT_OK(a) << c.role << ": " << a.error().Text();
    EXPECT_EQ(a->Manager, c.manager) << c.role;
    // AdminRead stays false even for owner and admin. It comes from the marker, which these
    // requests don't carry, and not from the role.
    EXPECT_FALSE(a->AdminRead);
    EXPECT_EQ(a->User, u);
    EXPECT_EQ(a->Workspace.WorkspaceID, "P");
    EXPECT_EQ(a->PublicID(), "P");
  }
}

// Walks the caller through one ground of refusal after another. The accepted rows matter as much
// as the refused ones: they show that the neighbouring refusal is due to the one thing that
// differs.
TEST_F(ConnectorActorTest, RefusalsOfTheCaller) {
  const Time now = Time::Now();
  UserPO plain = SeedUser();
  UserPO blocked = SeedUser({.RiskActionID = "act-1"});
  UserPO released = SeedUser({.RiskReleasedAt = now});
  // Both fields are set here. Together with the two users above it fixes the rule: an action id
  // blocks whether or not there is a release time, and a release time without an action id doesn't
  // block.
  UserPO reblocked = SeedUser({.RiskActionID = "act-2", .RiskReleasedAt = now});
  UserPO deleted = SeedUser({.DeleteAt = now});
  UserPO fenced = SeedUser();
  UserPO noGlobal = SeedUser({.GlobalUID = ""});
  // The fenced user's own row is ordinary, with no DeleteAt, so the refusal expected below can
  // come only from the fence.
  Fence("user", std::to_string(fenced.ID));
  struct Case {
    const char* name;
    UserPO user;
    std::function<ConnectorRequest(ConnectorRequest)> request;
    std::string workspace;
    Error want;  // nil: resolved
  };
  // Returns a recipe and not a finished request, so that the loop can apply it to a new
  // ConnectorRequest; the inner lambda keeps its own copy of the user.
  auto member = [](const UserPO& u) {
    return [u](ConnectorRequest r) { return r.Scope(u.ID, "P").Admit(u, "P", "member"); };
  };
  const std::vector<Case> cases = {
      {"member", plain, member(plain), "P", Error()},
      {"risk-blocked", blocked, member(blocked), "P", ErrConnectorForbidden},
      {"released", released, member(released), "P", Error()},
      {"blocked again after a release", reblocked, member(reblocked), "P", ErrConnectorForbidden},
      {"deleted", deleted, member(deleted), "P", ErrConnectorForbidden},
      {"fenced", fenced, member(fenced), "P", ErrConnectorForbidden},
      {"not admitted", plain, [&](ConnectorRequest r) { return r.Scope(plain.ID, "P"); }, "P",
       ErrConnectorForbidden},
      {"admission expired", plain,
       [&](ConnectorRequest r) { return r.Scope(plain.ID, "P").Admit(plain, "P", "member", true); },
       "P", ErrConnectorForbidden},
      {"admission of another workspace", plain,
       [&](ConnectorRequest r) { return r.Scope(plain.ID, "P").Admit(plain, "Q", "member"); }, "P",
       ErrConnectorForbidden},
      {"role that does not count", plain,
       [&](ConnectorRequest r) { return r.Scope(plain.ID, "P").Admit(plain, "P", "guest"); }, "P",
       ErrConnectorForbidden},
      {"global uid differs", plain,
       [&](ConnectorRequest r) {
         // Same user id, different GlobalUID: the admission is found by id and must still be
         // refused, because its GlobalUID has to equal the one in the stored users row.
         UserPO other = plain;
         other.GlobalUID = "someone-else";
         return r.Scope(plain.ID, "P").Admit(other, "P", "member");
       },
       "P", ErrConnectorForbidden},
      {"workspace not the request's", plain, member(plain), "Q", ErrConnectorForbidden},
      {"marker", plain, [&](ConnectorRequest r) { return r.Scope(plain.ID, "P").Marker(plain.ID); },
       "P", Error()},
      {"marker without global uid", noGlobal,
       [&](ConnectorRequest r) { return r.Scope(noGlobal.ID, "P").Marker(noGlobal.ID); }, "P",
       ErrConnectorForbidden},
      {"marker of another user", plain,
       [&](ConnectorRequest r) { return r.Scope(plain.ID, "P").Marker(noGlobal.ID); }, "P",
       ErrConnectorForbidden},
      {"no scope, admission of the workspace", plain,
       [&](ConnectorRequest r) { return r.Admit(plain, "P", "admin"); }, "P", Error()},
      {"no scope, no admission", plain, [](ConnectorRequest r) { return r; }, "P",
       ErrConnectorForbidden},
  };
  for (const Case& c : cases) {
    // Each case starts from an empty ConnectorRequest, so no scope, admission or marker is left
    // over from the case before.
    Context ctx = c.request(ConnectorRequest()).Build();
    Result<ConnectorActorRecord> a = ConnectorActor(store_, ctx, c.workspace, c.user.ID);
    if (c.want.IsNil()) {
      ZELNOR_EXPECT_OK(a) << c.name << ": " << a.error().Text();
    } else {
      ASSERT_FALSE(a.has_value()) << c.name;
      // Compared with Is, so the test depends on which sentinel it is and not on the wording of
      // the error.
      EXPECT_TRUE(a.error().Is(c.want)) << c.name << ": " << a.error().Text();
    }
  }
}

// A marker alone resolves the actor, with no admission in the request, but grants reading only:
// AdminRead is true and Manager false.
TEST_F(ConnectorActorTest, MarkerMarksAdminReadOnly) {
  UserPO u = SeedUser();
  Context ctx = ConnectorRequest().Scope(u.ID, "P").Marker(u.ID).Build();
  Result<ConnectorActorRecord> a = ConnectorActor(store_, ctx, "P", u.ID);
  ZELNOR_ASSERT_OK(a);
  EXPECT_TRUE(a->AdminRead);
  EXPECT_FALSE(a->Manager);
  // The marker in ctx names u.ID, so neither 0 nor the next id may profit from it.
  EXPECT_FALSE(connectorAdminRead(ctx, 0));
  EXPECT_FALSE(connectorAdminRead(ctx, u.ID + 1));
}

// Also fixes the order of the checks. With a scope for u.ID, user 0 is ErrConnectorForbidden and
// not ErrConnectorInvalid, because the comparison with the scope's user comes first; a blank
// workspace with the right user gets past that comparison and is then ErrConnectorInvalid.
TEST_F(ConnectorActorTest, BadArgumentsAndAnotherUserSendNothing) {
  UserPO u = SeedUser();
  Context ctx = ConnectorRequest().Scope(u.ID, "P").Admit(u, "P", "owner").Build();
  struct Case {
    const char* name;
    std::string workspace;
    int64_t user;
    Error want;
  };
  const std::vector<Case> cases = {
      {"another user than the request's", "P", u.ID + 1, ErrConnectorForbidden},
      {"empty workspace", "", u.ID, ErrConnectorInvalid},
      {"blank workspace", "  ", u.ID, ErrConnectorInvalid},
      {"user 0", "P", 0, ErrConnectorForbidden},
  };
  for (const Case& c : cases) {
    // Cleared inside the loop, so the zero expected below is for this case alone.
    statements_.Clear();
    Result<ConnectorActorRecord> a = ConnectorActor(store_, ctx, c.workspace, c.user);
    ASSERT_FALSE(a.has_value()) << c.name;
    EXPECT_TRUE(a.error().Is(c.want)) << c.name << ": " << a.error().Text();
    EXPECT_EQ(statements_.Sent(), 0u) << c.name;
  }
  // Without a request scope a non-positive user is invalid, before any statement.
  statements_.Clear();
  Result<ConnectorActorRecord> a = connectorSubject(store_, ctx_, "P", -1, false);
  ASSERT_FALSE(a.has_value());
  EXPECT_TRUE(a.error().Is(ErrConnectorInvalid));
  EXPECT_EQ(statements_.Sent(), 0u);
}

// The same workspace is reached under two names. The record keeps the name the caller used as
// WorkspaceID and gives the public one through PublicID, so naming L yields L and P.
TEST_F(ConnectorActorTest, LegacySelectionActsUnderTheLegacyID) {
  UserPO u = SeedUser();
  SeedWorkspace("L", "P");
  // The scope's workspace is P, selected as L in the "legacy" namespace. The admission is for P,
  // which shows that admission goes by the public id even when the caller says L.
  Context ctx = ConnectorRequest().Scope(u.ID, "P", "L", "legacy").Admit(u, "P", "member").Build();
  Result<ConnectorActorRecord> a = ConnectorActor(store_, ctx, "L", u.ID);
  ZELNOR_ASSERT_OK(a);
  EXPECT_EQ(a->Workspace.WorkspaceID, "L");
  EXPECT_EQ(a->PublicID(), "P");
  statements_.Clear();
  Result<std::string> alias = connectorLegacyWorkspaceAlias(store_, ctx, "L", &*a);
  ZELNOR_ASSERT_OK(alias);
  // The caller already uses the legacy id, so there is no further id to search under and the alias
  // is empty.
  EXPECT_EQ(*alias, "");
  EXPECT_EQ(statements_.Sent(), 1u);  // the check that L is no other workspace's public id
  // Named by the public id, the same request finds the selection's legacy id without a mapping
  // read.
  Result<ConnectorActorRecord> byPublic = ConnectorActor(store_, ctx, "P", u.ID);
  ZELNOR_ASSERT_OK(byPublic);
  statements_.Clear();
  alias = connectorLegacyWorkspaceAlias(store_, ctx, "P", &*byPublic);
  ZELNOR_ASSERT_OK(alias);
  EXPECT_EQ(*alias, "L");
  EXPECT_EQ(statements_.Sent(), 1u);  // the collision check only
}

TEST_F(ConnectorActorTest, AliasFromTheWorkspacesRows) {
  UserPO u = SeedUser();
  Context ctx = ConnectorRequest().Scope(u.ID, "P").Admit(u, "P", "member").Build();
  Result<ConnectorActorRecord> actor = ConnectorActor(store_, ctx, "P", u.ID);
  ZELNOR_ASSERT_OK(actor);
  // The pairs in rows are legacy id first, public id second, in the order SeedWorkspace takes
  // them.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> rows;
    std::string alias;
    Error want;
  };
  // Asked for P, one row (L, P) gives the alias L, and (P, P) gives none because it adds no second
  // id. The conflicts are the cases where P isn't tied to one legacy id: two rows with public id
  // P, P as the legacy id of Q, or a row for P whose legacy id is blank.
  const std::vector<Case> cases = {
      {"none", {}, "", Error()},
      {"(L, P)", {{"L", "P"}}, "L", Error()},
      {"(P, P)", {{"P", "P"}}, "", Error()},
      {"(P, P) and (L, P)", {{"P", "P"}, {"L", "P"}}, "", ErrConnectorConflict},
      {"(P, Q)", {{"P", "Q"}}, "", ErrConnectorConflict},
      {"(L1, P) and (L2, P)", {{"L1", "P"}, {"L2", "P"}}, "", ErrConnectorConflict},
      {"(\"\", P)", {{"", "P"}}, "", ErrConnectorConflict},
  };
  for (const Case& c : cases) {
    // The cases share one database, so the rows of the previous case must go first; otherwise (L,
    // P) would still be there and turn later cases into conflicts.
    ZELNOR_ASSERT_OK(db_.Exec(ctx_, "DELETE FROM workspaces"));
    for (const auto& [legacy, pub] : c.rows) SeedWorkspace(legacy, pub);
    Result<std::string> alias = connectorLegacyWorkspaceAlias(store_, ctx, "P", &*actor);
    if (c.want.IsNil()) {
      ZELNOR_ASSERT_OK(alias) << c.name << ": " << alias.error().Text();
      EXPECT_EQ(*alias, c.alias) << c.name;
    } else {
      ASSERT_FALSE(alias.has_value()) << c.name;
      EXPECT_TRUE(alias.error().Is(c.want)) << c.name;
    }
  }
  // No actor: no alias, no statement. A workspace id other than the actor's public id: no alias,
  // after the check that it is no other workspace's public id.
  statements_.Clear();
  // value_or("x") keeps a failure apart from an empty alias: an error would show up as "x" and
  // fail the comparison.
  EXPECT_EQ(connectorLegacyWorkspaceAlias(store_, ctx, "P", nullptr).value_or("x"), "");
  EXPECT_EQ(statements_.Sent(), 0u);
  EXPECT_EQ(connectorLegacyWorkspaceAlias(store_, ctx, "L", &*actor).value_or("x"), "");
  EXPECT_EQ(statements_.Sent(), 1u);
  SeedWorkspace("Y", "L");
  // The same call gave an empty alias just before. The new row (Y, L) makes L the public id of
  // another workspace, and that alone turns the answer into a conflict.
  EXPECT_TRUE(
      ErrorOf(connectorLegacyWorkspaceAlias(store_, ctx, "L", &*actor)).Is(ErrConnectorConflict));
  // On PostgreSQL a missing table is an error.
  ZELNOR_ASSERT_OK(db_.Exec(ctx_, "DROP TABLE workspaces"));
  // This stays the last step of the test, since the calls above need the table that has just been
  // dropped.
  EXPECT_FALSE(connectorLegacyWorkspaceAlias(store_, ctx, "P", &*actor).has_value());
}

// "relation is locked" is the telling negative: the word "relation" counts only together with
// "does not exist", or a lock failure would pass for a missing table.
TEST_F(ConnectorActorTest, MissingMappingTableTexts) {
  struct Case {
    const char* text;
    bool missing;
  };
  for (const Case& c : std::vector<Case>{{"no such table: workspaces", true},
                                         {"ERROR: ... (SQLSTATE 42P01)", true},
                                         {"Relation \"workspaces\" Does Not Exist", true},
                                         {"relation is locked", false},
                                         {"timeout", false}}) {
    // The text goes in as an argument to "%s", so a percent sign in a sample can't act as a
    // format.
    EXPECT_EQ(isMissingConnectorLegacyMappingTable(Errorf("%s", c.text)), c.missing) << c.text;
  }
  EXPECT_FALSE(isMissingConnectorLegacyMappingTable(Error()));
}

TEST_F(ConnectorActorTest, LegacyIDLookupIsBounded) {
  SeedWorkspace("L1", "P1");
  SeedWorkspace("L2", "P2");
  std::vector<std::string> hundred;
  // Makes P0 to P99, exactly the limit. Only P1 and P2 have rows, hence the two results below;
  // adding P100 makes 101 ids, which are refused without a statement.
  for (int i = 0; i < 100; ++i) hundred.push_back("P" + std::to_string(i));
  statements_.Clear();
  Result<std::vector<WorkspaceLegacyIDPO>> rows =
      FindWorkspaceLegacyIDs(store_, ctx_, hundred, true);
  ZELNOR_ASSERT_OK(rows);
  EXPECT_EQ(statements_.Sent(), 1u);
  ASSERT_EQ(rows->size(), 2u);
  std::vector<std::string> hundredOne = hundred;
  hundredOne.push_back("P100");
  statements_.Clear();
  rows = FindWorkspaceLegacyIDs(store_, ctx_, hundredOne, true);
  ASSERT_FALSE(rows.has_value());
  EXPECT_EQ(rows.error().Text(), "invalid historical workspace ID lookup");
  EXPECT_EQ(statements_.Sent(), 0u);
  // An empty list is a valid question with an empty answer, unlike the list that is too long, and
  // it needs no statement either.
  rows = FindWorkspaceLegacyIDs(store_, ctx_, {}, true);
  ZELNOR_ASSERT_OK(rows);
  EXPECT_TRUE(rows->empty());
  EXPECT_EQ(statements_.Sent(), 0u);
  const std::vector<std::string> legacy = {"L2", "nope"};
  // The last argument chooses the column: true looks the ids up as public ids, as above, and false
  // as legacy ids, so "L2" finds (L2, P2) and "nope" adds nothing.
  rows = FindWorkspaceLegacyIDs(store_, ctx_, legacy, false);
  ZELNOR_ASSERT_OK(rows);
  EXPECT_EQ(*rows, (std::vector<WorkspaceLegacyIDPO>{{"L2", "P2"}}));
  // A Database that was never opened gives an error result, even for a list that is otherwise
  // valid.
  Database unopened;
  EXPECT_FALSE(FindWorkspaceLegacyIDs(unopened, ctx_, legacy, false).has_value());
  // Blank ids name no workspace, not those stored without a legacy id.
  SeedWorkspace("", "P3");
  const std::vector<std::string> blanks = {"", "  "};
  statements_.Clear();
  rows = FindWorkspaceLegacyIDs(store_, ctx_, blanks, false);
  ZELNOR_ASSERT_OK(rows);
  EXPECT_TRUE(rows->empty());
  EXPECT_EQ(statements_.Sent(), 0u);
}

// ---- SQLite: the schema probe, the alias's missing-table tolerance and the actor

class ConnectorSqliteTest : public testsupport::SqliteSessionTest {
 protected:
  const Context ctx_ = Context::Background();
};

// The steps build on each other: the probe is false on the empty database and true once the tables
// exist, and the actor resolves before the fence is written and is refused after it. The
// workspaces table isn't among those migrated, which the alias step relies on.
TEST_F(ConnectorSqliteTest, ProbeAliasAndActor) {
  Database db(db_, false);
  EXPECT_FALSE(HasUnifiedConnectorSchema(&db, ctx_));
  ZELNOR_ASSERT_OK((db_.AutoMigrate<UserPO, AccountDeletionFencePO, TobConnectorConnectionPO,
                                    TobConnectorAttemptPO>(ctx_)));
  EXPECT_TRUE(HasUnifiedConnectorSchema(&db, ctx_));
  ZELNOR_ASSERT_OK(db.EnableAccountDeletionGuards(ctx_));

  UserPO u;
  u.ExternalID = "e";
  u.GlobalUID = "g-1";
  ZELNOR_ASSERT_OK(db_.Create(ctx_, &u));
  Context ctx = ConnectorRequest().Scope(u.ID, "P").Admit(u, "P", "admin").Build();
  Result<ConnectorActorRecord> a = ConnectorActor(db, ctx, "P", u.ID);
  ZELNOR_ASSERT_OK(a);
  EXPECT_TRUE(a->Manager);
  // No workspaces table: no alias on SQLite.
  Result<std::string> alias = connectorLegacyWorkspaceAlias(db, ctx, "P", &*a);
  ZELNOR_ASSERT_OK(alias);
  EXPECT_EQ(*alias, "");
  // Fenced on SQLite too (no lock, the check alone).
  AccountDeletionFencePO f;
  f.Key = DeletionFenceKey("user", std::to_string(u.ID));
  f.OperationID = "op";
  ZELNOR_ASSERT_OK(db_.Create(ctx_, &f));
  // Same context and same user as the call that succeeded above; the fence row is the only change,
  // so it must be the cause of the refusal.
  a = ConnectorActor(db, ctx, "P", u.ID);
  ASSERT_FALSE(a.has_value());
  EXPECT_TRUE(a.error().Is(ErrConnectorForbidden));
}

}  // namespace
}  // namespace zelnor::database
