// The batch resolver of resource ownership.
#include <unordered_set>
#include <utility>

#include "zelnor/capability/workspaceownership/workspaceownership.h"
#include "zelnor/orm/lists.h"
#include "zelnor/orm/session.h"

namespace zelnor::workspaceownership {

namespace {

// The placeholder stands for the whole condition that orm::IDIn builds, not for one value.
constexpr std::string_view kProjects =
    "SELECT project_id, workspace_id, ostrande_workspace_id FROM projects WHERE ?";
constexpr std::string_view kProject =
    "SELECT project_id, workspace_id, ostrande_workspace_id FROM projects WHERE project_id = ? "
    "LIMIT 1";
// The left join keeps a version whose app row is gone. Its slug is then null, and
// loadLegacyTrendingSources accepts no row without a slug.
constexpr std::string_view kTrendingSources =
    "SELECT a.slug, v.source_project_id, v.source_canvas_id FROM workflow_app_versions v "
    "LEFT JOIN workflow_apps a ON a.id = v.app_id "
    "WHERE v.version = 1 AND ?";

struct projectRow {
  std::string ProjectID, WorkspaceID, OstrandeWorkspaceID;
};

// Reads columns by position, so both project statements must go on selecting project_id,
// workspace_id and ostrande_workspace_id in this order.
std::vector<projectRow> projectRows(const orm::ResultSet& rows) {
  std::vector<projectRow> out;
  out.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    out.push_back({rows.At(i, 0).text(), rows.At(i, 1).text(), rows.At(i, 2).text()});
  }
  return out;
}

}  // namespace

// Fills legacy_ and projects_ for a whole batch, so that later resolve calls that allow frozen
// sources can answer from the maps. An error can leave the maps partly filled.
Status Resolver::Prime(const Context& ctx, std::span<const Columns> rows) {
  std::vector<std::string> legacy;
  std::vector<std::string> project_ids;
  std::unordered_set<std::string> seen;
  for (const Columns& row : rows) {
    if (row.OstrandeWorkspaceID.empty() && !row.WorkspaceID.empty()) {
      legacy.push_back(row.WorkspaceID);
    }
    // The ids must be distinct because their count is compared with the number of rows read: rows
    // naming p1, p1 and p2 give two ids and expect two projects.
    if (!row.ProjectID.empty() && seen.insert(row.ProjectID).second) {
      project_ids.push_back(row.ProjectID);
    }
  }

  // One statement, the distinct project ids as one parameter.
  std::vector<projectRow> loaded;
  if (!project_ids.empty()) {
    if (session_ == nullptr) {
      return Errorf("resolve resource project workspaces: %w", ErrMappingUnavailable);
    }
    Result<orm::ResultSet> read =
        session_->Query(ctx, kProjects, orm::IDIn(*session_, "project_id", project_ids));
    if (!read) return Errorf("resolve resource project workspaces: %w", read.error());
    loaded = projectRows(*read);
  }

  // Fewer rows than ids means some projects do not exist. With three asked and two read, the third
  // must be a legacy trending source, or the whole call fails.
  if (loaded.size() != project_ids.size()) {
    std::unordered_set<std::string> read_ids;
    for (const projectRow& p : loaded) read_ids.insert(p.ProjectID);
    std::vector<std::string> missing;
    for (const std::string& id : project_ids) {
      if (!read_ids.contains(id)) missing.push_back(id);
    }
    if (Status st = loadLegacyTrendingSources(ctx, missing); !st) return Fail(st.error());
  }

  // Legacy ids of the projects join those of the rows before the batch call, so one call covers
  // both.
  for (const projectRow& p : loaded) {
    if (p.OstrandeWorkspaceID.empty() && !p.WorkspaceID.empty()) legacy.push_back(p.WorkspaceID);
  }
  Result<std::map<std::string, std::string>> pairs = ResolveLegacyBatch(ctx, session_, legacy);
  if (!pairs) return Fail(pairs.error());
  for (auto& [legacy_id, public_id] : *pairs) legacy_[legacy_id] = public_id;

  // Comes after legacy_ is filled, so a project with only a legacy id takes its answer from the
  // map when the batch returned one.
  for (const projectRow& p : loaded) {
    Result<std::string> ws = resolveWorkspace(ctx, p.WorkspaceID, p.OstrandeWorkspaceID);
    if (!ws) return Fail(ws.error());
    projects_[p.ProjectID] = *ws;
  }
  return Ok();
}

// The project's workspace is the answer whenever the row names a project; the row's own may be
// empty but must not differ. Own "" with project "w2" gives "w2", while own "w1" with "w2" is
// ErrConflict, as is own "w1" with a frozen source, whose workspace is "".
Result<std::string> Resolver::resolve(const Context& ctx, const Columns& row,
                                      bool allowFrozenSource) {
  Result<std::string> own = resolveWorkspace(ctx, row.WorkspaceID, row.OstrandeWorkspaceID);
  if (!own) return Fail(own.error());
  if (row.ProjectID.empty()) return own;
  Result<std::string> project = projectWorkspace(ctx, row.ProjectID, allowFrozenSource);
  if (!project) return Fail(project.error());
  if (!own->empty() && *own != *project) return Fail(ErrConflict);
  return project;
}

Result<std::string> Resolver::resolveWorkspace(const Context& ctx, std::string_view legacy,
                                               std::string_view public_id) {
  // The map is keyed by the legacy id alone, so a call that also has a public id bypasses it; a
  // cached answer would ignore that second id.
  if (!public_id.empty() || legacy.empty()) return Resolve(ctx, session_, legacy, public_id);
  const std::string key(legacy);
  if (auto it = legacy_.find(key); it != legacy_.end()) return it->second;
  Result<std::string> answer = Resolve(ctx, session_, legacy, "");
  // Failures are not stored, so the next call with the same id asks again.
  if (answer) legacy_[key] = *answer;
  return answer;
}

// Without allowFrozenSource the map is skipped and the row is read afresh, so a project that has
// no row gives ErrProjectMissing even if Prime stored it as a frozen source. With it, a stored
// answer needs no session.
Result<std::string> Resolver::projectWorkspace(const Context& ctx, const std::string& project_id,
                                               bool allowFrozenSource) {
  if (allowFrozenSource) {
    if (auto it = projects_.find(project_id); it != projects_.end()) return it->second;
  }
  if (session_ == nullptr) {
    return Fail(Errorf("resolve resource project workspace: %w", ErrMappingUnavailable));
  }
  Result<orm::ResultSet> read = session_->Query(ctx, kProject, project_id);
  if (!read) {
    return Fail(Errorf("resolve resource project workspace: %w", read.error()));
  }
  if (read->empty()) {
    if (!allowFrozenSource) return Fail(ErrProjectMissing);
    const std::string id = project_id;
    if (Status st = loadLegacyTrendingSources(ctx, std::span<const std::string>(&id, 1)); !st) {
      return Fail(st.error());
    }
    // The id was not in projects_ on entry, so success above means it was stored there with an
    // empty workspace.
    return std::string();
  }
  const projectRow p = projectRows(*read).front();
  Result<std::string> ws = resolveWorkspace(ctx, p.WorkspaceID, p.OstrandeWorkspaceID);
  if (!ws) return Fail(Errorf("resolve resource project workspace: %w", ws.error()));
  projects_[project_id] = *ws;
  return ws;
}

// Accepts project ids that have no project row but are the source of a trending app, and stores
// each with an empty workspace. One id left unexplained fails the call, though matches already
// stored remain.
Status Resolver::loadLegacyTrendingSources(const Context& ctx,
                                           std::span<const std::string> project_ids) {
  if (project_ids.empty()) return Ok();
  if (session_ == nullptr) return ErrMappingUnavailable;
  for (std::string_view table : {"workflow_app_versions", "workflow_apps"}) {
    Result<bool> has = session_->HasTable(ctx, table);
    if (!has) return Fail(has.error());
    // Without these tables no id can be proved a trending source, so the answer is a missing
    // project and not a failed query.
    if (!*has) return ErrProjectMissing;
  }
  const std::vector<std::string> ids(project_ids.begin(), project_ids.end());
  Result<orm::ResultSet> rows =
      session_->Query(ctx, kTrendingSources, orm::IDIn(*session_, "v.source_project_id", ids));
  if (!rows) return Fail(rows.error());
  for (size_t i = 0; i < rows->size(); ++i) {
    const std::string& slug = rows->At(i, 0).text();
    const std::string& source_project = rows->At(i, 1).text();
    const std::string& source_canvas = rows->At(i, 2).text();
    // Being named as a source is not enough: both the project and the canvas id must equal the
    // ones derived from the app's slug.
    if (!slug.empty() && source_project == LegacyTrendingSourceID("project", slug) &&
        source_canvas == LegacyTrendingSourceID("canvas", slug)) {
      projects_[source_project] = "";
    }
  }
  for (const std::string& id : ids) {
    if (!projects_.contains(id)) return ErrProjectMissing;
  }
  return Ok();
}

}  // namespace zelnor::workspaceownership
