// The connector store's writes, each faulted at every statement (tests/support's sweep): the
// attempts (begin, save, freeze, claim, attach in each of its shapes), the changes of a
// connection, the advertising facade's writes, the member clean-up and the rollout mirror. Each
// is one transaction, except the advertising attach, which claims and then attaches in two: a
// fault in the second may leave the attempt claimed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/atomicity_sweep.h"
#include "zelnor/database/workspace/connectors/ads_facade.h"
#include "zelnor/database/workspace/connectors/attach.h"
#include "zelnor/database/workspace/connectors/attempts.h"
#include "zelnor/database/workspace/connectors/changes.h"
#include "zelnor/database/workspace/connectors/connectors_attempts_testing.h"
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
  void SetUp() override {
    ConnectorAttemptTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(db_.AutoMigrate<WorkspaceMemberPO>(ctx_).ok());
    statements_.Clear();
  }
  // The guarded store on the sweep's session.
  Database On(const orm::Session& s) const {
    Database db = store_;
    db.DB = s;
    return db;
  }
  // A workspace connection of owner_ under workspace (public id P).
  TobConnectorConnectionPO Shared(const std::string& id, const std::string& workspace = "P") {
    TobConnectorConnectionPO c = Connection(id, workspace, "P", owner_);
    c.OwnerUserID = owner_.ID;
    return c;
  }
  Status Put(TobConnectorConnectionPO c) { return db_.Create(ctx_, &c); }
  Status Put(TobConnectorAttemptPO a) { return db_.Create(ctx_, &a); }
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
    Result<TobConnectorAttemptPO> a =
        sharing
            ? ConnectorBeginAttemptWithSharing(store_, RequestOf(owner_),
                                               Proposal(owner_, key, scope, ns), "Team",
                                               "specific_members", {member_.ID})
            : ConnectorBeginAttempt(store_, RequestOf(owner_), Proposal(owner_, key, scope, ns));
    if (!a) return Fail(a.error());
    begun_ = std::move(*a);
    return Ok();
  }
  // Begin and the provider flow up to the claim.
  Status Claimed(const std::string& key, const std::string& scope = "user",
                 const std::string& ns = "", bool sharing = false) {
    ZELNOR_RETURN_IF_ERROR(Begin(key, scope, ns, sharing));
    begun_ = Authorise(owner_, begun_, "authz-secret-" + key);
    return HasFailure() ? Errorf("the flow failed") : Ok();
  }
  // A whole flow: the slot's connection made by key.
  Status Attached(const std::string& key, const std::string& scope = "user",
                  const std::string& ns = "", bool sharing = false) {
    ZELNOR_RETURN_IF_ERROR(Claimed(key, scope, ns, sharing));
    return SweepStatus(ConnectorAttach(store_, RequestOf(owner_), &begun_, "label"));
  }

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
    Result<WorkspaceAdsAttemptPO> a = AdsSaveAttemptState(
        store_, c, &adsBegun_, "pending", "", "setup-secret-" + key, "https://p/redirect");
    if (!a) return Fail(a.error());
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
    adsConnection_ = std::move(*c);
    return Ok();
  }

  // The member clean-up's scenario: member_ leaves P (legacy id L) and the snapshot of it.
  Status Leaving() {
    ZELNOR_RETURN_IF_ERROR(Legacy());
    TobConnectorConnectionPO byLeaver = Shared("c1");
    byLeaver.AuthorizedByUserID = member_.ID;
    byLeaver.GlobalUID = member_.GlobalUID;
    ZELNOR_RETURN_IF_ERROR(Put(byLeaver));
    TobConnectorConnectionPO listing = Shared("c2");
    listing.GrantMode = "specific_members";
    listing.MemberUserIDs = "[3," + std::to_string(member_.ID) + ",9]";
    ZELNOR_RETURN_IF_ERROR(Put(listing));
    ZELNOR_RETURN_IF_ERROR(Put(Shared("c3")));
    TobConnectorConnectionPO legacy = Connection("c5", "L", "P", member_);
    ZELNOR_RETURN_IF_ERROR(Put(legacy));
    for (const char* id : {"a1", "a2"}) {
      TobConnectorAttemptPO a = Proposal(member_, std::string("req-") + id, "workspace", "ads");
      a.ID = id;
      a.ProviderKey = std::string("prov-") + id;
      a.State = "pending";
      a.RedirectURL = "https://p/redirect";
      ZELNOR_RETURN_IF_ERROR(Put(a));
    }
    Result<AdsMemberCleanup> snap = AdsCaptureMemberCleanup(store_, ctx_, "P", member_.GlobalUID,
                                                            std::vector<std::string>{"L"});
    if (!snap) return Fail(snap.error());
    cleanup_ = std::move(*snap);
    return Ok();
  }

  TobConnectorAttemptPO begun_;
  WorkspaceAdsAttemptPO adsBegun_;
  WorkspaceAdsConnectionPO adsConnection_;
  AdsMemberCleanup cleanup_;
};

TEST_F(ConnectorSweepTest, AtomicitySweep) {
  const std::vector<std::string> tables = {"tob_connector_connections", "tob_connector_attempts",
                                           "workspaces", "workspace_members"};
  // Attempt and connection ids are new in every set-up.
  const std::vector<std::string> fresh = {"id", "target_id", "result_id"};
  // A row over the store's tables: the operation's name, its scenario and its volatile columns.
  auto row = [&](testsupport::SweepRow named, std::function<Status(const Context&)> setup,
                 std::function<Status(const Context&, const orm::Session&)> run,
                 std::vector<std::string> volatiles = {}) {
    named.tables = tables;
    named.setup = std::move(setup);
    named.run = std::move(run);
    named.volatile_columns = std::move(volatiles);
    return named;
  };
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
            return SweepStatus(ConnectorBeginAttempt(On(s), RequestOf(owner_),
                                                     Proposal(owner_, "k", "workspace")));
          },
          fresh),
      row(
          {.operation = "ConnectorBeginAttemptWithSharing"}, none,
          [&](const Context&, const orm::Session& s) {
            return SweepStatus(ConnectorBeginAttemptWithSharing(
                On(s), RequestOf(owner_), Proposal(owner_, "k", "workspace"), "Team",
                "specific_members", {member_.ID, other_.ID}));
          },
          fresh),
      row(
          {.operation = "ConnectorSaveAttemptState"}, [&](const Context&) { return Begin("k"); },
          [&](const Context&, const orm::Session& s) {
            return SweepStatus(ConnectorSaveAttemptState(On(s), RequestOf(owner_), &begun_, "setup",
                                                         "", "setup-secret", ""));
          },
          fresh),
      row(
          {.operation = "ConnectorFreezeAttemptMetadata"},
          [&](const Context&) { return Begin("k", "workspace"); },
          [&](const Context&, const orm::Session& s) {
            return SweepStatus(ConnectorFreezeAttemptMetadata(
                On(s), RequestOf(owner_), &begun_, "Team", "specific_members", {member_.ID}));
          },
          fresh),
      row(
          {.operation = "ConnectorClaimAttach"},
          [&](const Context&) -> Status {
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
            legacy.ProviderKey = "prov";
            ZELNOR_RETURN_IF_ERROR(Put(legacy));
            return Claimed("leg", "workspace");
          },
          [&](const Context&, const orm::Session& s) {
            return SweepStatus(ConnectorAttach(On(s), RequestOf(owner_), &begun_, "label"));
          },
          {"id"}),
      row(
          {.operation = "ConnectorUpdateMetadata"},
          [&](const Context&) -> Status {
            ZELNOR_RETURN_IF_ERROR(Legacy());
            ZELNOR_RETURN_IF_ERROR(Put(Shared("current")));
            TobConnectorConnectionPO stale = Shared("stale", "L");
            stale.ProviderKey = "provider-current";
            ZELNOR_RETURN_IF_ERROR(Put(stale));
            TobConnectorConnectionPO other = Shared("other", "L");
            other.ProviderKey = "provider-other";
            return Put(other);
          },
          [&](const Context&, const orm::Session& s) {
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
            return SweepStatus(
                AdsClaimAttach(On(s), RequestOf(owner_), &adsBegun_, "fp", "whole_workspace", {}));
          },
          fresh),
      row(
          {.operation = "AdsUpdateConnection"}, [&](const Context&) { return AdsConnected("k"); },
          [&](const Context&, const orm::Session& s) {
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
            return AdsApplyMemberCleanup(On(s), ctx_, &cleanup_);
          }),
      row({.operation = "MirrorRolloutDefaultWorkspace"}, none,
          [&](const Context& ctx, const orm::Session& s) {
            return MirrorRolloutDefaultWorkspace(On(s), ctx, "pub-1", owner_.ID, "Mine");
          }),
      row(
          {.operation = "DropRolloutWorkspaceMembers"},
          [&](const Context& ctx) -> Status {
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
  attach.intermediates = {[&](const Context&) {
    return SweepStatus(AdsClaimAttach(store_, RequestOf(owner_), &adsBegun_, "fp",
                                      "specific_members", {member_.ID}));
  }};
  rows.push_back(std::move(attach));
  testsupport::AtomicitySweep(db_, database_->dsn(), clock_.AsClock())
      .Expect("workspace/connectors", rows);
}

}  // namespace
}  // namespace zelnor::database
