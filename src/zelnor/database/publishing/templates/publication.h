// Publication of a project as a gallery template, the review of staged versions and the author's
// edits. The first publication of a project creates its template; every later one is a new version
// of that template, applied at once (status "approved") or staged for review in review_content
// while the live columns keep serving. Every write runs inside the template account-deletion guard
// (guard.h); "now" is the session clock in UTC.
//
// Lock order of a submission, inside its transaction: the projects row FOR UPDATE, then the
// project's newest template FOR NO KEY UPDATE, then (a TV channel candidate going live) the shared
// advisory lock of the TV catalogue. Two submissions of one project run one after the other; the
// second versions the template the first created.
//
// A staged version (publication_content.h) is JSON of TemplatePublicationContent under a new
// revision id; reviews compare-and-set that id. The TV catalogue's lock of a submission is taken by
// RequireUpdatedTVCategory. Recognition state, media versions and the TV rules are those of
// media_recognition.h and tv_labels.h; stored JSON that does not decode fails the publication step
// instead of counting as no media. An author edit applies "preview_path" first, then the other keys
// in byte order ("tags" wins over "tag"), and decodes the result strictly into
// TemplatePublicationContent before writing ("invalid publication content: KEY").
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/json/value.h"
#include "zelnor/database/database.h"
#include "zelnor/database/publishing/templaterecords/records.h"

namespace zelnor::database {

// Creates a template from a prepared record. The visibility applied is the requested one (true
// when none is requested); a private approved template gets the audit row of a private first
// version. On success t holds the new id and the values stored.
Status CreateTemplate(const Database& db, const Context& ctx, TemplatesPO* t,
                      std::optional<bool> visibility = std::nullopt);

// Creates or versions the template of the project candidate->SourceID. Creation inserts the
// candidate with its status and publicly_visible. Versioning starts from the newest version
// (KeepPreviousPreview and PreservePublicationMedia take its preview, upload time and binding);
// "approved" replaces the live content at once, any other status (or an approved TV channel
// candidate without a TV category, which ErrTVCategoryRequired turns into "pending") stages it
// under a new revision id, replacing any earlier staged revision. A missing project is
// orm::ErrRecordNotFound; a blank project id is refused before any statement. Guard on: a
// template created for the project after the guard's first read is
// ErrAccountDeletionScopeChanged. On success candidate->ID is the template's id.
Status SubmitProjectPublication(const Database& db, const Context& ctx, TemplatesPO* candidate);

// The project's newest template (soft-deleted ones left out); none, without error, when there is
// none or the project id is blank (then nothing is sent).
Result<std::optional<TemplatesPO>> GetProjectPublicationTemplate(const Database& db,
                                                                 const Context& ctx,
                                                                 const std::string& projectID);

// The reviewer's decision on the staged revision revisionID of template id.
// ErrTemplateReviewChanged unless that revision is the one staged ("pending" or "rejected").
// Rejection marks it "rejected" and changes nothing else. Approval moves the newest version into
// the live columns (a live approved project template keeps its live tags; otherwise tags, when
// given, replace the staged ones), checks the TV category (ErrTVCategoryRequired), sets the
// first-publication clock and reviewed_at/reviewed_by, and clears the staged revision.
Status ReviewPublication(const Database& db, const Context& ctx, int64_t id,
                         const std::string& revisionID, bool approve, int64_t reviewerID,
                         const std::optional<std::vector<std::string>>& tags = std::nullopt);

// The author's edit of template id's newest version, staged as a new revision (the live columns
// never change). Keys: those of TemplatePublicationContent, "tag" for "tags", and
// "media_uploaded_at" (an upload time; anything else counts as none); other keys are ignored.
// "preview_path" is applied first, then the other keys in byte order (so "tags" wins over "tag").
// A changed preview path of a project template drops the media binding and prepares its
// recognition anew. A value of the wrong JSON type fails with "invalid publication content: KEY"
// and writes nothing.
Status UpdateCreatorPublication(const Database& db, const Context& ctx, int64_t id,
                                const std::map<std::string, json::Value>& changes);

}  // namespace zelnor::database
