#include "tests/support/schema_view.h"

namespace zelnor::testsupport {
namespace {

// A SQL string literal of s.
std::string Quoted(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

// The view over the tables whose name `match` (a SQL predicate on the name, e.g. "= ANY(...)").
// The columns come from the catalogues themselves (type with its length or precision, NOT NULL,
// default): information_schema.columns says the same in a view that costs several times as much
// to plan and run, and the sweep reads the view after every faulted statement.
Status CreateView(const orm::Session& db, const Context& ctx, const std::string& view,
                  const std::string& match) {
  return db.ExecScript(
      ctx,
      "CREATE OR REPLACE VIEW " + view +
          " AS SELECT 'column' AS kind, c.relname::text AS tbl, a.attname::text AS name, "
          "concat_ws(' ', format_type(a.atttypid, a.atttypmod), CASE WHEN a.attnotnull THEN 'NO' "
          "ELSE 'YES' END, pg_get_expr(d.adbin, d.adrelid)) AS def FROM pg_attribute a JOIN "
          "pg_class c ON c.oid = a.attrelid LEFT JOIN pg_attrdef d ON d.adrelid = a.attrelid AND "
          "d.adnum = a.attnum WHERE c.relnamespace = current_schema()::regnamespace AND c.relkind "
          "IN ('r', 'p', 'v', 'm', 'f') AND a.attnum > 0 AND NOT a.attisdropped AND c.relname " +
          match +
          " UNION ALL SELECT 'index', tablename::text, indexname::text, indexdef FROM pg_indexes "
          "WHERE schemaname = current_schema() AND tablename " +
          match +
          " UNION ALL SELECT 'constraint', c.relname::text, k.conname::text, "
          "pg_get_constraintdef(k.oid) FROM pg_constraint k JOIN pg_class c ON c.oid = k.conrelid "
          "WHERE c.relnamespace = current_schema()::regnamespace AND c.relname " +
          match +
          " UNION ALL SELECT 'trigger', c.relname::text, t.tgname::text, pg_get_triggerdef(t.oid) "
          "FROM pg_trigger t JOIN pg_class c ON c.oid = t.tgrelid WHERE NOT t.tgisinternal "
          "AND c.relnamespace = current_schema()::regnamespace AND c.relname " +
          match + "; CREATE OR REPLACE RULE " + view + "_keep AS ON DELETE TO " + view +
          " DO INSTEAD NOTHING");
}

}  // namespace

Status CreateSchemaView(const orm::Session& db, const Context& ctx, const std::string& view,
                        const std::vector<std::string>& tables) {
  std::string names = "= ANY(ARRAY[";
  for (size_t i = 0; i < tables.size(); ++i) names += (i ? "," : "") + Quoted(tables[i]);
  names += "]::text[])";
  return CreateView(db, ctx, view, names);
}

Status CreateSchemaViewOfPrefix(const orm::Session& db, const Context& ctx, const std::string& view,
                                std::string_view prefix) {
  std::string pattern;
  for (char c : prefix) {
    if (c == '_' || c == '%' || c == '\\') pattern += '\\';
    pattern += c;
  }
  return CreateView(db, ctx, view, "LIKE " + Quoted(pattern + "%"));
}

Status DropTables(const orm::Session& db, const Context& ctx,
                  const std::vector<std::string>& tables) {
  std::string list;
  for (const std::string& t : tables) list += (list.empty() ? "" : ", ") + t;
  return db.ExecScript(ctx, "DROP TABLE IF EXISTS " + list + " CASCADE");
}

}  // namespace zelnor::testsupport
