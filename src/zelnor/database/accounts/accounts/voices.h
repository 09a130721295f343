// The stores of cloned voices (user_voices) and of the first edit-video creation
// (user_edit_video_created).
//
// A voice with deleted_at set is left out of the listing and of the lookup by provider id, but the
// lookup by voice id still finds it; the statuses are the caller's ("cloning", "ready",
// "deleted") and no order between them is enforced. An edit-video row is written once per user.
// Lookups that find nothing answer nullopt; updates that match no row are no error. Ids naming a
// row are refused before any statement when blank or padded (writes, CheckCallerID) or answer none
// (reads).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/database/accounts/accounts/records.h"
#include "zelnor/database/database.h"

namespace zelnor::database {

inline constexpr std::string_view kUserVoiceDefaultProvider = "eleven_labs";
inline constexpr std::string_view kUserVoiceStatusCloning = "cloning";
inline constexpr std::string_view kUserVoiceStatusReady = "ready";
inline constexpr std::string_view kUserVoiceStatusDeleted = "deleted";

// ---- voices

// Creates user_voices when it is missing; an existing table is left alone. Background context.
Status EnsureUserVoiceTable(const Database* db);
// Inserts the voice; an empty provider becomes "eleven_labs", zero times become now.
Status CreateUserVoice(const Database& db, const Context& ctx, UserVoicePO* voice);
// updated_at := now (also into the record), then every non-zero field of the record on its row.
Status UpdateUserVoice(const Database& db, const Context& ctx, UserVoicePO* voice);
// status := status, updated_at := now, provider_voice_id only when the given one is not empty.
Status UpdateUserVoiceStatus(const Database& db, const Context& ctx, std::string_view voiceID,
                             std::string_view status, std::string_view providerVoiceID);
// preview_audio_key := key (also empty), updated_at := now.
Status UpdateUserVoicePreviewAudioKey(const Database& db, const Context& ctx,
                                      std::string_view voiceID, std::string_view previewKey);
// status := "deleted", deleted_at and updated_at := one reading of now.
Status SoftDeleteUserVoice(const Database& db, const Context& ctx, std::string_view voiceID);
// The voice of the id, soft-deleted or not.
Result<std::optional<UserVoicePO>> GetUserVoiceByID(const Database& db, const Context& ctx,
                                                    std::string_view voiceID);
// The user's "ready" and "cloning" voices not soft-deleted, newest first.
Result<std::vector<UserVoicePO>> ListUserVoices(const Database& db, const Context& ctx,
                                                int64_t userID);
// The user's "ready", not soft-deleted voice of the provider id (lowest voice id).
Result<std::optional<UserVoicePO>> GetUserVoiceByProviderVoiceID(const Database& db,
                                                                 const Context& ctx, int64_t userID,
                                                                 std::string_view providerVoiceID);

// ---- edit-video first use

// Creates user_edit_video_created or adds its missing columns, on every call. Background context.
Status EnsureUserEditVideoCreatedTable(const Database* db);
Result<std::optional<UserEditVideoCreatedPO>> GetUserEditVideoCreated(const Database& db,
                                                                      const Context& ctx,
                                                                      int64_t userID);
// True when the user has no edit-video row.
Result<bool> IsEditVideoNewUser(const Database& db, const Context& ctx, int64_t userID);
// Records the user's first edit-video creation (created_at now); later calls change nothing and
// succeed. A blank or padded thread id is refused.
Status SetUserCreatedVideo(const Database& db, const Context& ctx, int64_t userID,
                           std::string_view threadID, std::string_view resourceID,
                           std::string_view projectID);

}  // namespace zelnor::database
