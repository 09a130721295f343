// The store sweeps of the account-deletion steps: the lock-order sweep of the frozen-scope steps
// (apply, repair, standalone transfer, backfill, the fence again) against each other and against
// guarded writers of the scope's other people (users 3 and 4, owners and members of its
// workspaces), on sixteen connections over the seeded identity.
//
// The forced pairs, each side held after its first lock the other can wait for (a step's first
// fence key, exclusive, or against a guarded writer its first users row lock, once it holds all
// its keys; a guarded writer's users row, its fence keys being shared):
// - the five steps (apply, repair, transfer, backfill, fence), each against itself and the four
//   others (fifteen pairs): the scope's fence keys, exclusive and ascending, then the users rows
//   (and, but for the fence, the workspaces, members and the scope's rows);
// - each of the four frozen-scope steps against the edit of user 3 (the fence key of user 3,
//   owner of w-member, w-foreign and the handed-off threads, and the users row) and against a key
//   insert of user 3 in pub-member under the user lock (those two and pub-member's key): eight
//   pairs.
// Left out: the fence against either writer of user 3 (it locks only the deleted person's keys
// and users rows 1 and 2, and pub-member is not theirs); writers of user 4 (its key and its row
// are no step's; a key of user 4 in pub-own or pub-member shares that one workspace key alone);
// the writers of user 3 against each other (their keys are shared: the users row alone).
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "tests/support/lock_order_sweep.h"
#include "tests/support/status_matchers.h"
#include "tests/support/store_sweeps.h"
#include "zelnor/database/accounts/accountdeletionsteps/closure.h"
#include "zelnor/database/accounts/accountdeletionsteps/member_transfer.h"
#include "zelnor/database/accounts/accountdeletionsteps/soft_delete_steps_testing.h"
#include "zelnor/database/accounts/accounts/personal_keys.h"
#include "zelnor/database/accounts/accounts/users.h"
#include "zelnor/database/errors.h"

namespace zelnor::database {
namespace {

class DeletionStepsSweepsTest : public testsupport::SoftDeleteStepsTest {};

TEST_F(DeletionStepsSweepsTest, LockOrderSweep) {
  constexpr int kWorkers = 16;
  std::vector<Database> handles;
  for (int w = 0; w < kWorkers; ++w) {
    Result<orm::Session> s = OpenSession();
    ZELNOR_ASSERT_OK(s);
    handles.emplace_back(*s, false);
    ZELNOR_ASSERT_OK(handles.back().EnableAccountDeletionGuards(ctx_));
  }
  // The inventory the steps run on: a step that finds it stale (a transfer or a writer changed the
  // scope) walks again, fences the new inventory and runs on it, as the host resumes a deletion.
  std::mutex mu;
  AccountDeletionInventory current = saved_;
  auto step = [&](int w, const std::function<Status(const AccountDeletionInventory&)>& run) {
    AccountDeletionInventory inv;
    {
      std::lock_guard lock(mu);
      inv = current;
    }
    Status st = run(inv);
    if (st || !st.error().Is(ErrAccountDeletionScopeChanged)) return st;
    Result<AccountDeletionInventory> walked =
        InventoryAccountDeletion(handles[w], ctx_, AccountDeletionIdentity{.GlobalUID = "g1"});
    if (!walked) return Status(Fail(walked.error()));
    inv = RoundTrip(*walked);
    if (Status fenced = FenceAccountDeletion(handles[w], ctx_, "op-1", inv); !fenced) {
      return fenced;
    }
    {
      std::lock_guard lock(mu);
      current = inv;
    }
    return run(inv);
  };
  std::atomic<int64_t> serial{0};
  const std::string keyWorkspaces[] = {"pub-own", "pub-member"};

  testsupport::LockOrderGroup group;
  group.name = "accounts/accountdeletionsteps+guarded writers";
  group.ops = {
      {"ApplyAccountDeletionSoftDelete", 2,
       [&](int w, std::mt19937_64&) {
         return step(w, [&](const AccountDeletionInventory& inv) {
           return ApplyAccountDeletionSoftDelete(handles[w], ctx_, "op-1", "cmd-1", inv);
         });
       }},
      {"RepairAccountDeletionSoftDeleted", 3,
       [&](int w, std::mt19937_64&) {
         return step(w, [&](const AccountDeletionInventory& inv) {
           return RepairAccountDeletionSoftDeleted(handles[w], ctx_, "op-1", inv);
         });
       }},
      {"TransferAccountDeletionMemberAssets", 1,
       [&](int w, std::mt19937_64&) {
         return step(w, [&](const AccountDeletionInventory& inv) {
           return TransferAccountDeletionMemberAssets(handles[w], ctx_, "op-1", "cmd-0", inv);
         });
       }},
      {"BackfillAccountDeletionUserDeleteAt", 1,
       [&](int w, std::mt19937_64&) {
         return step(w, [&](const AccountDeletionInventory& inv) -> Status {
           Result<int64_t> n =
               BackfillAccountDeletionUserDeleteAt(handles[w], ctx_, "op-1", inv, false);
           if (!n) return Fail(n.error());
           return Ok();
         });
       }},
      {"FenceAccountDeletion", 1,
       [&](int w, std::mt19937_64&) {
         return step(w, [&](const AccountDeletionInventory& inv) {
           return FenceAccountDeletion(handles[w], ctx_, "op-1", inv);
         });
       }},
      {"UpdateUser", 3,
       [&](int w, std::mt19937_64& rng) -> Status {
         UserPO u;
         u.ID = 3 + static_cast<int64_t>(rng() % 2);
         u.Name = "n" + std::to_string(++serial);
         return UpdateUser(handles[w], ctx_, &u);
       }},
      {"InsertPersonalKey (user lock)", 3,
       [&](int w, std::mt19937_64& rng) -> Status {
         const int64_t user = 3 + static_cast<int64_t>(rng() % 2);
         const std::string workspace = keyWorkspaces[rng() % 2];
         const std::string n = std::to_string(++serial);
         return WithPersonalKeyUserLock(
             handles[w], ctx_, user, workspace,
             [&](const Database& tx, const std::vector<UserPO>&) -> Status {
               PersonalAPIKeyPO k;
               k.KeyID = "sweep-" + n;
               k.UserID = user;
               k.GlobalUID = user == 3 ? "g3" : "g4";
               k.WorkspaceID = workspace;
               k.Name = "sweep";
               k.SecretHash = "sweep-hash-" + n;
               k.RequestID = "sweep-req-" + n;
               Result<bool> inserted = InsertPersonalKey(tx, ctx_, k);
               if (!inserted) return Fail(inserted.error());
               return Ok();
             });
       }},
  };
  // Lost races of the steps (an apply the transfer made stale, a repair or backfill before the
  // apply) and writers refused by a fence.
  group.tolerated = [](const Error& e) {
    return e.Is(ErrAccountDeletionScopeChanged) || e.Is(ErrAccountDeletionNotApplied) ||
           e.Is(ErrAccountDeleting);
  };
  // Afterwards the deletion resumes to its applied, verified state.
  group.invariants = [&](const Context&) {
    std::vector<std::string> problems;
    Status st = Apply(saved_);
    if (!st && st.error().Is(ErrAccountDeletionScopeChanged)) {
      saved_ = RoundTrip(Inventory(guarded_));
      st = FenceAccountDeletion(guarded_, ctx_, "op-1", saved_);
      if (st) st = Apply(saved_);
    }
    if (st) st = Verify(saved_);
    if (!st) problems.push_back("the deletion does not resume: " + st.error().Text());
    return problems;
  };
  group.options = {.workers = kWorkers, .duration = std::chrono::milliseconds(3000)};

  // A guarded handle on a forced pair's session.
  auto on = [&](const orm::Session& s) {
    Database db = guarded_;
    db.DB = s;
    return db;
  };
  auto exclusiveKey = [](std::string_view sql) {
    return sql.find("pg_advisory_xact_lock(") != std::string_view::npos;
  };
  // A lock of users rows: FOR UPDATE, or a guarded edit's UPDATE.
  auto usersRow = [](std::string_view sql) {
    return sql.find("users") != std::string_view::npos &&
           (sql.find("FOR UPDATE") != std::string_view::npos || sql.starts_with("UPDATE"));
  };
  auto stepSide = [&](std::string name,
                      std::function<Status(const Database&, const Context&)> run) {
    return testsupport::ForcedSide{
        .name = std::move(name),
        .first_lock = exclusiveKey,
        .run = [&, run](const Context& ctx, const orm::Session& s) { return run(on(s), ctx); }};
  };
  const std::vector<testsupport::ForcedSide> steps = {
      stepSide("ApplyAccountDeletionSoftDelete",
               [&](const Database& db, const Context& ctx) {
                 return ApplyAccountDeletionSoftDelete(db, ctx, "op-1", "cmd-1", saved_);
               }),
      stepSide("RepairAccountDeletionSoftDeleted",
               [&](const Database& db, const Context& ctx) {
                 return RepairAccountDeletionSoftDeleted(db, ctx, "op-1", saved_);
               }),
      stepSide("TransferAccountDeletionMemberAssets",
               [&](const Database& db, const Context& ctx) {
                 return TransferAccountDeletionMemberAssets(db, ctx, "op-1", "cmd-0", saved_);
               }),
      stepSide("BackfillAccountDeletionUserDeleteAt",
               [&](const Database& db, const Context& ctx) -> Status {
                 Result<int64_t> n =
                     BackfillAccountDeletionUserDeleteAt(db, ctx, "op-1", saved_, false);
                 if (!n) return Fail(n.error());
                 return Ok();
               }),
      stepSide("FenceAccountDeletion",
               [&](const Database& db, const Context& ctx) {
                 return FenceAccountDeletion(db, ctx, "op-1", saved_);
               }),
  };
  const std::vector<testsupport::ForcedSide> writers = {
      {.name = "UpdateUser",
       .first_lock = usersRow,
       .run = [&](const Context& ctx, const orm::Session& s) -> Status {
         UserPO u;
         u.ID = 3;
         u.Name = "forced";
         return UpdateUser(on(s), ctx, &u);
       }},
      {.name = "InsertPersonalKey (user lock)",
       .first_lock = usersRow,
       .run = [&](const Context& ctx, const orm::Session& s) -> Status {
         return WithPersonalKeyUserLock(
             on(s), ctx, 3, "pub-member",
             [&](const Database& tx, const std::vector<UserPO>&) -> Status {
               PersonalAPIKeyPO k;
               k.KeyID = "forced-" + std::to_string(++serial);
               k.UserID = 3;
               k.GlobalUID = "g3";
               k.WorkspaceID = "pub-member";
               k.Name = "forced";
               k.SecretHash = "forced-hash-" + k.KeyID;
               k.RequestID = "forced-req-" + k.KeyID;
               Result<bool> inserted = InsertPersonalKey(tx, ctx, k);
               if (!inserted) return Fail(inserted.error());
               return Ok();
             });
       }},
  };
  // The seed walked, saved and fenced again (and applied, for a repair or a backfill against
  // each other, so that both find work).
  const std::function<Status(const Context&)> fenced = [&](const Context&) -> Status {
    Reseed();
    return HasFailure() ? Errorf("the seed failed") : Ok();
  };
  const std::function<Status(const Context&)> applied = [&](const Context&) -> Status {
    Reseed();
    if (HasFailure()) return Errorf("the seed failed");
    return Apply(saved_);
  };
  auto after = [](const testsupport::ForcedSide& side) {
    return side.name == "RepairAccountDeletionSoftDeleted" ||
           side.name == "BackfillAccountDeletionUserDeleteAt";
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    for (size_t j = i; j < steps.size(); ++j) {
      group.forced.push_back({.a = steps[i],
                              .b = steps[j],
                              .reset = after(steps[i]) && after(steps[j]) ? applied : fenced});
    }
  }
  // Against a writer of user 3 a step is held once it has all its keys (at its first row lock):
  // user 3's key is not its first, and a writer that finds the step's first key free would run
  // to its end before the step takes user 3's.
  for (size_t i = 0; i + 1 < steps.size(); ++i) {
    testsupport::ForcedSide keyed = steps[i];
    keyed.first_lock = usersRow;
    for (const testsupport::ForcedSide& writer : writers) {
      group.forced.push_back({.a = keyed, .b = writer, .reset = fenced});
    }
  }
  testsupport::LockOrderSweep(db_, database_->dsn(), clock_.AsClock()).Expect(group);
}

// The caller text the steps store (the operation id in the fence rows and the receipt, the command
// id in the handoff rows): refused before any statement, or stored whole.
TEST_F(DeletionStepsSweepsTest, TextSweep) {
  auto invalid = [](const Error& e) {
    return e.Text().find("holds a NUL byte or is not valid UTF-8") != std::string::npos;
  };
  auto column = [&](const std::string& sql) -> std::optional<std::string> {
    std::vector<std::string> values = Column(sql);
    if (values.empty()) return std::nullopt;
    return values.front();
  };
  // The seed walked again, unfenced: the fence of each case is the operation's first.
  auto unfenced = [&](const Context&) -> Status {
    Reseed();
    Exec("DELETE FROM account_deletion_fences WHERE operation_id = 'op-1'");
    return HasFailure() ? Errorf("the seed failed") : Ok();
  };
  const std::function<Status(const Context&)> fenced = [&](const Context&) -> Status {
    Reseed();
    return HasFailure() ? Errorf("the seed failed") : Ok();
  };
  const std::vector<testsupport::TextRow> texts = {
      {
          .operation = "FenceAccountDeletion",
          .setup = unfenced,
          .call = [&](const Context& ctx,
                      const std::string& text) -> Result<std::optional<std::string>> {
            ZELNOR_RETURN_IF_ERROR(FenceAccountDeletion(guarded_, ctx, text, saved_));
            return column(
                "SELECT operation_id FROM account_deletion_fences WHERE operation_id "
                "<> 'op-old' LIMIT 1");
          },
          .invalid = invalid,
      },
      {
          .operation = "TransferAccountDeletionMemberAssets",
          .setup = fenced,
          .call = [&](const Context& ctx,
                      const std::string& text) -> Result<std::optional<std::string>> {
            ZELNOR_RETURN_IF_ERROR(
                TransferAccountDeletionMemberAssets(guarded_, ctx, "op-1", text, saved_));
            return column("SELECT source_command_id FROM account_deletion_handoffs LIMIT 1");
          },
          .invalid = invalid,
      },
  };
  testsupport::TextSweep(db_, statements_).Expect("accounts/accountdeletionsteps", texts);
}

}  // namespace
}  // namespace zelnor::database
