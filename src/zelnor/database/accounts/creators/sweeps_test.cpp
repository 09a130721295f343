// The store sweeps of the creator stores: the grant's replay by its request id (real-clock terms,
// sixteen callers at once, one request id granted to two users at once) and the paged listings
// through ties.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "tests/support/atomicity_sweep.h"
#include "tests/support/replay_sweep.h"
#include "tests/support/store_sweeps.h"
#include "zelnor/database/accounts/creators/creators_testing.h"

namespace zelnor::database {
namespace {

class CreatorSweepsTest : public testsupport::CreatorStoreTest {
 protected:
  // Users 1 and 2, written with their ids.
  Status SeedUsers(const Context& ctx) {
    return db_.ExecScript(ctx,
                          "INSERT INTO users (id, external_id, name, created_at, updated_at) "
                          "VALUES (1, 'e1', 'Ada', now(), now()), (2, 'e2', 'Bo', now(), now())");
  }
  // The grant of request id key to user: terms from the call's real-clock time, a second level
  // for the different payload.
  Status GrantFor(const Context& ctx, const orm::Session& s, const testsupport::ReplayCall& call,
                  int64_t user) {
    CreatorCertificationPO c;
    c.ID = call.key;
    c.UserID = user;
    c.Level = call.variant == testsupport::kReplayDifferent ? "super" : "featured";
    c.StartsAt = call.at;
    c.EndsAt = call.at.Add(std::chrono::hours(24 * 30));
    c.CreatedBy = 1;
    c.NotificationTitle = "title";
    c.NotificationContent = "content";
    return CreateCreatorCertification(Database(s, false), ctx, &c, call.at);
  }
};

TEST_F(CreatorSweepsTest, ReplaySweep) {
  const std::vector<std::string> tables = {"users", "creator_profiles", "creator_certifications",
                                           "creator_certification_outbox"};
  auto conflict = [](const Error& e) { return e.Is(ErrCreatorCertificationConflict); };
  auto count = [&](const Context& ctx, const std::string& key) {
    return db_.Model<CreatorCertificationPO>().Where("id = ?", key).Count(ctx);
  };
  // The callers at once alternate between users 1 and 2: one request id granted to two users at
  // once has one winner, and the other user's callers get the conflict, never the key's violation.
  std::atomic<int> callers{0};
  const std::vector<testsupport::ReplayRow> rows = {
      {
          .operation = "CreateCreatorCertification",
          .tables = tables,
          .setup = [&](const Context& ctx) { return SeedUsers(ctx); },
          .call = [&](const Context& ctx, const orm::Session& s,
                      const testsupport::ReplayCall& call) { return GrantFor(ctx, s, call, 1); },
          .conflict = conflict,
          .count = count,
      },
      {
          .operation = "CreateCreatorCertification (two users)",
          .tables = tables,
          .setup = [&](const Context& ctx) { return SeedUsers(ctx); },
          .call = [&](const Context& ctx, const orm::Session& s,
                      const testsupport::ReplayCall& call) {
            const bool shared = call.key == "replay-sweep-key-2";
            return GrantFor(ctx, s, call, shared ? 1 + callers++ % 2 : 1);
          },
          .conflict = conflict,
          .count = count,
      },
  };
  testsupport::ReplaySweep(db_, database_->dsn(), clock_.AsClock())
      .Expect("accounts/creators", rows);
}

TEST_F(CreatorSweepsTest, PagingSweep) {
  const std::vector<testsupport::PageRow> rows = {
      {
          .operation = "ListCreatorProfiles",
          .tables = {"creator_profiles"},
          .seed =
              [&](const Context& ctx, int n) {
                return testsupport::SweepStatus(db_.Exec(
                    ctx,
                    "INSERT INTO creator_profiles (id, user_id, created_at, updated_at) SELECT "
                    "'profile-' || g, g, '2025-01-01Z', '2025-01-01Z' FROM generate_series(1, ?) g",
                    n));
              },
          .page = testsupport::PageByOffset(
              [&](const Context& ctx, int offset, int limit) -> Result<std::vector<std::string>> {
                Result<std::vector<CreatorProfilePO>> page =
                    ListCreatorProfiles(main_, ctx, limit, offset);
                if (!page) return Fail(page.error());
                std::vector<std::string> ids;
                for (const CreatorProfilePO& p : *page) ids.push_back(p.ID);
                return ids;
              }),
      },
      {
          .operation = "ListCreatorCertifications",
          .tables = {"creator_certifications", "users"},
          .seed =
              [&](const Context& ctx, int n) {
                return db_.ExecScript(
                    ctx, "INSERT INTO users (id, external_id, name, email, created_at, updated_at) "
                         "VALUES (1, 'e1', 'Ada', 'ada@example.com', now(), now());"
                         "INSERT INTO creator_certifications (id, user_id, level, starts_at, "
                         "created_by, notification_title, notification_content, created_at, "
                         "updated_at) SELECT 'cert-' || g, 1, 'featured', '2025-01-01Z', 1, 't', "
                         "'c', '2025-01-01Z', '2025-01-01Z' FROM generate_series(1, " +
                             std::to_string(n) + ") g");
              },
          .page = testsupport::PageByOffset(
              [&](const Context& ctx, int offset, int limit) -> Result<std::vector<std::string>> {
                Result<CreatorCertificationPage> page =
                    ListCreatorCertifications(main_, ctx, "ada", limit, offset);
                if (!page) return Fail(page.error());
                std::vector<std::string> ids;
                for (const CreatorCertificationPO& c : page->Certifications) ids.push_back(c.ID);
                return ids;
              }),
      },
  };
  testsupport::PagingSweep(db_).Expect("accounts/creators", rows);
}

}  // namespace
}  // namespace zelnor::database
