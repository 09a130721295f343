// The TV labels of a gallery template (whether it is on the channel, whether it is a featured
// canvas, which category tabs it belongs to), the labeling version that guards their edits, and
// the operator's edit of labels, quality grades and manually corrected media attributes.
//
// Lock order of an edit (UpdateTVTemplate): with the account-deletion guard on, the guard's shared
// fence locks and project reads first (publishing/templates/guard.h); then the template row FOR NO
// KEY UPDATE; then the catalog key "gallery/zelnor_tv/catalog" shared (ReplaceTVReviewTabs,
// RequireTVCategory). Two edits of one template therefore serialise on the row, and a membership
// change never interleaves with a catalog edit that archives or purges a tab.
//
// Column updates are orm::ColumnMap entries. A new tag list is the "tag" entry holding a text
// value, which is what a StringArray binds to (its array text); it is read back with
// StringArray::Parse.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/json/record.h"
#include "zelnor/database/database.h"
#include "zelnor/database/publishing/templaterecords/records.h"
#include "zelnor/database/publishing/templates/media_recognition.h"
#include "zelnor/orm/args.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {

// The labels of one template.
struct TVLabels {
  bool Included = false;  // the tag list holds "zelnor_tv"
  bool Featured = false;  // Included and canvas_quality "featured"
  // Keys of the template's member rows, archived tabs included, ascending; [] when none.
  std::vector<std::string> TabKeys;

  static const json::Record<TVLabels>& JsonRecord();
};

// An operator's label edit.
struct TVLabelEdit {
  std::string Membership;  // "" (no change), "include" or "exclude"
  // Absent: no change; present: the complete new set of category tabs.
  std::optional<std::vector<std::string>> TabKeys;

  static const json::Record<TVLabelEdit>& JsonRecord();
};

// Labels with their labeling version.
struct TVLabeling {
  TVLabels Labels;
  std::string Version;
};

// A live template with its labels and labeling version.
struct LiveTVTemplateResult {
  TemplatesPO Template;
  TVLabels Labels;
  std::string Version;
};

// The labels of t as loaded, its member keys read in one query on tx, and the labeling version:
// TVVersion of [tag list, zelnor_tv_membership_managed, content_quality, canvas_quality, TabKeys].
Result<TVLabeling> ReadTVLabeling(const orm::Session& tx, const Context& ctx, const TemplatesPO& t);

// The live template id with its labels, read in one read-only transaction (repeatable read on
// PostgreSQL). A missing or soft-deleted template is orm::ErrRecordNotFound, unchanged.
Result<LiveTVTemplateResult> LiveTVTemplate(const Database& db, const Context& ctx, int64_t id);

// Whether tags hold "zelnor_tv".
bool TVHasTag(const std::vector<std::string>& tags);
// tags without "zelnor_tv", in their order, followed by it once when withTag.
StringArray TVTagsWith(const std::vector<std::string>& tags, bool withTag);

// Keeps the TV tag of a managed template as stored: when updates hold a new tag list and t's
// membership is managed, the list loses "zelnor_tv" and gets it back at its end only when t's
// stored tags hold it.
void PreserveTVMembership(const TemplatesPO& t, orm::ColumnMap& updates);

// RequireTVCategory for the template as the updates will leave it: their new tag list, else t's;
// their text "canvas_quality", else t's.
Status RequireUpdatedTVCategory(const orm::Session& tx, const Context& ctx, const TemplatesPO& t,
                                const orm::ColumnMap& updates);

// sweep idlist: exempt ReplaceTVReviewTabs, every key must name an active category tab of the
// catalog once (else ErrTVInvalid before any write), so they are never more than the catalog's
// tabs, and they are bound as one array
// Makes keys the template's category tabs, under the shared catalog lock: every key must name an
// active category tab of the catalog once (else ErrTVInvalid before any write); member rows of
// other active tabs are deleted, or keep their pin with is_member false; the keys' rows become
// members (rows that already are members are not touched). Memberships in archived tabs are left
// alone. Absent keys count as none.
Status ReplaceTVReviewTabs(const orm::Session& tx, const Context& ctx, int64_t templateID,
                           const std::optional<std::vector<std::string>>& keys, int64_t actor);

// An operator's edit of template id: column updates, labels, a manual media edit, all in one
// transaction under the template guard, checked against the labeling version when labels, media or
// a grade change. Grades are checked before anything is sent ("%w: invalid content_quality", "%w:
// invalid canvas_quality", wrapping ErrTVInvalid); so are blank tab keys. Every error rolls back
// the whole edit, memberships included. Unknown columns are refused by the session's checked
// update; the key, owner, review-state and soft-delete columns (id, user_id, status, is_published,
// publicly_visible, review_status, deleted_at) before any statement ("%w: column %s is not edited
// here", wrapping ErrTVInvalid).
Status UpdateTVTemplate(const Database& db, const Context& ctx, int64_t id, orm::ColumnMap updates,
                        const std::optional<TVLabelEdit>& labels,
                        const std::optional<MediaEdit>& media, std::string_view expectedVersion,
                        int64_t actor);

}  // namespace zelnor::database
