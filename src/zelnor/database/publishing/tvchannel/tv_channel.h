// The TV channel's tab catalog: the two tables of the channel, the catalog record and its version
// token, the advisory locks every TV operation shares, the catalog edits and the two category rules
// that template writes call.
//
// A gallery template belongs to the channel (a TV template) when its tags hold "zelnor_tv". The All
// tab ("all") is never stored; "featured_canvas" is stored and never archived; every other active
// tab is a category tab, whose members are the rows of gallery_zelnor_tv_template_tabs with
// is_member set.
//
// Locks (PostgreSQL only; other dialects take none), each hashtextextended(key, 0) held until the
// transaction ends: "gallery/zelnor_tv/catalog" exclusive for catalog and pin edits, the same key
// shared for membership writers and RequireTVCategory, then "gallery/zelnor_tv/pins/" + tab key
// exclusive for a pin edit of that tab. A writer that holds a template row lock takes it before
// these. Catalog edits check the caller's version under the exclusive lock, so they are serialised
// and a stale caller gets ErrTVChanged instead of overwriting a newer catalog.
//
// The TV channel (tv_channel.h, tv_pins.h) is a family below the template store
// (publishing/templates), since the template publication writes call its category rule
// (RequireTVCategory) and the store's TV labels, TV page and admin listing use its catalog. The tab
// catalog and the pins live in gallery_zelnor_tv_tabs and gallery_zelnor_tv_template_tabs, created
// by the base script TVBaseDDL (statement by statement; tests run its table part TVTableDDL on a
// migrated templates). Every TV version token is TVVersion: SHA-256 of json::Marshal of the value
// (several values as one JSON array), so the record declarations are its byte contract. Lock order:
// a template row lock first (when the writer holds one), then "gallery/zelnor_tv/catalog"
// (exclusive for catalog and pin edits, shared for membership writers and RequireTVCategory), then
// "gallery/zelnor_tv/pins/" + tab key, each pg_advisory_xact_lock(hashtextextended(key, 0)) and
// none off PostgreSQL; version checks run under the exclusive lock, so a stale caller gets
// ErrTVChanged. The record and the operation of one name (TVCatalog, TVPins) coexist: code names
// the record struct TVCatalog. Pin reads run read-only at repeatable read; tv_pins_test.cpp forces
// the snapshot, the two-tab serialisation, each lock interleaving and the one-winner races.
//
// Benchmark: bench/tv_catalog_bench (what it measures and its figures: bench/README.md).
//
// Lock order: the template store's (templates.h): the template row first (when the writer holds
// one), then the catalog key "gallery/zelnor_tv/catalog", then the pin key of one tab. Its writers
// run in the template store's lock-order load, beside the template writers that take the same
// keys, and its atomicity rows are rows of the store's AtomicitySweep over the same seeded rows:
// sweep atomicity: none, EditTVCatalog and EditTVPins are rows of publishing/templates' sweep
// sweep text: none, the catalog edits' tab keys and names hold no text-sweep row yet (the store's
// TextSweep, which this family's text ran under, holds the template writes only)
// sweep lockorder: group publishing/templates
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/json/record.h"
#include "zelnor/base/time.h"
#include "zelnor/database/database.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {

// The tag that puts a template on the channel, and the two tab keys with rules of their own.
inline constexpr std::string_view kTVTag = "zelnor_tv";
inline constexpr std::string_view kTVAllTab = "all";
inline constexpr std::string_view kTVFeaturedTab = "featured_canvas";

// One stored tab.
struct TVTab {
  std::string Key;
  std::string Name;       // English name, 1 to 64 code points
  std::string NameZhCN;   // Chinese name, may be empty (left out of the JSON then)
  int64_t SortOrder = 0;  // 2 and up: position 1 is the All tab's
  bool IsVisible = false;
  std::optional<Time> ArchivedAt;  // set while archived (null in the JSON when active)

  static const json::Record<TVTab>& JsonRecord();
};

// Every stored tab, archived ones included, by sort_order then key, and the catalog version (the
// token of Tabs).
struct TVCatalog {
  std::vector<TVTab> Tabs;
  std::string Version;

  static const json::Record<TVCatalog>& JsonRecord();
};

// A catalog edit. An absent optional leaves the field alone; a present empty string is a value.
struct TVTabEdit {
  std::string ExpectedVersion;
  std::optional<std::string> Name;
  std::optional<std::string> NameZhCN;
  std::optional<bool> IsVisible;
  std::vector<std::string> OrderedKeys;  // "order": every active tab once, in the new order

  static const json::Record<TVTabEdit>& JsonRecord();
};

// The names of a created, edited or restored tab that other active tabs already use: English names
// compared under Unicode case folding, Chinese names exactly.
struct TVTabNameConflict {
  bool English = false;
  bool Chinese = false;

  std::string Message() const;
  // An error carrying this value (found with As<TVTabNameConflict>()), with Message() as its text.
  Error AsError() const;
};

// ---- version tokens
// -------------------------------------------------------------------------------

// The version token of what a client saw: SHA-256, as 64 lower-case hex digits, of the compact JSON
// of the value (records with their keys in field order, absent optionals as null, times in RFC 3339
// with their fraction at the stored microsecond precision). Several values are encoded as one JSON
// array of them. Every TV token is made here, so equal content always gives equal tokens.
std::string TVVersionOfJSON(std::string_view json);
template <class... T>
std::string TVVersion(const T&... values) {
  std::string out;
  if constexpr (sizeof...(T) != 1) out.push_back('[');
  bool first = true;
  auto add = [&](const auto& v) {
    if constexpr (sizeof...(T) != 1) {
      if (!first) out.push_back(',');
    }
    first = false;
    // The values passed here are plain records of texts, numbers, flags and times: they encode.
    (void)json::AppendMarshal(out, v);
  };
  (add(values), ...);
  if constexpr (sizeof...(T) != 1) out.push_back(']');
  return TVVersionOfJSON(out);
}

// ---- locks and reads
// --------------------------------------------------------------------------------

// The exclusive transaction lock "gallery/zelnor_tv/" + scope: "SELECT
// pg_advisory_xact_lock(hashtextextended(?, 0))" on PostgreSQL, nothing elsewhere.
Status TVLock(const orm::Session& tx, const Context& ctx, std::string_view scope);
// The catalog key "gallery/zelnor_tv/catalog" taken shared, for the same transaction's life.
Status LockTVCategorySelection(const orm::Session& tx, const Context& ctx);

// Every stored tab by sort_order, key, and its version; no tab at all is the plain error "Zelnor TV
// categories have not been initialized".
Result<TVCatalog> ReadTVCatalog(const orm::Session& s, const Context& ctx);

// The catalog read on the handle's session, outside a transaction.
Result<struct TVCatalog> TVCatalog(const Database& db, const Context& ctx);

// ---- catalog edits
// ----------------------------------------------------------------------------------

// sweep idlist: exempt EditTVCatalog, the ordered keys never reach a statement: they must name
// every active tab of the catalog once (else ErrTVInvalid, checked in memory), and each tab that
// moves is written by its key
// One catalog edit in one transaction under the exclusive catalog lock: the caller's version is
// checked (empty: ErrTVInvalid; stale: ErrTVChanged), then the action runs, then the catalog is
// read again and returned with its new version. Actions (compared exactly):
//   "order"    OrderedKeys names every active tab once: sort orders 2, 3, ... in that order;
//   "purge"    deletes the archived tab key and its rows (never "featured_canvas");
//   "archive"  archives key unless it is the last category of a TV template (ErrTVCategoryInUse);
//   "restore"  makes an archived tab active again, last, if its names are still free;
//   "create"   a new hidden tab at the end, "custom_" + a random UUID, from Name (and NameZhCN);
//   any other  edits the active tab key: Name, NameZhCN, IsVisible; nothing changed, nothing written.
// A key naming no tab is ErrTVNotFound; a blank key of an action that names a tab is ErrTVNotFound
// without any statement. Every error rolls the whole edit back.
Result<struct TVCatalog> EditTVCatalog(const Database& db, const Context& ctx,
                                       std::string_view action, std::string_view key,
                                       const TVTabEdit& edit, int64_t actor);

// ---- category rules
// ---------------------------------------------------------------------------------

// ErrTVCategoryRequired when a template about to be stored with these tags and canvas quality is a
// non-featured TV template without a live category membership. Nothing is read or locked for a
// template that is not on the channel or is featured; otherwise the catalog key is taken shared and
// the memberships are read from the table, so callers write them first.
Status RequireTVCategory(const orm::Session& tx, const Context& ctx, int64_t templateID,
                         std::span<const std::string> tags,
                         const std::optional<std::string>& canvasQuality);

// ---- schema
// -----------------------------------------------------------------------------------------

// The base script of the channel, statement by statement, to run in one transaction: the lock
// timeout, the ten template columns (added without IF NOT EXISTS: the structure is made once), the
// two tables with their keys and defaults, and the two partial indexes of the tab rows.
std::span<const std::string_view> TVBaseDDL();
// The part of TVBaseDDL after the template columns: the two tables and their indexes.
std::span<const std::string_view> TVTableDDL();

}  // namespace zelnor::database
