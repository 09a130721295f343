/*
 * Runs the comment store against a Postgres session and checks its schema, ordering, soft deletes,
 * refused ids and cancelled contexts. SetUp builds the handle and the table, after which the tests
 * insert rows through Comment and compare live ids through Listed. The tests for refused ids and
 * cancelled contexts clear the statement record after inserting their rows, then require a count
 * of zero, which shows that the calls stop before reaching the database.
 */
#include "zelnor/database/workspace/canvases/comments.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/support/database.h"
#include "tests/support/status_matchers.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

class CanvasCommentsTest : public testsupport::PostgresSessionTest {
 protected:
  void SetUp() override {
    PostgresSessionTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so without this
    // check the lines below would go on with a session that may not be ready.
    if (IsSkipped() || HasFatalFailure()) return;
    db_handle_ = Database(db_, false);
    ZELNOR_ASSERT_OK(EnsureCanvasCommentsTable(db_handle_));
  }
  CanvasCommentPO Comment(std::string id, std::string root = "", std::string canvas = "c1") {
    CanvasCommentPO c;
    c.ID = std::move(id);
    c.CanvasID = std::move(canvas);
    c.ProjectID = "p1";
    c.RootID = std::move(root);
    c.UserID = 5;
    // Built from c.ID because id has been moved from by now. The text is predictable, "a" giving
    // "text of a", and later lookups compare against it.
    c.Text = "text of " + c.ID;
    ZELNOR_EXPECT_OK(CreateCanvasComment(db_handle_, ctx_, &c));
    return c;
  }
  // Returns the ids in the order the store lists them, so one comparison covers both membership
  // and order.
  std::vector<std::string> Listed(const std::string& canvas = "c1") {
    std::vector<std::string> ids;
    Result<std::vector<CanvasCommentPO>> rows =
        ListCanvasCommentsByCanvas(db_handle_, ctx_, canvas);
    ZELNOR_EXPECT_OK(rows);
    // A failed list is recorded above and then treated as empty, which lets the helper still
    // return a value.
    for (const CanvasCommentPO& c : rows.value_or(std::vector<CanvasCommentPO>{})) {
      ids.push_back(c.ID);
    }
    return ids;
  }
  const Context ctx_ = Context::Background();
  Database db_handle_;
};

TEST_F(CanvasCommentsTest, TableHasItsSizesAndNamedIndexes) {
  for (const char* index :
       {"idx_canvas_comments_canvas", "idx_canvas_comments_project", "idx_canvas_comments_root"}) {
    // A lookup that fails counts as a missing index, and the printed name tells which one it was.
    EXPECT_TRUE(db_.HasIndex(ctx_, "canvas_comments", index).value_or(false)) << index;
  }
  std::vector<orm::ColumnInfo> columns = db_.Columns(ctx_, "canvas_comments").value();
  std::map<std::string, std::string> types;
  for (const orm::ColumnInfo& c : columns) types[c.name] = c.data_type;
  // A column that is absent yields an empty string from the map, so the comparison fails with a
  // readable message. The expected values are the full type names Postgres reports, such as bigint
  // and not int8.
  EXPECT_EQ(types["id"], "character varying");
  EXPECT_EQ(types["text"], "text");
  EXPECT_EQ(types["user_id"], "bigint");
  ZELNOR_EXPECT_OK(EnsureCanvasCommentsTable(db_handle_));  // again: nothing to add
}

TEST_F(CanvasCommentsTest, IdsOrderAndLookups) {
  CanvasCommentPO fresh;
  fresh.CanvasID = "c-fresh";
  fresh.ProjectID = "p1";
  fresh.Text = "hello";
  ZELNOR_ASSERT_OK(CreateCanvasComment(db_handle_, ctx_, &fresh));
  // The text form of a UUID is 32 hex digits and 4 hyphens, 36 characters.
  EXPECT_EQ(fresh.ID.size(), 36u);
  EXPECT_TRUE(fresh.IsRoot());
  // Equal creation times list by id.
  Comment("b");
  // Inserted after "b" on purpose: a list in insertion order would give b, a and fail the check
  // below.
  Comment("a");
  std::vector<std::string> listed = Listed();
  // The fake clock stands still: one created_at for both.
  EXPECT_EQ(listed, (std::vector<std::string>{"a", "b"}));
  Result<std::optional<CanvasCommentPO>> got = GetCanvasCommentByID(db_handle_, ctx_, "a");
  ZELNOR_ASSERT_OK(got);
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->Text, "text of a");
  EXPECT_EQ(Listed("c-fresh"), (std::vector<std::string>{fresh.ID}));
  EXPECT_EQ(Listed("other").size(), 0u);
}

TEST_F(CanvasCommentsTest, DeletesEditsAndThreads) {
  Comment("root");
  Comment("r1", "root");
  Comment("r2", "root");
  Comment("lone");

  ZELNOR_ASSERT_OK(UpdateCanvasCommentText(db_handle_, ctx_, "r1", "edited"));
  EXPECT_EQ(GetCanvasCommentByID(db_handle_, ctx_, "r1").value()->Text, "edited");

  // A root deleted alone leaves its replies listed.
  ZELNOR_ASSERT_OK(SoftDeleteCanvasComment(db_handle_, ctx_, "root"));
  // "lone" was inserted last but comes first, because with equal creation times the id decides.
  EXPECT_EQ(Listed(), (std::vector<std::string>{"lone", "r1", "r2"}));
  EXPECT_FALSE(GetCanvasCommentByID(db_handle_, ctx_, "root").value().has_value());

  struct Case {
    const char* name;
    Status st;
  };
  // The calls run here, in the order written, while the array is built; the loop below only
  // inspects their results. The root must therefore already be deleted at this point.
  const Case notFound[] = {
      {"delete twice", SoftDeleteCanvasComment(db_handle_, ctx_, "root")},
      {"edit deleted", UpdateCanvasCommentText(db_handle_, ctx_, "root", "x")},
      {"unknown", SoftDeleteCanvasComment(db_handle_, ctx_, "nope")},
  };
  for (const Case& c : notFound) {
    ASSERT_FALSE(c.st.ok()) << c.name;
    EXPECT_TRUE(c.st.error().Is(orm::ErrRecordNotFound)) << c.name;
  }

  // A thread delete named by a reply reaches that reply alone.
  ZELNOR_ASSERT_OK(SoftDeleteCanvasCommentThread(db_handle_, ctx_, "r2"));
  EXPECT_EQ(Listed(), (std::vector<std::string>{"lone", "r1"}));
  // The rest of the thread goes in one statement; again, nothing is left.
  ZELNOR_ASSERT_OK(SoftDeleteCanvasCommentThread(db_handle_, ctx_, "root"));
  // The root was deleted on its own earlier and r2 just before, so r1 was the one row left to
  // change, and one is enough for success. With no live row left, the next call reports not found.
  EXPECT_EQ(Listed(), (std::vector<std::string>{"lone"}));
  Status again = SoftDeleteCanvasCommentThread(db_handle_, ctx_, "root");
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().Is(orm::ErrRecordNotFound));
}

// root_id is empty on every root comment: a blank id must reach no thread, on no canvas.
TEST_F(CanvasCommentsTest, BlankOrPaddedIdsChangeAndReadNothing) {
  Comment("root-a", "", "c1");
  Comment("reply-a", "root-a", "c1");
  Comment("root-b", "", "c2");
  // Stored under an empty canvas id, so listing the blank id would have a row to return if the
  // query were sent.
  Comment("blank-canvas", "", "");
  const std::vector<std::string> before1 = Listed("c1"), before2 = Listed("c2");
  // The last two are a real id with a space before it or a tab after it: trimming them would reach
  // root-a, so they show that padded ids are refused and not repaired.
  for (const std::string id : {"", "  ", " root-a", "root-a\t"}) {
    SCOPED_TRACE("[" + id + "]");
    // Cleared on each pass, so the count at the end covers just the three changes and two reads
    // made with this id.
    statements_.Clear();
    const Status changes[] = {
        SoftDeleteCanvasCommentThread(db_handle_, ctx_, id),
        SoftDeleteCanvasComment(db_handle_, ctx_, id),
        UpdateCanvasCommentText(db_handle_, ctx_, id, "x"),
    };
    for (const Status& st : changes) {
      ASSERT_FALSE(st.ok());
      EXPECT_TRUE(st.error().Is(orm::ErrRecordNotFound)) << st.error().Text();
    }
    Result<std::optional<CanvasCommentPO>> got = GetCanvasCommentByID(db_handle_, ctx_, id);
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->has_value());
    Result<std::vector<CanvasCommentPO>> listed = ListCanvasCommentsByCanvas(db_handle_, ctx_, id);
    ASSERT_TRUE(listed);
    EXPECT_TRUE(listed->empty());
    EXPECT_EQ(statements_.Sent(), 0u);
  }
  EXPECT_EQ(Listed("c1"), before1);
  EXPECT_EQ(Listed("c2"), before2);
  // The id lists above would not reveal an edit, so the text is compared as well.
  EXPECT_EQ(GetCanvasCommentByID(db_handle_, ctx_, "root-a").value()->Text, "text of root-a");
}

TEST_F(CanvasCommentsTest, ACancelledContextSendsNothing) {
  // The row exists and is live, so the failures below come from the cancelled context and not from
  // a missing comment.
  Comment("c");
  auto [cancelled, cancel] = WithCancel(Context::Background());
  cancel();
  // Drops the statements of the insert above, which ran under the live context, so that the final
  // count covers the cancelled calls alone.
  statements_.Clear();
  CanvasCommentPO fresh;
  fresh.CanvasID = "c1";
  struct Case {
    const char* name;
    Error err;
  };
  // The operations return a plain Status or a Result of differing types; the generic lambda
  // reduces them to one Error so they fit in a single table. Success becomes a nil Error, which
  // the IsNil check in the loop turns into a failure.
  auto errOf = [](const auto& r) { return r ? Error() : r.error(); };
  const Case cases[] = {
      {"create", errOf(CreateCanvasComment(db_handle_, cancelled, &fresh))},
      {"get", errOf(GetCanvasCommentByID(db_handle_, cancelled, "c"))},
      {"list", errOf(ListCanvasCommentsByCanvas(db_handle_, cancelled, "c1"))},
      {"edit", errOf(UpdateCanvasCommentText(db_handle_, cancelled, "c", "x"))},
      {"delete", errOf(SoftDeleteCanvasComment(db_handle_, cancelled, "c"))},
      {"delete thread", errOf(SoftDeleteCanvasCommentThread(db_handle_, cancelled, "c"))},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.err.IsNil()) << c.name;
    EXPECT_TRUE(c.err.Is(context::Canceled)) << c.name << ": " << c.err.Text();
  }
  EXPECT_EQ(statements_.Sent(), 0u);
}

}  // namespace
}  // namespace zelnor::database
