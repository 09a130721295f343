/*
 * Reads and writes edit history rows, and keeps the state of recoverable generation jobs in the
 * JSON metadata of those rows. A claim inserts the row or finds the one already there, then
 * compares the request's identity with it. A mutation locks the row, lets a callback change it and
 * its decoded metadata, and writes a fixed set of columns back with a higher Revision. Both work
 * inside one transaction, and both refuse a row whose metadata does not decode.
 */
#include "zelnor/database/publishing/storyboards/generation_jobs.h"

#include <string>
#include <utility>

#include "zelnor/base/ids.h"
#include "zelnor/base/json/record.h"
#include "zelnor/database/caller_id.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/publishing/storyboards/records_internal.h"
#include "zelnor/orm/errors.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {

namespace {

// The match is exact and case-sensitive: "firstFrame" passes, "firstframe" does not.
bool knownGenerationSlot(std::string_view slot) {
  return slot == "video" || slot == "firstFrame" || slot == "lastFrame";
}

// "unknown" is a state a job may be stored in; an empty or unlisted text makes the metadata
// undecodable.
bool knownGenerationExecution(std::string_view execution) {
  return execution == "running" || execution == "succeeded" || execution == "failed" ||
         execution == "unknown";
}

// Whether the stored job answers the same request as the proposed one.
bool sameGenerationIdentity(const EditHistoryPO& proposed, const GenerationRecoveryMetadata& want,
                            const EditHistoryPO& stored) {
  // Stored metadata that does not decode counts as a different request, so a claim on such a row
  // ends in a conflict.
  Result<GenerationRecoveryMetadata> have = DecodeGenerationRecoveryMetadata(&stored);
  if (!have) return false;
  // Revision and Execution are left out on purpose of matching: a request repeated with Revision 1
  // still matches its job after mutations have brought it to Revision 4.
  return stored.StoryboardID == proposed.StoryboardID && stored.UserID == proposed.UserID &&
         stored.ClipID == proposed.ClipID && have->ClientRequestID == want.ClientRequestID &&
         have->AuthorityNamespace == want.AuthorityNamespace &&
         have->RequestFingerprint == want.RequestFingerprint;
}

// Whether metadata as a mutation leaves it would decode again.
bool decodableGenerationMetadata(const GenerationRecoveryMetadata& m) {
  // These conditions mirror the ones in DecodeGenerationRecoveryMetadata and must change together
  // with them, or a mutation could store what no later read accepts.
  return m.ProtocolVersion == 1 && m.Revision > 0 && knownGenerationExecution(m.Execution) &&
         knownGenerationSlot(m.Slot);
}

// Takes the session so that a transaction can pass its own. An edit id that belongs to another
// storyboard simply finds no row.
orm::Query<EditHistoryPO> scopedGenerationJob(const orm::Session& s, std::string_view storyboardID,
                                              std::string_view editID) {
  return s.Model<EditHistoryPO>().Where("edit_id = ? AND storyboard_id = ?", editID, storyboardID);
}

}  // namespace

// The generated id is written into the caller's record. The insert runs on a background context,
// so cancelling the caller's context does not stop it.
Status CreateEditHistory(const Database& db, const Context&, EditHistoryPO* record) {
  ZELNOR_RETURN_IF_ERROR(checkStoryboardRecordTexts(EditHistoryPO::OrmSchema(), record));
  if (record->EditID.empty()) record->EditID = NewUUIDv4();
  return db.DB.Create(Context::Background(), record);
}

// Unlike CreateEditHistory, this needs an id that passes the check and never makes one up. It too
// ignores the caller's context.
Status UpdateEditHistory(const Database& db, const Context&, EditHistoryPO* record) {
  if (Status st = CheckCallerID("edit id", record->EditID); !st) return Fail(st.error());
  ZELNOR_RETURN_IF_ERROR(checkStoryboardRecordTexts(EditHistoryPO::OrmSchema(), record));
  return db.DB.Save(Context::Background(), record);
}

// A null record, absent metadata, broken JSON and out-of-range values all give the same error. The
// lowest Revision accepted is 1.
Result<GenerationRecoveryMetadata> DecodeGenerationRecoveryMetadata(const EditHistoryPO* record) {
  if (record == nullptr || !record->Metadata) return Fail(ErrGenerationRecoveryUnsupported);
  GenerationRecoveryMetadata m;
  if (Status st = json::Unmarshal(record->Metadata->text, &m); !st) {
    return Fail(ErrGenerationRecoveryUnsupported);
  }
  if (m.ProtocolVersion != 1 || m.Revision <= 0 || !knownGenerationExecution(m.Execution) ||
      !knownGenerationSlot(m.Slot)) {
    return Fail(ErrGenerationRecoveryUnsupported);
  }
  return m;
}

// Leaves the record as it was when marshalling fails. The values are not validated here;
// MutateGenerationJob does that before it calls.
Status SetGenerationRecoveryMetadata(EditHistoryPO* record,
                                     const GenerationRecoveryMetadata& metadata) {
  Result<std::string> text = json::Marshal(metadata);
  if (!text) return Fail(text.error());
  record->Metadata = orm::Json(std::move(*text));
  return Ok();
}

Result<EditHistoryPO> GetScopedGenerationJob(const Database& db, const Context& ctx,
                                             std::string_view storyboardID,
                                             std::string_view editID) {
  // Blank ids get the same answer as a missing row, without a query.
  if (BlankID(storyboardID) || BlankID(editID)) return Fail(orm::ErrRecordNotFound);
  EditHistoryPO row;
  if (Status st = scopedGenerationJob(db.DB, storyboardID, editID).Take(ctx, &row); !st) {
    return Fail(st.error());
  }
  return row;
}

// The first claim of an edit id inserts the row and sets *claimed to true. A repeat of the same
// request succeeds with *claimed false and the existing row in *stored, so only one caller is told
// that it created the job.
Status ClaimStoryboardGenerationJob(const Database& db, const Context& ctx,
                                    const EditHistoryPO& proposed, EditHistoryPO* stored,
                                    bool* claimed) {
  *claimed = false;
  Result<GenerationRecoveryMetadata> want = DecodeGenerationRecoveryMetadata(&proposed);
  // Two empty values would compare equal in sameGenerationIdentity and let unrelated requests pass
  // as one.
  if (!want || want->ClientRequestID.empty() || want->RequestFingerprint.empty()) {
    return Error::New("invalid recoverable generation claim");
  }
  // A blank id would claim the one row stored with an empty edit id, whoever made it.
  if (Status st = CheckCallerID("edit id", proposed.EditID); !st) return Fail(st.error());
  // Both live outside the lambda because the conflict branch below still reads the row after the
  // transaction has failed.
  bool inserted = false;
  EditHistoryPO row;
  Status st = db.DB.Transaction(ctx, [&](orm::Session& tx) -> Status {
    EditHistoryPO insert = proposed;
    Result<int64_t> n = tx.Model<EditHistoryPO>()
                            .OnConflict(orm::OnConflict::DoNothing({"edit_id"}))
                            .Create(ctx, &insert);
    if (!n) return Fail(n.error());
    // An edit id already present is no error here: the insert affects 0 rows and the existing row
    // is read next.
    inserted = *n == 1;
    // Looks up by edit id alone, so a row of another storyboard surfaces as a conflict and not as
    // a missing record.
    if (Status read = tx.Model<EditHistoryPO>()
                          .Where("edit_id = ?", proposed.EditID)
                          .ForUpdate()
                          .Take(ctx, &row);
        !read) {
      return Fail(read.error());
    }
    if (!sameGenerationIdentity(proposed, *want, row)) return ErrGenerationRequestConflict;
    return Ok();
  });
  // A failed commit also lands here with inserted possibly true, which is why *claimed is set only
  // further down.
  if (!st) {
    // The row goes back only to a caller of its own storyboard and user: an edit id reused or
    // guessed by anyone else learns nothing of the job.
    if (st.error().Is(ErrGenerationRequestConflict) && row.StoryboardID == proposed.StoryboardID &&
        row.UserID == proposed.UserID) {
      *stored = std::move(row);
    }
    return Fail(st.error());
  }
  *stored = std::move(row);
  *claimed = inserted;
  return Ok();
}

// The callback must return true for its edits to be stored. *job is filled once it has run, even
// if a later step fails, so after an error it may show changes that were not committed.
Status MutateGenerationJob(const Database& db, const Context& ctx, std::string_view storyboardID,
                           std::string_view editID, const GenerationJobMutation& mutate,
                           EditHistoryPO* job) {
  if (Status st = CheckCallerID("storyboard id", storyboardID); !st) return Fail(st.error());
  if (Status st = CheckCallerID("edit id", editID); !st) return Fail(st.error());
  return db.DB.Transaction(ctx, [&](orm::Session& tx) -> Status {
    EditHistoryPO row;
    if (Status read = scopedGenerationJob(tx, storyboardID, editID).ForUpdate().Take(ctx, &row);
        !read) {
      return Fail(read.error());
    }
    Result<GenerationRecoveryMetadata> metadata = DecodeGenerationRecoveryMetadata(&row);
    if (!metadata) return Fail(metadata.error());
    // Saved before the callback can change it: for a move from "running" to "succeeded", the
    // update must still look for "running".
    const std::string statusRead = row.Status;
    const GenerationRecoveryMetadata identity = *metadata;
    Result<bool> changed = mutate(row, *metadata);
    *job = row;
    if (!changed) return Fail(changed.error());
    if (!*changed) return Ok();
    // A repeated claim compares these three: a change would refuse the job's own request.
    if (metadata->AuthorityNamespace != identity.AuthorityNamespace ||
        metadata->ClientRequestID != identity.ClientRequestID ||
        metadata->RequestFingerprint != identity.RequestFingerprint) {
      return ErrGenerationRequestConflict;
    }
    // Raised once per stored change, say from 3 to 4, and before the check below, so that the
    // value tested is the value written.
    metadata->Revision++;
    // Metadata that no longer decodes would end every later mutation and claim of the job.
    if (!decodableGenerationMetadata(*metadata)) return ErrGenerationObservationInvalid;
    metadata->UpdatedAt = tx.Now().UTC();
    if (Status set = SetGenerationRecoveryMetadata(&row, *metadata); !set) {
      *job = row;
      return Fail(set.error());
    }
    *job = row;
    // Only these columns reach the database. A callback's change to another field of the row would
    // show in *job but not be stored.
    orm::ColumnMap columns;
    columns.Set("status", row.Status);
    columns.Set("thread_id", row.ThreadID);
    columns.Set("result_resource_id", row.ResultResourceID);
    columns.Set("result_version", row.ResultVersion);
    columns.Set("error_message", row.ErrorMessage);
    columns.Set("completed_at", row.CompletedAt);
    columns.Set("metadata", row.Metadata);
    // The status condition backs up the row lock: if the status is no longer the one read, no row
    // matches and the error below rolls the transaction back.
    Result<int64_t> n = scopedGenerationJob(tx, storyboardID, editID)
                            .Where("status = ?", statusRead)
                            .UpdateColumns(ctx, columns);
    if (!n) return Fail(n.error());
    if (*n != 1) return Error::New("generation job changed while committing an observation");
    return Ok();
  });
}

// The version must belong to the given storyboard, clip and slot as well as the resource, so a
// result made for another clip is not found. Versions start at 1; 0 or less is answered without a
// query.
Result<ResourceVersionPO> GetGenerationResultVersion(
    const Database& db, const Context& ctx, std::string_view storyboardID, std::string_view clipID,
    std::string_view slotType, std::string_view resourceID, int64_t versionNumber) {
  if (BlankID(storyboardID) || BlankID(clipID) || BlankID(resourceID) || versionNumber <= 0) {
    return Fail(orm::ErrRecordNotFound);
  }
  ResourceVersionPO row;
  Status st = db.DB.Model<ResourceVersionPO>()
                  .Where(
                      "storyboard_id = ? AND clip_id = ? AND resource_type = ? AND "
                      "resource_id = ? AND version_number = ?",
                      storyboardID, clipID, slotType, resourceID, versionNumber)
                  .First(ctx, &row);
  if (!st) return Fail(st.error());
  return row;
}

}  // namespace zelnor::database
