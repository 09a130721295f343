// The publication clock of the TV channel: the template columns first_published_at and
// media_uploaded_at (timestamptz, nullable), added once and filled from the evidence the system
// already has, plus the main database's own template_audit_logs.
//
//   Status st = conn.WithDedicatedConnection(ctx, [&](orm::Session& c) {
//     return tvrelease::UpgradeTVPublicationClock(c, ctx, &ops);
//   });
//
// The upgrade is one transaction under pg_advisory_xact_lock on
// "gallery/zelnor_tv/publication_clock" (a second run waits, then finds both columns and does
// nothing). Evidence of first publication is the earliest audit row per template that touches
// publication, in the operations database (staged into a temporary table, 1,000 rows a statement)
// and in the main database; the columns are added after the scans so that the exclusive lock on
// templates is held briefly. The first publication times are reduced to one row per template
// (tv_first_publication, analysed) before first_published_at is added, so the backfill is one hash
// join, linear in the history. The backfill is one statement over the whole history: the release
// runs the upgrade under its long statement timeout. Any error rolls the whole upgrade back: the
// columns never exist without their backfill.
#pragma once

#include <string_view>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/database/database.h"
#include "zelnor/orm/session.h"

namespace zelnor::database::tvrelease {

// The script that adds first_published_at and fills it from tv_publication_evidence (run in the
// upgrade transaction; it makes the temporary table tv_first_publication too).
extern const std::string_view TVPublicationDDL;
// One anonymous block that adds media_uploaded_at and fills it, and the staged revisions'
// "media_uploaded_at", from the media versions behind the bindings; runnable by hand in
// autocommit mode too.
extern const std::string_view tvFileUploadDDL;

// What the main database has of the clock.
struct TVPublicationStateResult {
  bool FirstPublishedAt = false;
  bool MediaUploadedAt = false;
  bool AuditLog = false;  // a table template_audit_logs

  bool operator==(const TVPublicationStateResult&) const = default;
};

// One query on the catalog; a clock column that is not a nullable timestamp with time zone is the
// error "unexpected <column> definition" (media_uploaded_at when both are).
Result<TVPublicationStateResult> TVPublicationState(const orm::Session& db, const Context& ctx);

// Adds what is missing in one transaction on conn (a connection of the main database). ops may be
// null only when first_published_at exists: "operations database unavailable for publication
// history".
Status UpgradeTVPublicationClock(const orm::Session& conn, const Context& ctx,
                                 const OperationsDatabase* ops);

}  // namespace zelnor::database::tvrelease
