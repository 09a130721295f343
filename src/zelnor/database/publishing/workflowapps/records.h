// The row records of the workflow apps, templates and utility tools. The workflow run store's
// schema set-up migrates all twelve; the operations on them live beside them as they are built.
//
// Lock order: no account-deletion fence key. Each schema script (schema_scripts.h,
// utility_tools.h) is one transaction that takes the transaction advisory lock of its own name
// first, then the table locks of its DDL, then rows: the canvas visibility script takes its own
// lock, then the templates-into-apps migration's lock ("workflow_templates_to_apps_v1", which the
// migration in workflow/catalog takes first of all), then workflow_apps (its ALTER) and the apps
// it hides; the utility tool baseline locks every tool row (FOR UPDATE) before it writes them. The
// tool seed is one INSERT. No script takes the advisory lock of another script after a table or
// row lock, so the scripts and the migration meet in one order.
//
// sweep lockorder: none, the only writers that take two locks are the schema scripts, which run
// at start-up one after another under their own advisory locks, and the canvas visibility script
// meets the templates-into-apps migration (workflow/catalog) in the order written above
// sweep text: none, the family's operations take no caller text or id: the schema scripts and the
// seed of the fixed built-in tool list
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zelnor/base/json/record.h"
#include "zelnor/base/time.h"
#include "zelnor/database/tables.h"
#include "zelnor/orm/column.h"
#include "zelnor/orm/schema.h"

namespace zelnor::database {

using WorkflowAppVisibility = std::string;
using WorkflowAppStatus = std::string;
using WorkflowAppVersionStatus = std::string;

struct WorkflowAppPO {
  std::optional<int64_t> CreditCostCent;
  std::optional<int64_t> LegacyTemplateID;
  int64_t ID = 0;
  std::string Slug;
  std::string Title;
  std::string Description;
  std::string CoverResourceID;
  int64_t OwnerUserID = 0;
  std::string WorkspaceID;  // not stored: the effective public workspace id
  std::string LegacyWorkspaceID;
  std::optional<std::string> OstrandeWorkspaceID;
  WorkflowAppVisibility Visibility;
  WorkflowAppStatus Status;
  std::string OutputType;
  std::string AccessTier;
  orm::Json TagsJSON;
  std::optional<int64_t> PublishedVersionID;
  int64_t LikeCount = 0;
  int64_t UseCount = 0;
  int64_t AdminRevision = 0;
  bool IsPinned = false;
  bool HomepageVisible = true;
  bool CanvasVisible = true;
  bool MobileVisible = true;
  int64_t SortOrder = 0;
  Time CreatedAt;
  Time UpdatedAt;
  std::optional<Time> DeletedAt;

  static constexpr std::string_view TableName() { return TableOf<WorkflowAppPO>::kTable; }
  static const orm::Schema& OrmSchema();
  static const json::Record<WorkflowAppPO>& JsonRecord();
};

struct WorkflowAppVersionPO {
  std::optional<int64_t> CreditCostCent;
  std::optional<int64_t> LegacyTemplateID;
  int64_t ID = 0;
  int64_t AppID = 0;
  int64_t Version = 0;
  std::string SourceProjectID;
  std::string SourceCanvasID;
  orm::Json SnapshotJSON;
  orm::Json ExampleInputsJSON;
  orm::Json InterfaceJSON;
  std::string PlanChecksum;
  WorkflowAppVersionStatus Status;
  std::string ReviewReason;
  int64_t CreatedBy = 0;
  Time CreatedAt;
  std::optional<Time> PublishedAt;

  static constexpr std::string_view TableName() { return TableOf<WorkflowAppVersionPO>::kTable; }
  static const orm::Schema& OrmSchema();
  static const json::Record<WorkflowAppVersionPO>& JsonRecord();
};

struct WorkflowAppLikePO {
  int64_t AppID = 0;
  int64_t UserID = 0;
  Time CreatedAt;

  static std::string TableName() { return "workflow_app_likes"; }
  static const orm::Schema& OrmSchema();
  static const json::Record<WorkflowAppLikePO>& JsonRecord();
};

struct WorkflowAppAuditPO {
  int64_t ID = 0;
  int64_t AppID = 0;
  std::optional<int64_t> VersionID;
  int64_t OperatorID = 0;
  std::string Action;
  std::string Reason;
  orm::Json BeforeJSON;
  orm::Json AfterJSON;
  Time CreatedAt;

  static std::string TableName() { return "workflow_app_audit_logs"; }
  static const orm::Schema& OrmSchema();
  static const json::Record<WorkflowAppAuditPO>& JsonRecord();
};

struct WorkflowAppTranslationPO {
  int64_t AppID = 0;
  int64_t VersionID = 0;
  orm::Json TranslationsJSON;
  Time UpdatedAt;

  static std::string TableName() { return "workflow_app_translations"; }
  static const orm::Schema& OrmSchema();
  // app_id, version_id, translations (the stored JSON as it is), updated_at.
  static const json::Record<WorkflowAppTranslationPO>& JsonRecord();
};

struct WorkflowUtilityToolPO {
  std::string ToolID;
  std::string Kind;
  std::string Status;
  int64_t LikeCount = 0;
  int64_t UseCount = 0;

  static std::string TableName() { return "workflow_utility_tools"; }
  static const orm::Schema& OrmSchema();
  static const json::Record<WorkflowUtilityToolPO>& JsonRecord();
};

struct WorkflowUtilityToolLikePO {
  std::string ToolID;
  int64_t UserID = 0;
  Time CreatedAt;

  static std::string TableName() { return "workflow_utility_tool_likes"; }
  static const orm::Schema& OrmSchema();
};

struct WorkflowUtilityToolUsePO {
  std::string ToolID;
  std::string ProjectID;
  int64_t UserID = 0;
  Time CreatedAt;

  static std::string TableName() { return "workflow_utility_tool_uses"; }
  static const orm::Schema& OrmSchema();
};

struct WorkflowTemplateCategoryPO {
  int64_t ID = 0;
  std::string Name;
  std::string Description;
  std::string Status;
  int64_t SortOrder = 0;
  std::optional<int64_t> CreatedBy;
  std::optional<int64_t> UpdatedBy;
  std::optional<Time> DeletedAt;
  Time CreatedAt;
  Time UpdatedAt;

  static std::string TableName() { return "workflow_template_categories"; }
  static const orm::Schema& OrmSchema();
  static const json::Record<WorkflowTemplateCategoryPO>& JsonRecord();
};

struct WorkflowTemplatePO {
  // Read model only (from the app that the template became): never columns of the table.
  std::optional<int64_t> AppID;
  std::optional<bool> AppHomepageVisible;
  std::optional<bool> AppCanvasVisible;
  int64_t ID = 0;
  std::string Title;
  std::string Description;
  std::string CoverResourceID;
  std::string Status;
  std::optional<int64_t> CategoryID;
  int64_t SortOrder = 0;
  orm::Json RulesJSON;
  std::string OwnerType;
  std::optional<int64_t> OwnerID;
  std::string LegacyWorkspaceID;
  std::optional<std::string> OstrandeWorkspaceID;
  std::optional<std::string> SourceProjectID;
  std::optional<std::string> SourceCanvasID;
  int64_t ApplyCount = 0;
  std::optional<int64_t> CreatedBy;
  std::optional<int64_t> UpdatedBy;
  std::optional<Time> PublishedAt;
  std::optional<Time> DeletedAt;
  Time CreatedAt;
  Time UpdatedAt;

  static std::string TableName() { return "workflow_templates"; }
  static const orm::Schema& OrmSchema();
  static const json::Record<WorkflowTemplatePO>& JsonRecord();
};

struct WorkflowTemplateSnapshotPO {
  int64_t TemplateID = 0;
  orm::Json SnapshotJSON;
  Time UpdatedAt;

  static std::string TableName() { return "workflow_template_snapshots"; }
  static const orm::Schema& OrmSchema();
  static const json::Record<WorkflowTemplateSnapshotPO>& JsonRecord();
};

struct WorkflowProjectTemplateOriginPO {
  std::string ProjectID;
  int64_t TemplateID = 0;
  Time TemplateSnapshotUpdatedAt;
  int64_t AppliedByUserID = 0;
  Time CreatedAt;

  static std::string TableName() { return "workflow_project_template_origins"; }
  static const orm::Schema& OrmSchema();
  static const json::Record<WorkflowProjectTemplateOriginPO>& JsonRecord();
};

}  // namespace zelnor::database
