/*
 * Holds the list of built-in tools and turns it into table rows, either by a bulk insert through
 * the ORM or by two SQL scripts run in a fixed order. The seed rows, the schema script's INSERT
 * and the baseline script's VALUES are all generated from that one list, so a changed entry
 * reaches all three. The schema script must commit first, because the baseline script updates the
 * tables and rows it provides. The list and both texts are built on first use and then shared by
 * all callers.
 */
#include "zelnor/database/publishing/workflowapps/utility_tools.h"

#include <string>
#include <vector>

#include "zelnor/database/publishing/workflowapps/records.h"
#include "zelnor/database/publishing/workflowapps/schema_scripts.h"
#include "zelnor/database/publishing/workflowapps/schema_scripts_internal.h"
#include "zelnor/database/publishing/workflowapps/utility_tools_internal.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {

const std::vector<WorkflowUtilityToolDefinition>& WorkflowUtilityToolDefinitions() {
  // Allocated once and never freed, so references to the list stay valid even while other static
  // objects are destroyed at exit.
  static const std::vector<WorkflowUtilityToolDefinition>& tools =
      *new std::vector<WorkflowUtilityToolDefinition>{
          {"video-upscale", "video", 248, 1860}, {"video-translate", "video", 231, 1240},
          {"video-depth", "video", 204, 386},    {"video-resize", "video", 219, 742},
          {"video-reshoot", "video", 226, 913},  {"video-analysis", "video", 212, 568},
          {"video-prompt", "video", 237, 1052},  {"image-remove-background", "image", 259, 2317},
          {"image-upscale", "image", 245, 1486}, {"image-resize", "image", 208, 634},
          {"image-inpaint", "image", 233, 1128}, {"image-panorama", "image", 197, 297},
          {"image-angle", "image", 215, 471},    {"image-relight", "image", 222, 655},
          {"image-prompt", "image", 241, 1384},
      };
  return tools;
}

Status SeedWorkflowUtilityTools(const Database& db, const Context& ctx) {
  std::vector<WorkflowUtilityToolPO> rows;
  for (const WorkflowUtilityToolDefinition& t : WorkflowUtilityToolDefinitions()) {
    WorkflowUtilityToolPO row;
    row.ToolID = std::string(t.ToolID);
    row.Kind = std::string(t.Kind);
    // The counts are not set here: the baselines are left to the baseline script.
    row.Status = "active";
    rows.push_back(std::move(row));
  }
  // The batch size equals the number of rows, so all fifteen go out in one INSERT; a tool that
  // already exists is skipped, not overwritten.
  Result<int64_t> inserted = db.DB.Model<WorkflowUtilityToolPO>()
                                 .OnConflict(orm::OnConflict::DoNothing())
                                 .CreateInBatches(ctx, &rows, static_cast<int>(rows.size()));
  if (!inserted) return Fail(inserted.error());
  return Ok();
}

namespace {

// A text of the tool list as an SQL literal. The texts come from the list above, never from a
// caller; quotes are doubled all the same.
std::string utilityToolLiteral(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    // Turns a'b into 'a''b', the standard SQL way to write a quote inside a literal.
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

}  // namespace

const std::string& workflowUtilityToolsSchemaSQL() {
  static const std::string& sql = *new std::string([] {
    // The timeout comes first so that it also bounds the wait for the advisory lock. Both last
    // only for this transaction: COMMIT or a rollback ends the setting and releases the lock.
    std::string s = R"SQL(BEGIN;
SET LOCAL lock_timeout = '10s';
SELECT pg_advisory_xact_lock(hashtext('20261102_create_workflow_utility_tools'));
CREATE TABLE IF NOT EXISTS workflow_utility_tools (
  tool_id VARCHAR(96) PRIMARY KEY,
  kind VARCHAR(16) NOT NULL,
  status VARCHAR(16) NOT NULL DEFAULT 'active',
  like_count BIGINT NOT NULL DEFAULT 0,
  use_count BIGINT NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS workflow_utility_tool_likes (
  tool_id VARCHAR(96) NOT NULL,
  user_id BIGINT NOT NULL,
  created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  PRIMARY KEY (tool_id, user_id)
);
CREATE INDEX IF NOT EXISTS idx_utility_tool_likes_user ON workflow_utility_tool_likes (user_id);
CREATE TABLE IF NOT EXISTS workflow_utility_tool_uses (
  tool_id VARCHAR(96) NOT NULL,
  project_id VARCHAR(128) NOT NULL,
  user_id BIGINT NOT NULL,
  created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  PRIMARY KEY (tool_id, project_id)
);
INSERT INTO workflow_utility_tools (tool_id, kind, status, like_count, use_count) VALUES
)SQL";
    const auto& tools = WorkflowUtilityToolDefinitions();
    for (size_t i = 0; i < tools.size(); ++i) {
      // The first row reads ('video-upscale', 'video', 'active', 0, 0).
      s += "  (" + utilityToolLiteral(tools[i].ToolID) + ", " + utilityToolLiteral(tools[i].Kind) +
           ", 'active', 0, 0)";
      // SQL allows no comma after the last row of VALUES.
      s += i + 1 < tools.size() ? ",\n" : "\n";
    }
    // On a repeated run the conflict clause keeps the status and counts of tools already stored.
    s += "ON CONFLICT (tool_id) DO NOTHING;\nCOMMIT;";
    return s;
  }());
  return sql;
}

const std::string& workflowUtilityToolBaselineSQL() {
  static const std::string& sql = *new std::string([] {
    // Counts are recomputed as baseline plus COUNT(*), so running the script again gives the same
    // result. The FOR UPDATE locks make other writers of the existing tool rows wait until COMMIT.
    std::string s = R"SQL(BEGIN;
SET LOCAL lock_timeout = '10s';
SELECT pg_advisory_xact_lock(hashtext('20261102_seed_workflow_utility_tool_baseline'));
SELECT tool_id FROM workflow_utility_tools FOR UPDATE;
UPDATE workflow_utility_tools AS t
SET like_count = b.likes + (SELECT COUNT(*) FROM workflow_utility_tool_likes AS l
                            WHERE l.tool_id = t.tool_id),
    use_count = b.uses + (SELECT COUNT(*) FROM workflow_utility_tool_uses AS u
                          WHERE u.tool_id = t.tool_id)
FROM (VALUES
)SQL";
    const auto& tools = WorkflowUtilityToolDefinitions();
    for (size_t i = 0; i < tools.size(); ++i) {
      // The casts give the columns of b the same type as the counters; plain constants of this
      // size would be integer.
      s += "  (" + utilityToolLiteral(tools[i].ToolID) + ", " +
           std::to_string(tools[i].BaselineLikes) + "::bigint, " +
           std::to_string(tools[i].BaselineUses) + "::bigint)";
      s += i + 1 < tools.size() ? ",\n" : "\n";
    }
    // The join on tool_id limits the update to listed tools.
    s += ") AS b (tool_id, likes, uses)\nWHERE t.tool_id = b.tool_id;\nCOMMIT;";
    return s;
  }());
  return sql;
}

Status EnsureWorkflowUtilityToolSchema(const Database* db, const Context& ctx) {
  // The order matters: the pointer is tested before it is followed, and the session must be open
  // before its dialect is read.
  if (db == nullptr || !db->DB.IsOpen() || db->DB.Dialect().empty()) {
    return Errorf("workflow utility tool database is nil");
  }
  // The scripts use PostgreSQL features such as pg_advisory_xact_lock, so other dialects succeed
  // without running them.
  if (db->DB.Dialect() != orm::kPostgres) return Ok();
  // A failure returns here, before the baseline script could run against missing tables.
  if (Status st = runWorkflowAppSchemaScript(*db, ctx, "20261102_create_workflow_utility_tools",
                                             workflowUtilityToolsSchemaSQL());
      !st) {
    return Fail(Errorf("apply workflow utility tools schema: %w", st.error()));
  }
  // The schema script is already committed at this point. If this one fails, newly added tools
  // keep zero counts until a later call succeeds.
  if (Status st =
          runWorkflowAppSchemaScript(*db, ctx, "20261102_seed_workflow_utility_tool_baseline",
                                     workflowUtilityToolBaselineSQL());
      !st) {
    return Fail(Errorf("apply workflow utility tool baseline: %w", st.error()));
  }
  return Ok();
}

}  // namespace zelnor::database
