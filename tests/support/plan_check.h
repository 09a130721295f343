// Plan checks for data-access tests: EXPLAIN ANALYZE of a statement as the statement recorder saw
// it (its bound values included), and the rows each scan of it read.
//
//   PlanReads reads = ExplainStatement(ctx, db, statements.Statements().back());
//   EXPECT_LE(reads.most_read, 2000) << reads.text;
//
// A data-changing statement runs inside a transaction that is rolled back, so the check changes
// nothing.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/database.h"
#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/json/reader.h"
#include "zelnor/base/json/value.h"
#include "zelnor/orm/session.h"

namespace zelnor::testsupport {

struct PlanReads {
  std::string text;                // the plan in JSON
  int64_t most_read = 0;           // the most rows one scan node read (returned + removed)
  int64_t total_read = 0;          // the rows every scan node read
  std::vector<std::string> scans;  // "<node type> on <relation> [using <index>]", depth first
};

// A count of a plan node ("Actual Rows", "Rows Removed by Filter", ...); 0 when absent.
inline int64_t PlanCount(const json::Value* v) {
  if (v == nullptr || !v->IsNumber()) return 0;
  Result<double> d = v->ToDouble();
  return d ? static_cast<int64_t>(*d) : 0;
}

// Every node of a plan, depth first, the node itself first.
inline void PlanNodes(const json::Value& node, std::vector<const json::Value*>* out) {
  out->push_back(&node);
  if (const json::Value* children = node.Find("Plans")) {
    for (const json::Value& child : children->Items()) PlanNodes(child, out);
  }
}

// A text of a plan node ("Node Type", "Relation Name", "Index Name", ...); "" when absent.
inline std::string PlanText(const json::Value* v) {
  return v != nullptr && v->IsString() ? v->AsString() : "";
}

namespace internal {

inline void CollectPlanReads(const json::Value& node, PlanReads* out) {
  const std::string relation = PlanText(node.Find("Relation Name"));
  if (!relation.empty()) {
    const int64_t loops = std::max<int64_t>(1, PlanCount(node.Find("Actual Loops")));
    const int64_t read = loops * (PlanCount(node.Find("Actual Rows")) +
                                  PlanCount(node.Find("Rows Removed by Filter")) +
                                  PlanCount(node.Find("Rows Removed by Index Recheck")));
    out->most_read = std::max(out->most_read, read);
    out->total_read += read;
    std::string scan = PlanText(node.Find("Node Type")) + " on " + relation;
    if (const std::string index = PlanText(node.Find("Index Name")); !index.empty()) {
      scan += " using " + index;
    }
    out->scans.push_back(std::move(scan));
  }
  if (const json::Value* children = node.Find("Plans")) {
    for (const json::Value& child : children->Items()) CollectPlanReads(child, out);
  }
}

}  // namespace internal

// The plan in JSON of EXPLAIN (options, FORMAT JSON) of the statement with its bound values, in a
// transaction rolled back afterwards.
inline Result<std::string> PlanJSON(const Context& ctx, const orm::Session& db,
                                    const StatementRecorder::Statement& st,
                                    std::string_view options = "ANALYZE, TIMING OFF") {
  // "$1", "$2", ... back to the placeholders the arguments are bound to.
  auto digitAt = [&](size_t i) {
    return i < st.sql.size() && std::isdigit(static_cast<unsigned char>(st.sql[i]));
  };
  std::string sql;
  for (size_t i = 0; i < st.sql.size(); ++i) {
    if (st.sql[i] == '$' && digitAt(i + 1)) {
      while (digitAt(i + 1)) ++i;
      sql += '?';
    } else {
      sql += st.sql[i];
    }
  }
  const Error rollback = Error::New("plan check: roll back");
  std::string text;
  Status ran = db.Transaction(ctx, [&](orm::Session& tx) -> Status {
    std::vector<orm::Arg> args(st.args.begin(), st.args.end());
    Result<orm::ResultSet> rs = tx.QueryArgs(
        ctx, "EXPLAIN (" + std::string(options) + ", FORMAT JSON) " + sql, std::move(args));
    if (!rs) return Fail(rs.error());
    if (rs->size() != 1) return Fail(Errorf("plan: %d rows", static_cast<int>(rs->size())));
    text = rs->At(0, 0).text();
    return rollback;
  });
  if (!ran.error().Is(rollback)) return Fail(ran.error());
  return text;
}

// EXPLAIN (ANALYZE, FORMAT JSON) of the statement with its bound values, in a transaction rolled
// back afterwards, and the rows its scans read.
inline Result<PlanReads> ExplainStatement(const Context& ctx, const orm::Session& db,
                                          const StatementRecorder::Statement& st) {
  ZELNOR_ASSIGN_OR_RETURN(std::string text, PlanJSON(ctx, db, st));
  Result<json::Value> plan = json::Parse(text);
  if (!plan) return Fail(plan.error());
  if (!plan->IsArray() || plan->size() != 1) return Fail(Errorf("plan: not one plan: %s", text));
  const json::Value* root = plan->Items().front().Find("Plan");
  if (root == nullptr) return Fail(Errorf("plan: no root: %s", text));
  PlanReads reads;
  reads.text = text;
  internal::CollectPlanReads(*root, &reads);
  return reads;
}

}  // namespace zelnor::testsupport
