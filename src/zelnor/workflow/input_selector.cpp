/*
 * Replaces selector objects in a node's input JSON with the values they point to. A selector is an
 * object whose single member "$ref" lists a path starting with run, input or with nodes, an id,
 * output. selectorResolve picks the root in the scope and selectorWalk follows the rest, returning
 * pointers into the scope, so the scope must outlive them. selectorStreamRenderer writes the
 * result as JSON text, while renderInputSelectorValue builds a value instead. Selector failures
 * stop the work at once; encoding failures wait in the renderer, so selectorEncodeResult has to be
 * checked after rendering.
 */
#include "zelnor/workflow/input_selector.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <utility>
#include <vector>

#include "zelnor/base/json/writer.h"
#include "zelnor/base/strings.h"
#include "zelnor/workflow/generic_json.h"
#include "zelnor/workflow/input_selector_internal.h"
#include "zelnor/workflow/input_validation.h"
#include "zelnor/workflow/text_input.h"

namespace zelnor::workflow {
namespace {

zelnor::Error selectorFailure(std::string selector, std::string reason) {
  return ErrInputSelectorNotFound{std::move(selector), std::move(reason)}.AsError();
}

// Go's %T of a generic JSON scalar.
std::string_view selectorTypeName(const json::Value& v) {
  // Null takes the default branch. selectorWalk asks for a name only when a value is neither an
  // array nor an object, so its messages use the scalar names and <nil>.
  switch (v.kind()) {
    case json::Kind::kString:
      return "string";
    case json::Kind::kNumber:
      return "float64";
    case json::Kind::kBool:
      return "bool";
    case json::Kind::kArray:
      return "[]interface {}";
    case json::Kind::kObject:
      return "map[string]interface {}";
    default:
      return "<nil>";
  }
}

// Allocated once and never freed, so the reference stays valid even while other statics are
// destroyed at exit.
const json::Value& selectorNull() {
  static const json::Value& null = *new json::Value();
  return null;
}

// Used when the caller passes no scope. Selectors under nodes then fail as not yet completed,
// because no outputs are present.
const InputSelectorScope& emptySelectorScope() {
  static const InputSelectorScope& scope = *new InputSelectorScope();
  return scope;
}

// These two overloads let the templates below run over owned strings and over JSON text values
// alike, without copying segments. The view borrows from its argument.
std::string_view selectorSegmentText(const std::string& s) { return s; }
std::string_view selectorSegmentText(const json::Value& v) { return v.AsString(); }

// "$ref:[a.b.c]".
template <class Seg>
std::string selectorExpression(std::span<const Seg> segments) {
  std::string out = "$ref:[";
  for (size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) out.push_back('.');
    out.append(selectorSegmentText(segments[i]));
  }
  out += "]";
  return out;
}

// The segments of a selector object as its list's text values (empty when "$ref" is not a list of
// texts); nullopt for anything that is no selector.
std::optional<std::span<const json::Value>> selectorSegmentValues(const json::Value& value) {
  // Exactly one member is required, so {"$ref": [...], "x": 1} is ordinary data and is rendered
  // member by member.
  if (!value.IsObject() || value.size() != 1) return std::nullopt;
  const json::Member& ref = value.Members().front();
  if (ref.key != "$ref") return std::nullopt;
  // A "$ref" of the wrong shape still counts as a selector. The empty list makes selectorResolve
  // fail for having fewer than two segments, where nullopt would let the object through as data.
  if (!ref.value.IsArray()) return std::span<const json::Value>();
  for (const json::Value& item : ref.value.Items()) {
    if (!item.IsString()) return std::span<const json::Value>();
  }
  // The span borrows from value, which must stay alive and unchanged while the segments are in
  // use.
  return std::span<const json::Value>(ref.value.Items());
}

// The walk, with its expression built only when it fails.
template <class Seg, class Expr>
Result<const json::Value*> selectorWalk(const json::Value& current, std::span<const Seg> segments,
                                        const Expr& expr) {
  // Only this pointer moves, so nothing is copied. With no segments the result is current itself.
  const json::Value* at = &current;
  for (const Seg& seg : segments) {
    const std::string_view segment = selectorSegmentText(seg);
    // Tested before the container is looked at, so an empty segment fails even if an object has an
    // empty key.
    if (segment.empty()) return Fail(selectorFailure(expr(), "empty path segment"));
    if (at->IsArray()) {
      auto index = parseInputSelectorArrayIndex(segment);
      if (!index) {
        return Fail(
            selectorFailure(expr(), "expected numeric index, got: " + std::string(segment)));
      }
      const size_t length = at->size();
      // The parser accepts digits only, so the index is never negative and the cast keeps its
      // value. An index too large for int64 arrives as the maximum and fails here too.
      if (static_cast<uint64_t>(*index) >= length) {
        return Fail(
            selectorFailure(expr(), Sprintf("index %d out of range (len=%d)", *index, length)));
      }
      at = &at->Items()[static_cast<size_t>(*index)];
    } else if (at->IsObject()) {
      const json::Value* next = at->Find(segment);
      if (next == nullptr) {
        return Fail(selectorFailure(expr(), "missing key: " + std::string(segment)));
      }
      at = next;
    } else {
      // Reached with a segment left over but a scalar or null in hand. Going on would need a
      // container, so ["run","input","a","b"] fails at b when a is a text.
      return Fail(selectorFailure(
          expr(), Sprintf("cannot traverse %s at segment %q", selectorTypeName(*at), segment)));
    }
  }
  return at;
}

template <class Seg>
Result<const json::Value*> selectorResolve(std::span<const Seg> segments,
                                           const InputSelectorScope& scope) {
  auto expr = [&] { return selectorExpression(segments); };
  // Checked first, so an overlong path is refused before any lookup takes place.
  if (segments.size() > kInputSelectorMaxSegments) {
    return Fail(selectorFailure(
        expr(), Sprintf("selector exceeds max segments %d", kInputSelectorMaxSegments)));
  }
  // Malformed selectors end here as well, since selectorSegmentValues hands them over as an empty
  // list. The check also makes the reads of segments 0 and 1 below valid.
  if (segments.size() < 2) {
    return Fail(selectorFailure(expr(), "selector must start with run.input or nodes.<id>.output"));
  }
  const std::string_view root = selectorSegmentText(segments[0]);
  if (root == "run") {
    if (selectorSegmentText(segments[1]) != "input") {
      return Fail(selectorFailure(expr(), "only run.input is supported under run"));
    }
    // An unset run input counts as null: ["run","input"] yields null, while ["run","input","x"]
    // fails because null can't be traversed.
    const json::Value& input = scope.RunInput ? *scope.RunInput : selectorNull();
    return selectorWalk(input, segments.subspan(2), expr);
  }
  if (root == "nodes") {
    // The size is tested before the third segment is read. A path that stops at ["nodes","a"] gets
    // the message about the expected form.
    if (segments.size() >= 3 && selectorSegmentText(segments[2]) == "output") {
      const std::string_view node = selectorSegmentText(segments[1]);
      auto it = scope.NodeOutputs.find(node);
      if (it == scope.NodeOutputs.end()) {
        return Fail(
            selectorFailure(expr(), "upstream node not yet completed: " + std::string(node)));
      }
      // Drops nodes, the id and output, so ["nodes","a","output","items","0"] walks items and then
      // 0 inside the output of a.
      return selectorWalk(it->second, segments.subspan(3), expr);
    }
    return Fail(selectorFailure(expr(), "expected nodes.<id>.output.<path>"));
  }
  return Fail(selectorFailure(expr(), "unknown root: " + std::string(root)));
}

// Compares keys alone, which lets a stable sort keep repeated keys in their original order.
bool selectorKeyLess(const json::Member* a, const json::Member* b) { return a->key < b->key; }

// Writes rendered values straight into the output: a selected value is encoded where it lies in
// the scope, never copied. Recursion is bounded by the depth limit. A number beyond double range
// is written as its text and remembered (the first one), so a selector failure met later still
// wins, as it would when the whole value is rendered before it is encoded.
class selectorStreamRenderer {
 public:
  // Holds references to both arguments, so the output string and the scope must outlive the
  // renderer.
  selectorStreamRenderer(std::string& out, const InputSelectorScope& scope)
      : out_(out), scope_(scope) {}

  Status Append(const json::Value& value, int depth) {
    // A depth equal to the limit is still accepted. The test comes before the kind is looked at,
    // so a scalar one level too deep fails as well.
    if (depth > kInputSelectorMaxDepth) {
      return selectorFailure(
          "$ref", Sprintf("input_refs exceeds max render depth %d", kInputSelectorMaxDepth));
    }
    switch (value.kind()) {
      case json::Kind::kArray: {
        out_.push_back('[');
        bool first = true;
        for (const json::Value& item : value.Items()) {
          if (!first) out_.push_back(',');
          first = false;
          if (Status s = Append(item, depth + 1); !s) return Fail(s.error());
        }
        out_.push_back(']');
        return Ok();
      }
      case json::Kind::kObject: {
        // A selected value is encoded as it lies and is not rendered again: a "$ref" object inside
        // it comes out as plain data, and the depth limit isn't applied to its contents.
        if (auto segments = selectorSegmentValues(value)) {
          auto selected = selectorResolve(*segments, scope_);
          if (!selected) return Fail(selected.error());
          AppendEncoded(**selected);
          return Ok();
        }
        return AppendObject(value, depth);
      }
      default:
        AppendEncoded(value);
        return Ok();
    }
  }

  // The members of an object in key order; of repeated keys the last counts (what reading the
  // object's encoding back would give).
  Status AppendObject(const json::Value& object, int depth) {
    const std::vector<json::Member>& members = object.Members();
    bool strictlySorted = true;
    for (size_t i = 1; i < members.size() && strictlySorted; ++i) {
      // The comparison is strict, so passing it also proves that no key repeats, and the members
      // can be written in place. Objects with no or one member pass at once.
      strictlySorted = members[i - 1].key < members[i].key;
    }
    out_.push_back('{');
    if (strictlySorted) {
      for (size_t i = 0; i < members.size(); ++i) {
        if (Status s = AppendMember(members[i].key, members[i].value, depth, i == 0); !s) {
          return Fail(s.error());
        }
      }
    } else {
      // Sorts pointers, leaving the members themselves where they are.
      std::vector<const json::Member*> order;
      order.reserve(members.size());
      for (const json::Member& m : members) order.push_back(&m);
      std::stable_sort(order.begin(), order.end(), selectorKeyLess);
      bool first = true;
      for (size_t i = 0; i < order.size(); ++i) {
        // Skips an entry when the next has the same key. For b=1, a=2, b=3 the stable sort gives
        // a=2, b=1, b=3, so b=1 is dropped and {"a":2,"b":3} is written. A dropped value is never
        // rendered, so a selector in it can't fail.
        if (i + 1 < order.size() && order[i + 1]->key == order[i]->key) continue;
        if (Status s = AppendMember(order[i]->key, order[i]->value, depth, first); !s) {
          return Fail(s.error());
        }
        // Set only once a member has been written. Testing i == 0 would put a comma first whenever
        // the first entry was skipped.
        first = false;
      }
    }
    out_.push_back('}');
    return Ok();
  }

  // The top-level object: like any object, but "context" is reduced to plain text.
  Status AppendTop(std::span<const InputSelectorMember> members) {
    // Members are written in the order given, with no sorting and no check for repeats, so the
    // caller must pass them in key order and free of duplicates.
    out_.push_back('{');
    bool first = true;
    for (const InputSelectorMember& m : members) {
      if (!first) out_.push_back(',');
      first = false;
      json::AppendString(out_, m.key, true);
      out_.push_back(':');
      if (m.key == "context") {
        // Normalizing needs the finished value with its selectors already replaced, so this member
        // is rendered in memory before it is encoded. Depth 1 matches what the other members get.
        auto rendered = renderInputSelectorValue(*m.value, scope_, 1);
        if (!rendered) return Fail(rendered.error());
        AppendEncoded(NormalizeWorkflowTextInputs(*rendered));
        continue;
      }
      if (Status s = Append(*m.value, 1); !s) return Fail(s.error());
    }
    out_.push_back('}');
    return Ok();
  }

  // The first encoding failure, or nil.
  const zelnor::Error& encodeFailure() const { return encodeFailure_; }

  void AppendEncoded(const json::Value& value) {
    Status s = AppendGenericJSON(out_, value);
    if (!s && !encodeFailure_) encodeFailure_ = s.error();
  }

 private:
  // Goes back through Append one level deeper, which is how selectors inside nested objects are
  // found and how the depth limit is counted.
  Status AppendMember(const std::string& key, const json::Value& value, int depth, bool first) {
    if (!first) out_.push_back(',');
    json::AppendString(out_, key, true);
    out_.push_back(':');
    return Append(value, depth + 1);
  }

  std::string& out_;
  const InputSelectorScope& scope_;
  zelnor::Error encodeFailure_;
};

// To be asked after rendering has succeeded. A selector failure has returned before this point,
// which is what gives it precedence over an encoding failure.
Status selectorEncodeResult(const selectorStreamRenderer& renderer) {
  if (renderer.encodeFailure()) {
    return Errorf("inputselector: re-encode rendered input: %w", renderer.encodeFailure());
  }
  return Ok();
}

}  // namespace

std::string ErrInputSelectorNotFound::Error() const {
  return Sprintf("inputselector: cannot resolve %q: %s", Selector, Reason);
}

// Chooses the message by the wording of Reason. A reason reworded in selectorWalk, selectorResolve
// or the depth checks must be changed here too, or it falls through to the last return, which
// talks about typed resource outputs.
std::string ErrInputSelectorNotFound::PublicMessage() const {
  const std::string_view reason = Reason;
  // Returns what follows the prefix, or nullopt if it doesn't match: "missing key: title" gives
  // title.
  auto rest = [&](std::string_view prefix) -> std::optional<std::string_view> {
    if (!reason.starts_with(prefix)) return std::nullopt;
    return reason.substr(prefix.size());
  };
  if (auto key = rest("missing key: ")) {
    return "referenced field " + SafeValidationIdentifier(*key) +
           " is missing; supply it in run.input or select an existing producer output";
  }
  if (auto node = rest("upstream node not yet completed: ")) {
    return "producer node " + SafeValidationIdentifier(*node) +
           " has no available output; defer this input until its producer completes";
  }
  // The index and length in the reason are left out of this message; they appear only in the text
  // from Error.
  if (reason.starts_with("index ")) {
    return "selector array index is out of range; select an existing array item";
  }
  if (reason.starts_with("expected numeric index")) {
    return "selector array paths require a numeric index";
  }
  if (reason.starts_with("cannot traverse")) {
    return "selector path traverses a scalar or null value; select an existing object field or "
           "array item";
  }
  if (reason.starts_with("input_refs exceeds max render depth")) {
    return Sprintf("input_refs exceeds maximum nesting depth %d", kInputSelectorMaxDepth);
  }
  if (reason.starts_with("selector exceeds max segments")) {
    return Sprintf("selectors accept at most %d path segments", kInputSelectorMaxSegments);
  }
  if (reason == "empty path segment") return "selector path segments must be nonempty";
  if (reason == "selector must start with run.input or nodes.<id>.output" ||
      reason == "only run.input is supported under run" ||
      reason == "expected nodes.<id>.output.<path>" || reason.starts_with("unknown root:")) {
    return "use a selector starting with run.input or nodes.<id>.output, followed by string path "
           "segments";
  }
  if (reason == "key is required" || reason == "output_key is required" ||
      reason == "input key is required" ||
      reason == "source_node_id or source=run_input is required") {
    return "provide a nonempty input key and run_input key or edge-derived source "
           "node/output_key";
  }
  // Takes every reason not matched above, so a new kind of failure needs its own branch if this
  // advice doesn't fit it.
  return "selected source must provide a typed resource output compatible with this input and "
         "its single/list cardinality";
}

// Pairs the text from Error with this object, so Selector and Reason travel along with the
// message.
zelnor::Error ErrInputSelectorNotFound::AsError() const {
  return zelnor::Error::Typed(Error(), *this);
}

// Gives owned copies of the segments. Nullopt means that the value is no selector, while an empty
// list means a selector whose "$ref" is not a list of texts, or is an empty one.
std::optional<std::vector<std::string>> inputSelectorSegments(const json::Value& value) {
  auto values = selectorSegmentValues(value);
  if (!values) return std::nullopt;
  std::vector<std::string> segments;
  segments.reserve(values->size());
  for (const json::Value& item : *values) segments.push_back(item.AsString());
  return segments;
}

// Takes decimal digits only, so signs, spaces and the empty text fail. Leading zeros are accepted:
// "007" is 7.
Result<int64_t> parseInputSelectorArrayIndex(std::string_view text) {
  if (text.empty()) return Fail(Errorf("empty"));
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return Fail(Errorf("non-digit"));
    const int digit = c - '0';
    // Saturate instead of wrapping: a wrapped value could select a wrong element.
    value = value > (kMax - digit) / 10 ? kMax : value * 10 + digit;
  }
  return value;
}

// The returned pointer lies inside current, so current has to outlive it. The text in expr is
// copied only if the walk fails.
Result<const json::Value*> WalkInputSelectorPath(const json::Value& current,
                                                 std::span<const std::string> segments,
                                                 std::string_view expr) {
  return selectorWalk(current, segments, [&] { return std::string(expr); });
}

// For callers whose expression takes work to build: expr is called only on a failure.
Result<const json::Value*> WalkInputSelectorPath(const json::Value& current,
                                                 std::span<const std::string> segments,
                                                 const std::function<std::string()>& expr) {
  return selectorWalk(current, segments, expr);
}

// The result points into the scope, or at the shared null when the run input is unset and the path
// ends at run.input.
Result<const json::Value*> resolveInputSelector(std::span<const std::string> segments,
                                                const InputSelectorScope& scope) {
  return selectorResolve(segments, scope);
}

// Builds a value where the stream renderer writes text. Unlike AppendObject it renders repeated
// keys too, so a failing selector under an earlier duplicate fails the whole call.
Result<json::Value> renderInputSelectorValue(const json::Value& value,
                                             const InputSelectorScope& scope, int depth) {
  if (depth > kInputSelectorMaxDepth) {
    return Fail(selectorFailure(
        "$ref", Sprintf("input_refs exceeds max render depth %d", kInputSelectorMaxDepth)));
  }
  if (value.IsArray()) {
    std::vector<json::Value> items;
    items.reserve(value.size());
    for (const json::Value& item : value.Items()) {
      auto rendered = renderInputSelectorValue(item, scope, depth + 1);
      if (!rendered) return Fail(rendered.error());
      items.push_back(std::move(*rendered));
    }
    return json::Value::Array(std::move(items));
  }
  // Scalars hold no selectors and are returned as they are.
  if (!value.IsObject()) return value;
  if (auto segments = selectorSegmentValues(value)) {
    auto selected = selectorResolve(*segments, scope);
    if (!selected) return Fail(selected.error());
    // Returns a copy, so the result doesn't depend on the scope. Selectors inside the selected
    // value are not followed.
    return **selected;
  }
  std::vector<json::Member> members;
  members.reserve(value.size());
  for (const json::Member& m : value.Members()) {
    auto rendered = renderInputSelectorValue(m.value, scope, depth + 1);
    if (!rendered) return Fail(rendered.error());
    members.push_back(json::Member{m.key, std::move(*rendered)});
  }
  return json::Value::Object(std::move(members));
}

// Appends after whatever out already holds. On failure the part written so far stays in out, so
// the caller must discard or cut back the string. Each member's value pointer is dereferenced and
// must not be null.
Status appendRenderedInputMembers(std::string& out, std::span<const InputSelectorMember> members,
                                  const InputSelectorScope& scope) {
  selectorStreamRenderer renderer(out, scope);
  if (Status s = renderer.AppendTop(members); !s) return Fail(s.error());
  return selectorEncodeResult(renderer);
}

Result<std::string> RenderInputSelectors(std::string_view input, const InputSelectorScope* scope) {
  // An empty input is handed back as it is, because decoding it as JSON would fail.
  if (input.empty()) return std::string(input);
  const InputSelectorScope& in = scope != nullptr ? *scope : emptySelectorScope();
  auto decoded = DecodeGenericJSON(input);
  if (!decoded) return Fail(Errorf("inputselector: decode input_refs: %w", decoded.error()));
  std::string out;
  // Only a starting size: selected values can make the output longer than the input.
  out.reserve(input.size());
  selectorStreamRenderer renderer(out, in);
  if (auto segments = selectorSegmentValues(*decoded)) {
    // The whole input is one selector: its value is inserted as it is, except that a "context"
    // member of a selected object is still reduced to plain text.
    auto selected = selectorResolve(*segments, in);
    if (!selected) return Fail(selected.error());
    // Only an object can have the member, so any other selected value leaves this null and is
    // encoded directly.
    const json::Value* context = (*selected)->IsObject() ? (*selected)->Find("context") : nullptr;
    if (context == nullptr) {
      renderer.AppendEncoded(**selected);
    } else {
      // The scope is read only, so the change is made on a copy. The context pointer still refers
      // to the original, which Set leaves untouched.
      json::Value copy = **selected;
      copy.Set("context", NormalizeWorkflowTextInputs(*context));
      renderer.AppendEncoded(copy);
    }
  } else if (decoded->IsObject()) {
    // Decoded members are in key order and without repeats.
    std::vector<InputSelectorMember> members;
    members.reserve(decoded->size());
    // The entries point into decoded, which stays alive until the function returns.
    for (const json::Member& m : decoded->Members()) members.push_back({m.key, &m.value});
    if (Status s = renderer.AppendTop(members); !s) return Fail(s.error());
  } else {
    // Starts at depth 0 where AppendTop starts its members at 1, so both count the outermost
    // container as level 0.
    if (Status s = renderer.Append(*decoded, 0); !s) return Fail(s.error());
  }
  // Checked before out is returned, so text that holds a number which failed to encode never
  // reaches the caller as a success.
  if (Status s = selectorEncodeResult(renderer); !s) return Fail(s.error());
  return out;
}

}  // namespace zelnor::workflow
