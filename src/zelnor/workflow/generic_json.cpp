#include "zelnor/workflow/generic_json.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "zelnor/base/json/reader.h"
#include "zelnor/base/json/writer.h"
#include "zelnor/base/strings.h"

namespace zelnor::workflow {
namespace {

bool genericKeyLess(const json::Member& a, const json::Member& b) { return a.key < b.key; }

// The number's text rewritten as its double, or the number's text when it is beyond double range.
Result<json::Value> genericDouble(const json::Value& number) {
  auto d = number.ToDouble();
  if (!d) return Fail(d.error());
  auto text = json::FormatDouble(*d);
  if (!text) return Fail(text.error());
  return json::Value::NumberLiteral(std::move(*text));
}

// The values still to visit, last in first out; the first ones are kept inline, as most documents
// are shallow and small (input refs), so a walk allocates nothing for them.
class genericPendingValues {
 public:
  bool empty() const { return inline_ == 0 && spill_.empty(); }
  void push_back(json::Value* v) {
    if (spill_.empty() && inline_ < kInline) {
      slots_[inline_++] = v;
    } else {
      spill_.push_back(v);  // newer than every inline entry
    }
  }
  json::Value* pop_back() {
    if (!spill_.empty()) {
      json::Value* v = spill_.back();
      spill_.pop_back();
      return v;
    }
    return slots_[--inline_];
  }

 private:
  static constexpr size_t kInline = 16;
  json::Value* slots_[kInline];
  size_t inline_ = 0;
  std::vector<json::Value*> spill_;
};

// Members in key order, stably (a repeated key keeps its order): a few by insertion in place,
// more by the library's stable sort.
void genericSortMembers(std::vector<json::Member>& members) {
  if (members.size() > 16) {
    std::stable_sort(members.begin(), members.end(), genericKeyLess);
    return;
  }
  for (size_t i = 1; i < members.size(); ++i) {
    if (!genericKeyLess(members[i], members[i - 1])) continue;
    json::Member moving = std::move(members[i]);
    size_t j = i;
    for (; j > 0 && genericKeyLess(moving, members[j - 1]); --j)
      members[j] = std::move(members[j - 1]);
    members[j] = std::move(moving);
  }
}

// Walks the value without recursion (a document may nest up to the reader's cap), rewriting
// numbers and putting object members in key order (a decoded map has no order of its own); the
// first number that reads as no double is returned (nullptr: all rewritten).
const json::Value* genericRewriteNumbers(json::Value& root) {
  genericPendingValues pending;
  pending.push_back(&root);
  while (!pending.empty()) {
    json::Value* v = pending.pop_back();
    switch (v->kind()) {
      case json::Kind::kNumber: {
        auto d = genericDouble(*v);
        if (!d) return v;
        if (d->NumberText() != v->NumberText()) *v = std::move(*d);
        break;
      }
      case json::Kind::kArray:
        for (json::Value& item : v->MutableItems()) {
          if (item.IsNumber() || item.IsArray() || item.IsObject()) pending.push_back(&item);
        }
        break;
      case json::Kind::kObject:
        if (!std::is_sorted(v->Members().begin(), v->Members().end(), genericKeyLess)) {
          genericSortMembers(v->MutableMembers());
        }
        for (json::Member& m : v->MutableMembers()) {
          if (m.value.IsNumber() || m.value.IsArray() || m.value.IsObject()) {
            pending.push_back(&m.value);
          }
        }
        break;
      default:
        break;
    }
  }
  return nullptr;
}

// The path from `root` to `target`, a value inside it, as GenericNumberRangeError words it; found
// without recursion, only once a decode has failed.
std::string genericPathTo(const json::Value& root, const json::Value* target) {
  struct step {
    const json::Value* value;
    size_t parent;  // index in `steps`; SIZE_MAX for the root
    std::string segment;
  };
  std::vector<step> steps = {{&root, SIZE_MAX, ""}};
  std::vector<size_t> open = {0};
  while (!open.empty()) {
    const size_t at = open.back();
    open.pop_back();
    const json::Value* v = steps[at].value;
    if (v == target) {
      std::vector<std::string_view> segments;
      for (size_t i = at; steps[i].parent != SIZE_MAX; i = steps[i].parent) {
        segments.push_back(steps[i].segment);
      }
      std::string path;
      for (auto it = segments.rbegin(); it != segments.rend(); ++it) {
        if (!path.empty()) path.push_back('.');
        path.append(*it);
      }
      return path;
    }
    if (v->IsArray()) {
      for (size_t i = 0; i < v->Items().size(); ++i) {
        steps.push_back({&v->Items()[i], at, std::to_string(i)});
        open.push_back(steps.size() - 1);
      }
    } else if (v->IsObject()) {
      for (const json::Member& m : v->Members()) {
        steps.push_back({&m.value, at, m.key});
        open.push_back(steps.size() - 1);
      }
    }
  }
  return std::string();
}

}  // namespace

Status NormalizeGenericNumbers(json::Value& value) {
  const json::Value* bad = genericRewriteNumbers(value);
  if (bad == nullptr) return Ok();
  return Error::Typed(
      Sprintf("json: cannot unmarshal number %s into Go value of type float64", bad->NumberText()),
      GenericNumberRangeError{genericPathTo(value, bad)});
}

Result<json::Value> DecodeGenericJSON(std::string_view text) {
  json::ReadOptions options;
  options.duplicates = json::Duplicates::kLastWins;
  auto parsed = json::Parse(text, options);
  if (!parsed) return Fail(parsed.error());
  Status s = NormalizeGenericNumbers(*parsed);
  if (!s) return Fail(s.error());
  return std::move(*parsed);
}

Result<json::Value> DecodeGenericObject(std::string_view text) {
  auto decoded = DecodeGenericJSON(text);
  if (!decoded) return Fail(decoded.error());
  if (decoded->IsNull()) return json::Value::Object();
  if (!decoded->IsObject()) {
    return Fail(Errorf("json: cannot unmarshal %s into Go value of type map[string]interface {}",
                       json::KindName(decoded->kind())));
  }
  return std::move(*decoded);
}

Status AppendGenericJSON(std::string& out, const json::Value& value) {
  return json::AppendFloatValue(out, value, true);
}

Result<std::string> EncodeGenericJSON(const json::Value& value) {
  std::string out;
  Status s = AppendGenericJSON(out, value);
  if (!s) return Fail(s.error());
  return out;
}

Result<std::string> CompactRawJSON(std::string_view text) {
  std::string out;
  Status s = json::AppendCompactRaw(out, text, true);
  if (!s) return Fail(s.error());
  return out;
}

}  // namespace zelnor::workflow

namespace zelnor::json {

Status Codec<workflow::RawMessage>::Decode(const Value& v, workflow::RawMessage& out,
                                           DecodeState& st) {
  if (auto bytes = st.SourceOf(v)) {
    out.bytes.assign(*bytes);
    return Ok();
  }
  WriteOptions o;
  o.escape_html = false;
  o.sort_keys = false;
  out.bytes.clear();
  AppendValue(out.bytes, v, o);
  return Ok();
}

Status Codec<workflow::JSONMap>::Encode(std::string& out, const workflow::JSONMap& v,
                                        const WriteOptions& o) {
  return AppendFloatValue(out, v, o.escape_html);
}

Status Codec<workflow::JSONMap>::Decode(const Value& v, workflow::JSONMap& out, DecodeState& st) {
  if (!v.IsObject()) return st.TypeError(KindName(v.kind()), GoType());
  Value copy = v;
  const Value* bad = workflow::genericRewriteNumbers(copy);
  if (bad != nullptr) return st.NumberError(bad->NumberText(), "float64");
  out = workflow::JSONMap(std::move(copy));
  return Ok();
}

}  // namespace zelnor::json
