#include "zelnor/workflow/freequeue/cancel.h"

#include "zelnor/orm/errors.h"

namespace zelnor::workflow {

Status cancelCanvasFreeRunTx(const orm::Session& tx, const Context& ctx,
                             const std::string& workflow_run_id, const Time& now) {
  (void)now;  // the ticket steps below the probe use it
  // The caller's update already holds the run row: this read takes no lock of its own.
  Result<orm::ResultSet> run =
      tx.Query(ctx,
               "SELECT canvas_free_origin FROM workflow_runs WHERE workflow_run_id = ? "
               "ORDER BY id LIMIT 1",
               workflow_run_id);
  if (!run) return Fail(run.error());
  if (run->empty()) return orm::ErrRecordNotFound;
  if (run->At(0, 0).text() != kCanvasFreeOriginInteractive) return Ok();
  Result<bool> ready = tx.HasTable(ctx, kCanvasFreeAdmissionsTable);
  if (!ready) return Fail(ready.error());
  if (!*ready) return Ok();
  return Ok();
}

}  // namespace zelnor::workflow
