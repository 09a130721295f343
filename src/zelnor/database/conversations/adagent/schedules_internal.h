// The adagent family's internal helpers.
#pragma once

#include "zelnor/database/conversations/adagent/schedules.h"

namespace zelnor::database {

// At most max bytes, valid UTF-8 without a NUL byte and, when required, not blank.
bool adAgentScheduleString(std::string_view value, size_t max, bool required);

// What a writer of caller text answers before its first statement (the table probe included):
// unavailable without a session or once ctx has ended, a conflict when one of texts holds a NUL
// byte or invalid UTF-8, else ok.
Status adAgentScheduleTextsStorable(const Database& db, const Context& ctx,
                                    std::initializer_list<std::string_view> texts);

// User id above 0; scope, project id and thread id required, each at most 255 bytes.
bool adAgentScheduleIdentityValid(std::string_view scope, int64_t userID,
                                  std::string_view projectID, std::string_view threadID);

// A failed write is unavailable; anything but exactly one row written is a conflict.
Status adAgentScheduleAffected(const Result<int64_t>& written);

// Nil stays nil; a missing row is not found; a conflict stays; everything else is unavailable.
Error adAgentScheduleError(const Error& err);

// The caller's time in UTC to the microsecond; a zero time is the session clock's now.
Time adAgentScheduleTime(const Database& db, const Time& t);

// The quota lock's digest: SHA-256 of "ad_agent_schedule_quota" 0x1F user id 0x1F project id.
Sha256Digest adAgentScheduleQuotaDigest(int64_t userID, std::string_view projectID);

// The digest's first eight bytes as a big-endian signed number: the advisory lock key.
int64_t adAgentScheduleQuotaLockKey(int64_t userID, std::string_view projectID);

// Runs body in one transaction under the quota lock of the schedule's (user, project): on
// PostgreSQL the transaction's first statement takes the advisory lock; on SQLite the slot of
// adAgentScheduleCreateLocks() picked by the digest's first byte is held (waited for with ctx)
// until the transaction has ended. Any other dialect, a lock that cannot be taken or a context
// that ends while waiting for the slot is ErrAdAgentScheduleUnavailable.
Status adAgentScheduleCreateTx(const Database& db, const Context& ctx,
                               const AdAgentSchedulePO& schedule,
                               const std::function<Status(orm::Session& tx)>& body);

// The same for every text of the schedule (its ids, name, prompt, text model, configurations,
// request id and hash).
Status adAgentScheduleTextsStorable(const Database& db, const Context& ctx,
                                    const AdAgentSchedulePO& schedule);

}  // namespace zelnor::database
