// The tables of other stores that the inventory walk reads by name, for its tests and its
// benchmark: only the columns the walk keeps, with their keys (the records of the stores that own
// them are not linked here).
#pragma once

#include <string_view>

namespace zelnor::database::testsupport {

// The tables of other stores that the walk reads by name, with the columns it keeps.
inline constexpr std::string_view kDeletionWalkHostTablesSQL = R"sql(
CREATE TABLE resource_versions_v2 (
  resource_id varchar(64) NOT NULL, version_id varchar(64) NOT NULL, project_id varchar(64),
  created_at timestamptz, PRIMARY KEY (resource_id, version_id));
CREATE TABLE agent_platform_runs (
  run_id varchar(64) PRIMARY KEY, project_id varchar(64), thread_id varchar(64),
  task_id varchar(64), run_scope varchar(32), platform_conversation_id varchar(64),
  platform_session_id varchar(64), status varchar(32), created_at timestamptz);
CREATE TABLE agent_platform_tasks (
  task_id varchar(64) PRIMARY KEY, project_id varchar(64), thread_id varchar(64), user_id bigint,
  root_run_id varchar(64), current_run_id varchar(64), status varchar(32), created_at timestamptz);
CREATE TABLE workflow_runs (
  workflow_run_id varchar(64) PRIMARY KEY, project_id varchar(64), thread_id varchar(64),
  user_id bigint, execution_backend varchar(32), temporal_workflow_id varchar(128),
  temporal_run_id varchar(128), status varchar(32), created_at timestamptz);
)sql";

}  // namespace zelnor::database::testsupport
