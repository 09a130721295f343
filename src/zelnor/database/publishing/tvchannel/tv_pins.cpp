/*
 * Reads and edits the ordered pin list of one TV tab, and maps pins to and from JSON. Both entry
 * points, TVPins and EditTVPins, refuse a blank key, then open a transaction, load the catalog to
 * check the tab, and load the list through readTVPins, which also derives its version. An edit
 * takes two locks before those reads, compares the caller's version with the fresh one, lets
 * mergeTVPins work out the new order in memory, and only then writes. The same SQL reason
 * expression labels pins on reading and vets new pins on editing, so both apply one definition of
 * active.
 */
#include "zelnor/database/publishing/tvchannel/tv_pins.h"

#include <algorithm>
#include <charconv>
#include <deque>
#include <map>
#include <set>
#include <tuple>
#include <utility>

#include "zelnor/database/caller_id.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/publishing/tvchannel/tv_channel.h"
#include "zelnor/database/publishing/tvchannel/tv_pins_internal.h"
#include "zelnor/orm/args.h"

namespace zelnor::database {

namespace {

// The JSON of a pin as it travels: the id as a decimal string.
struct TVPinWire {
  std::string TemplateID;
  std::string Name;
  std::string Reason;

  static const json::Record<TVPinWire>& JsonRecord() {
    // Built once and deliberately never freed, so the reference stays valid even while other
    // statics are destroyed at exit.
    static const auto& r =
        *new auto(json::Record<TVPinWire>("TVPin")
                      .Field("template_id", &TVPinWire::TemplateID)
                      .Field("name", &TVPinWire::Name)
                      .Field("inactive_reason", &TVPinWire::Reason, json::kOmitEmpty));
    return r;
  }
};

// Why a template t (left-joined, alias t) would not be shown as a pin of tab key, given its row
// for the tab (left-joined, alias tt); '' for an active pin. Reasons in order: missing, unlisted,
// outside_tv, outside_tab.
orm::Expr tvPinReason(std::string_view key) {
  // CASE stops at the first match, so the branch order is the order of the reasons. IS DISTINCT
  // FROM and COALESCE turn the nulls of a failed left join into a definite answer; a plain <>
  // would yield null and skip the branch. For "all" both halves of the last test are false, so
  // that tab never gives 'outside_tab'.
  return orm::Expr(
      "CASE WHEN t.id IS NULL OR t.deleted_at IS NOT NULL THEN 'missing' "
      "WHEN t.status IS DISTINCT FROM 'approved' OR NOT COALESCE(t.is_published, false) "
      "OR NOT COALESCE(t.publicly_visible, false) THEN 'unlisted' "
      "WHEN NOT COALESCE(t.tag @> ARRAY['zelnor_tv']::text[], false) THEN 'outside_tv' "
      "WHEN (CAST(? AS text) = 'featured_canvas' AND t.canvas_quality IS DISTINCT FROM "
      "'featured') OR (CAST(? AS text) NOT IN ('all', 'featured_canvas') "
      "AND NOT COALESCE(tt.is_member, false)) THEN 'outside_tab' "
      "ELSE '' END",
      std::string(key), std::string(key));
}

// A tab other than "all" must be an active tab of the catalog.
Status requireTVPinTab(const struct TVCatalog& catalog, std::string_view key) {
  if (key == kTVAllTab) return Ok();
  for (const TVTab& tab : catalog.Tabs) {
    if (tab.Key == key && !tab.ArchivedAt) return Ok();
  }
  return ErrTVNotFound;
}

// Call this only for a key that BlankID has refused: error() is taken from the CheckCallerID
// result without testing it. Both errors are wrapped with %w, ErrTVNotFound first.
Error blankTVPinTab(std::string_view key) {
  return Errorf("%w: %w", ErrTVNotFound, CheckCallerID("Zelnor TV tab key", key).error());
}

// Keeps list order and includes inactive pins. Both the version token and the unchanged-order test
// in EditTVPins are built on this list, so a filter here would alter both.
std::vector<int64_t> tvPinIDs(const struct TVPins& pins) {
  std::vector<int64_t> ids;
  ids.reserve(pins.Items.size());
  for (const TVPin& p : pins.Items) ids.push_back(p.TemplateID);
  return ids;
}

}  // namespace

// The type must be written as "struct TVPins" because the function TVPins in the same namespace
// hides its name; before "::" lookup ignores functions, so no keyword is needed there.
const json::Record<struct TVPins>& TVPins::JsonRecord() {
  using P = struct TVPins;
  static const auto& r = *new auto(
      json::Record<P>("TVPins").Field("items", &P::Items).Field("pin_version", &P::Version));
  return r;
}

const json::Record<TVPinEdit>& TVPinEdit::JsonRecord() {
  static const auto& r = *new auto(json::Record<TVPinEdit>("TVPinEdit")
                                       .Field("expected_pin_version", &TVPinEdit::ExpectedVersion)
                                       .Field("ordered_ids", &TVPinEdit::OrderedIDs)
                                       .Field("removed_ids", &TVPinEdit::RemovedIDs)
                                       .Field("clear", &TVPinEdit::Clear));
  return r;
}

// The pins of tab key with their reasons and version, on the open transaction.
Result<struct TVPins> readTVPins(const orm::Session& tx, const Context& ctx, std::string_view key) {
  std::vector<std::tuple<int64_t, std::string, std::string>> rows;
  orm::Expr reason = tvPinReason(key);
  // The left join keeps a pin whose template row is gone, so it still shows up with a reason and
  // can be removed. The second sort key settles equal positions, which keeps the order, and with
  // it the version, repeatable.
  if (Status st = tx.Scan(ctx, &rows,
                          "SELECT tt.template_id, COALESCE(t.name, '') AS name, ? AS reason "
                          "FROM gallery_zelnor_tv_template_tabs tt "
                          "LEFT JOIN templates t ON t.id = tt.template_id "
                          "WHERE tt.tab_key = ? AND tt.pin_sort_index IS NOT NULL "
                          "ORDER BY tt.pin_sort_index, tt.template_id",
                          reason, std::string(key));
      !st) {
    return Fail(st.error());
  }
  struct TVPins pins;
  pins.Items.reserve(rows.size());
  for (auto& [id, name, why] : rows) {
    pins.Items.push_back(TVPin{id, std::move(name), std::move(why)});
  }
  // Only the key and the ids go in: a template that is renamed or becomes inactive leaves the
  // version as it was.
  pins.Version = TVVersion(std::string(key), tvPinIDs(pins));
  return pins;
}

Result<struct TVPins> TVPins(const Database& db, const Context& ctx, std::string_view key) {
  if (BlankID(key)) return Fail(blankTVPinTab(key));
  orm::TxOptions options;
  options.read_only = true;
  // The catalog and the pins are read by separate statements; at PostgreSQL's read committed level
  // each would get its own snapshot, and the tab could change in between.
  if (db.DB.Dialect() == orm::kPostgres) options.isolation = orm::Isolation::kRepeatableRead;
  return db.DB.Transaction<struct TVPins>(
      ctx,
      [&](orm::Session & tx) -> Result<struct TVPins> {
        Result<struct TVCatalog> catalog = ReadTVCatalog(tx, ctx);
        if (!catalog) return Fail(catalog.error());
        if (Status found = requireTVPinTab(*catalog, key); !found) return Fail(found.error());
        Result<struct TVPins> pins = readTVPins(tx, ctx, key);
        if (!pins) return Fail(pins.error());
        return std::move(*pins);
      },
      options);
}

// All or nothing: one bad id fails the whole list, and an empty list gives an empty result.
// Duplicates are found by value, not by text, so "7" and "+7" together are refused.
Result<std::vector<int64_t>> parseTVIDs(const std::vector<std::string>& ids) {
  std::vector<int64_t> out;
  out.reserve(ids.size());
  std::set<int64_t> seen;
  for (const std::string& text : ids) {
    std::string_view digits = text;
    // from_chars does not accept a leading '+', so one is dropped here; in "++5" the second one
    // still makes the parse fail.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    // from_chars takes a leading '-' itself; after a '+' only digits may follow.
    if (digits.empty() || (digits.front() == '-' && text.starts_with('+'))) {
      return Fail(ErrTVInvalid);
    }
    int64_t id = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id, 10);
    // Catches overflow and non-digits (ec), trailing text such as "12a" (end), and zero or
    // negatives. The insert comes last so that only a valid id is recorded as seen.
    if (ec != std::errc() || end != digits.data() + digits.size() || id < 1 ||
        !seen.insert(id).second) {
      return Fail(ErrTVInvalid);
    }
    out.push_back(id);
  }
  return out;
}

// Works as a queue poured into slots. With pins 1, 2 (inactive), 3 and the order 3, 9, 1, the
// queue is 3, 9, 1: slot one takes 3, pin 2 stays, slot three takes 9, and 1 is appended, giving
// 3, 2, 9, 1 with 9 as added.
Result<TVPinMerge> mergeTVPins(const struct TVPins& current, const TVPinEdit& edit) {
  Result<std::vector<int64_t>> ordered = parseTVIDs(edit.OrderedIDs);
  if (!ordered) return Fail(ordered.error());
  Result<std::vector<int64_t>> removed = parseTVIDs(edit.RemovedIDs);
  if (!removed) return Fail(removed.error());
  TVPinMerge merge;
  if (edit.Clear) {
    if (!ordered->empty() || !removed->empty()) return Fail(ErrTVInvalid);
    // An empty order is the result here, which makes EditTVPins drop every pin of the tab.
    return merge;
  }
  std::map<int64_t, const TVPin*> pinned;
  for (const TVPin& p : current.Items) pinned.emplace(p.TemplateID, &p);
  const std::set<int64_t> removedSet(removed->begin(), removed->end());
  for (int64_t id : *removed) {
    if (!pinned.contains(id)) return Fail(ErrTVInvalid);
  }
  std::deque<int64_t> queue;
  std::set<int64_t> queued;
  for (int64_t id : *ordered) {
    if (removedSet.contains(id)) return Fail(ErrTVInvalid);
    auto it = pinned.find(id);
    if (it == pinned.end()) {
      // Whether a new id is active is not known here; EditTVPins asks the database about the added
      // list before it writes.
      merge.added.push_back(id);
    } else if (!it->second->Reason.empty()) {
      continue;  // an inactive pin keeps its slot whatever the order says
    }
    queue.push_back(id);
    queued.insert(id);
  }
  for (const TVPin& p : current.Items) {
    if (!p.Reason.empty() || removedSet.contains(p.TemplateID) || queued.contains(p.TemplateID)) {
      continue;
    }
    // With active pins 1 and 3, the order 3 alone fails unless 1 is in the removed list. This
    // stops a pin from being dropped silently.
    if (!ordered->empty()) return Fail(ErrTVInvalid);  // an order names every active pin
    queue.push_back(p.TemplateID);
  }
  for (const TVPin& p : current.Items) {
    // A removed pin's slot disappears instead of being filled, so later pins move up.
    if (removedSet.contains(p.TemplateID)) continue;
    if (!p.Reason.empty()) {
      // The queue holds every remaining active pin, so it cannot run out before the active slots
      // do; what is left over afterwards equals the number of added ids.
      merge.order.push_back(p.TemplateID);
    } else if (!queue.empty()) {
      merge.order.push_back(queue.front());
      queue.pop_front();
    }
  }
  merge.order.insert(merge.order.end(), queue.begin(), queue.end());
  return merge;
}

Result<struct TVPins> EditTVPins(const Database& db, const Context& ctx, std::string_view key,
                                 const TVPinEdit& edit, int64_t actor) {
  if (BlankID(key)) return Fail(blankTVPinTab(key));
  return db.DB.Transaction<struct TVPins>(
      ctx, [&](orm::Session & tx) -> Result<struct TVPins> {
        // Both locks come before any read, so the version is checked against the state that gets
        // written. Keep the order catalog, then pins: a transaction taking them the other way
        // round could deadlock with this one.
        if (Status locked = TVLock(tx, ctx, "catalog"); !locked) return Fail(locked.error());
        if (Status locked = TVLock(tx, ctx, "pins/" + std::string(key)); !locked) {
          return Fail(locked.error());
        }
        Result<struct TVCatalog> catalog = ReadTVCatalog(tx, ctx);
        if (!catalog) return Fail(catalog.error());
        if (Status found = requireTVPinTab(*catalog, key); !found) return Fail(found.error());
        Result<struct TVPins> current = readTVPins(tx, ctx, key);
        if (!current) return Fail(current.error());
        if (edit.ExpectedVersion.empty()) return Fail(ErrTVInvalid);
        if (edit.ExpectedVersion != current->Version) return Fail(ErrTVChanged);
        Result<TVPinMerge> merge = mergeTVPins(*current, edit);
        if (!merge) return Fail(merge.error());
        // An added id is by definition absent from the current list, so an equal order means there
        // are no new pins left unchecked.
        if (merge->order == tvPinIDs(*current)) {
          return std::move(*current);
        }
        // Counts the new ids whose reason is empty. The ids are distinct and the left joins keep
        // an id without a template, which then counts as 'missing', so the count matches the size
        // only if every new id is active. Inactive pins already on the tab are not tested.
        if (!merge->added.empty()) {
          int64_t active = 0;
          Result<bool> counted =
              tx.ScanRow(ctx, &active,
                         "SELECT count(*) FROM unnest(CAST(? AS bigint[])) AS n(id) "
                         "LEFT JOIN templates t ON t.id = n.id "
                         "LEFT JOIN gallery_zelnor_tv_template_tabs tt ON tt.template_id = n.id "
                         "AND tt.tab_key = ? WHERE ? = ''",
                         orm::Array(merge->added), std::string(key), tvPinReason(key));
          if (!counted) return Fail(counted.error());
          if (active != static_cast<int64_t>(merge->added.size())) return Fail(ErrTVInvalid);
        }
        const std::string keyText(key);
        if (!merge->order.empty()) {
          // WITH ORDINALITY counts from 1, so the order 3, 2, 9 is stored as positions 0, 1, 2. On
          // conflict is_member is left alone, so pinning a member row keeps its membership. The
          // order must hold no id twice, since PostgreSQL refuses to update one row twice in such
          // a statement.
          Result<int64_t> upserted = tx.Exec(
              ctx,
              "INSERT INTO gallery_zelnor_tv_template_tabs(template_id,tab_key,pin_sort_index,"
              "updated_by) SELECT p.id, ?, CAST(p.position - 1 AS integer), ? "
              "FROM unnest(CAST(? AS bigint[])) WITH ORDINALITY AS p(id, position) "
              "ON CONFLICT (template_id, tab_key) DO UPDATE SET "
              "pin_sort_index = EXCLUDED.pin_sort_index, updated_by = EXCLUDED.updated_by, "
              "updated_at = now()",
              keyText, actor, orm::Array(merge->order));
          if (!upserted) return Fail(upserted.error());
        }
        // With an empty order, ANY over the empty array is false, so every pin-only row goes.
        // Member rows must survive because they also carry the tab's membership; the next
        // statement only clears their position.
        Result<int64_t> deleted =
            tx.Exec(ctx,
                    "DELETE FROM gallery_zelnor_tv_template_tabs WHERE tab_key = ? "
                    "AND pin_sort_index IS NOT NULL AND NOT is_member "
                    "AND NOT (template_id = ANY(CAST(? AS bigint[])))",
                    keyText, orm::Array(merge->order));
        if (!deleted) return Fail(deleted.error());
        Result<int64_t> unpinned = tx.Exec(
            ctx,
            "UPDATE gallery_zelnor_tv_template_tabs SET pin_sort_index = NULL, updated_by = ?, "
            "updated_at = now() WHERE tab_key = ? AND pin_sort_index IS NOT NULL AND is_member "
            "AND NOT (template_id = ANY(CAST(? AS bigint[])))",
            actor, keyText, orm::Array(merge->order));
        if (!unpinned) return Fail(unpinned.error());
        // Read again inside the transaction so that the caller gets the names, reasons and new
        // version to base the next edit on.
        Result<struct TVPins> after = readTVPins(tx, ctx, key);
        if (!after) return Fail(after.error());
        return std::move(*after);
      });
}

}  // namespace zelnor::database

namespace zelnor::json {

Status Codec<database::TVPin>::Encode(std::string& out, const database::TVPin& v,
                                      const WriteOptions& o) {
  database::TVPinWire wire{std::to_string(v.TemplateID), v.Name, v.Reason};
  return Codec<database::TVPinWire>::Encode(out, wire, o);
}

Status Codec<database::TVPin>::Decode(const Value& v, database::TVPin& out, DecodeState& st) {
  database::TVPinWire wire;
  if (Status s = Codec<database::TVPinWire>::Decode(v, wire, st); !s) return Fail(s.error());
  int64_t id = 0;
  auto [end, ec] =
      std::from_chars(wire.TemplateID.data(), wire.TemplateID.data() + wire.TemplateID.size(), id);
  // The whole text must be one int64: empty text, a leading '+', trailing characters and overflow
  // are type errors. Unlike parseTVIDs, this sets no lower bound. The output is assigned only
  // after success.
  if (ec != std::errc() || end != wire.TemplateID.data() + wire.TemplateID.size()) {
    return st.TypeError("string", "int64");
  }
  out = database::TVPin{id, std::move(wire.Name), std::move(wire.Reason)};
  return Ok();
}

}  // namespace zelnor::json
