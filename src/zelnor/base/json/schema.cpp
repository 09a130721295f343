/*
 * Compiles a JSON Schema document into a tree of nodes and checks JSON values against that tree,
 * stopping at the first violation to be reported. Schema::Compile moves the document into its
 * final place, then the Compiler turns each sub-schema into a Node and resolves "$ref" pointers
 * once the tree reachable from the root exists. Nodes point into the document and at one another,
 * so Schema::Compiled owns both together. Schema::Validate runs a fresh Validator over the tree,
 * which tracks the instance path, the recursion depth and whether failures are currently silenced.
 * Numbers are compared as exact decimals throughout, so 1, 1.0 and 10e-1 are the same value and
 * large literals lose no digits.
 */
#include "zelnor/base/json/schema.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zelnor/base/json/decimal.h"
#include "zelnor/base/json/reader.h"
#include "zelnor/base/json/writer.h"
#include "zelnor/base/regex.h"
#include "zelnor/base/strconv.h"
#include "zelnor/base/strings.h"

namespace zelnor::json {
namespace {

// ---- exact decimal numbers ----------------------------------------------------------------------

// A JSON number literal as sign, significant digits (no leading or trailing zeros) and exponent:
// value = digits * 10^exponent.
using internal::Decimal;

// A number literal's decimal parts, with -0 read as 0.
Decimal ParseDecimal(std::string_view s) {
  Decimal d = internal::SplitNumber(s);
  // Zero is the value without significant digits. Clearing the sign here keeps a minus out of the
  // text that AppendNormalized writes for -0.
  if (d.digits.empty()) d.negative = false;
  return d;
}

// Compares absolute values without building big integers. With 120 as digits "12" and exponent 1,
// the top position is 1 + 2 = 3, while 95 has 0 + 2 = 2, so 120 is larger before any digit is
// looked at.
int CompareMagnitude(const Decimal& a, const Decimal& b) {
  // Both non-zero. The position of the leading digit decides first.
  int64_t a_top = a.exponent + static_cast<int64_t>(a.digits.size());
  int64_t b_top = b.exponent + static_cast<int64_t>(b.digits.size());
  if (a_top != b_top) return a_top < b_top ? -1 : 1;
  // With equal top positions the digits line up from the left, and the shorter one is padded with
  // zeros. For 1.2 and 1.25 ("12" and "125", both with top 1) the third step compares '0' with '5'
  // and finds 1.2 smaller.
  size_t n = std::max(a.digits.size(), b.digits.size());
  for (size_t i = 0; i < n; ++i) {
    char x = i < a.digits.size() ? a.digits[i] : '0';
    char y = i < b.digits.size() ? b.digits[i] : '0';
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

// Returns -1, 0 or 1. Zeros are settled first because CompareMagnitude needs a leading digit on
// both sides; after that the signs decide, and only equal signs need the magnitudes.
int CompareDecimals(const Decimal& a, const Decimal& b) {
  bool a_zero = a.digits.empty();
  bool b_zero = b.digits.empty();
  if (a_zero && b_zero) return 0;
  if (a_zero) return b.negative ? 1 : -1;
  if (b_zero) return a.negative ? -1 : 1;
  if (a.negative != b.negative) return a.negative ? -1 : 1;
  int m = CompareMagnitude(a, b);
  // Between two negatives the larger magnitude is the smaller number, so -5 against -3 turns the
  // magnitude result 1 into -1.
  return a.negative ? -m : m;
}

// Relies on trailing zeros being stripped from the digits: 1.0 is "1" with exponent 0 and counts
// as an integer, while 1.5 is "15" with exponent -1 and does not.
bool IsIntegral(const Decimal& d) { return d.digits.empty() || d.exponent >= 0; }

// A non-negative integer that fits size_t, for the count keywords.
std::optional<size_t> CountOf(const Value& v) {
  if (!v.IsNumber()) return std::nullopt;
  Decimal d = ParseDecimal(v.NumberText());
  // The test is on the value, not the spelling, so 2.0 and 1e3 are accepted as counts while -1 and
  // 2.5 are not.
  if (!d.valid || d.negative || !IsIntegral(d)) return std::nullopt;
  if (d.digits.empty()) return 0;
  // Digits plus exponent is the length of the written-out integer. At most 18 digits are let
  // through, so the arithmetic below can't overflow 64 bits, and a literal such as 1e1000000 is
  // refused before the multiplication loop runs.
  if (static_cast<int64_t>(d.digits.size()) + d.exponent > 18) return std::nullopt;
  size_t n = 0;
  for (char c : d.digits) n = n * 10 + static_cast<size_t>(c - '0');
  // Restores the zeros held in the exponent: 1200 arrives as "12" with exponent 2, and 12 is
  // multiplied by 10 twice.
  for (int64_t i = 0; i < d.exponent; ++i) n *= 10;
  return n;
}

// A normalised text of a value: equal texts exactly for JsonEqual values.
void AppendNormalized(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Kind::kNull:
      out.append("null");
      return;
    case Kind::kBool:
      out.append(v.AsBool() ? "true" : "false");
      return;
    case Kind::kNumber: {
      Decimal d = ParseDecimal(v.NumberText());
      // The sign, digits and exponent give one spelling per value: 100, 1e2 and 100.0 each become
      // "#1e2".
      out.push_back('#');
      if (d.negative) out.push_back('-');
      out.append(d.digits);
      out.push_back('e');
      out.append(std::to_string(d.exponent));
      return;
    }
    case Kind::kString:
      AppendString(out, v.AsString(), false);
      return;
    case Kind::kArray:
      out.push_back('[');
      for (const Value& item : v.Items()) {
        AppendNormalized(out, item);
        out.push_back(',');
      }
      out.push_back(']');
      return;
    case Kind::kObject: {
      // The sorted map makes the text independent of the order in which members were written, as
      // JsonEqual also ignores that order. Its keys and pointers refer into v and live only for
      // this call.
      std::map<std::string_view, const Value*> members;
      for (const Member& m : v.Members()) members[m.key] = &m.value;  // the last of a repeated key
      out.push_back('{');
      for (const auto& [key, value] : members) {
        AppendString(out, key, false);
        out.push_back(':');
        AppendNormalized(out, *value);
        out.push_back(',');
      }
      out.push_back('}');
      return;
    }
  }
}

// ---- patterns -----------------------------------------------------------------------------------

// Patterns compile with RE2 (Go's syntax); compiled programs are shared by pattern text.
Result<Regex> CompilePattern(const std::string& pattern) {
  static std::mutex mu;
  // Allocated once and never destroyed, so lookups stay valid even while the process is shutting
  // down.
  static std::unordered_map<std::string, Regex>& cache =
      *new std::unordered_map<std::string, Regex>();
  {
    std::lock_guard<std::mutex> lock(mu);
    auto it = cache.find(pattern);
    if (it != cache.end()) return it->second;
  }
  // Compilation happens outside the lock so that a slow pattern doesn't hold up other threads. Two
  // threads may therefore compile the same pattern at once; emplace keeps the first entry and both
  // callers get a working program. Failures are not remembered.
  auto re = Regex::Compile(pattern);
  if (!re) return Fail(re.error());
  std::lock_guard<std::mutex> lock(mu);
  if (cache.size() >= 4096)
    cache.clear();  // bound the memo; compiled handles stay alive where used
  cache.emplace(pattern, *re);
  return re;
}

// ---- the compiled tree --------------------------------------------------------------------------

enum TypeBit : uint8_t {
  kTNull = 1,
  kTBoolean = 2,
  kTNumber = 4,
  kTInteger = 8,
  kTString = 16,
  kTArray = 32,
  kTObject = 64,
};

}  // namespace

// Named rather than anonymous: `Schema::Compiled` holds nodes, and a member of internal linkage in
// it draws a warning wherever the unity build places this file.
namespace schema_tree {

// One compiled sub-schema. A field left at its default means that the keyword is absent and puts
// no constraint on the value. Pointers to other nodes don't own them, and the Value pointers refer
// into the document held by the same Schema::Compiled.
struct Node {
  bool is_bool = false;
  bool bool_value = true;
  bool rejects_all = false;  // `false` or {"not": {}}: used for clearer messages

  // The TypeBit values allowed by "type", joined with OR. type_text holds the same names for
  // messages, such as "one of string, null".
  uint8_t types = 0;  // 0: no type keyword
  std::string type_text;

  // These refer to the schema document instead of copying it, so the document must neither move
  // nor change once compilation has begun.
  const Value* enum_values = nullptr;
  const Value* const_value = nullptr;

  std::optional<Regex> pattern;
  std::string pattern_text;
  std::optional<size_t> min_length, max_length;

  // Bounds stay as the literal text from the schema. They are compared as exact decimals and shown
  // in messages just as they were written.
  std::optional<std::string> minimum, maximum, exclusive_minimum, exclusive_maximum;

  const Node* items = nullptr;
  std::vector<const Node*> prefix_items;
  const Node* contains = nullptr;
  std::optional<size_t> min_items, max_items;
  // Turned on only by an explicit true; false is the same as leaving the keyword out.
  bool unique_items = false;

  std::vector<std::string> required;
  std::vector<std::pair<std::string, const Node*>> properties;
  // Positions in `properties` ordered by name (equal names by position), for the look-up of a
  // member in a long list.
  std::vector<uint32_t> property_order;
  // At most a few "properties", with distinct names: with no other member keyword (the usual
  // if/then rule), members can be looked up by property instead of walked.
  bool few_properties = false;
  std::vector<std::pair<Regex, const Node*>> pattern_properties;
  const Node* additional_properties = nullptr;
  const Node* property_names = nullptr;
  std::optional<size_t> min_properties, max_properties;
  std::vector<std::pair<std::string, std::vector<std::string>>> dependent_required;

  const Node* not_schema = nullptr;
  // An empty list means that the keyword is absent, which is unambiguous because the compiler
  // refuses empty arrays for these three.
  std::vector<const Node*> all_of, any_of, one_of;
  const Node* if_schema = nullptr;
  const Node* then_schema = nullptr;
  const Node* else_schema = nullptr;

  std::string ref;  // the pointer text
  // Filled in by Compiler::Run after the tree is built. It may point back to an enclosing node, so
  // the compiled form can contain cycles.
  const Node* ref_target = nullptr;
};

}  // namespace schema_tree

using schema_tree::Node;

// Holds everything a compiled schema needs. The nodes are allocated one by one, so their addresses
// stay the same while the vector grows, and the other nodes and the compiler's map can keep plain
// pointers to them.
struct Schema::Compiled {
  Value document;
  std::vector<std::unique_ptr<Node>> nodes;
  const Node* root = nullptr;
};

namespace {

// Escapes one step of a JSON Pointer so that it can't be confused with the separator: "a/b~c"
// becomes "a~1b~0c". ResolvePointer undoes this.
std::string PointerToken(std::string_view key) {
  std::string out;
  for (char c : key) {
    if (c == '~') {
      out.append("~0");
    } else if (c == '/') {
      out.append("~1");
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Resolves a "#/a/b" fragment inside doc; nullptr when it names nothing.
const Value* ResolvePointer(const Value& doc, std::string_view fragment) {
  if (fragment.empty() || fragment[0] != '#') return nullptr;
  std::string pointer;
  // Percent-decoding of the URI fragment.
  for (size_t i = 1; i < fragment.size(); ++i) {
    char c = fragment[i];
    // Decoding comes before the split at '/', so "%2F" acts as a separator, while a slash inside a
    // name has to be written "~1". A '%' with fewer than two characters after it is kept as it is;
    // one followed by non-hex characters makes the whole reference fail.
    if (c == '%' && i + 2 < fragment.size()) {
      int hi = HexValue(fragment[i + 1]);
      int lo = HexValue(fragment[i + 2]);
      if (hi < 0 || lo < 0) return nullptr;
      pointer.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
      continue;
    }
    pointer.push_back(c);
  }
  const Value* cur = &doc;
  // A bare "#" names the whole document, which is how a schema refers to itself recursively.
  if (pointer.empty()) return cur;
  if (pointer[0] != '/') return nullptr;
  size_t pos = 1;
  // Each round takes one token, unescapes it and steps down one level. A trailing slash yields an
  // empty last token, so "#/a/" looks for a member with the empty name inside a.
  while (true) {
    size_t next = pointer.find('/', pos);
    std::string_view raw = std::string_view(pointer).substr(
        pos, next == std::string::npos ? std::string::npos : next - pos);
    std::string token;
    for (size_t i = 0; i < raw.size(); ++i) {
      // Both escapes are undone in a single pass from the left. "~01" gives '~' and then a plain
      // '1', so the result is "~1"; replacing one escape after the other could turn it into '/'.
      if (raw[i] == '~' && i + 1 < raw.size() && (raw[i + 1] == '0' || raw[i + 1] == '1')) {
        token.push_back(raw[i + 1] == '0' ? '~' : '/');
        ++i;
      } else {
        token.push_back(raw[i]);
      }
    }
    if (cur->IsObject()) {
      cur = cur->Find(token);
    } else if (cur->IsArray()) {
      // An array index must be plain digits without a leading zero. The limit of nine digits keeps
      // the value in range for std::stoul, which would otherwise throw on a huge index.
      if (token.empty() || token.size() > 9 ||
          token.find_first_not_of("0123456789") != std::string::npos ||
          (token.size() > 1 && token[0] == '0')) {
        return nullptr;
      }
      size_t index = std::stoul(token);
      if (index >= cur->Items().size()) return nullptr;
      cur = &cur->Items()[index];
    } else {
      return nullptr;
    }
    // A missing member ends the walk here, before the next round could dereference it.
    if (cur == nullptr) return nullptr;
    if (next == std::string::npos) return cur;
    pos = next + 1;
  }
}

// Where a sub-schema sits in the document, as a chain of steps up to the root; the text is built
// only for an error message.
struct SchemaPath {
  const SchemaPath* parent = nullptr;
  std::string_view root;     // the whole text at the root ("#" or a reference)
  std::string_view keyword;  // a step below the parent
  std::string_view key;      // a further step when has_key (a member name)
  size_t index = 0;          // a further step when has_index
  bool has_key = false;
  bool has_index = false;

  // Builds the parent's text first and then adds its own steps. A member "a/b" under "properties"
  // at the root reads "#/properties/a~1b", and the third entry of "allOf" reads "#/allOf/2".
  std::string Text() const {
    if (parent == nullptr) return std::string(root);
    std::string out = parent->Text();
    out.push_back('/');
    out.append(PointerToken(keyword));
    if (has_key) {
      out.push_back('/');
      out.append(PointerToken(key));
    }
    if (has_index) {
      out.push_back('/');
      out.append(std::to_string(index));
    }
    return out;
  }
};

// Turns the document in Schema::Compiled into nodes. It serves one Run, and the first error ends
// the compilation.
class Compiler {
 public:
  explicit Compiler(Schema::Compiled* out) : out_(out) {}

  Result<const Node*> Run() {
    auto root = CompileAt(out_->document, SchemaPath{.root = "#"});
    if (!root) return Fail(root.error());
    // Resolve references; resolving may compile further sub-schemas with their own references.
    for (size_t i = 0; i < out_->nodes.size(); ++i) {
      Node* node = out_->nodes[i].get();
      if (node->ref.empty() || node->ref_target != nullptr) continue;
      // References are handled only after the main tree exists. A reference to an enclosing schema
      // then finds a finished node in compiled_ instead of descending again, and so cycles end.
      const Value* target = ResolvePointer(out_->document, node->ref);
      if (target == nullptr) {
        return Fail(Errorf("schema: $ref %q names nothing in the document", node->ref));
      }
      // A target compiled before is shared as it is; a new one is named by the reference.
      auto compiled = CompileAt(*target, SchemaPath{.root = node->ref});
      if (!compiled) return Fail(compiled.error());
      node->ref_target = *compiled;
    }
    return *root;
  }

 private:
  // Names the keyword at fault by its place in the schema, for example "schema
  // #/properties/age/minimum: must be a number".
  Error At(const SchemaPath& path, std::string_view keyword, std::string_view message) {
    return Errorf("schema %s/%s: %s", path.Text(), PointerToken(keyword), message);
  }

  Result<const Node*> CompileAt(const Value& v, const SchemaPath& path) {
    // Each document value becomes at most one node. A sub-schema reached both by nesting and
    // through "$ref", or by several references, shares that node.
    if (auto it = compiled_.find(&v); it != compiled_.end()) return it->second;
    // Nested sub-schemas recurse on the call stack, so the depth is bounded. Following a reference
    // from Run starts from depth zero again, as it isn't nested in the schema that refers to it.
    if (++depth_ > 512) return Fail(Errorf("schema %s: nested too deeply", path.Text()));
    auto result = CompileNode(v, path);
    --depth_;
    return result;
  }

  Result<const Node*> CompileNode(const Value& v, const SchemaPath& path) {
    auto owned = std::make_unique<Node>();
    Node* node = owned.get();
    // The node is stored and registered before its keywords are read. The raw pointer stays good
    // when ownership moves into the vector, and nested sub-schemas append their nodes after this
    // one.
    out_->nodes.push_back(std::move(owned));
    compiled_[&v] = node;

    if (v.IsBool()) {
      node->is_bool = true;
      node->bool_value = v.AsBool();
      node->rejects_all = !v.AsBool();
      return node;
    }
    if (!v.IsObject())
      return Fail(Errorf("schema %s: must be an object or a boolean", path.Text()));

    // The path link made here refers to this call's path and dies with the statement, which is
    // long enough because CompileAt has returned by then.
    auto sub = [&](std::string_view keyword, const Value& s) -> Result<const Node*> {
      return CompileAt(s, SchemaPath{.parent = &path, .keyword = keyword});
    };
    auto sub_list = [&](std::string_view keyword, const Value& list,
                        std::vector<const Node*>* dst) -> Status {
      if (!list.IsArray() || list.Items().empty()) {
        return At(path, keyword, "must be a non-empty array of schemas");
      }
      for (size_t i = 0; i < list.Items().size(); ++i) {
        auto n = CompileAt(
            list.Items()[i],
            SchemaPath{.parent = &path, .keyword = keyword, .index = i, .has_index = true});
        if (!n) return Fail(n.error());
        dst->push_back(*n);
      }
      return Ok();
    };
    auto count = [&](std::string_view keyword, const Value& c,
                     std::optional<size_t>* dst) -> Status {
      auto n = CountOf(c);
      if (!n) return At(path, keyword, "must be a non-negative integer");
      *dst = *n;
      return Ok();
    };
    auto bound = [&](std::string_view keyword, const Value& b,
                     std::optional<std::string>* dst) -> Status {
      if (!b.IsNumber()) return At(path, keyword, "must be a number");
      *dst = std::string(b.NumberText());
      return Ok();
    };
    auto pattern = [&](std::string_view keyword, const std::string& text) -> Result<Regex> {
      auto re = CompilePattern(text);
      if (!re) {
        return Fail(At(path, keyword, Sprintf("invalid pattern %q: %s", text, re.error().Text())));
      }
      return re;
    };

    for (const Member& m : v.Members()) {
      const std::string& k = m.key;
      const Value& x = m.value;
      // Two ways of failing are used below. Simple checks leave their error in st for the test at
      // the end of the loop, while branches that need a compiled node or pattern return at once,
      // since they can't go on without it.
      Status st;
      if (k == "type") {
        auto add = [&](const Value& t) -> bool {
          if (!t.IsString()) return false;
          const std::string& name = t.AsString();
          uint8_t bit = name == "null"      ? kTNull
                        : name == "boolean" ? kTBoolean
                        : name == "number"  ? kTNumber
                        : name == "integer" ? kTInteger
                        : name == "string"  ? kTString
                        : name == "array"   ? kTArray
                        : name == "object"  ? kTObject
                                            : 0;
          if (bit == 0) return false;
          node->types |= bit;
          if (!node->type_text.empty()) node->type_text.append(", ");
          node->type_text.append(name);
          return true;
        };
        // Starting afresh makes a repeated "type" member replace the earlier one instead of
        // widening the set of allowed types.
        node->types = 0;
        node->type_text.clear();
        bool ok = true;
        if (x.IsArray()) {
          ok = !x.Items().empty();
          // The && stops adding names after the first bad one. An empty array has already set ok
          // to false, since it would otherwise leave types at 0 and read as no constraint.
          for (const Value& t : x.Items()) ok = ok && add(t);
          if (x.Items().size() > 1) node->type_text = "one of " + node->type_text;
        } else {
          ok = add(x);
        }
        if (!ok) st = At(path, k, "must be a type name or a non-empty array of type names");
      } else if (k == "enum") {
        if (!x.IsArray()) {
          st = At(path, k, "must be an array");
        } else {
          node->enum_values = &x;
        }
      } else if (k == "const") {
        node->const_value = &x;
      } else if (k == "pattern") {
        if (!x.IsString()) {
          st = At(path, k, "must be a string");
        } else {
          // The error from the helper already carries the schema path, so it is passed on
          // unchanged.
          auto re = pattern(k, x.AsString());
          if (!re) return Fail(re.error());
          node->pattern = *re;
          node->pattern_text = x.AsString();
        }
      } else if (k == "minLength") {
        st = count(k, x, &node->min_length);
      } else if (k == "maxLength") {
        st = count(k, x, &node->max_length);
      } else if (k == "minimum") {
        st = bound(k, x, &node->minimum);
      } else if (k == "maximum") {
        st = bound(k, x, &node->maximum);
      } else if (k == "exclusiveMinimum") {
        st = bound(k, x, &node->exclusive_minimum);
      } else if (k == "exclusiveMaximum") {
        st = bound(k, x, &node->exclusive_maximum);
      } else if (k == "items") {
        if (x.IsArray()) {
          st = At(path, k, "must be a schema (an array of schemas is prefixItems)");
        } else {
          auto n = sub(k, x);
          if (!n) return Fail(n.error());
          node->items = *n;
        }
      } else if (k == "prefixItems") {
        st = sub_list(k, x, &node->prefix_items);
      } else if (k == "contains") {
        auto n = sub(k, x);
        if (!n) return Fail(n.error());
        node->contains = *n;
      } else if (k == "minItems") {
        st = count(k, x, &node->min_items);
      } else if (k == "maxItems") {
        st = count(k, x, &node->max_items);
      } else if (k == "uniqueItems") {
        if (!x.IsBool()) {
          st = At(path, k, "must be a boolean");
        } else {
          node->unique_items = x.AsBool();
        }
      } else if (k == "required") {
        bool ok = x.IsArray();
        if (ok) {
          for (const Value& r : x.Items()) {
            if (!r.IsString()) {
              ok = false;
              break;
            }
            node->required.push_back(r.AsString());
          }
        }
        if (!ok) st = At(path, k, "must be an array of strings");
      } else if (k == "properties" || k == "patternProperties") {
        if (!x.IsObject()) {
          st = At(path, k, "must be an object of schemas");
        } else {
          for (const Member& p : x.Members()) {
            auto n = CompileAt(
                p.value, SchemaPath{.parent = &path, .keyword = k, .key = p.key, .has_key = true});
            if (!n) return Fail(n.error());
            if (k == "properties") {
              node->properties.emplace_back(p.key, *n);
            } else {
              auto re = pattern(k, p.key);
              // The member name is itself the pattern here. The sub-schema is compiled first, so
              // when both are wrong the error in the sub-schema is the one returned.
              if (!re) return Fail(re.error());
              node->pattern_properties.emplace_back(*re, *n);
            }
          }
          if (k == "properties") {
            const auto& props = node->properties;
            // Sorts positions and leaves the properties where they are, so the list keeps the
            // document's order. The sort is stable, so among equal names the earliest position
            // comes first, which PropertySchema depends on.
            node->property_order.resize(props.size());
            for (uint32_t i = 0; i < props.size(); ++i) node->property_order[i] = i;
            std::stable_sort(
                node->property_order.begin(), node->property_order.end(),
                [&](uint32_t a, uint32_t b) { return props[a].first < props[b].first; });
            bool distinct = true;
            // Equal names are neighbours in sorted order, so comparing each entry with the one
            // before it is enough to find a duplicate.
            for (size_t i = 1; i < props.size(); ++i) {
              distinct = distinct && props[node->property_order[i - 1]].first !=
                                         props[node->property_order[i]].first;
            }
            node->few_properties = distinct && props.size() <= 4;
          }
        }
      } else if (k == "additionalProperties") {
        auto n = sub(k, x);
        if (!n) return Fail(n.error());
        node->additional_properties = *n;
      } else if (k == "propertyNames") {
        auto n = sub(k, x);
        if (!n) return Fail(n.error());
        node->property_names = *n;
      } else if (k == "minProperties") {
        st = count(k, x, &node->min_properties);
      } else if (k == "maxProperties") {
        st = count(k, x, &node->max_properties);
      } else if (k == "dependentRequired") {
        bool ok = x.IsObject();
        if (ok) {
          for (const Member& p : x.Members()) {
            std::vector<std::string> names;
            // Reusing ok for each entry is sound only because the loop breaks as soon as it turns
            // false; a later good entry would otherwise hide an earlier bad one.
            ok = p.value.IsArray();
            if (!ok) break;
            for (const Value& r : p.value.Items()) {
              if (!r.IsString()) {
                ok = false;
                break;
              }
              names.push_back(r.AsString());
            }
            if (!ok) break;
            node->dependent_required.emplace_back(p.key, std::move(names));
          }
        }
        if (!ok) st = At(path, k, "must be an object of string arrays");
      } else if (k == "not") {
        auto n = sub(k, x);
        if (!n) return Fail(n.error());
        node->not_schema = *n;
      } else if (k == "allOf") {
        st = sub_list(k, x, &node->all_of);
      } else if (k == "anyOf") {
        st = sub_list(k, x, &node->any_of);
      } else if (k == "oneOf") {
        st = sub_list(k, x, &node->one_of);
      } else if (k == "if" || k == "then" || k == "else") {
        auto n = sub(k, x);
        if (!n) return Fail(n.error());
        (k == "if" ? node->if_schema : k == "then" ? node->then_schema : node->else_schema) = *n;
      } else if (k == "$defs" || k == "definitions") {
        if (!x.IsObject()) {
          st = At(path, k, "must be an object of schemas");
        } else {
          // Definitions are compiled even when nothing refers to them, so a mistake in an unused
          // one still fails the schema. The nodes are reached later through compiled_ when a
          // reference names them.
          for (const Member& d : x.Members()) {
            auto n = CompileAt(
                d.value, SchemaPath{.parent = &path, .keyword = k, .key = d.key, .has_key = true});
            if (!n) return Fail(n.error());
          }
        }
      } else if (k == "$ref") {
        if (!x.IsString()) {
          st = At(path, k, "must be a string");
        } else if (x.AsString().empty() || x.AsString()[0] != '#') {
          st = At(path, k,
                  Sprintf("unsupported reference %q (only references inside the document)",
                          x.AsString()));
        } else {
          // Only the text is stored. Run looks up the target later, when the sub-schemas around it
          // have been compiled.
          node->ref = x.AsString();
        }
      } else if (k == "multipleOf" || k == "unevaluatedProperties" || k == "unevaluatedItems" ||
                 k == "dependentSchemas" || k == "$dynamicRef" || k == "$recursiveRef" ||
                 k == "minContains" || k == "maxContains") {
        // These keywords are refused because ignoring them would accept values that the schema
        // means to reject.
        st = At(path, k, "keyword not supported");
      }
      // A keyword that no branch handles, such as "title", leaves st without an error and is
      // ignored.
      if (!st) return Fail(st.error());
    }
    // {"not": {}} and {"not": true} reject everything.
    if (node->not_schema != nullptr && v.Members().size() == 1) {
      const Node* n = node->not_schema;
      bool accepts_all = (n->is_bool && n->bool_value);
      if (!accepts_all && !n->is_bool) {
        const Value* inner = &v.Members()[0].value;
        accepts_all = inner->IsObject() && inner->Members().empty();
      }
      node->rejects_all = accepts_all;
    }
    return node;
  }

  Schema::Compiled* out_;
  // Keyed by the address of the value inside the document, not by its content, so two equal
  // sub-schemas in different places get separate nodes.
  std::unordered_map<const Value*, Node*> compiled_;
  int depth_ = 0;
};

// ---- validation ---------------------------------------------------------------------------------

std::string Short(const Value& v) {
  WriteOptions o;
  o.escape_html = false;
  o.sort_keys = false;
  std::string text = Write(v, o);
  if (CountRunes(text) > 80) {
    text = std::string(TruncateRunes(text, 77)) + "...";
  }
  return text;
}

// Evaluates one instance against a compiled tree. It changes its own counters and path as it goes,
// so each validation uses a fresh object, while the tree is only read.
class Validator {
 public:
  explicit Validator(SchemaViolation* out) : out_(out) {}

  // The entry point for each node, recursive or not. Boolean schemas are answered before the depth
  // is counted because they can't recurse.
  bool Eval(const Node* node, const Value& v) {
    if (node->is_bool) {
      return node->bool_value || Report("false", "no value is allowed here");
    }
    // Counts evaluations in progress, whether they come from references or from nesting in the
    // instance. {"$ref": "#"} applies itself to the same value without end, and this stops it at
    // the 257th level.
    if (++depth_ > 256) {
      // The counter is restored on this exit as well, because evaluation may go on with other
      // schemas after a failed probe.
      --depth_;
      return Report("$ref", "schema recursion is too deep");
    }
    bool ok = EvalKeywords(node, v);
    --depth_;
    return ok;
  }

 private:
  // Records the failure when this evaluation is the reported one. Always returns false. The
  // message is a text or a function that makes it; a function runs only for the reported failure,
  // so probes (whose failures are expected and dropped) format nothing.
  template <class Message>
  bool Report(std::string_view keyword, Message&& message) {
    // Only the first unsilenced failure is kept. Callers return false as soon as it occurs, and
    // path_ still holds the steps to the offending value at this moment, so the location must be
    // built here.
    if (quiet_ == 0 && out_ != nullptr && !reported_) {
      reported_ = true;
      out_->location = "#";
      for (const Segment& segment : path_) {
        out_->location.push_back('/');
        out_->location.append(segment.is_index ? std::to_string(segment.index)
                                               : PointerToken(segment.key));
      }
      out_->keyword = std::string(keyword);
      if constexpr (std::is_invocable_v<Message>) {
        out_->message = message();
      } else {
        out_->message = std::string(std::forward<Message>(message));
      }
    }
    return false;
  }

  // Evaluates without reporting (inside anyOf, oneOf, not, if and contains).
  bool Probe(const Node* node, const Value& v) {
    // A counter and not a flag, because probes nest: an "anyOf" inside a "not" must leave the
    // outer probe silent when its own probes end.
    ++quiet_;
    bool ok = Eval(node, v);
    --quiet_;
    return ok;
  }

  // One step of the instance path: a member name (viewed in the instance) or an item index.
  struct Segment {
    std::string_view key;
    size_t index = 0;
    bool is_index = false;
  };

  // Keeps path_ in step with the descent: the segment is pushed for exactly the time the child is
  // evaluated, so a failure inside is located at this member.
  bool Child(const Node* node, const Value& v, std::string_view key) {
    path_.push_back(Segment{key});
    bool ok = Eval(node, v);
    path_.pop_back();
    return ok;
  }
  bool Child(const Node* node, const Value& v, size_t index) {
    path_.push_back(Segment{{}, index, true});
    bool ok = Eval(node, v);
    path_.pop_back();
    return ok;
  }

  // Applies the keywords in a fixed order, and that order decides which violation is reported when
  // several would fail. A reference comes first and doesn't replace its neighbours: the other
  // keywords beside "$ref" still apply.
  bool EvalKeywords(const Node* n, const Value& v) {
    if (n->ref_target != nullptr && !Eval(n->ref_target, v)) return false;

    if (n->types != 0) {
      uint8_t bit = 0;
      switch (v.kind()) {
        case Kind::kNull:
          bit = kTNull;
          break;
        case Kind::kBool:
          bit = kTBoolean;
          break;
        case Kind::kNumber:
          bit = kTNumber;
          // The number 3.0 gets both bits, 4 | 8 = 12, and passes "integer" since 12 & 8 is
          // non-zero. 3.5 gets only 4, and 4 & 8 is 0, so it fails "integer" but passes "number".
          if (IsIntegral(ParseDecimal(v.NumberText()))) bit |= kTInteger;
          break;
        case Kind::kString:
          bit = kTString;
          break;
        case Kind::kArray:
          bit = kTArray;
          break;
        case Kind::kObject:
          bit = kTObject;
          break;
      }
      if ((n->types & bit) == 0) {
        return Report("type",
                      [&] { return Sprintf("got %s, want %s", KindName(v.kind()), n->type_text); });
      }
    }
    if (n->enum_values != nullptr) {
      bool found = false;
      // JsonEqual compares by value, so 1.0 matches an enum entry 1. An empty enum array matches
      // nothing and rejects each value.
      for (const Value& e : n->enum_values->Items()) {
        if (JsonEqual(e, v)) {
          found = true;
          break;
        }
      }
      if (!found) {
        return Report("enum", [&] {
          return Sprintf("%s is not one of %s", Short(v), Short(*n->enum_values));
        });
      }
    }
    if (n->const_value != nullptr && !JsonEqual(*n->const_value, v)) {
      return Report("const",
                    [&] { return Sprintf("%s is not %s", Short(v), Short(*n->const_value)); });
    }

    // Keywords for one kind of value don't touch the others: "minLength" lets a number through
    // unless "type" forbids it. Null and booleans have no keywords of their own.
    switch (v.kind()) {
      case Kind::kString:
        if (!EvalString(n, v.AsString())) return false;
        break;
      case Kind::kNumber:
        if (!EvalNumber(n, v.NumberText())) return false;
        break;
      case Kind::kArray:
        if (!EvalArray(n, v)) return false;
        break;
      case Kind::kObject:
        if (!EvalObject(n, v)) return false;
        break;
      default:
        break;
    }

    // The match must be tested as a probe because a failure inside is the wanted outcome and must
    // not be reported.
    if (n->not_schema != nullptr && Probe(n->not_schema, v)) {
      return Report("not", "value matches a schema it must not match");
    }
    // Uses Eval instead of Probe, so the violation names the keyword that failed inside the
    // sub-schema and not "allOf" itself.
    for (const Node* s : n->all_of) {
      if (!Eval(s, v)) return false;
    }
    if (!n->any_of.empty()) {
      bool any = false;
      for (const Node* s : n->any_of) {
        if (Probe(s, v)) {
          any = true;
          break;
        }
      }
      if (!any) {
        return Report("anyOf", [&] {
          return Sprintf("value matches none of the %d schemas", n->any_of.size());
        });
      }
    }
    if (!n->one_of.empty()) {
      std::vector<size_t> matched;
      for (size_t i = 0; i < n->one_of.size(); ++i) {
        if (Probe(n->one_of[i], v)) matched.push_back(i);
        // Two matches already decide the result, and the message needs just those two positions,
        // so the remaining schemas aren't tried.
        if (matched.size() == 2) break;
      }
      if (matched.empty()) {
        return Report("oneOf", [&] {
          return Sprintf("value matches none of the %d schemas", n->one_of.size());
        });
      }
      if (matched.size() > 1) {
        return Report("oneOf", [&] {
          return Sprintf("value matches schemas %d and %d, want exactly one", matched[0],
                         matched[1]);
        });
      }
    }
    // The condition only picks a branch, so it is probed, while the chosen branch is evaluated
    // openly and reports its own failures. "then" and "else" without an "if" have no effect.
    if (n->if_schema != nullptr) {
      if (Probe(n->if_schema, v)) {
        if (n->then_schema != nullptr && !Eval(n->then_schema, v)) return false;
      } else {
        if (n->else_schema != nullptr && !Eval(n->else_schema, v)) return false;
      }
    }
    return true;
  }

  bool EvalString(const Node* n, const std::string& s) {
    // A text holds between a quarter of its bytes and all of them as characters, so the count is
    // needed only near the bounds.
    const bool near_min = n->min_length && s.size() / 4 < *n->min_length;
    // A text never has more characters than bytes, so one of 10 bytes can't exceed a maximum of 10
    // and the count is skipped.
    const bool near_max = n->max_length && s.size() > *n->max_length;
    if (near_min || near_max) {
      size_t len = CountRunes(s);
      if (n->min_length && len < *n->min_length) {
        return Report("minLength",
                      [&] { return Sprintf("length %d is less than %d", len, *n->min_length); });
      }
      if (n->max_length && len > *n->max_length) {
        return Report("maxLength",
                      [&] { return Sprintf("length %d is greater than %d", len, *n->max_length); });
      }
    }
    if (n->pattern && !n->pattern->PartialMatch(s)) {
      return Report("pattern", [&] {
        return Sprintf("%s does not match %s", Quote(s, false), Quote(n->pattern_text, false));
      });
    }
    return true;
  }

  bool EvalNumber(const Node* n, std::string_view text) {
    // Returns early so that numbers without bounds cost no parsing.
    if (!n->minimum && !n->maximum && !n->exclusive_minimum && !n->exclusive_maximum) return true;
    Decimal d = ParseDecimal(text);
    // Both sides are compared as exact decimals, so bounds beyond the precision of a double still
    // hold to the last digit.
    auto cmp = [&](const std::string& bound) { return CompareDecimals(d, ParseDecimal(bound)); };
    if (n->minimum && cmp(*n->minimum) < 0) {
      return Report("minimum", [&] { return Sprintf("%s is less than %s", text, *n->minimum); });
    }
    if (n->maximum && cmp(*n->maximum) > 0) {
      return Report("maximum", [&] { return Sprintf("%s is greater than %s", text, *n->maximum); });
    }
    if (n->exclusive_minimum && cmp(*n->exclusive_minimum) <= 0) {
      return Report("exclusiveMinimum", [&] {
        return Sprintf("%s is not greater than %s", text, *n->exclusive_minimum);
      });
    }
    if (n->exclusive_maximum && cmp(*n->exclusive_maximum) >= 0) {
      return Report("exclusiveMaximum",
                    [&] { return Sprintf("%s is not less than %s", text, *n->exclusive_maximum); });
    }
    return true;
  }

  bool EvalArray(const Node* n, const Value& v) {
    const auto& items = v.Items();
    if (n->min_items && items.size() < *n->min_items) {
      return Report("minItems", [&] {
        return Sprintf("%d items, want at least %d", items.size(), *n->min_items);
      });
    }
    if (n->max_items && items.size() > *n->max_items) {
      return Report("maxItems", [&] {
        return Sprintf("%d items, want at most %d", items.size(), *n->max_items);
      });
    }
    if (n->unique_items && items.size() > 1) {
      // Looks each item up by its normalised text, which avoids comparing every pair. In [1, 2,
      // 1.0] the first and last both give "#1e0", so the message names items 0 and 2.
      std::unordered_map<std::string, size_t> seen;
      for (size_t i = 0; i < items.size(); ++i) {
        std::string key;
        AppendNormalized(key, items[i]);
        auto [it, inserted] = seen.emplace(std::move(key), i);
        if (!inserted) {
          return Report("uniqueItems",
                        [&] { return Sprintf("items %d and %d are equal", it->second, i); });
        }
      }
    }
    // An array shorter than the prefix list is fine: only the positions that exist are checked,
    // and a required length has to come from "minItems".
    size_t prefix = std::min(n->prefix_items.size(), items.size());
    for (size_t i = 0; i < prefix; ++i) {
      if (!Child(n->prefix_items[i], items[i], i)) return false;
    }
    if (n->items != nullptr) {
      // "items" covers what the prefix schemas left over. With two prefix schemas and five items
      // it applies to positions 2 to 4.
      for (size_t i = prefix; i < items.size(); ++i) {
        if (!Child(n->items, items[i], i)) return false;
      }
    }
    if (n->contains != nullptr) {
      bool any = false;
      for (const Value& item : items) {
        if (Probe(n->contains, item)) {
          any = true;
          break;
        }
      }
      // An empty array ends here too, as it has no item that could match.
      if (!any) return Report("contains", "no item matches the contains schema");
    }
    return true;
  }

  // The schema of the first "properties" entry named `key`; nullptr when none is.
  static const Node* PropertySchema(const Node* n, std::string_view key) {
    const auto& props = n->properties;
    if (props.size() <= kLinearProperties) {
      for (const auto& [name, schema] : props) {
        if (name == key) return schema;
      }
      return nullptr;
    }
    // The binary search lands on the first position whose name is not less than the key. With
    // equal names ordered by position, this is the same entry that the linear search above would
    // return.
    auto it = std::lower_bound(
        n->property_order.begin(), n->property_order.end(), key,
        [&](uint32_t i, std::string_view k) { return std::string_view(props[i].first) < k; });
    if (it == n->property_order.end() || props[*it].first != key) return nullptr;
    return props[*it].second;
  }

  // Whether the member keywords of `n` are only a few "properties" (see Node), "required" and
  // "dependentRequired".
  static bool ByProperty(const Node* n) {
    // The keywords ruled out here depend on the full set of members in the instance, which looking
    // up known names can't see.
    return n->few_properties && n->pattern_properties.empty() &&
           n->additional_properties == nullptr && n->property_names == nullptr &&
           !n->min_properties && !n->max_properties;
  }

  // The verdict for a ByProperty node, found by looking its properties up in the instance.
  bool EvalObjectByProperty(const Node* n, const Value& v) {
    for (const std::string& name : n->required) {
      if (v.Find(name) == nullptr) return false;
    }
    for (const auto& [name, needed] : n->dependent_required) {
      // The requirement applies only when the triggering member is present.
      if (v.Find(name) == nullptr) continue;
      for (const std::string& other : needed) {
        if (v.Find(other) == nullptr) return false;
      }
    }
    for (const auto& [name, schema] : n->properties) {
      const Value* member = v.Find(name);
      // An absent property is no failure here, since presence is up to "required". A schema that
      // rejects everything fails at once, with the same result as evaluating it.
      if (member != nullptr && (schema->rejects_all || !Eval(schema, *member))) return false;
    }
    return true;
  }

  bool EvalObject(const Node* n, const Value& v) {
    // The verdict first, quietly; a failure that must be reported is found again below, in the
    // members' order, so the report stays the same.
    if (ByProperty(n)) {
      ++quiet_;
      bool ok = EvalObjectByProperty(n, v);
      --quiet_;
      // Success is final, and a silenced failure needs no message. Only a failure that must be
      // reported goes on to the full walk below, which finds it a second time and describes it.
      if (ok || quiet_ > 0) return ok;
    }
    // Distinct members; a repeated key counts with its last value. Small objects (the usual
    // case) are searched in place; larger ones through an index.
    const std::vector<Member>& all = v.Members();
    // The slots are left uninitialised; only the first count of them are set, and the span covers
    // no more than those.
    std::array<const Member*, kLinearMembers> small;
    std::vector<const Member*> large;
    std::span<const Member* const> members;
    if (all.size() <= kLinearMembers) {
      size_t count = 0;
      for (const Member& m : all) {
        auto same = std::find_if(small.begin(), small.begin() + count,
                                 [&](const Member* seen) { return seen->key == m.key; });
        if (same == small.begin() + count) {
          small[count++] = &m;
        } else {
          *same = &m;
        }
      }
      // A repeated key replaces the pointer in its old slot. {"a": 1, "b": 2, "a": 3} gives a = 3
      // and then b, so "minProperties" and "maxProperties" see two members.
      members = std::span<const Member* const>(small.data(), count);
    } else {
      std::unordered_map<std::string_view, size_t> index;
      for (const Member& m : all) {
        auto [it, inserted] = index.emplace(m.key, large.size());
        if (inserted) {
          large.push_back(&m);
        } else {
          large[it->second] = &m;
        }
      }
      members = large;
    }
    if (n->min_properties && members.size() < *n->min_properties) {
      return Report("minProperties", [&] {
        return Sprintf("%d properties, want at least %d", members.size(), *n->min_properties);
      });
    }
    if (n->max_properties && members.size() > *n->max_properties) {
      return Report("maxProperties", [&] {
        return Sprintf("%d properties, want at most %d", members.size(), *n->max_properties);
      });
    }
    for (const std::string& name : n->required) {
      if (v.Find(name) == nullptr)
        return Report("required", [&] { return Sprintf("missing property %q", name); });
    }
    for (const auto& [name, needed] : n->dependent_required) {
      if (v.Find(name) == nullptr) continue;
      for (const std::string& other : needed) {
        if (v.Find(other) == nullptr) {
          return Report("dependentRequired",
                        [&] { return Sprintf("property %q requires property %q", name, other); });
        }
      }
    }
    for (const Member* m : members) {
      if (n->property_names != nullptr) {
        path_.push_back(Segment{m->key});
        // The name is checked as a string value of its own, with the member on the path, so a
        // failure points to the member whose name is wrong. The temporary lives until Eval
        // returns, and any message is made before that.
        bool ok = Eval(n->property_names, Value::String(m->key));
        path_.pop_back();
        if (!ok) return false;
      }
      // Tracks whether "properties" or a pattern covered the member. Both kinds apply together,
      // and each matching pattern is evaluated; "additionalProperties" is used only when nothing
      // matched.
      bool matched = false;
      if (const Node* schema = PropertySchema(n, m->key); schema != nullptr) {
        matched = true;
        // A property switched off with false gets a message that names it, where plain evaluation
        // would say only that no value is allowed.
        if (schema->rejects_all) {
          path_.push_back(Segment{m->key});
          bool ok =
              Report("properties", [&] { return Sprintf("property %q is not allowed", m->key); });
          path_.pop_back();
          return ok;
        }
        if (!Child(schema, m->value, m->key)) return false;
      }
      for (const auto& [re, schema] : n->pattern_properties) {
        if (re.PartialMatch(m->key)) {
          matched = true;
          if (!Child(schema, m->value, m->key)) return false;
        }
      }
      if (!matched && n->additional_properties != nullptr) {
        if (n->additional_properties->rejects_all) {
          path_.push_back(Segment{m->key});
          bool ok = Report("additionalProperties",
                           [&] { return Sprintf("property %q is not allowed", m->key); });
          path_.pop_back();
          return ok;
        }
        if (!Child(n->additional_properties, m->value, m->key)) return false;
      }
    }
    return true;
  }

  SchemaViolation* out_;
  // Up to these sizes a plain scan is used, and above them an index or a binary search, so the
  // scans can't grow quadratic on large objects.
  static constexpr size_t kLinearMembers = 32;
  static constexpr size_t kLinearProperties = 16;

  // The steps from the root of the instance to the value under evaluation. Keys are views into the
  // instance, which must outlive the validation.
  std::vector<Segment> path_;
  int quiet_ = 0;
  int depth_ = 0;
  bool reported_ = false;
};

}  // namespace

Schema::Schema() {
  // A default-constructed schema accepts every value. The one-node tree is built on first use,
  // which the language makes thread-safe, then shared by later default schemas and never
  // destroyed.
  static const std::shared_ptr<const Compiled>& kTrue = *new std::shared_ptr<const Compiled>([] {
    auto c = std::make_shared<Compiled>();
    c->document = Value::Bool(true);
    auto node = std::make_unique<Node>();
    node->is_bool = true;
    c->root = node.get();
    c->nodes.push_back(std::move(node));
    return c;
  }());
  compiled_ = kTrue;
}

Result<Schema> Schema::Parse(std::string_view text) {
  auto doc = json::Parse(text);
  if (!doc) return Fail(Errorf("schema: %w", doc.error()));
  return Compile(std::move(*doc));
}

// Makes a copy and hands it to the overload below, because the compiled nodes need a document that
// they own.
Result<Schema> Schema::Compile(const Value& document) { return Compile(Value(document)); }

Result<Schema> Schema::Compile(Value&& document) {
  auto compiled = std::make_shared<Compiled>();
  // The document has to be in its final place before the compiler runs, since the nodes and the
  // compiler's map keep addresses inside it. Moving it afterwards would leave those pointers
  // dangling.
  compiled->document = std::move(document);
  Compiler compiler(compiled.get());
  auto root = compiler.Run();
  if (!root) return Fail(root.error());
  compiled->root = *root;
  return Schema(std::move(compiled));
}

const Value& Schema::document() const { return compiled_->document; }

Status Schema::Validate(const Value& instance) const {
  SchemaViolation violation;
  Validator validator(&violation);
  if (validator.Eval(compiled_->root, instance)) return Ok();
  // The text reads like "#/age: minimum: -1 is less than 0". It is built before violation is moved
  // into the error, which carries the same parts in structured form.
  std::string text = violation.location + ": " + violation.keyword + ": " + violation.message;
  return Error::Typed(std::move(text), std::move(violation));
}

// Compares by value: numbers by magnitude and not by spelling, arrays item by item in order, and
// objects regardless of member order. Different kinds are never equal, so 1 and "1" differ.
bool JsonEqual(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::kNull:
      return true;
    case Kind::kBool:
      return a.AsBool() == b.AsBool();
    case Kind::kNumber:
      return CompareNumberLiterals(a.NumberText(), b.NumberText()) == 0;
    case Kind::kString:
      return a.AsString() == b.AsString();
    case Kind::kArray: {
      const auto& x = a.Items();
      const auto& y = b.Items();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i) {
        if (!JsonEqual(x[i], y[i])) return false;
      }
      return true;
    }
    case Kind::kObject: {
      // Sets of names collapse repeated keys, so an object that repeats a member can equal one
      // that doesn't. Equal sets also guarantee that both look-ups below are for names that exist.
      std::set<std::string_view> keys_a, keys_b;
      for (const Member& m : a.Members()) keys_a.insert(m.key);
      for (const Member& m : b.Members()) keys_b.insert(m.key);
      if (keys_a != keys_b) return false;
      for (std::string_view key : keys_a) {
        if (!JsonEqual(*a.Find(key), *b.Find(key))) return false;
      }
      return true;
    }
  }
  return false;
}

int CompareNumberLiterals(std::string_view a, std::string_view b) {
  Decimal x = ParseDecimal(a);
  Decimal y = ParseDecimal(b);
  // A text that isn't a number literal is replaced by an empty Decimal, which has no digits and so
  // compares as zero.
  if (!x.valid) x = Decimal{};
  if (!y.valid) y = Decimal{};
  return CompareDecimals(x, y);
}

}  // namespace zelnor::json
