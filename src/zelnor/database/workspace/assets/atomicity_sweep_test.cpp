// The family's multi-statement writes, each faulted at every statement (tests/support's sweep).
#include "tests/support/atomicity_sweep.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/support/database.h"
#include "tests/support/status_matchers.h"
#include "zelnor/database/workspace/assets/avatars.h"
#include "zelnor/database/workspace/assets/garments.h"

namespace zelnor::database {
namespace {

// Each test starts with both tables set up, and the index names read at that point are what a
// later set-up is measured against.
class AssetsAtomicitySweepTest : public testsupport::PostgresSessionTest {
 protected:
  void SetUp() override {
    PostgresSessionTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ZELNOR_ASSERT_OK(EnsureAvatarTable(Database(db_, false)));
    ZELNOR_ASSERT_OK(EnsureGarmentAssetTable(Database(db_, false)));
    avatar_indexes_ = IndexNames("avatars");
    garment_indexes_ = IndexNames("garment_assets");
  }

  // A failed lookup is recorded as a test failure and yields an empty set, so the caller goes on
  // without touching the missing value.
  std::set<std::string> IndexNames(const std::string& table) const {
    std::set<std::string> names;
    Result<std::vector<orm::IndexInfo>> found = db_.Indexes(ctx_, table);
    ZELNOR_EXPECT_OK(found) << table;
    for (const orm::IndexInfo& i : found.value_or(std::vector<orm::IndexInfo>{})) {
      names.insert(i.name);
    }
    return names;
  }

  // The table carries exactly the indexes a set-up on an empty database gives it.
  Status HasIndexesOfAFreshSetUp(const std::string& table,
                                 const std::set<std::string>& want) const {
    // Sets are compared by name alone: a missing or an extra index fails, a changed definition
    // under the same name does not.
    if (IndexNames(table) != want) {
      return Fail(Errorf("%s does not carry the indexes of a fresh set-up", table));
    }
    return Ok();
  }

  Status Run(const std::string& sql) const {
    if (Result<int64_t> n = db_.Exec(ctx_, sql); !n) return Fail(n.error());
    return Ok();
  }

  // Active avatar `id` of source "preset" with sort weight 0.
  Status AddAvatar(const std::string& id) const {
    // Image key and name derive from the id, as in img/a1 for a1, and both times are the fixed
    // now_, so repeated set-ups store the same values.
    AvatarPO a;
    a.AvatarID = id;
    a.UserID = 7;
    a.Name = "avatar " + id;
    a.Source = "preset";
    a.Status = "active";
    a.ImageKey = "img/" + id;
    a.CreatedAt = now_;
    a.UpdatedAt = now_;
    return db_.Create(ctx_, &a);
  }

  const Context ctx_ = Context::Background();
  const Time now_ = Time::FromUnixMicro(1'700'000'000'000'000);
  std::set<std::string> avatar_indexes_;
  std::set<std::string> garment_indexes_;
};

TEST_F(AssetsAtomicitySweepTest, AtomicitySweep) {
  // Each setup works through the fixture's db_, but run must use the session it is given, since
  // statements sent elsewhere would be outside the sweep's reach. The first two rows share an
  // operation name and differ in the starting state.
  const std::vector<testsupport::SweepRow> rows = {
      {
          // No table yet: a set-up cut short must not leave a table that the next one takes as
          // complete. The sweep empties and dumps the family's other table; the check judges
          // this one.
          .operation = "EnsureAvatarTable",
          .tables = {"garment_assets"},
          .setup = [&](const Context&) -> Status { return Run("DROP TABLE IF EXISTS avatars"); },
          .run = [&](const Context&, const orm::Session& s) -> Status {
            return EnsureAvatarTable(Database(s, false));
          },
          .check = [&](const Context&) -> Status {
            return HasIndexesOfAFreshSetUp("avatars", avatar_indexes_);
          },
      },
      {
          // An older table without the columns added since, one avatar kept: the set-up adds
          // them and their indexes all or nothing.
          .operation = "EnsureAvatarTable",
          .tables = {"avatars"},
          .setup = [&](const Context&) -> Status {
            // PostgreSQL drops an index together with a column it covers, so this takes away the
            // indexes on these columns too. IF EXISTS lets the setup run again on a table already
            // reduced; the table itself has to exist.
            if (Status st = Run("ALTER TABLE avatars DROP COLUMN IF EXISTS sort_weight, "
                                "DROP COLUMN IF EXISTS workspace_id, "
                                "DROP COLUMN IF EXISTS asset_hub_asset_id, "
                                "DROP COLUMN IF EXISTS asset_hub_asset_urn, "
                                "DROP COLUMN IF EXISTS ostrande_workspace_id");
                !st) {
              return st;
            }
            // The columns just dropped cannot be named here, and the times are literals so that
            // the kept row is identical each time.
            return Run(
                "INSERT INTO avatars (avatar_id, user_id, name, source, status, image_key, "
                "created_at, updated_at) VALUES ('a1', 7, 'avatar a1', 'user', 'active', "
                "'img/a1', '2024-01-01T00:00:00Z', '2024-01-01T00:00:00Z')");
          },
          .run = [&](const Context&, const orm::Session& s) -> Status {
            return EnsureAvatarTable(Database(s, false));
          },
      },
      {
          .operation = "EnsureGarmentAssetTable",
          .tables = {"avatars"},
          .setup = [&](const Context&) -> Status {
            // Mirrors the first row: the dropped table is left out of tables, avatars is listed
            // there, and the check judges garment_assets.
            return Run("DROP TABLE IF EXISTS garment_assets");
          },
          .run = [&](const Context&, const orm::Session& s) -> Status {
            return EnsureGarmentAssetTable(Database(s, false));
          },
          .check = [&](const Context&) -> Status {
            return HasIndexesOfAFreshSetUp("garment_assets", garment_indexes_);
          },
      },
      {
          .operation = "BatchUpdateAvatarSortWeights",
          .tables = {"avatars"},
          .setup = [&](const Context&) -> Status {
            // All three start at weight 0 and are to receive 30, 20 and 10, so a batch cut short
            // would show as a mixture such as 30, 0, 0.
            for (const char* id : {"a1", "a2", "a3"}) {
              if (Status st = AddAvatar(id); !st) return st;
            }
            return Ok();
          },
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            // The source named here has to be the one AddAvatar stores, or the batch would not
            // address these three avatars.
            return BatchUpdateAvatarSortWeights(Database(s, false), ctx, "preset",
                                                {{"a1", 30}, {"a2", 20}, {"a3", 10}});
          },
          .volatile_columns = {"updated_at"},
      },
  };
  testsupport::AtomicitySweep(db_, database_->dsn(), clock_.AsClock())
      .Expect("workspace/assets", rows);
}

}  // namespace
}  // namespace zelnor::database
