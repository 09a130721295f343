/*
 * Stores users' cloned voices and the single row that marks a user's first edit-video creation.
 * Writes check the id they are given before any statement is sent, and the updates of named voice
 * columns share one helper that finds the row by voice id. Deleting a voice only marks its row, so
 * the listing and the lookup by provider id filter on deleted_at while the lookup by voice id does
 * not. The two Ensure functions must have made the tables before the other functions can work.
 */
#include "zelnor/database/accounts/accounts/voices.h"

#include <string>
#include <utility>

#include "zelnor/database/accounts/accounts/caller_text.h"
#include "zelnor/database/accounts/accounts/optional_row.h"
#include "zelnor/database/caller_id.h"
#include "zelnor/orm/errors.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {
namespace {

// Writes exactly the given columns, empty values included, to the row of the voice id. The row
// count is dropped, so an unknown id succeeds without a change. There is no deleted_at condition:
// a soft-deleted voice is updated as well.
Status updateUserVoiceColumns(const Database& db, const Context& ctx, std::string_view voiceID,
                              const orm::ColumnMap& columns) {
  Status id = CheckCallerID("voice id", voiceID);
  if (!id) return Fail(id.error());
  Result<int64_t> n =
      db.DB.Model<UserVoicePO>().Where("voice_id = ?", voiceID).UpdateColumns(ctx, columns);
  if (!n) return Fail(n.error());
  return Ok();
}

}  // namespace

// Refuses a null or closed database first, since the transaction needs an open session.
Status EnsureUserVoiceTable(const Database* db) {
  if (db == nullptr || !db->DB.IsOpen()) return Fail(orm::ErrNotOpen);
  const Context ctx = Context::Background();
  // One transaction: a table created without its indexes would keep lacking them, since a later
  // run sees the table and stops.
  return db->DB.Transaction(ctx, [&](orm::Session& tx) -> Status {
    Result<bool> has = tx.HasTable(ctx, UserVoicePO::TableName());
    if (!has) return Fail(has.error());
    // An existing table is not compared with the record, so columns it lacks stay missing.
    if (*has) return Ok();
    return tx.AutoMigrate<UserVoicePO>(ctx);
  });
}

// Checks first and fills defaults afterwards, so a voice refused by a check comes back unchanged.
// After that the caller's record itself receives the provider and the times.
Status CreateUserVoice(const Database& db, const Context& ctx, UserVoicePO* voice) {
  Status id = CheckCallerID("voice id", voice->VoiceID);
  if (!id) return Fail(id.error());
  if (Status st =
          internal::checkAccountTexts({{"voice id", voice->VoiceID},
                                       {"voice name", voice->Name},
                                       {"voice provider id", voice->ProviderVoiceID},
                                       {"voice provider", voice->Provider},
                                       {"voice status", voice->Status},
                                       {"voice source audio key", voice->SourceAudioKey},
                                       {"voice preview audio key", voice->PreviewAudioKey}});
      !st) {
    return Fail(st.error());
  }
  if (voice->Provider.empty()) voice->Provider = std::string(kUserVoiceDefaultProvider);
  // One reading serves both fields, so a voice given no times starts with created_at equal to
  // updated_at. A time the caller did set is kept.
  const Time now = db.DB.Now();
  if (voice->CreatedAt.IsZero()) voice->CreatedAt = now;
  if (voice->UpdatedAt.IsZero()) voice->UpdatedAt = now;
  return db.DB.Create(ctx, voice);
}

// The row is found from the record itself, as no Where is given, so VoiceID must be set. Zero
// fields are skipped, which means this call cannot clear a column: an empty Name leaves the stored
// name alone. To empty the preview key, use UpdateUserVoicePreviewAudioKey.
Status UpdateUserVoice(const Database& db, const Context& ctx, UserVoicePO* voice) {
  Status id = CheckCallerID("voice id", voice->VoiceID);
  if (!id) return Fail(id.error());
  // Set before the update so that it counts as a non-zero field and is written with the rest.
  voice->UpdatedAt = db.DB.Now();
  Result<int64_t> n = db.DB.Model<UserVoicePO>().UpdatesNonZero(ctx, voice);
  if (!n) return Fail(n.error());
  return Ok();
}

Status UpdateUserVoiceStatus(const Database& db, const Context& ctx, std::string_view voiceID,
                             std::string_view status, std::string_view providerVoiceID) {
  orm::ColumnMap columns{{"status", status}, {"updated_at", db.DB.Now()}};
  // The column map writes whatever it holds, so the stored provider id is kept by leaving the
  // column out, not by passing an empty value.
  if (!providerVoiceID.empty()) columns.Set("provider_voice_id", providerVoiceID);
  return updateUserVoiceColumns(db, ctx, voiceID, columns);
}

// Goes through the column map because a non-zero update would skip an empty key, and here an empty
// key clears the column.
Status UpdateUserVoicePreviewAudioKey(const Database& db, const Context& ctx,
                                      std::string_view voiceID, std::string_view previewKey) {
  return updateUserVoiceColumns(db, ctx, voiceID,
                                {{"preview_audio_key", previewKey}, {"updated_at", db.DB.Now()}});
}

Status SoftDeleteUserVoice(const Database& db, const Context& ctx, std::string_view voiceID) {
  // Read once so that deleted_at and updated_at are equal.
  const Time now = db.DB.Now();
  return updateUserVoiceColumns(
      db, ctx, voiceID,
      {{"status", kUserVoiceStatusDeleted}, {"deleted_at", now}, {"updated_at", now}});
}

// A blank id answers nullopt without a statement. Soft-deleted voices are found too, so callers
// that must not use them have to look at DeletedAt.
Result<std::optional<UserVoicePO>> GetUserVoiceByID(const Database& db, const Context& ctx,
                                                    std::string_view voiceID) {
  if (BlankID(voiceID)) return std::optional<UserVoicePO>();
  return internal::optionalRow(db.DB.Model<UserVoicePO>().Where("voice_id = ?", voiceID), ctx,
                               RowPick::kTake);
}

// Both conditions are needed: a status write leaves deleted_at alone, so a deleted voice set to
// "ready" again would pass the status test. Other statuses, such as "failed", are left out. No
// match gives an empty vector.
Result<std::vector<UserVoicePO>> ListUserVoices(const Database& db, const Context& ctx,
                                                int64_t userID) {
  ZELNOR_ASSIGN_OR_RETURN(std::vector<UserVoicePO> rows,
                          db.DB.Model<UserVoicePO>()
                              .Where("user_id = ? AND status IN (?, ?) AND deleted_at IS NULL",
                                     userID, kUserVoiceStatusReady, kUserVoiceStatusCloning)
                              .Order("created_at DESC")
                              .All(ctx));
  return rows;
}

// Stricter than the listing: a voice still "cloning" is not found. The user id is part of the
// condition, so another user's voice with this provider id does not match.
Result<std::optional<UserVoicePO>> GetUserVoiceByProviderVoiceID(const Database& db,
                                                                 const Context& ctx, int64_t userID,
                                                                 std::string_view providerVoiceID) {
  if (BlankID(providerVoiceID)) return std::optional<UserVoicePO>();
  return db.DB.Model<UserVoicePO>()
      .Where("user_id = ? AND provider_voice_id = ? AND status = ? AND deleted_at IS NULL", userID,
             providerVoiceID, kUserVoiceStatusReady)
      .FirstOrNone(ctx);
}

// Unlike EnsureUserVoiceTable this migrates without an existence test, so an older table gains the
// columns it lacks.
Status EnsureUserEditVideoCreatedTable(const Database* db) {
  if (db == nullptr || !db->DB.IsOpen()) return Fail(orm::ErrNotOpen);
  const Context ctx = Context::Background();
  return db->DB.Transaction(
      ctx, [&](orm::Session& tx) -> Status { return tx.AutoMigrate<UserEditVideoCreatedPO>(ctx); });
}

Result<std::optional<UserEditVideoCreatedPO>> GetUserEditVideoCreated(const Database& db,
                                                                      const Context& ctx,
                                                                      int64_t userID) {
  return internal::optionalRow(db.DB.Model<UserEditVideoCreatedPO>().Where("user_id = ?", userID),
                               ctx, RowPick::kTake);
}

// A failed read is passed on as an error and never taken for a new user. The row-> reaches the
// optional inside the Result, so has_value here asks whether a row was found.
Result<bool> IsEditVideoNewUser(const Database& db, const Context& ctx, int64_t userID) {
  Result<std::optional<UserEditVideoCreatedPO>> row = GetUserEditVideoCreated(db, ctx, userID);
  if (!row) return Fail(row.error());
  return !row->has_value();
}

// The insert itself settles who was first, without a read before it: a conflict on user_id does
// nothing. After "thread-1", a call with "thread-2" leaves the row and its created_at as they were
// and still succeeds, so the caller cannot tell the two apart. Only the thread id is checked here;
// the resource and project ids may be empty.
Status SetUserCreatedVideo(const Database& db, const Context& ctx, int64_t userID,
                           std::string_view threadID, std::string_view resourceID,
                           std::string_view projectID) {
  Status id = CheckCallerID("thread id", threadID);
  if (!id) return Fail(id.error());
  UserEditVideoCreatedPO row;
  row.UserID = userID;
  row.ThreadID = std::string(threadID);
  row.ResourceID = std::string(resourceID);
  row.ProjectID = std::string(projectID);
  row.CreatedAt = db.DB.Now();
  Result<int64_t> n = db.DB.Model<UserEditVideoCreatedPO>()
                          .OnConflict(orm::OnConflict::DoNothing({"user_id"}))
                          .Create(ctx, &row);
  if (!n) return Fail(n.error());
  return Ok();
}

}  // namespace zelnor::database
