// Canvas media admission: a media node of a canvas runs in at most one workflow run at a time. The
// admission locks the canvas row, settles stale jobs of other runs and lists the requested media
// nodes that still have an unsettled execution in another run on that canvas.
//
// The admission authorises nothing: with a project it finds only that project's canvas, but
// without one (a run that has no project) it locks any canvas by its id, settles the jobs of other
// projects' runs on it and names their busy node ids in its refusal. The host checks that the
// caller may use the canvas before it creates the run or calls the inspection.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/orm/session.h"
#include "zelnor/workflow/store/records.h"

namespace zelnor::workflow {

struct CreateWorkflowRunOption;

// "canvas media node already has unsettled execution".
extern const Error ErrCanvasMediaNodeBusy;

// The refusal of a run whose media nodes are busy: "<sentinel text>: A, B", unwrapping to
// ErrCanvasMediaNodeBusy.
struct CanvasMediaNodeBusyError {
  std::vector<std::string> NodeIDs;  // ascending
  Error AsError() const;
};

// The ten media interfaces ("workflow.agent.run", "media.generate.*", ...).
bool IsCanvasMediaNodeInterface(std::string_view node_interface);

// Inside the caller's open transaction tx: validates, locks the canvas row (FOR UPDATE on
// PostgreSQL, with the project when one is given; the lock lasts until tx ends), requires an owning
// project, settles the canceled and the never-submitted jobs of other runs, then answers the node
// ids (sorted, each once) that still have an unsettled execution in a run other than
// exclude_workflow_run_id.
Result<std::vector<std::string>> LockAndInspectCanvasMediaNodes(
    const orm::Session& tx, const Context& ctx, const std::string& project_id,
    const std::string& canvas_id, const std::string& exclude_workflow_run_id,
    const std::vector<std::string>& node_ids);

}  // namespace zelnor::workflow
