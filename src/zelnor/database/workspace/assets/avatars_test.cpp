/*
 * Exercises the avatar store against real databases: the set-up on PostgreSQL and SQLite, the row
 * operations on PostgreSQL. Each fixture wraps the session of its base class in a Database and
 * uses the recorded statements to prove what was or was not sent, while a test clock makes
 * timestamps exact. Tests seed rows through NewAvatar and Create, and write the legacy workspace
 * column by direct SQL, since the store itself clears it on insert. Two tests open extra
 * connections to make concurrent writers compete for the same rows.
 */
#include "zelnor/database/workspace/assets/avatars.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <latch>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/database.h"
#include "tests/support/statement_pause.h"
#include "tests/support/status_matchers.h"
#include "zelnor/capability/workspaceownership/workspaceownership.h"
#include "zelnor/database/workspace/workspaces/records.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

using std::chrono::seconds;

// A new active avatar, created at the clock's time plus offset seconds.
AvatarPO NewAvatar(const std::string& id, const std::string& source, Time at) {
  AvatarPO a;
  a.AvatarID = id;
  // Every seeded avatar belongs to user 7, the id the per-user reads below pass in.
  a.UserID = 7;
  a.Name = "avatar " + id;
  a.Source = source;
  a.Status = "active";
  // The key is derived from the id, so "img/a" belongs to avatar a unless a test overrides it.
  a.ImageKey = "img/" + id;
  a.CreatedAt = at;
  a.UpdatedAt = at;
  return a;
}

// Keeps the order of the rows, which lets a test compare a listing's order and its content in one
// step.
std::vector<std::string> IDsOf(const std::vector<AvatarPO>& rows) {
  std::vector<std::string> ids;
  for (const AvatarPO& a : rows) ids.push_back(a.AvatarID);
  return ids;
}

// ---- set-up, on both dialects -------------------------------------------------------------------

class AvatarSetupTest : public testsupport::DialectSessionTest {
 protected:
  void SetUp() override {
    DialectSessionTest::SetUp();
    // A skip or fatal failure in the base SetUp does not leave this function by itself, and the
    // session may then be unusable.
    if (IsSkipped() || HasFatalFailure()) return;
    db = Database(db_, false);
  }

  // Maps each secondary index to its predicate, with an empty string for an index over all rows. A
  // failed lookup is recorded as a test failure and yields an empty map, because a fatal assertion
  // cannot be used in a function that returns a value.
  std::map<std::string, std::string> Indexes() {
    Result<std::vector<orm::IndexInfo>> found = db_.Indexes(ctx_, "avatars");
    ZELNOR_EXPECT_OK(found);
    std::map<std::string, std::string> out;  // name -> predicate
    for (const orm::IndexInfo& i : found.value_or(std::vector<orm::IndexInfo>{})) {
      if (!i.primary) out[i.name] = i.predicate;
    }
    return out;
  }

  void RunSetup() {
    Status st = EnsureAvatarTable(db);
    ZELNOR_ASSERT_OK(st);
  }

  const Context ctx_ = Context::Background();
  // Default-constructed until SetUp replaces it with a handle on the open session.
  Database db;
};

// The first run creates the table from the record and stops there. The second takes the path for
// existing tables and finds one listed index missing, so the count goes from nine to ten.
TEST_P(AvatarSetupTest, FreshTableGetsTheRecordsIndexesThenTheExtraOne) {
  RunSetup();
  std::map<std::string, std::string> first = Indexes();
  const std::set<std::string> declared = {
      "idx_avatars_user_id",          "idx_avatars_workspace_id",
      "idx_avatars_source",           "idx_avatars_status",
      "idx_avatars_sort_weight",      "idx_avatars_asset_hub_asset_id",
      "idx_avatars_deleted_at",       "idx_avatars_ostrande_workspace_source_status",
      "idx_avatars_missing_asset_hub"};
  std::set<std::string> names;
  for (const auto& [name, pred] : first) names.insert(name);
  EXPECT_EQ(names, declared);
  EXPECT_FALSE(first["idx_avatars_ostrande_workspace_source_status"].empty());

  RunSetup();
  std::map<std::string, std::string> second = Indexes();
  ASSERT_TRUE(second.contains("idx_avatars_workspace_source_status"));
  EXPECT_FALSE(second["idx_avatars_workspace_source_status"].empty());
  // The record's plain index of the same name stays as it was.
  EXPECT_EQ(second["idx_avatars_asset_hub_asset_id"], "");
  EXPECT_EQ(second.size(), declared.size() + 1);

  // A third run sends no DDL.
  statements_.Clear();
  RunSetup();
  for (const std::string& sql : statements_.Sql()) {
    EXPECT_EQ(sql.find("ALTER"), std::string::npos) << sql;
    EXPECT_EQ(sql.find("CREATE"), std::string::npos) << sql;
  }
  EXPECT_EQ(Indexes(), second);
}

// Starts from a table without the five added columns and follows it through the upgrade, a
// comparison with a fresh table, the workspace operations and a repeated set-up.
TEST_P(AvatarSetupTest, OlderTableIsBroughtUpToShape) {
  const std::string json_type = postgres() ? "jsonb" : "text";
  ZELNOR_ASSERT_OK(db_.Exec(ctx_,
                            "CREATE TABLE avatars (avatar_id text PRIMARY KEY, user_id bigint, "
                            "name text NOT NULL, source text NOT NULL, status text NOT NULL, "
                            "image_key text NOT NULL, thumbnail_key text, default_voice_id text, "
                            "meta_info " +
                                json_type +
                                ", created_at timestamptz, updated_at timestamptz, "
                                "deleted_at timestamptz)"));
  // A row must exist before the set-up so that adding the NOT NULL columns is tried on a table
  // with data. It has no created_at, which matters for the listing further down.
  ZELNOR_ASSERT_OK(
      db_.Exec(ctx_,
               "INSERT INTO avatars (avatar_id, user_id, name, source, status, image_key) "
               "VALUES ('old', 7, 'old', 'user', 'active', 'img/old')"));
  RunSetup();
  for (const char* column : {"sort_weight", "workspace_id", "asset_hub_asset_id",
                             "asset_hub_asset_urn", "ostrande_workspace_id"}) {
    Result<bool> has = db_.HasColumn(ctx_, "avatars", column);
    ZELNOR_ASSERT_OK(has);
    EXPECT_TRUE(*has) << column;
  }
  std::map<std::string, std::string> indexes = Indexes();
  for (const char* name : {"idx_avatars_sort_weight", "idx_avatars_workspace_source_status",
                           "idx_avatars_ostrande_workspace_source_status",
                           "idx_avatars_asset_hub_asset_id", "idx_avatars_missing_asset_hub"}) {
    ASSERT_TRUE(indexes.contains(name)) << name;
  }
  // On this path the index comes from the set-up's own list and is partial, unlike the plain index
  // of the same name on a freshly created table.
  EXPECT_NE(indexes["idx_avatars_asset_hub_asset_id"].find("asset_hub_asset_id"),
            std::string::npos);

  if (postgres()) {
    // The added columns are declared as a table made from the record declares them.
    Result<std::vector<orm::ColumnInfo>> upgraded = db_.Columns(ctx_, "avatars");
    // Moves the upgraded table aside so the set-up sees no avatars table and creates one from the
    // record. The upgraded columns were read just before the rename.
    ZELNOR_ASSERT_OK(db_.Exec(ctx_, "ALTER TABLE avatars RENAME TO avatars_old"));
    RunSetup();
    Result<std::vector<orm::ColumnInfo>> fresh = db_.Columns(ctx_, "avatars");
    ASSERT_TRUE(upgraded.has_value() && fresh.has_value());
    // Each column is compared by type, nullability and default expression, with a missing default
    // held as an empty string.
    std::map<std::string, std::tuple<std::string, bool, std::string>> want, got;
    for (const orm::ColumnInfo& c : *fresh) {
      want[c.name] = {c.data_type, c.nullable, c.default_sql.value_or("")};
    }
    for (const orm::ColumnInfo& c : *upgraded) {
      got[c.name] = {c.data_type, c.nullable, c.default_sql.value_or("")};
    }
    for (const char* column : {"sort_weight", "workspace_id", "asset_hub_asset_id",
                               "asset_hub_asset_urn", "ostrande_workspace_id"}) {
      EXPECT_EQ(got[column], want[column]) << column;
    }
    // Drops the comparison table and puts the upgraded one back, because the rest of the test is
    // about the upgraded table.
    ZELNOR_ASSERT_OK(db_.Exec(ctx_, "DROP TABLE avatars"));
    ZELNOR_ASSERT_OK(db_.Exec(ctx_, "ALTER TABLE avatars_old RENAME TO avatars"));
  }

  // Every operation that reads or writes the public workspace works on the upgraded table.
  AvatarPO fresh = NewAvatar("new", "user", clock_.StoredNow());
  fresh.OstrandeWorkspaceID = "ws-1";
  ZELNOR_ASSERT_OK(CreateAvatar(db, ctx_, &fresh));
  // The old row qualifies because the upgrade left its legacy id empty and its public id NULL.
  Status assigned = UpdateAvatarWorkspace(db, ctx_, "old", "ws-1");
  ZELNOR_ASSERT_OK(assigned);
  // The workspace listing looks up legacy ids, so it needs the workspaces table even when that
  // table is empty.
  ZELNOR_ASSERT_OK(db_.AutoMigrate<WorkspacePO>(ctx_));
  Result<std::vector<AvatarPO>> listed = ListWorkspaceAvatars(db, ctx_, "ws-1");
  ZELNOR_ASSERT_OK(listed);
  std::vector<std::string> ids = IDsOf(*listed);
  // Sorted before comparing because the old row has a NULL created_at, and the two dialects place
  // NULL differently in a descending order.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"new", "old"}));

  // Idempotent on a further run.
  statements_.Clear();
  RunSetup();
  for (const std::string& sql : statements_.Sql()) {
    EXPECT_EQ(sql.find("ALTER"), std::string::npos) << sql;
    EXPECT_EQ(sql.find("CREATE"), std::string::npos) << sql;
  }
}

// The parameter selects the dialect; tests ask postgres() where the two need different SQL or
// checks.
INSTANTIATE_TEST_SUITE_P(Dialects, AvatarSetupTest, ::testing::Values("postgres", "sqlite"));

// ---- operations on PostgreSQL -------------------------------------------------------------------

class AvatarStoreTest : public testsupport::PostgresSessionTest {
 protected:
  void SetUp() override {
    PostgresSessionTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    db = Database(db_, false);
    Status st = EnsureAvatarTable(db);
    ZELNOR_ASSERT_OK(st);
    ZELNOR_ASSERT_OK(db_.AutoMigrate<WorkspacePO>(ctx_));
    // Forgets the set-up's statements, so a test that expects zero sent counts its own calls
    // alone.
    statements_.Clear();
  }

  // Takes a copy and returns it as CreateAvatar left it, including the WorkspaceID it fills in.
  AvatarPO Create(AvatarPO a) {
    Status st = CreateAvatar(db, ctx_, &a);
    ZELNOR_EXPECT_OK(st);
    return a;
  }

  // Reads by id, which also finds soft-deleted avatars. A missing row fails the test without
  // stopping it and returns an empty record, so the caller's own comparisons still run.
  AvatarPO Read(const std::string& id) {
    Result<OptionalAvatar> a = GetAvatarByID(db, ctx_, id);
    EXPECT_TRUE(a.has_value() && a->has_value()) << id;
    return a.has_value() && a->has_value() ? **a : AvatarPO{};
  }

  // Writes the legacy column directly, because CreateAvatar clears it and no store operation sets
  // it.
  void Legacy(const std::string& id, const std::string& legacy) {
    ZELNOR_ASSERT_OK(
        db_.Exec(ctx_, "UPDATE avatars SET workspace_id = ? WHERE avatar_id = ?", legacy, id));
  }

  // Counts from the clock's current time, so the same offset means a later instant once a test has
  // advanced the clock.
  Time At(int s) { return clock_.StoredNow().Add(seconds(s)); }

  const Context ctx_ = Context::Background();
  Database db;
};

TEST_F(AvatarStoreTest, CreateChecksThePublicWorkspaceAndLeavesTheLegacyColumnOut) {
  AvatarPO bad = NewAvatar("a", "user", At(0));
  bad.OstrandeWorkspaceID = " bad id";
  Status st = CreateAvatar(db, ctx_, &bad);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(workspaceownership::ErrWorkspaceSelectionInvalid));
  // Zero statements shows that the id was refused before the insert, not by the database.
  EXPECT_EQ(statements_.Sent(), 0u);

  AvatarPO a = NewAvatar("a", "user", At(0));
  a.OstrandeWorkspaceID = "ws-1";
  // Set on purpose to show that CreateAvatar discards it; the stored row must read back empty.
  a.LegacyWorkspaceID = "legacy-ignored";
  a = Create(a);
  EXPECT_EQ(a.WorkspaceID, "ws-1");
  AvatarPO stored = Read("a");
  EXPECT_EQ(stored.LegacyWorkspaceID, "");
  EXPECT_EQ(stored.OstrandeWorkspaceID, "ws-1");
  EXPECT_EQ(stored.WorkspaceID, "ws-1");
  EXPECT_EQ(stored.SortWeight, 0);
}

// Takes one user avatar through each narrow write, a soft delete and a restore, with a preset
// beside it that has the same image key. Later steps depend on the values earlier ones wrote.
TEST_F(AvatarStoreTest, SingleWritesAndReads) {
  Create(NewAvatar("a", "user", At(0)));
  AvatarPO preset = NewAvatar("p", "preset", At(1));
  preset.ImageKey = "img/a";  // the same key as the user avatar
  Create(preset);
  // Moves the clock away from the creation time, so an updated_at equal to now can only come from
  // the write under test.
  clock_.Advance(seconds(10));

  ZELNOR_ASSERT_OK(UpdateAvatarImage(db, ctx_, "a", "img/new"));
  AvatarPO a = Read("a");
  EXPECT_EQ(a.ImageKey, "img/new");
  EXPECT_EQ(a.ThumbnailKey, std::optional<std::string>("img/new"));
  EXPECT_TRUE(a.UpdatedAt.Equal(clock_.StoredNow()));

  ZELNOR_ASSERT_OK(UpdateAvatarDefaultVoiceID(db, ctx_, "a", "voice-1"));
  ZELNOR_ASSERT_OK(UpdateAvatarAssetHubPointer(db, ctx_, "a", "hub-1", "urn:hub-1"));
  a = Read("a");
  EXPECT_EQ(a.DefaultVoiceID, std::optional<std::string>("voice-1"));
  EXPECT_EQ(a.AssetHubAssetID, "hub-1");
  EXPECT_EQ(a.AssetHubAssetURN, "urn:hub-1");

  Result<OptionalAvatar> byHub = GetAvatarByAssetHubAssetID(db, ctx_, "hub-1");
  ASSERT_TRUE(byHub.has_value() && byHub->has_value());
  EXPECT_EQ((*byHub)->AvatarID, "a");
  statements_.Clear();
  // A space counts as blank too, so this returns none without sending a statement.
  byHub = GetAvatarByAssetHubAssetID(db, ctx_, " ");
  ZELNOR_ASSERT_OK(byHub);
  EXPECT_FALSE(byHub->has_value());
  EXPECT_EQ(statements_.Sent(), 0u);

  // Exists sees presets of the user; the user read sees only user avatars.
  Result<bool> exists = ExistsAvatarByImageKey(db, ctx_, 7, "img/a");
  ZELNOR_ASSERT_OK(exists);
  EXPECT_TRUE(*exists);
  // Avatar a has moved to "img/new" by now, which leaves the preset as the one row with "img/a";
  // the source condition excludes it.
  Result<OptionalAvatar> own = GetUserAvatarByImageKey(db, ctx_, 7, "img/a");
  ZELNOR_ASSERT_OK(own);
  EXPECT_FALSE(own->has_value());

  clock_.Advance(seconds(5));
  ZELNOR_ASSERT_OK(SoftDeleteAvatar(db, ctx_, "a"));
  a = Read("a");  // deleted avatars are still read by id
  EXPECT_EQ(a.Status, "deleted");
  ASSERT_TRUE(a.DeletedAt.has_value());
  EXPECT_TRUE(a.DeletedAt->Equal(clock_.StoredNow()));
  EXPECT_TRUE(a.UpdatedAt.Equal(clock_.StoredNow()));
  // The hub pointer is still stored on the row, but this read skips deleted avatars, unlike the
  // read by id.
  byHub = GetAvatarByAssetHubAssetID(db, ctx_, "hub-1");
  ZELNOR_ASSERT_OK(byHub);
  EXPECT_FALSE(byHub->has_value());

  // UpdateAvatar writes status and deleted_at from the record: it restores the avatar, and never
  // touches the workspace or hub columns.
  a.Status = "active";
  // The cleared optionals must be written as NULL. The two values marked "ignored" below must not
  // reach the table, as the checks after the update confirm.
  a.DeletedAt.reset();
  a.UserID.reset();
  a.Name = "renamed";
  a.AssetHubAssetID = "ignored";
  a.OstrandeWorkspaceID = "ignored";
  ZELNOR_ASSERT_OK(UpdateAvatar(db, ctx_, &a));
  AvatarPO restored = Read("a");
  EXPECT_EQ(restored.Status, "active");
  EXPECT_FALSE(restored.DeletedAt.has_value());
  EXPECT_FALSE(restored.UserID.has_value());
  EXPECT_EQ(restored.Name, "renamed");
  EXPECT_EQ(restored.AssetHubAssetID, "hub-1");
  EXPECT_EQ(restored.OstrandeWorkspaceID, "");
}

TEST_F(AvatarStoreTest, ListOrders) {
  // Equal weights: newest first; equal times: avatar id ascending.
  struct Seed {
    const char* id;
    int64_t weight;
    int at;
    const char* status;
  };
  const Seed seeds[] = {{"c", 5, 0, "active"},
                        {"b", 5, 0, "active"},
                        {"d", 5, 3, "active"},
                        {"e", 9, -5, "active"},
                        {"f", 1, 9, "hidden"}};
  for (const Seed& s : seeds) {
    AvatarPO a = NewAvatar(s.id, "preset", At(s.at));
    a.SortWeight = s.weight;
    a.Status = s.status;
    Create(a);
  }
  Result<std::vector<AvatarPO>> listed = ListAvatarsBySource(db, ctx_, "preset");
  ZELNOR_ASSERT_OK(listed);
  // e comes first on weight 9 although it is the oldest. d, b and c share weight 5: d is newest at
  // offset 3, and b precedes c by id because their times are equal. f is hidden and left out.
  EXPECT_EQ(IDsOf(*listed), (std::vector<std::string>{"e", "d", "b", "c"}));
  for (const AvatarPO& a : *listed) EXPECT_EQ(a.WorkspaceID, "");

  // The digit in the id becomes the offset, so u1 is created at 1 and u2 at 2, and u2 is listed
  // first.
  for (const char* id : {"u1", "u2"}) Create(NewAvatar(id, "user", At(id[1] - '0')));
  Result<std::vector<AvatarPO>> mine = ListUserAvatars(db, ctx_, 7);
  ZELNOR_ASSERT_OK(mine);
  EXPECT_EQ(IDsOf(*mine), (std::vector<std::string>{"u2", "u1"}));

  // The oldest of several user avatars with one key.
  AvatarPO dup = NewAvatar("u0", "user", At(-9));
  // u0 now shares its key with u1 but was created at offset -9 against 1, so the oldest-first read
  // must return u0.
  dup.ImageKey = "img/u1";
  Create(dup);
  Result<OptionalAvatar> oldest = GetUserAvatarByImageKey(db, ctx_, 7, "img/u1");
  ASSERT_TRUE(oldest.has_value() && oldest->has_value());
  EXPECT_EQ((*oldest)->AvatarID, "u0");
}

// Maps legacy-1 to ws-pub, then checks which avatars each workspace lists and how single reads
// resolve the two kinds of id. The cases at the end cover a legacy id that has no mapping.
TEST_F(AvatarStoreTest, WorkspaceListingAndResolution) {
  WorkspacePO w;
  w.WorkspaceID = "legacy-1";
  w.OstrandeWorkspaceID = "ws-pub";
  ZELNOR_ASSERT_OK(db_.Create(ctx_, &w));

  AvatarPO pub = NewAvatar("pub", "user", At(3));
  pub.OstrandeWorkspaceID = "ws-pub";
  Create(pub);
  Create(NewAvatar("legacy-only", "user", At(2)));
  Legacy("legacy-only", "legacy-1");
  AvatarPO other = NewAvatar("other", "user", At(1));
  other.OstrandeWorkspaceID = "ws-other";
  Create(other);
  // This avatar has both a public id of another workspace and a legacy id that maps to ws-pub. The
  // public id wins, so it must appear under ws-other and not under ws-pub.
  Legacy("other", "legacy-1");
  AvatarPO gone = NewAvatar("gone", "user", At(4));
  gone.OstrandeWorkspaceID = "ws-pub";
  Create(gone);
  ZELNOR_ASSERT_OK(SoftDeleteAvatar(db, ctx_, "gone"));

  Result<std::vector<AvatarPO>> listed = ListWorkspaceAvatars(db, ctx_, "ws-pub");
  ZELNOR_ASSERT_OK(listed);
  // pub was created at offset 3 and legacy-only at 2, hence this order; gone is newer than both
  // but deleted.
  EXPECT_EQ(IDsOf(*listed), (std::vector<std::string>{"pub", "legacy-only"}));
  for (const AvatarPO& a : *listed) EXPECT_EQ(a.WorkspaceID, "ws-pub");

  // Without legacy ids only the public id matches.
  listed = ListWorkspaceAvatars(db, ctx_, "ws-other");
  ZELNOR_ASSERT_OK(listed);
  EXPECT_EQ(IDsOf(*listed), (std::vector<std::string>{"other"}));

  listed = ListWorkspaceAvatars(db, ctx_, "");
  ASSERT_FALSE(listed.has_value());
  EXPECT_TRUE(listed.error().Is(workspaceownership::ErrWorkspaceSelectionInvalid));

  // The row holds only legacy-1, so the answer has to come from the workspaces table.
  EXPECT_EQ(Read("legacy-only").WorkspaceID, "ws-pub");

  // Single reads resolve user avatars only.
  struct Case {
    const char* name;
    const char* source;
    const char* legacy;
    std::optional<std::string> want;  // nullopt: the read fails with ErrMappingNotFound
  };
  const Case cases[] = {
      {"user avatar with an unmapped legacy id", "user", "legacy-unknown", std::nullopt},
      {"preset with an unmapped legacy id", "preset", "legacy-unknown", ""},
      {"user avatar without workspace", "user", "", ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "case-" + std::to_string(++n);
    AvatarPO a = NewAvatar(id, c.source, At(0));
    // A distinct hub id per case lets the second read find exactly the row this case created.
    a.AssetHubAssetID = "hub-" + id;
    Create(a);
    Legacy(id, c.legacy);
    // Both reads must give the same outcome, since each resolves the workspace after fetching the
    // row. The unmapped legacy id fails for a user avatar, while a preset skips the resolution and
    // answers an empty workspace.
    for (auto read :
         {std::function([&] { return GetAvatarByID(db, ctx_, id); }),
          std::function([&] { return GetAvatarByAssetHubAssetID(db, ctx_, "hub-" + id); })}) {
      Result<OptionalAvatar> got = read();
      if (!c.want) {
        ASSERT_FALSE(got.has_value());
        EXPECT_TRUE(got.error().Is(workspaceownership::ErrMappingNotFound)) << got.error().Text();
      } else {
        ASSERT_TRUE(got.has_value() && got->has_value());
        EXPECT_EQ((*got)->WorkspaceID, *c.want);
      }
    }
  }
}

// Checks which avatars can receive a workspace at all, then lets several connections compete for a
// single one to show that the conditional update admits one winner.
TEST_F(AvatarStoreTest, WorkspaceIsAssignedOnce) {
  Create(NewAvatar("free", "user", At(0)));
  Create(NewAvatar("preset", "preset", At(0)));
  Create(NewAvatar("legacy", "user", At(0)));
  Legacy("legacy", "legacy-1");

  Status bad = UpdateAvatarWorkspace(db, ctx_, "free", "bad id");
  EXPECT_TRUE(bad.error().Is(workspaceownership::ErrWorkspaceSelectionInvalid));
  // These fail for different reasons: the wrong source, a legacy workspace already present, and no
  // such row. The store gives the same error for each.
  for (const char* id : {"preset", "legacy", "missing"}) {
    Status st = UpdateAvatarWorkspace(db, ctx_, id, "ws-1");
    EXPECT_TRUE(st.error().Is(orm::ErrRecordNotFound)) << id;
  }

  // Eight connections race for the one unassigned avatar: one wins.
  constexpr int kRacers = 8;
  // Every racer has a session of its own, so the updates meet in the database instead of queueing
  // on one connection.
  std::vector<Database> handles;
  for (int i = 0; i < kRacers; ++i) {
    Result<orm::Session> s = OpenSession();
    ZELNOR_ASSERT_OK(s);
    handles.emplace_back(*s, false);
  }
  // Holds the threads until the last has arrived, which brings their updates as close together as
  // possible.
  std::latch start(kRacers);
  // Each thread writes only its own slot and the slots are read after the joins, so no lock is
  // needed.
  std::vector<Status> results(kRacers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kRacers; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      results[i] = UpdateAvatarWorkspace(handles[i], ctx_, "free", "ws-" + std::to_string(i));
    });
  }
  for (std::thread& t : threads) t.join();
  int won = -1, lost = 0;
  for (int i = 0; i < kRacers; ++i) {
    if (results[i].ok()) {
      EXPECT_EQ(won, -1);
      won = i;
    } else {
      EXPECT_TRUE(results[i].error().Is(orm::ErrRecordNotFound)) << results[i].error().Text();
      ++lost;
    }
  }
  ASSERT_NE(won, -1);
  EXPECT_EQ(lost, kRacers - 1);
  // The stored id must be the winner's own; a losing update that also wrote would show up here.
  EXPECT_EQ(Read("free").OstrandeWorkspaceID, "ws-" + std::to_string(won));
  EXPECT_TRUE(
      UpdateAvatarWorkspace(db, ctx_, "free", "ws-later").error().Is(orm::ErrRecordNotFound));
  EXPECT_EQ(Read("free").OstrandeWorkspaceID, "ws-" + std::to_string(won));
}

// Checks that a batch fails as a whole, first because an entry matches no row and then because a
// statement fails, and that a valid batch changes just the avatars it names.
TEST_F(AvatarStoreTest, SortWeightBatchIsAllOrNothing) {
  for (const char* id : {"a", "b", "c", "d", "e"}) Create(NewAvatar(id, "preset", At(0)));
  Create(NewAvatar("other-source", "user", At(0)));
  AvatarPO hidden = NewAvatar("hidden", "preset", At(0));
  hidden.Status = "hidden";
  Create(hidden);
  Create(NewAvatar("deleted", "preset", At(0)));
  ZELNOR_ASSERT_OK(SoftDeleteAvatar(db, ctx_, "deleted"));

  auto weights = [&] {
    std::map<std::string, int64_t> out;
    for (const char* id : {"a", "b", "c", "d", "e"}) out[id] = Read(id).SortWeight;
    return out;
  };
  const std::map<std::string, int64_t> before = weights();

  // In each batch "a" sorts before the bad entry, so its weight has already been changed when the
  // failure comes. Unchanged weights therefore prove a rollback and not merely an early stop.
  for (const char* bad : {"other-source", "hidden", "deleted", "missing"}) {
    SCOPED_TRACE(bad);
    Status st = BatchUpdateAvatarSortWeights(db, ctx_, "preset", {{"a", 10}, {bad, 11}, {"e", 12}});
    EXPECT_TRUE(st.error().Is(orm::ErrRecordNotFound)) << (st.ok() ? "ok" : st.error().Text());
    EXPECT_EQ(weights(), before);
  }

  // A fault at the fifth statement (BEGIN and three updates went through) rolls them back.
  const Error injected = Errorf("injected");
  statements_.Clear();
  statements_.FailAt(5, injected);
  Status st = BatchUpdateAvatarSortWeights(db, ctx_, "preset",
                                           {{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}, {"e", 5}});
  EXPECT_TRUE(st.error().Is(injected));
  // Copied before weights() runs, because its reads would be recorded after the ROLLBACK that is
  // expected to come last.
  std::vector<std::string> sql = statements_.Sql();
  EXPECT_EQ(weights(), before);
  // BEGIN, the updates of a, b and c, the failed update of d and ROLLBACK make six.
  ASSERT_GE(sql.size(), 6u);
  EXPECT_EQ(sql.front(), "BEGIN");
  EXPECT_EQ(sql.back(), "ROLLBACK");

  statements_.Clear();
  ZELNOR_ASSERT_OK(BatchUpdateAvatarSortWeights(db, ctx_, "preset", {}));
  EXPECT_EQ(statements_.Sent(), 0u);

  clock_.Advance(seconds(30));
  // The entries are given out of order; the map sorts them, and the avatars not named keep weight
  // 0.
  ZELNOR_ASSERT_OK(BatchUpdateAvatarSortWeights(db, ctx_, "preset", {{"b", 20}, {"a", 10}}));
  EXPECT_EQ(weights(),
            (std::map<std::string, int64_t>{{"a", 10}, {"b", 20}, {"c", 0}, {"d", 0}, {"e", 0}}));
  EXPECT_TRUE(Read("a").UpdatedAt.Equal(clock_.StoredNow()));
  EXPECT_TRUE(Read("b").UpdatedAt.Equal(clock_.StoredNow()));
}

// Two sort-weight batches over overlapping avatars, one paused after its first update (holding
// that row) while the other runs: the batches lock their rows in ascending avatar id, so the other
// either runs past the paused one or waits for it, never both holding what the other wants.
TEST_F(AvatarStoreTest, OverlappingSortWeightBatchesInterleaveWithoutDeadlock) {
  using Weights = std::map<std::string, int64_t>;
  struct Case {
    const char* name;
    Weights paused;  // paused before its second update
    Weights other;   // runs while the first one is paused
    bool other_waits;
    bool paused_ok;  // false: it fails with record-not-found
    Weights want;
  };
  // The two batches share b and c. Low starts at a, which high does not touch, while high starts
  // at b, which low needs; this is why pausing low blocks nobody and pausing high makes low wait.
  const Weights low = {{"a", 1}, {"b", 1}, {"c", 1}};
  const Weights high = {{"b", 2}, {"c", 2}, {"d", 2}};
  // The expected weights follow from who writes last. In the first case high commits b, c and d at
  // 2 while low is paused, then low resumes and sets b and c to 1, which leaves only d at 2.
  const Case cases[] = {
      {"low paused on a: high runs past it, low commits last",
       low,
       high,
       false,
       true,
       {{"a", 1}, {"b", 1}, {"c", 1}, {"d", 2}}},
      {"high paused on b: low waits for it, low commits last",
       high,
       low,
       true,
       true,
       {{"a", 1}, {"b", 1}, {"c", 1}, {"d", 2}}},
      {"high paused on b then fails: low waits for it, only low is applied",
       {{"b", 2}, {"c", 2}, {"gone", 2}},
       low,
       true,
       false,
       {{"a", 1}, {"b", 1}, {"c", 1}, {"d", 0}}},
      {"low paused on a then fails: high runs past it, only high is applied",
       {{"a", 1}, {"b", 1}, {"c", 1}, {"gone", 1}},
       high,
       false,
       false,
       {{"a", 0}, {"b", 2}, {"c", 2}, {"d", 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from fresh rows of weight 0, so results do not carry over from the case
    // before.
    ZELNOR_ASSERT_OK(db_.Exec(ctx_, "DELETE FROM avatars"));
    for (const char* id : {"a", "b", "c", "d", "gone"}) Create(NewAvatar(id, "preset", At(0)));
    // A batch that names the deleted avatar matches no row for it and fails. The id sorts after a
    // to d, so the failure comes once the batch has updated its other rows.
    ZELNOR_ASSERT_OK(SoftDeleteAvatar(db, ctx_, "gone"));

    // The pause and the recorders are declared before the handles whose observers use them, so
    // they are destroyed after those handles.
    testsupport::StatementPause pause(testsupport::NthStatement("UPDATE", 2));
    testsupport::StatementRecorder paused_sent, other_sent;
    // Opens a separate connection for each batch, since a row lock held by one transaction blocks
    // only another one. The observer sees the statements of that connection alone.
    auto handle = [&](orm::StatementObserver observer) {
      orm::Options options;
      options.observer = std::move(observer);
      Result<orm::Session> s = OpenSession(options);
      ZELNOR_EXPECT_OK(s);
      return Database(s.value_or(orm::Session()), false);
    };
    const Database paused_db = handle(pause.Observer(paused_sent.Observer()));
    const Database other_db = handle(other_sent.Observer());

    Status paused_result, other_result;
    // Polled by this thread while the other batch runs, hence atomic. The two result values are
    // read only after their threads are joined.
    std::atomic<bool> other_done{false};
    std::thread paused(
        [&] { paused_result = BatchUpdateAvatarSortWeights(paused_db, ctx_, "preset", c.paused); });
    // The second batch may start only once the first has its first row locked; otherwise the order
    // of the two would be left to chance.
    const bool reached = pause.WaitReached();
    EXPECT_TRUE(reached) << "the paused batch never reached its second update";
    std::thread other([&] {
      other_result = BatchUpdateAvatarSortWeights(other_db, ctx_, "preset", c.other);
      other_done = true;
    });
    // Until the other batch has committed, or waits for a row lock the paused one holds.
    bool waited = false;
    // The loop ends at whichever comes first: the other batch finishing or a lock request that is
    // not granted. The limit of one minute turns a stuck run into failed expectations instead of
    // an endless loop.
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
         !other_done.load() && std::chrono::steady_clock::now() < until;) {
      // The count returned for the SELECT is the number of matching rows, so anything above zero
      // means some session in this database is waiting for a lock.
      Result<int64_t> waiting =
          db_.Exec(ctx_,
                   "SELECT 1 FROM pg_locks l JOIN pg_stat_activity a ON a.pid = l.pid "
                   "WHERE NOT l.granted AND a.datname = current_database()");
      ZELNOR_EXPECT_OK(waiting);
      if (!waiting) break;
      if (*waiting > 0) {
        waited = true;
        break;
      }
      std::this_thread::yield();
    }
    // Checked while the first batch is still paused: the other must be either blocked or finished,
    // as the case says.
    EXPECT_EQ(waited, c.other_waits);
    EXPECT_EQ(other_done.load(), !c.other_waits);
    // Has to come before the joins, because the paused thread cannot finish without it and a
    // waiting batch depends on that thread.
    pause.Release();
    paused.join();
    other.join();

    // Neither deadlocked: each batch committed whole or failed with record-not-found alone.
    ZELNOR_EXPECT_OK(other_result);
    if (c.paused_ok) {
      ZELNOR_EXPECT_OK(paused_result);
    } else {
      EXPECT_TRUE(paused_result.error().Is(orm::ErrRecordNotFound))
          << (paused_result.ok() ? "ok" : paused_result.error().Text());
    }
    Weights got;
    for (const char* id : {"a", "b", "c", "d"}) got[id] = Read(id).SortWeight;
    EXPECT_EQ(got, c.want);

    // Each batch sent its updates in ascending avatar id.
    for (const auto& [sent, batch] :
         {std::pair{&paused_sent, &c.paused}, std::pair{&other_sent, &c.other}}) {
      // Collects the avatar ids from the arguments of the recorded updates. The other arguments,
      // such as the source or the status, are not keys of the batch and drop out.
      std::vector<std::string> order;
      for (const testsupport::StatementRecorder::Statement& s : sent->Statements()) {
        if (!s.sql.starts_with("UPDATE")) continue;
        for (const orm::Value& v : s.args) {
          if (batch->contains(v.text())) order.push_back(v.text());
        }
      }
      EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
      // An empty list would count as sorted, so this keeps the check above from passing when
      // nothing was recorded.
      EXPECT_FALSE(order.empty());
    }
  }
}

// Pages through more rows than the default page size holds, with a few that the filter must skip.
TEST_F(AvatarStoreTest, BackfillPages) {
  std::vector<AvatarPO> rows;
  for (int i = 0; i < 205; ++i) {
    char id[16];
    // The zero padding makes text order equal to numeric order, which the id cursor relies on:
    // u000 up to u204.
    snprintf(id, sizeof(id), "u%03d", i);
    rows.push_back(NewAvatar(id, "user", At(0)));
  }
  rows[1].AssetHubAssetID = "hub";  // mirrored
  // With u001 mirrored and u002 hidden, 203 of the 205 user avatars still qualify, enough to fill
  // a default page of 200.
  rows[2].Status = "hidden";
  rows.push_back(NewAvatar("preset", "preset", At(0)));
  ZELNOR_ASSERT_OK(db_.CreateInBatches(ctx_, &rows));

  struct Case {
    const char* name;
    std::string after;
    int size;
    size_t want;
    const char* first;
  };
  // After u199 the rows u200 to u204 remain, five although ten were asked for. After u000 the page
  // begins at u003, because the two ids in between are filtered out.
  const Case cases[] = {
      {"size 0 is 200", "", 0, 200, "u000"},
      {"negative size is 200", "", -1, 200, "u000"},
      {"after a trimmed id", "  u199 ", 10, 5, "u200"},
      {"blank cursor", "   ", 3, 3, "u000"},
      {"small page", "u000", 2, 2, "u003"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::vector<AvatarPO>> page =
        ListUserAvatarsMissingAssetHubPointer(db, ctx_, c.after, c.size);
    ZELNOR_ASSERT_OK(page);
    // Fatal on a mismatch, so front() is not called on an unexpectedly empty page.
    ASSERT_EQ(page->size(), c.want);
    EXPECT_EQ(page->front().AvatarID, c.first);
    for (const AvatarPO& a : *page) {
      EXPECT_NE(a.AvatarID, "u001");
      EXPECT_NE(a.AvatarID, "u002");
    }
  }
}

// Runs the listed operations with a cancelled and an expired context. Each must return that
// context's own error and send nothing.
TEST_F(AvatarStoreTest, ADoneContextSendsNoStatement) {
  Create(NewAvatar("a", "user", At(0)));
  auto [cancelled, cancel] = WithCancel(ctx_);
  cancel();
  // The deadline lies in the past from the start, so the test does not have to wait for it to
  // expire.
  auto [expired, unused] =
      WithDeadline(ctx_, std::chrono::steady_clock::now() - std::chrono::milliseconds(1));
  // These two reduce the differing return types to one Error, with an empty one for success, so a
  // single table can hold the operations.
  auto err = [](const auto& r) { return r.has_value() ? Error() : r.error(); };
  auto st = [](const Status& s) { return s.ok() ? Error() : s.error(); };
  // The arguments are chosen to get past the early exits: a blank hub id or an empty weight map
  // would return successfully before the context mattered, and an invalid workspace id would give
  // a different error.
  const std::vector<std::pair<const char*, std::function<Error(const Context&)>>> ops = {
      {"create",
       [&](const Context& c) {
         AvatarPO a = NewAvatar("b", "user", At(0));
         return st(CreateAvatar(db, c, &a));
       }},
      {"update",
       [&](const Context& c) {
         AvatarPO a = NewAvatar("a", "user", At(0));
         return st(UpdateAvatar(db, c, &a));
       }},
      {"weights",
       [&](const Context& c) {
         return st(BatchUpdateAvatarSortWeights(db, c, "user", {{"a", 1}}));
       }},
      {"voice", [&](const Context& c) { return st(UpdateAvatarDefaultVoiceID(db, c, "a", "v")); }},
      {"workspace", [&](const Context& c) { return st(UpdateAvatarWorkspace(db, c, "a", "ws")); }},
      {"hub",
       [&](const Context& c) { return st(UpdateAvatarAssetHubPointer(db, c, "a", "h", "u")); }},
      {"image", [&](const Context& c) { return st(UpdateAvatarImage(db, c, "a", "k")); }},
      {"delete", [&](const Context& c) { return st(SoftDeleteAvatar(db, c, "a")); }},
      {"get", [&](const Context& c) { return err(GetAvatarByID(db, c, "a")); }},
      {"get by hub", [&](const Context& c) { return err(GetAvatarByAssetHubAssetID(db, c, "h")); }},
      {"by source", [&](const Context& c) { return err(ListAvatarsBySource(db, c, "user")); }},
      {"by user", [&](const Context& c) { return err(ListUserAvatars(db, c, 7)); }},
      {"by workspace", [&](const Context& c) { return err(ListWorkspaceAvatars(db, c, "ws")); }},
      {"exists", [&](const Context& c) { return err(ExistsAvatarByImageKey(db, c, 7, "k")); }},
      {"by image", [&](const Context& c) { return err(GetUserAvatarByImageKey(db, c, 7, "k")); }},
      {"backfill",
       [&](const Context& c) { return err(ListUserAvatarsMissingAssetHubPointer(db, c, "", 0)); }},
  };
  for (const auto& [name, call] : ops) {
    for (const auto& [ctx, want] :
         {std::pair{cancelled, context::Canceled}, std::pair{expired, context::DeadlineExceeded}}) {
      SCOPED_TRACE(std::string(name) + ": " + want.Text());
      // Cleared for each combination, so a statement sent by one call is not blamed on the next.
      statements_.Clear();
      Error e = call(ctx);
      EXPECT_TRUE(e.Is(want)) << (e.IsNil() ? "no error" : e.Text());
      EXPECT_EQ(statements_.Sent(), 0u);
    }
  }
  EXPECT_EQ(Read("a").Name, "avatar a");
}

}  // namespace
}  // namespace zelnor::database
