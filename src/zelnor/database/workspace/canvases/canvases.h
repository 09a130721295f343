// Canvases and their legacy elements.
//
// A canvas belongs to one chat thread, one project and one user; its name is unique within the
// thread. The element table is legacy storage (marked deprecated in the PostgreSQL catalogue) kept
// for the callers that still use it. A live element is one matching
// "(is_deleted = false OR is_deleted IS NULL)"; rows are never removed.
//
// Only GetCanvas, GetCanvasByProjectID and UpdateCanvasElement run their statements under the
// caller's context; the other operations run on the handle's session as it is (under a background
// context) and use the context for log fields only. Database errors, orm::ErrRecordNotFound
// included, are returned unchanged. Text PostgreSQL cannot store (a NUL byte, invalid UTF-8) in
// the ids and texts of a canvas, element, comment or snapshot a write stores fails with
// ErrCanvasTextNotStorable before any statement.
//
//   CanvasPO canvas{.Name = "Default", .ThreadID = thread, .UserID = user, .ProjectID = project};
//   Status st = CreateCanvas(db, ctx, &canvas);  // a name taken in the thread: canvas is that row
//
// Lock order: no account-deletion fence key. A snapshot save or revert (snapshots.h) takes the
// canvas's transaction advisory lock, then the canvas's version rows (the current flag cleared, the
// new row inserted), then the project row (its last activity), in one transaction. A batch of
// element positions locks its elements in ascending id; the soft delete of several elements is
// one UPDATE; canvases, elements and comments are otherwise written one row a statement. The
// sweeps_test.cpp lock-order sweep runs the element writers against each other; the snapshot
// writers run in the project group's (workspace/projects).
// sweep replay: exempt EnsureCanvasUniqueConstraint, a schema set-up with no request key
// sweep replay: exempt EnsureCanvasElementUniqueConstraint, a schema set-up with no request key
// sweep replay: exempt EnsureCanvasCommentsTable, a schema set-up with no request key
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/json/value.h"
#include "zelnor/database/database.h"
#include "zelnor/database/workspace/canvases/records.h"

namespace zelnor::database {

// New position, size and stacking of one element; MetaInfo's keys (when present and not empty)
// are merged into the stored metadata, whose thread semantics win.
struct CanvasElementPositionUpdate {
  std::string ElementID;
  double X = 0;
  double Y = 0;
  double Width = 0;
  double Height = 0;
  int ZIndex = 0;
  std::optional<std::map<std::string, json::Value>> MetaInfo;
};

// One copy to make: the source element, and where the copy goes (an offset from the source wins
// over an explicit position; neither places it 20 right and 20 down from the source).
struct CanvasElementDuplication {
  std::string ElementID;
  double PositionX = 0;
  double PositionY = 0;
  double OffsetX = 0;
  double OffsetY = 0;
};

struct CanvasElementDuplicationResult {
  std::string OriginalID;
  std::string NewID;
};

// ---- set-up (no context)

// Creates canvases from CanvasPO when it is missing, and its unique index idx_canvas_thread_name
// on (thread_id, name) when the table lacks it (in the same call, so a name can never be stored
// twice).
Status EnsureCanvasUniqueConstraint(const Database& db);
// Creates canvas_elements from CanvasElementPO when it is missing, else drops the old
// one-element-per-resource index; then (PostgreSQL only) comments the table as deprecated, logging
// a failure of that comment at Warn without failing.
Status EnsureCanvasElementUniqueConstraint(const Database& db);

// ---- canvases
//
// A blank id names nothing and sends no statement: single reads answer orm::ErrRecordNotFound,
// lists answer none, UpdateCanvasElement refuses a blank or padded id (CheckCallerID). Blank
// entries of an id list are left out (an element made outside a message, or showing no resource,
// stores an empty id there).

// Inserts the canvas (an empty ID becomes a random UUID). When its name is already taken in its
// thread, the record is overwritten with the stored row and the call succeeds. Inside a caller's
// transaction the insert runs under a savepoint, so the conflict leaves that transaction usable.
Status CreateCanvas(const Database& db, const Context& ctx, CanvasPO* canvas);
Result<CanvasPO> GetCanvas(const Database& db, const Context& ctx, std::string_view canvasID);
// The project's canvas (the first by id); not found, with no statement, for a blank project id.
Result<CanvasPO> GetCanvasByProjectID(const Database& db, const Context& ctx,
                                      std::string_view projectID);
// The thread's canvas named "Default"; without one, the canvas of the thread's project (an
// unknown thread gives GetThread's not-found error).
Result<CanvasPO> GetDefaultCanvasByThread(const Database& db, const Context& ctx,
                                          std::string_view threadID);
// Oldest first; empty when none.
Result<std::vector<CanvasPO>> ListCanvasesByThread(const Database& db, const Context& ctx,
                                                   std::string_view threadID);

// ---- elements

// Inserts the element as given (an empty ID becomes a random UUID).
Status CreateCanvasElement(const Database& db, const Context& ctx, CanvasElementPO* element);
// Inserts every element (empty IDs become random UUIDs) in multi-row inserts of at most 100 rows,
// all in one transaction, then reads them back (one read of every id) to log the stored flags.
Status BatchCreateCanvasElements(const Database& db, const Context& ctx,
                                 std::vector<CanvasElementPO>* elements);
// Writes exactly the named columns of the element (deleted ones included) with the given values,
// plus updated_at = now unless named. A JSON object or array is written as JSON text. A key that
// is not a column of canvas_elements, or "id", refuses the whole update before any statement (the
// refusal is logged at Error). An unknown element is no error (a Warn line says so).
Status UpdateCanvasElement(const Database& db, const Context& ctx, std::string_view elementID,
                           const std::map<std::string, json::Value>& updates);
// Deleted elements included.
Result<CanvasElementPO> GetCanvasElement(const Database& db, const Context& ctx,
                                         std::string_view elementID);
// Live elements by z_index, then created_at.
Result<std::vector<CanvasElementPO>> ListElementsByCanvas(const Database& db, const Context& ctx,
                                                          std::string_view canvasID);
// Live elements in no defined order.
Result<std::vector<CanvasElementPO>> GetCanvasElementsByCanvasID(const Database& db,
                                                                 const Context& ctx,
                                                                 std::string_view canvasID);
// The first live element of the canvas showing the resource (by id).
Result<CanvasElementPO> GetCanvasElementByResourceID(const Database& db, const Context& ctx,
                                                     std::string_view canvasID,
                                                     std::string_view resourceID);
Result<std::vector<CanvasElementPO>> GetCanvasElementsByResourceID(const Database& db,
                                                                   const Context& ctx,
                                                                   std::string_view resourceID);
Result<std::vector<CanvasElementPO>> GetCanvasElementsByCanvasAndMessageID(
    const Database& db, const Context& ctx, std::string_view canvasID, std::string_view messageID);
// Live elements of the messages, read in one statement, grouped by message id in the order read;
// messages without elements have no entry. Blank ids are left out; no statement when no id is left.
Result<std::map<std::string, std::vector<CanvasElementPO>>> GetCanvasElementsByMessageIDs(
    const Database& db, const Context& ctx, const std::vector<std::string>& messageIDs);
// Applies the updates in one transaction (one time for all rows), in ascending element id (those of
// one element in the order given, so the last wins), and returns in *updated the live rows
// changed. A failure rolls every update back and leaves in *updated the count reached before it. An
// unknown element adds 0, except that reading its stored metadata for a non-empty MetaInfo fails
// the batch; a blank element id is left out unread (no statement when nothing else is left).
Status UpdateCanvasElementPositions(const Database& db, const Context& ctx,
                                    const std::vector<CanvasElementPositionUpdate>& updates,
                                    int64_t* updated);
// Marks the live elements deleted in one statement, the ids bound as one parameter; returns how
// many changed.
Result<int64_t> BatchSoftDeleteCanvasElements(const Database& db, const Context& ctx,
                                              const std::vector<std::string>& elementIDs);
// Copies live elements of the canvas in one transaction, in list order; a missing source is
// skipped (a Warn line explains the miss), a database error rolls every copy back. A blank canvas
// id copies nothing and a blank element id is skipped, without a statement.
Result<std::vector<CanvasElementDuplicationResult>> BatchDuplicateCanvasElements(
    const Database& db, const Context& ctx, std::string_view canvasID,
    const std::vector<CanvasElementDuplication>& duplications);

}  // namespace zelnor::database
