/*
 * Keeps one row of campaign and click attribution per user and fills its gaps without overwriting
 * what is stored. EnsureUserUTMAttributionColumns brings the table up to date and has to run
 * before rows with the newer columns are written. InsertUserUTMIfAbsent tries an insert, lets
 * fillMissingUserUTMAttribution complete a row that already exists, and returns what GetUserUTM
 * then reads, all in one transaction. ListUserUTMsBySource pages through the rows of one source.
 */
#include "zelnor/database/accounts/accounts/utms.h"

#include <string>
#include <utility>

#include "zelnor/database/accounts/accounts/caller_text.h"
#include "zelnor/database/accounts/accounts/optional_row.h"
#include "zelnor/orm/errors.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {
namespace {

// The attribution columns in the order they are tested and added, with their types.
struct UTMAttributionColumn {
  // Name and type go into the SQL text itself, since neither can be bound as a parameter, so both
  // have to be constants.
  std::string_view name;
  std::string_view type;
};
// A column added here is not filled on existing rows by itself: fillMissingUserUTMAttribution has
// its own list, which needs the same entry.
constexpr UTMAttributionColumn kUTMAttributionColumns[] = {
    {"gclid", "VARCHAR(512)"},     {"gbraid", "VARCHAR(512)"},    {"wbraid", "VARCHAR(512)"},
    {"client_id", "VARCHAR(128)"}, {"session_id", "VARCHAR(64)"}, {"oszvid", "VARCHAR(255)"},
    {"oszclid", "VARCHAR(512)"},   {"oszlid", "BIGINT"}};

// Builds one statement for all columns, starting "ALTER TABLE user_utms ADD COLUMN IF NOT EXISTS
// gclid VARCHAR(512), ADD COLUMN IF NOT EXISTS gbraid". IF NOT EXISTS lets it run on a table that
// has some of them already.
std::string addUTMAttributionColumnsSQL() {
  std::string sql = "ALTER TABLE user_utms";
  bool first = true;
  for (const UTMAttributionColumn& c : kUTMAttributionColumns) {
    sql += first ? " " : ", ";
    first = false;
    sql += "ADD COLUMN IF NOT EXISTS ";
    sql += c.name;
    sql += " ";
    sql += c.type;
  }
  return sql;
}

// One conditional update that fills the empty attribution columns of the stored row from utm.
Status fillMissingUserUTMAttribution(const Database& db, const Context& ctx, const UserUTMPO& utm) {
  // Points into utm rather than copying the texts, so utm has to outlive this array.
  const std::pair<std::string_view, const std::string*> texts[] = {
      {"gclid", &utm.GCLID},        {"gbraid", &utm.GBraid},        {"wbraid", &utm.WBraid},
      {"client_id", &utm.ClientID}, {"session_id", &utm.SessionID}, {"oszvid", &utm.OSZVID},
      {"oszclid", &utm.OSZCLID}};
  orm::ColumnMap assignments;
  std::vector<std::string> conditions;
  for (const auto& [column, value] : texts) {
    // An empty incoming value has nothing to offer, so its column is left out of both the
    // assignments and the conditions.
    if (value->empty()) continue;
    const std::string name(column);
    // Each column is tested again here because the WHERE clause lets a row through when any one of
    // them is empty. With gclid 'a' stored, gbraid empty and both incoming, gclid keeps 'a' and
    // only gbraid is filled.
    assignments.Set(
        name, orm::Expr(Sprintf("CASE WHEN COALESCE(%s, '') = '' THEN ? ELSE %s END", name, name),
                        *value));
    conditions.push_back(Sprintf("COALESCE(%s, '') = ''", name));
  }
  // For this number only NULL means empty, so a 0 that is present counts as a value, both incoming
  // and stored.
  if (utm.OSZLID) {
    assignments.Set("oszlid",
                    orm::Expr("CASE WHEN oszlid IS NULL THEN ? ELSE oszlid END", *utm.OSZLID));
    conditions.push_back("oszlid IS NULL");
  }
  // Nothing to offer means no statement, and updated_at stays as it was.
  if (conditions.empty()) return Ok();
  assignments.Set("updated_at", db.DB.Now());
  // The parentheses keep the alternatives together beside the user_id condition. With gclid and
  // wbraid given, the text is "(COALESCE(gclid, '') = '' OR COALESCE(wbraid, '') = '')". A row
  // with no gap among the offered columns does not match, so its updated_at is kept.
  std::string any = "(";
  for (size_t i = 0; i < conditions.size(); ++i) {
    if (i > 0) any += " OR ";
    any += conditions[i];
  }
  any += ")";
  Result<int64_t> n = db.DB.Model<UserUTMPO>()
                          .Where("user_id = ?", utm.UserID)
                          .Where(std::move(any))
                          .UpdateColumns(ctx, assignments);
  if (!n) return Fail(Errorf("fill missing user UTM attribution: %w", n.error()));
  return Ok();
}

}  // namespace

// Creates the table when it is missing, does nothing when it is complete, and otherwise adds the
// missing columns. It can be run again at any time, and a null or closed handle gives an error.
Status EnsureUserUTMAttributionColumns(const Database* handle) {
  if (handle == nullptr || !handle->DB.IsOpen()) return Errorf("user UTM database is nil");
  const Context ctx = Context::Background();
  // One transaction: a set-up cut short leaves the table as it was.
  return handle->DB.Transaction(ctx, [&](orm::Session& tx) -> Status {
    // Everything below must go through this bound handle; a call on the outer one would run
    // outside the transaction.
    const Database bound = handle->WithTx(tx);
    const Database* db = &bound;
    Result<bool> table = db->DB.HasTable(ctx, UserUTMPO::TableName());
    if (!table) return Fail(table.error());
    // A new table is made from the whole model, so the column check is not needed after it.
    if (!*table) {
      Status created = db->DB.AutoMigrate<UserUTMPO>(ctx);
      if (!created) return Fail(Errorf("create user_utms table: %w", created.error()));
      return Ok();
    }
    bool complete = true;
    for (const UTMAttributionColumn& c : kUTMAttributionColumns) {
      Result<bool> has = db->DB.HasColumn(ctx, UserUTMPO::TableName(), c.name);
      if (!has) return Fail(has.error());
      if (!*has) {
        complete = false;
        // One gap is enough to know, since the statement that follows covers all the columns.
        break;
      }
    }
    // Returning early spares a complete table the ALTER, which in PostgreSQL takes an exclusive
    // lock even when it adds nothing.
    if (complete) return Ok();
    if (db->DB.Dialect() == orm::kPostgres) {
      Result<int64_t> altered = db->DB.Exec(ctx, addUTMAttributionColumnsSQL());
      if (!altered) return Fail(Errorf("add user_utms attribution columns: %w", altered.error()));
      return Ok();
    }
    Status migrated = db->DB.AutoMigrate<UserUTMPO>(ctx);
    if (!migrated) {
      return Fail(Errorf("auto migrate user_utms attribution columns: %w", migrated.error()));
    }
    return Ok();
  });
}

// Takes utm by value because the timestamps are filled in on it. The result holds the stored row,
// which may differ from the one passed in, and whether this call inserted it.
Result<InsertUserUTMIfAbsentResult> InsertUserUTMIfAbsent(const Database& handle,
                                                          const Context& ctx, UserUTMPO utm) {
  // The texts are checked before the transaction is opened, so a refused report writes nothing.
  if (Status st = internal::checkAccountTexts({{"utm source", utm.UTMSource},
                                               {"utm medium", utm.UTMMedium},
                                               {"utm campaign", utm.UTMCampaign},
                                               {"utm term", utm.UTMTerm},
                                               {"utm content", utm.UTMContent},
                                               {"utm raw query", utm.RawQuery},
                                               {"gclid", utm.GCLID},
                                               {"gbraid", utm.GBraid},
                                               {"wbraid", utm.WBraid},
                                               {"client id", utm.ClientID},
                                               {"session id", utm.SessionID},
                                               {"oszvid", utm.OSZVID},
                                               {"oszclid", utm.OSZCLID}});
      !st) {
    return Fail(st.error());
  }
  // The insert, the fill of an existing row and the read-back are one transaction: a report cut
  // short stores nothing, and its retry answers as the first call would have.
  return handle.DB.Transaction<InsertUserUTMIfAbsentResult>(
      ctx, [&](orm::Session& tx) -> Result<InsertUserUTMIfAbsentResult> {
        const Database db = handle.WithTx(tx);
        const Time now = db.DB.Now();
        // A creation time set by the caller is kept, while updated_at is always set to the current
        // time.
        if (utm.CreatedAt.IsZero()) utm.CreatedAt = now;
        utm.UpdatedAt = now;
        // A conflict on user_id yields 0 rows instead of an error. In PostgreSQL an error would
        // abort the transaction and make the fill and the read below impossible.
        Result<int64_t> inserted = db.DB.Model<UserUTMPO>()
                                       .OnConflict(orm::OnConflict::DoNothing({"user_id"}))
                                       .Create(ctx, &utm);
        if (!inserted) return Fail(inserted.error());
        // The user already has a row. Only the attribution columns are filled in; its UTM source,
        // medium and the other campaign texts stay those of the first report.
        if (*inserted == 0) {
          Status filled = fillMissingUserUTMAttribution(db, ctx, utm);
          if (!filled) return Fail(filled.error());
        }
        // Reads through the transaction's handle, so it sees the insert or fill that is not
        // committed yet.
        Result<std::optional<UserUTMPO>> stored = GetUserUTM(db, ctx, utm.UserID);
        if (!stored) return Fail(stored.error());
        return InsertUserUTMIfAbsentResult{std::move(*stored), *inserted == 1};
      });
}

Result<std::optional<UserUTMPO>> GetUserUTM(const Database& db, const Context& ctx,
                                            int64_t userID) {
  return internal::optionalRow(db.DB.Model<UserUTMPO>().Where("user_id = ?", userID), ctx,
                               RowPick::kTake);
}

// Corrects out-of-range paging rather than refusing it: a negative offset becomes 0, and a limit
// of 0 or less becomes 100. A larger limit is passed on uncapped.
Result<std::vector<UserUTMPO>> ListUserUTMsBySource(const Database& db, const Context& ctx,
                                                    std::string_view source, int offset,
                                                    int limit) {
  if (offset < 0) offset = 0;
  if (limit <= 0) limit = 100;
  // Both sides are lower-cased, so "News" finds "news". Sorting by user_id gives the rows a fixed
  // order, without which successive pages could repeat or skip some.
  ZELNOR_ASSIGN_OR_RETURN(std::vector<UserUTMPO> rows,
                          db.DB.Model<UserUTMPO>()
                              .Where("LOWER(utm_source) = LOWER(?)", source)
                              .Order("user_id ASC")
                              .Limit(limit)
                              .Offset(offset)
                              .All(ctx));
  return rows;
}

}  // namespace zelnor::database
