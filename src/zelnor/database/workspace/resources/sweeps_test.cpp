// The resource writes of more than one statement, faulted at each (tests/support's sweep): an
// upload writes through the injected writer and reads the stored resource back. A fault in the
// read-back leaves the upload stored, which the retry finds through the unique path and returns.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/atomicity_sweep.h"
#include "tests/support/database.h"
#include "tests/support/resourcestore/fake_resource_store_testing.h"
#include "tests/support/status_matchers.h"
#include "tests/support/store_sweeps.h"
#include "zelnor/common/projectupload/projectupload.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/workspace/projects/records.h"
#include "zelnor/database/workspace/resources/descriptors.h"
#include "zelnor/database/workspace/resources/resources.h"
#include "zelnor/database/workspace/resources/storage_paths.h"
#include "zelnor/database/workspace/workspaces/records.h"

namespace zelnor::database {
namespace {

// Brings up the fake resource store's tables beside the base fixture's PostgreSQL session. Two
// kinds of handle are used on top of it: StoreOn attaches the fake store, for the operations that
// write through the injected writer, while the list and text tests build a plain Database for the
// legacy table.
class ResourceSweepTest : public testsupport::PostgresSessionTest {
 protected:
  void SetUp() override {
    PostgresSessionTest::SetUp();
    // A skip or fatal failure inside the base SetUp returns from that function alone, not from
    // this one. Without the check the table creation would go on with a session that may not be
    // there.
    if (IsSkipped() || HasFatalFailure()) return;
    ZELNOR_ASSERT_OK(testsupport::FakeResourceStore::CreateTables(ctx_, db_));
  }
  // The resource store on session s, answering reads and taking writes.
  static Database StoreOn(const orm::Session& s) {
    // The store and the handle are both built on s, so an upload's statements go through the
    // session the caller passes: the sweep's own in run, db_ when the intermediate state is
    // written.
    std::shared_ptr<testsupport::FakeResourceStore> store =
        testsupport::NewFakeResourceStore(s, {.tag = "v2"});
    Database db(s, false);
    // One object serves as writer and as read proxy, so the read-back of an upload looks in the
    // same store that has just taken the write.
    db.SetVersionWriter(store);
    db.SetReadProxy(store);
    return db;
  }

  const Context ctx_ = Context::Background();
};

// Describes the upload to the sweep as one row: run performs it, and intermediates builds by hand
// the one partial state a fault may leave, which is the resource stored but not returned.
TEST_F(ResourceSweepTest, AtomicitySweep) {
  // Fixes the resource id for the hand-made row. The run below puts the same "up-1" on the context
  // it is handed instead of reusing this one, so whatever the sweep's context carries stays in
  // force.
  const Context upload = common::projectupload::WithResourceID(ctx_, "up-1");
  const std::vector<testsupport::SweepRow> rows = {{
      .operation = "UserUploadImage",
      .tables = {"resource_versions_v2"},
      .run =
          [&](const Context& ctx, const orm::Session& s) {
            // These arguments and the fields of the intermediate row describe one resource: thread
            // t1, user 9, path /nas/u.png, name u, project p1. A value changed here has to change
            // there too.
            return testsupport::SweepStatus(
                UserUploadImage(StoreOn(s), common::projectupload::WithResourceID(ctx, "up-1"),
                                "t1", 9, "/nas/u.png", "u", "p1"));
          },
      // Stored, the read-back refused.
      .intermediates = {[&](const Context&) -> Status {
        // The id comes from the context and the type "image" and origin "user_upload" from the
        // operation itself; the remaining fields repeat the arguments of the upload above.
        ResourcePO r;
        r.ResourceID = "up-1";
        r.Name = "u";
        r.Path = "/nas/u.png";
        r.ThreadID = "t1";
        r.UserID = 9;
        r.ProjectID = "p1";
        r.ResourceType = "image";
        r.ResourceFrom = "user_upload";
        // Written through db_, the fixture's own session, and not through the session that run
        // receives.
        return CreateResource(StoreOn(db_), upload, r);
      }},
      .volatile_columns = {"created_at", "updated_at"},
  }};
  // The functions in rows refer to this fixture and to the local upload context by reference, so
  // the sweep has to finish within this scope.
  testsupport::AtomicitySweep(db_, database_->dsn(), clock_.AsClock())
      .Expect("workspace/resources", rows);
}

// The reads by many ids, keys or addresses of the legacy table (ids r-1.., paths k-1.., of user 9
// in project p1), and the version-2 read that leaves ids out.
TEST_F(ResourceSweepTest, IdListSweep) {
  // The second pair of parentheses keeps the commas between the template arguments from being read
  // as separate macro arguments.
  ASSERT_TRUE((
      db_.AutoMigrate<ResourcePO, ResourceVersionV2Descriptor, ProjectPO, WorkspacePO>(ctx_).ok()));
  // No version writer and no read proxy are set on this handle, unlike the one StoreOn builds.
  const Database legacy(db_, false);
  // Shared by the first four rows. One statement stores five resources, and the bare numbers are
  // returned instead of ids, so that the same list can name a resource by its id or by its path.
  auto seed = [&](const Context& ctx) -> Result<std::vector<std::string>> {
    ZELNOR_RETURN_IF_ERROR(testsupport::SweepStatus(db_.Exec(
        ctx,
        "INSERT INTO resources (resource_id, name, path, thread_id, user_id, info, resource_from, "
        "resource_type, created_at, updated_at, project_id) SELECT 'r-' || g, 'n', 'k-' || g, "
        "'t1', 9, '{}', 'artifact', 'image', ?, ?, 'p1' FROM generate_series(1, 5) AS g",
        clock_.Now(), clock_.Now())));
    // Has to match generate_series(1, 5) above: "3" stands for the row with id "r-3" and path
    // "k-3".
    return std::vector<std::string>{"1", "2", "3", "4", "5"};
  };
  // The stored ones named by their id ("r-" + n) or their path ("k-" + n).
  auto named = [](std::string_view prefix, std::span<const std::string> ids) {
    // Order and duplicates are kept: with the prefix "r-", the list {"2", "2"} becomes {"r-2",
    // "r-2"}, and an empty list stays empty, so the operation sees the list in the shape the sweep
    // chose.
    std::vector<std::string> out;
    for (const std::string& id : ids) out.push_back(std::string(prefix) + id);
    return out;
  };
  // The reverse of named: turns the found rows back into the numbers the sweep knows, in the order
  // the operation returned them.
  auto numbers = [](const std::vector<ResourcePO>& rows, bool byPath) {
    std::vector<std::string> out;
    // Cuts the two characters of "r-" or "k-", so "r-4" gives "4". A prefix of another length
    // would need another offset here, and a value shorter than two characters makes substr throw.
    for (const ResourcePO& r : rows) out.push_back((byPath ? r.Path : r.ResourceID).substr(2));
    return out;
  };
  // Given to all five rows, although the shared seed fills only resources and the last row's seed
  // only resource_versions_v2.
  const std::vector<std::string> tables = {"resources", "resource_versions_v2"};
  // Each call translates numbers into the operation's own keys, runs one read and translates the
  // answer back. The sweep can then compare what it asked for with what came back without knowing
  // the form of the key.
  const std::vector<testsupport::IdListRow> rows = {
      {.operation = "GetResourcesByIDs",
       .tables = tables,
       .seed = seed,
       .call = [&](const Context& ctx,
                   std::span<const std::string> ids) -> Result<std::vector<std::string>> {
         ZELNOR_ASSIGN_OR_RETURN(std::vector<ResourcePO> found,
                                 GetResourcesByIDs(legacy, ctx, named("r-", ids)));
         return numbers(found, false);
       }},
      {.operation = "GetResourcesByProjectIDAndResourceIDs",
       .tables = tables,
       .seed = seed,
       .call = [&](const Context& ctx,
                   std::span<const std::string> ids) -> Result<std::vector<std::string>> {
         // Every seeded resource belongs to p1, so the project filter drops none of them and the
         // id list alone decides the result.
         ZELNOR_ASSIGN_OR_RETURN(
             std::vector<ResourcePO> found,
             GetResourcesByProjectIDAndResourceIDs(legacy, ctx, "p1", named("r-", ids)));
         return numbers(found, false);
       }},
      {.operation = "GetResourcesByProjectIDAndOSSKeys",
       .tables = tables,
       .seed = seed,
       .call = [&](const Context& ctx,
                   std::span<const std::string> ids) -> Result<std::vector<std::string>> {
         // On the legacy table the keys are matched with the stored paths k-1 to k-5, hence the
         // prefix here and the numbers taken from Path below.
         ZELNOR_ASSIGN_OR_RETURN(
             std::vector<ResourcePO> found,
             GetResourcesByProjectIDAndOSSKeys(legacy, ctx, "p1", named("k-", ids)));
         return numbers(found, true);
       }},
      {.operation = "GetResourcesByKeys",
       .tables = tables,
       .seed = seed,
       .call = [&](const Context& ctx,
                   std::span<const std::string> ids) -> Result<std::vector<std::string>> {
         // A key is a user and a path together. User 9 owns all the seeded rows, so the path is
         // what tells the keys apart.
         std::vector<ResourceKey> keys;
         for (const std::string& path : named("k-", ids)) keys.push_back({9, path});
         ZELNOR_ASSIGN_OR_RETURN(auto found, GetResourcesByKeys(legacy, ctx, keys));
         std::vector<std::string> out;
         // The number is read from the returned key and not from the resource beside it, so the
         // test covers the key under which each resource is handed back.
         for (const auto& [key, r] : found) out.push_back(key.Path.substr(2));
         return out;
       }},
      // A read that leaves the ids out: the rows it leaves out are the ones the ids named (each
      // stored version shares the path, so without the list it would find them).
      {.operation = "GetResourceVersionV2DescriptorsForProjectNASPath",
       .tables = tables,
       .seed = [&](const Context& ctx) -> Result<std::vector<std::string>> {
         // Five versions alike in project, owner, path and status, differing in resource and
         // thread. A read by project and path alone matches all five, which leaves the id list as
         // the only thing that can take rows out.
         ZELNOR_RETURN_IF_ERROR(testsupport::SweepStatus(db_.Exec(
             ctx,
             "INSERT INTO resource_versions_v2 (resource_id, version_id, project_id, thread_id, "
             "owner_user_id, nas_path, status, created_at, updated_at) SELECT 'r-' || g, "
             "'default', 'p1', 't' || g, 9, '/nas/shared', 'ready', ?, ? FROM generate_series(1, "
             "5) "
             "AS g",
             clock_.Now(), clock_.Now())));
         return std::vector<std::string>{"1", "2", "3", "4", "5"};
       },
       .call = [&](const Context& ctx,
                   std::span<const std::string> ids) -> Result<std::vector<std::string>> {
         ZELNOR_ASSIGN_OR_RETURN(std::vector<ResourceVersionV2Descriptor> found,
                                 GetResourceVersionV2DescriptorsForProjectNASPath(
                                     legacy, ctx, "p1", "/nas/shared", named("r-", ids)));
         // Turns the answer round to fit the sweep. For the ids {"2", "4"} the read returns the
         // versions of r-1, r-3 and r-5, and the numbers not returned are "2" and "4", the same
         // list that went in.
         std::vector<std::string> left;
         // Walks the seeded numbers and not ids, so a named id that was never stored does not
         // appear in the answer, just as a read by ids would not find it.
         for (const char* n : {"1", "2", "3", "4", "5"}) {
           bool returned = false;
           for (const ResourceVersionV2Descriptor& d : found)
             returned |= d.ResourceID == "r-" + std::string(n);
           if (!returned) left.push_back(n);
         }
         return left;
       }},
  };
  testsupport::IdListSweep(db_).Expect("workspace/resources", rows);
}

// The family's own write of caller text (a version's NAS path): refused before any statement when
// PostgreSQL cannot store it, otherwise stored whole. A padded id or path finds nothing on the
// legacy table (the version-2 descriptors trim their ids by contract). The resource writes store
// through the injected writer, which owns their texts.
TEST_F(ResourceSweepTest, TextSweep) {
  ASSERT_TRUE((
      db_.AutoMigrate<ResourcePO, ResourceVersionV2Descriptor, ProjectPO, WorkspacePO>(ctx_).ok()));
  const Database legacy(db_, false);
  const std::vector<std::string> tables = {"resources", "resource_versions_v2"};
  // The sweep's text is the new path, the last argument of the call. The other arguments stay
  // fixed and name the version that setup stores.
  const std::vector<testsupport::TextRow> texts = {{
      .operation = "UpdateResourceVersionV2NASPath",
      .tables = tables,
      .setup = [&](const Context& ctx) -> Status {
        // The call below passes these values back: resource r-1, version default, project p1, key
        // k-1, hash h-1 and old path /nas/old. The two places have to change together.
        return testsupport::SweepStatus(db_.Exec(
            ctx,
            "INSERT INTO resource_versions_v2 (resource_id, version_id, project_id, thread_id, "
            "owner_user_id, nas_path, oss_key, object_hash, status, created_at, updated_at) "
            "VALUES ('r-1', 'default', 'p1', 't1', 9, '/nas/old', 'k-1', 'h-1', 'ready', ?, ?)",
            clock_.Now(), clock_.Now()));
      },
      .call = [&](const Context& ctx,
                  const std::string& text) -> Result<std::optional<std::string>> {
        ZELNOR_RETURN_IF_ERROR(UpdateResourceVersionV2NASPath(legacy, ctx, "r-1", "default", "p1",
                                                              "k-1", "h-1", "/nas/old", text));
        // Reads the column with plain SQL, so the text compared is what the table holds and not
        // what a read operation makes of it.
        std::vector<std::string> got;
        ZELNOR_RETURN_IF_ERROR(db_.Scan(ctx, &got, "SELECT nas_path FROM resource_versions_v2"));
        // Setup stores one version. No row would leave got[0] without an element, and a second one
        // would leave it open whose path was read.
        if (got.size() != 1) return Fail(Errorf("%d versions", got.size()));
        return std::optional<std::string>(got[0]);
      },
      .invalid = [](const Error& e) { return e.Is(ErrResourceTextNotStorable); },
  }};
  // One resource that answers all three reads below: by id r-1, by project p1 and path k-1, and by
  // thread t1.
  auto seed = [&](const Context& ctx) -> Status {
    return testsupport::SweepStatus(db_.Exec(
        ctx,
        "INSERT INTO resources (resource_id, name, path, thread_id, user_id, info, resource_from, "
        "resource_type, created_at, updated_at, project_id) VALUES ('r-1', 'n', 'k-1', 't1', 9, "
        "'{}', 'artifact', 'image', ?, ?, 'p1')",
        clock_.Now(), clock_.Now()));
  };
  // Only the record-not-found error counts as a plain "no". Any other error is passed on, so that
  // a query that broke is not taken for an id that matched nothing.
  auto found = [](Result<ResourcePO> r) -> Result<bool> {
    if (!r && r.error().Is(orm::ErrRecordNotFound)) return false;
    if (!r) return Fail(r.error());
    return true;
  };
  auto seeded = [&](std::string id) {
    // The id is copied into the returned function because the parameter ends with this call. The
    // seed function is reached by reference and lives until the end of the test.
    return [&, id](const Context& ctx) -> Result<std::string> {
      ZELNOR_RETURN_IF_ERROR(seed(ctx));
      return id;
    };
  };
  // Each seed returns the exact value that finds the row, and call reports whether a given
  // spelling finds it.
  const std::vector<testsupport::BlankIdRow> blanks = {
      {
          .operation = "GetResource",
          .tables = tables,
          .seed = seeded("r-1"),
          .call = [&](const Context& ctx, const std::string& id) -> Result<bool> {
            return found(GetResource(legacy, ctx, id));
          },
      },
      {
          .operation = "GetResourceByProjectIDAndPath",
          .tables = tables,
          .seed = seeded("k-1"),
          .call = [&](const Context& ctx, const std::string& path) -> Result<bool> {
            return found(GetResourceByProjectIDAndPath(legacy, ctx, "p1", path));
          },
      },
      {
          .operation = "GetResourcesByThreadID",
          .tables = tables,
          .seed = seeded("t1"),
          .call = [&](const Context& ctx, const std::string& id) -> Result<bool> {
            // A list read reports no match as an empty list and not as an error, so the answer
            // comes from the row count and the helper for single reads is not used.
            ZELNOR_ASSIGN_OR_RETURN(std::vector<ResourcePO> rows,
                                    GetResourcesByThreadID(legacy, ctx, id));
            return !rows.empty();
          },
      },
  };
  testsupport::TextSweep(db_, statements_).Expect("workspace/resources", texts, blanks);
}

}  // namespace
}  // namespace zelnor::database
