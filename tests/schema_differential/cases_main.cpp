// Writes the generation and canvas input schemas with an instance set (the schema tests' tables
// plus mutations of each instance: members dropped, types swapped, boundary numbers and lengths)
// to the file named by its argument, and prints our validator's verdict on each instance, one line
// per instance: "<id>\t<tool>\t<name>\tvalid|invalid". ajv-verdicts.mjs prints ajv's verdicts in
// the same form from the file; run-differential compares the two.
#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "zelnor/base/json/reader.h"
#include "zelnor/base/json/writer.h"
#include "zelnor/capabilitymcp/inputschemas/canvas.h"
#include "zelnor/capabilitymcp/inputschemas/generation.h"
#include "zelnor/capabilitymcp/inputschemas/schema_cases_testing.h"

namespace {

using zelnor::json::Kind;
using zelnor::json::Member;
using zelnor::json::Value;

// One case to judge: tool selects the schema, and name is a label for people that takes no part in
// finding duplicates.
struct Instance {
  std::string tool;
  std::string name;
  Value value;
};

// Mutations only of instances up to this size; the long-text cases are their own boundaries.
constexpr size_t kMutateBelow = 4096;

// Kept as literals, so that 360 and 360.0, or 10 and 1e1, are separate entries; several stand in
// runs around a value, such as 359, 360, 361.
const char* const kBoundaryNumbers[] = {
    "-51", "-50",  "-13",    "-12",  "-1",   "-0",    "0",     "0.5",   "1",     "4",
    "5",   "6",    "9",      "10",   "12",   "12.5",  "13",    "20",    "21",    "32",
    "33",  "50",   "51",     "100",  "101",  "128",   "359",   "360",   "360.0", "361",
    "1e1", "3600", "3600.5", "3601", "8000", "16000", "24000", "44100", "48000"};

// Gives a value of another kind than v, whatever v holds: "abc" becomes 7, 12 becomes "7", and
// false becomes the string "true". Expand also calls it to name the new kind in the label.
Value Swapped(const Value& v) {
  switch (v.kind()) {
    case Kind::kString:
      return Value::Int(7);
    case Kind::kNumber:
      return Value::String("7");
    case Kind::kBool:
      return Value::String("true");
    case Kind::kArray:
      return Value::Object();
    case Kind::kObject:
      return Value::Array();
    case Kind::kNull:
      return Value::Bool(false);
  }
  return Value();
}

// Works on a copy, so the caller can derive the next mutation from the same object. The index must
// be below the member count, as it is not checked.
Value Without(const Value& object, size_t index) {
  Value out = object;
  out.MutableMembers().erase(out.MutableMembers().begin() + static_cast<ptrdiff_t>(index));
  return out;
}

// The key and its position stay as they were; only the value changes. The index must be in range
// here too.
Value With(const Value& object, size_t index, Value replacement) {
  Value out = object;
  out.MutableMembers()[index].value = std::move(replacement);
  return out;
}

// The instance and its mutations.
void Expand(const Instance& base, std::vector<Instance>& out) {
  // The unchanged instance goes first, so when a mutation writes to the same text, main keeps this
  // one and its plain name.
  out.push_back(base);
  // A base that is not an object, or whose text has 4096 bytes or more, is passed on without
  // mutations.
  if (!base.value.IsObject() || zelnor::json::Write(base.value).size() >= kMutateBelow) return;
  // These references point into base, so base must not be an element of out: add grows that vector
  // and may move its elements. The caller passes a temporary.
  const std::vector<Member>& members = base.value.Members();
  for (size_t i = 0; i < members.size(); ++i) {
    const std::string& key = members[i].key;
    const Value& v = members[i].value;
    auto add = [&](std::string what, Value instance) {
      out.push_back({base.tool, base.name + " / " + what, std::move(instance)});
    };
    // Each mutation starts again from base and alters one member, so a changed verdict can be
    // traced to that member.
    add("without " + key, Without(base.value, i));
    add(key + " as " + std::string(zelnor::json::KindName(Swapped(v).kind())),
        With(base.value, i, Swapped(v)));
    // A number member gives 41 instances: one without it, one of another kind and 39 boundary
    // values. Any that repeat an earlier text are dropped in main.
    if (v.IsNumber()) {
      for (const char* n : kBoundaryNumbers) {
        add(key + "=" + n, With(base.value, i, Value::NumberLiteral(n)));
      }
    }
    if (v.IsString()) {
      add(key + " empty", With(base.value, i, Value::String("")));
      // 129 and 257 are one more than 128 and 256.
      add(key + " of 129", With(base.value, i, Value::String(std::string(129, 'a'))));
      add(key + " of 257", With(base.value, i, Value::String(std::string(257, 'a'))));
    }
    // Nested objects only lose members, one at a time; their values are not swapped or mutated
    // deeper.
    if (v.IsObject()) {
      for (size_t j = 0; j < v.Members().size(); ++j) {
        add(key + " without " + v.Members()[j].key, With(base.value, i, Without(v, j)));
      }
    }
    // The steps below read or erase the first item, so an empty array must not get here.
    if (v.IsArray() && v.size() > 0) {
      const Value& first = v.Items()[0];
      Value items = v;
      items.MutableItems()[0] = Swapped(first);
      add(key + "[0] as " + std::string(zelnor::json::KindName(Swapped(first).kind())),
          With(base.value, i, items));
      // Shortens the array by one, so a single item leaves [].
      Value fewer = v;
      fewer.MutableItems().erase(fewer.MutableItems().begin());
      add(key + " without [0]", With(base.value, i, fewer));
      // Lengthens the array by one with a duplicate: [a, b] becomes [a, b, a].
      Value more = v;
      more.MutableItems().push_back(first);
      add(key + " with [0] repeated", With(base.value, i, more));
      if (first.IsObject()) {
        for (size_t j = 0; j < first.Members().size(); ++j) {
          Value changed = v;
          changed.MutableItems()[0] = Without(first, j);
          add(key + "[0] without " + first.Members()[j].key, With(base.value, i, changed));
        }
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: inputschemas_cases <cases.json>\n");
    return 2;
  }
  auto generation = zelnor::capabilitymcp::GenerationInputSchemas();
  auto canvas = zelnor::capabilitymcp::CanvasInputSchemas();
  if (!generation || !canvas) {
    std::fprintf(stderr, "building the schemas failed\n");
    return 1;
  }
  zelnor::capabilitymcp::InputSchemas schemas = *generation;
  // Both sets go into one map, so a case finds its schema by tool name alone.
  schemas.insert(canvas->begin(), canvas->end());

  std::vector<zelnor::capabilitymcp::testsupport::SchemaCase> tables =
      zelnor::capabilitymcp::testsupport::GenerationSchemaCases();
  for (auto& c : zelnor::capabilitymcp::testsupport::CanvasSchemaCases()) tables.push_back(c);

  std::vector<Instance> instances;
  for (const auto& c : tables) {
    // A table entry that does not parse ends the run before any file or verdict is written.
    auto value = zelnor::json::Parse(c.instance);
    if (!value) {
      std::fprintf(stderr, "%s: %s: %s\n", c.tool.c_str(), c.name.c_str(),
                   value.error().Text().c_str());
      return 1;
    }
    Expand({c.tool, c.name, std::move(*value)}, instances);
  }

  Value schema_docs = Value::Object();
  for (const auto& [tool, schema] : schemas) schema_docs.Append(tool, schema.document());
  Value cases = Value::Array();
  std::set<std::pair<std::string, std::string>> seen;
  // Collected here and printed only once the file has been written, so a failed write leaves no
  // verdicts on standard output.
  std::string verdicts;
  int id = 0;
  for (const Instance& in : instances) {
    std::string text = zelnor::json::Write(in.value, {.sort_keys = false});
    // The key is tool and text, not name. If a member is already 5, its mutation to 5 repeats the
    // base and is skipped. This comes before the id is used, so ids run from 0 without gaps.
    if (!seen.insert({in.tool, text}).second) continue;
    Value c = Value::Object();
    // The same id opens the verdict line below, which ties that line to its case in the file.
    c.Append("id", Value::Int(id));
    c.Append("tool", Value::String(in.tool));
    c.Append("name", Value::String(in.name));
    c.Append("instance", in.value);
    cases.Push(std::move(c));
    // Every tool named in the case tables has to be a key of the merged map.
    bool valid = schemas.at(in.tool).IsValid(in.value);
    verdicts += std::to_string(id) + "\t" + in.tool + "\t" + in.name + "\t" +
                (valid ? "valid" : "invalid") + "\n";
    ++id;
  }
  Value file = Value::Object();
  file.Append("schemas", std::move(schema_docs));
  file.Append("cases", std::move(cases));
  std::ofstream f(argv[1], std::ios::binary);
  f << zelnor::json::Write(file, {.sort_keys = false});
  // The stream stays failed after an unsuccessful open or write, so this one test covers both as
  // well as the flush.
  if (!f.flush()) {
    std::fprintf(stderr, "cannot write %s\n", argv[1]);
    return 1;
  }
  std::fwrite(verdicts.data(), 1, verdicts.size(), stdout);
  return 0;
}
