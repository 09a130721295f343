/*
 * Runs the pointer functions against a PostgreSQL schema filled with a small fixed set of projects
 * and versions. The fixture seeds rows with raw SQL where the functions under test would refuse or
 * could not produce the state, then clears the statement log so that tests count only their own
 * traffic. Tests check results through two small readers, and use the log to prove that some calls
 * send nothing and that a failed clear rolls back. Expected values throughout depend on the seed
 * table in SetUp, so changing a row there can shift several tests.
 */
#include "zelnor/database/workspace/assethub/pointers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/database.h"
#include "tests/support/status_matchers.h"
#include "zelnor/capability/workspaceownership/workspaceownership.h"
#include "zelnor/database/workspace/projects/records.h"
#include "zelnor/database/workspace/resources/records.h"
#include "zelnor/database/workspace/workspaces/records.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

// Each test gets its own fixture object and a fresh SetUp, so changes made through db are meant to
// stay within one test. The base class supplies db_, the ORM session, and statements_, the log of
// sent SQL that can also inject faults.
class AssetHubPointersTest : public testsupport::PostgresSessionTest {
 protected:
  void SetUp() override {
    PostgresSessionTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before db_ is used.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE((db_.AutoMigrate<ProjectPO, WorkspacePO, ResourceVersionV2Descriptor>(ctx_).ok()));
    // The host's schema carries the pointer columns on both tables.
    for (const char* table : {"projects", "resource_versions_v2"}) {
      for (const char* column : {"asset_hub_asset_id", "asset_hub_asset_urn"}) {
        // Table and column names are concatenated because SQL parameters can stand for values, not
        // identifiers. The default '' gives newly created projects an empty pointer, which
        // ProjectPointers expects.
        ZELNOR_ASSERT_OK(db_.Exec(ctx_, std::string("ALTER TABLE ") + table + " ADD COLUMN " +
                                            column + " text DEFAULT ''"));
      }
    }
    // Each project has its own workspace, so a resolved WorkspaceID shows which project it came
    // from.
    for (auto [id, ws] : {std::pair{"pA", "wsA"}, std::pair{"pB", "wsB"}}) {
      ProjectPO p;
      p.ProjectID = id;
      p.UserID = 1;
      p.OstrandeWorkspaceID = ws;
      ZELNOR_ASSERT_OK(db_.Create(ctx_, &p));
    }
    struct V {
      const char *id, *version, *project, *ws;
      std::optional<const char*> status;  // nullopt: NULL
      const char* hub;
      int64_t owner;
    };
    // Each row serves a case: r1 has two versions of which one is mirrored, r2 is deleted, r3 has
    // a NULL status, r0 and r4 share an asset across projects, and r5 names workspace wsX while
    // its project pA names wsA. Owner ids are all different, so an owner identifies its row.
    const V rows[] = {
        {"r1", "default", "pA", "", "ready", "hub-1", 11},
        {"r1", "v2", "pA", "", "ready", "", 12},
        {"r2", "default", "pA", "", "deleted", "hub-2", 13},
        {"r3", "default", "pA", "", std::nullopt, "hub-3", 14},
        {"r0", "default", "pB", "", "ready", "hub-shared", 15},
        {"r4", "default", "pA", "", "ready", "hub-shared", 16},
        {"r5", "default", "pA", "wsX", "ready", "hub-conflict", 17},
        {"r6", "default", "pA", "", "ready", "", 18},
    };
    for (const V& v : rows) {
      ResourceVersionV2Descriptor d;
      d.ResourceID = v.id;
      d.VersionID = v.version;
      d.ProjectID = v.project;
      d.OstrandeWorkspaceID = v.ws;
      // An unset status is first stored as "" and turned into NULL by a separate statement below;
      // without that step r3 would test an empty status instead.
      d.Status = v.status.value_or("");
      d.OwnerUserID = v.owner;
      d.Name = std::string("name ") + v.id;
      d.OSSKey = std::string("k/") + v.id;
      ZELNOR_ASSERT_OK(db_.Create(ctx_, &d));
      // Raw SQL is needed because UpdateResourceVersionAssetHubPointer would refuse to put hub-2
      // on the deleted r2.
      ZELNOR_ASSERT_OK(db_.Exec(ctx_,
                                "UPDATE resource_versions_v2 SET asset_hub_asset_id = ?, "
                                "asset_hub_asset_urn = ? WHERE resource_id = ? AND version_id = ?",
                                v.hub, std::string("urn:") + v.hub, v.id, v.version));
      if (!v.status) {
        ZELNOR_ASSERT_OK(db_.Exec(
            ctx_, "UPDATE resource_versions_v2 SET status = NULL WHERE resource_id = ?", v.id));
      }
    }
    // Makes r6 differ from r1/v2: one has a NULL asset id, the other an empty one, and the
    // published list has to leave out both.
    ZELNOR_ASSERT_OK(db_.Exec(ctx_,
                              "UPDATE resource_versions_v2 SET asset_hub_asset_id = NULL WHERE "
                              "resource_id = 'r6'"));
    db = Database(db_, false);
    // Drops the setup statements from the log, so later counts start at zero.
    statements_.Clear();
  }

  std::string VersionHub(const std::string& id, const std::string& version) {
    std::vector<std::string> hub;
    ZELNOR_EXPECT_OK(db_.Scan(ctx_, &hub,
                              "SELECT COALESCE(asset_hub_asset_id, '') FROM resource_versions_v2 "
                              "WHERE resource_id = ? AND version_id = ?",
                              id, version));
    return hub.empty() ? "<none>" : hub[0];
  }

  std::string ProjectHub(const std::string& id) {
    Result<std::optional<ProjectAssetHubPointerPO>> p = GetProjectAssetHubPointer(db, ctx_, id);
    // EXPECT is used because ASSERT returns without a value and would not compile in a function
    // that returns a string.
    EXPECT_TRUE(p.has_value());
    return p.has_value() && p->has_value() ? (*p)->AssetHubAssetID : "<none>";
  }

  const Context ctx_ = Context::Background();
  Database db;
};

TEST_F(AssetHubPointersTest, ProjectPointers) {
  EXPECT_EQ(ProjectHub("pA"), "");
  ZELNOR_ASSERT_OK(UpdateProjectAssetHubPointer(db, ctx_, "pA", "hub-p", "urn:hub-p"));
  Result<std::optional<ProjectAssetHubPointerPO>> p = GetProjectAssetHubPointer(db, ctx_, "pA");
  ASSERT_TRUE(p.has_value() && p->has_value());
  EXPECT_EQ((*p)->AssetHubAssetID, "hub-p");
  EXPECT_EQ((*p)->AssetHubAssetURN, "urn:hub-p");
  // The same values again still match the row.
  ZELNOR_EXPECT_OK(UpdateProjectAssetHubPointer(db, ctx_, "pA", "hub-p", "urn:hub-p"));
  EXPECT_TRUE(UpdateProjectAssetHubPointer(db, ctx_, "missing", "h", "u")
                  .error()
                  .Is(orm::ErrRecordNotFound));
  // Deleted projects are read too.
  ZELNOR_ASSERT_OK(db_.Exec(ctx_, "UPDATE projects SET is_deleted = true WHERE project_id = 'pA'"));
  EXPECT_EQ(ProjectHub("pA"), "hub-p");
  EXPECT_EQ(ProjectHub("missing"), "<none>");
}

// The cases share one database and run in order: the refused set on r2 must leave hub-2 in place
// before the next case clears it.
TEST_F(AssetHubPointersTest, VersionPointerUpdates) {
  struct Case {
    const char* name;
    const char *id, *version, *hub;
    bool found;
  };
  const Case cases[] = {
      {"set on a live version", "r1", "v2", "hub-new", true},
      {"set on a NULL status", "r3", "default", "hub-3b", true},
      {"set on a deleted version", "r2", "default", "hub-x", false},
      {"clear a deleted version", "r2", "default", "", true},
      {"unknown version", "r1", "v9", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = VersionHub(c.id, c.version);
    // The clearing case still passes "urn:" as its URN, which shows that the asset id alone
    // decides whether a deleted version may be written.
    Status st = UpdateResourceVersionAssetHubPointer(db, ctx_, c.id, c.version, c.hub,
                                                     std::string("urn:") + c.hub);
    if (c.found) {
      ZELNOR_ASSERT_OK(st);
      EXPECT_EQ(VersionHub(c.id, c.version), c.hub);
    } else {
      EXPECT_TRUE(st.error().Is(orm::ErrRecordNotFound));
      EXPECT_EQ(VersionHub(c.id, c.version), before);
    }
  }
}

TEST_F(AssetHubPointersTest, VersionReads) {
  // The narrow read comes first and is checked for fields it must leave unset; the table below
  // then checks that the lookup by asset loads them.
  Result<std::optional<ResourceVersionAssetHubPO>> narrow =
      GetResourceVersionAssetHubPointer(db, ctx_, "r1", "default");
  ASSERT_TRUE(narrow.has_value() && narrow->has_value()) << narrow.error().Text();
  EXPECT_EQ((*narrow)->AssetHubAssetID, "hub-1");
  EXPECT_EQ((*narrow)->AssetHubAssetURN, "urn:hub-1");
  EXPECT_EQ((*narrow)->ProjectID, "pA");
  EXPECT_EQ((*narrow)->WorkspaceID, "wsA");
  EXPECT_EQ((*narrow)->Name, "");  // not loaded
  EXPECT_EQ((*narrow)->OwnerUserID, 0);

  struct Case {
    const char* name;
    const char* hub;
    std::optional<std::string> want;  // resource id; nullopt: none
    const char* workspace;
  };
  const Case cases[] = {
      {"live version", "hub-1", "r1", "wsA"},
      {"NULL status is live", "hub-3", "r3", "wsA"},
      {"deleted version", "hub-2", std::nullopt, ""},
      {"first by resource id", "hub-shared", "r0", "wsB"},
      {"unknown id", "hub-none", std::nullopt, ""},
      {"blank id", " ", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::optional<ResourceVersionAssetHubPO>> got =
        GetResourceVersionByAssetHubID(db, ctx_, c.hub);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    // Has to be an ASSERT, because the checks below dereference the record whenever one is wanted.
    ASSERT_EQ(got->has_value(), c.want.has_value());
    if (c.want) {
      EXPECT_EQ((*got)->ResourceID, *c.want);
      EXPECT_EQ((*got)->WorkspaceID, c.workspace);
      EXPECT_EQ((*got)->Name, "name " + *c.want);  // the full row
      EXPECT_EQ((*got)->OSSKey, "k/" + *c.want);
    }
  }

  // A deleted version found by its exact key is still reported as absent, without an error.
  narrow = GetResourceVersionAssetHubPointer(db, ctx_, "r2", "default");
  ASSERT_TRUE(narrow.has_value());
  EXPECT_FALSE(narrow->has_value());

  // A resolution failure returns no record.
  for (auto read :
       {std::function([&] { return GetResourceVersionByAssetHubID(db, ctx_, "hub-conflict"); }),
        std::function(
            [&] { return GetResourceVersionAssetHubPointer(db, ctx_, "r5", "default"); })}) {
    // Both reads reach r5, whose stored wsX disagrees with wsA of its project. The lambdas are
    // wrapped in std::function because each has its own type and the loop's list needs a single
    // one.
    Result<std::optional<ResourceVersionAssetHubPO>> got = read();
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Is(workspaceownership::ErrConflict)) << got.error().Text();
  }
}

TEST_F(AssetHubPointersTest, OwnersAndPublishedList) {
  statements_.Clear();
  Result<std::map<std::string, int64_t>> owners =
      ListResourceVersionOwnersByAssetHubIDs(db, ctx_, {});
  ZELNOR_ASSERT_OK(owners);
  EXPECT_TRUE(owners->empty());
  // Blank entries are dropped, which leaves an empty list, so the count below covers both this
  // call and the previous one.
  owners = ListResourceVersionOwnersByAssetHubIDs(db, ctx_, {"", "  "});
  ZELNOR_ASSERT_OK(owners);
  EXPECT_TRUE(owners->empty());
  EXPECT_EQ(statements_.Sent(), 0u);

  owners = ListResourceVersionOwnersByAssetHubIDs(db, ctx_,
                                                  {"hub-1", "hub-2", "hub-shared", "hub-none"});
  ZELNOR_ASSERT_OK(owners);
  // Four ids are asked for and three come back, since hub-none gets no entry instead of a zero
  // owner.
  ASSERT_EQ(owners->size(), 3u);
  EXPECT_EQ(owners->at("hub-1"), 11);
  EXPECT_EQ(owners->at("hub-2"), 13);  // deleted versions count
  // r0 with owner 15 and r4 with owner 16 both carry this asset, and the query sets no order, so
  // either is correct.
  EXPECT_TRUE(owners->at("hub-shared") == 15 || owners->at("hub-shared") == 16);
  EXPECT_FALSE(owners->contains("hub-none"));

  Result<std::vector<ResourceVersionAssetHubPO>> published =
      ListPublishedResourceVersionsByProject(db, ctx_, "pA");
  ZELNOR_ASSERT_OK(published);
  std::vector<std::string> ids;
  for (const ResourceVersionAssetHubPO& v : *published) {
    ids.push_back(v.ResourceID + "/" + v.VersionID);
    EXPECT_EQ(v.WorkspaceID, "");
  }
  // Of pA's versions, r1/v2 and r6 have no asset id and r2 is deleted. r5 stays in although its
  // workspace conflicts, because the list does not resolve ownership.
  EXPECT_EQ(ids,
            (std::vector<std::string>{"r1/default", "r3/default", "r4/default", "r5/default"}));
}

TEST_F(AssetHubPointersTest, ClearingChangesBothTablesOrNeither) {
  // Gives pA the asset that r1 also carries, so one clear has to touch both tables; pB holds an
  // unlisted asset and must come through unchanged.
  ZELNOR_ASSERT_OK(UpdateProjectAssetHubPointer(db, ctx_, "pA", "hub-1", "urn:hub-1"));
  ZELNOR_ASSERT_OK(UpdateProjectAssetHubPointer(db, ctx_, "pB", "hub-keep", "urn:hub-keep"));

  statements_.Clear();
  ZELNOR_ASSERT_OK(ClearAssetHubPointersByAssetIDs(db, ctx_, {}));
  EXPECT_EQ(statements_.Sent(), 0u);

  // A fault at the project update (BEGIN, versions, projects) rolls the versions back.
  const Error injected = Errorf("injected");
  statements_.FailAt(3, injected);
  Status st = ClearAssetHubPointersByAssetIDs(db, ctx_, {"hub-1", "hub-2"});
  EXPECT_TRUE(st.error().Is(injected));
  std::vector<std::string> sql = statements_.Sql();
  // Stops before the indexing below if the log is shorter. The failed project update is logged as
  // well, so BEGIN, two updates and ROLLBACK make four.
  ASSERT_EQ(sql.size(), 4u);
  EXPECT_EQ(sql[0], "BEGIN");
  EXPECT_NE(sql[1].find("UPDATE \"resource_versions_v2\""), std::string::npos) << sql[1];
  EXPECT_NE(sql[2].find("UPDATE \"projects\""), std::string::npos) << sql[2];
  EXPECT_EQ(sql[3], "ROLLBACK");
  // The versions update had already succeeded inside the transaction, so the old values here prove
  // the rollback and not merely an early stop.
  EXPECT_EQ(VersionHub("r1", "default"), "hub-1");
  EXPECT_EQ(VersionHub("r2", "default"), "hub-2");
  EXPECT_EQ(ProjectHub("pA"), "hub-1");

  // The same clear now runs without a fault, with an extra blank id that must be dropped.
  ZELNOR_ASSERT_OK(ClearAssetHubPointersByAssetIDs(db, ctx_, {"hub-1", "hub-2", ""}));
  EXPECT_EQ(VersionHub("r1", "default"), "");
  EXPECT_EQ(VersionHub("r2", "default"), "");  // deleted versions too
  EXPECT_EQ(VersionHub("r1", "v2"), "");
  EXPECT_EQ(VersionHub("r3", "default"), "hub-3");
  EXPECT_EQ(ProjectHub("pA"), "");
  EXPECT_EQ(ProjectHub("pB"), "hub-keep");
}

// Calls each pointer function with a cancelled and an expired context, and expects the context's
// own error with nothing sent. For the clear this means that not even BEGIN goes out.
TEST_F(AssetHubPointersTest, ADoneContextSendsNoStatement) {
  auto [cancelled, cancel] = WithCancel(ctx_);
  cancel();
  // The deadline already lies one millisecond in the past, so the context is expired from the
  // start and the test needs no sleep.
  auto [expired, unused] =
      WithDeadline(ctx_, std::chrono::steady_clock::now() - std::chrono::milliseconds(1));
  // Two adapters bring Result and Status to a plain Error, so that all operations fit one table.
  // Success becomes an empty Error, which fails the check below as "no error".
  auto err = [](const auto& r) { return r.has_value() ? Error() : r.error(); };
  auto st = [](const Status& s) { return s.ok() ? Error() : s.error(); };
  const std::vector<std::pair<const char*, std::function<Error(const Context&)>>> ops = {
      {"project read",
       [&](const Context& c) { return err(GetProjectAssetHubPointer(db, c, "pA")); }},
      {"project write",
       [&](const Context& c) { return st(UpdateProjectAssetHubPointer(db, c, "pA", "h", "u")); }},
      {"version write",
       [&](const Context& c) {
         return st(UpdateResourceVersionAssetHubPointer(db, c, "r1", "default", "h", "u"));
       }},
      {"version pointer",
       [&](const Context& c) {
         return err(GetResourceVersionAssetHubPointer(db, c, "r1", "default"));
       }},
      {"by hub id",
       [&](const Context& c) { return err(GetResourceVersionByAssetHubID(db, c, "hub-1")); }},
      {"owners",
       [&](const Context& c) {
         return err(ListResourceVersionOwnersByAssetHubIDs(db, c, {"hub-1"}));
       }},
      {"clear",
       [&](const Context& c) { return st(ClearAssetHubPointersByAssetIDs(db, c, {"hub-1"})); }},
      {"published",
       [&](const Context& c) { return err(ListPublishedResourceVersionsByProject(db, c, "pA")); }},
  };
  for (const auto& [name, call] : ops) {
    for (const auto& [ctx, want] :
         {std::pair{cancelled, context::Canceled}, std::pair{expired, context::DeadlineExceeded}}) {
      SCOPED_TRACE(std::string(name) + ": " + want.Text());
      // Cleared in each round, so that the count belongs to a single operation and context.
      statements_.Clear();
      Error e = call(ctx);
      EXPECT_TRUE(e.Is(want)) << (e.IsNil() ? "no error" : e.Text());
      EXPECT_EQ(statements_.Sent(), 0u);
    }
  }
  // Read with the live ctx_: neither the version write of "h" nor the clear of hub-1 changed the
  // row.
  EXPECT_EQ(VersionHub("r1", "default"), "hub-1");
}

}  // namespace
}  // namespace zelnor::database
