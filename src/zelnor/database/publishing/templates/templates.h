// Reads of the gallery's templates (the row record TemplatesPO,
// publishing/templaterecords/records.h).
//
// Lock order: of the template store, across its headers, coarsest first:
//   1. the account-deletion fence keys (accounts/accountdeletion), shared, in ascending key, and
//      the scope projects' rows as the guard reads them (guard.h), for every guarded write;
//   2. the schema upgrades' advisory keys: the process-stats key, then the copy-instance key;
//   3. the project row FOR UPDATE (a submission of that project, publication.h);
//   4. the template row: FOR NO KEY UPDATE for writers that go on to the TV catalog (decisions,
//      approvals, republication, TV labels, submissions), FOR UPDATE for writers that do not
//      (recognition, the creator's edit, an edit of preview_path, the like toggle, the recount, a
//      hard deletion); several template rows are taken in ascending id (sort-order batches, batch
//      rejection, the batch view counter);
//   5. the TV catalog key "gallery/zelnor_tv/catalog" (shared for membership writers, exclusive for
//      catalog and pin edits), then the pin key of one tab "gallery/zelnor_tv/pins/" + tab key;
//   6. the child rows of one template: its TV membership and pin rows, its like, its copy (a copy
//      takes its key before the template row's counters: the key is new, no other writer holds it).
// A catalog or pin edit takes no template row lock (its membership inserts take only the key-share
// lock of the foreign key, which FOR NO KEY UPDATE does not block). The operations database's
// pinned pool is apart: its one table lock (SHARE ROW EXCLUSIVE), then its rows in ascending id
// (gallery_pinned.h). Internal creations lock only their own reservation key. The families beside
// the store keep this order and run in its sweeps: the TV channel's catalog and pin edits
// (publishing/tvchannel: 5, then 6) and the review writers (publishing/templatereview: decisions,
// recognition and moderation, from 1 to 5).
//
// Sweep declarations of the family (the naming rules misfire on these):
// sweep replay: exempt EnsureTemplatesTable, a table set-up, no request key (run again: no change)
// sweep replay: exempt EnsureTemplateProcessStatsSchema, a schema upgrade, no request key
// sweep replay: exempt EnsureTemplateLikesTable, a table set-up, no request key
// sweep replay: exempt EnsureTemplateRemixesTable, a table set-up, no request key
// sweep replay: exempt EnsureTemplateAuditLogTable, a table set-up, no request key
// sweep replay: exempt EnsureGalleryPinnedTemplatesTable, a table set-up, no request key
// sweep paging: exempt ListUsersWhoLikedTemplate, the newest limit likers, no offset to page with
// sweep paging: exempt ListInternalGalleryRelatedCandidates, the top limit candidates, no offset
// sweep paging: exempt ListRecentAuditLogs, the newest limit rows, no offset to page with
// sweep plan: exempt ListTemplates, its order is a caller-chosen column of templates in either
// direction: no set of indexes serves every order (the gallery's own lists have theirs)
// sweep plan: exempt ListTemplatesWithMultiOrder, ordered by caller-chosen columns and directions,
// or in no order: no set of indexes serves every order
// sweep plan: exempt ListCommunityTemplates, its result carries the total of every match by
// contract (Total), which reads every matching template
#pragma once

#include <cstdint>
#include <string_view>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/database/database.h"
#include "zelnor/database/publishing/templaterecords/records.h"

namespace zelnor::database {

// A caller text the template store cannot store whole (not valid UTF-8, or holding a NUL byte,
// which PostgreSQL's text holds neither): the writers that check it refuse it before any statement,
// the field named in the wrapping error; so does the search keyword.
extern const Error ErrTemplateInvalidText;

// The live template with this id; orm::ErrRecordNotFound, unchanged, when there is none (a
// soft-deleted template is none), so callers can tell a missing template from a failure.
Result<TemplatesPO> GetTemplateByID(const Database& db, const Context& ctx, int64_t id);

}  // namespace zelnor::database
