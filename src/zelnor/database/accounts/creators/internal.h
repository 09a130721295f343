// Helpers the creator stores share among themselves (and with the creator statistics): not for
// callers outside the data-access layer.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/time.h"
#include "zelnor/database/accounts/creators/records.h"
#include "zelnor/orm/args.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {

// Ok when every text is valid UTF-8 without a NUL byte (what the text columns can hold); otherwise
// "<name> holds a NUL byte or is not valid UTF-8" for the first that is not, before any statement.
struct CreatorText {
  std::string_view name;
  std::string_view text;
};
Status checkCreatorTexts(std::initializer_list<CreatorText> texts);

// Inserts a bare profile of the user (new UUID, both times now, everything else empty), doing
// nothing when the user has one.
Status insertBareCreatorProfile(const orm::Session& s, const Context& ctx, int64_t userID,
                                const Time& now);

// The condition of a certification in force at now (both instants in UTC, the two levels), as one
// expression to put in a WHERE: Where("?", effectiveCreatorCertificationScope(now)).
orm::Expr effectiveCreatorCertificationScope(const Time& now);

// The order of a user's competing certifications: super first, then the newest grant, then the
// larger id.
inline constexpr std::string_view kCreatorCertificationRanking =
    "CASE WHEN level = 'super' THEN 0 ELSE 1 END ASC, created_at DESC, id DESC";

// t in UTC, cut to whole microseconds: what a timestamptz of a certification row holds. Terms and
// row times are cut so before they are compared with a stored row or written.
Time certificationRowTime(const Time& t);

// Locks the user's row (users by primary key, FOR UPDATE); a missing user is
// orm::ErrRecordNotFound. Every certification write takes it before touching certification rows.
Status lockCreatorCertificationUser(const orm::Session& tx, const Context& ctx, int64_t userID);

// Takes the transaction advisory lock of a grant's request id (no row lock), after the user's row
// lock: grants of one request id for different users serialise on it.
Status lockCreatorCertificationRequest(const orm::Session& tx, const Context& ctx,
                                       std::string_view id);

// The operator's text as a LIKE pattern that matches it literally as a substring (used with
// ESCAPE '\'): backslash, percent sign and underscore escaped, a percent sign on each side.
std::string creatorAdminSearchPattern(std::string_view search);

// Whether two certifications are the same grant: same user, same operator, equal terms and
// byte-equal notification texts (ids, revocation, display and row times are not compared).
bool sameCreatorCertificationGrant(const CreatorCertificationPO& a,
                                   const CreatorCertificationPO& b);

// The ranked certifications at now: every column of creator_certifications plus
// certification_status, certification_count and certification_rank (1: the user's best).
orm::Expr rankedCreatorCertifications(const orm::Session& s, const Time& now);

}  // namespace zelnor::database
