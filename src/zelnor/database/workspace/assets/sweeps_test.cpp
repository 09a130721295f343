// The family's store sweeps: caller text and ids, and the lock order of the sort-weight batch.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/atomicity_sweep.h"
#include "tests/support/database.h"
#include "tests/support/lock_order_sweep.h"
#include "tests/support/plan_sweep.h"
#include "tests/support/status_matchers.h"
#include "tests/support/store_sweeps.h"
#include "zelnor/database/workspace/assets/avatars.h"
#include "zelnor/database/workspace/assets/garments.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

const std::vector<std::string> kAvatars = {"avatars"};
const std::vector<std::string> kGarments = {"garment_assets"};

// Gives each test both asset tables and a store handle, db, over the session db_ of the base
// class. Rows are written through the store functions, or through db_ where a test needs plain
// SQL.
class AssetsSweepsTest : public testsupport::PostgresSessionTest {
 protected:
  void SetUp() override {
    PostgresSessionTest::SetUp();
    // A skip or a fatal failure inside the base SetUp does not leave this function by itself;
    // without the return, the table set-up would go on without a usable session.
    if (IsSkipped() || HasFatalFailure()) return;
    db = Database(db_, false);
    ZELNOR_ASSERT_OK(EnsureAvatarTable(db));
    ZELNOR_ASSERT_OK(EnsureGarmentAssetTable(db));
  }

  // Builds a row without storing it; a1 gets the image key img/a1. The source "preset" is the one
  // the sort-weight batches below pass, and the hub pointer stays empty until a test sets it.
  static AvatarPO Avatar(const std::string& id, const std::string& name) {
    AvatarPO a;
    a.AvatarID = id;
    a.UserID = 7;
    a.Name = name;
    a.Source = "preset";
    a.Status = "active";
    a.ImageKey = "img/" + id;
    return a;
  }

  // Builds a garment without storing it and fills every NOT NULL text column: g1 gets img/g1 and
  // res-g1.
  static GarmentAssetPO Garment(const std::string& id, const std::string& name) {
    GarmentAssetPO g;
    g.GarmentID = id;
    g.Name = name;
    g.Slot = "top";
    g.Status = "active";
    g.ImageKey = "img/" + id;
    g.ResourceID = "res-" + id;
    return g;
  }

  // Avatars a1..a4 of source "preset".
  Status SeedAvatars(const Context& ctx) const {
    // One insert per avatar; the first failure ends the seeding and leaves the avatars before it
    // stored.
    for (const char* id : {"a1", "a2", "a3", "a4"}) {
      AvatarPO a = Avatar(id, std::string("avatar ") + id);
      if (Status st = CreateAvatar(db, ctx, &a); !st) return st;
    }
    return Ok();
  }

  // The column of avatar a1 (or garment g1), read back.
  Result<std::optional<std::string>> Column(const Context& ctx, const std::string& sql) const {
    std::vector<std::string> out;
    if (Status st = db_.Scan(ctx, &out, sql); !st) return Fail(st.error());
    // Exactly one row must match. No row means the write did not land, and two would leave it open
    // which one was read, so both are errors and not an empty value.
    if (out.size() != 1) return Fail(Errorf("%d rows read back", out.size()));
    return std::optional<std::string>(out.front());
  }

  const Context ctx_ = Context::Background();
  Database db;
};

// Recognises the store's refusal of unstorable text by a fragment of its message, so text around
// the fragment may differ, but a reworded fragment breaks every row that uses this check.
bool invalidAssetText(const Error& err) {
  return err.Text().find("holds a NUL byte or is not valid UTF-8") != std::string::npos;
}

// Each text row passes the sweep's text to one write and returns the column as stored, so that the
// two can be compared. Each blank-id row seeds a record, names its id and reports whether a read
// by a given id finds one.
TEST_F(AssetsSweepsTest, TextSweep) {
  // Set-up for the update rows: they write to a1, which has to exist first.
  auto avatar = [&](const Context& ctx) -> Status {
    AvatarPO a = Avatar("a1", "avatar a1");
    return CreateAvatar(db, ctx, &a);
  };
  // Only column names written out below are joined into this SQL. The sweep's text never enters
  // it, so the read-back works whatever that text holds.
  auto avatarColumn = [&](const std::string& column) {
    return "SELECT " + column + " FROM avatars WHERE avatar_id = 'a1'";
  };
  const std::vector<testsupport::TextRow> texts = {
      {
          .operation = "CreateAvatar",
          .tables = kAvatars,
          .call = [&](const Context& ctx,
                      const std::string& text) -> Result<std::optional<std::string>> {
            // The text goes in as the name of a new avatar, so this row has no set-up: an a1
            // stored beforehand would clash on the primary key.
            AvatarPO a = Avatar("a1", text);
            if (Status st = CreateAvatar(db, ctx, &a); !st) return Fail(st.error());
            return Column(ctx, avatarColumn("name"));
          },
          .invalid = invalidAssetText,
      },
      {
          .operation = "UpdateAvatar",
          .tables = kAvatars,
          .setup = avatar,
          .call = [&](const Context& ctx,
                      const std::string& text) -> Result<std::optional<std::string>> {
            // The row repeats the values of the set-up, which leaves the thumbnail key as the one
            // field that varies. An empty text still sets the optional: it holds "" and is not
            // null.
            AvatarPO a = Avatar("a1", "avatar a1");
            a.ThumbnailKey = text;
            if (Status st = UpdateAvatar(db, ctx, &a); !st) return Fail(st.error());
            return Column(ctx, avatarColumn("thumbnail_key"));
          },
          .invalid = invalidAssetText,
      },
      {
          .operation = "UpdateAvatarDefaultVoiceID",
          .tables = kAvatars,
          .setup = avatar,
          .call = [&](const Context& ctx,
                      const std::string& text) -> Result<std::optional<std::string>> {
            if (Status st = UpdateAvatarDefaultVoiceID(db, ctx, "a1", text); !st) {
              return Fail(st.error());
            }
            return Column(ctx, avatarColumn("default_voice_id"));
          },
          .invalid = invalidAssetText,
      },
      {
          .operation = "UpdateAvatarAssetHubPointer",
          .tables = kAvatars,
          .setup = avatar,
          .call = [&](const Context& ctx,
                      const std::string& text) -> Result<std::optional<std::string>> {
            // The asset id is held at hub-1, so the text reaches only the URN, the column that is
            // read back.
            if (Status st = UpdateAvatarAssetHubPointer(db, ctx, "a1", "hub-1", text); !st) {
              return Fail(st.error());
            }
            return Column(ctx, avatarColumn("asset_hub_asset_urn"));
          },
          .invalid = invalidAssetText,
      },
      {
          .operation = "UpdateAvatarImage",
          .tables = kAvatars,
          .setup = avatar,
          .call = [&](const Context& ctx,
                      const std::string& text) -> Result<std::optional<std::string>> {
            if (Status st = UpdateAvatarImage(db, ctx, "a1", text); !st) return Fail(st.error());
            return Column(ctx, avatarColumn("image_key"));
          },
          .invalid = invalidAssetText,
      },
      {
          .operation = "CreateGarmentAsset",
          .tables = kGarments,
          .call = [&](const Context& ctx,
                      const std::string& text) -> Result<std::optional<std::string>> {
            GarmentAssetPO g = Garment("g1", text);
            if (Status st = CreateGarmentAsset(db, ctx, &g); !st) return Fail(st.error());
            // There is no WHERE here, so the read relies on g1 being the only garment in the
            // table; a second one would make Column fail.
            return Column(ctx, "SELECT name FROM garment_assets");
          },
          .invalid = invalidAssetText,
      },
      {
          .operation = "UpdateGarmentAsset",
          .tables = kGarments,
          .setup = [&](const Context& ctx) -> Status {
            GarmentAssetPO g = Garment("g1", "garment");
            return CreateGarmentAsset(db, ctx, &g);
          },
          .call = [&](const Context& ctx,
                      const std::string& text) -> Result<std::optional<std::string>> {
            GarmentAssetPO g = Garment("g1", "garment");
            // The text goes into the slot while the name stays as the set-up wrote it, so the
            // read-back below must select slot.
            g.Slot = text;
            if (Status st = UpdateGarmentAsset(db, ctx, &g); !st) return Fail(st.error());
            return Column(ctx, "SELECT slot FROM garment_assets");
          },
          .invalid = invalidAssetText,
      },
  };
  // Stores a1 and returns its id, the value under which GetAvatarByID can find the row.
  auto seededAvatar = [&](const Context& ctx) -> Result<std::string> {
    if (Status st = avatar(ctx); !st) return Fail(st.error());
    return std::string("a1");
  };
  const std::vector<testsupport::BlankIdRow> blanks = {
      {
          .operation = "GetAvatarByID",
          .tables = kAvatars,
          .seed = seededAvatar,
          .call = [&](const Context& ctx, const std::string& id) -> Result<bool> {
            // Keeps three outcomes apart: a failed read is an error, a read that finds nothing is
            // false and a found row is true.
            Result<OptionalAvatar> got = GetAvatarByID(db, ctx, id);
            if (!got) return Fail(got.error());
            return got->has_value();
          },
      },
      {
          .operation = "GetAvatarByAssetHubAssetID",
          .tables = kAvatars,
          .seed = [&](const Context& ctx) -> Result<std::string> {
            // The avatar has to exist before its pointer can be set, as Avatar leaves the pointer
            // empty. The id returned is hub-1 and not a1, because the read under test looks up the
            // hub's asset id.
            if (Status st = avatar(ctx); !st) return Fail(st.error());
            if (Status st = UpdateAvatarAssetHubPointer(db, ctx, "a1", "hub-1", "urn:hub-1"); !st) {
              return Fail(st.error());
            }
            return std::string("hub-1");
          },
          .call = [&](const Context& ctx, const std::string& id) -> Result<bool> {
            Result<OptionalAvatar> got = GetAvatarByAssetHubAssetID(db, ctx, id);
            if (!got) return Fail(got.error());
            return got->has_value();
          },
      },
      {
          .operation = "GetGarmentAssetByID",
          .tables = kGarments,
          .seed = [&](const Context& ctx) -> Result<std::string> {
            GarmentAssetPO g = Garment("g1", "garment");
            if (Status st = CreateGarmentAsset(db, ctx, &g); !st) return Fail(st.error());
            return std::string("g1");
          },
          .call = [&](const Context& ctx, const std::string& id) -> Result<bool> {
            Result<std::optional<GarmentAssetPO>> got = GetGarmentAssetByID(db, ctx, id);
            if (!got) return Fail(got.error());
            return got->has_value();
          },
      },
  };
  testsupport::TextSweep(db_, statements_).Expect("workspace/assets", texts, blanks);
}

// n active user avatars u<i> (zero-padded), the first `mirrored` of them with a hub pointer.
Status seedUserAvatars(const orm::Session& s, const Context& ctx, int n, int mirrored) {
  // One statement inserts all n rows, which keeps large seeds quick. Padding makes text order
  // equal number order: 7 becomes u000007 and sorts before u000010. It holds up to 999,999; lpad
  // cuts longer numbers to six characters, so 1000000 would repeat the id of 100000 and break the
  // primary key. Rows past the mirrored ones get '', which the index on missing pointers counts as
  // missing.
  Result<int64_t> r =
      s.Exec(ctx,
             "INSERT INTO avatars (avatar_id, user_id, name, source, status, image_key, "
             "asset_hub_asset_id, created_at, updated_at) SELECT 'u' || lpad(g::text, 6, '0'), 7, "
             "'avatar', 'user', 'active', 'img/' || g, CASE WHEN g <= " +
                 std::to_string(mirrored) +
                 " THEN 'hub-' || g ELSE '' END, now(), now() FROM generate_series(1, " +
                 std::to_string(n) + ") g");
  if (!r) return Fail(r.error());
  return Ok();
}

// Walks the listing page by page. No avatar is seeded with a pointer, so all n rows belong in the
// pages.
TEST_F(AssetsSweepsTest, PagingSweep) {
  const std::vector<testsupport::PageRow> rows = {{
      .operation = "ListUserAvatarsMissingAssetHubPointer",
      .tables = kAvatars,
      .seed = [&](const Context& ctx, int n) -> Status { return seedUserAvatars(db_, ctx, n, 0); },
      .page = [&](const Context& ctx, const std::string& cursor,
                  int size) -> Result<testsupport::SweepPage> {
        Result<std::vector<AvatarPO>> got =
            ListUserAvatarsMissingAssetHubPointer(db, ctx, cursor, size);
        if (!got) return Fail(got.error());
        testsupport::SweepPage page;
        for (const AvatarPO& a : *got) page.ids.push_back(a.AvatarID);
        // The last id of a page is the cursor for the next: a page of u000001 and u000002 hands on
        // u000002. A short page sets it too; only an empty page leaves next unset.
        if (!page.ids.empty()) page.next = page.ids.back();
        return page;
      },
  }};
  testsupport::PagingSweep(db_).Expect("workspace/assets", rows);
}

// The mirrored avatars have the lowest ids, u000001 to u099000. A walk of the primary key from the
// start would pass all of them before the first match, u099001, while the partial index holds just
// the 1,000 rows that qualify.
TEST_F(AssetsSweepsTest, PlanSweep) {
  const std::vector<testsupport::PlanRow> rows = {{
      // 10^5 user avatars of which the 99,000 first are mirrored: a page reads the others only.
      .operation = "ListUserAvatarsMissingAssetHubPointer",
      .tables = kAvatars,
      .seed = [&](const Context& ctx) -> Status {
        return seedUserAvatars(db_, ctx, 100000, 99000);
      },
      .run = [&](const Context& ctx, const orm::Session& s) -> Status {
        // Runs on the session handed in by the sweep and not on db_, so the statement goes through
        // the connection the sweep works with.
        return testsupport::SweepStatus(
            ListUserAvatarsMissingAssetHubPointer(Database(s, false), ctx, "", 100));
      },
  }};
  testsupport::PlanSweep(db_, database_->dsn(), clock_.AsClock()).Expect("workspace/assets", rows);
}

// Mixes random batches with single-row writes on the same four avatars, then forces two batches to
// overlap. Both parts aim at row locks taken in conflicting order.
TEST_F(AssetsSweepsTest, LockOrderSweep) {
  // Seeded before the load starts, since none of the operations creates an avatar.
  ZELNOR_ASSERT_OK(SeedAvatars(ctx_));
  const std::vector<std::string> ids = {"a1", "a2", "a3", "a4"};
  // A batch over a random half of the avatars (the map orders it by id, as the store locks it).
  auto batch = [&](std::mt19937_64& rng) -> Status {
    std::map<std::string, int64_t> weights;
    for (const std::string& id : ids) {
      // Each avatar is drawn separately, so a batch names anything from none to all four, with
      // weights from 0 to 99.
      if (rng() % 2 == 0) weights[id] = static_cast<int64_t>(rng() % 100);
    }
    return BatchUpdateAvatarSortWeights(db, ctx_, "preset", weights);
  };
  auto pick = [&](std::mt19937_64& rng) { return ids[rng() % ids.size()]; };
  // Picks out the batch's row updates by the start of their text; statements such as BEGIN do not
  // match.
  auto first_update = [](std::string_view sql) { return sql.starts_with("UPDATE"); };
  // Batches over the same avatars, whichever order their caller names them in (the store locks
  // them in avatar id order).
  auto fixed = [&](std::map<std::string, int64_t> weights) {
    // The weights are copied into the returned function: they are a parameter of fixed, and a
    // reference to them would dangle by the time the sweep makes the call.
    return [&, weights](const Context& ctx, const orm::Session& s) -> Status {
      return BatchUpdateAvatarSortWeights(Database(s, false), ctx, "preset", weights);
    };
  };
  testsupport::LockOrderGroup group;
  group.name = "workspace/assets";
  group.ops = {
      {.name = "BatchUpdateAvatarSortWeights",
       .weight = 3,
       .run = [&](int, std::mt19937_64& rng) { return batch(rng); }},
      {.name = "UpdateAvatarImage",
       .run =
           [&](int, std::mt19937_64& rng) {
             return UpdateAvatarImage(db, ctx_, pick(rng), "img/new");
           }},
      {.name = "SoftDeleteAvatar",
       .run = [&](int, std::mt19937_64& rng) { return SoftDeleteAvatar(db, ctx_, pick(rng)); }},
      {.name = "UpdateAvatar",
       .run =
           [&](int, std::mt19937_64& rng) {
             // Picked once and used for both id and name; two picks could give a1 the name of
             // another avatar.
             const std::string id = pick(rng);
             AvatarPO a = Avatar(id, "avatar " + id);  // active again
             return UpdateAvatar(db, ctx_, &a);
           }},
  };
  // A batch that meets a deleted avatar is refused whole: a lost race, not a fault.
  group.tolerated = [](const Error& err) { return err.Is(orm::ErrRecordNotFound); };
  group.invariants = [&](const Context& ctx) -> std::vector<std::string> {
    // A soft delete only marks its row, and DeletedAt is not declared as the soft-delete field, so
    // the count includes deleted avatars and must stay at the four seeded. An empty list means the
    // check held.
    Result<int64_t> n = db_.Model<AvatarPO>().Count(ctx);
    if (!n) return {n.error().Text()};
    if (*n != 4) return {"the load changed the number of avatars"};
    return {};
  };
  group.options.duration = std::chrono::milliseconds(1500);
  // The map sorts its entries by id, so both batches reach the store as a1, a2, a3. Their weights
  // tell them apart: a1 is given 1 by the first and 10 by the second.
  group.forced = {{
      .a = {"BatchUpdateAvatarSortWeights a1..a3", first_update,
            fixed({{"a1", 1}, {"a2", 2}, {"a3", 3}})},
      .b = {"BatchUpdateAvatarSortWeights a3..a1", first_update,
            fixed({{"a3", 30}, {"a2", 20}, {"a1", 10}})},
      .reset = [&](const Context& ctx) -> Status {
        // Revives every avatar, because a deleted one would make a forced batch fail with
        // ErrRecordNotFound before the overlap is tested. Sort weights are left as they are.
        Result<int64_t> n =
            db_.Exec(ctx, "UPDATE avatars SET status = 'active', deleted_at = NULL");
        if (!n) return Fail(n.error());
        return Ok();
      },
  }};
  testsupport::LockOrderSweep(db_, database_->dsn(), clock_.AsClock()).Expect(group);
}

}  // namespace
}  // namespace zelnor::database
