/*
 * Stores JSON facts about a node run inside its guard_state object, along with the billing's
 * credit state. The public freeze calls check their own identifiers, build a key and hand over to
 * one shared routine, which reads the row, looks for the key, and adds the fact only if the key is
 * new. Both freezing and billing rewrite the whole object, so each does its read and its write in
 * one transaction. The output checkpoint stands apart: it is a single UPDATE of another column and
 * never reads guard_state.
 */
#include "zelnor/workflow/execution/guard_facts.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "zelnor/base/json/reader.h"
#include "zelnor/base/json/value.h"
#include "zelnor/base/json/writer.h"
#include "zelnor/base/strconv.h"
#include "zelnor/database/caller_id.h"
#include "zelnor/orm/column.h"
#include "zelnor/orm/errors.h"
#include "zelnor/orm/session.h"
#include "zelnor/workflow/execution/guard_facts_internal.h"

namespace zelnor::workflow {

namespace {

// Used both to build operation keys and to count them against the limit, so the two must stay in
// step. Receipt keys start differently and are not counted.
constexpr std::string_view kOperationKeyPrefix = "video_editor_input_operation:";

// Shared by facts, stored state, credit state and checkpoints, so they are all parsed alike. On a
// repeated key the last value stands: {"a":1,"a":2} reads as a = 2.
json::ReadOptions guardReadOptions() {
  json::ReadOptions read;
  read.duplicates = json::Duplicates::kLastWins;
  read.max_depth = 512;
  return read;
}

// Without HTML escaping, characters such as < and & are written as themselves, which also keeps
// the text shorter against the size bound.
json::WriteOptions compactOptions() {
  json::WriteOptions o;
  o.escape_html = false;
  return o;
}

// The value when it is 1 byte to 1 MiB of valid JSON.
std::optional<json::Value> parseFact(std::string_view value) {
  if (value.empty() || value.size() > kGuardFactMaxBytes) return std::nullopt;
  Result<json::Value> v = json::Parse(value, guardReadOptions());
  if (!v) return std::nullopt;
  return std::move(*v);
}

// The id becomes part of a guard_state key. The length 3 is spelled out because the literal starts
// with a NUL: measured as a C string it would be empty, and no character would be refused.
bool validOperationID(std::string_view id) {
  if (id.empty() || id.size() > kGuardOperationIDMaxBytes) return false;
  return id.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos;
}

// The guard state as members; empty, or JSON null, is an empty object.
Result<std::vector<json::Member>> decodeGuardState(const std::string& text) {
  if (text.empty()) return std::vector<json::Member>();
  Result<json::Value> v = json::Parse(text, guardReadOptions());
  if (!v) return Fail(v.error());
  if (v->IsNull()) return std::vector<json::Member>();
  if (!v->IsObject()) return Fail(Error::New("guard state is not a JSON object"));
  return v->Members();
}

// Sorting by key makes the text independent of the order in which members were added: "credit"
// comes before any "video_editor_..." key even when it was written last.
std::string encodeGuardState(std::vector<json::Member> members) {
  std::sort(members.begin(), members.end(),
            [](const json::Member& a, const json::Member& b) { return a.key < b.key; });
  return json::Write(json::Value::Object(std::move(members)), compactOptions());
}

}  // namespace

// Only the operation id is checked here; the run ids and the value are left to
// freezeNodeGuardFact. An id "op-1" becomes the key "video_editor_input_operation:op-1".
Result<FrozenGuardFact> FreezeVideoEditorInputOperation(const Store& store, const Context& ctx,
                                                        const std::string& workflow_run_id,
                                                        const std::string& node_run_id,
                                                        const std::string& operation_id,
                                                        std::string_view value) {
  if (!validOperationID(operation_id)) {
    return Fail(Error::New("invalid video editor input operation identity"));
  }
  return freezeNodeGuardFact(store, ctx, workflow_run_id, node_run_id,
                             std::string(kOperationKeyPrefix) + operation_id, value,
                             kVideoEditorInputOperationLimit);
}

// Passes limit 0, which turns the count check off; the bound on the size of the whole state still
// applies.
Result<FrozenGuardFact> FreezeVideoEditorInputReceipt(const Store& store, const Context& ctx,
                                                      const std::string& workflow_run_id,
                                                      const std::string& node_run_id,
                                                      const std::string& operation_id,
                                                      std::string_view value) {
  if (!validOperationID(operation_id)) {
    return Fail(Error::New("invalid video editor input receipt identity"));
  }
  return freezeNodeGuardFact(store, ctx, workflow_run_id, node_run_id,
                             "video_editor_input_receipt:" + operation_id, value, 0);
}

// The kind ends up in the key, so only the two known words are let through. That gives a node run
// at most two facts of this sort.
Result<FrozenGuardFact> FreezeSourceProducerNodeFact(const Store& store, const Context& ctx,
                                                     const std::string& workflow_run_id,
                                                     const std::string& node_run_id,
                                                     const std::string& kind,
                                                     std::string_view value) {
  if (!store.HasDB() || workflow_run_id.empty() || node_run_id.empty() ||
      (kind != "binding" && kind != "result") || !parseFact(value)) {
    return Fail(Error::New("invalid Source producer node fact"));
  }
  return freezeNodeGuardFact(store, ctx, workflow_run_id, node_run_id,
                             "video_editor_source_producer_" + kind, value, 0);
}

// The first write of a key wins. A later call with the same key changes nothing and gets the
// stored value with inserted = false, even if it passed a different value, so a caller that cares
// must compare the two.
Result<FrozenGuardFact> freezeNodeGuardFact(const Store& store, const Context& ctx,
                                            const std::string& workflow_run_id,
                                            const std::string& node_run_id, const std::string& key,
                                            std::string_view value, int limit) {
  // Parsed before the transaction opens, so an invalid fact costs no query and holds no lock.
  std::optional<json::Value> fact = parseFact(value);
  if (!store.HasDB() || database::BlankID(workflow_run_id) || database::BlankID(node_run_id) ||
      key.empty() || !fact) {
    return Fail(Error::New("invalid workflow node guard fact"));
  }
  FrozenGuardFact out;
  Status st = store.db().Transaction(ctx, [&](orm::Session& tx) -> Status {
    // A locking read, because the whole guard_state is written back below: two callers that both
    // read the old state would otherwise each add their own fact, and the later write would drop
    // the earlier one.
    Result<orm::ResultSet> rs = tx.Query(
        ctx,
        LockingReadSQL(
            tx,
            "SELECT id, guard_state FROM workflow_node_runs WHERE (workflow_run_id = ? AND "
            "node_run_id = ?) ORDER BY id LIMIT 1"),
        workflow_run_id, node_run_id);
    if (!rs) return Fail(rs.error());
    // The query matches on both ids, so a node run that belongs to a different run counts as not
    // found.
    if (rs->empty()) return orm::ErrRecordNotFound;
    const int64_t id = rs->At(0, 0).int_value();
    // Empty text or JSON null yields no members, so the first fact on a fresh row needs no special
    // case.
    Result<std::vector<json::Member>> members = decodeGuardState(rs->At(0, 1).text());
    if (!members) return Fail(Errorf("decode node guard state: %w", members.error()));
    int operations = 0;
    for (const json::Member& m : *members) {
      // Found before the limit is looked at, so repeating a known operation still succeeds when
      // the limit has been reached.
      if (m.key == key) {
        out.value = json::Write(m.value, compactOptions());
        out.inserted = false;
        return Ok();
      }
      if (m.key.starts_with(kOperationKeyPrefix)) ++operations;
    }
    // Counts the operations already stored. With a limit of 2 and two stored, a third new key is
    // refused.
    if (limit > 0 && operations >= limit) {
      return Error::New("video editor input operation guard limit exceeded");
    }
    members->push_back({key, std::move(*fact)});
    std::string encoded = encodeGuardState(std::move(*members));
    // Measured on the complete encoded state with the new fact in it, not on the fact alone.
    // Returning an error here leaves the row as it was.
    if (encoded.size() > kGuardStateMaxBytes) {
      return Error::New("workflow node guard state exceeds bound");
    }
    Result<int64_t> written =
        tx.Exec(ctx, "UPDATE workflow_node_runs SET guard_state = ?, updated_at = ? WHERE id = ?",
                orm::Json(std::move(encoded)), tx.Now().UTC(), id);
    if (!written) return Fail(written.error());
    out.inserted = true;
    return Ok();
  });
  if (!st) return Fail(st.error());
  return out;
}

// An empty usage leaves the usage column alone, and an empty credit_state keeps the stored credit.
// Even with both empty, guard_state is written back and updated_at moves.
Status UpdateWorkflowNodeRunBilling(const Store& store, const Context& ctx,
                                    const std::string& node_run_id, std::string_view usage,
                                    std::string_view credit_state) {
  if (!store.HasDB()) {
    return Error::New("update workflow node run billing: store db is not configured");
  }
  if (database::BlankID(node_run_id)) {
    return Error::New("update workflow node run billing: node run id is required");
  }
  // Only PostgreSQL gets the FOR UPDATE clause. There the row lock keeps a concurrent freeze from
  // being overwritten by the state read here.
  const bool postgres = store.db().Dialect() == orm::kPostgres;
  return store.db().Transaction(ctx, [&](orm::Session& tx) -> Status {
    Result<orm::ResultSet> rs = tx.Query(
        ctx,
        postgres ? "SELECT guard_state FROM workflow_node_runs WHERE node_run_id = ? ORDER BY id "
                   "LIMIT 1 FOR UPDATE"
                 : "SELECT guard_state FROM workflow_node_runs WHERE node_run_id = ? ORDER BY id "
                   "LIMIT 1",
        node_run_id);
    if (!rs) return Fail(Errorf("update workflow node run billing: load node run: %w", rs.error()));
    if (rs->empty()) {
      return Fail(
          Errorf("update workflow node run billing: load node run: %w", orm::ErrRecordNotFound));
    }
    Result<std::vector<json::Member>> members = decodeGuardState(rs->At(0, 0).text());
    if (!members) {
      return Fail(
          Errorf("update workflow node run billing: decode guard_state: %w", members.error()));
    }
    if (!credit_state.empty()) {
      Result<json::Value> credit = json::Parse(credit_state, guardReadOptions());
      if (!credit) {
        return Fail(
            Errorf("update workflow node run billing: decode credit state: %w", credit.error()));
      }
      // The old credit is replaced whole, not merged: {"state":"reserved"} over
      // {"state":"open","n":1} leaves no "n". The frozen facts beside it are kept.
      std::erase_if(*members, [](const json::Member& m) { return m.key == "credit"; });
      members->push_back({"credit", std::move(*credit)});
    }
    std::string encoded = encodeGuardState(std::move(*members));
    const Time now = tx.Now();
    // Guard state and usage go into one statement. The usage text is not parsed here, unlike the
    // credit state.
    Result<int64_t> written =
        usage.empty()
            ? tx.Exec(ctx,
                      "UPDATE workflow_node_runs SET guard_state = ?, updated_at = ? WHERE "
                      "node_run_id = ?",
                      orm::Json(std::move(encoded)), now, node_run_id)
            : tx.Exec(ctx,
                      "UPDATE workflow_node_runs SET guard_state = ?, updated_at = ?, usage = ? "
                      "WHERE node_run_id = ?",
                      orm::Json(std::move(encoded)), now, orm::Json(std::string(usage)),
                      node_run_id);
    if (!written) return Fail(Errorf("update workflow node run billing: %w", written.error()));
    if (*written == 0) return orm::ErrRecordNotFound;
    return Ok();
  });
}

// Replaces the previous checkpoint whole. Parsing serves only as a check, so the text bound to the
// statement is the caller's own and not a re-encoded form.
Status SaveNodeRunOutputCheckpoint(const Store& store, const Context& ctx,
                                   const std::string& node_run_id, std::string_view summary) {
  // The summary is stored as sent: text PostgreSQL cannot hold is refused before the statement.
  if (database::BlankID(node_run_id) || summary.empty() || !StorableText(summary) ||
      !json::Parse(summary, guardReadOptions())) {
    return Error::New("节点输出检查点缺少运行标识或内容");
  }
  Result<int64_t> written = store.db().Exec(
      ctx, "UPDATE workflow_node_runs SET output_summary = ?, updated_at = ? WHERE node_run_id = ?",
      orm::Json(std::string(summary)), store.db().Now(), node_run_id);
  if (!written) return Fail(Errorf("保存节点输出检查点失败: %w", written.error()));
  // An UPDATE that matches no row is not an SQL error, so the row count is what reveals an unknown
  // node run.
  if (*written != 1) return Error::New("保存节点输出检查点时未找到运行记录");
  return Ok();
}

}  // namespace zelnor::workflow
