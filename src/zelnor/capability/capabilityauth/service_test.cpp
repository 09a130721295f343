// Bearer authentication and re-validation: header shapes, credential and OAuth state rules, clock
// boundaries and collaborator failures.
#include "zelnor/capability/capabilityauth/service.h"

#include <gtest/gtest.h>

#include "zelnor/base/crypto.h"
#include "zelnor/base/ids.h"
#include "zelnor/capability/capabilityauth/auth_testing.h"
#include "zelnor/capability/capabilityauth/internal.h"
#include "zelnor/common/credentialprefix/credentialprefix.h"

namespace zelnor::capabilityauth {

using namespace testsupport;  // the helpers of auth_testing.h
namespace {

using testsupport::AuthWorld;
using testsupport::MarkerError;

// Drives Authenticate and ValidatePrincipal on services built from an AuthWorld, whose stores,
// verifier and clock the tests can change, and compares the resulting errors with the expected
// sentinels. Most cases are table rows that alter one thing, so a failure points to one rule.
// State changed before Authenticate tests admission; state changed between Authenticate and
// ValidatePrincipal tests that an issued principal loses its power. The last tests call the error
// mapping and digest helpers directly.
constexpr std::string_view kCapPrefix = common::credentialprefix::kCapabilityCredential;

// Gives a well-formed text that matches no stored credential. 32 bytes become 43 characters and 31
// bytes become 42.
std::string Encoded(size_t bytes) { return Base64URLEncode(std::string(bytes, '\x5a')); }

// 43 characters carry 258 bits for 256 bits of data, so the last one has two spare bits. Setting
// them spells the same bytes in another way, which the decoder must refuse.
std::string NonCanonical() { return WithSpareBits(Encoded(32)); }

// GoogleTest makes a new fixture for each test, so changes to w do not reach the next one. The
// default ctx carries no workspace selection.
class AuthenticateTest : public ::testing::Test {
 protected:
  AuthWorld w;
  Context ctx;
};

TEST_F(AuthenticateTest, HeaderShapes) {
  const std::string cred = w.credential_token;
  struct Row {
    std::string name;
    std::vector<std::string> header;
    Error want;
    // Shows which path a token took. A malformed or unknown token with the capability prefix must
    // fail without being offered to the OAuth verifier.
    int verify_calls;
  };
  // The 16384-byte token reaches the verifier and returns its error, while one byte more is
  // refused before it. The 31-byte row has 42 characters, so like the 42-character row it stops at
  // the length check; the non-canonical row has the right length and fails in decoding.
  const std::vector<Row> rows = {
      {"valid", Bearer(cred), Error(), 0},
      {"lower-case scheme", {"bearer " + cred}, Error(), 0},
      {"upper-case scheme", {"BEARER " + cred}, Error(), 0},
      {"no header", {}, ErrUnauthenticated, 0},
      {"two identical values", {"Bearer " + cred, "Bearer " + cred}, ErrUnauthenticated, 0},
      {"no space", {"Bearer" + cred}, ErrUnauthenticated, 0},
      {"other scheme", {"Basic " + cred}, ErrUnauthenticated, 0},
      {"two spaces", {"Bearer  " + cred}, ErrUnauthenticated, 0},
      {"tab in token", {"Bearer abc\tdef"}, ErrUnauthenticated, 0},
      {"oauth 16384 bytes", Bearer(std::string(16384, 'o')),
       testsupport::MemoryOAuthVerifier::ErrRejected(), 1},
      {"oauth 16385 bytes", Bearer(std::string(16385, 'o')), ErrUnauthenticated, 0},
      {"42 characters", Bearer(std::string(kCapPrefix) + Encoded(32).substr(0, 42)),
       ErrUnauthenticated, 0},
      {"44 characters", Bearer(std::string(kCapPrefix) + Encoded(32) + "A"), ErrUnauthenticated, 0},
      {"31 decoded bytes", Bearer(std::string(kCapPrefix) + Encoded(31)), ErrUnauthenticated, 0},
      {"non-canonical last character", Bearer(std::string(kCapPrefix) + NonCanonical()),
       ErrUnauthenticated, 0},
      {"unknown credential", Bearer(std::string(kCapPrefix) + Encoded(32)), ErrUnauthenticated, 0},
  };
  // One service serves every row, since only the header varies.
  auto service = w.Build();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Without the reset, the count would include the calls of earlier rows.
    w.verifier->ResetCalls();
    Result<Principal> p = service->Authenticate(ctx, row.header);
    EXPECT_SENTINEL(ErrOf(p), row.want);
    EXPECT_EQ(w.verifier->Calls("Verify"), row.verify_calls);
  }
}

TEST_F(AuthenticateTest, CapabilityCredentialIdentity) {
  auto service = w.Build();
  Result<Principal> p = service->Authenticate(ctx, Bearer(w.credential_token));
  ASSERT_TRUE(p) << ErrText(ErrOf(p));
  Identity id = p->Identity();
  EXPECT_EQ(id.UserID, w.user_id);
  EXPECT_EQ(id.ApplicationID, w.application.ID);
  EXPECT_EQ(id.GrantID, w.workspace_grant.ID);
  EXPECT_EQ(id.WorkspaceID, w.workspace);
  EXPECT_EQ(id.CredentialKind, "test_opaque");
  EXPECT_EQ(id.CredentialID, w.credential_id);
  EXPECT_EQ(id.GrantRevision, w.workspace_grant.Revision);
  // Effective scopes are an intersection, so this equality also needs the sample credential and
  // application to hold every scope of the grant.
  EXPECT_EQ(id.EffectiveScopes, w.workspace_grant.Scopes);
  EXPECT_TRUE(IsCanonicalUUID(id.TraceID));
  // identityFromState does not set these fields, so they stay empty for a capability credential.
  EXPECT_TRUE(id.GlobalUID.empty() && id.SourceID.empty() && id.ProjectID.empty());
  // The trace id is new at every authentication.
  EXPECT_NE(service->Authenticate(ctx, Bearer(w.credential_token))->Identity().TraceID, id.TraceID);
  // The store was asked by digest, never by token.
  EXPECT_EQ(w.repository->Calls("ReadCredential"), 2);
}

TEST_F(AuthenticateTest, DisabledCredentialsAreRefused) {
  auto service = w.Builder().Enabled(false).Build();
  EXPECT_SENTINEL(ErrOf(service->Authenticate(ctx, Bearer(w.credential_token))),
                  ErrUnauthenticated);
  // Zero reads show that the refusal comes before the store is asked.
  EXPECT_EQ(w.repository->Calls("ReadCredential"), 0);
}

TEST_F(AuthenticateTest, CredentialStateRules) {
  // The rows capture this instant, and the loop sets each world's clock to it, so the boundary
  // cases are exact.
  const Time now = w.clock.Now();
  struct Row {
    std::string name;
    std::function<void(AuthWorld&)> change;
    Error want;
  };
  const std::vector<Row> rows = {
      {"lifetime of exactly 24 hours",
       [&](AuthWorld& x) {
         // Created one hour ago and expiring in 23 hours: exactly 24 hours, which the limit still
         // admits.
         x.repository->UpdateCredential(x.credential_id, [&](Credential& c) {
           c.CreatedAt = now.Add(-std::chrono::hours(1));
           c.ExpiresAt = c.CreatedAt.Add(std::chrono::hours(24));
         });
       },
       Error()},
      {"lifetime one second longer",
       [&](AuthWorld& x) {
         // The credential is current in every other way; the one extra second of lifetime alone
         // makes it unauthenticated.
         x.repository->UpdateCredential(x.credential_id, [&](Credential& c) {
           c.CreatedAt = now.Add(-std::chrono::hours(1));
           c.ExpiresAt = c.CreatedAt.Add(std::chrono::hours(24) + std::chrono::seconds(1));
         });
       },
       ErrUnauthenticated},
      {"expires after its grant",
       [&](AuthWorld& x) {
         // The grant itself is valid for two more hours. The refusal comes from the credential
         // ending later than its grant, and is therefore permission denied.
         x.repository->UpdateGrant(x.workspace_grant.ID,
                                   [&](Grant& g) { g.ExpiresAt = now.Add(std::chrono::hours(2)); });
       },
       ErrPermissionDenied},
      {"application refuses test credentials",
       [](AuthWorld& x) {
         // The credential and grant are in order, but validateState looks at this flag before
         // either of them.
         x.repository->UpdateApplication(x.application.ID,
                                         [](Application& a) { a.TestCredentialsEnabled = false; });
       },
       ErrPermissionDenied},
      {"revoked",
       [&](AuthWorld& x) {
         // Any revocation time counts, because validateState asks only whether one is present.
         x.repository->UpdateCredential(x.credential_id, [&](Credential& c) { c.RevokedAt = now; });
       },
       ErrUnauthenticated},
      {"expired at this instant",
       [&](AuthWorld& x) {
         // The expiry is exclusive: at the very instant of ExpiresAt the credential is already
         // refused.
         x.repository->UpdateCredential(x.credential_id, [&](Credential& c) { c.ExpiresAt = now; });
       },
       ErrUnauthenticated},
      {"created in the future",
       [&](AuthWorld& x) {
         x.repository->UpdateCredential(x.credential_id, [&](Credential& c) {
           c.CreatedAt = now.Add(std::chrono::seconds(1));
         });
       },
       ErrUnauthenticated},
      {"stored digest differs",
       [](AuthWorld& x) {
         // Changes one hex digit so that it always differs: a final 0 becomes 1, and anything else
         // becomes 0.
         x.repository->UpdateCredential(x.credential_id, [](Credential& c) {
           c.Digest.back() = c.Digest.back() == '0' ? '1' : '0';
         });
       },
       ErrUnauthenticated},
      {"workspace grant with a target field",
       [](AuthWorld& x) {
         // A policy revision alone is enough to spoil a workspace grant, although its other target
         // fields are untouched.
         x.repository->UpdateGrant(x.workspace_grant.ID,
                                   [](Grant& g) { g.Target.PolicyRevision = "p"; });
       },
       ErrPermissionDenied},
      {"grant revoked",
       [&](AuthWorld& x) {
         x.repository->UpdateGrant(x.workspace_grant.ID, [&](Grant& g) { g.RevokedAt = now; });
       },
       ErrPermissionDenied},
      {"grant revision zero",
       [](AuthWorld& x) {
         // Revisions count from one, so zero marks a grant that was never properly stored.
         x.repository->UpdateGrant(x.workspace_grant.ID, [](Grant& g) { g.Revision = 0; });
       },
       ErrPermissionDenied},
      {"application disabled",
       [](AuthWorld& x) {
         x.repository->UpdateApplication(x.application.ID,
                                         [](Application& a) { a.Enabled = false; });
       },
       ErrPermissionDenied},
      {"grant of unknown kind",
       [](AuthWorld& x) {
         // A kind the service does not know must be refused, not treated as a workspace grant.
         x.repository->UpdateGrant(x.workspace_grant.ID, [](Grant& g) { g.ScopeKind = "team"; });
       },
       ErrPermissionDenied},
      {"store fails", [](AuthWorld& x) { x.repository->FailWith("ReadCredential", MarkerError()); },
       ErrUnavailable},
      {"store throws", [](AuthWorld& x) { x.repository->ThrowOn("ReadCredential"); },
       ErrUnavailable},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new world for each row keeps one row's damage away from the next.
    AuthWorld x;
    x.clock.Set(now);
    row.change(x);
    EXPECT_SENTINEL(ErrOf(x.Build()->Authenticate(ctx, Bearer(x.credential_token))), row.want);
  }
}

TEST_F(AuthenticateTest, ImageGrantNeedsItsWholeTarget) {
  // Only the node is removed; the rest of the target stays, and the grant still must not
  // authenticate.
  w.repository->UpdateGrant(w.image_grant.ID, [](Grant& g) { g.Target.NodeID.clear(); });
  EXPECT_SENTINEL(ErrOf(w.Build()->Authenticate(ctx, Bearer(w.image_token))), ErrPermissionDenied);
}

// ---- OAuth

class OAuthTest : public AuthenticateTest {
 protected:
  // Puts a token with claims changed by `fn` and authenticates it.
  Result<Principal> Token(const std::function<void(OAuthIdentity&)>& fn, const Context& c) {
    // Changes a copy, so each call starts again from the sample claims.
    OAuthIdentity claims = w.oauth_claims;
    fn(claims);
    w.verifier->PutToken("tok-x", claims);
    return w.Build()->Authenticate(c, Bearer("tok-x"));
  }
};

TEST_F(OAuthTest, Identity) {
  Result<Principal> p = w.Build()->Authenticate(ctx, Bearer(w.oauth_token));
  ASSERT_TRUE(p) << ErrText(ErrOf(p));
  Identity id = p->Identity();
  EXPECT_EQ(id.CredentialKind, "oauth_auth0");
  // An OAuth caller is identified by its binding, while the expiry below comes from the token's
  // claims.
  EXPECT_EQ(id.CredentialID, w.binding.ID);
  EXPECT_EQ(id.CredentialExpiresAt, w.oauth_claims.ExpiresAt);
  EXPECT_EQ(id.GrantID, w.workspace_grant.ID);
  EXPECT_EQ(w.bindings->Calls("ReadGrantOAuthBinding"), 1);

  // A session credential id in the claims is what switches the credential kind.
  Result<Principal> zelnor = Token([](OAuthIdentity& c) { c.SessionCredentialID = "sess"; }, ctx);
  ASSERT_TRUE(zelnor);
  EXPECT_EQ(zelnor->Identity().CredentialKind, "oauth_zelnor");
}

// Three groups of outcome: faulty claims are unauthenticated, a binding or grant that does not fit
// them is permission denied, and a failing store is unavailable.
TEST_F(OAuthTest, ClaimsAndBindingRules) {
  // The worlds in the loop keep their own starting clocks, so the 30 and 31 second limits are
  // exact only while every AuthWorld starts at the same time.
  const Time now = w.clock.Now();
  struct Row {
    std::string name;
    std::function<void(OAuthIdentity&)> claims;
    std::function<void(AuthWorld&)> change;
    Error want;
  };
  // Stand for the half of a row that stays unchanged, so each row alters either the claims or the
  // stored state.
  auto none = [](AuthWorld&) {};
  auto same = [](OAuthIdentity&) {};
  const std::vector<Row> rows = {
      {"issued 30 s ahead",
       [&](OAuthIdentity& c) { c.IssuedAt = now.Add(std::chrono::seconds(30)); }, none, Error()},
      {"issued 31 s ahead",
       [&](OAuthIdentity& c) { c.IssuedAt = now.Add(std::chrono::seconds(31)); }, none,
       ErrUnauthenticated},
      {"expired", [&](OAuthIdentity& c) { c.ExpiresAt = now; }, none, ErrUnauthenticated},
      {"no issue time", [](OAuthIdentity& c) { c.IssuedAt = Time(); }, none, ErrUnauthenticated},
      {"no subject", [](OAuthIdentity& c) { c.Subject.clear(); }, none, ErrUnauthenticated},
      {"workspace without grant", [](OAuthIdentity& c) { c.GrantID.clear(); }, none,
       ErrUnauthenticated},
      {"grant without workspace", [](OAuthIdentity& c) { c.WorkspaceID.clear(); }, none,
       ErrUnauthenticated},
      {"grant id of another binding", [](OAuthIdentity& c) { c.GrantID = "grant-other"; }, none,
       ErrPermissionDenied},
      {"binding revoked", same,
       [&](AuthWorld& x) {
         // The token itself is still valid; revoking the binding behind it is enough to refuse the
         // caller.
         x.bindings->UpdateBinding(x.binding.ID, [&](OAuthBinding& b) { b.RevokedAt = now; });
       },
       ErrPermissionDenied},
      {"binding of another application", same,
       [](AuthWorld& x) {
         x.bindings->UpdateBinding(x.binding.ID,
                                   [](OAuthBinding& b) { b.ApplicationID = "app-x"; });
       },
       ErrPermissionDenied},
      {"grant missing", same, [](AuthWorld& x) { x.repository->RemoveGrant(x.workspace_grant.ID); },
       ErrPermissionDenied},
      {"grant of another user", same,
       [](AuthWorld& x) {
         // 7 is a valid user id for validateGrant, so the refusal must come from comparing the
         // grant's user with the expected one.
         x.repository->UpdateGrant(x.workspace_grant.ID, [](Grant& g) { g.UserID = 7; });
       },
       ErrPermissionDenied},
      {"binding store fails", same,
       [](AuthWorld& x) { x.bindings->FailWith("ReadGrantOAuthBinding", MarkerError()); },
       ErrUnavailable},
      {"grant store fails", same,
       [](AuthWorld& x) { x.repository->FailWith("ReadGrant", MarkerError()); }, ErrUnavailable},
      {"grant store throws", same, [](AuthWorld& x) { x.repository->ThrowOn("ReadGrant"); },
       ErrUnavailable},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    AuthWorld x;
    row.change(x);
    // Starts from the claims of the row's own world, so that the ids match its stores.
    OAuthIdentity claims = x.oauth_claims;
    row.claims(claims);
    x.verifier->PutToken("tok-x", claims);
    EXPECT_SENTINEL(ErrOf(x.Build()->Authenticate(ctx, Bearer("tok-x"))), row.want);
  }
}

TEST_F(OAuthTest, IssuedWithinTheBindingsSecond) {
  // A binding created at 10:00:00.700 accepts tokens issued from 10:00:00.000 on.
  const Time created = Time::Date(2024, 5, 6, 10, 0, 0, 700'000'000, 0);
  // Five seconds after the binding's second begins, so neither token below is issued in the future
  // or near the allowed lead.
  w.clock.Set(Time::Date(2024, 5, 6, 10, 0, 5, 0, 0));
  w.bindings->UpdateBinding(w.binding.ID, [&](OAuthBinding& b) { b.CreatedAt = created; });
  // 200 ms lies half a second before the creation at 700 ms. Comparing the exact times would
  // refuse this token; comparing from the start of the second accepts it.
  EXPECT_TRUE(
      Token([](OAuthIdentity& c) { c.IssuedAt = Time::Date(2024, 5, 6, 10, 0, 0, 200'000'000, 0); },
            ctx));
  // Only 100 ms before that second begins, yet already too early. The claims are sound in
  // themselves, hence permission denied and not unauthenticated.
  EXPECT_SENTINEL(
      ErrOf(Token(
          [](OAuthIdentity& c) { c.IssuedAt = Time::Date(2024, 5, 6, 9, 59, 59, 900'000'000, 0); },
          ctx)),
      ErrPermissionDenied);
}

TEST_F(OAuthTest, WorkspaceSelection) {
  // A selection of another workspace than the token's is refused.
  EXPECT_SENTINEL(ErrOf(w.Build()->Authenticate(WithWorkspaceSelection(ctx, "ws-other"),
                                                Bearer(w.oauth_token))),
                  ErrPermissionDenied);
  // A token without workspace: the selection decides which binding is read.
  auto unscoped = [](OAuthIdentity& c) {
    // Both are cleared together, because a token that names only one of them is refused as
    // unauthenticated.
    c.WorkspaceID.clear();
    c.GrantID.clear();
  };
  w.bindings->ResetCalls();
  EXPECT_TRUE(Token(unscoped, WithWorkspaceSelection(ctx, w.workspace)));
  EXPECT_EQ(w.bindings->Calls("ReadWorkspaceOAuthBinding"), 1);
  // Without a selection: the subject's binding.
  EXPECT_TRUE(Token(unscoped, ctx));
  EXPECT_EQ(w.bindings->Calls("ReadOAuthBinding"), 1);
  // A token for a workspace is looked up under it, without a selection too.
  w.bindings->ResetCalls();
  // Withdraws the lookup by grant, so the service must fall back to the lookup by workspace, using
  // the workspace named in the token.
  w.bindings->OfferFace("GrantOAuthBindings", false);
  EXPECT_TRUE(w.Build()->Authenticate(ctx, Bearer(w.oauth_token)));
  EXPECT_EQ(w.bindings->Calls("ReadWorkspaceOAuthBinding"), 1);
  // With neither face a selection cannot be honoured.
  w.bindings->OfferFace("WorkspaceOAuthBindings", false);
  // The service refuses here instead of falling back to the subject's binding, which might belong
  // to another workspace.
  EXPECT_SENTINEL(ErrOf(w.Build()->Authenticate(ctx, Bearer(w.oauth_token))), ErrPermissionDenied);
}

// Without a verifier or bindings no OAuth token can be accepted, so the caller is unauthenticated.
// Without the repository the grant cannot be read, which is an outage and so unavailable.
TEST_F(OAuthTest, AbsentCollaborators) {
  EXPECT_SENTINEL(
      ErrOf(w.Builder().OAuthVerifier(nullptr).Build()->Authenticate(ctx, Bearer(w.oauth_token))),
      ErrUnauthenticated);
  EXPECT_SENTINEL(
      ErrOf(w.Builder().OAuthBindings(nullptr).Build()->Authenticate(ctx, Bearer(w.oauth_token))),
      ErrUnauthenticated);
  EXPECT_SENTINEL(
      ErrOf(w.Builder().Repository(nullptr).Build()->Authenticate(ctx, Bearer(w.oauth_token))),
      ErrUnavailable);
  // The verifier's own error passes unchanged.
  w.verifier->FailWith("Verify", ErrNotFound);
  EXPECT_TRUE(ErrOf(w.Build()->Authenticate(ctx, Bearer(w.oauth_token))) == ErrNotFound);
}

// ---- re-validation

TEST_F(AuthenticateTest, ValidatePrincipalAfterChanges) {
  // Each row changes the world after both principals were issued, and states separately what
  // becomes of the capability credential and of the OAuth caller.
  const Time now = w.clock.Now();
  struct Row {
    std::string name;
    std::function<void(AuthWorld&)> change;
    Error want_credential;
    Error want_oauth;
  };
  const std::vector<Row> rows = {
      {"nothing changed", [](AuthWorld&) {}, Error(), Error()},
      {"grant revision raised",
       [](AuthWorld& x) {
         // The capability principal survives a raised revision, while the OAuth principal is tied
         // to the earlier one and must authenticate again.
         x.repository->UpdateGrant(x.workspace_grant.ID, [](Grant& g) { g.Revision++; });
       },
       Error(), ErrPermissionDenied},
      {"grant revoked",
       [&](AuthWorld& x) {
         x.repository->UpdateGrant(x.workspace_grant.ID, [&](Grant& g) { g.RevokedAt = now; });
       },
       ErrPermissionDenied, ErrPermissionDenied},
      {"grant moved to another workspace",
       [](AuthWorld& x) {
         // The grant remains valid on its own terms. It is refused because it no longer matches
         // the workspace the principal was issued for.
         x.repository->UpdateGrant(x.workspace_grant.ID, [](Grant& g) { g.WorkspaceID = "ws-2"; });
       },
       ErrPermissionDenied, ErrPermissionDenied},
      {"credential revoked",
       [&](AuthWorld& x) {
         // Ends one kind only: the OAuth caller shares the grant but not the credential.
         x.repository->UpdateCredential(x.credential_id, [&](Credential& c) { c.RevokedAt = now; });
       },
       ErrUnauthenticated, Error()},
      {"binding revoked",
       [&](AuthWorld& x) {
         x.bindings->UpdateBinding(x.binding.ID, [&](OAuthBinding& b) { b.RevokedAt = now; });
       },
       Error(), ErrPermissionDenied},
      {"binding expiry moved earlier",
       [&](AuthWorld& x) {
         // An expiry 30 minutes ahead has not passed, yet the OAuth principal is refused: a
         // binding that is merely still current is not enough.
         x.bindings->UpdateBinding(x.binding.ID, [&](OAuthBinding& b) {
           b.ExpiresAt = now.Add(std::chrono::minutes(30));
         });
       },
       Error(), ErrPermissionDenied},
      {"subject revoked at the verifier",
       [](AuthWorld& x) { x.verifier->RevokeSubject(x.binding.Subject); }, Error(),
       testsupport::MemoryOAuthVerifier::ErrRejected()},
      {"clock past the credential's expiry",
       [](AuthWorld& x) { x.clock.Advance(std::chrono::hours(13)); }, ErrUnauthenticated,
       ErrUnauthenticated},
      {"stores fail",
       [](AuthWorld& x) {
         // Both reads must fail, since the two kinds start from different records. An unreadable
         // store must neither confirm the principal nor look like a revocation.
         x.repository->FailWith("ReadCredential", MarkerError());
         x.repository->FailWith("ReadGrant", MarkerError());
       },
       ErrUnavailable, ErrUnavailable},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    AuthWorld x;
    // The same service handles both steps, because another one would refuse the principals by
    // their issuer before looking at any state.
    auto service = x.Build();
    Result<Principal> cred = service->Authenticate(ctx, Bearer(x.credential_token));
    Result<Principal> oauth = service->Authenticate(ctx, Bearer(x.oauth_token));
    ASSERT_TRUE(cred && oauth);
    row.change(x);
    EXPECT_SENTINEL(ErrOf(service->ValidatePrincipal(ctx, *cred)), row.want_credential);
    Error got = ErrOf(service->ValidatePrincipal(ctx, *oauth));
    EXPECT_TRUE(got == row.want_oauth) << ErrText(got);
  }
}

TEST_F(AuthenticateTest, PrincipalsOfAnotherServiceOrChangedAreRefused) {
  auto service = w.Build();
  // Has the same stores, verifier and clock as the first service, so only the random issuer id can
  // cause the refusals.
  auto other = w.Build();
  Result<Principal> p = service->Authenticate(ctx, Bearer(w.credential_token));
  Result<Principal> o = service->Authenticate(ctx, Bearer(w.oauth_token));
  ASSERT_TRUE(p && o);
  EXPECT_SENTINEL(ErrOf(other->ValidatePrincipal(ctx, *p)), ErrUnauthenticated);
  EXPECT_SENTINEL(ErrOf(other->ValidatePrincipal(ctx, *o)), ErrUnauthenticated);
  EXPECT_SENTINEL(ErrOf(service->ValidatePrincipal(ctx, Principal())), ErrUnauthenticated);
  // An OAuth principal re-validated under another selection.
  EXPECT_SENTINEL(ErrOf(service->ValidatePrincipal(WithWorkspaceSelection(ctx, "ws-x"), *o)),
                  ErrPermissionDenied);
  // A principal whose user was changed after authentication.
  Principal changed = *p;
  // Reaches the private identity through the test peer, as Identity() hands out only a copy. The
  // issuer still matches, so the refusal has to come from comparing the user with the stored
  // state.
  PrincipalTestPeer::identity(changed).UserID = 99;
  EXPECT_SENTINEL(ErrOf(service->ValidatePrincipal(ctx, changed)), ErrPermissionDenied);
  // The copy handed out is a copy.
  Identity id = p->Identity();
  id.WorkspaceID = "elsewhere";
  EXPECT_EQ(p->Identity().WorkspaceID, w.workspace);
}

// A service built where an earlier one was freed is another issuer: the earlier one's principals,
// of every kind, are refused, while its own are accepted.
TEST_F(AuthenticateTest, AServiceBuiltInAFreedOnesPlaceRefusesItsPrincipals) {
  // The capability, OAuth and personal-key rows authenticate under this selection, and every row
  // is validated under it.
  const Context selected = WithWorkspaceSelection(ctx, w.workspace);
  struct Row {
    std::string name;
    std::function<Result<Principal>(const Service&)> authenticate;
  };
  const std::vector<Row> rows = {
      {"capability credential",
       [&](const Service& s) { return s.Authenticate(selected, Bearer(w.credential_token)); }},
      {"OAuth token",
       [&](const Service& s) { return s.Authenticate(selected, Bearer(w.oauth_token)); }},
      {"personal key",
       [&](const Service& s) { return s.Authenticate(selected, Bearer(w.plom_key)); }},
      {"first party",
       [&](const Service& s) { return s.AuthenticateFirstParty(ctx, w.first_party_identity); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::shared_ptr<const Service> service = w.Build();
    Result<Principal> earlier = row.authenticate(*service);
    ASSERT_TRUE(earlier) << ErrText(ErrOf(earlier));
    // Shows that the principal was good before the rebuild; otherwise the later refusal would
    // prove nothing.
    EXPECT_TRUE(service->ValidatePrincipal(selected, *earlier));

    const Service* const address = service.get();
    ServiceTestPeer::RebuildInPlace(service);
    // The case means something only if the new service occupies the same address. Elsewhere, even
    // an issuer check by address would refuse the old principal.
    ASSERT_EQ(service.get(), address);
    EXPECT_SENTINEL(ErrOf(service->ValidatePrincipal(selected, *earlier)), ErrUnauthenticated);

    // The new service must accept its own principal, so the refusal above is not due to a rebuilt
    // service that no longer works.
    Result<Principal> own = row.authenticate(*service);
    ASSERT_TRUE(own) << ErrText(ErrOf(own));
    EXPECT_TRUE(service->ValidatePrincipal(selected, *own));
  }
}

// ---- helpers

TEST(SafeAccessErrorTest, Mapping) {
  EXPECT_TRUE(safeAccessError(Error()).IsNil());
  EXPECT_TRUE(safeAccessError(ErrNotFound) == ErrPermissionDenied);
  // Is finds the sentinel inside the wrapped error, and the result equals the bare sentinel, so
  // the "check:" text is gone.
  EXPECT_TRUE(safeAccessError(Errorf("check: %w", ErrPermissionDenied)) == ErrPermissionDenied);
  EXPECT_TRUE(safeAccessError(MarkerError()) == ErrUnavailable);
  // Only denied and not found count as refusals here; every other error, even this sentinel of the
  // service itself, becomes unavailable.
  EXPECT_TRUE(safeAccessError(ErrUnauthenticated) == ErrUnavailable);
}

TEST(TokenDigestTest, HexOfTheWholeToken) {
  // The known SHA-256 value of "abc" fixes both the algorithm and the lower-case hex form.
  EXPECT_EQ(tokenDigest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  std::string token = std::string(kCapPrefix) + Encoded(32);
  // The token needs only the right shape, as no store is asked. The digest covers the credential
  // prefix but not the "Bearer " scheme; leaving the prefix out would stop stored digests from
  // matching.
  Result<std::string> d = bearerDigest({"Bearer " + token});
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, Sha256Hex(token));
}

}  // namespace
}  // namespace zelnor::capabilityauth
