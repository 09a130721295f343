// The helpers that the files of catalog and its tests share, kept out of its public header
// versions.h.
#pragma once

#include "zelnor/workflow/catalog/versions.h"

namespace zelnor::workflow {

// The app's version with the highest number, read on s (the store's session or a transaction);
// orm::ErrRecordNotFound when the app has none.
Status readNewestWorkflowAppVersion(const orm::Session& s, const Context& ctx, int64_t app_id,
                                    database::WorkflowAppVersionPO* out);

}  // namespace zelnor::workflow
