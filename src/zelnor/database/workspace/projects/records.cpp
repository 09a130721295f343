/*
 * Maps ProjectPO to its table and settles the workspace ids of a new row. The schema registers a
 * hook that runs before each insert: it first calls CheckNewProjectWorkspace, then brings the two
 * public-id fields to one value. The check only reads the record, so a caller can run it before
 * opening a transaction and get the same verdict that the hook gives later for the same ids.
 */
#include "zelnor/database/workspace/projects/records.h"

#include <string>

#include "zelnor/capability/workspaceownership/workspaceownership.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {
namespace {

// The insert hook: a new project carries at most its public workspace id, and that id is valid.
Status projectBeforeCreate(const Context&, orm::Session&, ProjectPO& p) {
  if (Status st = CheckNewProjectWorkspace(p); !st) return Fail(st.error());
  // The check has passed, so OstrandeWorkspaceID is either empty or equal to WorkspaceID here and
  // nothing is lost by overwriting it. The copy back makes the caller's record show what is
  // stored: "w2" given only as OstrandeWorkspaceID ends up in both fields.
  if (!p.WorkspaceID.empty()) p.OstrandeWorkspaceID = p.WorkspaceID;
  p.WorkspaceID = p.OstrandeWorkspaceID;
  return Ok();
}

}  // namespace

Status CheckNewProjectWorkspace(const ProjectPO& p) {
  std::string_view public_id = p.OstrandeWorkspaceID;
  if (!p.WorkspaceID.empty()) {
    if (!p.LegacyWorkspaceID.empty()) {
      return Fail(workspaceownership::ErrWorkspaceSelectionConflict);
    }
    if (!p.OstrandeWorkspaceID.empty() && p.OstrandeWorkspaceID != p.WorkspaceID) {
      return Fail(workspaceownership::ErrWorkspaceSelectionConflict);
    }
    public_id = p.WorkspaceID;
  }
  // An empty id skips the format check, which is how personal projects and projects with only a
  // legacy id pass.
  if (!public_id.empty() && !workspaceownership::ValidPublicID(public_id)) {
    return Fail(workspaceownership::ErrWorkspaceSelectionInvalid);
  }
  return Ok();
}

const orm::Schema& ProjectPO::OrmSchema() {
  // Built once on first use and never freed, so the reference stays valid even while other statics
  // are destroyed.
  static const orm::Schema& schema = *new orm::Schema(
      orm::Declare<ProjectPO>(std::string(TableName()))
          .Field("ProjectID", &ProjectPO::ProjectID, orm::PrimaryKey)
          .Field("UserID", &ProjectPO::UserID)
          .Field("LegacyWorkspaceID", &ProjectPO::LegacyWorkspaceID,
                 orm::ColumnName("workspace_id"), orm::Index())
          .Field("OstrandeWorkspaceID", &ProjectPO::OstrandeWorkspaceID, orm::Size(255))
          .Field("WorkspaceID", &ProjectPO::WorkspaceID, orm::NotStored)
          .Field("MainThreadID", &ProjectPO::MainThreadID)
          .Field("Title", &ProjectPO::Title)
          .Field("Thumbnail", &ProjectPO::Thumbnail)
          .Field("ShareImageKey", &ProjectPO::ShareImageKey)
          .Field("LastActivityAt", &ProjectPO::LastActivityAt)
          .Field("WorkDir", &ProjectPO::WorkDir)
          .Field("DockerConfig", &ProjectPO::DockerConfig)
          .Field("Type", &ProjectPO::Type)
          .Field("IsDeleted", &ProjectPO::IsDeleted, orm::Default("false"))
          .Field("Version", &ProjectPO::Version)
          .Field("CreatedAt", &ProjectPO::CreatedAt)
          .Field("UpdatedAt", &ProjectPO::UpdatedAt)
          .BeforeCreate(projectBeforeCreate)
          .Build());
  return schema;
}

}  // namespace zelnor::database
