/*
 * Keeps writes away from accounts that are being deleted. Each subject (user, global id, external
 * id or workspace) is hashed into a fence key, and a row with that key in the fence table marks it
 * as closed. Guarded writes take shared advisory locks on their keys, look for fences and run the
 * write in the same transaction, while installing fences takes the same locks exclusively, so on
 * PostgreSQL the two cannot overlap on a key. Plain checks take no locks, and the fast ones ask a
 * cache that is filled by publishing and by a full sync.
 */
#include "zelnor/database/accounts/accountdeletion/guard.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "zelnor/base/crypto.h"
#include "zelnor/base/strconv.h"
#include "zelnor/base/strings.h"
#include "zelnor/database/accounts/accountdeletion/guard_internal.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/id_lists.h"
#include "zelnor/database/workspace/projects/workspace.h"
#include "zelnor/obs/log.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

constexpr int64_t kFenceSyncPage = 1000;
constexpr std::string_view kGuardProjectColumns =
    "project_id, workspace_id, ostrande_workspace_id, user_id, is_deleted";

// A blank id adds no key, and trimming gives " ws1 " the same key as "ws1".
void addWorkspaceKey(std::vector<std::string>& keys, std::string_view workspaceID) {
  std::string_view id = TrimSpace(workspaceID);
  if (!id.empty()) keys.push_back(DeletionFenceKey("workspace", id));
}

// Ids of zero or below mean that there is no user; scopes that carry just a workspace rely on this
// by passing 0.
void addUserKey(std::vector<std::string>& keys, int64_t userID) {
  if (userID > 0) keys.push_back(DeletionFenceKey("user", std::to_string(userID)));
}

// Without a cache (or keys), the table on the handle's session.
Status checkDeletionKeysFast(const Database& db, const Context& ctx,
                             std::span<const std::string> keys) {
  const std::shared_ptr<AccountDeletionFenceCache>& cache = db.fenceCache();
  if (cache == nullptr || keys.empty()) return checkDeletionKeys(ctx, db.DB, keys);
  Result<bool> fenced = cache->AnyFenced(ctx, std::vector<std::string>(keys.begin(), keys.end()));
  // A cache failure is logged and the request admitted, whereas checkDeletionKeys turns a failed
  // read into an error. Guarded writes call checkDeletionKeys, so they do not depend on the cache.
  if (!fenced) {
    obs::WithContext(ctx)
        .WithField("error", fenced.error().Text())
        .Warn("account deletion fence cache unavailable; request admitted");
    return Ok();
  }
  if (*fenced) return Fail(ErrAccountDeleting);
  return Ok();
}

// The guard's view of one project of a scope write.
struct guardProject {
  std::string workspace;  // effective public id
  std::string legacy;
  int64_t owner = 0;
};

// The projects with these ids, their effective workspaces filled: one statement, the ids as one
// parameter. exact: every id must name a row.
Result<std::vector<ProjectPO>> readGuardProjects(const Database& db, const Context& ctx,
                                                 const std::vector<std::string>& ids, bool exact) {
  // Duplicates must go first, since the exact check compares the number of rows with the number of
  // ids.
  const std::vector<std::string> distinct = DistinctIDs(ids);
  std::vector<ProjectPO> all;
  if (distinct.empty()) return all;
  Status st = db.DB.Model<ProjectPO>()
                  .Select(std::string(kGuardProjectColumns))
                  .Where("?", IDIn(db.DB, "project_id", distinct))
                  .Find(ctx, &all);
  if (!st) return Fail(st.error());
  // With three distinct ids and two rows, one project has vanished since the caller's earlier
  // read, so the scope it computed no longer holds.
  if (exact && all.size() != distinct.size()) {
    return Fail(ErrAccountDeletionScopeChanged);
  }
  // Runs on the same handle as the query, so a caller passing a transaction-bound database gets
  // workspaces read in that transaction.
  if (Status hydrated = HydrateProjectWorkspaceIDs(db, ctx, all); !hydrated) {
    return Fail(hydrated.error());
  }
  return all;
}

}  // namespace

// ---- keys and locks

std::string DeletionFenceKey(std::string_view kind, std::string_view value) {
  // The NUL byte keeps kind and value apart: without it, "ab" with "c" and "a" with "bc" would
  // hash alike. The result is always 64 hex characters. Any change to this layout would stop new
  // keys from matching fence rows already stored.
  std::string material;
  material.reserve(kind.size() + 1 + value.size());
  material.append(kind);
  material.push_back('\0');
  material.append(value);
  return Sha256Hex(material);
}

// Gives at most one key per kind, so the result has zero to four keys and needs no deduplication
// until other keys are added.
std::vector<std::string> DeletionFenceKeys(int64_t userID, std::string_view globalUID,
                                           std::string_view externalID,
                                           std::string_view workspaceID) {
  std::vector<std::string> keys;
  addUserKey(keys, userID);
  if (std::string_view g = TrimSpace(globalUID); !g.empty()) {
    keys.push_back(DeletionFenceKey("global", g));
  }
  if (std::string_view e = TrimSpace(externalID); !e.empty()) {
    keys.push_back(DeletionFenceKey("external", e));
  }
  addWorkspaceKey(keys, workspaceID);
  std::sort(keys.begin(), keys.end());
  return keys;
}

// Sorting does more than bring duplicates together: callers lock in this order, and a common order
// keeps two transactions from each holding a lock the other waits for. Project ids go through it
// too, as plain strings.
std::vector<std::string> UniqueDeletionKeys(std::vector<std::string> keys) {
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

// Takes the first eight digest bytes, most significant first, as the 64-bit id: bytes 0, 0, 0, 0,
// 0, 0, 1, 2 give 258. The cast may make it negative, which PostgreSQL accepts. The prefix sets
// these locks apart from other uses of advisory locks. Two keys that happened to share an id would
// merely wait for each other.
int64_t DeletionFenceLockID(std::string_view key) {
  const Sha256Digest digest = Sha256(std::string("zelnor-account-deletion:").append(key));
  uint64_t id = 0;
  for (int i = 0; i < 8; ++i) id = (id << 8) | digest[i];
  return static_cast<int64_t>(id);
}

// Needs an open transaction: PostgreSQL releases these locks at commit or rollback, and there is
// no explicit unlock. Shared holders do not block one another, but an exclusive request waits for
// all of them. Keys should arrive sorted and unique.
Status LockDeletionKeys(const Context& ctx, const orm::Session& tx,
                        std::span<const std::string> keys, bool shared) {
  // Other dialects have no advisory locks, so nothing is locked there and the call succeeds.
  if (tx.Dialect() != orm::kPostgres) return Ok();
  const std::string_view statement =
      shared ? "SELECT pg_advisory_xact_lock_shared(?)" : "SELECT pg_advisory_xact_lock(?)";
  for (const std::string& key : keys) {
    Result<int64_t> locked = tx.Exec(ctx, statement, DeletionFenceLockID(key));
    if (!locked) return Fail(locked.error());
  }
  return Ok();
}

Status checkDeletionKeys(const Context& ctx, const orm::Session& tx,
                         std::span<const std::string> keys) {
  if (keys.empty()) return Ok();
  // One matching row is enough to refuse, hence the limit. A failed read is reported as an error
  // and never taken as "no fence".
  Result<std::vector<std::string>> found = tx.Model<AccountDeletionFencePO>()
                                               .Where("?", IDIn(tx, "key", keys))
                                               .Limit(1)
                                               .Pluck<std::string>(ctx, "key");
  if (!found) return Fail(Errorf("account deletion check unavailable: %w", found.error()));
  if (!found->empty()) return Fail(ErrAccountDeleting);
  return Ok();
}

// ---- guarded writes

Status WithAccountDeletionWrite(const Database& db, const Context& ctx, int64_t userID,
                                std::string_view globalUID, std::string_view externalID,
                                std::string_view workspaceID, const AccountDeletionWriteFunc& write,
                                std::span<const std::string> additionalWorkspaceIDs) {
  // With guards off, the write gets the caller's handle directly and no transaction is opened
  // here.
  if (!db.AccountDeletionGuardsEnabled()) return write(db);
  std::vector<std::string> keys = DeletionFenceKeys(userID, globalUID, externalID, workspaceID);
  for (const std::string& id : additionalWorkspaceIDs) addWorkspaceKey(keys, id);
  keys = UniqueDeletionKeys(std::move(keys));
  return db.DB.Transaction(ctx, [&](orm::Session& tx) -> Status {
    // The lock has to come before the check. An installer holding the exclusive lock makes this
    // wait, and its committed rows are then seen; one arriving later waits until this write ends.
    // Checking first would leave a gap in which a fence could appear unseen.
    if (Status st = LockDeletionKeys(ctx, tx, keys, true); !st) return Fail(st.error());
    if (Status st = checkDeletionKeys(ctx, tx, keys); !st) return Fail(st.error());
    // The write must use the handle it is given; statements on the outer database would run
    // outside this transaction.
    return write(db.WithTx(tx));
  });
}

Status WithProjectAccountDeletionWrite(const Database& db, const Context& ctx, int64_t userID,
                                       std::string_view projectID,
                                       const AccountDeletionWriteFunc& write,
                                       std::span<const std::string> additionalWorkspaceIDs) {
  // One scope carries the user and project, and each additional workspace becomes a scope of its
  // own with user 0 and no project, which adds nothing but a workspace key.
  std::vector<AccountDeletionWriteScope> scopes;
  scopes.push_back({userID, std::string(projectID), ""});
  for (const std::string& id : additionalWorkspaceIDs) scopes.push_back({0, "", id});
  return WithAccountDeletionScopesWrite(db, ctx, scopes, write);
}

// Works in two passes, because the locks to take depend on the projects' workspaces, which must
// themselves be read first. The first pass reads the projects without locks to find the keys; the
// second locks, checks the fences and reads the projects again to confirm that nothing moved in
// between.
Status WithAccountDeletionScopesWrite(const Database& db, const Context& ctx,
                                      std::span<const AccountDeletionWriteScope> scopes,
                                      const AccountDeletionWriteFunc& write) {
  if (!db.AccountDeletionGuardsEnabled()) return write(db);
  std::vector<std::string> keys;
  std::vector<std::string> project_ids;
  for (const AccountDeletionWriteScope& scope : scopes) {
    std::vector<std::string> k = DeletionFenceKeys(scope.UserID, "", "", scope.WorkspaceID);
    keys.insert(keys.end(), k.begin(), k.end());
    if (!scope.ProjectID.empty()) project_ids.push_back(scope.ProjectID);
  }
  // Leaves each project id once, so its size can be compared with the number of projects found.
  project_ids = UniqueDeletionKeys(std::move(project_ids));

  Result<std::vector<ProjectPO>> first = readGuardProjects(db, ctx, project_ids, false);
  if (!first) return Fail(first.error());
  std::map<std::string, guardProject> remembered;
  for (const ProjectPO& p : *first) {
    remembered[p.ProjectID] = guardProject{p.WorkspaceID, p.LegacyWorkspaceID, p.UserID};
    addWorkspaceKey(keys, p.WorkspaceID);
    addWorkspaceKey(keys, p.LegacyWorkspaceID);
    // A project without a workspace is tied to its owner's account instead, so the owner's key
    // takes the place of the workspace key.
    if (p.WorkspaceID.empty()) addUserKey(keys, p.UserID);
  }
  // The first read tolerates missing rows, so an unknown project is caught here, before a
  // transaction is opened.
  if (remembered.size() != project_ids.size()) return Fail(orm::ErrRecordNotFound);
  keys = UniqueDeletionKeys(std::move(keys));

  return db.DB.Transaction(ctx, [&](orm::Session& tx) -> Status {
    if (Status st = LockDeletionKeys(ctx, tx, keys, true); !st) return Fail(st.error());
    if (Status st = checkDeletionKeys(ctx, tx, keys); !st) return Fail(st.error());
    const Database bound = db.WithTx(tx);
    Result<std::vector<ProjectPO>> again = readGuardProjects(bound, ctx, project_ids, true);
    if (!again) return Fail(again.error());
    // If a project moved from ws-a to ws-b after the first read, the locks and the fence check
    // covered ws-a alone. The write is then refused, because nothing has been established about
    // ws-b. The legacy workspace and the owner are compared for the same reason.
    for (const ProjectPO& p : *again) {
      auto it = remembered.find(p.ProjectID);
      if (it == remembered.end() || it->second.workspace != p.WorkspaceID ||
          it->second.legacy != p.LegacyWorkspaceID || it->second.owner != p.UserID) {
        return Fail(ErrAccountDeletionScopeChanged);
      }
      // Tested on the second read, so a project deleted between the two reads is refused as well.
      if (p.IsDeleted) return Fail(ErrProjectDeleted);
    }
    return write(bound);
  });
}

Status WithAccountDeletionRunWrite(const Database& db, const Context& ctx, int64_t userID,
                                   std::string_view projectID,
                                   const AccountDeletionWriteFunc& write) {
  if (!db.AccountDeletionGuardsEnabled()) return write(db);
  // A run must name both a user and a project. The more general functions accept either one
  // missing and simply produce fewer keys, which would leave a run without full cover.
  if (userID <= 0 || projectID.empty()) {
    return Error::New("account deletion run scope unavailable");
  }
  return WithProjectAccountDeletionWrite(db, ctx, userID, projectID, write);
}

// ---- checks

Status CheckAccountDeletion(const Database& db, const Context& ctx, int64_t userID,
                            std::string_view globalUID, std::string_view externalID,
                            std::string_view workspaceID) {
  if (!db.AccountDeletionGuardsEnabled()) return Ok();
  // Asks the table directly and holds no lock, so the answer describes the moment of the read.
  // Work that must exclude a concurrent fence belongs in one of the guarded writes.
  return checkDeletionKeys(ctx, db.DB,
                           DeletionFenceKeys(userID, globalUID, externalID, workspaceID));
}

Status CheckAccountDeletionFast(const Database& db, const Context& ctx, int64_t userID,
                                std::string_view globalUID, std::string_view externalID,
                                std::string_view workspaceID) {
  if (!db.AccountDeletionGuardsEnabled()) return Ok();
  // Same keys as CheckAccountDeletion, but the cache answers when there is one.
  return checkDeletionKeysFast(db, ctx,
                               DeletionFenceKeys(userID, globalUID, externalID, workspaceID));
}

Status CheckProjectAccountDeletion(const Database& db, const Context& ctx, int64_t userID,
                                   std::string_view projectID) {
  if (!db.AccountDeletionGuardsEnabled()) return Ok();
  // Without a project there is just the user to check.
  if (projectID.empty()) return CheckAccountDeletionFast(db, ctx, userID, "", "", "");
  ProjectPO project;
  Result<bool> found = db.DB.Model<ProjectPO>()
                           .Select("project_id, workspace_id, ostrande_workspace_id, user_id")
                           .Where("project_id = ?", std::string(projectID))
                           .Limit(1)
                           .ScanRow(ctx, &project);
  if (!found) return Fail(found.error());
  if (*found) return CheckLoadedProjectAccountDeletion(db, ctx, userID, project);
  // For an unknown project the user is still checked first, so a user under deletion gets
  // ErrAccountDeleting and not the general error below.
  if (Status st = CheckAccountDeletionFast(db, ctx, userID, "", "", ""); !st) {
    return Fail(st.error());
  }
  return Error::New("account deletion project scope unavailable");
}

Status CheckLoadedProjectAccountDeletion(const Database& db, const Context& ctx, int64_t userID,
                                         const ProjectPO& project) {
  if (!db.AccountDeletionGuardsEnabled()) return Ok();
  // Starts with what is known without a further lookup: the caller and the legacy workspace.
  std::vector<std::string> keys = DeletionFenceKeys(userID, "", "", project.LegacyWorkspaceID);
  Result<std::string> workspace = ResolveProjectWorkspaceID(db, ctx, &project);
  // If the workspace cannot be resolved, the keys gathered so far are still checked, so a known
  // fence takes precedence over the lookup error. The call fails either way.
  if (!workspace) {
    if (Status st = checkDeletionKeysFast(db, ctx, keys); !st) return Fail(st.error());
    return Fail(workspace.error());
  }
  // With no workspace the owner's key is added. With one, its key is added unless it equals the
  // legacy id, whose key is already in the list.
  if (workspace->empty()) {
    addUserKey(keys, project.UserID);
  } else if (*workspace != project.LegacyWorkspaceID) {
    addWorkspaceKey(keys, *workspace);
  }
  return checkDeletionKeysFast(db, ctx, keys);
}

// ---- fences

constexpr size_t kFenceInsertBatch = 1000;

// Closes a set of subjects for one deletion operation, in a single transaction: either all missing
// fences are stored or none. Input is validated before the transaction starts, so a bad id holds
// up no writer.
Status InstallAccountDeletionFences(const Database& db, const Context& ctx,
                                    std::string_view operationID, std::span<const int64_t> userIDs,
                                    std::span<const std::string> globalUIDs,
                                    std::span<const std::string> externalIDs,
                                    std::span<const std::string> workspaceIDs) {
  // An error here, although the checks and guarded writes treat disabled guards as a pass: with
  // guards off those functions never look at the fences, so installing them would protect nothing.
  if (!db.AccountDeletionGuardsEnabled()) {
    return Error::New("account deletion guards are not enabled");
  }
  if (TrimSpace(operationID).empty()) return Error::New("account deletion operation ID required");
  // The operation id and the workspace ids are stored in the fence rows: text a column cannot
  // hold is refused before any lock is taken.
  auto storable = [](std::string_view text) { return StorableText(text); };
  if (!storable(operationID)) {
    return Errorf("account deletion operation ID holds a NUL byte or is not valid UTF-8");
  }
  for (const std::string& w : workspaceIDs) {
    if (!storable(w)) {
      return Errorf("account deletion workspace ID holds a NUL byte or is not valid UTF-8");
    }
  }
  std::vector<std::string> keys;
  for (int64_t id : userIDs) addUserKey(keys, id);
  for (const std::string& g : globalUIDs) {
    if (std::string_view v = TrimSpace(g); !v.empty())
      keys.push_back(DeletionFenceKey("global", v));
  }
  for (const std::string& e : externalIDs) {
    if (std::string_view v = TrimSpace(e); !v.empty()) {
      keys.push_back(DeletionFenceKey("external", v));
    }
  }
  // Remembers which workspace each key came from, since the id cannot be recovered from the hash
  // when the rows are built.
  std::map<std::string, std::string> workspace_of;
  for (const std::string& w : workspaceIDs) {
    if (std::string_view v = TrimSpace(w); !v.empty()) {
      std::string key = DeletionFenceKey("workspace", v);
      workspace_of[key] = std::string(v);
      keys.push_back(std::move(key));
    }
  }
  keys = UniqueDeletionKeys(std::move(keys));
  // Blank strings and non-positive user ids add no key, so a non-empty argument list can still end
  // up here with nothing to fence.
  if (keys.empty()) return Error::New("account deletion subject required");

  return db.DB.Transaction(ctx, [&](orm::Session& tx) -> Status {
    // Exclusive mode waits for guarded writes already running on these keys and holds back new
    // ones until commit, after which they find the fences.
    if (Status st = LockDeletionKeys(ctx, tx, keys, false); !st) return Fail(st.error());
    const Time now = tx.Now().UTC();
    // Conflicting keys are skipped on insert, so repeating an installation succeeds and an
    // existing fence keeps its first operation id and time.
    std::vector<AccountDeletionFencePO> rows;
    rows.reserve(keys.size());
    for (const std::string& key : keys) {
      auto it = workspace_of.find(key);
      rows.push_back(AccountDeletionFencePO{key, std::string(operationID),
                                            it == workspace_of.end() ? "" : it->second, now});
    }
    // A thousand rows a statement: four values a row stay far below the parameters a statement
    // may bind, however many subjects there are.
    Result<int64_t> inserted = tx.Model<AccountDeletionFencePO>()
                                   .OnConflict(orm::OnConflict::DoNothing())
                                   .CreateInBatches(ctx, &rows, kFenceInsertBatch);
    if (!inserted) return Fail(inserted.error());
    return Ok();
  });
}

// Puts the keys of a whole inventory into the cache for the fast checks. It neither reads nor
// writes the fence table; that is the job of InstallAccountDeletionFences.
Status PublishAccountDeletionFences(const Database& db, const Context& ctx,
                                    const AccountDeletionInventory& inventory) {
  const std::shared_ptr<AccountDeletionFenceCache>& cache = db.fenceCache();
  // Without a cache the fast checks read the table, so there is nothing to publish.
  if (cache == nullptr) return Ok();
  std::vector<std::string> keys;
  auto add_global = [&](std::string_view g) {
    if (std::string_view v = TrimSpace(g); !v.empty())
      keys.push_back(DeletionFenceKey("global", v));
  };
  add_global(inventory.Identity.GlobalUID);
  for (const std::string& alias : inventory.Identity.AliasGlobalUIDs) add_global(alias);
  for (const AccountDeletionUser& user : inventory.Users) {
    addUserKey(keys, user.ID);
    add_global(user.GlobalUID);
    if (std::string_view v = TrimSpace(user.ExternalID); !v.empty()) {
      keys.push_back(DeletionFenceKey("external", v));
    }
  }
  for (const AccountDeletionWorkspace& w : DeletionListOrEmpty(inventory.Workspaces)) {
    // Workspaces the account merely belongs to stay open, since fencing them would also stop their
    // other members.
    if (!w.Owned) continue;
    addWorkspaceKey(keys, w.WorkspaceID);
    addWorkspaceKey(keys, w.OstrandeWorkspaceID);
  }
  // Aliases and users may repeat the same global id, so duplicates are removed before the cache
  // sees them.
  keys = UniqueDeletionKeys(std::move(keys));
  if (keys.empty()) return Ok();
  if (Status st = cache->Add(ctx, keys); !st) {
    return Fail(Errorf("publish account deletion fence cache: %w", st.error()));
  }
  return Ok();
}

// Copies every fence key from the table to the cache, page by page in key order. On an error it
// stops and returns the count reached so far together with the error.
FenceCacheSync SyncAccountDeletionFenceCache(const Database& db, const Context& ctx) {
  FenceCacheSync sync;
  const std::shared_ptr<AccountDeletionFenceCache>& cache = db.fenceCache();
  if (cache == nullptr || !db.AccountDeletionGuardsEnabled()) return sync;
  // The empty string sorts before any key, so the first page starts at the beginning.
  std::string after;
  for (;;) {
    Result<std::vector<std::string>> page = db.DB.Model<AccountDeletionFencePO>()
                                                .Where("key > ?", after)
                                                .Order("key ASC")
                                                .Limit(kFenceSyncPage)
                                                .Pluck<std::string>(ctx, "key");
    if (!page) {
      sync.Err = Errorf("read account deletion fences: %w", page.error());
      return sync;
    }
    // An empty page ends the loop, not a short one: 2500 fences take pages of 1000, 1000 and 500
    // and then a fourth, empty read.
    if (page->empty()) return sync;
    if (Status st = cache->Add(ctx, *page); !st) {
      sync.Err = Errorf("sync account deletion fence cache: %w", st.error());
      return sync;
    }
    // Counts keys handed to the cache, including those it may already have held.
    sync.Added += static_cast<int64_t>(page->size());
    // Continuing after the last key, instead of by offset, means rows inserted meanwhile cannot
    // shift the pages and cause a key to be skipped.
    after = page->back();
  }
}

}  // namespace zelnor::database
