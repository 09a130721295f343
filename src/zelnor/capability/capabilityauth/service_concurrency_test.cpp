// Many requests on one Service while another thread revokes: every answer is a success or the
// sentinel of the revocation, and once the revocations are done no caller gets through. Built
// again with ThreadSanitizer (ZELNOR_TSAN).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "zelnor/capability/capabilityauth/auth_testing.h"
#include "zelnor/capability/personalkey/personalkey.h"
#include "zelnor/obs/log.h"

namespace zelnor::capabilityauth {

using namespace testsupport;  // the helpers of auth_testing.h
namespace {

using testsupport::AuthWorld;

// Runs 32 threads that authenticate, authorise and check an empty delegation on one shared Service
// while another thread revokes a credential, an OAuth binding and a personal key. Workers record
// surprises in atomic counters, which the main thread judges after joining them all. The logger
// reports every level as enabled and drops what it receives.
class DiscardLogger : public obs::Logger {
 public:
  bool Enabled(obs::Level) const override { return true; }
  void Write(obs::Level, std::string_view, const obs::Fields&) noexcept override {}
};

TEST(ServiceConcurrencyTest, AuthenticateAndAuthorizeWhileRevoking) {
  obs::SetGlobalLogger(std::make_shared<DiscardLogger>());
  personalkey::Init();
  AuthWorld w;
  auto service = w.Build();
  const ScopeSet required = MustScopes({"project:read"});
  constexpr int kThreads = 32;
  constexpr int kRounds = 60;

  std::atomic<bool> revoked{false};
  std::atomic<int> unexpected{0};
  std::atomic<int> successes_after{0};
  auto expected = [](const Error& err) {
    return !err || err == ErrUnauthenticated || err == ErrPermissionDenied;
  };

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const Context ctx = WithWorkspaceSelection(Context::Background(), w.workspace);
      for (int i = 0; i < kRounds; ++i) {
        // Read before the request starts, so a counted success began after all revocations were
        // finished. Reading it later would also count requests that had rightly succeeded during
        // the race.
        const bool done = revoked.load();
        Result<Principal> p;
        // Each thread rotates through the four kinds: thread 1 starts with the OAuth token, then
        // takes the personal key. 60 rounds give 15 of each kind per thread.
        switch ((t + i) % 4) {
          case 0:
            p = service->Authenticate(ctx, Bearer(w.credential_token));
            break;
          case 1:
            p = service->Authenticate(ctx, Bearer(w.oauth_token));
            break;
          case 2:
            p = service->Authenticate(ctx, Bearer(w.plom_key));
            break;
          default:
            p = service->AuthenticateFirstParty(ctx, w.first_party_identity);
            break;
        }
        if (!p) {
          if (!expected(p.error())) unexpected++;
          continue;
        }
        Result<ProjectAccess> a =
            service->AuthorizeWorkspaceOperation(ctx, *p, required, w.project);
        if (!a && !expected(a.error())) unexpected++;
        // Kind 3 is the first party, which is never revoked and may go on succeeding.
        if (done && (t + i) % 4 != 3 && (p || a)) successes_after++;
        // An empty delegation must be refused in the same way before, during and after the
        // revocations.
        Status d = service->AuthorizeTaskExecution(ctx, TaskDelegation{});
        if (d.error() != ErrPermissionDenied) unexpected++;
      }
    });
  }
  std::thread revoker([&] {
    const Context ctx;
    const Time now = w.clock.Now();
    // Updates that change nothing keep the store busy beside the workers before the first
    // revocation.
    for (int i = 0; i < 200; ++i) {
      w.repository->UpdateCredential("cred-other", [](Credential&) {});
    }
    (void)w.repository->RevokeCredential(ctx, w.credential_id, now);
    w.bindings->UpdateBinding(w.binding.ID, [&](OAuthBinding& b) { b.RevokedAt = now; });
    w.keys->Revoke(w.plom_key_id);
    // Raised last, because a worker that sees it relies on all three revocations being in place.
    revoked.store(true);
  });
  revoker.join();
  for (std::thread& t : threads) t.join();

  EXPECT_EQ(unexpected.load(), 0);
  EXPECT_EQ(successes_after.load(), 0);
  // After the revocations, every revoked kind is refused; the first party is unaffected.
  const Context ctx = WithWorkspaceSelection(Context::Background(), w.workspace);
  EXPECT_SENTINEL(ErrOf(service->Authenticate(ctx, Bearer(w.credential_token))),
                  ErrUnauthenticated);
  // A revoked binding takes away permission, whereas a revoked credential or key no longer
  // authenticates at all; hence the different sentinel.
  EXPECT_SENTINEL(ErrOf(service->Authenticate(ctx, Bearer(w.oauth_token))), ErrPermissionDenied);
  EXPECT_SENTINEL(ErrOf(service->Authenticate(ctx, Bearer(w.plom_key))), ErrUnauthenticated);
  EXPECT_TRUE(service->AuthenticateFirstParty(ctx, w.first_party_identity));
  obs::SetGlobalLogger(nullptr);
}

}  // namespace
}  // namespace zelnor::capabilityauth
