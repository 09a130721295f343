// The database side of gallery media recognition: the due jobs, the worker queue of a job, a
// worker's start and finish, media bound to a publication under review that has none yet, and a
// reviewer's retry. A job's state lives in the template row itself: the media columns of the live
// row and the "media_binding" / "video_recognition" members of a staged revision (review_content);
// there is no job table.
//
// Worker cycle:
//
//   RecognitionTask after;  // (0, "", 0): the first page
//   Result<std::vector<RecognitionTask>> page = PendingReviewMedia(db, ctx, after, 100);
//   for (const RecognitionTask& job : *page) {
//     Result<std::string> queue = ResolveGalleryRecognitionQueue(db, ctx, job);   // "" : drop it
//     Result<std::optional<PublicationMediaBinding>> media = BeginRecognition(db, ctx, job);
//     ... analyse *media, then FinishRecognition(db, ctx, job, values, ok);
//   }
//
// Every write runs in one transaction that first locks the template row FOR UPDATE (a review
// decision locks it FOR NO KEY UPDATE, review_decisions.h), so registration, start, finish, retry
// and decisions of one template run one after another. Listing and queue resolution read without
// locks; start and finish test the job again under the lock: a job that is no longer current is
// no error (no binding, a finish that writes nothing). Writes here are plain column updates: no
// hooks, updated_at untouched.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/json/record.h"
#include "zelnor/database/database.h"
#include "zelnor/database/publishing/templaterecords/publication_media.h"
#include "zelnor/database/publishing/templaterecords/records.h"
#include "zelnor/database/publishing/templates/media_recognition.h"

namespace zelnor::database {

// One recognition job: the template, the media version of its binding and the generation.
struct RecognitionTask {
  int64_t TemplateID = 0;
  std::string MediaVersion;
  int64_t RecognitionGeneration = 0;
};

// A reviewer's request to recognise a view's media again.
struct RetryRecognitionRequest {
  std::string View;                           // "view": "review" or "live"
  std::string MediaVersion;                   // "media_version" seen; required
  std::optional<int64_t> ExpectedGeneration;  // "expected_generation" seen; required, >= 0
  std::string ReviewVersion;                  // "expected_review_version"; required for "review"

  static const json::Record<RetryRecognitionRequest>& JsonRecord();
};

// The current jobs after the job after (zero values for the first page), at most limit, ordered
// by (template id, media version, generation): the union of the live jobs and the staged ones, in
// one read outside any transaction. A triple both views hold is listed once. A job whose stored
// generation is no integer can never be current and is left out; the others are listed. On
// PostgreSQL each view's branch reads about one page, in id order from the cursor, through its
// partial index (idx_templates_video_recognition_open, kStagedRecognitionOpenIndex).
Result<std::vector<RecognitionTask>> PendingReviewMedia(const Database& db, const Context& ctx,
                                                        const RecognitionTask& after,
                                                        int64_t limit);

// The index the staged branch of PendingReviewMedia walks in id order from the cursor, as the live
// branch walks idx_templates_video_recognition_open (id, of the open live jobs): a partial btree
// index on templates (id) under that branch's predicate, built concurrently with the TV schema
// release's other template indexes.
inline constexpr std::string_view kStagedRecognitionOpenIndexName =
    "idx_templates_staged_recognition_open";
inline constexpr std::string_view kStagedRecognitionOpenIndex =
    "CREATE INDEX CONCURRENTLY IF NOT EXISTS idx_templates_staged_recognition_open ON "
    "public.templates (id) WHERE deleted_at IS NULL AND review_status IN ('pending', 'rejected') "
    "AND (review_content->'video_recognition' @> '{\"status\":\"pending\"}' "
    "OR review_content->'video_recognition' @> '{\"status\":\"running\"}')";

// The task queue of job: the live recognition's while the job is current there, else the staged
// revision's while current there, else "" (also for a missing or soft-deleted template).
Result<std::string> ResolveGalleryRecognitionQueue(const Database& db, const Context& ctx,
                                                   const RecognitionTask& job);

// A worker starts job: the binding to analyse, none when the job is no longer current.
Result<std::optional<PublicationMediaBinding>> BeginRecognition(const Database& db,
                                                                const Context& ctx,
                                                                const RecognitionTask& job);

// A worker reports job: "succeeded" with values when ok (invalid values are
// ErrInvalidMediaAttributes and nothing is written), else "failed" with the values kept.
Status FinishRecognition(const Database& db, const Context& ctx, const RecognitionTask& job,
                         const MediaValues& values, bool ok);

Result<TemplatesPO> RegisterReviewMedia(const Database& db, const Context& ctx,
                                        const TemplatesPO& seen,
                                        const PublicationMediaBinding& binding);

// RegisterReviewMedia checked against the review version seen (empty: ErrTVInvalid before any
// statement; another version, review status or status: ErrTVChanged).
Result<TemplatesPO> ConfirmReviewMedia(const Database& db, const Context& ctx,
                                       const TemplatesPO& seen,
                                       const PublicationMediaBinding& binding,
                                       std::string_view expectedVersion);

// Queues a finished ("succeeded" or "failed") recognition of one view of template id again at a
// generation above both views' for the same media, keeping its values and re-stamping reviewers'
// manual sources with the new generation. A malformed request is ErrTVInvalid before any
// statement; a missing template ErrTVNotFound; a view, status, version, generation or media that
// no longer fits ErrTVChanged. Returns the retried view's media.
Result<std::optional<GalleryMedia>> RetryGalleryRecognition(const Database& db, const Context& ctx,
                                                            int64_t id,
                                                            const RetryRecognitionRequest& request);

}  // namespace zelnor::database
