/*
 * Finds the first published target of a user whose post carried one of the user's own ready
 * videos. ReadTaskSocialPostFact pages through targets by id, turns each page's media into
 * references, and passes them to readTaskVideoEvidenceMatch, which fetches candidate versions in
 * bulk and pairs them with the references in memory. The SQL only narrows the candidates;
 * taskCandidateMatches makes the final decision, so a rule changed in one place has to be checked
 * against the other. Errors from a query or a payload end the walk, while an empty string means
 * that nothing matched.
 */
#include <algorithm>
#include <set>
#include <string>
#include <utility>

#include "zelnor/base/strings.h"
#include "zelnor/base/url.h"
#include "zelnor/database/accounts/taskcentre/social_evidence_internal.h"
#include "zelnor/database/id_lists.h"
#include "zelnor/database/social_post_columns.h"

namespace zelnor::database {
namespace {

constexpr std::string_view kTaskTargets = "social_publisher_publish_targets";

// One published target of a page.
struct taskSocialTarget {
  std::string TargetID;
  std::string Platform;
  SocialPostPayload Payload;
  SocialPostPayload BatchPayload;
};

// One candidate version.
struct taskVideoCandidate {
  std::string ResourceID;
  std::string VersionID;
  std::string OstrandeWorkspaceID;
  std::string ProjectID;
  std::string NASPath;
  std::string OSSKey;
};

// Turns a NULL column into an empty string, so the matching rules below need only one test for a
// value that is not set.
std::string taskText(const orm::Value& v) { return v.IsNull() ? std::string() : v.text(); }

// Builds the conditions both paths share, then adds those of one path. The four selected columns
// are read by position in readTaskSocialTargets, so the order here and there must stay the same.
// Ordering, cursor and page size are left to the caller.
orm::Query<void> taskTargetsQuery(const orm::Session& db, int64_t uid, std::string_view workspace,
                                  bool connector) {
  orm::Query<void> q =
      db.Table(std::string(kTaskTargets))
          .Select(
              "social_publisher_publish_targets.target_id, "
              "social_publisher_publish_targets.platform, "
              "social_publisher_publish_targets.post_payload, b.post_payload AS batch_payload")
          .Joins(
              "JOIN social_publisher_publish_batches b ON b.batch_id = "
              "social_publisher_publish_targets.batch_id")
          .Joins("LEFT JOIN projects p ON p.project_id = b.project_id")
          .Where(
              "social_publisher_publish_targets.user_id = ? AND "
              "social_publisher_publish_targets.status = 'published' AND "
              "social_publisher_publish_targets.deleted_at IS NULL AND b.user_id = ? AND "
              "b.deleted_at IS NULL",
              uid, uid);
  const std::string ws(workspace);
  if (connector) {
    // These conditions on p undo the effect of the LEFT JOIN: a batch without a project has NULL
    // there and drops out. A connector post therefore needs a live project of the user in the
    // workspace.
    q.Where("p.user_id = ? AND p.ostrande_workspace_id = ? AND p.is_deleted = ?", uid, ws, false)
        .Where(
            "b.provider = 'connector' AND b.submitted_at IS NOT NULL AND "
            "social_publisher_publish_targets.provider = 'connector' AND "
            "social_publisher_publish_targets.publish_enabled = ? AND "
            "social_publisher_publish_targets.submitted_at IS NOT NULL",
            true)
        .Where(
            "EXISTS (SELECT 1 FROM social_publisher_publish_jobs j JOIN "
            "social_publisher_connector_steps s ON s.job_id = j.job_id WHERE j.batch_id = "
            "b.batch_id AND j.user_id = b.user_id AND j.provider = 'connector_v2' AND "
            "s.target_id = social_publisher_publish_targets.target_id AND s.state = "
            "'published' AND NOT s.write_step AND s.manual_confirmed AND s.external_id <> '')");
  } else {
    // The direct path keeps batches with an empty project id, which is why projects is joined with
    // LEFT JOIN above. Such a batch is not tied to the workspace here; the video match does that
    // later. The account must agree with the target on profile and provider account, and with the
    // batch on profile.
    q.Joins(
         "JOIN social_publisher_social_accounts a ON a.social_account_id = "
         "social_publisher_publish_targets.social_account_id")
        .Where(
            "b.provider <> 'connector' AND social_publisher_publish_targets.provider <> "
            "'connector'")
        .Where(
            "(b.project_id = ? OR (p.user_id = ? AND p.ostrande_workspace_id = ? AND "
            "p.is_deleted = ?))",
            std::string(), uid, ws, false)
        .Where(
            "social_publisher_publish_targets.platform_post_id <> ? AND a.user_id = ? AND "
            "a.profile_id = social_publisher_publish_targets.profile_id AND b.profile_id = "
            "a.profile_id AND a.provider_account_id = "
            "social_publisher_publish_targets.provider_account_id",
            std::string(), uid);
  }
  return q;
}

Result<std::vector<taskSocialTarget>> readTaskSocialTargets(const Context& ctx,
                                                            const orm::Query<void>& q) {
  Result<orm::ResultSet> rs = q.Rows(ctx);
  if (!rs) return Fail(rs.error());
  std::vector<taskSocialTarget> out;
  out.reserve(rs->size());
  for (size_t i = 0; i < rs->size(); ++i) {
    taskSocialTarget t;
    t.TargetID = taskText(rs->At(i, 0));
    t.Platform = taskText(rs->At(i, 1));
    // A payload that cannot be decoded fails the whole read instead of skipping its target, so a
    // missing match is never reported on the strength of unread data.
    if (Status st = orm::ColumnType<SocialPostPayload>::Scan(rs->At(i, 2), &t.Payload); !st) {
      return Fail(st.error());
    }
    if (Status st = orm::ColumnType<SocialPostPayload>::Scan(rs->At(i, 3), &t.BatchPayload); !st) {
      return Fail(st.error());
    }
    out.push_back(std::move(t));
  }
  return out;
}

// The video references of one target (step 6 of the walk).
void addTaskTargetVideos(const taskSocialTarget& t, bool connector,
                         std::vector<taskVideoRef>* refs) {
  // Points at one of the two lists without copying it; both live in t, which outlasts the loop.
  // The batch list is a replacement, not an addition: the two are not merged.
  const std::vector<SocialPostMedia>* media = &t.Payload.Media.items;
  if (media->empty() || (!connector && t.Platform == "youtube"))
    media = &t.BatchPayload.Media.items;
  for (const SocialPostMedia& m : *media) {
    // The exact comparison relies on the decoder having trimmed and lower-cased the media type.
    // Media without a resource id is dropped, since a reference built here has no path to fall
    // back on.
    if (m.MediaType != "video" || m.ResourceID.empty()) continue;
    refs->push_back(taskVideoRef{
        .EvidenceKey = t.TargetID, .ResourceID = m.ResourceID, .VersionID = m.ResourceVersionID});
  }
}

// Appends rather than replaces, because the resource query and the path query of a chunk both
// collect into the same list. A version found by both appears twice, which does no harm to a
// search for the first match.
Status appendTaskCandidates(const Context& ctx, const orm::Query<void>& q,
                            std::vector<taskVideoCandidate>* out) {
  Result<orm::ResultSet> rs = q.Rows(ctx);
  if (!rs) return Fail(rs.error());
  for (size_t i = 0; i < rs->size(); ++i) {
    // The indexes follow kColumns in readTaskVideoEvidenceMatch: nas_path is the eighth column and
    // oss_key the ninth, hence 7 and 8. Columns 4 to 6 serve as filters in the query and are not
    // read.
    out->push_back(taskVideoCandidate{.ResourceID = taskText(rs->At(i, 0)),
                                      .VersionID = taskText(rs->At(i, 1)),
                                      .OstrandeWorkspaceID = taskText(rs->At(i, 2)),
                                      .ProjectID = taskText(rs->At(i, 3)),
                                      .NASPath = taskText(rs->At(i, 7)),
                                      .OSSKey = taskText(rs->At(i, 8))});
  }
  return Ok();
}

// Decides whether one candidate proves one reference. It repeats the resource, path and project
// tests of the queries because candidates are fetched for a whole chunk at once, so a row may have
// been brought in by a different reference.
bool taskCandidateMatches(const taskVideoRef& ref, const std::string& ref_path,
                          const taskVideoCandidate& c, std::string_view workspace,
                          const std::set<std::string>& owned) {
  const std::string want_version = ref.VersionID.empty() ? "default" : ref.VersionID;
  if (c.VersionID != want_version) return false;
  if (!ref.ResourceID.empty()) {
    if (c.ResourceID != ref.ResourceID) return false;
  } else if (ref_path.empty() || ref.ProjectID.empty() || ref.ProjectID != c.ProjectID) {
    return false;
  }
  // This also applies to a reference with a resource id: if it carries a path as well, that path
  // must equal one of the two stored ones.
  if (!ref_path.empty() && ref_path != c.NASPath && ref_path != c.OSSKey) return false;
  // An empty workspace on the candidate passes for now. With a project, ownership of the project
  // settles it; without one, the last line accepts it only if the workspace asked for is empty
  // too.
  if (!c.OstrandeWorkspaceID.empty() && c.OstrandeWorkspaceID != workspace) return false;
  if (!c.ProjectID.empty()) return owned.contains(c.ProjectID);
  return c.OstrandeWorkspaceID == workspace;
}

}  // namespace

std::string taskResourcePath(std::string_view path) {
  const std::string_view trimmed = TrimSpace(path);
  std::optional<URLParts> url = SplitURL(trimmed);
  if (!url) return std::string(trimmed);
  const std::string scheme = ToLower(url->scheme);
  if ((scheme != "http" && scheme != "https") || url->host.empty()) return std::string(trimmed);
  std::optional<std::string> decoded = PercentDecode(url->path);
  // A path with a broken percent escape falls back to the trimmed text, so the caller gets a
  // string in every case.
  if (!decoded) return std::string(trimmed);
  std::string_view p = *decoded;
  // Removes a single slash only: "//a.mp4" becomes "/a.mp4".
  if (!p.empty() && p.front() == '/') p.remove_prefix(1);
  return std::string(p);
}

Result<std::optional<taskVideoRef>> readTaskVideoEvidenceMatch(
    const orm::Session& db, const Context& ctx, int64_t uid, std::string_view workspace,
    const std::vector<taskVideoRef>& refs) {
  constexpr std::string_view kColumns =
      "resource_id, version_id, ostrande_workspace_id, project_id, owner_user_id, media_type, "
      "status, nas_path, oss_key";
  // Keeps the id lists of a statement bounded, since a page of targets can carry more videos than
  // targets. With 250 references the chunks are 0 to 99, 100 to 199 and 200 to 249, and a match in
  // an early chunk returns before the later ones are queried.
  for (size_t start = 0; start < refs.size(); start += kTaskVideoMatchChunk) {
    const size_t end = std::min(refs.size(), start + kTaskVideoMatchChunk);
    // Only ref_paths gets a size, as the initializer belongs to the last name. It holds one entry
    // per reference of the chunk, so reference i is found at i - start; the other lists grow only
    // as needed.
    std::vector<std::string> resource_ids, paths, project_ids, ref_paths(end - start);
    for (size_t i = start; i < end; ++i) {
      const taskVideoRef& r = refs[i];
      ref_paths[i - start] = taskResourcePath(r.Path);
      if (!r.ResourceID.empty()) {
        resource_ids.push_back(r.ResourceID);
      } else if (!r.ProjectID.empty() && !ref_paths[i - start].empty()) {
        // Paths and projects go into separate lists, so the pairing is lost in the query:
        // references (a, p1) and (b, p2) can also fetch path b of p1. taskCandidateMatches
        // restores the pairing.
        paths.push_back(ref_paths[i - start]);
        project_ids.push_back(r.ProjectID);
      }
    }
    auto candidates = [&]() {
      return db.Table("resource_versions_v2")
          .Select(std::string(kColumns))
          .Where("owner_user_id = ? AND media_type = ? AND status = ?", uid, std::string("video"),
                 std::string("ready"));
    };
    std::vector<taskVideoCandidate> found;
    if (!resource_ids.empty()) {
      orm::Query<void> q = candidates();
      // No version filter here: all ready versions of the resources are fetched, and the matcher
      // picks the one a reference names, or "default".
      q.Where("?", IDIn(db, "resource_id", DistinctIDs(resource_ids)));
      if (Status st = appendTaskCandidates(ctx, q, &found); !st) return Fail(st.error());
    }
    if (!paths.empty()) {
      const std::vector<std::string> distinct_paths = DistinctIDs(paths);
      orm::Query<void> q = candidates();
      q.Where("?", IDIn(db, "project_id", DistinctIDs(project_ids)))
          .Where("version_id = ?", std::string("default"))
          .Where("(? OR ?)", IDIn(db, "nas_path", distinct_paths),
                 IDIn(db, "oss_key", distinct_paths));
      if (Status st = appendTaskCandidates(ctx, q, &found); !st) return Fail(st.error());
    }
    // Holds the candidates' projects that are live, belong to the user and lie in the workspace. A
    // candidate whose project is missing from this set is refused, even though the version itself
    // belongs to the user.
    std::set<std::string> owned;
    std::vector<std::string> candidate_projects;
    for (const taskVideoCandidate& c : found) {
      if (!c.ProjectID.empty()) candidate_projects.push_back(c.ProjectID);
    }
    if (!candidate_projects.empty()) {
      Result<std::vector<std::string>> ids =
          db.Table("projects")
              .Where("?", IDIn(db, "project_id", DistinctIDs(candidate_projects)))
              .Where("user_id = ? AND ostrande_workspace_id = ? AND is_deleted = ?", uid,
                     std::string(workspace), false)
              .Pluck<std::string>(ctx, "project_id");
      if (!ids) return Fail(ids.error());
      owned.insert(ids->begin(), ids->end());
    }
    // References form the outer loop so that the answer follows their order and not the order in
    // which the database returned rows. ReadTaskSocialPostFact depends on this to name the lowest
    // matching target id.
    for (size_t i = start; i < end; ++i) {
      for (const taskVideoCandidate& c : found) {
        if (taskCandidateMatches(refs[i], ref_paths[i - start], c, workspace, owned)) {
          return std::optional<taskVideoRef>(refs[i]);
        }
      }
    }
  }
  return std::optional<taskVideoRef>();
}

Result<std::string> ReadTaskSocialPostFact(const orm::Session& db, const Context& ctx, int64_t uid,
                                           std::string_view workspace, bool connector) {
  std::string cursor;
  for (;;) {
    orm::Query<void> q = taskTargetsQuery(db, uid, workspace, connector);
    // The cursor takes up after the last id seen instead of skipping a number of rows, which works
    // only together with the ordering by the same column below.
    if (!cursor.empty()) q.Where("social_publisher_publish_targets.target_id > ?", cursor);
    q.Order("social_publisher_publish_targets.target_id").Limit(kTaskSocialTargetPage);
    Result<std::vector<taskSocialTarget>> page = readTaskSocialTargets(ctx, q);
    if (!page) return Fail(page.error());
    if (page->empty()) return std::string();
    std::vector<taskVideoRef> refs;
    for (const taskSocialTarget& t : *page) addTaskTargetVideos(t, connector, &refs);
    Result<std::optional<taskVideoRef>> match =
        readTaskVideoEvidenceMatch(db, ctx, uid, workspace, refs);
    if (!match) return Fail(match.error());
    if (match->has_value()) return (*match)->EvidenceKey;
    // A page that is not full is the last one. Exactly 100 targets without a match cost one more
    // query, which comes back empty and ends the loop above.
    if (page->size() < static_cast<size_t>(kTaskSocialTargetPage)) return std::string();
    cursor = page->back().TargetID;
  }
}

}  // namespace zelnor::database
