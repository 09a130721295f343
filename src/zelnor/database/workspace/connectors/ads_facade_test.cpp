/*
 * Runs the advertising facade against the fixture's store, from beginning an attempt through
 * attach to listing, sharing and removal. The fixture's helpers chain: a request context admits
 * the four users with their roles, a proposal is begun and saved up to "active", and an attach
 * turns that into a connection. Tests then call the facade as different users and compare results,
 * stored rows and error sentinels. The saves and the attach take the record of an earlier step as
 * their expected attempt, so the order of the calls matters. The fixture's clock and statement
 * counter make times and database traffic observable.
 */
#include "zelnor/database/workspace/connectors/ads_facade.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/at_once.h"
#include "tests/support/status_matchers.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/workspace/connectors/ads.h"
#include "zelnor/database/workspace/connectors/connectors_attempts_testing.h"

namespace zelnor::database {
namespace {

using testsupport::ConnectorAttemptTest;
using testsupport::ConnectorErrText;
using testsupport::ConnectorRequest;
using testsupport::ErrorOf;

// Workspace P with owner_ ("owner"), admin_ ("admin"), member_ and other_ ("member").
class AdsFacadeTest : public ConnectorAttemptTest {
 protected:
  // A skip or fatal failure inside the base SetUp returns only from that function, so it is
  // checked again here before a user is seeded into a store that may not be there.
  void SetUp() override {
    ConnectorAttemptTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    admin_ = SeedUser();
  }
  // Scopes the request to the user and admits that user first, then the rest of the four, leaving
  // out the one already admitted. For member_ the order is member_, owner_, admin_, other_. A user
  // seeded inside a test is never admitted through somebody else's request, which the tests on
  // departed users depend on.
  ConnectorRequest AdsRequest(const UserPO& user) {
    auto role = [&](const UserPO& u) -> std::string {
      if (u.ID == owner_.ID) return "owner";
      if (u.ID == admin_.ID) return "admin";
      return "member";
    };
    ConnectorRequest r;
    r.Scope(user.ID, "P").Admit(user, "P", role(user));
    for (const UserPO* u : {&owner_, &admin_, &member_, &other_}) {
      if (u->ID != user.ID) r.Admit(*u, "P", role(*u));
    }
    return r;
  }
  // Carries no metadata intent. Tests that need one add it to AdsRequest before Build.
  Context Of(const UserPO& user) { return AdsRequest(user).Build(); }

  // Leaves state, target, fingerprint and redirect URL unset, since the calls after it are what
  // fill them. Kind is "start" because the search for a reusable attempt considers start attempts
  // alone.
  WorkspaceAdsAttemptPO AdsProposal(const UserPO& user, std::string requestID,
                                    std::string platform = "meta") {
    WorkspaceAdsAttemptPO a;
    a.WorkspaceID = "P";
    a.ActorID = user.ID;
    a.RequestID = std::move(requestID);
    a.Platform = std::move(platform);
    a.PluginID = "plugin";
    a.Source = "market";
    a.ProviderPluginID = "pp";
    a.GlobalUID = user.GlobalUID;
    a.OstrandeWorkspaceID = "P";
    a.Kind = "start";
    a.ReturnURL = "https://host/return";
    return a;
  }
  // Begin and the provider flow up to "active" with the authorisation id.
  WorkspaceAdsAttemptPO Active(const UserPO& user, const std::string& key, const std::string& authz,
                               const std::string& platform = "meta") {
    const Context c = Of(user);
    Result<WorkspaceAdsAttemptPO> a = AdsBeginAttempt(store_, c, AdsProposal(user, key, platform));
    ZELNOR_EXPECT_OK(a) << ConnectorErrText(ErrorOf(a));
    // The expectation above does not stop the function, and the next step dereferences the result,
    // so a failed begin has to leave here with an empty record.
    if (!a) return {};
    // The setup reference is built from the authorisation id: "authz-secret-1" gives
    // "setup-secret-authz-secret-1". The word "secret" in these values is what the last test
    // searches error texts for.
    a = AdsSaveAttemptState(store_, c, &*a, "pending", "", "setup-secret-" + authz,
                            "https://p/redirect-secret");
    ZELNOR_EXPECT_OK(a) << ConnectorErrText(ErrorOf(a));
    // The expected attempt is now the record returned by the "pending" save, not the one from
    // begin. The authorisation id is first supplied at this step.
    a = AdsSaveAttemptState(store_, c, &*a, "active", authz, "", "");
    ZELNOR_EXPECT_OK(a) << ConnectorErrText(ErrorOf(a));
    return a.value_or(WorkspaceAdsAttemptPO{});
  }
  // A connection of owner_ shared as given.
  WorkspaceAdsConnectionPO Connected(const std::string& key, const std::string& mode,
                                     std::vector<int64_t> members,
                                     const std::string& platform = "meta") {
    // One key yields the request id, the authorisation id and the fingerprint: "s" gives
    // "authz-secret-s" and "fp-secret-s". A second call for the same platform would re-authorise
    // the first connection and retire it, so tests that need two live connections pass two
    // platforms.
    WorkspaceAdsAttemptPO a = Active(owner_, key, "authz-secret-" + key, platform);
    Result<WorkspaceAdsConnectionPO> c =
        AdsAttach(store_, Of(owner_), &a, "fp-secret-" + key, mode, members, "acct");
    ZELNOR_EXPECT_OK(c) << ConnectorErrText(ErrorOf(c));
    return c.value_or(WorkspaceAdsConnectionPO{});
  }
  // Keeps the order of the listing, so callers compare order as well as content. A failed listing
  // is reported as a test failure and then yields an empty vector.
  std::vector<std::string> ListedIDs(const UserPO& user) {
    Result<std::vector<WorkspaceAdsConnectionPO>> l =
        AdsListConnections(store_, Of(user), "P", user.ID);
    ZELNOR_EXPECT_OK(l) << ConnectorErrText(ErrorOf(l));
    std::vector<std::string> ids;
    for (const WorkspaceAdsConnectionPO& c : l.value_or(std::vector<WorkspaceAdsConnectionPO>{})) {
      ids.push_back(c.ID);
    }
    return ids;
  }

  // Seeded by this fixture; the other three users come from the base.
  UserPO admin_;
};

TEST_F(AdsFacadeTest, BeginAndGet) {
  Result<WorkspaceAdsAttemptPO> begun =
      AdsBeginAttempt(store_, Of(owner_), AdsProposal(owner_, "r1"));
  ZELNOR_ASSERT_OK(begun) << ConnectorErrText(ErrorOf(begun));
  EXPECT_EQ(begun->State, "starting");
  // Reads the row through the fixture instead of the facade, so scope and namespace are checked in
  // what was really stored.
  const TobConnectorAttemptPO stored = StoredAttempt("r1", "ads");
  EXPECT_EQ(stored.ScopeType, "workspace");
  EXPECT_EQ(stored.Namespace, "ads");
  EXPECT_EQ(stored.State, "starting");
  Result<WorkspaceAdsAttemptPO> got = AdsGetAttempt(store_, Of(owner_), "P", owner_.ID, "r1");
  ZELNOR_ASSERT_OK(got) << ConnectorErrText(ErrorOf(got));
  EXPECT_EQ(got->ActorID, owner_.ID);
  EXPECT_EQ(got->Platform, "meta");
  EXPECT_EQ(got->ID, begun->ID);
  EXPECT_TRUE(
      ErrorOf(AdsGetAttempt(store_, Of(owner_), "P", owner_.ID, "nope")).Is(ErrAdsNotFound));
  // Connector refusals arrive as advertising ones.
  WorkspaceAdsAttemptPO bad = AdsProposal(owner_, "r2");
  // Apart from its request id, the proposal equals the one accepted above, so the refusal can come
  // from the kind alone.
  bad.Kind = "other";
  EXPECT_TRUE(ErrorOf(AdsBeginAttempt(store_, Of(owner_), bad)).Is(ErrAdsInvalid));
  EXPECT_TRUE(ErrorOf(AdsSaveAttemptState(store_, Of(owner_), nullptr, "pending", "", "", ""))
                  .Is(ErrAdsInvalid));
}

TEST_F(AdsFacadeTest, ReusablePendingAttemptIsTheNewestWithARedirect) {
  const Context c = Of(owner_);
  // Taken before any attempt exists, so as the earliest time it excludes none of them.
  const Time t0 = clock_.Now();
  // With redirect the attempt moves on to "pending" and gets a URL; without it the attempt stays
  // in "starting" with none.
  auto begin = [&](const std::string& key, bool redirect) {
    Result<WorkspaceAdsAttemptPO> a = AdsBeginAttempt(store_, c, AdsProposal(owner_, key));
    ZELNOR_EXPECT_OK(a) << ConnectorErrText(ErrorOf(a));
    if (redirect) {
      a = AdsSaveAttemptState(store_, c, &*a, "pending", "", "", "https://p/redirect-secret");
      ZELNOR_EXPECT_OK(a) << ConnectorErrText(ErrorOf(a));
    }
    return a.value_or(WorkspaceAdsAttemptPO{});
  };
  // The clock moves ten seconds before each attempt: t1 is touched at t0+10 s, t2 at t0+20 s and
  // t3 at t0+30 s. Without these steps the times could tie and "newest" would decide nothing.
  clock_.Advance(std::chrono::seconds(10));
  const WorkspaceAdsAttemptPO first = begin("t1", true);  // touched at T1
  clock_.Advance(std::chrono::seconds(10));
  const WorkspaceAdsAttemptPO second = begin("t2", true);  // touched at T2
  clock_.Advance(std::chrono::seconds(10));
  // A search that ignored the redirect URL would return t3 in the first two cases below, instead
  // of t2.
  begin("t3", false);  // newest, without a redirect URL
  const Time t2 = *second.UpdatedAt;
  // Guards the premise of the table: if both attempts had the same time, finding t2 would prove
  // nothing about the order.
  ASSERT_TRUE(first.UpdatedAt->Before(t2));

  struct Case {
    const char* name;
    Time earliest;
    std::string platform;
    std::string want;  // request id, or "" for not found
  };
  // The bound is inclusive, so an earliest time equal to T2 still finds t2. One second later t2
  // falls out; t3, touched nine seconds after that bound, is in range but has no redirect URL, so
  // the result is not found.
  for (const Case& k : std::vector<Case>{{"both in range", t0, "meta", "t2"},
                                         {"at T2", t2, "meta", "t2"},
                                         {"after T2", t2.Add(std::chrono::seconds(1)), "meta", ""},
                                         {"another platform", t0, "tiktok", ""}}) {
    Result<WorkspaceAdsAttemptPO> got =
        AdsReusablePendingAttempt(store_, c, "P", owner_.ID, k.platform, k.earliest);
    if (k.want.empty()) {
      EXPECT_TRUE(ErrorOf(got).Is(ErrAdsNotFound))
          << k.name << ": " << ConnectorErrText(ErrorOf(got));
    } else {
      ZELNOR_ASSERT_OK(got) << k.name << ": " << ConnectorErrText(ErrorOf(got));
      EXPECT_EQ(got->RequestID, k.want) << k.name;
      EXPECT_EQ(got->ActorID, owner_.ID) << k.name;
    }
  }
  // Another user's attempts are not offered; an intent other than the attempt's is a conflict.
  EXPECT_TRUE(ErrorOf(AdsReusablePendingAttempt(store_, Of(admin_), "P", admin_.ID, "meta", t0))
                  .Is(ErrAdsNotFound));
  // The attempts were begun from a context without an intent, so any intent in the asking context
  // differs from what was frozen. The same context is used below to get the same conflict from
  // AdsCheckMetadataIntent.
  const Context intent = AdsRequest(owner_).Intent("Team", "whole_workspace", {}).Build();
  EXPECT_TRUE(ErrorOf(AdsReusablePendingAttempt(store_, intent, "P", owner_.ID, "meta", t0))
                  .Is(ErrAdsConflict));
  ZELNOR_EXPECT_OK(AdsCheckMetadataIntent(store_, Of(owner_), &second));
  EXPECT_TRUE(ErrorOf(AdsCheckMetadataIntent(store_, intent, &second)).Is(ErrAdsConflict));
  EXPECT_TRUE(ErrorOf(AdsCheckMetadataIntent(store_, intent, nullptr)).Is(ErrAdsInvalid));
}

TEST_F(AdsFacadeTest, AttachClaimsOnceAndReplays) {
  const Context c = Of(owner_);
  WorkspaceAdsAttemptPO active = Active(owner_, "a1", "authz-secret-1");
  // Active stops short of the claim, so the fingerprint found after the attach must have been
  // written by AdsAttach itself.
  EXPECT_FALSE(StoredAttempt("a1", "ads").AttachFingerprint.has_value());
  Result<WorkspaceAdsConnectionPO> made =
      AdsAttach(store_, c, &active, "fp-secret-1", "whole_workspace", {}, "acct");
  ZELNOR_ASSERT_OK(made) << ConnectorErrText(ErrorOf(made));
  EXPECT_EQ(made->Version, 1);
  EXPECT_EQ(made->Platform, "meta");
  EXPECT_EQ(made->OwnerUserID, owner_.ID);
  EXPECT_EQ(made->AuthorizedByUserID, owner_.ID);
  EXPECT_FALSE(made->Deleted);
  EXPECT_EQ(StoredAttempt("a1", "ads").AttachFingerprint, "fp-secret-1");
  EXPECT_EQ(StoredAttempt("a1", "ads").State, "attached");

  // Passes the record from before the attach, which still says "active" and has no fingerprint.
  // The replay works because the stored attempt is read by its key; it returns the first
  // connection and makes no second one.
  Result<WorkspaceAdsConnectionPO> again =
      AdsAttach(store_, c, &active, "fp-secret-1", "whole_workspace", {}, "acct");
  ZELNOR_ASSERT_OK(again) << ConnectorErrText(ErrorOf(again));
  EXPECT_EQ(again->ID, made->ID);
  // An attempt stays bound to its first fingerprint even after it is attached, and both entry
  // points refuse another one.
  EXPECT_TRUE(ErrorOf(AdsAttach(store_, c, &active, "fp-secret-2", "whole_workspace", {}, "acct"))
                  .Is(ErrAdsConflict));
  EXPECT_TRUE(ErrorOf(AdsClaimAttach(store_, c, &active, "fp-secret-2", "whole_workspace", {}))
                  .Is(ErrAdsConflict));
  EXPECT_TRUE(ErrorOf(AdsAttach(store_, c, nullptr, "fp", "", {}, "")).Is(ErrAdsInvalid));
  EXPECT_TRUE(ErrorOf(AdsClaimAttach(store_, c, nullptr, "fp", "", {})).Is(ErrAdsInvalid));

  // A claim first, then attach: the stored fingerprint is compared, not the caller's record.
  WorkspaceAdsAttemptPO other = Active(owner_, "b1", "authz-secret-b", "tiktok");
  // The claim's result goes into a separate record, so other still lacks the fingerprint when it
  // is passed to AdsAttach. The attach succeeds because the stored "fp-secret-b" equals the one
  // given.
  Result<WorkspaceAdsAttemptPO> claimed =
      AdsClaimAttach(store_, c, &other, "fp-secret-b", "whole_workspace", {});
  ZELNOR_ASSERT_OK(claimed) << ConnectorErrText(ErrorOf(claimed));
  EXPECT_EQ(claimed->AttachFingerprint, "fp-secret-b");
  Result<WorkspaceAdsConnectionPO> attached =
      AdsAttach(store_, c, &other, "fp-secret-b", "whole_workspace", {}, "acct");
  ZELNOR_ASSERT_OK(attached) << ConnectorErrText(ErrorOf(attached));
  EXPECT_EQ(attached->Platform, "tiktok");
}

TEST_F(AdsFacadeTest, ReauthorisationReplacesTheConnection) {
  const WorkspaceAdsConnectionPO first = Connected("a1", "whole_workspace", {});
  WorkspaceAdsAttemptPO again = Active(owner_, "a2", "authz-secret-2");
  // The attempt already points at the live connection for the same workspace and platform before
  // anything is attached, although its authorisation id is new.
  EXPECT_EQ(again.TargetID, first.ID);
  Result<WorkspaceAdsConnectionPO> renewed =
      AdsAttach(store_, Of(owner_), &again, "fp-secret-2", "whole_workspace", {}, "acct2");
  ZELNOR_ASSERT_OK(renewed) << ConnectorErrText(ErrorOf(renewed));
  EXPECT_NE(renewed->ID, first.ID);
  // The replacement row continues the version of the row it retires, here from 1 to 2, and does
  // not start again at 1.
  EXPECT_EQ(renewed->Version, first.Version + 1);
  EXPECT_EQ(StoredAttempt("a2", "ads").State, "attached");
  // The retired row must drop out of the listing, otherwise two ids would come back.
  EXPECT_EQ(ListedIDs(owner_), std::vector<std::string>{renewed->ID});
}

TEST_F(AdsFacadeTest, AccessUpdateAndDeleteByRole) {
  // Two platforms keep both connections alive. The sections below depend on their order: access is
  // checked while shared still lists one member, the updates then widen it, and the deletion
  // touches whole alone.
  const WorkspaceAdsConnectionPO shared = Connected("s", "specific_members", {member_.ID}, "meta");
  const WorkspaceAdsConnectionPO whole = Connected("w", "whole_workspace", {}, "tiktok");

  // Access: a listed member uses without managing; an unlisted one is refused.
  Result<AdsAccess> use =
      AdsAccessConnection(store_, Of(member_), "P", member_.ID, shared.ID, false);
  ZELNOR_ASSERT_OK(use) << ConnectorErrText(ErrorOf(use));
  EXPECT_TRUE(use->CanUse);
  EXPECT_FALSE(use->CanManage);
  ASSERT_TRUE(use->Owner.has_value());
  EXPECT_EQ(use->Owner->User.ID, owner_.ID);
  ASSERT_TRUE(use->Authorizer.has_value());
  EXPECT_EQ(use->Connection.ID, shared.ID);
  EXPECT_EQ(use->Actor.User.ID, member_.ID);
  // An empty Error as the wanted value means that the call must succeed.
  struct AccessCase {
    const char* name;
    const UserPO* user;
    std::string id;
    bool manage;
    Error want;
  };
  // Managing and using are judged separately: the admin may manage shared without being listed,
  // yet is forbidden to use it. The listed member is the reverse, allowed to use it above and
  // refused here when managing.
  for (const AccessCase& k : std::vector<AccessCase>{
           {"unlisted member", &other_, shared.ID, false, ErrAdsForbidden},
           {"member managing", &member_, shared.ID, true, ErrAdsForbidden},
           {"admin managing", &admin_, shared.ID, true, Error()},
           {"admin not listed, using", &admin_, shared.ID, false, ErrAdsForbidden},
           {"whole workspace", &other_, whole.ID, false, Error()},
           {"unknown id", &owner_, "nope", false, ErrAdsNotFound},
       }) {
    const Error err =
        ErrorOf(AdsAccessConnection(store_, Of(*k.user), "P", k.user->ID, k.id, k.manage));
    if (k.want.IsNil()) {
      EXPECT_TRUE(err.IsNil()) << k.name << ": " << ConnectorErrText(err);
    } else {
      EXPECT_TRUE(err.Is(k.want)) << k.name << ": " << ConnectorErrText(err);
    }
  }

  // Update: the owner only, at the version; widening needs an intent.
  struct UpdateCase {
    const char* name;
    const UserPO* user;
    int64_t version;
    std::string mode;
    bool intent;
    Error want;
    // Defaulted so that rows without a special intent can leave it out.
    std::string intentMode = "";  // an intent of this mode instead
  };
  // The successful row has to stay last. It raises the version from 1 to 2 and widens the grant,
  // after which the rows that pass version 1 would no longer test what their names say. An empty
  // mode counts as the whole workspace, so it needs an intent as well.
  for (const UpdateCase& k : std::vector<UpdateCase>{
           {"admin", &admin_, 1, "specific_members", false, ErrAdsForbidden},
           {"member", &member_, 1, "specific_members", false, ErrAdsForbidden},
           {"stale version", &owner_, 7, "specific_members", false, ErrAdsConflict},
           {"widening without intent", &owner_, 1, "whole_workspace", false, ErrAdsConflict},
           {"empty mode widens too", &owner_, 1, "", false, ErrAdsConflict},
           {"widening under an intent of specific members", &owner_, 1, "whole_workspace", false,
            ErrAdsConflict, "specific_members"},
           {"widening with intent", &owner_, 1, "whole_workspace", true, Error()},
       }) {
    // Built anew for each row, so an intent set for one row cannot carry over into the next.
    ConnectorRequest r = AdsRequest(*k.user);
    if (k.intent) r.Intent("", "whole_workspace", {});
    if (!k.intentMode.empty()) r.Intent("", k.intentMode, {member_.ID});
    Result<WorkspaceAdsConnectionPO> got =
        AdsUpdateConnection(store_, r.Build(), "P", k.user->ID, shared.ID, k.version, k.mode, {});
    if (k.want.IsNil()) {
      ZELNOR_ASSERT_OK(got) << k.name << ": " << ConnectorErrText(ErrorOf(got));
      EXPECT_EQ(got->GrantMode, "whole_workspace") << k.name;
      EXPECT_EQ(got->Version, 2) << k.name;
      // The intent was given an empty name, and the stored display name must survive that.
      EXPECT_EQ(got->DisplayName, shared.DisplayName) << k.name;
    } else {
      EXPECT_TRUE(ErrorOf(got).Is(k.want)) << k.name << ": " << ConnectorErrText(ErrorOf(got));
    }
  }

  // Delete: a manager who is not the owner may; a plain member may not.
  EXPECT_TRUE(ErrorOf(AdsDeleteConnection(store_, Of(member_), "P", member_.ID, whole.ID))
                  .Is(ErrAdsForbidden));
  // The refusal of the plain member has to be tested before this call, because afterwards the same
  // request would find no connection.
  ZELNOR_EXPECT_OK(AdsDeleteConnection(store_, Of(admin_), "P", admin_.ID, whole.ID));
  // Removal marks the row and keeps it. The facade nevertheless reports it as not found, even to
  // its owner.
  EXPECT_TRUE(StoredConnection(whole.ID).RemovedAt.has_value());
  EXPECT_TRUE(ErrorOf(AdsDeleteConnection(store_, Of(owner_), "P", owner_.ID, whole.ID))
                  .Is(ErrAdsNotFound));
}

TEST_F(AdsFacadeTest, AccessWhenTheOwnerOrTheAuthoriserNoLongerCounts) {
  // gone_ is not admitted to P: as authoriser the connection is not usable, as owner it is absent.
  const UserPO gone = SeedUser();
  // The stored member list is a bracketed text of user ids; id 7 would give "[7]".
  const std::string listed = "[" + std::to_string(member_.ID) + "]";
  // An attach records the acting user as both owner and authoriser, so rows in which the two
  // differ are inserted directly. In both rows GlobalUID follows the authoriser, not the owner.
  TobConnectorConnectionPO leftAuthoriser = Connection("la", "P", "P", owner_);
  leftAuthoriser.OwnerUserID = owner_.ID;
  leftAuthoriser.AuthorizedByUserID = gone.ID;
  leftAuthoriser.GlobalUID = gone.GlobalUID;
  leftAuthoriser.GrantMode = "specific_members";
  leftAuthoriser.MemberUserIDs = listed;
  Insert(leftAuthoriser);
  TobConnectorConnectionPO leftOwner = Connection("lo", "P", "P", gone);
  leftOwner.OwnerUserID = gone.ID;
  leftOwner.AuthorizedByUserID = admin_.ID;
  leftOwner.GlobalUID = admin_.GlobalUID;
  leftOwner.GrantMode = "specific_members";
  leftOwner.MemberUserIDs = listed;
  Insert(leftOwner);

  // A listed member cannot use a connection that is not usable; a manager still sees it.
  for (const char* id : {"la", "lo"}) {
    // The member is listed in both rows and so passes the grant check; what fails is usability,
    // hence the identity error and not the forbidden one.
    EXPECT_TRUE(ErrorOf(AdsAccessConnection(store_, Of(member_), "P", member_.ID, id, false))
                    .Is(ErrAdsIdentity))
        << id;
  }
  Result<AdsAccess> a = AdsAccessConnection(store_, Of(admin_), "P", admin_.ID, "la", true);
  ZELNOR_ASSERT_OK(a) << ConnectorErrText(ErrorOf(a));
  EXPECT_FALSE(a->CanUse);
  EXPECT_TRUE(a->Owner.has_value());
  // The grant is checked before usability: an unlisted user is forbidden and does not learn that
  // the connection is unusable.
  EXPECT_TRUE(ErrorOf(AdsAccessConnection(store_, Of(other_), "P", other_.ID, "la", false))
                  .Is(ErrAdsForbidden));

  Result<AdsAccess> b = AdsAccessConnection(store_, Of(admin_), "P", admin_.ID, "lo", true);
  ZELNOR_ASSERT_OK(b) << ConnectorErrText(ErrorOf(b));
  EXPECT_FALSE(b->Owner.has_value());
  EXPECT_FALSE(b->Authorizer.has_value());  // even though the admin who authorised still counts
  // The missing owner empties the resolved Owner, while the connection record keeps the stored
  // owner id.
  EXPECT_EQ(b->Connection.OwnerUserID, gone.ID);
}

TEST_F(AdsFacadeTest, PersonalConnectionsAreNotAdvertising) {
  // The row belongs to the very member who asks, so the refusals below come from its personal
  // scope and not from missing rights.
  TobConnectorConnectionPO personal = Insert(Connection("mine", "P", "P", member_, "user"));
  EXPECT_TRUE(ErrorOf(AdsAccessConnection(store_, Of(member_), "P", member_.ID, personal.ID, false))
                  .Is(ErrAdsNotFound));
  EXPECT_TRUE(ErrorOf(AdsDeleteConnection(store_, Of(member_), "P", member_.ID, personal.ID))
                  .Is(ErrAdsNotFound));
  EXPECT_TRUE(ErrorOf(AdsUpdateConnection(store_, Of(member_), "P", member_.ID, personal.ID, 1,
                                          "whole_workspace", {}))
                  .Is(ErrAdsNotFound));
}

TEST_F(AdsFacadeTest, ListingKeepsGrantingWorkspaceRows) {
  EXPECT_EQ(ListedIDs(owner_), std::vector<std::string>{});
  // The different platforms stop the second connection from replacing the first.
  const WorkspaceAdsConnectionPO forMember = Connected("s", "specific_members", {member_.ID}, "a");
  const WorkspaceAdsConnectionPO whole = Connected("w", "whole_workspace", {}, "b");
  Insert(Connection("mine", "P", "P", admin_, "user"));
  EXPECT_EQ(ListedIDs(member_), (std::vector<std::string>{forMember.ID, whole.ID}));
  // A manager sees neither personal rows nor rows that do not grant the manager.
  EXPECT_EQ(ListedIDs(admin_), std::vector<std::string>{whole.ID});
  // The owner is not in the member list of the first connection; being its effective owner is
  // enough to be granted it.
  EXPECT_EQ(ListedIDs(owner_), (std::vector<std::string>{forMember.ID, whole.ID}));
}

TEST_F(AdsFacadeTest, SnapshotCheck) {
  const WorkspaceAdsConnectionPO c = Connected("s", "whole_workspace", {});
  ZELNOR_EXPECT_OK(AdsCheckSnapshot(store_, Of(member_), "P", member_.ID, &c));
  // Differs from the real record in the version alone, 9 against 1, so the conflict can have no
  // other cause.
  WorkspaceAdsConnectionPO stale = c;
  stale.Version = 9;
  EXPECT_TRUE(
      ErrorOf(AdsCheckSnapshot(store_, Of(member_), "P", member_.ID, &stale)).Is(ErrAdsConflict));
  EXPECT_TRUE(
      ErrorOf(AdsCheckSnapshot(store_, Of(member_), "P", member_.ID, nullptr)).Is(ErrAdsInvalid));
}

TEST_F(AdsFacadeTest, BlankIdsAndCancelledContextsSendNothing) {
  const Context c = Of(owner_);
  // Cancels a child context, so c itself stays usable for the blank id calls.
  auto [cancelled, cancel] = WithCancel(c);
  cancel();
  const WorkspaceAdsAttemptPO key = AdsProposal(owner_, "k");
  WorkspaceAdsAttemptPO blankKey = key;
  blankKey.RequestID = "  ";
  const WorkspaceAdsConnectionPO snapshot;
  struct Case {
    const char* name;
    // The second argument is the id under test. The claim and attach entries ignore it, because
    // their request id comes from the attempt record, and use blankKey instead.
    std::function<Error(const Context&, std::string_view id)> op;
  };
  const std::vector<Case> cases = {
      {"get",
       [&](const Context& x, std::string_view id) {
         return ErrorOf(AdsGetAttempt(store_, x, "P", owner_.ID, id));
       }},
      {"access",
       [&](const Context& x, std::string_view id) {
         return ErrorOf(AdsAccessConnection(store_, x, "P", owner_.ID, id, false));
       }},
      {"update",
       [&](const Context& x, std::string_view id) {
         return ErrorOf(AdsUpdateConnection(store_, x, "P", owner_.ID, id, 1, "", {}));
       }},
      {"delete",
       [&](const Context& x, std::string_view id) {
         return ErrorOf(AdsDeleteConnection(store_, x, "P", owner_.ID, id));
       }},
      {"list (workspace id)",
       [&](const Context& x, std::string_view id) {
         return ErrorOf(AdsListConnections(store_, x, id, owner_.ID));
       }},
      {"reusable (workspace id)",
       [&](const Context& x, std::string_view id) {
         return ErrorOf(AdsReusablePendingAttempt(store_, x, id, owner_.ID, "meta", Time{}));
       }},
      {"claim (request id)",
       [&](const Context& x, std::string_view) {
         return ErrorOf(AdsClaimAttach(store_, x, &blankKey, "fp", "", {}));
       }},
      {"attach (request id)",
       [&](const Context& x, std::string_view) {
         return ErrorOf(AdsAttach(store_, x, &blankKey, "fp", "", {}, ""));
       }},
  };
  for (const Case& k : cases) {
    for (std::string_view id : {"", "  "}) {
      // Cleared before each call, so the count covers that call alone and none of the fixture's
      // own statements. Spaces must be refused like the empty text, before anything reaches the
      // database.
      statements_.Clear();
      EXPECT_FALSE(k.op(c, id).IsNil()) << k.name;
      EXPECT_EQ(statements_.Sent(), 0u) << k.name << " [" << id << "]";
    }
    statements_.Clear();
    // The id is not blank here, so for the operations that take it the cancelled context is the
    // cause of the refusal.
    EXPECT_FALSE(k.op(cancelled, "x").IsNil()) << k.name;
    EXPECT_EQ(statements_.Sent(), 0u) << k.name << " cancelled";
  }
  // These two have no id argument to vary and are tried with the cancelled context only.
  statements_.Clear();
  EXPECT_FALSE(AdsBeginAttempt(store_, cancelled, key).has_value());
  EXPECT_FALSE(AdsCheckSnapshot(store_, cancelled, "P", owner_.ID, &snapshot).ok());
  EXPECT_EQ(statements_.Sent(), 0u);
}

TEST_F(AdsFacadeTest, NoLogLinesAndNoSecretsOverTheFlow) {
  // Starts capturing before the first facade call, so the begin and save steps are covered too.
  testsupport::ConnectorCapturedLog log;
  const Context c = Of(owner_);
  WorkspaceAdsAttemptPO active = Active(owner_, "sec", "authz-secret-s");
  std::vector<Error> errors;
  WorkspaceAdsAttemptPO wrong = active;
  wrong.AuthorizationID = "authz-secret-other";
  // An unknown state and then an empty fingerprint are refused. Neither may disturb the stored
  // attempt, since the attach that follows still has to succeed.
  errors.push_back(ErrorOf(AdsSaveAttemptState(store_, c, &active, "x", "authz-secret-b", "", "")));
  errors.push_back(ErrorOf(AdsClaimAttach(store_, c, &active, "", "", {})));
  Result<WorkspaceAdsConnectionPO> made =
      AdsAttach(store_, c, &active, "fp-secret-s", "whole_workspace", {}, "l");
  ZELNOR_ASSERT_OK(made) << ConnectorErrText(ErrorOf(made));
  errors.push_back(ErrorOf(AdsAttach(store_, c, &active, "fp-secret-x", "", {}, "l")));
  // The context belongs to member_ while the actor id is that of owner_, a mismatch that must fail
  // without naming the attempt's values.
  errors.push_back(ErrorOf(AdsGetAttempt(store_, Of(member_), "P", owner_.ID, "sec")));
  WorkspaceAdsConnectionPO stale = *made;
  stale.AuthorizationID = "authz-secret-stale";
  errors.push_back(ErrorOf(AdsCheckSnapshot(store_, c, "P", owner_.ID, &stale)));
  for (const Error& err : errors) {
    // A call that unexpectedly succeeded would have no text to search and would pass the checks
    // below unnoticed.
    ASSERT_FALSE(err.IsNil());
    // Besides the common word, the leading parts of the values are searched, so a text that quotes
    // only the beginning of an id, fingerprint or URL is caught as well.
    for (const char* secret : {"secret", "https://", "authz", "fp-", "setup"}) {
      EXPECT_EQ(err.Text().find(secret), std::string::npos) << err.Text();
    }
  }
  EXPECT_EQ(log.Count(), 0u);
}

}  // namespace
}  // namespace zelnor::database
