// The task centre's facts and its invite-slot table.
//
// A fact is one met objective of a task with the evidence key that proves it (a profile id, a brand
// kit id, a template id, a platform key, a publish target, an OAuth binding, an app id, an
// invitee's user id), so the host can tell a fact it has already seen.
//
// Task centre (facts.h, social_evidence.h). Plain reads, each its own statement, nothing locked or
// written; the tables of other families are read by name (the social post decoder is the core's
// SocialPostPayload column type; no family is linked). ReadTaskStaticFacts fills the caller's fact
// list and returns every failed check's error joined (texts on separate lines, each cause found
// with Is).
// The social walk pages the user's published targets 100 at a time by target id and matches each
// page's videos in chunks of 100 (candidates by resource id, then by project and path; then the
// owned live projects). The host's capability tables and the brand kit JSON columns come in tests
// from tests/support/taskcentre (CreateTaskCentreHostTables).
//
// Benchmark: bench/task_centre_bench (what it measures and its figures: bench/README.md).
//
// sweep atomicity: none, the family only reads (no operation writes a row or the schema)
// sweep lockorder: none, no operation writes or locks anything
// sweep text: none, no operation stores caller text (the reads take a numeric user id, and an app id that is not a positive integer sends nothing)
// sweep idlist: exempt ReadTaskStaticFacts, its MCP client ids are bound as one array (IDIn) and its task ids only select checks in memory
// Lock order: none: no operation writes or locks anything.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zelnor/base/time.h"
#include "zelnor/orm/schema.h"

namespace zelnor::database {

// Tasks and their objectives.
inline constexpr std::string_view kTaskCompleteProfile = "complete_profile";
inline constexpr std::string_view kTaskObjectiveProfileComplete = "profile_complete";
inline constexpr std::string_view kTaskSaveBrandkit = "save_brandkit";
inline constexpr std::string_view kTaskObjectiveBrandkitSaved = "brandkit_saved";
inline constexpr std::string_view kTaskPublishGallery = "publish_gallery";
inline constexpr std::string_view kTaskObjectiveGalleryPublic = "gallery_public";
inline constexpr std::string_view kTaskSocialConnectPost = "social_connect_post";
inline constexpr std::string_view kTaskObjectiveSocialBound = "social_bound";
inline constexpr std::string_view kTaskObjectiveSocialPosted = "social_posted";
inline constexpr std::string_view kTaskConnectMCP = "connect_mcp";
inline constexpr std::string_view kTaskObjectiveMCPAuthorized = "mcp_authorized";
inline constexpr std::string_view kTaskLikeApp = "like_app";
inline constexpr std::string_view kTaskObjectiveAppLiked = "app_liked";
inline constexpr std::string_view kTaskInviteFriends = "invite_friends";
inline constexpr std::string_view kTaskObjectiveInviteRegistered = "invite_registered";
inline constexpr std::string_view kTaskObjectiveInviteVideoSubmitted = "invite_video_submitted";

// The activity whose invite slots the referral facts read.
inline constexpr std::string_view kTaskInviteActivityClassroom = "classroom";

// One met objective.
struct TaskSourceFact {
  std::string TaskID;
  std::string ObjectiveID;
  std::string EvidenceKey;

  friend bool operator==(const TaskSourceFact&, const TaskSourceFact&) = default;
};

// The invitees frozen in a user's invite slots for one activity (table task_center_invite_slots).
// Created and filled by the host; this system only reads it.
struct TaskCenterInviteSlot {
  int64_t UserID = 0;
  std::string ActivityID;
  std::string EvidenceKey;      // the invitee's user id in decimal
  std::optional<int64_t> Slot;  // 1, 2 or 3
  std::optional<Time> CreatedAt;

  static constexpr std::string_view TableName() { return "task_center_invite_slots"; }
  static const orm::Schema& OrmSchema();
};

}  // namespace zelnor::database
