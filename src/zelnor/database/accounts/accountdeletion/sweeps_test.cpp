// The store sweeps of the account-deletion guard: the lock-order sweep of the fence against every
// guarded writer that takes its keys (the identity writes and key inserts of accounts/accounts,
// the project scope writes), over a few shared users and workspaces.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "tests/support/database.h"
#include "tests/support/lock_order_sweep.h"
#include "tests/support/status_matchers.h"
#include "tests/support/store_sweeps.h"
#include "zelnor/database/accounts/accountdeletion/guard.h"
#include "zelnor/database/accounts/accounts/personal_keys.h"
#include "zelnor/database/accounts/accounts/users.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/workspace/workspaces/records.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

// The outcome of a Result without its value.
template <class T>
Status StatusOf(const Result<T>& r) {
  if (!r) return Fail(r.error());
  return Ok();
}

// A fence installed and withdrawn again (its transaction rolled back), so that the writers keep
// writing while the fence takes its keys over and over.
const Error errFenceWithdrawn = Error::New("fence withdrawn");

class DeletionSweepsTest : public zelnor::testsupport::PostgresSessionTest {
 protected:
  void SetUp() override {
    PostgresSessionTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Status st =
        db_.AutoMigrate<AccountDeletionFencePO, ProjectPO, WorkspacePO, UserPO, PersonalAPIKeyPO>(
            ctx_);
    ZELNOR_ASSERT_OK(st);
    guarded_ = Database(db_, false);
    ZELNOR_ASSERT_OK(guarded_.EnableAccountDeletionGuards(ctx_));
    // Users 1 and 2 share the global uid g1 (one person, two accounts), user 3 is g3; projects p1
    // (user 1, workspace w1) and p2 (user 2, workspace w2).
    ZELNOR_ASSERT_OK(
        db_.ExecScript(ctx_,
                       "INSERT INTO users (id, external_id, global_uid, name, created_at, "
                       "updated_at) VALUES (1, 'e1', 'g1', 'u1', now(), now()), "
                       "(2, 'e2', 'g1', 'u2', now(), now()), "
                       "(3, 'e3', 'g3', 'u3', now(), now());"
                       "SELECT setval(pg_get_serial_sequence('users', 'id'), 3);"));
    for (const auto& [project, owner, workspace] :
         {std::tuple{"p1", 1, "w1"}, std::tuple{"p2", 2, "w2"}}) {
      ProjectPO p;
      p.ProjectID = project;
      p.UserID = owner;
      p.OstrandeWorkspaceID = workspace;
      ZELNOR_ASSERT_OK(db_.Create(ctx_, &p));
    }
  }

  // A guarded handle on a connection of its own.
  Database Handle(orm::Session s) {
    Database db(std::move(s), false);
    Status st = db.EnableAccountDeletionGuards(ctx_);
    ZELNOR_EXPECT_OK(st);
    return db;
  }
  Database Guarded(const orm::Session& s) const {
    Database db = guarded_;
    db.DB = s;
    return db;
  }
  static PersonalAPIKeyPO Key(int64_t user, const std::string& global, const std::string& workspace,
                              const std::string& n) {
    PersonalAPIKeyPO k;
    k.KeyID = "key-" + n;
    k.UserID = user;
    k.GlobalUID = global;
    k.WorkspaceID = workspace;
    k.Name = "label";
    k.SecretHash = "hash-" + n;
    k.RequestID = "req-" + n;
    return k;
  }
  // A key insert under the owner lock of g1, as the key service makes one: count, then insert.
  static Status OwnerLockedInsert(const Database& db, const Context& ctx, int64_t user,
                                  const std::string& workspace, const std::string& n) {
    return WithPersonalKeyOwnerLock(
        db, ctx, "g1", workspace, [&](const Database& tx, const std::vector<UserPO>&) -> Status {
          Result<int64_t> active = CountActivePersonalKeys(tx, ctx, user, Time());
          if (!active) return Fail(active.error());
          Result<bool> inserted = InsertPersonalKey(tx, ctx, Key(user, "g1", workspace, n));
          if (!inserted) return Fail(inserted.error());
          return Ok();
        });
  }
  // The fence of a deletion of the person g1 (users 1 and 2) and its workspace w1.
  static Status FencePerson(const Database& db, const Context& ctx) {
    return InstallAccountDeletionFences(
        db, ctx, "op-1", std::vector<int64_t>{1, 2}, std::vector<std::string>{"g1"},
        std::vector<std::string>{"e1", "e2"}, std::vector<std::string>{"w1"});
  }

  const Context ctx_ = Context::Background();
  Database guarded_;
};

TEST_F(DeletionSweepsTest, LockOrderSweep) {
  constexpr int kWorkers = 16;
  std::vector<Database> handles;
  for (int w = 0; w < kWorkers; ++w) {
    Result<orm::Session> s = OpenSession();
    ZELNOR_ASSERT_OK(s);
    handles.push_back(Handle(*s));
  }
  std::atomic<int64_t> keys{0}, serial{0};
  const std::string workspaces[] = {"w1", "w2"};
  const std::string globals[] = {"g1", "g1", "g3"};
  auto next = [&] { return std::to_string(++serial); };

  testsupport::LockOrderGroup group;
  group.name = "accounts/accountdeletion+guarded writers";
  group.ops = {
      {"InstallAccountDeletionFences", 2,
       [&](int w, std::mt19937_64& rng) -> Status {
         // A random subset of the shared subjects, fenced and withdrawn in one transaction.
         std::vector<int64_t> users;
         std::vector<std::string> gs, ws;
         for (int64_t u = 1; u <= 3; ++u) {
           if (rng() % 2) users.push_back(u);
         }
         if (rng() % 2) gs.push_back(globals[rng() % 3]);
         if (rng() % 2) ws.push_back(workspaces[rng() % 2]);
         if (users.empty()) users.push_back(1 + static_cast<int64_t>(rng() % 3));
         Status st = handles[w].DB.Transaction(ctx_, [&](orm::Session& tx) -> Status {
           if (Status in = InstallAccountDeletionFences(handles[w].WithTx(tx), ctx_, "op-sweep",
                                                        users, gs, {}, ws);
               !in) {
             return Fail(in.error());
           }
           return errFenceWithdrawn;
         });
         return !st && st.error().Is(errFenceWithdrawn) ? Ok() : st;
       }},
      {"UpdateUser", 2,
       [&](int w, std::mt19937_64& rng) -> Status {
         const int64_t id = 1 + static_cast<int64_t>(rng() % 3);
         UserPO u;
         u.ID = id;
         u.GlobalUID = globals[id - 1];
         u.ExternalID = "e" + std::to_string(id);
         u.Name = "n" + next();
         return UpdateUser(handles[w], ctx_, &u);
       }},
      {"InsertPersonalKey (owner lock)", 3,
       [&](int w, std::mt19937_64& rng) -> Status {
         Status st = OwnerLockedInsert(handles[w], ctx_, 1 + static_cast<int64_t>(rng() % 2),
                                       workspaces[rng() % 2], next());
         if (st) ++keys;
         return st;
       }},
      {"InsertPersonalKey (user lock)", 2,
       [&](int w, std::mt19937_64& rng) -> Status {
         const int64_t user = 1 + static_cast<int64_t>(rng() % 3);
         const std::string workspace = workspaces[rng() % 2];
         const std::string n = next();
         Status st =
             WithPersonalKeyUserLock(handles[w], ctx_, user, workspace,
                                     [&](const Database& tx, const std::vector<UserPO>&) -> Status {
                                       return StatusOf(InsertPersonalKey(
                                           tx, ctx_, Key(user, globals[user - 1], workspace, n)));
                                     });
         if (st) ++keys;
         return st;
       }},
      {"InsertPersonalKey", 1,
       [&](int w, std::mt19937_64& rng) -> Status {
         const int64_t user = 1 + static_cast<int64_t>(rng() % 3);
         Result<bool> inserted = InsertPersonalKey(
             handles[w], ctx_, Key(user, globals[user - 1], workspaces[rng() % 2], next()));
         if (!inserted) return Fail(inserted.error());
         ++keys;
         return Ok();
       }},
      {"WithAccountDeletionScopesWrite", 2,
       [&](int w, std::mt19937_64& rng) -> Status {
         const int64_t user = 1 + static_cast<int64_t>(rng() % 2);
         const std::vector<AccountDeletionWriteScope> scopes = {{user, user == 1 ? "p1" : "p2", ""},
                                                                {0, "", workspaces[rng() % 2]}};
         const std::string title = "t" + next();
         return WithAccountDeletionScopesWrite(
             handles[w], ctx_, scopes, [&](const Database& tx) -> Status {
               return StatusOf(tx.DB.Exec(
                   ctx_, "UPDATE projects SET title = ? WHERE project_id IN ('p1', 'p2')", title));
             });
       }},
  };
  group.tolerated = [](const Error& e) { return e.Is(ErrAccountDeleting); };
  group.invariants = [&](const Context& ctx) {
    std::vector<std::string> problems;
    std::vector<int64_t> n;
    if (Status st = db_.Scan(ctx, &n,
                             "SELECT (SELECT count(*) FROM account_deletion_fences) * 1000000 + "
                             "(SELECT count(*) FROM personal_api_keys)");
        !st || n.size() != 1) {
      return std::vector<std::string>{"count: " + (st ? "no row" : st.error().Text())};
    }
    if (n[0] / 1000000 != 0) problems.push_back("a withdrawn fence stayed");
    if (n[0] % 1000000 != keys.load()) {
      problems.push_back(std::to_string(n[0] % 1000000) + " keys stored, " +
                         std::to_string(keys.load()) + " inserts succeeded");
    }
    return problems;
  };
  group.options = {.workers = kWorkers, .duration = std::chrono::milliseconds(2000)};

  // The forced pairs: each writer that shares two or more locks with the fence (its keys and the
  // users rows), held after its first lock while the fence takes its first, in both orders; the
  // fence against another fence of the same person (its keys, exclusive and ascending, then its
  // rows); and the writers that lock two rows against themselves, held after their first row
  // lock (their fence keys are shared and never wait on one another): the owner-locked key
  // insert (the users rows of g1, users 1 and 2) and the project scope write (p1 and p2).
  // Left out, with one row alone in common besides shared keys: the guarded writers against
  // each other otherwise (an owner-locked insert and a user-locked one or an edit of user 1 or
  // 2 share that user's row; two edits or two user-locked inserts of one user, its row), and
  // the key insert without a lock (one statement).
  auto advisory = [](std::string_view call) {
    return [call](std::string_view sql) { return sql.find(call) != std::string_view::npos; };
  };
  const testsupport::ForcedSide fence{
      "InstallAccountDeletionFences", advisory("pg_advisory_xact_lock("),
      [&](const Context& ctx, const orm::Session& s) { return FencePerson(Guarded(s), ctx); }};
  auto reset = [&](const Context& ctx) {
    return db_.ExecScript(ctx,
                          "DELETE FROM account_deletion_fences; DELETE FROM personal_api_keys");
  };
  // The fence held once it has all its keys (at the insert of its rows): the user-locked insert
  // of user 2 takes none of the fence's first keys, and would run to its end past a fence held
  // at its first.
  testsupport::ForcedSide keyed = fence;
  keyed.first_lock = advisory("account_deletion_fences");
  group.forced = {
      {fence,
       {"InsertPersonalKey (owner lock)", advisory("pg_advisory_xact_lock_shared("),
        [&](const Context& ctx, const orm::Session& s) {
          return OwnerLockedInsert(Guarded(s), ctx, 1, "w1", "forced-" + next());
        }},
       reset},
      {keyed,
       {"InsertPersonalKey (user lock)", advisory("pg_advisory_xact_lock_shared("),
        [&](const Context& ctx, const orm::Session& s) {
          return WithPersonalKeyUserLock(
              Guarded(s), ctx, 2, "w1",
              [&](const Database& tx, const std::vector<UserPO>&) -> Status {
                return StatusOf(InsertPersonalKey(tx, ctx, Key(2, "g1", "w1", "forced-" + next())));
              });
        }},
       reset},
      {fence,
       {"UpdateUser", advisory("pg_advisory_xact_lock_shared("),
        [&](const Context& ctx, const orm::Session& s) {
          UserPO u;
          u.ID = 1;
          u.GlobalUID = "g1";
          u.ExternalID = "e1";
          u.Name = "forced";
          return UpdateUser(Guarded(s), ctx, &u);
        }},
       reset},
      {fence,
       {"WithAccountDeletionScopesWrite", advisory("pg_advisory_xact_lock_shared("),
        [&](const Context& ctx, const orm::Session& s) {
          const std::vector<AccountDeletionWriteScope> scopes = {{1, "p1", "w1"}};
          return WithAccountDeletionScopesWrite(
              Guarded(s), ctx, scopes, [&](const Database& tx) -> Status {
                return StatusOf(tx.DB.Exec(
                    ctx, "UPDATE projects SET title = 'forced' WHERE project_id = 'p1'"));
              });
        }},
       reset},
      {fence, fence, reset},
  };
  const testsupport::ForcedSide ownerLocked{
      "InsertPersonalKey (owner lock)",
      [](std::string_view sql) {
        return sql.find("\"users\"") != std::string_view::npos &&
               sql.find("FOR UPDATE") != std::string_view::npos;
      },
      [&](const Context& ctx, const orm::Session& s) {
        return OwnerLockedInsert(Guarded(s), ctx, 1, "w1", "forced-" + next());
      }};
  const testsupport::ForcedSide scopesWrite{
      "WithAccountDeletionScopesWrite",
      [](std::string_view sql) { return sql.starts_with("UPDATE projects"); },
      [&](const Context& ctx, const orm::Session& s) {
        const std::vector<AccountDeletionWriteScope> scopes = {{1, "p1", ""}, {2, "p2", ""}};
        return WithAccountDeletionScopesWrite(
            Guarded(s), ctx, scopes, [&](const Database& tx) -> Status {
              return StatusOf(tx.DB.Exec(
                  ctx, "UPDATE projects SET title = 'forced' WHERE project_id IN ('p1', 'p2')"));
            });
      }};
  group.forced.push_back({ownerLocked, ownerLocked, reset});
  group.forced.push_back({scopesWrite, scopesWrite, reset});
  testsupport::LockOrderSweep(db_, database_->dsn(), clock_.AsClock()).Expect(group);
}

// The fence's caller text (its operation id and workspace ids, stored in its rows): refused before
// any statement, or stored whole.
TEST_F(DeletionSweepsTest, TextSweep) {
  auto invalid = [](const Error& e) {
    return e.Text().find("holds a NUL byte or is not valid UTF-8") != std::string::npos;
  };
  auto fenceColumn = [&](const Context& ctx,
                         const std::string& column) -> Result<std::optional<std::string>> {
    std::vector<std::string> values;
    ZELNOR_RETURN_IF_ERROR(db_.Scan(ctx, &values,
                                    "SELECT " + column + " FROM account_deletion_fences WHERE " +
                                        column + " <> '' ORDER BY key LIMIT 1"));
    if (values.empty()) return std::optional<std::string>();
    return std::optional<std::string>(values[0]);
  };
  const std::vector<testsupport::TextRow> texts = {
      {
          .operation = "InstallAccountDeletionFences",
          .tables = {"account_deletion_fences"},
          .call = [&](const Context& ctx,
                      const std::string& text) -> Result<std::optional<std::string>> {
            ZELNOR_RETURN_IF_ERROR(InstallAccountDeletionFences(
                guarded_, ctx, text, std::vector<int64_t>{1}, {}, {}, {}));
            return fenceColumn(ctx, "operation_id");
          },
          .invalid = invalid,
      },
      {
          .operation = "InstallAccountDeletionFences (workspace)",
          .tables = {"account_deletion_fences"},
          .call = [&](const Context& ctx,
                      const std::string& text) -> Result<std::optional<std::string>> {
            ZELNOR_RETURN_IF_ERROR(InstallAccountDeletionFences(guarded_, ctx, "op-1", {}, {}, {},
                                                                std::vector<std::string>{text}));
            return fenceColumn(ctx, "workspace_id");
          },
          .invalid = invalid,
      },
  };
  testsupport::TextSweep(db_, statements_).Expect("accounts/accountdeletion", texts);
}

}  // namespace
}  // namespace zelnor::database
