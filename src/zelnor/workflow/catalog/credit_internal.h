// The helpers that the files of catalog and its tests share, kept out of its public header
// credit.h.
#pragma once

#include "zelnor/workflow/catalog/credit.h"

namespace zelnor::workflow {

// Narrows q (over workflow_apps) to the homepage apps: public, published, on the home page, not
// deleted, and whose published version row (of this app) is published.
void homepageWorkflowAppCreditScope(orm::Query<database::WorkflowAppPO>& q);

}  // namespace zelnor::workflow
