// The posting host's rows, as it writes them, for the social publishing tests and benchmark: a
// profile at the outside posting service, a social account reported under it, a batch with its
// targets, a publish job and its attempts. Each builder fills what the host fills and leaves the
// rest to the column defaults; adjust the result before writing it.
#pragma once

#include <cstdint>
#include <string>

#include "zelnor/base/time.h"
#include "zelnor/database/publishing/socialpublisher/records.h"

namespace zelnor::testsupport {

// An "active" profile of the user for the environment, id "profile-<user>-<environment>".
database::SocialPublisherZernioProfilePO SocialProfileRow(int64_t userID,
                                                          const std::string& environment);
// An "active", publishable account under the profile with the posting service's id.
database::SocialPublisherSocialAccountPO SocialAccountRow(int64_t userID,
                                                          const std::string& profileID,
                                                          const std::string& providerAccountID);
// A "draft" batch of the user under the profile, with a payload of one hashtag and one image.
database::SocialPublisherPublishBatchPO SocialBatchRow(int64_t userID, const std::string& profileID,
                                                       const std::string& batchID);
// A publish-enabled "draft" target of the batch for the account.
database::SocialPublisherPublishTargetPO SocialTargetRow(
    const database::SocialPublisherPublishBatchPO& batch, const std::string& socialAccountID,
    const std::string& targetID);
// The "pending" job of the batch with task id "task-<batch>".
database::SocialPublisherPublishJobPO SocialJobRow(
    const database::SocialPublisherPublishBatchPO& batch, const std::string& jobID);
// Attempt number attemptNo of the job, started at startedAt.
database::SocialPublisherPublishAttemptPO SocialAttemptRow(
    const database::SocialPublisherPublishJobPO& job, int64_t attemptNo, Time startedAt);

}  // namespace zelnor::testsupport
