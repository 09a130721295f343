/*
 * Loads native generation batches and supplies the member lock, time rounding and conflict error
 * that batch operations build on. The lookups by batch id and by the two workflow ids share one
 * helper, which fetches the batch row by a chosen column and then its members in a second query.
 * The identity read runs its own SQL and loads no members. An absent batch is a not-found error
 * when looked up by batch id, but an empty optional when looked up by a workflow id.
 */
#include "zelnor/database/native/generation/native_batches.h"

#include <chrono>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "zelnor/base/strings.h"
#include "zelnor/database/caller_id.h"
#include "zelnor/database/errors.h"
#include "zelnor/orm/errors.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {
namespace {

using NativeBatchPO = AgentPlatformNativeGenerationBatchPO;
using NativeMemberPO = AgentPlatformNativeGenerationMemberPO;

// Shared by the plain and the locking read, so both see one sequence; member_id settles equal
// positions. Transactions that lock a batch's rows in one fixed order do not deadlock over them.
constexpr std::string_view kNativeMemberOrder = "order_index ASC, member_id ASC";

Result<std::vector<NativeMemberPO>> nativeReadMembers(const Database& db, const Context& ctx,
                                                      const std::string& batchID) {
  return db.DB.Model<NativeMemberPO>()
      .Where("batch_id = ?", batchID)
      .Order(std::string(kNativeMemberOrder))
      .All(ctx);
}

// The first batch whose column equals value (trimmed), in key order, with its members.
Result<std::optional<AgentPlatformNativeGenerationBatchRead>> nativeReadBatchBy(
    const Database& db, const Context& ctx, std::string_view column, std::string_view value) {
  // Batches outside a workflow store empty workflow ids: a blank value names none of them.
  if (BlankID(value)) return std::optional<AgentPlatformNativeGenerationBatchRead>();
  // The column name becomes part of the SQL text, so callers pass fixed literals; the value
  // travels as a bound parameter.
  ZELNOR_ASSIGN_OR_RETURN(std::optional<NativeBatchPO> batch,
                          db.DB.Model<NativeBatchPO>()
                              .Where(std::string(column) + " = ?", std::string(TrimSpace(value)))
                              .Order("batch_id ASC")
                              .FirstOrNone(ctx));
  if (!batch) return std::optional<AgentPlatformNativeGenerationBatchRead>();
  AgentPlatformNativeGenerationBatchRead read;
  read.Batch = std::move(*batch);
  // Uses the id from the row just read, since value may be a workflow id.
  ZELNOR_ASSIGN_OR_RETURN(read.Members, nativeReadMembers(db, ctx, read.Batch.BatchID));
  return std::optional<AgentPlatformNativeGenerationBatchRead>(std::move(read));
}

}  // namespace

Error NativeGenerationTaskConflict::AsError() const {
  return Error::Typed(ErrAgentPlatformNativeGenerationConflict.Text(), *this,
                      {ErrAgentPlatformNativeGenerationConflict});
}

Time NormalizeNativeGenerationTime(Time t) {
  if (t.IsZero()) t = Time::Now();
  // PostgreSQL timestamps hold microseconds, so cutting the rest here keeps the value in memory
  // equal to the one read back.
  return t.UTC().Truncate(std::chrono::microseconds(1));
}

Result<std::vector<NativeMemberPO>> LockNativeGenerationMembers(const Database& db,
                                                                const Context& ctx,
                                                                std::string_view batchID) {
  // Row locks last until the transaction ends, so db should be bound to one. The id is not trimmed
  // here, unlike in the reads: pass it as stored.
  return db.DB.Model<NativeMemberPO>()
      .Where("batch_id = ?", std::string(batchID))
      .Order(std::string(kNativeMemberOrder))
      .ForUpdate()
      .All(ctx);
}

Result<AgentPlatformNativeGenerationIdentity> GetAgentPlatformNativeGenerationIdentity(
    const Database& db, const Context& ctx, std::string_view batchID) {
  // Filled by position, so its order must match the SELECT list.
  std::tuple<std::string, std::string, std::string> row;
  Result<bool> found = db.DB.ScanRow(
      ctx, &row,
      "SELECT batch_id, task_id, agent_run_id FROM agent_platform_native_generation_batches "
      "WHERE batch_id = ? LIMIT 1",
      std::string(TrimSpace(batchID)));
  if (!found) return Fail(found.error());
  if (!*found) return Fail(ErrAgentPlatformNativeGenerationNotFound);
  AgentPlatformNativeGenerationIdentity identity;
  identity.BatchID = std::move(std::get<0>(row));
  identity.TaskID = std::move(std::get<1>(row));
  identity.AgentRunID = std::move(std::get<2>(row));
  return identity;
}

Result<AgentPlatformNativeGenerationBatchRead> GetAgentPlatformNativeGenerationBatch(
    const Database& db, const Context& ctx, std::string_view batchID) {
  Result<std::optional<AgentPlatformNativeGenerationBatchRead>> read =
      nativeReadBatchBy(db, ctx, "batch_id", batchID);
  if (!read) return Fail(read.error());
  // A blank id ends here too: the helper returns none for it without a query.
  if (!read->has_value()) return Fail(ErrAgentPlatformNativeGenerationNotFound);
  return std::move(**read);
}

Result<std::optional<AgentPlatformNativeGenerationBatchRead>>
GetAgentPlatformNativeGenerationBatchByWorkflowRun(const Database& db, const Context& ctx,
                                                   std::string_view workflowRunID) {
  return nativeReadBatchBy(db, ctx, "workflow_run_id", workflowRunID);
}

Result<std::optional<AgentPlatformNativeGenerationBatchRead>>
GetAgentPlatformNativeGenerationBatchByWorkflowClientRun(const Database& db, const Context& ctx,
                                                         std::string_view workflowClientRunID) {
  return nativeReadBatchBy(db, ctx, "workflow_client_run_id", workflowClientRunID);
}

}  // namespace zelnor::database
