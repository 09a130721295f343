#include "zelnor/database/publishing/storyboards/records.h"

#include <string>

namespace zelnor::database {

const orm::Schema& StoryboardPO::OrmSchema() {
  static const orm::Schema schema = orm::Declare<StoryboardPO>(std::string(TableName()))
                                        .Field("ResourceIDList", &StoryboardPO::ResourceIDList)
                                        .Build();
  return schema;
}

const orm::Schema& StoryboardTrackPO::OrmSchema() {
  static const orm::Schema schema =
      orm::Declare<StoryboardTrackPO>(std::string(TableName())).Build();
  return schema;
}

const orm::Schema& StoryboardExportPO::OrmSchema() {
  static const orm::Schema schema = orm::Declare<StoryboardExportPO>(std::string(TableName()))
                                        .Field("ExportParams", &StoryboardExportPO::ExportParams,
                                               orm::NotNull, orm::Default("'{}'"))
                                        .Build();
  return schema;
}

const orm::Schema& EditHistoryPO::OrmSchema() {
  static const orm::Schema schema = orm::Declare<EditHistoryPO>(std::string(TableName())).Build();
  return schema;
}

const orm::Schema& ResourceVersionPO::OrmSchema() {
  static const orm::Schema schema =
      orm::Declare<ResourceVersionPO>(std::string(TableName())).Build();
  return schema;
}

const orm::Schema& ShotResourceVersionPO::OrmSchema() {
  static const orm::Schema schema =
      orm::Declare<ShotResourceVersionPO>(std::string(TableName())).Build();
  return schema;
}

const orm::Schema& VideoEditorUnderstandingArtifactPO::OrmSchema() {
  static const orm::Schema schema =
      orm::Declare<VideoEditorUnderstandingArtifactPO>(std::string(TableName())).Build();
  return schema;
}

}  // namespace zelnor::database
