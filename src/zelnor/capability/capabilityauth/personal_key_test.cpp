// Personal-key authentication through the service: the failure table with what each way out
// records, the principal, its re-validation and the request context of a verified key.
#include <gtest/gtest.h>

#include <mutex>

#include "zelnor/capability/capabilityauth/auth_testing.h"
#include "zelnor/capability/personalkey/personalkey.h"
#include "zelnor/obs/log.h"
#include "zelnor/obs/metrics.h"
#include "zelnor/orm/errors.h"

namespace zelnor::capabilityauth {

using namespace testsupport;  // the helpers of auth_testing.h
namespace {

using testsupport::AuthWorld;
using testsupport::MarkerError;

// Captures the lines of the process logger while alive.
class CapturedLog {
 public:
  // The sink holds this, so the object must stay in place while installed. The destructor removes
  // the logger before the members it writes to are destroyed.
  CapturedLog() {
    obs::SetGlobalLogger(obs::NewJSONLogger([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
      return Ok();
    }));
  }
  ~CapturedLog() { obs::SetGlobalLogger(nullptr); }
  // Returns a copy made under the lock, so the caller can read it while further lines arrive.
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  // Mutable because Lines is const and still has to lock.
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// The registry is shared by the whole process, so tests compare the value before and after instead
// of expecting a fixed number. A label combination that has no sample yet reads as 0, which lets
// its first observation count as plus one.
double Count(std::string_view stage, std::string_view outcome, std::string_view reason) {
  return obs::DefaultRegistry()
      .SampleValue("zelnor_personal_key_operations_total",
                   {{"env", personalkey::EnvironmentLabel()},
                    {"operation", "authenticate_mcp"},
                    {"stage", std::string(stage)},
                    {"outcome", std::string(outcome)},
                    {"reason", std::string(reason)}})
      .value_or(0);
}

class PersonalKeyTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, ahead of any Count.
  static void SetUpTestSuite() { personalkey::Init(); }
  // GoogleTest builds a new fixture for each test, so changes to this world do not reach the next
  // one.
  AuthWorld w;
  Context ctx;
};

// Each row breaks one thing in a fresh world, authenticates once, and checks the returned error,
// the counter and the log line together. The rows follow the order of the service's checks, with
// the successful ways through at the end.
TEST_F(PersonalKeyTest, FailureTable) {
  // change runs before the service is built, selection is the workspace chosen by the request
  // (empty for none), and key picks or damages the token. An empty Error in want means success.
  struct Row {
    std::string name;
    std::function<void(AuthWorld&)> change;
    std::string selection;
    std::function<std::string(const AuthWorld&)> key;
    Error want;  // compared by identity, or by Is when wraps is set
    bool wraps;
    std::string stage, outcome, reason;
  };
  auto plom = [](const AuthWorld& x) { return x.plom_key; };
  auto skelt = [](const AuthWorld& x) { return x.skelt_key; };
  auto none = [](AuthWorld&) {};
  // Builds a database error whose SQLSTATE decides the recorded reason: in the rows below 57P01
  // gives "db_connection" and 55P03 gives "db_timeout".
  auto db_error = [](std::string code) {
    return Error::Typed("ERROR: x (SQLSTATE " + code + ")", orm::DbError{.sqlstate = code});
  };
  // A valid key has 47 characters, so the first two rows test one below and one above. The next
  // two keep the length and damage the encoding instead.
  const std::vector<Row> rows = {
      {"46 characters", none, "", [](const AuthWorld& x) { return x.plom_key.substr(0, 46); },
       ErrUnauthenticated, false, "validation", "denied", "invalid_key"},
      {"48 characters", none, "", [](const AuthWorld& x) { return x.plom_key + "A"; },
       ErrUnauthenticated, false, "validation", "denied", "invalid_key"},
      {"spare bits set", none, "", [](const AuthWorld& x) { return WithSpareBits(x.plom_key); },
       ErrUnauthenticated, false, "validation", "denied", "invalid_key"},
      {"plus sign", none, "",
       [](const AuthWorld& x) { return x.plom_key.substr(0, 10) + "+" + x.plom_key.substr(11); },
       ErrUnauthenticated, false, "validation", "denied", "invalid_key"},
      {"revoked key", [](AuthWorld& x) { x.keys->Revoke(x.plom_key_id); }, "", plom,
       ErrUnauthenticated, false, "authentication", "denied", "invalid_key"},
      {"forbidden key",
       [](AuthWorld& x) {
         // ErrForbidden is wrapped behind the marker text: the service must still recognise it
         // through Is, and the marker must not show up in the log line checked below.
         x.keys->FailWith("Authenticate",
                          Errorf("%s: %w", MarkerError().Text(), personalkey::ErrForbidden));
       },
       "", plom, ErrPermissionDenied, false, "authentication", "denied", "forbidden"},
      {"key service failed", [](AuthWorld& x) { x.keys->FailWith("Authenticate", MarkerError()); },
       "", plom, ErrUnavailable, false, "authentication", "error", "dependency_failure"},
      {"key service unavailable",
       [](AuthWorld& x) { x.keys->FailWith("Authenticate", personalkey::ErrUnavailable); }, "",
       plom, ErrUnavailable, false, "authentication", "error", "unavailable"},
      {"key service throws", [](AuthWorld& x) { x.keys->ThrowOn("Authenticate"); }, "", plom,
       ErrUnavailable, false, "authentication", "error", "dependency_failure"},
      {"application disabled",
       [](AuthWorld& x) { x.plom_app->Update([](Application& a) { a.Enabled = false; }); }, "",
       plom, ErrDisabled, false, "policy", "denied", "policy_disabled"},
      {"application of another id",
       [](AuthWorld& x) { x.plom_app->Update([](Application& a) { a.ID = "zelnor-other"; }); }, "",
       plom, ErrDisabled, false, "policy", "denied", "policy_disabled"},
      {"application lookup failed",
       [&](AuthWorld& x) { x.plom_app->FailWith("Application", db_error("57P01")); }, "", plom,
       ErrUnavailable, true, "policy", "error", "db_connection"},
      {"application lookup throws", [](AuthWorld& x) { x.plom_app->ThrowOn("Application"); }, "",
       plom, ErrUnavailable, true, "policy", "error", "dependency_failure"},
      {"Skelt application lookup failed",
       [](AuthWorld& x) { x.skelt_app->FailWith("Application", MarkerError()); }, "", skelt,
       ErrUnavailable, false, "policy", "error", "unavailable"},
      {"source in another letter case",
       [](AuthWorld& x) {
         // Only the letter case differs from the accepted source name, which shows that the
         // comparison is exact.
         x.keys->UpdateKey(x.skelt_key_id, [](auto& k) { k.principal.SourceService = "Skelt"; });
       },
       "", skelt, ErrUnauthenticated, false, "policy", "error", "unavailable"},
      {"owner record missing",
       [](AuthWorld& x) { x.keys->UpdateKey(x.plom_key_id, [](auto& k) { k.user.reset(); }); }, "",
       plom, ErrUnauthenticated, false, "principal", "denied", "invalid_principal"},
      {"owner record of another user",
       [](AuthWorld& x) {
         // The key's own principal keeps the old global id, so key and owner record disagree while
         // both are present.
         x.keys->UpdateKey(x.plom_key_id, [](auto& k) { k.user->GlobalUID = "guid-other"; });
       },
       "", plom, ErrUnauthenticated, false, "principal", "denied", "invalid_principal"},
      {"selection unknown", none, "ws-unknown", plom, ErrPermissionDenied, false,
       "workspace_resolve", "denied", "workspace_invalid"},
      {"selection mapping failed",
       [](AuthWorld& x) { x.plom->FailWith("ResolveSelectedWorkspace", MarkerError()); }, "ws-main",
       plom, ErrUnavailable, false, "workspace_resolve", "error", "workspace_mapping_unavailable"},
      {"Skelt key without selection", none, "", skelt, ErrPermissionDenied, false, "policy",
       "denied", "invalid_key"},
      {"Skelt access in another workspace",
       [](AuthWorld& x) { x.skelt->Move(x.global_uid, "ws-other"); }, "ws-main", skelt,
       ErrPermissionDenied, false, "workspace_resolve", "denied", "invalid_key"},
      {"Skelt resolver failed",
       [](AuthWorld& x) { x.skelt->FailWith("ResolveSkeltAccess", MarkerError()); }, "ws-main",
       skelt, ErrUnavailable, false, "workspace_resolve", "denied", "invalid_key"},
      {"workspace access refused", [](AuthWorld& x) { x.plom->Revoke(x.user_id, x.workspace); },
       "ws-main", plom, ErrPermissionDenied, false, "workspace_access", "denied",
       "workspace_denied"},
      {"workspace access check failed",
       [&](AuthWorld& x) { x.plom->FailWith("CheckWorkspaceAccess", db_error("55P03")); },
       "ws-main", plom, ErrUnavailable, false, "workspace_access", "error", "db_timeout"},
      {"Plom key", none, "", plom, Error(), false, "complete", "success", "ok"},
      {"Plom key with selection", none, "ws-main", plom, Error(), false, "complete", "success",
       "ok"},
      {"Skelt key with selection", none, "ws-main", skelt, Error(), false, "complete", "success",
       "ok"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new world per row keeps injected failures and revocations from leaking into the next row.
    AuthWorld x;
    row.change(x);
    // Installed after the change, so lines logged while preparing the world are not counted. It is
    // destroyed at the end of each pass, which frees the logger for the next row.
    CapturedLog log;
    // Read just before the attempt, because several rows share the same stage, outcome and reason;
    // the four malformed keys, for example, all raise one counter.
    const double before = Count(row.stage, row.outcome, row.reason);
    Context c = row.selection.empty() ? ctx : WithWorkspaceSelection(ctx, row.selection);
    const std::string key = row.key(x);
    Result<Principal> p = x.Build()->Authenticate(c, Bearer(key));
    Error got = ErrOf(p);
    // These rows return the typed dependency error, not the plain sentinel, so identity would not
    // match. The fixed text shows that the cause stays out of the message.
    if (row.wraps) {
      EXPECT_TRUE(got.Is(row.want)) << ErrText(got);
      EXPECT_EQ(got.Text(), "DEPENDENCY_UNAVAILABLE");
    } else {
      EXPECT_SENTINEL(got, row.want);
    }
    // Exactly one more: a path that recorded nothing or recorded twice would fail here, including
    // the rows where a dependency throws.
    EXPECT_EQ(Count(row.stage, row.outcome, row.reason), before + 1);
    const std::vector<std::string> lines = log.Lines();
    // Must be an ASSERT, since the checks below index lines[0] and would read past the end of an
    // empty vector.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("[PersonalKey] operation completed"), std::string::npos);
    EXPECT_NE(lines[0].find("\"stage\":\"" + row.stage + "\""), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("\"reason\":\"" + row.reason + "\""), std::string::npos) << lines[0];
    // The level depends on success alone: "denied" and "error" both log a warning.
    EXPECT_NE(
        lines[0].find(row.outcome == "success" ? "\"level\":\"info\"" : "\"level\":\"warning\""),
        std::string::npos);
    // The marker is the text carried by the injected errors, so its absence shows that raw
    // dependency messages are not logged.
    EXPECT_EQ(lines[0].find(testsupport::kMarker), std::string::npos);
    // Skips the first four characters of the token, so the line may show that prefix but not the
    // 43 characters after it in a valid key.
    EXPECT_EQ(lines[0].find(key.substr(4)), std::string::npos);
    // A malformed key must be refused before the key service is asked.
    if (row.stage == "validation") {
      EXPECT_EQ(x.keys->Calls("Authenticate"), 0);
    }
  }
}

// Checks the identity built for each source, then two configuration cases: capability credentials
// switched off, which leaves personal keys working, and no Plom access, which disables them.
TEST_F(PersonalKeyTest, Principals) {
  auto service = w.Build();
  Result<Principal> plom =
      service->Authenticate(WithWorkspaceSelection(ctx, "ws-main"), Bearer(w.plom_key));
  // Stops the test on failure, because the next line dereferences the result.
  ASSERT_TRUE(plom) << ErrText(ErrOf(plom));
  Identity id = plom->Identity();
  EXPECT_EQ(id.CredentialKind, "personal_key");
  EXPECT_EQ(id.CredentialID, w.plom_key_id);
  EXPECT_EQ(id.ApplicationID, "zelnor-plom");
  EXPECT_EQ(id.WorkspaceID, "ws-main");
  EXPECT_EQ(id.GlobalUID, w.global_uid);
  // The whole Plom scope set is granted at authentication; narrowing to what an operation requires
  // happens at authorisation. A scope added to that set changes this number.
  EXPECT_EQ(id.EffectiveScopes.Names().size(), 20u);
  // These fields belong to Skelt keys and to grants. Re-validation refuses a personal-key identity
  // that carries a grant.
  EXPECT_TRUE(id.OstrandeWorkspaceID.empty() && id.GrantID.empty() && id.GrantRevision == 0);

  // The selection is required here: a Skelt key without one is refused, as the failure table
  // shows.
  Result<Principal> skelt =
      service->Authenticate(WithWorkspaceSelection(ctx, "ws-main"), Bearer(w.skelt_key));
  ASSERT_TRUE(skelt) << ErrText(ErrOf(skelt));
  EXPECT_EQ(skelt->Identity().ApplicationID, "zelnor-skelt");
  // This value must match the billing record again at each re-validation of a Skelt key.
  EXPECT_EQ(skelt->Identity().OstrandeWorkspaceID, w.skelt_ostrande_workspace);

  // Personal keys are routed whether or not capability credentials are enabled.
  EXPECT_TRUE(w.Builder().Enabled(false).Build()->Authenticate(ctx, Bearer(w.plom_key)));
  // Not configured.
  EXPECT_SENTINEL(
      ErrOf(w.Builder().PlomAccess(nullptr).Build()->Authenticate(ctx, Bearer(w.plom_key))),
      ErrDisabled);
}

// Authenticates first and breaks something afterwards, to show that a principal obtained earlier
// does not outlive its key, its application or its own consistency.
TEST_F(PersonalKeyTest, Revalidation) {
  // change alters the world behind the service, tamper alters the principal itself. A row uses one
  // of the two, or neither for the unchanged case.
  struct Row {
    std::string name;
    std::function<void(AuthWorld&)> change;
    std::function<void(Principal&)> tamper;
    Error want;
  };
  auto none = [](AuthWorld&) {};
  auto keep = [](Principal&) {};
  // The tampered rows fail at different points. User 7 and grant revision 1 are caught by
  // comparison with the billing record, before any lookup; the foreign application id passes that
  // and fails against the policy's id after the key service has accepted the key.
  const std::vector<Row> rows = {
      {"unchanged", none, keep, Error()},
      {"key revoked", [](AuthWorld& x) { x.keys->Revoke(x.plom_key_id); }, keep,
       ErrUnauthenticated},
      {"key service failed",
       [](AuthWorld& x) { x.keys->FailWith("ValidatePrincipal", MarkerError()); }, keep,
       ErrUnavailable},
      {"application disabled",
       [](AuthWorld& x) { x.plom_app->Update([](Application& a) { a.Enabled = false; }); }, keep,
       ErrDisabled},
      {"identity's user changed", none,
       [](Principal& p) { PrincipalTestPeer::identity(p).UserID = 7; }, ErrUnauthenticated},
      {"identity carries a grant", none,
       [](Principal& p) { PrincipalTestPeer::identity(p).GrantRevision = 1; }, ErrUnauthenticated},
      {"identity of another application", none,
       [](Principal& p) { PrincipalTestPeer::identity(p).ApplicationID = "zelnor-skelt"; },
       ErrUnauthenticated},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    AuthWorld x;
    auto service = x.Build();
    Result<Principal> p = service->Authenticate(ctx, Bearer(x.plom_key));
    ASSERT_TRUE(p);
    // Applied after authentication, so the refusal must come from re-validation reading the
    // current state.
    row.change(x);
    // Works on a copy, which shares the billing record with the original but has its own identity
    // to alter.
    Principal principal = *p;
    row.tamper(principal);
    EXPECT_SENTINEL(ErrOf(service->ValidatePrincipal(ctx, principal)), row.want);
  }
}

// Covers what the context of a verified key carries, and the two cases in which the context comes
// back without a billing principal.
TEST_F(PersonalKeyTest, ContextWithPrincipal) {
  auto service = w.Build();
  Result<Principal> p =
      service->Authenticate(WithWorkspaceSelection(ctx, "ws-main"), Bearer(w.plom_key));
  ASSERT_TRUE(p);
  // The plain ctx has no selection, so the "ws-main" found below must come from the principal's
  // identity.
  Context c = service->ContextWithPrincipal(ctx, *p);
  const common::plombilling::Principal* billing = common::plombilling::PrincipalFrom(c);
  // An ASSERT, as the pointer is dereferenced next; the workspace pointer is treated the same way.
  ASSERT_NE(billing, nullptr);
  EXPECT_EQ(billing->KeyID, w.plom_key_id);
  ASSERT_NE(common::plombilling::WorkspaceFrom(c), nullptr);
  EXPECT_EQ(*common::plombilling::WorkspaceFrom(c), "ws-main");
  // The log fields are added by a separate, isolated step after the principal and workspace, so
  // they are checked on their own.
  EXPECT_EQ(obs::ExtractLoggerFieldString(c, "auth_origin"), "personal_key");
  EXPECT_EQ(obs::ExtractLoggerFieldString(c, "key_id"), w.plom_key_id);
  EXPECT_EQ(obs::ExtractLoggerFieldString(c, "workspace_id"), "ws-main");

  // Principals of other kinds, or of another service, leave the context as it is.
  Result<Principal> cred = service->Authenticate(ctx, Bearer(w.credential_token));
  // Confirms that the credential token was accepted; otherwise the next check would say nothing
  // about principals of other kinds.
  ASSERT_TRUE(cred);
  EXPECT_EQ(common::plombilling::PrincipalFrom(service->ContextWithPrincipal(ctx, *cred)), nullptr);
  // The principal is the one that worked above. Only the service differs, so the refusal rests on
  // who issued it.
  EXPECT_EQ(common::plombilling::PrincipalFrom(w.Build()->ContextWithPrincipal(ctx, *p)), nullptr);
}

// A logger that fails at every step.
class ThrowingLogger : public obs::Logger {
 public:
  // The exception has to come from here: Write is noexcept, so a throw inside it would end the
  // process, and it does nothing.
  bool Enabled(obs::Level) const override { throw std::runtime_error("logger broken"); }
  void Write(obs::Level, std::string_view, const obs::Fields&) noexcept override {}
};

// The observation is recorded from a destructor during return, where an escaping exception would
// terminate the program. Passing therefore shows that logging failures are contained as well as
// that the results stay the same.
TEST_F(PersonalKeyTest, BrokenLoggingChangesNoResult) {
  auto service = w.Build();
  obs::SetGlobalLogger(std::make_shared<ThrowingLogger>());
  EXPECT_TRUE(service->Authenticate(ctx, Bearer(w.plom_key)));
  // The refused path is tried too, since it logs at another level and must keep its own error.
  EXPECT_SENTINEL(ErrOf(service->Authenticate(ctx, Bearer(w.plom_key.substr(0, 46)))),
                  ErrUnauthenticated);
  // This time the logger works and its sink throws, so the failure arises deeper, while the line
  // is being written.
  obs::SetGlobalLogger(obs::NewTextLogger(
      [](std::string_view) -> Status { throw std::runtime_error("sink broken"); }));
  EXPECT_TRUE(service->Authenticate(ctx, Bearer(w.plom_key)));
  // The logger is global to the process; left in place it would break logging in the tests that
  // follow.
  obs::SetGlobalLogger(nullptr);
}

}  // namespace
}  // namespace zelnor::capabilityauth
