// Generic JSON as the workflow engine handles it: input refs, run inputs, node outputs and schema
// maps are decoded values whose numbers are double-precision, written back compact with object
// members sorted by key bytes; authored members it does not interpret are kept as their text.
#pragma once

#include <string>
#include <string_view>

#include "zelnor/base/error.h"
#include "zelnor/base/json/record.h"
#include "zelnor/base/json/value.h"

namespace zelnor::workflow {

// Decodes text as generic JSON: a repeated key keeps its last value, the reader's depth cap holds,
// and every number must read as a finite double ("json: cannot unmarshal number 1e400 into Go value
// of type float64"). Numbers come back in their double form (1.0 as 1, 2^53+1 as 9007199254740992)
// and object members in key order, so two texts that decode to the same generic value (numbers a
// double cannot tell apart, members in another order) give equal values.
Result<json::Value> DecodeGenericJSON(std::string_view text);

// DecodeGenericJSON of a text that must hold an object (input refs): JSON null gives an empty
// object, any other kind fails with "json: cannot unmarshal <kind> into Go value of type
// map[string]interface {}".
Result<json::Value> DecodeGenericObject(std::string_view text);

// Rewrites every number of `value` in its double form and sorts object members by key; fails,
// leaving `value` partly rewritten, for a number beyond double range (with DecodeGenericJSON's text
// and a GenericNumberRangeError).
Status NormalizeGenericNumbers(json::Value& value);

// The payload of a decode that failed on a number beyond double range: where the number lies, as
// the member names and list indexes from the decoded value down to it joined with dots (empty
// when the value is the number itself).
struct GenericNumberRangeError {
  std::string Path;
};

// The compact encoding of a generic value: no white space, object members sorted by key bytes,
// numbers re-rendered as doubles (shortest round trip; exponent form below 1e-6 and from 1e21,
// written 1e-7 and 1e+21), texts with < > & U+2028 U+2029 as \u escapes and invalid UTF-8 as
// \ufffd. Fails for a number beyond double range.
Result<std::string> EncodeGenericJSON(const json::Value& value);
Status AppendGenericJSON(std::string& out, const json::Value& value);

// A kept member compacted: white space removed, member order, number forms and escapes as written,
// only < > & U+2028 U+2029 replaced by their \u escapes. Text that is not JSON is an error.
Result<std::string> CompactRawJSON(std::string_view text);

// An authored JSON member held as its text, unparsed: read from a document it keeps the bytes as
// written (white space included) until it is encoded, which compacts it (CompactRawJSON). Empty
// bytes are an absent member; JSON null read from a document is the text "null", present.
struct RawMessage : json::RawJSON {
  RawMessage() = default;
  explicit RawMessage(std::string text) : json::RawJSON{std::move(text)} {}
  friend bool operator==(const RawMessage&, const RawMessage&) = default;
};

// A JSON object of generic values (a schema, canvas data): null when absent. Decoding takes an
// object only and rewrites its numbers as doubles; encoding is EncodeGenericJSON. Empty (for
// members left out when empty) when absent or without members.
class JSONMap : public json::Value {
 public:
  JSONMap() = default;
  JSONMap(json::Value value) : json::Value(std::move(value)) {}  // NOLINT: implicit by design
  bool Empty() const { return IsNull() || (IsObject() && size() == 0); }
  friend bool operator==(const JSONMap& a, const JSONMap& b) {
    return static_cast<const json::Value&>(a) == static_cast<const json::Value&>(b);
  }
};

}  // namespace zelnor::workflow

namespace zelnor::json {

template <>
struct Codec<workflow::RawMessage> {
  static Status Encode(std::string& out, const workflow::RawMessage& v, const WriteOptions& o) {
    return Codec<RawJSON>::Encode(out, v, o);
  }
  // The member's bytes as written when the decoding started from text; else the value rendered
  // (members in their order, numbers as written).
  static Status Decode(const Value& v, workflow::RawMessage& out, DecodeState& st);
  static bool IsEmpty(const workflow::RawMessage& v) { return v.bytes.empty(); }
  static std::string GoType() { return "json.RawMessage"; }
};

template <>
struct Codec<workflow::JSONMap> {
  static Status Encode(std::string& out, const workflow::JSONMap& v, const WriteOptions& o);
  static Status Decode(const Value& v, workflow::JSONMap& out, DecodeState& st);
  static bool IsEmpty(const workflow::JSONMap& v) { return v.Empty(); }
  static std::string GoType() { return "map[string]interface {}"; }
};

}  // namespace zelnor::json
