/*
 * Reads and writes workflow versions, runs and node runs through the store's orm session. Keyed
 * lookups turn a blank id into an empty answer before any SQL and then share firstOrNone; the two
 * filtered lists count the matching rows first and page the same query afterwards. Creating a run
 * is a fixed sequence: freeze billing into opt, check the nodes, open a plain or a fenced
 * transaction, insert from copies, and copy the results back after the commit. Binding a context
 * key reads the run under a row lock and then rewrites the whole context_refs object.
 */
#include "zelnor/workflow/runs/runs.h"

#include <map>
#include <utility>

#include "zelnor/base/json/reader.h"
#include "zelnor/base/json/record.h"
#include "zelnor/base/strconv.h"
#include "zelnor/base/strings.h"
#include "zelnor/common/plombilling/plombilling.h"
#include "zelnor/database/accounts/accountdeletion/guard.h"
#include "zelnor/database/caller_id.h"
#include "zelnor/orm/errors.h"
#include "zelnor/workflow/runs/admission.h"
#include "zelnor/workflow/runs/admission_internal.h"
#include "zelnor/workflow/runs/runs_internal.h"

namespace zelnor::workflow {

namespace plombilling = common::plombilling;

namespace {

// Runs q for at most one row, so the caller's Order decides which of several matches is returned.
// A query without a match is an empty optional, not an error; a real failure is prefixed with what
// and wrapped with %w, so the cause can still be tested with Is.
template <class T>
Result<std::optional<T>> firstOrNone(orm::Query<T> q, const Context& ctx, const char* what) {
  Result<std::optional<T>> row = std::move(q).Limit(1).TakeOrNone(ctx);
  if (!row) return Fail(Errorf("%s: %w", what, row.error()));
  return row;
}

// Limit and offset apply only when above zero.
template <class T>
orm::Query<T> paged(orm::Query<T> q, int offset, int limit) {
  if (limit > 0) q.Limit(limit);
  if (offset > 0) q.Offset(offset);
  return q;
}

}  // namespace

// ---- versions

Status CreateWorkflowVersion(const Store& store, const Context& ctx, WorkflowVersionPO* version) {
  if (version == nullptr) return Error::New("create workflow version: version is required");
  if (Status st = store.db().Create(ctx, version); !st) {
    return Fail(Errorf("create workflow version: %w", st.error()));
  }
  return Ok();
}

// A blank id and an unknown version give the same answer, an empty optional without an error, so
// callers must test the optional as well as the Result.
Result<std::optional<WorkflowVersionPO>> GetWorkflowVersion(const Store& store, const Context& ctx,
                                                            const std::string& workflow_id,
                                                            int64_t version) {
  if (database::BlankID(workflow_id)) return std::optional<WorkflowVersionPO>();
  Result<std::optional<WorkflowVersionPO>> got =
      firstOrNone(store.db()
                      .Model<WorkflowVersionPO>()
                      .Where("workflow_id = ? AND version = ?", workflow_id, version)
                      .Order("id ASC"),
                  ctx, "get workflow version");
  if (!got) return Fail(got.error());
  // The status of AfterFind is dropped on purpose of the cast: the row is returned whatever the
  // hook reports. It must run after the has_value check, since it takes a pointer into the
  // optional.
  if (got->has_value()) (void)AfterFind(&**got);
  return got;
}

Status MarkWorkflowVersionPublished(const Store& store, const Context& ctx,
                                    const std::string& workflow_id, int64_t version) {
  // Unlike the lookups, a blank id is an error here: a write that silently matched nothing would
  // look like a successful publish.
  if (Status st = database::CheckCallerID("workflow id", workflow_id); !st) {
    return Fail(st.error());
  }
  // The draft condition sits in the UPDATE itself, so two publishers need no lock: the later one
  // matches no row and the first published_at stays. The count of changed rows is not passed on; a
  // caller that must know reads the version again.
  Result<int64_t> changed =
      store.db()
          .Model<WorkflowVersionPO>()
          .Where("workflow_id = ? AND version = ? AND status = ?", workflow_id, version,
                 std::string(kWorkflowVersionDraft))
          .UpdateColumns(ctx, orm::ColumnMap{{"status", std::string(kWorkflowVersionPublished)},
                                             {"published_at", store.db().Now()}});
  if (!changed) return Fail(Errorf("publish workflow version: %w", changed.error()));
  return Ok();
}

Result<Page<WorkflowVersionPO>> ListWorkflowVersions(const Store& store, const Context& ctx,
                                                     const ListWorkflowVersionsOption* opt) {
  const ListWorkflowVersionsOption none;
  // A null opt behaves like a default one: no filters, no offset and no limit.
  const ListWorkflowVersionsOption& o = opt != nullptr ? *opt : none;
  orm::Query<WorkflowVersionPO> q = store.db().Model<WorkflowVersionPO>();
  if (!o.WorkflowID.empty()) q.Where("workflow_id = ?", o.WorkflowID);
  if (!o.OwnerType.empty()) q.Where("owner_type = ?", o.OwnerType);
  if (!o.OwnerID.empty()) q.Where("owner_id = ?", o.OwnerID);
  if (!o.Status.empty()) q.Where("status = ?", o.Status);
  if (o.CreatedByUser) q.Where("created_by = ?", *o.CreatedByUser);
  Page<WorkflowVersionPO> page;
  // The count runs while q holds just the filters. Adding the limit before this line would make
  // Total the size of the page instead of the number of matches. Count and Find are separate
  // statements, so a row written between them can make the two disagree.
  Result<int64_t> total = q.Count(ctx);
  if (!total) return Fail(Errorf("count workflow versions: %w", total.error()));
  page.Total = *total;
  // Versions of one workflow stay together, the highest number first. With a Limit of 0 paged adds
  // no limit and the whole result is loaded.
  Status st = paged(std::move(q).Order("workflow_id ASC, version DESC"), o.Offset, o.Limit)
                  .Find(ctx, &page.Items);
  if (!st) return Fail(Errorf("list workflow versions: %w", st.error()));
  for (WorkflowVersionPO& v : page.Items) (void)AfterFind(&v);
  return page;
}

// ---- runs

Status freezeWorkflowPlomBilling(const Context& ctx, WorkflowRunPO* run) {
  // Stripping comes before the contract is looked at, so a snapshot that arrived inside the
  // caller's context_refs is dropped on both paths and the one stored can come from ctx alone.
  // Text that is not an object fails here.
  Result<std::string> stripped = plombilling::StripJSON(run->ContextRefs.text);
  if (!stripped) return Fail(stripped.error());
  const plombilling::Contract contract = plombilling::Current(ctx);
  // Without a contract the stripped context is stored and the run carries no snapshot.
  if (contract.kind() == plombilling::Kind::kNone) {
    run->ContextRefs = orm::Json(std::move(*stripped));
    return Ok();
  }
  const plombilling::Snapshot* snapshot = contract.snapshot();
  if (snapshot == nullptr) return plombilling::ErrInvalidSnapshot;
  if (Status st = plombilling::CheckOwner(ctx, snapshot->OwnerID); !st) return Fail(st.error());
  // The snapshot must belong to this very run: same user and same project. The test for an absent
  // project stands before the dereference, and a run without a project is refused under a
  // contract.
  if (run->UserID != snapshot->UserID || !run->ProjectID ||
      *run->ProjectID != snapshot->ProjectID) {
    return plombilling::ErrInvalidSnapshot;
  }
  Result<std::string> encoded = plombilling::Encode(*snapshot);
  if (!encoded) return Fail(encoded.error());
  // The snapshot is written into the stripped text, so the caller's other keys survive next to it.
  Result<std::string> written = plombilling::WriteJSON(*stripped, *encoded);
  if (!written) return Fail(written.error());
  run->ContextRefs = orm::Json(std::move(*written));
  return Ok();
}

// The steps before the transaction can refuse without touching the database. BeforeCreate, the
// admission and the inserts share one transaction, so a failure in a later step also undoes the
// earlier ones. Errors from inside it get the outer "create workflow run" prefix on top of their
// own.
Status CreateWorkflowRun(const Store& store, const Context& ctx, CreateWorkflowRunOption* opt) {
  if (opt == nullptr || !opt->Run) return Error::New("create workflow run: run is required");
  // This changes opt->Run in place, and the change stays even if the transaction fails later.
  // Calling again with the same opt is fine, because the freeze strips the earlier snapshot before
  // writing a new one.
  if (Status st = freezeWorkflowPlomBilling(ctx, &*opt->Run); !st) return Fail(st.error());
  for (const std::optional<WorkflowNodeRunPO>& node : opt->NodeRuns) {
    // A run without a canvas is not walked by the admission; no absent entry reaches the insert.
    if (!node) return Error::New("create workflow run contains nil node");
  }
  // The inserts fill these copies instead of opt, so a rolled-back attempt leaves no generated ids
  // or times in the caller's rows.
  WorkflowRunPO run = *opt->Run;
  std::vector<WorkflowNodeRunPO> nodes;
  // The body shared by the plain and the fenced transaction. It refills run and nodes from opt
  // each time it is called, so nothing from an earlier call leaks into the next.
  auto create = [&](const orm::Session& tx) -> Status {
    if (opt->BeforeCreate) {
      if (Status pre = opt->BeforeCreate(tx); !pre) {
        return Fail(Errorf("create workflow run precondition: %w", pre.error()));
      }
    }
    // Admission comes after the caller's precondition and before the run row, so a refusal leaves
    // nothing to insert and the canvas lock is held before the run is written.
    if (Status admitted = guardInitialCanvasMediaAdmission(tx, ctx, *opt); !admitted) {
      return Fail(admitted.error());
    }
    run = *opt->Run;
    if (Status created = tx.Create(ctx, &run); !created) {
      return Fail(Errorf("create workflow run row: %w", created.error()));
    }
    nodes.clear();
    nodes.reserve(opt->NodeRuns.size());
    // Dereferencing is allowed because absent entries were refused before the transaction began.
    for (const std::optional<WorkflowNodeRunPO>& node : opt->NodeRuns) nodes.push_back(*node);
    // The batch size equals the number of nodes, which puts them into one INSERT; the check keeps
    // a run without nodes from asking for batches of size 0.
    if (!nodes.empty()) {
      Result<int64_t> inserted =
          tx.Model<WorkflowNodeRunPO>().CreateInBatches(ctx, &nodes, nodes.size());
      if (!inserted) return Fail(Errorf("create workflow node runs: %w", inserted.error()));
    }
    return Ok();
  };
  Status st = Ok();
  const std::optional<database::Database>& deletion = store.accountDeletionDB();
  // Both conditions are needed: a store may hold a handle whose guards are switched off, and it
  // then takes the plain transaction.
  if (deletion.has_value() && deletion->AccountDeletionGuardsEnabled()) {
    // The run's user and project (its workspaces, or its owner without one) are fenced first, so
    // no run appears for a person or workspace being deleted.
    const database::Database guarded = deletion->WithTx(store.db());
    // An absent project is passed as an empty id, which the guard refuses, so with guards on a run
    // without a project cannot be created. The create body runs on the guard's own transaction,
    // after the fence keys are taken.
    st = database::WithAccountDeletionRunWrite(
        guarded, ctx, opt->Run->UserID, opt->Run->ProjectID.value_or(""),
        [&](const database::Database& in_tx) -> Status { return create(in_tx.DB); });
  } else {
    st = store.db().Transaction(ctx, [&](orm::Session& tx) -> Status { return create(tx); });
  }
  if (!st) return Fail(Errorf("create workflow run: %w", st.error()));
  // Only a committed creation hands back the stored ids and times.
  opt->Run = std::move(run);
  // The indexes line up because nodes was filled from NodeRuns one by one and in order.
  for (size_t i = 0; i < nodes.size(); ++i) opt->NodeRuns[i] = std::move(nodes[i]);
  return Ok();
}

Result<std::optional<WorkflowRunPO>> GetWorkflowRunByID(const Store& store, const Context& ctx,
                                                        const std::string& workflow_run_id) {
  if (database::BlankID(workflow_run_id)) return std::optional<WorkflowRunPO>();
  return firstOrNone(store.db()
                         .Model<WorkflowRunPO>()
                         .Where("workflow_run_id = ?", workflow_run_id)
                         .Order("id ASC"),
                     ctx, "get workflow run by id");
}

Result<std::optional<WorkflowRunPO>> GetWorkflowRunByClientRunID(const Store& store,
                                                                 const Context& ctx,
                                                                 const std::string& thread_id,
                                                                 const std::string& client_run_id) {
  // Either blank id ends the lookup, so a run is never matched by its thread alone or by its
  // client id alone.
  if (database::BlankID(thread_id) || database::BlankID(client_run_id)) {
    return std::optional<WorkflowRunPO>();
  }
  return firstOrNone(store.db()
                         .Model<WorkflowRunPO>()
                         .Where("thread_id = ? AND client_run_id = ?", thread_id, client_run_id)
                         .Order("created_at DESC, id DESC"),
                     ctx, "get workflow run by client_run_id");
}

// The counterpart of GetWorkflowRunByClientRunID for runs outside a thread. An absent thread and
// an empty one count as the same, and the order is ascending, so later duplicates do not change
// the answer.
Result<std::optional<WorkflowRunPO>> GetWorkflowRunByProjectClientRunID(
    const Store& store, const Context& ctx, const std::string& project_id,
    const std::string& source_type, const std::string& source_id,
    const std::string& client_run_id) {
  if (database::BlankID(project_id) || database::BlankID(source_type) ||
      database::BlankID(source_id) || database::BlankID(client_run_id)) {
    return std::optional<WorkflowRunPO>();
  }
  return firstOrNone(
      store.db()
          .Model<WorkflowRunPO>()
          .Where("project_id = ? AND source_type = ? AND source_id = ? AND client_run_id = ?",
                 project_id, source_type, source_id, client_run_id)
          .Where("thread_id IS NULL OR thread_id = ''")
          .Order("created_at ASC, id ASC"),
      ctx, "get workflow run by project client_run_id");
}

std::string escapeWorkflowRunLikePattern(std::string_view id) {
  std::string out;
  out.reserve(id.size());
  for (char c : id) {
    // The escape sign itself has to be escaped too, otherwise an id holding "!" would change the
    // meaning of the character after it. "a!b%c_d" becomes "a!!b!%c!_d".
    if (c == '!' || c == '%' || c == '_') out += '!';
    out += c;
  }
  return out;
}

Result<Page<WorkflowRunPO>> ListWorkflowRuns(const Store& store, const Context& ctx,
                                             const ListWorkflowRunsOption* opt) {
  const ListWorkflowRunsOption none;
  const ListWorkflowRunsOption& o = opt != nullptr ? *opt : none;
  orm::Query<WorkflowRunPO> q = store.db().Model<WorkflowRunPO>();
  if (!o.ClientRunID.empty()) q.Where("client_run_id = ?", o.ClientRunID);
  // This filter is trimmed, the others are compared as given. An invocation id of spaces adds no
  // condition.
  const std::string invocation(TrimSpace(o.ClientInvocationID));
  if (!invocation.empty()) {
    // Matches the run named exactly like the invocation and those named below it. For "inv_1" the
    // pattern is "inv!_1:workflow:%", which takes "inv_1:workflow:abc" but neither
    // "invX1:workflow:abc" nor "inv_1:other". The equality uses the unescaped id, since escaping
    // matters to LIKE alone.
    q.Where("client_run_id = ? OR client_run_id LIKE ? ESCAPE '!'", invocation,
            escapeWorkflowRunLikePattern(invocation) + ":workflow:%");
  }
  if (!o.WorkflowID.empty()) q.Where("workflow_id = ?", o.WorkflowID);
  if (!o.SourceType.empty()) q.Where("source_type = ?", o.SourceType);
  if (!o.SourceID.empty()) q.Where("source_id = ?", o.SourceID);
  if (!o.ProjectID.empty()) q.Where("project_id = ?", o.ProjectID);
  if (!o.ThreadID.empty()) q.Where("thread_id = ?", o.ThreadID);
  if (!o.CanvasID.empty()) q.Where("canvas_id = ?", o.CanvasID);
  if (o.WorkspaceID) q.Where("workspace_id = ?", *o.WorkspaceID);
  if (o.UserID) q.Where("user_id = ?", *o.UserID);
  if (!o.Status.empty()) q.Where("status = ?", o.Status);
  Page<WorkflowRunPO> page;
  // Counted before order, offset and limit are added, so Total covers the filters whatever page is
  // asked for.
  Result<int64_t> total = q.Count(ctx);
  if (!total) return Fail(Errorf("count workflow runs: %w", total.error()));
  page.Total = *total;
  // Ties in created_at are broken by id, so pages do not overlap.
  Status st = paged(std::move(q).Order("created_at DESC, id DESC"), o.Offset, o.Limit)
                  .Find(ctx, &page.Items);
  if (!st) return Fail(Errorf("list workflow runs: %w", st.error()));
  return page;
}

Result<MergeWorkflowRunContextResult> MergeWorkflowRunContextObject(
    const Store& store, const Context& ctx, const std::string& workflow_run_id,
    const std::string& key, const orm::Json& value) {
  // The key and value go into jsonb as they are: text it cannot hold (a NUL byte, which would be
  // written as \u0000, or bytes that are not UTF-8, which the encoder would replace) is refused.
  auto storable = [](std::string_view s) { return StorableText(s); };
  // These checks stand before the transaction, so a refusal sends no statement. They look at the
  // text only: whether value is well-formed JSON shows when the merged object is encoded below.
  if (!store.HasDB() || TrimSpace(workflow_run_id).empty() || TrimSpace(key).empty() ||
      !storable(key) || !storable(value.text)) {
    return Fail(Error::New("workflow run context binding requires a store, run id and key"));
  }
  MergeWorkflowRunContextResult result;
  Status st = store.db().Transaction(ctx, [&](orm::Session& tx) -> Status {
    WorkflowRunPO run;
    // The row lock makes the check and the write one step. Of two callers binding the same key,
    // the second waits, then reads the first one's value and reports it as Existing. An unknown
    // run surfaces as the unwrapped record-not-found error.
    Status read = tx.Model<WorkflowRunPO>()
                      .Where("workflow_run_id = ?", workflow_run_id)
                      .Order("id ASC")
                      .Limit(1)
                      .ForUpdate()
                      .Take(ctx, &run);
    if (!read) return Fail(read.error());
    std::map<std::string, json::RawJSON> fields;
    // A run without context starts from an empty map, and so does a stored JSON null. Other values
    // that are not objects, such as "[1]", fail the decode and leave the row alone.
    if (!run.ContextRefs.empty()) {
      json::ReadOptions options;
      options.duplicates = json::Duplicates::kLastWins;
      options.max_depth = 64;
      if (Status dec = json::Unmarshal(run.ContextRefs.text, &fields, json::kLenient, options);
          !dec) {
        return Fail(Errorf("decode workflow run context_refs: %w", dec.error()));
      }
    }
    // The key is already bound: its value is returned and no update is sent, so updated_at does
    // not move either.
    if (auto it = fields.find(key); it != fields.end()) {
      result.Existing = orm::Json(it->second.bytes);
      result.Bound = false;
      return Ok();
    }
    // Members are kept as raw JSON, so the values under the other keys pass through without being
    // interpreted.
    fields[key] = json::RawJSON{value.text};
    Result<std::string> encoded = json::Marshal(fields);
    if (!encoded) return Fail(Errorf("encode workflow run context_refs: %w", encoded.error()));
    // Updates the locked row by its own id. The complete object is written back, which would lose
    // a concurrent binding if the read above did not hold the lock.
    Result<int64_t> changed =
        tx.Model<WorkflowRunPO>()
            .Where("id = ?", run.ID)
            .UpdateColumns(ctx, orm::ColumnMap{{"context_refs", orm::Json(std::move(*encoded))},
                                               {"updated_at", tx.Now().UTC()}});
    if (!changed) return Fail(changed.error());
    result.Existing = orm::Json();
    result.Bound = true;
    return Ok();
  });
  if (!st) return Fail(st.error());
  return result;
}

// ---- the agent projection's reads

bool HasAgentProjectionTables(const Store& store) {
  // Answers false for a missing store, for a missing table and for a failed check alike, so false
  // does not prove that the tables are absent. The background context keeps a caller's
  // cancellation out of it.
  if (!store.HasDB()) return false;
  const Context ctx = Context::Background();
  Result<bool> runs = store.db().HasTable(ctx, WorkflowRunPO::TableName());
  Result<bool> nodes = store.db().HasTable(ctx, WorkflowNodeRunPO::TableName());
  return runs && *runs && nodes && *nodes;
}

Result<std::vector<WorkflowRunPO>> ListRunsForAgentProjection(const Store& store,
                                                              const Context& ctx,
                                                              const std::string& agent_run_id) {
  std::vector<WorkflowRunPO> out;
  if (database::BlankID(agent_run_id)) return out;
  Status st = store.db()
                  .Model<WorkflowRunPO>()
                  .Where("initiator_agent_run_id = ?", agent_run_id)
                  .Order("workflow_run_id ASC")
                  .Find(ctx, &out);
  if (!st) return Fail(st.error());
  return out;
}

// Pages by key instead of offset: pass the last WorkflowRunID of one page as after_workflow_run_id
// for the next, and an empty string for the first. The strict ">" together with the ascending
// order keeps pages from repeating a run. The limit goes to the query as given, without the
// above-zero rule of paged.
Result<std::vector<WorkflowRunPO>> ListRunsPageForAgentProjection(
    const Store& store, const Context& ctx, const std::string& agent_run_id,
    const std::string& after_workflow_run_id, int limit) {
  std::vector<WorkflowRunPO> out;
  if (database::BlankID(agent_run_id)) return out;
  orm::Query<WorkflowRunPO> q =
      store.db().Model<WorkflowRunPO>().Where("initiator_agent_run_id = ?", agent_run_id);
  if (!after_workflow_run_id.empty()) q.Where("workflow_run_id > ?", after_workflow_run_id);
  Status st = std::move(q).Order("workflow_run_id ASC").Limit(limit).Find(ctx, &out);
  if (!st) return Fail(st.error());
  return out;
}

Result<std::vector<WorkflowNodeRunPO>> ListNodesForAgentProjection(
    const Store& store, const Context& ctx, const std::string& workflow_run_id) {
  std::vector<WorkflowNodeRunPO> out;
  if (database::BlankID(workflow_run_id)) return out;
  Status st = store.db()
                  .Model<WorkflowNodeRunPO>()
                  .Where("workflow_run_id = ?", workflow_run_id)
                  .Order("created_at ASC, node_run_id ASC")
                  .Find(ctx, &out);
  if (!st) return Fail(st.error());
  return out;
}

// Same rows as ListNodesForAgentProjection, sorted by attempt alone; the order among equal
// attempts is not fixed.
Result<std::vector<WorkflowNodeRunPO>> ListNodeAttemptsForAgentProjection(
    const Store& store, const Context& ctx, const std::string& workflow_run_id) {
  std::vector<WorkflowNodeRunPO> out;
  if (database::BlankID(workflow_run_id)) return out;
  Status st = store.db()
                  .Model<WorkflowNodeRunPO>()
                  .Where("workflow_run_id = ?", workflow_run_id)
                  .Order("attempt ASC")
                  .Find(ctx, &out);
  if (!st) return Fail(st.error());
  return out;
}

}  // namespace zelnor::workflow
