// The helpers that the files of execution and its tests share, kept out of its public header
// jobs.h.
#pragma once

#include "zelnor/workflow/execution/jobs.h"

namespace zelnor::workflow {

orm::Query<NodeExecutionJobPO> unsubmittedGenerationJobQuery(orm::Query<NodeExecutionJobPO> query);

}  // namespace zelnor::workflow
