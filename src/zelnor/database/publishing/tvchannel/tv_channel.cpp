/*
 * Keeps the catalog of Zelnor TV tabs and the rule that a template tagged for TV belongs to a live
 * category. An edit runs in one transaction: it takes an exclusive advisory lock, reads the
 * catalog, compares the caller's version with the one just read, applies one action and reads the
 * catalog again for the answer. The check that a template has a category takes the same lock in
 * shared mode, so it cannot overlap with a tab being archived or purged. Both locks are PostgreSQL
 * ones; on another dialect they do nothing. The table definitions stand here as a list of
 * statements for others to run.
 */
#include "zelnor/database/publishing/tvchannel/tv_channel.h"

#include <algorithm>
#include <array>
#include <set>
#include <utility>

#include "zelnor/base/crypto.h"
#include "zelnor/base/ids.h"
#include "zelnor/base/strconv.h"
#include "zelnor/base/strings.h"
#include "zelnor/database/caller_id.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/publishing/tvchannel/tv_channel_internal.h"

namespace zelnor::database {

// The names among english and chinese (either may be empty: never a conflict) that a tab of
// active other than key uses; nothing when both are free.
std::optional<TVTabNameConflict> tvNameConflict(const std::map<std::string, TVTab>& active,
                                                std::string_view key, std::string_view english,
                                                std::string_view chinese);

// The edit itself, inside EditTVCatalog's transaction, on the catalog read under the lock.
Status editTVTab(const orm::Session& tx, const Context& ctx, const struct TVCatalog& catalog,
                 std::string_view action, std::string_view key, const TVTabEdit& edit,
                 int64_t actor);

namespace {

constexpr std::string_view kTVLockPrefix = "gallery/zelnor_tv/";
// Must equal the prefix followed by the scope "catalog" that EditTVCatalog locks. If the two texts
// differed, the shared and the exclusive lock would be on different keys and would not exclude
// each other.
constexpr std::string_view kTVCatalogLockKey = "gallery/zelnor_tv/catalog";
// The same as the width of the name columns, which PostgreSQL counts in characters and not in
// bytes.
constexpr int kTVNameLimit = 64;  // code points

// The Chinese word for All, which no tab may take.
constexpr std::string_view kTVAllNameZhCN = "\xE5\x85\xA8\xE9\x83\xA8";

// The order matters: the lock timeout, ten columns on templates, then two tables and their two
// indexes. SET LOCAL lasts until the end of the transaction, so the timeout covers the rest only
// when they run in one transaction. Nothing here says IF NOT EXISTS, so a second run fails on the
// first column. template_id cascades when a template is deleted, but tab_key has no foreign key,
// so rows of a deleted tab must be removed by code.
constexpr std::array<std::string_view, 15> kTVBaseStatements = {
    "SET LOCAL lock_timeout = '5s'",
    "ALTER TABLE templates ADD COLUMN content_quality character varying(16)",
    "ALTER TABLE templates ADD COLUMN canvas_quality character varying(16)",
    "ALTER TABLE templates ADD COLUMN zelnor_tv_membership_managed boolean NOT NULL DEFAULT false",
    "ALTER TABLE templates ADD COLUMN publication_media_binding jsonb",
    "ALTER TABLE templates ADD COLUMN video_duration_seconds integer",
    "ALTER TABLE templates ADD COLUMN video_language character varying(16)",
    "ALTER TABLE templates ADD COLUMN video_aspect_ratio character varying(16)",
    "ALTER TABLE templates ADD COLUMN video_recognition_status character varying(16)",
    "ALTER TABLE templates ADD COLUMN video_recognition_meta jsonb",
    "ALTER TABLE templates ADD COLUMN last_published_at timestamp with time zone",
    "CREATE TABLE gallery_zelnor_tv_tabs ("
    "key character varying(64) PRIMARY KEY, "
    "name character varying(64) NOT NULL, "
    "name_zh_cn character varying(64), "
    "sort_order integer NOT NULL, "
    "is_visible boolean NOT NULL DEFAULT false, "
    "archived_at timestamp with time zone, "
    "created_by bigint, "
    "updated_by bigint, "
    "created_at timestamp with time zone NOT NULL DEFAULT now(), "
    "updated_at timestamp with time zone NOT NULL DEFAULT now())",
    "CREATE TABLE gallery_zelnor_tv_template_tabs ("
    "template_id bigint NOT NULL REFERENCES templates (id) ON DELETE CASCADE, "
    "tab_key character varying(64) NOT NULL, "
    "is_member boolean NOT NULL DEFAULT false, "
    "pin_sort_index integer, "
    "updated_by bigint, "
    "updated_at timestamp with time zone NOT NULL DEFAULT now(), "
    "PRIMARY KEY (template_id, tab_key))",
    "CREATE INDEX idx_gallery_zelnor_tv_template_tabs_member ON gallery_zelnor_tv_template_tabs "
    "(tab_key, template_id) WHERE is_member",
    "CREATE INDEX idx_gallery_zelnor_tv_template_tabs_pin_order ON gallery_zelnor_tv_template_tabs "
    "(tab_key, pin_sort_index, template_id) WHERE pin_sort_index IS NOT NULL",
};
// Index of the first CREATE TABLE: one SET plus ten ALTER statements come before it. It has to
// move when a statement is added or removed ahead of the tables.
constexpr size_t kTVFirstTableStatement = 11;

// Whether s holds a control character of the Latin-1 range (U+0000 to U+001F, U+007F to U+009F).
bool hasTVControlCharacter(std::string_view s) {
  while (!s.empty()) {
    DecodedRune r = DecodeRune(s);
    if (r.rune <= 0x1F || (r.rune >= 0x7F && r.rune <= 0x9F)) return true;
    // At least one byte is dropped each round, so the loop ends even if a decoded size is 0.
    s.remove_prefix(std::max<size_t>(r.size, 1));
  }
  return false;
}

// The trimmed English name, or ErrTVInvalid.
Result<std::string> tvEnglishName(const std::string& given) {
  std::string_view name = TrimSpace(std::string_view(given));
  // The length is taken after trimming, so 64 code points pass and 65 do not. The control
  // characters are looked for in the untrimmed text: a name with a trailing newline is refused,
  // not quietly shortened. "All" is refused in any letter case.
  if (name.empty() || EqualFold(name, "All") || CountRunes(name) > kTVNameLimit ||
      hasTVControlCharacter(given)) {
    return Fail(ErrTVInvalid);
  }
  return std::string(name);
}

// The trimmed Chinese name (may be empty), or ErrTVInvalid.
Result<std::string> tvChineseName(const std::string& given) {
  std::string_view name = TrimSpace(std::string_view(given));
  // Unlike the English name, an empty one passes and means that the tab has no Chinese name.
  if (name == kTVAllNameZhCN || CountRunes(name) > kTVNameLimit || hasTVControlCharacter(given)) {
    return Fail(ErrTVInvalid);
  }
  return std::string(name);
}

// What editTVTab derives from the catalog before it looks at the action.
struct TVCatalogFacts {
  // Copies of the tabs that are not archived, by key.
  std::map<std::string, TVTab> active;
  // Points into the catalog given to tvCatalogFacts, which must outlive this struct. Null when no
  // tab has the key; unlike active, it may be an archived tab.
  const TVTab* target = nullptr;
  // Starts at 1 so that the first order handed out is 2, the number reorderTVTabs also begins
  // with.
  int64_t highestOrder = 1;
  int64_t highestActiveOrder = 1;
};

TVCatalogFacts tvCatalogFacts(const struct TVCatalog& catalog, std::string_view key) {
  TVCatalogFacts f;
  // With active tabs at orders 2 and 3 and an archived one at 7, highestOrder is 7 and
  // highestActiveOrder is 3: a created tab gets 8, a restored one gets 4.
  for (const TVTab& tab : catalog.Tabs) {
    if (!tab.ArchivedAt) {
      f.active.emplace(tab.Key, tab);
      f.highestActiveOrder = std::max(f.highestActiveOrder, tab.SortOrder);
    }
    if (tab.Key == key) f.target = &tab;
    f.highestOrder = std::max(f.highestOrder, tab.SortOrder);
  }
  return f;
}

// One column of a change: its name (from code) and the value bound for it.
using TVChange = std::vector<std::pair<std::string_view, orm::Arg>>;

// Builds one UPDATE from the listed columns. The change must not be empty, or the SET clause would
// have nothing in it. Column names go into the SQL as they are, so they must come from code;
// values are bound. A key without a row is no error, since the row count is not looked at.
Status updateTVTab(const orm::Session& tx, const Context& ctx, std::string_view key,
                   const TVChange& change) {
  std::string sql = "UPDATE gallery_zelnor_tv_tabs SET ";
  std::vector<orm::Arg> args;
  for (size_t i = 0; i < change.size(); ++i) {
    if (i > 0) sql += ", ";
    sql += std::string(change[i].first) + " = ?";
    args.push_back(change[i].second);
  }
  sql += " WHERE key = ?";
  // The key is bound last because its placeholder stands last in the statement.
  args.emplace_back(std::string(key));
  Result<int64_t> n = tx.ExecArgs(ctx, sql, std::move(args));
  if (!n) return Fail(n.error());
  return Ok();
}

Status reorderTVTabs(const orm::Session& tx, const Context& ctx, const TVCatalogFacts& f,
                     const TVTabEdit& edit, int64_t actor) {
  // Equal size, only active keys and no key twice together mean that the list is a permutation of
  // the active tabs. With a, b and c active, [a, b] fails on size and [a, b, b] on the second b.
  // This is settled before the first write.
  if (edit.OrderedKeys.size() != f.active.size()) return ErrTVInvalid;
  std::set<std::string_view> named;
  for (const std::string& key : edit.OrderedKeys) {
    if (!f.active.contains(key) || !named.insert(key).second) return ErrTVInvalid;
  }
  const Time now = tx.Now();
  for (size_t i = 0; i < edit.OrderedKeys.size(); ++i) {
    const TVTab& tab = f.active.at(edit.OrderedKeys[i]);
    // The first key gets 2, the second 3, and so on.
    const int64_t order = static_cast<int64_t>(i) + 2;
    // A tab already in its place is not written, so its updated_at and updated_by stay as they
    // are.
    if (tab.SortOrder == order) continue;
    if (Status st = updateTVTab(
            tx, ctx, tab.Key, {{"sort_order", order}, {"updated_by", actor}, {"updated_at", now}});
        !st) {
      return Fail(st.error());
    }
  }
  return Ok();
}

Status purgeTVTab(const orm::Session& tx, const Context& ctx, const TVCatalogFacts& f,
                  std::string_view key) {
  if (f.target == nullptr) return ErrTVNotFound;
  // Only an archived tab can be purged, so removal takes two separate edits. The featured tab and
  // the tab for all are refused in any state.
  if (!f.target->ArchivedAt || key == kTVFeaturedTab || key == kTVAllTab) return ErrTVInvalid;
  // Membership in an archived tab still counts in this check, so a template that has no other live
  // category blocks the purge.
  if (Status st = checkTVCategoryRemoval(tx, ctx, key); !st) return Fail(st.error());
  // tab_key has no foreign key, so these rows would otherwise outlive the tab. Rows that are
  // neither a membership nor a pin are left in place.
  Result<int64_t> rows = tx.Exec(ctx,
                                 "DELETE FROM gallery_zelnor_tv_template_tabs WHERE tab_key = ? "
                                 "AND (is_member OR pin_sort_index IS NOT NULL)",
                                 std::string(key));
  if (!rows) return Fail(rows.error());
  Result<int64_t> tab =
      tx.Exec(ctx, "DELETE FROM gallery_zelnor_tv_tabs WHERE key = ? AND archived_at IS NOT NULL",
              std::string(key));
  if (!tab) return Fail(tab.error());
  return Ok();
}

Status archiveOrRestoreTVTab(const orm::Session& tx, const Context& ctx, const TVCatalogFacts& f,
                             std::string_view action, std::string_view key, int64_t actor) {
  if (f.target == nullptr) return ErrTVNotFound;
  // Anything but "archive" is taken as a restore; editTVTab passes only these two words.
  const bool archive = action == "archive";
  if (archive && key == kTVFeaturedTab) return ErrTVInvalid;
  if (archive == f.target->ArchivedAt.has_value()) return Ok();  // already so
  const Time now = tx.Now();
  TVChange change = {{"updated_by", actor}, {"updated_at", now}};
  if (archive) {
    // Checked before the tab is marked, so a refusal leaves it active.
    if (Status st = checkTVCategoryRemoval(tx, ctx, key); !st) return Fail(st.error());
    change.emplace_back("archived_at", now);
  } else {
    // Names of archived tabs are free for others to take, so both names have to be checked again
    // when the tab comes back.
    if (std::optional<TVTabNameConflict> c =
            tvNameConflict(f.active, key, f.target->Name, f.target->NameZhCN)) {
      return c->AsError();
    }
    change.emplace_back("archived_at", orm::Expr("NULL"));
    // A restored tab goes to the end of the active ones: with active orders 2, 3 and 4 it gets 5,
    // whatever its order was before.
    change.emplace_back("sort_order", f.highestActiveOrder + 1);
  }
  return updateTVTab(tx, ctx, key, change);
}

Status createOrEditTVTab(const orm::Session& tx, const Context& ctx, const TVCatalogFacts& f,
                         std::string_view action, std::string_view key, const TVTabEdit& edit,
                         int64_t actor) {
  // Any other action that reaches this method is treated as an edit of the tab with that key.
  const bool create = action == "create";
  auto found = f.active.find(std::string(key));
  // Only active tabs can be edited; an archived one is reported as not found until it is restored.
  if (!create && found == f.active.end()) return ErrTVNotFound;
  // When no active tab has the key, as a create normally finds, this is a blank tab and a given
  // name counts as a change from it.
  const TVTab current = found == f.active.end() ? TVTab{} : found->second;

  TVChange change;
  std::string english, chinese;
  if (edit.Name) {
    Result<std::string> name = tvEnglishName(*edit.Name);
    if (!name) return Fail(name.error());
    // Only a changed name is recorded, and english stays empty otherwise, which tvNameConflict
    // takes as nothing to check. Going from "Music" to "music" is a change, and it is allowed
    // because the tab's own key is skipped in the conflict search.
    if (*name != current.Name) {
      english = *name;
      change.emplace_back("name", english);
    }
  }
  if (edit.NameZhCN) {
    Result<std::string> name = tvChineseName(*edit.NameZhCN);
    if (!name) return Fail(name.error());
    // Clearing the name writes an empty text; chinese is then empty as well, so no conflict can
    // arise from it.
    if (*name != current.NameZhCN) {
      chinese = *name;
      change.emplace_back("name_zh_cn", chinese);
    }
  }
  if (std::optional<TVTabNameConflict> c = tvNameConflict(f.active, key, english, chinese)) {
    return c->AsError();
  }
  if (create) {
    // A missing name is refused here and not at the top, so a malformed Chinese name or a name
    // conflict is reported first.
    if (!edit.Name) return ErrTVInvalid;
    // The key is generated, not taken from the caller. With a UUID of the usual 36 characters it
    // has 43, within the 64 of the column.
    change.emplace_back("key", "custom_" + NewUUIDv4());
    // Counts archived tabs too, unlike a restore, so a new tab comes after every stored one.
    // is_visible is not part of the INSERT: the tab starts hidden by the column's default.
    change.emplace_back("sort_order", f.highestOrder + 1);
    change.emplace_back("created_by", actor);
    change.emplace_back("updated_by", actor);
    std::string columns, values;
    std::vector<orm::Arg> args;
    // Columns, placeholders and values grow in the same step, which keeps the n-th value under the
    // n-th column.
    for (auto& [column, value] : change) {
      if (!columns.empty()) {
        columns += ", ";
        values += ", ";
      }
      columns += column;
      values += "?";
      args.push_back(value);
    }
    Result<int64_t> n = tx.ExecArgs(
        ctx, "INSERT INTO gallery_zelnor_tv_tabs (" + columns + ") VALUES (" + values + ")",
        std::move(args));
    if (!n) return Fail(n.error());
    return Ok();
  }
  if (edit.IsVisible && *edit.IsVisible != current.IsVisible) {
    change.emplace_back("is_visible", *edit.IsVisible);
  }
  if (change.empty()) return Ok();  // nothing changes: nothing written
  // Added only after the check for an empty change; earlier, these two entries would make every
  // edit look like a change.
  change.emplace_back("updated_by", actor);
  change.emplace_back("updated_at", tx.Now());
  return updateTVTab(tx, ctx, key, change);
}

// Whether an action names an existing tab by its key.
bool tvActionNamesTab(std::string_view action) { return action != "create" && action != "order"; }

}  // namespace

// ---- records
// --------------------------------------------------------------------------------------

const json::Record<TVTab>& TVTab::JsonRecord() {
  // Built once on first use and never freed, so the reference stays valid while other static
  // objects are destroyed at exit. An empty Chinese name is left out of the JSON.
  static const auto& r = *new auto(json::Record<TVTab>("TVTab")
                                       .Field("key", &TVTab::Key)
                                       .Field("name", &TVTab::Name)
                                       .Field("name_zh_cn", &TVTab::NameZhCN, json::kOmitEmpty)
                                       .Field("sort_order", &TVTab::SortOrder)
                                       .Field("is_visible", &TVTab::IsVisible)
                                       .Field("archived_at", &TVTab::ArchivedAt));
  return r;
}

const json::Record<struct TVCatalog>& TVCatalog::JsonRecord() {
  using C = struct TVCatalog;
  static const auto& r = *new auto(
      json::Record<C>("TVCatalog").Field("tabs", &C::Tabs).Field("config_version", &C::Version));
  // The version leaves under the name config_version; an edit sends it back as expected_version.
  return r;
}

const json::Record<TVTabEdit>& TVTabEdit::JsonRecord() {
  static const auto& r = *new auto(json::Record<TVTabEdit>("TVTabEdit")
                                       .Field("expected_version", &TVTabEdit::ExpectedVersion)
                                       .Field("name", &TVTabEdit::Name)
                                       .Field("name_zh_cn", &TVTabEdit::NameZhCN)
                                       .Field("is_visible", &TVTabEdit::IsVisible)
                                       .Field("ordered_keys", &TVTabEdit::OrderedKeys));
  return r;
}

std::string TVTabNameConflict::Message() const {
  // Relies on at least one flag being set, since the last return assumes Chinese. tvNameConflict
  // returns a value only in that case.
  if (English && Chinese) return "English and Chinese category names are already in use";
  if (English) return "English category name is already in use";
  return "Chinese category name is already in use";
}

// The error carries the conflict itself along with its text, so the two flags are not lost to a
// caller.
Error TVTabNameConflict::AsError() const { return Error::Typed(Message(), *this); }

// The hash covers the exact bytes, so the same data must be written with the same field order and
// spacing to give the same version.
std::string TVVersionOfJSON(std::string_view json) { return Sha256Hex(json); }

// ---- locks and reads
// --------------------------------------------------------------------------------

Status TVLock(const orm::Session& tx, const Context& ctx, std::string_view scope) {
  // The lock needs PostgreSQL; on another dialect this reports success without having locked
  // anything.
  if (tx.Dialect() != orm::kPostgres) return Ok();
  // An exclusive lock that the database releases when the transaction ends, so there is no unlock
  // to forget. The text is hashed to the 64-bit key; two scopes with one hash would merely wait
  // for each other.
  Result<int64_t> r = tx.Exec(ctx, "SELECT pg_advisory_xact_lock(hashtextextended(?, 0))",
                              std::string(kTVLockPrefix) + std::string(scope));
  if (!r) return Fail(r.error());
  return Ok();
}

Status LockTVCategorySelection(const orm::Session& tx, const Context& ctx) {
  if (tx.Dialect() != orm::kPostgres) return Ok();
  // Shared mode: several holders run side by side, but they wait for an edit of the catalog and
  // the edit waits for them.
  Result<int64_t> r = tx.Exec(ctx, "SELECT pg_advisory_xact_lock_shared(hashtextextended(?, 0))",
                              std::string(kTVCatalogLockKey));
  if (!r) return Fail(r.error());
  return Ok();
}

Result<struct TVCatalog> ReadTVCatalog(const orm::Session& s, const Context& ctx) {
  using Row = std::tuple<std::string, std::string, std::optional<std::string>, int64_t, bool,
                         std::optional<Time>>;
  std::vector<Row> rows;
  // sort_order is not unique, so the key settles ties. Two reads of unchanged rows thus hand
  // TVVersion the same sequence.
  if (Status st = s.Scan(ctx, &rows,
                         "SELECT key, name, name_zh_cn, sort_order, is_visible, archived_at "
                         "FROM gallery_zelnor_tv_tabs ORDER BY sort_order, key");
      !st) {
    return Fail(st.error());
  }
  // An empty table is an error and not an empty catalog, so an edit cannot create the first tab in
  // it.
  if (rows.empty()) return Fail(Errorf("Zelnor TV categories have not been initialized"));
  struct TVCatalog catalog;
  catalog.Tabs.reserve(rows.size());
  for (Row& row : rows) {
    TVTab tab;
    tab.Key = std::move(std::get<0>(row));
    tab.Name = std::move(std::get<1>(row));
    // A NULL and an empty text both read as no Chinese name.
    tab.NameZhCN = std::get<2>(row).value_or("");
    tab.SortOrder = std::get<3>(row);
    tab.IsVisible = std::get<4>(row);
    tab.ArchivedAt = std::get<5>(row);
    catalog.Tabs.push_back(std::move(tab));
  }
  catalog.Version = TVVersion(catalog.Tabs);
  return catalog;
}

// The function has the same name as the type and hides it, which is why the type is written as
// struct TVCatalog throughout.
Result<struct TVCatalog> TVCatalog(const Database& db, const Context& ctx) {
  return ReadTVCatalog(db.DB, ctx);
}

// ---- catalog edits
// ----------------------------------------------------------------------------------

Result<struct TVCatalog> EditTVCatalog(const Database& db, const Context& ctx,
                                       std::string_view action, std::string_view key,
                                       const TVTabEdit& edit, int64_t actor) {
  // Actions on an existing tab need a key, and a blank one fails before a transaction is opened.
  // The error wraps both ErrTVNotFound and the reason from the key check. create and order pass,
  // as they do not look for a tab by this key.
  if (tvActionNamesTab(action) && BlankID(key)) {
    return Fail(Errorf("%w: %w", ErrTVNotFound, CheckCallerID("Zelnor TV tab key", key).error()));
  }
  return db.DB.Transaction<struct TVCatalog>(
      ctx, [&](orm::Session & tx) -> Result<struct TVCatalog> {
        // The lock comes before the read. Otherwise two edits could read the same version, both
        // pass the comparison below, and the later one would overwrite the earlier unseen.
        if (Status locked = TVLock(tx, ctx, "catalog"); !locked) return Fail(locked.error());
        Result<struct TVCatalog> catalog = ReadTVCatalog(tx, ctx);
        if (!catalog) return Fail(catalog.error());
        // A missing version is a malformed request, kept apart from a stale one.
        if (edit.ExpectedVersion.empty()) return Fail(ErrTVInvalid);
        // Two editors both hold version v1. The first commits and the catalog becomes v2; the
        // second gets the lock, reads v2, and is told of the change instead of applying an edit to
        // tabs it has not seen.
        if (edit.ExpectedVersion != catalog->Version) return Fail(ErrTVChanged);
        if (Status done = editTVTab(tx, ctx, *catalog, action, key, edit, actor); !done) {
          return Fail(done.error());
        }
        // Read again under the same lock, so the caller gets the tabs as this edit left them, with
        // the version the next edit must name.
        Result<struct TVCatalog> after = ReadTVCatalog(tx, ctx);
        if (!after) return Fail(after.error());
        return std::move(*after);
      });
}

Status editTVTab(const orm::Session& tx, const Context& ctx, const struct TVCatalog& catalog,
                 std::string_view action, std::string_view key, const TVTabEdit& edit,
                 int64_t actor) {
  // facts.target points into catalog, which the caller keeps alive for the whole call.
  const TVCatalogFacts facts = tvCatalogFacts(catalog, key);
  if (action == "order") return reorderTVTabs(tx, ctx, facts, edit, actor);
  if (action == "purge") return purgeTVTab(tx, ctx, facts, key);
  if (action == "archive" || action == "restore") {
    return archiveOrRestoreTVTab(tx, ctx, facts, action, key, actor);
  }
  // create and any action not matched above end here.
  return createOrEditTVTab(tx, ctx, facts, action, key, edit, actor);
}

std::optional<TVTabNameConflict> tvNameConflict(const std::map<std::string, TVTab>& active,
                                                std::string_view key, std::string_view english,
                                                std::string_view chinese) {
  TVTabNameConflict c;
  for (const auto& [tabKey, tab] : active) {
    // A tab does not conflict with itself, so it can keep or re-case its own name.
    if (tabKey == key) continue;
    // English names are compared without regard to case, Chinese ones exactly. The loop does not
    // stop at the first hit, because the two names can clash with two different tabs and both are
    // to be reported.
    if (!english.empty() && EqualFold(english, tab.Name)) c.English = true;
    if (!chinese.empty() && chinese == tab.NameZhCN) c.Chinese = true;
  }
  if (!c.English && !c.Chinese) return std::nullopt;
  return c;
}

// ---- category rules
// ---------------------------------------------------------------------------------

Status checkTVCategoryRemoval(const orm::Session& tx, const Context& ctx, std::string_view key) {
  // SQLite has the tags as text, and the quotes inside the search text keep a longer tag such as
  // zelnor_tv2 from matching. The other form tests a text array.
  const std::string_view isTV = tx.Dialect() == orm::kSqlite
                                    ? "instr(t.tag, '\"zelnor_tv\"') > 0"
                                    : "t.tag @> ARRAY['zelnor_tv']::text[]";
  // Looks for one undeleted TV template that would be left without a live category. A template in
  // all and music blocks the removal of music, because all does not count; if it is also in an
  // active food tab, it does not. IS DISTINCT FROM keeps templates whose canvas_quality is NULL,
  // which <> would drop.
  const std::string sql =
      "SELECT t.id FROM templates t "
      "JOIN gallery_zelnor_tv_template_tabs m ON m.template_id = t.id AND m.tab_key = ? "
      "AND m.is_member "
      "WHERE t.deleted_at IS NULL AND " +
      std::string(isTV) +
      " AND t.canvas_quality IS DISTINCT FROM 'featured' "
      "AND NOT EXISTS (SELECT 1 FROM gallery_zelnor_tv_template_tabs o "
      "JOIN gallery_zelnor_tv_tabs g ON g.key = o.tab_key AND g.archived_at IS NULL "
      "WHERE o.template_id = t.id AND o.is_member "
      "AND o.tab_key NOT IN ('all', 'featured_canvas') AND o.tab_key <> ?) "
      "ORDER BY t.id LIMIT 1";
  std::vector<int64_t> ids;
  // The key is bound twice: for the membership being removed, and to leave that tab out of the
  // search for another category.
  if (Status st = tx.Scan(ctx, &ids, sql, std::string(key), std::string(key)); !st) {
    return Fail(st.error());
  }
  if (!ids.empty()) return ErrTVCategoryInUse;
  return Ok();
}

Status RequireTVCategory(const orm::Session& tx, const Context& ctx, int64_t templateID,
                         std::span<const std::string> tags,
                         const std::optional<std::string>& canvasQuality) {
  // The rule covers templates with the TV tag only, and featured ones are exempt below, just as in
  // checkTVCategoryRemoval. The two checks have to change together.
  if (std::find(tags.begin(), tags.end(), kTVTag) == tags.end()) return Ok();
  if (canvasQuality && *canvasQuality == "featured") return Ok();
  // Taken before the read and held until the transaction ends, so the category found here cannot
  // be archived before the caller commits.
  if (Status st = LockTVCategorySelection(tx, ctx); !st) return Fail(st.error());
  std::vector<int64_t> found;
  // Reads through the caller's transaction and so sees memberships it has already written; they
  // must be in place before this call. The tabs all and featured_canvas do not count as a
  // category.
  if (Status st = tx.Scan(ctx, &found,
                          "SELECT 1 FROM gallery_zelnor_tv_template_tabs m "
                          "JOIN gallery_zelnor_tv_tabs g ON g.key = m.tab_key "
                          "AND g.archived_at IS NULL "
                          "WHERE m.template_id = ? AND m.is_member "
                          "AND m.tab_key NOT IN ('all', 'featured_canvas') LIMIT 1",
                          templateID);
      !st) {
    return Fail(st.error());
  }
  if (found.empty()) return ErrTVCategoryRequired;
  return Ok();
}

// ---- schema
// -----------------------------------------------------------------------------------------

std::span<const std::string_view> TVBaseDDL() { return kTVBaseStatements; }

std::span<const std::string_view> TVTableDDL() {
  // Only the two tables and their indexes: the lock timeout and the columns on templates are left
  // out. The tables refer to templates (id), so that table must exist first.
  return std::span<const std::string_view>(kTVBaseStatements).subspan(kTVFirstTableStatement);
}

}  // namespace zelnor::database
