// The pins of the TV tabs: per tab (the All tab included) an ordered list of templates that the
// channel shows first, kept in pin_sort_index of gallery_zelnor_tv_template_tabs (0-based, no gaps
// after an edit). A pin of "all" or "featured_canvas" is a row without membership; a pin of a
// category tab may also be a member row.
//
// A pin edit holds the exclusive catalog lock, then the exclusive lock "pins/" + tab key, for its
// whole transaction (tv_channel.h), so pin edits of every tab are serialised with each other and
// with catalog edits, and the tab and its pins cannot change between the version check and the
// write. Reads take no lock and see one snapshot.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/json/record.h"
#include "zelnor/database/database.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {

// One pin as operators see it. Reason says why the pin is not shown now, first that applies:
// "missing" (no live template), "unlisted" (not approved, published and public), "outside_tv" (no
// TV tag), "outside_tab" (not featured, for "featured_canvas"; not a member, for a category tab);
// empty for an active pin. JSON: template_id as a decimal string, inactive_reason left out when
// empty.
struct TVPin {
  int64_t TemplateID = 0;
  std::string Name;  // empty when the template row is gone
  std::string Reason;
};

// A tab's pins in pin order (an empty list, never null) and the pin version: the token of [tab key,
// pinned ids in order], every pin counted.
struct TVPins {
  std::vector<TVPin> Items;
  std::string Version;

  static const json::Record<TVPins>& JsonRecord();
};

// An edit of one tab's pins; template ids travel as decimal strings.
struct TVPinEdit {
  std::string ExpectedVersion;
  std::vector<std::string> OrderedIDs;  // the new order of the active pins, new pins among them
  std::vector<std::string> RemovedIDs;  // current pins to drop
  bool Clear = false;                   // drop every pin (with no ids at all)

  static const json::Record<TVPinEdit>& JsonRecord();
};

// The pins of a tab, read in one read-only (repeatable-read on PostgreSQL) transaction. A tab other
// than "all" must be in the catalog and not archived (hidden is fine), else ErrTVNotFound.
Result<struct TVPins> TVPins(const Database& db, const Context& ctx, std::string_view key);

// The new pin order and the ids that are new pins. Removed ids must be current pins; an order that
// is not empty names every remaining active pin (inactive pins it names are ignored); inactive pins
// keep their slots, active slots take the order's ids in turn, new pins go last; without an order
// the active pins keep their relative order. Clear with any id is ErrTVInvalid.
struct TVPinMerge {
  std::vector<int64_t> order;
  std::vector<int64_t> added;
};

// sweep idlist: exempt EditTVPins, the ids order the tab's pins: a repeated id is ErrTVInvalid, a
// removed id must be a pin and a new one an active pin of the tab, and the merged order and new
// pins are bound as one array each
// One pin edit of tab key: checks the caller's pin version (empty: ErrTVInvalid; stale:
// ErrTVChanged), merges, and when the order changes requires every new pin to be an active pin of
// the tab (else ErrTVInvalid), writes the positions, deletes the pin-only rows and unpins the
// member rows no longer pinned, and returns the pins as they are then. An unchanged order writes
// nothing.
Result<struct TVPins> EditTVPins(const Database& db, const Context& ctx, std::string_view key,
                                 const TVPinEdit& edit, int64_t actor);

}  // namespace zelnor::database

namespace zelnor::json {

// A pin's JSON: {"template_id":"<decimal>","name":...,"inactive_reason":... (left out when empty)}.
template <>
struct Codec<database::TVPin> {
  static Status Encode(std::string& out, const database::TVPin& v, const WriteOptions& o);
  static Status Decode(const Value& v, database::TVPin& out, DecodeState& st);
  static bool IsEmpty(const database::TVPin&) { return false; }
  static std::string GoType() { return "database.TVPin"; }
};

}  // namespace zelnor::json
