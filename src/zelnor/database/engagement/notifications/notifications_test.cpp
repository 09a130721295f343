#include "zelnor/database/engagement/notifications/notifications.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/support/database.h"
#include "tests/support/status_matchers.h"
#include "zelnor/database/engagement/notifications/notifications_testing.h"
#include "zelnor/database/records_testing.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

using testsupport::ErrorOf;

class NotificationsTest : public testsupport::NotificationStoreTest {
 protected:
  std::vector<int64_t> Listed(int64_t user) {
    Result<NotificationPage> page =
        ListPublishedNotifications(ops_, ctx_, user, std::nullopt, 0, 100);
    ZELNOR_EXPECT_OK(page);
    std::vector<int64_t> ids;
    for (const NotificationPO& n : page->Notifications) ids.push_back(n.ID);
    EXPECT_EQ(page->Total, static_cast<int64_t>(ids.size()));
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  int64_t Unread(int64_t user) {
    Result<int64_t> n = GetUnreadNotificationCount(ops_, ctx_, user);
    ZELNOR_EXPECT_OK(n);
    return n.value_or(-1);
  }
  // notification id -> read_at of the user's receipts.
  std::map<int64_t, Time> Receipts(int64_t user) {
    std::vector<NotificationReadPO> rows;
    Status st = db_.Model<NotificationReadPO>().Where("user_id = ?", user).Find(ctx_, &rows);
    ZELNOR_EXPECT_OK(st);
    std::map<int64_t, Time> out;
    for (const NotificationReadPO& r : rows) out[r.NotificationID] = r.ReadAt;
    return out;
  }
};

TEST(NotificationRecordsTest, Declared) {
  testsupport::ExpectRecordsDeclared<NotificationPO, NotificationReadPO>();
}

TEST(NotificationRecordsTest, TargetUIDsReadAndWriteArrayText) {
  EXPECT_EQ(NotificationTargetUIDs({7, -3, 9}).ArrayText(), "{7,-3,9}");
  EXPECT_EQ(NotificationTargetUIDs().ArrayText(), "{}");
  Result<NotificationTargetUIDs> ok = NotificationTargetUIDs::Parse("{7,-3,9}");
  ZELNOR_ASSERT_OK(ok);
  EXPECT_EQ(*ok, NotificationTargetUIDs({7, -3, 9}));
  for (const char* bad : {"{x}", "{1,NULL}", "7"}) {
    EXPECT_FALSE(NotificationTargetUIDs::Parse(bad).has_value()) << bad;
  }
}

// One table of visibility for user 7 and user 8: listing, count and mark-all agree.
TEST_F(NotificationsTest, VisibilityAcrossListingCountAndMarkAll) {
  const NotificationPO global = Add();
  const NotificationPO targeted = Add([](NotificationPO& n) {
    n.TargetType = "targeted";
    n.TargetUIDs = Targets({7, 11});
  });
  const NotificationPO unpublished = Add([](NotificationPO& n) { n.IsPublished = false; });
  NotificationPO deleted = Add();
  ZELNOR_ASSERT_OK(SoftDeleteNotification(ops_, ctx_, deleted.ID));
  (void)unpublished;

  struct Case {
    int64_t user;
    std::vector<int64_t> visible;
  };
  for (const Case& c : {Case{7, {global.ID, targeted.ID}}, Case{8, {global.ID}}}) {
    SCOPED_TRACE(c.user);
    EXPECT_EQ(Listed(c.user), c.visible);
    EXPECT_EQ(Unread(c.user), static_cast<int64_t>(c.visible.size()));
    ZELNOR_ASSERT_OK(MarkAllNotificationsAsRead(ops_, ctx_, c.user));
    std::vector<int64_t> marked;
    for (const auto& [id, at] : Receipts(c.user)) marked.push_back(id);
    EXPECT_EQ(marked, c.visible);
    EXPECT_EQ(Unread(c.user), 0);
  }
  Result<std::optional<NotificationPO>> gone = GetNotificationByID(ops_, ctx_, deleted.ID);
  ZELNOR_ASSERT_OK(gone);
  EXPECT_FALSE(gone->has_value());
}

TEST_F(NotificationsTest, MarkAllInsertsInBatchesOfOneHundredOnce) {
  for (int i = 0; i < 250; ++i) Add();
  EXPECT_EQ(Unread(5), 250);
  statements_.Clear();
  ZELNOR_ASSERT_OK(MarkAllNotificationsAsRead(ops_, ctx_, 5));
  std::vector<testsupport::StatementRecorder::Statement> sent = statements_.Statements();
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_TRUE(sent[0].sql.starts_with("SELECT")) << sent[0].sql;
  EXPECT_EQ(sent[1].args.size(), 2u);  // the user and the ids as one array
  std::vector<int64_t> rows;
  for (size_t i = 2; i < sent.size(); ++i) {
    EXPECT_TRUE(sent[i].sql.starts_with("INSERT INTO \"zelnor_notification_reads\""))
        << sent[i].sql;
    EXPECT_NE(sent[i].sql.find("ON CONFLICT DO NOTHING"), std::string::npos) << sent[i].sql;
    rows.push_back(sent[i].rows);
  }
  EXPECT_EQ(rows, (std::vector<int64_t>{100, 100, 50}));
  EXPECT_EQ(Unread(5), 0);
  std::set<int64_t> times;
  for (const auto& [id, at] : Receipts(5)) times.insert(at.UnixMicro());
  EXPECT_EQ(times, (std::set<int64_t>{clock_.Now().UnixMicro()}));

  statements_.Clear();
  ZELNOR_ASSERT_OK(MarkAllNotificationsAsRead(ops_, ctx_, 5));
  EXPECT_EQ(statements_.Sql().size(), 2u);  // the ids, the receipts; nothing inserted
  statements_.Clear();
}

TEST_F(NotificationsTest, NothingVisibleSendsOnlyTheRead) {
  Add([](NotificationPO& n) { n.IsPublished = false; });
  statements_.Clear();
  ZELNOR_ASSERT_OK(MarkAllNotificationsAsRead(ops_, ctx_, 5));
  EXPECT_EQ(statements_.Sql().size(), 1u);
}

// Eight connections mark everything and single notifications of one user at once: one receipt
// per notification, with the time of the first writer.
TEST_F(NotificationsTest, ConcurrentMarksLeaveOneReceiptEach) {
  std::vector<int64_t> ids;
  for (int i = 0; i < 40; ++i) ids.push_back(Add().ID);
  std::vector<OperationsDatabase> handles;
  for (int i = 0; i < 8; ++i) handles.push_back(OtherHandle());
  std::vector<Error> errors(8);
  testsupport::RunAtOnce(8, [&](int i) {
    if (i % 2 == 0) {
      errors[i] = ErrorOf(MarkAllNotificationsAsRead(handles[i], ctx_, 3));
      return;
    }
    for (int64_t id : ids) {
      Status st = MarkNotificationAsRead(handles[i], ctx_, 3, id);
      if (!st) errors[i] = st.error();
    }
  });
  for (const Error& e : errors) EXPECT_TRUE(e.IsNil()) << e.Text();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM zelnor_notification_reads WHERE user_id = 3"), 40);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM (SELECT notification_id FROM zelnor_notification_reads "
                  "GROUP BY user_id, notification_id HAVING COUNT(*) > 1) d"),
            0);
  EXPECT_EQ(Unread(3), 0);

  // A later mark keeps the first receipt's time.
  const Time first = Receipts(3).at(ids[0]);
  clock_.Advance(std::chrono::hours(1));
  ZELNOR_ASSERT_OK(MarkNotificationAsRead(ops_, ctx_, 3, ids[0]));
  ZELNOR_ASSERT_OK(MarkAllNotificationsAsRead(ops_, ctx_, 3));
  EXPECT_TRUE(Receipts(3).at(ids[0]).Equal(first));
}

TEST_F(NotificationsTest, MarkOneCountsOnlyVisibleNotifications) {
  const NotificationPO visible = Add();
  const NotificationPO other = Add([](NotificationPO& n) {
    n.TargetType = "targeted";
    n.TargetUIDs = Targets({9});
  });
  EXPECT_EQ(Unread(7), 1);
  ZELNOR_ASSERT_OK(MarkNotificationAsRead(ops_, ctx_, 7, other.ID));
  EXPECT_EQ(Unread(7), 1);
  EXPECT_EQ(Receipts(7).size(), 1u);  // stored all the same
  ZELNOR_ASSERT_OK(MarkNotificationAsRead(ops_, ctx_, 7, visible.ID));
  EXPECT_EQ(Unread(7), 0);

  ZELNOR_ASSERT_OK(MarkNotificationAsRead(ops_, ctx_, 8, visible.ID));
  ZELNOR_ASSERT_OK(ClearNotificationReads(ops_, ctx_, visible.ID));
  EXPECT_EQ(Unread(7), 1);
  EXPECT_EQ(Unread(8), 1);
  EXPECT_EQ(Receipts(7).size(), 1u);  // the other notification's receipt stays
}

TEST_F(NotificationsTest, MarkAllAndReadIDsPastTheParameterLimit) {
  constexpr int64_t kMany = 70000;
  ZELNOR_ASSERT_OK(
      db_.Exec(ctx_,
               "INSERT INTO zelnor_notifications (title, content, category, target_type, "
               "is_published, is_deleted, created_at, updated_at) SELECT 'bulk ' || g, "
               "'content', 'news', 'global', true, false, NOW(), NOW() "
               "FROM generate_series(1, 70000) AS g"));
  ASSERT_EQ(Unread(7), kMany);
  Status marked = MarkAllNotificationsAsRead(ops_, ctx_, 7);
  ZELNOR_ASSERT_OK(marked);
  EXPECT_EQ(Unread(7), 0);
  EXPECT_EQ(Unread(8), kMany);
  std::vector<int64_t> ids;
  ZELNOR_ASSERT_OK(db_.Scan(ctx_, &ids, "SELECT id FROM zelnor_notifications"));
  ASSERT_EQ(ids.size(), static_cast<size_t>(kMany));
  Result<std::map<int64_t, bool>> mine = GetReadNotificationIDs(ops_, ctx_, 7, ids);
  ZELNOR_ASSERT_OK(mine);
  EXPECT_EQ(mine->size(), static_cast<size_t>(kMany));
  Result<std::map<int64_t, bool>> theirs = GetReadNotificationIDs(ops_, ctx_, 8, ids);
  ZELNOR_ASSERT_OK(theirs);
  EXPECT_TRUE(theirs->empty());
}

TEST_F(NotificationsTest, ReadIDs) {
  const int64_t a = Add().ID, b = Add().ID, c = Add().ID;
  ZELNOR_ASSERT_OK(MarkNotificationAsRead(ops_, ctx_, 4, a));
  ZELNOR_ASSERT_OK(MarkNotificationAsRead(ops_, ctx_, 4, c));
  ZELNOR_ASSERT_OK(MarkNotificationAsRead(ops_, ctx_, 5, b));
  struct Case {
    std::vector<int64_t> ids;
    std::map<int64_t, bool> want;
    size_t statements;
  };
  for (const Case& tc :
       {Case{{}, {}, 0}, Case{{a, b, c}, {{a, true}, {c, true}}, 1}, Case{{b}, {}, 1}}) {
    statements_.Clear();
    Result<std::map<int64_t, bool>> got = GetReadNotificationIDs(ops_, ctx_, 4, tc.ids);
    ZELNOR_ASSERT_OK(got);
    EXPECT_EQ(*got, tc.want);
    EXPECT_EQ(statements_.Sql().size(), tc.statements);
  }
}

TEST_F(NotificationsTest, AdminListingLeavesOutGeneratedNotifications) {
  const int64_t news = Add().ID;
  const int64_t hidden = Add([](NotificationPO& n) { n.IsPublished = false; }).ID;
  const int64_t promo = Add([](NotificationPO& n) { n.Category = "promo"; }).ID;
  Add([](NotificationPO& n) {
    n.Origin = "creator_certification";
    n.Category = "news";
  });
  const int64_t gone = Add().ID;
  ZELNOR_ASSERT_OK(SoftDeleteNotification(ops_, ctx_, gone));
  ZELNOR_ASSERT_OK(SoftDeleteNotification(ops_, ctx_, 999999));  // no row is no error

  struct Case {
    std::optional<std::string> category;
    int offset, limit;
    std::vector<int64_t> want;  // newest first
    int64_t total;
  };
  clock_.Advance(std::chrono::seconds(1));
  for (const Case& c : {Case{std::nullopt, 0, 10, {promo, hidden, news}, 3},
                        Case{std::string(""), 0, 10, {promo, hidden, news}, 3},
                        Case{std::string("news"), 0, 10, {hidden, news}, 2},
                        Case{std::string("news"), 1, 1, {news}, 2}}) {
    SCOPED_TRACE(c.category.value_or("(none)"));
    Result<NotificationPage> page =
        ListNotificationsForAdmin(ops_, ctx_, c.category, c.offset, c.limit);
    ZELNOR_ASSERT_OK(page);
    std::vector<int64_t> ids;
    for (const NotificationPO& n : page->Notifications) {
      EXPECT_EQ(n.Origin, "");
      ids.push_back(n.ID);
    }
    EXPECT_EQ(ids, c.want);
    EXPECT_EQ(page->Total, c.total);
  }
}

TEST_F(NotificationsTest, CreateAppliesDefaultsAndUpdateWritesTheEditableColumns) {
  NotificationPO n = Add([](NotificationPO& d) {
    d.DeliveryKey = "k-1";
    d.Origin = "creator_certification";
  });
  EXPECT_GT(n.ID, 0);
  EXPECT_EQ(n.TargetType, "global");
  EXPECT_TRUE(n.ExtraInfo.empty());
  Result<std::optional<NotificationPO>> stored = GetNotificationByID(main_, ctx_, n.ID);
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  EXPECT_EQ((*stored)->TargetType, "global");
  EXPECT_FALSE((*stored)->TargetUIDs.has_value());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM zelnor_notifications WHERE extra_info = '{}'::jsonb"), 1);

  clock_.Advance(std::chrono::minutes(1));
  NotificationPO edit = n;
  edit.Title = "edited";
  edit.TargetType = "";
  edit.TargetUIDs = Targets({1, 2});
  edit.ExtraInfo.fields["link"] = json::Value::String("https://x");
  edit.DeliveryKey = "changed";
  edit.Origin = "changed";
  edit.IsDeleted = true;
  edit.IsPublished = false;
  ZELNOR_ASSERT_OK(UpdateNotification(main_, ctx_, &edit));
  stored = GetNotificationByID(ops_, ctx_, n.ID);
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  const NotificationPO& got = **stored;
  EXPECT_EQ(got.Title, "edited");
  EXPECT_EQ(got.TargetType, "");
  EXPECT_EQ(got.TargetUIDs, std::optional<NotificationTargetUIDs>(Targets({1, 2})));
  EXPECT_EQ(got.ExtraInfo, edit.ExtraInfo);
  EXPECT_EQ(got.DeliveryKey, std::optional<std::string>("k-1"));
  EXPECT_EQ(got.Origin, "creator_certification");
  EXPECT_FALSE(got.IsDeleted);
  EXPECT_FALSE(got.IsPublished);
  EXPECT_TRUE(got.CreatedAt.Equal(n.CreatedAt));
  EXPECT_TRUE(got.UpdatedAt.Equal(clock_.StoredNow()));

  // Another id is left alone; an unknown id is no error.
  const NotificationPO other = Add();
  NotificationPO unknown = edit;
  unknown.ID = 424242;
  ZELNOR_ASSERT_OK(UpdateNotification(ops_, ctx_, &unknown));
  stored = GetNotificationByID(ops_, ctx_, other.ID);
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  EXPECT_EQ((*stored)->Title, other.Title);
}

TEST_F(NotificationsTest, RefusalsSendNothing) {
  NotificationPO zero;
  zero.Title = "t";
  struct Case {
    const char* name;
    std::function<Error()> call;
    std::string text;
    Error is;
  };
  const std::vector<Case> cases = {
      {"create nil",
       [&] { return ErrorOf(CreateNotification(ops_, ctx_, nullptr)); },
       "notification cannot be nil",
       {}},
      {"create nil main",
       [&] { return ErrorOf(CreateNotification(main_, ctx_, nullptr)); },
       "notification cannot be nil",
       {}},
      {"update nil",
       [&] { return ErrorOf(UpdateNotification(main_, ctx_, nullptr)); },
       "notification cannot be nil",
       {}},
      {"update id 0", [&] { return ErrorOf(UpdateNotification(ops_, ctx_, &zero)); }, "",
       orm::ErrMissingWhereClause},
      {"origin empty",
       [&] { return ErrorOf(GetUserNotificationByOrigin(ops_, ctx_, 7, "")); },
       "origin cannot be empty",
       {}},
      {"ensure nil main",
       [] { return ErrorOf(EnsureNotificationTables(static_cast<const Database*>(nullptr))); },
       "database is nil",
       {}},
      {"ensure no session",
       [] {
         Database none;
         return ErrorOf(EnsureNotificationTables(&none));
       },
       "database is nil",
       {}},
      {"ensure nil operations",
       [] {
         return ErrorOf(EnsureNotificationTables(static_cast<const OperationsDatabase*>(nullptr)));
       },
       "operations database is nil",
       {}},
      {"ensure no operations session",
       [] {
         OperationsDatabase none;
         return ErrorOf(EnsureNotificationTables(&none));
       },
       "operations database is nil",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    statements_.Clear();
    Error err = c.call();
    ASSERT_FALSE(err.IsNil());
    if (!c.text.empty()) {
      EXPECT_EQ(err.Text(), c.text);
    }
    if (!c.is.IsNil()) {
      EXPECT_TRUE(err.Is(c.is)) << err.Text();
    }
    EXPECT_TRUE(statements_.Statements().empty());
  }
}

TEST_F(NotificationsTest, ByOriginTakesTheLowestTargetedID) {
  auto generated = [](int64_t user) {
    return [user](NotificationPO& n) {
      n.Origin = "creator_certification";
      n.TargetType = "targeted";
      n.TargetUIDs = Targets({user});
      n.IsPublished = false;
    };
  };
  const int64_t first = Add(generated(7)).ID;
  Add(generated(7));
  Add(generated(8));
  Result<std::optional<NotificationPO>> got =
      GetUserNotificationByOrigin(ops_, ctx_, 7, "creator_certification");
  ZELNOR_ASSERT_OK(got);
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->ID, first);
  got = GetUserNotificationByOrigin(ops_, ctx_, 9, "creator_certification");
  ZELNOR_ASSERT_OK(got);
  EXPECT_FALSE(got->has_value());
}

// Set-up on an older notifications table adds extra_info and changes no other column; twice is a
// no-op; the main handle sets up the same tables.
TEST_F(NotificationsTest, SetUpAddsExtraInfoToAnOldTable) {
  ZELNOR_ASSERT_OK(db_.Exec(ctx_, "DROP TABLE zelnor_notifications, zelnor_notification_reads"));
  ZELNOR_ASSERT_OK(
      db_.Exec(ctx_,
               "CREATE TABLE zelnor_notifications (id bigserial PRIMARY KEY, delivery_key "
               "varchar(100), title varchar(200) NOT NULL, content text NOT NULL, "
               "cover_image varchar(512), category varchar(32) NOT NULL, origin "
               "varchar(32) NOT NULL DEFAULT 'x', target_type varchar(16) NOT NULL DEFAULT "
               "'global', target_uids bigint[], is_published boolean DEFAULT false, "
               "is_deleted boolean DEFAULT false, created_at timestamptz, updated_at "
               "timestamptz)"));
  ZELNOR_ASSERT_OK(db_.Exec(ctx_,
                            "INSERT INTO zelnor_notifications (title, content, category) VALUES "
                            "('old', 'c', 'news')"));
  Result<std::vector<orm::ColumnInfo>> before = db_.Columns(ctx_, "zelnor_notifications");
  ZELNOR_ASSERT_OK(before);
  ZELNOR_ASSERT_OK(EnsureNotificationTables(&main_));
  ZELNOR_ASSERT_OK(EnsureNotificationTables(&ops_));
  Result<std::vector<orm::ColumnInfo>> after = db_.Columns(ctx_, "zelnor_notifications");
  ZELNOR_ASSERT_OK(after);
  std::map<std::string, orm::ColumnInfo> added;
  for (const orm::ColumnInfo& c : *after) added[c.name] = c;
  for (const orm::ColumnInfo& c : *before) {
    ASSERT_TRUE(added.contains(c.name)) << c.name;
    EXPECT_EQ(added[c.name].data_type, c.data_type) << c.name;
    EXPECT_EQ(added[c.name].nullable, c.nullable) << c.name;
    EXPECT_EQ(added[c.name].default_sql, c.default_sql) << c.name;
    added.erase(c.name);
  }
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added.begin()->first, "extra_info");
  EXPECT_EQ(added.begin()->second.data_type, "jsonb");
  EXPECT_FALSE(added.begin()->second.nullable);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM zelnor_notifications WHERE extra_info = '{}'::jsonb"), 1);
  Result<bool> reads = db_.HasTable(ctx_, "zelnor_notification_reads");
  ZELNOR_ASSERT_OK(reads);
  EXPECT_TRUE(*reads);
}

TEST_F(NotificationsTest, FreshSetUpCreatesTheNamedIndexes) {
  Result<std::vector<orm::IndexInfo>> indexes = db_.Indexes(ctx_, "zelnor_notifications");
  ZELNOR_ASSERT_OK(indexes);
  std::map<std::string, std::vector<std::string>> got;
  for (const orm::IndexInfo& i : *indexes) {
    for (const orm::IndexKey& k : i.keys) got[i.name].push_back(k.text);
  }
  EXPECT_EQ(got["idx_zelnor_notifications_delivery_key"], std::vector<std::string>{"delivery_key"});
  EXPECT_EQ(got["idx_notification_category"], std::vector<std::string>{"category"});
  EXPECT_EQ(got["idx_notification_origin"], std::vector<std::string>{"origin"});
  EXPECT_EQ(got["idx_notification_published_created"],
            (std::vector<std::string>{"is_published", "created_at"}));
  Result<std::vector<orm::IndexInfo>> reads = db_.Indexes(ctx_, "zelnor_notification_reads");
  ZELNOR_ASSERT_OK(reads);
  bool found = false;
  for (const orm::IndexInfo& i : *reads) found |= i.name == "idx_notification_read_notification_id";
  EXPECT_TRUE(found);
}

TEST_F(NotificationsTest, ADoneContextSendsNoStatement) {
  NotificationPO n;
  n.ID = 1;
  const std::vector<std::pair<const char*, std::function<Error(const Context&)>>> ops = {
      {"create",
       [&](const Context& c) {
         NotificationPO x = n;
         x.ID = 0;
         return ErrorOf(CreateNotification(ops_, c, &x));
       }},
      {"create main",
       [&](const Context& c) {
         NotificationPO x = n;
         x.ID = 0;
         return ErrorOf(CreateNotification(main_, c, &x));
       }},
      {"by id", [&](const Context& c) { return ErrorOf(GetNotificationByID(ops_, c, 1)); }},
      {"by id main", [&](const Context& c) { return ErrorOf(GetNotificationByID(main_, c, 1)); }},
      {"update", [&](const Context& c) { return ErrorOf(UpdateNotification(ops_, c, &n)); }},
      {"update main", [&](const Context& c) { return ErrorOf(UpdateNotification(main_, c, &n)); }},
      {"clear", [&](const Context& c) { return ErrorOf(ClearNotificationReads(ops_, c, 1)); }},
      {"clear main",
       [&](const Context& c) { return ErrorOf(ClearNotificationReads(main_, c, 1)); }},
      {"by origin",
       [&](const Context& c) { return ErrorOf(GetUserNotificationByOrigin(ops_, c, 1, "o")); }},
      {"soft delete",
       [&](const Context& c) { return ErrorOf(SoftDeleteNotification(ops_, c, 1)); }},
      {"admin list",
       [&](const Context& c) {
         return ErrorOf(ListNotificationsForAdmin(ops_, c, std::nullopt, 0, 10));
       }},
      {"user list",
       [&](const Context& c) {
         return ErrorOf(ListPublishedNotifications(ops_, c, 1, std::nullopt, 0, 10));
       }},
      {"mark one",
       [&](const Context& c) { return ErrorOf(MarkNotificationAsRead(ops_, c, 1, 1)); }},
      {"mark all",
       [&](const Context& c) { return ErrorOf(MarkAllNotificationsAsRead(ops_, c, 1)); }},
      {"read ids",
       [&](const Context& c) {
         return ErrorOf(GetReadNotificationIDs(ops_, c, 1, std::vector<int64_t>{1}));
       }},
      {"unread", [&](const Context& c) { return ErrorOf(GetUnreadNotificationCount(ops_, c, 1)); }},
  };
  auto [cancelled, cancel] = WithCancel(ctx_);
  cancel();
  auto [expired, unused] =
      WithDeadline(ctx_, std::chrono::steady_clock::now() - std::chrono::milliseconds(1));
  for (const auto& [name, call] : ops) {
    for (const auto& [ctx, want] :
         {std::pair{cancelled, context::Canceled}, std::pair{expired, context::DeadlineExceeded}}) {
      SCOPED_TRACE(std::string(name) + ": " + want.Text());
      statements_.Clear();
      Error err = call(ctx);
      EXPECT_TRUE(err.Is(want)) << (err.IsNil() ? "no error" : err.Text());
      EXPECT_TRUE(statements_.Statements().empty());
    }
  }
}

}  // namespace
}  // namespace zelnor::database
