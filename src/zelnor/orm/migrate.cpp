// Tables from record declarations: created when missing, completed with missing columns, indexes
// and constraints; nothing is ever dropped or changed. On PostgreSQL a missing table is created
// with its indexes as one script (one statement to the observer, all or nothing): a service's
// start sends two statements a new table instead of two and one an index.

#include <optional>
#include <unordered_set>

#include "zelnor/orm/driver.h"

namespace zelnor::orm {

namespace {

using internal::QuoteIdent;

// A column of an index: a declared column (optionally followed by ASC/DESC and the like) is quoted,
// an expression is written as it is.
std::string IndexColumn(const Schema& schema, std::string_view text) {
  if (schema.FindColumn(text) != nullptr) return QuoteIdent(text);
  const size_t space = text.find(' ');
  if (space != std::string_view::npos && schema.FindColumn(text.substr(0, space)) != nullptr) {
    return QuoteIdent(text.substr(0, space)) + std::string(text.substr(space));
  }
  return std::string(text);
}

std::string IndexStatement(const internal::Dialect& d, const Schema& schema,
                           const IndexDef& index) {
  std::string s =
      index.unique ? "CREATE UNIQUE INDEX IF NOT EXISTS " : "CREATE INDEX IF NOT EXISTS ";
  s += QuoteIdent(index.name) + " ON " + QuoteIdent(schema.table());
  if (!index.method.empty() && d.name() == kPostgres) s += " USING " + index.method;
  s += " (";
  for (size_t i = 0; i < index.columns.size(); ++i) {
    if (i > 0) s += ",";
    s += IndexColumn(schema, index.columns[i]);
  }
  s += ")";
  if (!index.where.empty()) s += " WHERE " + index.where;
  return s;
}

std::string ColumnDefinition(const internal::Dialect& d, const FieldDef& f) {
  std::string s = QuoteIdent(f.column) + " " + d.ColumnType(f);
  if (f.not_null) s += " NOT NULL";
  if (!f.default_sql.empty()) s += " DEFAULT " + f.default_sql;
  return s;
}

}  // namespace

Result<std::vector<std::string>> Session::CreateTableStatements(const Schema& schema) const {
  if (pool_ == nullptr) return Fail(ErrNotOpen);
  if (!schema.error().IsNil()) return Fail(schema.error());
  if (!schema.has_table()) return Fail(Errorf("%w: the record has no table", ErrUnsupported));
  const internal::Dialect& d = pool_->dialect();
  std::vector<const FieldDef*> key;
  for (const FieldDef* f : schema.primary_key()) {
    if (f->migrate) key.push_back(f);
  }
  const bool inline_key =
      key.size() == 1 && key[0]->auto_increment && !d.InlineAutoIncrementKey(*key[0]).empty();
  std::string create = "CREATE TABLE IF NOT EXISTS " + QuoteIdent(schema.table()) + " (";
  bool first = true;
  for (const FieldDef& f : schema.fields()) {
    if (!f.stored || !f.migrate) continue;
    if (!first) create += ",";
    first = false;
    if (inline_key && &f == key[0]) {
      create += QuoteIdent(f.column) + " " + d.InlineAutoIncrementKey(f);
    } else {
      create += ColumnDefinition(d, f);
    }
  }
  if (!key.empty() && !inline_key) {
    create += ",PRIMARY KEY (";
    for (size_t i = 0; i < key.size(); ++i) {
      if (i > 0) create += ",";
      create += QuoteIdent(key[i]->column);
    }
    create += ")";
  }
  for (const ConstraintDef& c : schema.constraints()) {
    create += ",CONSTRAINT " + QuoteIdent(c.name) + " " + c.definition;
  }
  create += ")";
  std::vector<std::string> out{std::move(create)};
  for (const IndexDef& index : schema.indexes()) out.push_back(IndexStatement(d, schema, index));
  return out;
}

Status Session::MigrateSchema(const Context& ctx, const Schema& schema) const {
  if (pool_ == nullptr) return ErrNotOpen;
  if (!schema.error().IsNil()) return Fail(schema.error());
  if (!schema.has_table()) return Errorf("%w: the record has no table", ErrUnsupported);
  const internal::Dialect& d = pool_->dialect();
  Result<bool> exists = HasTable(ctx, schema.table());
  if (!exists) return Fail(exists.error());
  if (!*exists) {
    Result<std::vector<std::string>> stmts = CreateTableStatements(schema);
    if (!stmts) return Fail(stmts.error());
    if (d.name() == kPostgres) {
      // The table and its indexes as one script: one round trip, and one implicit transaction, so
      // a failure leaves no table without its indexes and the next call creates it whole.
      std::string script;
      for (const std::string& sql : *stmts) script += (script.empty() ? "" : ";\n") + sql;
      return ExecScript(ctx, script);
    }
    for (const std::string& sql : *stmts) {
      if (Result<int64_t> r = Exec(ctx, sql); !r) return Fail(r.error());
    }
    return Ok();
  }
  Result<std::vector<ColumnInfo>> columns = Columns(ctx, schema.table());
  if (!columns) return Fail(columns.error());
  std::unordered_set<std::string> present;
  for (const ColumnInfo& c : *columns) present.insert(c.name);
  for (const FieldDef& f : schema.fields()) {
    if (!f.stored || !f.migrate || present.contains(f.column)) continue;
    std::string sql =
        "ALTER TABLE " + QuoteIdent(schema.table()) + " ADD COLUMN " + ColumnDefinition(d, f);
    if (Result<int64_t> r = Exec(ctx, sql); !r) return Fail(r.error());
  }
  // On PostgreSQL the table's index names in one statement (a start asks about every index of
  // every table); elsewhere one question an index.
  std::optional<std::unordered_set<std::string>> indexed;
  if (d.name() == kPostgres && !schema.indexes().empty()) {
    Result<ResultSet> names = Query(
        ctx,
        "SELECT i.relname::text FROM pg_catalog.pg_index x JOIN pg_catalog.pg_class c ON c.oid = "
        "x.indrelid JOIN pg_catalog.pg_class i ON i.oid = x.indexrelid JOIN "
        "pg_catalog.pg_namespace n ON n.oid = c.relnamespace WHERE n.nspname = CURRENT_SCHEMA() "
        "AND c.relname = ? AND c.relkind IN ('r', 'm', 'p') AND i.relkind IN ('i', 'I')",
        schema.table());
    if (!names) return Fail(names.error());
    indexed.emplace();
    for (size_t r = 0; r < names->size(); ++r) indexed->insert(names->At(r, 0).text());
  }
  for (const IndexDef& index : schema.indexes()) {
    Result<bool> has = indexed ? Result<bool>(indexed->contains(index.name))
                               : HasIndex(ctx, schema.table(), index.name);
    if (!has) return Fail(has.error());
    if (*has) continue;
    if (Result<int64_t> r = Exec(ctx, IndexStatement(d, schema, index)); !r) return Fail(r.error());
  }
  if (d.can_add_constraints()) {
    for (const ConstraintDef& c : schema.constraints()) {
      Result<bool> has = HasConstraint(ctx, schema.table(), c.name);
      if (!has) return Fail(has.error());
      if (*has) continue;
      std::string sql = "ALTER TABLE " + QuoteIdent(schema.table()) + " ADD CONSTRAINT " +
                        QuoteIdent(c.name) + " " + c.definition;
      if (Result<int64_t> r = Exec(ctx, sql); !r) return Fail(r.error());
    }
  }
  return Ok();
}

}  // namespace zelnor::orm
