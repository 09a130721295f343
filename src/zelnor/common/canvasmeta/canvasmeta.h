// The thread semantics kept in the free-form JSON metadata of a canvas element: "threadId" (the
// conversation thread of the element), "isThreadFirstElement" (whether the element opens it) and
// "threadAnchor" ({"x", "y", "zoneAnchorX"}, the thread's anchor on the canvas).
//
// Rewriting metadata keeps every other key, writes object keys in sorted order at every depth, and
// keeps every number exactly as it was written (no trip through double precision).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "zelnor/base/json/record.h"
#include "zelnor/base/json/value.h"

namespace zelnor::common::canvasmeta {

struct ThreadAnchor {
  double X = 0;
  double Y = 0;
  double ZoneAnchorX = 0;
  friend bool operator==(const ThreadAnchor&, const ThreadAnchor&) = default;
  static const json::Record<ThreadAnchor>& JsonRecord();
};

struct ElementSemantics {
  std::string ThreadID;
  bool IsThreadFirstElement = false;
  std::optional<canvasmeta::ThreadAnchor> ThreadAnchor;
  friend bool operator==(const ElementSemantics&, const ElementSemantics&) = default;
};

// The semantics of the metadata. Empty or non-object metadata gives empty semantics; each key
// counts only with the right JSON type (anchor coordinates that are not numbers read as 0).
ElementSemantics Parse(std::string_view metadata);

// The existing metadata (empty, undecodable or non-object metadata counts as an empty object) with
// the semantics written in: threadId when the semantics carry one, isThreadFirstElement always,
// threadAnchor with all three coordinates when the semantics carry an anchor. Returns the existing
// bytes when the result cannot be encoded.
std::string Build(std::string_view existing, const ElementSemantics& semantics);

// The existing metadata updated by every incoming key, with the existing thread semantics restored:
// threadId when the existing one is non-empty, isThreadFirstElement always (false when the existing
// metadata has none), threadAnchor (all three coordinates) when the existing metadata has an anchor
// object. An empty incoming map returns the existing bytes unchanged.
std::string MergePreservingSemantics(std::string_view existing,
                                     const std::map<std::string, json::Value>& incoming);

}  // namespace zelnor::common::canvasmeta
