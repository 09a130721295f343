// Guard facts of a node run: values frozen once in its guard_state (first writer wins, under the
// node run's row lock), the node run's credit state and usage, and its output checkpoint.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/workflow/store/store.h"

namespace zelnor::workflow {

inline constexpr size_t kGuardOperationIDMaxBytes = 200;
inline constexpr size_t kGuardFactMaxBytes = 1048576;
inline constexpr size_t kGuardStateMaxBytes = 2097152;
inline constexpr int kVideoEditorInputOperationLimit = 64;

// What a freeze answers: inserted with no value when this call froze it; the value frozen earlier
// (compact JSON) and not inserted when the key was already there.
struct FrozenGuardFact {
  std::optional<std::string> value;
  bool inserted = false;
};

Result<FrozenGuardFact> FreezeVideoEditorInputOperation(const Store& store, const Context& ctx,
                                                        const std::string& workflow_run_id,
                                                        const std::string& node_run_id,
                                                        const std::string& operation_id,
                                                        std::string_view value);
Result<FrozenGuardFact> FreezeVideoEditorInputReceipt(const Store& store, const Context& ctx,
                                                      const std::string& workflow_run_id,
                                                      const std::string& node_run_id,
                                                      const std::string& operation_id,
                                                      std::string_view value);
// kind is "binding" or "result", exactly.
Result<FrozenGuardFact> FreezeSourceProducerNodeFact(const Store& store, const Context& ctx,
                                                     const std::string& workflow_run_id,
                                                     const std::string& node_run_id,
                                                     const std::string& kind,
                                                     std::string_view value);

// Replaces the "credit" member of guard_state (when credit_state is given) and the usage (when
// given), whatever the node run's status.
Status UpdateWorkflowNodeRunBilling(const Store& store, const Context& ctx,
                                    const std::string& node_run_id, std::string_view usage,
                                    std::string_view credit_state);

// Writes the output summary checkpoint (one unlocked update). A blank node run id, or a summary
// that is empty, not JSON, not UTF-8 or holds a NUL byte, is refused before the statement.
Status SaveNodeRunOutputCheckpoint(const Store& store, const Context& ctx,
                                   const std::string& node_run_id, std::string_view summary);

}  // namespace zelnor::workflow
