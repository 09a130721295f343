// Agent activity of projects and threads, computed on demand from the agent tables (tasks, runs and
// messages); nothing here writes.
//
// Unfinished activity is a task whose status is not final ("completed", "failed", "canceled"), or
// a run whose status is not final and whose task row does not exist (a run of an existing task
// counts only through its task). A visible message has visibility "visible" and either no run row
// or a run whose client_run_id starts neither with "wf:" nor with "workflow-agent:" (the runs of
// workflow nodes).
//
// Blank ids are left out (rows outside a project store an empty project_id), and the others go
// to the database as one parameter (any number of them); a thread projection costs four
// statements (running, counts, first user text, last user activity), each computed in the
// database. The statements are plain reads and may see different states of the tables while
// agents write.
//
// Agent activity projection. Whether a project or thread is running, a thread's message count,
// first user text and last user activity are never stored: GetAgentProjectRunningSet and
// GetAgentThreadProjections compute them in the database, the ids as one parameter, four plain
// statements for the threads, ranking first and last messages with window functions. The native
// start marker and the queue's scope match read a run's native_protocol_start through one reader,
// NativeProtocolStartEnvelope (decode only; the bytes as written).
//
// Lock order: none: every read is a plain statement and nothing here writes or locks.
// sweep atomicity: none, nothing here writes
// sweep text: none, nothing here stores text; blank ids are dropped before any statement
// sweep lockorder: none, nothing here locks
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/time.h"
#include "zelnor/database/database.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {

// The projection of one thread. A thread absent from a result map reads as all fields zero.
struct AgentThreadProjection {
  bool Running = false;       // the thread has unfinished agent activity
  int64_t MessageCount = 0;   // its visible messages
  std::string FirstUserText;  // content_text of its first visible user message with non-blank text
  Time LastActivityAt;        // created_at of its latest visible user message

  friend bool operator==(const AgentThreadProjection&, const AgentThreadProjection&) = default;
};

// The given projects that have unfinished activity, each mapped to true. No ids: an empty map and
// no statement. A statement error ends the call with that error.
Result<std::map<std::string, bool>> GetAgentProjectRunningSet(
    const Database& db, const Context& ctx, std::span<const std::string> projectIDs);

// The projections of the given threads that have activity or visible messages; with a projectID,
// only activity and messages of that project count. No ids: an empty map and no statement. A
// statement error ends the call with that error.
Result<std::map<std::string, AgentThreadProjection>> GetAgentThreadProjections(
    const Database& db, const Context& ctx, std::string_view projectID,
    std::span<const std::string> threadIDs);

}  // namespace zelnor::database
