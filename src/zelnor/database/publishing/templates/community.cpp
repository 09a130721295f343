/*
 * Builds and runs the queries behind a creator's public page and the community list. The community
 * list gathers its filters in one query object, counts the matches and then reads one page from
 * the same object. The helpers for pinned templates and durations bind their ids as arrays, so the
 * number of statements does not grow with the number of ids. The like toggle is the one writer: it
 * locks the template row and runs the like helpers on a handle bound to that transaction, so the
 * like row and the counter commit or roll back together.
 */
#include "zelnor/database/publishing/templates/community.h"

#include <set>
#include <string>
#include <tuple>
#include <utility>

#include "zelnor/database/caller_id.h"
#include "zelnor/database/publishing/storyboards/records.h"
#include "zelnor/database/publishing/templaterecords/state.h"
#include "zelnor/database/publishing/templates/engagement.h"
#include "zelnor/database/publishing/templates/engagement_internal.h"
#include "zelnor/database/workspace/projects/records.h"
#include "zelnor/orm/errors.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {

namespace {

// The columns carry the table name because the community query may join template_likes.
// CreatorTemplatesByIDs spells out the same three tests without the prefix, so a change to what
// counts as public has to be made in both places.
constexpr std::string_view kCommunityPublicTemplate =
    "templates.status = ? AND templates.is_published = ? AND templates.publicly_visible = ?";

}  // namespace

Result<ListCommunityTemplatesResult> ListCommunityTemplates(const Database& db, const Context& ctx,
                                                            int64_t ownerID, int64_t viewerID,
                                                            bool favorites, bool tvShow,
                                                            std::string_view search, int limit,
                                                            int offset, const Time& now) {
  orm::Query<TemplatesPO> q = db.DB.Model<TemplatesPO>();
  if (ownerID > 0) q.Where("templates.user_id = ?", ownerID);
  // The test for 0 matters for a guest: with ownerID 0 and viewerID 0 the two are equal, and
  // without it the public filter would be dropped for the whole list.
  if (ownerID == 0 || ownerID != viewerID) {
    q.Where(std::string(kCommunityPublicTemplate), "approved", true, true);
  }
  if (favorites) {
    // An inner join gives one result row per matching like, so the list and its total rely on a
    // user having at most one like row per template.
    q.Joins("JOIN template_likes l ON l.template_id = templates.id AND l.user_id = ?", viewerID);
  }
  if (tvShow) {
    const Time utc = now.UTC();
    // The start is inclusive and the end exclusive: a certification that ends exactly at now no
    // longer counts. EXISTS keeps an author with several valid certifications from repeating each
    // template.
    q.Where(
        "EXISTS (SELECT 1 FROM creator_certifications c WHERE c.user_id = templates.user_id AND "
        "c.revoked_at IS NULL AND c.starts_at <= ? AND (c.ends_at IS NULL OR c.ends_at > ?) AND "
        "c.level IN (?, ?))",
        utc, utc, std::string("featured"), std::string("super"));
  }
  if (!search.empty()) {
    // The visitor's text is matched as it stands: "%", "_" and the backslash are escaped.
    const std::string pattern = "%" + templateSearchLikeEscaper.Replace(search) + "%";
    q.Where(
        R"(LOWER(templates.name) LIKE LOWER(?) ESCAPE '\' OR LOWER(templates.description) LIKE )"
        R"(LOWER(?) ESCAPE '\' OR EXISTS (SELECT 1 FROM users u WHERE u.id = templates.user_id )"
        R"(AND LOWER(u.name) LIKE LOWER(?) ESCAPE '\'))",
        pattern, pattern, pattern);
  }
  ListCommunityTemplatesResult out;
  // The count has to run before the limit and offset are put on the same query, as the total
  // covers the matches of all pages.
  Result<int64_t> total = q.Count(ctx);
  if (!total) return Fail(total.error());
  out.Total = *total;
  // Selecting templates.* keeps the columns of a joined like out of the record. The id breaks ties
  // between equal creation times, so that pages do not overlap or skip rows.
  q.Select("templates.*")
      .Order("templates.created_at DESC, templates.id DESC")
      .Limit(limit)
      .Offset(offset);
  ZELNOR_ASSIGN_OR_RETURN(out.Templates, q.All(ctx));
  return out;
}

Result<std::vector<TemplatesPO>> CreatorTemplatesByIDs(const Database& db, const Context& ctx,
                                                       const std::vector<int64_t>& ids,
                                                       int64_t owner, int64_t viewer) {
  if (ids.empty()) return std::vector<TemplatesPO>();
  orm::Query<TemplatesPO> q =
      db.DB.Model<TemplatesPO>().Where("id = ANY(?) AND user_id = ?", orm::Array(ids), owner);
  // Ids that fail the filters are left out without an error, so the result may be shorter than
  // ids.
  if (owner != viewer) {
    q.Where("status = ? AND is_published = ? AND publicly_visible = ?", "approved", true, true);
  }
  return q.All(ctx);
}

Status ValidateCreatorPinnedTemplates(const Database& db, const Context& ctx, int64_t userID,
                                      const std::vector<int64_t>& ids) {
  if (userID <= 0) return orm::ErrRecordNotFound;
  if (ids.size() > kMaxCreatorPinnedTemplates) return Errorf("at most 100 pinned templates");
  // Duplicates have to be refused before the count below: {4, 4} would match one row but have size
  // 2, and an owned template would look missing.
  std::set<int64_t> seen;
  for (int64_t id : ids) {
    if (id < 1 || !seen.insert(id).second) return Errorf("invalid or duplicate template_id");
  }
  // This comes after the user check, so an empty list for a user id of 0 is still an error.
  if (ids.empty()) return Ok();
  Result<int64_t> n = db.DB.Model<TemplatesPO>()
                          .Where("id = ANY(?) AND user_id = ?", orm::Array(ids), userID)
                          .Count(ctx);
  if (!n) return Fail(n.error());
  // The ids are distinct here, so the numbers agree just when each id matched a row. With one own
  // and one foreign id the count is 1 against a size of 2.
  if (*n != static_cast<int64_t>(ids.size())) return orm::ErrRecordNotFound;
  return Ok();
}

Result<std::map<int64_t, double>> CreatorTemplateDurations(
    const Database& db, const Context& ctx, const std::vector<TemplatesPO>& templates) {
  std::map<int64_t, double> out;
  std::vector<std::string> sources;
  std::set<std::string> seen;
  for (const TemplatesPO& t : templates) {
    // Several templates may share a source project; seen lets each source id into the array once.
    if (t.SourceType != "project" || BlankID(t.SourceID)) continue;
    if (seen.insert(t.SourceID).second) sources.push_back(t.SourceID);
  }
  if (sources.empty()) return out;

  Result<std::vector<std::string>> projects =
      db.DB.Model<ProjectPO>()
          .Where("project_id = ANY(?) AND type = ? AND is_deleted = ?", orm::Array(sources),
                 "video_editor", false)
          .Pluck<std::string>(ctx, "project_id");
  if (!projects) return Fail(projects.error());
  if (projects->empty()) return out;

  std::vector<std::tuple<std::string, double>> boards;
  // The selected columns must stay in the order of the tuple's members. The sort runs over all
  // projects together, which is enough because the loop below picks the first row of each.
  Status st = db.DB.Model<StoryboardPO>()
                  .Select("project_id, duration")
                  .Where("project_id = ANY(?)", orm::Array(*projects))
                  .Where("(workflow_node_id IS NULL OR workflow_node_id = '')")
                  .Order("created_at DESC, id DESC")
                  .Scan(ctx, &boards);
  if (!st) return Fail(st.error());
  // The first row of a project in that order is its newest free-standing storyboard.
  std::map<std::string, double> newest;
  // try_emplace keeps the value already there, so older rows of a project do not replace the
  // newest.
  for (const auto& [project, duration] : boards) newest.try_emplace(project, duration);

  // Every given template is looked up by its source id, as the projects were collected.
  for (const TemplatesPO& t : templates) {
    auto it = newest.find(t.SourceID);
    // A newest duration of 0 leaves the template out; there is no fallback to an older storyboard.
    // If the newest lasts 0 and the one before it 5, the template gets no entry.
    if (it != newest.end() && it->second > 0) out[t.ID] = it->second;
  }
  return out;
}

Result<ToggleCreatorTemplateLikeResult> ToggleCreatorTemplateLike(const Database& db,
                                                                  const Context& ctx,
                                                                  int64_t userID,
                                                                  int64_t templateID) {
  ZELNOR_RETURN_IF_ERROR(checkTemplateLikeUser(userID));
  return db.DB.Transaction<ToggleCreatorTemplateLikeResult>(
      ctx, [&](orm::Session& tx) -> Result<ToggleCreatorTemplateLikeResult> {
        // The lock read and the re-read fetch only what they use: the row lock is held until the
        // commit, so every microsecond spent decoding here is one more that other toggles wait.
        int64_t locked = 0;
        // A second toggle of the same template waits here until the first commits, so its like
        // test below sees the outcome of the first.
        Result<bool> found = tx.Model<TemplatesPO>()
                                 .Select("id")
                                 .Where("id = ?", templateID)
                                 .ForUpdate()
                                 .ScanRow(ctx, &locked);
        if (!found) return Fail(found.error());
        if (!*found) return Fail(orm::ErrRecordNotFound);
        // The helpers must get this handle and not db; otherwise their statements would run
        // outside the transaction that holds the lock and that a failure rolls back.
        const Database in = db.WithTx(tx);
        Result<bool> had = HasUserLikedTemplate(in, ctx, userID, templateID);
        if (!had) return Fail(had.error());
        Result<bool> changed = *had ? UnlikeTemplate(in, ctx, userID, templateID)
                                    : LikeTemplate(in, ctx, userID, templateID);
        if (!changed) return Fail(changed.error());
        // The counter moves just when a like row was really added or removed, which keeps it in
        // step with the rows.
        if (*changed) {
          if (Status inc = IncrementTemplateLikeCount(in, ctx, templateID, *had ? -1 : 1); !inc) {
            return Fail(inc.error());
          }
        }
        int64_t likeCount = 0;
        // The count is read back inside the transaction, while the lock is still held, so the
        // result carries this toggle's own change.
        Result<bool> again = tx.Model<TemplatesPO>()
                                 .Select("like_count")
                                 .Where("id = ?", templateID)
                                 .ScanRow(ctx, &likeCount);
        if (!again) return Fail(again.error());
        if (!*again) return Fail(orm::ErrRecordNotFound);
        ToggleCreatorTemplateLikeResult out;
        out.Liked = !*had;
        out.LikeCount = likeCount;
        return out;
      });
}

}  // namespace zelnor::database
