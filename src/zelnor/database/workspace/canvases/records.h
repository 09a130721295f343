// The row records of canvases, their legacy elements, their comments and their saved versions.
//
// Canvases. Only GetCanvas, GetCanvasByProjectID, UpdateCanvasElement and the comment operations
// run under the caller's context; the other canvas and snapshot operations run under a background
// context and use the caller's only for log fields. CreateCanvas settles a name conflict by reading
// the stored row, under a savepoint inside a caller's transaction; canvases is always created with
// idx_canvas_thread_name. Snapshot saves and reverts are one transaction each (demote, insert,
// project touch), serialised per canvas on PostgreSQL by pg_advisory_xact_lock; a unique violation
// is IdempotentViolationError. Tests capture log lines with
// database::testsupport::CapturedCanvasLog.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zelnor/base/time.h"
#include "zelnor/database/tables.h"
#include "zelnor/orm/column.h"
#include "zelnor/orm/schema.h"

namespace zelnor::database {

// A named surface of one chat thread; one name per thread (idx_canvas_thread_name).
struct CanvasPO {
  std::string ID;  // a random UUID when left empty on create
  std::string Name;
  std::string ThreadID;
  int64_t UserID = 0;
  orm::Json Properties;  // stored as given, never read here
  std::string ProjectID;
  Time CreatedAt;
  Time UpdatedAt;

  static constexpr std::string_view TableName() { return "canvases"; }
  static const orm::Schema& OrmSchema();
};

// One element of a canvas in the legacy element table. Live while is_deleted is false or NULL.
struct CanvasElementPO {
  std::string ID;
  std::string CanvasID;
  std::string ElementType;
  double PositionX = 0;
  double PositionY = 0;
  double Width = 0;
  double Height = 0;
  double Rotation = 0;
  int64_t ZIndex = 0;
  orm::Json Content;
  orm::Json MetaInfo;  // a JSON object holding the element's thread semantics among other keys
  std::string ResourceID;
  std::string MessageID;
  bool IsDeleted = false;
  Time CreatedAt;
  Time UpdatedAt;

  static constexpr std::string_view TableName() { return "canvas_elements"; }
  static const orm::Schema& OrmSchema();
};

// A comment on a canvas: a root (RootID empty) or a reply naming its thread's root. Live while
// DeletedAt is absent; every query states that filter itself.
struct CanvasCommentPO {
  std::string ID;
  std::string CanvasID;
  std::string ProjectID;
  std::string RootID;
  int64_t UserID = 0;
  std::string Text;
  std::optional<Time> DeletedAt;
  Time CreatedAt;
  Time UpdatedAt;

  bool IsRoot() const { return RootID.empty(); }

  static constexpr std::string_view TableName() { return "canvas_comments"; }
  static const orm::Schema& OrmSchema();
};

// One saved version of a canvas.
struct CanvasStoragePO {
  std::string ID;
  std::string CanvasID;
  std::string VersionID;  // at most 64 bytes once normalised
  std::string Content;    // the snapshot as given, never parsed
  int64_t Timestamp = 0;  // Unix milliseconds; versions sort by it
  Time CreatedAt;
  bool IsCurrent = false;
  int64_t UserID = 0;
  std::string ProjectID;

  static constexpr std::string_view TableName() { return TableOf<CanvasStoragePO>::kTable; }
  static const orm::Schema& OrmSchema();
};

}  // namespace zelnor::database
