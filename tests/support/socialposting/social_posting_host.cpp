/*
 * Builds in-memory rows for social publishing tests; nothing here touches a database, so the
 * caller adjusts each row and writes it. Identity flows downward through the arguments: a
 * profile's id goes into accounts and batches, a batch feeds its targets and jobs, and a job feeds
 * its attempts. Build parents first, because children take their parent's values as they stand at
 * the call.
 */
#include "tests/support/socialposting/social_posting_host.h"

namespace zelnor::testsupport {

using database::SocialPostMedia;

database::SocialPublisherZernioProfilePO SocialProfileRow(int64_t userID,
                                                          const std::string& environment) {
  database::SocialPublisherZernioProfilePO p;
  // User 7 in "test" gives "profile-7-test"; the same pair repeats the id.
  p.ProfileID = "profile-" + std::to_string(userID) + "-" + environment;
  p.UserID = userID;
  p.Environment = environment;
  p.ProfileName = "user " + std::to_string(userID);
  p.Status = "active";
  return p;
}

database::SocialPublisherSocialAccountPO SocialAccountRow(int64_t userID,
                                                          const std::string& profileID,
                                                          const std::string& providerAccountID) {
  database::SocialPublisherSocialAccountPO a;
  // The user is not part of these ids: provider id "a1" gives "account-a1" for whichever user is
  // passed.
  a.SocialAccountID = "account-" + providerAccountID;
  a.ProfileID = profileID;
  a.UserID = userID;
  a.ProviderAccountID = providerAccountID;
  a.Platform = "youtube";
  a.PlatformAccountID = "yt-" + providerAccountID;
  a.Username = "name-" + providerAccountID;
  a.Status = "active";
  a.HealthStatus = "healthy";
  a.IsPublishable = true;
  a.Permissions = database::JSONStringList({"upload"});
  return a;
}

database::SocialPublisherPublishBatchPO SocialBatchRow(int64_t userID, const std::string& profileID,
                                                       const std::string& batchID) {
  database::SocialPublisherPublishBatchPO b;
  b.BatchID = batchID;
  b.ProfileID = profileID;
  b.UserID = userID;
  b.Title = "post " + batchID;
  // Set separately from the batch's own title, so changing one later leaves the other as it was.
  b.PostPayload.Title = "post " + batchID;
  b.PostPayload.Content = "content";
  b.PostPayload.Hashtags = {"launch"};
  b.PostPayload.Media.items.push_back(SocialPostMedia{"res-" + batchID, "", "image", 0});
  return b;
}

database::SocialPublisherPublishTargetPO SocialTargetRow(
    const database::SocialPublisherPublishBatchPO& batch, const std::string& socialAccountID,
    const std::string& targetID) {
  database::SocialPublisherPublishTargetPO t;
  t.TargetID = targetID;
  t.BatchID = batch.BatchID;
  t.ProfileID = batch.ProfileID;
  t.SocialAccountID = socialAccountID;
  t.UserID = batch.UserID;
  // SocialBatchRow does not set Provider, so a test needing a particular one must set it on the
  // batch before this call.
  t.Provider = batch.Provider;
  t.Platform = "youtube";
  t.PostPayload = batch.PostPayload;
  t.PublishEnabled = true;
  return t;
}

database::SocialPublisherPublishJobPO SocialJobRow(
    const database::SocialPublisherPublishBatchPO& batch, const std::string& jobID) {
  database::SocialPublisherPublishJobPO j;
  j.JobID = jobID;
  j.BatchID = batch.BatchID;
  j.ProfileID = batch.ProfileID;
  j.UserID = batch.UserID;
  // Derived from the batch, not the job, so two jobs of batch "b1" share "task-b1".
  j.TaskID = "task-" + batch.BatchID;
  return j;
}

database::SocialPublisherPublishAttemptPO SocialAttemptRow(
    const database::SocialPublisherPublishJobPO& job, int64_t attemptNo, Time startedAt) {
  database::SocialPublisherPublishAttemptPO a;
  // Job "j1" with attempt 2 gives "j1-2"; reusing a number within a job repeats the id.
  a.AttemptID = job.JobID + "-" + std::to_string(attemptNo);
  a.JobID = job.JobID;
  a.TaskID = job.TaskID;
  a.BatchID = job.BatchID;
  a.ProfileID = job.ProfileID;
  a.UserID = job.UserID;
  a.AttemptNo = attemptNo;
  a.StartedAt = startedAt;
  return a;
}

}  // namespace zelnor::testsupport
