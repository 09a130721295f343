/*
 * Checks the TV channel's schema and, where the mode allows it, completes it. A run confirms that
 * it is on the right database, takes a session lock unless it only verifies, sets the timeouts and
 * verifies in one read-only snapshot. Only an error that wraps errIncomplete leads to the repair,
 * which goes through tables, publication clock, indexes and catalog in that order and then
 * verifies again. The column and index arrays are the shared description: verification compares
 * the database with them, and the repair decides from the same comparison what to do. The start of
 * a dev environment uses the same path under a deadline.
 */
#include "zelnor/database/publishing/tvrelease/release.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include "zelnor/base/strings.h"
#include "zelnor/database/publishing/tvchannel/tv_channel.h"
#include "zelnor/database/publishing/tvrelease/clock.h"
#include "zelnor/database/publishing/tvrelease/release_internal.h"
#include "zelnor/database/publishing/tvrelease/seed.h"
#include "zelnor/orm/args.h"

namespace zelnor::database::tvrelease {

namespace {

// The columns the channel needs: ten of templates, ten of the tabs table and six of the
// template-tab table, 26 in all. The type is compared as text with the output of format_type, so
// it must be spelled as PostgreSQL prints it: "character varying(16)", not "varchar(16)". The last
// field is the required NOT NULL state. The two clock columns are not listed, because
// TVPublicationState checks them.
constexpr std::array<TVExpectedColumn, 26> kExpectedColumns = {{
    {"templates", "content_quality", "character varying(16)", false},
    {"templates", "canvas_quality", "character varying(16)", false},
    {"templates", "zelnor_tv_membership_managed", "boolean", true},
    {"templates", "publication_media_binding", "jsonb", false},
    {"templates", "video_duration_seconds", "integer", false},
    {"templates", "video_language", "character varying(16)", false},
    {"templates", "video_aspect_ratio", "character varying(16)", false},
    {"templates", "video_recognition_status", "character varying(16)", false},
    {"templates", "video_recognition_meta", "jsonb", false},
    {"templates", "last_published_at", "timestamp with time zone", false},
    {"gallery_zelnor_tv_tabs", "key", "character varying(64)", true},
    {"gallery_zelnor_tv_tabs", "name", "character varying(64)", true},
    {"gallery_zelnor_tv_tabs", "name_zh_cn", "character varying(64)", false},
    {"gallery_zelnor_tv_tabs", "sort_order", "integer", true},
    {"gallery_zelnor_tv_tabs", "is_visible", "boolean", true},
    {"gallery_zelnor_tv_tabs", "archived_at", "timestamp with time zone", false},
    {"gallery_zelnor_tv_tabs", "created_by", "bigint", false},
    {"gallery_zelnor_tv_tabs", "updated_by", "bigint", false},
    {"gallery_zelnor_tv_tabs", "created_at", "timestamp with time zone", true},
    {"gallery_zelnor_tv_tabs", "updated_at", "timestamp with time zone", true},
    {"gallery_zelnor_tv_template_tabs", "template_id", "bigint", true},
    {"gallery_zelnor_tv_template_tabs", "tab_key", "character varying(64)", true},
    {"gallery_zelnor_tv_template_tabs", "is_member", "boolean", true},
    {"gallery_zelnor_tv_template_tabs", "pin_sort_index", "integer", false},
    {"gallery_zelnor_tv_template_tabs", "updated_by", "bigint", false},
    {"gallery_zelnor_tv_template_tabs", "updated_at", "timestamp with time zone", true},
}};

// How long a release waits between two tries of the session lock.
constexpr std::chrono::milliseconds kReleaseLockRetry{100};

// These keys are only counted for the receipt. A lower number does not make the catalog invalid;
// of the seven, only featured_canvas takes part in that decision.
constexpr std::array<std::string_view, 7> kPresetKeys = {
    "featured_canvas", "film", "experimental_art", "animation", "short_form_dramas", "tvc", "mv"};

}  // namespace

// CREATE INDEX CONCURRENTLY cannot run inside a transaction block, so this and the other
// concurrent statements must be sent on the plain connection. A change of table, method, keys,
// predicate or operator class here must be repeated in kVerifiedIndexes, or the new index is
// refused by the check that follows.
const std::string_view TVTagIndex =
    "CREATE INDEX CONCURRENTLY IF NOT EXISTS idx_templates_tag_gin ON public.templates USING gin "
    "(tag)";
// The partial index holds just the rows whose recognition is pending or running. PostgreSQL stores
// the IN list as = ANY (ARRAY[...]), which is why the expected predicate below looks different
// from this text.
const std::string_view TVSweepIndex =
    "CREATE INDEX CONCURRENTLY IF NOT EXISTS idx_templates_video_recognition_open ON "
    "public.templates (id) WHERE video_recognition_status IN ('pending', 'running')";
// The key is an expression inside review_content, so the inner parentheses are required by the
// syntax. jsonb_path_ops is not the default class for jsonb and is therefore checked by name.
const std::string_view TVCandidateIndex =
    "CREATE INDEX CONCURRENTLY IF NOT EXISTS idx_templates_candidate_recognition ON "
    "public.templates USING gin ((review_content -> 'video_recognition') jsonb_path_ops) "
    "WHERE deleted_at IS NULL AND review_status IN ('pending', 'rejected')";

namespace {

// Each entry holds name, table, method, keys, predicate, operator class of the first key, and the
// statement that builds the index. Keys and predicate are written in the form normalizeTVIndexText
// leaves: no casts, spaces or parentheses. For example, "pin_sort_index IS NOT NULL" becomes
// "pin_sort_indexISNOTNULL". An empty predicate means that the index must cover the whole table.
const std::array<TVVerifiedIndex, 5> kVerifiedIndexes = {{
    {"idx_templates_tag_gin", "templates", "gin", "tag", "", "array_ops", TVTagIndex},
    {"idx_templates_video_recognition_open", "templates", "btree", "id",
     "video_recognition_status=ANYARRAY['pending','running']", "int8_ops", TVSweepIndex},
    {"idx_templates_candidate_recognition", "templates", "gin",
     "review_content->'video_recognition'",
     "deleted_atISNULLANDreview_status=ANYARRAY['pending','rejected']", "jsonb_path_ops",
     TVCandidateIndex},
    {"idx_gallery_zelnor_tv_template_tabs_member", "gallery_zelnor_tv_template_tabs", "btree",
     "tab_key,template_id", "is_member", "text_ops",
     "CREATE INDEX CONCURRENTLY idx_gallery_zelnor_tv_template_tabs_member ON "
     "public.gallery_zelnor_tv_template_tabs (tab_key,template_id) WHERE is_member"},
    {"idx_gallery_zelnor_tv_template_tabs_pin_order", "gallery_zelnor_tv_template_tabs", "btree",
     "tab_key,pin_sort_index,template_id", "pin_sort_indexISNOTNULL", "text_ops",
     "CREATE INDEX CONCURRENTLY idx_gallery_zelnor_tv_template_tabs_pin_order ON "
     "public.gallery_zelnor_tv_template_tabs (tab_key,pin_sort_index,template_id) WHERE "
     "pin_sort_index IS NOT NULL"},
}};

}  // namespace

// Converts the older dev layout, in which pins had a table of their own. It must run in one
// transaction, since SET LOCAL and the locks last only that long and a raised exception has to
// undo everything. is_member is added with default true, so existing rows become members, and the
// default is then set to false. A film member pinned at 3 ends as (true, 3); a pin under 'all'
// without a row becomes (false, its index). The foreign key goes because 'all' needs no tab. The
// last block checks that every pin arrived; the pins table itself stays.
const std::string_view TVDevLegacyDDL = R"sql(SET LOCAL lock_timeout = '5s';
SELECT pg_advisory_xact_lock(hashtextextended('gallery/zelnor_tv/catalog',0));
LOCK TABLE gallery_zelnor_tv_tabs, gallery_zelnor_tv_template_tabs, gallery_zelnor_tv_pins
  IN SHARE ROW EXCLUSIVE MODE;
DO $tv_legacy_check$
BEGIN
  IF EXISTS (SELECT 1 FROM gallery_zelnor_tv_tabs
              WHERE char_length(key) > 64 OR char_length(name) > 64
                 OR char_length(name_zh_cn) > 64)
     OR EXISTS (SELECT 1 FROM gallery_zelnor_tv_pins p
                 WHERE p.tab_key <> 'all'
                   AND NOT EXISTS (SELECT 1 FROM gallery_zelnor_tv_tabs t WHERE t.key = p.tab_key))
  THEN
    RAISE EXCEPTION 'DEV TV legacy classification contains oversized names or unknown pin scopes';
  END IF;
END
$tv_legacy_check$;
ALTER TABLE gallery_zelnor_tv_template_tabs
  DROP CONSTRAINT gallery_zelnor_tv_template_tabs_tab_key_fkey,
  DROP CONSTRAINT ck_zelnor_tv_template_tabs_not_featured;
ALTER TABLE gallery_zelnor_tv_template_tabs ALTER COLUMN tab_key TYPE character varying(64);
ALTER TABLE gallery_zelnor_tv_template_tabs
  ADD COLUMN is_member boolean NOT NULL DEFAULT true,
  ADD COLUMN pin_sort_index integer,
  ADD COLUMN updated_by bigint,
  ADD COLUMN updated_at timestamp with time zone NOT NULL DEFAULT now();
ALTER TABLE gallery_zelnor_tv_template_tabs ALTER COLUMN is_member SET DEFAULT false;
ALTER TABLE gallery_zelnor_tv_tabs
  DROP CONSTRAINT IF EXISTS gallery_zelnor_tv_tabs_key_check,
  DROP CONSTRAINT IF EXISTS gallery_zelnor_tv_tabs_sort_order_check;
ALTER TABLE gallery_zelnor_tv_tabs
  ALTER COLUMN key TYPE character varying(64),
  ALTER COLUMN name TYPE character varying(64),
  ALTER COLUMN name_zh_cn TYPE character varying(64);
INSERT INTO gallery_zelnor_tv_template_tabs
  (template_id, tab_key, is_member, pin_sort_index, updated_by, updated_at)
SELECT p.template_id, p.tab_key, false, p.sort_index, p.updated_by, p.updated_at
  FROM gallery_zelnor_tv_pins p
ON CONFLICT (template_id, tab_key) DO UPDATE
  SET pin_sort_index = EXCLUDED.pin_sort_index, updated_by = EXCLUDED.updated_by,
      updated_at = EXCLUDED.updated_at;
ALTER TABLE templates
  DROP CONSTRAINT IF EXISTS ck_templates_content_quality,
  DROP CONSTRAINT IF EXISTS ck_templates_canvas_quality;
ALTER TABLE templates
  ALTER COLUMN content_quality TYPE character varying(16),
  ALTER COLUMN canvas_quality TYPE character varying(16);
ALTER TABLE templates
  ADD COLUMN publication_media_binding jsonb,
  ADD COLUMN video_duration_seconds integer,
  ADD COLUMN video_language character varying(16),
  ADD COLUMN video_aspect_ratio character varying(16),
  ADD COLUMN video_recognition_status character varying(16),
  ADD COLUMN video_recognition_meta jsonb,
  ADD COLUMN last_published_at timestamp with time zone;
CREATE INDEX idx_gallery_zelnor_tv_template_tabs_member ON gallery_zelnor_tv_template_tabs
  (tab_key, template_id) WHERE is_member;
CREATE INDEX idx_gallery_zelnor_tv_template_tabs_pin_order ON gallery_zelnor_tv_template_tabs
  (tab_key, pin_sort_index, template_id) WHERE pin_sort_index IS NOT NULL;
DO $tv_legacy_verify$
BEGIN
  IF EXISTS (SELECT 1 FROM gallery_zelnor_tv_pins p
              WHERE NOT EXISTS (SELECT 1 FROM gallery_zelnor_tv_template_tabs r
                                 WHERE r.template_id = p.template_id AND r.tab_key = p.tab_key
                                   AND r.pin_sort_index = p.sort_index))
  THEN
    RAISE EXCEPTION 'DEV TV pin verification failed';
  END IF;
END
$tv_legacy_verify$;
)sql";

// Both spans view arrays with static storage, so callers may keep them for the life of the
// program.
std::span<const TVExpectedColumn> TVExpectedColumns() { return kExpectedColumns; }
std::span<const TVVerifiedIndex> TVVerifiedIndexes() { return kVerifiedIndexes; }

// The first three counts are fixed text, not measurements. They describe what a successful
// verification has compared: 12 template columns are the ten of kExpectedColumns plus the two of
// the clock. Whoever changes the arrays must change these numbers too.
std::string Receipt::String() const {
  return Sprintf(
      "database=%s migration=%s template_columns=12 tv_tables=2 verified_indexes=5 presets=%d "
      "all_pins=%d orphan_keys=%d empty_rows=%d initialization=%s",
      Database, Migration, Presets, AllPins, OrphanKeys, EmptyRows, Initialization);
}

// Brings an expression printed by PostgreSQL into a form that can be compared with
// kVerifiedIndexes. "review_content -> 'video_recognition'::text" becomes
// "review_content->'video_recognition'", and "ANY (ARRAY['pending'::character varying,
// 'running'::character varying]::text[])" becomes "ANYARRAY['pending','running']".
std::string normalizeTVIndexText(std::string_view text) {
  std::string s(text);
  // The array forms must come before the plain ones: removing "::text" first would turn "::text[]"
  // into a stray "[]".
  for (std::string_view cast :
       {"::character varying[]", "::character varying", "::text[]", "::text"}) {
    // The search resumes at the place of the removal, because the text behind the cast has moved
    // up to that position.
    for (size_t at = s.find(cast); at != std::string::npos; at = s.find(cast, at)) {
      s.erase(at, cast.size());
    }
  }
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '(' || c == ')') continue;
    out.push_back(c);
  }
  return out;
}

namespace {

// What readShape finds.
struct TVShape {
  // Number of rows in kExpectedColumns, as counted by the query.
  int64_t Expected = 0;
  // Expected columns that exist by name, whatever their type. Matching is never larger than this,
  // and this is never larger than Expected.
  int64_t Present = 0;
  // Expected columns whose type and NOT NULL state agree as well. A content_quality of character
  // varying(32) counts as present but not as matching.
  int64_t Matching = 0;
  // True as well for the two tables that only the older layout or the seeding uses, so a leftover
  // pins table is enough to rule out a fresh install.
  bool AnyTVTable = false;
  // Valid primary keys with exactly the wanted columns in the wanted order, from 0 to 2.
  int64_t PrimaryKeys = 0;
  int64_t TemplateExpected = 0;  // of the expected columns, those of templates
  int64_t TemplateMatching = 0;
};

// Sends the expected columns as four parallel arrays and joins them to the catalog in one query.
// For a missing table to_regclass gives NULL, so its columns find no partner and are counted as
// absent instead of raising an error.
Result<TVShape> readShape(const orm::Session& s, const Context& ctx) {
  std::vector<std::string> tables, columns, types;
  std::vector<bool> notNull;
  for (const TVExpectedColumn& c : kExpectedColumns) {
    tables.emplace_back(c.Table);
    columns.emplace_back(c.Column);
    types.emplace_back(c.Type);
    notNull.push_back(c.NotNull);
  }
  // The order here must follow the SELECT list and the std::tie below. Six of the seven values
  // have the same type, so the compiler would not notice an exchange.
  std::tuple<int64_t, int64_t, int64_t, bool, int64_t, int64_t, int64_t> row;
  Result<bool> found = s.ScanRow(
      ctx, &row,
      "WITH expected (table_name, column_name, column_type, not_null) AS ("
      "SELECT * FROM unnest(CAST(? AS text[]), CAST(? AS text[]), CAST(? AS text[]), "
      "CAST(? AS boolean[]))) "
      "SELECT count(*), count(a.attname), "
      "count(*) FILTER (WHERE format_type(a.atttypid, a.atttypmod) = e.column_type "
      "AND a.attnotnull = e.not_null), "
      "(to_regclass('public.gallery_zelnor_tv_tabs') IS NOT NULL "
      "OR to_regclass('public.gallery_zelnor_tv_template_tabs') IS NOT NULL "
      "OR to_regclass('public.gallery_zelnor_tv_pins') IS NOT NULL "
      "OR to_regclass('public.gallery_zelnor_tv_pin_seed_state') IS NOT NULL), "
      "(SELECT count(*) FROM pg_constraint c JOIN pg_index i ON i.indexrelid = c.conindid "
      "WHERE c.contype = 'p' AND c.convalidated AND i.indisvalid AND i.indisready AND ("
      "(c.conrelid = to_regclass('public.gallery_zelnor_tv_tabs') "
      "AND pg_get_constraintdef(c.oid) = 'PRIMARY KEY (key)') OR "
      "(c.conrelid = to_regclass('public.gallery_zelnor_tv_template_tabs') "
      "AND pg_get_constraintdef(c.oid) = 'PRIMARY KEY (template_id, tab_key)'))), "
      "count(*) FILTER (WHERE e.table_name = 'templates'), "
      "count(*) FILTER (WHERE e.table_name = 'templates' "
      "AND format_type(a.atttypid, a.atttypmod) = e.column_type AND a.attnotnull = e.not_null) "
      "FROM expected e LEFT JOIN pg_attribute a "
      "ON a.attrelid = to_regclass('public.' || e.table_name) AND a.attname = e.column_name "
      "AND a.attnum > 0 AND NOT a.attisdropped",
      orm::Array(tables), orm::Array(columns), orm::Array(types), orm::Array(notNull));
  if (!found) return Fail(found.error());
  if (!*found) return Fail(Errorf("read TV shape: no row"));
  TVShape shape;
  std::tie(shape.Expected, shape.Present, shape.Matching, shape.AnyTVTable, shape.PrimaryKeys,
           shape.TemplateExpected, shape.TemplateMatching) = row;
  // Wrong keys are reported only once all columns match; before that the shape is incomplete
  // anyway and the callers judge it by its counts. This error does not wrap errIncomplete, so Run
  // returns it and does not start a repair.
  if (shape.Matching == shape.Expected && shape.PrimaryKeys != 2) {
    return Fail(Errorf("unexpected TV primary keys: %d of two match", shape.PrimaryKeys));
  }
  return shape;
}

// Fills the counts of receipt; returns whether "featured_canvas" exists.
Result<bool> catalogState(const orm::Session& s, const Context& ctx, const Mode& mode,
                          Receipt* receipt) {
  // The tables must exist before this runs, or the query itself fails. verify therefore compares
  // the columns first, and the repair creates the tables first.
  std::vector<std::string> presets(kPresetKeys.begin(), kPresetKeys.end());
  std::tuple<int64_t, bool, bool, int64_t, int64_t, int64_t> row;
  Result<bool> found = s.ScanRow(
      ctx, &row,
      "SELECT (SELECT count(*) FROM gallery_zelnor_tv_tabs WHERE key = ANY(CAST(? AS text[]))), "
      "EXISTS (SELECT 1 FROM gallery_zelnor_tv_tabs WHERE key = 'featured_canvas'), "
      "EXISTS (SELECT 1 FROM gallery_zelnor_tv_tabs), "
      "(SELECT count(*) FROM gallery_zelnor_tv_template_tabs WHERE tab_key = 'all' "
      "AND pin_sort_index IS NOT NULL), "
      "(SELECT count(*) FROM gallery_zelnor_tv_template_tabs r WHERE r.tab_key <> 'all' "
      "AND NOT EXISTS (SELECT 1 FROM gallery_zelnor_tv_tabs t WHERE t.key = r.tab_key)), "
      "(SELECT count(*) FROM gallery_zelnor_tv_template_tabs WHERE NOT is_member "
      "AND pin_sort_index IS NULL)",
      orm::Array(presets));
  if (!found) return Fail(found.error());
  if (!*found) return Fail(Errorf("read TV catalog state: no row"));
  auto [presetCount, featured, anyTab, allPins, orphanKeys, emptyRows] = row;
  // The counts are stored before the catalog is judged, but callers use the receipt only after a
  // success.
  receipt->Presets = presetCount;
  receipt->AllPins = allPins;
  receipt->OrphanKeys = orphanKeys;
  receipt->EmptyRows = emptyRows;
  // Orphan keys (rows for a tab that is neither 'all' nor in the tabs table) and empty rows (no
  // member, no pin) are refused in each mode. With no tabs at all the result is false, meaning the
  // catalog still has to be filled. With tabs but without featured_canvas, dev startup also gets
  // false, while the other modes get an error that leads to no repair.
  if (orphanKeys == 0 && emptyRows == 0 && (mode == Mode::DevStartup() || !anyTab || featured)) {
    return featured;
  }
  return Fail(Errorf("invalid TV catalog: featured=%t orphan_keys=%d empty_rows=%d", featured,
                     orphanKeys, emptyRows));
}

// The names of the verified indexes that do not exist; an index of such a name with another
// definition or state is an error.
Result<std::vector<std::string>> missingIndexes(const orm::Session& s, const Context& ctx) {
  std::vector<std::string> missing;
  for (const TVVerifiedIndex& index : kVerifiedIndexes) {
    // on table, valid, ready, live, unique, no included columns, default ordering, method, first
    // operator class, keys, predicate
    std::tuple<bool, bool, bool, bool, bool, bool, bool, std::string, std::string, std::string,
               std::string>
        row;
    // The joins are outer joins, so a table or view that occupies the name still gives a row, with
    // NULL index fields. The COALESCE defaults are chosen to fail the check below: false for what
    // must be true, and true for unique. A nonzero indoption means descending order or nulls
    // first.
    Result<bool> found = s.ScanRow(
        ctx, &row,
        "SELECT COALESCE(i.indrelid = to_regclass(?), false), COALESCE(i.indisvalid, false), "
        "COALESCE(i.indisready, false), COALESCE(i.indislive, false), "
        "COALESCE(i.indisunique, true), COALESCE(i.indnatts = i.indnkeyatts, false), "
        "COALESCE(NOT EXISTS (SELECT 1 FROM unnest(CAST(i.indoption AS int2[])) AS o (flags) "
        "WHERE o.flags <> 0), false), "
        "COALESCE(am.amname, ''), "
        "COALESCE((SELECT opc.opcname FROM pg_opclass opc WHERE opc.oid = i.indclass[0]), ''), "
        "COALESCE(array_to_string(ARRAY(SELECT pg_get_indexdef(i.indexrelid, k, true) "
        "FROM generate_series(1, i.indnkeyatts::integer) AS k ORDER BY k), ','), ''), "
        "COALESCE(pg_get_expr(i.indpred, i.indrelid, true), '') "
        "FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
        "LEFT JOIN pg_index i ON i.indexrelid = c.oid "
        "LEFT JOIN pg_am am ON am.oid = c.relam "
        "WHERE n.nspname = 'public' AND c.relname = ?",
        "public." + std::string(index.Table), index.Name);
    if (!found) return Fail(found.error());
    // No row means that the name is free in schema public; only then may the index be created.
    if (!*found) {
      missing.emplace_back(index.Name);
      continue;
    }
    auto [onTable, valid, ready, live, unique, noInclude, defaultOrder, method, opclass, keys,
          predicate] = row;
    // A concurrent build that fails leaves an invalid index under its name, and IF NOT EXISTS
    // would step over it without a word. Any difference is therefore an error for a person to look
    // at; nothing is dropped or rebuilt here.
    if (!onTable || !valid || !ready || !live || unique || !noInclude || !defaultOrder ||
        method != index.Method || opclass != index.FirstOpClass ||
        normalizeTVIndexText(keys) != index.Keys ||
        normalizeTVIndexText(predicate) != index.Predicate) {
      return Fail(
          Errorf("index %s exists with an invalid state or unexpected definition; inspect before "
                 "retrying",
                 index.Name));
    }
  }
  return missing;
}

// Looks again for what is missing, so after an interrupted run only the remaining indexes are
// built. Those finished before a failure stay, as there is no surrounding transaction.
Status createMissingIndexes(const orm::Session& conn, const Context& ctx) {
  Result<std::vector<std::string>> missing = missingIndexes(conn, ctx);
  if (!missing) return Fail(missing.error());
  for (const TVVerifiedIndex& index : kVerifiedIndexes) {
    if (std::find(missing->begin(), missing->end(), index.Name) == missing->end()) continue;
    // Sent directly on the connection and never through Transaction, because PostgreSQL refuses a
    // concurrent build inside a transaction block.
    if (Result<int64_t> r = conn.Exec(ctx, index.Create); !r) {
      return Fail(Errorf("create %s: %w", index.Name, r.error()));
    }
  }
  return Ok();
}

// Reads everything in one repeatable read transaction, so the parts of the answer belong to the
// same state. Errors come in two kinds: those wrapping errIncomplete name something the repair can
// add, and the others describe a state that must not be touched.
Result<Receipt> verify(const orm::Session& conn, const Context& ctx, const Mode& mode) {
  // These texts describe a database that needed no work; repair overwrites them with what it did.
  Receipt receipt{.Database = std::string(kTVMainDatabaseName),
                  .Migration = "existing",
                  .Initialization = "preserved existing pins"};
  orm::TxOptions options{.isolation = orm::Isolation::kRepeatableRead, .read_only = true};
  Status st = conn.Transaction(
      ctx,
      [&](orm::Session& tx) -> Status {
        Result<TVShape> shape = readShape(tx, ctx);
        if (!shape) return Fail(shape.error());
        // Read before the columns are judged, so a clock column of the wrong type stops the
        // release even if base columns are missing too.
        Result<TVPublicationStateResult> clock = TVPublicationState(tx, ctx);
        if (!clock) return Fail(clock.error());
        if (shape->Matching != shape->Expected) {
          return Errorf("%w: %d of %d base columns match", errIncomplete, shape->Matching,
                        shape->Expected);
        }
        if (!clock->FirstPublishedAt || !clock->MediaUploadedAt || !clock->AuditLog) {
          return Errorf("%w: first_published_at=%t media_uploaded_at=%t primary_audit=%t",
                        errIncomplete, clock->FirstPublishedAt, clock->MediaUploadedAt,
                        clock->AuditLog);
        }
        // An index in a bad state comes back as an error, a missing one as a name in the list.
        // Only the list is turned into errIncomplete.
        Result<std::vector<std::string>> missing = missingIndexes(tx, ctx);
        if (!missing) return Fail(missing.error());
        if (!missing->empty()) {
          return Errorf("%w: missing indexes %s", errIncomplete, Join(*missing, ", "));
        }
        Result<bool> featured = catalogState(tx, ctx, mode, &receipt);
        if (!featured) return Fail(featured.error());
        // Reached when there are no tabs yet, or in dev startup when featured_canvas is missing.
        if (!*featured) return Errorf("%w: catalog needs initialization", errIncomplete);
        return Ok();
      },
      options);
  if (!st) return Fail(st.error());
  return receipt;
}

// Brings tables and columns to the expected shape and returns the word for the receipt:
// "existing", "created" or "upgraded-20261124". Only two starting points are changed, a database
// without TV tables and the older dev layout; a partly matching schema is refused.
Result<std::string> prepareTables(const orm::Session& conn, const Context& ctx, const Mode& mode) {
  Result<TVShape> shape = readShape(conn, ctx);
  if (!shape) return Fail(shape.error());
  if (shape->Matching == shape->Expected) return std::string("existing");
  std::string result;
  Status st;
  // A new install: the host made templates from the whole record, so the ten template columns are
  // there as the channel wants them, and only the tables are missing.
  const bool templateColumnsOnly = shape->TemplateMatching == shape->TemplateExpected &&
                                   shape->Present == shape->TemplateExpected;
  // With Present 0 the full script runs. With Present 10 and all ten template columns matching,
  // only the tables are created. With 4 of the ten present, neither holds and the code goes on to
  // the legacy check.
  if (!shape->AnyTVTable && (shape->Present == 0 || templateColumnsOnly)) {
    result = "created";
    std::span<const std::string_view> script = shape->Present == 0 ? TVBaseDDL() : TVTableDDL();
    st = conn.Transaction(ctx, [&](orm::Session& tx) -> Status {
      if (shape->Present != 0) {
        if (Result<int64_t> r = tx.Exec(ctx, "SET LOCAL lock_timeout = '5s'"); !r) {
          return Fail(r.error());
        }
      }
      // One transaction for the whole script: after a failure the counts are what they were
      // before, and the next run takes the same branch again.
      for (std::string_view sql : script) {
        if (Result<int64_t> r = tx.Exec(ctx, sql); !r) return Fail(r.error());
      }
      return Ok();
    });
  } else {
    // Stays false outside dev startup, so an applied release never converts the old layout but
    // stops with the counts below.
    bool legacy = false;
    if (mode == Mode::DevStartup()) {
      // The old layout is recognised by its three tables together with the absence of is_member.
      // The conversion adds that column, so a converted database does not match a second time.
      Result<bool> found = conn.ScanRow(
          ctx, &legacy,
          "SELECT to_regclass('public.gallery_zelnor_tv_pins') IS NOT NULL "
          "AND to_regclass('public.gallery_zelnor_tv_template_tabs') IS NOT NULL "
          "AND to_regclass('public.gallery_zelnor_tv_tabs') IS NOT NULL "
          "AND NOT EXISTS (SELECT 1 FROM pg_attribute WHERE attrelid = "
          "to_regclass('public.gallery_zelnor_tv_template_tabs') AND attname = 'is_member' "
          "AND attnum > 0 AND NOT attisdropped)");
      if (!found) return Fail(found.error());
    }
    if (!legacy) {
      return Fail(
          Errorf("unrecognized existing TV schema: %d/%d columns present, %d match; inspect before "
                 "retrying",
                 shape->Present, shape->Expected, shape->Matching));
    }
    result = "upgraded-20261124";
    st = conn.Transaction(
        ctx, [&](orm::Session& tx) -> Status { return tx.ExecScript(ctx, TVDevLegacyDDL); });
  }
  if (!st) return Fail(Errorf("TV structure %s: %w", result, st.error()));
  return result;
}

// Fills the catalog once. The advisory lock has the same key as the one in TVDevLegacyDDL and is
// held until the transaction ends, so the two exclude each other.
Result<std::string> initializeCatalog(const orm::Session& conn, const Context& ctx,
                                      const OperationsDatabase* ops, const Mode& mode) {
  return conn.Transaction<std::string>(ctx, [&](orm::Session& tx) -> Result<std::string> {
    Result<orm::ResultSet> lock = tx.Query(
        ctx, "SELECT pg_advisory_xact_lock(hashtextextended('gallery/zelnor_tv/catalog',0))");
    if (!lock) return Fail(lock.error());
    Receipt counts;
    // Asked again under the lock, since another session may have filled the catalog after
    // verification; its tabs and pins are then kept. The counts are thrown away because the
    // closing verification reads them afresh.
    Result<bool> featured = catalogState(tx, ctx, mode, &counts);
    if (!featured) return Fail(featured.error());
    if (*featured) return std::string("preserved existing pins");
    return Initialize(tx, ctx, ops, mode == Mode::DevStartup());
  });
}

// Runs before the lock and the settings, so a connection to the wrong database is turned away
// before anything is changed. Nine columns must be found: id, tag and review_content with their
// types, and six more by name alone. Without a templates table the count is 0.
Status checkPrimary(const orm::Session& conn, const Context& ctx) {
  std::tuple<std::string, int64_t> row;
  Result<bool> found = conn.ScanRow(
      ctx, &row,
      "SELECT current_database(), (SELECT count(*) FROM pg_attribute a "
      "WHERE a.attrelid = to_regclass('public.templates') AND a.attnum > 0 "
      "AND NOT a.attisdropped AND ("
      "(a.attname = 'id' AND format_type(a.atttypid, a.atttypmod) = 'bigint') OR "
      "(a.attname = 'tag' AND format_type(a.atttypid, a.atttypmod) = 'text[]') OR "
      "(a.attname = 'review_content' AND format_type(a.atttypid, a.atttypmod) = 'jsonb') OR "
      "a.attname IN ('deleted_at', 'review_status', 'status', 'is_published', "
      "'publicly_visible', 'created_at')))");
  if (!found) return Fail(found.error());
  auto [name, baseColumns] = row;
  if (!*found || name != kTVMainDatabaseName || baseColumns != 9) {
    return Errorf("unexpected TV works database %q or missing base template columns", name);
  }
  return Ok();
}

// Takes the session lock of the release kind. A session blocked inside pg_advisory_lock keeps its
// statement's snapshot, and CREATE INDEX CONCURRENTLY on the holder's session waits for every older
// snapshot: the two would deadlock. So the lock is tried, and the wait happens between statements.
Status takeReleaseLock(const orm::Session& conn, const Context& ctx, std::string_view key) {
  for (;;) {
    bool taken = false;
    // The try returns at once with true or false, so no statement, and no snapshot, stays open
    // during the pause.
    Result<bool> found =
        conn.ScanRow(ctx, &taken, "SELECT pg_try_advisory_lock(hashtextextended(?,0))", key);
    if (!found) return Fail(found.error());
    if (*found && taken) return Ok();
    // The context ends the wait: its error is returned when it is cancelled or its deadline
    // passes.
    if (Error e = ctx.Sleep(kReleaseLockRetry); !e.IsNil()) return e;
  }
}

// The repair path: everything that verification found missing, then verification again.
Result<Receipt> repair(const orm::Session& conn, const Context& ctx, const OperationsDatabase* ops,
                       const Mode& mode) {
  // An applied release insists on the operations database and on its name. Dev startup may come
  // without one, and the steps below receive the null pointer.
  const bool apply = mode == Mode::Apply();
  if (apply) {
    if (ops == nullptr) return Fail(Errorf("production operations database unavailable"));
    std::string name;
    Result<bool> found = ops->DB.ScanRow(ctx, &name, "SELECT current_database()");
    if (!found) return Fail(found.error());
    if (name != kTVOperationsDatabaseName) {
      return Fail(Errorf("unexpected production operations database %q", name));
    }
    // The structural changes should be short, so for an applied release they get five seconds per
    // statement. Dev startup keeps the four minutes set by Run.
    if (Result<int64_t> r = conn.Exec(ctx, "SET statement_timeout TO '5s'"); !r) {
      return Fail(r.error());
    }
  }
  Result<std::string> migration = prepareTables(conn, ctx, mode);
  if (!migration) return Fail(migration.error());
  // The clock's backfill is one statement over the whole history, which no fixed short timeout
  // bounds; its waits for locks still end after the session's five seconds.
  if (apply) {
    // This value stays for the rest of the session, so the index builds and the filling of the
    // catalog run under it as well.
    if (Result<int64_t> r = conn.Exec(ctx, "SET statement_timeout TO '25min'"); !r) {
      return Fail(r.error());
    }
  }
  if (Status st = UpgradeTVPublicationClock(conn, ctx, ops); !st) {
    return Fail(Errorf("upgrade publication time: %w", st.error()));
  }
  // The tables have to be there by now, since two of the five indexes belong to
  // gallery_zelnor_tv_template_tabs. Each step commits on its own, and a later run finds the
  // finished ones done.
  if (Status st = createMissingIndexes(conn, ctx); !st) return Fail(st.error());
  Result<std::string> initialization = initializeCatalog(conn, ctx, ops, mode);
  if (!initialization) return Fail(initialization.error());
  // The receipt is taken from the database and not from the steps' own reports. If something is
  // still missing, the caller gets that error and no receipt marked as applied.
  Result<Receipt> receipt = verify(conn, ctx, mode);
  if (!receipt) return Fail(receipt.error());
  receipt->Migration = *migration;
  receipt->Initialization = *initialization;
  receipt->Applied = true;
  return receipt;
}

}  // namespace

// The callback reports in two ways. A failure in the preparation is returned as its status; the
// outcome of verification or repair goes into out, and the callback then returns Ok even if out
// holds an error.
Result<Receipt> Run(const Database& db, const Context& ctx, const OperationsDatabase* ops,
                    const Mode& mode) {
  if (mode != Mode::Apply() && mode != Mode::Verify() && mode != Mode::DevStartup()) {
    return Fail(Errorf("unknown Zelnor TV migration mode %q", mode.value));
  }
  Result<Receipt> out = Fail(Errorf("TV schema release did not run"));
  Status st = db.DB.WithDedicatedConnection(ctx, [&](orm::Session& conn) -> Status {
    if (Status checked = checkPrimary(conn, ctx); !checked) return Fail(checked.error());
    // Verification changes nothing and takes no lock, so it can run beside a release. The other
    // two modes have separate keys: a run waits only for another of its own kind.
    if (mode != Mode::Verify()) {
      std::string_view key = mode == Mode::DevStartup() ? "gallery/zelnor_tv/dev_migration"
                                                        : "gallery/zelnor_tv/prod_migration";
      if (Status locked = takeReleaseLock(conn, ctx, key); !locked) return Fail(locked.error());
    }
    // The scripts here name tables without a schema, so the search path must be public. Waiting
    // for a table lock ends after five seconds in both variants; they differ in the statement
    // timeout, four minutes for dev and 25 for the others.
    std::string_view settings =
        mode == Mode::DevStartup()
            ? "SET search_path TO public; SET lock_timeout TO '5s'; SET statement_timeout TO '4min'"
            : "SET search_path TO public; SET lock_timeout TO '5s'; SET statement_timeout TO "
              "'25min'";
    if (Status set = conn.ExecScript(ctx, settings); !set) return Fail(set.error());
    Result<Receipt> verified = verify(conn, ctx, mode);
    // Three cases end here: the schema is complete, the error is of a kind that a repair must not
    // touch, or the caller asked for verification only. What remains is an incomplete schema in a
    // mode that may change it.
    if (verified || !verified.error().Is(errIncomplete) || mode == Mode::Verify()) {
      out = std::move(verified);
      return Ok();
    }
    out = repair(conn, ctx, ops, mode);
    return Ok();
  });
  if (!st) return Fail(st.error());
  return out;
}

}  // namespace zelnor::database::tvrelease

namespace zelnor::database {

// The environment is compared without regard to case or outer spaces, so " DEV " counts as dev.
// For other values nothing is done and Ok is returned, even with a null db.
Status EnsureZelnorTVSchema(Database* db, const Context& ctx, std::string_view environment,
                            const OperationsDatabase* ops) {
  if (ToLower(TrimSpace(environment)) != "dev") return Ok();
  if (db == nullptr || !db->DB.IsOpen() || db->DB.Dialect() != orm::kPostgres) {
    return Errorf("DEV Zelnor TV migration requires PostgreSQL");
  }
  // A closed operations database is treated as absent. That is enough if first_published_at
  // already exists; otherwise the clock upgrade reports that the history is unavailable.
  const OperationsDatabase* source = ops != nullptr && ops->DB.IsOpen() ? ops : nullptr;
  // The five minutes cover the whole run including the wait for the release lock, and leave room
  // for one statement that uses its full four minutes.
  auto [deadline, cancel] = WithTimeout(ctx, std::chrono::minutes(5));
  Result<tvrelease::Receipt> receipt =
      tvrelease::Run(*db, deadline, source, tvrelease::Mode::DevStartup());
  cancel();
  if (!receipt) return Fail(receipt.error());
  // Written only on success; after a failure the field keeps the value it had.
  db->ZelnorTVDevSchemaReceipt = "[ZelnorTVDevSchema] " + receipt->String();
  return Ok();
}

}  // namespace zelnor::database
