// Generation jobs of storyboard clips (storyboard_edit_history): one row per edit. Recoverable
// generations carry GenerationRecoveryMetadata; a repeated request finds the job its first
// delivery claimed instead of starting a second generation, and observations of the generation are
// written as numbered revisions of the metadata under the row lock and a guard on the status read.
#pragma once

#include <functional>
#include <string_view>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/database/database.h"
#include "zelnor/database/publishing/storyboards/records.h"

namespace zelnor::database {

// Gives the record a new UUID when its edit id is empty and inserts it; created_at is set when
// zero. Runs without the caller's context (Context::Background()).
Status CreateEditHistory(const Database& db, const Context& ctx, EditHistoryPO* record);

// Writes every column of the record by its edit_id, inserting the row when none has that id. Runs
// without the caller's context. A blank or padded edit id is refused (CheckCallerID) before any
// statement.
Status UpdateEditHistory(const Database& db, const Context& ctx, EditHistoryPO* record);

// The record's recovery metadata. ErrGenerationRecoveryUnsupported when the record is null, its
// metadata NULL or not an object of the metadata's fields (other keys are ignored), the protocol is
// not 1, the revision below 1, or the slot or execution outside its values (compared exactly).
Result<GenerationRecoveryMetadata> DecodeGenerationRecoveryMetadata(const EditHistoryPO* record);

// Encodes the metadata into the record's Metadata; an encoding error leaves the record unchanged.
Status SetGenerationRecoveryMetadata(EditHistoryPO* record,
                                     const GenerationRecoveryMetadata& metadata);

// The job with that edit id in that storyboard; orm::ErrRecordNotFound when none, and without a
// statement when either id is blank (empty or white space only).
Result<EditHistoryPO> GetScopedGenerationJob(const Database& db, const Context& ctx,
                                             std::string_view storyboardID,
                                             std::string_view editID);

// Claims the proposed job. Its metadata must decode and carry a client request id and a request
// fingerprint ("invalid recoverable generation claim", nothing sent), and a blank or padded edit
// id is refused with CheckCallerID, nothing sent. In one transaction: insert
// doing nothing on a conflict of edit_id (*claimed is whether it inserted), read the row FOR
// UPDATE into *stored, and compare the identity byte for byte (storyboard, user, clip, and the
// metadata's client request id, authority namespace and fingerprint; stored metadata that does not
// decode differs). A difference rolls back and returns ErrGenerationRequestConflict, with the
// stored row in *stored only when its storyboard and user are the proposal's (a caller that
// reuses or guesses another user's edit id gets an empty record).
Status ClaimStoryboardGenerationJob(const Database& db, const Context& ctx,
                                    const EditHistoryPO& proposed, EditHistoryPO* stored,
                                    bool* claimed);

// Changes a job under its row lock: returns whether it changed anything. It may change the record
// and the metadata; only status, thread_id, result_resource_id, result_version, error_message,
// completed_at and metadata are stored.
using GenerationJobMutation =
    std::function<Result<bool>(EditHistoryPO& job, GenerationRecoveryMetadata& metadata)>;

// In one transaction: reads the job FOR UPDATE (orm::ErrRecordNotFound when missing; a blank or
// padded id is refused with CheckCallerID, which wraps it, without a statement), decodes its
// metadata, runs the mutation. No change commits without a write. A changed authority namespace,
// client request id or request fingerprint is ErrGenerationRequestConflict (a repeated claim would
// no longer find its job). Otherwise the revision grows by one; metadata that would then not decode
// (protocol other than 1, revision below 1, slot or execution outside its values) is
// ErrGenerationObservationInvalid, so a job never commits metadata that ends its recovery.
// updated_at becomes the session's current time in UTC, and one UPDATE guarded by edit id,
// storyboard and the status read writes the seven columns; any other count than one row is
// "generation job changed while committing an observation". Every failure rolls back. *job is the
// record as the mutation left it, also on failure.
Status MutateGenerationJob(const Database& db, const Context& ctx, std::string_view storyboardID,
                           std::string_view editID, const GenerationJobMutation& mutate,
                           EditHistoryPO* job);

// The clip resource version a generation produced: the row of resource_versions with that
// storyboard, clip, resource_type (the slot type), resource and number, active or not.
// orm::ErrRecordNotFound when none, and without a statement when an id is blank or the number
// below 1.
Result<ResourceVersionPO> GetGenerationResultVersion(
    const Database& db, const Context& ctx, std::string_view storyboardID, std::string_view clipID,
    std::string_view slotType, std::string_view resourceID, int64_t versionNumber);

}  // namespace zelnor::database
