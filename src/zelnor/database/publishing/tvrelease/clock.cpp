/*
 * Adds to templates the time of first publication and the time of the media upload, and fills both
 * from evidence already stored. UpgradeTVPublicationClock does this in one transaction: it takes
 * an advisory lock, asks TVPublicationState what is there and runs only the steps whose result is
 * missing. The publication evidence lies in two databases, so the operations rows are first copied
 * into a temporary table on the main connection, where the script adds the main database's own
 * rows. That table lives until the commit, so the copy and the script must share the transaction.
 */
#include "zelnor/database/publishing/tvrelease/clock.h"

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "zelnor/base/time.h"
#include "zelnor/database/publishing/templates/records.h"
#include "zelnor/database/publishing/tvrelease/clock_internal.h"
#include "zelnor/orm/args.h"

namespace zelnor::database::tvrelease {

std::string_view reviewAuditDDL() { return kTemplateAuditLogMigrationSQL; }

// The earliest audit row per template that touches publication, with its two flags (NULL counts
// as false). Shared by the operations database's scan and the main database's script.
#define ZELNOR_TV_EVIDENCE_SELECT                                                   \
  "SELECT DISTINCT ON (template_id) template_id, created_at, "                      \
  "COALESCE(action = 'approve' AND new_published AND old_published = false "        \
  "AND old_status IN ('pending', 'rejected'), false) AS first_approval, "           \
  "COALESCE(action = 'approve' AND new_published AND old_published IS NULL "        \
  "AND remark = 'admin created template (auto-approved)', false) AS direct_import " \
  "FROM template_audit_logs "                                                       \
  "WHERE (old_published OR new_published) AND created_at IS NOT NULL "              \
  "ORDER BY template_id, created_at, id"

// Shared by the C++ copy and the script, so both make the same columns. It has no unique key
// because a template can have one row from each database.
#define ZELNOR_TV_EVIDENCE_TABLE                                                            \
  "tv_publication_evidence (template_id bigint NOT NULL, seen_at timestamp with time zone " \
  "NOT NULL, first_approval boolean NOT NULL, direct_import boolean NOT NULL) ON COMMIT DROP"

// Needs an open transaction for SET LOCAL and ON COMMIT DROP. IF NOT EXISTS keeps the rows already
// copied from the operations database. The earliest row across both databases decides: with an
// approval seen on day 1 in one and a later row on day 3 in the other, day 1 is stored. If the
// earliest row is neither a first approval nor a direct import, the time stays null. It also must
// not precede created_at, and a direct import must equal it.
const std::string_view TVPublicationDDL =
    "SET LOCAL lock_timeout = '5s';\n"
    "CREATE TEMPORARY TABLE IF NOT EXISTS " ZELNOR_TV_EVIDENCE_TABLE
    ";\n"
    "DO $tv_publication$\n"
    "BEGIN\n"
    "  IF to_regclass('template_audit_logs') IS NOT NULL THEN\n"
    "    INSERT INTO tv_publication_evidence (template_id, seen_at, first_approval, "
    "direct_import)\n"
    "    " ZELNOR_TV_EVIDENCE_SELECT
    ";\n"
    "  END IF;\n"
    "END\n"
    "$tv_publication$;\n"
    // Per template, the earliest evidence time and whether a first approval or a direct import
    // is among the rows of that time: one pass over the evidence, done before the column change
    // so that its exclusive lock covers only the update, and analysed so that the update joins
    // by hash (an unanalysed temporary table was planned as a nested loop over the evidence).
    "CREATE TEMPORARY TABLE tv_first_publication ON COMMIT DROP AS\n"
    "SELECT template_id, seen_at, bool_or(first_approval) AS first_approval,\n"
    "       bool_or(direct_import) AS direct_import\n"
    "  FROM (SELECT template_id, seen_at, first_approval, direct_import,\n"
    "               min(seen_at) OVER (PARTITION BY template_id) AS first_seen\n"
    "          FROM tv_publication_evidence) v\n"
    " WHERE seen_at = first_seen\n"
    " GROUP BY template_id, seen_at;\n"
    "ANALYZE tv_first_publication;\n"
    "ALTER TABLE templates ADD COLUMN IF NOT EXISTS first_published_at timestamp with time zone;\n"
    "UPDATE templates t SET first_published_at = e.seen_at\n"
    "FROM tv_first_publication e\n"
    "WHERE t.id = e.template_id AND t.first_published_at IS NULL AND e.seen_at >= t.created_at\n"
    "  AND (e.first_approval OR (e.direct_import AND e.seen_at = t.created_at));\n";

// Returns early when the column exists as expected; the lock it takes is the upgrade's own, which
// the same transaction can take again without waiting. A media binding counts only if a resource
// version matches its id, version, key and hash and was neither created nor updated after the
// template's last change. That version's creation time goes into the column for a published
// binding, and into review_content for one under review, unless a time is already there.
const std::string_view tvFileUploadDDL =
    "DO $tv_upload$\n"
    "DECLARE\n"
    "  column_type text;\n"
    "  column_not_null boolean;\n"
    "BEGIN\n"
    "  PERFORM pg_advisory_xact_lock(hashtextextended('gallery/zelnor_tv/publication_clock',0));\n"
    "  SELECT format_type(a.atttypid, a.atttypmod), a.attnotnull INTO column_type, "
    "column_not_null\n"
    "    FROM pg_attribute a\n"
    "   WHERE a.attrelid = to_regclass('templates') AND a.attname = 'media_uploaded_at'\n"
    "     AND a.attnum > 0 AND NOT a.attisdropped;\n"
    "  IF FOUND THEN\n"
    "    IF column_type <> 'timestamp with time zone' OR column_not_null THEN\n"
    "      RAISE EXCEPTION 'unexpected media_uploaded_at definition';\n"
    "    END IF;\n"
    "    RETURN;\n"
    "  END IF;\n"
    "  CREATE TEMPORARY TABLE tv_upload_evidence (template_id bigint NOT NULL,\n"
    "    candidate boolean NOT NULL, binding jsonb NOT NULL,\n"
    "    uploaded_at timestamp with time zone NOT NULL) ON COMMIT DROP;\n"
    "  IF to_regclass('resource_versions_v2') IS NOT NULL THEN\n"
    "    INSERT INTO tv_upload_evidence (template_id, candidate, binding, uploaded_at)\n"
    "    SELECT b.template_id, b.candidate, b.binding, v.created_at\n"
    "      FROM (SELECT t.id AS template_id, false AS candidate,\n"
    "                   t.publication_media_binding AS binding,\n"
    "                   COALESCE(t.updated_at, t.created_at) AS horizon\n"
    "              FROM templates t\n"
    "             WHERE jsonb_typeof(t.publication_media_binding) = 'object'\n"
    "            UNION ALL\n"
    "            SELECT t.id, true, t.review_content -> 'media_binding',\n"
    "                   COALESCE(t.updated_at, t.created_at)\n"
    "              FROM templates t\n"
    "             WHERE jsonb_typeof(t.review_content -> 'media_binding') = 'object') b\n"
    "      JOIN resource_versions_v2 v\n"
    "        ON v.resource_id = b.binding ->> 'resource_id'\n"
    "       AND v.version_id = b.binding ->> 'resource_version_id'\n"
    "       AND v.oss_key = b.binding ->> 'object_key'\n"
    "       AND v.object_hash = b.binding ->> 'sha256'\n"
    "     WHERE (b.binding ->> 'sha256') ~ '^[0-9a-f]{64}$'\n"
    "       AND v.created_at <= b.horizon AND v.updated_at <= b.horizon;\n"
    "  END IF;\n"
    "  ALTER TABLE templates ADD COLUMN media_uploaded_at timestamp with time zone;\n"
    "  UPDATE templates t SET media_uploaded_at = e.uploaded_at\n"
    "    FROM tv_upload_evidence e\n"
    "   WHERE e.template_id = t.id AND NOT e.candidate\n"
    "     AND t.publication_media_binding = e.binding;\n"
    "  IF EXISTS (SELECT 1 FROM tv_upload_evidence WHERE candidate) THEN\n"
    "    UPDATE templates t\n"
    "       SET review_content = jsonb_set(t.review_content, '{media_uploaded_at}',\n"
    "                                      to_jsonb(e.uploaded_at))\n"
    "      FROM tv_upload_evidence e\n"
    "     WHERE e.template_id = t.id AND e.candidate\n"
    "       AND t.review_content -> 'media_binding' = e.binding\n"
    "       AND COALESCE(t.review_content -> 'media_uploaded_at', 'null'::jsonb) = 'null'::jsonb;\n"
    "  END IF;\n"
    "END\n"
    "$tv_upload$";

namespace {

// Limits the size of the arrays sent in one statement: 2500 rows go as 1000, 1000 and 500.
constexpr size_t kEvidenceBatch = 1000;

// The four vectors are read side by side, so they must have the same length and order. For a
// shorter one unnest would supply nulls, which the table's NOT NULL columns refuse.
Status insertEvidence(const orm::Session& tx, const Context& ctx, const std::vector<int64_t>& ids,
                      const std::vector<std::string>& times,
                      const std::vector<bool>& firstApprovals,
                      const std::vector<bool>& directImports) {
  Result<int64_t> r = tx.Exec(
      ctx,
      "INSERT INTO tv_publication_evidence (template_id, seen_at, first_approval, direct_import) "
      "SELECT * FROM unnest(CAST(? AS bigint[]), CAST(? AS timestamp with time zone[]), "
      "CAST(? AS boolean[]), CAST(? AS boolean[]))",
      orm::Array(ids), orm::Array(times), orm::Array(firstApprovals), orm::Array(directImports));
  if (!r) return Fail(r.error());
  return Ok();
}

}  // namespace

// Always gets a row when the query succeeds, even without a templates table: to_regclass gives
// null instead of failing, the left join keeps its single row, and COALESCE turns the null flags
// into false.
Result<TVPublicationStateResult> TVPublicationState(const orm::Session& db, const Context& ctx) {
  // Per column: present, and present with the expected definition.
  std::tuple<bool, bool, bool, bool, bool> row;
  Result<bool> found = db.ScanRow(
      ctx, &row,
      "SELECT "
      "COALESCE(bool_or(a.attname = 'first_published_at'), false), "
      "COALESCE(bool_or(a.attname = 'first_published_at' AND NOT a.attnotnull AND "
      "format_type(a.atttypid, a.atttypmod) = 'timestamp with time zone'), false), "
      "COALESCE(bool_or(a.attname = 'media_uploaded_at'), false), "
      "COALESCE(bool_or(a.attname = 'media_uploaded_at' AND NOT a.attnotnull AND "
      "format_type(a.atttypid, a.atttypmod) = 'timestamp with time zone'), false), "
      "to_regclass('template_audit_logs') IS NOT NULL "
      "FROM (SELECT NULL) AS one "
      "LEFT JOIN pg_attribute a ON a.attrelid = to_regclass('templates') AND a.attnum > 0 "
      "AND NOT a.attisdropped AND a.attname IN ('first_published_at', 'media_uploaded_at')");
  if (!found) return Fail(found.error());
  if (!*found) return Fail(Errorf("publication clock state: no row"));
  auto [first, firstOK, media, mediaOK, audit] = row;
  // A column with another type or a NOT NULL is an error and not "missing", since ADD COLUMN IF
  // NOT EXISTS would silently accept it as it is.
  if (media && !mediaOK) return Fail(Errorf("unexpected %s definition", "media_uploaded_at"));
  if (first && !firstOK) return Fail(Errorf("unexpected %s definition", "first_published_at"));
  return TVPublicationStateResult{first, media, audit};
}

// Copies the operations database's evidence into the temporary table tv_publication_evidence of
// the open transaction tx (nothing when that database has no audit log).
Status stageTVPublicationEvidence(const orm::Session& tx, const Context& ctx,
                                  const OperationsDatabase& ops) {
  bool hasAudit = false;
  Result<bool> found =
      ops.DB.ScanRow(ctx, &hasAudit, "SELECT to_regclass('template_audit_logs') IS NOT NULL");
  if (!found) return Fail(found.error());
  // No temporary table is made in this case; TVPublicationDDL then creates it empty.
  if (!*found || !hasAudit) return Ok();
  // Created through tx, the main database's session, while the rows are read through ops.DB. No
  // single statement sees both, so the rows travel through memory.
  if (Result<int64_t> r = tx.Exec(ctx, "CREATE TEMPORARY TABLE " ZELNOR_TV_EVIDENCE_TABLE); !r) {
    return Fail(r.error());
  }
  std::vector<std::tuple<int64_t, Time, bool, bool>> rows;
  if (Status st = ops.DB.Scan(ctx, &rows, ZELNOR_TV_EVIDENCE_SELECT); !st) return Fail(st.error());

  std::vector<int64_t> ids;
  std::vector<std::string> times;
  std::vector<bool> firstApprovals, directImports;
  // Empties the four vectors together, so they stay aligned for the next batch. With nothing
  // collected it sends no statement.
  auto flush = [&]() -> Status {
    if (ids.empty()) return Ok();
    Status st = insertEvidence(tx, ctx, ids, times, firstApprovals, directImports);
    ids.clear();
    times.clear();
    firstApprovals.clear();
    directImports.clear();
    return st;
  };
  for (const auto& [id, seen, firstApproval, directImport] : rows) {
    ids.push_back(id);
    // Nanosecond text keeps the full precision of the stored time. The script compares a direct
    // import's time with created_at for equality, so a rounded value would lose the match.
    times.push_back(seen.FormatRFC3339Nano());
    firstApprovals.push_back(firstApproval);
    directImports.push_back(directImport);
    if (ids.size() == kEvidenceBatch) {
      if (Status st = flush(); !st) return Fail(st.error());
    }
  }
  // Sends the last, partly filled batch; after an exact multiple of the batch size there is
  // nothing left and it succeeds at once.
  return flush();
}

// The operations database may be null only when first_published_at already exists. A failure at
// any step rolls back the whole transaction, added columns included, because Postgres runs such
// changes in transactions too.
Status UpgradeTVPublicationClock(const orm::Session& conn, const Context& ctx,
                                 const OperationsDatabase* ops) {
  return conn.Transaction(ctx, [&](orm::Session& tx) -> Status {
    // Taken before the state is read: a second upgrade waits here until the first ends, and then
    // finds the columns in place. The lock goes with the transaction.
    Result<orm::ResultSet> lock = tx.Query(
        ctx,
        "SELECT pg_advisory_xact_lock(hashtextextended('gallery/zelnor_tv/publication_clock',0))");
    if (!lock) return Fail(lock.error());
    // Read once; the steps below go by this answer and not by what an earlier step has just made.
    Result<TVPublicationStateResult> state = TVPublicationState(tx, ctx);
    if (!state) return Fail(state.error());
    if (!state->FirstPublishedAt) {
      // Fails rather than adding the column without the history, because a later run would find
      // the column and never fill it.
      if (ops == nullptr) return Errorf("operations database unavailable for publication history");
      if (Status st = stageTVPublicationEvidence(tx, ctx, *ops); !st) return Fail(st.error());
    }
    if (!state->AuditLog) {
      if (Status st = tx.ExecScript(ctx, reviewAuditDDL()); !st) return Fail(st.error());
    }
    if (!state->MediaUploadedAt) {
      if (Status st = tx.ExecScript(ctx, tvFileUploadDDL); !st) return Fail(st.error());
    }
    // The same condition as for the copy above, so the script finds the staged rows. Coming last,
    // its lock timeout does not apply to the steps before it.
    if (!state->FirstPublishedAt) {
      if (Status st = tx.ExecScript(ctx, TVPublicationDDL); !st) return Fail(st.error());
    }
    return Ok();
  });
}

}  // namespace zelnor::database::tvrelease
