// Versioned canvas snapshots: the whole content of a canvas saved as opaque text, once per version,
// in canvas_storage. A save or a revert makes its new row the canvas's current version, clears the
// flag of the rows that were current, and touches the project's last activity, all in one
// transaction; on PostgreSQL saves and reverts of one canvas are serialised by a transaction
// advisory lock, so exactly one row stays current. Version ids longer than 64 bytes are replaced by
// the lower-case hex SHA-256 of their bytes before any statement (a Warn line says so).
//
// Statements run on the handle's session as it is (the context carries log fields); only the
// project touch runs under the context. Every operation logs through the context's logger.
//
//   Result<CanvasStoragePO> v = SaveCanvasSnapshot(db, ctx, canvas, project, "v7", json, user, ms);
//   if (!v && v.error().As<IdempotentViolationError>()) { ... a replay of a stored version ... }
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/database/database.h"
#include "zelnor/database/workspace/canvases/records.h"

namespace zelnor::database {

// Saves the content as the new current version. A unique-constraint violation of the insert (a
// replay, where the table holds a unique index on the version) is IdempotentViolationError with
// code "IDEMPOTENT_VIOLATION"; other failures are wrapped ("failed to update old versions: %w",
// "failed to create snapshot: %w", "failed to update project activity: %w") and roll everything
// back. An empty canvas id or version id fails before any statement.
Result<CanvasStoragePO> SaveCanvasSnapshot(const Database& db, const Context& ctx,
                                           std::string_view canvasID, std::string_view projectID,
                                           std::string_view versionID, std::string_view content,
                                           int64_t userID, int64_t timestamp);
// The named version (current or not), or without one the current version (newest timestamp, then
// id). ErrCanvasSnapshotNotFound itself when there is none; other failures wrapped ("failed to load
// canvas snapshot: %w").
Result<CanvasStoragePO> LoadCanvasSnapshot(const Database& db, const Context& ctx,
                                           std::string_view canvasID,
                                           std::optional<std::string_view> versionID);
// Every version of the canvas without its content, newest timestamp first.
Result<std::vector<CanvasStoragePO>> GetCanvasVersions(const Database& db, const Context& ctx,
                                                       std::string_view canvasID);
// Copies the target version's content into a new current version (timestamp: the session clock's
// time in Unix milliseconds; project: the target's). "target version not found" when the canvas
// has no such version; otherwise as a save ("failed to get target version: %w",
// "failed to create new snapshot: %w", ...).
Result<CanvasStoragePO> RevertCanvasVersion(const Database& db, const Context& ctx,
                                            std::string_view canvasID,
                                            std::string_view targetVersionID,
                                            std::string_view newVersionID, int64_t userID);
// Moves the one snapshot row (by its row id) to the project; no such row is no error.
Status UpdateCanvasStorageProjectID(const Database& db, const Context& ctx,
                                    std::string_view canvasStorageID, std::string_view projectID);

// The canvas, or nullopt (no error) when there is none.
Result<std::optional<CanvasPO>> GetCanvasByID(const Database& db, const Context& ctx,
                                              std::string_view canvasID);

// Existence and ownership checks: true or false with no error; a failed query gives false and the
// wrapped error. Each logs its answer.
Result<bool> ValidateCanvasExists(const Database& db, const Context& ctx,
                                  std::string_view canvasID);
Result<bool> ValidateCanvasOwnership(const Database& db, const Context& ctx,
                                     std::string_view canvasID, int64_t userID);
// True when the user saved or reverted some version of the canvas, current or not.
Result<bool> ValidateCanvasStorageOwnership(const Database& db, const Context& ctx,
                                            std::string_view canvasID, int64_t userID);
// True for a live project of the user.
Result<bool> ValidateProjectOwnership(const Database& db, const Context& ctx,
                                      std::string_view projectID, int64_t userID);

}  // namespace zelnor::database
