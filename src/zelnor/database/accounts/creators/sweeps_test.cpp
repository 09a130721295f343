// The store sweeps of the creator stores: the grant's replay by its request id (real-clock terms,
// sixteen callers at once, one request id granted to two users at once) and the paged listings
// through ties.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "tests/support/atomicity_sweep.h"
#include "tests/support/lock_order_sweep.h"
#include "tests/support/plan_sweep.h"
#include "tests/support/replay_sweep.h"
#include "tests/support/status_matchers.h"
#include "tests/support/store_sweeps.h"
#include "zelnor/base/strings.h"
#include "zelnor/database/accounts/creators/certification_admin.h"
#include "zelnor/database/accounts/creators/creators_testing.h"
#include "zelnor/database/errors.h"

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
          .call =
              [&](const Context& ctx, const orm::Session& s, const testsupport::ReplayCall& call) {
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

// The reads by many users: 70,000 user ids, one stored id repeated across batch bounds.
TEST_F(CreatorSweepsTest, IdListSweep) {
  auto seedUsers = [&](const Context& ctx, bool certified) -> Result<std::vector<std::string>> {
    std::string script =
        "INSERT INTO users (id, external_id, name, created_at, updated_at) SELECT g, 'e' || g, "
        "'n', now(), now() FROM generate_series(1, 5) g;"
        "INSERT INTO creator_profiles (id, user_id, created_at, updated_at) SELECT 'p' || g, g, "
        "now(), now() FROM generate_series(1, 5) g;";
    if (certified) {
      script +=
          "INSERT INTO creator_certifications (id, user_id, level, starts_at, created_by, "
          "notification_title, notification_content, created_at, updated_at) SELECT 'c' || g, g, "
          "'featured', '2020-01-01Z', 1, 't', 'c', now(), now() FROM generate_series(1, 5) g;";
    }
    ZELNOR_RETURN_IF_ERROR(db_.ExecScript(ctx, script));
    return std::vector<std::string>{"1", "2", "3", "4", "5"};
  };
  auto numbers = [](std::span<const std::string> ids) {
    std::vector<int64_t> out;
    for (const std::string& id : ids) out.push_back(std::stoll(id));
    return out;
  };
  const std::vector<std::string> tables = {"users", "creator_profiles", "creator_certifications"};
  const std::vector<testsupport::IdListRow> rows = {
      {
          .operation = "GetCreatorProfilesByUserIDs",
          .numeric = true,
          .tables = tables,
          .seed = [&](const Context& ctx) { return seedUsers(ctx, false); },
          .call = [&](const Context& ctx,
                      std::span<const std::string> ids) -> Result<std::vector<std::string>> {
            ZELNOR_ASSIGN_OR_RETURN(auto found,
                                    GetCreatorProfilesByUserIDs(main_, ctx, numbers(ids)));
            std::vector<std::string> out;
            for (const auto& [user, p] : found) out.push_back(std::to_string(p.UserID));
            return out;
          },
      },
      {
          .operation = "EffectiveCreatorCertifications",
          .numeric = true,
          .tables = tables,
          .seed = [&](const Context& ctx) { return seedUsers(ctx, true); },
          .call = [&](const Context& ctx,
                      std::span<const std::string> ids) -> Result<std::vector<std::string>> {
            ZELNOR_ASSIGN_OR_RETURN(
                auto found, EffectiveCreatorCertifications(main_, ctx, numbers(ids), clock_.Now()));
            std::vector<std::string> out;
            for (const auto& [user, c] : found) out.push_back(std::to_string(c.UserID));
            return out;
          },
      },
  };
  testsupport::IdListSweep(db_).Expect("accounts/creators", rows);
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
                    ctx,
                    "INSERT INTO users (id, external_id, name, email, created_at, updated_at) "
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

// Every certification write locks the user's row first; a grant with a request id then takes the
// id's advisory lock. Grants (of request ids two users share), revocations, changes of terms,
// revoke-alls and acknowledgements of two users run against each other.
//
// The forced pairs, each side held after its users row lock (every writer's first lock, but for
// the grant of one request id to two users, held after the id's lock):
// - the revocation, the change of terms, the revoke-all and the acknowledgement of one grant of
//   user 1, each against itself and the three others (ten pairs): the users row, then the grant;
// - grants of user 1 against each other (three pairs: with one request id, without one, one of
//   each): the users row, then the bare profile (and the id's lock, with one);
// - a grant of one request id to users 1 and 2: the id's lock, then the grant's row.
// Left out, with the users row alone in common: a grant against the revocation, the change, the
// revoke-all or the acknowledgement (those lock only grants that exist; the grant inserts a new
// one and finds the profile there already); writers of two users otherwise (nothing in common).
TEST_F(CreatorSweepsTest, LockOrderSweep) {
  ZELNOR_ASSERT_OK(SeedUsers(ctx_));
  constexpr int kWorkers = 16;
  std::vector<Database> handles;
  for (int w = 0; w < kWorkers; ++w) {
    Result<orm::Session> s = OpenSession();
    ZELNOR_ASSERT_OK(s);
    handles.emplace_back(*s, false);
  }
  std::atomic<int64_t> serial{0};
  const Time at = clock_.Now();
  auto grant = [&](const Database& db, int64_t user, const std::string& id) {
    CreatorCertificationPO c = Request(user, [&](CreatorCertificationPO& r) { r.ID = id; });
    c.StartsAt = at;
    return CreateCreatorCertification(db, ctx_, &c, at);
  };
  // Seeds a grant of each user to revoke and change.
  ZELNOR_ASSERT_OK(grant(main_, 1, "c-1"));
  ZELNOR_ASSERT_OK(grant(main_, 2, "c-2"));
  testsupport::LockOrderGroup group;
  group.name = "accounts/creators";
  group.ops = {
      {"CreateCreatorCertification", 3,
       [&](int w, std::mt19937_64& rng) -> Status {
         // Request ids r-0..r-3, each granted to either user: a lost race is the conflict.
         const std::string id =
             "r-" + std::to_string(rng() % 4) + "-" + std::to_string(serial.load() / 64);
         return grant(handles[w], 1 + static_cast<int64_t>(rng() % 2), id);
       }},
      {"CreateCreatorCertification (no request id)", 1,
       [&](int w, std::mt19937_64& rng) -> Status {
         ++serial;
         return grant(handles[w], 1 + static_cast<int64_t>(rng() % 2), "");
       }},
      {"RevokeCreatorCertification", 1,
       [&](int w, std::mt19937_64& rng) -> Status {
         return RevokeCreatorCertification(handles[w], ctx_, rng() % 2 ? "c-1" : "c-2", 9, at);
       }},
      {"UpdateCreatorCertification", 1,
       [&](int w, std::mt19937_64& rng) -> Status {
         // A grant of its own, changed at once (a revoke-all in between makes it revoked).
         const int64_t user = 1 + static_cast<int64_t>(rng() % 2);
         const std::string id = "u-" + std::to_string(++serial);
         if (Status st = grant(handles[w], user, id); !st) return st;
         CreatorCertificationTerms terms{"super", at, std::nullopt};
         Result<CreatorCertificationPO> r = UpdateCreatorCertification(handles[w], ctx_, id, terms);
         if (!r) return Fail(r.error());
         return Ok();
       }},
      {"RevokeUserCreatorCertifications", 1,
       [&](int w, std::mt19937_64& rng) -> Status {
         return RevokeUserCreatorCertifications(handles[w], ctx_,
                                                1 + static_cast<int64_t>(rng() % 2), 9, at);
       }},
      {"AcknowledgeCreatorCertification", 1,
       [&](int w, std::mt19937_64& rng) -> Status {
         // A grant of its own, delivered and acknowledged (it is the user's newest in force unless
         // another grant or a revoke-all came in between).
         const int64_t user = 1 + static_cast<int64_t>(rng() % 2);
         const std::string id = "a-" + std::to_string(++serial);
         if (Status st = grant(handles[w], user, id); !st) return st;
         if (Status st = MarkCreatorCertificationDelivered(handles[w], ctx_, id, 5, at); !st) {
           return st;
         }
         return AcknowledgeCreatorCertification(handles[w], ctx_, id, user, at);
       }},
  };
  group.tolerated = [](const Error& e) {
    // A grant of an id another user won; a change of a revoked grant; an acknowledgement of a
    // grant that is not the user's top one in force.
    return e.Is(ErrCreatorCertificationConflict) || e.Is(ErrCreatorCertificationRevoked) ||
           e.Is(orm::ErrRecordNotFound);
  };
  group.invariants = [&](const Context& ctx) {
    std::vector<std::string> problems;
    std::vector<int64_t> n;
    Status st = db_.Scan(ctx, &n,
                         "SELECT count(*) FROM creator_certifications c WHERE NOT EXISTS (SELECT "
                         "1 FROM creator_certification_outbox o WHERE o.certification_id = c.id) "
                         "OR (SELECT count(*) FROM creator_profiles p WHERE p.user_id = c.user_id) "
                         "<> 1");
    if (!st || n.size() != 1) return std::vector<std::string>{"count failed"};
    if (n[0] != 0) problems.push_back(std::to_string(n[0]) + " grants without outbox or profile");
    return problems;
  };
  group.options = {.workers = kWorkers, .duration = std::chrono::milliseconds(2000)};

  auto userLock = [](std::string_view sql) {
    return sql.find("FROM \"users\"") != std::string_view::npos &&
           sql.find("FOR UPDATE") != std::string_view::npos;
  };
  auto requestLock = [](std::string_view sql) {
    return sql.find("pg_advisory_xact_lock(") != std::string_view::npos;
  };
  auto side = [&](std::string name, std::function<Status(const Database&)> run,
                  std::function<bool(std::string_view)> first_lock) {
    return testsupport::ForcedSide{
        .name = std::move(name),
        .first_lock = std::move(first_lock),
        .run = [run](const Context&, const orm::Session& s) { return run(Database(s, false)); }};
  };
  // User 1 with one grant, c-1, delivered; no profile, so that a grant inserts its bare one.
  auto fresh = [&](const Context& ctx) -> Status {
    for (const char* sql :
         {"DELETE FROM creator_certification_outbox", "DELETE FROM creator_certifications",
          "DELETE FROM creator_profiles WHERE user_id = 1"}) {
      Result<int64_t> n = db_.Exec(ctx, sql);
      if (!n) return Fail(n.error());
    }
    ZELNOR_RETURN_IF_ERROR(grant(main_, 1, "c-1"));
    return MarkCreatorCertificationDelivered(main_, ctx, "c-1", 5, at);
  };
  const std::vector<testsupport::ForcedSide> grantWriters = {
      side(
          "RevokeCreatorCertification",
          [&](const Database& db) { return RevokeCreatorCertification(db, ctx_, "c-1", 9, at); },
          userLock),
      side(
          "UpdateCreatorCertification",
          [&](const Database& db) -> Status {
            CreatorCertificationTerms terms{"super", at, std::nullopt};
            return testsupport::SweepStatus(UpdateCreatorCertification(db, ctx_, "c-1", terms));
          },
          userLock),
      side(
          "RevokeUserCreatorCertifications",
          [&](const Database& db) { return RevokeUserCreatorCertifications(db, ctx_, 1, 9, at); },
          userLock),
      side(
          "AcknowledgeCreatorCertification",
          [&](const Database& db) {
            return AcknowledgeCreatorCertification(db, ctx_, "c-1", 1, at);
          },
          userLock),
  };
  for (size_t i = 0; i < grantWriters.size(); ++i) {
    for (size_t j = i; j < grantWriters.size(); ++j) {
      group.forced.push_back({.a = grantWriters[i], .b = grantWriters[j], .reset = fresh});
    }
  }
  auto grantOf = [&](std::string name, int64_t user, std::string id,
                     std::function<bool(std::string_view)> first_lock) {
    return side(
        std::move(name), [&, user, id](const Database& db) { return grant(db, user, id); },
        std::move(first_lock));
  };
  const testsupport::ForcedSide withID = grantOf("CreateCreatorCertification", 1, "r-f", userLock);
  const testsupport::ForcedSide withoutID =
      grantOf("CreateCreatorCertification (no request id)", 1, "", userLock);
  group.forced.push_back({.a = withID, .b = withID, .reset = fresh});
  group.forced.push_back({.a = withoutID, .b = withoutID, .reset = fresh});
  group.forced.push_back({.a = withID, .b = withoutID, .reset = fresh});
  group.forced.push_back(
      {.a = grantOf("CreateCreatorCertification (user 1)", 1, "r-f", requestLock),
       .b = grantOf("CreateCreatorCertification (user 2)", 2, "r-f", requestLock),
       .reset = fresh});
  testsupport::LockOrderSweep(db_, database_->dsn(), clock_.AsClock()).Expect(group);
}

TEST_F(CreatorSweepsTest, PlanSweep) {
  const std::vector<testsupport::PlanRow> rows = {
      {
          .operation = "ListCreatorProfiles",
          .tables = {"creator_profiles"},
          .seed =
              [&](const Context& ctx) {
                return testsupport::SweepStatus(
                    db_.Exec(ctx,
                             "INSERT INTO creator_profiles (id, user_id, created_at, updated_at) "
                             "SELECT 'profile-' || g, g, '2025-01-01Z', '2025-01-01Z' FROM "
                             "generate_series(1, 100000) g"));
              },
          .run =
              [&](const Context& ctx, const orm::Session& s) {
                return testsupport::SweepStatus(
                    ListCreatorProfiles(Database(s, false), ctx, 100, 0));
              },
      },
  };
  testsupport::PlanSweep(db_, database_->dsn(), clock_.AsClock()).Expect("accounts/creators", rows);
}

// Caller text of the profile and the grant: refused before any statement, or stored whole; blank
// and padded ids match nothing.
TEST_F(CreatorSweepsTest, TextSweep) {
  auto invalid = [](const Error& e) {
    return e.Text().find("holds a NUL byte or is not valid UTF-8") != std::string::npos;
  };
  auto seedUsers = [&](const Context& ctx) { return SeedUsers(ctx); };
  auto profileField = [&](const Context& ctx) -> Result<std::optional<std::string>> {
    ZELNOR_ASSIGN_OR_RETURN(auto stored, GetCreatorProfileByUserID(main_, ctx, 1));
    if (!stored) return std::optional<std::string>();
    return std::optional<std::string>(stored->BioTitle);
  };
  const std::vector<std::string> tables = {"users", "creator_profiles", "creator_certifications",
                                           "creator_certification_outbox"};
  const std::vector<testsupport::TextRow> texts = {
      {
          .operation = "CreateCreatorProfile",
          .tables = tables,
          .setup = seedUsers,
          .call = [&](const Context& ctx,
                      const std::string& text) -> Result<std::optional<std::string>> {
            CreatorProfilePO p;
            p.UserID = 1;
            p.BioTitle = text;
            ZELNOR_RETURN_IF_ERROR(CreateCreatorProfile(main_, ctx, &p));
            return profileField(ctx);
          },
          .invalid = invalid,
      },
      {
          .operation = "UpsertCreatorProfile",
          .tables = tables,
          .setup = seedUsers,
          .call = [&](const Context& ctx,
                      const std::string& text) -> Result<std::optional<std::string>> {
            CreatorProfilePO p;
            p.UserID = 1;
            p.BioTitle = text;
            ZELNOR_RETURN_IF_ERROR(UpsertCreatorProfile(main_, ctx, &p));
            return profileField(ctx);
          },
          .invalid = invalid,
      },
      {
          .operation = "SetCreatorProfileAvatarIfEmpty",
          .tables = tables,
          .setup = seedUsers,
          .call = [&](const Context& ctx,
                      const std::string& text) -> Result<std::optional<std::string>> {
            ZELNOR_RETURN_IF_ERROR(
                testsupport::SweepStatus(SetCreatorProfileAvatarIfEmpty(main_, ctx, 1, text)));
            ZELNOR_ASSIGN_OR_RETURN(auto stored, GetCreatorProfileByUserID(main_, ctx, 1));
            if (!stored) return std::optional<std::string>();
            // The path is stored trimmed: compare what the caller meant.
            return std::optional<std::string>(
                stored->AvatarPath == TrimSpace(text) ? text : stored->AvatarPath);
          },
          .invalid = invalid,
      },
      {
          .operation = "CreateCreatorCertification",
          .tables = tables,
          .setup = seedUsers,
          .call = [&](const Context& ctx,
                      const std::string& text) -> Result<std::optional<std::string>> {
            CreatorCertificationPO c = Request(1, [&](CreatorCertificationPO& r) {
              r.ID = "grant-1";
              r.NotificationTitle = text;
              r.NotificationContent = text;
            });
            ZELNOR_RETURN_IF_ERROR(CreateCreatorCertification(main_, ctx, &c, clock_.Now()));
            const CreatorCertificationPO stored = Stored("grant-1");
            return std::optional<std::string>(stored.NotificationContent);
          },
          .invalid = invalid,
      },
  };
  const std::vector<testsupport::BlankIdRow> blanks = {
      {
          .operation = "GetCreatorProfileByID",
          .tables = tables,
          .seed = [&](const Context& ctx) -> Result<std::string> {
            ZELNOR_RETURN_IF_ERROR(SeedUsers(ctx));
            CreatorProfilePO p;
            p.ID = "profile-1";
            p.UserID = 1;
            ZELNOR_RETURN_IF_ERROR(CreateCreatorProfile(main_, ctx, &p));
            return std::string("profile-1");
          },
          .call = [&](const Context& ctx, const std::string& id) -> Result<bool> {
            ZELNOR_ASSIGN_OR_RETURN(auto found, GetCreatorProfileByID(main_, ctx, id));
            return found.has_value();
          },
      },
      {
          .operation = "CreatorCertificationNotificationDelivered",
          .tables = tables,
          .seed = [&](const Context& ctx) -> Result<std::string> {
            ZELNOR_RETURN_IF_ERROR(SeedUsers(ctx));
            CreatorCertificationPO c =
                Request(1, [](CreatorCertificationPO& r) { r.ID = "grant-1"; });
            ZELNOR_RETURN_IF_ERROR(CreateCreatorCertification(main_, ctx, &c, clock_.Now()));
            return std::string("grant-1");
          },
          .call = [&](const Context& ctx, const std::string& id) -> Result<bool> {
            Result<bool> delivered = CreatorCertificationNotificationDelivered(main_, ctx, id);
            if (!delivered) return Fail(delivered.error());
            return true;  // the outbox row of the id was read
          },
      },
  };
  testsupport::TextSweep(db_, statements_).Expect("accounts/creators", texts, blanks);
}

}  // namespace
}  // namespace zelnor::database
