/*
 * Builds the column schema of saved canvas versions on first use and returns that same object
 * afterwards.
 */
#include "zelnor/database/canvases/records.h"

#include <string>

namespace zelnor::database {

const orm::Schema& CanvasStoragePO::OrmSchema() {
  // The VersionID column has size 512, wider than the 64 bytes a normalised id takes. The index
  // names are spelled out, and the records test looks them up by name, so a rename has to be made
  // in both places. The index on IsCurrent is not unique: the database accepts several current
  // versions of one canvas.
  static const orm::Schema schema =
      orm::Declare<CanvasStoragePO>(std::string(TableName()))
          .Field("ID", &CanvasStoragePO::ID, orm::PrimaryKey)
          .Field("CanvasID", &CanvasStoragePO::CanvasID, orm::NotNull,
                 orm::Index("idx_canvas_storage_canvas_id"))
          .Field("VersionID", &CanvasStoragePO::VersionID, orm::Size(512), orm::NotNull)
          .Field("Content", &CanvasStoragePO::Content, orm::SqlType("text"), orm::NotNull)
          .Field("Timestamp", &CanvasStoragePO::Timestamp, orm::NotNull,
                 orm::Index("idx_canvas_storage_timestamp"))
          .Field("CreatedAt", &CanvasStoragePO::CreatedAt, orm::NotNull)
          .Field("IsCurrent", &CanvasStoragePO::IsCurrent, orm::Default("false"),
                 orm::Index("idx_canvas_storage_current"))
          .Field("UserID", &CanvasStoragePO::UserID, orm::NotNull)
          .Field("ProjectID", &CanvasStoragePO::ProjectID, orm::NotNull,
                 orm::Index("idx_canvas_storage_project_id"))
          .Build();
  return schema;
}

}  // namespace zelnor::database
