// Operation authorisation per credential kind, with the collaborators' state changed between
// authentication and authorisation; first-party callers; image requests; grant-bound operations.
#include <gtest/gtest.h>

#include "zelnor/capability/capabilityauth/auth_testing.h"

namespace zelnor::capabilityauth {

using namespace testsupport;  // the helpers of auth_testing.h
namespace {

using testsupport::AuthWorld;
using testsupport::MarkerError;

// A new kind needs a case in KindName and Sign, a column in WorldChange, an entry in the loop's
// list and a branch in the choice of `want`; that choice ends in first_party, so a forgotten
// branch silently takes the first-party column.
enum class Kind { kCredential, kOAuth, kPlom, kSkelt, kFirstParty };

std::string KindName(Kind k) {
  switch (k) {
    case Kind::kCredential:
      return "credential";
    case Kind::kOAuth:
      return "oauth";
    case Kind::kPlom:
      return "plom key";
    case Kind::kSkelt:
      return "skelt key";
    case Kind::kFirstParty:
      return "first party";
  }
  return "";
}

// Authenticates with the world's workspace selected, whatever the kind. Four kinds differ merely
// in the token they present and go through Authenticate's prefix routing; first party presents an
// identity instead.
Result<Principal> Sign(const Service& s, const AuthWorld& w, Kind kind) {
  Context ctx = WithWorkspaceSelection(Context::Background(), w.workspace);
  switch (kind) {
    case Kind::kCredential:
      return s.Authenticate(ctx, Bearer(w.credential_token));
    case Kind::kOAuth:
      return s.Authenticate(ctx, Bearer(w.oauth_token));
    case Kind::kPlom:
      return s.Authenticate(ctx, Bearer(w.plom_key));
    case Kind::kSkelt:
      return s.Authenticate(ctx, Bearer(w.skelt_key));
    case Kind::kFirstParty:
      return s.AuthenticateFirstParty(ctx, w.first_party_identity);
  }
  return Fail(ErrUnauthenticated);
}

// One change to the world after authentication, and the sentinel each kind must then get from
// AuthorizeWorkspaceOperation(project:read, project).
struct WorldChange {
  std::string name;
  // Runs after Sign, so what it alters is seen by re-validation and not by the authentication
  // itself.
  std::function<void(AuthWorld&)> change;
  // Workspace selected for the authorising call; empty stands for the world's own workspace, not
  // for a request without a selection.
  std::string selection;
  // A default-constructed Error means success. Rows fill these by position, so their order must
  // stay in step with the table.
  Error credential, oauth, plom, skelt, first_party;
};

// Crosses each change with the five kinds. A row reads as a map of what each kind depends on: `ok`
// in a column means that this kind does not consult what was changed, or that the change does it
// no harm.
TEST(AuthorizeWorkspaceOperationTest, ChangesAfterAuthentication) {
  const ScopeSet required = MustScopes({"project:read"});
  auto none = [](AuthWorld&) {};
  // Taken from a throwaway world, because the rows are built before the worlds they apply to;
  // times derived from it fit if each new world starts its clock at the same moment.
  const Time now = AuthWorld().clock.Now();
  const Error ok;
  const std::vector<WorldChange> rows = {
      {"nothing changed", none, "", ok, ok, ok, ok, ok},
      {"selection of another workspace", none, "ws-other", ErrPermissionDenied, ErrPermissionDenied,
       ErrPermissionDenied, ErrPermissionDenied, ErrPermissionDenied},
      {"credential revoked",
       [&](AuthWorld& x) {
         x.repository->UpdateCredential(x.credential_id, [&](Credential& c) { c.RevokedAt = now; });
       },
       "", ErrUnauthenticated, ok, ok, ok, ok},
      {"grant revision raised",
       [](AuthWorld& x) {
         // The ids still match, so the revision alone decides: currentOAuth refuses it for OAuth,
         // AuthorizeWorkspaceOperation for the credential.
         x.repository->UpdateGrant(x.workspace_grant.ID, [](Grant& g) { g.Revision++; });
       },
       "", ErrPermissionDenied, ErrPermissionDenied, ok, ok, ok},
      {"grant expiry moved earlier, still after the credential's",
       [&](AuthWorld& x) {
         // The credential expires before 20 h, as the 13 h row below shows, so its effective
         // expiry is unchanged and the GrantExpiresAt comparison is what denies the request.
         x.repository->UpdateGrant(x.workspace_grant.ID, [&](Grant& g) {
           g.ExpiresAt = now.Add(std::chrono::hours(20));
         });
       },
       "", ErrPermissionDenied, ErrPermissionDenied, ok, ok, ok},
      {"grant expiry extended",
       [&](AuthWorld& x) {
         x.repository->UpdateGrant(x.workspace_grant.ID, [&](Grant& g) {
           g.ExpiresAt = g.ExpiresAt.Add(std::chrono::hours(100));
         });
       },
       "", ok, ok, ok, ok, ok},
      {"credential expiry moved earlier",
       [&](AuthWorld& x) {
         // The credential stays valid for two more hours, yet it is denied because the expiry
         // recorded at authentication was later.
         x.repository->UpdateCredential(
             x.credential_id, [&](Credential& c) { c.ExpiresAt = now.Add(std::chrono::hours(2)); });
       },
       "", ErrPermissionDenied, ok, ok, ok, ok},
      {"grant moved to another workspace",
       [](AuthWorld& x) {
         // For OAuth the grant's workspace no longer equals the selected one in oauthState; for
         // the credential, current() compares the rebuilt workspace with the recorded one.
         x.repository->UpdateGrant(x.workspace_grant.ID, [](Grant& g) { g.WorkspaceID = "ws-2"; });
       },
       "", ErrPermissionDenied, ErrPermissionDenied, ok, ok, ok},
      {"grant moved to another application",
       [](AuthWorld& x) {
         // The new application is a stored copy of the old one, enabled alike, so the denial comes
         // from the changed application id and not from a missing or disabled application.
         Application other = x.application;
         other.ID = "app-2";
         x.repository->PutApplication(other);
         x.repository->UpdateGrant(x.workspace_grant.ID,
                                   [](Grant& g) { g.ApplicationID = "app-2"; });
       },
       "", ErrPermissionDenied, ErrPermissionDenied, ok, ok, ok},
      {"application disabled",
       [](AuthWorld& x) {
         // Each family has its own source: the repository serves credential and OAuth, plom_app
         // and skelt_app the two keys. The first-party path reads none of them.
         x.repository->UpdateApplication(x.application.ID,
                                         [](Application& a) { a.Enabled = false; });
         x.plom_app->Update([](Application& a) { a.Enabled = false; });
         x.skelt_app->Update([](Application& a) { a.Enabled = false; });
       },
       "", ErrPermissionDenied, ErrPermissionDenied, ErrDisabled, ErrDisabled, ok},
      {"new generations off (not an executing scope)",
       [](AuthWorld& x) {
         // project:read does not execute anything, so the switch has no effect;
         // ScopesAndGrantKinds covers task:execute, where it does.
         x.repository->UpdateApplication(x.application.ID,
                                         [](Application& a) { a.NewGenerationEnabled = false; });
         x.plom_app->Update([](Application& a) { a.NewGenerationEnabled = false; });
       },
       "", ok, ok, ok, ok, ok},
      {"key revoked",
       [](AuthWorld& x) {
         x.keys->Revoke(x.plom_key_id);
         x.keys->Revoke(x.skelt_key_id);
       },
       "", ok, ok, ErrUnauthenticated, ErrUnauthenticated, ok},
      {"workspace access withdrawn",
       [](AuthWorld& x) {
         // Access is withdrawn at four separate authorisers. The first-party one still answers,
         // but with ws-2, which checkFirstParty refuses because it differs from the identity's
         // workspace.
         x.projects->Revoke(x.user_id, x.workspace);
         x.plom->Revoke(x.user_id, x.workspace);
         x.skelt->Move(x.global_uid, "ws-2");
         x.first_party->AnswerWith(ProjectAccess{x.user_id, "ws-2", x.project});
       },
       "", ErrPermissionDenied, ErrPermissionDenied, ErrPermissionDenied, ErrPermissionDenied,
       ErrPermissionDenied},
      {"authorisers answer NOT_FOUND",
       [](AuthWorld& x) {
         // NOT_FOUND must come out as PERMISSION_DENIED, so a caller cannot tell an absent project
         // from one it may not use.
         x.projects->FailWith("CheckProjectAccess", ErrNotFound);
         x.plom->FailWith("CheckProjectAccess", ErrNotFound);
         x.skelt->FailWith("ResolveSkeltAccess", ErrNotFound);
         x.first_party->FailWith("AuthorizeFirstParty", ErrNotFound);
       },
       "", ErrPermissionDenied, ErrPermissionDenied, ErrPermissionDenied, ErrPermissionDenied,
       ErrPermissionDenied},
      {"authorisers fail",
       [](AuthWorld& x) {
         // EXPECT_SENTINEL also searches the answer for the marker text, so this row checks that a
         // collaborator's message stays inside the service.
         x.projects->FailWith("CheckWorkspaceAccess", MarkerError());
         x.plom->FailWith("CheckWorkspaceAccess", MarkerError());
         x.skelt->FailWith("ResolveSkeltAccess", MarkerError());
         x.first_party->FailWith("AuthorizeFirstParty", MarkerError());
       },
       "", ErrUnavailable, ErrUnavailable, ErrUnavailable, ErrUnavailable, ErrUnavailable},
      {"authorisers throw",
       [](AuthWorld& x) {
         // The doubles throw instead of returning an error; guarded has to turn that into one, and
         // the answers match the row above.
         x.projects->ThrowOn("CheckWorkspaceAccess");
         x.plom->ThrowOn("CheckWorkspaceAccess");
         x.skelt->ThrowOn("ResolveSkeltAccess");
         x.first_party->ThrowOn("AuthorizeFirstParty");
       },
       "", ErrUnavailable, ErrUnavailable, ErrUnavailable, ErrUnavailable, ErrUnavailable},
      {"stores fail",
       [](AuthWorld& x) {
         // Fails the stores on the path of each kind; OAuth meets the binding read before
         // ReadGrant. First party reads none of these, hence its `ok`.
         x.repository->FailWith("ReadCredential", MarkerError());
         x.repository->FailWith("ReadGrant", MarkerError());
         x.bindings->FailWith("ReadGrantOAuthBinding", MarkerError());
         x.keys->FailWith("ValidatePrincipal", MarkerError());
       },
       "", ErrUnavailable, ErrUnavailable, ErrUnavailable, ErrUnavailable, ok},
      {"projects without the workspace face",
       [](AuthWorld& x) { x.projects->OfferFace("WorkspaceAuthorizer", false); }, "",
       ErrUnavailable, ErrUnavailable, ok, ok, ok},
      {"first-party authoriser answers another project",
       [](AuthWorld& x) {
         // p-9 is not the requested project, and checkFirstParty compares the answer with the
         // request. User and workspace are left right, so the project alone decides.
         x.first_party->AnswerWith(ProjectAccess{x.user_id, x.workspace, "p-9"});
       },
       "", ok, ok, ok, ok, ErrPermissionDenied},
      {"first-party authoriser says UNAUTHENTICATED",
       [](AuthWorld& x) {
         // %w keeps ErrUnauthenticated findable by Is while the marker sits in the text; the bare
         // sentinel must come back without it.
         x.first_party->FailWith("AuthorizeFirstParty",
                                 Errorf("%s: %w", MarkerError().Text(), ErrUnauthenticated));
       },
       "", ok, ok, ok, ok, ErrUnauthenticated},
      {"clock past the credentials' expiry",
       [](AuthWorld& x) { x.clock.Advance(std::chrono::hours(13)); }, "", ErrUnauthenticated,
       ErrUnauthenticated, ok, ok, ok},
  };
  for (const WorldChange& row : rows) {
    for (Kind kind :
         {Kind::kCredential, Kind::kOAuth, Kind::kPlom, Kind::kSkelt, Kind::kFirstParty}) {
      SCOPED_TRACE(row.name + " / " + KindName(kind));
      // A new world for each pair, because a change stays in the collaborators and would carry
      // over to the next kind.
      AuthWorld x;
      auto service = x.Build();
      Result<Principal> p = Sign(*service, x, kind);
      ASSERT_TRUE(p) << ErrText(ErrOf(p));
      // The service was built before this and holds the same collaborators, so the change reaches
      // it without a rebuild.
      row.change(x);
      Context ctx = WithWorkspaceSelection(Context::Background(),
                                           row.selection.empty() ? x.workspace : row.selection);
      Result<ProjectAccess> a = service->AuthorizeWorkspaceOperation(ctx, *p, required, x.project);
      const Error want = kind == Kind::kCredential ? row.credential
                         : kind == Kind::kOAuth    ? row.oauth
                         : kind == Kind::kPlom     ? row.plom
                         : kind == Kind::kSkelt    ? row.skelt
                                                   : row.first_party;
      EXPECT_SENTINEL(ErrOf(a), want);
      if (a) {
        EXPECT_EQ(*a, (ProjectAccess{x.user_id, x.workspace, x.project}));
      }
    }
  }
}

TEST(AuthorizeWorkspaceOperationTest, ScopesAndGrantKinds) {
  AuthWorld w;
  auto service = w.Build();
  Context ctx;
  // No workspace is selected in this test; a grant brings its own, and the personal key further
  // down has to find one.
  Result<Principal> cred = service->Authenticate(ctx, Bearer(w.credential_token));
  Result<Principal> image = service->Authenticate(ctx, Bearer(w.image_token));
  ASSERT_TRUE(cred && image);
  // Empty, non-workspace and ungranted scope sets.
  EXPECT_SENTINEL(ErrOf(service->AuthorizeWorkspaceOperation(ctx, *cred, ScopeSet(), "")),
                  ErrPermissionDenied);
  EXPECT_SENTINEL(
      ErrOf(service->AuthorizeWorkspaceOperation(ctx, *cred, MustScopes({"image:read"}), "")),
      ErrPermissionDenied);
  EXPECT_SENTINEL(
      ErrOf(service->AuthorizeWorkspaceOperation(ctx, *cred, MustScopes({"project:delete"}), "")),
      ErrPermissionDenied);
  // A project grant, even for its own project.
  EXPECT_SENTINEL(ErrOf(service->AuthorizeWorkspaceOperation(
                      ctx, *image, MustScopes({"project:read"}), w.project)),
                  ErrPermissionDenied);
  // Scopes added to the credential after authentication are not gained.
  Result<Principal> narrow;
  {
    AuthWorld x;
    // The record is narrowed before authentication, so the principal's EffectiveScopes are just
    // project:read.
    x.repository->UpdateCredential(x.credential_id,
                                   [](Credential& c) { c.Scopes = MustScopes({"project:read"}); });
    auto s = x.Build();
    narrow = s->Authenticate(ctx, Bearer(x.credential_token));
    ASSERT_TRUE(narrow);
    // The store now grants more than the principal had. current() intersects the two, leaving
    // project:read: task:read is refused and project:read below still works.
    x.repository->UpdateCredential(x.credential_id,
                                   [&](Credential& c) { c.Scopes = x.workspace_grant.Scopes; });
    EXPECT_SENTINEL(
        ErrOf(s->AuthorizeWorkspaceOperation(ctx, *narrow, MustScopes({"task:read"}), "")),
        ErrPermissionDenied);
    EXPECT_TRUE(s->AuthorizeWorkspaceOperation(ctx, *narrow, MustScopes({"project:read"}), ""));
  }
  // Personal keys: executing scopes need new generations; no workspace and no project is refused.
  w.plom_app->Update([](Application& a) { a.NewGenerationEnabled = false; });
  // Authentication succeeds with new generations off; the switch is applied to the scopes of an
  // operation. No workspace is selected, which the next cases use.
  Result<Principal> key = service->Authenticate(ctx, Bearer(w.plom_key));
  ASSERT_TRUE(key);
  EXPECT_SENTINEL(ErrOf(service->AuthorizeWorkspaceOperation(
                      ctx, *key, MustScopes({"task:execute", "task:read"}), w.project)),
                  ErrDisabled);
  // Neither the principal nor the request names a workspace, and an empty project id gives nothing
  // to derive one from.
  EXPECT_SENTINEL(
      ErrOf(service->AuthorizeWorkspaceOperation(ctx, *key, MustScopes({"project:read"}), "")),
      ErrPermissionDenied);
  // Without a workspace, the project's workspace is found.
  Result<ProjectAccess> a =
      service->AuthorizeWorkspaceOperation(ctx, *key, MustScopes({"project:read"}), w.project);
  ASSERT_TRUE(a) << ErrText(ErrOf(a));
  EXPECT_EQ(a->WorkspaceID, w.workspace);
}

TEST(AuthorizeAssetsTest, GrantsAndKeys) {
  AuthWorld w;
  auto service = w.Build();
  Context ctx;
  Result<Principal> cred = service->Authenticate(ctx, Bearer(w.credential_token));
  Result<Principal> image = service->Authenticate(ctx, Bearer(w.image_token));
  // The key is authenticated with a workspace because AuthorizeAssets passes no project on; the
  // later calls select none, so it has to come from this authentication.
  Result<Principal> key =
      service->Authenticate(WithWorkspaceSelection(ctx, w.workspace), Bearer(w.plom_key));
  Result<Principal> fp = service->AuthenticateFirstParty(ctx, w.first_party_identity);
  ASSERT_TRUE(cred && image && key && fp);
  const ScopeSet read = MustScopes({"asset:read"});
  EXPECT_TRUE(service->AuthorizeAssets(ctx, *cred, read));
  EXPECT_TRUE(service->AuthorizeAssets(ctx, *cred, MustScopes({"asset:write"})));
  // A project grant reads the assets of its project, never writes or deletes them.
  Result<ProjectAccess> a = service->AuthorizeAssets(ctx, *image, read);
  ASSERT_TRUE(a) << ErrText(ErrOf(a));
  EXPECT_EQ(a->ProjectID, w.project);
  EXPECT_SENTINEL(
      ErrOf(service->AuthorizeAssets(ctx, *image, MustScopes({"asset:read", "asset:write"}))),
      ErrPermissionDenied);
  // Anything outside the asset domain, also for keys.
  EXPECT_SENTINEL(
      ErrOf(service->AuthorizeAssets(ctx, *cred, MustScopes({"asset:read", "project:read"}))),
      ErrPermissionDenied);
  EXPECT_SENTINEL(ErrOf(service->AuthorizeAssets(ctx, *key, MustScopes({"project:read"}))),
                  ErrPermissionDenied);
  // An empty set is refused, not taken as nothing left to check.
  EXPECT_SENTINEL(ErrOf(service->AuthorizeAssets(ctx, *key, ScopeSet())), ErrPermissionDenied);
  EXPECT_TRUE(service->AuthorizeAssets(ctx, *key, read));
  // First-party callers have no credential.
  EXPECT_SENTINEL(ErrOf(service->AuthorizeAssets(ctx, *fp, read)), ErrUnauthenticated);
  // A grant expiry moved earlier is not compared here, unlike workspace operations.
  w.repository->UpdateGrant(w.workspace_grant.ID, [&](Grant& g) {
    // Still later than the credential's expiry, so CredentialExpiresAt and the revision stay as
    // they were; the same principal then passes here and fails the workspace operation below.
    g.ExpiresAt = w.clock.Now().Add(std::chrono::hours(20));
  });
  EXPECT_TRUE(service->AuthorizeAssets(ctx, *cred, read));
  EXPECT_SENTINEL(
      ErrOf(service->AuthorizeWorkspaceOperation(ctx, *cred, MustScopes({"project:read"}), "")),
      ErrPermissionDenied);
  // Without the workspace face.
  w.projects->OfferFace("WorkspaceAuthorizer", false);
  EXPECT_SENTINEL(ErrOf(service->AuthorizeAssets(ctx, *cred, read)), ErrUnavailable);
}

TEST(FirstPartyTest, Authentication) {
  AuthWorld w;
  auto service = w.Build();
  Context ctx;
  Result<Principal> p = service->AuthenticateFirstParty(ctx, w.first_party_identity);
  ASSERT_TRUE(p) << ErrText(ErrOf(p));
  EXPECT_EQ(p->Identity().CredentialKind, "first_party");
  EXPECT_EQ(p->Identity().SourceID, "worker");
  EXPECT_EQ(p->Identity().EffectiveScopes, w.first_party_identity.Scopes);

  struct Row {
    std::string name;
    std::function<void(FirstPartyIdentity&)> change;
  };
  for (const Row& row : std::vector<Row>{
           {"workspace with a trailing blank", [](FirstPartyIdentity& i) { i.WorkspaceID += " "; }},
           {"user 0", [](FirstPartyIdentity& i) { i.UserID = 0; }},
           {"image scope", [](FirstPartyIdentity& i) { i.Scopes = i.Scopes.With("image:read"); }},
           {"no scopes", [](FirstPartyIdentity& i) { i.Scopes = ScopeSet(); }},
           {"no source", [](FirstPartyIdentity& i) { i.SourceID.clear(); }}}) {
    SCOPED_TRACE(row.name);
    // Starts from the valid identity each time, so one field is wrong per row.
    FirstPartyIdentity id = w.first_party_identity;
    row.change(id);
    // The shape is checked before checkFirstParty, which would answer ErrPermissionDenied for the
    // same flaw.
    EXPECT_SENTINEL(ErrOf(service->AuthenticateFirstParty(ctx, id)), ErrUnauthenticated);
  }
  EXPECT_SENTINEL(ErrOf(w.Builder().FirstParty(nullptr).Build()->AuthenticateFirstParty(
                      ctx, w.first_party_identity)),
                  ErrDisabled);
  // The shape is fine here; the disagreement between selection and identity is found in
  // checkFirstParty, hence the other sentinel.
  EXPECT_SENTINEL(ErrOf(service->AuthenticateFirstParty(WithWorkspaceSelection(ctx, "ws-x"),
                                                        w.first_party_identity)),
                  ErrPermissionDenied);

  // A principal changed after authentication is refused; a new trace id alone is not a change.
  struct Tamper {
    std::string name;
    std::function<void(Identity&)> change;
    Error want;
  };
  for (const Tamper& t : std::vector<Tamper>{
           {"trace id", [](Identity& i) { i.TraceID = "other"; }, Error()},
           {"workspace", [](Identity& i) { i.WorkspaceID = "ws-2"; }, ErrUnauthenticated},
           {"added scope",
            [](Identity& i) { i.EffectiveScopes = i.EffectiveScopes.With("asset:read"); },
            ErrUnauthenticated},
           {"credential kind", [](Identity& i) { i.CredentialKind = "personal_key"; },
            ErrUnauthenticated}}) {
    SCOPED_TRACE(t.name);
    // The copy shares the stored FirstPartyIdentity with `*p`, so altering its Identity makes the
    // two disagree while `*p` stays intact for the next row.
    Principal changed = *p;
    t.change(PrincipalTestPeer::identity(changed));
    // ValidatePrincipal reaches authorizeFirstParty, which rebuilds the identity from the stored
    // one with the principal's own trace id; that is why the first row passes.
    EXPECT_SENTINEL(ErrOf(service->ValidatePrincipal(ctx, changed)), t.want);
  }
}

TEST(AuthorizeImageRequestTest, ScopesAndProject) {
  AuthWorld w;
  auto service = w.Build();
  Context ctx;
  Result<Principal> image = service->Authenticate(ctx, Bearer(w.image_token));
  ASSERT_TRUE(image);
  Result<Service::ImageRequest> r = service->AuthorizeImageRequest(ctx, *image, true);
  ASSERT_TRUE(r) << ErrText(ErrOf(r));
  EXPECT_EQ(r->Target, w.image_grant.Target);
  EXPECT_EQ(r->Identity.TraceID, image->Identity().TraceID);
  // The selection is not consulted here.
  EXPECT_TRUE(service->AuthorizeImageRequest(WithWorkspaceSelection(ctx, "ws-x"), *image, false));

  AuthWorld x;
  // image:read covers the context scopes but not generation, so the same reader passes with
  // `generate` false and fails with it true.
  x.repository->UpdateCredential(x.image_credential_id,
                                 [](Credential& c) { c.Scopes = MustScopes({"image:read"}); });
  auto s = x.Build();
  Result<Principal> reader = s->Authenticate(ctx, Bearer(x.image_token));
  ASSERT_TRUE(reader);
  EXPECT_TRUE(s->AuthorizeImageRequest(ctx, *reader, false));
  EXPECT_SENTINEL(ErrOf(s->AuthorizeImageRequest(ctx, *reader, true)), ErrPermissionDenied);
  x.projects->FailWith("CheckProjectAccess", MarkerError());
  EXPECT_SENTINEL(ErrOf(s->AuthorizeImageRequest(ctx, *reader, false)), ErrUnavailable);
}

// skeltPolicy is reached through Authenticate with a skelt key, so each row sees the sentinel as a
// caller would. An enabled application under another id counts as disabled.
TEST(SkeltPolicyTest, Applications) {
  Context ctx;
  struct Row {
    std::string name;
    std::function<void(AuthWorld&)> change;
    // Builds the service without skelt options, as opposed to options whose application is
    // disabled; both answer ErrDisabled.
    bool no_options;
    Error want;
  };
  for (const Row& row : std::vector<Row>{
           {"enabled", [](AuthWorld&) {}, false, Error()},
           {"disabled",
            [](AuthWorld& x) { x.skelt_app->Update([](Application& a) { a.Enabled = false; }); },
            false, ErrDisabled},
           {"wrong id",
            [](AuthWorld& x) { x.skelt_app->Update([](Application& a) { a.ID = "zelnor-plom"; }); },
            false, ErrDisabled},
           {"source fails",
            [](AuthWorld& x) { x.skelt_app->FailWith("Application", MarkerError()); }, false,
            ErrUnavailable},
           {"no options", [](AuthWorld&) {}, true, ErrDisabled}}) {
    SCOPED_TRACE(row.name);
    AuthWorld x;
    row.change(x);
    auto builder = x.Builder();
    if (row.no_options) builder.Skelt(nullptr);
    auto s = builder.Build();
    EXPECT_SENTINEL(
        ErrOf(s->Authenticate(WithWorkspaceSelection(ctx, x.workspace), Bearer(x.skelt_key))),
        row.want);
  }
}

// ---- grant-bound image and project operations

TEST(GrantBoundTest, ContextGenerateInvocationProjectRead) {
  // First the four operations succeed on one image grant, then each change is set against them,
  // then come malformed ids, absent collaborators and partial scopes.
  AuthWorld w;
  auto service = w.Build();
  Context ctx;
  Result<Principal> p = service->Authenticate(ctx, Bearer(w.image_token));
  ASSERT_TRUE(p);
  Result<Target> t = service->AuthorizeContext(ctx, *p);
  ASSERT_TRUE(t) << ErrText(ErrOf(t));
  EXPECT_EQ(*t, w.image_grant.Target);
  // The inspector receives the application, grant id and grant revision along with the project
  // access.
  EXPECT_EQ(w.targets->LastAccess(),
            (TargetAccess{ProjectAccess{w.user_id, w.workspace, w.project}, w.application.ID,
                          w.image_grant.ID, w.image_grant.Revision}));
  EXPECT_TRUE(service->AuthorizeGenerate(ctx, *p, "ref-1"));
  EXPECT_SENTINEL(ErrOf(service->AuthorizeGenerate(ctx, *p, "ref-2")), ErrPermissionDenied);
  Result<InvocationAccess> inv = service->AuthorizeInvocation(ctx, *p, "inv-1");
  ASSERT_TRUE(inv) << ErrText(ErrOf(inv));
  EXPECT_EQ(*inv, w.invocation);
  Result<ProjectAccess> read = service->AuthorizeProjectRead(ctx, *p, MustScopes({"project:read"}));
  ASSERT_TRUE(read) << ErrText(ErrOf(read));
  EXPECT_EQ(*read, (ProjectAccess{w.user_id, w.workspace, w.project}));

  struct Row {
    std::string name;
    std::function<void(AuthWorld&)> change;
    Error context, generate, invocation, project_read;
  };
  const Time now = w.clock.Now();
  const Error ok;
  const std::vector<Row> rows = {
      {"new generations off",
       [](AuthWorld& x) {
         // Just generation heeds the switch; reading the context, an invocation or the project
         // goes on.
         x.repository->UpdateApplication(x.application.ID,
                                         [](Application& a) { a.NewGenerationEnabled = false; });
       },
       ok, ErrDisabled, ok, ok},
      {"generations off and project denied",
       [](AuthWorld& x) {
         // Two refusals at once show the order of checks: generation reports ErrDisabled, so the
         // switch is tested ahead of the project. An invocation reports the denied project as
         // ErrNotFound, the other two as ErrPermissionDenied.
         x.repository->UpdateApplication(x.application.ID,
                                         [](Application& a) { a.NewGenerationEnabled = false; });
         x.projects->Revoke(x.user_id, x.workspace);
       },
       ErrPermissionDenied, ErrDisabled, ErrNotFound, ErrPermissionDenied},
      {"target inspector fails",
       [](AuthWorld& x) { x.targets->FailWith("CheckImageTarget", MarkerError()); }, ErrUnavailable,
       ErrUnavailable, ok, ok},
      {"target inspector answers NOT_FOUND",
       [](AuthWorld& x) { x.targets->FailWith("CheckImageTarget", ErrNotFound); },
       ErrPermissionDenied, ErrPermissionDenied, ok, ok},
      {"project check fails",
       [](AuthWorld& x) { x.projects->FailWith("CheckProjectAccess", MarkerError()); },
       ErrUnavailable, ErrUnavailable, ErrUnavailable, ErrUnavailable},
      {"stored invocation of another node",
       [](AuthWorld& x) {
         // The node is part of what must match between the stored invocation and the grant's
         // target; a mismatch looks like an absent invocation.
         InvocationAccess i = x.invocation;
         i.Target.NodeID = "node-2";
         x.invocations->Put(i);
       },
       ok, ok, ErrNotFound, ok},
      {"stored invocation differing only in policy",
       [](AuthWorld& x) {
         // The policy revision is left out of that match, so an invocation recorded under policy-8
         // is still readable.
         InvocationAccess i = x.invocation;
         i.Target.PolicyRevision = "policy-8";
         x.invocations->Put(i);
       },
       ok, ok, ok, ok},
      {"stored under another id",
       [](AuthWorld& x) {
         // The reader answers for inv-1 with a record that says inv-9; the id in the record is
         // compared with the one asked for.
         InvocationAccess i = x.invocation;
         i.ID = "inv-9";
         x.invocations->PutUnder("inv-1", i);
       },
       ok, ok, ErrNotFound, ok},
      {"invocation reader fails",
       [](AuthWorld& x) { x.invocations->FailWith("ReadInvocationAccess", MarkerError()); }, ok, ok,
       ErrUnavailable, ok},
      {"grant revoked",
       [&](AuthWorld& x) {
         // A revoked grant fails before the operations' own checks, so the invocation call too
         // says ErrPermissionDenied and not ErrNotFound.
         x.repository->UpdateGrant(x.image_grant.ID, [&](Grant& g) { g.RevokedAt = now; });
       },
       ErrPermissionDenied, ErrPermissionDenied, ErrPermissionDenied, ErrPermissionDenied},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    AuthWorld x;
    auto s = x.Build();
    Result<Principal> q = s->Authenticate(ctx, Bearer(x.image_token));
    ASSERT_TRUE(q);
    row.change(x);
    EXPECT_SENTINEL(ErrOf(s->AuthorizeContext(ctx, *q)), row.context);
    EXPECT_SENTINEL(ErrOf(s->AuthorizeGenerate(ctx, *q, "ref-1")), row.generate);
    EXPECT_SENTINEL(ErrOf(s->AuthorizeInvocation(ctx, *q, "inv-1")), row.invocation);
    EXPECT_SENTINEL(ErrOf(s->AuthorizeProjectRead(ctx, *q, MustScopes({"project:read"}))),
                    row.project_read);
  }

  // Ids, scopes and absent collaborators.
  w.invocations->ResetCalls();
  // Both ids, one of 129 characters and one empty, are refused without asking the reader; the zero
  // count below holds because ResetCalls dropped the earlier reads.
  EXPECT_SENTINEL(ErrOf(service->AuthorizeInvocation(ctx, *p, std::string(129, 'i'))), ErrNotFound);
  EXPECT_SENTINEL(ErrOf(service->AuthorizeInvocation(ctx, *p, "")), ErrNotFound);
  EXPECT_EQ(w.invocations->Calls("ReadInvocationAccess"), 0);
  w.projects->ResetCalls();
  // Scopes are tested first, so the project check is not called for an empty set or for
  // image:read.
  EXPECT_SENTINEL(ErrOf(service->AuthorizeProjectRead(ctx, *p, ScopeSet())), ErrPermissionDenied);
  EXPECT_SENTINEL(ErrOf(service->AuthorizeProjectRead(ctx, *p, MustScopes({"image:read"}))),
                  ErrPermissionDenied);
  EXPECT_EQ(w.projects->Calls("CheckProjectAccess"), 0);
  // Authentication needs neither collaborator; their absence shows when an operation uses them, as
  // ErrUnavailable.
  auto bare = w.Builder().Targets(nullptr).Invocations(nullptr).Build();
  Result<Principal> b = bare->Authenticate(ctx, Bearer(w.image_token));
  ASSERT_TRUE(b);
  EXPECT_SENTINEL(ErrOf(bare->AuthorizeContext(ctx, *b)), ErrUnavailable);
  EXPECT_SENTINEL(ErrOf(bare->AuthorizeInvocation(ctx, *b, "inv-1")), ErrUnavailable);

  // Holding image:generate without image:read does not allow generation.
  AuthWorld y;
  y.repository->UpdateCredential(y.image_credential_id,
                                 [](Credential& c) { c.Scopes = MustScopes({"image:generate"}); });
  auto sy = y.Build();
  Result<Principal> gen = sy->Authenticate(ctx, Bearer(y.image_token));
  ASSERT_TRUE(gen);
  EXPECT_SENTINEL(ErrOf(sy->AuthorizeGenerate(ctx, *gen, "ref-1")), ErrPermissionDenied);
}

}  // namespace
}  // namespace zelnor::capabilityauth
