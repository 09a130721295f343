// The schema set-up of the agent tables: the conversation store, the task timeline with its
// questions and the generation approvals, migrated from their records, then the raw index
// statements the records cannot declare (partial and expression indexes, among them the active
// runs' index in the recovery scan's order, two retired indexes, and on PostgreSQL the statistics
// of a run context expression).
// The host calls it at start-up; every step may run again, and a second call changes nothing but
// the logical-node index of the generation approvals, which every call rebuilds.
//
// EnsureAgentPlatformTables migrates the nineteen agent records in one call (three more on SQLite)
// and sends each index statement as its pieces joined by a line break and three tabs (four for the
// SQLite ones), stopping at the first failure with what ran kept; Session::Indexes proves them.
//
// Lock order: none of its own: each statement takes only the locks its DDL takes on its one table
// (or index), and no transaction encloses two of them, so none is held while the next is sent. The
// host runs it at start-up, before any writer.
// sweep text: none, the set-up takes no caller text
// sweep lockorder: none, the set-up takes no lock of its own and runs before any writer
// sweep replay: exempt EnsureAgentPlatformTables, a schema set-up without key or payload (a second
// call changing nothing is schema_test.cpp's)
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/error.h"
#include "zelnor/database/database.h"

namespace zelnor::database {

// One statement of the set-up as pieces; the statement sent is the pieces joined by a line break
// and the indentation of its list.
using AgentPlatformSchemaStatement = std::vector<std::string_view>;

// The statements run on every dialect, in order (pieces joined by "\n\t\t\t").
std::span<const AgentPlatformSchemaStatement> AgentPlatformSchemaStatements();
// The text sent for a statement.
std::string AgentPlatformSchemaStatementText(const AgentPlatformSchemaStatement& pieces,
                                             std::string_view indent);

// Migrates the nineteen agent records in one call; on SQLite also the task table's native HITL
// batch column and the native generation batches and members (on PostgreSQL the deployment's
// schema provides them). Then runs the statements one at a time (those of every dialect, then the
// dialect's own), stopping at the first error,
// which is returned unchanged; no transaction encloses them, so what ran before stays applied.
// Runs on the handle's own session under no caller context.
Status EnsureAgentPlatformTables(const Database& db);

}  // namespace zelnor::database
