/*
 * Decides whether a new run may use its canvas media nodes. guardInitialCanvasMediaAdmission picks
 * those nodes out of the creation options and hands them to LockAndInspectCanvasMediaNodes, whose
 * answer it turns into success or a CanvasMediaNodeBusyError. The inspection checks its input
 * first, then locks the canvas row, reconciles stale jobs and only after that looks for busy
 * nodes. Admissions to one canvas take turns through that lock, so the caller has to insert its
 * run in the same transaction.
 */
#include "zelnor/workflow/runs/admission.h"

#include <algorithm>
#include <array>
#include <utility>

#include "zelnor/base/strings.h"
#include "zelnor/database/id_lists.h"
#include "zelnor/workflow/execution/jobs.h"
#include "zelnor/workflow/runs/admission_internal.h"
#include "zelnor/workflow/runs/runs.h"

namespace zelnor::workflow {

const Error ErrCanvasMediaNodeBusy =
    Error::New("canvas media node already has unsettled execution");

Error CanvasMediaNodeBusyError::AsError() const {
  std::string ids;
  for (const std::string& id : NodeIDs) {
    if (!ids.empty()) ids += ", ";
    ids += id;
  }
  // The typed value lets a caller read NodeIDs through As, and the wrapped sentinel lets Is match
  // without knowing the type.
  return Error::Typed(Sprintf("%s: %s", ErrCanvasMediaNodeBusy.Text(), ids), *this,
                      {ErrCanvasMediaNodeBusy});
}

bool IsCanvasMediaNodeInterface(std::string_view node_interface) {
  static constexpr std::array<std::string_view, 10> kMedia = {
      "workflow.agent.run",      "media.generate.text",    "media.generate.audio",
      "media.generate.image",    "media.generate.video",   "media.generate.avatar",
      "workflow.video_editor",   "media.generate.garment", "media.resource.preview",
      "media.resource.transform"};
  return std::find(kMedia.begin(), kMedia.end(), node_interface) != kMedia.end();
}

namespace {

constexpr size_t kAdmissionIDMax = 256;

// Not empty, at most 256 bytes, no white space at either end.
bool admissionID(std::string_view id) {
  return !id.empty() && id.size() <= kAdmissionIDMax && TrimSpace(id) == id;
}

}  // namespace

Result<std::vector<std::string>> LockAndInspectCanvasMediaNodes(
    const orm::Session& tx, const Context& ctx, const std::string& project_id,
    const std::string& canvas_id, const std::string& exclude_workflow_run_id,
    const std::vector<std::string>& node_ids) {
  // An empty project is accepted and leaves the project condition out of the lock query; any other
  // must pass the same check as the canvas id.
  const bool project_ok = project_id.empty() || admissionID(project_id);
  if (!tx.IsOpen() || !project_ok || !admissionID(canvas_id) || node_ids.empty()) {
    return Fail(Error::New("canvas media admission requires project, canvas and nodes"));
  }
  if (!tx.InTransaction()) {
    return Fail(Error::New("canvas media admission requires an active transaction"));
  }
  // Sorting a copy puts equal ids side by side, so comparing neighbours finds duplicates: B, A, B
  // becomes A, B, B and is refused at index 2.
  std::vector<std::string> sorted = node_ids;
  std::sort(sorted.begin(), sorted.end());
  for (size_t i = 0; i < sorted.size(); ++i) {
    if (!admissionID(sorted[i]) || (i > 0 && sorted[i] == sorted[i - 1])) {
      return Fail(Error::New("canvas media admission has invalid or duplicate node"));
    }
  }

  std::string lock_sql = "SELECT id, project_id FROM canvases WHERE id = ?";
  std::vector<orm::Arg> lock_args = {canvas_id};
  if (!project_id.empty()) {
    lock_sql += " AND project_id = ?";
    lock_args.emplace_back(project_id);
  }
  lock_sql += " LIMIT 1";
  Result<orm::ResultSet> canvas =
      tx.QueryArgs(ctx, LockingReadSQL(tx, lock_sql), std::move(lock_args));
  if (!canvas) return Fail(Errorf("lock canvas media admission: %w", canvas.error()));
  // With a project given, no row means either an unknown canvas or one of another project; both
  // get the same not-found error.
  if (canvas->empty()) {
    return Fail(Errorf("lock canvas media admission: %w", orm::ErrRecordNotFound));
  }
  const orm::Value& owner = canvas->At(0, 1);
  if (owner.IsNull() || !admissionID(owner.text())) {
    return Fail(Error::New("canvas media admission requires owning project"));
  }

  // Both reconciliations must run before the query below: a job they settle no longer counts as
  // unsettled, so its node can be admitted.
  if (Status st = ReconcileCanceledCanvasJobs(tx, ctx, canvas_id, exclude_workflow_run_id, sorted);
      !st) {
    return Fail(Errorf("reconcile canceled canvas jobs: %w", st.error()));
  }
  if (Status st =
          ReconcileFailedUnsubmittedCanvasJobs(tx, ctx, canvas_id, exclude_workflow_run_id, sorted);
      !st) {
    return Fail(Errorf("reconcile unsubmitted canvas jobs: %w", st.error()));
  }

  // The IDIn and IDNotIn arguments fill placeholders that stand for whole conditions, in the order
  // of the text. NULL statuses are tested apart because NOT IN over NULL is not true in SQL, and
  // such rows must count as busy. A finished node stays busy while a job of its own is unfinished,
  // such as node "completed" with job "running".
  Result<orm::ResultSet> busy = tx.Query(
      ctx,
      "SELECT DISTINCT nr.node_id FROM workflow_node_runs AS nr JOIN workflow_runs AS wr ON "
      "wr.workflow_run_id = nr.workflow_run_id WHERE wr.canvas_id = ? AND ? AND "
      "nr.workflow_run_id <> ? AND (nr.status IS NULL OR ? OR EXISTS (SELECT 1 "
      "FROM node_execution_jobs AS j WHERE j.node_run_id = nr.node_run_id AND (j.status IS NULL "
      "OR ?))) ORDER BY nr.node_id ASC",
      canvas_id, database::IDIn(tx, "nr.node_id", sorted), exclude_workflow_run_id,
      database::IDNotIn(tx, "nr.status", TerminalNodeRunStatuses()),
      database::IDNotIn(tx, "j.status",
                        std::vector<std::string>{"completed", "failed", "canceled"}));
  if (!busy) return Fail(Errorf("inspect canvas media executions: %w", busy.error()));
  std::vector<std::string> ids;
  ids.reserve(busy->size());
  for (size_t i = 0; i < busy->size(); ++i) ids.push_back(busy->At(i, 0).text());
  return ids;
}

Status guardInitialCanvasMediaAdmission(const orm::Session& tx, const Context& ctx,
                                        const CreateWorkflowRunOption& opt) {
  const WorkflowRunPO& run = *opt.Run;
  if (!run.CanvasID || run.CanvasID->empty()) return Ok();
  std::vector<std::string> media;
  for (const std::optional<WorkflowNodeRunPO>& node : opt.NodeRuns) {
    // This check comes before the interface filter, so a missing node is refused even when the
    // list holds no media node.
    if (!node) return Error::New("create workflow run contains nil node");
    if (!IsCanvasMediaNodeInterface(node->NodeInterface)) continue;
    if (node->WorkflowRunID != run.WorkflowRunID) {
      return Error::New("canvas media node belongs to another workflow");
    }
    media.push_back(node->NodeID);
  }
  if (media.empty()) return Ok();
  // The run's own id is excluded, and a run without a project passes "", which selects the lookup
  // by canvas id alone.
  Result<std::vector<std::string>> busy = LockAndInspectCanvasMediaNodes(
      tx, ctx, run.ProjectID.value_or(""), *run.CanvasID, run.WorkflowRunID, media);
  if (!busy) return Fail(busy.error());
  if (!busy->empty()) return CanvasMediaNodeBusyError{std::move(*busy)}.AsError();
  return Ok();
}

}  // namespace zelnor::workflow
