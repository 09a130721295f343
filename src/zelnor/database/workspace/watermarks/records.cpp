/*
 * Maps the watermark task record to its table: columns, defaults, a unique index on the output
 * path and a partial index over the pending rows. The claim's insert names output_path as its
 * conflict target, which needs that unique index. The poll repeats the partial index's predicate
 * and sort order, so a change to either belongs in both places.
 */
#include "zelnor/database/workspace/watermarks/records.h"

#include <string>

namespace zelnor::database {

const orm::Schema& WatermarkResultPO::OrmSchema() {
  // Initialised once, even when first calls race, and never deleted, so the reference stays valid
  // while other statics are destroyed at exit.
  static const orm::Schema& schema = *new orm::Schema(
      orm::Declare<WatermarkResultPO>(std::string(TableName()))
          .Field("ID", &WatermarkResultPO::ID, orm::PrimaryKey, orm::AutoIncrement)
          .Field("OutputPath", &WatermarkResultPO::OutputPath, orm::NotNull, orm::UniqueIndex())
          .Field("WatermarkURL", &WatermarkResultPO::WatermarkURL, orm::ColumnName("watermark_url"))
          .Field("Status", &WatermarkResultPO::Status, orm::NotNull, orm::Default("'pending'"))
          .Field("ErrorMessage", &WatermarkResultPO::ErrorMessage)
          .Field("AttemptCount", &WatermarkResultPO::AttemptCount, orm::NotNull, orm::Default("0"))
          .Field("MaxAttempts", &WatermarkResultPO::MaxAttempts, orm::NotNull, orm::Default("5"))
          .Field("ClaimToken", &WatermarkResultPO::ClaimToken, orm::NotNull, orm::Default("''"))
          .Field("CreatedAt", &WatermarkResultPO::CreatedAt)
          .Field("UpdatedAt", &WatermarkResultPO::UpdatedAt)
          // The poll of the pending tasks, oldest first; completed and failed ones are not in it.
          .AddIndex({.name = "idx_watermark_results_pending",
                     .columns = {"created_at", "id"},
                     .where = "status = 'pending'"})
          .Build());
  return schema;
}

}  // namespace zelnor::database
