/*
 * Stores, reads and copies saved canvas versions as rows of canvas_storage, and answers existence
 * and ownership questions about canvases and projects. Save and revert share one path: check the
 * texts, normalise the version ids, then in a single transaction lock the canvas, demote its
 * current rows, insert the new row and touch the project. Revert also reads its target between the
 * lock and the demotion. Loading and listing take no lock and rely on the flag and timestamps the
 * writers leave. The Validate functions pass their query result through answerCheck, which logs
 * the outcome and wraps failures.
 */
#include "zelnor/database/workspace/canvases/snapshots.h"

#include <utility>

#include "zelnor/base/crypto.h"
#include "zelnor/base/ids.h"
#include "zelnor/base/strconv.h"
#include "zelnor/common/logging/logging.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/workspace/projects/records.h"
#include "zelnor/database/workspace/projectstore/projects.h"
#include "zelnor/orm/args.h"
#include "zelnor/orm/errors.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {
namespace {

using common::logging::WithContext;

// Equals the length of a SHA-256 digest in hex, so a replaced id is itself within the limit.
// Normalising a stored id again leaves it unchanged, and a VersionID taken from a returned row can
// be passed back in to load it.
constexpr size_t kMaxVersionIDBytes = 64;

// Statements of this file run on the session as it is; the caller's context carries log fields.
const Context& snapshotUnbound() {
  // Never destroyed, so the reference stays usable during shutdown. Since this is a background
  // context, cancelling the caller's request does not cancel the statements run with it.
  static const Context& ctx = *new Context(Context::Background());
  return ctx;
}

// The stored form of a version id: as given up to 64 bytes, else its SHA-256 in lower-case hex.
std::string normalizeVersionID(std::string_view versionID) {
  // The limit counts bytes, not characters: an id of 64 ASCII letters is kept, one of 65 becomes
  // 64 hex digits, and 30 characters of three bytes each (90 bytes) are hashed too.
  if (versionID.size() <= kMaxVersionIDBytes) return std::string(versionID);
  return Sha256Hex(versionID);
}

// The version id to store, with the Warn line when it was replaced.
std::string normalizedWithWarning(const Context& ctx, std::string_view format,
                                  std::string_view versionID, std::string_view canvasID) {
  std::string normalized = normalizeVersionID(versionID);
  // The two differ exactly when the id was hashed, since a hashed id was longer than the 64 bytes
  // that replace it. The format must take the original length, the stored id and the canvas id, in
  // that order.
  if (normalized != versionID) {
    WithContext(ctx).Warnf(format, versionID.size(), normalized, canvasID);
  }
  return normalized;
}

// Serialises the saves and reverts of one canvas for the rest of the transaction (PostgreSQL).
Status lockCanvasSnapshots(const orm::Session& tx, std::string_view canvasID) {
  // Other dialects get no lock here and carry on with the transaction alone.
  if (tx.Dialect() != orm::kPostgres) return Ok();
  std::string name = "canvas-snapshot";
  // The NUL byte marks where the fixed prefix ends and the canvas id begins. Processes exclude
  // each other only if they derive the same key, so the prefix, the separator and the byte order
  // below must be the same in all of them.
  name.push_back('\0');
  name.append(canvasID);
  const Sha256Digest digest = Sha256(name);
  uint64_t key = 0;
  // Packs the first eight digest bytes with the first one highest: bytes 01, 02, 03 take key from
  // 0 to 0x01, 0x0102 and 0x010203. Should two canvases share a key, their writers merely wait for
  // each other.
  for (int i = 0; i < 8; ++i) key = (key << 8) | digest[i];
  // The cast only reinterprets the 64 bits as signed, so a negative key is normal. The lock ends
  // with the transaction, at commit or rollback, which is why nothing unlocks it.
  return tx.AdvisoryXactLock(snapshotUnbound(), static_cast<int64_t>(key));
}

// Must run before the new row is inserted, or it would clear that row's flag as well. It returns
// the number of rows changed; callers look only at the error, so the first save of a canvas, with
// nothing to demote, goes through.
Result<int64_t> demoteCurrent(const orm::Session& tx, std::string_view canvasID) {
  return tx.Model<CanvasStoragePO>()
      .Where("canvas_id = ? AND is_current = ?", canvasID, true)
      .UpdateColumns(snapshotUnbound(), orm::ColumnMap{{"is_current", false}});
}

// Keeps the database error as the cause and gives callers a type to test for, so they can tell a
// repeated version id from other failures.
Error idempotentViolation(const Error& cause) {
  return IdempotentViolationError::New(
      "IDEMPOTENT_VIOLATION", "canvas snapshot already exists (idempotent violation)", cause);
}

// Answers one of the existence checks with its log lines.
struct CheckLines {
  // The found and missing lines are formatted with the arguments given to answerCheck, while
  // failed and prefix each take just the query's error. The checks fill these members by position,
  // so their order matters.
  const char* found;
  const char* missing;
  const char* failed;
  const char* prefix;
};

// Both true and false are successful answers; only a failed query becomes an error. The trailing
// arguments must match the placeholders of the found and the missing line alike, because either
// may be logged.
template <class... A>
Result<bool> answerCheck(const Context& ctx, const Result<bool>& exists, const CheckLines& lines,
                         const A&... args) {
  if (!exists) {
    WithContext(ctx).Errorf(lines.failed, exists.error());
    return Fail(Errorf(lines.prefix, exists.error()));
  }
  if (*exists) {
    WithContext(ctx).Infof(lines.found, args...);
  } else {
    WithContext(ctx).Warnf(lines.missing, args...);
  }
  return *exists;
}

}  // namespace

Result<CanvasStoragePO> SaveCanvasSnapshot(const Database& db, const Context& ctx,
                                           std::string_view canvasID, std::string_view projectID,
                                           std::string_view versionID, std::string_view content,
                                           int64_t userID, int64_t timestamp) {
  if (canvasID.empty()) return Fail(Error::New("canvas id is required"));
  if (versionID.empty()) return Fail(Error::New("version id is required"));
  // Tests the texts as the caller gave them, before hashing. Checked afterwards, an oversized
  // version id with unstorable text would pass, since its digest is plain hex.
  for (std::string_view text : {canvasID, projectID, versionID, content}) {
    if (!StorableText(text)) return Fail(ErrCanvasTextNotStorable);
  }
  const std::string stored = normalizedWithWarning(
      ctx,
      "[SaveCanvasSnapshot] !!! OVERSIZED VERSION_ID DETECTED !!! original_len=%d, hash=%s, "
      "canvas_id=%s",
      versionID, canvasID);
  const Context& bg = snapshotUnbound();
  return db.DB.Transaction<CanvasStoragePO>(bg, [&](orm::Session& tx) -> Result<CanvasStoragePO> {
    // Taken before any row is changed. Without it, two saves on PostgreSQL could both demote the
    // old row and then both insert, leaving two current versions.
    if (Status locked = lockCanvasSnapshots(tx, canvasID); !locked) return Fail(locked.error());
    if (Result<int64_t> demoted = demoteCurrent(tx, canvasID); !demoted) {
      WithContext(ctx).Errorf("[SaveCanvasSnapshot] failed to update old versions: %v",
                              demoted.error());
      return Fail(Errorf("failed to update old versions: %w", demoted.error()));
    }
    CanvasStoragePO row;
    row.ID = NewUUIDv4();
    row.CanvasID = std::string(canvasID);
    row.VersionID = stored;
    row.Content = std::string(content);
    // The caller's timestamp decides the place in the version list, while CreatedAt comes from the
    // session clock. If a save with timestamp 2000 is followed by one with 1000, the second is
    // current, yet GetCanvasVersions lists it after the first.
    row.Timestamp = timestamp;
    row.CreatedAt = tx.Now();
    row.IsCurrent = true;
    row.UserID = userID;
    row.ProjectID = std::string(projectID);
    if (Status inserted = tx.Create(bg, &row); !inserted) {
      // Returning a failure rolls the transaction back, the demotion included, so the version that
      // was current before a repeated save is current again.
      if (IsUniqueConstraintViolation(inserted.error())) {
        WithContext(ctx).Warnf(
            "[SaveCanvasSnapshot] idempotent violation: canvas_id=%s, version_id=%s already exists",
            canvasID, versionID);
        return Fail(idempotentViolation(inserted.error()));
      }
      WithContext(ctx).Errorf("[SaveCanvasSnapshot] failed to create snapshot: %v",
                              inserted.error());
      return Fail(Errorf("failed to create snapshot: %w", inserted.error()));
    }
    // Goes through the transaction's handle, so the activity time and the snapshot are committed
    // or dropped together. As it runs under the caller's context, a cancellation at this point can
    // undo the whole save.
    if (Status touched = UpdateProjectLastActivityAt(db.WithTx(tx), ctx, projectID); !touched) {
      return Fail(Errorf("failed to update project activity: %w", touched.error()));
    }
    WithContext(ctx).Infof(
        "[SaveCanvasSnapshot] saved snapshot: canvas_id=%s, version_id=%s, content_len=%d",
        canvasID, versionID, content.size());
    // VersionID in the returned row is the stored form, so for an oversized id it differs from
    // what the caller passed.
    return row;
  });
}

Result<CanvasStoragePO> LoadCanvasSnapshot(const Database& db, const Context& ctx,
                                           std::string_view canvasID,
                                           std::optional<std::string_view> versionID) {
  const Context& bg = snapshotUnbound();
  orm::Query<CanvasStoragePO> q = db.DB.Model<CanvasStoragePO>();
  q.Where("canvas_id = ?", canvasID);
  // Only an absent version id selects the current version. One that is present but empty still
  // takes this branch and is looked up as a version.
  if (versionID) {
    // Has to apply the same replacement as the save, or a version saved under an oversized id
    // could not be found by that id.
    const std::string stored = normalizedWithWarning(
        ctx,
        "[LoadCanvasSnapshot] !!! OVERSIZED VERSION_ID DETECTED !!! original_len=%d, hash=%s, "
        "canvas_id=%s",
        *versionID, canvasID);
    WithContext(ctx).Infof(
        "[LoadCanvasSnapshot] loading specific version: canvas_id=%s, version_id=%s", canvasID,
        *versionID);
    q.Where("version_id = ?", stored);
  } else {
    WithContext(ctx).Infof("[LoadCanvasSnapshot] loading current version: canvas_id=%s", canvasID);
    // The order settles which row is returned should more than one carry the flag: the newest
    // timestamp wins.
    q.Where("is_current = ?", true).Order("timestamp DESC");
  }
  CanvasStoragePO row;
  if (Status st = q.First(bg, &row); !st) {
    // A missing snapshot is an expected outcome, logged as a warning and returned unwrapped, while
    // other query errors are logged as errors and wrapped.
    if (st.error().Is(orm::ErrRecordNotFound)) {
      // The requested version as given; <nil> when the current version was asked for.
      if (versionID) {
        WithContext(ctx).Warnf(
            "[LoadCanvasSnapshot] snapshot not found: canvas_id=%s, version_id=%v", canvasID,
            *versionID);
      } else {
        WithContext(ctx).Warnf(
            "[LoadCanvasSnapshot] snapshot not found: canvas_id=%s, version_id=%v", canvasID,
            nullptr);
      }
      return Fail(ErrCanvasSnapshotNotFound);
    }
    WithContext(ctx).Errorf("[LoadCanvasSnapshot] query failed: %v", st.error());
    return Fail(Errorf("failed to load canvas snapshot: %w", st.error()));
  }
  WithContext(ctx).Infof(
      "[LoadCanvasSnapshot] loaded snapshot: canvas_id=%s, version_id=%s, content_len=%d",
      row.CanvasID, row.VersionID, row.Content.size());
  return row;
}

Result<std::vector<CanvasStoragePO>> GetCanvasVersions(const Database& db, const Context& ctx,
                                                       std::string_view canvasID) {
  std::vector<CanvasStoragePO> rows;
  // The column list leaves out content, so a long history can be listed without fetching its
  // texts, and Content is empty in the returned rows. A column added to the record must be added
  // here too, or its member keeps its default value.
  Status st =
      db.DB.Model<CanvasStoragePO>()
          .Select(
              "id, canvas_id, version_id, timestamp, created_at, is_current, user_id, project_id")
          .Where("canvas_id = ?", canvasID)
          .Order("timestamp DESC")
          .Find(snapshotUnbound(), &rows);
  if (!st) {
    WithContext(ctx).Errorf("[GetCanvasVersions] query failed: %v", st.error());
    return Fail(Errorf("failed to get canvas versions: %w", st.error()));
  }
  WithContext(ctx).Infof("[GetCanvasVersions] found %d versions for canvas_id=%s", rows.size(),
                         canvasID);
  return rows;
}

// History only grows: reverting from v7 to v3 under the new id v8 leaves the content of v3 and v7
// as it was and adds v8, which holds v3's content and becomes current.
Result<CanvasStoragePO> RevertCanvasVersion(const Database& db, const Context& ctx,
                                            std::string_view canvasID,
                                            std::string_view targetVersionID,
                                            std::string_view newVersionID, int64_t userID) {
  if (canvasID.empty()) return Fail(Error::New("canvas id is required"));
  if (targetVersionID.empty() || newVersionID.empty()) {
    return Fail(Error::New("version id is required"));
  }
  for (std::string_view text : {canvasID, targetVersionID, newVersionID}) {
    if (!StorableText(text)) return Fail(ErrCanvasTextNotStorable);
  }
  const std::string newStored = normalizedWithWarning(
      ctx,
      "[RevertCanvasVersion] !!! OVERSIZED NEW_VERSION_ID DETECTED !!! original_len=%d, "
      "hash=%s, canvas_id=%s",
      newVersionID, canvasID);
  // The target is only searched for, never stored, but it needs the same replacement to match the
  // id its row was saved under.
  const std::string targetStored = normalizedWithWarning(
      ctx,
      "[RevertCanvasVersion] !!! OVERSIZED TARGET_VERSION_ID DETECTED !!! original_len=%d, "
      "hash=%s, canvas_id=%s",
      targetVersionID, canvasID);
  const Context& bg = snapshotUnbound();
  return db.DB.Transaction<CanvasStoragePO>(bg, [&](orm::Session& tx) -> Result<CanvasStoragePO> {
    if (Status locked = lockCanvasSnapshots(tx, canvasID); !locked) return Fail(locked.error());
    CanvasStoragePO target;
    // Read under the lock and before the demotion, so an unknown target ends the revert before any
    // row is changed. The target may itself be the current version; its content is already in
    // memory when its flag is cleared.
    if (Status read = tx.Model<CanvasStoragePO>()
                          .Where("canvas_id = ? AND version_id = ?", canvasID, targetStored)
                          .First(bg, &target);
        !read) {
      if (read.error().Is(orm::ErrRecordNotFound)) {
        WithContext(ctx).Warnf(
            "[RevertCanvasVersion] target version not found: canvas_id=%s, version_id=%s", canvasID,
            targetVersionID);
        return Fail(Error::New("target version not found"));
      }
      WithContext(ctx).Errorf("[RevertCanvasVersion] failed to get target version: %v",
                              read.error());
      return Fail(Errorf("failed to get target version: %w", read.error()));
    }
    if (Result<int64_t> demoted = demoteCurrent(tx, canvasID); !demoted) {
      WithContext(ctx).Errorf("[RevertCanvasVersion] failed to update old versions: %v",
                              demoted.error());
      return Fail(Errorf("failed to update old versions: %w", demoted.error()));
    }
    // Read once so that Timestamp and CreatedAt describe the same instant, the former in whole
    // milliseconds.
    const Time now = tx.Now();
    CanvasStoragePO row;
    row.ID = NewUUIDv4();
    row.CanvasID = std::string(canvasID);
    row.VersionID = newStored;
    // Moves the text to avoid copying a whole canvas. Only Content is given up, so reading
    // target.ProjectID below is still valid.
    row.Content = std::move(target.Content);
    row.Timestamp = now.UnixMilli();
    row.CreatedAt = now;
    row.IsCurrent = true;
    // The new version belongs to the user who reverts, not to the author of the target; only
    // content and project are carried over.
    row.UserID = userID;
    row.ProjectID = target.ProjectID;
    if (Status inserted = tx.Create(bg, &row); !inserted) {
      if (IsUniqueConstraintViolation(inserted.error())) {
        WithContext(ctx).Warnf(
            "[RevertCanvasVersion] idempotent violation: canvas_id=%s, new_version_id=%s already "
            "exists",
            canvasID, newVersionID);
        return Fail(idempotentViolation(inserted.error()));
      }
      WithContext(ctx).Errorf("[RevertCanvasVersion] failed to create new snapshot: %v",
                              inserted.error());
      return Fail(Errorf("failed to create new snapshot: %w", inserted.error()));
    }
    // Uses the project copied from the target, as the caller names none. A failure here also takes
    // back the new row and the demotion.
    if (Status touched = UpdateProjectLastActivityAt(db.WithTx(tx), ctx, row.ProjectID); !touched) {
      return Fail(Errorf("failed to update project activity: %w", touched.error()));
    }
    WithContext(ctx).Infof(
        "[RevertCanvasVersion] reverted to version %s, created new version %s: canvas_id=%s",
        targetVersionID, newVersionID, canvasID);
    return row;
  });
}

Status UpdateCanvasStorageProjectID(const Database& db, const Context& ctx,
                                    std::string_view canvasStorageID, std::string_view projectID) {
  // Changes just the project column of one row: the current flag and timestamp stay as they are,
  // other versions of the canvas keep their project, and no project activity is touched.
  Result<int64_t> n =
      db.DB.Model<CanvasStoragePO>()
          .Where("id = ?", canvasStorageID)
          .UpdateColumns(snapshotUnbound(), orm::ColumnMap{{"project_id", projectID}});
  if (!n) {
    WithContext(ctx).Errorf(
        "[UpdateCanvasStorageProjectID] failed to update project_id: canvas_storage_id=%s, "
        "project_id=%s, err=%v",
        canvasStorageID, projectID, n.error());
    return Fail(Errorf("failed to update canvas storage project_id: %w", n.error()));
  }
  WithContext(ctx).Infof(
      "[UpdateCanvasStorageProjectID] updated: canvas_storage_id=%s, project_id=%s",
      canvasStorageID, projectID);
  return Ok();
}

Result<std::optional<CanvasPO>> GetCanvasByID(const Database& db, const Context& ctx,
                                              std::string_view canvasID) {
  (void)ctx;
  // Absence is part of the result type here, so callers must test the optional separately from the
  // error.
  return db.DB.Model<CanvasPO>().Where("id = ?", canvasID).FirstOrNone(snapshotUnbound());
}

Result<bool> ValidateCanvasExists(const Database& db, const Context& ctx,
                                  std::string_view canvasID) {
  return answerCheck(
      ctx, db.DB.Model<CanvasPO>().Where("id = ?", canvasID).Exists(snapshotUnbound()),
      {"[ValidateCanvasExists] canvas exists: canvas_id=%s",
       "[ValidateCanvasExists] canvas not found: canvas_id=%s",
       "[ValidateCanvasExists] query failed: %v", "failed to check canvas existence: %w"},
      canvasID);
}

// Canvas and owner are matched in one query, so false does not tell a missing canvas from one
// owned by somebody else; ValidateCanvasExists makes that distinction.
Result<bool> ValidateCanvasOwnership(const Database& db, const Context& ctx,
                                     std::string_view canvasID, int64_t userID) {
  return answerCheck(
      ctx,
      db.DB.Model<CanvasPO>()
          .Where("id = ? AND user_id = ?", canvasID, userID)
          .Exists(snapshotUnbound()),
      {"[ValidateCanvasOwnership] canvas belongs to user: canvas_id=%s, user_id=%d",
       "[ValidateCanvasOwnership] canvas not found or not owned by user: "
       "canvas_id=%s, user_id=%d",
       "[ValidateCanvasOwnership] query failed: %v", "failed to validate canvas ownership: %w"},
      canvasID, userID);
}

// Looks at the version rows and not at the canvas's owner, so several users can pass for one
// canvas: if user 7 saved v1 and user 9 saved v2, the answer is true for both.
Result<bool> ValidateCanvasStorageOwnership(const Database& db, const Context& ctx,
                                            std::string_view canvasID, int64_t userID) {
  return answerCheck(ctx,
                     db.DB.Model<CanvasStoragePO>()
                         .Where("canvas_id = ? AND user_id = ?", canvasID, userID)
                         .Exists(snapshotUnbound()),
                     {"[ValidateCanvasStorageOwnership] canvas storage belongs to user: "
                      "canvas_id=%s, user_id=%d",
                      "[ValidateCanvasStorageOwnership] canvas storage not found or not owned by "
                      "user: canvas_id=%s, user_id=%d",
                      "[ValidateCanvasStorageOwnership] query failed: %v",
                      "failed to validate canvas storage ownership: %w"},
                     canvasID, userID);
}

// The SQL comparison with false does not match NULL, so a project whose is_deleted is NULL is
// answered as not owned.
Result<bool> ValidateProjectOwnership(const Database& db, const Context& ctx,
                                      std::string_view projectID, int64_t userID) {
  return answerCheck(
      ctx,
      db.DB.Model<ProjectPO>()
          .Where("project_id = ? AND user_id = ? AND is_deleted = ?", projectID, userID, false)
          .Exists(snapshotUnbound()),
      {"[ValidateProjectOwnership] project belongs to user: project_id=%s, user_id=%d",
       "[ValidateProjectOwnership] project not found or not owned by user: project_id=%s, "
       "user_id=%d",
       "[ValidateProjectOwnership] query failed: %v", "failed to validate project ownership: %w"},
      projectID, userID);
}

}  // namespace zelnor::database
