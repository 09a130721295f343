/*
 * Tracks recognition of template media as state stored in the template rows, where a job is the
 * triple of template id, media version and generation. That state can sit in two places, the live
 * columns and the review_content document of a staged revision, and one job may be current in
 * both. Registering or confirming media queues a job, PendingReviewMedia lists the open ones,
 * ResolveGalleryRecognitionQueue names a job's queue, and BeginRecognition and FinishRecognition
 * move its status on. RetryGalleryRecognition opens a higher generation, after which the older job
 * no longer matches. The writers lock the row before they read it, then decide and write within
 * that one transaction.
 */
#include "zelnor/database/publishing/templatereview/recognition_queue.h"

#include <algorithm>
#include <map>
#include <tuple>
#include <utility>

#include "zelnor/base/ids.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/publishing/templatereview/recognition_queue_internal.h"
#include "zelnor/database/publishing/templatereview/review_decisions.h"
#include "zelnor/database/publishing/templatereview/review_decisions_internal.h"
#include "zelnor/database/publishing/templates/publication_content.h"
#include "zelnor/database/publishing/templates/templates.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {

namespace {

// The statuses that writeRecognition stores. "pending" has no constant here; a retry sets it as a
// literal.
constexpr std::string_view kRecognitionRunning = "running";
constexpr std::string_view kRecognitionSucceeded = "succeeded";
constexpr std::string_view kRecognitionFailed = "failed";

// The listing: live jobs and staged jobs, keyset-paged by the row value of the triple. A stored
// generation that is no integer (a string, a fraction, an object) can never be current: the guard
// leaves such a job out (its generation NULL) instead of failing the whole listing on the cast.
//
// On PostgreSQL each branch takes the cursor, its order and the limit itself, so each reads about
// one page from its index in id order (the live branch idx_templates_video_recognition_open, the
// staged one idx_templates_staged_recognition_open), and the union of the two pages is ordered and
// cut again. "id >= ?" is the cursor's template id, stated apart from the row value so that the
// index scan can start there. A template holds at most one job in each branch (its live row, its
// one staged revision), so within a branch the id alone orders the triples, in the index's order.
constexpr std::string_view kPendingReviewMediaPostgres =
    "SELECT template_id, media_version, generation FROM ("
    "(SELECT template_id, media_version, generation FROM ("
    "SELECT id AS template_id, publication_media_binding->>'media_version' AS media_version, "
    "CASE WHEN jsonb_typeof(video_recognition_meta->'generation') = 'number' AND "
    "(video_recognition_meta->>'generation') ~ '^[0-9]{1,18}$' "
    "THEN CAST(video_recognition_meta->>'generation' AS bigint) END AS generation "
    "FROM templates "
    "WHERE deleted_at IS NULL AND video_recognition_status IN ('pending', 'running') AND id >= ?"
    ") live WHERE (template_id, media_version, generation) > (?, ?, ?) "
    "AND media_version <> '' AND generation > 0 ORDER BY template_id LIMIT ?) "
    "UNION "
    "(SELECT template_id, media_version, generation FROM ("
    "SELECT id AS template_id, review_content#>>'{media_binding,media_version}' AS media_version, "
    "CASE WHEN jsonb_typeof(review_content#>'{video_recognition,generation}') = 'number' AND "
    "(review_content#>>'{video_recognition,generation}') ~ '^[0-9]{1,18}$' "
    "THEN CAST(review_content#>>'{video_recognition,generation}' AS bigint) END AS generation "
    "FROM templates "
    "WHERE deleted_at IS NULL AND review_status IN ('pending', 'rejected') "
    "AND (review_content->'video_recognition' @> '{\"status\":\"pending\"}' "
    "OR review_content->'video_recognition' @> '{\"status\":\"running\"}') AND id >= ?"
    ") staged WHERE (template_id, media_version, generation) > (?, ?, ?) "
    "AND media_version <> '' AND generation > 0 ORDER BY template_id LIMIT ?)"
    ") jobs ORDER BY template_id, media_version, generation LIMIT ?";

// The listing for every dialect other than PostgreSQL. The cursor and the limit apply once, after
// the union, so it takes four arguments where the PostgreSQL text takes eleven. UNION rather than
// UNION ALL gives a job that is open in both the live row and the staged revision only once.
constexpr std::string_view kPendingReviewMediaText =
    "SELECT template_id, media_version, generation FROM ("
    "SELECT id AS template_id, json_extract(publication_media_binding, '$.media_version') "
    "AS media_version, CASE WHEN json_type(video_recognition_meta, '$.generation') = 'integer' "
    "THEN json_extract(video_recognition_meta, '$.generation') END AS generation FROM templates "
    "WHERE deleted_at IS NULL AND video_recognition_status IN ('pending', 'running') "
    "UNION "
    "SELECT id, json_extract(review_content, '$.media_binding.media_version'), "
    "CASE WHEN json_type(review_content, '$.video_recognition.generation') = 'integer' "
    "THEN json_extract(review_content, '$.video_recognition.generation') END "
    "FROM templates WHERE deleted_at IS NULL AND review_status IN ('pending', 'rejected') "
    "AND json_extract(review_content, '$.video_recognition.status') IN ('pending', 'running')"
    ") jobs WHERE (template_id, media_version, generation) > (?, ?, ?) "
    "AND media_version <> '' AND generation > 0 "
    "ORDER BY template_id, media_version, generation LIMIT ?";

// A job that can never be current: nothing to read.
bool recognitionJobBlank(const RecognitionTask& job) {
  // The same bounds as the listing's media_version <> '' and generation > 0, so a job refused here
  // is one the listing does not return either.
  return job.MediaVersion.empty() || job.RecognitionGeneration <= 0;
}

// The two statuses that both listings select. A change here must be made in the SQL texts too, or
// jobs would be listed that matches refuses, or the reverse.
bool recognitionOpen(std::string_view status) {
  return status == "pending" || status == kRecognitionRunning;
}

// Callers pass the transaction in which they locked the row with ForUpdate, so the update lands on
// the state they decided on.
Status writeRecognitionColumns(const orm::Session& tx, const Context& ctx, int64_t id,
                               const orm::ColumnMap& updates) {
  // An empty map is the normal result of a job that is current nowhere; no statement is sent then.
  if (updates.items().empty()) return Ok();
  Result<int64_t> n = tx.Model<TemplatesPO>().Where("id = ?", id).UpdateColumns(ctx, updates);
  if (!n) return Fail(n.error());
  return Ok();
}

// The stored document as raw members, one of them set to value, encoded again in key order.
Result<std::string> withRawMembers(std::string_view content,
                                   const std::map<std::string, std::string>& members) {
  // Values stay raw JSON, so members this code knows nothing about survive the rewrite. With
  // content {"b":1,"a":2} and members {a: 3} the result is {"a":3,"b":1}.
  std::map<std::string, json::RawJSON> fields;
  if (Status st = json::Unmarshal(content, &fields); !st) return Fail(st.error());
  // The value must already be encoded JSON, since it is inserted as it stands; a bare string
  // without quotes would not be valid here. A key that is absent from the document is added.
  for (const auto& [key, value] : members) fields[key] = json::RawJSON{value};
  return json::Marshal(fields);
}

// The recognition of a view stamped with status; values merged for a success.
Result<VideoRecognition> recognitionWith(const TemplatesPO& view, const RecognitionTask& job,
                                         std::string_view status, const MediaValues* values,
                                         Time now) {
  Result<VideoRecognition> r = Recognition(view);
  if (!r) return Fail(r.error());
  // Starts from the stored recognition and replaces only the status, so "running" and "failed"
  // leave earlier values and sources as they were.
  r->Status = std::string(status);
  if (status == kRecognitionSucceeded && values != nullptr) {
    // The source carries the job's generation and the caller's timestamp, which ties the merged
    // values to the run that produced them.
    MediaSource source{std::string(kMediaSourceMachine), 0, job.RecognitionGeneration, now};
    if (Status st = ApplyMediaValues(*r, *values, source); !st) return Fail(st.error());
  }
  return r;
}

// The request checks of a retry, before any statement.
bool retryRequestValid(int64_t id, const RetryRecognitionRequest& request) {
  // Covers what can be judged from the request alone; whether it still fits the row is decided
  // later under the lock.
  if (id <= 0 || request.MediaVersion.empty()) return false;
  // The generation must be given explicitly, and 0 is accepted: it stands for a recognition whose
  // stored generation is 0, and the retry then opens generation 1.
  if (!request.ExpectedGeneration || *request.ExpectedGeneration < 0) return false;
  // Only the review view needs a review version. Any View other than "review" or "live" makes the
  // request invalid.
  if (request.View == "review") return !request.ReviewVersion.empty();
  return request.View == "live";
}

}  // namespace

// ReviewVersion travels as "expected_review_version", so the member name and the JSON name differ.
const json::Record<RetryRecognitionRequest>& RetryRecognitionRequest::JsonRecord() {
  // Built once on first use and deliberately never destroyed, so the returned reference stays
  // valid even while other statics are torn down at exit.
  static const auto& r =
      *new auto(json::Record<RetryRecognitionRequest>("RetryRecognitionRequest")
                    .Field("view", &RetryRecognitionRequest::View)
                    .Field("media_version", &RetryRecognitionRequest::MediaVersion)
                    .Field("expected_generation", &RetryRecognitionRequest::ExpectedGeneration)
                    .Field("expected_review_version", &RetryRecognitionRequest::ReviewVersion));
  return r;
}

// Decides whether job is still the current one for view: same media version, same generation, and
// a status that is still open. A job for generation 3 fails once a retry has stored 4, and also
// once 3 itself has succeeded or failed, which makes a repeated finish a no-op. The template id is
// not compared, so the caller must have loaded view by job.TemplateID.
Result<bool> matches(const RecognitionTask& job, const TemplatesPO& view) {
  if (recognitionJobBlank(job)) return false;
  Result<std::string> version = TemplateMediaVersion(view);
  if (!version) return Fail(version.error());
  Result<VideoRecognition> r = Recognition(view);
  if (!r) return Fail(r.error());
  return *version == job.MediaVersion && r->Meta.Generation == job.RecognitionGeneration &&
         recognitionOpen(r->Status);
}

// Whether t holds a staged revision: review_content set and review_status "pending" or
// "rejected".
bool hasStagedRevision(const TemplatesPO& t) {
  return !t.ReviewContent.empty() && (t.ReviewStatus == "pending" || t.ReviewStatus == "rejected");
}

// Returns up to limit open jobs that sort strictly after the given one. To page on, pass the last
// task of the previous page; a task with id 0, an empty version and generation 0 starts before all
// positive ids.
Result<std::vector<RecognitionTask>> PendingReviewMedia(const Database& db, const Context& ctx,
                                                        const RecognitionTask& after,
                                                        int64_t limit) {
  // This choice and the argument lists below must agree, because the two texts have different
  // placeholders.
  const std::string_view sql =
      db.DB.Dialect() == orm::kPostgres ? kPendingReviewMediaPostgres : kPendingReviewMediaText;
  std::vector<std::tuple<int64_t, std::string, int64_t>> rows;
  if (db.DB.Dialect() == orm::kPostgres) {
    // Arguments follow the placeholders: for each of the two branches the id lower bound, the
    // cursor triple and the branch limit, then the outer limit. The outer one is needed because
    // two branches of limit 10 can yield 20 rows.
    ZELNOR_RETURN_IF_ERROR(db.DB.Scan(ctx, &rows, sql, after.TemplateID, after.TemplateID,
                                      after.MediaVersion, after.RecognitionGeneration, limit,
                                      after.TemplateID, after.TemplateID, after.MediaVersion,
                                      after.RecognitionGeneration, limit, limit));
  } else {
    ZELNOR_RETURN_IF_ERROR(db.DB.Scan(ctx, &rows, sql, after.TemplateID, after.MediaVersion,
                                      after.RecognitionGeneration, limit));
  }
  std::vector<RecognitionTask> out;
  out.reserve(rows.size());
  for (auto& [id, version, generation] : rows) {
    out.push_back(RecognitionTask{id, std::move(version), generation});
  }
  return out;
}

// Returns the queue name stored with the job, or an empty string when the job is blank, the
// template is not found, or neither view has the job as current. No transaction is opened here, so
// the job may go stale after the answer; writeRecognition checks it again under the lock.
Result<std::string> ResolveGalleryRecognitionQueue(const Database& db, const Context& ctx,
                                                   const RecognitionTask& job) {
  if (recognitionJobBlank(job)) return std::string();
  Result<TemplatesPO> t = GetTemplateByID(db, ctx, job.TemplateID);
  if (!t) {
    // A missing template is treated like a stale job, not as an error; other read errors are
    // passed on.
    if (t.error().Is(orm::ErrRecordNotFound)) return std::string();
    return Fail(t.error());
  }
  Result<bool> live = matches(job, *t);
  if (!live) return Fail(live.error());
  // The live row is asked first, so its queue is the answer when the job is current in both views.
  if (*live) {
    Result<VideoRecognition> r = Recognition(*t);
    if (!r) return Fail(r.error());
    return r->Meta.TaskQueue;
  }
  // Without a staged revision there is no second view to check, so the job is stale.
  if (!hasStagedRevision(*t)) return std::string();
  Result<TemplatesPO> view = LatestTemplatePublication(*t);
  if (!view) return Fail(view.error());
  Result<bool> staged = matches(job, *view);
  if (!staged) return Fail(staged.error());
  if (!*staged) return std::string();
  Result<VideoRecognition> r = Recognition(*view);
  if (!r) return Fail(r.error());
  return r->Meta.TaskQueue;
}

// The transaction body of BeginRecognition and FinishRecognition: status "running", "succeeded"
// (with values) or "failed" written to every view for which job is current. Returns the binding
// of the (last) view it is current for; none when it is current for none.
Result<std::optional<PublicationMediaBinding>> writeRecognition(const Database& db,
                                                                const Context& ctx,
                                                                const RecognitionTask& job,
                                                                std::string_view status,
                                                                const MediaValues* values) {
  // Returns before a transaction is opened, since a blank job could match no view.
  if (recognitionJobBlank(job)) return std::optional<PublicationMediaBinding>();
  using Binding = std::optional<PublicationMediaBinding>;
  return db.DB.Transaction<Binding>(ctx, [&](orm::Session& tx) -> Result<Binding> {
    Binding binding;
    // The lock keeps the live columns and review_content from changing between the checks below
    // and the single update at the end. Without it a concurrent retry could raise the generation
    // in between and be overwritten by this older job.
    ZELNOR_ASSIGN_OR_RETURN(
        std::optional<TemplatesPO> found,
        tx.Model<TemplatesPO>().Where("id = ?", job.TemplateID).ForUpdate().FirstOrNone(ctx));
    // No row means the job is current for nothing, reported as an empty binding and not as an
    // error.
    if (!found) return binding;
    const TemplatesPO& row = *found;
    // Taken once, so a success written to both views carries the same time in each.
    const Time now = tx.Now().UTC();
    orm::ColumnMap updates;
    // The two views are checked independently. If live is at generation 4 and staged at 5 for the
    // same media, a job for 5 changes only review_content.
    Result<bool> live = matches(job, row);
    if (!live) return Fail(live.error());
    if (*live) {
      Result<std::optional<PublicationMediaBinding>> b = TemplateMediaBinding(row);
      if (!b) return Fail(b.error());
      binding = std::move(*b);
      Result<VideoRecognition> r = recognitionWith(row, job, status, values, now);
      if (!r) return Fail(r.error());
      Result<orm::ColumnMap> cols = RecognitionColumns(*r);
      if (!cols) return Fail(cols.error());
      // Collected instead of written at once, so that live and staged changes go out in one
      // update.
      for (const auto& [column, value] : cols->items()) updates.Set(column, value);
    }
    if (hasStagedRevision(row)) {
      Result<TemplatesPO> view = LatestTemplatePublication(row);
      if (!view) return Fail(view.error());
      Result<bool> staged = matches(job, *view);
      if (!staged) return Fail(staged.error());
      if (*staged) {
        Result<std::optional<PublicationMediaBinding>> b = TemplateMediaBinding(*view);
        if (!b) return Fail(b.error());
        // Replaces a binding taken from the live row, so the staged one wins when both match.
        binding = std::move(*b);
        Result<VideoRecognition> r = recognitionWith(*view, job, status, values, now);
        if (!r) return Fail(r.error());
        // Based on the locked row's document, of which only the video_recognition member is
        // replaced; the rest of the staged content is carried over.
        Result<std::string> content = withCandidateRecognition(row.ReviewContent.text, *r);
        if (!content) return Fail(content.error());
        updates.Set("review_content", orm::Json(std::move(*content)));
      }
    }
    ZELNOR_RETURN_IF_ERROR(writeRecognitionColumns(tx, ctx, row.ID, updates));
    return binding;
  });
}

// An empty result tells the caller that the job is stale and nothing was written. A job already
// "running" still counts as open, so beginning it again succeeds and returns the binding again.
Result<std::optional<PublicationMediaBinding>> BeginRecognition(const Database& db,
                                                                const Context& ctx,
                                                                const RecognitionTask& job) {
  return writeRecognition(db, ctx, job, kRecognitionRunning, nullptr);
}

// Closes the job, from "pending" as well as from "running". A stale job also yields Ok, so success
// here does not prove that the result was stored. When ok is false, values is ignored.
Status FinishRecognition(const Database& db, const Context& ctx, const RecognitionTask& job,
                         const MediaValues& values, bool ok) {
  Result<std::optional<PublicationMediaBinding>> r =
      ok ? writeRecognition(db, ctx, job, kRecognitionSucceeded, &values)
         : writeRecognition(db, ctx, job, kRecognitionFailed, nullptr);
  if (!r) return Fail(r.error());
  return Ok();
}

// Returns content with its video_recognition member set to r. The review revision id is not part
// of this, so a status change or a retry leaves that column alone.
Result<std::string> withCandidateRecognition(std::string_view content, const VideoRecognition& r) {
  Result<std::string> recognitionJSON = json::Marshal(r);
  if (!recognitionJSON) return Fail(recognitionJSON.error());
  return withRawMembers(content, {{"video_recognition", std::move(*recognitionJSON)}});
}

// The transaction body of RegisterReviewMedia and ConfirmReviewMedia: binds binding to the
// publication under review of seen's template when that view has no media yet and the template is
// as seen, and queues its recognition on GalleryRecognitionQueue. A staged revision gets the media
// and a new review revision id (the live columns stay); a first publication gets the live binding
// and recognition columns. Without expected, a template that no longer fits is left alone without
// error; with it, that is ErrTVChanged. Returns the template with the changes applied.
Result<TemplatesPO> registerReviewMedia(const Database& db, const Context& ctx,
                                        const TemplatesPO& seen,
                                        const PublicationMediaBinding& binding,
                                        const std::optional<std::string_view>& expected) {
  return db.DB.Transaction<TemplatesPO>(ctx, [&](orm::Session& tx) -> Result<TemplatesPO> {
    TemplatesPO current;
    // Unlike in the retry below, a missing row is passed on here as the read's own error.
    if (Status read =
            tx.Model<TemplatesPO>().Where("id = ?", seen.ID).ForUpdate().First(ctx, &current);
        !read) {
      return Fail(read.error());
    }
    // The view is what is under review: the checks on status and media below look at it, while
    // owner, source and version are compared on the row.
    Result<TemplatesPO> view = LatestTemplatePublication(current);
    if (!view) return Fail(view.error());
    Result<std::string> currentVersion = reviewContentVersion(current);
    if (!currentVersion) return Fail(currentVersion.error());
    // Checked before the general fit, against the version the caller names; both statuses must
    // also be those the caller saw.
    if (expected && (*currentVersion != *expected || current.ReviewStatus != seen.ReviewStatus ||
                     current.Status != seen.Status)) {
      return Fail(ErrTVChanged);
    }
    Result<std::string> seenVersion = reviewContentVersion(seen);
    if (!seenVersion) return Fail(seenVersion.error());
    Result<std::string> viewMedia = TemplateMediaVersion(*view);
    if (!viewMedia) return Fail(viewMedia.error());
    // The view must have no media yet, so a second registration of the same template does not
    // replace the first binding. The version comparison catches content edited since seen was
    // read.
    const bool fits = !binding.MediaVersion.empty() && current.UserID == seen.UserID &&
                      current.SourceID == seen.SourceID && *currentVersion == *seenVersion &&
                      (view->Status == "pending" || view->Status == "rejected") &&
                      viewMedia->empty();
    if (!fits) {
      if (expected) return Fail(ErrTVChanged);
      // Hands back the row as just read under the lock, not the caller's older copy.
      return current;
    }
    // Copied before the binding is set, since PrepareReviewMedia is given the view both with and
    // without the new media.
    const TemplatesPO previous = *view;
    Result<std::string> bindingJSON = json::Marshal(binding);
    if (!bindingJSON) return Fail(bindingJSON.error());
    view->PublicationMediaBinding = orm::Json(*bindingJSON);
    if (Status prep = PrepareReviewMedia(*view, &previous, db.GalleryRecognitionQueue); !prep) {
      return Fail(prep.error());
    }
    // Read back only after PrepareReviewMedia, so that what is stored below is the prepared
    // recognition.
    Result<VideoRecognition> r = Recognition(*view);
    if (!r) return Fail(r.error());
    Result<orm::ColumnMap> cols = RecognitionColumns(*r);
    if (!cols) return Fail(cols.error());
    // Assumes a first publication: the live recognition columns plus the binding. The staged case
    // below replaces this map as a whole.
    orm::ColumnMap updates = std::move(*cols);
    updates.Set("publication_media_binding", orm::Json(*bindingJSON));
    if (hasStagedRevision(current)) {
      Result<std::string> recognitionJSON = json::Marshal(*r);
      if (!recognitionJSON) return Fail(recognitionJSON.error());
      // Binding and recognition are replaced together, so the staged document does not pair new
      // media with the recognition of the old state.
      Result<std::string> content = withRawMembers(
          current.ReviewContent.text,
          {{"media_binding", *bindingJSON}, {"video_recognition", *recognitionJSON}});
      if (!content) return Fail(content.error());
      // Copies the text, because the same content is moved into the updates two statements later;
      // moving it here would leave that update without its document.
      current.ReviewContent = orm::Json(*content);
      current.ReviewRevisionID = NewUUIDv4();
      // Assigning a new map drops the live columns gathered above, which is what keeps the
      // published row untouched while a revision is staged.
      updates = orm::ColumnMap{{"review_content", orm::Json(std::move(*content))},
                               {"review_revision_id", current.ReviewRevisionID}};
    } else {
      // Mirrors the column updates in memory, so the returned template agrees with what is
      // written.
      current.PublicationMediaBinding = orm::Json(*bindingJSON);
      if (Status stored = StoreRecognition(current, *r); !stored) return Fail(stored.error());
    }
    ZELNOR_RETURN_IF_ERROR(writeRecognitionColumns(tx, ctx, current.ID, updates));
    return current;
  });
}

// Passes no expected version, so a template that has moved on comes back unchanged instead of
// failing the call.
Result<TemplatesPO> RegisterReviewMedia(const Database& db, const Context& ctx,
                                        const TemplatesPO& seen,
                                        const PublicationMediaBinding& binding) {
  return registerReviewMedia(db, ctx, seen, binding, std::nullopt);
}

// The strict form: the caller must name the version it saw, and any mismatch is ErrTVChanged. An
// empty version is refused up front as ErrTVInvalid.
Result<TemplatesPO> ConfirmReviewMedia(const Database& db, const Context& ctx,
                                       const TemplatesPO& seen,
                                       const PublicationMediaBinding& binding,
                                       std::string_view expectedVersion) {
  if (expectedVersion.empty()) return Fail(ErrTVInvalid);
  return registerReviewMedia(db, ctx, seen, binding, expectedVersion);
}

// Reopens a finished recognition under a new generation and returns the media of the chosen view.
// The request must repeat the media version and generation the caller saw; for "review" the review
// version too. A template that no longer fits gives ErrTVChanged before anything is written.
Result<std::optional<GalleryMedia>> RetryGalleryRecognition(
    const Database& db, const Context& ctx, int64_t id, const RetryRecognitionRequest& request) {
  if (!retryRequestValid(id, request)) return Fail(ErrTVInvalid);
  return db.DB.Transaction<std::optional<GalleryMedia>>(
      ctx, [&](orm::Session& tx) -> Result<std::optional<GalleryMedia>> {
        TemplatesPO row;
        // Concurrent retries of one template queue up on this lock; the later one then reads the
        // raised generation and fails the check on ExpectedGeneration.
        if (Status read = tx.Model<TemplatesPO>().Where("id = ?", id).ForUpdate().First(ctx, &row);
            !read) {
          if (read.error().Is(orm::ErrRecordNotFound)) return Fail(ErrTVNotFound);
          return Fail(read.error());
        }
        Result<VideoRecognition> liveRecognition = Recognition(row);
        if (!liveRecognition) return Fail(liveRecognition.error());
        // Highest generation known so far. It starts from the live row even when the staged
        // revision is the target, so the new number lies above both.
        int64_t latest = liveRecognition->Meta.Generation;
        // Stays the row itself for a live retry, and also for a review retry without a staged
        // revision, which is the case of a first publication.
        TemplatesPO target = row;
        bool stagedTarget = false;
        if (hasStagedRevision(row)) {
          Result<TemplatesPO> view = LatestTemplatePublication(row);
          if (!view) return Fail(view.error());
          Result<std::string> viewMedia = TemplateMediaVersion(*view);
          if (!viewMedia) return Fail(viewMedia.error());
          // A job is identified by media version and generation, so a staged generation matters
          // only for the same media. Without this, live at 3 and staged at 5 would retry live as
          // 4, and later reach 5, a triple the staged view has already used.
          if (*viewMedia == request.MediaVersion) {
            Result<VideoRecognition> viewRecognition = Recognition(*view);
            if (!viewRecognition) return Fail(viewRecognition.error());
            latest = std::max(latest, viewRecognition->Meta.Generation);
          }
          if (request.View == "review") {
            target = std::move(*view);
            stagedTarget = true;
          }
        }
        if (request.View == "review") {
          // The version is computed from the whole row, while the status tested next is that of
          // the target view.
          Result<std::string> version = reviewContentVersion(row);
          if (!version) return Fail(version.error());
          if (*version != request.ReviewVersion ||
              (target.Status != "pending" && target.Status != "rejected")) {
            return Fail(ErrTVChanged);
          }
        } else if (row.Status != "approved" && row.Status != "unlisted") {
          return Fail(ErrTVChanged);
        }
        Result<VideoRecognition> r = Recognition(target);
        if (!r) return Fail(r.error());
        Result<std::string> targetMedia = TemplateMediaVersion(target);
        if (!targetMedia) return Fail(targetMedia.error());
        // Only a finished recognition can be retried; an open one still has a job that may report
        // back.
        if ((r->Status != kRecognitionFailed && r->Status != kRecognitionSucceeded) ||
            r->Meta.Generation != *request.ExpectedGeneration ||
            *targetMedia != request.MediaVersion) {
          return Fail(ErrTVChanged);
        }
        // With live at 3 and staged at 5 for the same media this gives 6. Since the stored
        // generation equals an expected one of at least 0, the result is at least 1, as matches
        // requires.
        const int64_t next = std::max(latest, r->Meta.Generation) + 1;
        // Built fresh, taking over only values and sources, so the earlier values remain readable
        // while the new run is open.
        VideoRecognition retried;
        retried.Values = r->Values;
        // Uses the queue configured now, which may differ from the one stored with the previous
        // generation.
        retried.Meta.TaskQueue = db.GalleryRecognitionQueue;
        retried.Meta.Generation = next;
        retried.Meta.Sources = r->Meta.Sources;
        if (retried.Meta.Sources) {
          for (auto& [key, source] : *retried.Meta.Sources) {
            // Manual sources move on to the new generation, while the others keep the generation
            // that produced them.
            if (source.Kind == kMediaSourceManual) source.Generation = next;
          }
        }
        retried.Status = "pending";
        // Updates the in-memory view as well, because ReviewMedia below builds the answer from
        // target and not from the database.
        if (Status stored = StoreRecognition(target, retried); !stored) return Fail(stored.error());
        orm::ColumnMap updates;
        // Exactly one of the two places is written. A retry of the staged revision leaves the live
        // columns alone, and a live retry leaves review_content alone.
        if (stagedTarget) {
          Result<std::string> content = withCandidateRecognition(row.ReviewContent.text, retried);
          if (!content) return Fail(content.error());
          updates.Set("review_content", orm::Json(std::move(*content)));
        } else {
          Result<orm::ColumnMap> cols = RecognitionColumns(retried);
          if (!cols) return Fail(cols.error());
          updates = std::move(*cols);
        }
        // Built before the update is sent, so a failure here returns without having written
        // anything.
        Result<std::optional<GalleryMedia>> media = ReviewMedia(target);
        if (!media) return Fail(media.error());
        ZELNOR_RETURN_IF_ERROR(writeRecognitionColumns(tx, ctx, row.ID, updates));
        return media;
      });
}

}  // namespace zelnor::database
