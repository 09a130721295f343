/*
 * Reads and saves the translated texts of workflow apps, and computes the fingerprint that ties a
 * save to the source texts it was made from. A caller first reads the source without a lock and
 * derives its hash. The save then reads the same source again under a row lock and goes on only if
 * revision, version and hash still match. It merges the changes into the stored rows, writes them,
 * advances the app's revision and adds an audit row, all in one transaction. Reading the
 * translations themselves is a separate query that takes no part in this check.
 */
#include "zelnor/workflow/catalog/translations.h"

#include <set>
#include <utility>

#include "zelnor/base/crypto.h"
#include "zelnor/orm/args.h"
#include "zelnor/orm/errors.h"
#include "zelnor/orm/json_codec.h"
#include "zelnor/workflow/catalog/audit_internal.h"
#include "zelnor/workflow/catalog/errors.h"
#include "zelnor/workflow/catalog/translations_internal.h"
#include "zelnor/workflow/catalog/versions.h"
#include "zelnor/workflow/catalog/versions_internal.h"

namespace zelnor::workflow {

using database::WorkflowAppAuditPO;
using database::WorkflowAppPO;
using database::WorkflowAppTranslationPO;
using database::WorkflowAppVersionPO;

namespace {

constexpr std::string_view kTranslateAction = "translate";
// Stored in each audit row written by a save; the text is Chinese for "update display
// translations".
constexpr std::string_view kTranslateReason = "更新展示译文";

// The audit image of a save: the rows before it, or the rows it wrote.
struct workflowAppTranslationAuditImage {
  // Holds up to two rows in the image before a save, none on the first one, and exactly two in the
  // image after it.
  std::vector<WorkflowAppTranslationPO> Translations;

  static const json::Record<workflowAppTranslationAuditImage>& JsonRecord() {
    // Built once on the first call and deliberately never deleted, so it stays usable while other
    // static objects are destroyed at exit.
    static const auto& r =
        *new auto(json::Record<workflowAppTranslationAuditImage>("workflowAppTranslationAuditImage")
                      .Field("translations", &workflowAppTranslationAuditImage::Translations));
    return r;
  }
};

// The length of the valid UTF-8 sequence at the start of s, or 0 when its first byte does not
// begin one (a stray continuation, an overlong form, a surrogate, a value above U+10FFFF, a
// truncated sequence).
size_t validUTF8Length(std::string_view s) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  // The string must not be empty, because this byte is read without a size check. The caller's
  // loop condition guarantees that.
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  size_t n = 0;
  // lo and hi bound the second byte only; later bytes may be anything from 0x80 to 0xBF. Narrowing
  // them rejects E0 80 80 (overlong), ED A0 80 (the surrogate U+D800) and F4 90 80 80 (above
  // U+10FFFF).
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // Must come before the continuation bytes are read: E2 80 at the end of the text needs three
  // bytes, has two, and yields 0.
  if (s.size() < n) return 0;
  if (b(1) < lo || b(1) > hi) return 0;
  for (size_t i = 2; i < n; ++i) {
    if (b(i) < 0x80 || b(i) > 0xBF) return 0;
  }
  return n;
}

Result<std::string> encodeTranslations(const WorkflowAppTranslations& translations) {
  return json::Marshal(translations);
}

// The row of version_id: the previous row's translations with each locale of changes applied.
Result<WorkflowAppTranslationPO> mergedTranslationRow(
    int64_t app_id, int64_t version_id, const std::vector<WorkflowAppTranslationPO>& previous,
    const WorkflowAppTranslations& changes, Time now) {
  WorkflowAppTranslations merged;
  for (const WorkflowAppTranslationPO& row : previous) {
    // previous holds both the metadata row and the version row, so the other one is passed over.
    // With no match, merged starts empty.
    if (row.VersionID != version_id) continue;
    // Stops the save when the stored text does not decode; going on would overwrite translations
    // that could not be read.
    if (Status st = json::Unmarshal(row.TranslationsJSON.text, &merged); !st) {
      return Fail(st.error());
    }
  }
  // With en and fr stored, changes of en with only a title and fr with no fields leave en holding
  // just that title, its old description gone, and no fr. Removing a locale that is not stored
  // does nothing.
  for (const auto& [locale, fields] : changes) {
    if (fields.empty()) {
      merged.erase(locale);
    } else {
      merged[locale] = fields;
    }
  }
  Result<std::string> text = encodeTranslations(merged);
  if (!text) return Fail(text.error());
  WorkflowAppTranslationPO row;
  row.AppID = app_id;
  row.VersionID = version_id;
  row.TranslationsJSON = orm::Json(std::move(*text));
  row.UpdatedAt = now;
  return row;
}

}  // namespace

const json::Record<WorkflowAppTranslation>& WorkflowAppTranslation::JsonRecord() {
  static const auto& r = *new auto(json::Record<WorkflowAppTranslation>("WorkflowAppTranslation")
                                       .Field("source_hash", &WorkflowAppTranslation::SourceHash)
                                       .Field("text", &WorkflowAppTranslation::Text));
  return r;
}

std::string WorkflowAppTextHash(std::string_view text) { return Sha256Hex(text); }

// The output is hashed and compared with a hash computed earlier, so its escaping must stay byte
// for byte the same. Changing any escape changes the hash of texts that contain it, and saves
// based on an older hash would be refused as conflicts.
void appendWorkflowAppFingerprintString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '<':
          out += "\\u003c";
          break;
        case '>':
          out += "\\u003e";
          break;
        case '&':
          out += "\\u0026";
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    const size_t n = validUTF8Length(text.substr(i));
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    const std::string_view ch = text.substr(i, n);
    // These two sequences are U+2028 and U+2029, the line and paragraph separators. Other valid
    // multi-byte characters are copied unescaped.
    if (ch == "\xE2\x80\xA8") {
      out += "\\u2028";
    } else if (ch == "\xE2\x80\xA9") {
      out += "\\u2029";
    } else {
      out += ch;
    }
    i += n;
  }
  out.push_back('"');
}

std::string WorkflowAppTranslationSourceHash(const WorkflowAppPO& app,
                                             const WorkflowAppVersionPO& version) {
  // Title A, description B, version id 7 and schema {} give ["A","B",7,"{}"]. The quoting keeps
  // text from running over into the next element.
  std::string text = "[";
  appendWorkflowAppFingerprintString(text, app.Title);
  text.push_back(',');
  appendWorkflowAppFingerprintString(text, app.Description);
  text.push_back(',');
  text += std::to_string(version.ID);
  text.push_back(',');
  // Hashes the schema text without parsing it, so the same JSON with different spacing gives a
  // different fingerprint.
  appendWorkflowAppFingerprintString(text, version.InterfaceJSON.text);
  text.push_back(']');
  return WorkflowAppTextHash(text);
}

Result<std::vector<WorkflowAppTranslationPO>> ReadWorkflowAppTranslations(
    const Store& store, const Context& ctx, std::span<const int64_t> app_ids,
    std::span<const int64_t> version_ids) {
  std::vector<WorkflowAppTranslationPO> rows;
  std::vector<int64_t> apps;
  std::set<int64_t> seen;
  // Drops ids below 1 and repeats while keeping the first-seen order: 3, 0, 3, 5 becomes 3, 5.
  for (int64_t id : app_ids) {
    if (id >= 1 && seen.insert(id).second) apps.push_back(id);
  }
  if (apps.empty()) return rows;
  std::vector<int64_t> versions;
  // The set is reused; without clearing it, a version id equal to one of the app ids would be
  // dropped as a repeat.
  seen.clear();
  for (int64_t id : version_ids) {
    if (id >= 1 && seen.insert(id).second) versions.push_back(id);
  }
  // With no version ids left, the second ANY matches nothing and only the version 0 rows come
  // back.
  Status st = store.db()
                  .Model<WorkflowAppTranslationPO>()
                  .Where("app_id = ANY(?) AND (version_id = 0 OR version_id = ANY(?))",
                         orm::Array(apps), orm::Array(versions))
                  .Find(ctx, &rows);
  if (!st) return Fail(st.error());
  return rows;
}

Result<WorkflowAppTranslationSourceResult> readWorkflowAppTranslationSource(const orm::Session& s,
                                                                            const Context& ctx,
                                                                            int64_t app_id,
                                                                            bool lock) {
  WorkflowAppTranslationSourceResult out;
  // A deleted or non-public app matches no row here, so the caller gets the same result as for an
  // app that does not exist.
  orm::Query<WorkflowAppPO> q = s.Model<WorkflowAppPO>().Where(
      "id = ? AND deleted_at IS NULL AND visibility = ?", app_id, "public");
  // The lock lasts until the surrounding transaction ends, so it is only of use when s is a
  // transaction, as in the save.
  if (lock) q.ForUpdate();
  if (Status st = q.First(ctx, &out.App); !st) return Fail(st.error());
  // A published version takes precedence. The app_id condition means an id pointing at another
  // app's version fails with an error rather than falling back to the newest version.
  if (out.App.PublishedVersionID.has_value()) {
    if (Status st = s.Model<WorkflowAppVersionPO>()
                        .Where("id = ? AND app_id = ?", *out.App.PublishedVersionID, out.App.ID)
                        .First(ctx, &out.Version);
        !st) {
      return Fail(st.error());
    }
    return out;
  }
  if (Status st = readNewestWorkflowAppVersion(s, ctx, out.App.ID, &out.Version); !st) {
    return Fail(st.error());
  }
  return out;
}

Result<WorkflowAppTranslationSourceResult> WorkflowAppTranslationSource(const Store& store,
                                                                        const Context& ctx,
                                                                        int64_t app_id) {
  if (app_id < 1) return Fail(orm::ErrRecordNotFound);
  // Nothing holds this result in place; the app may change before a save, which is why the save
  // compares it again.
  return readWorkflowAppTranslationSource(store.db(), ctx, app_id, false);
}

Status SaveWorkflowAppTranslations(const Store& store, const Context& ctx, int64_t app_id,
                                   int64_t version_id, const WorkflowAppAdminGuard& guard,
                                   std::string_view source_hash,
                                   const WorkflowAppTranslations& metadata,
                                   const WorkflowAppTranslations& fields) {
  if (guard.OperatorID <= 0) return Errorf("operator is required");
  if (app_id < 1) return orm::ErrRecordNotFound;
  // An error returned from this callback ends the transaction without keeping its writes, so each
  // step below can simply return on failure.
  return store.db().Transaction(ctx, [&](orm::Session& tx) -> Status {
    Result<WorkflowAppTranslationSourceResult> source =
        readWorkflowAppTranslationSource(tx, ctx, app_id, true);
    if (!source) return Fail(source.error());
    const WorkflowAppPO& app = source->App;
    // Checked after the lock is taken, so the answer holds until commit. If two operators both
    // read revision 4, the first save makes it 5; the second waits for the lock, reads 5 and is
    // refused.
    if (guard.ExpectedRevision != app.AdminRevision || source->Version.ID != version_id ||
        source_hash != WorkflowAppTranslationSourceHash(app, source->Version)) {
      return ErrWorkflowAppConflict;
    }

    workflowAppTranslationAuditImage before;
    // Ordering by version_id puts the metadata row first, the same order in which the after image
    // is filled.
    if (Status st =
            tx.Model<WorkflowAppTranslationPO>()
                .Where("app_id = ? AND version_id IN (?, ?)", app.ID, int64_t{0}, version_id)
                .Order("version_id ASC")
                .Find(ctx, &before.Translations);
        !st) {
      return Fail(st.error());
    }

    const Time now = tx.Now();
    workflowAppTranslationAuditImage after;
    // Version 0 takes metadata and version_id takes fields. Pointers are used so that the maps are
    // not copied into the list.
    for (const auto& [id, changes] :
         {std::pair<int64_t, const WorkflowAppTranslations*>{0, &metadata},
          std::pair<int64_t, const WorkflowAppTranslations*>{version_id, &fields}}) {
      Result<WorkflowAppTranslationPO> row =
          mergedTranslationRow(app.ID, id, before.Translations, *changes, now);
      if (!row) return Fail(row.error());
      after.Translations.push_back(std::move(*row));
    }
    // CreateInBatches receives a mutable pointer. Working on a copy keeps the rows in after, which
    // go into the audit, exactly as merged.
    std::vector<WorkflowAppTranslationPO> written = after.Translations;
    // An existing row with the same app and version has only its translations and update time
    // replaced. The batch size of 2 fits both rows.
    Result<int64_t> n = tx.Model<WorkflowAppTranslationPO>()
                            .OnConflict(orm::OnConflict::DoUpdate({"app_id", "version_id"},
                                                                  {"translations", "updated_at"}))
                            .CreateInBatches(ctx, &written, 2);
    if (!n) return Fail(n.error());
    // Adding one to the value read earlier loses no update because the app row is still locked.
    // The revision advances even if the merge changed nothing, so others holding the old one must
    // read again.
    n = tx.Model<WorkflowAppPO>()
            .Where("id = ?", app.ID)
            .UpdateColumns(ctx, {{"admin_revision", app.AdminRevision + 1}});
    if (!n) return Fail(n.error());

    Result<std::string> before_json = json::Marshal(before);
    if (!before_json) return Fail(before_json.error());
    Result<std::string> after_json = json::Marshal(after);
    if (!after_json) return Fail(after_json.error());
    std::vector<WorkflowAppAuditPO> rows(1);
    WorkflowAppAuditPO& row = rows[0];
    row.AppID = app.ID;
    row.VersionID = version_id;
    row.OperatorID = guard.OperatorID;
    row.Action = std::string(kTranslateAction);
    row.Reason = std::string(kTranslateReason);
    row.BeforeJSON = orm::Json(std::move(*before_json));
    row.AfterJSON = orm::Json(std::move(*after_json));
    // This status becomes the transaction's result, so if the audit row cannot be inserted, the
    // translations and the new revision are not kept either.
    return insertWorkflowAppAuditRows(tx, ctx, &rows);
  });
}

}  // namespace zelnor::workflow
