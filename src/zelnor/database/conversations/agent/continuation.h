// The run update that replaces a run's continuation context (continuation_context_json). The
// context may carry the run's billing snapshot under "plom_billing_snapshot"; the update keeps the
// stored snapshot, refuses a different contract, and refuses a snapshot on a run that had none
// (common/plombilling PreserveJSON). Other members of the stored context are not carried over.
//
// UpdateAgentPlatformRun (platform_runs.h) hands every update whose map names
// continuation_context_json here; nothing else calls it.
#pragma once

#include <string_view>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/database/database.h"
#include "zelnor/orm/args.h"
#include "zelnor/orm/schema.h"

namespace zelnor::database {}  // namespace zelnor::database
