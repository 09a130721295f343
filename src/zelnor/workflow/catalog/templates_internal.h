// The helpers that the files of catalog and its tests share, kept out of its public header
// templates.h.
#pragma once

#include "zelnor/workflow/catalog/templates.h"

namespace zelnor::workflow {

// The read model as a FROM clause: "(SELECT ...) AS workflow_templates".
std::string workflowTemplateReadModel();

// "column is one of ids" (or, negated, none of them) with the caller's list bound as one
// parameter (database::IDIn / IDNotIn), so a long list never meets the server's parameter limit.
// No ids match nothing, negated every row. column comes from code.
orm::Expr workflowTemplateIDIn(const orm::Session& db, std::string_view column,
                               const std::vector<int64_t>& ids, bool negate = false);

// Runs a read-model query into out, the read-only app fields included.
Status findWorkflowTemplates(const orm::Query<database::WorkflowTemplatePO>& q, const Context& ctx,
                             std::vector<database::WorkflowTemplatePO>* out);

// Locks the base row (FOR UPDATE) on tx, then refuses a converted template with "template has
// been converted to app %d; manage it through Apps". An unknown template: orm::ErrRecordNotFound.
Status lockUnconvertedWorkflowTemplate(const orm::Session& tx, const Context& ctx,
                                       int64_t template_id);

}  // namespace zelnor::workflow
