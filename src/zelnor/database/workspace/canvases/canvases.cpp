/*
 * Stores canvases and the elements placed on them, through free functions that build ORM queries
 * on a Database. Lookups answer a blank id without a query, because rows that belong to no canvas,
 * message or resource store an empty id and would match it. Deleting an element only sets a flag;
 * the lookups by canvas, message or resource hide such rows through liveAnd, while
 * GetCanvasElement and UpdateCanvasElement go by id alone. Many operations run on canvasUnbound
 * and use the caller's context for logging at most. Position updates and duplication each run in
 * one transaction.
 */
#include "zelnor/database/workspace/canvases/canvases.h"

#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "zelnor/base/ids.h"
#include "zelnor/base/json/writer.h"
#include "zelnor/base/strconv.h"
#include "zelnor/common/canvasmeta/canvasmeta.h"
#include "zelnor/common/logging/logging.h"
#include "zelnor/database/caller_id.h"
#include "zelnor/database/conversations/threads/threads.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/id_lists.h"
#include "zelnor/orm/args.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {
namespace {

// Whether PostgreSQL can store every text (no NUL, valid UTF-8).
bool canvasTextsStorable(std::initializer_list<std::string_view> texts) {
  for (std::string_view s : texts) {
    if (!StorableText(s)) return false;
  }
  return true;
}

// Shared by the single and the batch create, so both refuse the same rows.
bool elementTextsStorable(const CanvasElementPO& e) {
  return canvasTextsStorable({e.ID, e.CanvasID, e.ElementType, e.ResourceID, e.MessageID});
}

namespace canvasmeta = common::canvasmeta;
using common::logging::WithContext;

// A NULL flag counts as live. The parentheses matter: without them, "id = ? AND is_deleted = false
// OR is_deleted IS NULL" would match each row with a NULL flag, whatever its id.
constexpr std::string_view kLiveElement = "(is_deleted = false OR is_deleted IS NULL)";
// Rows per insert statement: 250 elements go out as 100, 100 and 50.
constexpr size_t kElementInsertBatch = 100;

// Statements of the operations that use the caller's context for log fields only.
const Context& canvasUnbound() {
  // Never deleted, so the reference can be used until the process ends. A background context has
  // no deadline and is never cancelled, so a caller who gives up does not interrupt these
  // statements.
  static const Context& ctx = *new Context(Context::Background());
  return ctx;
}

// Turns "id = ?" into "id = ? AND (is_deleted = false OR is_deleted IS NULL)". The condition
// itself is not wrapped, so one with an OR at its top level must bring its own parentheses.
std::string liveAnd(std::string_view condition) {
  return std::string(condition) + " AND " + std::string(kLiveElement);
}

// Goes by the message text, which covers PostgreSQL's "duplicate key value violates unique
// constraint" and SQLite's "UNIQUE constraint failed". A clash on the id matches too, so
// CreateCanvas still has to look the name up before it treats the error as a name conflict.
bool isNameConflict(const Error& err) {
  std::string text = err.Text();
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text.find("unique") != std::string::npos || text.find("duplicate") != std::string::npos;
}

// A value as Go's %v prints it after decoding JSON into interface{} (maps as map[k:v ...]).
void appendGoValue(std::string& out, const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::kNull:
      out += "<nil>";
      return;
    case json::Kind::kBool:
      out += v.AsBool() ? "true" : "false";
      return;
    case json::Kind::kNumber: {
      Result<double> d = v.ToDouble();
      // A number that cannot be read as a double is printed with its original digits.
      out += d ? Sprintf("%v", *d) : std::string(v.NumberText());
      return;
    }
    case json::Kind::kString:
      out += v.AsString();
      return;
    case json::Kind::kArray: {
      out += '[';
      bool first = true;
      for (const json::Value& item : v.Items()) {
        if (!first) out += ' ';
        first = false;
        appendGoValue(out, item);
      }
      out += ']';
      return;
    }
    case json::Kind::kObject: {
      // Go prints maps in key order, so the members are sorted first; a repeated key keeps its
      // last value. For example, {"b":[true,null],"a":"x"} becomes map[a:x b:[true <nil>]]. The
      // pointers refer into v, which outlives this map.
      std::map<std::string, const json::Value*> sorted;
      for (const auto& m : v.Members()) sorted[m.key] = &m.value;
      out += "map[";
      bool first = true;
      for (const auto& [key, value] : sorted) {
        if (!first) out += ' ';
        first = false;
        out += key;
        out += ':';
        appendGoValue(out, *value);
      }
      out += ']';
      return;
    }
  }
}

// The same format for the outermost map, which std::map already holds in key order.
// UpdateCanvasElement uses it for its log line.
std::string goMapText(const std::map<std::string, json::Value>& m) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [key, value] : m) {
    if (!first) out += ' ';
    first = false;
    out += key;
    out += ':';
    appendGoValue(out, value);
  }
  out += ']';
  return out;
}

// The statement argument of a decoded JSON value: objects and arrays as JSON text.
orm::Arg columnValue(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::kNull:
      return orm::Arg();
    case json::Kind::kBool:
      return orm::Arg(v.AsBool());
    case json::Kind::kNumber: {
      // Integers are tried first so that large ones keep their exact value: 9007199254740993 would
      // become 9007199254740992 as a double. A fraction such as 1.5 falls through to the double,
      // and a number that fits neither is passed as its text.
      if (Result<int64_t> i = v.ToInt64()) return orm::Arg(*i);
      Result<double> d = v.ToDouble();
      return d ? orm::Arg(*d) : orm::Arg(std::string(v.NumberText()));
    }
    case json::Kind::kString:
      return orm::Arg(v.AsString());
    case json::Kind::kArray:
    case json::Kind::kObject:
      return orm::Arg(orm::Json(json::Write(v)));
  }
  // Not reached for the kinds listed above; it gives the function a return value on each path.
  return orm::Arg();
}

// Runs a lookup with one or two arguments. The condition must hold one placeholder when b is left
// out and two when it is given, and the caller adds the live filter itself. No order is set, so
// callers must not rely on the order of the rows.
Result<std::vector<CanvasElementPO>> findElements(const Database& db, std::string condition,
                                                  std::string_view a,
                                                  std::optional<std::string_view> b = {}) {
  orm::Query<CanvasElementPO> q = db.DB.Model<CanvasElementPO>();
  if (b) {
    q.Where(std::move(condition), a, *b);
  } else {
    q.Where(std::move(condition), a);
  }
  return q.All(canvasUnbound());
}

}  // namespace

// ---- set-up

Status EnsureCanvasUniqueConstraint(const Database& db) {
  const Context& bg = canvasUnbound();
  Result<bool> exists = db.DB.HasTable(bg, CanvasPO::TableName());
  if (!exists) return Fail(exists.error());
  if (!*exists) {
    // The record declares idx_canvas_thread_name, so the table never exists without it.
    return db.DB.MigrateSchema(bg, CanvasPO::OrmSchema());
  }
  // An existing table may lack the index, so it is checked separately. Building it fails if the
  // table already holds two canvases with the same thread and name, and that error goes back to
  // the caller.
  Result<bool> has = db.DB.HasConstraint(bg, CanvasPO::TableName(), "idx_canvas_thread_name");
  if (!has) return Fail(has.error());
  if (*has) return Ok();
  Result<int64_t> created = db.DB.Exec(
      bg, "CREATE UNIQUE INDEX IF NOT EXISTS idx_canvas_thread_name ON canvases(thread_id, name)");
  if (!created) return Fail(created.error());
  return Ok();
}

// On an existing table this removes a unique index instead of adding one; a missing table is
// created from the record. BatchDuplicateCanvasElements stores copies with the canvas and resource
// of their source, so those two columns must be allowed to repeat.
Status EnsureCanvasElementUniqueConstraint(const Database& db) {
  const Context& bg = canvasUnbound();
  Result<bool> exists = db.DB.HasTable(bg, CanvasElementPO::TableName());
  if (!exists) return Fail(exists.error());
  if (*exists) {
    Result<int64_t> dropped = db.DB.Exec(bg, "DROP INDEX IF EXISTS idx_canvas_resource_unique");
    if (!dropped) return Fail(dropped.error());
  } else if (Status st = db.DB.MigrateSchema(bg, CanvasElementPO::OrmSchema()); !st) {
    return Fail(st.error());
  }
  // COMMENT ON TABLE is PostgreSQL syntax that SQLite does not have. The remark changes no data,
  // so a failure is only logged and set-up still succeeds.
  if (db.DB.IsOpen() && db.DB.Dialect() == "postgres") {
    Result<int64_t> marked =
        db.DB.Exec(bg,
                   "COMMENT ON TABLE canvas_elements IS 'DEPRECATED: legacy video canvas element "
                   "storage; Workflow must not read or write this table'");
    if (!marked) {
      WithContext(bg).Warnf("Failed to mark canvas_elements deprecated: %v", marked.error());
    }
  }
  return Ok();
}

// ---- canvases

Status CreateCanvas(const Database& db, const Context& ctx, CanvasPO* canvas) {
  (void)ctx;
  // Works as create-or-fetch: if the thread already has a canvas of this name, the call succeeds
  // and hands back that row.
  const Context& bg = canvasUnbound();
  if (!canvasTextsStorable({canvas->ID, canvas->Name, canvas->ThreadID, canvas->ProjectID})) {
    return ErrCanvasTextNotStorable;
  }
  // Written into the caller's row, which is how the caller learns the new id.
  if (canvas->ID.empty()) canvas->ID = NewUUIDv4();
  Status inserted;
  if (db.DB.InTransaction()) {
    // Under a savepoint, so that a name conflict leaves the caller's transaction usable.
    inserted = db.DB.Transaction(bg, [&](orm::Session& tx) { return tx.Create(bg, canvas); });
  } else {
    inserted = db.DB.Create(bg, canvas);
  }
  if (inserted) return Ok();
  // Errors that are not a uniqueness clash go back as they are; only a clash leads to the lookup
  // below.
  if (!isNameConflict(inserted.error())) return Fail(inserted.error());
  // The stored row replaces the whole of *canvas, id included. If thread t1 already has "Default"
  // under id c1, a second create with id c2 returns Ok and leaves c1 in the caller's row.
  CanvasPO existing;
  Status read = db.DB.Model<CanvasPO>()
                    .Where("thread_id = ? AND name = ?", canvas->ThreadID, canvas->Name)
                    .First(bg, &existing);
  // The insert error is returned rather than the lookup error, since it is what made the create
  // fail. This is also the way out when the clash was on something other than the name.
  if (!read) return Fail(inserted.error());
  *canvas = std::move(existing);
  return Ok();
}

// Runs on the caller's context, so cancelling it can end this query, unlike the reads on
// canvasUnbound. A blank id and an unknown id give the same not-found error.
Result<CanvasPO> GetCanvas(const Database& db, const Context& ctx, std::string_view canvasID) {
  if (BlankID(canvasID)) return Fail(orm::ErrRecordNotFound);
  CanvasPO row;
  Status st = db.DB.Model<CanvasPO>().Where("id = ?", canvasID).First(ctx, &row);
  if (!st) return Fail(st.error());
  return row;
}

Result<CanvasPO> GetCanvasByProjectID(const Database& db, const Context& ctx,
                                      std::string_view projectID) {
  if (BlankID(projectID)) return Fail(orm::ErrRecordNotFound);
  CanvasPO row;
  Status st = db.DB.Model<CanvasPO>().Where("project_id = ?", projectID).First(ctx, &row);
  if (!st) return Fail(st.error());
  return row;
}

// Prefers the thread's own canvas named "Default" and falls back to the canvas of the thread's
// project. A thread with a blank project id ends as not found, through the check in
// GetCanvasByProjectID.
Result<CanvasPO> GetDefaultCanvasByThread(const Database& db, const Context& ctx,
                                          std::string_view threadID) {
  if (BlankID(threadID)) return Fail(orm::ErrRecordNotFound);
  // FirstOrNone keeps a missing row apart from a failed query: only a missing row leads to the
  // fallback, while a failure returns at once.
  ZELNOR_ASSIGN_OR_RETURN(std::optional<CanvasPO> row,
                          db.DB.Model<CanvasPO>()
                              .Where("thread_id = ? AND name = ?", threadID, "Default")
                              .FirstOrNone(canvasUnbound()));
  if (row) return std::move(*row);
  Result<ThreadPO> thread = GetThread(db, ctx, threadID);
  if (!thread) return Fail(thread.error());
  return GetCanvasByProjectID(db, ctx, thread->ProjectID);
}

// Oldest canvas first. A blank thread id gives an empty list, not an error.
Result<std::vector<CanvasPO>> ListCanvasesByThread(const Database& db, const Context& ctx,
                                                   std::string_view threadID) {
  if (BlankID(threadID)) return std::vector<CanvasPO>();
  (void)ctx;
  ZELNOR_ASSIGN_OR_RETURN(std::vector<CanvasPO> rows, db.DB.Model<CanvasPO>()
                                                          .Where("thread_id = ?", threadID)
                                                          .Order("created_at ASC")
                                                          .All(canvasUnbound()));
  return rows;
}

// ---- elements

Status CreateCanvasElement(const Database& db, const Context& ctx, CanvasElementPO* element) {
  (void)ctx;
  // Checked before an id is assigned, so a refused element is left unchanged. Unlike CreateCanvas,
  // a clash on insert is returned as an error and no existing row is fetched.
  if (!elementTextsStorable(*element)) return ErrCanvasTextNotStorable;
  if (element->ID.empty()) element->ID = NewUUIDv4();
  return db.DB.Create(canvasUnbound(), element);
}

Status BatchCreateCanvasElements(const Database& db, const Context& ctx,
                                 std::vector<CanvasElementPO>* elements) {
  if (elements->empty()) return Ok();
  // The whole batch is checked before any id is assigned or any row written, so one bad text
  // refuses all of it and changes nothing.
  for (const CanvasElementPO& e : *elements) {
    if (!elementTextsStorable(e)) return ErrCanvasTextNotStorable;
  }
  const Context& bg = canvasUnbound();
  const common::logging::Entry log = WithContext(ctx);
  for (size_t i = 0; i < elements->size(); ++i) {
    CanvasElementPO& e = (*elements)[i];
    // Ids are assigned here, before the insert, because the read-back below finds the rows by
    // them. They stay in the caller's elements.
    if (e.ID.empty()) e.ID = NewUUIDv4();
    log.Infof("[BatchCreateCanvasElements] Element %d to create: ID=%s, IsDeleted=%v", i, e.ID,
              e.IsDeleted);
  }
  if (Status st = db.DB.CreateInBatches(bg, elements, kElementInsertBatch); !st) {
    return Fail(st.error());
  }
  // Read back for the log lines only (the id and the stored flag): one read of every id; a row not
  // read back is skipped.
  std::unordered_map<std::string, bool> stored;
  stored.reserve(elements->size());
  std::vector<std::string> elementIDs;
  elementIDs.reserve(elements->size());
  for (const CanvasElementPO& e : *elements) elementIDs.push_back(e.ID);
  Result<orm::ResultSet> rows = db.DB.Model<CanvasElementPO>()
                                    .Select("id, is_deleted")
                                    .Where("?", IDIn(db.DB, "id", DistinctIDs(elementIDs)))
                                    .Rows(bg);
  // A failed read-back is ignored: the rows are already inserted, and returning an error would
  // tell the caller otherwise.
  if (rows) {
    for (size_t r = 0; r < rows->size(); ++r) {
      // A boolean on PostgreSQL, an integer on SQLite; NULL reads as false.
      stored[rows->At(r, 0).text()] = rows->At(r, 1).int_value() != 0;
    }
  }
  for (const CanvasElementPO& e : *elements) {
    auto it = stored.find(e.ID);
    if (it == stored.end()) continue;
    log.Infof(
        "[BatchCreateCanvasElements] Element created in DB: ID=%s, IsDeleted=%v (expected=%v)",
        it->first, it->second, e.IsDeleted);
    // A difference between the stored flag and the requested one is only logged; the call still
    // returns Ok.
    if (it->second != e.IsDeleted) {
      log.Warnf("[BatchCreateCanvasElements] WARNING: IsDeleted mismatch for element %s",
                it->first);
    }
  }
  return Ok();
}

Status UpdateCanvasElement(const Database& db, const Context& ctx, std::string_view elementID,
                           const std::map<std::string, json::Value>& updates) {
  // An id that fails the check is returned as an error, whereas the reads treat a blank id as not
  // found.
  if (Status st = CheckCallerID("canvas element id", elementID); !st) return Fail(st.error());
  WithContext(ctx).Infof("[UpdateCanvasElement] Updating element %s with: %+v", elementID,
                         goMapText(updates));
  orm::ColumnMap columns;
  // Holds a refusal until after the loop, so that it takes the same logging and return path as a
  // failed statement.
  Error refused;
  for (const auto& [column, value] : updates) {
    // The id is the key of the row, so naming it refuses the whole update. The map runs in key
    // order, so columns such as "height" may already be collected by then, but none of them is
    // sent.
    if (column == "id") {
      refused = Errorf("canvas element column %q cannot be updated", column);
      break;
    }
    columns.Set(column, columnValue(value));
  }
  // The statement is built only when nothing was refused. It matches by id alone, so a
  // soft-deleted element is updated as well.
  Result<int64_t> changed =
      refused ? Result<int64_t>(Fail(refused))
              : db.DB.Model<CanvasElementPO>().Where("id = ?", elementID).Updates(ctx, columns);
  if (!changed) {
    WithContext(ctx).Errorf("[UpdateCanvasElement] Failed to update element %s: %v", elementID,
                            changed.error());
    return Fail(changed.error());
  }
  WithContext(ctx).Infof("[UpdateCanvasElement] Updated element %s, rows affected: %d", elementID,
                         *changed);
  // No matching row is a warning, not an error, so the caller cannot tell an unknown element from
  // a successful update by the status.
  if (*changed == 0) {
    WithContext(ctx).Warnf(
        "[UpdateCanvasElement] WARNING: No rows updated for element %s - element may not exist or "
        "values unchanged",
        elementID);
  }
  return Ok();
}

// Has no live filter, so a soft-deleted element is returned too; a caller that cares must look at
// IsDeleted.
Result<CanvasElementPO> GetCanvasElement(const Database& db, const Context& ctx,
                                         std::string_view elementID) {
  if (BlankID(elementID)) return Fail(orm::ErrRecordNotFound);
  (void)ctx;
  CanvasElementPO row;
  Status st =
      db.DB.Model<CanvasElementPO>().Where("id = ?", elementID).First(canvasUnbound(), &row);
  if (!st) return Fail(st.error());
  return row;
}

// Ordered from the lowest z_index up, and by age within one level: with z 1, 0 and 1 created in
// that order, the second element comes first, then the first and the third.
Result<std::vector<CanvasElementPO>> ListElementsByCanvas(const Database& db, const Context& ctx,
                                                          std::string_view canvasID) {
  if (BlankID(canvasID)) return std::vector<CanvasElementPO>();
  (void)ctx;
  ZELNOR_ASSIGN_OR_RETURN(std::vector<CanvasElementPO> rows,
                          db.DB.Model<CanvasElementPO>()
                              .Where(liveAnd("canvas_id = ?"), canvasID)
                              .Order("z_index ASC, created_at ASC")
                              .All(canvasUnbound()));
  return rows;
}

// Returns the same live rows as ListElementsByCanvas, but in no fixed order.
Result<std::vector<CanvasElementPO>> GetCanvasElementsByCanvasID(const Database& db,
                                                                 const Context& ctx,
                                                                 std::string_view canvasID) {
  if (BlankID(canvasID)) return std::vector<CanvasElementPO>();
  (void)ctx;
  return findElements(db, liveAnd("canvas_id = ?"), canvasID);
}

Result<CanvasElementPO> GetCanvasElementByResourceID(const Database& db, const Context& ctx,
                                                     std::string_view canvasID,
                                                     std::string_view resourceID) {
  // Both ids must be set, because an element without a resource stores an empty resource_id and
  // would match a blank one.
  if (BlankID(canvasID) || BlankID(resourceID)) return Fail(orm::ErrRecordNotFound);
  (void)ctx;
  CanvasElementPO row;
  // A resource may appear on one canvas several times, after a duplication for instance; this
  // returns just one of those elements.
  Status st = db.DB.Model<CanvasElementPO>()
                  .Where(liveAnd("canvas_id = ? AND resource_id = ?"), canvasID, resourceID)
                  .First(canvasUnbound(), &row);
  if (!st) return Fail(st.error());
  return row;
}

Result<std::vector<CanvasElementPO>> GetCanvasElementsByResourceID(const Database& db,
                                                                   const Context& ctx,
                                                                   std::string_view resourceID) {
  // Elements that show no resource have an empty resource_id, on every canvas.
  if (BlankID(resourceID)) return std::vector<CanvasElementPO>();
  (void)ctx;
  return findElements(db, liveAnd("resource_id = ?"), resourceID);
}

Result<std::vector<CanvasElementPO>> GetCanvasElementsByCanvasAndMessageID(
    const Database& db, const Context& ctx, std::string_view canvasID, std::string_view messageID) {
  if (BlankID(canvasID) || BlankID(messageID)) return std::vector<CanvasElementPO>();
  (void)ctx;
  return findElements(db, liveAnd("canvas_id = ? AND message_id = ?"), canvasID, messageID);
}

Result<std::map<std::string, std::vector<CanvasElementPO>>> GetCanvasElementsByMessageIDs(
    const Database& db, const Context& ctx, const std::vector<std::string>& messageIDs) {
  (void)ctx;
  std::map<std::string, std::vector<CanvasElementPO>> grouped;
  // Elements made outside a message have an empty message_id, on every canvas.
  const std::vector<std::string> ids = DistinctIDs(WithoutBlankIDs(messageIDs));
  // With no usable id left there is nothing to ask for, so no statement is sent.
  if (ids.empty()) return grouped;
  ZELNOR_ASSIGN_OR_RETURN(std::vector<CanvasElementPO> rows,
                          db.DB.Model<CanvasElementPO>()
                              .Where(liveAnd("?"), IDIn(db.DB, "message_id", ids))
                              .All(canvasUnbound()));
  // The key is read before the row is emptied: std::move only casts, and the actual move happens
  // inside push_back, after operator[] has run. A message without live elements gets no entry in
  // the map.
  for (CanvasElementPO& row : rows) grouped[row.MessageID].push_back(std::move(row));
  return grouped;
}

Status UpdateCanvasElementPositions(const Database& db, const Context& ctx,
                                    const std::vector<CanvasElementPositionUpdate>& updates,
                                    int64_t* updated) {
  (void)ctx;
  *updated = 0;
  // A blank element id names no element: its update is left out, and a list of nothing else sends
  // no statement.
  std::vector<const CanvasElementPositionUpdate*> usable;
  for (const CanvasElementPositionUpdate& u : updates) {
    // Keeps pointers into the caller's list instead of copies; the list is const and outlives the
    // transaction below.
    if (!BlankID(u.ElementID)) usable.push_back(&u);
  }
  if (usable.empty()) return Ok();
  // The rows are locked in ascending id, whatever order the caller names them in, so two batches
  // over the same elements queue instead of deadlocking; updates of one element keep their order.
  std::stable_sort(usable.begin(), usable.end(),
                   [](const CanvasElementPositionUpdate* a, const CanvasElementPositionUpdate* b) {
                     return a->ElementID < b->ElementID;
                   });
  const Context& bg = canvasUnbound();
  int64_t count = 0;
  Status st = db.DB.Transaction(bg, [&](orm::Session& tx) -> Status {
    // Read once, so that all rows of the batch get the same updated_at.
    const Time now = tx.Now();
    for (const CanvasElementPositionUpdate* next : usable) {
      const CanvasElementPositionUpdate& u = *next;
      orm::ColumnMap assign{{"position_x", u.X},  {"position_y", u.Y},   {"width", u.Width},
                            {"height", u.Height}, {"z_index", u.ZIndex}, {"updated_at", now}};
      // Absent or empty metadata leaves the stored value alone. Otherwise the new value is merged
      // with what this transaction reads, so that it does not simply overwrite the stored
      // semantics.
      if (u.MetaInfo && !u.MetaInfo->empty()) {
        CanvasElementPO stored;
        Status read = tx.Model<CanvasElementPO>()
                          .Select("meta_info")
                          .Where("id = ?", u.ElementID)
                          .First(bg, &stored);
        // An element that does not exist fails the whole batch when its update carries metadata,
        // and the transaction rolls back. Without metadata the same element merely matches no row
        // below.
        if (!read) return Fail(read.error());
        assign.Set("meta_info", orm::Json(canvasmeta::MergePreservingSemantics(stored.MetaInfo.text,
                                                                               *u.MetaInfo)));
      }
      Result<int64_t> n = tx.Model<CanvasElementPO>()
                              .Where(liveAnd("id = ?"), u.ElementID)
                              .UpdateColumns(bg, assign);
      if (!n) return Fail(n.error());
      // Counts matched rows per update, not distinct elements: two updates of e1 and one of a
      // soft-deleted e2 give 2, because the live filter leaves e2 out.
      count += *n;
    }
    return Ok();
  });
  *updated = count;
  if (!st) return Fail(st.error());
  return Ok();
}

Result<int64_t> BatchSoftDeleteCanvasElements(const Database& db, const Context& ctx,
                                              const std::vector<std::string>& elementIDs) {
  (void)ctx;
  // Duplicates can stay in the list, since an id named twice still matches its row once.
  const std::vector<std::string> ids = WithoutBlankIDs(elementIDs);
  if (ids.empty()) return 0;
  // One statement with the ids as one parameter, however many there are.
  return db.DB.Model<CanvasElementPO>()
      .Where(liveAnd("?"), IDIn(db.DB, "id", ids))
      .UpdateColumns(canvasUnbound(),
                     orm::ColumnMap{{"is_deleted", true}, {"updated_at", db.DB.Now()}});
}

// Copies the named live elements within one canvas, all in one transaction, and returns pairs of
// source and copy. Entries that are blank, unknown, deleted or on another canvas are skipped
// without an error, so the result can be shorter than the request; match it by element id, not by
// position.
Result<std::vector<CanvasElementDuplicationResult>> BatchDuplicateCanvasElements(
    const Database& db, const Context& ctx, std::string_view canvasID,
    const std::vector<CanvasElementDuplication>& duplications) {
  const Context& bg = canvasUnbound();
  const common::logging::Entry log = WithContext(ctx);
  log.Infof("[DB BatchDuplicateCanvasElements] Entry: canvas_id=%s, duplications_count=%d",
            canvasID, duplications.size());
  std::vector<CanvasElementDuplicationResult> results;
  if (duplications.empty()) {
    log.Infof("[DB BatchDuplicateCanvasElements] Empty duplications array, returning early");
    return results;
  }
  // Elements made outside a canvas store an empty canvas_id: a blank canvas id must not copy them.
  if (BlankID(canvasID)) return results;
  // Without a single usable id the transaction is not opened at all.
  const bool anyElement =
      std::any_of(duplications.begin(), duplications.end(),
                  [](const CanvasElementDuplication& d) { return !BlankID(d.ElementID); });
  if (!anyElement) return results;
  log.Infof("[DB BatchDuplicateCanvasElements] Starting transaction");
  Status st = db.DB.Transaction(bg, [&](orm::Session& tx) -> Status {
    // Each run of the body starts from an empty list, so a repeated run could not leave pairs
    // whose rows were rolled back.
    results.clear();
    const size_t total = duplications.size();
    for (size_t i = 0; i < total; ++i) {
      const CanvasElementDuplication& d = duplications[i];
      log.Infof(
          "[DB BatchDuplicateCanvasElements] Processing duplication %d/%d: element_id=%s, "
          "pos=(%.2f,%.2f), offset=(%.2f,%.2f)",
          i + 1, total, d.ElementID, d.PositionX, d.PositionY, d.OffsetX, d.OffsetY);
      if (BlankID(d.ElementID)) continue;
      CanvasElementPO src;
      Status read = tx.Model<CanvasElementPO>()
                        .Where(liveAnd("id = ? AND canvas_id = ?"), d.ElementID, canvasID)
                        .First(bg, &src);
      if (!read) {
        // Only a missing source is tolerated. Any other read error ends the batch, and the copies
        // made so far are rolled back.
        if (!read.error().Is(orm::ErrRecordNotFound)) {
          log.Errorf("[DB BatchDuplicateCanvasElements] Failed to query source element %s: %v",
                     d.ElementID, read.error());
          return Fail(read.error());
        }
        // This second lookup drops the canvas and live filters and only decides which warning to
        // log; whatever it finds, the entry is skipped.
        CanvasElementPO any;
        Status debug = tx.Model<CanvasElementPO>().Where("id = ?", d.ElementID).First(bg, &any);
        if (debug) {
          log.Warnf(
              "[DB BatchDuplicateCanvasElements] Element %s exists but in DIFFERENT canvas: "
              "actual_canvas_id=%s (expected=%s), is_deleted=%v, resource_id=%s",
              d.ElementID, any.CanvasID, canvasID, any.IsDeleted, any.ResourceID);
        } else if (debug.error().Is(orm::ErrRecordNotFound)) {
          log.Warnf(
              "[DB BatchDuplicateCanvasElements] Element %s does NOT exist in ANY canvas (may have "
              "been deleted or never created)",
              d.ElementID);
        } else {
          log.Warnf(
              "[DB BatchDuplicateCanvasElements] Element %s not found in canvas %s, debug query "
              "also failed: %v",
              d.ElementID, canvasID, debug.error());
        }
        continue;
      }
      log.Infof(
          "[DB BatchDuplicateCanvasElements] Found source element: id=%s, resource_id=%s, "
          "pos=(%.2f,%.2f), type=%s",
          src.ID, src.ResourceID, src.PositionX, src.PositionY, src.ElementType);
      const Time now = tx.Now();
      // Starts from the whole source row, so fields not set below, such as the canvas, resource
      // and message ids, carry over.
      CanvasElementPO copy = src;
      // The id must be replaced, since the source still holds its own.
      copy.ID = NewUUIDv4();
      copy.IsDeleted = false;
      copy.CreatedAt = now;
      copy.UpdatedAt = now;
      const canvasmeta::ElementSemantics sem = canvasmeta::Parse(src.MetaInfo.text);
      // Metadata that names no thread and has no anchor is copied unchanged. Otherwise it is
      // rebuilt so that the copy stays in the thread but is not marked as its first element, which
      // the source may be.
      if (!sem.ThreadID.empty() || sem.ThreadAnchor) {
        canvasmeta::ElementSemantics copied = sem;
        copied.IsThreadFirstElement = false;
        copy.MetaInfo = orm::Json(canvasmeta::Build(src.MetaInfo.text, copied));
      }
      // An offset wins over a position, and a position over the default; a pair of zeros counts as
      // not given. For a source at (100, 50), offset (10, 0) gives (110, 50) even if a position is
      // set, position (300, 200) alone gives (300, 200), and neither gives (120, 70).
      if (d.OffsetX != 0 || d.OffsetY != 0) {
        copy.PositionX = src.PositionX + d.OffsetX;
        copy.PositionY = src.PositionY + d.OffsetY;
        log.Infof(
            "[DB BatchDuplicateCanvasElements] Using offset: new_pos=(%.2f,%.2f) = "
            "source_pos(%.2f,%.2f) + offset(%.2f,%.2f)",
            copy.PositionX, copy.PositionY, src.PositionX, src.PositionY, d.OffsetX, d.OffsetY);
      } else if (d.PositionX != 0 || d.PositionY != 0) {
        copy.PositionX = d.PositionX;
        copy.PositionY = d.PositionY;
        log.Infof("[DB BatchDuplicateCanvasElements] Using explicit position: new_pos=(%.2f,%.2f)",
                  copy.PositionX, copy.PositionY);
      } else {
        // Shifted so that the copy does not lie exactly on top of its source.
        copy.PositionX = src.PositionX + 20;
        copy.PositionY = src.PositionY + 20;
        log.Infof(
            "[DB BatchDuplicateCanvasElements] Using default offset: new_pos=(%.2f,%.2f) = "
            "source_pos(%.2f,%.2f) + default(20,20)",
            copy.PositionX, copy.PositionY, src.PositionX, src.PositionY);
      }
      log.Infof(
          "[DB BatchDuplicateCanvasElements] Creating new element: id=%s, resource_id=%s, "
          "pos=(%.2f,%.2f)",
          copy.ID, copy.ResourceID, copy.PositionX, copy.PositionY);
      // One failed insert undoes the whole batch, including copies already logged as created.
      if (Status ins = tx.Create(bg, &copy); !ins) {
        log.Errorf("[DB BatchDuplicateCanvasElements] Failed to create new element %s: %v", copy.ID,
                   ins.error());
        return Fail(ins.error());
      }
      log.Infof(
          "[DB BatchDuplicateCanvasElements] Successfully created new element %s from original %s",
          copy.ID, d.ElementID);
      // Recorded only after the insert succeeded: the requested id first, then the id of its copy.
      results.push_back({d.ElementID, copy.ID});
    }
    return Ok();
  });
  // The pairs collected so far are dropped with the error, as their rows were not kept.
  if (!st) {
    log.Errorf("[DB BatchDuplicateCanvasElements] Transaction failed: %v", st.error());
    return Fail(st.error());
  }
  log.Infof("[DB BatchDuplicateCanvasElements] Success: duplicated %d elements", results.size());
  return results;
}

}  // namespace zelnor::database
