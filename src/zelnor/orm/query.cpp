// Statement building for record queries and writes.

#include <algorithm>
#include <cctype>

#include "zelnor/orm/driver.h"

namespace zelnor::orm {

namespace internal {

namespace {

// Appends SQL text and its arguments.
struct Builder {
  // The n-th ? in sql belongs to the n-th entry of args, so text and arguments must be appended
  // together and in the order in which they appear in the statement.
  std::string sql;
  std::vector<Arg> args;

  // Both numbers are only size hints; the buffers still grow when a statement turns out longer.
  void Reserve(size_t text, size_t count) {
    sql.reserve(text);
    args.reserve(count);
  }
  void Text(std::string_view s) { sql.append(s); }
  // A quoted identifier ("name" with inner quotes doubled), written in place.
  void Ident(std::string_view name) {
    sql.push_back('"');
    // Copies the stretch up to each inner quote, then writes that quote doubled. For a"b the first
    // pass appends a and two quotes and sets i to 2; the second finds no quote, appends b and
    // stops, giving "a""b". A name without quotes takes a single pass, and an empty one yields "".
    for (size_t i = 0;;) {
      const size_t quote = name.find('"', i);
      sql.append(name.substr(i, quote - i));
      if (quote == std::string_view::npos) break;
      sql.append("\"\"");
      i = quote + 1;
    }
    sql.push_back('"');
  }
  void Add(const Clause& c) {
    sql.append(c.sql);
    args.insert(args.end(), c.args.begin(), c.args.end());
  }
  void Placeholder(Arg a) {
    sql.push_back('?');
    args.push_back(std::move(a));
  }
};

bool IsSimpleIdent(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    // The cast matters: passing a negative char to isalnum is undefined behaviour, and bytes above
    // 127 are negative where char is signed.
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  }
  // A leading digit disqualifies the text, so a literal such as 1 is not turned into the quoted
  // identifier "1".
  return !std::isdigit(static_cast<unsigned char>(s[0]));
}

// The null test must come first because the later ones read the schema. Callers pass need_table as
// false when the query brings its own FROM, since the record's own table is not read then.
Status CheckRecord(const Schema* schema, bool need_table) {
  if (schema == nullptr) return Errorf("%w: the query has no record type", ErrUnsupported);
  if (!schema->error().IsNil()) return schema->error();
  if (need_table && !schema->has_table()) {
    return Errorf("%w: the record has no table", ErrUnsupported);
  }
  return Ok();
}

}  // namespace

// Adjusts a value to its column before binding: text or bytes for a JSON column become a JSON
// value, and everything outside the two cases below passes through unchanged.
Value NormalizeForColumn(const FieldDef& field, Value v) {
  if (field.kind == SqlKind::kJson &&
      (v.kind() == Value::Kind::kText || v.kind() == Value::Kind::kBytes)) {
    return Value::Json(std::move(v).TakeText());
  }
  // A null headed for a NOT NULL bytes column is sent as an empty byte string, because the
  // database would reject NULL there.
  if (field.kind == SqlKind::kBytes && field.not_null && v.IsNull()) return Value::Bytes("");
  return v;
}

Value BindField(const FieldDef& field, const void* record) {
  return NormalizeForColumn(field, field.access->Bind(record));
}

Status ScanColumnError(size_t row, std::string_view column, const Error& cause) {
  (void)row;
  return Errorf("sql: Scan error on column %q: %w", column, cause);
}

// Matches result columns to fields once, then fills one record per row through the sink. Values
// come either straight from the driver's cells or, when cells() is null, from the stored values.
// The first cell that fails ends the scan, and the records added before it, including the partly
// filled one, stay in the sink.
Status ScanRecords(ResultSet& rs, const Schema& schema, const RowSink& sink, size_t first_row,
                   size_t max_rows) {
  if (!schema.error().IsNil()) return Fail(schema.error());
  const std::vector<std::string>& columns = rs.columns();
  // An entry left null marks a result column that is skipped in every row, either because no field
  // has its name or because an earlier column already claimed the field.
  std::vector<const FieldDef*> fields(columns.size(), nullptr);
  size_t next = 0;  // the field after the last one found
  const FieldDef* highest = nullptr;
  for (size_t c = 0; c < columns.size(); ++c) {
    // The first column of a name wins (results have few columns: a linear look-back is cheapest;
    // a field after every field found so far cannot have been found before).
    const FieldDef* f = schema.FindColumnAfter(columns[c], &next);
    if (f == nullptr) continue;
    // The address comparison relies on the fields lying in one array. For columns id, name, id the
    // first two each raise highest and are taken; the third is not above name, the look-back finds
    // id at position 0, and the column stays null.
    if (highest == nullptr || f > highest) {
      highest = f;
      fields[c] = f;
    } else if (std::find(fields.begin(), fields.begin() + c, f) == fields.begin() + c) {
      fields[c] = f;
    }
  }
  // Clamped to the rows present, so a first_row at or past the end makes both loops run zero
  // times.
  const size_t end = std::min(rs.size(), first_row + max_rows);
  // reserve is optional for a sink. The comparison with first_row also keeps the unsigned
  // subtraction from wrapping to a huge count.
  if (sink.reserve != nullptr && end > first_row) sink.reserve(sink.target, end - first_row);
  if (const CellSource* cells = rs.cells(); cells != nullptr) {
    // Rows still in the driver's result: each cell is read in place into its field.
    for (size_t r = first_row; r < end; ++r) {
      void* record = sink.add(sink.target);
      for (size_t c = 0; c < columns.size(); ++c) {
        const FieldDef* f = fields[c];
        if (f == nullptr) continue;
        Cell cell = cells->At(r, c);
        Status st;
        if (f->kind == SqlKind::kJson && cell.type == CellType::kText) {
          cell.type = CellType::kJson;  // JSON fields take text as bytes
        }
        // Cells that are not JSON by now go through a Value, so that text can be turned into bytes
        // before the field sees it; the rest are scanned directly without that intermediate value.
        if (f->kind == SqlKind::kJson && cell.type != CellType::kJson) {
          // Other types' text (an infinite time) reaches JSON fields as bytes too.
          Result<Value> v = CellValue(cell);
          if (!v) return ScanColumnError(r, columns[c], v.error());
          if (v->kind() == Value::Kind::kText) *v = Value::Bytes(std::move(*v).TakeText());
          st = f->access->Scan(record, std::move(*v));
        } else {
          st = f->access->ScanCell(record, cell);
        }
        if (!st) return ScanColumnError(r, columns[c], st.error());
      }
    }
    return Ok();
  }
  for (size_t r = first_row; r < end; ++r) {
    void* record = sink.add(sink.target);
    for (size_t c = 0; c < columns.size(); ++c) {
      const FieldDef* f = fields[c];
      if (f == nullptr) continue;
      // The value is moved out of the result set, which leaves that cell spent. This works because
      // each cell is visited once.
      Value v = std::move(rs.MutableAt(r, c));
      // Gives JSON fields bytes for text, so both row sources hand them the same kind of value.
      if (f->kind == SqlKind::kJson && v.kind() == Value::Kind::kText) {
        v = Value::Bytes(std::move(v).TakeText());
      }
      if (Status st = f->access->Scan(record, std::move(v)); !st) {
        return ScanColumnError(r, columns[c], st.error());
      }
    }
  }
  return Ok();
}

QueryCore::QueryCore(Session session, const Schema* schema)
    : session_(std::move(session)), schema_(schema) {}

namespace {

// The record's column name, quoted and qualified with its table when the query reads the table
// itself.
std::string Qualified(const QueryCore& q, std::string_view column) {
  // With a caller-supplied FROM the table may be aliased or absent from the statement, so a prefix
  // with the record's table name could fail to resolve; the bare column is used instead.
  if (q.from_.has_value() || q.schema_ == nullptr || !q.schema_->has_table())
    return QuoteIdent(column);
  return QuoteIdent(q.schema_->table()) + "." + QuoteIdent(column);
}

// Qualified, written in place.
void AppendQualified(const QueryCore& q, Builder& b, std::string_view column) {
  // This is the condition of Qualified inverted. The two must stay in agreement, or key conditions
  // and the soft-delete filter would name the same table differently.
  if (!q.from_.has_value() && q.schema_ != nullptr && q.schema_->has_table()) {
    b.Ident(q.schema_->table());
    b.Text(".");
  }
  b.Ident(column);
}

// True when the record type has a soft-delete column and the session has not opted out. It decides
// both whether reads hide deleted rows and whether Delete writes a timestamp instead of removing
// rows.
bool SoftDeleteScoped(const QueryCore& q) {
  return q.schema_ != nullptr && q.schema_->soft_delete() != nullptr && !q.session_.unscoped();
}

// Without a FROM clause the schema is read unchecked, so the query then needs a schema that has a
// table. Joins follow in the order they were added, which also keeps their arguments in order.
void AppendFrom(const QueryCore& q, Builder& b) {
  b.Text(" FROM ");
  if (q.from_) {
    b.Add(*q.from_);
  } else {
    b.Ident(q.schema_->table());
  }
  for (const Clause& j : q.joins_) {
    b.Text(" ");
    b.Add(j);
  }
}

// Each condition gets its own parentheses so that an OR inside it cannot reach past the AND.
// Conditions a = ? OR b = ? and c = ? give WHERE (a = ? OR b = ?) AND (c = ?). The soft-delete
// test comes last and opens the WHERE itself when there are no conditions.
void AppendWhere(const QueryCore& q, Builder& b) {
  bool first = true;
  for (const Clause& w : q.wheres_) {
    b.Text(first ? " WHERE (" : " AND (");
    b.Add(w);
    b.Text(")");
    first = false;
  }
  if (SoftDeleteScoped(q)) {
    b.Text(first ? " WHERE " : " AND ");
    AppendQualified(q, b, q.schema_->soft_delete()->column);
    b.Text(" IS NULL");
  }
}

// Each text starts with a space because it is appended directly to a finished statement.
std::string_view LockText(LockStrength s) {
  switch (s) {
    case LockStrength::kUpdate:
      return " FOR UPDATE";
    case LockStrength::kNoKeyUpdate:
      return " FOR NO KEY UPDATE";
    case LockStrength::kShare:
      return " FOR SHARE";
    case LockStrength::kKeyShare:
      return " FOR KEY SHARE";
    case LockStrength::kNone:
      break;
  }
  return "";
}

// Quotes a declared column; anything else (an expression) is written as it is.
std::string ColumnOrExpression(const Schema* schema, std::string_view text) {
  if (schema != nullptr && schema->FindColumn(text) != nullptr) return QuoteIdent(text);
  // A name the schema does not know, such as a select alias, is quoted as well if it is a plain
  // identifier. Text like lower(name) or t.id contains other characters and passes through
  // verbatim.
  if (IsSimpleIdent(text)) return QuoteIdent(text);
  return std::string(text);
}

}  // namespace

// Writes the clauses in the order SQL demands, which also puts the arguments of select, from,
// joins, conditions, having and order in placeholder order. A select_override replaces the select
// list and is plain text, so it must not contain placeholders.
Clause QueryCore::BuildSelect(Pick pick, const std::string* select_override) const {
  Builder b;
  {
    size_t count = (select_ ? select_->args.size() : 0) + (from_ ? from_->args.size() : 0);
    for (const Clause& j : joins_) count += j.args.size();
    for (const Clause& w : wheres_) count += w.args.size();
    for (const Clause& h : having_) count += h.args.size();
    for (const Clause& o : orders_) count += o.args.size();
    // The count is an upper bound: the arguments of select_ are included even when select_override
    // takes its place.
    b.Reserve(256, count);
  }
  b.Text("SELECT ");
  if (distinct_) b.Text("DISTINCT ");
  if (select_override != nullptr) {
    b.Text(*select_override);
  } else if (select_) {
    b.Add(*select_);
  } else if (!from_ && schema_ != nullptr && schema_->has_table()) {
    // Selecting only the record's own table keeps the columns of joined tables out of the result,
    // where an equal name could otherwise be taken for one of the record's fields.
    b.Ident(schema_->table());
    b.Text(".*");
  } else {
    b.Text("*");
  }
  AppendFrom(*this, b);
  AppendWhere(*this, b);
  if (!group_.empty()) {
    b.Text(" GROUP BY ");
    b.Text(group_);
  }
  bool first_having = true;
  for (const Clause& h : having_) {
    b.Text(first_having ? " HAVING (" : " AND (");
    b.Add(h);
    b.Text(")");
    first_having = false;
  }
  bool first_order = true;
  for (const Clause& o : orders_) {
    b.Text(first_order ? " ORDER BY " : ", ");
    b.Add(o);
    first_order = false;
  }
  // Key columns go after the query's own order terms and so act as tie-breakers. With an order of
  // name, kFirst ends in ORDER BY name, "t"."id".
  if ((pick == Pick::kFirst || pick == Pick::kLast) && schema_ != nullptr) {
    const std::string_view dir = pick == Pick::kFirst ? "" : " DESC";
    auto key = [&](const FieldDef& f) {
      b.Text(first_order ? " ORDER BY " : ", ");
      AppendQualified(*this, b, f.column);
      // DESC applies to a single term in SQL, so kLast repeats it for every key column: a key of a
      // and b becomes a DESC, b DESC.
      b.Text(dir);
      first_order = false;
    };
    if (!schema_->primary_key().empty()) {
      for (const FieldDef* f : schema_->primary_key()) key(*f);
    } else {
      // Without a primary key the first stored field in declaration order decides which row counts
      // as first or last.
      for (const FieldDef& f : schema_->fields()) {
        if (f.stored) {
          key(f);
          break;
        }
      }
    }
  }
  // A single-row pick overrides limit_. Otherwise a negative limit_ means no limit, while 0 is
  // written out as LIMIT 0 and returns no rows.
  if (pick != Pick::kAll) {
    b.Text(" LIMIT 1");
  } else if (limit_ >= 0) {
    b.Text(" LIMIT ");
    b.Text(std::to_string(limit_));
  }
  if (offset_ > 0) {
    // SQLite accepts OFFSET only after a LIMIT, and a LIMIT of -1 there means unlimited.
    if (pick == Pick::kAll && limit_ < 0 && session_.Dialect() == kSqlite) b.Text(" LIMIT -1");
    b.Text(" OFFSET ");
    b.Text(std::to_string(offset_));
  }
  // Row locks are written for PostgreSQL alone; on another dialect the setting is dropped without
  // an error. The grammar fixes the order as strength, OF list, then wait policy.
  if (lock_ != LockStrength::kNone && session_.Dialect() == kPostgres) {
    b.Text(LockText(lock_));
    if (!lock_of_.empty()) {
      b.Text(" OF ");
      b.Text(lock_of_);
    }
    if (wait_ == LockWait::kSkipLocked) b.Text(" SKIP LOCKED");
    if (wait_ == LockWait::kNoWait) b.Text(" NOWAIT");
  }
  return Clause{std::move(b.sql), std::move(b.args)};
}

// Finding nothing is an error only for a single-row pick, where it returns ErrRecordNotFound; kAll
// succeeds and adds no records. Errors stored while the query was being built are reported before
// anything runs.
Status QueryCore::FindRecords(const Context& ctx, const RowSink& sink, Pick pick) const {
  if (!error_.IsNil()) return error_;
  if (Status st = CheckRecord(schema_, !from_.has_value()); !st) return Fail(st.error());
  Clause c = BuildSelect(pick, nullptr);
  Result<ResultSet> rs = Run(ctx, session_, c.sql, std::move(c.args));
  if (!rs) return Fail(rs.error());
  if (pick != Pick::kAll && rs->empty()) return ErrRecordNotFound;
  return ScanRecords(*rs, *schema_, sink, 0, pick == Pick::kAll ? rs->size() : 1);
}

// A query with its own FROM may run here without any schema, because the rows are returned as they
// are and not scanned into records.
Result<ResultSet> QueryCore::Rows(const Context& ctx,
                                  const std::function<void()>* meanwhile) const {
  if (!error_.IsNil()) return Fail(error_);
  if (!from_ && (schema_ == nullptr || !schema_->has_table())) {
    return Fail(Errorf("%w: the query has no table", ErrUnsupported));
  }
  if (schema_ != nullptr && !schema_->error().IsNil()) return Fail(schema_->error());
  Clause c = BuildSelect(Pick::kAll, nullptr);
  return Run(ctx, session_, c.sql, std::move(c.args), false, meanwhile);
}

// Counts all matching rows, ignoring order, limit, offset and lock: a query limited to 10 that
// matches 57 rows returns 57. The changes are made on a copy, so the query itself can still be run
// as built.
Result<int64_t> QueryCore::Count(const Context& ctx) const {
  if (!error_.IsNil()) return Fail(error_);
  if (!from_ && (schema_ == nullptr || !schema_->has_table())) {
    return Fail(Errorf("%w: the query has no table", ErrUnsupported));
  }
  QueryCore q = *this;
  q.orders_.clear();
  q.limit_ = -1;
  q.offset_ = 0;
  // PostgreSQL rejects row locks in a statement that uses an aggregate.
  q.lock_ = LockStrength::kNone;
  Clause c;
  // Under GROUP BY a plain count(*) would return one row per group. Wrapping the query counts the
  // groups instead: groups of 4, 2 and 1 rows give 3. A DISTINCT with an explicit select list is
  // wrapped for the same reason, so that its distinct rows are counted.
  if (!group_.empty() || (distinct_ && select_)) {
    // Allocated once and deliberately never freed, so the string has no destructor run at program
    // exit that a late query could trip over.
    static const std::string& kOne = *new std::string("1");
    Clause inner = q.BuildSelect(Pick::kAll, select_ ? nullptr : &kOne);
    c.sql = "SELECT count(*) FROM (" + inner.sql + ") AS zelnor_count";
    c.args = std::move(inner.args);
  } else {
    static const std::string& kCount = *new std::string("count(*)");
    q.distinct_ = false;
    c = q.BuildSelect(Pick::kAll, &kCount);
  }
  Result<ResultSet> rs = Run(ctx, session_, c.sql, std::move(c.args));
  if (!rs) return Fail(rs.error());
  // A HAVING that rejects the aggregate leaves no row at all, which counts as 0.
  if (rs->empty()) return 0;
  return rs->At(0, 0).int_value();
}

// Asks the database for at most one constant row, so no record data is transferred and the answer
// is simply whether a row came back. Joins, conditions and grouping still apply; the query's own
// limit and offset do not.
Result<bool> QueryCore::Exists(const Context& ctx) const {
  if (!error_.IsNil()) return Fail(error_);
  if (!from_ && (schema_ == nullptr || !schema_->has_table())) {
    return Fail(Errorf("%w: the query has no table", ErrUnsupported));
  }
  QueryCore q = *this;
  q.orders_.clear();
  q.limit_ = 1;
  q.offset_ = 0;
  q.distinct_ = false;
  static const std::string& kOne = *new std::string("1");
  Clause c = q.BuildSelect(Pick::kAll, &kOne);
  Result<ResultSet> rs = Run(ctx, session_, c.sql, std::move(c.args));
  if (!rs) return Fail(rs.error());
  return !rs->empty();
}

// Replaces only the select list, so order, limit, offset and DISTINCT keep their effect on the
// single column. A plain name is quoted, while an expression is sent as written.
Result<ResultSet> QueryCore::PluckRows(const Context& ctx, std::string_view column) const {
  if (!error_.IsNil()) return Fail(error_);
  if (!from_ && (schema_ == nullptr || !schema_->has_table())) {
    return Fail(Errorf("%w: the query has no table", ErrUnsupported));
  }
  const std::string select = ColumnOrExpression(schema_, column);
  Clause c = BuildSelect(Pick::kAll, &select);
  return Run(ctx, session_, c.sql, std::move(c.args));
}

// Text and arguments leave together in matching order, so the select can be placed inside another
// statement.
Expr QueryCore::AsExpr() const {
  Clause c = BuildSelect(Pick::kAll, nullptr);
  return Expr::FromParts(std::move(c.sql), std::move(c.args));
}

// Joins only the explicit conditions; the soft-delete filter is not included. The empty text
// serves as the first-clause flag, and a query without conditions yields an empty expression.
Expr QueryCore::Conditions() const {
  Builder b;
  for (const Clause& w : wheres_) {
    b.Text(b.sql.empty() ? "(" : " AND (");
    b.Add(w);
    b.Text(")");
  }
  return Expr::FromParts(std::move(b.sql), std::move(b.args));
}

// Returns nothing, so failures are stored in error_ for the later call that runs the query. An
// error already stored is kept, which means the earliest one gets reported.
void QueryCore::AddWhereKey(const void* record) {
  if (Status st = CheckRecord(schema_, true); !st) {
    if (error_.IsNil()) error_ = st.error();
    return;
  }
  if (schema_->primary_key().empty()) {
    if (error_.IsNil()) {
      error_ =
          Errorf("%w: record of %q has no primary key", ErrMissingWhereClause, schema_->table());
    }
    return;
  }
  // Each key column becomes a separate condition, and AppendWhere joins them with AND, so a
  // composite key matches only when all its columns do.
  for (const FieldDef* f : schema_->primary_key()) {
    wheres_.push_back(Clause{Qualified(*this, f->column) + " = ?", {BindField(*f, record)}});
  }
}

// ---- inserts ------------------------------------------------------------------------------------

namespace {

// Whether a field is left to the database on insert for this record.
bool LeftToDatabase(const FieldDef& f, const void* record) {
  // A zero key asks the database to generate one, while a key already set in the record is
  // inserted as given.
  if (f.auto_increment) return f.access->IsZero(record);
  // insert_zero makes a zero count as a real value, so it is written even though the column has a
  // default.
  if (!f.default_sql.empty() && !f.insert_zero) return f.access->IsZero(record);
  return false;
}

// A named constraint takes precedence over a column list, and with neither the target is left out.
// On a failure b already holds part of the clause, so the caller has to discard it.
Status AppendConflict(const Schema& schema, const OnConflict& oc, Builder& b) {
  b.Text(" ON CONFLICT");
  if (!oc.constraint.empty()) {
    b.Text(" ON CONSTRAINT ");
    b.Text(QuoteIdent(oc.constraint));
  } else if (!oc.columns.empty()) {
    b.Text(" (");
    for (size_t i = 0; i < oc.columns.size(); ++i) {
      if (i > 0) b.Text(", ");
      b.Text(ColumnOrExpression(&schema, oc.columns[i]));
    }
    b.Text(")");
    // Restricts the conflict target to a partial unique index. The condition is plain SQL text and
    // carries no arguments.
    if (!oc.target_where.empty()) {
      b.Text(" WHERE ");
      b.Text(oc.target_where);
    }
  }
  if (oc.update_columns.empty() && oc.update.empty()) {
    b.Text(" DO NOTHING");
    return Ok();
  }
  b.Text(" DO UPDATE SET ");
  bool first = true;
  for (const std::string& col : oc.update_columns) {
    if (schema.FindColumn(col) == nullptr) {
      return Errorf("%w: %q is not a column of %q", ErrInvalidColumn, col, schema.table());
    }
    if (!first) b.Text(", ");
    first = false;
    // EXCLUDED is the row that was proposed for insertion, so the existing row takes over the new
    // value.
    b.Text(QuoteIdent(col) + " = EXCLUDED." + QuoteIdent(col));
  }
  for (const auto& [col, value] : oc.update.items()) {
    const FieldDef* f = schema.FindColumn(col);
    if (f == nullptr)
      return Errorf("%w: %q is not a column of %q", ErrInvalidColumn, col, schema.table());
    if (!first) b.Text(", ");
    first = false;
    b.Text(QuoteIdent(col) + " = ");
    // Plain values are adjusted to the column as in an insert; other kinds of argument, such as
    // expressions, are passed on unchanged.
    b.Placeholder(value.kind() == Arg::Kind::kValue ? Arg(NormalizeForColumn(*f, value.value()))
                                                    : value);
  }
  if (oc.update_where) {
    b.Text(" WHERE ");
    b.Add(Clause{oc.update_where->sql(), oc.update_where->args()});
  }
  return Ok();
}

}  // namespace

// Returns the affected rows summed over all batches; an empty span does nothing and returns 0.
// Hooks, timestamps and returned values change the caller's records in place.
Result<int64_t> QueryCore::Insert(const Context& ctx, std::span<void* const> records,
                                  size_t batch_size) const {
  if (Status st = CheckRecord(schema_, true); !st) return Fail(st.error());
  if (records.empty()) return 0;
  if (batch_size == 0) batch_size = 100;
  const Schema& schema = *schema_;

  // The column list is worked out for each batch, so two batches of one call may name different
  // columns.
  auto insert_batch = [&](const Session& s, std::span<void* const> batch) -> Result<int64_t> {
    // Columns: every stored field that at least one record of the batch writes.
    std::vector<const FieldDef*> columns;
    std::vector<const FieldDef*> returning;
    for (const FieldDef& f : schema.fields()) {
      if (!f.stored) continue;
      // A field can end up in both lists. With ids 0 and 7 in one batch, id is listed as a column,
      // the first row leaves it to the database, the second binds 7, and RETURNING reads id back
      // for both.
      bool any_written = false, any_left = false;
      for (void* r : batch) {
        if (LeftToDatabase(f, r)) {
          any_left = true;
        } else {
          any_written = true;
        }
      }
      if (any_written) columns.push_back(&f);
      if (any_left) returning.push_back(&f);
    }
    Builder b;
    b.Text("INSERT INTO ");
    b.Ident(schema.table());
    if (columns.empty()) {
      b.Text(" DEFAULT VALUES");
    } else {
      b.Text(" (");
      for (size_t i = 0; i < columns.size(); ++i) {
        if (i > 0) b.Text(",");
        b.Ident(columns[i]->column);
      }
      b.Text(") VALUES ");
      const bool sqlite = s.Dialect() == kSqlite;
      for (size_t r = 0; r < batch.size(); ++r) {
        b.Text(r == 0 ? "(" : ",(");
        for (size_t i = 0; i < columns.size(); ++i) {
          if (i > 0) b.Text(",");
          const FieldDef& f = *columns[i];
          if (LeftToDatabase(f, batch[r])) {
            // SQLite has no DEFAULT keyword inside VALUES. NULL makes an integer primary key
            // generate its value there, and a column with a default gets the default's SQL text
            // written in place.
            if (!sqlite) {
              b.Text("DEFAULT");
            } else if (f.auto_increment || f.default_sql.empty()) {
              b.Text("NULL");
            } else {
              b.Text(f.default_sql);
            }
          } else {
            b.Placeholder(BindField(f, batch[r]));
          }
        }
        b.Text(")");
      }
    }
    if (on_conflict_) {
      if (Status st = AppendConflict(schema, *on_conflict_, b); !st) return Fail(st.error());
    }
    if (!returning.empty()) {
      b.Text(" RETURNING ");
      for (size_t i = 0; i < returning.size(); ++i) {
        if (i > 0) b.Text(",");
        b.Ident(returning[i]->column);
      }
    }
    Result<ResultSet> rs = Run(ctx, s, b.sql, std::move(b.args));
    if (!rs) return Fail(rs.error());
    // Generated values come back in the order of the rows (a row skipped by ON CONFLICT returns
    // nothing, so the values are written back only when every row came back).
    if (!returning.empty() && rs->size() == batch.size()) {
      // Adapts the existing records to a sink: instead of creating a record, add hands out the
      // next one of the batch. The size check above keeps next within the batch.
      struct Ctx {
        std::span<void* const> batch;
        size_t next;
      } state{batch, 0};
      RowSink sink;
      sink.target = &state;
      sink.add = [](void* t) -> void* {
        auto* st = static_cast<Ctx*>(t);
        return st->batch[st->next++];
      };
      if (Status st = ScanRecords(*rs, schema, sink, 0, rs->size()); !st) return Fail(st.error());
    }
    return rs->rows_affected();
  };

  // Runs the hook before filling the timestamps, so a time set by the hook is not zero any more
  // and is kept. All records share one value of now.
  auto prepare = [&](Session& s) -> Status {
    const Time now = s.Now();
    for (void* r : records) {
      if (schema.before_create()) {
        if (Status st = schema.before_create()(ctx, s, r); !st) return Fail(st.error());
      }
      for (const FieldDef& f : schema.fields()) {
        if ((f.auto_create_time || f.auto_update_time) && f.stored && f.access->IsZero(r)) {
          f.access->SetTime(r, now);
        }
      }
    }
    return Ok();
  };

  // A single batch is one statement, which succeeds or fails as a whole, so it needs no
  // transaction of its own.
  if (records.size() <= batch_size) {
    Session s = session_;
    if (Status st = prepare(s); !st) return Fail(st.error());
    return insert_batch(s, records);
  }
  int64_t total = 0;
  // Several batches share one transaction, and the hooks receive its session, so their own writes
  // belong to it too. A failure is passed on and the partial total is dropped.
  Status st = session_.Transaction(ctx, [&](Session& tx) -> Status {
    if (Status p = prepare(tx); !p) return Fail(p.error());
    // The last batch takes what is left: 250 records in batches of 100 give starts 0, 100 and 200
    // with sizes 100, 100 and 50.
    for (size_t i = 0; i < records.size(); i += batch_size) {
      Result<int64_t> n =
          insert_batch(tx, records.subspan(i, std::min(batch_size, records.size() - i)));
      if (!n) return Fail(n.error());
      total += *n;
    }
    return Ok();
  });
  if (!st) return Fail(st.error());
  return total;
}

// ---- updates and deletes ------------------------------------------------------------------------

namespace {

void AppendUpdateTarget(const QueryCore& q, Builder& b) {
  b.Text("UPDATE ");
  if (q.from_) {
    b.Add(*q.from_);
  } else {
    b.Ident(q.schema_->table());
  }
  b.Text(" SET ");
}

}  // namespace

// Writes exactly the columns named, zero values included, and does not run the before_update hook.
// All keys are checked before any SQL is built, so a bad one leaves the database untouched.
Result<int64_t> QueryCore::UpdateMap(const Context& ctx, const ColumnMap& map, Stamp stamp) const {
  if (!error_.IsNil()) return Fail(error_);
  if (Status st = CheckRecord(schema_, true); !st) return Fail(st.error());
  const Schema& schema = *schema_;
  // Every key must be a declared column outside the primary key, named once (maps are short: the
  // earlier keys are looked through).
  const std::vector<std::pair<std::string, Arg>>& items = map.items();
  constexpr size_t kFew = 24;
  // Up to 24 keys fit in the stack array and avoid an allocation. It starts uninitialised, so only
  // the entries below i may be read while the loop fills it.
  const FieldDef* few[kFew];
  std::vector<const FieldDef*> many;
  const FieldDef** found = few;
  if (items.size() > kFew) {
    many.resize(items.size());
    found = many.data();
  }
  for (size_t i = 0; i < items.size(); ++i) {
    const std::string& col = items[i].first;
    const FieldDef* f = schema.FindColumn(col);
    if (f == nullptr) {
      return Fail(Errorf("%w: %q is not a column of %q", ErrInvalidColumn, col, schema.table()));
    }
    if (f->primary_key) {
      return Fail(Errorf("%w: %q is the primary key of %q", ErrInvalidColumn, col, schema.table()));
    }
    for (size_t j = 0; j < i; ++j) {
      if (found[j] == f) return Fail(Errorf("%w: %q is named twice", ErrInvalidColumn, col));
    }
    found[i] = f;
  }
  // Looks at the explicit conditions alone. The soft-delete filter does not count as one, since it
  // would still let the update reach every live row.
  if (wheres_.empty()) return Fail(ErrMissingWhereClause);
  Builder b;
  b.Reserve(64 + 32 * items.size(), items.size() + wheres_.size() + 2);
  AppendUpdateTarget(*this, b);
  bool first = true;
  for (size_t i = 0; i < items.size(); ++i) {
    const Arg& value = items[i].second;
    if (!first) b.Text(", ");
    first = false;
    b.Ident(items[i].first);
    b.Text(" = ");
    b.Placeholder(value.kind() == Arg::Kind::kValue
                      ? Arg(NormalizeForColumn(*found[i], value.value()))
                      : value);
  }
  if (stamp == Stamp::kUpdatedAt) {
    const Time now = session_.Now();
    for (const FieldDef& f : schema.fields()) {
      // A timestamp the map names itself is left out here: the caller's value wins, and the column
      // is not assigned twice in one SET.
      if (!f.stored || !f.auto_update_time ||
          std::find(found, found + items.size(), &f) != found + items.size()) {
        continue;
      }
      if (!first) b.Text(", ");
      first = false;
      b.Ident(f.column);
      b.Text(" = ");
      b.Placeholder(Arg(now));
    }
  }
  if (first) return 0;  // nothing to write
  // Must follow the SET list, because the assigned values come before the condition values among
  // the placeholders.
  AppendWhere(*this, b);
  Result<ResultSet> rs = Run(ctx, session_, b.sql, std::move(b.args));
  if (!rs) return Fail(rs.error());
  return rs->rows_affected();
}

// A zero field means not given, so this method cannot reset a column to zero; UpdateMap can.
// Without explicit conditions the record's own key selects the row.
Result<int64_t> QueryCore::UpdateNonZero(const Context& ctx, void* record,
                                         const std::vector<std::string>& omit) const {
  if (!error_.IsNil()) return Fail(error_);
  if (Status st = CheckRecord(schema_, true); !st) return Fail(st.error());
  const Schema& schema = *schema_;
  QueryCore q = *this;
  if (q.wheres_.empty()) {
    // Every key column must be set. A composite key of 5 and 0 is refused, as the zero may simply
    // be a part nobody filled in.
    bool key_set = !schema.primary_key().empty();
    for (const FieldDef* f : schema.primary_key()) key_set = key_set && !f->access->IsZero(record);
    if (!key_set) return Fail(ErrMissingWhereClause);
    q.AddWhereKey(record);
  }
  if (schema.before_update()) {
    Session s = session_;
    if (Status st = schema.before_update()(ctx, s, record); !st) return Fail(st.error());
  }
  const Time now = session_.Now();
  // Runs after the hook and overwrites whatever update time the record held. The record keeps the
  // new time even if the statement fails or the column is listed in omit.
  for (const FieldDef& f : schema.fields()) {
    if (f.stored && f.auto_update_time) f.access->SetTime(record, now);
  }
  Builder b;
  AppendUpdateTarget(q, b);
  bool first = true;
  for (const FieldDef& f : schema.fields()) {
    if (!f.stored || f.primary_key || f.access->IsZero(record)) continue;
    if (std::find(omit.begin(), omit.end(), f.column) != omit.end()) continue;
    if (!first) b.Text(", ");
    first = false;
    b.Ident(f.column);
    b.Text(" = ");
    b.Placeholder(BindField(f, record));
  }
  if (first) return 0;
  AppendWhere(q, b);
  Result<ResultSet> rs = Run(ctx, session_, b.sql, std::move(b.args));
  if (!rs) return Fail(rs.error());
  return rs->rows_affected();
}

// On a soft-deleting type this becomes an UPDATE that stores the current time. AppendWhere then
// skips rows already marked, so their first deletion time stays and they are not counted. An
// unscoped session removes the rows for real.
Result<int64_t> QueryCore::Delete(const Context& ctx) const {
  if (!error_.IsNil()) return Fail(error_);
  if (Status st = CheckRecord(schema_, true); !st) return Fail(st.error());
  if (wheres_.empty()) return Fail(ErrMissingWhereClause);
  Builder b;
  if (SoftDeleteScoped(*this)) {
    AppendUpdateTarget(*this, b);
    b.Ident(schema_->soft_delete()->column);
    b.Text(" = ");
    b.Placeholder(Arg(session_.Now()));
  } else {
    b.Text("DELETE FROM ");
    if (from_) {
      b.Add(*from_);
    } else {
      b.Ident(schema_->table());
    }
  }
  AppendWhere(*this, b);
  Result<ResultSet> rs = Run(ctx, session_, b.sql, std::move(b.args));
  if (!rs) return Fail(rs.error());
  return rs->rows_affected();
}

}  // namespace internal

// ---- record shortcuts of the session ------------------------------------------------------------

Status Session::InsertRecords(const Context& ctx, const Schema& schema,
                              std::span<void* const> records, size_t batch_size) const {
  internal::QueryCore q(*this, &schema);
  Result<int64_t> n = q.Insert(ctx, records, batch_size);
  if (!n) return Fail(n.error());
  return Ok();
}

// Tries an UPDATE by key first and inserts when no row matched. A record that falls through to the
// insert has then been through both the before_update and the before_create hook.
Status Session::SaveRecord(const Context& ctx, const Schema& schema, void* record) const {
  if (!schema.error().IsNil()) return Fail(schema.error());
  if (!schema.has_table()) return Errorf("%w: the record has no table", ErrUnsupported);
  bool has_key = !schema.primary_key().empty();
  for (const FieldDef* f : schema.primary_key()) {
    // Only a generated key that is still zero proves the record is new. A zero in any other key
    // column is treated as a real key and looked up.
    if (f->auto_increment && f->access->IsZero(record)) has_key = false;
  }
  if (!has_key) return InsertRecords(ctx, schema, std::span<void* const>(&record, 1), 1);
  if (schema.before_update()) {
    Session s = *this;
    if (Status st = schema.before_update()(ctx, s, record); !st) return Fail(st.error());
  }
  const Time now = Now();
  for (const FieldDef& f : schema.fields()) {
    if (f.stored && f.auto_update_time) f.access->SetTime(record, now);
    // The update below writes the creation time too, so an unset one is filled here rather than
    // stored as zero.
    if (f.stored && f.auto_create_time && f.access->IsZero(record)) f.access->SetTime(record, now);
  }
  // Unscoped so that a soft-deleted row is matched as well. Otherwise the UPDATE would miss it and
  // the following INSERT would collide with its key.
  internal::QueryCore q(Unscoped(), &schema);
  q.AddWhereKey(record);
  internal::Builder b;
  b.Text("UPDATE " + internal::QuoteIdent(schema.table()) + " SET ");
  bool first = true;
  for (const FieldDef& f : schema.fields()) {
    // Zero values are written too, unlike in UpdateNonZero, so the row ends up equal to the
    // record.
    if (!f.stored || f.primary_key) continue;
    if (!first) b.Text(", ");
    first = false;
    b.Ident(f.column);
    b.Text(" = ");
    b.Placeholder(internal::BindField(f, record));
  }
  if (first) {
    // Only key columns: insert when missing.
    Result<bool> exists = q.Exists(ctx);
    if (!exists) return Fail(exists.error());
    if (*exists) return Ok();
    return InsertRecords(ctx, schema, std::span<void* const>(&record, 1), 1);
  }
  internal::AppendWhere(q, b);
  Result<ResultSet> rs = internal::Run(ctx, *this, b.sql, std::move(b.args));
  if (!rs) return Fail(rs.error());
  // PostgreSQL and SQLite count matched rows even when no value changes, so 0 means that the row
  // does not exist.
  if (rs->rows_affected() > 0) return Ok();
  return InsertRecords(ctx, schema, std::span<void* const>(&record, 1), 1);
}

// A missing table or key is stored by AddWhereKey and returned by Delete before any statement
// runs. Whether the row is marked or removed follows the scope of this session.
Result<int64_t> Session::DeleteRecord(const Context& ctx, const Schema& schema,
                                      const void* record) const {
  internal::QueryCore q(*this, &schema);
  q.AddWhereKey(record);
  return q.Delete(ctx);
}

}  // namespace zelnor::orm
