#include "zelnor/database/accounts/accountdeletionsteps/reader.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "zelnor/base/json/writer.h"
#include "zelnor/base/time.h"
#include "zelnor/database/accounts/accountdeletionsteps/reader_internal.h"
#include "zelnor/orm/value.h"

namespace zelnor::database {

namespace {

constexpr std::string_view kDeletionKeyCatalogueSQL =
    "SELECT idx.relname AS index_name, a.attname AS column_name, a.attnotnull AS not_null,\n"
    "       (a.attcollation = i.indcollation[k.position - 1] AND opc.opcdefault) AS "
    "compatible_order\n"
    "FROM pg_catalog.pg_index i\n"
    "JOIN pg_catalog.pg_class idx ON idx.oid = i.indexrelid\n"
    "JOIN pg_catalog.pg_am am ON am.oid = idx.relam\n"
    "JOIN LATERAL unnest(i.indkey) WITH ORDINALITY AS k(attnum, position) ON k.position <= "
    "i.indnkeyatts\n"
    "JOIN pg_catalog.pg_attribute a ON a.attrelid = i.indrelid AND a.attnum = k.attnum\n"
    "JOIN pg_catalog.pg_opclass opc ON opc.oid = i.indclass[k.position - 1]\n"
    "WHERE i.indrelid = ?::regclass AND i.indisunique AND i.indisvalid AND i.indisready\n"
    "  AND i.indpred IS NULL AND i.indexprs IS NULL AND am.amname = 'btree'\n"
    "ORDER BY i.indisprimary DESC, idx.relname, k.position";

// The cursor a walk inside a transaction reads a table's selection through (one at a time: it is
// closed before the next table is read).
constexpr const char* kInventoryCursor = "zelnor_deletion_inventory";

// The selection's conditions as one group "(a) AND (b)"; nullopt for none.
std::optional<orm::Expr> readerSelectionGroup(const DeletionSelection& selection) {
  if (selection.conditions.empty()) return std::nullopt;
  std::string sql;
  std::vector<orm::Arg> args;
  for (const orm::Expr& condition : selection.conditions) {
    if (!sql.empty()) sql += " AND ";
    sql += "(" + condition.sql() + ")";
    args.insert(args.end(), condition.args().begin(), condition.args().end());
  }
  return orm::Expr::FromParts(std::move(sql), std::move(args));
}

orm::Query<void> readerBaseQuery(const DeletionSelection& selection, std::string_view table,
                                 const std::optional<orm::Expr>& group) {
  orm::Query<void> q = selection.session.Table(orm::Session::QuoteIdentifier(table));
  if (group) q.Where("?", *group);
  return q;
}

}  // namespace

json::Value deletionInventoryValue(const orm::Value& v) {
  switch (v.kind()) {
    case orm::Value::Kind::kNull:
      return json::Value::Null();
    case orm::Value::Kind::kInt:
      return json::Value::Int(v.int_value());
    case orm::Value::Kind::kBool:
      return json::Value::Bool(v.bool_value());
    case orm::Value::Kind::kFloat: {
      Result<json::Value> d = json::Value::Double(v.float_value());
      if (d) return std::move(*d);
      return json::Value::String(v.DebugString());
    }
    case orm::Value::Kind::kTime:
      return json::Value::String(Time::FromUnixMicro(v.time_micros()).In(0).FormatRFC3339Nano());
    case orm::Value::Kind::kText:
    case orm::Value::Kind::kBytes:
    case orm::Value::Kind::kJson:
      return json::Value::String(v.text());
  }
  return json::Value::Null();
}

namespace {

// deletionInventoryValue of a result cell that is read once: its text is moved, not copied.
json::Value readerTakeValue(orm::Value& v) {
  switch (v.kind()) {
    case orm::Value::Kind::kText:
    case orm::Value::Kind::kBytes:
    case orm::Value::Kind::kJson:
      return json::Value::String(v.TakeText());
    default:
      return deletionInventoryValue(v);
  }
}

// The zero time in the rows' form: a created_at that holds it has no generation.
constexpr std::string_view kReaderZeroTime = "0001-01-01T00:00:00Z";

// The days of a month of the proleptic Gregorian calendar.
int readerDaysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// Writes a PostgreSQL time text that is already in UTC ("2024-03-01 12:00:00.5+00", a timestamp
// without zone, a date) in the rows' form ("2024-03-01T12:00:00.5Z") straight from its digits,
// as parsing it and formatting the instant would. False, with out untouched, for any other text
// (other offsets, BC, years beyond 9999, infinity, leap seconds): those take the typed way.
bool readerUtcTimeText(std::string_view t, std::string& out) {
  auto digits = [&](size_t at, size_t n) {
    int v = 0;
    for (size_t k = at; k < at + n; ++k) {
      if (t[k] < '0' || t[k] > '9') return -1;
      v = v * 10 + (t[k] - '0');
    }
    return v;
  };
  if (t.size() < 10 || t[4] != '-' || t[7] != '-') return false;
  const int year = digits(0, 4), month = digits(5, 2), day = digits(8, 2);
  if (year < 1 || month < 1 || month > 12 || day < 1 || day > readerDaysInMonth(year, month)) {
    return false;
  }
  size_t fracAt = 0, fracLen = 0;
  if (t.size() > 10) {
    if (t.size() < 19 || t[10] != ' ' || t[13] != ':' || t[16] != ':') return false;
    const int hour = digits(11, 2), minute = digits(14, 2), second = digits(17, 2);
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59) {
      return false;
    }
    size_t i = 19;
    if (i < t.size() && t[i] == '.') {
      fracAt = ++i;
      while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
      fracLen = i - fracAt;
      if (fracLen == 0 || fracLen > 6) return false;
    }
    if (i != t.size() && t.substr(i) != "+00") return false;
    while (fracLen > 0 && t[fracAt + fracLen - 1] == '0') --fracLen;
  }
  out.reserve(20 + (fracLen > 0 ? fracLen + 1 : 0));
  out.append(t.substr(0, 10));
  if (t.size() > 10) {
    out.push_back('T');
    out.append(t.substr(11, 8));
  } else {
    out.append("T00:00:00");
  }
  if (fracLen > 0) {
    out.push_back('.');
    out.append(t.substr(fracAt, fracLen));
  }
  out.push_back('Z');
  return true;
}

// The row value of a cell still in the driver's result, read from its text: the same value as
// deletionInventoryValue of the cell's typed value, without making one. Integers in the server's
// canonical decimal are kept as written, UTC times rewritten in place (readerUtcTimeText); other
// cells go the typed way. *rewritten tells whether the cell was such a time.
json::Value readerCellValue(const orm::Cell& cell, bool* rewritten) {
  *rewritten = false;
  if (cell.null) return json::Value::Null();
  const std::string_view text = cell.text;
  switch (cell.type) {
    case orm::CellType::kText:
    case orm::CellType::kJson:
      return json::Value::String(std::string(text));
    case orm::CellType::kBool:
      return json::Value::Bool(!text.empty() && text[0] == 't');
    case orm::CellType::kInt: {
      // "-"? then "0" or up to 18 digits without a leading zero: what to_chars writes back.
      const size_t first = !text.empty() && text[0] == '-' ? 1 : 0;
      const size_t n = text.size() - first;
      const bool canonical = n > 0 && n <= 18 && (text[first] != '0' || (n == 1 && first == 0)) &&
                             std::all_of(text.begin() + static_cast<std::ptrdiff_t>(first),
                                         text.end(), [](char c) { return c >= '0' && c <= '9'; });
      if (canonical) return json::Value::NumberLiteral(std::string(text));
      break;
    }
    case orm::CellType::kTime: {
      std::string out;
      if (readerUtcTimeText(text, out)) {
        *rewritten = true;
        return json::Value::String(std::move(out));
      }
      break;
    }
    default:
      break;
  }
  // The driver leaves only cells whose conversion cannot fail in its result (a failure reads as
  // null, as the result's own values do).
  Result<orm::Value> v = orm::CellValue(cell);
  return v ? readerTakeValue(*v) : json::Value::Null();
}

// True when the row's created_at is an RFC 3339 time other than the zero time.
bool readerHasGeneration(const AccountDeletionRow& row) {
  Result<Time> t = Time::ParseRFC3339(DeletionRowTextView(row, "created_at"));
  return t.has_value() && !t->IsZero();
}

std::string readerCode(std::string_view table, std::string_view what) {
  return "database." + std::string(table) + "." + std::string(what);
}

// The SQLite key: the primary key, else the first unique non-partial index whose columns are all
// known NOT NULL.
Result<std::vector<std::string>> readerSqliteKey(const Context& ctx, const orm::Session& s,
                                                 std::string_view table,
                                                 std::span<const orm::ColumnInfo> columns) {
  std::vector<std::string> primary;
  if (Status st = s.Scan(ctx, &primary,
                         "SELECT name FROM pragma_table_info(?) WHERE pk > 0 ORDER BY pk", table);
      !st) {
    return Fail(st.error());
  }
  if (!primary.empty()) return primary;
  std::vector<std::string> indexes;
  if (Status st = s.Scan(ctx, &indexes,
                         "SELECT name FROM pragma_index_list(?) WHERE \"unique\" = 1 AND partial = "
                         "0 ORDER BY name",
                         table);
      !st) {
    return Fail(st.error());
  }
  for (const std::string& index : indexes) {
    std::vector<std::string> names;
    if (Status st =
            s.Scan(ctx, &names, "SELECT name FROM pragma_index_info(?) ORDER BY seqno", index);
        !st) {
      return Fail(st.error());
    }
    if (names.empty()) continue;
    const bool allNotNull = std::all_of(names.begin(), names.end(), [&](const std::string& n) {
      return std::any_of(columns.begin(), columns.end(),
                         [&](const orm::ColumnInfo& c) { return c.name == n && !c.nullable; });
    });
    if (allNotNull) return names;
  }
  return std::vector<std::string>{};
}

}  // namespace

orm::Expr DeletionIn(const orm::Session& s, std::string_view column,
                     std::span<const std::string> values) {
  if (s.Dialect() == orm::kPostgres) {
    return orm::Expr::FromParts(std::string(column) + " = ANY(?)",
                                {orm::Arg(orm::TextArrayLiteral(values))});
  }
  std::string list = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) list += ',';
    json::AppendString(list, values[i], false);
  }
  list += ']';
  return orm::Expr(std::string(column) + " IN (SELECT value FROM json_each(?))", list);
}

orm::Expr DeletionIn(const orm::Session& s, std::string_view column,
                     std::span<const int64_t> values) {
  if (s.Dialect() == orm::kPostgres) {
    return orm::Expr::FromParts(std::string(column) + " = ANY(?)",
                                {orm::Array(std::vector<int64_t>(values.begin(), values.end()))});
  }
  std::string list = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) list += ',';
    list += std::to_string(values[i]);
  }
  list += ']';
  return orm::Expr(std::string(column) + " IN (SELECT value FROM json_each(?))", list);
}

Result<std::vector<std::string>> deletionInventoryKey(const Context& ctx,
                                                      const DeletionSelection& selection,
                                                      std::string_view table,
                                                      std::span<const orm::ColumnInfo> columns) {
  const orm::Session& s = selection.session;
  if (s.Dialect() == orm::kSqlite) return readerSqliteKey(ctx, s, table, columns);
  if (s.Dialect() != orm::kPostgres) return std::vector<std::string>{};
  Result<orm::ResultSet> rs = s.Query(ctx, kDeletionKeyCatalogueSQL, table);
  if (!rs) return Fail(rs.error());
  // Runs of rows with one index name, in the catalogue's order: the first whose columns all
  // qualify is the key.
  size_t row = 0;
  while (row < rs->size()) {
    const std::string& index = rs->At(row, 0).text();
    std::vector<std::string> names;
    bool qualifies = true;
    for (; row < rs->size() && rs->At(row, 0).text() == index; ++row) {
      names.push_back(rs->At(row, 1).text());
      qualifies = qualifies && rs->At(row, 2).bool_value() && rs->At(row, 3).bool_value();
    }
    if (qualifies) return names;
  }
  return std::vector<std::string>{};
}

orm::Expr deletionInventoryAfter(std::span<const std::string> keys,
                                 std::span<const orm::Value> cursor) {
  if (keys.size() == 1) {
    return orm::Expr(orm::Session::QuoteIdentifier(keys[0]) + " > ?", orm::Arg(cursor[0]));
  }
  std::string list = "(";
  for (size_t i = 0; i < keys.size(); ++i) list += i == 0 ? "?" : ", ?";
  list += ")";
  std::vector<orm::Arg> args;
  args.reserve(keys.size() * 2);
  for (const std::string& key : keys)
    args.emplace_back(orm::Expr(orm::Session::QuoteIdentifier(key)));
  for (size_t i = 0; i < keys.size(); ++i) args.emplace_back(cursor[i]);
  return orm::Expr::FromParts(list + " > " + list, std::move(args));
}

Status DeletionInventoryRows(const Context& ctx, AccountDeletionInventory& inventory,
                             std::string_view table, const DeletionSelection& selection,
                             std::span<const std::string> wanted) {
  const orm::Session& s = selection.session;
  Result<bool> exists = s.HasTable(ctx, table);
  if (!exists) return Fail(exists.error());
  if (!*exists) {
    DeletionListToFill(inventory.Unchecked).push_back(readerCode(table, "table_unavailable"));
    return Ok();
  }
  Result<std::vector<orm::ColumnInfo>> columns = s.Columns(ctx, table);
  if (!columns) return Fail(columns.error());
  for (const std::string& column : wanted) {
    const bool present = std::any_of(columns->begin(), columns->end(),
                                     [&](const orm::ColumnInfo& c) { return c.name == column; });
    if (!present) {
      DeletionListToFill(inventory.Unchecked)
          .push_back(readerCode(table, column + ".column_unavailable"));
      return Ok();
    }
  }
  Result<std::vector<std::string>> keys = deletionInventoryKey(ctx, selection, table, *columns);
  if (!keys) return Fail(Errorf("inventory %s key: %w", table, keys.error()));
  const std::optional<orm::Expr> group = readerSelectionGroup(selection);

  if (keys->empty()) {
    Result<orm::ResultSet> probe =
        readerBaseQuery(selection, table, group).Select("1 AS present").Limit(1).Rows(ctx);
    if (!probe) return Fail(Errorf("inventory %s emptiness: %w", table, probe.error()));
    if (!probe->empty()) {
      DeletionListToFill(inventory.Unchecked)
          .push_back(readerCode(table, "pagination_key_unavailable"));
    } else {
      DeletionListToFill(inventory.Rows)[std::string(table)] = {};
    }
    return Ok();
  }

  // Read the wanted columns, then the key columns not among them (dropped after paging).
  std::vector<std::string> read(wanted.begin(), wanted.end());
  std::vector<size_t> keyAt;
  for (const std::string& key : *keys) {
    auto it = std::find(read.begin(), read.end(), key);
    keyAt.push_back(static_cast<size_t>(it - read.begin()));
    if (it == read.end()) read.push_back(key);
  }
  std::string select;
  for (const std::string& column : read) {
    if (!select.empty()) select += ", ";
    select += orm::Session::QuoteIdentifier(column);
  }
  orm::Query<void> base = readerBaseQuery(selection, table, group).Select(select);
  for (const std::string& key : *keys) base.Order(orm::Session::QuoteIdentifier(key));
  base.Limit(kDeletionInventoryPageSize);

  // SQLite hands times back as the text it stores: the columns it declares as times are read as
  // times, so rows come out in the same UTC form on both dialects.
  std::vector<bool> textTimes(read.size(), false);
  if (s.Dialect() == orm::kSqlite) {
    for (size_t c = 0; c < read.size(); ++c) {
      for (const orm::ColumnInfo& info : *columns) {
        if (info.name != read[c]) continue;
        std::string type = info.data_type;
        std::transform(type.begin(), type.end(), type.begin(),
                       [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
        textTimes[c] =
            type.find("date") != std::string::npos || type.find("time") != std::string::npos;
      }
    }
  }
  // Inside a transaction on PostgreSQL a table whose rows fill the first page reads the rest
  // through a cursor fetched a page at a time: the selection's id lists are sent and planned
  // twice per table (the first page, the cursor), not again with every page (a walk of 10^5 rows
  // sent its lists hundreds of times). Elsewhere each page is a query after the last key read.
  const bool cursorable = s.Dialect() == orm::kPostgres && s.InTransaction();
  bool declared = false;
  std::string order;
  for (const std::string& key : *keys) {
    order += (order.empty() ? "" : ", ") + orm::Session::QuoteIdentifier(key);
  }
  auto closeCursor = [&]() -> Status {
    if (!declared) return Ok();
    declared = false;
    Result<int64_t> closed = s.Exec(ctx, std::string("CLOSE ") + kInventoryCursor);
    if (!closed) return Fail(Errorf("inventory %s: %w", table, closed.error()));
    return Ok();
  };
  // The wanted columns in name order (a repeated one once): each row's map is filled at its end.
  std::vector<size_t> byName;
  for (size_t c = 0; c < wanted.size(); ++c) {
    if (std::find(read.begin(), read.begin() + static_cast<std::ptrdiff_t>(c), read[c]) ==
        read.begin() + static_cast<std::ptrdiff_t>(c)) {
      byName.push_back(c);
    }
  }
  std::sort(byName.begin(), byName.end(), [&](size_t a, size_t b) { return read[a] < read[b]; });
  // The table's rows view one kept list of their names; created_at is found once.
  std::vector<std::string> rowNames;
  for (size_t c : byName) rowNames.push_back(read[c]);
  const std::vector<std::string>& names = AccountDeletionRow::SharedNames(rowNames);
  const auto createdAt =
      static_cast<size_t>(std::find(read.begin(), read.end(), "created_at") - read.begin());
  std::vector<AccountDeletionRow> rows;
  std::vector<std::string> generationCodes;
  // A page's rows from its cells, still in the driver's result (PostgreSQL). A created_at
  // rewritten from the server's UTC text is a valid time: only the zero time's text lacks a
  // generation; any other needs parsing.
  auto addCells = [&](const orm::internal::CellSource& cells, size_t size) {
    for (size_t r = 0; r < size; ++r) {
      AccountDeletionRow& row = rows.emplace_back();
      row.startShared(names);
      std::optional<bool> generation;
      for (size_t i = 0; i < byName.size(); ++i) {
        const size_t c = byName[i];
        bool rewritten = false;
        json::Value value = readerCellValue(cells.At(r, c), &rewritten);
        if (rewritten && c == createdAt) generation = value.AsString() != kReaderZeroTime;
        row.appendShared(i, std::move(value));
      }
      if (!(generation ? *generation : readerHasGeneration(row))) {
        generationCodes.push_back(readerCode(table, "generation_unavailable"));
      }
    }
  };
  // A page read whose rows are not made yet: they are made while the database works on the next
  // statement, as is the selection's own work during the first two (the first page, and the
  // cursor or the second page, which carry the selection's lists and take the longest).
  std::optional<orm::ResultSet> pending;
  auto addPending = [&] {
    if (!pending) return;
    addCells(*pending->cells(), pending->size());
    pending.reset();
  };
  int selectionTurns = selection.meanwhile ? 2 : 0;
  const std::function<void()> whileSent = [&] {
    addPending();
    if (selectionTurns > 0) {
      --selectionTurns;
      selection.meanwhile();
    }
  };
  auto declare = [&](const std::vector<orm::Value>& after) -> Status {
    std::vector<orm::Arg> args;
    std::string where = " WHERE ?";
    args.emplace_back(deletionInventoryAfter(*keys, after));
    if (group) {
      where += " AND ?";
      args.emplace_back(*group);
    }
    Result<orm::ResultSet> done = s.QueryArgsMeanwhile(
        ctx,
        std::string("DECLARE ") + kInventoryCursor + " NO SCROLL CURSOR FOR SELECT " + select +
            " FROM " + orm::Session::QuoteIdentifier(table) + where + " ORDER BY " + order,
        std::move(args), whileSent);
    if (!done) return Fail(Errorf("inventory %s: %w", table, done.error()));
    declared = true;
    return Ok();
  };
  std::vector<orm::Value> cursor;
  for (;;) {
    if (cursorable && !declared && !cursor.empty()) ZELNOR_RETURN_IF_ERROR(declare(cursor));
    Result<orm::ResultSet> rs;
    if (declared) {
      rs = s.QueryArgsMeanwhile(
          ctx, "FETCH " + std::to_string(kDeletionInventoryPageSize) + " FROM " + kInventoryCursor,
          {}, whileSent);
    } else {
      orm::Query<void> page = base;
      if (!cursor.empty()) page.Where("?", deletionInventoryAfter(*keys, cursor));
      rs = page.RowsMeanwhile(ctx, whileSent);
    }
    if (!rs) return Fail(Errorf("inventory %s: %w", table, rs.error()));
    addPending();  // a statement that fails before it is sent runs nothing meanwhile
    if (rs->empty()) break;
    // PostgreSQL's rows stay in the driver's result and are read from their cells' text; a
    // result without one (SQLite) is read through its values.
    const orm::internal::CellSource* cells = rs->cells();
    auto isNull = [&](size_t r, size_t k) {
      return cells != nullptr ? cells->At(r, k).null : rs->At(r, k).IsNull();
    };
    for (size_t r = 0; r < rs->size(); ++r) {
      for (size_t k : keyAt) {
        if (isNull(r, k)) {
          ZELNOR_RETURN_IF_ERROR(closeCursor());
          DeletionListToFill(inventory.Unchecked)
              .push_back(readerCode(table, "pagination_key_unavailable"));
          return Ok();
        }
      }
    }
    cursor.clear();
    for (size_t k : keyAt) {
      if (cells == nullptr) {
        cursor.push_back(rs->At(rs->size() - 1, k));
        continue;
      }
      Result<orm::Value> last = orm::CellValue(cells->At(rs->size() - 1, k));
      cursor.push_back(last ? std::move(*last) : orm::Value());
    }
    const bool full = static_cast<int64_t>(rs->size()) >= kDeletionInventoryPageSize;
    if (cells != nullptr) {
      pending = std::move(*rs);
      if (!full) break;
      continue;
    }
    for (size_t r = 0; r < rs->size(); ++r) {
      AccountDeletionRow& row = rows.emplace_back();
      row.startShared(names);
      for (size_t i = 0; i < byName.size(); ++i) {
        orm::Value& v = rs->MutableAt(r, byName[i]);
        if (textTimes[byName[i]] && v.kind() == orm::Value::Kind::kText) {
          Result<int64_t> micros = orm::ParseTimestamp(v.text());
          if (micros) v = orm::Value::Timestamp(*micros);
        }
        row.appendShared(i, readerTakeValue(v));
      }
      if (!readerHasGeneration(row)) {
        generationCodes.push_back(readerCode(table, "generation_unavailable"));
      }
    }
    if (!full) break;
  }
  addPending();
  ZELNOR_RETURN_IF_ERROR(closeCursor());
  std::vector<std::string>& unchecked = DeletionListToFill(inventory.Unchecked);
  unchecked.insert(unchecked.end(), generationCodes.begin(), generationCodes.end());
  DeletionListToFill(inventory.Rows)[std::string(table)] = std::move(rows);
  return Ok();
}

}  // namespace zelnor::database
