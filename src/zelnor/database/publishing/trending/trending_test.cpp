/*
 * Runs the trending template operations against a PostgreSQL database and checks both what the
 * rows hold and which statements were sent. Rows come from the fixture's Seed, and clock_ is moved
 * by hand wherever a test depends on one timestamp being later than another. statements_ records
 * what the fixture's session sends and can make the n-th statement fail, so tests clear it just
 * before the call they measure. The tests with parallel writers open further sessions of one
 * connection each, so that their transactions really meet in the database.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/done_context.h"
#include "tests/support/statement_pause.h"
#include "tests/support/status_matchers.h"
#include "zelnor/database/publishing/trending/trending_testing.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

using testsupport::ErrorOf;
using testsupport::RunAtOnce;
using testsupport::TrendingTest;

TEST_F(TrendingTest, ListsOrderAndFilter) {
  // The clock moves between the seeds because old and new tie at weight 5 and only the creation
  // time can put new first. The hidden row has the highest weight, so it would lead the published
  // lists if the publication filter were lost.
  Seed("old", 5, true, "dance", {"fun", "short"});
  clock_.Advance(std::chrono::seconds(1));
  Seed("new", 5, true, "dance", {"fun"});
  clock_.Advance(std::chrono::seconds(1));
  Seed("top", 9, true, "food", {"short"});
  clock_.Advance(std::chrono::seconds(1));
  Seed("hidden", 100, false, "dance", {"fun"});

  struct Case {
    std::string category, tag;
    int limit, offset;
    std::vector<std::string> want;
  };
  // The full order is top, new, old. Limit 1 with offset 1 skips top and returns new, while limit
  // -1 with offset -3 counts as no paging and returns all three.
  for (const Case& c : std::vector<Case>{
           {"", "", 0, 0, {"top", "new", "old"}},
           {"dance", "", 0, 0, {"new", "old"}},
           {"", "short", 0, 0, {"top", "old"}},
           {"dance", "short", 0, 0, {"old"}},
           {"", "", 1, 1, {"new"}},
           {"", "", -1, -3, {"top", "new", "old"}},
       }) {
    SCOPED_TRACE(c.category + "/" + c.tag);
    Result<std::vector<TrendingTemplatePO>> rows =
        ListTrendingTemplates(ops_, ctx_, c.category, c.tag, c.limit, c.offset);
    ZELNOR_ASSERT_OK(rows);
    EXPECT_EQ(Slugs(*rows), c.want);
    // The count takes no limit or offset, so it can be compared with the expected rows only where
    // the case does not page.
    if (c.limit <= 0 && c.offset <= 0) {
      Result<int64_t> n = CountTrendingTemplates(ops_, ctx_, c.category, c.tag);
      ZELNOR_ASSERT_OK(n);
      EXPECT_EQ(*n, static_cast<int64_t>(c.want.size()));
    }
  }
  Result<std::vector<TrendingTemplatePO>> all = ListAllTrendingTemplates(ops_, ctx_, 0, 0);
  ZELNOR_ASSERT_OK(all);
  // Without the publication filter the row of weight 100 comes first; limit 2 with offset 1 below
  // then skips it and returns top and new.
  EXPECT_EQ(Slugs(*all), (std::vector<std::string>{"hidden", "top", "new", "old"}));
  all = ListAllTrendingTemplates(ops_, ctx_, 2, 1);
  ZELNOR_ASSERT_OK(all);
  EXPECT_EQ(Slugs(*all), (std::vector<std::string>{"top", "new"}));
}

TEST_F(TrendingTest, AdminListCountsThenPages) {
  // Weights fall from 100 to 76 as the slugs rise from r100 to r124, so slug order is list order.
  // Every fifth row is unpublished (r100, r105, r110, r115, r120), and the last five rows are
  // category b.
  for (int i = 0; i < 25; ++i) {
    Seed("r" + std::to_string(100 + i), 100 - i, i % 5 != 0, i < 20 ? "a" : "b");
  }
  // Weight 0 makes this the 26th and last row. The underscore in its slug serves the wildcard
  // cases.
  Seed("x_y", 0, true, "c");
  struct Case {
    const char* name;
    ListTrendingTemplatesForAdminParams params;
    int64_t total;
    std::vector<std::string> first_last;  // first and last slug of the page, or none
    size_t size;
  };
  // Page 3 of 10 has offset 20, which leaves r120 to r124 and x_y: six rows. Category b has five
  // rows, of which r120 is unpublished, so four remain. The keyword r_2 needs an r, any one
  // character and a 2, which fits r120 to r124 but not r102 or r112.
  const std::vector<Case> cases = {
      {"page 3 of 10 skips 20", {.Page = 3, .PageSize = 10}, 26, {"r120", "x_y"}, 6},
      {"page size 0: every row", {.Page = 3, .PageSize = 0}, 26, {"r100", "x_y"}, 26},
      {"page 0 starts at the first", {.Page = 0, .PageSize = 10}, 26, {"r100", "r109"}, 10},
      {"unpublished only", {.IsPublished = false}, 5, {"r100", "r120"}, 5},
      {"published in b", {.IsPublished = true, .Category = "b"}, 4, {"r121", "r124"}, 4},
      {"keyword in the description", {.Keyword = "about r11"}, 10, {"r110", "r119"}, 10},
      {"keyword wildcard", {.Keyword = "x_"}, 1, {"x_y", "x_y"}, 1},
      {"keyword underscore matches any", {.Keyword = "r_2"}, 5, {"r120", "r124"}, 5},
      {"no match", {.Keyword = "zzz"}, 0, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The log is emptied for each case so that the number checked at the end of the loop belongs
    // to this one call.
    statements_.Clear();
    Result<TrendingTemplatesAdminPage> page = ListTrendingTemplatesForAdmin(ops_, ctx_, c.params);
    ZELNOR_ASSERT_OK(page);
    EXPECT_EQ(page->Total, c.total);
    ASSERT_EQ(page->Templates.size(), c.size);
    if (!c.first_last.empty()) {
      EXPECT_EQ(page->Templates.front().Slug, c.first_last[0]);
      EXPECT_EQ(page->Templates.back().Slug, c.first_last[1]);
    }
    // One count and one page query, also when nothing matches and when the page size is 0.
    EXPECT_EQ(statements_.Sent(), 2u);
  }
  // A failing count: no page, no total, its error.
  statements_.FailAt(1, Errorf("injected"));
  Result<TrendingTemplatesAdminPage> page = ListTrendingTemplatesForAdmin(ops_, ctx_, {});
  ASSERT_FALSE(page.has_value());
  EXPECT_EQ(page.error().Text(), "injected");
}

TEST_F(TrendingTest, WritesByID) {
  TrendingTemplatePO t = Seed("w", 1, false);
  // Without this step the publish would be stamped with the same time as the insert, and the After
  // check could not hold.
  clock_.Advance(std::chrono::seconds(10));
  ZELNOR_ASSERT_OK(PublishTrendingTemplate(ops_, ctx_, t.ID));
  Result<TrendingTemplatePO> got = GetTrendingTemplateByID(ops_, ctx_, t.ID);
  ZELNOR_ASSERT_OK(got);
  EXPECT_TRUE(got->IsPublished);
  EXPECT_TRUE(got->UpdatedAt.After(t.UpdatedAt));
  const Time stamped = got->UpdatedAt;
  // The clock moves again so that a counter that did write updated_at would leave a time other
  // than the stamped one.
  clock_.Advance(std::chrono::seconds(10));
  ZELNOR_ASSERT_OK(IncrementTrendingTemplateViewCount(ops_, ctx_, t.ID));
  ZELNOR_ASSERT_OK(IncrementTrendingTemplateUseCount(ops_, ctx_, t.ID));
  ZELNOR_ASSERT_OK(IncrementTrendingTemplateUseCount(ops_, ctx_, t.ID));
  got = GetTrendingTemplateByID(ops_, ctx_, t.ID);
  ZELNOR_ASSERT_OK(got);
  EXPECT_EQ(got->ViewCount, 1);
  EXPECT_EQ(got->UseCount, 2);
  EXPECT_EQ(got->UpdatedAt, stamped);
  ZELNOR_ASSERT_OK(UnpublishTrendingTemplate(ops_, ctx_, t.ID));
  // The map mixes text, a number and a null, and the row must still be readable afterwards.
  ZELNOR_ASSERT_OK(UpdateTrendingTemplate(
      ops_, ctx_, t.ID, {{"name", "renamed"}, {"credit_cost", 7}, {"prompt", nullptr}}));
  got = GetTrendingTemplateBySlug(ops_, ctx_, "w");
  ZELNOR_ASSERT_OK(got);
  EXPECT_FALSE(got->IsPublished);
  EXPECT_EQ(got->Name, "renamed");
  EXPECT_EQ(got->CreditCost, 7);
  // Ids without a row: success, nothing changed.
  for (Status st :
       {PublishTrendingTemplate(ops_, ctx_, 999), UnpublishTrendingTemplate(ops_, ctx_, 999),
        DeleteTrendingTemplate(ops_, ctx_, 999),
        UpdateTrendingTemplate(ops_, ctx_, 999, {{"name", "x"}}),
        IncrementTrendingTemplateViewCount(ops_, ctx_, 999)}) {
    ZELNOR_EXPECT_OK(st);
  }
  ZELNOR_ASSERT_OK(DeleteTrendingTemplate(ops_, ctx_, t.ID));
  // The delete is a hard one, so the read by id finds no row instead of a marked one.
  got = GetTrendingTemplateByID(ops_, ctx_, t.ID);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(orm::ErrRecordNotFound));
}

TEST_F(TrendingTest, UpdateMapRefusesUnknownColumnsUnsent) {
  TrendingTemplatePO t = Seed("m");
  // Three kinds of refused name: one that carries SQL text, the key of the record, and a plain
  // name that is no column. Each map has a single entry, so the refusal can only come from that
  // name.
  for (const orm::ColumnMap& bad : std::vector<orm::ColumnMap>{
           {{"name; DROP TABLE trending_templates", "x"}},
           {{"id", 5}},
           {{"nope", 1}},
       }) {
    statements_.Clear();
    Status st = UpdateTrendingTemplate(ops_, ctx_, t.ID, bad);
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().Is(orm::ErrInvalidColumn)) << st.error().Text();
    // The names are checked before the statement is built and sent; a refusal by the database
    // itself would count as one statement here.
    EXPECT_EQ(statements_.Sent(), 0u);
  }
}

TEST_F(TrendingTest, SaveWritesEveryColumnOrInserts) {
  TrendingTemplatePO t = Seed("s", 4, true, "c", {"t"});
  // The seed gave these fields non-zero values. Setting them back to zero values shows that Save
  // writes them too and does not skip them as unset.
  t.Category = "";
  t.SortWeight = 0;
  t.IsPublished = false;
  t.Tags = StringArray();
  ZELNOR_ASSERT_OK(SaveTrendingTemplate(ops_, ctx_, &t));
  Result<TrendingTemplatePO> got = GetTrendingTemplateByID(ops_, ctx_, t.ID);
  ZELNOR_ASSERT_OK(got);
  EXPECT_EQ(got->Category, "");
  EXPECT_EQ(got->SortWeight, 0);
  EXPECT_FALSE(got->IsPublished);
  EXPECT_TRUE(got->Tags.empty());
  TrendingTemplatePO fresh;
  // No row has this id, so the UPDATE finds nothing and the record is inserted under the id it
  // came with.
  fresh.ID = 4242;
  fresh.Slug = "given-id";
  fresh.Name = "G";
  ZELNOR_ASSERT_OK(SaveTrendingTemplate(ops_, ctx_, &fresh));
  got = GetTrendingTemplateBySlug(ops_, ctx_, "given-id");
  ZELNOR_ASSERT_OK(got);
  EXPECT_EQ(got->ID, 4242);
  // ID 0 takes the insert path at once, and the record receives the id the database gave it.
  TrendingTemplatePO zero;
  zero.Slug = "zero-id";
  ZELNOR_ASSERT_OK(SaveTrendingTemplate(ops_, ctx_, &zero));
  EXPECT_GT(zero.ID, 0);
}

TEST_F(TrendingTest, BlankSlugReadsNothingUnsent) {
  // A slug of spaces counts as blank just like the empty one: both end as not found without a
  // query.
  for (const char* slug : {"", "  "}) {
    statements_.Clear();
    Result<TrendingTemplatePO> got = GetTrendingTemplateBySlug(ops_, ctx_, slug);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Is(orm::ErrRecordNotFound));
    EXPECT_EQ(statements_.Sent(), 0u);
  }
}

TEST_F(TrendingTest, BatchWeightsAreAllOrNothing) {
  // The rows are inserted in this order, so a has the lowest id and d the highest.
  const int64_t a = Seed("a").ID, b = Seed("b").ID, c = Seed("c").ID, d = Seed("d").ID;
  const std::vector<std::string> before = Weights();
  statements_.Clear();
  // BEGIN, then the updates in ascending id: the third entry is the fourth statement.
  statements_.FailAt(4, Errorf("injected"));
  // The map is written from d to a but iterates by ascending key. BEGIN is statement 1, a is 2, b
  // is 3 and c is 4, so the injected error strikes after two weights were already written.
  Status st = BatchUpdateSortWeights(ops_, ctx_, {{d, 4}, {c, 3}, {b, 2}, {a, 1}});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "injected");
  // The weights of a and b were updated inside the failed transaction, so equality with the
  // earlier state shows the rollback.
  EXPECT_EQ(Weights(), before);
  statements_.Clear();
  ZELNOR_ASSERT_OK(BatchUpdateSortWeights(ops_, ctx_, {{d, 4}, {b, 2}, {999, 9}}));
  // The log is copied before Weights() runs, since that helper sends a SELECT of its own.
  const std::vector<std::string> sql = statements_.Sql();
  EXPECT_EQ(Weights(), (std::vector<std::string>{"a=0", "b=2", "c=0", "d=4"}));
  // BEGIN, three updates and COMMIT. The update for id 999 is sent as well; it finds no row and
  // does not fail the batch.
  ASSERT_EQ(sql.size(), 5u);
  EXPECT_EQ(sql.front(), "BEGIN");
  EXPECT_EQ(sql.back(), "COMMIT");
}

TEST_F(TrendingTest, OverlappingBatchesDoNotDeadlock) {
  std::vector<int64_t> ids;
  for (int i = 0; i < 12; ++i) ids.push_back(Seed("o" + std::to_string(i)).ID);
  std::vector<OperationsDatabase> handles;
  for (int i = 0; i < 8; ++i) {
    orm::Options options;
    // One connection for each worker, so that the eight transactions hold their row locks side by
    // side.
    options.max_open = 1;
    Result<orm::Session> s = OpenSession(options);
    ZELNOR_ASSERT_OK(s);
    handles.emplace_back(*s, false);
  }
  std::vector<Error> errors(8);
  RunAtOnce(8, [&](int w) {
    // A worker stops at its own first error. It writes only its own element of errors, so the
    // vector needs no lock.
    for (int round = 0; round < 10 && !errors[w]; ++round) {
      std::map<int64_t, int> weights;
      // Steps of 2 over 12 ids give six distinct rows. In round 0 worker 0 names indexes 0, 2, 4,
      // 6, 8, 10 and worker 2 names 2, 4, 6, 8, 10, 0: the same rows from another start, which
      // would be a lock cycle if they were updated in the order named.
      for (int k = 0; k < 6; ++k) weights[ids[(w + k * 2 + round) % ids.size()]] = w * 100 + round;
      errors[w] = ErrorOf(BatchUpdateSortWeights(handles[w], ctx_, weights));
    }
  });
  // PostgreSQL ends a deadlock by failing one of the transactions, so a lock cycle would show up
  // here as an error.
  for (const Error& e : errors) EXPECT_FALSE(e) << e.Text();
}

// Two batches over the same rows, the first paused before its first or its second UPDATE while the
// second runs: the rows are locked in one order, so the second waits (or finishes) and the later
// commit's weights stand.
TEST_F(TrendingTest, OverlappingBatchesInterleaved) {
  const int64_t a = Seed("a").ID, b = Seed("b").ID;
  struct Case {
    int pause_at;  // the first batch's UPDATE it stops before
    std::vector<std::string> want;
  };
  // Stopped before UPDATE 1, the first batch holds no row: the second writes 2 to both and
  // commits, then the first overwrites them with 1. Stopped before UPDATE 2, the first holds a:
  // the second waits, and writes its 2s after the first has committed its 1s.
  for (const Case& c : std::vector<Case>{{1, {"a=1", "b=1"}}, {2, {"a=2", "b=2"}}}) {
    SCOPED_TRACE(c.pause_at);
    // Declared before the session whose options take its observer, so it is destroyed after that
    // session. Only this session is observed; the second batch runs through ops_ and is not
    // paused.
    testsupport::StatementPause pause(testsupport::NthStatement("UPDATE", c.pause_at));
    orm::Options options;
    options.max_open = 1;
    options.observer = pause.Observer();
    Result<orm::Session> first_session = OpenSession(options);
    ZELNOR_ASSERT_OK(first_session);
    OperationsDatabase first(*first_session, false);
    Error first_error;
    std::thread writer([&] {
      first_error = ErrorOf(BatchUpdateSortWeights(first, ctx_, {{b, 1}, {a, 1}}));
    });
    ASSERT_TRUE(pause.WaitReached());
    Error second_error;
    std::thread other([&] {
      second_error = ErrorOf(BatchUpdateSortWeights(ops_, ctx_, {{a, 2}, {b, 2}}));
    });
    if (c.pause_at == 1) {
      other.join();  // nothing held yet: the second batch finishes first
      pause.Release();
    } else {
      // The first batch holds a: the second waits for it.
      EXPECT_TRUE(testsupport::WaitForLockWaiters(db_, ctx_));
      // The release must come before the join in this branch: the second batch cannot end until
      // the first has committed and given up its lock on a.
      pause.Release();
      other.join();
    }
    // first_error is written by the writer thread and may be read only after this join.
    writer.join();
    EXPECT_FALSE(first_error) << first_error.Text();
    EXPECT_FALSE(second_error) << second_error.Text();
    EXPECT_EQ(Weights(), c.want);
  }
}

TEST_F(TrendingTest, ConcurrentViewsAddUp) {
  const int64_t id = Seed("v").ID;
  std::vector<OperationsDatabase> handles;
  // Each of the 32 threads gets its own connection, so the increments compete in the database and
  // do not queue for a shared one.
  for (int i = 0; i < 32; ++i) {
    orm::Options options;
    options.max_open = 1;
    Result<orm::Session> s = OpenSession(options);
    ZELNOR_ASSERT_OK(s);
    handles.emplace_back(*s, false);
  }
  std::atomic<int> failures{0};
  RunAtOnce(32, [&](int w) {
    for (int i = 0; i < 5; ++i) {
      if (!IncrementTrendingTemplateViewCount(handles[w], ctx_, id).ok()) ++failures;
    }
  });
  EXPECT_EQ(failures.load(), 0);
  Result<TrendingTemplatePO> got = GetTrendingTemplateByID(ops_, ctx_, id);
  ZELNOR_ASSERT_OK(got);
  // 32 threads times 5 increments. Reading the count and writing it back in two steps could lose
  // some of them; one UPDATE over the column's own value does not.
  EXPECT_EQ(got->ViewCount, 160);
}

TEST_F(TrendingTest, DoneContextsSendNothing) {
  // The row exists, so a statement that slipped through would have something to read or change.
  const int64_t id = Seed("ctx").ID;
  TrendingTemplatePO po;
  po.Slug = "p";
  // The list names each operation that takes a context; a new one is covered only once it is added
  // here. ErrorOf brings Status and Result calls to one return type.
  testsupport::ExpectDoneContextsSendNothing(
      ctx_, statements_,
      {
          {"Create",
           [&](const Context& c) { return ErrorOf(CreateTrendingTemplate(ops_, c, &po)); }},
          {"Save", [&](const Context& c) { return ErrorOf(SaveTrendingTemplate(ops_, c, &po)); }},
          {"GetByID",
           [&](const Context& c) { return ErrorOf(GetTrendingTemplateByID(ops_, c, id)); }},
          {"GetBySlug",
           [&](const Context& c) { return ErrorOf(GetTrendingTemplateBySlug(ops_, c, "ctx")); }},
          {"Update",
           [&](const Context& c) {
             // name is a real column, so the error expected here cannot be the one for an invalid
             // column.
             return ErrorOf(UpdateTrendingTemplate(ops_, c, id, {{"name", "x"}}));
           }},
          {"Publish",
           [&](const Context& c) { return ErrorOf(PublishTrendingTemplate(ops_, c, id)); }},
          {"Unpublish",
           [&](const Context& c) { return ErrorOf(UnpublishTrendingTemplate(ops_, c, id)); }},
          {"View",
           [&](const Context& c) {
             return ErrorOf(IncrementTrendingTemplateViewCount(ops_, c, id));
           }},
          {"Use",
           [&](const Context& c) {
             return ErrorOf(IncrementTrendingTemplateUseCount(ops_, c, id));
           }},
          {"Weights",
           [&](const Context& c) {
             return ErrorOf(BatchUpdateSortWeights(ops_, c, {{id, 1}}));
           }},
          {"Delete",
           [&](const Context& c) { return ErrorOf(DeleteTrendingTemplate(ops_, c, id)); }},
          {"List",
           [&](const Context& c) { return ErrorOf(ListTrendingTemplates(ops_, c, "", "", 0, 0)); }},
          {"Count",
           [&](const Context& c) { return ErrorOf(CountTrendingTemplates(ops_, c, "", "")); }},
          {"ListAll",
           [&](const Context& c) { return ErrorOf(ListAllTrendingTemplates(ops_, c, 0, 0)); }},
          {"Admin",
           [&](const Context& c) { return ErrorOf(ListTrendingTemplatesForAdmin(ops_, c, {})); }},
      });
}

}  // namespace
}  // namespace zelnor::database
