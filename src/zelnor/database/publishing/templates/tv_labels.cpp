/*
 * Reads a template's TV labels together with a version computed from them, and applies an
 * operator's edit of labels, grades and media in one transaction. An edit checks its arguments
 * first, then works on the locked template row. Its steps share one map of column changes, written
 * by a single update at the end, while tab memberships go straight to their own table. The order
 * of the steps matters, because later ones read the tag list and grades that earlier ones left in
 * the map.
 */
#include "zelnor/database/publishing/templates/tv_labels.h"

#include <algorithm>
#include <set>
#include <utility>

#include "zelnor/database/caller_id.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/publishing/templates/guard.h"
#include "zelnor/database/publishing/tvchannel/tv_channel.h"

namespace zelnor::database {

namespace {

constexpr std::string_view kTVContentGrades[] = {"premium", "high", "normal", "low"};
constexpr std::string_view kTVCanvasGrades[] = {"featured", "high", "normal", "low"};

// The value of column in updates; null when the map does not name it.
const orm::Arg* tvUpdate(const orm::ColumnMap& updates, std::string_view column) {
  // The result points at the map's own entry, so it must be used before the map is changed.
  for (const auto& [name, value] : updates.items()) {
    if (name == column) return &value;
  }
  return nullptr;
}

// The text of a plain text value; none for anything else (NULL, numbers, lists, expressions).
std::optional<std::string> tvUpdateText(const orm::Arg* value) {
  if (value == nullptr || value->kind() != orm::Arg::Kind::kValue ||
      value->value().kind() != orm::Value::Kind::kText) {
    return std::nullopt;
  }
  return value->value().text();
}

// The new tag list of the updates, when they hold one.
std::optional<StringArray> tvUpdatedTags(const orm::ColumnMap& updates) {
  // A missing entry and one that is not plain text both give none; callers then go by the stored
  // tags.
  std::optional<std::string> text = tvUpdateText(tvUpdate(updates, "tag"));
  if (!text) return std::nullopt;
  return StringArray::Parse(*text);
}

// A grade update, when present, must be a text among allowed.
template <size_t N>
Status checkTVGrade(const orm::ColumnMap& updates, std::string_view column,
                    const std::string_view (&allowed)[N]) {
  const orm::Arg* value = tvUpdate(updates, column);
  if (value == nullptr) return Ok();
  // A grade set to NULL, a number or an expression yields no text and is refused like an unknown
  // word, so later steps can rely on reading a grade as text.
  std::optional<std::string> text = tvUpdateText(value);
  if (!text || std::find(std::begin(allowed), std::end(allowed), *text) == std::end(allowed)) {
    return Errorf("%w: invalid %s", ErrTVInvalid, column);
  }
  return Ok();
}

// The columns the edit never writes: the key, the owner, the review state and the soft delete (the
// publication, review and moderation operations own those).
constexpr std::string_view kTVEditRefusedColumns[] = {
    "id", "user_id", "status", "is_published", "publicly_visible", "review_status", "deleted_at"};

Status checkTVEditColumns(const orm::ColumnMap& updates) {
  for (const auto& [column, value] : updates.items()) {
    if (std::find(std::begin(kTVEditRefusedColumns), std::end(kTVEditRefusedColumns), column) !=
        std::end(kTVEditRefusedColumns)) {
      return Errorf("%w: column %s is not edited here", ErrTVInvalid, column);
    }
  }
  return Ok();
}

// A blank tab key is refused before any statement.
Status checkTVTabKeys(const std::optional<std::vector<std::string>>& keys) {
  if (!keys) return Ok();
  for (const std::string& key : *keys) {
    // CheckCallerID is called here only for its error, which is wrapped beside ErrTVInvalid so
    // that the message explains what is wrong with the key.
    if (BlankID(key)) {
      return Errorf("%w: %w", ErrTVInvalid, CheckCallerID("Zelnor TV tab key", key).error());
    }
  }
  return Ok();
}

// Steps of UpdateTVTemplate inside its transaction, on the locked template t.
struct TVTemplateEdit {
  // These members refer to locals of one transaction attempt, so the struct must not outlive it. t
  // is blank until run loads it, and updates is the map that the steps rewrite in turn.
  const Context& ctx;
  const orm::Session& tx;
  TemplatesPO& t;
  orm::ColumnMap& updates;
  const std::optional<TVLabelEdit>& labels;
  const std::optional<MediaEdit>& media;
  std::string_view expectedVersion;
  int64_t actor;

  // Compares the caller's version with the one computed from the locked row. It has to run before
  // applyLabels: the version covers the tab keys, so reading them after ReplaceTVReviewTabs would
  // see this edit's own rows and report a change. Edits that touch only other columns need no
  // version.
  Status checkVersion() {
    const bool versioned =
        labels || media || updates.Has("content_quality") || updates.Has("canvas_quality");
    if (!versioned) return Ok();
    Result<TVLabeling> current = ReadTVLabeling(tx, ctx, t);
    if (!current) return Fail(current.error());
    // Tested before the comparison, so that a caller who sent no version gets an invalid-input
    // error and not a conflict.
    if (expectedVersion.empty()) return ErrTVInvalid;
    if (expectedVersion != current->Version) return ErrTVChanged;
    return Ok();
  }

  Status applyLabels() {
    if (!labels) return Ok();
    std::optional<StringArray> updated = tvUpdatedTags(updates);
    // Starts from the edit's own tag list when it has one, so that setting the membership does not
    // discard other tag changes made in the same edit.
    StringArray tags = updated ? std::move(*updated) : t.Tag;
    if (!labels->Membership.empty()) {
      if (labels->Membership != "include" && labels->Membership != "exclude") {
        return ErrTVInvalid;
      }
      tags = TVTagsWith(tags, labels->Membership == "include");
      updates.Set("tag", tags);
      // From here on the membership is managed: PreserveTVMembership keeps later plain tag edits
      // from adding or removing the TV tag.
      updates.Set("zelnor_tv_membership_managed", true);
    }
    if (labels->TabKeys) {
      // Judged on the tags after the membership change, so "include" and tab keys can come in one
      // edit, while "exclude" with any key list, even an empty one, is refused.
      if (!TVHasTag(tags)) return ErrTVInvalid;
      if (Status st = ReplaceTVReviewTabs(tx, ctx, t.ID, labels->TabKeys, actor); !st) {
        return Fail(st.error());
      }
    }
    return Ok();
  }

  Status applyMedia() {
    if (!media) return Ok();
    // The stored state decides; status and is_published cannot come from updates, since
    // checkTVEditColumns refuses both.
    if (t.Status != "approved" || !t.IsPublished) {
      return Errorf("%w: manual media edits require a published template", ErrTVInvalid);
    }
    // The correction goes into t first and is then read back from it as column values; copying
    // those into updates is what makes the final update write them.
    if (Status st = SaveManualMedia(t, &*media, actor, tx.Now()); !st) return Fail(st.error());
    Result<VideoRecognition> r = Recognition(t);
    if (!r) return Fail(r.error());
    Result<orm::ColumnMap> cols = RecognitionColumns(*r);
    if (!cols) return Fail(cols.error());
    for (const auto& [column, value] : cols->items()) updates.Set(column, value);
    return Ok();
  }

  Status run(int64_t id) {
    // The row is locked as it is read, so the checks below rest on column values that no other
    // edit can change before this transaction ends.
    if (Status st = tx.Model<TemplatesPO>().Where("id = ?", id).ForNoKeyUpdate().First(ctx, &t);
        !st) {
      return Fail(st.error());
    }
    if (Status st = InvalidateChangedProjectMedia(t, updates); !st) return Fail(st.error());
    // Must come before applyLabels, so that an explicit membership wins. For a managed template
    // stored without the tag, "include" adds it; preserving afterwards would strip it again.
    PreserveTVMembership(t, updates);
    if (updates.Has("content_quality") && t.Status != "approved" && t.Status != "unlisted") {
      return Errorf("%w: content quality edits require an approved or unlisted template",
                    ErrTVInvalid);
    }
    if (Status st = checkVersion(); !st) return Fail(st.error());
    if (Status st = applyLabels(); !st) return Fail(st.error());
    if (Status st = applyMedia(); !st) return Fail(st.error());
    // Runs once the tags are final in the map and the tab rows are written in this transaction; a
    // failure here undoes both.
    if (Status st = RequireUpdatedTVCategory(tx, ctx, t, updates); !st) return Fail(st.error());
    // The row count is not examined, because the row was found and locked above.
    Result<int64_t> n = tx.Model<TemplatesPO>().Where("id = ?", id).Updates(ctx, updates);
    if (!n) return Fail(n.error());
    return Ok();
  }
};

}  // namespace

// ---- records
// ----------------------------------------------------------------------------------------

const json::Record<TVLabels>& TVLabels::JsonRecord() {
  // Built on the first call and deliberately never destroyed, so the reference stays valid even
  // during program exit. The JSON name of Featured is "featured_selected".
  static const auto& r = *new auto(json::Record<TVLabels>("TVLabels")
                                       .Field("included", &TVLabels::Included)
                                       .Field("featured_selected", &TVLabels::Featured)
                                       .Field("tab_keys", &TVLabels::TabKeys));
  return r;
}

const json::Record<TVLabelEdit>& TVLabelEdit::JsonRecord() {
  static const auto& r = *new auto(json::Record<TVLabelEdit>("TVLabelEdit")
                                       .Field("membership", &TVLabelEdit::Membership)
                                       .Field("tab_keys", &TVLabelEdit::TabKeys));
  return r;
}

// ---- reads
// ------------------------------------------------------------------------------------------

Result<TVLabeling> ReadTVLabeling(const orm::Session& tx, const Context& ctx,
                                  const TemplatesPO& t) {
  TVLabeling out;
  // The fixed order keeps the version independent of the order in which rows were added. Rows kept
  // only for their pin have is_member false and are left out.
  if (Status st = tx.Scan(ctx, &out.Labels.TabKeys,
                          "SELECT tab_key FROM gallery_zelnor_tv_template_tabs "
                          "WHERE template_id = ? AND is_member ORDER BY tab_key",
                          t.ID);
      !st) {
    return Fail(st.error());
  }
  const std::vector<std::string>& tags = t.Tag;
  out.Labels.Included = TVHasTag(tags);
  out.Labels.Featured = out.Labels.Included && t.CanvasQuality == "featured";
  // Uses the raw columns and not the two flags: moving canvas_quality from "high" to "normal"
  // leaves both flags alone, yet changes what the version is computed from.
  out.Version = TVVersion(tags, t.ZelnorTVMembershipManaged, t.ContentQuality, t.CanvasQuality,
                          out.Labels.TabKeys);
  return out;
}

Result<LiveTVTemplateResult> LiveTVTemplate(const Database& db, const Context& ctx, int64_t id) {
  orm::TxOptions options;
  options.read_only = true;
  // The row and its tabs are read by two statements. One snapshot for both keeps an edit committed
  // between them from pairing old tags with new tabs, which would give a version that matches no
  // stored state.
  if (db.DB.Dialect() == orm::kPostgres) options.isolation = orm::Isolation::kRepeatableRead;
  return db.DB.Transaction<LiveTVTemplateResult>(
      ctx,
      [&](orm::Session& tx) -> Result<LiveTVTemplateResult> {
        LiveTVTemplateResult result;
        if (Status read = tx.Model<TemplatesPO>().Where("id = ?", id).First(ctx, &result.Template);
            !read) {
          return Fail(read.error());
        }
        Result<TVLabeling> labeling = ReadTVLabeling(tx, ctx, result.Template);
        if (!labeling) return Fail(labeling.error());
        result.Labels = std::move(labeling->Labels);
        result.Version = std::move(labeling->Version);
        return result;
      },
      options);
}

// ---- helpers of template writes
// ---------------------------------------------------------------------

bool TVHasTag(const std::vector<std::string>& tags) {
  return std::find(tags.begin(), tags.end(), kTVTag) != tags.end();
}

// Repeated TV tags collapse into one and it moves to the end: ["zelnor_tv", "a", "zelnor_tv"]
// becomes ["a", "zelnor_tv"] with withTag, else ["a"].
StringArray TVTagsWith(const std::vector<std::string>& tags, bool withTag) {
  StringArray out;
  for (const std::string& tag : tags) {
    if (tag != kTVTag) out.push_back(tag);
  }
  if (withTag) out.emplace_back(kTVTag);
  return out;
}

void PreserveTVMembership(const TemplatesPO& t, orm::ColumnMap& updates) {
  // For an unmanaged template the tag list itself decides membership, so a new list passes
  // unchanged. For a managed one stored without the tag, a new list ["a", "zelnor_tv"] becomes
  // ["a"].
  if (!t.ZelnorTVMembershipManaged) return;
  std::optional<StringArray> tags = tvUpdatedTags(updates);
  if (!tags) return;
  updates.Set("tag", TVTagsWith(*tags, TVHasTag(t.Tag)));
}

Status RequireUpdatedTVCategory(const orm::Session& tx, const Context& ctx, const TemplatesPO& t,
                                const orm::ColumnMap& updates) {
  std::optional<StringArray> updated = tvUpdatedTags(updates);
  const StringArray& tags = updated ? *updated : t.Tag;
  // A value that is not text counts as absent here and the stored grade is used; UpdateTVTemplate
  // has already refused such a value through checkTVGrade.
  std::optional<std::string> canvas = tvUpdateText(tvUpdate(updates, "canvas_quality"));
  return RequireTVCategory(tx, ctx, t.ID, tags, canvas ? canvas : t.CanvasQuality);
}

Status ReplaceTVReviewTabs(const orm::Session& tx, const Context& ctx, int64_t templateID,
                           const std::optional<std::vector<std::string>>& keys, int64_t actor) {
  if (Status st = checkTVTabKeys(keys); !st) return Fail(st.error());
  // Taken before the catalog is read, so that a tab found active below cannot be archived before
  // this transaction ends.
  if (Status st = LockTVCategorySelection(tx, ctx); !st) return Fail(st.error());
  Result<struct TVCatalog> catalog = ReadTVCatalog(tx, ctx);
  if (!catalog) return Fail(catalog.error());
  std::vector<std::string> requested = keys.value_or(std::vector<std::string>{});
  // Sorting a copy leaves the caller's list alone and puts equal keys side by side, which the
  // duplicate test below depends on.
  std::sort(requested.begin(), requested.end());
  // Holds views into the catalog's keys, so catalog must stay alive and unchanged while the set is
  // used.
  std::set<std::string_view> active;
  for (const TVTab& tab : catalog->Tabs) {
    if (!tab.ArchivedAt) active.insert(tab.Key);
  }
  for (size_t i = 0; i < requested.size(); ++i) {
    const std::string& key = requested[i];
    // The kTVAllTab and kTVFeaturedTab keys are refused even if the catalog lists them as active.
    // For a duplicate, ["b", "a", "b"] sorts to ["a", "b", "b"] and fails at i = 2.
    if (key == kTVAllTab || key == kTVFeaturedTab || !active.contains(key) ||
        (i > 0 && requested[i - 1] == key)) {
      return ErrTVInvalid;
    }
  }
  const orm::Arg keyArray = orm::Array(requested);
  // With "a" requested and "a", "b" (pinned), "c" (archived) and "d" as members, this deletes only
  // "d"; the next statement clears is_member on "b", and "c" stays. An empty array matches no key,
  // so every membership in an active tab is then removed.
  Result<int64_t> removed = tx.Exec(
      ctx,
      "DELETE FROM gallery_zelnor_tv_template_tabs m WHERE m.template_id = ? AND m.is_member "
      "AND m.pin_sort_index IS NULL AND EXISTS (SELECT 1 FROM gallery_zelnor_tv_tabs g "
      "WHERE g.key = m.tab_key AND g.archived_at IS NULL) "
      "AND NOT (m.tab_key = ANY(CAST(? AS text[])))",
      templateID, keyArray);
  if (!removed) return Fail(removed.error());
  // The pin lives in the same row as the membership, so a pinned row is kept and only loses
  // is_member.
  Result<int64_t> unpinned =
      tx.Exec(ctx,
              "UPDATE gallery_zelnor_tv_template_tabs m SET is_member = false, updated_by = ?, "
              "updated_at = now() WHERE m.template_id = ? AND m.is_member "
              "AND m.pin_sort_index IS NOT NULL AND EXISTS (SELECT 1 FROM gallery_zelnor_tv_tabs g "
              "WHERE g.key = m.tab_key AND g.archived_at IS NULL) "
              "AND NOT (m.tab_key = ANY(CAST(? AS text[])))",
              actor, templateID, keyArray);
  if (!unpinned) return Fail(unpinned.error());
  if (requested.empty()) return Ok();
  // A row left behind for its pin conflicts here and becomes a member again with the pin intact.
  // The final WHERE skips current members, so their updated_by and updated_at do not move.
  Result<int64_t> added = tx.Exec(
      ctx,
      "INSERT INTO gallery_zelnor_tv_template_tabs (template_id, tab_key, is_member, updated_by) "
      "SELECT ?, k, true, ? FROM unnest(CAST(? AS text[])) WITH ORDINALITY AS r(k, position) "
      "ORDER BY position "
      "ON CONFLICT (template_id, tab_key) DO UPDATE SET is_member = true, "
      "updated_by = EXCLUDED.updated_by, updated_at = now() "
      "WHERE NOT gallery_zelnor_tv_template_tabs.is_member",
      templateID, actor, keyArray);
  if (!added) return Fail(added.error());
  return Ok();
}

// ---- the edit
// ---------------------------------------------------------------------------------------

Status UpdateTVTemplate(const Database& db, const Context& ctx, int64_t id, orm::ColumnMap updates,
                        const std::optional<TVLabelEdit>& labels,
                        const std::optional<MediaEdit>& media, std::string_view expectedVersion,
                        int64_t actor) {
  // The argument checks come before the guard, so a malformed edit fails without taking any lock.
  ZELNOR_RETURN_IF_ERROR(checkTVEditColumns(updates));
  if (Status st = checkTVGrade(updates, "content_quality", kTVContentGrades); !st) {
    return Fail(st.error());
  }
  if (Status st = checkTVGrade(updates, "canvas_quality", kTVCanvasGrades); !st) {
    return Fail(st.error());
  }
  if (labels) {
    if (Status st = checkTVTabKeys(labels->TabKeys); !st) return Fail(st.error());
  }
  // The guard takes its locks before the row lock inside, as the lock order demands. The
  // transaction opens on guarded, the handle the guard passes in, and not on db.
  return WithStoredTemplateAccountDeletionWrite(
      db, ctx, id,
      [&](const Database& guarded) -> Status {
        return guarded.DB.Transaction(ctx, [&](orm::Session& tx) -> Status {
          // A fresh copy per attempt: a rolled-back attempt leaves nothing behind.
          orm::ColumnMap changes = updates;
          // Also new for each attempt, since run fills it and applyMedia changes it.
          TemplatesPO t;
          TVTemplateEdit edit{ctx, tx, t, changes, labels, media, expectedVersion, actor};
          return edit.run(id);
        });
      },
      &updates);
}

}  // namespace zelnor::database
