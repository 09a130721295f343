// What the generation approval benchmarks share: the request of a task for k image nodes and its
// "all" decision, the ids derived from a task, payload builders, the seed of running tasks with
// their runs, and the capture's statements rewritten for another task (its ids replaced, fresh
// event ids), so both sides of a benchmark write the same rows for different tasks.
#pragma once

#include <libpq-fe.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "bench/store_vs_raw.h"
#include "zelnor/base/ids.h"
#include "zelnor/database/native/generation/session_mode.h"
#include "zelnor/database/native/generationbatches/approval_decide.h"
#include "zelnor/database/native/generationbatches/approval_open.h"
#include "zelnor/database/timeline/tasks/records.h"

namespace zelnor::bench {

inline Result<std::string> ApprovalActivityPayload(
    const database::AgentPlatformTaskPO& task, const database::AgentPlatformActivityPO& activity) {
  return "{\"activity\":\"" + activity.ActivityID + "\",\"task\":\"" + task.Status + "\"}";
}
inline Result<std::string> ApprovalTaskPayload(const database::AgentPlatformTaskPO& task) {
  return "{\"task\":\"" + task.TaskID + "\",\"status\":\"" + task.Status + "\"}";
}

// The request of task `task` for `members` image nodes.
inline database::OpenAgentPlatformGenerationApprovalBatchInput ApprovalRequest(
    const std::string& task, int members) {
  database::OpenAgentPlatformGenerationApprovalBatchInput in;
  in.TaskID = task;
  in.AgentRunID = "run-" + task;
  in.WorkflowRunID = "wf-1";
  in.Kind = members == 1 ? "run_nodes" : "run_group";
  in.CanvasID = "c1";
  if (members > 1) in.GroupID = "g1";
  in.FallbackMode = "ask";
  for (int i = 0; i < members; ++i) {
    database::OpenAgentPlatformGenerationApprovalBatchMemberInput m;
    m.NodeRunID = "nr-" + std::to_string(i);
    m.NodeID = "node-" + std::to_string(i);
    m.NodeInterface = "media.generate.image";
    m.NodeLabel = "Image " + std::to_string(i);
    m.SpecSchemaVersion = 2;
    m.SpecJSON =
        R"({"model":"m1","prompt":"a lighthouse at dusk","seed":)" + std::to_string(i) + "}";
    m.SpecHash = "hash-" + std::to_string(i);
    in.Members.push_back(std::move(m));
  }
  return in;
}

inline database::DecideAgentPlatformGenerationApprovalBatchInput ApprovalDecision(
    const std::string& task, int members) {
  database::OpenAgentPlatformGenerationApprovalBatchInput req = ApprovalRequest(task, members);
  database::GenerationApprovalBatchIdentity id =
      database::BuildGenerationApprovalBatchIdentity(req);
  database::DecideAgentPlatformGenerationApprovalBatchInput in;
  in.TaskID = task;
  in.BatchID = id.BatchID;
  in.ClientDecisionID = "d-" + task;
  in.Scope = "all";
  in.ExpectedBatchRevision = 1;
  in.UserID = 7;
  for (const auto& m : req.Members) {
    in.Approvals.push_back(
        {database::GenerationApprovalBatchMemberID(id.Identity, m.NodeID, m.SpecHash), m.SpecHash});
  }
  return in;
}

// What the capture task's ids become for `task`: every id derived from the task.
inline std::vector<std::pair<std::string, std::string>> ApprovalIDs(const std::string& from,
                                                                    const std::string& to,
                                                                    int members) {
  std::vector<std::pair<std::string, std::string>> out;
  auto derived = [&](const std::string& task) {
    database::OpenAgentPlatformGenerationApprovalBatchInput req = ApprovalRequest(task, members);
    database::GenerationApprovalBatchIdentity id =
        database::BuildGenerationApprovalBatchIdentity(req);
    std::vector<std::string> ids = {
        id.BatchID, database::GenerationApprovalBatchActivityID(id.Identity),
        database::GenerationApprovalSessionModeID("p1", "th-" + task, 7)};
    for (const auto& m : req.Members) {
      ids.push_back(database::GenerationApprovalBatchMemberID(id.Identity, m.NodeID, m.SpecHash));
    }
    return ids;
  };
  std::vector<std::string> a = derived(from);
  std::vector<std::string> b = derived(to);
  for (size_t i = 0; i < a.size(); ++i) out.emplace_back(a[i], b[i]);
  out.emplace_back(from, to);  // task, thread "th-", run "run-", decision "d-"
  return out;
}

inline std::string ApprovalReplaceAll(std::string s, const std::string& from,
                                      const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// The capture's statements for another task: its ids replaced and fresh event ids.
inline std::vector<Sent> ApprovalStatementsFor(
    const std::vector<Sent>& captured,
    const std::vector<std::pair<std::string, std::string>>& ids) {
  std::vector<Sent> out = captured;
  for (Sent& s : out) {
    for (auto& p : s.params) {
      if (!p) continue;
      if (p->starts_with("evt_")) {
        p = "evt_" + zelnor::NewUUIDv4();
        continue;
      }
      for (const auto& [from, to] : ids) *p = ApprovalReplaceAll(*p, from, to);
    }
  }
  return out;
}

// An uncounted statement of the seed.
inline bool ApprovalSeedExec(PGconn* conn, const std::string& sql) {
  std::string error;
  PGresult* res = PQexec(conn, sql.c_str());
  const ExecStatusType st = PQresultStatus(res);
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
    std::fprintf(stderr, "seed: %s", PQresultErrorMessage(res));
    PQclear(res);
    return false;
  }
  PQclear(res);
  return true;
}

// `count` running tasks "<pool>-<n>" with their runs.
inline bool ApprovalSeedTasks(PGconn* conn, const std::string& pool, int count) {
  const std::string series = "generate_series(0, " + std::to_string(count - 1) + ") g";
  const std::string task = "'" + pool + "-' || g";
  return ApprovalSeedExec(
             conn,
             "INSERT INTO agent_platform_tasks (task_id, project_id, thread_id, user_id, "
             "experience_version, activity_schema_version, generation_approval_policy, status, "
             "revision, current_run_id, next_activity_seq, next_event_seq, last_event_seq, "
             "cancel_request_id, active_question_id, active_approval_id, "
             "active_approval_batch_id, started_at, created_at, updated_at) SELECT " +
                 task + ", 'p1', 'th-' || " + task +
                 ", 7, 2, 1, 'inherit', 'running', 1, 'run-' || " + task +
                 ", 0, 0, 0, '', '', '', '', now(), now(), now() FROM " + series) &&
         ApprovalSeedExec(
             conn,
             "INSERT INTO agent_platform_runs (run_id, task_id, project_id, thread_id, "
             "client_run_id, status, created_at, updated_at) SELECT 'run-' || " +
                 task + ", " + task + ", 'p1', 'th-' || " + task + ", 'c-' || " + task +
                 ", 'running', now(), now() FROM " + series);
}

// Task `task`, waiting on a batch whose approval activity is its activity 1, gets `n` more
// activities: all finished but a running tool call and a running narration of undetermined
// purpose; then a cancel request "cr-<task>" and its claimed command "cmd-<task>" at attempt 1.
inline bool ApprovalSeedCancel(PGconn* conn, const std::string& task, int n) {
  const std::string t = "'" + task + "'";
  return ApprovalSeedExec(
             conn,
             "INSERT INTO agent_platform_activities (activity_id, task_id, run_id, kind, status, "
             "activity_seq, revision, source_type, source_id, text_purpose, started_at, "
             "created_at, updated_at) SELECT 'act-' || " +
                 t + " || '-' || g, " + t + ", 'run-' || " + t +
                 ", CASE WHEN g = 1 THEN 'assistant_text' ELSE 'tool_call' END, CASE WHEN g <= 2 "
                 "THEN 'running' ELSE 'succeeded' END, g + 1, 1, 'seed', 'act-' || g, CASE WHEN "
                 "g = 1 THEN 'undetermined' ELSE 'final' END, now(), now(), now() FROM "
                 "generate_series(1, " +
                 std::to_string(n) + ") g") &&
         ApprovalSeedExec(
             conn, "UPDATE agent_platform_tasks SET next_activity_seq = " + std::to_string(n + 1) +
                       ", cancel_request_id = 'cr-' || task_id, "
                       "cancel_requested_at = now() WHERE task_id = " +
                       t) &&
         ApprovalSeedExec(
             conn,
             "INSERT INTO agent_platform_task_commands (command_id, task_id, command_type, "
             "idempotency_key, payload_json, status, attempts, last_error_code, created_at, "
             "updated_at) VALUES ('cmd-' || " +
                 t + ", " + t + ", 'cancel_task', 'key-' || " + t +
                 ", '{}', 'processing', 1, '', now(), now())");
}

}  // namespace zelnor::bench
