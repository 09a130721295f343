/*
 * Checks how a record declaration becomes a Schema: its columns, keys, indexes and soft-delete
 * field, and the error it carries when the declaration contradicts itself. The first test reads
 * the schemas of shared probe records through SchemaOf; the others build small ones inline from
 * Composite with Declare, Field, modifiers and Build.
 */
#include "zelnor/orm/schema.h"

#include <gtest/gtest.h>

#include "zelnor/orm/records_testing.h"

namespace zelnor::orm {
namespace {

TEST(SchemaTest, ColumnsKeysAndIndexesFromTheDeclaration) {
  const Schema& s = SchemaOf<testsupport::Probe>();
  ASSERT_TRUE(s.error().IsNil()) << s.error().Text();
  EXPECT_EQ(s.table(), "probes");
  ASSERT_NE(s.FindColumn("global_uid"), nullptr);
  EXPECT_EQ(s.FindColumn("global_uid")->name, "GlobalUID");
  EXPECT_EQ(s.FindColumn("maybe_at")->optional, true);
  EXPECT_EQ(s.FindColumn("scratch"), nullptr);  // not stored
  ASSERT_NE(s.FindField("Scratch"), nullptr);
  ASSERT_EQ(s.primary_key().size(), 1u);
  EXPECT_EQ(s.primary_key()[0]->column, "id");
  EXPECT_TRUE(s.FindColumn("created_at")->auto_create_time);
  EXPECT_TRUE(s.FindColumn("updated_at")->auto_update_time);
  EXPECT_FALSE(s.FindColumn("at")->auto_create_time);
  std::vector<std::string> names;
  for (const IndexDef& i : s.indexes()) names.push_back(i.name);
  // The order matters below, where idx_probes_code is read as entry 1 and
  // idx_probes_status_partial as entry 3.
  EXPECT_EQ(names,
            (std::vector<std::string>{"idx_probes_name", "idx_probes_code", "idx_probes_uid_status",
                                      "idx_probes_status_partial"}));
  EXPECT_TRUE(s.indexes()[1].unique);
  EXPECT_EQ(s.indexes()[3].where, "status <> 'done'");
  EXPECT_EQ(s.soft_delete(), nullptr);
  EXPECT_NE(SchemaOf<testsupport::Note>().soft_delete(), nullptr);
}

struct Composite {
  std::string A, B, C;
  Time CreatedAt;
  std::optional<Time> Gone;
};

TEST(SchemaTest, CompositeIndexesFollowPriorityThenDeclaration) {
  // Each modifier applies to the Field before it. In idx_abc, b has priority 1 while a and c share
  // 2, so b leads and the tie keeps declaration order. One UniqueIndex makes the whole index
  // unique, and Column renames c to see even after Index was called.
  Schema s = Declare<Composite>("composites")
                 .Field("A", &Composite::A)
                 .Index("idx_abc", 2)
                 .Field("B", &Composite::B)
                 .UniqueIndex("idx_abc", 1)
                 .Field("C", &Composite::C)
                 .Index("idx_abc", 2)
                 .Column("see")
                 .Field("CreatedAt", &Composite::CreatedAt)
                 .NoAutoTime()
                 .Field("Gone", &Composite::Gone)
                 .SoftDelete()
                 .Build();
  ASSERT_TRUE(s.error().IsNil()) << s.error().Text();
  ASSERT_EQ(s.indexes().size(), 1u);
  EXPECT_TRUE(s.indexes()[0].unique);
  EXPECT_EQ(s.indexes()[0].columns, (std::vector<std::string>{"b", "a", "see"}));
  EXPECT_FALSE(s.FindColumn("created_at")->auto_create_time);
  EXPECT_EQ(s.soft_delete()->column, "gone");
  EXPECT_TRUE(s.primary_key().empty());
}

TEST(SchemaTest, InconsistentDeclarationsCarryAnError) {
  // NotNull comes before any Field, so it has nothing to modify.
  Schema modifier_first = Declare<Composite>("x").NotNull().Field("A", &Composite::A).Build();
  EXPECT_FALSE(modifier_first.error().IsNil());
  // A already has the column a by default, so renaming B collides with it.
  Schema same_column = Declare<Composite>("x")
                           .Field("A", &Composite::A)
                           .Field("B", &Composite::B)
                           .Column("a")
                           .Build();
  EXPECT_FALSE(same_column.error().IsNil());
  // A is a std::string, unlike the std::optional<Time> accepted above.
  Schema bad_soft_delete = Declare<Composite>("x").Field("A", &Composite::A).SoftDelete().Build();
  EXPECT_FALSE(bad_soft_delete.error().IsNil());
}

}  // namespace
}  // namespace zelnor::orm
