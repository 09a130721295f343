// The asset library's test fixture (test binaries only): a fresh PostgreSQL database with the
// library's tables, projects, workspaces and resource_versions_v2 with the columns the host adds
// (asset_library_synced_at and the asset hub pointers) and the ingest columns.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "tests/support/database.h"
#include "tests/support/status_matchers.h"
#include "zelnor/base/context.h"
#include "zelnor/database/database.h"
#include "zelnor/database/records_testing.h"
#include "zelnor/database/workspace/assetlibrary/library.h"
#include "zelnor/database/workspace/assetlibrary/versions.h"
#include "zelnor/database/workspace/projects/records.h"
#include "zelnor/database/workspace/resources/records.h"
#include "zelnor/database/workspace/workspaces/records.h"

namespace zelnor::database::testsupport {

class AssetLibraryTest : public PostgresSessionTest {
 protected:
  void SetUp() override {
    PostgresSessionTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // db can be bound only after the base SetUp has opened the session in db_; until then it is
    // default-constructed.
    db = Database(db_, false);
    ZELNOR_ASSERT_OK(EnsureAssetLibraryTables(db, ctx_));
    ASSERT_TRUE((db_.AutoMigrate<ProjectPO, WorkspacePO, ResourceVersionV2Descriptor>(ctx_).ok()));
    // The migration above creates resource_versions_v2, so this ALTER has to follow it.
    ZELNOR_ASSERT_OK(db_.Exec(ctx_,
                              "ALTER TABLE resource_versions_v2 "
                              "ADD COLUMN asset_library_synced_at timestamptz, "
                              "ADD COLUMN asset_hub_asset_id text DEFAULT '', "
                              "ADD COLUMN asset_hub_asset_urn text DEFAULT ''"));
    ZELNOR_ASSERT_OK(EnsureAssetLibraryIngestColumns(db, ctx_));
    // Forgets the statements recorded during set-up, so a test that inspects statements_ sees only
    // its own.
    statements_.Clear();
  }

  // A fatal assertion in this helper and the two below ends only the helper, not the test that
  // called it.
  void AddWorkspace(const std::string& legacy, const std::string& public_id) {
    WorkspacePO w;
    w.WorkspaceID = legacy;
    // An empty public_id leaves the member at its default, which gives a workspace without a
    // public id.
    if (!public_id.empty()) w.OstrandeWorkspaceID = public_id;
    ZELNOR_ASSERT_OK(db_.Create(ctx_, &w));
  }

  void AddProject(const std::string& id, int64_t user, const std::string& legacy,
                  const std::string& public_id, bool deleted = false) {
    // Empty ids are stored as given here, so an empty public_id becomes an empty string and not
    // NULL.
    ZELNOR_ASSERT_OK(db_.Exec(ctx_,
                              "INSERT INTO projects (project_id, user_id, workspace_id, "
                              "ostrande_workspace_id, is_deleted) VALUES (?, ?, ?, ?, ?)",
                              id, user, legacy, public_id, deleted));
  }

  // A resource version with the given ownership, type and status; NULL resource_from when empty.
  void AddVersion(const std::string& resource, const std::string& version,
                  const std::string& project, const std::string& public_id,
                  const std::string& legacy = "", const std::string& type = "image",
                  const std::string& status = "ready", const std::string& from = "") {
    // NULLIF turns only an empty resource_from into NULL; an empty project or workspace id is
    // stored as an empty string. The name is built from the resource, so r1 is called "name r1".
    ZELNOR_ASSERT_OK(
        db_.Exec(ctx_,
                 "INSERT INTO resource_versions_v2 (resource_id, version_id, project_id, "
                 "ostrande_workspace_id, workspace_id, thread_id, resource_type, status, "
                 "resource_from, name, media_type, created_at, updated_at) VALUES "
                 "(?, ?, ?, ?, ?, '', ?, ?, NULLIF(?, ''), ?, 'image/png', ?, ?)",
                 resource, version, project, public_id, legacy, type, status, from,
                 "name " + resource, clock_.Now(), clock_.Now()));
  }

  template <class... A>
  int64_t Exec(const std::string& sql, const A&... args) {
    // A failed statement is recorded without ending the test and gives -1, which no row count can
    // be, so a later comparison fails too. The error text is read only on failure, since a
    // successful result holds no error.
    Result<int64_t> n = db_.Exec(ctx_, sql, args...);
    ZELNOR_EXPECT_OK(n) << (n ? "" : n.error().Text());
    return n ? *n : -1;
  }

  template <class T, class... A>
  T One(const std::string& sql, const A&... args) {
    std::vector<T> out;
    Status st = db_.Scan(ctx_, &out, sql, args...);
    ZELNOR_EXPECT_OK(st) << (st ? "" : st.error().Text());
    EXPECT_EQ(out.size(), 1u) << sql;
    // With no row or a failed query the caller gets a value-initialised T, after the failure has
    // been recorded, so reading out[0] never goes past the end. With two rows the first is
    // returned, but the size check has already failed the test.
    return out.empty() ? T{} : out[0];
  }

  const Context ctx_ = Context::Background();
  Database db;
};

}  // namespace zelnor::database::testsupport
