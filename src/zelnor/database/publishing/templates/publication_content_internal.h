// The templates family's internal helpers.
#pragma once

#include "zelnor/database/publishing/templates/publication_content.h"

namespace zelnor::database {

// Whether a and b carry the same media file (in this order): a resource template with another
// preview path is another file; equal non-empty media versions of both bindings decide; an equal
// non-empty preview path is the same file; otherwise equal file keys (two empty ones included).
// A stored binding that does not decode is an error, never another file.
Result<bool> sameWorkFile(const TemplatesPO& a, const TemplatesPO& b);

// When next's media file was submitted: none without a file; the proposed time when it is set and
// not after now (in UTC); else latest's time while next carries latest's file, else live's while it
// carries live's; else none. So an upload time survives only with its file.
Result<std::optional<Time>> submittedFileTime(const TemplatesPO& next, const TemplatesPO* latest,
                                              const TemplatesPO* live,
                                              const std::optional<Time>& proposed, Time now);

// Prepares t before its insert: an approved TV channel candidate without a featured canvas becomes
// "pending" and unlisted; its recognition is prepared with no previous version on queue; its upload
// time is kept only when valid; first_published_at = now when it goes public approved. t is changed
// only on success.
Status initializePublication(TemplatesPO* t, bool visible, std::string_view queue, Time now);

// Writes the audit row of an approved private first version ("approve", new status "approved",
// new_published false, the remark kInitialPrivateAuthorVersion) in tx.
Status recordPrivateApproval(const orm::Session& tx, const Context& ctx, int64_t templateID,
                             int64_t operatorID, Time now);

}  // namespace zelnor::database
