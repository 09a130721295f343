/*
 * Stores the output versions of workflow agent nodes and the follow-up requests made for their
 * runs. Rows are kept as history, and is_current marks the version in force for a project, node
 * and output slot. The two paths that change that mark, creating versions and selecting an older
 * one, work the same way: inside one transaction they lock the slot, demote its current rows, then
 * insert or promote the new one. Collection items span many slots, so a new message's items first
 * retire the node's whole previous collection. The remaining functions are single queries, several
 * of which answer blank ids without touching the database.
 */
#include "zelnor/database/conversations/agent/node_outputs.h"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>
#include <utility>

#include "zelnor/base/strings.h"
#include "zelnor/database/caller_id.h"
#include "zelnor/database/conversations/agent/node_outputs_internal.h"
#include "zelnor/database/id_lists.h"
#include "zelnor/orm/errors.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {
namespace {

// Keeps the parts of a joined key apart, so that "ab" + "c" and "a" + "bc" give different texts.
constexpr char kNodeOutputsSeparator = '\x1f';
// The prefix, the LIKE pattern and the family slot describe the same set of slots and must change
// together. The prefix sorts rows in memory, the pattern finds them in SQL, and the family slot
// stands for the whole set when a lock key is built.
constexpr std::string_view kNodeOutputsItemPrefix = "result::items::";
constexpr std::string_view kNodeOutputsItemPattern = "result::items::%";
constexpr std::string_view kNodeOutputsItemFamilySlot = "result::items::*";

using NodeOutputsVersionQuery = orm::Query<WorkflowAgentNodeOutputVersionPO>;
using NodeOutputsRequestQuery = orm::Query<WorkflowAgentNodeFollowupRequestPO>;

std::string nodeOutputsTrimmed(std::string_view s) { return std::string(TrimSpace(s)); }

// Sets is_current = false (and updated_at = now) on the rows of the condition that are current.
Status nodeOutputsDemote(const Database& tx, const Context& ctx, std::string_view projectID,
                         std::string_view nodeID, std::string_view slotCondition,
                         std::string_view slotValue) {
  // slotCondition is pasted into the SQL text, so it must be a fixed fragment with exactly one
  // placeholder, which slotValue fills as the third bound value. Callers pass "output_slot = ?"
  // for one slot or "output_slot LIKE ?" for the whole collection.
  Result<int64_t> changed = tx.DB.Model<WorkflowAgentNodeOutputVersionPO>()
                                .Where("project_id = ? AND node_id = ? AND " +
                                           std::string(slotCondition) + " AND is_current = ?",
                                       projectID, nodeID, slotValue, true)
                                .Update(ctx, "is_current", false);
  if (!changed) return Fail(changed.error());
  return Ok();
}

// Reads through whichever handle it is given: with the transaction's handle, the result includes
// that transaction's own demotions and promotions.
Result<std::vector<WorkflowAgentNodeOutputVersionPO>> nodeOutputsCurrent(const Database& db,
                                                                         const Context& ctx,
                                                                         std::string_view projectID,
                                                                         std::string_view nodeID) {
  return db.DB.Model<WorkflowAgentNodeOutputVersionPO>()
      .Where("project_id = ? AND node_id = ? AND is_current = ?", projectID, nodeID, true)
      .Order("output_slot ASC")
      .All(ctx);
}

// Turns a lookup that finds no row into an empty optional, so callers can tell "no such request"
// from a failed query.
Result<std::optional<WorkflowAgentNodeFollowupRequestPO>> nodeOutputsFirstRequest(
    const Context& ctx, const NodeOutputsRequestQuery& q) {
  return q.FirstOrNone(ctx);
}

// The collection items one message brings for a node: (project, node, run, message), untrimmed.
using NodeOutputsItemGroup = std::tuple<std::string, std::string, std::string, std::string>;

// Retires the node's current collection when the group's message brings items not stored yet,
// under the family lock of the node's item slots.
Status nodeOutputsRetireCollection(const Database& tx, const Context& ctx,
                                   const NodeOutputsItemGroup& group, int64_t delivered) {
  // Example: message B brings 2 items while message A's 3 are current. Nothing is stored for B, 0
  // < 2, so A's 3 rows are demoted and the caller then inserts B's 2. Demoting slot by slot would
  // leave A's third item current. If A is delivered again later, 3 >= 3 returns early and B's
  // collection stays current.
  const auto& [projectID, nodeID, runID, messageID] = group;
  auto stored = [&]() {
    return tx.DB.Model<WorkflowAgentNodeOutputVersionPO>()
        .Where("agent_platform_run_id = ? AND message_id = ? AND output_slot LIKE ?", runID,
               messageID, kNodeOutputsItemPattern)
        .Count(ctx);
  };
  Result<int64_t> before = stored();
  if (!before) return Fail(before.error());
  // A full replay leaves here without waiting for the family lock.
  if (*before >= delivered) return Ok();
  Status locked = lockWorkflowAgentOutputSlot(
      tx, ctx, newWorkflowAgentOutputSlotKey(projectID, nodeID, kNodeOutputsItemFamilySlot));
  if (!locked) return Fail(locked.error());
  // A concurrent delivery of the same message may have stored it while this one waited: then the
  // current collection is that message's and stays.
  Result<int64_t> after = stored();
  if (!after) return Fail(after.error());
  if (*after >= delivered) return Ok();
  return nodeOutputsDemote(tx, ctx, projectID, nodeID, "output_slot LIKE ?",
                           kNodeOutputsItemPattern);
}

}  // namespace

// ---- slot keys and their lock

std::string workflowAgentOutputSlotKey::String() const {
  // This text is both the sort key for lock order and the input of the advisory lock's hash, so
  // every process must build it identically to meet on the same lock.
  std::string s = ProjectID;
  s += kNodeOutputsSeparator;
  s += NodeID;
  s += kNodeOutputsSeparator;
  s += OutputSlot;
  return s;
}

// Trims each part, so ids that differ only in surrounding whitespace lead to the same lock.
workflowAgentOutputSlotKey newWorkflowAgentOutputSlotKey(std::string_view projectID,
                                                         std::string_view nodeID,
                                                         std::string_view outputSlot) {
  return workflowAgentOutputSlotKey{nodeOutputsTrimmed(projectID), nodeOutputsTrimmed(nodeID),
                                    nodeOutputsTrimmed(outputSlot)};
}

// Must run inside the transaction that goes on to change the slot: both kinds of lock last until
// that transaction ends, and there is no unlock call.
Status lockWorkflowAgentOutputSlot(const Database& db, const Context& ctx,
                                   const workflowAgentOutputSlotKey& key) {
  if (db.DB.Dialect() == orm::kPostgres) {
    std::string text = "workflow_agent_output_slot";
    text += kNodeOutputsSeparator;
    text += key.String();
    // The advisory lock needs no existing row, so it also covers a slot that has no version yet.
    // The key text is hashed to the 64-bit number the lock takes; two keys with the same hash
    // would merely wait for each other.
    Result<int64_t> r =
        db.DB.Exec(ctx, "SELECT pg_advisory_xact_lock(hashtextextended(?, 0))", text);
    if (!r) return Fail(r.error());
    return Ok();
  }
  // Other dialects lock the slot's existing rows instead, in id order so that two transactions
  // reach the same rows in the same sequence. The rows read are not used.
  ZELNOR_RETURN_IF_ERROR(db.DB.Model<WorkflowAgentNodeOutputVersionPO>()
                             .Where("project_id = ? AND node_id = ? AND output_slot = ?",
                                    key.ProjectID, key.NodeID, key.OutputSlot)
                             .Order("id ASC")
                             .ForUpdate()
                             .All(ctx));
  return Ok();
}

// ---- output versions

Status CreateWorkflowAgentNodeOutputVersions(
    const Database& db, const Context& ctx,
    std::span<const WorkflowAgentNodeOutputVersionPO> versions) {
  if (versions.empty()) return Ok();
  // Collection items per message; the map's order is the ascending order of the family keys (a
  // node's groups side by side), so the family locks are taken in ascending key order.
  std::map<std::pair<std::string, NodeOutputsItemGroup>, int64_t> groups;
  std::set<std::string> slotTexts;
  std::map<std::string, workflowAgentOutputSlotKey> slotKeys;
  for (const WorkflowAgentNodeOutputVersionPO& v : versions) {
    // Versions that are not current never change which row is in force, so they need neither a
    // slot lock nor a place in a collection group.
    if (!v.IsCurrent) continue;
    workflowAgentOutputSlotKey key =
        newWorkflowAgentOutputSlotKey(v.ProjectID, v.NodeID, v.OutputSlot);
    std::string text = key.String();
    // Several versions of one slot collapse into one entry, so each slot is locked once per batch.
    slotKeys.emplace(text, std::move(key));
    if (v.OutputSlot.starts_with(kNodeOutputsItemPrefix)) {
      std::string family =
          newWorkflowAgentOutputSlotKey(v.ProjectID, v.NodeID, kNodeOutputsItemFamilySlot).String();
      // Counts the batch's current items per message: three items from one message give one group
      // with the value 3, which is later compared with the number of rows stored for that message.
      ++groups[{std::move(family),
                NodeOutputsItemGroup{v.ProjectID, v.NodeID, v.AgentPlatformRunID, v.MessageID}}];
    }
  }
  return db.DB.Transaction(ctx, [&](orm::Session& session) -> Status {
    // The locks belong to this transaction, so every helper below must be given tx and not db.
    const Database tx = db.WithTx(session);
    // Collections are retired before any row is inserted; afterwards, the LIKE demotion would also
    // hit the items just added by this batch.
    for (const auto& [group, delivered] : groups) {
      Status st = nodeOutputsRetireCollection(tx, ctx, group.second, delivered);
      if (!st) return Fail(st.error());
    }
    // A fixed order keeps two batches from waiting on each other: with slots {b, a} and {a, b},
    // both ask for a first. All slot locks are taken before the first insert.
    for (const auto& [text, key] : slotKeys) {  // ascending by text (byte order)
      Status st = lockWorkflowAgentOutputSlot(tx, ctx, key);
      if (!st) return Fail(st.error());
    }
    for (const WorkflowAgentNodeOutputVersionPO& v : versions) {
      // Run, message and slot together identify a delivered output. The check comes after the
      // locks, so a delivery that waited for a concurrent one looks for its rows only once that
      // one has finished.
      Result<bool> stored =
          tx.DB.Model<WorkflowAgentNodeOutputVersionPO>()
              .Where("agent_platform_run_id = ? AND message_id = ? AND output_slot = ?",
                     v.AgentPlatformRunID, v.MessageID, v.OutputSlot)
              .Exists(ctx);
      if (!stored) return Fail(stored.error());
      if (*stored) continue;  // a replayed delivery
      // Demotion has to precede the insert, since the new row would match the same condition. When
      // a batch holds two current versions of one slot from different messages, the later one in
      // the span ends up current.
      if (v.IsCurrent) {
        Status st =
            nodeOutputsDemote(tx, ctx, v.ProjectID, v.NodeID, "output_slot = ?", v.OutputSlot);
        if (!st) return Fail(st.error());
      }
      // Create takes a mutable pointer, so it gets a copy and the caller's versions stay
      // unchanged.
      WorkflowAgentNodeOutputVersionPO row = v;
      if (Status st = tx.DB.Create(ctx, &row); !st) return Fail(st.error());
    }
    return Ok();
  });
}

// Makes a stored version the current one again and returns it with the node's resulting current
// set. Only the version's exact slot is switched: selecting one collection item leaves the node's
// other items as they are. The ids are compared as passed, without the trimming that the plain
// read by id does.
Result<WorkflowAgentNodeOutputSelection> SelectWorkflowAgentNodeOutputVersion(
    const Database& db, const Context& ctx, std::string_view projectID,
    std::string_view workflowRunID, std::string_view nodeRunID, std::string_view nodeID,
    std::string_view conversationID, std::string_view versionID) {
  Result<WorkflowAgentNodeOutputSelection> selected =
      db.DB.Transaction<WorkflowAgentNodeOutputSelection>(
          ctx, [&](orm::Session& session) -> Result<WorkflowAgentNodeOutputSelection> {
            WorkflowAgentNodeOutputSelection out;
            const Database tx = db.WithTx(session);
            // The slot to lock is known only from the row, so this read comes before the lock.
            // Matching all the ids, not just the version id, rejects a version that belongs to
            // another project, run, node or conversation.
            Status read =
                tx.DB.Model<WorkflowAgentNodeOutputVersionPO>()
                    .Where(
                        "id = ? AND project_id = ? AND workflow_run_id = ? AND node_run_id = ? "
                        "AND node_id = ? AND platform_conversation_id = ?",
                        versionID, projectID, workflowRunID, nodeRunID, nodeID, conversationID)
                    .First(ctx, &out.Selected);
            if (!read) return Fail(read.error());
            Status locked = lockWorkflowAgentOutputSlot(
                tx, ctx, newWorkflowAgentOutputSlotKey(projectID, nodeID, out.Selected.OutputSlot));
            if (!locked) return Fail(locked.error());
            // Demote first, then promote by id: the other way round, the demotion would clear the
            // mark just set. If the chosen version was already current, it is cleared and set
            // again.
            Status demoted = nodeOutputsDemote(tx, ctx, projectID, nodeID, "output_slot = ?",
                                               out.Selected.OutputSlot);
            if (!demoted) return Fail(demoted.error());
            Result<int64_t> promoted = tx.DB.Model<WorkflowAgentNodeOutputVersionPO>()
                                           .Where("id = ?", out.Selected.ID)
                                           .Update(ctx, "is_current", true);
            if (!promoted) return Fail(promoted.error());
            // Read after both updates and through tx, so the list already shows the switch.
            Result<std::vector<WorkflowAgentNodeOutputVersionPO>> current =
                nodeOutputsCurrent(tx, ctx, projectID, nodeID);
            if (!current) return Fail(current.error());
            out.Current = std::move(*current);
            return out;
          });
  if (!selected) return Fail(selected.error());
  // The row was read before the promotion, so its flag may still hold the old value and is
  // corrected in memory.
  selected->Selected.IsCurrent = true;
  return selected;
}

// Every id has to match, so a version id alone does not reach a row of another project, run or
// conversation. Reads without a lock and changes nothing.
Result<WorkflowAgentNodeOutputVersionPO> GetWorkflowAgentNodeOutputVersion(
    const Database& db, const Context& ctx, std::string_view projectID,
    std::string_view workflowRunID, std::string_view nodeRunID, std::string_view nodeID,
    std::string_view conversationID, std::string_view versionID) {
  WorkflowAgentNodeOutputVersionPO row;
  Status st = db.DB.Model<WorkflowAgentNodeOutputVersionPO>()
                  .Where(
                      "id = ? AND project_id = ? AND workflow_run_id = ? AND node_run_id = ? AND "
                      "node_id = ? AND platform_conversation_id = ?",
                      TrimSpace(versionID), TrimSpace(projectID), TrimSpace(workflowRunID),
                      TrimSpace(nodeRunID), TrimSpace(nodeID), TrimSpace(conversationID))
                  .First(ctx, &row);
  if (!st) return Fail(st.error());
  return row;
}

Result<std::vector<WorkflowAgentNodeOutputVersionPO>> ListCurrentWorkflowAgentNodeOutputVersions(
    const Database& db, const Context& ctx, std::string_view projectID, std::string_view nodeID) {
  return nodeOutputsCurrent(db, ctx, projectID, nodeID);
}

// Returns the run's whole history, current or not, oldest first; the id settles the order of rows
// created at the same time.
Result<std::vector<WorkflowAgentNodeOutputVersionPO>>
ListWorkflowAgentNodeOutputVersionsByWorkflowRun(const Database& db, const Context& ctx,
                                                 std::string_view projectID,
                                                 std::string_view workflowRunID) {
  return db.DB.Model<WorkflowAgentNodeOutputVersionPO>()
      .Where("project_id = ? AND workflow_run_id = ?", TrimSpace(projectID),
             TrimSpace(workflowRunID))
      .Order("created_at ASC, id ASC")
      .All(ctx);
}

Result<std::vector<WorkflowAgentNodeOutputVersionPO>> ListWorkflowAgentNodeOutputVersionsByMessages(
    const Database& db, const Context& ctx, std::string_view projectID,
    std::string_view conversationID, std::span<const std::string> messageIDs) {
  // Blank ids are dropped first, and if none remain the answer is an empty list, not an error and
  // not the whole conversation.
  const std::vector<std::string> ids = WithoutBlankIDs(messageIDs);
  if (ids.empty() || BlankID(projectID) || BlankID(conversationID)) {
    return std::vector<WorkflowAgentNodeOutputVersionPO>();
  }
  // The ids bound as one parameter, however many there are.
  return db.DB.Model<WorkflowAgentNodeOutputVersionPO>()
      .Where("project_id = ? AND platform_conversation_id = ?", projectID, conversationID)
      .Where("?", IDIn(db.DB, "message_id", ids))
      .Order("created_at ASC, id ASC")
      .All(ctx);
}

// ---- follow-up requests

Status CreateWorkflowAgentNodeFollowupRequest(const Database& db, const Context& ctx,
                                              const WorkflowAgentNodeFollowupRequestPO& request) {
  // Create works on a copy, so whatever it writes into the row does not reach the caller.
  WorkflowAgentNodeFollowupRequestPO row = request;
  return db.DB.Create(ctx, &row);
}

// Changes just the columns in the map, plus updated_at. The row count is dropped, so Ok does not
// tell the caller that a row with this id existed.
Status UpdateWorkflowAgentNodeFollowupRequest(const Database& db, const Context& ctx,
                                              std::string_view id, const orm::ColumnMap& updates) {
  // The timestamp goes into a copy, which leaves the caller's map untouched. It is set last, after
  // the caller's own columns.
  orm::ColumnMap set = updates;
  set.Set("updated_at", db.DB.Now());
  Result<int64_t> changed =
      db.DB.Model<WorkflowAgentNodeFollowupRequestPO>().Where("id = ?", id).Updates(ctx, set);
  if (!changed) return Fail(changed.error());
  return Ok();
}

// Finds the request already made under an idempotency key. The key is looked up within one node
// run, so the same key under another node run does not match. A blank id or key gives an empty
// optional without a query.
Result<std::optional<WorkflowAgentNodeFollowupRequestPO>> GetWorkflowAgentNodeFollowupRequest(
    const Database& db, const Context& ctx, std::string_view nodeRunID,
    std::string_view idempotencyKey) {
  if (BlankID(nodeRunID) || BlankID(idempotencyKey)) {
    return std::optional<WorkflowAgentNodeFollowupRequestPO>();
  }
  return nodeOutputsFirstRequest(
      ctx, db.DB.Model<WorkflowAgentNodeFollowupRequestPO>().Where(
               "node_run_id = ? AND idempotency_key = ?", nodeRunID, idempotencyKey));
}

Result<std::optional<WorkflowAgentNodeFollowupRequestPO>>
GetWorkflowAgentNodeFollowupRequestByAgentPlatformRunID(const Database& db, const Context& ctx,
                                                        std::string_view agentPlatformRunID) {
  // A request not yet bound to a run stores an empty run id, in every project.
  if (BlankID(agentPlatformRunID)) return std::optional<WorkflowAgentNodeFollowupRequestPO>();
  return nodeOutputsFirstRequest(
      ctx, db.DB.Model<WorkflowAgentNodeFollowupRequestPO>().Where("agent_platform_run_id = ?",
                                                                   TrimSpace(agentPlatformRunID)));
}

// A blank id is answered with an empty optional before any query, so it cannot match a request
// whose client run id is empty.
Result<std::optional<WorkflowAgentNodeFollowupRequestPO>>
GetWorkflowAgentNodeFollowupRequestByClientRunID(const Database& db, const Context& ctx,
                                                 std::string_view clientRunID) {
  if (BlankID(clientRunID)) return std::optional<WorkflowAgentNodeFollowupRequestPO>();
  return nodeOutputsFirstRequest(ctx, db.DB.Model<WorkflowAgentNodeFollowupRequestPO>().Where(
                                          "client_run_id = ?", TrimSpace(clientRunID)));
}

// Lists requests in one of the three statuses below, across all projects and oldest first, so a
// limited batch takes the longest-waiting ones.
Result<std::vector<WorkflowAgentNodeFollowupRequestPO>>
ListRecoverableWorkflowAgentNodeFollowupRequests(const Database& db, const Context& ctx,
                                                 int64_t limit) {
  return db.DB.Model<WorkflowAgentNodeFollowupRequestPO>()
      .Where("?", IDIn(db.DB, "status", std::vector<std::string>{"created", "reserved", "running"}))
      .Order("created_at ASC")
      .Limit(limit <= 0 ? 1000 : limit)
      .All(ctx);
}

// Most recently changed first. Since each update through this code refreshes updated_at, an
// updated request moves to the front; the id settles ties.
Result<std::vector<WorkflowAgentNodeFollowupRequestPO>>
ListWorkflowAgentNodeFollowupRequestsByNodeRunID(const Database& db, const Context& ctx,
                                                 std::string_view projectID,
                                                 std::string_view nodeRunID) {
  return db.DB.Model<WorkflowAgentNodeFollowupRequestPO>()
      .Where("project_id = ? AND node_run_id = ?", TrimSpace(projectID), TrimSpace(nodeRunID))
      .Order("updated_at DESC, id DESC")
      .All(ctx);
}

}  // namespace zelnor::database
