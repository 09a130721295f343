// Share links to threads and projects.
//
//   SharePO share{.ShareId = "a1b2c3d4e5", .UserID = 7, .Type = "thread", .ThreadID = "th1",
//                 .ProjectID = "p1"};
//   Status st = CreateShare(db, ctx, &share);   // share.ShareId: the id stored
//   Result<std::optional<SharePO>> got = GetShareByID(db, ctx, share.ShareId);
//
// Creation runs under the account-deletion guard of the owner and project, one guarded insert per
// attempt; only a unique violation of the id is retried, with a generated id (10 hex digits), at
// most 10 attempts in all. A thread's share is stored only when the thread belongs to the share's
// user and project (the check is part of the insert), and it is deleted with its thread. Reads
// skip shares marked deleted, and GetShareByID also hides shares whose owner or project is being
// deleted, and a thread's share whose thread is gone or whose thread's owner or project is being
// deleted. Database errors are returned unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/database/conversations/conversations/records.h"
#include "zelnor/database/database.h"

namespace zelnor::database {

// Inserts the share. nullptr or an empty id: "share id is required". A taken id is replaced by a
// generated one (left in the record) and the insert tried again; after ten taken ids "failed to
// create share after 10 retries" (the record then holds an id never tried). A share with a thread
// id whose thread does not exist with the share's user and project: orm::ErrRecordNotFound,
// nothing written. Any other failure (the guard's refusals, a project that does not exist, a
// database error) ends it unchanged.
Status CreateShare(const Database& db, const Context& ctx, SharePO* share);

// The live share with this id; none when it is missing, marked deleted, or its owner or project is
// fenced for deletion, or (a thread's share) its thread is gone or the thread's owner or project
// is fenced for deletion.
Result<std::optional<SharePO>> GetShareByID(const Database& db, const Context& ctx,
                                            std::string_view shareID);

// Live shares, newest first; a blank thread or project id: none, without a statement.
Result<std::vector<SharePO>> ListSharesByUserID(const Database& db, const Context& ctx,
                                                int64_t userID);
Result<std::vector<SharePO>> ListSharesByThreadID(const Database& db, const Context& ctx,
                                                  std::string_view threadID);
Result<std::vector<SharePO>> ListSharesByProjectID(const Database& db, const Context& ctx,
                                                   std::string_view projectID);

// Removes the row, marked deleted or not; no row is no error.
Status DeleteShare(const Database& db, const Context& ctx, std::string_view shareID);

// True only for a unique or primary-key violation (SQLSTATE 23505; SQLite's UNIQUE and PRIMARY KEY
// constraint failures). NOT NULL, CHECK and foreign-key failures are not collisions.
bool IsDuplicateKeyError(const Error& err);

}  // namespace zelnor::database
