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
#include "zelnor/common/projectupload/projectupload.h"
#include "zelnor/database/workspace/resources/resources.h"
#include "zelnor/database/workspace/resources/storage_paths.h"

namespace zelnor::database {
namespace {

class ResourceSweepTest : public testsupport::PostgresSessionTest {
 protected:
  void SetUp() override {
    PostgresSessionTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(testsupport::FakeResourceStore::CreateTables(ctx_, db_).ok());
  }
  // The resource store on session s, answering reads and taking writes.
  static Database StoreOn(const orm::Session& s) {
    std::shared_ptr<testsupport::FakeResourceStore> store =
        testsupport::NewFakeResourceStore(s, {.tag = "v2"});
    Database db(s, false);
    db.SetVersionWriter(store);
    db.SetReadProxy(store);
    return db;
  }

  const Context ctx_ = Context::Background();
};

TEST_F(ResourceSweepTest, AtomicitySweep) {
  const Context upload = common::projectupload::WithResourceID(ctx_, "up-1");
  const std::vector<testsupport::SweepRow> rows = {{
      .operation = "UserUploadImage",
      .tables = {"resource_versions_v2"},
      .run =
          [&](const Context& ctx, const orm::Session& s) {
            return testsupport::SweepStatus(
                UserUploadImage(StoreOn(s), common::projectupload::WithResourceID(ctx, "up-1"),
                                "t1", 9, "/nas/u.png", "u", "p1"));
          },
      // Stored, the read-back refused.
      .intermediates = {[&](const Context&) -> Status {
        ResourcePO r;
        r.ResourceID = "up-1";
        r.Name = "u";
        r.Path = "/nas/u.png";
        r.ThreadID = "t1";
        r.UserID = 9;
        r.ProjectID = "p1";
        r.ResourceType = "image";
        r.ResourceFrom = "user_upload";
        return CreateResource(StoreOn(db_), upload, r);
      }},
      .volatile_columns = {"created_at", "updated_at"},
  }};
  testsupport::AtomicitySweep(db_, database_->dsn(), clock_.AsClock())
      .Expect("workspace/resources", rows);
}

}  // namespace
}  // namespace zelnor::database
