/*
 * Replaces a run's continuation context in two stages: the column map is checked in memory, then
 * one transaction locks the stored row, merges the new context into it and writes the result. The
 * checks come first so that bad arguments cost no statement. The lock comes before the merge
 * because a merge based on an unlocked read could overwrite a context stored in between.
 */
#include "zelnor/database/conversations/agent/continuation.h"

#include <string>
#include <unordered_set>

#include "zelnor/common/plombilling/plombilling.h"
#include "zelnor/database/conversations/agent/continuation_internal.h"
#include "zelnor/database/conversations/agent/records.h"
#include "zelnor/orm/errors.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {
namespace {

constexpr std::string_view kContinuationColumn = "continuation_context_json";

// The bytes of the new context: JSON, text and bytes as they are; absent or NULL is empty.
Result<std::string> continuationNewContext(const orm::ColumnMap& updates) {
  // The first entry for the column decides. A second one would be refused afterwards by
  // checkAgentPlatformUpdateColumns.
  for (const auto& [column, arg] : updates.items()) {
    if (column != kContinuationColumn) continue;
    if (arg.kind() == orm::Arg::Kind::kValue) {
      switch (arg.value().kind()) {
        case orm::Value::Kind::kNull:
          return std::string();
        case orm::Value::Kind::kJson:
        case orm::Value::Kind::kText:
        case orm::Value::Kind::kBytes:
          return arg.value().text();
        default:
          break;
      }
    }
    // SQL expressions end here along with numbers and booleans: the merge needs the bytes in
    // memory, and an expression has none until the server evaluates it.
    return Fail(Error::New("unsupported continuation context value"));
  }
  return std::string();
}

}  // namespace

Status checkAgentPlatformUpdateColumns(const orm::Schema& schema, const orm::ColumnMap& updates) {
  std::unordered_set<std::string_view> seen;
  for (const auto& [column, value] : updates.items()) {
    const orm::FieldDef* f = schema.FindColumn(column);
    if (f == nullptr) {
      return Errorf("%w: %q is not a column of %q", orm::ErrInvalidColumn, column, schema.table());
    }
    if (f->primary_key) {
      return Errorf("%w: %q is the primary key of %q", orm::ErrInvalidColumn, column,
                    schema.table());
    }
    // The set holds views of the keys, not copies, so updates must stay unchanged during the loop.
    if (!seen.insert(column).second) {
      return Errorf("%w: %q is named twice", orm::ErrInvalidColumn, column);
    }
  }
  return Ok();
}

Status updateAgentPlatformContinuation(const Database& db, const Context& ctx,
                                       std::string_view runID, const orm::ColumnMap& updates) {
  Result<std::string> next = continuationNewContext(updates);
  if (!next) return Fail(next.error());
  if (Status st = checkAgentPlatformUpdateColumns(AgentPlatformRunPO::OrmSchema(), updates); !st) {
    return Fail(st.error());
  }
  return db.DB.Transaction(ctx, [&](orm::Session& tx) -> Status {
    orm::Json stored;
    Result<bool> found = tx.Model<AgentPlatformRunPO>()
                             .Select(std::string(kContinuationColumn))
                             .Where("run_id = ?", runID)
                             .ForUpdate()
                             .ScanRow(ctx, &stored);
    if (!found) return Fail(found.error());
    if (!*found) return Ok();
    Result<std::string> merged = common::plombilling::PreserveJSON(stored.text, *next);
    // Returning an error from the callback rolls the transaction back, which also releases the row
    // lock.
    if (!merged) return Fail(merged.error());
    orm::ColumnMap set = updates;
    set.Set(std::string(kContinuationColumn), orm::Json(std::move(*merged)));
    // One UPDATE carries the merged context and the other columns, so neither is stored without
    // the other.
    Result<int64_t> n = tx.Model<AgentPlatformRunPO>().Where("run_id = ?", runID).Updates(ctx, set);
    if (!n) return Fail(n.error());
    return Ok();
  });
}

}  // namespace zelnor::database
