/*
 * Checks that both gallery records have valid schemas and that soft deletion reaches sub-queries.
 * The declaration test needs no database; the other creates the tables and runs once per dialect.
 */
#include "zelnor/database/publishing/templaterecords/records.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/support/database.h"
#include "tests/support/status_matchers.h"

namespace zelnor::database {
namespace {

TEST(GalleryRecordsTest, Declared) {
  // A bad declaration is kept as an error inside the schema, so it has to be asked for; the text
  // is printed on failure.
  for (const orm::Schema* schema :
       {&TemplatesPO::OrmSchema(), &InternalGalleryProjectCreatePO::OrmSchema()}) {
    EXPECT_TRUE(schema->error().IsNil()) << schema->error().Text();
  }
  EXPECT_EQ(TemplatesPO::OrmSchema().table(), "templates");
  EXPECT_EQ(InternalGalleryProjectCreatePO::OrmSchema().table(),
            "internal_gallery_template_project_creates");
  // Without this flag on deleted_at the sub-query test below would see deleted rows.
  EXPECT_TRUE(TemplatesPO::OrmSchema().FindColumn("deleted_at")->soft_delete);
}

class GalleryRecordsOnDatabaseTest : public testsupport::DialectSessionTest {
 protected:
  const Context ctx_ = Context::Background();
};

INSTANTIATE_TEST_SUITE_P(Dialects, GalleryRecordsOnDatabaseTest,
                         ::testing::Values("postgres", "sqlite"),
                         [](const auto& info) { return info.param; });

TEST_P(GalleryRecordsOnDatabaseTest, SoftDeletedTemplatesLeaveSubQueries) {
  Status st = db_.AutoMigrate<TemplatesPO, InternalGalleryProjectCreatePO>(ctx_);
  ZELNOR_ASSERT_OK(st);
  // The two templates differ only in their source project, so nothing but the deletion can
  // separate them.
  auto approved = [](const char* project) {
    TemplatesPO t;
    t.SourceType = "project";
    t.SourceID = project;
    t.Status = "approved";
    t.IsPublished = true;
    return t;
  };
  TemplatesPO live = approved("p1");
  TemplatesPO gone = approved("p2");
  ZELNOR_ASSERT_OK(db_.Create(ctx_, &live));
  ZELNOR_ASSERT_OK(db_.Create(ctx_, &gone));
  ZELNOR_ASSERT_OK(db_.Delete(ctx_, gone));
  // No deleted_at condition is written here: the filter must come from the model itself when the
  // query is embedded.
  auto sources = db_.Model<TemplatesPO>().Select("source_id").Where("source_type = ?", "project");
  // The inline table offers both p1 and p2, so p2 can only disappear through the sub-query.
  Result<std::vector<std::string>> ids =
      db_.Table("(SELECT 'p1' AS id UNION ALL SELECT 'p2') AS ids")
          .Where("id IN (?)", sources.AsExpr())
          .Pluck<std::string>(ctx_, "id");
  ZELNOR_ASSERT_OK(ids);
  EXPECT_EQ(*ids, std::vector<std::string>{"p1"});
}

}  // namespace
}  // namespace zelnor::database
