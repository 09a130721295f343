// The evidence that a user posted one of their own ready videos through social publishing.
//
// ReadTaskSocialPostFact walks the user's published targets in target id order, 100 a page, takes
// the videos each post carried (the target payload's media, or the batch payload's when the
// target's is empty or, on the direct path, when the platform is "youtube") and answers the first
// target whose video is a ready video resource of the user in the workspace. Two paths: direct
// (a linked social account under the same posting profile, a platform post id) and connector (a
// connector job with a confirmed, published, non-writing step for the target). Plain reads, one
// statement each.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {

// One video a post carried.
struct taskVideoRef {
  std::string EvidenceKey;  // the publish target id the video proves
  std::string ResourceID;
  std::string VersionID;  // empty: the default version
  std::string Path;       // a storage path or URL of the video
  std::string ProjectID;  // the project the path belongs to

  friend bool operator==(const taskVideoRef&, const taskVideoRef&) = default;
};

// Targets read a page.
inline constexpr int kTaskSocialTargetPage = 100;
// References matched a chunk.
inline constexpr size_t kTaskVideoMatchChunk = 100;

// The first target id with a matching video, or empty; workspace is the public workspace id.
Result<std::string> ReadTaskSocialPostFact(const orm::Session& db, const Context& ctx, int64_t uid,
                                           std::string_view workspace, bool connector);

}  // namespace zelnor::database
