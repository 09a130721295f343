/*
 * Checks the product-profile store by calling its functions on a real database session and then
 * looking at three things: the returned result, the stored rows and the log of statements sent.
 * The PostgreSQL tests share a fixture that sets up the table, empties the log and offers helpers
 * to build, insert, read back and dump profiles. They cover the set-up script, key collisions,
 * reads and clears of removed profiles, and the locked write with its commit, rollback and
 * concurrency. Two further tests require that blank ids and done contexts send no statement. A
 * short SQLite test covers the table that comes from the record's declaration.
 */
#include "zelnor/database/workspace/assetlibrary/product_profiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/at_once.h"
#include "tests/support/database.h"
#include "tests/support/done_context.h"
#include "tests/support/status_matchers.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;
using testsupport::ErrorOf;

// Fixture for the PostgreSQL tests. The session, the clock and the statement log come from the
// base class; this class adds the product-profile table and the helpers, which all work in
// workspace "ws1" with user 7 as creator.
class ProductProfileTest : public testsupport::PostgresSessionTest {
 protected:
  // A skip or a fatal failure inside the base set-up returns from that function alone, so this
  // override has to check for both itself; without the check it would go on to use a session that
  // may not exist.
  void SetUp() override {
    PostgresSessionTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    db = Database(db_, false);
    ZELNOR_ASSERT_OK(EnsureAssetLibraryProductProfileTable(db, ctx_));
    // The set-up statements are dropped from the log so that a test sees just what it sends
    // itself.
    statements_.Clear();
  }

  // Builds a valid profile whose keys follow from the arguments: Profile("d1", "req-1") gets
  // "asset-d1", "res-d1" and "hash-req-1". Two profiles collide only on the arguments they share.
  // The times are left empty so that the insert fills them, and both revisions are 1, which
  // satisfies the table's checks.
  static AssetLibraryProductProfilePO Profile(const std::string& directory,
                                              const std::string& request,
                                              std::optional<std::string> task = std::nullopt) {
    AssetLibraryProductProfilePO p;
    p.OstrandeWorkspaceID = "ws1";
    p.DirectoryID = directory;
    p.EntityType = "product";
    p.SchemaVersion = 2;
    p.Revision = 1;
    p.Profile = R"({"name": "lamp"})";
    p.DocumentAssetID = "asset-" + directory;
    p.DocumentResourceID = "res-" + directory;
    p.DocumentVersionID = "ver-" + directory;
    p.DocumentRevision = 1;
    p.CreationRequestID = request;
    p.CreationHash = "hash-" + request;
    p.CreatedBy = 7;
    p.UpdatedBy = 7;
    // Without a task the id stays unset instead of becoming an empty string. PostgreSQL by default
    // treats NULLs as distinct in a unique index, so many profiles without a task can stand side
    // by side.
    p.ExtractionID = std::move(task);
    p.ExtractionURL = "https://example.test/" + directory;
    p.ExtractionWorkspace = "label";
    return p;
  }

  // For rows a test takes for granted: a taken key, which the store reports as false and not as an
  // error, fails here too. ASSERT_TRUE returns from this helper only, so the calling test
  // continues after a failure.
  void Insert(const AssetLibraryProductProfilePO& p) {
    Result<bool> inserted = InsertAssetLibraryProductProfile(db, ctx_, p);
    ZELNOR_ASSERT_OK(inserted);
    ASSERT_TRUE(*inserted);
  }

  // Goes through the read by primary key, which does not filter removed profiles, so it also
  // serves after a clear. A missing row is recorded as a failure and answered with an empty
  // record, so that the caller's field checks run on without dereferencing an empty optional.
  AssetLibraryProductProfilePO Read(const std::string& directory) {
    Result<std::optional<AssetLibraryProductProfilePO>> p =
        GetAssetLibraryProductProfile(db, ctx_, "ws1", directory);
    EXPECT_TRUE(p.has_value() && p->has_value());
    return p.has_value() && p->has_value() ? **p : AssetLibraryProductProfilePO{};
  }

  // Renders the whole table as one string, so that comparing two dumps shows whether any column of
  // any row changed. Ordering by directory makes the text repeatable, and COALESCE is needed
  // because string_agg over no rows yields NULL.
  std::string Dump() {
    std::vector<std::string> rows;
    ZELNOR_EXPECT_OK(db_.Scan(ctx_, &rows,
                              "SELECT COALESCE(string_agg(row_to_json(p)::text, E'\\n' ORDER BY "
                              "directory_id), '') FROM asset_library_product_profiles p"));
    return rows.empty() ? "" : rows[0];
  }

  const Context ctx_ = Context::Background();
  // The handle the store functions take; the tests use the base's db_ for raw SQL that goes around
  // the store.
  Database db;
};

TEST_F(ProductProfileTest, SetUpScriptIsIdempotentAndRetiresTheClaimLeaseColumns) {
  // A table of the earlier shape: the claim-lease columns and their ordering index.
  ZELNOR_ASSERT_OK(db_.Exec(ctx_, "DROP TABLE asset_library_product_profiles"));
  // This table lacks the six extraction columns checked below, from extraction_url to
  // extraction_heartbeat_at, and all the named indexes, so the set-up has to add them as well as
  // drop the old columns.
  ZELNOR_ASSERT_OK(
      db_.ExecScript(ctx_,
                     "CREATE TABLE asset_library_product_profiles ("
                     "ostrande_workspace_id varchar(64) NOT NULL, "
                     "directory_id varchar(96) NOT NULL, entity_type varchar(16) NOT NULL, "
                     "schema_version integer NOT NULL, revision bigint NOT NULL, "
                     "profile jsonb NOT NULL, "
                     "document_asset_id varchar(96) NOT NULL DEFAULT '', "
                     "document_resource_id varchar(96) NOT NULL DEFAULT '', "
                     "document_version_id varchar(96) NOT NULL DEFAULT '', "
                     "document_revision bigint NOT NULL DEFAULT 0, "
                     "creation_request_id varchar(128) NOT NULL, "
                     "creation_hash varchar(64) NOT NULL, "
                     "last_request_id varchar(128) NOT NULL DEFAULT '', "
                     "last_request_hash varchar(64) NOT NULL DEFAULT '', "
                     "created_by bigint NOT NULL, updated_by bigint NOT NULL, "
                     "created_at timestamptz NOT NULL DEFAULT now(), "
                     "updated_at timestamptz NOT NULL DEFAULT now(), "
                     "deleted_at timestamptz, extraction_id varchar(36), "
                     "extraction_status varchar(16) NOT NULL DEFAULT '', "
                     "extraction_lease varchar(64), extraction_ready_at timestamptz, "
                     "extraction_attempts integer, "
                     "PRIMARY KEY (ostrande_workspace_id, directory_id));"
                     "CREATE INDEX idx_product_extraction_queue ON "
                     "asset_library_product_profiles (extraction_ready_at, extraction_lease);"));
  // The first run upgrades the old table; the second meets the finished one and must succeed
  // without finding anything left to do.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    ZELNOR_ASSERT_OK(EnsureAssetLibraryProductProfileTable(db, ctx_));
  }
  const char* table = "asset_library_product_profiles";
  for (const char* gone : {"extraction_lease", "extraction_ready_at", "extraction_attempts"}) {
    EXPECT_FALSE(*db_.HasColumn(ctx_, table, gone)) << gone;
  }
  // PostgreSQL drops an index together with a column it covers, so the queue index cannot outlive
  // extraction_ready_at and extraction_lease.
  EXPECT_FALSE(*db_.HasIndex(ctx_, table, "idx_product_extraction_queue"));
  for (const char* added :
       {"extraction_url", "extraction_reason", "extraction_retry_id", "extraction_workspace",
        "extraction_run_token", "extraction_heartbeat_at"}) {
    EXPECT_TRUE(*db_.HasColumn(ctx_, table, added)) << added;
  }
  for (const char* index : {"uq_product_profile_creation", "uq_product_extraction_task",
                            "idx_product_extraction_picker"}) {
    EXPECT_TRUE(*db_.HasIndex(ctx_, table, index)) << index;
  }
  // HasIndex is asked by name alone, so the definition is read from the catalog to confirm the
  // shape: descending by extraction id and limited to rows that are not removed, which matches the
  // order and filter of the extraction list.
  std::vector<std::string> picker;
  ZELNOR_ASSERT_OK(db_.Scan(ctx_, &picker,
                            "SELECT indexdef FROM pg_indexes WHERE indexname = "
                            "'idx_product_extraction_picker'"));
  ASSERT_EQ(picker.size(), 1u);
  EXPECT_NE(picker[0].find("extraction_id DESC"), std::string::npos) << picker[0];
  EXPECT_NE(picker[0].find("deleted_at IS NULL"), std::string::npos) << picker[0];
}

TEST_F(ProductProfileTest, FreshTableHasTheChecks) {
  struct Case {
    const char* name;
    int64_t revision, document_revision;
    bool stored;
  };
  // The document revision may lie from 0 up to the profile's revision: 3 against 3 and 0 against 3
  // are stored, while 4 against 3 is refused, as are negative values.
  const Case cases[] = {
      {"document at the revision", 3, 3, true},
      {"document behind", 3, 0, true},
      {"document ahead", 3, 4, false},
      {"negative revision", -1, 0, false},
      {"negative document revision", 2, -1, false},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case gets its own directory and request id, so a row cannot be turned away for a taken
    // key.
    AssetLibraryProductProfilePO p = Profile("d" + std::to_string(i), "r" + std::to_string(i));
    ++i;
    p.Revision = c.revision;
    p.DocumentRevision = c.document_revision;
    Result<bool> inserted = InsertAssetLibraryProductProfile(db, ctx_, p);
    // A failed check comes back as an error, whereas a taken key would be a value of false. That
    // is why the test looks at has_value() and not at the flag inside.
    EXPECT_EQ(inserted.has_value(), c.stored);
  }
}

TEST_F(ProductProfileTest, InsertIsIdempotentOnEveryKey) {
  AssetLibraryProductProfilePO first = Profile("d1", "req-1", "task-1");
  Insert(first);
  struct Case {
    const char* name;
    AssetLibraryProductProfilePO row;
  };
  // The rows collide with the first one in different ways: on all keys at once, on the creation
  // key, on the primary key and on the extraction id. A conflict on any one of them must be enough
  // for the insert to answer false.
  const Case cases[] = {
      {"the same record", first},
      {"another directory, the same creation key", Profile("d2", "req-1")},
      {"another creation key, the same directory", Profile("d1", "req-2")},
      {"the same extraction id", Profile("d3", "req-3", "task-1")},
  };
  // The dump is compared after each attempt because an insert that overwrote the existing row on
  // conflict could still answer false.
  const std::string before = Dump();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<bool> inserted = InsertAssetLibraryProductProfile(db, ctx_, c.row);
    ZELNOR_ASSERT_OK(inserted);
    EXPECT_FALSE(*inserted);
    EXPECT_EQ(Dump(), before);
  }
  // Another creator may use the same request id.
  AssetLibraryProductProfilePO other = Profile("d2", "req-1");
  // The creator is part of the creation key, so workspace ws1, user 8 and "req-1" do not clash
  // with the stored ws1, user 7 and "req-1". The directory d2 is still free because the earlier
  // attempts to use it wrote nothing.
  other.CreatedBy = 8;
  Insert(other);
  // Times left empty take the session clock's.
  EXPECT_EQ(Read("d1").CreatedAt, clock_.StoredNow());
  EXPECT_EQ(Read("d1").UpdatedAt, clock_.StoredNow());
}

TEST_F(ProductProfileTest, ReadsSeeRemovedProfiles) {
  Insert(Profile("d1", "req-1"));
  ZELNOR_ASSERT_OK(ClearRemovedAssetLibraryProductProfile(db, ctx_, "ws1", "d1"));
  Result<std::optional<AssetLibraryProductProfilePO>> by_key =
      GetAssetLibraryProductProfile(db, ctx_, "ws1", "d1");
  ASSERT_TRUE(by_key.has_value() && by_key->has_value());
  EXPECT_TRUE((*by_key)->DeletedAt.has_value());
  Result<std::optional<AssetLibraryProductProfilePO>> by_creation =
      GetAssetLibraryProductProfileCreation(db, ctx_, "ws1", 7, "req-1");
  ASSERT_TRUE(by_creation.has_value() && by_creation->has_value());
  EXPECT_EQ((*by_creation)->DirectoryID, "d1");
  struct Case {
    const char* name;
    std::function<Result<std::optional<AssetLibraryProductProfilePO>>()> read;
  };
  // Each read differs from the stored keys in a single part, so every part of both keys is shown
  // to take part in the match.
  const Case none[] = {
      {"other directory", [&] { return GetAssetLibraryProductProfile(db, ctx_, "ws1", "d9"); }},
      {"other workspace", [&] { return GetAssetLibraryProductProfile(db, ctx_, "ws2", "d1"); }},
      {"other creator",
       [&] { return GetAssetLibraryProductProfileCreation(db, ctx_, "ws1", 8, "req-1"); }},
      {"other request",
       [&] { return GetAssetLibraryProductProfileCreation(db, ctx_, "ws1", 7, "req-9"); }},
  };
  for (const Case& c : none) {
    SCOPED_TRACE(c.name);
    Result<std::optional<AssetLibraryProductProfilePO>> got = c.read();
    // The outer value says the read succeeded and the inner one whether a profile was found;
    // absence must not turn into an error.
    ASSERT_TRUE(got.has_value());
    EXPECT_FALSE(got->has_value());
  }
}

TEST_F(ProductProfileTest, ClearDropsTheContentAndKeepsTheKeys) {
  Insert(Profile("d1", "req-1", "task-1"));
  // Status and reason are set by raw SQL because the builder leaves them unset, and the check that
  // a clear keeps them needs values that are not empty.
  ZELNOR_ASSERT_OK(
      db_.Exec(ctx_,
               "UPDATE asset_library_product_profiles SET extraction_status = 'failed', "
               "extraction_reason = 'timeout'"));
  // Moves the clock off the insert time, so that the deletion and update times below can only come
  // from the clear.
  clock_.Advance(minutes(1));
  ZELNOR_ASSERT_OK(ClearRemovedAssetLibraryProductProfile(db, ctx_, "ws1", "d1"));
  AssetLibraryProductProfilePO p = Read("d1");
  EXPECT_EQ(p.DeletedAt, std::optional<Time>(clock_.StoredNow()));
  EXPECT_EQ(p.UpdatedAt, clock_.StoredNow());
  EXPECT_EQ(p.Profile, "{}");
  EXPECT_EQ(p.DocumentAssetID, "");
  EXPECT_EQ(p.DocumentResourceID, "");
  EXPECT_EQ(p.DocumentVersionID, "");
  EXPECT_EQ(p.DocumentRevision, 0);
  EXPECT_EQ(p.ExtractionURL, "");
  EXPECT_EQ(p.ExtractionWorkspace, "");
  // The rest stays.
  EXPECT_EQ(p.Revision, 1);
  EXPECT_EQ(p.ExtractionID, std::optional<std::string>("task-1"));
  EXPECT_EQ(p.ExtractionStatus, "failed");
  EXPECT_EQ(p.ExtractionReason, "timeout");
  EXPECT_EQ(p.CreationRequestID, "req-1");
  // A second clear moves deleted_at; a missing profile is no error.
  clock_.Advance(minutes(1));
  ZELNOR_ASSERT_OK(ClearRemovedAssetLibraryProductProfile(db, ctx_, "ws1", "d1"));
  EXPECT_EQ(Read("d1").DeletedAt, std::optional<Time>(clock_.StoredNow()));
  ZELNOR_EXPECT_OK(ClearRemovedAssetLibraryProductProfile(db, ctx_, "ws1", "missing"));
}

// Runs the cases in order against the same row d1, so they depend on each other: the third case
// stores revision 4 and "req-change", and the three failing cases after it expect to find those
// values or the unchanged directory. Reordering the cases or adding a write between them changes
// what the later checks must expect.
TEST_F(ProductProfileTest, LockedWrite) {
  Insert(Profile("d1", "req-1", "task-1"));
  // Occupies directory d2 for the case that tries to move d1 onto a taken key.
  Insert(Profile("d2", "req-2"));
  const Time created = clock_.StoredNow();
  clock_.Advance(minutes(5));
  const Error refused = Errorf("refused");
  struct Case {
    const char* name;
    std::function<Result<bool>(AssetLibraryProductProfilePO*)> apply;
    bool ok;
    bool written;  // an UPDATE was sent
    std::function<void(const AssetLibraryProductProfilePO&)> check;
  };
  const std::vector<Case> cases = {
      {"no change",
       [](AssetLibraryProductProfilePO* p) -> Result<bool> {
         // The record is changed but the callback answers false: the returned flag decides whether
         // anything is written, not a comparison of the record.
         p->Revision = 9;
         return false;
       },
       true, false,
       [&](const AssetLibraryProductProfilePO& p) {
         EXPECT_EQ(p.Revision, 1);
         EXPECT_EQ(p.UpdatedAt, created);
       }},
      {"fixed columns are not written",
       [](AssetLibraryProductProfilePO* p) -> Result<bool> {
         // These fields lie outside the written columns, so the values are dropped without an
         // error while updated_at still moves. Changing the workspace does not steer the UPDATE to
         // another row either, since it is addressed by the primary key as it was read.
         p->SchemaVersion = 5;
         p->ExtractionID = "task-other";
         p->CreatedBy = 99;
         p->CreationRequestID = "req-other";
         p->CreationHash = "other";
         p->OstrandeWorkspaceID = "ws-other";
         return true;
       },
       true, true,
       [&](const AssetLibraryProductProfilePO& p) {
         EXPECT_EQ(p.SchemaVersion, 2);
         EXPECT_EQ(p.ExtractionID, std::optional<std::string>("task-1"));
         EXPECT_EQ(p.CreatedBy, 7);
         EXPECT_EQ(p.CreationRequestID, "req-1");
         EXPECT_EQ(p.CreationHash, "hash-req-1");
         EXPECT_EQ(p.UpdatedAt, clock_.StoredNow());
       }},
      {"the listed columns are written",
       [](AssetLibraryProductProfilePO* p) -> Result<bool> {
         p->Revision = 4;
         // Stays below the new revision, 3 against 4, so the check on the document revision lets
         // the write through.
         p->DocumentRevision = 3;
         p->Profile = R"({"name": "chair"})";
         p->LastRequestID = "req-change";
         p->LastRequestHash = "h";
         p->UpdatedBy = 8;
         p->ExtractionStatus = "done";
         p->ExtractionRunToken = "tok";
         // One second after the Unix epoch. A whole number of microseconds fits the precision of
         // timestamptz, so the value reads back exactly.
         p->ExtractionHeartbeatAt = Time::FromUnixMicro(1000000);
         return true;
       },
       true, true,
       [&](const AssetLibraryProductProfilePO& p) {
         EXPECT_EQ(p.Revision, 4);
         EXPECT_EQ(p.DocumentRevision, 3);
         EXPECT_EQ(p.Profile, R"({"name": "chair"})");
         EXPECT_EQ(p.LastRequestID, "req-change");
         EXPECT_EQ(p.UpdatedBy, 8);
         EXPECT_EQ(p.ExtractionStatus, "done");
         EXPECT_EQ(p.ExtractionRunToken, "tok");
         EXPECT_EQ(p.ExtractionHeartbeatAt, std::optional<Time>(Time::FromUnixMicro(1000000)));
       }},
      {"a document ahead of the revision fails the check",
       [](AssetLibraryProductProfilePO* p) -> Result<bool> {
         // The stored revision is 4 by now, so this asks for document revision 5 and the database
         // refuses the UPDATE. The statement was sent, hence written is true, but the rollback
         // also discards "lost".
         p->DocumentRevision = p->Revision + 1;
         p->LastRequestID = "lost";
         return true;
       },
       false, true,
       [&](const AssetLibraryProductProfilePO& p) { EXPECT_EQ(p.LastRequestID, "req-change"); }},
      {"a taken directory fails",
       [](AssetLibraryProductProfilePO* p) -> Result<bool> {
         // The directory is one of the written columns, so a profile can be moved; here ws1 and d2
         // already name another row, and the primary key makes the UPDATE fail.
         p->DirectoryID = "d2";
         return true;
       },
       false, true, [&](const AssetLibraryProductProfilePO& p) { EXPECT_EQ(p.DirectoryID, "d1"); }},
      {"the callback's error",
       [&](AssetLibraryProductProfilePO* p) -> Result<bool> {
         // The error comes before any write, so revision 50 never leaves memory and no UPDATE
         // appears in the log.
         p->Revision = 50;
         return Fail(refused);
       },
       false, false, [&](const AssetLibraryProductProfilePO& p) { EXPECT_EQ(p.Revision, 4); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    statements_.Clear();
    Status st = WithAssetLibraryProductProfile(db, ctx_, "ws1", "d1", c.apply);
    EXPECT_EQ(st.ok(), c.ok) << (st ? "" : st.error().Text());
    if (!st && std::string(c.name) == "the callback's error") {
      EXPECT_TRUE(st.error().Is(refused));
    }
    // The log is copied before the check reads the row back, so that the last entry is still the
    // end of the transaction under test.
    const std::vector<std::string> sql = statements_.Sql();
    const bool updated = std::any_of(sql.begin(), sql.end(),
                                     [](const std::string& s) { return s.starts_with("UPDATE"); });
    EXPECT_EQ(updated, c.written);
    // The locking read must directly follow BEGIN. With fewer than two statements the expression
    // yields npos, which fails the expectation instead of reading past the end of the list.
    EXPECT_NE(sql.size() > 1 ? sql[1].find("FOR UPDATE") : std::string::npos, std::string::npos);
    EXPECT_EQ(sql.back(), c.ok ? "COMMIT" : "ROLLBACK");
    c.check(Read("d1"));
  }
}

TEST_F(ProductProfileTest, LockedWriteByCreationKeyAndOnAMissingProfile) {
  Insert(Profile("d1", "req-1"));
  ZELNOR_ASSERT_OK(WithAssetLibraryProductProfileCreation(
      db, ctx_, "ws1", 7, "req-1", [](AssetLibraryProductProfilePO* p) -> Result<bool> {
        // The callback receives null when nothing matches; returning an error then fails the test
        // with a message where a dereference would crash it.
        if (p == nullptr) return Fail(Errorf("no profile"));
        p->Revision = 2;
        p->DeletedAt = Time::FromUnixMicro(5);
        return true;
      }));
  EXPECT_EQ(Read("d1").Revision, 2);
  EXPECT_TRUE(Read("d1").DeletedAt.has_value());
  // A removed profile is handed over too, and may be restored.
  ZELNOR_ASSERT_OK(WithAssetLibraryProductProfile(
      db, ctx_, "ws1", "d1", [](AssetLibraryProductProfilePO* p) -> Result<bool> {
        p->DeletedAt.reset();
        return true;
      }));
  EXPECT_FALSE(Read("d1").DeletedAt.has_value());
  const std::string before = Dump();
  // Run 0 names a directory that does not exist, run 1 an existing request id under another
  // creator. In both the callback is still called once, with null, and the transaction commits
  // without changing a row.
  for (int which = 0; which < 2; ++which) {
    SCOPED_TRACE(which);
    int calls = 0;
    auto apply = [&](AssetLibraryProductProfilePO* p) -> Result<bool> {
      ++calls;
      EXPECT_EQ(p, nullptr);
      return true;  // ignored without a row
    };
    statements_.Clear();
    Status st = which == 0
                    ? WithAssetLibraryProductProfile(db, ctx_, "ws1", "d9", apply)
                    : WithAssetLibraryProductProfileCreation(db, ctx_, "ws1", 8, "req-1", apply);
    ZELNOR_EXPECT_OK(st);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(statements_.Sql().back(), "COMMIT");
    EXPECT_EQ(Dump(), before);
  }
  // Without a row the callback's error still rolls back and comes back.
  const Error refused = Errorf("refused");
  Status st = WithAssetLibraryProductProfile(
      db, ctx_, "ws1", "d9",
      [&](AssetLibraryProductProfilePO*) -> Result<bool> { return Fail(refused); });
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(refused));
}

TEST_F(ProductProfileTest, AFaultAtTheWriteRollsBack) {
  Insert(Profile("d1", "req-1"));
  const std::string before = Dump();
  const Error fault = Errorf("injected");
  // The log has to start empty here, so that the failing UPDATE is the third statement and is
  // found at sql[2] below.
  statements_.Clear();
  statements_.FailAt(3, fault);  // BEGIN, SELECT ... FOR UPDATE, UPDATE
  Status st = WithAssetLibraryProductProfile(db, ctx_, "ws1", "d1",
                                             [](AssetLibraryProductProfilePO* p) -> Result<bool> {
                                               p->Revision = 5;
                                               return true;
                                             });
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(fault));
  const std::vector<std::string> sql = statements_.Sql();
  // Stops the test before sql[2] is read if the write was never reached.
  ASSERT_GE(sql.size(), 3u);
  EXPECT_TRUE(sql[2].starts_with("UPDATE asset_library_product_profiles SET directory_id"))
      << sql[2];
  EXPECT_EQ(sql.back(), "ROLLBACK");
  EXPECT_EQ(Dump(), before);
}

// Ten writers each add 1 to the same revision. If two of them read the same value, one increment
// would be lost and the final revision would fall short of 1 + 10 = 11.
TEST_F(ProductProfileTest, ConcurrentLockedWritesRunOneAfterAnother) {
  Insert(Profile("d1", "req-1"));
  constexpr int kWriters = 10;
  std::mutex mu;
  std::vector<int64_t> seen;
  testsupport::RunAtOnce(kWriters, [&](int) {
    // Every writer opens a session of its own, so that the writers meet at the row lock in the
    // database and not at a shared handle.
    Result<orm::Session> session = OpenSession();
    ZELNOR_ASSERT_OK(session);
    Database mine(*session, false);
    Status st = WithAssetLibraryProductProfile(
        mine, ctx_, "ws1", "d1", [&](AssetLibraryProductProfilePO* p) -> Result<bool> {
          {
            // The mutex keeps the vector sound even if the row lock under test failed to keep the
            // callbacks apart.
            std::lock_guard lock(mu);
            seen.push_back(p->Revision);
          }
          p->Revision += 1;
          return true;
        });
    ZELNOR_EXPECT_OK(st) << (st ? "" : st.error().Text());
  });
  EXPECT_EQ(Read("d1").Revision, 1 + kWriters);
  // Every callback saw the revision its predecessor stored.
  std::sort(seen.begin(), seen.end());
  std::vector<int64_t> want;
  // Expects 1 to 10, each once; a repeated number would mean that two callbacks worked from the
  // same revision.
  for (int i = 0; i < kWriters; ++i) want.push_back(1 + i);
  EXPECT_EQ(seen, want);
}

// Blank includes strings of spaces, not just empty ones. Reads answer with no profile and no
// error, while writes return ErrRecordNotFound, so a caller can tell a refused write from one that
// matched no row, which is no error. In both cases the statement count must stay at zero.
TEST_F(ProductProfileTest, BlankIDsSendNothing) {
  auto apply = [](AssetLibraryProductProfilePO*) -> Result<bool> { return true; };
  struct Read {
    const char* name;
    std::function<Result<std::optional<AssetLibraryProductProfilePO>>()> read;
  };
  const Read reads[] = {
      {"profile, blank workspace",
       [&] { return GetAssetLibraryProductProfile(db, ctx_, " ", "d1"); }},
      {"profile, blank directory",
       [&] { return GetAssetLibraryProductProfile(db, ctx_, "ws1", ""); }},
      {"creation, blank request",
       [&] { return GetAssetLibraryProductProfileCreation(db, ctx_, "ws1", 7, "  "); }},
  };
  for (const Read& r : reads) {
    SCOPED_TRACE(r.name);
    statements_.Clear();
    Result<std::optional<AssetLibraryProductProfilePO>> got = r.read();
    ASSERT_TRUE(got.has_value());
    EXPECT_FALSE(got->has_value());
    EXPECT_EQ(statements_.Sent(), 0u);
  }
  struct Write {
    const char* name;
    // Reduced to a plain Error so that calls with different result types can share one table.
    std::function<Error()> write;
  };
  const Write writes[] = {
      {"clear",
       [&] { return ErrorOf(ClearRemovedAssetLibraryProductProfile(db, ctx_, "ws1", " ")); }},
      {"locked write",
       [&] { return ErrorOf(WithAssetLibraryProductProfile(db, ctx_, "", "d1", apply)); }},
      {"locked write by creation",
       [&] {
         return ErrorOf(WithAssetLibraryProductProfileCreation(db, ctx_, "ws1", 7, " ", apply));
       }},
  };
  for (const Write& w : writes) {
    SCOPED_TRACE(w.name);
    statements_.Clear();
    Error e = w.write();
    EXPECT_TRUE(e.Is(orm::ErrRecordNotFound)) << (e.IsNil() ? "no error" : e.Text());
    EXPECT_EQ(statements_.Sent(), 0u);
  }
}

// Lists all functions the header declares; a new one needs an entry here. The arguments must be
// ones that would otherwise reach the database, because a blank id sends nothing whatever the
// state of the context.
TEST_F(ProductProfileTest, DoneContextsSendNothing) {
  auto apply = [](AssetLibraryProductProfilePO*) -> Result<bool> { return true; };
  const AssetLibraryProductProfilePO row = Profile("d1", "req-1");
  testsupport::ExpectDoneContextsSendNothing(
      ctx_, statements_,
      {
          {"Ensure",
           [&](const Context& c) { return ErrorOf(EnsureAssetLibraryProductProfileTable(db, c)); }},
          {"Insert",
           [&](const Context& c) { return ErrorOf(InsertAssetLibraryProductProfile(db, c, row)); }},
          {"Get",
           [&](const Context& c) {
             return ErrorOf(GetAssetLibraryProductProfile(db, c, "ws1", "d1"));
           }},
          {"GetCreation",
           [&](const Context& c) {
             return ErrorOf(GetAssetLibraryProductProfileCreation(db, c, "ws1", 7, "r"));
           }},
          {"Clear",
           [&](const Context& c) {
             return ErrorOf(ClearRemovedAssetLibraryProductProfile(db, c, "ws1", "d1"));
           }},
          {"With",
           [&](const Context& c) {
             return ErrorOf(WithAssetLibraryProductProfile(db, c, "ws1", "d1", apply));
           }},
          {"WithCreation",
           [&](const Context& c) {
             return ErrorOf(WithAssetLibraryProductProfileCreation(db, c, "ws1", 7, "r", apply));
           }},
          {"GetProductExtraction",
           [&](const Context& c) { return ErrorOf(GetProductExtraction(db, c, "ws1", 7, "t")); }},
          {"GetProductExtractionTask",
           [&](const Context& c) { return ErrorOf(GetProductExtractionTask(db, c, "t")); }},
          {"ListProductExtractions",
           [&](const Context& c) {
             // The limit must not be 0, since a list with limit 0 sends no statement even on a
             // live context.
             return ErrorOf(ListProductExtractions(db, c, "ws1", 7, "", 5));
           }},
          {"WithProductExtraction",
           [&](const Context& c) {
             return ErrorOf(WithProductExtraction(db, c, "ws1", 7, "t", apply));
           }},
          {"Touch",
           [&](const Context& c) {
             return ErrorOf(TouchProductExtractionHeartbeat(db, c, "t", "tok", clock_.Now()));
           }},
          {"FailStale",
           [&](const Context& c) {
             return ErrorOf(
                 FailStaleProductExtraction(db, c, "ws1", 7, "t", "stale", clock_.Now()));
           }},
      });
}

class ProductProfileSqliteTest : public testsupport::SqliteSessionTest {};

// Covers the path without the PostgreSQL script: a repeated set-up succeeds, the two unique
// indexes come from the record's declaration, and the picker index is absent because only the
// script creates it.
TEST_F(ProductProfileSqliteTest, TheTableComesFromTheDeclaration) {
  Database db(db_, false);
  const Context ctx = Context::Background();
  ZELNOR_ASSERT_OK(EnsureAssetLibraryProductProfileTable(db, ctx));
  ZELNOR_ASSERT_OK(EnsureAssetLibraryProductProfileTable(db, ctx));
  for (const char* index : {"uq_product_profile_creation", "uq_product_extraction_task"}) {
    EXPECT_TRUE(*db_.HasIndex(ctx, "asset_library_product_profiles", index)) << index;
  }
  EXPECT_FALSE(
      *db_.HasIndex(ctx, "asset_library_product_profiles", "idx_product_extraction_picker"));
  AssetLibraryProductProfilePO p;
  p.OstrandeWorkspaceID = "ws1";
  p.DirectoryID = "d1";
  p.EntityType = "product";
  p.Profile = "{}";
  p.CreationRequestID = "r1";
  Result<bool> first = InsertAssetLibraryProductProfile(db, ctx, p);
  ZELNOR_ASSERT_OK(first);
  EXPECT_TRUE(*first);
  // The new directory frees the primary key, so workspace, creator and "r1" are what still
  // collide; the insert must answer false without an error here as on PostgreSQL.
  p.DirectoryID = "d2";  // the creation key is taken
  Result<bool> second = InsertAssetLibraryProductProfile(db, ctx, p);
  ZELNOR_ASSERT_OK(second);
  EXPECT_FALSE(*second);
}

}  // namespace
}  // namespace zelnor::database
