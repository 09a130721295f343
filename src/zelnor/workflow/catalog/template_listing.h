// The filtered, counted and paged list of workflow templates, read through the templates' read
// model (templates.h), either by status, owner, category and ids or as the public catalogue,
// where a public scope (official, personal, workspace or all) decides what a viewer may see.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/database/publishing/workflowapps/records.h"
#include "zelnor/orm/session.h"
#include "zelnor/workflow/store/store.h"

namespace zelnor::workflow {

struct ListWorkflowTemplatesOption {
  std::string Status;                        // outside the public catalogue: trimmed; empty: any
  std::optional<int64_t> CategoryID;         // only this category
  bool UncategorizedOnly = false;            // only uncategorised templates (wins over CategoryID)
  std::vector<int64_t> ExcludedCategoryIDs;  // uncategorised templates stay
  std::vector<int64_t> TemplateIDs;          // only these templates
  std::string Keyword;                       // one search keyword
  std::vector<std::string> Keywords;         // further search keywords
  bool PublicOnly = false;                   // the public catalogue: PublicScope decides
  bool PublicIncludeDrafts = false;          // official drafts count as public too
  bool IncludeHiddenApps = false;  // keep converted official templates hidden from the home page
  std::string PublicScope;         // official (also empty), personal, workspace or all
  int64_t ViewerUserID = 0;        // personal and all
  std::string ViewerWorkspaceID;   // the viewer's public workspace id: workspace and all
  std::string OwnerType;           // outside the public catalogue: trimmed; empty: any
  std::optional<int64_t> OwnerID;  // outside the public catalogue
  bool RequirePublishedCategory = false;  // uncategorised or of a published category
  int64_t Offset = 0;                     // used when > 0
  int64_t Limit = 0;                      // used when > 0
};

struct WorkflowTemplatePage {
  std::vector<database::WorkflowTemplatePO> Templates;
  int64_t Total = 0;  // every matching row, whatever the page
};

// The page ordered by sort_order, then id, and the total count, as two statements without a
// transaction. A failure of the workspace's legacy-id lookup comes back as it is, before any
// query; "count workflow templates: %w" and "list workflow templates: %w" otherwise. Keywords are
// escaped: "%", "_" and backslashes in them are the characters themselves.
Result<WorkflowTemplatePage> ListWorkflowTemplates(const Store& store, const Context& ctx,
                                                   const ListWorkflowTemplatesOption& option);

// ---- internal steps

}  // namespace zelnor::workflow
