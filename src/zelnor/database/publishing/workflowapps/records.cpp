/*
 * Maps the row structs of workflow apps, templates and utility tools to their database tables and,
 * for all but the utility tool like and use rows, to JSON. Each OrmSchema lists the columns
 * through member pointers, and each JsonRecord is a second, independent list of keys, so a member
 * can be stored but left out of the JSON, or carry different names in the two. Both kinds are
 * built on the first call and then shared by later callers, with no required order between them. A
 * new member therefore has to be added to the struct and to each list it belongs in.
 */
#include "zelnor/database/publishing/workflowapps/records.h"

#include <string>

#include "zelnor/orm/json_codec.h"

namespace zelnor::database {

using orm::AutoIncrement;
using orm::ColumnName;
using orm::Default;
using orm::Index;
using orm::NotNull;
using orm::NotStored;
using orm::PrimaryKey;
using orm::Size;
using orm::SqlType;
using orm::UniqueIndex;

// The column name follows from the field name unless ColumnName overrides it: CreditCostCent
// becomes credit_cost_cent, the name the check at the end uses. Renaming a field string here would
// therefore rename its column and break SQL text that spells it out. Defaults are SQL text, so
// string values carry their own single quotes inside the C++ string, as in 'free', while numbers
// and booleans do not.
const orm::Schema& WorkflowAppPO::OrmSchema() {
  using R = WorkflowAppPO;
  // Two workspace columns live side by side. LegacyWorkspaceID owns the column workspace_id and
  // uses an empty string for no workspace; OstrandeWorkspaceID has its own column and uses null.
  // WorkspaceID is NotStored, so a query cannot filter on it. The numbers after an index name give
  // a column's place in a shared index: idx_workflow_apps_discovery is visibility, status,
  // output_type, which helps a filter on visibility alone but not one on output_type alone.
  static const orm::Schema& schema = *new orm::Schema(
      orm::Declare<R>(std::string(TableName()))
          .Field("CreditCostCent", &R::CreditCostCent)
          .Field("LegacyTemplateID", &R::LegacyTemplateID,
                 UniqueIndex("idx_workflow_apps_legacy_template"))
          .Field("ID", &R::ID, PrimaryKey, AutoIncrement)
          .Field("Slug", &R::Slug, Size(96), NotNull, UniqueIndex())
          .Field("Title", &R::Title, Size(255), NotNull)
          .Field("Description", &R::Description, SqlType("text"), NotNull, Default("''"))
          .Field("CoverResourceID", &R::CoverResourceID, Size(128), NotNull, Default("''"))
          .Field("OwnerUserID", &R::OwnerUserID, NotNull,
                 Index("idx_workflow_apps_owner_updated", 1))
          .Field("WorkspaceID", &R::WorkspaceID, NotStored)
          .Field("LegacyWorkspaceID", &R::LegacyWorkspaceID, ColumnName("workspace_id"), Size(255),
                 NotNull, Default("''"), Index("idx_workflow_apps_workspace_status", 1))
          .Field("OstrandeWorkspaceID", &R::OstrandeWorkspaceID, Size(255),
                 Index("idx_workflow_apps_ostrande_workspace"))
          .Field("Visibility", &R::Visibility, Size(32), NotNull,
                 Index("idx_workflow_apps_discovery", 1))
          .Field("Status", &R::Status, Size(32), NotNull, Index("idx_workflow_apps_discovery", 2),
                 Index("idx_workflow_apps_workspace_status", 2))
          .Field("OutputType", &R::OutputType, Size(32), NotNull,
                 Index("idx_workflow_apps_discovery", 3))
          .Field("AccessTier", &R::AccessTier, Size(32), NotNull, Default("'free'"))
          .Field("TagsJSON", &R::TagsJSON, ColumnName("tags"), NotNull, Default("'[]'"))
          .Field("PublishedVersionID", &R::PublishedVersionID, Index())
          .Field("LikeCount", &R::LikeCount, NotNull, Default("0"), Index())
          .Field("UseCount", &R::UseCount, NotNull, Default("0"), Index())
          .Field("AdminRevision", &R::AdminRevision, NotNull, Default("0"))
          .Field("IsPinned", &R::IsPinned, NotNull, Default("false"))
          .Field("HomepageVisible", &R::HomepageVisible, NotNull, Default("true"), orm::InsertZero)
          .Field("CanvasVisible", &R::CanvasVisible, NotNull, Default("true"), orm::InsertZero)
          .Field("MobileVisible", &R::MobileVisible, NotNull, Default("true"), orm::InsertZero)
          .Field("SortOrder", &R::SortOrder, NotNull, Default("0"))
          .Field("CreatedAt", &R::CreatedAt)
          .Field("UpdatedAt", &R::UpdatedAt, Index("idx_workflow_apps_owner_updated", 2))
          .Field("DeletedAt", &R::DeletedAt, Index())
          .Check("chk_workflow_apps_credit_cost_cent", "credit_cost_cent >= 0")
          .Build());
  // LegacyTemplateID is unique but nullable: two apps cannot both hold template 41, while apps
  // without a template hold null and do not collide. The cost check works in the same spirit,
  // since SQL accepts a check whose result is unknown: null passes, 0 passes and -1 is refused.
  // HomepageVisible, CanvasVisible and MobileVisible are true by default both in the struct and in
  // the table, so false is the value that must be written explicitly; these are the columns marked
  // InsertZero.
  return schema;
}

// The JSON key workspace_id is filled from OstrandeWorkspaceID, not from the column workspace_id,
// which belongs to LegacyWorkspaceID. Code that moves values between JSON and SQL by name alone
// would mix the two up. Neither LegacyWorkspaceID nor the unstored WorkspaceID is written under
// any key.
const json::Record<WorkflowAppPO>& WorkflowAppPO::JsonRecord() {
  using R = WorkflowAppPO;
  // TagsJSON and CreditCostCent are stored but have no key here, so a caller that needs them in a
  // response must add them itself. Keys marked kOmitEmpty can be missing altogether: an app with
  // no published version has no published_version_id key, so readers must treat a missing key as
  // no value. Counters and flags are not marked and stay present at 0 or false.
  static const auto& r =
      *new auto(json::Record<R>("WorkflowAppPO")
                    .Field("legacy_template_id", &R::LegacyTemplateID, json::kOmitEmpty)
                    .Field("id", &R::ID)
                    .Field("slug", &R::Slug)
                    .Field("title", &R::Title)
                    .Field("description", &R::Description)
                    .Field("cover_resource_id", &R::CoverResourceID, json::kOmitEmpty)
                    .Field("owner_user_id", &R::OwnerUserID)
                    .Field("workspace_id", &R::OstrandeWorkspaceID, json::kOmitEmpty)
                    .Field("visibility", &R::Visibility)
                    .Field("status", &R::Status)
                    .Field("output_type", &R::OutputType)
                    .Field("access_tier", &R::AccessTier)
                    .Field("published_version_id", &R::PublishedVersionID, json::kOmitEmpty)
                    .Field("like_count", &R::LikeCount)
                    .Field("use_count", &R::UseCount)
                    .Field("admin_revision", &R::AdminRevision)
                    .Field("is_pinned", &R::IsPinned)
                    .Field("homepage_visible", &R::HomepageVisible)
                    .Field("canvas_visible", &R::CanvasVisible)
                    .Field("mobile_visible", &R::MobileVisible)
                    .Field("sort_order", &R::SortOrder)
                    .Field("created_at", &R::CreatedAt)
                    .Field("updated_at", &R::UpdatedAt)
                    .Field("deleted_at", &R::DeletedAt, json::kOmitEmpty));
  return r;
}

// AppID and Version form one unique index, so version numbers are counted per app: app 7 and app 8
// may both have a version 2, but a second version 2 of app 7 is refused. Code that picks the next
// number must expect that conflict when two writers choose the same one.
const orm::Schema& WorkflowAppVersionPO::OrmSchema() {
  using R = WorkflowAppVersionPO;
  // LegacyTemplateID has no unique index here, unlike in the apps table, so several versions can
  // carry the same template id. SnapshotJSON and InterfaceJSON must be present in each row, while
  // ExampleInputsJSON may be null. InterfaceJSON is stored as interface_schema, the name that
  // hand-written SQL has to use.
  static const orm::Schema& schema = *new orm::Schema(
      orm::Declare<R>(std::string(TableName()))
          .Field("CreditCostCent", &R::CreditCostCent)
          .Field("LegacyTemplateID", &R::LegacyTemplateID)
          .Field("ID", &R::ID, PrimaryKey, AutoIncrement)
          .Field("AppID", &R::AppID, NotNull, Index(),
                 UniqueIndex("idx_workflow_app_versions_app_version", 1))
          .Field("Version", &R::Version, NotNull,
                 UniqueIndex("idx_workflow_app_versions_app_version", 2))
          .Field("SourceProjectID", &R::SourceProjectID, Size(128), NotNull)
          .Field("SourceCanvasID", &R::SourceCanvasID, Size(128), NotNull)
          .Field("SnapshotJSON", &R::SnapshotJSON, NotNull)
          .Field("ExampleInputsJSON", &R::ExampleInputsJSON)
          .Field("InterfaceJSON", &R::InterfaceJSON, ColumnName("interface_schema"), NotNull)
          .Field("PlanChecksum", &R::PlanChecksum, Size(128), NotNull, Default("''"))
          .Field("Status", &R::Status, Size(32), NotNull, Index())
          .Field("ReviewReason", &R::ReviewReason, SqlType("text"), NotNull, Default("''"))
          .Field("CreatedBy", &R::CreatedBy, NotNull)
          .Field("CreatedAt", &R::CreatedAt)
          .Field("PublishedAt", &R::PublishedAt)
          .Check("chk_workflow_app_versions_credit_cost_cent", "credit_cost_cent >= 0")
          .Build());
  return schema;
}

// The snapshot, example inputs and interface documents are not part of this JSON, nor are the cost
// and the legacy template id. Serialising a version gives its identity, source, status and times;
// the documents have to be read from the struct's members.
const json::Record<WorkflowAppVersionPO>& WorkflowAppVersionPO::JsonRecord() {
  using R = WorkflowAppVersionPO;
  // An empty plan_checksum or review_reason is left out, matching the empty-string defaults of
  // their columns, so a missing key and a stored empty string mean the same to a reader. A version
  // that has not been published has no published_at key.
  static const auto& r = *new auto(json::Record<R>("WorkflowAppVersionPO")
                                       .Field("id", &R::ID)
                                       .Field("app_id", &R::AppID)
                                       .Field("version", &R::Version)
                                       .Field("source_project_id", &R::SourceProjectID)
                                       .Field("source_canvas_id", &R::SourceCanvasID)
                                       .Field("plan_checksum", &R::PlanChecksum, json::kOmitEmpty)
                                       .Field("status", &R::Status)
                                       .Field("review_reason", &R::ReviewReason, json::kOmitEmpty)
                                       .Field("created_by", &R::CreatedBy)
                                       .Field("created_at", &R::CreatedAt)
                                       .Field("published_at", &R::PublishedAt, json::kOmitEmpty));
  return r;
}

// The two PrimaryKey marks make one composite key, so a user can like an app once: the pair app 7,
// user 3 fits a single time, and a second insert conflicts instead of adding a row.
const orm::Schema& WorkflowAppLikePO::OrmSchema() {
  using R = WorkflowAppLikePO;
  // UserID has an index of its own because the key is declared with AppID first and so does not
  // serve a search by user alone. The app's LikeCount is a separate stored column that this schema
  // does not compute from these rows, so code that adds or removes a like has to keep the two in
  // step.
  static const orm::Schema& schema =
      *new orm::Schema(orm::Declare<R>(TableName())
                           .Field("AppID", &R::AppID, PrimaryKey)
                           .Field("UserID", &R::UserID, PrimaryKey, Index())
                           .Field("CreatedAt", &R::CreatedAt)
                           .Build());
  return schema;
}

const json::Record<WorkflowAppLikePO>& WorkflowAppLikePO::JsonRecord() {
  using R = WorkflowAppLikePO;
  static const auto& r = *new auto(json::Record<R>("WorkflowAppLikePO")
                                       .Field("app_id", &R::AppID)
                                       .Field("user_id", &R::UserID)
                                       .Field("created_at", &R::CreatedAt));
  return r;
}

// The shared index holds app_id and then created_at, which lets the history of one app be read in
// time order without a separate sort. VersionID is optional, so an entry can concern an app
// without naming a version.
const orm::Schema& WorkflowAppAuditPO::OrmSchema() {
  using R = WorkflowAppAuditPO;
  // Action, Reason, BeforeJSON and AfterJSON are required and have no default, so the writer must
  // supply all four. An empty Reason is still accepted, since NotNull refuses null but not an
  // empty string.
  static const orm::Schema& schema = *new orm::Schema(
      orm::Declare<R>(TableName())
          .Field("ID", &R::ID, PrimaryKey, AutoIncrement)
          .Field("AppID", &R::AppID, NotNull, Index("idx_workflow_app_audit_app_created", 1))
          .Field("VersionID", &R::VersionID)
          .Field("OperatorID", &R::OperatorID, NotNull)
          .Field("Action", &R::Action, Size(32), NotNull)
          .Field("Reason", &R::Reason, SqlType("text"), NotNull)
          .Field("BeforeJSON", &R::BeforeJSON, NotNull)
          .Field("AfterJSON", &R::AfterJSON, NotNull)
          .Field("CreatedAt", &R::CreatedAt, Index("idx_workflow_app_audit_app_created", 2))
          .Build());
  return schema;
}

// The two documents appear as before and after, without the JSON suffix of their members. The
// version_id key is missing when the entry names no version, while the other keys are not marked
// for omission.
const json::Record<WorkflowAppAuditPO>& WorkflowAppAuditPO::JsonRecord() {
  using R = WorkflowAppAuditPO;
  static const auto& r = *new auto(json::Record<R>("WorkflowAppAuditPO")
                                       .Field("id", &R::ID)
                                       .Field("app_id", &R::AppID)
                                       .Field("version_id", &R::VersionID, json::kOmitEmpty)
                                       .Field("operator_id", &R::OperatorID)
                                       .Field("action", &R::Action)
                                       .Field("reason", &R::Reason)
                                       .Field("before", &R::BeforeJSON)
                                       .Field("after", &R::AfterJSON)
                                       .Field("created_at", &R::CreatedAt));
  return r;
}

// The key is the app and version together, and 0 is a real value of VersionID: the rows (7, 0) and
// (7, 3) are distinct and can exist at once. InsertZero goes with that, because 0 must reach the
// key as a value and not be taken for an unset field.
const orm::Schema& WorkflowAppTranslationPO::OrmSchema() {
  using R = WorkflowAppTranslationPO;
  // Translations default to an empty JSON object, not to an empty array as the app's tags do, so
  // code that reads a fresh row can expect an object.
  static const orm::Schema& schema = *new orm::Schema(
      orm::Declare<R>(TableName())
          .Field("AppID", &R::AppID, PrimaryKey)
          .Field("VersionID", &R::VersionID, PrimaryKey, Default("0"), orm::InsertZero)
          .Field("TranslationsJSON", &R::TranslationsJSON, ColumnName("translations"), NotNull,
                 Default("'{}'"))
          .Field("UpdatedAt", &R::UpdatedAt)
          .Build());
  return schema;
}

const json::Record<WorkflowAppTranslationPO>& WorkflowAppTranslationPO::JsonRecord() {
  using R = WorkflowAppTranslationPO;
  static const auto& r = *new auto(json::Record<R>("WorkflowAppTranslationPO")
                                       .Field("app_id", &R::AppID)
                                       .Field("version_id", &R::VersionID)
                                       .Field("translations", &R::TranslationsJSON)
                                       .Field("updated_at", &R::UpdatedAt));
  return r;
}

// The key is a text id supplied by the writer, not a generated number, so inserting the same tool
// again conflicts with the existing row. Its length of 96 is repeated in the like and use tables;
// widen all three together, or a longer id would fit in one table and not in the others.
const orm::Schema& WorkflowUtilityToolPO::OrmSchema() {
  using R = WorkflowUtilityToolPO;
  static const orm::Schema& schema =
      *new orm::Schema(orm::Declare<R>(TableName())
                           .Field("ToolID", &R::ToolID, Size(96), PrimaryKey)
                           .Field("Kind", &R::Kind, Size(16), NotNull)
                           .Field("Status", &R::Status, Size(16), NotNull, Default("'active'"))
                           .Field("LikeCount", &R::LikeCount, NotNull, Default("0"))
                           .Field("UseCount", &R::UseCount, NotNull, Default("0"))
                           .Build());
  return schema;
}

// Status is stored but has no key here, so a reader of this JSON cannot tell an active tool from
// one in another state. Filter on the status before serialising.
const json::Record<WorkflowUtilityToolPO>& WorkflowUtilityToolPO::JsonRecord() {
  using R = WorkflowUtilityToolPO;
  static const auto& r = *new auto(json::Record<R>("WorkflowUtilityToolPO")
                                       .Field("tool_id", &R::ToolID)
                                       .Field("kind", &R::Kind)
                                       .Field("like_count", &R::LikeCount)
                                       .Field("use_count", &R::UseCount));
  return r;
}

// One row per tool and user, as with app likes, with a separate index for searches by user. There
// is no JSON form, so these rows cannot be serialised through a JsonRecord.
const orm::Schema& WorkflowUtilityToolLikePO::OrmSchema() {
  using R = WorkflowUtilityToolLikePO;
  static const orm::Schema& schema = *new orm::Schema(
      orm::Declare<R>(TableName())
          .Field("ToolID", &R::ToolID, Size(96), PrimaryKey)
          .Field("UserID", &R::UserID, PrimaryKey, Index("idx_utility_tool_likes_user"))
          .Field("CreatedAt", &R::CreatedAt)
          .Build());
  return schema;
}

// The key is the tool and the project; the user is only recorded beside them. If users 1 and 2
// both use one tool in the same project, the second insert conflicts, so the table holds at most
// one use per project and not one per user or per run.
const orm::Schema& WorkflowUtilityToolUsePO::OrmSchema() {
  using R = WorkflowUtilityToolUsePO;
  static const orm::Schema& schema =
      *new orm::Schema(orm::Declare<R>(TableName())
                           .Field("ToolID", &R::ToolID, Size(96), PrimaryKey)
                           .Field("ProjectID", &R::ProjectID, Size(128), PrimaryKey)
                           .Field("UserID", &R::UserID)
                           .Field("CreatedAt", &R::CreatedAt)
                           .Build());
  return schema;
}

// The shared index holds status, sort_order and created_at in that order, so categories of one
// status can be read in display order, with created_at deciding between equal sort orders. Names
// are not unique, which means a category must be identified by its id.
const orm::Schema& WorkflowTemplateCategoryPO::OrmSchema() {
  using R = WorkflowTemplateCategoryPO;
  static const orm::Schema& schema = *new orm::Schema(
      orm::Declare<R>(TableName())
          .Field("ID", &R::ID, PrimaryKey, AutoIncrement)
          .Field("Name", &R::Name, Size(128), NotNull)
          .Field("Description", &R::Description, SqlType("text"), NotNull, Default("''"))
          .Field("Status", &R::Status, Size(32), NotNull, Default("'draft'"),
                 Index("idx_workflow_template_categories_status_sort", 1))
          .Field("SortOrder", &R::SortOrder, NotNull, Default("0"),
                 Index("idx_workflow_template_categories_status_sort", 2))
          .Field("CreatedBy", &R::CreatedBy)
          .Field("UpdatedBy", &R::UpdatedBy)
          .Field("DeletedAt", &R::DeletedAt)
          .Field("CreatedAt", &R::CreatedAt,
                 Index("idx_workflow_template_categories_status_sort", 3))
          .Field("UpdatedAt", &R::UpdatedAt)
          .Build());
  return schema;
}

// The created_by, updated_by and deleted_at keys are left out when their optional members hold no
// value, so the absence of deleted_at is how a reader recognises a category that is not marked as
// deleted.
const json::Record<WorkflowTemplateCategoryPO>& WorkflowTemplateCategoryPO::JsonRecord() {
  using R = WorkflowTemplateCategoryPO;
  static const auto& r = *new auto(json::Record<R>("WorkflowTemplateCategoryPO")
                                       .Field("id", &R::ID)
                                       .Field("name", &R::Name)
                                       .Field("description", &R::Description)
                                       .Field("status", &R::Status)
                                       .Field("sort_order", &R::SortOrder)
                                       .Field("created_by", &R::CreatedBy, json::kOmitEmpty)
                                       .Field("updated_by", &R::UpdatedBy, json::kOmitEmpty)
                                       .Field("deleted_at", &R::DeletedAt, json::kOmitEmpty)
                                       .Field("created_at", &R::CreatedAt)
                                       .Field("updated_at", &R::UpdatedAt));
  return r;
}

// AppID, AppHomepageVisible and AppCanvasVisible are NotStored, so a plain read of the table does
// not fill them; a query that joins the app has to. Left unset, they mean unknown and not false,
// which is why they are optional.
const orm::Schema& WorkflowTemplatePO::OrmSchema() {
  using R = WorkflowTemplatePO;
  // The index numbers set the column order, not the order of the declarations:
  // idx_workflow_templates_workspace_status starts with workspace_id although Status is declared
  // first. Templates can be sorted within a status and category through one index, or within a
  // category across statuses through the other; both end in sort_order and created_at. The index
  // on created_at DESC is added separately, as its sort direction is given as SQL text, so a
  // column rename must be repeated there.
  static const orm::Schema& schema = *new orm::Schema(
      orm::Declare<R>(TableName())
          .Field("AppID", &R::AppID, NotStored)
          .Field("AppHomepageVisible", &R::AppHomepageVisible, NotStored)
          .Field("AppCanvasVisible", &R::AppCanvasVisible, NotStored)
          .Field("ID", &R::ID, PrimaryKey, AutoIncrement)
          .Field("Title", &R::Title, Size(255), NotNull)
          .Field("Description", &R::Description, SqlType("text"), NotNull, Default("''"))
          .Field("CoverResourceID", &R::CoverResourceID, Size(128), NotNull, Default("''"))
          .Field("Status", &R::Status, Size(32), NotNull, Default("'draft'"),
                 Index("idx_workflow_templates_status_category_sort", 1),
                 Index("idx_workflow_templates_workspace_status", 2))
          .Field("CategoryID", &R::CategoryID,
                 Index("idx_workflow_templates_status_category_sort", 2),
                 Index("idx_workflow_templates_category_sort", 1))
          .Field("SortOrder", &R::SortOrder, NotNull, Default("0"),
                 Index("idx_workflow_templates_status_category_sort", 3),
                 Index("idx_workflow_templates_category_sort", 2))
          .Field("RulesJSON", &R::RulesJSON, ColumnName("rules"), NotNull, Default("'{}'"))
          .Field("OwnerType", &R::OwnerType, Size(32), NotNull, Default("'official'"),
                 Index("idx_workflow_templates_owner_status_updated", 1))
          .Field("OwnerID", &R::OwnerID, Index("idx_workflow_templates_owner_status_updated", 2))
          .Field("LegacyWorkspaceID", &R::LegacyWorkspaceID, ColumnName("workspace_id"), Size(255),
                 NotNull, Default("''"), Index("idx_workflow_templates_workspace_status", 1))
          .Field("OstrandeWorkspaceID", &R::OstrandeWorkspaceID, Size(255),
                 Index("idx_workflow_templates_ostrande_workspace"))
          .Field("SourceProjectID", &R::SourceProjectID, Size(128))
          .Field("SourceCanvasID", &R::SourceCanvasID, Size(128))
          .Field("ApplyCount", &R::ApplyCount, NotNull, Default("0"))
          .Field("CreatedBy", &R::CreatedBy)
          .Field("UpdatedBy", &R::UpdatedBy)
          .Field("PublishedAt", &R::PublishedAt)
          .Field("DeletedAt", &R::DeletedAt)
          .Field("CreatedAt", &R::CreatedAt,
                 Index("idx_workflow_templates_status_category_sort", 4),
                 Index("idx_workflow_templates_category_sort", 3))
          .Field("UpdatedAt", &R::UpdatedAt)
          .AddIndex({"idx_workflow_templates_created_at", {"created_at DESC"}})
          .Build());
  return schema;
}

// As with apps, workspace_id comes from OstrandeWorkspaceID and the legacy value is not written.
// RulesJSON and the two app visibility flags have no key either, so of the joined values only
// app_id reaches the JSON, and only when it is set.
const json::Record<WorkflowTemplatePO>& WorkflowTemplatePO::JsonRecord() {
  using R = WorkflowTemplatePO;
  // Unlike the app record, cover_resource_id is not marked for omission here, so a template
  // without a cover still has the key with an empty string. Clients that read both records must
  // handle a missing key and an empty one.
  static const auto& r =
      *new auto(json::Record<R>("WorkflowTemplatePO")
                    .Field("app_id", &R::AppID, json::kOmitEmpty)
                    .Field("id", &R::ID)
                    .Field("title", &R::Title)
                    .Field("description", &R::Description)
                    .Field("cover_resource_id", &R::CoverResourceID)
                    .Field("status", &R::Status)
                    .Field("category_id", &R::CategoryID, json::kOmitEmpty)
                    .Field("sort_order", &R::SortOrder)
                    .Field("owner_type", &R::OwnerType)
                    .Field("owner_id", &R::OwnerID, json::kOmitEmpty)
                    .Field("workspace_id", &R::OstrandeWorkspaceID, json::kOmitEmpty)
                    .Field("source_project_id", &R::SourceProjectID, json::kOmitEmpty)
                    .Field("source_canvas_id", &R::SourceCanvasID, json::kOmitEmpty)
                    .Field("apply_count", &R::ApplyCount)
                    .Field("created_by", &R::CreatedBy, json::kOmitEmpty)
                    .Field("updated_by", &R::UpdatedBy, json::kOmitEmpty)
                    .Field("published_at", &R::PublishedAt, json::kOmitEmpty)
                    .Field("deleted_at", &R::DeletedAt, json::kOmitEmpty)
                    .Field("created_at", &R::CreatedAt)
                    .Field("updated_at", &R::UpdatedAt));
  return r;
}

// TemplateID is the whole key and is not generated, so a template has at most one snapshot and the
// writer supplies the template's own id. Saving a new snapshot means replacing the row; this table
// keeps no earlier state.
const orm::Schema& WorkflowTemplateSnapshotPO::OrmSchema() {
  using R = WorkflowTemplateSnapshotPO;
  static const orm::Schema& schema =
      *new orm::Schema(orm::Declare<R>(TableName())
                           .Field("TemplateID", &R::TemplateID, PrimaryKey)
                           .Field("SnapshotJSON", &R::SnapshotJSON, NotNull)
                           .Field("UpdatedAt", &R::UpdatedAt)
                           .Build());
  return schema;
}

// The document is written here under snapshot_json, suffix included, whereas the version record
// leaves its snapshot out. Serialising this record therefore carries the full document and can be
// large.
const json::Record<WorkflowTemplateSnapshotPO>& WorkflowTemplateSnapshotPO::JsonRecord() {
  using R = WorkflowTemplateSnapshotPO;
  static const auto& r = *new auto(json::Record<R>("WorkflowTemplateSnapshotPO")
                                       .Field("template_id", &R::TemplateID)
                                       .Field("snapshot_json", &R::SnapshotJSON)
                                       .Field("updated_at", &R::UpdatedAt));
  return r;
}

// ProjectID alone is the key, so a project records one template origin; applying a second template
// has to update the row or it conflicts. TemplateSnapshotUpdatedAt is stored in its own column, so
// it does not move when the snapshot row is later replaced.
const orm::Schema& WorkflowProjectTemplateOriginPO::OrmSchema() {
  using R = WorkflowProjectTemplateOriginPO;
  // The index lists template_id and then created_at DESC, so the projects made from one template
  // can be read newest first. Its columns are spelled as SQL names and do not follow a change to
  // the field strings above. Every column is required and has no default, so a writer must set
  // them all.
  static const orm::Schema& schema = *new orm::Schema(
      orm::Declare<R>(TableName())
          .Field("ProjectID", &R::ProjectID, Size(128), PrimaryKey)
          .Field("TemplateID", &R::TemplateID, NotNull)
          .Field("TemplateSnapshotUpdatedAt", &R::TemplateSnapshotUpdatedAt, NotNull)
          .Field("AppliedByUserID", &R::AppliedByUserID, NotNull)
          .Field("CreatedAt", &R::CreatedAt, NotNull)
          .AddIndex({"idx_workflow_project_template_origins_template_created",
                     {"template_id", "created_at DESC"}})
          .Build());
  return schema;
}

// No key is marked for omission, which fits a table whose columns are all required: a reader can
// expect all five keys.
const json::Record<WorkflowProjectTemplateOriginPO>& WorkflowProjectTemplateOriginPO::JsonRecord() {
  using R = WorkflowProjectTemplateOriginPO;
  static const auto& r =
      *new auto(json::Record<R>("WorkflowProjectTemplateOriginPO")
                    .Field("project_id", &R::ProjectID)
                    .Field("template_id", &R::TemplateID)
                    .Field("template_snapshot_updated_at", &R::TemplateSnapshotUpdatedAt)
                    .Field("applied_by_user_id", &R::AppliedByUserID)
                    .Field("created_at", &R::CreatedAt));
  return r;
}

}  // namespace zelnor::database
