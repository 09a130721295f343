// The notification store in the store sweeps: its multi-statement writes faulted at each
// statement (tests/support's atomicity sweep), the set-up's steps seen through a view of the
// tables' columns and indexes; the id lists past 65,535 ids and the listings through ties (the
// store sweeps).
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tests/support/atomicity_sweep.h"
#include "tests/support/plan_sweep.h"
#include "tests/support/schema_view.h"
#include "tests/support/status_matchers.h"
#include "tests/support/store_sweeps.h"
#include "zelnor/database/engagement/notifications/notifications_testing.h"

namespace zelnor::database::notification_sweeps {
namespace {

// The set-up's starting point: a table from before extra_info, and no receipts table.
constexpr std::string_view kOlderNotificationSchemaSQL =
    "ALTER TABLE zelnor_notifications DROP COLUMN IF EXISTS extra_info;"
    "DROP TABLE IF EXISTS zelnor_notification_reads";

// IF EXISTS lets this run from whatever state an earlier round left: both tables, one or none.
constexpr std::string_view kNoNotificationSchemaSQL =
    "DROP TABLE IF EXISTS zelnor_notifications; DROP TABLE IF EXISTS zelnor_notification_reads";

// Seeds rows through db_ with single set-based statements, which keeps even 100,000 rows to one
// round trip and bypasses the store functions under test. The tests name seeded notifications by
// id, counting from 1, so they rely on an id sequence that starts afresh.
class NotificationSweepsTest : public testsupport::NotificationStoreTest {
 protected:
  // n published global notifications in one statement.
  Status SeedNotifications(const Context& ctx, int n) {
    // Every row gets the same created_at, so a listing can't order them by time alone; PagingSweep
    // depends on these ties. delivery_key is left out and stays NULL, which its unique index
    // accepts for many rows.
    Result<int64_t> r = db_.Exec(
        ctx,
        "INSERT INTO zelnor_notifications (title, content, cover_image, extra_info, category, "
        "origin, target_type, is_published, is_deleted, created_at, updated_at) "
        "SELECT 'title ' || i, 'content', '', '{}', 'news', '', 'global', true, false, "
        "TIMESTAMPTZ '2024-01-02 03:04:05+00', TIMESTAMPTZ '2024-01-02 03:04:05+00' "
        "FROM generate_series(1, ?) AS i",
        n);
    if (!r) return Fail(r.error());
    return Ok();
  }
  // The user's receipts of the notifications first..last, read at the clock's time (the time the
  // store's receipts carry).
  Status SeedReceipts(const Context& ctx, int64_t user, int64_t first, int64_t last) {
    // Both ends of the range are included: 6 to 105 makes 100 receipts. The casts settle which
    // overload of generate_series is meant, as both bounds are parameters. A receipt that already
    // exists violates the primary key and fails the statement, so ranges for one user must not
    // overlap.
    Result<int64_t> r = db_.Exec(ctx,
                                 "INSERT INTO zelnor_notification_reads (user_id, notification_id, "
                                 "read_at) SELECT ?, i, ? "
                                 "FROM generate_series(?::bigint, ?::bigint) AS i",
                                 user, clock_.Now(), first, last);
    if (!r) return Fail(r.error());
    return Ok();
  }
};

// Each row names a starting state, the operation, and the partial states a fault may leave behind.
// The intermediates are written by hand with db_, so they must be kept in step with the order of
// the store's own statements.
TEST_F(NotificationSweepsTest, AtomicitySweep) {
  // The set-up changes tables rather than rows, so its two entries compare this view of columns
  // and indexes. It has to exist before the sweep reads it by name.
  ZELNOR_ASSERT_OK(
      testsupport::CreateSchemaView(db_, ctx_, "notification_sweep_schema",
                                    {"zelnor_notifications", "zelnor_notification_reads"}));
  // Marking as read changes rows only, so its entry compares the two tables themselves.
  const std::vector<std::string> data = {"zelnor_notifications", "zelnor_notification_reads"};
  const std::vector<testsupport::SweepRow> rows = {
      {
          // Each step is one statement of its own, outside a transaction: a fault may leave
          // extra_info added without the receipts table, which the retry completes.
          .operation = "EnsureNotificationTables",
          .tables = {"notification_sweep_schema"},
          .setup =
              [&](const Context& ctx) { return db_.ExecScript(ctx, kOlderNotificationSchemaSQL); },
          .run = [&](const Context&, const orm::Session& s) -> Status {
            // The handle is built on the session the sweep passes in. ops_ sits on the fixture's
            // own session, and statements sent through it would bypass the sweep's.
            OperationsDatabase ops(s, false);
            return EnsureNotificationTables(&ops);
          },
          .intermediates = {[&](const Context& ctx) -> Status {
            // The state after the first step: the column is back, the receipts table still absent.
            // NOT NULL and the default repeat what NotificationPO's schema declares; if that
            // declaration changes, this statement must follow.
            Result<int64_t> r = db_.Exec(ctx,
                                         "ALTER TABLE zelnor_notifications ADD COLUMN extra_info "
                                         "jsonb NOT NULL DEFAULT '{}'");
            if (!r) return Fail(r.error());
            return Ok();
          }},
      },
      {
          // On a database without either table: each table is created with its indexes in one
          // transaction, so a fault leaves none of them or the notifications table whole.
          .operation = "EnsureNotificationTables (new database)",
          .tables = {"notification_sweep_schema"},
          .setup =
              [&](const Context& ctx) { return db_.ExecScript(ctx, kNoNotificationSchemaSQL); },
          .run = [&](const Context&, const orm::Session& s) -> Status {
            OperationsDatabase ops(s, false);
            return EnsureNotificationTables(&ops);
          },
          .intermediates = {[&](const Context& ctx) -> Status {
            // Migrating this one record creates the notifications table with the indexes of its
            // schema, and leaves the receipts table absent.
            return db_.AutoMigrate<NotificationPO>(ctx);
          }},
      },
      {
          // Receipts go in by batches of 100, each its own statement: a fault after the first
          // batch leaves its receipts, which the retry keeps and completes.
          .operation = "MarkAllNotificationsAsRead",
          .tables = data,
          .setup = [&](const Context& ctx) -> Status {
            // With 230 notifications and receipts for 1 to 5, 225 are unread and go in as batches
            // of 100, 100 and 25. That gives the two partial states below: receipts up to 105
            // after the first batch, and up to 205 after the second. Changing the batch size or
            // these counts means recomputing both ranges.
            ZELNOR_RETURN_IF_ERROR(SeedNotifications(ctx, 230));
            return SeedReceipts(ctx, 9, 1, 5);
          },
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            return MarkAllNotificationsAsRead(OperationsDatabase(s, false), ctx, 9);
          },
          .intermediates = {[&](const Context& ctx) { return SeedReceipts(ctx, 9, 6, 105); },
                            [&](const Context& ctx) { return SeedReceipts(ctx, 9, 6, 205); }},
      },
  };
  // The sweep gets the fixture's clock, the one SeedReceipts reads, so that receipts seeded for an
  // intermediate state and those written by the store can agree on read_at.
  testsupport::AtomicitySweep(db_, database_->dsn(), clock_.AsClock())
      .Expect("engagement/notifications", rows);
  // The set-up's row leaves the tables as the fixture made them.
  ZELNOR_ASSERT_OK(EnsureNotificationTables(&ops_));
}

// The sweeps exchange ids as text; order and duplicates pass through unchanged.
std::vector<std::string> NotificationIDTexts(const std::vector<int64_t>& ids) {
  std::vector<std::string> out;
  for (int64_t id : ids) out.push_back(std::to_string(id));
  return out;
}

// PostgreSQL's protocol counts a statement's bound parameters in 16 bits, so a list with one
// parameter per id fails beyond 65,535 ids. The seed of the first entry exceeds that by itself,
// while the second entry takes its list from the sweep.
TEST_F(NotificationSweepsTest, IdListSweep) {
  const std::vector<std::string> tables = {"zelnor_notifications", "zelnor_notification_reads"};
  const std::vector<testsupport::IdListRow> rows = {
      {
          // The visible ids are the list here: 70,005 notifications, all but five read, so the
          // lookup of the user's receipts binds every visible id.
          .operation = "MarkAllNotificationsAsRead",
          .numeric = true,
          .tables = tables,
          .seed = [&](const Context& ctx) -> Result<std::vector<std::string>> {
            // The count must stay above 65,535 or the lookup no longer crosses the limit. Receipts
            // for 6 to 70,005 leave exactly the five ids returned below unread.
            ZELNOR_RETURN_IF_ERROR(SeedNotifications(ctx, 70005));
            ZELNOR_RETURN_IF_ERROR(SeedReceipts(ctx, 9, 6, 70005));
            return std::vector<std::string>{"1", "2", "3", "4", "5"};
          },
          .call = [&](const Context& ctx,
                      std::span<const std::string>) -> Result<std::vector<std::string>> {
            // The sweep's ids go unused, since this operation takes no list from its caller.
            ZELNOR_RETURN_IF_ERROR(MarkAllNotificationsAsRead(ops_, ctx, 9));
            // The receipts it wrote (the seed left 1 to 5 unread).
            std::vector<int64_t> written;
            // The bound on the id keeps the 70,000 seeded receipts out of the result.
            ZELNOR_RETURN_IF_ERROR(db_.Scan(ctx, &written,
                                            "SELECT notification_id FROM zelnor_notification_reads "
                                            "WHERE user_id = 9 AND notification_id <= 5"));
            return NotificationIDTexts(written);
          },
      },
      {
          .operation = "GetReadNotificationIDs",
          .numeric = true,
          .tables = tables,
          .seed = [&](const Context& ctx) -> Result<std::vector<std::string>> {
            // Notifications 6 to 8 are read by user 10 only, so a lookup that ignored the user
            // would return them for user 9 as well.
            ZELNOR_RETURN_IF_ERROR(SeedNotifications(ctx, 8));
            ZELNOR_RETURN_IF_ERROR(SeedReceipts(ctx, 9, 1, 5));
            ZELNOR_RETURN_IF_ERROR(SeedReceipts(ctx, 10, 6, 8));  // another user's
            return std::vector<std::string>{"1", "2", "3", "4", "5"};
          },
          .call = [&](const Context& ctx,
                      std::span<const std::string> ids) -> Result<std::vector<std::string>> {
            std::vector<int64_t> asked;
            asked.reserve(ids.size());
            // The entry is marked numeric, so the texts are decimal ids; std::stoll would throw on
            // text without a leading number.
            for (const std::string& id : ids) asked.push_back(std::stoll(id));
            using ReadSet = std::map<int64_t, bool>;
            ZELNOR_ASSIGN_OR_RETURN(ReadSet read, GetReadNotificationIDs(ops_, ctx, 9, asked));
            std::vector<int64_t> out;
            // Only ids mapped to true count as read, so an entry holding false is treated like a
            // missing one. The map yields ids in ascending order and once each, however often they
            // were asked for.
            for (const auto& [id, yes] : read) {
              if (yes) out.push_back(id);
            }
            return NotificationIDTexts(out);
          },
      },
  };
  testsupport::IdListSweep(db_).Expect("engagement/notifications", rows);
}

// The seeded rows tie on created_at. Without a unique last sort key, two pages fetched by separate
// statements could order the ties differently, showing one notification twice and another not at
// all.
TEST_F(NotificationSweepsTest, PagingSweep) {
  const std::vector<std::string> tables = {"zelnor_notifications", "zelnor_notification_reads"};
  // Ids stay in the order of the page; sorting them here would hide a wrong listing order.
  auto ids = [](const NotificationPage& page) {
    std::vector<std::string> out;
    for (const NotificationPO& n : page.Notifications) out.push_back(std::to_string(n.ID));
    return out;
  };
  const std::vector<testsupport::PageRow> rows = {
      {
          .operation = "ListNotificationsForAdmin",
          .tables = tables,
          .seed = [&](const Context& ctx, int n) { return SeedNotifications(ctx, n); },
          .page = testsupport::PageByOffset(
              [&](const Context& ctx, int offset, int limit) -> Result<std::vector<std::string>> {
                ZELNOR_ASSIGN_OR_RETURN(
                    NotificationPage page,
                    ListNotificationsForAdmin(ops_, ctx, std::nullopt, offset, limit));
                return ids(page);
              }),
      },
      {
          .operation = "ListPublishedNotifications",
          .tables = tables,
          .seed = [&](const Context& ctx, int n) { return SeedNotifications(ctx, n); },
          .page = testsupport::PageByOffset(
              [&](const Context& ctx, int offset, int limit) -> Result<std::vector<std::string>> {
                // The seeded rows are global, published and in "news", so user 9 with this
                // category matches all n of them and the pages should add up to the full seed.
                ZELNOR_ASSIGN_OR_RETURN(
                    NotificationPage page,
                    ListPublishedNotifications(ops_, ctx, 9, std::string("news"), offset, limit));
                return ids(page);
              }),
      },
  };
  testsupport::PagingSweep(db_).Expect("engagement/notifications", rows);
}

// Each text entry writes the given text through the store and returns what a fresh read finds, so
// a value altered on the way shows up as a difference. Creation carries it in the title and the
// update in the content, which covers both columns.
TEST_F(NotificationSweepsTest, TextSweep) {
  const std::vector<std::string> tables = {"zelnor_notifications", "zelnor_notification_reads"};
  // A refusal counts as the expected one only if it is this error; another failure, such as one
  // raised by the database, does not pass for it.
  auto invalid = [](const Error& e) { return e.Is(ErrNotificationInvalidText()); };
  // A missing row becomes an error here, so it can't be mistaken for an empty title.
  auto title = [&](const Context& ctx, int64_t id) -> Result<std::optional<std::string>> {
    ZELNOR_ASSIGN_OR_RETURN(std::optional<NotificationPO> n, GetNotificationByID(ops_, ctx, id));
    if (!n) return Fail(Errorf("notification %d not stored", id));
    return std::optional<std::string>(n->Title);
  };
  const std::vector<testsupport::TextRow> texts = {
      {
          .operation = "CreateNotification",
          .tables = tables,
          .call = [&](const Context& ctx,
                      const std::string& text) -> Result<std::optional<std::string>> {
            NotificationPO n;
            n.Title = text;
            n.Content = "content";
            n.Category = "news";
            ZELNOR_RETURN_IF_ERROR(CreateNotification(ops_, ctx, &n));
            // CreateNotification has written the new id back into n, which is what makes this
            // lookup possible.
            return title(ctx, n.ID);
          },
          .invalid = invalid,
      },
      {
          .operation = "UpdateNotification",
          .tables = tables,
          .setup = [&](const Context& ctx) { return SeedNotifications(ctx, 1); },
          .call = [&](const Context& ctx,
                      const std::string& text) -> Result<std::optional<std::string>> {
            NotificationPO n;
            // The id of the single row that the setup seeds.
            n.ID = 1;
            n.Title = "title";
            n.Content = text;
            n.Category = "news";
            n.TargetType = "global";
            ZELNOR_RETURN_IF_ERROR(UpdateNotification(ops_, ctx, &n));
            ZELNOR_ASSIGN_OR_RETURN(std::optional<NotificationPO> got,
                                    GetNotificationByID(ops_, ctx, 1));
            if (!got) return Fail(Errorf("notification 1 not stored"));
            return std::optional<std::string>(got->Content);
          },
          .invalid = invalid,
      },
  };
  // Administrators' notifications carry an empty origin, so a blank key is a value that stored
  // rows can really hold, not merely an unknown one.
  const std::vector<testsupport::BlankIdRow> blanks = {{
      .operation = "GetUserNotificationByOrigin",
      .tables = tables,
      .seed = [&](const Context& ctx) -> Result<std::string> {
        NotificationPO n;
        n.Title = "t";
        n.Content = "c";
        n.Category = "news";
        n.Origin = "cert-1";
        n.TargetType = "targeted";
        // The notification targets user 9, the same user the call below asks for; the two must
        // stay equal for "cert-1" to be found.
        n.TargetUIDs = NotificationTargetUIDs(std::vector<int64_t>{9});
        ZELNOR_RETURN_IF_ERROR(CreateNotification(ops_, ctx, &n));
        return std::string("cert-1");
      },
      .call = [&](const Context& ctx, const std::string& origin) -> Result<bool> {
        // An error is passed on rather than reported as "not found".
        ZELNOR_ASSIGN_OR_RETURN(std::optional<NotificationPO> n,
                                GetUserNotificationByOrigin(ops_, ctx, 9, origin));
        return n.has_value();
      },
  }};
  testsupport::TextSweep(db_, statements_).Expect("engagement/notifications", texts, blanks);
}

// Only 100 of 100,000 rows belong to each listing, and a page takes 20 of them. With so few
// matches, a plan that reads the whole table stands out clearly from one that goes through a
// fitting index.
TEST_F(NotificationSweepsTest, PlanSweep) {
  const std::vector<std::string> tables = {"zelnor_notifications"};
  // 10^5 notifications of which 100 are the listing's: the others generated (an origin) for the
  // administrators' list, drafts for the published one.
  auto seed = [&](const std::string& other) {
    // The returned function runs after seed has returned, so it holds its own copy of the text; a
    // captured reference would dangle.
    return [this, other](const Context& ctx) -> Status {
      // All rows start out matching both listings; the update then takes the 99,900 with ids above
      // 100 out of the one being measured. Its SET clause is joined into the SQL as it stands, so
      // it must be a literal from this test.
      ZELNOR_RETURN_IF_ERROR(SeedNotifications(ctx, 100000));
      Result<int64_t> r =
          db_.Exec(ctx, "UPDATE zelnor_notifications SET " + other + " WHERE id > 100");
      if (!r) return Fail(r.error());
      return Ok();
    };
  };
  const std::vector<testsupport::PlanRow> rows = {
      {
          .operation = "ListNotificationsForAdmin",
          .tables = tables,
          .seed = seed("origin = 'cert'"),
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            // The 20 passed here and the entry's limit state the same page size and must change
            // together.
            return testsupport::SweepStatus(
                ListNotificationsForAdmin(OperationsDatabase(s, false), ctx, std::nullopt, 0, 20));
          },
          .limit = 20,
      },
      {
          .operation = "ListPublishedNotifications",
          .tables = tables,
          .seed = seed("is_published = false"),
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            // Without a category, the published flag alone separates the 100 listed rows from the
            // drafts, as the seeded rows are all global and not deleted.
            return testsupport::SweepStatus(ListPublishedNotifications(
                OperationsDatabase(s, false), ctx, 9, std::nullopt, 0, 20));
          },
          .limit = 20,
      },
  };
  testsupport::PlanSweep(db_, database_->dsn(), clock_.AsClock())
      .Expect("engagement/notifications", rows);
}

}  // namespace
}  // namespace zelnor::database::notification_sweeps
