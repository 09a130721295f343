// The operators' back office of creator certifications: changes of terms (with the default
// notification texts of each level), revoking everything of a user, the list of authors who hold or
// held a certification with the status of each one's best, the count of certified authors per
// level, and one author's history.
//
// The two writes lock the user's users row FOR UPDATE first, as every certification write does
// (see certifications.h), so they are serialised with grants, revocations and acknowledgements of
// that user. The lists and the summary are single reads without locks. Missing certifications and
// users are orm::ErrRecordNotFound; other database errors (a violated check constraint among them)
// are returned as they come.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/time.h"
#include "zelnor/database/accounts/creators/records.h"
#include "zelnor/database/database.h"

namespace zelnor::database {

// The statuses of a certification at an instant (never stored), tested in this order.
inline constexpr std::string_view kCreatorCertificationRevoked = "revoked";
inline constexpr std::string_view kCreatorCertificationScheduled = "scheduled";
inline constexpr std::string_view kCreatorCertificationExpired = "expired";
inline constexpr std::string_view kCreatorCertificationActive = "active";

// The default notification texts of a level: the super texts for "super", the featured texts for
// any other level.
std::string_view CreatorCertificationDefaultTitle(std::string_view level);
std::string_view CreatorCertificationDefaultContent(std::string_view level);

// Changes the level, start and end of a certification that is not revoked
// (ErrCreatorCertificationRevoked otherwise). The new start and end are cut to whole microseconds
// (UTC), as the row holds them, before they are compared and written; equal terms write nothing
// and return the stored row.
// On a change of level a title or content still at the old level's default takes the new level's
// default; customised texts stay. updated_at is the session clock's now in UTC, whole
// microseconds. Returns the row as updated.
Result<CreatorCertificationPO> UpdateCreatorCertification(const Database& db, const Context& ctx,
                                                          std::string_view id,
                                                          const CreatorCertificationTerms& terms);

// Revokes every certification of the user not yet revoked (scheduled and expired ones too) at now
// by actor. A missing user is orm::ErrRecordNotFound; a user without open certifications is a
// success.
Status RevokeUserCreatorCertifications(const Database& db, const Context& ctx, int64_t userID,
                                       int64_t actor, const Time& now);

struct CreatorCertificationAuthorPage {
  std::vector<CreatorCertificationAuthor> Authors;
  int64_t Total = 0;
};

// One row per user with a certification (of an existing user), by descending user id: the user's
// best certification at opts.Now. Each search term matches a name or e-mail containing it
// literally; a term that is a canonical positive integer also matches that user id. Level and
// Status filter on the best certification. Limit and Offset are passed on unchanged.
Result<CreatorCertificationAuthorPage> ListCreatorCertificationAuthors(
    const Database& db, const Context& ctx, const CreatorCertificationAuthorsQuery& opts);

// The users with a certification in force at now, counted once each under their top level.
Result<CreatorCertificationSummary> GetCreatorCertificationSummary(const Database& db,
                                                                   const Context& ctx,
                                                                   const Time& now);

struct CreatorCertificationAuthorDetail {
  CreatorCertificationAuthorIdentity Identity;
  std::vector<CreatorCertificationPO> Certifications;  // newest first, revoked ones included
};

// The user's identity and every certification; a missing user is orm::ErrRecordNotFound.
Result<CreatorCertificationAuthorDetail> GetCreatorCertificationAuthor(const Database& db,
                                                                       const Context& ctx,
                                                                       int64_t userID);

}  // namespace zelnor::database
