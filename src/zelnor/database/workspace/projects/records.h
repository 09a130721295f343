// The row record of projects.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "zelnor/base/error.h"
#include "zelnor/base/time.h"
#include "zelnor/database/tables.h"
#include "zelnor/orm/schema.h"

namespace zelnor::database {

// A project: the container of a user's or a workspace's thread, canvases, resources and tasks.
//
// A project names its workspace in two stored columns: the legacy id (workspace_id) of projects
// made under the older workspace model and the public id (ostrande_workspace_id) of newer ones; a
// promoted project has both, a personal project neither. WorkspaceID is never stored: every read
// fills it with the effective public id (workspace.h), and on insert it is the public id asked
// for, which the insert hook copies into OstrandeWorkspaceID after checking it. The hook fails an
// insert with conflicting ids (workspaceownership::ErrWorkspaceSelectionConflict) or an invalid
// public id (ErrWorkspaceSelectionInvalid), so a new project carries at most its public id.
struct ProjectPO {
  std::string ProjectID;
  int64_t UserID = 0;               // the owner
  std::string LegacyWorkspaceID;    // column workspace_id
  std::string OstrandeWorkspaceID;  // the public id; empty for personal and unpromoted projects
  std::string WorkspaceID;          // the effective public id; not stored
  std::string MainThreadID;
  std::string Title;
  std::string Thumbnail;
  std::string ShareImageKey;
  Time LastActivityAt;
  std::string WorkDir;       // kept for the caller
  std::string DockerConfig;  // kept for the caller
  std::string Type;          // "canvas", "regular", "workflow_canvas", "video_editor", "ad_agent"
  bool IsDeleted = false;
  std::string Version;
  Time CreatedAt;
  Time UpdatedAt;

  static constexpr std::string_view TableName() { return TableOf<ProjectPO>::kTable; }
  static const orm::Schema& OrmSchema();
};

// The error the insert hook fails a new project with (Ok when it passes): for callers that check
// before their transaction opens.
Status CheckNewProjectWorkspace(const ProjectPO& project);

}  // namespace zelnor::database
