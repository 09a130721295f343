/*
 * Collects the rows tied to an account that is to be deleted. It resolves the identity to local
 * users, then finds their workspaces, projects and threads, and from those the keys, shares,
 * resource references, templates, apps and runs. Ids found by one step become the conditions of
 * later ones, so the steps can't be reordered freely. Gaps in the data that don't stop the walk
 * are added as text codes to Unchecked, while a failed read or an ambiguous workspace mapping ends
 * it with an error. WalkSelection builds the OR-ed conditions, and WalkSorts fits the sorting of
 * finished tables into the waits of later reads.
 */
#include "zelnor/database/accounts/accountdeletionsteps/inventory.h"

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_set>
#include <utility>
#include <vector>

#include "zelnor/database/accounts/accountdeletionsteps/closed_workspaces.h"
#include "zelnor/database/accounts/accountdeletionsteps/closed_workspaces_internal.h"
#include "zelnor/database/accounts/accountdeletionsteps/closure.h"
#include "zelnor/database/accounts/accountdeletionsteps/closure_internal.h"
#include "zelnor/database/accounts/accountdeletionsteps/publications.h"
#include "zelnor/database/accounts/accountdeletionsteps/publications_internal.h"
#include "zelnor/database/accounts/accountdeletionsteps/reader.h"
#include "zelnor/database/accounts/accountdeletionsteps/soft_delete.h"
#include "zelnor/database/accounts/accountdeletionsteps/soft_delete_internal.h"
#include "zelnor/database/accounts/accountdeletionsteps/thread_handoffs.h"
#include "zelnor/database/accounts/accountdeletionsteps/thread_handoffs_internal.h"
#include "zelnor/database/errors.h"

namespace zelnor::database {

namespace {

using WalkColumns = std::vector<std::string>;

// The list is built once, on the first call, and deliberately not freed, so the returned reference
// stays valid even during program exit. The other column functions below work the same way. Later
// steps look up project_id by name in these rows, so it has to stay in the list.
const WalkColumns& walkProjectColumns() {
  static const WalkColumns& columns = *new WalkColumns{
      "project_id", "workspace_id", "ostrande_workspace_id", "user_id", "main_thread_id",
      "is_deleted", "created_at"};
  return columns;
}
// Steps 11 and 20 take project_id and thread_id from these rows to find parent projects and runs.
const WalkColumns& walkThreadColumns() {
  static const WalkColumns& columns =
      *new WalkColumns{"thread_id",         "project_id",          "user_id",
                       "current_chat_turn", "completed_chat_turn", "created_at"};
  return columns;
}
const WalkColumns& walkKeyColumns() {
  static const WalkColumns& columns = *new WalkColumns{"key_id",     "user_id",    "workspace_id",
                                                       "global_uid", "revoked_at", "created_at"};
  return columns;
}
const WalkColumns& walkShareColumns() {
  static const WalkColumns& columns = *new WalkColumns{"share_id",  "user_id",    "project_id",
                                                       "thread_id", "is_deleted", "created_at"};
  return columns;
}
// resource_id feeds the template selection in step 18, so dropping it here would leave that
// condition without ids.
const WalkColumns& walkResourceRefColumns() {
  static const WalkColumns& columns =
      *new WalkColumns{"resource_id", "version_id", "project_id", "created_at"};
  return columns;
}
const WalkColumns& walkTemplateColumns() {
  static const WalkColumns& columns = *new WalkColumns{
      "id", "user_id", "source_type", "source_id", "is_published", "deleted_at", "created_at"};
  return columns;
}
const WalkColumns& walkRunColumns() {
  static const WalkColumns& columns = *new WalkColumns{"run_id",
                                                       "project_id",
                                                       "thread_id",
                                                       "task_id",
                                                       "run_scope",
                                                       "platform_conversation_id",
                                                       "platform_session_id",
                                                       "status",
                                                       "created_at"};
  return columns;
}
const WalkColumns& walkTaskColumns() {
  static const WalkColumns& columns =
      *new WalkColumns{"task_id",     "project_id",     "thread_id", "user_id",
                       "root_run_id", "current_run_id", "status",    "created_at"};
  return columns;
}
const WalkColumns& walkWorkflowRunColumns() {
  static const WalkColumns& columns = *new WalkColumns{
      "workflow_run_id",      "project_id",      "thread_id", "user_id",   "execution_backend",
      "temporal_workflow_id", "temporal_run_id", "status",    "created_at"};
  return columns;
}

// Takes the list by value, so a caller that still needs its own order passes a copy and one that
// doesn't moves it in. Example: {3, 1, 3} comes back as {1, 3}.
template <class T>
std::vector<T> walkSortedUnique(std::vector<T> values) {
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
  return values;
}

// A selection of the rows-keys table: the first condition always, each further one OR-ed in only
// when its list is not empty.
class WalkSelection {
 public:
  // Keeps a reference to the session, which must outlive the selection.
  explicit WalkSelection(const orm::Session& s) : s_(s) {}
  template <class T>
  WalkSelection& In(std::string_view column, const std::vector<T>& values, bool always = false) {
    // The first condition of a selection is added with always set, so the SQL text can't end up
    // empty and Build has a condition to hand over even when the lists have no ids.
    if (always || !values.empty()) Add(DeletionIn(s_, column, values));
    return *this;
  }
  // "(<prefix>" + "column is one of values" + ")" with the values bound after prefix's.
  WalkSelection& Wrapped(std::string_view prefix, std::vector<orm::Arg> prefixArgs,
                         std::string_view column, const std::vector<std::string>& values) {
    // With no values the prefix is dropped too. Adding it alone would leave a dangling AND, or
    // select rows by the prefix without regard to the ids.
    if (values.empty()) return *this;
    const orm::Expr in = DeletionIn(s_, column, values);
    // The prefix stands before the IN part in the text, so its arguments must come first. Example:
    // "source_type = ? AND " with "project" and the ids p1 and p2 binds project, p1, p2.
    prefixArgs.insert(prefixArgs.end(), in.args().begin(), in.args().end());
    Add(orm::Expr::FromParts("(" + std::string(prefix) + in.sql() + ")", std::move(prefixArgs)));
    return *this;
  }
  // meanwhile: the walk's own work while the rows are read (DeletionSelection).
  DeletionSelection Build(std::function<void()> meanwhile = {}) const {
    // Copies the text and arguments into one condition, so the selection itself is unchanged and
    // the OR-ed parts can't be split up by the receiver.
    return DeletionSelection{s_, {orm::Expr::FromParts(sql_, args_)}, std::move(meanwhile)};
  }

 private:
  // Text and arguments grow in step, which keeps the placeholders matched to their values. The
  // brackets keep an AND or OR inside one condition from mixing with the OR between conditions.
  void Add(const orm::Expr& e) {
    if (!sql_.empty()) sql_ += " OR ";
    sql_ += "(" + e.sql() + ")";
    args_.insert(args_.end(), e.args().begin(), e.args().end());
  }
  const orm::Session& s_;
  std::string sql_;
  std::vector<orm::Arg> args_;
};

// Puts the walk's tables in the inventory's order (DeletionSortRows). A table that the walk no
// longer reads or changes is queued (Final) and sorted while the database works on the first
// statements of a later table read (Meanwhile, which sorts one queued table a call); Finish sorts
// the rest. Sorting a table early gives the order sorting it last would, and no later step sees
// a queued table, so the walk's results do not depend on when it is sorted.
class WalkSorts {
 public:
  // Refers to the inventory instead of copying it, so the inventory must stay in place while this
  // object is used.
  explicit WalkSorts(AccountDeletionInventory& inventory) : inventory_(inventory) {}
  void Final(std::string table) { queued_.push_back(std::move(table)); }
  // The work to hand a table read (DeletionSelection::meanwhile).
  std::function<void()> Meanwhile() {
    // The closure holds a pointer to this object, so the object must outlive the read it is given
    // to. Calls past the end of the queue do nothing. If steps 15 and 16 call it once each, the
    // first sorts projects and the second personal_api_keys.
    return [this] {
      if (next_ < queued_.size()) sort(queued_[next_++]);
    };
  }
  // Goes through the tables in the inventory, not the queue, so it also covers a table that was
  // never queued, such as workflow_runs.
  void Finish() {
    for (auto& [table, rows] : DeletionListToFill(inventory_.Rows)) {
      if (!sorted_.contains(table)) DeletionSortRows(rows);
    }
  }

 private:
  void sort(const std::string& table) {
    auto& rows = DeletionListToFill(inventory_.Rows);
    // A queued table with no rows entry is passed over without creating one. Inserting into
    // sorted_ in the same test makes a second request for a table a no-op and lets Finish skip it.
    if (auto it = rows.find(table); it != rows.end() && sorted_.insert(table).second) {
      DeletionSortRows(it->second);
    }
  }
  AccountDeletionInventory& inventory_;
  std::vector<std::string> queued_;
  // Index of the first queued table not yet tried; entries are passed over rather than removed.
  size_t next_ = 0;
  std::set<std::string> sorted_;
};

// Creates the table's entry when it is missing, so use it for adding rows. For reading,
// walkSavedRows leaves the inventory unchanged.
std::vector<AccountDeletionRow>& walkRows(AccountDeletionInventory& inventory,
                                          std::string_view key) {
  return DeletionListToFill(inventory.Rows)[std::string(key)];
}

// A missing table yields a shared empty list, so callers can loop without a check. The reference
// points into the inventory: adding rows to that table while looping over it would break the loop.
const std::vector<AccountDeletionRow>& walkSavedRows(const AccountDeletionInventory& inventory,
                                                     std::string_view key) {
  static const std::vector<AccountDeletionRow>& none = *new std::vector<AccountDeletionRow>();
  const auto& rows = DeletionListOrEmpty(inventory.Rows);
  auto it = rows.find(std::string(key));
  return it == rows.end() ? none : it->second;
}

void walkCode(AccountDeletionInventory& inventory, std::string code) {
  DeletionListToFill(inventory.Unchecked).push_back(std::move(code));
}

// Reads table into a scratch inventory; its codes join the inventory's, its rows come back.
Result<std::optional<std::vector<AccountDeletionRow>>> walkScratchRead(
    const Context& ctx, AccountDeletionInventory& inventory, std::string_view table,
    const DeletionSelection& selection, const WalkColumns& columns) {
  // The separate inventory keeps the new rows apart from those already stored under the same table
  // name, so the caller can mark them before adding them.
  AccountDeletionInventory scratch;
  if (Status st = DeletionInventoryRows(ctx, scratch, table, selection, columns); !st) {
    return Fail(st.error());
  }
  // The codes are taken over before the rows are looked at, so they are kept even when the read
  // left no entry for the table.
  const std::vector<std::string>& codes = DeletionListOrEmpty(scratch.Unchecked);
  std::vector<std::string>& unchecked = DeletionListToFill(inventory.Unchecked);
  unchecked.insert(unchecked.end(), codes.begin(), codes.end());
  auto& rows = DeletionListToFill(scratch.Rows);
  auto it = rows.find(std::string(table));
  // No entry at all comes back as an empty optional, which callers can tell from an entry holding
  // no rows.
  if (it == rows.end()) return std::optional<std::vector<AccountDeletionRow>>();
  return std::optional<std::vector<AccountDeletionRow>>(std::move(it->second));
}

using WalkMemberRow = std::tuple<std::string, int64_t, std::optional<std::string>,
                                 std::optional<Time>, std::optional<Time>>;

// Moves the workspace id out of the row, so the row must not be used for its id afterwards. Null
// times become the zero Time, which walkWorkspaces later reports as an unavailable generation.
WorkspaceMemberPO walkMember(WalkMemberRow& row) {
  auto& [workspace, user, role, created, updated] = row;
  return WorkspaceMemberPO{std::move(workspace), user, role.value_or(""), created.value_or(Time()),
                           updated.value_or(Time())};
}

// Binary search, so userIDs must be in ascending order; InventoryAccountDeletionInTx sorts the
// list before passing it on.
bool walkIsUser(const std::vector<int64_t>& userIDs, int64_t id) {
  return std::binary_search(userIDs.begin(), userIDs.end(), id);
}

// Steps 3 to 7: memberships, workspaces, the public id check, members, the workspace records.
Status walkWorkspaces(const Database& db, const Context& ctx, AccountDeletionInventory& inventory,
                      const std::vector<int64_t>& userIDs) {
  std::vector<WalkMemberRow> memberships;
  if (Status st = db.DB.Table("workspace_members")
                      .Select("workspace_id, user_id, role, created_at, updated_at")
                      .Where("?", DeletionIn(db.DB, "user_id", userIDs))
                      .Order("workspace_id, user_id")
                      .Scan(ctx, &memberships);
      !st) {
    return Fail(st.error());
  }
  // Two of the account's users in one workspace give two membership rows, so the ids are made
  // unique before they go into the next query.
  std::vector<std::string> memberOf;
  for (const WalkMemberRow& m : memberships) memberOf.push_back(std::get<0>(m));
  memberOf = walkSortedUnique(std::move(memberOf));

  using WorkspaceRow = std::tuple<std::string, std::optional<std::string>, std::optional<int64_t>,
                                  std::optional<Time>>;
  std::vector<WorkspaceRow> found;
  // Takes workspaces a user owns as well as those a user merely belongs to, so an owner without a
  // membership row is still covered.
  WalkSelection owners(db.DB);
  owners.In("owner_id", userIDs, true).In("workspace_id", memberOf);
  if (Status st = db.DB.Table("workspaces")
                      .Select("workspace_id, ostrande_workspace_id, owner_id, created_at")
                      .Where("?", owners.Build().conditions.front())
                      .Order("workspace_id")
                      .Scan(ctx, &found);
      !st) {
    return Fail(st.error());
  }
  std::vector<std::string> publicIDs;
  std::vector<std::string> foundIDs;
  for (const auto& [id, pub, owner, created] : found) {
    foundIDs.push_back(id);
    // A null or empty public id identifies nothing, so it stays out of the check; two such
    // workspaces would otherwise look like a conflict.
    if (!pub.value_or("").empty()) publicIDs.push_back(*pub);
  }
  publicIDs = walkSortedUnique(std::move(publicIDs));
  if (!publicIDs.empty()) {
    // Looks for the public ids in the whole workspaces table, because the second holder of an id
    // may be a workspace unrelated to these users.
    std::vector<std::tuple<std::string, std::optional<std::string>>> mapped;
    if (Status st = db.DB.Table("workspaces")
                        .Select("workspace_id, ostrande_workspace_id")
                        .Where("?", DeletionIn(db.DB, "ostrande_workspace_id", publicIDs))
                        .Order("workspace_id")
                        .Scan(ctx, &mapped);
        !st) {
      return Fail(st.error());
    }
    std::map<std::string, std::string> legacyOf;
    for (const auto& [legacy, pub] : mapped) {
      // A public id may map to one workspace_id only. Example: rows (w1, p1) and (w2, p1): the
      // first stores p1 -> w1, the second finds w1 instead of w2 and the whole inventory fails
      // rather than guess which one is meant.
      auto [it, inserted] = legacyOf.emplace(pub.value_or(""), legacy);
      if (!inserted && it->second != legacy) {
        return Fail(
            Errorf("%w: ambiguous central workspace mapping", ErrAccountDeletionIdentityConflict));
      }
    }
  }

  std::map<std::string, std::vector<WorkspaceMemberPO>> membersOf;
  if (!foundIDs.empty()) {
    // Reads the complete member lists of the workspaces found, other people's rows included,
    // whereas the first query covered just the account's own users.
    std::vector<WalkMemberRow> members;
    if (Status st = db.DB.Table("workspace_members")
                        .Select("workspace_id, user_id, role, created_at, updated_at")
                        .Where("?", DeletionIn(db.DB, "workspace_id", walkSortedUnique(foundIDs)))
                        .Order("workspace_id, user_id")
                        .Scan(ctx, &members);
        !st) {
      return Fail(st.error());
    }
    // The map key is copied before walkMember moves the id out of the row, since the object of a
    // call is evaluated before its arguments.
    for (WalkMemberRow& m : members) membersOf[std::get<0>(m)].push_back(walkMember(m));
  }

  std::vector<AccountDeletionWorkspace>& workspaces = DeletionListToFill(inventory.Workspaces);
  // Follows the query's workspace_id order. Step 9 relies on the order of this list, as it stops
  // at the first workspace that matches a project.
  for (const auto& [id, pub, owner, created] : found) {
    AccountDeletionWorkspace w;
    w.WorkspaceID = id;
    w.OstrandeWorkspaceID = pub.value_or("");
    // A null owner becomes 0, which the check below reports along with a missing creation time.
    w.OwnerID = owner.value_or(0);
    w.CreatedAt = created.value_or(Time());
    w.Owned = walkIsUser(userIDs, w.OwnerID);
    if (auto it = membersOf.find(id); it != membersOf.end()) w.Members = it->second;
    if (w.OwnerID <= 0 || w.CreatedAt.IsZero()) {
      walkCode(inventory, "workspace." + id + ".owner_or_generation_unavailable");
    }
    for (const WorkspaceMemberPO& m : w.Members.value_or(std::vector<WorkspaceMemberPO>{})) {
      // In an owned workspace each member counts. Elsewhere only the owner and the account's users
      // do: with owner 5, members 5, 7 and 9, and userIDs {7}, a missing time on 9 is ignored.
      const bool relevant = w.Owned || m.UserID == w.OwnerID || walkIsUser(userIDs, m.UserID);
      if (relevant && m.CreatedAt.IsZero()) {
        walkCode(inventory, "workspace." + id + ".membership_generation_unavailable");
        // One code per workspace is enough, however many memberships lack a time.
        break;
      }
    }
    workspaces.push_back(std::move(w));
  }
  return Ok();
}

// The texts of the rows under column, non-empty, in byte order without repeats: the views are
// sorted, and only the distinct texts copied.
std::vector<std::string> walkColumnTexts(const std::vector<AccountDeletionRow>& rows,
                                         std::string_view column) {
  // The views point into the rows' own text, so the rows must stay unchanged until the copies are
  // made on return.
  std::vector<std::string_view> views;
  views.reserve(rows.size());
  for (const AccountDeletionRow& row : rows) {
    const std::string_view v = DeletionRowTextView(row, column);
    if (!v.empty()) views.push_back(v);
  }
  DeletionSortTexts(views);
  views.erase(std::unique(views.begin(), views.end()), views.end());
  return std::vector<std::string>(views.begin(), views.end());
}

}  // namespace

// Runs the whole walk on the given db, which should already be bound to the caller's transaction.
// An error from a step is returned at once and the partly filled inventory is dropped.
Result<AccountDeletionInventory> InventoryAccountDeletionInTx(
    const Database& db, const Context& ctx, const AccountDeletionIdentity& identity) {
  // 1. Start: present and empty lists, an empty rows map.
  AccountDeletionInventory inventory;
  inventory.ProfileVersion = std::string(kAccountDeletionProfileVersion);
  inventory.Identity = identity;

  // 2. Users.
  Result<std::vector<AccountDeletionUser>> users = accountDeletionUsers(db, ctx, identity, false);
  if (!users) return Fail(users.error());
  // Without a local user there are no ids to search by, so the result carries the identity and
  // this single code, and no further table is read.
  if (users->empty()) {
    inventory.Unchecked = std::vector<std::string>{std::string(kAccountDeletionLocalBindingAbsent)};
    return inventory;
  }
  inventory.Users = std::move(*users);
  std::vector<int64_t> userIDs;
  for (const AccountDeletionUser& u : inventory.Users) userIDs.push_back(u.ID);
  userIDs = walkSortedUnique(std::move(userIDs));

  // 3-7. Memberships, workspaces, the public id check, members.
  if (Status st = walkWorkspaces(db, ctx, inventory, userIDs); !st) return Fail(st.error());
  // Workspaces go by two ids: workspace_id and the optional public one. They are kept in separate
  // lists because the tables below are matched by one or the other.
  std::vector<std::string> ownedLegacy;
  std::vector<std::string> ownedPublic;
  for (const AccountDeletionWorkspace& w : DeletionListOrEmpty(inventory.Workspaces)) {
    if (!w.Owned) continue;
    ownedLegacy.push_back(w.WorkspaceID);
    if (!w.OstrandeWorkspaceID.empty()) ownedPublic.push_back(w.OstrandeWorkspaceID);
  }
  ownedLegacy = walkSortedUnique(std::move(ownedLegacy));
  ownedPublic = walkSortedUnique(std::move(ownedPublic));

  // 8. Projects.
  WalkSelection projects(db.DB);
  // A project is matched by workspace_id only if it has no public id. Example: one with
  // workspace_id w1 and public id p2 isn't selected because w1 is owned; it needs p2 among the
  // owned public ids, or one of the users as its user_id.
  projects.In("user_id", userIDs, true)
      .Wrapped("(ostrande_workspace_id IS NULL OR ostrande_workspace_id = '') AND ", {},
               "workspace_id", ownedLegacy)
      .In("ostrande_workspace_id", ownedPublic);
  if (Status st =
          DeletionInventoryRows(ctx, inventory, "projects", projects.Build(), walkProjectColumns());
      !st) {
    return Fail(st.error());
  }

  // 9. Owned projects: those whose first inventoried workspace is owned.
  std::vector<std::string> ownedProjects;
  // A user's project in someone else's workspace is in the rows but not in this list. The break
  // applies whether or not the match is owned, so a later owned workspace can't override the first
  // match.
  for (const AccountDeletionRow& project : walkSavedRows(inventory, "projects")) {
    for (const AccountDeletionWorkspace& w : DeletionListOrEmpty(inventory.Workspaces)) {
      if (!AccountDeletionProjectBelongsToWorkspace(project, w)) continue;
      if (w.Owned) ownedProjects.push_back(DeletionRowText(project, "project_id"));
      break;
    }
  }
  ownedProjects = walkSortedUnique(std::move(ownedProjects));

  // 10. Threads.
  WalkSelection threads(db.DB);
  // Covers the users' own threads wherever they are, plus other people's threads in owned
  // projects.
  threads.In("user_id", userIDs, true).In("project_id", ownedProjects);
  if (Status st =
          DeletionInventoryRows(ctx, inventory, "threads", threads.Build(), walkThreadColumns());
      !st) {
    return Fail(st.error());
  }

  // 11. Parent projects of threads in projects not read above, carried to locate the threads.
  std::unordered_set<std::string_view> known;
  for (const AccountDeletionRow& project : walkSavedRows(inventory, "projects")) {
    known.insert(DeletionRowTextView(project, "project_id"));
  }
  std::vector<std::string> parents;
  for (std::string& id : walkColumnTexts(walkSavedRows(inventory, "threads"), "project_id")) {
    if (!known.contains(id)) parents.push_back(std::move(id));
  }
  if (!parents.empty()) {
    WalkSelection parentSelection(db.DB);
    parentSelection.In("project_id", walkSortedUnique(parents), true);
    Result<std::optional<std::vector<AccountDeletionRow>>> read =
        walkScratchRead(ctx, inventory, "projects", parentSelection.Build(), walkProjectColumns());
    if (!read) return Fail(read.error());
    std::set<std::string> came;
    if (*read) {
      std::vector<AccountDeletionRow>& list = walkRows(inventory, "projects");
      for (AccountDeletionRow& row : **read) {
        // Marks a project that is here just to show where a thread belongs. Step 14 skips such
        // rows in its workspace check.
        row["locator_only"] = json::Value::Bool(true);
        // The id is noted before the row is moved into the list, as the row is spent afterwards.
        came.insert(DeletionRowText(row, "project_id"));
        list.push_back(std::move(row));
      }
    }
    for (const std::string& id : parents) {
      // A parent id that no row came back for is reported, for example as
      // "project.p9.thread_parent_unavailable", and the walk goes on.
      if (!came.contains(id)) walkCode(inventory, "project." + id + ".thread_parent_unavailable");
    }
  }

  // 12-13. Closed workspaces, thread handoffs.
  if (Status st = inventoryAccountDeletionClosedWorkspaces(db, ctx, inventory); !st) {
    return Fail(st.error());
  }
  if (Status st = inventoryAccountDeletionThreadHandoffs(db, ctx, inventory); !st) {
    return Fail(st.error());
  }

  // 14. Closing projects, and projects of workspaces the inventory does not hold.
  std::vector<std::string> closing;
  for (const AccountDeletionRow& project : walkSavedRows(inventory, "projects")) {
    const std::string id = DeletionRowText(project, "project_id");
    // Tested ahead of the skip below, so projects without a scope and locator-only projects are
    // also asked whether they close.
    if (accountDeletionClosesProject(inventory, project)) closing.push_back(id);
    if (AccountDeletionProjectScopeOf(project).Scope.empty() ||
        DeletionRowFlag(project, "locator_only")) {
      continue;
    }
    const auto& workspaces = DeletionListOrEmpty(inventory.Workspaces);
    const bool placed =
        std::any_of(workspaces.begin(), workspaces.end(), [&](const AccountDeletionWorkspace& w) {
          return AccountDeletionProjectBelongsToWorkspace(project, w);
        });
    if (!placed) walkCode(inventory, "project." + id + ".workspace_relationship_unavailable");
  }
  closing = walkSortedUnique(std::move(closing));
  // The steps below read no project: the projects are sorted while they run.
  WalkSorts sorts(inventory);
  sorts.Final("projects");

  // 15. Personal keys.
  WalkSelection keys(db.DB);
  // Here workspace_id is compared with the public ids, unlike in projects, where that column is
  // compared with ownedLegacy.
  keys.In("user_id", userIDs, true).In("workspace_id", ownedPublic);
  if (Status st = DeletionInventoryRows(ctx, inventory, "personal_api_keys",
                                        keys.Build(sorts.Meanwhile()), walkKeyColumns());
      !st) {
    return Fail(st.error());
  }
  sorts.Final("personal_api_keys");

  // 16. Shares.
  WalkSelection shares(db.DB);
  // Uses the closing projects, not the owned ones, so other people's shares are taken in only
  // where the project itself closes.
  shares.In("user_id", userIDs, true).In("project_id", closing);
  if (Status st = DeletionInventoryRows(ctx, inventory, "shares", shares.Build(sorts.Meanwhile()),
                                        walkShareColumns());
      !st) {
    return Fail(st.error());
  }
  sorts.Final("shares");

  // 17. Resource references of the closing projects.
  std::vector<std::string> resources;
  // With nothing closing the read is skipped, because the always flag below would otherwise send a
  // condition with no ids. resources then stays empty and its template condition drops out.
  if (!closing.empty()) {
    WalkSelection refs(db.DB);
    refs.In("project_id", closing, true);
    Result<std::optional<std::vector<AccountDeletionRow>>> read =
        walkScratchRead(ctx, inventory, "resource_versions_v2", refs.Build(sorts.Meanwhile()),
                        walkResourceRefColumns());
    if (!read) return Fail(read.error());
    if (*read) {
      // The rows are stored under a name other than the table they came from, so source_table
      // records their origin.
      std::vector<AccountDeletionRow>& list = walkRows(inventory, "publication_resource_refs");
      for (AccountDeletionRow& row : **read) {
        row["source_table"] = json::Value::String("resource_versions_v2");
        resources.push_back(DeletionRowText(row, "resource_id"));
        list.push_back(std::move(row));
      }
    }
  }
  resources = walkSortedUnique(std::move(resources));
  // Rows without a resource id give an empty text. Left in, it would match templates whose
  // source_id is empty.
  resources.erase(std::remove(resources.begin(), resources.end(), std::string()), resources.end());
  sorts.Final("publication_resource_refs");

  // 18. Templates.
  WalkSelection templates(db.DB);
  // The id lists are tied to their source_type, so a project id can't match a resource template
  // that has the same source_id. With closing {p1} and no resources, the condition is the users'
  // templates OR (source_type = project AND source_id in {p1}).
  templates.In("user_id", userIDs, true)
      .Wrapped("source_type = ? AND ", {orm::Arg("project")}, "source_id", closing)
      .Wrapped("source_type = ? AND ", {orm::Arg("resource")}, "source_id", resources);
  if (Status st = DeletionInventoryRows(ctx, inventory, "templates",
                                        templates.Build(sorts.Meanwhile()), walkTemplateColumns());
      !st) {
    return Fail(st.error());
  }
  sorts.Final("templates");

  // 19. Workflow apps.
  if (Status st = inventoryAccountDeletionApps(db, ctx, inventory, userIDs, ownedLegacy, closing);
      !st) {
    return Fail(st.error());
  }

  // 20. Agent runs, agent tasks, workflow runs.
  sorts.Final("workflow_apps");
  sorts.Final("publication_app_version_refs");
  // The ids are copied out before threads is queued, since sorting may move the rows once a later
  // read starts.
  std::vector<std::string> threadIDs =
      walkColumnTexts(walkSavedRows(inventory, "threads"), "thread_id");
  sorts.Final("threads");
  WalkSelection runs(db.DB);
  // ownedProjects may be empty here, and always still adds its condition, so the read isn't left
  // unfiltered when there are no threads either. Threads are included to reach runs in projects
  // the account doesn't own.
  runs.In("project_id", ownedProjects, true).In("thread_id", threadIDs);
  if (Status st = DeletionInventoryRows(ctx, inventory, "agent_platform_runs",
                                        runs.Build(sorts.Meanwhile()), walkRunColumns());
      !st) {
    return Fail(st.error());
  }
  sorts.Final("agent_platform_runs");
  WalkSelection tasks(db.DB);
  // Tasks and workflow runs carry a user_id, so they are found by user directly and need no thread
  // ids.
  tasks.In("user_id", userIDs, true).In("project_id", ownedProjects);
  if (Status st = DeletionInventoryRows(ctx, inventory, "agent_platform_tasks",
                                        tasks.Build(sorts.Meanwhile()), walkTaskColumns());
      !st) {
    return Fail(st.error());
  }
  sorts.Final("agent_platform_tasks");
  WalkSelection workflowRuns(db.DB);
  workflowRuns.In("user_id", userIDs, true).In("project_id", ownedProjects);
  if (Status st =
          DeletionInventoryRows(ctx, inventory, "workflow_runs",
                                workflowRuns.Build(sorts.Meanwhile()), walkWorkflowRunColumns());
      !st) {
    return Fail(st.error());
  }

  // 21. Final order: what is not sorted yet.
  sorts.Finish();
  // Several steps append codes, and the same one may come up more than once. Sorting and removing
  // repeats gives a list that doesn't depend on the order in which they were added.
  std::vector<std::string>& unchecked = DeletionListToFill(inventory.Unchecked);
  std::sort(unchecked.begin(), unchecked.end());
  unchecked.erase(std::unique(unchecked.begin(), unchecked.end()), unchecked.end());
  return inventory;
}

// Opens one transaction for the whole walk and rebinds db to it with WithTx. Passing the outer db
// instead would run the queries outside that transaction.
Result<AccountDeletionInventory> InventoryAccountDeletion(const Database& db, const Context& ctx,
                                                          const AccountDeletionIdentity& identity) {
  return db.DB.Transaction<AccountDeletionInventory>(
      ctx, [&](orm::Session& tx) -> Result<AccountDeletionInventory> {
        return InventoryAccountDeletionInTx(db.WithTx(tx), ctx, identity);
      });
}

}  // namespace zelnor::database
