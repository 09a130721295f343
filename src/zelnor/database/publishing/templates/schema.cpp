/*
 * Brings the templates and template_remixes tables to the shape the records need, in steps that
 * can be repeated because each looks at the present schema first. EnsureTemplatesTable creates or
 * extends templates and opens no transaction of its own. EnsureTemplateProcessStatsSchema acts
 * only in the dev and beta environments and puts its steps in one transaction. Its last step,
 * ensureTemplateCopyInstanceSchema, changes the key of template_remixes to project and thread, by
 * a different route for PostgreSQL and SQLite.
 */
#include "zelnor/database/publishing/templates/schema.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "zelnor/base/strings.h"
#include "zelnor/database/publishing/templaterecords/records.h"
#include "zelnor/database/publishing/templates/schema_internal.h"

namespace zelnor::database {

namespace {

// A column that a set-up adds when it is missing: its name and its definition after the name.
struct templateColumn {
  std::string_view field;  // the record field, for error texts
  std::string_view column;
  // Goes into the ALTER TABLE text as it stands, so it must be fixed SQL. A NOT NULL definition
  // needs a DEFAULT to give existing rows a value.
  std::string_view definition;
};

constexpr templateColumn kTemplatesAddedColumns[] = {
    {"SourceProjectType", "source_project_type", "text DEFAULT 'canvas'"},
    {"AspectRatio", "aspect_ratio", "text"},
    {"SkeltTemplateID", "skelt_template_id", "text NOT NULL DEFAULT ''"},
    {"DeletedAt", "deleted_at", "timestamptz"},
};
constexpr templateColumn kTemplateProcessViewCount = {"ProcessViewCount", "process_view_count",
                                                      "bigint NOT NULL DEFAULT 0"};
constexpr templateColumn kTemplateCopyCount = {"CopyCount", "copy_count",
                                               "bigint NOT NULL DEFAULT 0"};
// Nullable and without a default, so rows from before the column read as a copy with no known
// user.
constexpr templateColumn kTemplateRemixUserID = {"UserID", "user_id", "bigint"};

constexpr std::string_view kTemplatesTable = "templates";
constexpr std::string_view kTemplateRemixesTable = "template_remixes";

// ALTER TABLE ... ADD COLUMN when the column is missing.
Status addTemplateColumnIfMissing(const Context& ctx, const orm::Session& s, std::string_view table,
                                  const templateColumn& c) {
  // Asks first because SQLite has no ADD COLUMN IF NOT EXISTS.
  Result<bool> has = s.HasColumn(ctx, table, c.column);
  if (!has) return Fail(has.error());
  if (*has) return Ok();
  // For kTemplateCopyCount this gives, identifier quotes aside, ALTER TABLE templates ADD COLUMN
  // copy_count bigint NOT NULL DEFAULT 0.
  const std::string sql = "ALTER TABLE " + orm::Session::QuoteIdentifier(table) + " ADD COLUMN " +
                          orm::Session::QuoteIdentifier(c.column) + " " + std::string(c.definition);
  if (Result<int64_t> r = s.Exec(ctx, sql); !r) return Fail(r.error());
  return Ok();
}

// Existing rows get thread '' before the key changes, so an old key p1 becomes (p1, ''). IS
// DISTINCT FROM also holds when the table has no primary key and pk_def is NULL, where <> would
// yield NULL and skip the change. The old constraint is dropped by the name found in the catalog,
// as that name can differ between databases. The advisory lock lasts until the transaction ends.
constexpr std::string_view kTemplateCopyInstanceBlock = R"sql(DO $$
DECLARE
  pk_name text;
  pk_def text;
BEGIN
  SET LOCAL lock_timeout = '5s';
  PERFORM pg_advisory_xact_lock(hashtext('20261117_template_copy_instances'));
  ALTER TABLE template_remixes ADD COLUMN IF NOT EXISTS thread_id text NOT NULL DEFAULT '';
  SELECT c.conname, pg_get_constraintdef(c.oid) INTO pk_name, pk_def
    FROM pg_constraint c
   WHERE c.conrelid = 'template_remixes'::regclass AND c.contype = 'p';
  IF pk_def IS DISTINCT FROM 'PRIMARY KEY (project_id, thread_id)' THEN
    IF pk_name IS NOT NULL THEN
      EXECUTE format('ALTER TABLE template_remixes DROP CONSTRAINT %I', pk_name);
    END IF;
    ALTER TABLE template_remixes ADD PRIMARY KEY (project_id, thread_id);
  END IF;
END
$$)sql";

// SQLite cannot alter a primary key in place, so the table is copied, dropped and replaced. Run it
// in a transaction, or a failure midway could leave no template_remixes table. The user_id column
// must already exist, because the copy selects it.
Status sqliteTemplateCopyInstanceSchema(const Context& ctx, const orm::Session& tx) {
  Result<orm::ResultSet> info = tx.Query(ctx, "PRAGMA table_info(template_remixes)");
  if (!info) return Fail(info.error());
  const int name_col = info->ColumnIndex("name");
  const int pk_col = info->ColumnIndex("pk");
  if (name_col < 0 || pk_col < 0) return Errorf("template_remixes: unexpected table_info columns");
  std::vector<std::pair<int64_t, std::string>> key;
  bool has_thread = false;
  bool has_created = false;
  for (size_t r = 0; r < info->size(); ++r) {
    const std::string& name = info->At(r, static_cast<size_t>(name_col)).text();
    const int64_t pk = info->At(r, static_cast<size_t>(pk_col)).int_value();
    if (name == "thread_id") has_thread = true;
    if (name == "created_at") has_created = true;
    // In table_info, pk is 0 for a column outside the key and otherwise its position in the key,
    // counted from 1.
    if (pk > 0) key.emplace_back(pk, name);
  }
  // Rows arrive in column order, so sorting by position restores the key order: (1, project_id),
  // (2, thread_id).
  std::sort(key.begin(), key.end());
  if (key.size() == 2 && key[0].second == "project_id" && key[1].second == "thread_id") {
    return Ok();
  }
  // The new thread_id is NOT NULL, so a NULL thread becomes ''. If the old table lacks the column,
  // naming it would fail, and the constant '' is selected instead.
  const std::string thread = has_thread ? "COALESCE(thread_id, '')" : "''";
  const std::string created = has_created ? "created_at" : "NULL";
  // The order matters: rows are copied before the old table goes, and its name must be free before
  // the rename.
  const std::string statements[] = {
      "CREATE TABLE template_remixes_by_thread (project_id text NOT NULL, thread_id text NOT NULL "
      "DEFAULT '', template_id integer, user_id integer, created_at datetime, PRIMARY KEY "
      "(project_id, thread_id))",
      "INSERT INTO template_remixes_by_thread (project_id, thread_id, template_id, user_id, "
      "created_at) SELECT project_id, " +
          thread + ", template_id, user_id, " + created + " FROM template_remixes",
      "DROP TABLE template_remixes",
      "ALTER TABLE template_remixes_by_thread RENAME TO template_remixes",
  };
  for (const std::string& sql : statements) {
    if (Result<int64_t> r = tx.Exec(ctx, sql); !r) return Fail(r.error());
  }
  return Ok();
}

}  // namespace

Status EnsureTemplatesTable(const Database& db) {
  const Context ctx = Context::Background();
  const orm::Session& s = db.DB;
  Result<bool> exists = s.HasTable(ctx, kTemplatesTable);
  if (!exists) return Fail(exists.error());
  if (!*exists) {
    Result<std::vector<std::string>> create = s.CreateTableStatements(TemplatesPO::OrmSchema());
    if (!create) return Fail(create.error());
    for (const std::string& sql : *create) {
      if (Result<int64_t> r = s.Exec(ctx, sql); !r) return Fail(r.error());
    }
  }
  for (const templateColumn& c : kTemplatesAddedColumns) {
    if (Status st = addTemplateColumnIfMissing(ctx, s, kTemplatesTable, c); !st) {
      return Fail(st.error());
    }
  }
  for (const templateColumn& c : {kTemplateProcessViewCount, kTemplateCopyCount}) {
    if (Status st = addTemplateColumnIfMissing(ctx, s, kTemplatesTable, c); !st) {
      return Fail(st.error());
    }
  }
  // Must follow the column loops, since an older table may get source_project_type only there.
  Result<int64_t> index =
      s.Exec(ctx,
             "CREATE INDEX IF NOT EXISTS idx_templates_gallery_source_project_type "
             "ON templates(source_project_type)");
  if (!index) return Fail(index.error());
  return Ok();
}

Status EnsureTemplateProcessStatsSchema(const Database& db, const Context& ctx,
                                        std::string_view environment) {
  const std::string env = ToLower(TrimSpace(environment));
  // " Beta " passes as beta; any other name, or an empty one, returns success without touching the
  // database, even one that is not open.
  if (env != "dev" && env != "beta") return Ok();
  if (!db.DB.IsOpen() || db.DB.Dialect().empty()) {
    return Errorf("template process stats database is nil");
  }
  auto [bounded, cancel] = WithTimeout(ctx, std::chrono::seconds(30));
  Status st = db.DB.Transaction(bounded, [&](orm::Session& tx) -> Status {
    // SQLite has neither SET LOCAL nor advisory locks. The timeout is set first so that it also
    // limits the wait for the advisory lock, which keeps two servers from both finding a column
    // missing and adding it.
    if (tx.Dialect() == orm::kPostgres) {
      if (Result<int64_t> r = tx.Exec(bounded, "SET LOCAL lock_timeout = '5s'"); !r) {
        return Fail(r.error());
      }
      if (Result<int64_t> r = tx.Exec(
              bounded, "SELECT pg_advisory_xact_lock(hashtext('20261111_template_process_stats'))");
          !r) {
        return Fail(r.error());
      }
    }
    const std::pair<std::string_view, templateColumn> columns[] = {
        {kTemplatesTable, kTemplateProcessViewCount},
        {kTemplatesTable, kTemplateCopyCount},
        {kTemplateRemixesTable, kTemplateRemixUserID},
    };
    for (const auto& [table, column] : columns) {
      if (Status added = addTemplateColumnIfMissing(bounded, tx, table, column); !added) {
        return Fail(
            Errorf("add template process stats column %s: %w", column.field, added.error()));
      }
    }
    // Runs after the loop because the SQLite rebuild reads user_id, and inside the transaction so
    // that a failure also undoes the added columns.
    return ensureTemplateCopyInstanceSchema(bounded, tx);
  });
  // Called only once the transaction is over, since its statements run under bounded.
  cancel();
  return st;
}

Status ensureTemplateCopyInstanceSchema(const Context& ctx, const orm::Session& tx) {
  const std::string_view dialect = tx.Dialect();
  if (dialect == orm::kPostgres) {
    if (Result<int64_t> r = tx.Exec(ctx, kTemplateCopyInstanceBlock); !r) return Fail(r.error());
    return Ok();
  }
  if (dialect == orm::kSqlite) return sqliteTemplateCopyInstanceSchema(ctx, tx);
  // An unknown dialect is an error, so a caller does not take the key as changed.
  return Errorf("unsupported template copy migration dialect: %s", dialect);
}

}  // namespace zelnor::database
