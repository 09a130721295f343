// The task centre's facts: which objectives of the onboarding and growth tasks a user has met,
// read from the database alone. Nothing here writes or locks; every query is its own plain read.
//
// ReadTaskStaticFacts runs seven checks in order (profile, brand kit, gallery, social accounts,
// social post, MCP client, app like), each only when its task (or, for the two social objectives,
// "social_connect_post:<objective>") is requested; an empty request reads every task. A failing
// check adds its error and the read goes on: the facts found come back with the errors joined
// into one (their texts on separate lines).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/database/accounts/taskcentre/records.h"
#include "zelnor/database/database.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {

// The text of the referral read's refusal of a frozen slot that names no valid invitee.
inline constexpr std::string_view kTaskInvalidInviteeIdentity =
    "invalid task center invitee identity";

// The facts found are in *facts (replaced) whether or not the result is an error; the error, when
// checks failed, holds each check's error (found with Is) and their texts joined by line breaks.
Status ReadTaskStaticFacts(const Database& db, const Context& ctx, int64_t uid,
                           std::string_view workspace,
                           const std::vector<std::string>& mcp_client_ids,
                           const std::vector<std::string>& task_ids,
                           std::vector<TaskSourceFact>* facts);

// "invite_registered" for at most three invitees (those frozen in the user's "classroom" slots
// first, then the lowest other ids), then "invite_video_submitted" for those rewarded for their
// first publication. All or nothing: any failure returns no facts.
Result<std::vector<TaskSourceFact>> ReadTaskReferralFacts(const Database& db, const Context& ctx,
                                                          int64_t uid);

// No error when the id names a public, published, live workflow app; orm::ErrRecordNotFound when
// not (without a statement for an id that is not a positive decimal integer).
Status TaskPublicApp(const Database& db, const Context& ctx, std::string_view app_id);

// The user's creator profile id when the profile is complete (a custom avatar and a title that is
// neither blank nor a placeholder), else empty. No profile: empty, no error.
Result<std::string> ReadTaskProfileFact(const orm::Session& db, const Context& ctx, int64_t uid);

// Whether the logos, palettes or fonts (JSON texts) hold any usable item.
bool TaskBrandContentValid(std::string_view logos, std::string_view palettes,
                           std::string_view fonts);

// "platform:<name>" for the known social platforms and their spellings, else empty.
std::string TaskSocialPlatformEvidence(std::string_view platform);

}  // namespace zelnor::database
