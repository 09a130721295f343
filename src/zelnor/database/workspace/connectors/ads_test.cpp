/*
 * Checks the advertising side of the connector store in two halves. The conversion tests need no
 * database: they build rows by hand, turn them into the unified shape and back, and compare the
 * fields, including the fallbacks for deleted rows, empty statuses and absent owners. The actor
 * tests seed users, build a request context with a scope and admissions, and ask for an
 * advertising actor, expecting either the resolved actor or one advertising sentinel. The last two
 * also read the recorded SQL, to show that refused input sends no statement and that the locking
 * form reads the user row with a share lock.
 */
#include "zelnor/database/workspace/connectors/ads.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/support/at_once.h"
#include "tests/support/status_matchers.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/workspace/connectors/actor.h"
#include "zelnor/database/workspace/connectors/ads_internal.h"
#include "zelnor/database/workspace/connectors/connectors_testing.h"

namespace zelnor::database {
namespace {

using testsupport::ConnectorRequest;
using testsupport::ConnectorStoreTest;
using testsupport::ErrorOf;

// One fixed instant for all timestamps, so that carried times can be compared for equality and a
// shifted one stands out.
const Time kAdsTime = Time::Date(2025, 3, 4, 5, 6, 7, 123000, 0);

// The baseline advertising row. Values that could be mixed up differ on purpose: owner 7 against
// authoriser 12, workspace L against P, plugin against pp. A conversion that swaps two of them
// therefore fails.
WorkspaceAdsConnectionPO AdsRow() {
  WorkspaceAdsConnectionPO c;
  c.ID = "c1";
  c.WorkspaceID = "L";
  c.Platform = "meta";
  c.PluginID = "plugin";
  c.Source = "market";
  c.ProviderPluginID = "pp";
  c.AuthorizationID = "authz";
  c.AuthorizedByUserID = 12;
  c.GlobalUID = "g12";
  c.OstrandeWorkspaceID = "P";
  c.GrantMode = "specific_members";
  c.MemberUserIDs = "[3,9]";
  c.AccountLabel = "label";
  c.OwnerUserID = 7;
  c.DisplayName = "Ads";
  c.Enabled = true;
  c.Status = "active";
  c.Version = 4;
  c.CreatedAt = kAdsTime;
  c.UpdatedAt = kAdsTime;
  return c;
}

// Each case edits a fresh baseline row, converts it and checks the result, so a case states just
// its difference from AdsRow.
TEST(AdsConversionTest, ConnectionToUnified) {
  struct Case {
    const char* name;
    std::function<void(WorkspaceAdsConnectionPO&)> edit;
    std::function<void(const TobConnectorConnectionPO&)> check;
  };
  const std::vector<Case> cases = {
      {"every field carried", [](WorkspaceAdsConnectionPO&) {},
       [](const TobConnectorConnectionPO& u) {
         EXPECT_EQ(u.ID, "c1");
         EXPECT_EQ(u.WorkspaceID, "L");
         // The holder of the unified row is the owner, 7, and not the authoriser, 12.
         EXPECT_EQ(u.UserID, 7);
         EXPECT_EQ(u.OwnerUserID, 7);
         EXPECT_EQ(u.AuthorizedByUserID, 12);
         // The advertising fixture sets no scope; the conversion supplies the workspace scope
         // itself.
         EXPECT_EQ(u.ScopeType, "workspace");
         EXPECT_EQ(u.ProviderKey, "meta");
         EXPECT_EQ(u.GrantMode, "specific_members");
         EXPECT_EQ(u.MemberUserIDs, "[3,9]");
         EXPECT_EQ(u.DisplayName, "Ads");
         EXPECT_EQ(u.OstrandeWorkspaceID, "P");
         EXPECT_EQ(u.AuthorizationID, "authz");
         EXPECT_EQ(u.GlobalUID, "g12");
         EXPECT_EQ(u.AccountLabel, "label");
         EXPECT_TRUE(u.Enabled);
         EXPECT_EQ(u.Status, "active");
         EXPECT_EQ(u.Version, 4);
         EXPECT_FALSE(u.RemovedAt.has_value());
         EXPECT_EQ(u.UpdatedAt, kAdsTime);
       }},
      {"deleted without removed_at: disabled, removed at updated_at",
       [](WorkspaceAdsConnectionPO& c) { c.Deleted = true; },
       [](const TobConnectorConnectionPO& u) {
         // The baseline row has Enabled true, so false here comes from the deletion alone.
         EXPECT_FALSE(u.Enabled);
         EXPECT_EQ(u.RemovedAt, kAdsTime);
       }},
      {"deleted with removed_at keeps it",
       [](WorkspaceAdsConnectionPO& c) {
         c.Deleted = true;
         c.RemovedAt = kAdsTime.Add(std::chrono::hours(-1));
       },
       [](const TobConnectorConnectionPO& u) {
         EXPECT_FALSE(u.Enabled);
         // One hour before updated_at, so falling back to updated_at despite a stored removal time
         // would be caught.
         EXPECT_EQ(u.RemovedAt, kAdsTime.Add(std::chrono::hours(-1)));
       }},
      {"empty status and disabled: enabled and active",
       [](WorkspaceAdsConnectionPO& c) {
         c.Status = "";
         c.Enabled = false;
       },
       [](const TobConnectorConnectionPO& u) {
         // With an empty status the stored flag is not consulted: false goes in and true comes
         // out.
         EXPECT_TRUE(u.Enabled);
         EXPECT_EQ(u.Status, "active");
       }},
      {"a status keeps the enabled flag",
       [](WorkspaceAdsConnectionPO& c) {
         c.Status = "reauthorization_required";
         c.Enabled = false;
       },
       [](const TobConnectorConnectionPO& u) {
         // The counterpart of the case above: once a status is present, the flag is carried as
         // stored.
         EXPECT_FALSE(u.Enabled);
         EXPECT_EQ(u.Status, "reauthorization_required");
       }},
      {"owner 0: owner and user are the authoriser",
       [](WorkspaceAdsConnectionPO& c) { c.OwnerUserID = 0; },
       [](const TobConnectorConnectionPO& u) {
         // With owner 0 and authoriser 12, both the owner and the holder become 12.
         EXPECT_EQ(u.OwnerUserID, 12);
         EXPECT_EQ(u.UserID, 12);
         EXPECT_EQ(u.AuthorizedByUserID, 12);
       }},
  };
  for (const Case& c : cases) {
    // A new row for each case keeps one edit from reaching the next.
    WorkspaceAdsConnectionPO row = AdsRow();
    c.edit(row);
    std::optional<TobConnectorConnectionPO> u = ConnectorConnectionFromAds(&row);
    // Must stop the test here, because the check below dereferences the optional.
    ASSERT_TRUE(u.has_value()) << c.name;
    SCOPED_TRACE(c.name);
    c.check(*u);
  }
  // A null row gives an empty optional, not a default row.
  EXPECT_FALSE(ConnectorConnectionFromAds(nullptr).has_value());
}

// The opposite direction. The holder, user 5, fills in for an owner or authoriser that is 0, and a
// removal time sets the deleted flag.
TEST(AdsConversionTest, ConnectionFromUnified) {
  TobConnectorConnectionPO u;
  u.ID = "c2";
  u.WorkspaceID = "P";
  u.UserID = 5;
  u.ScopeType = "workspace";
  u.ProviderKey = "tiktok";
  u.GrantMode = "whole_workspace";
  u.MemberUserIDs = "[]";
  u.Status = "active";
  u.Version = 3;
  u.UpdatedAt = kAdsTime;
  struct Case {
    const char* name;
    int64_t owner, authoriser;
    std::optional<Time> removed;
    int64_t wantOwner, wantAuthoriser;
    bool wantDeleted;
  };
  for (const Case& c : std::vector<Case>{
           {"holder stands for owner and authoriser", 0, 0, std::nullopt, 5, 5, false},
           {"explicit owner and authoriser", 8, 9, std::nullopt, 8, 9, false},
           {"removed is deleted", 0, 0, kAdsTime, 5, 5, true},
       }) {
    // The same unified row serves all the cases, so every field that varies is assigned on each
    // pass, including the empty removal time.
    u.OwnerUserID = c.owner;
    u.AuthorizedByUserID = c.authoriser;
    u.RemovedAt = c.removed;
    std::optional<WorkspaceAdsConnectionPO> a = AdsConnectionFromConnector(&u);
    ASSERT_TRUE(a.has_value()) << c.name;
    EXPECT_EQ(a->OwnerUserID, c.wantOwner) << c.name;
    EXPECT_EQ(a->AuthorizedByUserID, c.wantAuthoriser) << c.name;
    EXPECT_EQ(a->Deleted, c.wantDeleted) << c.name;
    // The removal time is carried as it is, so a live row stays without one.
    EXPECT_EQ(a->RemovedAt, c.removed) << c.name;
    EXPECT_EQ(a->Platform, "tiktok") << c.name;
    EXPECT_EQ(a->Version, 3) << c.name;
    EXPECT_EQ(a->UpdatedAt, kAdsTime) << c.name;
  }
  EXPECT_FALSE(AdsConnectionFromConnector(nullptr).has_value());

  // There and back keeps an advertising row whose owner and authoriser are explicit.
  WorkspaceAdsConnectionPO row = AdsRow();
  // Owner 7 matters here: a row with owner 0 would come back with owner 12 and no longer equal the
  // original.
  const std::optional<TobConnectorConnectionPO> unified = ConnectorConnectionFromAds(&row);
  EXPECT_EQ(AdsConnectionFromConnector(&*unified), row);
}

// An attempt goes to the unified shape and back, and an actor record goes one way.
TEST(AdsConversionTest, AttemptsBothWays) {
  WorkspaceAdsAttemptPO a;
  a.ID = "a1";
  a.WorkspaceID = "P";
  a.ActorID = 4;
  a.RequestID = "req";
  a.Platform = "meta";
  a.PluginID = "plugin";
  a.Source = "market";
  a.ProviderPluginID = "pp";
  a.GlobalUID = "g4";
  a.OstrandeWorkspaceID = "P";
  a.Kind = "start";
  a.State = "pending";
  a.TargetID = "c1";
  a.TargetVersion = 2;
  a.AuthorizationID = "authz";
  a.SetupReference = "setup";
  a.RedirectURL = "https://r";
  a.ReturnURL = "https://back";
  a.AttachFingerprint = "fp";
  a.ResultID = "c9";
  a.CreatedAt = kAdsTime;
  a.UpdatedAt = kAdsTime;
  std::optional<TobConnectorAttemptPO> u = ConnectorAttemptFromAds(&a);
  ASSERT_TRUE(u.has_value());
  // The actor id of the advertising row becomes the user id of the unified one.
  EXPECT_EQ(u->UserID, 4);
  EXPECT_EQ(u->ProviderKey, "meta");
  EXPECT_EQ(u->ScopeType, "workspace");
  // The advertising row has no namespace set; the conversion marks the attempt as ads, which the
  // attach code later uses to choose between replacing and renewing a connection.
  EXPECT_EQ(u->Namespace, "ads");
  EXPECT_EQ(u->MetadataIntent, "");
  EXPECT_EQ(u->TargetID, "c1");
  EXPECT_EQ(u->ResultID, "c9");
  // Sets an intent on the unified attempt before converting back. The result must still equal the
  // original row, so the intent does not travel to the advertising side.
  u->MetadataIntent = "{\"grant_mode\":\"whole_workspace\"}";
  EXPECT_EQ(AdsAttemptFromConnector(&*u), a);
  EXPECT_FALSE(ConnectorAttemptFromAds(nullptr).has_value());
  EXPECT_FALSE(AdsAttemptFromConnector(nullptr).has_value());

  ConnectorActorRecord actor;
  actor.Workspace.WorkspaceID = "L";
  actor.Workspace.OstrandeWorkspaceID = "P";
  actor.User.ID = 4;
  actor.Manager = true;
  actor.AdminRead = true;
  std::optional<AdsActor> ads = adsActorFromConnector(&actor);
  ASSERT_TRUE(ads.has_value());
  EXPECT_EQ(ads->Workspace.WorkspaceID, "L");
  EXPECT_EQ(ads->Workspace.OstrandeWorkspaceID, "P");
  EXPECT_EQ(ads->User.ID, 4);
  EXPECT_TRUE(ads->Manager);
  EXPECT_FALSE(adsActorFromConnector(nullptr).has_value());
}

// Covers the five direct translations, a wrapped error, an error that wraps two sentinels, and
// errors that pass through.
TEST(AdsConversionTest, ConnectorErrorsMapToAdsErrors) {
  const Error timeout = Errorf("read tcp: i/o timeout");
  struct Case {
    Error in;
    Error want;  // nil: unchanged
  };
  const std::vector<Case> cases = {
      {ErrConnectorInvalid, ErrAdsInvalid},
      {ErrConnectorForbidden, ErrAdsForbidden},
      {ErrConnectorNotFound, ErrAdsNotFound},
      {ErrConnectorConflict, ErrAdsConflict},
      {ErrConnectorIdentity, ErrAdsIdentity},
      {Errorf("attach c1: %w", ErrConnectorConflict), ErrAdsConflict},
      // Invalid is tested first, so an error that wraps both reads as invalid.
      {Errorf("%w: %w", ErrConnectorConflict, ErrConnectorInvalid), ErrAdsInvalid},
      {timeout, Error()},
      {ErrAdsConflict, Error()},
  };
  for (const Case& c : cases) {
    const Error got = adsConnectorError(c.in);
    if (c.want.IsNil()) {
      // An unchanged error keeps both its identity and its text, so the timeout still reads as the
      // same timeout.
      EXPECT_TRUE(got.Is(c.in)) << c.in.Text();
      EXPECT_EQ(got.Text(), c.in.Text());
    } else {
      EXPECT_TRUE(got.Is(c.want)) << c.in.Text() << " -> " << got.Text();
      // The translated error has the text of the bare sentinel: the prefix "attach c1: " of the
      // wrapped conflict is gone.
      EXPECT_EQ(got.Text(), c.want.Text());
    }
  }
  // No error stays no error, so a caller may pass a result through without testing it first.
  EXPECT_TRUE(adsConnectorError(Error()).IsNil());
}

// Adds nothing to the store fixture; it gives the actor tests a suite name of their own.
class AdsActorTest : public ConnectorStoreTest {};

// Runs one request per case through AdsRequireActor, against users that differ in their account
// state.
TEST_F(AdsActorTest, Cases) {
  const Time now = Time::Now();
  UserPO plain = SeedUser();
  UserPO owner = SeedUser();
  UserPO blocked = SeedUser({.RiskActionID = "act-1"});
  // Has a release time as well as an action id, and is still expected to be refused: a release
  // time alone does not admit a user.
  UserPO reblocked = SeedUser({.RiskActionID = "act-2", .RiskReleasedAt = now});
  UserPO deleted = SeedUser({.DeleteAt = now});
  UserPO fenced = SeedUser();
  Fence("user", std::to_string(fenced.ID));
  // Builds the usual request for a user: scoped to P and admitted to P with the given role. The
  // returned function holds copies of the user and role, because the role parameter is gone by the
  // time the case runs.
  auto member = [](const UserPO& u, std::string role = "member") {
    return [u, role](ConnectorRequest r) { return r.Scope(u.ID, "P").Admit(u, "P", role); };
  };
  struct Case {
    const char* name;
    UserPO user;
    std::function<ConnectorRequest(ConnectorRequest)> request;
    std::string workspace;
    bool manage;
    Error want;  // nil: resolved
    // Compared just for resolved actors; a case that expects an error leaves it at false.
    bool manager = false;
  };
  const std::vector<Case> cases = {
      {"member", plain, member(plain), "P", false, Error(), false},
      {"member managing", plain, member(plain), "P", true, ErrAdsForbidden},
      {"owner managing", owner, member(owner, "owner"), "P", true, Error(), true},
      {"admin", owner, member(owner, "admin"), "P", false, Error(), true},
      {"risk-blocked", blocked, member(blocked), "P", false, ErrAdsForbidden},
      {"blocked again after a release", reblocked, member(reblocked), "P", false, ErrAdsForbidden},
      {"deleted", deleted, member(deleted), "P", false, ErrAdsForbidden},
      {"fenced actor", fenced, member(fenced), "P", false, ErrAdsForbidden},
      {"not admitted", plain, [&](ConnectorRequest r) { return r.Scope(plain.ID, "P"); }, "P",
       false, ErrAdsForbidden},
      {"role that does not count", plain, member(plain, "guest"), "P", false, ErrAdsForbidden},
      {"scope of another workspace", plain, member(plain), "Q", false, ErrAdsForbidden},
      {"legacy selection of the workspace", plain,
       [&](ConnectorRequest r) {
         // The request is scoped to P with L as its legacy selection. Asking for L then resolves,
         // and the actor has workspace id L with public id P.
         return r.Scope(plain.ID, "P", "L", "legacy").Admit(plain, "P", "member");
       },
       "L", false, Error(), false},
      {"no scope: admission of the named workspace", plain,
       [&](ConnectorRequest r) { return r.Admit(plain, "P", "member"); }, "P", false, Error(),
       false},
      {"blank workspace", plain, member(plain), "  ", false, ErrAdsInvalid},
  };
  for (const Case& c : cases) {
    const Context ctx = c.request(ConnectorRequest()).Build();
    Result<AdsActor> got = AdsRequireActor(store_, ctx, c.workspace, c.user.ID, c.manage);
    if (c.want.IsNil()) {
      ZELNOR_ASSERT_OK(got) << c.name << ": " << got.error().Text();
      // Compares the whole users row, not just the id.
      EXPECT_EQ(got->User, c.user) << c.name;
      EXPECT_EQ(got->Manager, c.manager) << c.name;
      // The workspace id is the one asked for, while the public id below is P in every resolved
      // case; the legacy case is where the two differ.
      EXPECT_EQ(got->Workspace.WorkspaceID, c.workspace) << c.name;
      EXPECT_EQ(got->Workspace.OstrandeWorkspaceID, "P") << c.name;
    } else {
      EXPECT_TRUE(ErrorOf(got).Is(c.want)) << c.name << ": " << ErrorOf(got).Text();
    }
  }
}

// The user is an admitted owner with no fence of its own, so the refusal comes from the fence on
// the workspace.
TEST_F(AdsActorTest, FencedWorkspaceIsForbidden) {
  UserPO u = SeedUser();
  Fence("workspace", "P");
  const Context ctx = ConnectorRequest().Scope(u.ID, "P").Admit(u, "P", "owner").Build();
  EXPECT_TRUE(ErrorOf(AdsRequireActor(store_, ctx, "P", u.ID, false)).Is(ErrAdsForbidden));
}

TEST_F(AdsActorTest, ScopeUserIsComparedWithTheActor) {
  // The request of one user cannot act as another user admitted through the admissions map.
  UserPO caller = SeedUser();
  // Admitted as an admin, so neither the role nor a lack of admission can explain the refusal
  // below.
  UserPO other = SeedUser();
  const Context ctx = ConnectorRequest()
                          .Scope(caller.ID, "P")
                          .Admit(caller, "P", "member")
                          .Admit(other, "P", "admin")
                          .Build();
  // Tries both values, so the refusal does not depend on asking to manage.
  for (bool manage : {true, false}) {
    EXPECT_TRUE(ErrorOf(AdsRequireActor(store_, ctx, "P", other.ID, manage)).Is(ErrAdsForbidden))
        << manage;
  }
  // The caller resolves as itself, by its own admission.
  Result<AdsActor> self = AdsRequireActor(store_, ctx, "P", caller.ID, false);
  ZELNOR_ASSERT_OK(self);
  EXPECT_EQ(self->User.ID, caller.ID);
  EXPECT_FALSE(self->Manager);
  // The same caller that resolved above is refused once managing is asked for, since its role is
  // member.
  EXPECT_TRUE(ErrorOf(AdsRequireActor(store_, ctx, "P", caller.ID, true)).Is(ErrAdsForbidden));
  // A map entry for the scope's own user does not stand in for the request's admission.
  const Context mapped = ConnectorRequest().Scope(caller.ID, "P").Build();
  // An entry that matches the caller in every field, with the owner role and an hour left to run.
  // The request has a scope but no admission, so the map entry must not fill that gap.
  workspaceownership::Admission entry;
  entry.UserID = caller.ID;
  entry.WorkspaceID = "P";
  entry.GlobalUID = caller.GlobalUID;
  entry.Role = "owner";
  entry.ExpiresAt = Time::Now().Add(std::chrono::hours(1));
  const Context withMap = WithWorkspaceActorAdmissions(
      mapped, std::map<int64_t, workspaceownership::Admission>{{caller.ID, entry}});
  EXPECT_TRUE(ErrorOf(AdsRequireActor(store_, withMap, "P", caller.ID, false)).Is(ErrAdsForbidden));
}

// Refusals that must come before any database work, each shown by a count of zero statements.
TEST_F(AdsActorTest, BlankIdsAndCancelledContextsSendNothing) {
  UserPO u = SeedUser();
  const Context ok = ConnectorRequest().Scope(u.ID, "P").Admit(u, "P", "owner").Build();
  auto [cancelled, cancel] = WithCancel(ok);
  // Cancelled before the first call; the context is otherwise the same valid owner request as ok.
  cancel();
  struct Case {
    const char* name;
    Context ctx;
    std::string workspace;
    int64_t actor;
  };
  for (const Case& c : std::vector<Case>{{"empty workspace", ok, "", u.ID},
                                         {"blank workspace", ok, "  ", u.ID},
                                         {"actor 0", ok, "P", 0},
                                         {"negative actor", ok, "P", -1},
                                         {"cancelled", cancelled, "P", u.ID}}) {
    // Drops what the seeding and the earlier cases recorded, so that the count belongs to this
    // call.
    statements_.Clear();
    EXPECT_FALSE(AdsRequireActor(store_, c.ctx, c.workspace, c.actor, false).has_value()) << c.name;
    EXPECT_EQ(statements_.Sent(), 0u) << c.name;
  }
}

// Calls the internal adsActor, whose last argument asks for the lock, on a handle bound to an open
// transaction. A share lock lasts until its transaction ends, so outside one it would protect
// nothing afterwards.
TEST_F(AdsActorTest, LockReadsTheUserForShare) {
  UserPO u = SeedUser();
  const Context ctx = ConnectorRequest().Scope(u.ID, "P").Admit(u, "P", "member").Build();
  Status st = db_.Transaction(ctx_, [&](orm::Session& tx) -> Status {
    // Leaves just the statements of the actor lookup for the search below.
    statements_.Clear();
    Result<AdsActor> got = adsActor(store_.WithTx(tx), ctx, "P", u.ID, false, true);
    if (!got) return Fail(got.error());
    return Ok();
  });
  ZELNOR_ASSERT_OK(st);
  bool share = false;
  for (const std::string& sql : statements_.Sql()) {
    // Both words must be in the same statement; a share lock on some other table does not count.
    if (sql.find("users") != std::string::npos && sql.find("FOR SHARE") != std::string::npos) {
      share = true;
    }
  }
  EXPECT_TRUE(share);
}

}  // namespace
}  // namespace zelnor::database
