// The element writers of several rows under load (the lock-order sweep of the canvas store):
// position batches over a few shared elements, each naming them in its own order, and the soft
// delete of several at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/database.h"
#include "tests/support/lock_order_sweep.h"
#include "zelnor/database/workspace/canvases/canvases.h"

namespace zelnor::database {
namespace {

constexpr int kLoadElements = 6;

class CanvasElementLoadTest : public testsupport::PostgresSessionTest {
 protected:
  void SetUp() override {
    PostgresSessionTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(EnsureCanvasElementUniqueConstraint(Database(db_, false)).ok());
  }
  // Live elements e0..e5 of canvas c1.
  Status Reset(const Context& ctx) {
    Result<int64_t> gone = db_.Exec(ctx, "DELETE FROM canvas_elements");
    if (!gone) return Fail(gone.error());
    std::vector<CanvasElementPO> elements;
    for (int i = 0; i < kLoadElements; ++i) {
      CanvasElementPO e;
      e.ID = "e" + std::to_string(i);
      e.CanvasID = "c1";
      e.ElementType = "image";
      e.Content = orm::Json("{}");
      e.MetaInfo = orm::Json("{}");
      elements.push_back(std::move(e));
    }
    return BatchCreateCanvasElements(Database(db_, false), ctx, &elements);
  }
  static std::vector<CanvasElementPositionUpdate> Moves(std::vector<std::string> ids, int z) {
    std::vector<CanvasElementPositionUpdate> out;
    for (const std::string& id : ids) {
      out.push_back({.ElementID = id, .X = 1, .Y = 2, .Width = 3, .Height = 4, .ZIndex = z});
    }
    return out;
  }

  const Context ctx_ = Context::Background();
};

TEST_F(CanvasElementLoadTest, LockOrderSweep) {
  ASSERT_TRUE(Reset(ctx_).ok());
  testsupport::LockOrderGroup group{.name = "workspace/canvases"};
  std::vector<Database> stores;
  for (int i = 0; i < group.options.workers; ++i) {
    Result<orm::Session> s = OpenSession();
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    stores.emplace_back(*s, false);
  }
  group.ops = {
      {.name = "UpdateCanvasElementPositions",
       .weight = 8,
       .run = [&](int w, std::mt19937_64& rng) -> Status {
         std::vector<std::string> ids;
         for (int i = 0; i < kLoadElements; ++i) ids.push_back("e" + std::to_string(i));
         std::shuffle(ids.begin(), ids.end(), rng);
         ids.resize(4);
         std::vector<CanvasElementPositionUpdate> moves = Moves(ids, w);
         if (rng() % 4 == 0)
           moves.front().MetaInfo = std::map<std::string, json::Value>{{"k", json::Value::Int(1)}};
         int64_t updated = 0;
         return UpdateCanvasElementPositions(stores[w], ctx_, moves, &updated);
       }},
      {.name = "BatchSoftDeleteCanvasElements",
       .run = [&](int w, std::mt19937_64& rng) -> Status {
         // Elements nobody moves, named in a random order.
         std::vector<std::string> ids = {"gone-a", "gone-b", "gone-c"};
         std::shuffle(ids.begin(), ids.end(), rng);
         Result<int64_t> n = BatchSoftDeleteCanvasElements(stores[w], ctx_, ids);
         if (!n) return Fail(n.error());
         return Ok();
       }},
  };
  group.tolerated = [](const Error&) { return false; };
  group.invariants = [&](const Context& ctx) -> std::vector<std::string> {
    Result<orm::ResultSet> rs = db_.Query(
        ctx, "SELECT count(*) FROM canvas_elements WHERE is_deleted IS NOT TRUE AND id LIKE 'e%'");
    if (!rs) return {rs.error().Text()};
    if (rs->At(0, 0).int_value() != kLoadElements) return {"an element moved was lost"};
    return {};
  };
  auto isUpdate = [](std::string_view sql) { return sql.starts_with("UPDATE"); };
  group.forced = {{
      .a = {.name = "UpdateCanvasElementPositions e0 e1",
            .first_lock = isUpdate,
            .run =
                [&](const Context& ctx, const orm::Session& s) {
                  int64_t updated = 0;
                  return UpdateCanvasElementPositions(Database(s, false), ctx,
                                                      Moves({"e0", "e1"}, 1), &updated);
                }},
      .b = {.name = "UpdateCanvasElementPositions e1 e0",
            .first_lock = isUpdate,
            .run =
                [&](const Context& ctx, const orm::Session& s) {
                  int64_t updated = 0;
                  return UpdateCanvasElementPositions(Database(s, false), ctx,
                                                      Moves({"e1", "e0"}, 2), &updated);
                }},
      .reset = [&](const Context& ctx) { return Reset(ctx); },
  }};
  testsupport::LockOrderSweep(db_, database_->dsn(), clock_.AsClock()).Expect(group);
}

}  // namespace
}  // namespace zelnor::database
