/*
 * Decides whether a workflow run really belongs to the capability generation it points at, and
 * gates the writes that start, claim or cancel it. The readback rebuilds the run's plan from the
 * prepared protocol facts and compares the stored run and node run with it. The write paths take a
 * run hint or ids, lock the rows in one transaction, and repeat the ownership check on the locked
 * rows before changing a status. The cancel, reject and terminal marks sit on the generation
 * record, so holding its lock keeps them still between the check and the write.
 */
#include "zelnor/workflow/nativeruns/capability_generation.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "zelnor/base/json/reader.h"
#include "zelnor/base/strings.h"
#include "zelnor/database/native/nativeprotocol/retry_workflow.h"
#include "zelnor/nativeprotocol/errors.h"
#include "zelnor/nativeprotocol/prepared_store.h"
#include "zelnor/nativeprotocol/store.h"
#include "zelnor/workflow/execution/node_runs.h"
#include "zelnor/workflow/native/plan_checksum.h"
#include "zelnor/workflow/nativeruns/capability_generation_internal.h"
#include "zelnor/workflow/runs/runs.h"

namespace zelnor::workflow {

namespace {

using capabilitygeneration::Record;
using nativeprotocol::ErrConflict;

// Wraps ErrConflict with %w, so callers match it with Is while the text names the check that
// failed.
Error generationConflict(std::string_view what) { return Errorf("%w: %s", ErrConflict, what); }

// The two keys of a run's context_refs that the readback needs. A context without the execution
// key leaves Execution unset, which the readback must test before it dereferences it.
struct capabilityGenerationContext {
  std::optional<CapabilityGenerationExecutionRef> Execution;
  std::vector<std::string> ExecutionNodeIDs;

  static const json::Record<capabilityGenerationContext>& JsonRecord() {
    // Allocated once and never freed, so no destructor runs at exit while other code may still
    // hold the reference.
    static const auto& r =
        *new auto(json::Record<capabilityGenerationContext>("capabilityGenerationContext")
                      .Field("capability_generation_execution",
                             &capabilityGenerationContext::Execution, json::kOmitEmpty)
                      .Field("execution_node_ids", &capabilityGenerationContext::ExecutionNodeIDs,
                             json::kOmitEmpty));
    return r;
  }
};

// The generation id is SourceID after the 22-character prefix: "capability-generation:gen-1" gives
// "gen-1". The min keeps substr from throwing on a shorter SourceID, which gives an empty id
// instead. The prefix itself is not checked here; identityMatches later compares the whole
// SourceID with the record's.
std::string generationIDOf(const WorkflowRunPO& run) {
  return run.SourceID.substr(
      std::min(run.SourceID.size(), capabilitygeneration::kSourcePrefix.size()));
}

// One of the three marks is enough. It stops starts and claims only; writing another status to the
// run stays possible.
bool closedForLaunch(const Record& record) {
  return record.CancelRequestedAt.has_value() || record.Rejected || record.Terminal;
}

// A null or empty column never matches, not even an empty wanted value, so two missing ids do not
// count as agreement.
bool columnEquals(const std::optional<std::string>& column, const std::string& want) {
  return column.has_value() && !column->empty() && *column == want;
}

// Compares columns already in memory, without a query. The expected client run id is computed from
// the run's own id, so a client run id copied from another run does not pass for this one.
bool identityMatches(const Record& record, const WorkflowRunPO& run) {
  return run.ClientRunID == record.ClientRunIDFor(run.WorkflowRunID) &&
         run.SourceID == record.SourceID() && run.UserID == record.UserID;
}

// With lock set, the row lock lasts only as long as the surrounding transaction, so pass true only
// with a transaction's session.
Result<Record> readRecord(const orm::Session& db, const Context& ctx, const std::string& id,
                          bool lock) {
  Record record;
  auto query = db.Model<Record>().Where("id = ?", id);
  if (lock) query.ForUpdate();
  if (Status st = query.Take(ctx, &record); !st) return Fail(st.error());
  return record;
}

// Callers lock the generation record first; taking this lock before it would break the lock order
// and could deadlock with another writer.
Result<WorkflowRunPO> lockRun(const orm::Session& tx, const Context& ctx, const std::string& id) {
  WorkflowRunPO run;
  Status st =
      tx.Model<WorkflowRunPO>().Where("workflow_run_id = ?", id).ForUpdate().Take(ctx, &run);
  if (!st) return Fail(st.error());
  return run;
}

// Malformed JSON, a non-object, and a missing or non-string key all answer false, so the caller
// reports them as one conflict and not as a parse error.
bool optionsNameGeneration(std::string_view options, const Record& record) {
  Result<json::Value> value = json::Parse(options);
  if (!value || !value->IsObject()) return false;
  const json::Value* canvas = value->Find("canvas_id");
  const json::Value* generation = value->Find("generation_id");
  return canvas != nullptr && canvas->IsString() && canvas->AsString() == record.CanvasID &&
         generation != nullptr && generation->IsString() && generation->AsString() == record.ID;
}

}  // namespace

// These keys are read back from stored runs, so renaming one would stop the readback from
// recognising contexts already written.
const json::Record<CapabilityGenerationExecutionRef>&
CapabilityGenerationExecutionRef::JsonRecord() {
  static const auto& r =
      *new auto(json::Record<CapabilityGenerationExecutionRef>("CapabilityGenerationExecutionRef")
                    .Field("generation_id", &CapabilityGenerationExecutionRef::GenerationID)
                    .Field("request_id", &CapabilityGenerationExecutionRef::RequestID)
                    .Field("member", &CapabilityGenerationExecutionRef::Member));
  return r;
}

// Looks at ClientRunID alone. Null answers false, so a caller may dereference the run after a true
// answer.
bool IsCapabilityGenerationRun(const WorkflowRunPO* run) {
  return run != nullptr && run->ClientRunID.starts_with(capabilitygeneration::kSourcePrefix);
}

// Goes from cheap checks to costly ones: the run's context, its columns, the admission and
// prepared members, then a fresh compile and the node run. The snapshot returned is the recompiled
// one, not one assembled from the run's columns. Status is not compared, so the proof does not
// depend on how far the run has got.
Result<std::optional<NativeMediaSnapshot>> ReadCapabilityGenerationExecution(
    const Store& store, const Context& ctx, const WorkflowRunPO* run) {
  if (!IsCapabilityGenerationRun(run)) return std::optional<NativeMediaSnapshot>();
  capabilityGenerationContext refs;
  // Checked before the first query, so a bad context costs no database read. Exactly one node id
  // is required: ["a","b"] is a conflict.
  if (Status st = json::Unmarshal(run->ContextRefs.text, &refs);
      !st || !refs.Execution || refs.ExecutionNodeIDs.size() != 1) {
    return Fail(generationConflict("capability generation run context"));
  }
  const CapabilityGenerationExecutionRef& ref = *refs.Execution;
  Result<Record> record = readRecord(store.db(), ctx, ref.GenerationID, false);
  if (!record) return Fail(record.error());
  // The run must be its own workflow, at version 1, ad hoc and without an initiating agent. The
  // test for a present WorkflowRunID also protects its dereference in the first-admission check
  // below.
  if (!identityMatches(*record, *run) || !record->WorkflowRunID || record->WorkflowRunID->empty() ||
      run->WorkflowID != run->WorkflowRunID || run->WorkflowVersion != 1 ||
      run->SourceType != "ad_hoc" || run->InitiatorAgentRunID.has_value() ||
      !columnEquals(run->ProjectID, record->ProjectID) ||
      !columnEquals(run->ThreadID, record->ThreadID) ||
      !columnEquals(run->CanvasID, record->CanvasID) ||
      ref.RequestID != record->PreparedRequestID) {
    return Fail(generationConflict("capability generation run identity"));
  }
  const nativeprotocol::Scope scope = record->Scope();
  const nativeprotocol::Store facts = nativeprotocol::NewStore(store.db());
  // Ties the member named in the context to this run: a context that names a member admitted under
  // another run's id fails here.
  Result<nativeprotocol::Admission> admission = facts.ReadAdmission(ctx, scope, ref.Member);
  if (!admission) return Fail(admission.error());
  if (admission->Outcome != nativeprotocol::kAdmissionAdmitted ||
      admission->ExecutionID != run->WorkflowRunID) {
    return Fail(generationConflict("capability generation admission"));
  }
  Result<nativeprotocol::PreparedRead> prepared =
      nativeprotocol::ReadPreparedMembers(facts, ctx, scope, ref.RequestID);
  if (!prepared) return Fail(prepared.error());
  const size_t count = prepared->Refs.size();
  // A nonzero count makes the later front() valid, and equal sizes let one index serve both Refs
  // and Members. Three prepared members against a record that counts two images is 3 != 2, a
  // conflict.
  if (count == 0 || count != static_cast<size_t>(record->ImageCount()) ||
      count != prepared->Snapshot.Members.size()) {
    return Fail(generationConflict("capability generation member count"));
  }
  std::optional<size_t> position;
  // Every member is checked, not just this run's, and the order counts because member i must carry
  // the record's i-th node id. With MediaType "image" the slot must be "image" and the interface
  // "media.generate.image".
  for (size_t i = 0; i < count; ++i) {
    const nativeprotocol::PreparedMember& member = prepared->Snapshot.Members[i];
    if (member.NodeID != record->NodeIDAt(static_cast<int>(i)) ||
        member.LogicalHandle != member.NodeID || member.OutputSlot != record->MediaType ||
        member.NodeInterface != "media.generate." + record->MediaType) {
      return Fail(generationConflict("capability generation member"));
    }
    if (prepared->Refs[i] == ref.Member) position = i;
  }
  if (!position) return Fail(generationConflict("capability generation member not prepared"));
  const nativeprotocol::PreparedMember& member = prepared->Snapshot.Members[*position];
  // The context states its node separately from its member, so the two must be shown to agree.
  if (refs.ExecutionNodeIDs.front() != member.NodeID) {
    return Fail(generationConflict("capability generation node selection"));
  }
  // The record's WorkflowRunID is the run of the first member. For a later image it differs from
  // this run's id, so it is compared with the first admission and not with the run.
  Result<nativeprotocol::Admission> first = facts.ReadAdmission(ctx, scope, prepared->Refs.front());
  if (!first) return Fail(first.error());
  if (first->Outcome != nativeprotocol::kAdmissionAdmitted ||
      first->ExecutionID != *record->WorkflowRunID) {
    return Fail(generationConflict("capability generation first admission"));
  }
  if (!optionsNameGeneration(prepared->Snapshot.Options.bytes, *record)) {
    return Fail(generationConflict("capability generation request options"));
  }
  // Compiling again from the prepared member and run id gives the plan this run should have, so a
  // changed checksum or input on the run row shows up here. A compile error is returned as it is,
  // but a failed checksum computation counts as a conflict.
  Result<NativeCompiledExecution> compiled =
      CompileNativeMediaSnapshot(ctx, member, run->WorkflowRunID);
  if (!compiled) return Fail(compiled.error());
  Result<std::string> checksum = NativeMemberPlanChecksum(&compiled->Plan);
  if (!checksum || *checksum != run->PlanChecksum ||
      !NativeExecutionInputsMatch(run->InputRefs.text,
                                  compiled->Snapshot.Execution.InputRefs.bytes)) {
    return Fail(generationConflict("capability generation inputs or checksum"));
  }
  Result<std::vector<WorkflowNodeRunPO>> nodeRuns = ListNodeRuns(store, ctx, run->WorkflowRunID);
  if (!nodeRuns) return Fail(nodeRuns.error());
  const CompiledPlanNode& planNode = compiled->Plan.Nodes.front();
  // Exactly one node run at attempt 1 is accepted; a second node run or a higher attempt makes the
  // readback a conflict.
  if (nodeRuns->size() != 1 ||
      (*nodeRuns)[0].NodeRunID != database::NativeMemberNodeRunID(run->WorkflowRunID) ||
      (*nodeRuns)[0].NodeID != member.NodeID || (*nodeRuns)[0].NodeType != planNode.NodeType ||
      (*nodeRuns)[0].NodeInterface != member.NodeInterface || (*nodeRuns)[0].Attempt != 1 ||
      !NativeExecutionInputsMatch((*nodeRuns)[0].InputRefs.text, planNode.InputRefs.bytes)) {
    return Fail(generationConflict("capability generation node run"));
  }
  return std::optional<NativeMediaSnapshot>(std::move(compiled->Snapshot));
}

// A run of another generation is a plain false, but for several images a failed proof is an error.
// Callers must therefore test the Result before its value.
Result<bool> capabilityGenerationOwns(const Store& store, const Context& ctx, const Record& record,
                                      const WorkflowRunPO* run) {
  if (run == nullptr || !identityMatches(record, *run) || !record.WorkflowRunID ||
      record.WorkflowRunID->empty()) {
    return false;
  }
  // With one image the record names the only run, so comparing ids is enough. With more it names
  // just the first image's run, and the others need the readback.
  if (record.ImageCount() == 1) return *record.WorkflowRunID == run->WorkflowRunID;
  Result<std::optional<NativeMediaSnapshot>> readback =
      ReadCapabilityGenerationExecution(store, ctx, run);
  if (!readback) return Fail(readback.error());
  return readback->has_value();
}

Result<Record> ReadCapabilityGenerationRunOwner(const Store& store, const Context& ctx,
                                                const WorkflowRunPO* run) {
  Result<std::optional<NativeMediaSnapshot>> readback =
      ReadCapabilityGenerationExecution(store, ctx, run);
  if (!readback) return Fail(readback.error());
  // A run that is not a capability-generation run gives an empty readback, which is a conflict
  // here because there is no owner to return. The size test makes front() below valid.
  if (!*readback || (*readback)->Execution.Draft.Nodes.size() != 1) {
    return Fail(generationConflict("capability generation run owner"));
  }
  Result<Record> record = readRecord(store.db(), ctx, generationIDOf(*run), false);
  if (!record) return Fail(record.error());
  // Changes only the returned copy; nothing is saved. For a second image this replaces the first
  // image's run id with that of the run asked about.
  record->NodeID = (*readback)->Execution.Draft.Nodes.front().ID;
  record->WorkflowRunID = run->WorkflowRunID;
  return std::move(*record);
}

GuardedStepResult UpdateCapabilityGenerationRunStatus(const Store& store, const Context& ctx,
                                                      const WorkflowRunPO* hint,
                                                      const UpdateWorkflowRunStatusOption* opt) {
  if (!IsCapabilityGenerationRun(hint)) return {};
  // From here on Handled is true even on failure, so the host does not fall back to the ordinary
  // status write and bypass the gate.
  if (opt == nullptr) return {true, Errorf("%w: run status option", nativeprotocol::ErrInvalid)};
  Status st = store.db().Transaction(ctx, [&](orm::Session& tx) -> Status {
    // The helpers below must work through the transaction's session; on the outer store their
    // writes would fall outside it and could wait on its own row locks.
    const Store onTx = store.OnTx(tx);
    Result<Record> record = readRecord(tx, ctx, generationIDOf(*hint), true);
    if (!record) return Fail(record.error());
    Result<WorkflowRunPO> run = lockRun(tx, ctx, hint->WorkflowRunID);
    if (!run) return Fail(run.error());
    Result<bool> owns = capabilityGenerationOwns(onTx, ctx, *record, &*run);
    if (!owns) return Fail(owns.error());
    if (!*owns) return generationConflict("capability generation does not own the run");
    // Tested before the launch gate, so "running" on a finished run is success without change, not
    // a closed launch. It comes after the ownership check, so a foreign run is never reported as
    // success.
    if (IsTerminalRunStatus(run->Status)) return Ok();
    // Only "running" is gated: a closed generation must still let its run be canceled or recorded
    // as failed.
    if (opt->Status == "running" && closedForLaunch(*record)) {
      return ErrCapabilityGenerationLaunchClosed;
    }
    if (opt->Status == "canceled")
      return CancelWorkflowRunAndNodeRuns(onTx, ctx, run->WorkflowRunID);
    return UpdateWorkflowRunStatus(onTx, ctx, run->WorkflowRunID, opt);
  });
  return {true, st ? Error() : st.error()};
}

GuardedStepResult ClaimCapabilityGenerationNode(const Store& store, const Context& ctx,
                                                const std::string& workflowID,
                                                const std::string& nodeID) {
  // This unlocked read only finds the generation id. Locking the run here would take it before the
  // generation record and reverse the lock order; the run is read again under lock below.
  Result<std::optional<WorkflowRunPO>> found = GetWorkflowRunByID(store, ctx, workflowID);
  if (!found) return {false, found.error()};
  if (!*found || !IsCapabilityGenerationRun(&**found)) return {};
  Status st = store.db().Transaction(ctx, [&](orm::Session& tx) -> Status {
    const Store onTx = store.OnTx(tx);
    Result<Record> record = readRecord(tx, ctx, generationIDOf(**found), true);
    if (!record) return Fail(record.error());
    Result<WorkflowRunPO> run = lockRun(tx, ctx, workflowID);
    if (!run) return Fail(run.error());
    WorkflowNodeRunPO node;
    // Matching both ids keeps a node run of another run from being claimed through this one.
    Status locked = tx.Model<WorkflowNodeRunPO>()
                        .Where("node_run_id = ? AND workflow_run_id = ?", nodeID, workflowID)
                        .ForUpdate()
                        .Take(ctx, &node);
    if (!locked) return Fail(locked.error());
    Result<bool> owns = capabilityGenerationOwns(onTx, ctx, *record, &*run);
    if (!owns) return Fail(owns.error());
    if (!*owns) return generationConflict("capability generation does not own the run");
    // Finished or closed states are told apart from mere mismatches: a failed run answers launch
    // closed, while a run still queued falls through to a conflict.
    if (closedForLaunch(*record) || IsTerminalRunStatus(run->Status) ||
        IsTerminalNodeRunStatus(node.Status)) {
      return ErrCapabilityGenerationLaunchClosed;
    }
    const std::vector<std::string> nodeIDs = record->NodeIDs();
    if (run->Status != "running" ||
        std::find(nodeIDs.begin(), nodeIDs.end(), node.NodeID) == nodeIDs.end()) {
      return generationConflict("capability generation node claim");
    }
    // Makes a repeated claim harmless, but the result does not tell the caller whether it made the
    // move or found it already made.
    if (node.Status == "running" || node.Status == "pending_confirmation") return Ok();
    if (node.Status != "pending") return generationConflict("capability generation node status");
    UpdateWorkflowNodeRunStatusOption move;
    move.Status = "running";
    return UpdateWorkflowNodeRunStatus(onTx, ctx, nodeID, &move);
  });
  return {true, st ? Error() : st.error()};
}

Status CancelCapabilityGenerationBeforeLaunch(const Store& store, const Context& ctx,
                                              const Record* hint) {
  if (hint == nullptr) return Errorf("%w: capability generation", nativeprotocol::ErrInvalid);
  return store.db().Transaction(ctx, [&](orm::Session& tx) -> Status {
    const Store onTx = store.OnTx(tx);
    Result<Record> record = readRecord(tx, ctx, hint->ID, true);
    if (!record) return Fail(record.error());
    // The cancel request must already be on the locked record; the hint supplies only the ids.
    if (!record->CancelRequestedAt || !record->WorkflowRunID || !hint->WorkflowRunID) {
      return generationConflict("capability generation cancellation");
    }
    Result<WorkflowRunPO> run = lockRun(tx, ctx, *hint->WorkflowRunID);
    if (!run) return Fail(run.error());
    Result<bool> owns = capabilityGenerationOwns(onTx, ctx, *record, &*run);
    if (!owns) return Fail(owns.error());
    if (!*owns) return generationConflict("capability generation does not own the run");
    if (run->Status != "queued") return Ok();
    // Counts node runs in any status but "pending", finished ones included.
    // ClaimCapabilityGenerationNode needs the generation lock held here, so it cannot start a node
    // between this count and the updates.
    Result<int64_t> started = tx.Model<WorkflowNodeRunPO>()
                                  .Where("workflow_run_id = ? AND status <> ?", run->WorkflowRunID,
                                         std::string("pending"))
                                  .Count(ctx);
    if (!started) return Fail(started.error());
    if (*started > 0) return Ok();
    // One time serves both updates, so the run and its node runs get the same completed_at.
    const Time now = tx.Now().UTC();
    Result<int64_t> canceled =
        tx.Model<WorkflowRunPO>()
            .Where("workflow_run_id = ?", run->WorkflowRunID)
            .UpdateColumns(ctx, orm::ColumnMap{{"status", std::string("canceled")},
                                               {"completed_at", now},
                                               {"updated_at", now}});
    if (!canceled) return Fail(canceled.error());
    // The status condition repeats what the count established, so a node run that had started
    // would not be overwritten.
    Result<int64_t> nodes =
        tx.Model<WorkflowNodeRunPO>()
            .Where("workflow_run_id = ? AND status = ?", run->WorkflowRunID, std::string("pending"))
            .UpdateColumns(ctx, orm::ColumnMap{{"status", std::string("canceled")},
                                               {"completed_at", now},
                                               {"updated_at", now}});
    if (!nodes) return Fail(nodes.error());
    return Ok();
  });
}

}  // namespace zelnor::workflow
