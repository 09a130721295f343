// The element writers of several rows under load (the lock-order sweep of the canvas store):
// position batches over a few shared elements, each naming them in its own order, and the soft
// delete of several at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/atomicity_sweep.h"
#include "tests/support/database.h"
#include "tests/support/lock_order_sweep.h"
#include "tests/support/status_matchers.h"
#include "tests/support/store_sweeps.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/workspace/canvases/canvases.h"
#include "zelnor/database/workspace/canvases/comments.h"
#include "zelnor/database/workspace/canvases/snapshots.h"
#include "zelnor/database/workspace/projects/records.h"

namespace zelnor::database {
namespace {

// Used for the seeded rows, for the pool the load draws from and for the count the invariant
// expects, so the three stay in step.
constexpr int kLoadElements = 6;

// Gives the load tests a database with the unique constraint on elements in place. It seeds no
// elements; each test inserts its own.
class CanvasElementLoadTest : public testsupport::PostgresSessionTest {
 protected:
  void SetUp() override {
    PostgresSessionTest::SetUp();
    // Leaves before the constraint is added when the base setup was skipped or failed, since its
    // return alone would not stop this function.
    if (IsSkipped() || HasFatalFailure()) return;
    ZELNOR_ASSERT_OK(EnsureCanvasElementUniqueConstraint(Database(db_, false)));
  }
  // Live elements e0..e5 of canvas c1.
  Status Reset(const Context& ctx) {
    // Rows are removed outright, not marked as deleted, so the same six ids can be inserted afresh
    // on every call.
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
  // Keeps the order of the ids it is given, which is the point of the lock tests. Moves({"e1",
  // "e0"}, 2) yields e1 and then e0, both with ZIndex 2 and the same position and size.
  static std::vector<CanvasElementPositionUpdate> Moves(std::vector<std::string> ids, int z) {
    std::vector<CanvasElementPositionUpdate> out;
    for (const std::string& id : ids) {
      out.push_back({.ElementID = id, .X = 1, .Y = 2, .Width = 3, .Height = 4, .ZIndex = z});
    }
    return out;
  }

  const Context ctx_ = Context::Background();
};

// Looks for deadlocks in two ways: a random load from several workers, and a forced pair of
// updates that name the same two rows in opposite order.
TEST_F(CanvasElementLoadTest, LockOrderSweep) {
  ZELNOR_ASSERT_OK(Reset(ctx_));
  testsupport::LockOrderGroup group{.name = "workspace/canvases"};
  std::vector<Database> stores;
  // One session per worker, so that they work in parallel. The operations index this vector by
  // worker number, so it needs as many entries as there are workers.
  for (int i = 0; i < group.options.workers; ++i) {
    Result<orm::Session> s = OpenSession();
    ZELNOR_ASSERT_OK(s);
    stores.emplace_back(*s, false);
  }
  group.ops = {
      {.name = "UpdateCanvasElementPositions",
       .weight = 8,
       .run = [&](int w, std::mt19937_64& rng) -> Status {
         std::vector<std::string> ids;
         for (int i = 0; i < kLoadElements; ++i) ids.push_back("e" + std::to_string(i));
         std::shuffle(ids.begin(), ids.end(), rng);
         // Four of six elements means two batches always share at least two (4 + 4 - 6 = 2), and
         // with the shuffle they often name them in opposite order. That is the condition under
         // which row locks can deadlock.
         ids.resize(4);
         // The worker number becomes the ZIndex, so batches of different workers write different
         // values to the shared rows.
         std::vector<CanvasElementPositionUpdate> moves = Moves(ids, w);
         // About one batch in four also changes the metadata of its first element, so the load
         // mixes two kinds of update.
         if (rng() % 4 == 0)
           moves.front().MetaInfo = std::map<std::string, json::Value>{{"k", json::Value::Int(1)}};
         int64_t updated = 0;
         // The function needs somewhere to put its count, but the load ignores it and judges by
         // the status.
         return UpdateCanvasElementPositions(stores[w], ctx_, moves, &updated);
       }},
      {.name = "BatchSoftDeleteCanvasElements",
       .run = [&](int w, std::mt19937_64& rng) -> Status {
         // Elements nobody moves, named in a random order.
         std::vector<std::string> ids = {"gone-a", "gone-b", "gone-c"};
         // Reset creates none of these ids, so the delete matches no row and cannot disturb the
         // count of live elements the invariant relies on.
         std::shuffle(ids.begin(), ids.end(), rng);
         Result<int64_t> n = BatchSoftDeleteCanvasElements(stores[w], ctx_, ids);
         if (!n) return Fail(n.error());
         // The number deleted is dropped, since deleting nothing is a success here.
         return Ok();
       }},
  };
  // No error is excused. PostgreSQL ends a deadlock by aborting one of the transactions, and that
  // error has to fail the sweep.
  group.tolerated = [](const Error&) { return false; };
  // Returns one text per broken rule; an empty list means that all is well.
  group.invariants = [&](const Context& ctx) -> std::vector<std::string> {
    // IS NOT TRUE counts a null flag as live too, which a plain comparison with false would miss.
    Result<orm::ResultSet> rs = db_.Query(
        ctx, "SELECT count(*) FROM canvas_elements WHERE is_deleted IS NOT TRUE AND id LIKE 'e%'");
    // A query that fails is reported like a broken rule, because an empty answer would read as
    // success.
    if (!rs) return {rs.error().Text()};
    if (rs->At(0, 0).int_value() != kLoadElements) return {"an element moved was lost"};
    return {};
  };
  // Picks out the statement at which an update first takes row locks, by the start of its text.
  auto isUpdate = [](std::string_view sql) { return sql.starts_with("UPDATE"); };
  // The smallest case that can deadlock: if rows were locked in the order given, a would hold e0
  // and wait for e1 while b held e1 and waited for e0. Both can finish only if the update does not
  // depend on the caller's order.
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

// The elements of 70,000 message ids (repeats among them) in one read, each element once.
TEST_F(CanvasElementLoadTest, IdListSweep) {
  // A PostgreSQL statement carries at most 65,535 bound parameters, so 70,000 ids sent as one
  // parameter each would not fit. Each row seeds a few elements, returns the ids that should be
  // found, and reports what the call found for the long list.
  const std::vector<testsupport::IdListRow> rows = {
      {
          .operation = "GetCanvasElementsByMessageIDs",
          .tables = {"canvas_elements"},
          .seed = [&](const Context& ctx) -> Result<std::vector<std::string>> {
            std::vector<CanvasElementPO> elements;
            std::vector<std::string> messages;
            for (int i = 1; i <= 5; ++i) {
              CanvasElementPO e;
              e.ID = "e" + std::to_string(i);
              e.CanvasID = "c1";
              e.MessageID = "m-" + std::to_string(i);
              e.ElementType = "image";
              e.Content = orm::Json("{}");
              e.MetaInfo = orm::Json("{}");
              // The message id is copied out before the element is moved into the vector, as the
              // moved-from element may no longer hold it.
              messages.push_back(e.MessageID);
              elements.push_back(std::move(e));
            }
            ZELNOR_RETURN_IF_ERROR(BatchCreateCanvasElements(Database(db_, false), ctx, &elements));
            return messages;
          },
          .call = [&](const Context& ctx,
                      std::span<const std::string> ids) -> Result<std::vector<std::string>> {
            using Grouped = std::map<std::string, std::vector<CanvasElementPO>>;
            // The map type goes by its alias because the comma between its template arguments
            // would split the macro's arguments.
            ZELNOR_ASSIGN_OR_RETURN(
                Grouped grouped,
                GetCanvasElementsByMessageIDs(Database(db_, false), ctx,
                                              std::vector<std::string>(ids.begin(), ids.end())));
            std::vector<std::string> out;
            for (const auto& [message, elements] : grouped) {
              // Adds the message once per element rather than once per key. If a repeated id
              // brought back the element of m-1 twice, m-1 would appear twice and differ from the
              // seed. The map's key order gives m-1 to m-5, as seeded.
              for (size_t i = 0; i < elements.size(); ++i) out.push_back(message);
            }
            return out;
          },
      },
      {
          // Five elements deleted by 70,000 ids (a sixth, not listed, stays live): the deleted ones
          // are read back, and the count is theirs.
          .operation = "BatchSoftDeleteCanvasElements",
          .tables = {"canvas_elements"},
          .seed = [&](const Context& ctx) -> Result<std::vector<std::string>> {
            std::vector<CanvasElementPO> elements;
            for (int i = 1; i <= 6; ++i) {
              CanvasElementPO e;
              e.ID = "e" + std::to_string(i);
              e.CanvasID = "c1";
              e.ElementType = "image";
              e.Content = orm::Json("{}");
              e.MetaInfo = orm::Json("{}");
              elements.push_back(std::move(e));
            }
            ZELNOR_RETURN_IF_ERROR(BatchCreateCanvasElements(Database(db_, false), ctx, &elements));
            // e6 is left out on purpose: a delete that reached beyond its list would show it in
            // the rows read back.
            return std::vector<std::string>{"e1", "e2", "e3", "e4", "e5"};
          },
          .call = [&](const Context& ctx,
                      std::span<const std::string> ids) -> Result<std::vector<std::string>> {
            ZELNOR_ASSIGN_OR_RETURN(
                int64_t n,
                BatchSoftDeleteCanvasElements(Database(db_, false), ctx,
                                              std::vector<std::string>(ids.begin(), ids.end())));
            std::vector<std::string> deleted;
            // Reads the table directly rather than trusting the call's count; the ordering gives
            // e1 to e5 as the seed lists them.
            ZELNOR_RETURN_IF_ERROR(db_.Scan(
                ctx, &deleted, "SELECT id FROM canvas_elements WHERE is_deleted ORDER BY id"));
            // Repeated ids must not be counted twice: five rows deleted means 5, however often
            // each id occurs in the list.
            if (n != static_cast<int64_t>(deleted.size())) {
              return Fail(Errorf("%d deleted, %d read back", n, deleted.size()));
            }
            return deleted;
          },
      }};
  testsupport::IdListSweep(db_).Expect("workspace/canvases", rows);
}

// Holds the tables and helpers for the text and id checks. Tests write through the store's
// functions and mostly read back with plain SQL, so a change made while reading cannot hide one
// made while writing.
class CanvasTextSweepTest : public testsupport::PostgresSessionTest {
 protected:
  void SetUp() override {
    PostgresSessionTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Has to come before the comments table is created below, which already works through this
    // handle.
    store_ = Database(db_, false);
    ASSERT_TRUE(
        (db_.AutoMigrate<CanvasPO, CanvasElementPO, CanvasStoragePO, ProjectPO>(ctx_).ok()));
    ZELNOR_ASSERT_OK(EnsureCanvasCommentsTable(store_));
  }
  // The one stored value of the query.
  Result<std::optional<std::string>> Stored(const Context& ctx, const std::string& sql) {
    std::vector<std::string> got;
    ZELNOR_RETURN_IF_ERROR(db_.Scan(ctx, &got, sql));
    // Exactly one row is expected. None means the write was lost, and several mean the query
    // cannot tell which value was written; either way the query text is put into the error.
    if (got.size() != 1) return Fail(Errorf("%d rows for %s", got.size(), sql));
    return std::optional<std::string>(got[0]);
  }
  // Uses the fixed id cm-1 so that updates, lookups and deletes can name the comment without
  // asking for it.
  Status SeedComment(const Context& ctx) {
    CanvasCommentPO c;
    c.ID = "cm-1";
    c.CanvasID = "c1";
    c.ProjectID = "p1";
    c.UserID = 7;
    c.Text = "first";
    return CreateCanvasComment(store_, ctx, &c);
  }

  const Context ctx_ = Context::Background();
  Database store_;
};

// The caller's texts of canvases, elements, comments and snapshots: refused before any statement
// when PostgreSQL cannot store them, otherwise stored whole; a blank or padded id names nothing.
TEST_F(CanvasTextSweepTest, TextSweep) {
  // Tells a refusal of the text from any other failure, so a database error does not count as a
  // proper refusal.
  auto invalid = [](const Error& e) { return e.Is(ErrCanvasTextNotStorable); };
  using Text = Result<std::optional<std::string>>;
  // Each call puts the given text into one field and returns what the table holds afterwards. An
  // error from the write is returned before the read, so the sweep sees the refusal itself.
  const std::vector<testsupport::TextRow> texts = {
      {
          .operation = "CreateCanvas",
          .tables = {"canvases"},
          .call = [&](const Context& ctx, const std::string& text) -> Text {
            CanvasPO c;
            c.ID = "c1";
            c.Name = text;
            c.ThreadID = "t1";
            c.UserID = 7;
            c.Properties = orm::Json("{}");
            ZELNOR_RETURN_IF_ERROR(CreateCanvas(store_, ctx, &c));
            return Stored(ctx, "SELECT name FROM canvases");
          },
          .invalid = invalid,
      },
      {
          .operation = "CreateCanvasElement",
          .tables = {"canvas_elements"},
          .call = [&](const Context& ctx, const std::string& text) -> Text {
            CanvasElementPO e;
            e.CanvasID = "c1";
            e.ElementType = "image";
            // The resource id carries the text here, while the type and the JSON fields stay fixed
            // and valid, so a refusal can only concern the text.
            e.ResourceID = text;
            e.Content = orm::Json("{}");
            e.MetaInfo = orm::Json("{}");
            ZELNOR_RETURN_IF_ERROR(CreateCanvasElement(store_, ctx, &e));
            return Stored(ctx, "SELECT resource_id FROM canvas_elements");
          },
          .invalid = invalid,
      },
      {
          .operation = "BatchCreateCanvasElements",
          .tables = {"canvas_elements"},
          .call = [&](const Context& ctx, const std::string& text) -> Text {
            std::vector<CanvasElementPO> elements(2);
            for (CanvasElementPO& e : elements) {
              e.CanvasID = "c1";
              e.ElementType = "image";
              e.Content = orm::Json("{}");
              e.MetaInfo = orm::Json("{}");
            }
            // The text sits in the second element, so a check that looked at the first alone would
            // let it through.
            elements[1].MessageID = text;
            ZELNOR_RETURN_IF_ERROR(BatchCreateCanvasElements(store_, ctx, &elements));
            // Selects the element that carries the text and skips the one with an empty message
            // id. An empty text would match no row and end as an error.
            return Stored(ctx, "SELECT message_id FROM canvas_elements WHERE message_id <> ''");
          },
          .invalid = invalid,
      },
      {
          .operation = "CreateCanvasComment",
          .tables = {"canvas_comments"},
          .call = [&](const Context& ctx, const std::string& text) -> Text {
            CanvasCommentPO c;
            c.CanvasID = "c1";
            c.ProjectID = "p1";
            c.UserID = 7;
            c.Text = text;
            ZELNOR_RETURN_IF_ERROR(CreateCanvasComment(store_, ctx, &c));
            return Stored(ctx, "SELECT text FROM canvas_comments");
          },
          .invalid = invalid,
      },
      {
          .operation = "UpdateCanvasCommentText",
          .tables = {"canvas_comments"},
          .setup = [&](const Context& ctx) { return SeedComment(ctx); },
          .call = [&](const Context& ctx, const std::string& text) -> Text {
            // If the update changed nothing, the read would return the seeded "first" and the
            // comparison would fail.
            ZELNOR_RETURN_IF_ERROR(UpdateCanvasCommentText(store_, ctx, "cm-1", text));
            return Stored(ctx, "SELECT text FROM canvas_comments");
          },
          .invalid = invalid,
      },
      {
          .operation = "SaveCanvasSnapshot",
          .tables = {"canvas_storage", "projects"},
          .call = [&](const Context& ctx, const std::string& text) -> Text {
            // This fixture seeds no project, so the save's touch finds no p1 to update; the
            // content is expected to be stored nevertheless.
            ZELNOR_RETURN_IF_ERROR(testsupport::SweepStatus(
                SaveCanvasSnapshot(store_, ctx, "c1", "p1", "v1", text, 7, 1)));
            return Stored(ctx, "SELECT content FROM canvas_storage");
          },
          .invalid = invalid,
      },
  };
  // Returns the id that does exist, as the starting point for ids that must not match.
  auto seedComment = [&](const Context& ctx) -> Result<std::string> {
    ZELNOR_RETURN_IF_ERROR(SeedComment(ctx));
    return std::string("cm-1");
  };
  // Sets both the canvas id and the project id, so the same seed serves the lookup by either one.
  auto seedCanvas = [&](const Context& ctx) -> Result<std::string> {
    CanvasPO c;
    c.ID = "c1";
    c.Name = "Default";
    c.ThreadID = "t1";
    c.UserID = 7;
    c.ProjectID = "p1";
    c.Properties = orm::Json("{}");
    ZELNOR_RETURN_IF_ERROR(CreateCanvas(store_, ctx, &c));
    return std::string("c1");
  };
  // A found canvas, not-found as no match, any other error as it is.
  auto canvasFound = [](Result<CanvasPO> got) -> Result<bool> {
    // Has to come before the general error test, which would otherwise turn a plain miss into a
    // failure.
    if (!got && got.error().Is(orm::ErrRecordNotFound)) return false;
    if (!got) return Fail(got.error());
    return true;
  };
  const std::vector<testsupport::BlankIdRow> blanks = {
      {
          .operation = "GetCanvas",
          .tables = {"canvases"},
          .seed = seedCanvas,
          .call = [&](const Context& ctx, const std::string& id) -> Result<bool> {
            return canvasFound(GetCanvas(store_, ctx, id));
          },
      },
      {
          .operation = "GetCanvasByProjectID",
          .tables = {"canvases"},
          .seed = [&](const Context& ctx) -> Result<std::string> {
            // The seed's own result, c1, is dropped: this lookup goes by project, so p1 is the id
            // to return.
            ZELNOR_RETURN_IF_ERROR(seedCanvas(ctx));
            return std::string("p1");
          },
          .call = [&](const Context& ctx, const std::string& id) -> Result<bool> {
            return canvasFound(GetCanvasByProjectID(store_, ctx, id));
          },
      },
      {
          .operation = "GetCanvasCommentByID",
          .tables = {"canvas_comments"},
          .seed = seedComment,
          .call = [&](const Context& ctx, const std::string& id) -> Result<bool> {
            ZELNOR_ASSIGN_OR_RETURN(std::optional<CanvasCommentPO> c,
                                    GetCanvasCommentByID(store_, ctx, id));
            // This lookup reports a miss as an empty optional and not as a not-found error, so it
            // needs no translation like the canvas lookups.
            return c.has_value();
          },
      },
      {
          .operation = "UpdateCanvasCommentText",
          .tables = {"canvas_comments"},
          .seed = seedComment,
          .call = [&](const Context& ctx, const std::string& id) -> Result<bool> {
            // The update returns no count, so success is taken as a match. An id that names
            // nothing therefore has to end in an error, not in a success that changed no row.
            ZELNOR_RETURN_IF_ERROR(UpdateCanvasCommentText(store_, ctx, id, "changed"));
            return true;
          },
      },
      {
          .operation = "SoftDeleteCanvasComment",
          .tables = {"canvas_comments"},
          .seed = seedComment,
          .call = [&](const Context& ctx, const std::string& id) -> Result<bool> {
            // As with the update, a delete that succeeds is taken to have found its comment.
            ZELNOR_RETURN_IF_ERROR(SoftDeleteCanvasComment(store_, ctx, id));
            return true;
          },
      },
  };
  // The statement recorder is passed along because a refused text must not have caused any
  // statement, which the tables alone could not show.
  testsupport::TextSweep(db_, statements_).Expect("workspace/canvases", texts, blanks);
}

}  // namespace
}  // namespace zelnor::database
