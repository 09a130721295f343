// The helpers that the files of execution and its tests share, kept out of its public header
// guard_facts.h.
#pragma once

#include "zelnor/workflow/execution/guard_facts.h"

namespace zelnor::workflow {

// limit: the most "video_editor_input_operation:" keys a node run may hold (0: no limit).
Result<FrozenGuardFact> freezeNodeGuardFact(const Store& store, const Context& ctx,
                                            const std::string& workflow_run_id,
                                            const std::string& node_run_id, const std::string& key,
                                            std::string_view value, int limit);

}  // namespace zelnor::workflow
