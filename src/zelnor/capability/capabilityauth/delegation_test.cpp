// Delegated and background authority: recorded authority checked again after the world changed.
#include <gtest/gtest.h>

#include "tests/support/status_matchers.h"
#include "zelnor/capability/capabilityauth/auth_testing.h"
#include "zelnor/obs/log.h"

namespace zelnor::capabilityauth {

using namespace testsupport;  // the helpers of auth_testing.h
namespace {

using testsupport::AuthWorld;
using testsupport::MarkerError;

// Copies the revision and expiry of the workspace grant as they stand at the moment of the call,
// so a later change to the stored grant leaves record and store apart. AuthOrigin is left unset,
// unlike in the two builders below.
TaskDelegation GrantDelegation(const AuthWorld& w) {
  TaskDelegation d;
  d.ApplicationID = w.application.ID;
  d.GrantID = w.workspace_grant.ID;
  d.GrantRevision = w.workspace_grant.Revision;
  d.GrantExpiresAt = w.workspace_grant.ExpiresAt;
  d.ProjectAccess = ProjectAccess{w.user_id, w.workspace, w.project};
  return d;
}

// Serves both kinds of personal key. The skelt flag picks key id, Ostrande workspace and
// application id together because they must agree: a Plom delegation that carries an Ostrande
// workspace is expected to be refused. No revision or expiry is recorded here, so the rows that
// only change the grant leave the key columns at ok.
TaskDelegation KeyDelegation(const AuthWorld& w, bool skelt) {
  TaskDelegation d;
  d.AuthOrigin = "personal_key";
  d.GlobalUID = w.global_uid;
  d.KeyID = skelt ? w.skelt_key_id : w.plom_key_id;
  d.OstrandeWorkspaceID = skelt ? w.skelt_ostrande_workspace : "";
  d.ApplicationID = skelt ? "zelnor-skelt" : "zelnor-plom";
  d.ProjectAccess = ProjectAccess{w.user_id, w.workspace, w.project};
  return d;
}

// Carries neither a key id nor a grant id. The rows that add one of them expect
// ErrPermissionDenied for this kind.
TaskDelegation FirstPartyDelegation(const AuthWorld& w) {
  TaskDelegation d;
  d.AuthOrigin = "first_party";
  d.ApplicationID = w.first_party_identity.ApplicationID;
  d.SourceID = w.first_party_identity.SourceID;
  d.ProjectAccess = ProjectAccess{w.user_id, w.workspace, w.project};
  return d;
}

// One row of the table: change alters the world after the authority was recorded, edit alters the
// recorded delegation itself, and the four errors are the answers expected for the four kinds of
// delegation. A default Error stands for success.
struct ChangeRow {
  std::string name;
  std::function<void(AuthWorld&)> change;
  std::function<void(TaskDelegation&)> edit;
  Error grant, plom, skelt, first_party;
};

// Runs each row against four kinds of delegation, so a row shows not only which kind a change hits
// but also which kinds it must leave alone. A new kind needs a builder, a column in ChangeRow and
// an entry in the inner list.
TEST(DelegationTest, TaskExecutionAfterChanges) {
  auto none = [](AuthWorld&) {};
  auto same = [](TaskDelegation&) {};
  // Taken from a separate AuthWorld, so it fits the worlds built in the loop only as long as each
  // AuthWorld starts its clock at the same time.
  const Time now = AuthWorld().clock.Now();
  const Error ok;
  const std::vector<ChangeRow> rows = {
      {"unchanged", none, same, ok, ok, ok, ok},
      {"grant revision raised",
       [](AuthWorld& x) {
         // Nothing but the number changes: the record says revision r and the store r + 1, and
         // that alone must refuse the task.
         x.repository->UpdateGrant(x.workspace_grant.ID, [](Grant& g) { g.Revision++; });
       },
       same, ErrPermissionDenied, ok, ok, ok},
      {"grant expiry moved earlier than recorded",
       [&](AuthWorld& x) {
         // One hour after now still lies in the future and the clock is not moved, so the grant
         // has not run out. The refusal comes from the stored expiry being earlier than the
         // recorded one.
         x.repository->UpdateGrant(x.workspace_grant.ID,
                                   [&](Grant& g) { g.ExpiresAt = now.Add(std::chrono::hours(1)); });
       },
       same, ErrPermissionDenied, ok, ok, ok},
      {"grant expiry extended",
       [](AuthWorld& x) {
         // The opposite direction of the row above: the stored expiry is now 48 hours later than
         // the recorded one, which is accepted. The revision stays as it was, since raising it
         // would refuse the task by itself.
         x.repository->UpdateGrant(x.workspace_grant.ID, [](Grant& g) {
           g.ExpiresAt = g.ExpiresAt.Add(std::chrono::hours(48));
         });
       },
       same, ok, ok, ok, ok},
      {"grant moved to another workspace",
       [](AuthWorld& x) {
         // The delegation still names the old workspace, so the grant no longer covers what was
         // recorded.
         x.repository->UpdateGrant(x.workspace_grant.ID, [](Grant& g) { g.WorkspaceID = "ws-2"; });
       },
       same, ErrPermissionDenied, ok, ok, ok},
      {"grant moved to another application",
       [](AuthWorld& x) {
         // A copy of the application is stored as "app-2" before the grant is pointed at it. The
         // refusal therefore comes from the difference to the recorded ApplicationID and not from
         // an application that does not exist.
         Application other = x.application;
         other.ID = "app-2";
         x.repository->PutApplication(other);
         x.repository->UpdateGrant(x.workspace_grant.ID,
                                   [](Grant& g) { g.ApplicationID = "app-2"; });
       },
       same, ErrPermissionDenied, ok, ok, ok},
      {"grant of a project",
       [](AuthWorld& x) {
         // Kind, scopes and target change together so that the stored record is a project grant
         // throughout. Its project is the very one the delegation names, and the task is refused
         // all the same.
         x.repository->UpdateGrant(x.workspace_grant.ID, [&](Grant& g) {
           g.ScopeKind = "project";
           g.Scopes = MustScopes({"project:read"});
           g.Target.ProjectID = x.project;
         });
       },
       same, ErrPermissionDenied, ok, ok, ok},
      {"grant deleted", [](AuthWorld& x) { x.repository->RemoveGrant(x.workspace_grant.ID); }, same,
       ErrPermissionDenied, ok, ok, ok},
      {"grant store fails",
       [](AuthWorld& x) { x.repository->FailWith("ReadGrant", MarkerError()); }, same,
       ErrUnavailable, ok, ok, ok},
      {"recorded expiry passed", [](AuthWorld& x) { x.clock.Advance(std::chrono::hours(24 * 31)); },
       same, ErrPermissionDenied, ok, ok, ok},
      {"new generations off",
       [](AuthWorld& x) {
         // The flag is cleared in three places because the grant's application lives in the
         // repository while the two key applications are objects of their own. The grant column
         // still expects ok: executing a recorded grant task does not depend on this flag,
         // executing a key task does.
         x.repository->UpdateApplication(x.application.ID,
                                         [](Application& a) { a.NewGenerationEnabled = false; });
         x.plom_app->Update([](Application& a) { a.NewGenerationEnabled = false; });
         x.skelt_app->Update([](Application& a) { a.NewGenerationEnabled = false; });
       },
       same, ok, ErrDisabled, ErrDisabled, ok},
      {"key applications disabled",
       [](AuthWorld& x) {
         // Only the two key applications are switched off. The grant's application in the
         // repository is untouched, which is why the grant column stays ok.
         x.plom_app->Update([](Application& a) { a.Enabled = false; });
         x.skelt_app->Update([](Application& a) { a.Enabled = false; });
       },
       same, ok, ErrDisabled, ErrDisabled, ok},
      {"actor refused", [](AuthWorld& x) { x.plom->FailWith("CheckPlomActor", ErrNotFound); }, same,
       ok, ErrPermissionDenied, ErrPermissionDenied, ok},
      {"Skelt answers another workspace", [](AuthWorld& x) { x.skelt->Move(x.global_uid, "ws-2"); },
       same, ok, ok, ErrPermissionDenied, ok},
      {"access withdrawn",
       [](AuthWorld& x) {
         // Each kind loses access through its own collaborator. First party has no revocation
         // here; it answers with workspace "ws-2" instead of the recorded one, which must count as
         // a refusal. Skelt is left alone, and its ok shows that revoking in projects and plom
         // does not reach Skelt keys.
         x.projects->Revoke(x.user_id, x.workspace);
         x.plom->Revoke(x.user_id, x.workspace);
         x.first_party->AnswerWith(ProjectAccess{x.user_id, "ws-2", x.project});
       },
       same, ErrPermissionDenied, ErrPermissionDenied, ok, ErrPermissionDenied},
      {"authorisers fail",
       [](AuthWorld& x) {
         // One failing call per column, in the order grant, Plom, Skelt, first party. MarkerError
         // is expected to come out as ErrUnavailable, so an outage is never reported as a denial.
         x.projects->FailWith("CheckWorkspaceAccess", MarkerError());
         x.plom->FailWith("CheckWorkspaceAccess", MarkerError());
         x.skelt->FailWith("ResolveSkeltAccess", MarkerError());
         x.first_party->FailWith("AuthorizeFirstParty", MarkerError());
       },
       same, ErrUnavailable, ErrUnavailable, ErrUnavailable, ErrUnavailable},
      {"projects without the workspace face",
       [](AuthWorld& x) { x.projects->OfferFace("WorkspaceAuthorizer", false); }, same,
       ErrUnavailable, ok, ok, ok},
      {"carries a key id", none,
       [](TaskDelegation& d) { d.KeyID = d.KeyID.empty() ? "k" : d.KeyID; }, ok, ok, ok,
       ErrPermissionDenied},
      {"carries a grant id", none,
       [](TaskDelegation& d) { d.GrantID = d.GrantID.empty() ? "g" : d.GrantID; }, ok,
       ErrPermissionDenied, ErrPermissionDenied, ErrPermissionDenied},
      {"no project", none, [](TaskDelegation& d) { d.ProjectAccess.ProjectID.clear(); },
       ErrPermissionDenied, ErrPermissionDenied, ErrPermissionDenied, ErrPermissionDenied},
      {"unknown origin", none, [](TaskDelegation& d) { d.AuthOrigin = "robot"; },
       ErrPermissionDenied, ErrPermissionDenied, ErrPermissionDenied, ErrPermissionDenied},
      {"Plom delegation with an Ostrande workspace", none,
       [](TaskDelegation& d) { d.OstrandeWorkspaceID = "ost"; }, ok, ErrPermissionDenied,
       ErrPermissionDenied, ErrPermissionDenied},
  };
  for (const ChangeRow& row : rows) {
    // Pairs a builder with the column that holds its expected answer. want is a pointer to a
    // member of ChangeRow: with &ChangeRow::plom, row.*(c.want) reads row.plom.
    struct Case {
      std::string name;
      std::function<TaskDelegation(const AuthWorld&)> make;
      Error ChangeRow::*want;
    };
    for (const Case& c : std::vector<Case>{
             {"grant", GrantDelegation, &ChangeRow::grant},
             {"plom", [](const AuthWorld& w) { return KeyDelegation(w, false); }, &ChangeRow::plom},
             {"skelt", [](const AuthWorld& w) { return KeyDelegation(w, true); },
              &ChangeRow::skelt},
             {"first party", FirstPartyDelegation, &ChangeRow::first_party}}) {
      SCOPED_TRACE(row.name + " / " + c.name);
      // A new world for each pair of row and kind, so that a change made for one case cannot reach
      // the next.
      AuthWorld x;
      // The delegation must be made before the world changes. Made afterwards, GrantDelegation
      // would copy the raised revision, record and store would agree, and the row would test
      // nothing.
      TaskDelegation d = c.make(x);
      row.change(x);
      row.edit(d);
      x.skelt->ResetCalls();
      EXPECT_SENTINEL(ErrOf(x.Build()->AuthorizeTaskExecution(Context(), d)), row.*(c.want));
    }
  }
}

// One world and one service are used from top to bottom, and later steps build on earlier changes:
// "canvas:write" and then "project:create" are taken from the stored grant and not given back.
// Checks that need either scope have to stay above its removal.
TEST(DelegationTest, ScopesOfTheEntryPoints) {
  AuthWorld w;
  auto s = w.Build();
  Context ctx;
  // A task result capture does not execute: no new-generation flag needed.
  w.plom_app->Update([](Application& a) { a.NewGenerationEnabled = false; });
  EXPECT_SENTINEL(ErrOf(s->AuthorizeTaskExecution(ctx, KeyDelegation(w, false))), ErrDisabled);
  ZELNOR_EXPECT_OK(s->AuthorizeTaskResultCapture(ctx, KeyDelegation(w, false)));
  // Switched on again so that the personal-key checks further down do not run with the flag off.
  w.plom_app->Update([](Application& a) { a.NewGenerationEnabled = true; });

  // Generation and canvas execution need a project before anything else.
  TaskDelegation no_project = GrantDelegation(w);
  no_project.ProjectAccess.ProjectID.clear();
  // Clears the count so that the zero expected below covers just the two refused calls. It proves
  // that the missing project is noticed before the grant is read.
  w.repository->ResetCalls();
  EXPECT_SENTINEL(ErrOf(s->AuthorizeGenerationExecution(ctx, no_project)), ErrPermissionDenied);
  EXPECT_SENTINEL(ErrOf(s->AuthorizeCanvasExecution(ctx, no_project)), ErrPermissionDenied);
  EXPECT_EQ(w.repository->Calls("ReadGrant"), 0);
  ZELNOR_EXPECT_OK(s->AuthorizeGenerationExecution(ctx, GrantDelegation(w)));
  ZELNOR_EXPECT_OK(s->AuthorizeCanvasExecution(ctx, GrantDelegation(w)));

  // Canvas delegations: canvas scopes only, "canvas:read" among them.
  ZELNOR_EXPECT_OK(s->AuthorizeCanvasDelegation(ctx, GrantDelegation(w),
                                                MustScopes({"canvas:read", "canvas:write"})));
  // The same grant was accepted a moment ago with both canvas scopes, so this refusal comes from
  // the requested set: it asks for write without read.
  EXPECT_SENTINEL(
      ErrOf(s->AuthorizeCanvasDelegation(ctx, GrantDelegation(w), MustScopes({"canvas:write"}))),
      ErrPermissionDenied);
  // Having "canvas:read" in the set is not enough; one scope of another family spoils the whole
  // request.
  EXPECT_SENTINEL(ErrOf(s->AuthorizeCanvasDelegation(ctx, GrantDelegation(w),
                                                     MustScopes({"canvas:read", "project:read"}))),
                  ErrPermissionDenied);
  // A scope the grant does not hold.
  w.repository->UpdateGrant(w.workspace_grant.ID,
                            [](Grant& g) { g.Scopes = g.Scopes.Without("canvas:write"); });
  // The request is the one accepted at first. Only the stored grant has changed, so the scopes are
  // checked against the store and not against the recorded delegation, which holds none.
  EXPECT_SENTINEL(ErrOf(s->AuthorizeCanvasDelegation(ctx, GrantDelegation(w),
                                                     MustScopes({"canvas:read", "canvas:write"}))),
                  ErrPermissionDenied);

  // Generation preparation without a project: project:create is needed, first party is refused.
  TaskDelegation prep = GrantDelegation(w);
  // AuthorizeTaskExecution refuses a delegation in this state, as the "no project" row shows;
  // preparation accepts it because the project may not exist yet.
  prep.ProjectAccess.ProjectID.clear();
  ZELNOR_EXPECT_OK(s->AuthorizeGenerationPreparation(ctx, prep));
  TaskDelegation key_prep = KeyDelegation(w, false);
  key_prep.ProjectAccess.ProjectID.clear();
  ZELNOR_EXPECT_OK(s->AuthorizeGenerationPreparation(ctx, key_prep));
  TaskDelegation fp_prep = FirstPartyDelegation(w);
  fp_prep.ProjectAccess.ProjectID.clear();
  EXPECT_SENTINEL(ErrOf(s->AuthorizeGenerationPreparation(ctx, fp_prep)), ErrPermissionDenied);
  w.repository->UpdateGrant(w.workspace_grant.ID,
                            [](Grant& g) { g.Scopes = g.Scopes.Without("project:create"); });
  // prep is unchanged since it passed above, so the refusal comes from the lost scope alone.
  EXPECT_SENTINEL(ErrOf(s->AuthorizeGenerationPreparation(ctx, prep)), ErrPermissionDenied);
  // A personal-key task without project passes only when project:create is required.
  EXPECT_SENTINEL(ErrOf(s->AuthorizeTaskExecution(ctx, key_prep)), ErrPermissionDenied);

  // Nothing configured for grants.
  auto off = w.Builder().Enabled(false).OAuthVerifier(nullptr).Build();
  // The grant is still in the world's repository. The answer is ErrDisabled and not
  // ErrPermissionDenied because this service does not handle grants at all.
  EXPECT_SENTINEL(ErrOf(off->AuthorizeTaskExecution(ctx, GrantDelegation(w))), ErrDisabled);
}

// For a canvas delegation the recorded key id is not enough: the key itself is read again. A key
// that is gone, revoked or moved gives ErrUnauthenticated, while a reader that fails or is not
// offered gives ErrUnavailable.
TEST(DelegationTest, CanvasDelegationOfKeysReadsTheKeyAgain) {
  const ScopeSet canvas = MustScopes({"canvas:read", "canvas:write"});
  struct KeyRow {
    std::string name;
    std::function<void(AuthWorld&)> change;
    bool skelt;
    Error want;
  };
  for (const KeyRow& row : std::vector<KeyRow>{
           {"Plom key", [](AuthWorld&) {}, false, Error()},
           {"Skelt key", [](AuthWorld&) {}, true, Error()},
           {"Skelt key now in another Ostrande workspace",
            [](AuthWorld& x) {
              // The delegation still records the world's own Skelt workspace, so the key and the
              // record now disagree.
              x.keys->UpdateKey(x.skelt_key_id, [](auto& k) { k.workspace_id = "ost-other"; });
            },
            true, ErrUnauthenticated},
           {"deleted key", [](AuthWorld& x) { x.keys->Delete(x.plom_key_id); }, false,
            ErrUnauthenticated},
           {"revoked key", [](AuthWorld& x) { x.keys->Revoke(x.plom_key_id); }, false,
            ErrUnauthenticated},
           {"key reader fails",
            [](AuthWorld& x) { x.keys->FailWith("GetInternal", MarkerError()); }, false,
            ErrUnavailable},
           {"no key reader", [](AuthWorld& x) { x.keys->OfferFace("PersonalKeyReader", false); },
            false, ErrUnavailable}}) {
    SCOPED_TRACE(row.name);
    AuthWorld x;
    // Here the change comes before the delegation is built. That is harmless because KeyDelegation
    // copies ids held by AuthWorld itself, while the rows change only the key store.
    row.change(x);
    EXPECT_SENTINEL(
        ErrOf(x.Build()->AuthorizeCanvasDelegation(Context(), KeyDelegation(x, row.skelt), canvas)),
        row.want);
  }
}

// A delegation may hold an older id of its workspace. The id has to be translated before it is
// compared, and grants and Plom keys use different resolvers for it.
TEST(DelegationTest, CanonicalWorkspace) {
  AuthWorld w;
  // The same old id is mapped twice, once for each resolver: projects serves the grant delegation
  // d, plom the key delegation k.
  w.projects->MapStoredWorkspace("legacy-7", w.workspace);
  w.plom->MapSelection("legacy-7", w.workspace);
  auto s = w.Build();
  Context ctx;
  TaskDelegation d = GrantDelegation(w);
  d.ProjectAccess.WorkspaceID = "legacy-7";
  ZELNOR_EXPECT_OK(s->AuthorizeTaskExecution(ctx, d));
  TaskDelegation k = KeyDelegation(w, false);
  k.ProjectAccess.WorkspaceID = "legacy-7";
  ZELNOR_EXPECT_OK(s->AuthorizeTaskExecution(ctx, k));

  // A resolver outage: DEPENDENCY_UNAVAILABLE and one warning.
  std::vector<std::string> lines;
  // The logger is global and its sink writes into the local vector by reference, so it must be
  // taken out again before the test ends.
  obs::SetGlobalLogger(obs::NewTextLogger([&](std::string_view line) {
    lines.emplace_back(line);
    return Ok();
  }));
  // The text "resolver down" may appear in the log line only; the caller gets plain
  // ErrUnavailable.
  w.projects->FailWith("CanonicalStoredWorkspace", Error::New("resolver down"));
  EXPECT_SENTINEL(ErrOf(s->AuthorizeTaskExecution(ctx, d)), ErrUnavailable);
  // The second way to fail: the resolver reports no error but yields no workspace either. The task
  // is still refused as unavailable, and the log line shows err=<nil>.
  w.plom->FailWith("ResolveSelectedWorkspace", Error());
  w.plom->MapSelection("legacy-7", "");
  EXPECT_SENTINEL(ErrOf(s->AuthorizeTaskExecution(ctx, k)), ErrUnavailable);
  // Must stay above the ASSERT, which leaves the test when it fails and would otherwise leave the
  // global logger pointing at a destroyed vector.
  obs::SetGlobalLogger(nullptr);
  // ASSERT rather than EXPECT, because the checks below index both lines.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("WARN [WorkspaceAdmission] cannot canonicalize delegation workspace "
                          "workspace_id=legacy-7 auth_origin=\"\" err=resolver down"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("workspace_id=legacy-7 auth_origin=\"personal_key\" err=<nil>"),
            std::string::npos)
      << lines[1];
  // Without the face the stored id is used as it is.
  w.projects->OfferFace("StoredWorkspaceResolver", false);
  // The resolver failure set above still stands, yet the answer is now ErrPermissionDenied: with
  // the face hidden the resolver is not asked, and "legacy-7" does not match the grant's
  // workspace.
  EXPECT_SENTINEL(ErrOf(s->AuthorizeTaskExecution(ctx, d)), ErrPermissionDenied);
}

// The list follows from what the service was built with. The vectors are compared element by
// element, so the order of the origins is fixed as well.
TEST(DelegationTest, TaskOrigins) {
  AuthWorld w;
  EXPECT_EQ(w.Build()->TaskOrigins(),
            (std::vector<std::string>{"", "personal_key", "first_party"}));
  // The Skelt application is not removed here, yet "personal_key" disappears: that origin depends
  // on the Plom application.
  EXPECT_EQ(w.Builder()
                .Enabled(false)
                .OAuthVerifier(nullptr)
                .PlomApplication(nullptr)
                .Build()
                ->TaskOrigins(),
            (std::vector<std::string>{"first_party"}));
  // The OAuth verifier stays in place, and that keeps the first entry listed although Enabled is
  // false. In the check above both are gone, and so is the entry.
  EXPECT_EQ(w.Builder().Enabled(false).FirstParty(nullptr).Build()->TaskOrigins(),
            (std::vector<std::string>{"", "personal_key"}));
}

// The caller hands over nothing but an id; the invocation and its grant are read from the stores.
// The 129-byte id is one byte over kMaxInvocationIDBytes, which is 128, and is answered like an
// unknown id.
TEST(BackgroundInvocationTest, Rules) {
  const Time now = AuthWorld().clock.Now();
  struct BgRow {
    std::string name;
    std::function<void(AuthWorld&)> change;
    std::string id;
    Error want;
  };
  for (const BgRow& row : std::vector<BgRow>{
           {"accepted", [](AuthWorld&) {}, "inv-1", Error()},
           {"129-byte id", [](AuthWorld&) {}, std::string(129, 'i'), ErrNotFound},
           {"unknown id", [](AuthWorld&) {}, "inv-2", ErrNotFound},
           {"policy revision differs",
            [](AuthWorld& x) {
              // Put stores the altered copy under the same id. The policy revision is the one part
              // of a target that may differ, as sameTarget is documented to ignore it.
              InvocationAccess i = x.invocation;
              i.Target.PolicyRevision = "policy-9";
              x.invocations->Put(i);
            },
            "inv-1", Error()},
           {"canvas differs",
            [](AuthWorld& x) {
              InvocationAccess i = x.invocation;
              // The canvas does count in the comparison. The answer is ErrPermissionDenied,
              // whereas AuthorizeInvocation reports a differing target as ErrNotFound.
              i.Target.CanvasID = "canvas-9";
              x.invocations->Put(i);
            },
            "inv-1", ErrPermissionDenied},
           {"no grant id",
            [](AuthWorld& x) {
              InvocationAccess i = x.invocation;
              // An invocation without a grant is treated as not found rather than denied.
              i.GrantID.clear();
              x.invocations->Put(i);
            },
            "inv-1", ErrNotFound},
           {"new generations off",
            [](AuthWorld& x) {
              x.repository->UpdateApplication(
                  x.application.ID, [](Application& a) { a.NewGenerationEnabled = false; });
            },
            "inv-1", ErrDisabled},
           {"new generations off, part of a workflow run",
            [](AuthWorld& x) {
              x.repository->UpdateApplication(
                  x.application.ID, [](Application& a) { a.NewGenerationEnabled = false; });
              // The workflow run id is the only difference from the row above and turns
              // ErrDisabled into success: switching off new generations does not stop steps of a
              // run.
              InvocationAccess i = x.invocation;
              i.WorkflowRunID = "run-1";
              x.invocations->Put(i);
            },
            "inv-1", Error()},
           {"grant revoked",
            [&](AuthWorld& x) {
              x.repository->UpdateGrant(x.image_grant.ID, [&](Grant& g) { g.RevokedAt = now; });
            },
            "inv-1", ErrPermissionDenied},
           {"grant missing", [](AuthWorld& x) { x.repository->RemoveGrant(x.image_grant.ID); },
            "inv-1", ErrPermissionDenied},
           {"reader fails",
            [](AuthWorld& x) { x.invocations->FailWith("ReadInvocationAccess", MarkerError()); },
            "inv-1", ErrUnavailable},
           {"grant store throws", [](AuthWorld& x) { x.repository->ThrowOn("ReadGrant"); }, "inv-1",
            ErrUnavailable},
           {"project denied",
            [](AuthWorld& x) { x.projects->FailWith("CheckProjectAccess", ErrNotFound); }, "inv-1",
            ErrPermissionDenied}}) {
    SCOPED_TRACE(row.name);
    AuthWorld x;
    row.change(x);
    Result<BackgroundAuthorization> got =
        x.Build()->AuthorizeBackgroundInvocation(Context(), row.id);
    EXPECT_SENTINEL(ErrOf(got), row.want);
    // Only accepted rows have a value to look at. The revision and expiry returned must be those
    // of the image grant, the same pair that a grant delegation records for its later check.
    if (got) {
      EXPECT_EQ(got->GrantRevision, x.image_grant.Revision);
      EXPECT_EQ(got->GrantExpiresAt, x.image_grant.ExpiresAt);
      EXPECT_EQ(got->Invocation.ID, "inv-1");
    }
  }
  AuthWorld w;
  // Two ways to lack a part: with grants not configured at all the answer is ErrDisabled, while a
  // configured service without an invocation reader gives ErrUnavailable.
  EXPECT_SENTINEL(
      ErrOf(
          w.Builder().Enabled(false).OAuthVerifier(nullptr).Build()->AuthorizeBackgroundInvocation(
              Context(), "inv-1")),
      ErrDisabled);
  EXPECT_SENTINEL(ErrOf(w.Builder().Invocations(nullptr).Build()->AuthorizeBackgroundInvocation(
                      Context(), "inv-1")),
                  ErrUnavailable);
}

}  // namespace
}  // namespace zelnor::capabilityauth

namespace zelnor::capabilityauth {
namespace {

// A service without any collaborator answers every question with its fallback.
TEST(EmptyServiceTest, EveryEntryPointFallsBack) {
  // The world only supplies tokens, identities and delegations. The service comes from a bare
  // Service::Builder and not from w.Builder(), so none of the world's collaborators is attached.
  AuthWorld w;
  auto s = Service::Builder().Build();
  Context ctx = WithWorkspaceSelection(Context(), w.workspace);
  EXPECT_SENTINEL(ErrOf(s->Authenticate(ctx, Bearer(w.credential_token))), ErrUnauthenticated);
  EXPECT_SENTINEL(ErrOf(s->Authenticate(ctx, Bearer(w.oauth_token))), ErrUnauthenticated);
  EXPECT_SENTINEL(ErrOf(s->Authenticate(ctx, Bearer(w.plom_key))), ErrDisabled);
  EXPECT_SENTINEL(ErrOf(s->AuthenticateFirstParty(ctx, w.first_party_identity)), ErrDisabled);
  // A principal that never went through authentication. The calls below must reject it before they
  // miss a collaborator, hence ErrUnauthenticated and not ErrUnavailable.
  const Principal zero;
  const ScopeSet read = MustScopes({"project:read"});
  EXPECT_SENTINEL(ErrOf(s->ValidatePrincipal(ctx, zero)), ErrUnauthenticated);
  EXPECT_SENTINEL(ErrOf(s->AuthorizeWorkspaceOperation(ctx, zero, read, "p")), ErrUnauthenticated);
  EXPECT_SENTINEL(ErrOf(s->AuthorizeAssets(ctx, zero, MustScopes({"asset:read"}))),
                  ErrUnauthenticated);
  EXPECT_SENTINEL(ErrOf(s->AuthorizeImageRequest(ctx, zero, true)), ErrUnauthenticated);
  EXPECT_SENTINEL(ErrOf(s->AuthorizeContext(ctx, zero)), ErrUnauthenticated);
  EXPECT_SENTINEL(ErrOf(s->AuthorizeGenerate(ctx, zero, "ref")), ErrUnauthenticated);
  EXPECT_SENTINEL(ErrOf(s->AuthorizeInvocation(ctx, zero, "inv")), ErrUnauthenticated);
  EXPECT_SENTINEL(ErrOf(s->AuthorizeProjectRead(ctx, zero, read)), ErrUnauthenticated);
  EXPECT_TRUE(s->TaskOrigins().empty());
  // Delegations are answered by kind, not by content: all are well formed, and each gets
  // ErrDisabled because its origin is not served.
  EXPECT_SENTINEL(ErrOf(s->AuthorizeTaskExecution(ctx, GrantDelegation(w))), ErrDisabled);
  EXPECT_SENTINEL(ErrOf(s->AuthorizeTaskExecution(ctx, KeyDelegation(w, false))), ErrDisabled);
  EXPECT_SENTINEL(ErrOf(s->AuthorizeTaskExecution(ctx, KeyDelegation(w, true))), ErrDisabled);
  EXPECT_SENTINEL(ErrOf(s->AuthorizeTaskExecution(ctx, FirstPartyDelegation(w))), ErrDisabled);
  EXPECT_SENTINEL(ErrOf(s->AuthorizeGenerationPreparation(ctx, GrantDelegation(w))), ErrDisabled);
  EXPECT_SENTINEL(ErrOf(s->AuthorizeBackgroundInvocation(ctx, "inv-1")), ErrDisabled);
  EXPECT_EQ(common::plombilling::PrincipalFrom(s->ContextWithPrincipal(ctx, zero)), nullptr);
  // Capability credentials enabled, nothing else: the missing store is a dependency failure.
  auto bare = Service::Builder().Enabled(true).Now(w.clock.AsClock()).Build();
  // The same header gave ErrUnauthenticated above. Once credentials are enabled it has to be
  // looked up, and the missing store becomes visible.
  EXPECT_SENTINEL(ErrOf(bare->Authenticate(ctx, Bearer(w.credential_token))), ErrUnavailable);
  EXPECT_SENTINEL(ErrOf(bare->AuthorizeBackgroundInvocation(ctx, "inv-1")), ErrUnavailable);
  EXPECT_SENTINEL(ErrOf(bare->AuthorizeTaskExecution(ctx, GrantDelegation(w))), ErrUnavailable);
}

}  // namespace
}  // namespace zelnor::capabilityauth
