// The helpers that the files of catalog and its tests share, kept out of its public header
// template_listing.h.
#pragma once

#include "zelnor/workflow/catalog/template_listing.h"

namespace zelnor::workflow {

// Adds the public-scope filter of the options (with the viewer's legacy workspace ids) to q, a
// query on db.
void applyWorkflowTemplatePublicScope(const orm::Session& db,
                                      orm::Query<database::WorkflowTemplatePO>& q,
                                      const ListWorkflowTemplatesOption& option,
                                      std::span<const std::string> legacy_workspace_ids);

// Keyword, then Keywords: trimmed, empty ones skipped, case-insensitive repeats dropped (the first
// form stays), at most 8.
std::vector<std::string> normalizeWorkflowTemplateSearchKeywords(
    const std::string& keyword, const std::vector<std::string>& keywords);

}  // namespace zelnor::workflow
