// The row records of storyboards and the records of the video editor.
#pragma once

#include <string_view>

#include "zelnor/database/column_types.h"
#include "zelnor/database/tables.h"
#include "zelnor/orm/schema.h"

namespace zelnor::database {

// A row of storyboards; the store of storyboards declares the rest of its columns.
struct StoryboardPO {
  StringSlice ResourceIDList;

  static constexpr std::string_view TableName() { return TableOf<StoryboardPO>::kTable; }
  static const orm::Schema& OrmSchema();
};

// A row of storyboard_tracks; its columns are declared by the store of storyboards.
struct StoryboardTrackPO {
  static constexpr std::string_view TableName() { return TableOf<StoryboardTrackPO>::kTable; }
  static const orm::Schema& OrmSchema();
};

// A row of storyboard_exports; the store of storyboards declares the rest of its columns.
struct StoryboardExportPO {
  JSONObject ExportParams;

  static constexpr std::string_view TableName() { return TableOf<StoryboardExportPO>::kTable; }
  static const orm::Schema& OrmSchema();
};

// A row of storyboard_edit_history; its columns are declared by the store of storyboards.
struct EditHistoryPO {
  static constexpr std::string_view TableName() { return TableOf<EditHistoryPO>::kTable; }
  static const orm::Schema& OrmSchema();
};

// A row of resource_versions; its columns are declared by the store of resource versions.
struct ResourceVersionPO {
  static constexpr std::string_view TableName() { return TableOf<ResourceVersionPO>::kTable; }
  static const orm::Schema& OrmSchema();
};

// A row of shot_resource_versions; its columns are declared by the store of resource versions.
struct ShotResourceVersionPO {
  static constexpr std::string_view TableName() { return TableOf<ShotResourceVersionPO>::kTable; }
  static const orm::Schema& OrmSchema();
};

// A row of video_editor_understanding_artifacts; its columns are declared by the store of video
// editor artefacts.
struct VideoEditorUnderstandingArtifactPO {
  static constexpr std::string_view TableName() {
    return TableOf<VideoEditorUnderstandingArtifactPO>::kTable;
  }
  static const orm::Schema& OrmSchema();
};

}  // namespace zelnor::database
