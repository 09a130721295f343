/*
 * Writes publications into the templates table, either straight into the live columns or as JSON
 * staged in review_content, and moves staged content live on approval. Each writing entry point
 * passes an account-deletion guard, opens a transaction on the handle the guard supplies, and
 * leaves the work to helpers that use that transaction's handle. A submission inserts when the
 * project has no template yet and otherwise versions the newest one; edits and approvals build on
 * LatestTemplatePublication of the locked row. The revision id ties the paths together: each
 * staging writes a new one, and a review is accepted just for the id stored at that moment.
 */
#include "zelnor/database/publishing/templates/publication.h"

#include <functional>
#include <span>
#include <utility>

#include "zelnor/base/ids.h"
#include "zelnor/base/json/reader.h"
#include "zelnor/database/caller_id.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/publishing/templates/guard.h"
#include "zelnor/database/publishing/templates/media_recognition.h"
#include "zelnor/database/publishing/templates/publication_content.h"
#include "zelnor/database/publishing/templates/publication_content_internal.h"
#include "zelnor/database/publishing/templates/templates.h"
#include "zelnor/database/publishing/templates/templates_internal.h"
#include "zelnor/database/publishing/templates/tv_labels.h"
#include "zelnor/database/workspace/projects/records.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {

namespace {

// Runs fn in one transaction on db (nested in the guard's transaction when db is bound to it).
Status publicationTx(const Database& db, const Context& ctx,
                     const std::function<Status(const Database&)>& fn) {
  // fn must send its statements through the Database it receives, which is bound to s; statements
  // sent through the outer db would not belong to this transaction.
  return db.DB.Transaction(ctx, [&](orm::Session& s) -> Status { return fn(db.WithTx(s)); });
}

// Each write path reads the clock once and passes the value on, so the times it stores in one row
// agree.
Time publicationNow(const Database& db) { return db.DB.Now().UTC(); }

// Inserts a new template with the visibility applied; restoreVisibility writes publicly_visible
// after the insert (whose column default would store a false value as true).
// The caller's text of a new template, refused before the insert when it cannot be stored whole.
Status checkPublicationText(const TemplatesPO& t) {
  // The first text refused decides the error, in this order and with the tags last; the label
  // tells the caller which field it was.
  const std::pair<std::string_view, const std::string*> fields[] = {
      {"name", &t.Name},
      {"description", &t.Description},
      {"cover path", &t.CoverPath},
      {"video cover path", &t.VideoCoverPath},
      {"preview path", &t.PreviewPath},
      {"aspect ratio", &t.AspectRatio},
      {"category", &t.Category},
  };
  for (const auto& [field, text] : fields) ZELNOR_RETURN_IF_ERROR(checkTemplateText(field, *text));
  for (const std::string& tag : t.Tag) ZELNOR_RETURN_IF_ERROR(checkTemplateText("tag", tag));
  return Ok();
}

// Works on t in place, and the order matters: initializePublication prepares the record, Create
// supplies the id, and the audit row and the visibility update both need that id.
Status insertPublication(const Database& tx, const Context& ctx, TemplatesPO* t, bool visible,
                         bool restoreVisibility) {
  const Time now = publicationNow(tx);
  if (Status st = initializePublication(t, visible, tx.GalleryRecognitionQueue, now); !st) {
    return Fail(st.error());
  }
  if (Status st = tx.DB.Create(ctx, t); !st) return Fail(st.error());
  // A template that is approved but private gets its own audit record in the same transaction, so
  // the row and its record are stored together or not at all.
  if (!visible && t->Status == "approved") {
    if (Status st = recordPrivateApproval(tx.DB, ctx, t->ID, t->UserID, now); !st) {
      return Fail(st.error());
    }
  }
  // The second write matters for a false value, which the insert would have stored as the column's
  // default of true. t is set as well, so the caller's record matches the row.
  if (!restoreVisibility) return Ok();
  t->PubliclyVisible = visible;
  Result<int64_t> n = tx.DB.Model<TemplatesPO>()
                          .Where("id = ?", t->ID)
                          .Updates(ctx, {{"publicly_visible", visible}});
  if (!n) return Fail(n.error());
  return Ok();
}

// Stages content as a new pending revision of template id; the live columns stay.
Status stagePublication(const Database& tx, const Context& ctx, int64_t id,
                        const TemplatePublicationContent& content, Time now) {
  Result<std::string> text = json::Marshal(content);
  if (!text) return Fail(text.error());
  // One UPDATE replaces content, status and id together, so an earlier staged revision is
  // overwritten and a reviewer still holding its id is refused. The row count is not examined;
  // both callers have already read and locked the row in this transaction.
  Result<int64_t> n = tx.DB.Model<TemplatesPO>()
                          .Where("id = ?", id)
                          .Updates(ctx, {{"review_content", orm::Json(std::move(*text))},
                                         {"review_status", "pending"},
                                         {"review_revision_id", std::string_view(NewUUIDv4())},
                                         {"updated_at", now}});
  if (!n) return Fail(n.error());
  return Ok();
}

// Only adds to the map; the caller writes it in the same UPDATE as the live columns, so content
// does not go live while its staged copy stays behind.
void clearStagedRevision(orm::ColumnMap* changes) {
  changes->Set("review_content", nullptr);
  changes->Set("review_status", "");
  changes->Set("review_revision_id", "");
}

// The version path of a submission: the candidate against the live template, both locked.
Status versionPublication(const Database& tx, const Context& ctx, TemplatesPO* candidate,
                          const TemplatesPO& live) {
  candidate->ID = live.ID;
  Result<TemplatesPO> latest = LatestTemplatePublication(live);
  if (!latest) return Fail(latest.error());
  // The comparison is with the newest version, staged or live, not with the live row alone. This
  // step comes before the binding check below, which then finds equal paths and can keep the
  // binding too.
  if (candidate->KeepPreviousPreview) {
    candidate->PreviewPath = latest->PreviewPath;
    candidate->MediaUploadedAt = latest->MediaUploadedAt;
  }
  // A binding belongs to one preview file, so it is carried over just when the path is unchanged.
  // With "a.mp4" stored and "b.mp4" submitted, the candidate keeps the binding it came with.
  if (candidate->PreservePublicationMedia && latest->PreviewPath == candidate->PreviewPath) {
    candidate->PublicationMediaBinding = latest->PublicationMediaBinding;
    candidate->MediaUploadedAt = latest->MediaUploadedAt;
  }
  // Has to follow the carried-over preview and binding, since it prepares the media from the
  // candidate's final values, and has to precede PublicationContent, which takes the snapshot that
  // is stored.
  if (Status st = PrepareReviewMedia(*candidate, &*latest, tx.GalleryRecognitionQueue); !st) {
    return Fail(st.error());
  }
  const Time now = publicationNow(tx);
  Result<std::optional<Time>> uploaded =
      submittedFileTime(*candidate, &*latest, &live, candidate->MediaUploadedAt, now);
  if (!uploaded) return Fail(uploaded.error());
  candidate->MediaUploadedAt = *uploaded;
  Result<TemplatePublicationContent> content = PublicationContent(*candidate);
  if (!content) return Fail(content.error());
  if (candidate->Status == "approved") {
    Result<orm::ColumnMap> updates = content->updates();
    if (!updates) return Fail(updates.error());
    orm::ColumnMap& changes = *updates;
    // Membership is settled in changes before the category check, because that check judges the
    // row as it would be after the update.
    PreserveTVMembership(live, changes);
    Status tv = RequireUpdatedTVCategory(tx.DB, ctx, live, changes);
    if (tv) {
      // Content, status, first-publication data and the cleared revision are collected in one map
      // and reach the row in a single UPDATE. RecordFirstPublication gets the map by pointer so
      // that it can add columns of its own.
      changes.Set("status", "approved");
      if (Status st = RecordFirstPublication(tx.DB, ctx, &changes, live, candidate->PubliclyVisible,
                                             candidate->UserID, now);
          !st) {
        return Fail(st.error());
      }
      changes.Set("is_published", candidate->PubliclyVisible);
      clearStagedRevision(&changes);
      changes.Set("updated_at", now);
      Result<int64_t> n = tx.DB.Model<TemplatesPO>().Where("id = ?", live.ID).Updates(ctx, changes);
      if (!n) return Fail(n.error());
      candidate->IsPublished = candidate->PubliclyVisible;
      return Ok();
    }
    // A missing TV category is the one error that does not end the submission: the version goes to
    // review instead. The changes map is dropped, the live columns stay as they are, and candidate
    // reports "pending" and unpublished to the caller.
    if (!tv.error().Is(ErrTVCategoryRequired)) return Fail(tv.error());
    candidate->Status = "pending";
    candidate->IsPublished = false;
  }
  return stagePublication(tx, ctx, live.ID, *content, now);
}

// The strict decoding of an edited content map: the first key whose value has the wrong JSON type
// fails with "invalid publication content: KEY".
Result<TemplatePublicationContent> decodeEditedContent(const json::Value& content) {
  TemplatePublicationContent decoded;
  // The whole object is tried first; on failure each member is decoded alone to find the key to
  // name. A number under "name" gives "invalid publication content: name".
  if (json::FromValue(content, &decoded, json::kStrict)) return decoded;
  for (const json::Member& m : content.Members()) {
    json::Value one = json::Value::Object();
    one.Set(m.key, m.value);
    TemplatePublicationContent scratch;
    if (!json::FromValue(one, &scratch, json::kStrict)) {
      return Fail(Errorf("invalid publication content: %s", m.key));
    }
  }
  // Reached when each member decodes alone but the whole does not, or when there are no members to
  // try.
  return Fail(Errorf("invalid publication content: %s", "content"));
}

// The proposed upload time of an edit: the caller's "media_uploaded_at" when it is a time.
std::optional<Time> editedUploadTime(const std::map<std::string, json::Value>& changes) {
  auto it = changes.find("media_uploaded_at");
  // An absent or unusable value becomes the zero Time inside a filled optional, not an empty
  // optional.
  if (it == changes.end()) return Time();
  std::optional<Time> t;
  if (!json::FromValue(it->second, &t) || !t) return Time();
  return t;
}

Status applyCreatorEdit(const Database& tx, const Context& ctx, int64_t id,
                        const std::map<std::string, json::Value>& changes) {
  TemplatesPO live;
  // The row lock makes edits of one template run in turn, so a second edit starts from the version
  // the first one staged instead of overwriting it.
  if (Status st = tx.DB.Model<TemplatesPO>().Where("id = ?", id).ForUpdate().First(ctx, &live);
      !st) {
    return Fail(st.error());
  }
  Result<TemplatesPO> newest = LatestTemplatePublication(live);
  if (!newest) return Fail(newest.error());
  // A copy taken before the edit: newest is changed below, while previous stays the base that the
  // media and upload-time steps compare with.
  const TemplatesPO previous = *newest;
  Result<TemplatePublicationContent> current = PublicationContent(*newest);
  if (!current) return Fail(current.error());
  // The trip through JSON turns the current content into an object whose keys serve as the list of
  // editable fields.
  Result<std::string> encoded = json::Marshal(*current);
  if (!encoded) return Fail(encoded.error());
  Result<json::Value> content = json::Parse(*encoded);
  if (!content) return Fail(content.error());

  auto apply = [&](const std::string& key, const json::Value& value) -> Status {
    // Skipped because the stored time is worked out after all other keys, by submittedFileTime,
    // with the caller's value as a proposal.
    if (key == "media_uploaded_at") return Ok();
    // A value that is not a string also enters here, and the strict decoding later refuses it.
    // Sending the same path again leaves binding and recognition untouched.
    if (key == "preview_path" && newest->SourceType == "project" &&
        !(value.IsString() && value.AsString() == newest->PreviewPath)) {
      newest->PublicationMediaBinding = orm::Json();
      if (Status st = PrepareReviewMedia(*newest, &previous, ""); !st) return Fail(st.error());
      Result<VideoRecognition> r = Recognition(*newest);
      if (!r) return Fail(r.error());
      Result<std::string> text = json::Marshal(*r);
      if (!text) return Fail(text.error());
      Result<json::Value> v = json::Parse(*text);
      if (!v) return Fail(v.error());
      content->Set("media_binding", json::Value::Null());
      content->Set("video_recognition", std::move(*v));
    }
    const std::string name = key == "tag" ? "tags" : key;
    // Keys missing from the encoded content are ignored without an error.
    if (content->Find(name) != nullptr) content->Set(name, value);
    return Ok();
  };
  // Goes first because it may rewrite media_binding and video_recognition; applied later, it would
  // overwrite values the caller sent for those keys.
  if (auto it = changes.find("preview_path"); it != changes.end()) {
    if (Status st = apply(it->first, it->second); !st) return Fail(st.error());
  }
  for (const auto& [key, value] : changes) {
    if (key == "preview_path") continue;
    if (Status st = apply(key, value); !st) return Fail(st.error());
  }
  // newest takes the new path only now, as apply compares against the old one. submittedFileTime
  // then sees the new path in newest and the old one in previous.
  if (auto it = changes.find("preview_path"); it != changes.end() && it->second.IsString()) {
    newest->PreviewPath = it->second.AsString();
  }
  const Time now = publicationNow(tx);
  Result<std::optional<Time>> uploaded =
      submittedFileTime(*newest, &previous, &live, editedUploadTime(changes), now);
  if (!uploaded) return Fail(uploaded.error());
  content->Set("media_uploaded_at",
               *uploaded ? json::Value::String((*uploaded)->UTC().FormatRFC3339Nano())
                         : json::Value::Null());
  // Decoding comes before the write, so a value of the wrong type leaves the row as it was.
  Result<TemplatePublicationContent> staged = decodeEditedContent(*content);
  if (!staged) return Fail(staged.error());
  return stagePublication(tx, ctx, id, *staged, now);
}

Status decideReview(const Database& tx, const Context& ctx, int64_t id,
                    const std::string& revisionID, bool approve, int64_t reviewerID,
                    const std::optional<std::vector<std::string>>& tags) {
  TemplatesPO row;
  if (Status st = tx.DB.Model<TemplatesPO>().Where("id = ?", id).ForNoKeyUpdate().First(ctx, &row);
      !st) {
    return Fail(st.error());
  }
  // The empty id is tested by itself because a row with nothing staged stores "", which would
  // otherwise match. If the author stages B while the reviewer looks at A, the decision on A is
  // refused.
  if (revisionID.empty() || revisionID != row.ReviewRevisionID || row.ReviewContent.empty() ||
      (row.ReviewStatus != "pending" && row.ReviewStatus != "rejected")) {
    return ErrTemplateReviewChanged;
  }
  const Time now = publicationNow(tx);
  orm::ColumnMap changes;
  // Content and revision id stay stored, so the same revision can still be approved later.
  if (!approve) {
    changes.Set("review_status", "rejected");
    changes.Set("updated_at", now);
  } else {
    Result<TemplatesPO> latest = LatestTemplatePublication(row);
    if (!latest) return Fail(latest.error());
    Result<TemplatePublicationContent> content = PublicationContent(*latest);
    if (!content) return Fail(content.error());
    // With live tags [a], staged tags [b] and a tags argument [c], an approved project template
    // keeps [a]; otherwise [c] wins, or [b] when no argument is given. The choice must precede
    // updates(), which turns content into columns.
    if (row.SourceType == "project" && row.Status == "approved") {
      content->Tags = row.Tag;
    } else if (tags) {
      content->Tags = *tags;
    }
    Result<orm::ColumnMap> updates = content->updates();
    if (!updates) return Fail(updates.error());
    changes = std::move(*updates);
    PreserveTVMembership(row, changes);
    // Unlike a submission, an approval without a TV category fails, and the revision stays staged.
    if (Status st = RequireUpdatedTVCategory(tx.DB, ctx, row, changes); !st) {
      return Fail(st.error());
    }
    changes.Set("status", "approved");
    changes.Set("is_published", content->PubliclyVisible);
    changes.Set("reviewed_at", now);
    if (Status st = RecordFirstPublication(tx.DB, ctx, &changes, row, content->PubliclyVisible,
                                           reviewerID, now);
        !st) {
      return Fail(st.error());
    }
    changes.Set("reviewed_by", reviewerID);
    changes.Set("updated_at", now);
    clearStagedRevision(&changes);
  }
  Result<int64_t> n = tx.DB.Model<TemplatesPO>().Where("id = ?", id).Updates(ctx, changes);
  if (!n) return Fail(n.error());
  return Ok();
}

}  // namespace

Status CreateTemplate(const Database& db, const Context& ctx, TemplatesPO* t,
                      std::optional<bool> visibility) {
  // Runs before the guard and the transaction, so refused text costs no statement.
  ZELNOR_RETURN_IF_ERROR(checkPublicationText(*t));
  return WithTemplateAccountDeletionWrite(db, ctx, *t, [&](const Database& guarded) -> Status {
    return publicationTx(guarded, ctx, [&](const Database& tx) -> Status {
      const bool visible = visibility.value_or(true);
      // Only a requested private visibility needs writing after the insert.
      return insertPublication(tx, ctx, t, visible, visibility.has_value() && !visible);
    });
  });
}

Result<std::optional<TemplatesPO>> GetProjectPublicationTemplate(const Database& db,
                                                                 const Context& ctx,
                                                                 const std::string& projectID) {
  if (BlankID(projectID)) return std::optional<TemplatesPO>();
  TemplatesPO t;
  Status st = db.DB.Model<TemplatesPO>()
                  .Where("source_type = ? AND source_id = ?", "project", projectID)
                  .Order("id DESC")
                  .Take(ctx, &t);
  if (!st) {
    if (st.error().Is(orm::ErrRecordNotFound)) return std::optional<TemplatesPO>();
    return Fail(st.error());
  }
  return std::optional<TemplatesPO>(std::move(t));
}

Status SubmitProjectPublication(const Database& db, const Context& ctx, TemplatesPO* candidate) {
  if (Status st = CheckCallerID("publication project id", candidate->SourceID); !st) {
    return Fail(st.error());
  }
  ZELNOR_RETURN_IF_ERROR(checkPublicationText(*candidate));
  const bool guarded = db.DB.IsOpen() && db.AccountDeletionGuardsEnabled();
  std::optional<TemplatesPO> before;
  // The guard needs to know the stored template as well as the candidate, but the locked read
  // happens inside it. This early read is therefore a preview that has to be confirmed under the
  // lock.
  if (guarded) {
    Result<std::optional<TemplatesPO>> read =
        GetProjectPublicationTemplate(db, ctx, candidate->SourceID);
    if (!read) return Fail(read.error());
    before = std::move(*read);
  }
  // The span points into before, which has to stay unchanged until the guarded write returns.
  std::span<const TemplatesPO> related;
  if (before) related = std::span<const TemplatesPO>(&*before, 1);
  return WithTemplateAccountDeletionWrite(
      db, ctx, *candidate,
      [&](const Database& g) -> Status {
        return publicationTx(g, ctx, [&](const Database& tx) -> Status {
          // The project's columns are not used; the row is read for its lock. Without it, two
          // first submissions could both find no template and both insert one.
          ProjectPO project;
          if (Status st = tx.DB.Model<ProjectPO>()
                              .Where("project_id = ?", candidate->SourceID)
                              .ForUpdate()
                              .First(ctx, &project);
              !st) {
            return Fail(st.error());
          }
          TemplatesPO live;
          Status read =
              tx.DB.Model<TemplatesPO>()
                  .Where("source_type = ? AND source_id = ?", "project", candidate->SourceID)
                  .Order("id DESC")
                  .ForNoKeyUpdate()
                  .Take(ctx, &live);
          if (!read) {
            if (!read.error().Is(orm::ErrRecordNotFound)) return Fail(read.error());
            // The candidate's own visibility is written back whether true or false, as the last
            // argument is true.
            return insertPublication(tx, ctx, candidate, candidate->PubliclyVisible, true);
          }
          // The guard was set up for the template seen earlier. If that was id 5 and the locked
          // read finds id 6, or the same id under another user, the write stops before anything is
          // changed.
          if (guarded && (!before || before->ID != live.ID || before->UserID != live.UserID)) {
            return ErrAccountDeletionScopeChanged;
          }
          return versionPublication(tx, ctx, candidate, live);
        });
      },
      related);
}

Status ReviewPublication(const Database& db, const Context& ctx, int64_t id,
                         const std::string& revisionID, bool approve, int64_t reviewerID,
                         const std::optional<std::vector<std::string>>& tags) {
  // The guard is given just the id; decideReview reads the row again under its own lock and
  // decides from that state.
  return WithStoredTemplateAccountDeletionWrite(db, ctx, id, [&](const Database& g) -> Status {
    return publicationTx(g, ctx, [&](const Database& tx) -> Status {
      return decideReview(tx, ctx, id, revisionID, approve, reviewerID, tags);
    });
  });
}

Status UpdateCreatorPublication(const Database& db, const Context& ctx, int64_t id,
                                const std::map<std::string, json::Value>& changes) {
  // Edits take the same route as reviews, so both meet at the template's row lock and whichever
  // comes second sees the revision id the first one left.
  return WithStoredTemplateAccountDeletionWrite(db, ctx, id, [&](const Database& g) -> Status {
    return publicationTx(g, ctx, [&](const Database& tx) -> Status {
      return applyCreatorEdit(tx, ctx, id, changes);
    });
  });
}

}  // namespace zelnor::database
