/*
 * Checks the template records at two levels. The plain tests work in memory on the schema
 * declarations, the text form of StringArray and the published version time. The TemplateRowTest
 * cases need PostgreSQL: they write rows through the session db_ and mostly read them back through
 * GetTemplateByID on handle_, which wraps the same session.
 */
#include "zelnor/database/publishing/templates/records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/database.h"
#include "tests/support/status_matchers.h"
#include "zelnor/database/publishing/templaterecords/records.h"
#include "zelnor/database/publishing/templates/templates.h"
#include "zelnor/database/records_testing.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

using Strings = std::vector<std::string>;

TEST(TemplateRecordsTest, Declared) {
  testsupport::ExpectRecordsDeclared<TemplatesPO, TemplateAuditLogPO, TemplateLikePO,
                                     TemplateRemixPO>();
  const orm::Schema& s = TemplatesPO::OrmSchema();
  EXPECT_EQ(s.FindColumn("keep_previous_preview"), nullptr);
  // The field is known to the record but not stored, so FindField finds it while FindColumn above
  // gives null.
  EXPECT_EQ(s.FindField("KeepPreviousPreview")->stored, false);
  EXPECT_EQ(s.FindColumn("tag")->sql_type, "text[]");
  // The default is kept as SQL text, quotes included.
  EXPECT_EQ(s.FindColumn("source_project_type")->default_sql, "'canvas'");
  EXPECT_TRUE(s.FindColumn("deleted_at")->soft_delete);
}

// Each element is written in quotes, so commas, braces and the word NULL stay plain text. Inside
// the quotes a double quote and a backslash each get a backslash in front.
TEST(StringArrayTest, Writes) {
  struct Case {
    Strings in;
    std::string text;
  } cases[] = {
      {{}, "{}"},
      {{"zelnor_tv", "b"}, R"({"zelnor_tv","b"})"},
      {{"a,b", "{x}"}, R"({"a,b","{x}"})"},
      {{R"(say "hi")", R"(back\slash)"}, R"({"say \"hi\"","back\\slash"})"},
      {{"", "NULL"}, R"({"","NULL"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(StringArray(c.in).ArrayText(), c.text);
}

// Quotes decide the meaning when reading: a bare NULL or an empty place as in {a,,b} is dropped,
// while "NULL" and "" are kept as elements. Spaces around bare elements and around the braces are
// ignored.
TEST(StringArrayTest, Reads) {
  struct Case {
    std::string text;
    Strings out;
  } cases[] = {
      {"{a,b}", {"a", "b"}},
      {R"({"a","b"})", {"a", "b"}},
      {"  {a}  ", {"a"}},
      {"{}", {}},
      {"", {}},
      {R"({"a,b",c})", {"a,b", "c"}},
      {"{a,,b}", {"a", "b"}},
      {R"({"x\"y","p\\q"})", {R"(x"y)", R"(p\q)"}},
      {"{NULL,a}", {"a"}},
      {R"({"NULL",""})", {"NULL", ""}},
      {"{ a , b }", {"a", "b"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(static_cast<const Strings&>(StringArray::Parse(c.text)), c.out) << c.text;
  }
  // A null or a value of another type reads as an empty list, not as an error; bytes are parsed
  // like text.
  EXPECT_TRUE(StringArray::FromValue(orm::Value::Null()).empty());
  EXPECT_TRUE(StringArray::FromValue(orm::Value::Int(3)).empty());
  EXPECT_EQ(static_cast<const Strings&>(StringArray::FromValue(orm::Value::Bytes("{a}"))),
            Strings{"a"});
}

// The time needs both the published flag and a media time. The steps try media alone, then both,
// then the flag alone.
TEST(TemplateRecordsTest, PublishedVersionTime) {
  TemplatesPO t;
  t.MediaUploadedAt = Time::FromUnixMicro(1'700'000'000'000'000);
  EXPECT_FALSE(t.PublishedVersionTime().has_value());
  t.IsPublished = true;
  EXPECT_EQ(t.PublishedVersionTime(), t.MediaUploadedAt);
  t.MediaUploadedAt.reset();
  EXPECT_FALSE(t.PublishedVersionTime().has_value());
}

class TemplateRowTest : public testsupport::PostgresSessionTest {
 protected:
  void SetUp() override {
    PostgresSessionTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it must be
    // tested here before db_ is used.
    if (IsSkipped() || HasFatalFailure()) return;
    Status st = db_.AutoMigrate<TemplatesPO>(ctx_);
    ZELNOR_ASSERT_OK(st);
    handle_ = Database(db_, false);
  }
  const Context ctx_ = Context::Background();
  Database handle_;
};

TEST_F(TemplateRowTest, TagsRoundTripThroughTextArray) {
  const Strings lists[] = {
      {},
      {"zelnor_tv", "b"},
      {"a,b", "{brace}", "}", "{"},
      {R"("quoted")", R"(\)", R"(\"\)", "x\\y"},
      {"", " ", " lead", "trail "},
      {"NULL", "null"},
      {"中文", "ü", "😀"},
  };
  for (const Strings& list : lists) {
    TemplatesPO t;
    t.Tag = StringArray(list);
    ZELNOR_ASSERT_OK(db_.Create(ctx_, &t));
    Result<TemplatesPO> back = GetTemplateByID(handle_, ctx_, t.ID);
    ZELNOR_ASSERT_OK(back);
    EXPECT_EQ(static_cast<const Strings&>(back->Tag), list);
    // PostgreSQL's own view of the stored array.
    Result<int64_t> n =
        db_.Model<TemplatesPO>()
            .Where("id = ? AND cardinality(tag) = ?", t.ID, static_cast<int64_t>(list.size()))
            .Count(ctx_);
    ZELNOR_ASSERT_OK(n);
    // An empty list must be stored as an empty array: cardinality(NULL) is NULL, so a NULL tag
    // would match no row and the count would be 0.
    EXPECT_EQ(*n, 1);
  }
  // Arrays written by PostgreSQL itself, plain and quoted elements alike.
  Result<int64_t> made = db_.Exec(
      ctx_,
      "INSERT INTO templates (tag) VALUES (ARRAY['a', 'b c', 'd,e', 'f\"g', 'h\\i', '', NULL])");
  ZELNOR_ASSERT_OK(made);
  TemplatesPO t;
  ZELNOR_ASSERT_OK(db_.Model<TemplatesPO>().Order("id DESC").First(ctx_, &t));
  // Seven elements went in and six come back, since the NULL element is dropped while the empty
  // string stays.
  EXPECT_EQ(static_cast<const Strings&>(t.Tag), (Strings{"a", "b c", "d,e", "f\"g", "h\\i", ""}));
}

// Create treats a zero value as unset when the column has a default. The explicit false therefore
// becomes true, and Create writes the defaults back into t before any read.
TEST_F(TemplateRowTest, ZeroValuesWithDefaultsTakeTheDatabaseDefaults) {
  TemplatesPO t;
  t.PubliclyVisible = false;
  t.Name = "n";
  ZELNOR_ASSERT_OK(db_.Create(ctx_, &t));
  EXPECT_GT(t.ID, 0);
  EXPECT_TRUE(t.PubliclyVisible);
  EXPECT_EQ(t.Status, "pending");
  EXPECT_EQ(t.SourceProjectType, "canvas");
  Result<TemplatesPO> back = GetTemplateByID(handle_, ctx_, t.ID);
  ZELNOR_ASSERT_OK(back);
  EXPECT_TRUE(back->PubliclyVisible);
  EXPECT_EQ(back->Status, "pending");
  EXPECT_EQ(back->SourceProjectType, "canvas");
  EXPECT_EQ(back->SkeltTemplateID, "");
  EXPECT_EQ(back->ProcessViewCount, 0);
  EXPECT_FALSE(back->ZelnorTVMembershipManaged);
  EXPECT_FALSE(back->CreatedAt.IsZero());
}

TEST_F(TemplateRowTest, GetTemplateByIDSeesOnlyLiveRows) {
  TemplatesPO live, gone;
  ZELNOR_ASSERT_OK(db_.Create(ctx_, &live));
  ZELNOR_ASSERT_OK(db_.Create(ctx_, &gone));
  ZELNOR_ASSERT_OK(db_.Delete(ctx_, gone));
  ZELNOR_EXPECT_OK(GetTemplateByID(handle_, ctx_, live.ID));
  // A deleted row and an id that was not created here give the same error, so a caller cannot tell
  // them apart by it.
  for (int64_t id : {gone.ID, int64_t{999}}) {
    Result<TemplatesPO> r = GetTemplateByID(handle_, ctx_, id);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(orm::ErrRecordNotFound)) << r.error().Text();
  }
}

}  // namespace
}  // namespace zelnor::database
