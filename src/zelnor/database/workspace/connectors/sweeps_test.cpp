// The connector store's sweeps. Atomicity: every write faulted at each statement, the attempts
// (begin, save, freeze, claim, attach in each of its shapes), the changes of a connection, the
// advertising facade's writes, the member clean-up and the rollout mirror; each is one
// transaction, except the advertising attach, which claims and then attaches in two, so a fault in
// the second may leave the attempt claimed. Lock order: the writers of several rows against each
// other over two shared connections.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/atomicity_sweep.h"
#include "tests/support/lock_order_sweep.h"
#include "tests/support/status_matchers.h"
#include "tests/support/store_sweeps.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/workspace/connectors/ads_facade.h"
#include "zelnor/database/workspace/connectors/attach.h"
#include "zelnor/database/workspace/connectors/attempts.h"
#include "zelnor/database/workspace/connectors/changes.h"
#include "zelnor/database/workspace/connectors/connectors_attempts_testing.h"
#include "zelnor/database/workspace/connectors/listing.h"
#include "zelnor/database/workspace/connectors/member_cleanup.h"
#include "zelnor/database/workspace/connectors/rollout.h"
#include "zelnor/database/workspace/workspaces/records.h"

namespace zelnor::database {
namespace {

using testsupport::SweepStatus;

// Workspace P (legacy id L when a row asks for it) with owner_ as "owner" and member_, other_ as
// "member"; begun_ / adsBegun_ hold the attempt the latest set-up left.
class ConnectorSweepTest : public testsupport::ConnectorAttemptTest {
 protected:
  // Adds the memberships table, which the mirror, the removal of memberships and the table list of
  // the atomicity sweep all need, and then clears the count of the statements that the set-up
  // itself sent.
  void SetUp() override {
    ConnectorAttemptTest::SetUp();
    // A return inside the base set-up does not end this function, so a skipped or failed base has
    // to be noticed here, or the migration would run on a fixture that is not ready.
    if (IsSkipped() || HasFatalFailure()) return;
    ZELNOR_ASSERT_OK(db_.AutoMigrate<WorkspaceMemberPO>(ctx_));
    statements_.Clear();
  }
  // The guarded store on the sweep's session.
  Database On(const orm::Session& s) const {
    // Copies store_ and swaps only the session, so that whatever else store_ carries, the guards
    // among it, also holds for the run under test. A Database built from the session alone would
    // start without them.
    Database db = store_;
    db.DB = s;
    return db;
  }
  // A workspace connection of owner_ under workspace (public id P).
  TobConnectorConnectionPO Shared(const std::string& id, const std::string& workspace = "P") {
    // The workspace may be "L" while the public id stays "P": this is how the tests below make a
    // legacy row that belongs to the same workspace as a current one.
    TobConnectorConnectionPO c = Connection(id, workspace, "P", owner_);
    c.OwnerUserID = owner_.ID;
    return c;
  }
  // Takes the row by value, so that Create works on a copy and one template can be kept by the
  // caller. The row goes straight to the table, past the checks of the store's own functions,
  // which lets a test place states such as legacy rows directly.
  Status Put(TobConnectorConnectionPO c) { return db_.Create(ctx_, &c); }
  Status Put(TobConnectorAttemptPO a) { return db_.Create(ctx_, &a); }
  // Writes the workspaces row that ties legacy id L to public id P. The row count of Exec is
  // dropped, because the set-ups only pass on whether it worked.
  Status Legacy() {
    Result<int64_t> n = db_.Exec(
        ctx_,
        "INSERT INTO workspaces (workspace_id, ostrande_workspace_id, owner_id) VALUES (?, ?, 0)",
        "L", "P");
    if (!n) return Fail(n.error());
    return Ok();
  }
  // Begins owner_'s attempt under key (workspace scope in ns, sharing with member_ when asked).
  Status Begin(const std::string& key, const std::string& scope = "user",
               const std::string& ns = "", bool sharing = false) {
    // With sharing the display name, the grant mode and the member list are given at the
    // beginning; without it the attempt starts with none of them and they can be fixed by a later
    // step.
    Result<TobConnectorAttemptPO> a =
        sharing
            ? ConnectorBeginAttemptWithSharing(store_, RequestOf(owner_),
                                               Proposal(owner_, key, scope, ns), "Team",
                                               "specific_members", {member_.ID})
            : ConnectorBeginAttempt(store_, RequestOf(owner_), Proposal(owner_, key, scope, ns));
    if (!a) return Fail(a.error());
    // Each begin overwrites the attempt before it. A set-up that needs two attempts must therefore
    // begin last the one its run is to use.
    begun_ = std::move(*a);
    return Ok();
  }
  // Begin and the provider flow up to the claim.
  Status Claimed(const std::string& key, const std::string& scope = "user",
                 const std::string& ns = "", bool sharing = false) {
    ZELNOR_RETURN_IF_ERROR(Begin(key, scope, ns, sharing));
    // The secret is derived from the key, so two flows in one set-up do not share one: "k1" gives
    // "authz-secret-k1" and "k2" gives "authz-secret-k2".
    begun_ = Authorise(owner_, begun_, "authz-secret-" + key);
    // Authorise returns an attempt and not a status, so its trouble shows only as a test failure;
    // this turns that into an error which stops the set-up. HasFailure looks at the whole test, so
    // an earlier failure stops it too.
    return HasFailure() ? Errorf("the flow failed") : Ok();
  }
  // A whole flow: the slot's connection made by key.
  Status Attached(const std::string& key, const std::string& scope = "user",
                  const std::string& ns = "", bool sharing = false) {
    ZELNOR_RETURN_IF_ERROR(Claimed(key, scope, ns, sharing));
    // The connection made here is not kept. Callers want the slot occupied, and those that go on
    // to attach again replace begun_ with a second attempt.
    return SweepStatus(ConnectorAttach(store_, RequestOf(owner_), &begun_, "label"));
  }

  // Only the request key differs between two proposals; actor, platform, plugin and workspace are
  // the same. Here the workspace id and the public id are both P, so no legacy mapping is
  // involved.
  WorkspaceAdsAttemptPO AdsProposal(const std::string& key) {
    WorkspaceAdsAttemptPO a;
    a.WorkspaceID = "P";
    a.ActorID = owner_.ID;
    a.RequestID = key;
    a.Platform = "meta";
    a.PluginID = "plugin";
    a.Source = "market";
    a.ProviderPluginID = "pp";
    a.GlobalUID = owner_.GlobalUID;
    a.OstrandeWorkspaceID = "P";
    a.Kind = "start";
    a.ReturnURL = "https://host/return";
    return a;
  }
  Status AdsBegun(const std::string& key) {
    Result<WorkspaceAdsAttemptPO> a = AdsBeginAttempt(store_, RequestOf(owner_), AdsProposal(key));
    if (!a) return Fail(a.error());
    adsBegun_ = std::move(*a);
    return Ok();
  }
  // An advertising attempt begun and brought to "active".
  Status AdsActive(const std::string& key) {
    ZELNOR_RETURN_IF_ERROR(AdsBegun(key));
    const Context c = RequestOf(owner_);
    // The strings after the state are the authorisation secret, the setup secret and the redirect
    // URL. The pending step gives the last two, the active step below only the first.
    Result<WorkspaceAdsAttemptPO> a = AdsSaveAttemptState(
        store_, c, &adsBegun_, "pending", "", "setup-secret-" + key, "https://p/redirect");
    if (!a) return Fail(a.error());
    // The second save works on the attempt that the first one returned. The pointer into a is used
    // during the call, and a is replaced only after the call has come back.
    a = AdsSaveAttemptState(store_, c, &*a, "active", "authz-secret-" + key, "", "");
    if (!a) return Fail(a.error());
    adsBegun_ = std::move(*a);
    return Ok();
  }
  // An advertising connection of owner_ shared with member_.
  Status AdsConnected(const std::string& key) {
    ZELNOR_RETURN_IF_ERROR(AdsActive(key));
    Result<WorkspaceAdsConnectionPO> c =
        AdsAttach(store_, RequestOf(owner_), &adsBegun_, "fp-" + key, "specific_members",
                  {member_.ID}, "acct");
    if (!c) return Fail(c.error());
    // Kept for its id and version: the id is new in every set-up, so the update and the delete
    // cannot name the connection by a literal.
    adsConnection_ = std::move(*c);
    return Ok();
  }

  // The member clean-up's scenario: member_ leaves P (legacy id L) and the snapshot of it.
  Status Leaving() {
    // The rows cover the ways a member can be involved: as the authoriser of c1, in the member
    // list of c2, through the legacy row c5 and by two open attempts. All of them must exist
    // before the snapshot at the end is taken.
    ZELNOR_RETURN_IF_ERROR(Legacy());
    // The connection still belongs to owner_; only the authorising user and the global id are the
    // leaver's.
    TobConnectorConnectionPO byLeaver = Shared("c1");
    byLeaver.AuthorizedByUserID = member_.ID;
    byLeaver.GlobalUID = member_.GlobalUID;
    ZELNOR_RETURN_IF_ERROR(Put(byLeaver));
    TobConnectorConnectionPO listing = Shared("c2");
    listing.GrantMode = "specific_members";
    // The leaver stands between two other ids, so taking it out of the list has a neighbour to
    // keep on either side.
    listing.MemberUserIDs = "[3," + std::to_string(member_.ID) + ",9]";
    ZELNOR_RETURN_IF_ERROR(Put(listing));
    // Does not involve the leaver at all, so it stands for the rows that the clean-up has no
    // reason to change.
    ZELNOR_RETURN_IF_ERROR(Put(Shared("c3")));
    TobConnectorConnectionPO legacy = Connection("c5", "L", "P", member_);
    ZELNOR_RETURN_IF_ERROR(Put(legacy));
    for (const char* id : {"a1", "a2"}) {
      // The request keys and provider keys differ, "prov-a1" and "prov-a2", so the two attempts
      // are for different providers. They are written directly in the pending state, without a
      // begin or a save.
      TobConnectorAttemptPO a = Proposal(member_, std::string("req-") + id, "workspace", "ads");
      a.ID = id;
      a.ProviderKey = std::string("prov-") + id;
      a.State = "pending";
      a.RedirectURL = "https://p/redirect";
      ZELNOR_RETURN_IF_ERROR(Put(a));
    }
    // Taken last, because the clean-up works from what the snapshot found. L is passed as the
    // legacy id, so that the row under it can be found as well.
    Result<AdsMemberCleanup> snap = AdsCaptureMemberCleanup(store_, ctx_, "P", member_.GlobalUID,
                                                            std::vector<std::string>{"L"});
    if (!snap) return Fail(snap.error());
    cleanup_ = std::move(*snap);
    return Ok();
  }

  // The run closures read this and the next three members when they are called and not when they
  // are built, so they see what the set-up just before them left. A run without its set-up would
  // find a stale or empty value.
  TobConnectorAttemptPO begun_;
  WorkspaceAdsAttemptPO adsBegun_;
  WorkspaceAdsConnectionPO adsConnection_;
  AdsMemberCleanup cleanup_;
};

// Each row pairs a set-up with a run. The set-ups write through store_ or db_ and the runs through
// On(s), so only the operation under test works on the session the sweep hands in, and preparing
// the scenario stays apart from it.
TEST_F(ConnectorSweepTest, AtomicitySweep) {
  // Every row gets all four tables, including those its operation is not expected to write, so a
  // stray change in one of them is within the sweep's view too.
  const std::vector<std::string> tables = {"tob_connector_connections", "tob_connector_attempts",
                                           "workspaces", "workspace_members"};
  // Attempt and connection ids are new in every set-up.
  const std::vector<std::string> fresh = {"id", "target_id", "result_id"};
  // A row over the store's tables: the operation's name, its scenario and its volatile columns.
  auto row = [&](testsupport::SweepRow named, std::function<Status(const Context&)> setup,
                 std::function<Status(const Context&, const orm::Session&)> run,
                 std::vector<std::string> volatiles = {}) {
    // The caller names only the operation; the tables are filled in here so that no row can leave
    // them out. A row that gives no volatile columns passes an empty list, which suits scenarios
    // whose ids are all fixed by the set-up.
    named.tables = tables;
    named.setup = std::move(setup);
    named.run = std::move(run);
    named.volatile_columns = std::move(volatiles);
    return named;
  };
  // For operations that need no earlier rows.
  auto none = [](const Context&) { return Ok(); };
  std::vector<testsupport::SweepRow> rows = {
      row(
          {.operation = "ConnectorBeginAttempt"}, none,
          [&](const Context&, const orm::Session& s) {
            return SweepStatus(
                ConnectorBeginAttempt(On(s), RequestOf(owner_), Proposal(owner_, "k")));
          },
          fresh),
      row(
          {.operation = "ConnectorBeginAttempt (an occupied slot)"},
          [&](const Context&) { return Attached("k0", "workspace"); },
          [&](const Context&, const orm::Session& s) {
            // The proposal asks for the slot that k0's connection holds, but under another request
            // key, so it is a new attempt on a taken slot and not a repeat of k0.
            return SweepStatus(ConnectorBeginAttempt(On(s), RequestOf(owner_),
                                                     Proposal(owner_, "k", "workspace")));
          },
          fresh),
      row(
          {.operation = "ConnectorBeginAttemptWithSharing"}, none,
          [&](const Context&, const orm::Session& s) {
            // Two members are named, so the call has more than one user to deal with in a single
            // transaction.
            return SweepStatus(ConnectorBeginAttemptWithSharing(
                On(s), RequestOf(owner_), Proposal(owner_, "k", "workspace"), "Team",
                "specific_members", {member_.ID, other_.ID}));
          },
          fresh),
      row(
          {.operation = "ConnectorSaveAttemptState"}, [&](const Context&) { return Begin("k"); },
          [&](const Context&, const orm::Session& s) {
            // Of the three strings after the state only the setup secret is given; the
            // authorisation secret and the redirect URL stay blank at this step.
            return SweepStatus(ConnectorSaveAttemptState(On(s), RequestOf(owner_), &begun_, "setup",
                                                         "", "setup-secret", ""));
          },
          fresh),
      row(
          {.operation = "ConnectorFreezeAttemptMetadata"},
          [&](const Context&) { return Begin("k", "workspace"); },
          [&](const Context&, const orm::Session& s) {
            // The set-up begins without sharing, so the name, the mode and the members are still
            // open and the freeze has something to write.
            return SweepStatus(ConnectorFreezeAttemptMetadata(
                On(s), RequestOf(owner_), &begun_, "Team", "specific_members", {member_.ID}));
          },
          fresh),
      row(
          {.operation = "ConnectorClaimAttach"},
          [&](const Context&) -> Status {
            // Claimed() would not do here, as the claim is the operation under test. The attempt
            // is only brought to "active", the state it is claimed from.
            ZELNOR_RETURN_IF_ERROR(Begin("k", "workspace"));
            const Context c = RequestOf(owner_);
            Result<TobConnectorAttemptPO> a =
                ConnectorSaveAttemptState(store_, c, &begun_, "active", "authz", "", "");
            if (!a) return Fail(a.error());
            begun_ = std::move(*a);
            return Ok();
          },
          [&](const Context&, const orm::Session& s) {
            return SweepStatus(ConnectorClaimAttach(On(s), RequestOf(owner_), &begun_, "fp",
                                                    "specific_members", {member_.ID}));
          },
          fresh),
      row(
          {.operation = "ConnectorAttach"}, [&](const Context&) { return Claimed("k"); },
          [&](const Context&, const orm::Session& s) {
            return SweepStatus(ConnectorAttach(On(s), RequestOf(owner_), &begun_, "label"));
          },
          fresh),
      row(
          {.operation = "ConnectorAttachWithSharing"},  // the slot's row renewed in place
          [&](const Context&) -> Status {
            // The order matters: k1 fills the slot first, then k2 is claimed on the same slot and
            // stays in begun_ for the run. The other way round the run would be handed the
            // finished attempt.
            ZELNOR_RETURN_IF_ERROR(Attached("k1", "workspace"));
            return Claimed("k2", "workspace");
          },
          [&](const Context&, const orm::Session& s) {
            return SweepStatus(ConnectorAttachWithSharing(On(s), RequestOf(owner_), &begun_, "b",
                                                          "Ignored", "whole_workspace", {}));
          },
          fresh),
      row(
          {.operation = "ConnectorAttach (an advertising slot replaced)"},
          [&](const Context&) -> Status {
            // The same two steps as for the renewal, but in the "ads" namespace. The first attempt
            // is shared with member_ and the second is not, so the old and the new connection
            // differ in their sharing as well.
            ZELNOR_RETURN_IF_ERROR(Attached("a1", "workspace", "ads", true));
            return Claimed("a2", "workspace", "ads");
          },
          [&](const Context&, const orm::Session& s) {
            return SweepStatus(ConnectorAttach(On(s), RequestOf(owner_), &begun_, "acct2"));
          },
          fresh),
      row(
          {.operation = "ConnectorAttach (a legacy slot carried to the public id)"},
          [&](const Context&) -> Status {
            ZELNOR_RETURN_IF_ERROR(Legacy());
            TobConnectorConnectionPO legacy = Shared("s1", "L");
            // Replaces the provider key that goes with the row's id, so that this legacy row sits
            // in the slot the attempt below is for. With the default key the attach would find no
            // legacy row to carry over.
            legacy.ProviderKey = "prov";
            ZELNOR_RETURN_IF_ERROR(Put(legacy));
            return Claimed("leg", "workspace");
          },
          [&](const Context&, const orm::Session& s) {
            // Only id is named volatile for this row, so target_id and result_id have to come out
            // the same each time, unlike in the rows that use the whole fresh list. The set-up
            // gives the existing connection the fixed id s1.
            return SweepStatus(ConnectorAttach(On(s), RequestOf(owner_), &begun_, "label"));
          },
          {"id"}),
      row(
          {.operation = "ConnectorUpdateMetadata"},
          [&](const Context&) -> Status {
            // Three rows around one change: the row that is renamed, a legacy row of the same
            // slot, and a legacy row of another slot.
            ZELNOR_RETURN_IF_ERROR(Legacy());
            ZELNOR_RETURN_IF_ERROR(Put(Shared("current")));
            TobConnectorConnectionPO stale = Shared("stale", "L");
            // "provider-current" is the key that goes with the row "current", so this row under L
            // shares its slot.
            stale.ProviderKey = "provider-current";
            ZELNOR_RETURN_IF_ERROR(Put(stale));
            TobConnectorConnectionPO other = Shared("other", "L");
            // Another provider means another slot, so the change of "current" has no reason to
            // touch this row.
            other.ProviderKey = "provider-other";
            return Put(other);
          },
          [&](const Context&, const orm::Session& s) {
            // The 1 after the id is the version the caller claims to have read. The row was only
            // just put and never changed, so it still matches.
            return SweepStatus(ConnectorUpdateMetadata(On(s), RequestOf(owner_), "P", owner_.ID,
                                                       "current", 1, "Renamed", "specific_members",
                                                       {member_.ID, other_.ID}));
          }),
      row(
          {.operation = "ConnectorSetEnabled"},
          [&](const Context&) -> Status {
            ZELNOR_RETURN_IF_ERROR(Legacy());
            return Put(Shared("legacy", "L"));
          },
          [&](const Context&, const orm::Session& s) {
            // The call asks for workspace P while the row lies under L, so it works only if the
            // legacy row is found through the public id. The last two arguments are the new flag
            // and the expected version.
            return SweepStatus(
                ConnectorSetEnabled(On(s), RequestOf(owner_), "P", owner_.ID, "legacy", false, 1));
          }),
      row(
          {.operation = "ConnectorDeleteReturningProvider"},
          [&](const Context&) { return Put(Shared("c1")); },
          [&](const Context&, const orm::Session& s) {
            return SweepStatus(
                ConnectorDeleteReturningProvider(On(s), RequestOf(owner_), "P", owner_.ID, "c1"));
          }),
      row(
          {.operation = "ConnectorDelete"},
          [&](const Context&) -> Status {
            ZELNOR_RETURN_IF_ERROR(Legacy());
            ZELNOR_RETURN_IF_ERROR(Put(Shared("c1")));
            TobConnectorConnectionPO stale = Shared("c2", "L");
            // Gives c2 the provider key of c1, so the deletion of c1 also meets a legacy row of
            // the same slot and has to deal with both in one transaction.
            stale.ProviderKey = "provider-c1";
            return Put(stale);
          },
          [&](const Context&, const orm::Session& s) {
            return ConnectorDelete(On(s), RequestOf(owner_), "P", owner_.ID, "c1");
          }),
      row(
          {.operation = "ConnectorMarkReauthorizationRequired"},
          [&](const Context&) { return Put(Shared("c1")); },
          [&](const Context&, const orm::Session& s) {
            return ConnectorMarkReauthorizationRequired(On(s), RequestOf(owner_), "P", owner_.ID,
                                                        "c1", 1);
          }),
      row(
          {.operation = "AdsBeginAttempt"}, none,
          [&](const Context&, const orm::Session& s) {
            return SweepStatus(AdsBeginAttempt(On(s), RequestOf(owner_), AdsProposal("k")));
          },
          fresh),
      row(
          {.operation = "AdsSaveAttemptState"}, [&](const Context&) { return AdsBegun("k"); },
          [&](const Context&, const orm::Session& s) {
            return SweepStatus(AdsSaveAttemptState(On(s), RequestOf(owner_), &adsBegun_, "pending",
                                                   "", "setup-secret", "https://p/r"));
          },
          fresh),
      row(
          {.operation = "AdsClaimAttach"}, [&](const Context&) { return AdsActive("k"); },
          [&](const Context&, const orm::Session& s) {
            // An empty member list goes with "whole_workspace"; a list of users is passed only
            // with "specific_members".
            return SweepStatus(
                AdsClaimAttach(On(s), RequestOf(owner_), &adsBegun_, "fp", "whole_workspace", {}));
          },
          fresh),
      row(
          {.operation = "AdsUpdateConnection"}, [&](const Context&) { return AdsConnected("k"); },
          [&](const Context&, const orm::Session& s) {
            // The connection was shared with member_ alone, so naming both members here makes the
            // update a real change of the list. The version comes from the connection that the
            // set-up returned.
            return SweepStatus(AdsUpdateConnection(On(s), RequestOf(owner_), "P", owner_.ID,
                                                   adsConnection_.ID, adsConnection_.Version,
                                                   "specific_members", {member_.ID, other_.ID}));
          },
          fresh),
      row(
          {.operation = "AdsDeleteConnection"}, [&](const Context&) { return AdsConnected("k"); },
          [&](const Context&, const orm::Session& s) {
            return AdsDeleteConnection(On(s), RequestOf(owner_), "P", owner_.ID, adsConnection_.ID);
          },
          fresh),
      row(
          {.operation = "AdsApplyMemberCleanup"}, [&](const Context&) { return Leaving(); },
          [&](const Context&, const orm::Session& s) {
            // Runs under ctx_ and not under a user's request, since the clean-up is not an action
            // of owner_ or of the member who leaves.
            return AdsApplyMemberCleanup(On(s), ctx_, &cleanup_);
          }),
      row({.operation = "MirrorRolloutDefaultWorkspace"}, none,
          [&](const Context& ctx, const orm::Session& s) {
            // Starts from empty tables, so the mirror is not stopped by an existing row and writes
            // both the workspace and the membership. A fault between the two must leave neither.
            return MirrorRolloutDefaultWorkspace(On(s), ctx, "pub-1", owner_.ID, "Mine");
          }),
      row(
          {.operation = "DropRolloutWorkspaceMembers"},
          [&](const Context& ctx) -> Status {
            // The run lists w1 and w3 only. The membership of w2 has to stay, which tells a
            // removal by list from a removal of everything the user has.
            for (const char* ws : {"w1", "w2", "w3"}) {
              WorkspaceMemberPO m;
              m.WorkspaceID = ws;
              m.UserID = owner_.ID;
              m.Role = "member";
              ZELNOR_RETURN_IF_ERROR(db_.Create(ctx, &m));
            }
            return Ok();
          },
          [&](const Context& ctx, const orm::Session& s) {
            return DropRolloutWorkspaceMembers(On(s), ctx, owner_.ID, {"w1", "w3"});
          }),
  };
  // The advertising attach claims and then attaches in two transactions: a fault in the second
  // leaves the attempt claimed with the call's fingerprint, which the retry takes up.
  testsupport::SweepRow attach = row(
      {.operation = "AdsAttach"}, [&](const Context&) { return AdsActive("k"); },
      [&](const Context&, const orm::Session& s) {
        return SweepStatus(AdsAttach(On(s), RequestOf(owner_), &adsBegun_, "fp", "specific_members",
                                     {member_.ID}, "acct"));
      },
      fresh);
  // The state allowed between the two transactions is described by making it: the claim is
  // repeated with the same fingerprint, mode and member list as the run above. If one of them
  // differed, the claimed attempt left by a fault would not match.
  attach.intermediates = {[&](const Context&) {
    return SweepStatus(AdsClaimAttach(store_, RequestOf(owner_), &adsBegun_, "fp",
                                      "specific_members", {member_.ID}));
  }};
  rows.push_back(std::move(attach));
  // Until this call the rows are only data. Their closures refer to the fixture and to locals of
  // this test, so they must be used before it ends.
  testsupport::AtomicitySweep(db_, database_->dsn(), clock_.AsClock())
      .Expect("workspace/connectors", rows);
}

// Connection changes, a renewing attach of one slot and the member clean-up, from sixteen
// connections over two shared workspace connections and their members' users rows.
TEST_F(ConnectorSweepTest, LockOrderSweep) {
  // Both connections list both members, so a change of the list, a renewal and the clean-up of
  // other_ all have the same rows to work on from the start.
  for (const char* id : {"c1", "c2"}) {
    TobConnectorConnectionPO c = Shared(id);
    c.GrantMode = "specific_members";
    c.MemberUserIDs = "[" + std::to_string(member_.ID) + "," + std::to_string(other_.ID) + "]";
    ZELNOR_ASSERT_OK(Put(c));
  }
  testsupport::LockOrderGroup group{.name = "workspace/connectors"};
  // One store for each worker, on a session of its own; an operation uses only stores[w], so
  // workers meet in the database and not in a shared session.
  std::vector<Database> stores;
  for (int i = 0; i < group.options.workers; ++i) {
    Result<orm::Session> s = OpenSession();
    ZELNOR_ASSERT_OK(s);
    Database db(*s, false);
    // These stores are built from a bare session and not copied from store_, so the guards have to
    // be switched on for each of them. Without this the sweep would run without the locks that the
    // guards take.
    ZELNOR_ASSERT_OK(db.EnableAccountDeletionGuards(ctx_));
    stores.push_back(std::move(db));
  }
  // Shared by all workers so that no two renewals use the same request key: they become "renew-0",
  // "renew-1" and so on.
  std::atomic<int64_t> serial{0};
  auto pick = [](std::mt19937_64& rng) { return std::string(rng() % 2 == 0 ? "c1" : "c2"); };
  // A plain read without a lock, so another worker may change the row before the caller's write.
  // The write then fails with a conflict, which this sweep accepts.
  auto version = [&](const Database& db, const std::string& id) -> Result<int64_t> {
    TobConnectorConnectionPO row;
    ZELNOR_RETURN_IF_ERROR(
        db.DB.Model<TobConnectorConnectionPO>().Where("id = ?", id).Take(ctx_, &row));
    return row.Version;
  };
  group.ops = {
      {.name = "ConnectorUpdateMetadata",
       .weight = 3,
       .run = [&](int w, std::mt19937_64& rng) -> Status {
         const std::string id = pick(rng);
         ZELNOR_ASSIGN_OR_RETURN(int64_t v, version(stores[w], id));
         std::vector<int64_t> members = {member_.ID, other_.ID};
         // The list is swapped half of the time and then cut to one or two entries, which gives
         // either member alone or both in either order. If users rows were locked in the order
         // given, two workers with opposite lists could wait for each other.
         if (rng() % 2 == 0) std::swap(members[0], members[1]);
         members.resize(1 + rng() % 2);
         return SweepStatus(ConnectorUpdateMetadata(stores[w], RequestOf(owner_), "P", owner_.ID,
                                                    id, v, "", "specific_members", members));
       }},
      {.name = "ConnectorSetEnabled",
       .weight = 2,
       .run = [&](int w, std::mt19937_64& rng) -> Status {
         const std::string id = pick(rng);
         ZELNOR_ASSIGN_OR_RETURN(int64_t v, version(stores[w], id));
         // The flag is drawn at random, so a call may also ask for the value the row already has.
         return SweepStatus(ConnectorSetEnabled(stores[w], RequestOf(owner_), "P", owner_.ID, id,
                                                rng() % 2 == 0, v));
       }},
      {.name = "ConnectorAttach",
       .run = [&](int w, std::mt19937_64&) -> Status {
         // A renewal of c1's slot: begin, the provider flow, the claim and the attach.
         const Context c = RequestOf(owner_);
         TobConnectorAttemptPO proposal =
             Proposal(owner_, "renew-" + std::to_string(serial.fetch_add(1)), "workspace");
         // Points the attempt at the slot of c1, so that every completed renewal ends on that row
         // and all workers compete for it.
         proposal.ProviderKey = "provider-c1";
         // Each step passes on the attempt returned by the one before. A conflict at any step
         // leaves the function with that error, so a lost race ends this renewal and leaves its
         // attempt unfinished.
         ZELNOR_ASSIGN_OR_RETURN(TobConnectorAttemptPO a,
                                 ConnectorBeginAttempt(stores[w], c, proposal));
         ZELNOR_ASSIGN_OR_RETURN(a, ConnectorSaveAttemptState(stores[w], c, &a, "active",
                                                              "authz-" + a.RequestID, "", ""));
         ZELNOR_ASSIGN_OR_RETURN(
             a, ConnectorClaimAttach(stores[w], c, &a, "fp", "whole_workspace", {}));
         return SweepStatus(ConnectorAttach(stores[w], c, &a, "label"));
       }},
      {.name = "AdsApplyMemberCleanup",
       .run = [&](int w, std::mt19937_64&) -> Status {
         // The snapshot is taken anew for each clean-up, because other workers keep putting other_
         // back into the member lists. No legacy ids are passed, as this test has no rows under L.
         ZELNOR_ASSIGN_OR_RETURN(
             AdsMemberCleanup snap,
             AdsCaptureMemberCleanup(stores[w], ctx_, "P", other_.GlobalUID, {}));
         return AdsApplyMemberCleanup(stores[w], ctx_, &snap);
       }},
  };
  // Lost races: a version or an attempt's slot moved on since it was read.
  group.tolerated = [](const Error& err) { return err.Is(ErrConnectorConflict); };
  // Returns the broken rules as text; an empty list means that all of them hold. A failed query is
  // reported in the same way and not passed over.
  group.invariants = [&](const Context& ctx) -> std::vector<std::string> {
    Result<orm::ResultSet> rs =
        db_.Query(ctx, "SELECT count(*) FROM tob_connector_connections WHERE removed_at IS NULL");
    if (!rs) return {rs.error().Text()};
    // No operation above removes a connection, and a renewal has to reuse the row of its slot. A
    // count of 3 would mean that an attach added a row, and a count of 1 that one was lost.
    if (rs->At(0, 0).int_value() != 2) return {"not two live connections"};
    // Some renewal went through: its attempt completed on c1.
    rs = db_.Query(ctx, "SELECT count(*) FROM tob_connector_attempts WHERE result_id = 'c1'");
    if (!rs) return {rs.error().Text()};
    // Conflicts are accepted, so a sweep in which each renewal lost its race would otherwise pass
    // without having tested the attach at all.
    if (rs->At(0, 0).int_value() == 0) return {"no renewal of c1 completed"};
    return {};
  };
  testsupport::LockOrderSweep(db_, database_->dsn(), clock_.AsClock()).Expect(group);
}

// A change of a connection that retires the live rows of its legacy slot, against the member
// clean-up of a member both rows involve: the clean-up locks the two in ascending id (the legacy
// row first), the change its own row and then the legacy one.
class ConnectorLegacySlotSweepTest : public ConnectorSweepTest {};

TEST_F(ConnectorLegacySlotSweepTest, LockOrderSweep) {
  AdsMemberCleanup snapshot;
  // Rebuilds the whole scenario for a forced pair: both connections at their first version, a new
  // snapshot and a newly claimed attempt. The pairs change or use up all three, so none can be
  // carried over to the next run.
  auto reset = [&](const Context& ctx) -> Status {
    ZELNOR_RETURN_IF_ERROR(
        db_.ExecScript(ctx, "DELETE FROM tob_connector_connections; DELETE FROM workspaces"));
    ZELNOR_RETURN_IF_ERROR(Legacy());
    const std::string members =
        "[" + std::to_string(member_.ID) + "," + std::to_string(other_.ID) + "]";
    // The ids carry the order that the test needs: "a-stale" sorts before "b-current", so the
    // clean-up reaches the legacy row first, while the change starts at the other one.
    TobConnectorConnectionPO stale = Shared("a-stale", "L");
    stale.ProviderKey = "provider-shared";
    stale.GrantMode = "specific_members";
    stale.MemberUserIDs = members;
    ZELNOR_RETURN_IF_ERROR(Put(stale));
    TobConnectorConnectionPO current = Shared("b-current");
    current.ProviderKey = "provider-shared";
    current.GrantMode = "specific_members";
    current.MemberUserIDs = members;
    ZELNOR_RETURN_IF_ERROR(Put(current));
    // Taken after both rows are in place, so that it covers the two connections the clean-up will
    // lock.
    ZELNOR_ASSIGN_OR_RETURN(snapshot, AdsCaptureMemberCleanup(store_, ctx, "P", other_.GlobalUID,
                                                              std::vector<std::string>{"L"}));
    // owner_'s re-authorisation of the slot, claimed and ready to attach.
    ZELNOR_RETURN_IF_ERROR(db_.ExecScript(ctx, "DELETE FROM tob_connector_attempts"));
    const Context c = RequestOf(owner_);
    TobConnectorAttemptPO proposal = Proposal(owner_, "renew", "workspace");
    // The key of both rows above, so the attach meets the current connection and the legacy one in
    // the same slot.
    proposal.ProviderKey = "provider-shared";
    ZELNOR_ASSIGN_OR_RETURN(begun_, ConnectorBeginAttempt(store_, c, proposal));
    ZELNOR_ASSIGN_OR_RETURN(
        begun_, ConnectorSaveAttemptState(store_, c, &begun_, "active", "authz-renew", "", ""));
    ZELNOR_ASSIGN_OR_RETURN(begun_,
                            ConnectorClaimAttach(store_, c, &begun_, "fp", "whole_workspace", {}));
    return Ok();
  };
  // Matches the statements that lock connection rows and passes over plain reads of that table and
  // locks on other tables. The overlap therefore starts at the lock whose order is being tested.
  auto connectionLock = [](std::string_view sql) {
    return sql.find("tob_connector_connections") != std::string_view::npos &&
           sql.find("FOR UPDATE") != std::string_view::npos;
  };
  auto guarded = [&](const orm::Session& s) {
    Database db = store_;
    db.DB = s;
    return db;
  };
  testsupport::LockOrderGroup group{.name = "workspace/connectors (legacy slots)"};
  // This group has no random operations, so they get no running time; only the forced pairs below
  // are of interest.
  group.options.duration = std::chrono::milliseconds(0);
  // Whichever side comes second may find that the row has moved on from the version it expects.
  // That is an ordinary outcome here, while any other error is not accepted.
  group.tolerated = [](const Error& err) { return err.Is(ErrConnectorConflict); };
  // Both sides name the same kind of statement as their first lock, so each can be stopped while
  // it holds one connection row and still needs the other.
  group.forced = {{
      .a = {.name = "AdsApplyMemberCleanup",
            .first_lock = connectionLock,
            .run =
                [&](const Context& ctx, const orm::Session& s) {
                  return AdsApplyMemberCleanup(guarded(s), ctx, &snapshot);
                }},
      .b = {.name = "ConnectorUpdateMetadata",
            .first_lock = connectionLock,
            .run =
                [&](const Context& ctx, const orm::Session& s) {
                  // Version 1 holds on each run because the reset creates the row anew. The
                  // request is built on the sweep's ctx, so it ends when the sweep ends it. The
                  // new list leaves out other_, the member whom the clean-up is removing.
                  return SweepStatus(ConnectorUpdateMetadata(
                      guarded(s), RequestOf(owner_, ctx), "P", owner_.ID, "b-current", 1, "Renamed",
                      "specific_members", {member_.ID}));
                }},
      .reset = reset,
  }};
  // The second pair reuses the clean-up side. The new element is built in full, with its copy of
  // front(), before push_back can move the vector's storage.
  group.forced.push_back({
      .a = group.forced.front().a,
      .b = {.name = "ConnectorAttach",
            .first_lock = connectionLock,
            .run =
                [&](const Context& ctx, const orm::Session& s) {
                  // Uses the attempt that the reset left claimed, so that the attach starts
                  // directly at its own work and its first connection lock is the one to be held.
                  return SweepStatus(
                      ConnectorAttach(guarded(s), RequestOf(owner_, ctx), &begun_, "label"));
                }},
      .reset = reset,
  });
  testsupport::LockOrderSweep(db_, database_->dsn(), clock_.AsClock()).Expect(group);
}

// The rollout drops user 7's memberships of 70,000 listed workspaces: five of its six go, the
// sixth (not listed) and another user's membership of a listed one stay.
TEST_F(ConnectorSweepTest, IdListSweep) {
  const std::vector<testsupport::IdListRow> rows = {{
      .operation = "DropRolloutWorkspaceMembers",
      .tables = {"workspace_members"},
      .seed = [&](const Context& ctx) -> Result<std::vector<std::string>> {
        // The series gives user 7 the workspaces ws-1 to ws-6, and the second part gives user 8 a
        // membership of ws-1. The ids returned are the five that the call is expected to hit, so
        // ws-6 is left out.
        ZELNOR_RETURN_IF_ERROR(db_.Exec(
            ctx,
            "INSERT INTO workspace_members (workspace_id, user_id, role, created_at, updated_at) "
            "SELECT 'ws-' || g, 7, 'member', now(), now() FROM generate_series(1, 6) g "
            "UNION ALL SELECT 'ws-1', 8, 'member', now(), now()"));
        return std::vector<std::string>{"ws-1", "ws-2", "ws-3", "ws-4", "ws-5"};
      },
      .call = [&](const Context& ctx,
                  std::span<const std::string> ids) -> Result<std::vector<std::string>> {
        ZELNOR_RETURN_IF_ERROR(
            DropRolloutWorkspaceMembers(store_, ctx, 7, {ids.begin(), ids.end()}));
        // The removal returns only a status, so what it did is read from what remains, as text of
        // the form workspace:user.
        std::vector<std::string> kept;
        ZELNOR_RETURN_IF_ERROR(db_.Scan(
            ctx, &kept, "SELECT workspace_id || ':' || user_id FROM workspace_members ORDER BY 1"));
        // Checks both limits of the removal at once: ws-1:8 shows that it keeps to the user,
        // ws-6:7 that it keeps to the list.
        if (kept != std::vector<std::string>{"ws-1:8", "ws-6:7"}) {
          return Fail(Errorf("kept %d memberships", kept.size()));
        }
        // Reported only once the remaining rows are right. Together with the check above, the five
        // ids follow from the seven rows seeded less the two kept.
        std::vector<std::string> dropped;
        for (int i = 1; i <= 5; ++i) dropped.push_back("ws-" + std::to_string(i));
        return dropped;
      },
  }};
  testsupport::IdListSweep(db_).Expect("workspace/connectors", rows);
}

// Caller text: the display name, the account label, the flow's saved values and the request key
// hold NUL bytes or invalid UTF-8 only to be refused before any statement, and a padded id names
// no connection or attempt.
TEST_F(ConnectorSweepTest, TextSweep) {
  const std::vector<std::string> tables = {"tob_connector_connections", "tob_connector_attempts"};
  auto invalid = [](const Error& err) { return err.Is(ErrConnectorInvalid); };
  // Reads through db_ and not through the store's own functions, so the text compared is what the
  // table holds.
  auto stored = [&](const std::string& id) -> Result<TobConnectorConnectionPO> {
    TobConnectorConnectionPO c;
    ZELNOR_RETURN_IF_ERROR(
        db_.Model<TobConnectorConnectionPO>().Where("id = ?", id).Take(ctx_, &c));
    return c;
  };
  const std::vector<testsupport::TextRow> texts = {
      {.operation = "ConnectorUpdateMetadata",
       .tables = tables,
       .setup = [&](const Context&) { return Put(Shared("c1")); },
       .call = [&](const Context& ctx,
                   const std::string& text) -> Result<std::optional<std::string>> {
         ZELNOR_RETURN_IF_ERROR(
             SweepStatus(ConnectorUpdateMetadata(store_, RequestOf(owner_, ctx), "P", owner_.ID,
                                                 "c1", 1, text, "whole_workspace", {})));
         // The name is returned as it was stored, so that a text which was accepted but changed on
         // its way can be told from one that was kept.
         ZELNOR_ASSIGN_OR_RETURN(TobConnectorConnectionPO c, stored("c1"));
         return std::optional<std::string>(c.DisplayName);
       },
       .invalid = invalid},
      {.operation = "ConnectorAttachWithSharing",
       .tables = tables,
       .setup = [&](const Context&) { return Claimed("k"); },
       .call = [&](const Context& ctx,
                   const std::string& text) -> Result<std::optional<std::string>> {
         ZELNOR_ASSIGN_OR_RETURN(
             TobConnectorConnectionPO c,
             ConnectorAttachWithSharing(store_, RequestOf(owner_, ctx), &begun_, text, "", "", {}));
         // The row is read again by its id, because the object returned by the attach could hold
         // the caller's text even if the table did not.
         ZELNOR_ASSIGN_OR_RETURN(c, stored(c.ID));
         return std::optional<std::string>(c.AccountLabel);
       },
       .invalid = invalid},
      {.operation = "ConnectorSaveAttemptState",
       .tables = tables,
       .setup = [&](const Context&) { return Begin("k"); },
       .call = [&](const Context& ctx,
                   const std::string& text) -> Result<std::optional<std::string>> {
         ZELNOR_ASSIGN_OR_RETURN(TobConnectorAttemptPO a,
                                 ConnectorSaveAttemptState(store_, RequestOf(owner_, ctx), &begun_,
                                                           "setup", "", "", text));
         // The redirect is taken from the stored attempt and not from the returned one; a null
         // there counts as empty text.
         return std::optional<std::string>(StoredAttempt("k").RedirectURL.value_or(""));
       },
       .invalid = invalid},
      {.operation = "ConnectorBeginAttempt",
       .tables = tables,
       .call = [&](const Context& ctx,
                   const std::string& text) -> Result<std::optional<std::string>> {
         ZELNOR_RETURN_IF_ERROR(SweepStatus(
             ConnectorBeginAttempt(store_, RequestOf(owner_, ctx), Proposal(owner_, text))));
         // The key is not read back, so this row shows only whether a text is accepted or refused.
         return std::optional<std::string>();
       },
       .invalid = invalid},
  };
  // Each seed returns the id that does exist, and the call is then tried with ids given by the
  // sweep. True means that the row was found; an error is passed on as it is.
  const std::vector<testsupport::BlankIdRow> blanks = {
      {.operation = "ConnectorGet",
       .tables = tables,
       .seed = [&](const Context&) -> Result<std::string> {
         ZELNOR_RETURN_IF_ERROR(Put(Shared("c1")));
         return std::string("c1");
       },
       .call = [&](const Context& ctx, const std::string& id) -> Result<bool> {
         ZELNOR_RETURN_IF_ERROR(
             SweepStatus(ConnectorGet(store_, RequestOf(owner_, ctx), "P", owner_.ID, id)));
         return true;
       }},
      {.operation = "ConnectorSetEnabled",
       .tables = tables,
       .seed = [&](const Context&) -> Result<std::string> {
         ZELNOR_RETURN_IF_ERROR(Put(Shared("c1")));
         return std::string("c1");
       },
       .call = [&](const Context& ctx, const std::string& id) -> Result<bool> {
         // The flag and the version are read from c1 whatever id is being tried. A refusal is then
         // due to the id and not to an outdated version, and a call that goes through changes the
         // flag for certain.
         ZELNOR_ASSIGN_OR_RETURN(TobConnectorConnectionPO c, stored("c1"));
         ZELNOR_RETURN_IF_ERROR(SweepStatus(ConnectorSetEnabled(
             store_, RequestOf(owner_, ctx), "P", owner_.ID, id, !c.Enabled, c.Version)));
         return true;
       }},
      {.operation = "ConnectorGetAttempt",
       .tables = tables,
       .seed = [&](const Context&) -> Result<std::string> {
         ZELNOR_RETURN_IF_ERROR(Begin("k"));
         // An attempt is looked up by the request key it was begun under, not by its row id, which
         // is new each time.
         return std::string("k");
       },
       .call = [&](const Context& ctx, const std::string& id) -> Result<bool> {
         ZELNOR_RETURN_IF_ERROR(
             SweepStatus(ConnectorGetAttempt(store_, RequestOf(owner_, ctx), "P", owner_.ID, id)));
         return true;
       }},
  };
  // The statement count is handed over as well, since a refused text must not have sent anything.
  testsupport::TextSweep(db_, statements_).Expect("workspace/connectors", texts, blanks);
}

}  // namespace
}  // namespace zelnor::database
