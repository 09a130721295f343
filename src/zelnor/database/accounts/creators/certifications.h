// Creator certifications: grant, revoke, the certification in force per user, the operator list,
// and the one in-app notification of a new certification (an outbox row here, delivered into
// zelnor_notifications of the operations database, then acknowledged by the user).
//
// Lock order: every write of a user's certifications (grant, revoke, acknowledge, the changes of
// terms and revoke-all of the back office) locks that user's users row FOR UPDATE before it
// touches any certification, profile or outbox row, and takes no other row lock; revoke and a
// change of terms read the certification's user id before taking the lock. So all certification
// writes of one user are serialised and two of them never wait on each other in opposite orders.
// A grant with a request id takes, right after the user's row, the transaction advisory lock of
// that id and only then reads it: grants of one id for different users (who hold different user
// locks) serialise there, and the later one finds the earlier one's row (a replay or
// ErrCreatorCertificationConflict). Nothing is locked after the id's lock but rows of the grant.
//
// The outbox lives in the main database and the notification in the operations database, with no
// transaction across both: a delivery is repeated safely (the notification insert is idempotent by
// its delivery key) and a lost mark is repaired by the next delivery pass.
//
// Missing users, certifications and outbox rows are orm::ErrRecordNotFound; other database errors
// are returned as they come, and a failed transaction writes nothing.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/time.h"
#include "zelnor/database/accounts/accounts/records.h"
#include "zelnor/database/accounts/creators/records.h"
#include "zelnor/database/database.h"

namespace zelnor::database {

// With a handle whose automatic migration is on: creates or completes creator_profiles,
// creator_certifications and creator_certification_outbox, drops the index of the earlier schema
// and creates idx_creator_certification_user_history. Without a handle or with the flag off it does
// nothing. The first error is returned as it comes.
Status EnsureCreatorCertificationTables(const Database* db, const Context& ctx);

// Grants a certification, in one transaction that locks the user first. The caller fills UserID,
// Level, StartsAt, EndsAt, CreatedBy and the notification texts, and may fill ID as a request key:
// a stored certification with that id is a replay (the stored row comes back, nothing is written)
// when it is the same grant, and ErrCreatorCertificationConflict otherwise. An end not after now
// is ErrCreatorCertificationExpiredGrant (checked after the replay). The grant makes sure the user
// has a creator profile, stores the certification with its row times (now in UTC, whole
// microseconds) and an outbox row. StartsAt and EndsAt are cut to whole microseconds (UTC), as the
// row holds them, before the replay comparison and the insert. On success the record holds the
// stored row; on failure it is unchanged.
Status CreateCreatorCertification(const Database& db, const Context& ctx,
                                  CreatorCertificationPO* cert, const Time& now);

// Revokes the certification at now by actor; a revoked one keeps its first revocation.
Status RevokeCreatorCertification(const Database& db, const Context& ctx, std::string_view id,
                                  int64_t actor, const Time& now);

// The top-ranked certification in force at now of each user that has one, in one statement with
// the ids as one parameter (IDIn); an empty list answers an empty map without a statement.
Result<std::map<int64_t, CreatorCertificationPO>> EffectiveCreatorCertifications(
    const Database& db, const Context& ctx, std::span<const int64_t> userIDs, const Time& now);

// A page of certifications and the count of all that match.
struct CreatorCertificationPage {
  std::vector<CreatorCertificationPO> Certifications;
  int64_t Total = 0;
};

// Every certification (revoked ones too) whose user's e-mail or name contains search (its % and _
// act as wildcards: an operator's search) or whose user id is search, newest first; limit and
// offset are passed to the statement unchanged.
Result<CreatorCertificationPage> ListCreatorCertifications(const Database& db, const Context& ctx,
                                                           std::string_view search, int limit,
                                                           int offset);

// The one user with that e-mail (letter case ignored): none (also for a blank e-mail, without a
// statement) is orm::ErrRecordNotFound, two are ErrCreatorEmailAmbiguous.
Result<UserPO> CreatorCertificationUserByEmail(const Database& db, const Context& ctx,
                                               std::string_view email);

// The user's certifications in force at now whose notification is not delivered yet.
Result<std::vector<CreatorCertificationPO>> PendingCreatorCertificationNotifications(
    const Database& db, const Context& ctx, int64_t userID, const Time& now);

// Delivers the certification's notification into zelnor_notifications once (by its delivery key)
// and returns the notification's id, the first one's on a repeat.
Result<int64_t> DeliverCreatorCertificationNotification(const OperationsDatabase& db,
                                                        const Context& ctx,
                                                        const CreatorCertificationPO& cert);

// Records the delivery in the outbox (overwriting an earlier mark).
Status MarkCreatorCertificationDelivered(const Database& db, const Context& ctx,
                                         std::string_view id, int64_t notificationID,
                                         const Time& now);

// Whether the certification's notification was delivered.
Result<bool> CreatorCertificationNotificationDelivered(const Database& db, const Context& ctx,
                                                       std::string_view id);

// Records that the user has seen the certification: only the user's top-ranked one in force at
// now, once delivered, can be acknowledged (else orm::ErrRecordNotFound); a second
// acknowledgement keeps the first time.
Status AcknowledgeCreatorCertification(const Database& db, const Context& ctx, std::string_view id,
                                       int64_t userID, const Time& now);

}  // namespace zelnor::database
