/*
 * Runs the account closure against a PostgreSQL store: people are seeded, an inventory of one
 * identity is taken, applied under an operation id, and the rows are read back. Apply, recovery
 * and backfill take that inventory again and refuse when it no longer fits the database. Fences,
 * receipt, delete_at and revoked_at commit together, so table snapshots show that a refused or
 * broken run leaves nothing behind. The fixture's clock_ fixes the stamped instant and statements_
 * records what was sent or makes a chosen statement fail. The last tests run guarded writers
 * beside the closure.
 */
#include "zelnor/database/accounts/accountdeletionsteps/closure.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/at_once.h"
#include "tests/support/deletion_faults.h"
#include "tests/support/statement_pause.h"
#include "tests/support/status_matchers.h"
#include "zelnor/base/json/record.h"
#include "zelnor/database/accounts/accountdeletion/guard_testing.h"
#include "zelnor/database/accounts/accountdeletionsteps/closure_internal.h"
#include "zelnor/database/accounts/accountdeletionsteps/handoff_records.h"
#include "zelnor/database/accounts/accountdeletionsteps/handoff_records_internal.h"
#include "zelnor/database/accounts/accountdeletionsteps/key_race_testing.h"
#include "zelnor/database/accounts/accountdeletionsteps/kill_testing.h"
#include "zelnor/database/accounts/accountdeletionsteps/scope_version.h"
#include "zelnor/database/accounts/accountdeletionsteps/soft_delete.h"
#include "zelnor/database/accounts/accountdeletionsteps/soft_delete_internal.h"
#include "zelnor/database/accounts/accounts/accounts_testing.h"
#include "zelnor/database/accounts/accounts/personal_keys.h"
#include "zelnor/database/accounts/accounts/users.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/publishing/templaterecords/records.h"
#include "zelnor/database/publishing/templates/guard.h"
#include "zelnor/database/workspace/projects/records.h"
#include "zelnor/database/workspace/projectstore/projects.h"
#include "zelnor/database/workspace/workspaces/records.h"

namespace zelnor::database {
namespace {

using testsupport::ErrorOf;

// What a snapshot covers. The receipt of an applied operation is a row of account_deletion_fences
// as well, so equal snapshots also mean that no receipt was added. A write to another table would
// not show.
const std::vector<std::string> kClosureTables = {"users", "personal_api_keys",
                                                 "account_deletion_fences"};

// Adds seeding, inventory and read-back helpers to the accounts store fixture. The helpers report
// a failure without ending the test and then return an empty value, so look at the first reported
// failure before the later ones.
class ClosureTest : public testsupport::AccountsStoreTest {
 protected:
  // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
  // checked here before the database is used.
  void SetUp() override {
    AccountsStoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ZELNOR_ASSERT_OK(db_.AutoMigrate<WorkspacePO>(ctx_));
    // The nanoseconds go beyond what PostgreSQL stores: 123456789 ns must come back as .123456,
    // which shows that the instant is cut to whole microseconds and not rounded up to .123457.
    clock_.Set(Time::FromUnix(1750000000, 123456789));
  }
  // A person with two accounts under one global uid, each with an active, an expired and a
  // revoked key.
  std::vector<UserPO> SeedPerson(const std::string& g) {
    // Both accounts share the global uid but have different external ids, "ext-g1" and "ext2-g1"
    // for g1. The identity tests rely on that difference.
    std::vector<UserPO> users = {SeedUser("ext-" + g, g + "@a", g),
                                 SeedUser("ext2-" + g, g + "@b", g)};
    for (const UserPO& u : users) {
      for (const char* kind : {"active", "expired", "revoked"}) {
        // The key id ends in the kind, with the user's id before it. Later statements select keys
        // by that ending (LIKE '%active', NOT LIKE '%revoked'), so a new kind must not end in one
        // of those words by accident.
        PersonalAPIKeyPO k = MakeKey(u, g + std::to_string(u.ID) + kind);
        k.CreatedAt = Time::FromUnix(1700000000, 0);
        if (std::string(kind) == "expired") k.ExpiresAt = Time::FromUnix(1700000001, 0);
        // An earlier revocation, 2023-11-14 22:13:22 UTC, which the closure has to leave as it is.
        if (std::string(kind) == "revoked") k.RevokedAt = Time::FromUnix(1700000002, 0);
        Status st = db_.Create(ctx_, &k);
        ZELNOR_EXPECT_OK(st);
      }
    }
    return users;
  }
  // Takes the inventory by global uid alone, with no aliases, product user ids or external id. If
  // it fails, the empty inventory returned has no users, and the closure refuses that too.
  AccountDeletionInventory Closure(const std::string& g) {
    Result<AccountDeletionInventory> inv =
        InventoryAccountClosure(guarded_, ctx_, AccountDeletionIdentity{.GlobalUID = g});
    ZELNOR_EXPECT_OK(inv);
    return inv.value_or(AccountDeletionInventory());
  }
  // Reads through db_, so it sees committed rows. Take it after the last seeding step of a test,
  // or the comparison will report the test's own writes.
  testsupport::TableSnapshot Snapshot() {
    Result<testsupport::TableSnapshot> s = testsupport::SnapshotTables(db_, ctx_, kClosureTables);
    ZELNOR_EXPECT_OK(s);
    return s.value_or(testsupport::TableSnapshot());
  }
  // Reads one text column. Callers cast to ::text and compare exact strings, so the expected "+00"
  // endings depend on a session that shows timestamps in UTC.
  std::vector<std::string> Column(const std::string& sql) {
    std::vector<std::string> out;
    Status st = db_.Scan(ctx_, &out, sql);
    ZELNOR_EXPECT_OK(st) << sql << ": " << st.error().Text();
    return out;
  }
};

// An identity without local users still gets an inventory, marked with an unchecked code, but that
// inventory cannot be applied.
TEST_F(ClosureTest, InventoryOfAnIdentityWithoutUsers) {
  AccountDeletionInventory inv = Closure("nobody");
  EXPECT_EQ(inv.ProfileVersion, "zelnor-account-close-retain-artifacts-v1");
  EXPECT_TRUE(inv.Users.empty());
  EXPECT_EQ(inv.Unchecked, std::vector<std::string>{"identity.local_binding_absent"});
  // The exact text matters: field order, "users" as an empty list, and "workspaces" and "rows" as
  // null because they were not filled in at all.
  EXPECT_EQ(json::Marshal(inv).value_or(""),
            R"({"profile_version":"zelnor-account-close-retain-artifacts-v1",)"
            R"("identity":{"global_uid":"nobody"},"users":[],"workspaces":null,"rows":null,)"
            R"("unchecked":["identity.local_binding_absent"]})");
  // Drops the statements of the inventory, so that the count below belongs to the apply alone.
  statements_.Clear();
  Status st = ApplyAccountClosure(guarded_, ctx_, "op-1", inv);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(ErrAccountDeletionIdentityConflict));
  EXPECT_EQ(statements_.Sent(), 0u);
}

// Follows one closure through its life: first apply, replay under the same operation, a refused
// writer, a refused second operation, and a replay that finds the end state broken. The steps
// build on each other's rows, so their order matters.
TEST_F(ClosureTest, ApplyThenReplay) {
  const std::vector<UserPO> users = SeedPerson("g1");
  SeedPerson("g2");  // untouched
  const testsupport::TableSnapshot other = Snapshot();
  AccountDeletionInventory inv = Closure("g1");
  ASSERT_EQ(inv.Users.size(), 2u);
  // Users are listed by ascending id.
  EXPECT_LT(inv.Users[0].ID, inv.Users[1].ID);
  // Users only: the rest is absent, written null (thread_handoffs left out).
  EXPECT_NE(
      json::Marshal(inv).value_or("").find(R"(}],"workspaces":null,"rows":null,"unchecked":null})"),
      std::string::npos);

  // The cache has to be in place before the apply, which publishes the new fences to it after its
  // commit. The check that it is not empty comes further down.
  auto cache = std::make_shared<testsupport::MemoryFenceCache>();
  guarded_.SetAccountDeletionFenceCache(cache);
  Status st = ApplyAccountClosure(guarded_, ctx_, "op-1", inv);
  ZELNOR_ASSERT_OK(st);

  // One instant, in UTC and whole microseconds, on the receipt, every delete_at and every key
  // that was not revoked yet (the expired one included).
  const std::string instant = "2025-06-15 15:06:40.123456+00";
  // The clock stands at 1750000000 s and 123456789 ns, which is 2025-06-15 15:06:40 UTC with
  // .123456 after the cut to microseconds. Both users must carry it.
  EXPECT_EQ(Column("SELECT delete_at::text FROM users WHERE global_uid = 'g1' ORDER BY id"),
            (std::vector<std::string>{instant, instant}));
  // Sorted by key id, each user's keys come as active, expired, revoked. Entries 3 and 6 are
  // therefore the keys revoked beforehand, and they keep their 2023 time while the other four get
  // the closure's instant.
  EXPECT_EQ(Column("SELECT revoked_at::text FROM personal_api_keys WHERE global_uid = 'g1' "
                   "ORDER BY key_id"),
            (std::vector<std::string>{instant, instant, "2023-11-14 22:13:22+00", instant, instant,
                                      "2023-11-14 22:13:22+00"}));
  // The receipt is found by a key derived from the operation id and the inventory, so a replay has
  // to bring the same pair. Its created_at is the applied instant that later runs read back.
  Result<std::string> key = accountDeletionAppliedKey("op-1", inv);
  ZELNOR_ASSERT_OK(key);
  EXPECT_EQ(
      Column("SELECT created_at::text FROM account_deletion_fences WHERE key = '" + *key + "'"),
      std::vector<std::string>{instant});
  // The second person is the control: a statement with too wide a condition would stamp these
  // users too.
  EXPECT_EQ(
      Column("SELECT count(*)::text FROM users WHERE global_uid = 'g2' AND delete_at IS NOT NULL"),
      std::vector<std::string>{"0"});
  EXPECT_FALSE(cache->fenced.empty());

  // The replay writes nothing and keeps the first instant.
  clock_.Set(Time::FromUnix(1760000000, 0));
  // The clock was moved to another instant just above, so a replay that stamped the current time
  // again would make the snapshots differ.
  const testsupport::TableSnapshot applied = Snapshot();
  statements_.Clear();
  ZELNOR_ASSERT_OK(ApplyAccountClosure(guarded_, ctx_, "op-1", inv));
  EXPECT_EQ(Snapshot(), applied);
  // The replay may still send its fence inserts, but they must do nothing on rows that exist. An
  // UPDATE is not allowed at all, even one that would write the same values.
  for (const std::string& sql : statements_.Sql()) {
    EXPECT_FALSE(sql.starts_with("UPDATE")) << sql;
    if (sql.starts_with("INSERT")) {
      EXPECT_NE(sql.find("ON CONFLICT DO NOTHING"), std::string::npos) << sql;  // the fences
    }
  }
  // A guarded write of the person is refused now.
  UserPO u = users[0];
  // The update goes through guarded_, whose guard looks for the fences before the write. The error
  // must be ErrAccountDeleting, which callers can tell from an ordinary failure.
  u.Name = "after";
  Status refused = UpdateUser(guarded_, ctx_, &u);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().Is(ErrAccountDeleting));

  // The closure is not a soft delete, and a second operation is refused.
  Status other_op = ApplyAccountClosure(guarded_, ctx_, "op-2", inv);
  // The fences already belong to op-1. Another operation on the same inventory has no receipt of
  // its own and must not take them over.
  ASSERT_FALSE(other_op.ok());
  EXPECT_TRUE(other_op.error().Is(ErrAccountDeletionIdentityConflict)) << other_op.error().Text();

  // A key that turns up active later breaks the post state.
  ZELNOR_ASSERT_OK(
      db_.Exec(ctx_,
               "UPDATE personal_api_keys SET revoked_at = NULL WHERE key_id LIKE '%active' "
               "AND global_uid = 'g1' AND user_id = ?",
               users[0].ID));
  // Finding its own receipt is not enough for the replay: it checks the end state again, and one
  // unrevoked key of one user is enough to fail it.
  Status active = ApplyAccountClosure(guarded_, ctx_, "op-1", inv);
  ASSERT_FALSE(active.ok());
  EXPECT_TRUE(active.error().Is(ErrAccountDeletionScopeChanged));
}

// Malformed input is turned away from the arguments alone, before the database is asked. The count
// of sent statements proves it, since a refusal after a read would return the same error.
TEST_F(ClosureTest, RefusedBeforeAnyStatement) {
  SeedPerson("g1");
  const AccountDeletionInventory inv = Closure("g1");
  using Change = std::function<void(AccountDeletionInventory&, std::string&)>;
  // One change to a valid inventory or operation id, with the error the apply must give. The
  // backfill only has to fail as well; its error is not compared.
  struct Case {
    std::string name;
    Change change;
    Error want;
  };
  // A blank operation id or an empty user list is an identity conflict. Anything the closure
  // profile does not cover is a scope change: another profile, a workspace, a handoff, an
  // unchecked code, or a rows key. The "projects" key is refused even though its value is empty,
  // because its presence is what counts.
  const std::vector<Case> cases = {
      {"empty operation id", [](auto&, auto& op) { op = ""; }, ErrAccountDeletionIdentityConflict},
      {"blank operation id", [](auto&, auto& op) { op = "  "; },
       ErrAccountDeletionIdentityConflict},
      {"no users", [](auto& i, auto&) { i.Users.clear(); }, ErrAccountDeletionIdentityConflict},
      {"soft-delete profile",
       [](auto& i, auto&) { i.ProfileVersion = std::string(kAccountDeletionProfileVersion); },
       ErrAccountDeletionScopeChanged},
      {"a workspace",
       [](auto& i, auto&) {
         DeletionListToFill(i.Workspaces).push_back(AccountDeletionWorkspace{.WorkspaceID = "w"});
       },
       ErrAccountDeletionScopeChanged},
      {"a thread handoff",
       [](auto& i, auto&) {
         DeletionListToFill(i.ThreadHandoffs)
             .push_back(AccountDeletionThreadHandoff{.WorkspaceID = "w"});
       },
       ErrAccountDeletionScopeChanged},
      {"a rows key", [](auto& i, auto&) { DeletionListToFill(i.Rows)["projects"] = {}; },
       ErrAccountDeletionScopeChanged},
      {"an unchecked code", [](auto& i, auto&) { i.Unchecked = std::vector<std::string>{"x.y"}; },
       ErrAccountDeletionScopeChanged},
  };
  for (const Case& c : cases) {
    // A fresh copy per case, so that one change does not carry over into the next case and hide
    // its reason.
    AccountDeletionInventory changed = inv;
    std::string op = "op-1";
    c.change(changed, op);
    statements_.Clear();
    Status apply = ApplyAccountClosure(guarded_, ctx_, op, changed);
    ASSERT_FALSE(apply.ok()) << c.name;
    EXPECT_TRUE(apply.error().Is(c.want)) << c.name << ": " << apply.error().Text();
    if (changed.ProfileVersion == kAccountClosureProfileVersion) {  // else a soft delete's rules
      Result<int64_t> backfill =
          BackfillAccountDeletionUserDeleteAt(guarded_, ctx_, op, changed, false);
      EXPECT_FALSE(backfill.has_value()) << c.name;
    }
    EXPECT_EQ(statements_.Sent(), 0u) << c.name;
  }
  // Blank ids of the other entry points.
  statements_.Clear();
  // The recovery gets a soft-delete inventory here, the profile it accepts, so the blank operation
  // id is the only thing left to refuse.
  for (const char* blank : {"", "  "}) {
    Result<std::vector<AccountDeletionUser>> users =
        accountDeletionUsers(guarded_, ctx_, AccountDeletionIdentity{.GlobalUID = blank}, false);
    ASSERT_FALSE(users.has_value());
    EXPECT_TRUE(users.error().Is(ErrAccountDeletionIdentityConflict));
    AccountDeletionInventory soft = inv;
    soft.ProfileVersion = std::string(kAccountDeletionProfileVersion);
    EXPECT_FALSE(RecoverAccountClosure(guarded_, ctx_, blank, soft).ok());
  }
  EXPECT_EQ(statements_.Sent(), 0u);
  EXPECT_EQ(Snapshot().at("account_deletion_fences"), std::vector<std::string>{});
}

// Checks which rows count as the identity's users. A row matched by product user id must also
// belong to the identity; otherwise the whole lookup fails instead of dropping that row.
TEST_F(ClosureTest, UsersOfTheIdentity) {
  const std::vector<UserPO> users = SeedPerson("g1");
  UserPO alias = SeedUser("ext-alias", "alias@a", "g-alias");
  // With conflict set, the lookup must fail and count is not looked at.
  struct Case {
    std::string name;
    AccountDeletionIdentity identity;
    size_t count;
    bool conflict;
  };
  // The person has two rows and the alias one more, hence 2 and 3. Naming a product id that is
  // already matched by global uid does not count it twice. The external id "ext-g1" fits the first
  // account but not "ext2-g1" on the second, so the lookup conflicts. An identity that matches
  // nothing gives an empty list and no error.
  const std::vector<Case> cases = {
      {"global uid", {.GlobalUID = "g1"}, 2, false},
      {"with an alias", {.GlobalUID = "g1", .AliasGlobalUIDs = {"g-alias"}}, 3, false},
      {"product id of another global uid",
       {.GlobalUID = "g1", .ProductUserIDs = {alias.ID}},
       0,
       true},
      {"product id without a row", {.GlobalUID = "g1", .ProductUserIDs = {999999}}, 0, true},
      {"product id of the identity",
       {.GlobalUID = "g1", .ProductUserIDs = {users[1].ID}},
       2,
       false},
      {"another external id", {.GlobalUID = "g1", .ExternalID = "ext-g1"}, 0, true},
      {"nobody", {.GlobalUID = "g-none"}, 0, false},
  };
  for (const Case& c : cases) {
    Result<std::vector<AccountDeletionUser>> got =
        accountDeletionUsers(guarded_, ctx_, c.identity, false);
    if (c.conflict) {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_TRUE(got.error().Is(ErrAccountDeletionIdentityConflict)) << c.name;
      continue;
    }
    ZELNOR_ASSERT_OK(got) << c.name << ": " << got.error().Text();
    EXPECT_EQ(got->size(), c.count) << c.name;
  }
  // Year 1 is the zero time. One row without a real creation time fails the lookup for the whole
  // identity, although the other row is still good.
  ZELNOR_ASSERT_OK(db_.Exec(
      ctx_, "UPDATE users SET created_at = '0001-01-01T00:00:00Z' WHERE id = ?", users[1].ID));
  Result<std::vector<AccountDeletionUser>> zero =
      accountDeletionUsers(guarded_, ctx_, {.GlobalUID = "g1"}, false);
  ASSERT_FALSE(zero.has_value());
  EXPECT_TRUE(zero.error().Is(ErrAccountDeletionIdentityConflict));
}

// The apply reads the users again and compares them with the inventory. A third user who appeared
// in between must stop it; otherwise that account would stay open or be closed without being
// listed.
TEST_F(ClosureTest, ASecondUserBetweenInventoryAndApply) {
  SeedPerson("g1");
  const AccountDeletionInventory inv = Closure("g1");
  SeedUser("ext-late", "late@a", "g1");
  const testsupport::TableSnapshot before = Snapshot();
  Status st = ApplyAccountClosure(guarded_, ctx_, "op-1", inv);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(ErrAccountDeletionScopeChanged));
  EXPECT_EQ(Snapshot(), before);
}

// Without guards the fences would not hold back any writer, so both entry points refuse a plain
// handle, the backfill even in a dry run. The two messages differ and are compared word for word.
TEST_F(ClosureTest, GuardsOff) {
  SeedPerson("g1");
  const AccountDeletionInventory inv = Closure("g1");
  Status apply = ApplyAccountClosure(plain_, ctx_, "op-1", inv);
  ASSERT_FALSE(apply.ok());
  EXPECT_EQ(apply.error().Text(), "account deletion guards are not enabled");
  Result<int64_t> backfill = BackfillAccountDeletionUserDeleteAt(plain_, ctx_, "op-1", inv, true);
  ASSERT_FALSE(backfill.has_value());
  EXPECT_EQ(backfill.error().Text(), "account deletion guards are disabled");
}

// Recovery fills delete_at for a soft delete. The two people show its two sources for the instant:
// the receipt if there is one, else the clock. The inventories are closure inventories with only
// the profile changed.
TEST_F(ClosureTest, Recover) {
  SeedPerson("g1");
  SeedPerson("g2");
  AccountDeletionInventory soft1 = Closure("g1");
  soft1.ProfileVersion = std::string(kAccountDeletionProfileVersion);
  AccountDeletionInventory soft2 = Closure("g2");
  soft2.ProfileVersion = std::string(kAccountDeletionProfileVersion);

  // g1's soft delete was applied at T: its fences and receipt exist.
  const Time applied = Time::FromUnix(1740000000, 654321000);
  std::vector<int64_t> ids;
  std::vector<std::string> externals;
  // The fences are installed by local id, global uid and external id. An empty external id is
  // skipped, since it names nobody.
  for (const AccountDeletionUser& u : soft1.Users) {
    ids.push_back(u.ID);
    if (!u.ExternalID.empty()) externals.push_back(u.ExternalID);
  }
  const std::vector<std::string> globals{"g1"};
  ZELNOR_ASSERT_OK(
      InstallAccountDeletionFences(guarded_, ctx_, "op-1", ids, globals, externals, {}));
  // Written by hand in place of a real soft delete. The key has to be built from the same
  // operation id and inventory that are given to the recovery below, or the receipt would not be
  // found.
  AccountDeletionFencePO receipt{accountDeletionAppliedKey("op-1", soft1).value(), "op-1", "",
                                 applied};
  ZELNOR_ASSERT_OK(db_.Create(ctx_, &receipt));

  // The clock stands in June 2025, but the users must get the receipt's instant: 1740000000 s is
  // 2025-02-19 21:20:00 UTC. DISTINCT returning one row shows that both users got the same value.
  ZELNOR_ASSERT_OK(RecoverAccountClosure(guarded_, ctx_, "op-1", soft1));
  EXPECT_EQ(Column("SELECT DISTINCT delete_at::text FROM users WHERE global_uid = 'g1'"),
            std::vector<std::string>{"2025-02-19 21:20:00.654321+00"});
  // Never applied: the current time.
  ZELNOR_ASSERT_OK(RecoverAccountClosure(guarded_, ctx_, "op-2", soft2));
  EXPECT_EQ(Column("SELECT DISTINCT delete_at::text FROM users WHERE global_uid = 'g2'"),
            std::vector<std::string>{"2025-06-15 15:06:40.123456+00"});
  // Not a soft-delete inventory.
  AccountDeletionInventory closure = Closure("g1");
  // Recovery accepts the soft-delete profile only. This inventory carries the closure profile and
  // is refused although its users and fences exist.
  Status wrong = RecoverAccountClosure(guarded_, ctx_, "op-1", closure);
  ASSERT_FALSE(wrong.ok());
  EXPECT_TRUE(wrong.error().Is(ErrAccountDeletionScopeChanged));
}

// Recovery fills an absent delete_at but does not overwrite a different one. Both users already
// hold an instant from 2020, so it stops with a scope change and leaves no fence or receipt.
TEST_F(ClosureTest, RecoverMeetsAnotherDeleteAt) {
  SeedPerson("g1");
  AccountDeletionInventory soft = Closure("g1");
  soft.ProfileVersion = std::string(kAccountDeletionProfileVersion);
  ZELNOR_ASSERT_OK(db_.Exec(
      ctx_, "UPDATE users SET delete_at = '2020-01-01T00:00:00Z' WHERE global_uid = 'g1'"));
  const testsupport::TableSnapshot before = Snapshot();
  Status st = RecoverAccountClosure(guarded_, ctx_, "op-1", soft);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(ErrAccountDeletionScopeChanged));
  EXPECT_EQ(Snapshot(), before);
}

// The backfill repairs delete_at after a closure and takes the instant from the receipt. Without a
// receipt there is nothing to fill in, so it reports ErrAccountDeletionNotApplied.
TEST_F(ClosureTest, Backfill) {
  SeedPerson("g1");
  const AccountDeletionInventory inv = Closure("g1");
  Result<int64_t> never = BackfillAccountDeletionUserDeleteAt(guarded_, ctx_, "op-1", inv, false);
  ASSERT_FALSE(never.has_value());
  EXPECT_TRUE(never.error().Is(ErrAccountDeletionNotApplied));

  ZELNOR_ASSERT_OK(ApplyAccountClosure(guarded_, ctx_, "op-1", inv));
  ZELNOR_ASSERT_OK(db_.Exec(ctx_, "UPDATE users SET delete_at = NULL WHERE global_uid = 'g1'"));
  const testsupport::TableSnapshot cleared = Snapshot();
  // The last argument is the dry run: it returns the number of users it would fill, here 2, and
  // writes nothing.
  Result<int64_t> dry = BackfillAccountDeletionUserDeleteAt(guarded_, ctx_, "op-1", inv, true);
  ZELNOR_ASSERT_OK(dry);
  EXPECT_EQ(*dry, 2);
  EXPECT_EQ(Snapshot(), cleared);
  Result<int64_t> filled = BackfillAccountDeletionUserDeleteAt(guarded_, ctx_, "op-1", inv, false);
  ZELNOR_ASSERT_OK(filled);
  EXPECT_EQ(*filled, 2);
  EXPECT_EQ(Column("SELECT DISTINCT delete_at::text FROM users WHERE global_uid = 'g1'"),
            std::vector<std::string>{"2025-06-15 15:06:40.123456+00"});
  // Nothing is missing any more, so a repeated run returns 0 and no error, which makes it harmless
  // to repeat.
  Result<int64_t> again = BackfillAccountDeletionUserDeleteAt(guarded_, ctx_, "op-1", inv, false);
  ZELNOR_ASSERT_OK(again);
  EXPECT_EQ(*again, 0);
}

// The cache is published after the commit. Its failure is returned to the caller, but the closure
// stands, so an error from the apply does not mean that nothing was written. Calling again with
// the same operation is the way to publish the fences later.
TEST_F(ClosureTest, FenceCacheFailingAfterCommit) {
  SeedPerson("g1");
  const AccountDeletionInventory inv = Closure("g1");
  auto cache = std::make_shared<testsupport::MemoryFenceCache>();
  cache->addError = Errorf("cache down");
  guarded_.SetAccountDeletionFenceCache(cache);
  Status st = ApplyAccountClosure(guarded_, ctx_, "op-1", inv);
  ASSERT_FALSE(st.ok());
  // The cache's own error stays recognisable under the added text.
  EXPECT_TRUE(st.error().Is(cache->addError));
  EXPECT_EQ(st.error().Text(), "publish account deletion fence cache: cache down");
  // Committed all the same.
  EXPECT_EQ(
      Column("SELECT count(*)::text FROM users WHERE global_uid = 'g1' AND delete_at IS NULL"),
      std::vector<std::string>{"0"});
  const testsupport::TableSnapshot committed = Snapshot();
  // An empty Error means that the cache works again. The replay then changes no row but still
  // publishes the fence of the global uid.
  cache->addError = Error();
  ZELNOR_ASSERT_OK(ApplyAccountClosure(guarded_, ctx_, "op-1", inv));
  EXPECT_EQ(Snapshot(), committed);
  EXPECT_TRUE(cache->fenced.contains(DeletionFenceKey("global", "g1")));
}

// Every statement of the closure and of the backfill failed in turn, then the backend ended at it:
// nothing is left behind, and the rerun equals an uninterrupted run.
TEST_F(ClosureTest, InterruptedAtEveryStatement) {
  SeedPerson("g1");
  SeedPerson("g2");
  const AccountDeletionInventory inv = Closure("g1");
  const testsupport::TableSnapshot before = Snapshot();
  const Error injected = Errorf("injected");

  // Found by counting: the first k at which the run succeeds lies one past its last statement. If
  // k = 9 succeeds, the closure sends 8 statements, and the loop below ends the backend at 1 to 8.
  int applyStatements = 0;
  for (int k = 1; k < 200; ++k) {
    statements_.Clear();
    // Statement numbers count from the Clear above. The fault is disarmed right after the run, so
    // that it cannot hit a later statement.
    statements_.FailAt(static_cast<size_t>(k), injected);
    Status st = ApplyAccountClosure(guarded_, ctx_, "op-1", inv);
    statements_.FailAt(0, Error());
    if (st.ok()) {
      applyStatements = k - 1;
      break;
    }
    EXPECT_TRUE(st.error().Is(injected)) << k << ": " << st.error().Text();
    // Fatal on purpose: rows left by one failed run would spoil the starting state of the
    // following ones.
    ASSERT_EQ(Snapshot(), before) << "statement " << k;
  }
  // Also catches a loop that never succeeded, since the count would still be 0 and the kill loop
  // below would check nothing.
  ASSERT_GT(applyStatements, 5);

  // The backend ended at statement k, on a session of its own (one statement enables the guard).
  const AccountDeletionInventory inv2 = Closure("g2");
  // The successful run above has closed g1 for good. The kill loop therefore works on g2 and
  // compares with a state in which g1 is already closed.
  const testsupport::TableSnapshot applied = Snapshot();
  for (int k = 1; k <= applyStatements; ++k) {
    const std::string app = "z7-closure-" + std::to_string(k);
    testsupport::ExpectStepFailsWhenKilledAt(
        ctx_, db_, database_->dsn(), clock_, app, k, [&](const Database& victim) -> Status {
          return ApplyAccountClosure(victim, ctx_, "op-2", inv2);
        });
    ASSERT_EQ(Snapshot(), applied) << "backend ended at statement " << k;
  }
  // After all the broken runs the same operation goes through, so none of them left a fence or a
  // lock in its way.
  ZELNOR_ASSERT_OK(ApplyAccountClosure(guarded_, ctx_, "op-2", inv2));

  // The backfill, after delete_at went missing.
  ZELNOR_ASSERT_OK(db_.Exec(ctx_, "UPDATE users SET delete_at = NULL"));
  // delete_at is now missing for both people. The first loop ends by filling g1 under op-1, which
  // leaves g2 under op-2 for the kill loop.
  const testsupport::TableSnapshot cleared = Snapshot();
  int backfillStatements = 0;
  for (int k = 1; k < 200; ++k) {
    statements_.Clear();
    statements_.FailAt(static_cast<size_t>(k), injected);
    Result<int64_t> n = BackfillAccountDeletionUserDeleteAt(guarded_, ctx_, "op-1", inv, false);
    statements_.FailAt(0, Error());
    if (n.has_value()) {
      // The run that succeeds still finds both users to fill, so no failed run had filled one of
      // them.
      EXPECT_EQ(*n, 2);
      backfillStatements = k - 1;
      break;
    }
    EXPECT_TRUE(n.error().Is(injected)) << k;
    ASSERT_EQ(Snapshot(), cleared) << "backfill statement " << k;
  }
  ASSERT_GT(backfillStatements, 3);
  const testsupport::TableSnapshot backfilled = Snapshot();
  for (int k = 1; k <= backfillStatements; ++k) {
    const std::string app = "z7-backfill-" + std::to_string(k);
    Result<int64_t> n;
    testsupport::ExpectStepFailsWhenKilledAt(
        ctx_, db_, database_->dsn(), clock_, app, k, [&](const Database& victim) -> Status {
          n = BackfillAccountDeletionUserDeleteAt(victim, ctx_, "op-2", inv2, false);
          // The helper expects a Status, so the count is dropped and only the error is passed on.
          return n.has_value() ? Ok() : Status(Fail(n.error()));
        });
    ASSERT_EQ(Snapshot(), backfilled) << "backfill backend ended at statement " << k;
  }
  Result<int64_t> rerun = BackfillAccountDeletionUserDeleteAt(guarded_, ctx_, "op-2", inv2, false);
  ZELNOR_ASSERT_OK(rerun);
  // Still 2: had a killed run committed one user, only one would be left to fill.
  EXPECT_EQ(*rerun, 2);
}

// A cancelled or expired context must be reported as such by each entry point listed, before
// anything reaches the database.
TEST_F(ClosureTest, ADoneContextSendsNothing) {
  SeedPerson("g1");
  const AccountDeletionInventory inv = Closure("g1");
  AccountDeletionInventory soft = inv;
  soft.ProfileVersion = std::string(kAccountDeletionProfileVersion);
  auto [cancelled, cancel] = WithCancel(ctx_);
  cancel();
  auto [expired, unused] =
      WithDeadline(ctx_, std::chrono::steady_clock::now() - std::chrono::milliseconds(1));
  // Filled in, so that the expected error can only be put down to the context and not to a blank
  // record.
  AccountDeletionHandoffPO handoff{.OperationID = "op",
                                   .SourceCommandID = "c",
                                   .Action = "TRANSFER_MANAGEMENT",
                                   .ResourceType = "PROJECT",
                                   .ResourceID = "p",
                                   .ResourceCreatedAt = Time::FromUnix(1, 0),
                                   .FromUserID = 1,
                                   .ToUserID = 2,
                                   .BeforeState = "{}",
                                   .AfterState = "{}"};
  for (const auto& [c, want] :
       {std::pair{cancelled, context::Canceled}, std::pair{expired, context::DeadlineExceeded}}) {
    const std::vector<std::pair<std::string, std::function<Error()>>> calls = {
        {"inventory", [&] { return ErrorOf(InventoryAccountClosure(guarded_, c, inv.Identity)); }},
        {"apply", [&] { return ErrorOf(ApplyAccountClosure(guarded_, c, "op-1", inv)); }},
        {"recover", [&] { return ErrorOf(RecoverAccountClosure(guarded_, c, "op-1", soft)); }},
        {"backfill",
         [&] {
           return ErrorOf(BackfillAccountDeletionUserDeleteAt(guarded_, c, "op-1", inv, true));
         }},
        {"fences",
         [&] { return ErrorOf(requireAccountDeletionOperationFences(guarded_, c, "op-1", inv)); }},
        {"receipt",
         [&] { return ErrorOf(accountDeletionAppliedReceipt(guarded_, c, "op-1", inv)); }},
        {"handoff", [&] { return ErrorOf(recordAccountDeletionHandoff(guarded_, c, handoff)); }},
        {"lock",
         [&] {
           // The done context is passed to the transaction as well as to the lock, and either of
           // them may be the one to report it.
           return ErrorOf(db_.Transaction(c, [&](orm::Session& tx) -> Status {
             return LockAccountDeletionSoftDelete(guarded_.WithTx(tx), c, inv);
           }));
         }},
    };
    for (const auto& [name, call] : calls) {
      statements_.Clear();
      const Error err = call();
      ASSERT_FALSE(err.IsNil()) << name;
      EXPECT_TRUE(err.Is(want)) << name << ": " << err.Text();
      EXPECT_TRUE(statements_.Statements().empty()) << name;
    }
  }
}

// Sixteen guarded writers of the person (user updates, key inserts, project creations, template
// creations and stored-template edits) run while the closure commits: none of their rows committed
// after the fences, and every attempt that started after the closure returned was refused and left
// its marker nowhere.
TEST_F(ClosureTest, GuardedWritersAroundTheClosure) {
  const std::vector<UserPO> users = SeedPerson("g1");
  const AccountDeletionInventory inv = Closure("g1");
  // The writers get a session and a guarded handle of their own, apart from the one that runs the
  // closure.
  Result<orm::Session> writers = OpenSession();
  ZELNOR_ASSERT_OK(writers);
  Database writerDB(*writers, false);
  ZELNOR_ASSERT_OK(writerDB.EnableAccountDeletionGuards(ctx_));
  // The writers and the counts below need these two tables. The inner parentheses keep the comma
  // between the template arguments from splitting the macro's argument.
  ASSERT_TRUE((db_.AutoMigrate<ProjectPO, TemplatesPO>(ctx_).ok()));
  // One stored template of each user, edited by the stored-template writers.
  std::vector<int64_t> stored;
  for (const UserPO& u : users) {
    TemplatesPO t;
    t.UserID = u.ID;
    t.SourceType = "project";
    t.Name = "seeded";
    ZELNOR_ASSERT_OK(db_.Create(ctx_, &t));
    stored.push_back(t.ID);
  }
  // By number, writers 0 to 3 update users, 4 to 7 insert keys, 8 to 10 create projects, 11 to 13
  // create templates, and 14 and 15 edit the stored ones. Even numbers act for the first user and
  // odd ones for the second. Each puts its marker into the row, so that an attempt can be looked
  // up afterwards.
  testsupport::GuardedWriterLoop loop(
      16, [&](const Context& c, int w, const std::string& marker) -> Status {
        const UserPO& owner = users[static_cast<size_t>(w % 2)];
        if (w >= 14) {
          orm::ColumnMap changes{{"name", marker}};
          const int64_t id = stored[static_cast<size_t>(w % 2)];
          // The update must use the handle passed to the callback, which keeps it in the
          // transaction that checked the fences.
          return WithStoredTemplateAccountDeletionWrite(
              writerDB, c, id,
              [&](const Database& tx) -> Status {
                Result<int64_t> n =
                    tx.DB.Model<TemplatesPO>().Where("id = ?", id).Updates(c, changes);
                return n.has_value() ? Ok() : Status(Fail(n.error()));
              },
              &changes);
        }
        if (w >= 11) {
          TemplatesPO t;
          t.UserID = owner.ID;
          t.SourceType = "project";
          t.Name = marker;
          return WithTemplateAccountDeletionWrite(
              writerDB, c, t, [&](const Database& tx) -> Status { return tx.DB.Create(c, &t); });
        }
        if (w >= 8) {
          ProjectPO p;
          p.ProjectID = "project-" + marker;
          p.UserID = owner.ID;
          p.Title = marker;
          p.Type = "canvas";
          return CreateProject(writerDB, c, &p);
        }
        if (w < 4) {
          UserPO u;
          u.ID = owner.ID;
          u.Name = marker;
          return UpdateUser(writerDB, c, &u);
        }
        PersonalAPIKeyPO k = testsupport::AccountsStoreTest::MakeKey(owner, marker);
        Result<bool> inserted = InsertPersonalKey(writerDB, c, k);
        // Only an error counts as a refusal here; the returned bool is ignored.
        return inserted.has_value() ? Ok() : Status(Fail(inserted.error()));
      });
  loop.Start();
  ASSERT_TRUE(loop.WaitForAttempts(3));
  Status st = ApplyAccountClosure(guarded_, ctx_, "op-1", inv);
  // Taken after the apply has returned. An attempt that started earlier may have won or lost, so
  // nothing is asserted about it one by one.
  const auto closed = std::chrono::system_clock::now();
  ZELNOR_ASSERT_OK(st);
  ASSERT_TRUE(loop.WaitForAttempts(10));
  loop.Stop();

  // xmin is the transaction that last wrote a row, so its commit time tells whether a writer got
  // in after the fences. The rows the closure stamped share the fences' transaction and have an
  // equal time, hence the strict comparison. PostgreSQL must run with track_commit_timestamp on
  // for this.
  const std::vector<std::string> late = Column(
      "SELECT count(*)::text FROM (SELECT xmin FROM users UNION ALL SELECT xmin FROM "
      "personal_api_keys "
      "UNION ALL SELECT xmin FROM projects UNION ALL SELECT xmin FROM templates) r "
      "WHERE pg_xact_commit_timestamp(r.xmin) > (SELECT max(pg_xact_commit_timestamp(xmin)) FROM "
      "account_deletion_fences)");
  EXPECT_EQ(late, std::vector<std::string>{"0"});
  int after = 0, succeeded = 0;
  for (const auto& a : loop.Attempts()) {
    if (a.err.IsNil()) ++succeeded;
    if (a.started <= closed) continue;
    ++after;
    ASSERT_FALSE(a.err.IsNil()) << a.marker;
    EXPECT_TRUE(a.err.Is(ErrAccountDeleting)) << a.marker << ": " << a.err.Text();
    // One count per table, joined with UNION ALL. All four must be 0, so the order of the rows
    // does not matter.
    EXPECT_EQ(Column("SELECT count(*)::text FROM users WHERE name = '" + a.marker +
                     "' UNION ALL SELECT count(*)::text FROM personal_api_keys WHERE name LIKE '%" +
                     a.marker + "' UNION ALL SELECT count(*)::text FROM projects WHERE title = '" +
                     a.marker + "' UNION ALL SELECT count(*)::text FROM templates WHERE name = '" +
                     a.marker + "'"),
              (std::vector<std::string>{"0", "0", "0", "0"}))
        << a.marker;
  }
  // Keeps the test from passing with nothing to show: some attempts must have started after the
  // closure, and some must have succeeded.
  EXPECT_GT(after, 0);
  EXPECT_GT(succeeded, 0);
}

// The closure raced by the personal-key owner lock and its guarded key insert, in both orders,
// each side paused where the other must wait for it: the writer once it holds the users rows, just
// before its insert's fence locks; the closure once it holds its fence locks, just before the users
// rows. Both take the fence keys before the rows, so neither ends in a deadlock: a writer that got
// its locks first commits and its key is revoked by the closure; one that comes after the fences
// is refused with ErrAccountDeleting. Nothing is half-written.
TEST_F(ClosureTest, RacingTheOwnerLockAndAKeyInsert) {
  const std::vector<UserPO> users = SeedPerson("g1");
  const AccountDeletionInventory inv = Closure("g1");
  auto waiters = [&](int n) { return testsupport::WaitForLockWaiters(db_, ctx_, n); };
  for (const bool ownerFirst : {true, false}) {
    SCOPED_TRACE(ownerFirst ? "owner lock first" : "closure first");
    // The second round uses the same inventory and operation id, so the first round's fences and
    // receipt must go and the keys be opened again. Left in place, they would refuse the writer
    // and turn the closure into a replay.
    ZELNOR_ASSERT_OK(db_.Exec(ctx_, "DELETE FROM account_deletion_fences"));
    ZELNOR_ASSERT_OK(db_.Exec(ctx_, "UPDATE users SET delete_at = NULL"));
    ZELNOR_ASSERT_OK(db_.Exec(
        ctx_, "UPDATE personal_api_keys SET revoked_at = NULL WHERE key_id NOT LIKE '%revoked'"));
    // A marker per round, so that the key left by the first round is not counted in the second.
    const std::string marker = ownerFirst ? "race-a" : "race-b";
    // Picks the statement to stop at, depending on which side goes first. The observer is attached
    // to one session only, so the other side runs on until it meets a lock.
    testsupport::StatementPause pause(testsupport::PersonalKeyRacePause(ownerFirst));
    orm::Options options;
    options.clock = clock_.AsClock();
    options.observer = pause.Observer();
    Result<orm::Session> paused = OpenSession(options);
    ZELNOR_ASSERT_OK(paused);
    Database pausedDB(*paused, false);
    ZELNOR_ASSERT_OK(pausedDB.EnableAccountDeletionGuards(ctx_));
    Result<orm::Session> free = OpenSession();
    ZELNOR_ASSERT_OK(free);
    Database freeDB(*free, false);
    ZELNOR_ASSERT_OK(freeDB.EnableAccountDeletionGuards(ctx_));

    // The owner lock and the insert share one transaction, as the insert uses the handle given to
    // the callback.
    auto writer = [&](const Database& d) {
      return WithPersonalKeyOwnerLock(
          d, ctx_, "g1", [&](const Database& tx, const std::vector<UserPO>&) -> Status {
            Result<bool> inserted = InsertPersonalKey(tx, ctx_, MakeKey(users[0], marker));
            return inserted.has_value() ? Ok() : Status(Fail(inserted.error()));
          });
    };
    Status writerResult, closureResult;
    std::thread first([&] {
      if (ownerFirst) {
        writerResult = writer(pausedDB);
      } else {
        closureResult = ApplyAccountClosure(pausedDB, ctx_, "op-1", inv);
      }
    });
    // The second side starts only once the first has stopped with its locks held; this fixes the
    // order that the round is about.
    ASSERT_TRUE(pause.WaitReached());
    std::thread second([&] {
      if (ownerFirst) {
        closureResult = ApplyAccountClosure(freeDB, ctx_, "op-1", inv);
      } else {
        writerResult = writer(freeDB);
      }
    });
    // One waiter shows that the second side is really blocked and the two overlap. This check is
    // not fatal, so the release and the joins still run when it fails.
    EXPECT_TRUE(waiters(1));
    pause.Release();
    // The results are written by the threads and may be read only after both joins.
    first.join();
    second.join();

    // No deadlock on either side: the closure commits; the writer commits first or is refused.
    ZELNOR_ASSERT_OK(closureResult);
    if (ownerFirst) {
      ZELNOR_EXPECT_OK(writerResult);
    } else {
      ASSERT_FALSE(writerResult.ok());
      EXPECT_TRUE(writerResult.error().Is(ErrAccountDeleting)) << writerResult.error().Text();
    }
    const std::string keys = Column(
        "SELECT count(*)::text FROM personal_api_keys WHERE request_id = 'req-" + marker + "'")[0];
    const std::string fences = Column("SELECT count(*)::text FROM account_deletion_fences")[0];
    const std::string stamped = Column(
        "SELECT count(*)::text FROM users WHERE global_uid = 'g1' AND delete_at IS NOT NULL")[0];
    if (closureResult.ok()) {
      EXPECT_NE(fences, "0");
      EXPECT_EQ(stamped, "2");
      // A key that got in before the fences was revoked with the others.
      EXPECT_EQ(Column("SELECT count(*)::text FROM personal_api_keys WHERE user_id IN (" +
                       std::to_string(users[0].ID) + ", " + std::to_string(users[1].ID) +
                       ") AND revoked_at IS NULL")[0],
                "0");
    } else {
      EXPECT_EQ(fences, "0") << closureResult.error().Text();
      EXPECT_EQ(stamped, "0");
    }
    // The row count follows the writer's result: 1 if it committed, even though the closure then
    // revoked the key, and 0 if it was refused.
    EXPECT_EQ(keys, writerResult.ok() ? "1" : "0")
        << (writerResult.ok() ? std::string() : writerResult.error().Text());
  }
}

}  // namespace
}  // namespace zelnor::database
