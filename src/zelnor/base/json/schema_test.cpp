/*
 * Drives schema compilation and validation from tables of JSON text and compares the resulting
 * error texts word for word. Most tests hand rows to RunCases, which compiles the schema text,
 * turns the instance text into a Value through J and checks the Status that Validate returns.
 * Tests that don't fit that shape, such as instances with repeated members, schemas that must not
 * compile, copies, threads and the bare comparison functions, build their inputs and loops
 * themselves. A change to the wording, the location or the order in which failures are found
 * therefore shows up here as a failed row.
 */
#include "zelnor/base/json/schema.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/support/status_matchers.h"
#include "zelnor/base/json/reader.h"

namespace zelnor::json {
namespace {

// Calls the reader's Parse, not Schema::Parse. Text that does not parse is reported together with
// the text itself, and a default Value is handed back so that the caller still has something to
// work on.
Value J(std::string_view text) {
  auto v = Parse(text);
  ZELNOR_EXPECT_OK(v) << text;
  return v ? *v : Value();
}

// One row of a RunCases table. The members are borrowed pointers, so a row built from a
// std::string's c_str() needs that string to outlive the RunCases call and stay unmodified until
// then.
struct Case {
  const char* schema;
  const char* instance;
  // Empty when the instance is valid; else the expected error text.
  const char* error;
};

// Each row compiles its schema afresh, so rows share no Schema object and their order carries no
// meaning. The schema and instance are streamed into the messages because the rows have no names:
// they are the only way to tell which one failed.
void RunCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    auto schema = Schema::Parse(c.schema);
    ZELNOR_ASSERT_OK(schema) << c.schema << ": " << schema.error().Text();
    Status st = schema->Validate(J(c.instance));
    // Wrapping the pointer in a string tests the text, not the address. A null error would be
    // undefined behaviour here, so a valid row needs "".
    if (std::string(c.error).empty()) {
      ZELNOR_EXPECT_OK(st) << c.schema << " | " << c.instance << ": " << st.error().Text();
    } else {
      EXPECT_FALSE(st.ok()) << c.schema << " | " << c.instance;
      // EXPECT_FALSE does not leave the function, so without this guard an instance that wrongly
      // passes would go on to have the error of an OK status read.
      if (!st.ok()) {
        EXPECT_EQ(st.error().Text(), c.error) << c.schema << " | " << c.instance;
        // Checks only that the payload is a SchemaViolation. Its fields are covered indirectly,
        // through the location, keyword and message in the text compared above.
        EXPECT_NE(st.error().As<SchemaViolation>(), nullptr);
      }
    }
  }
}

// Whether a number is an integer depends on its value, not its spelling: 1e2 is 100 and passes,
// while 12.5e-1 is 1.25 and fails. A single type is reported as "want string", a list as "want one
// of string, null". Enum and const follow the same by-value rule, so 1.0 is found in ["a","b",1]
// and -0.0 equals 0, and their messages quote both sides as JSON.
TEST(Schema, TypeEnumConst) {
  RunCases({
      {"true", R"({"a":[1]})", ""},
      {"false", "null", "#: false: no value is allowed here"},
      {"{}", "1", ""},
      {R"({"type":"string"})", R"("x")", ""},
      {R"({"type":"string"})", "1", "#: type: got number, want string"},
      {R"({"type":"integer"})", "3", ""},
      {R"({"type":"integer"})", "3.0", ""},
      {R"({"type":"integer"})", "1e2", ""},
      {R"({"type":"integer"})", "12.5e-1", "#: type: got number, want integer"},
      {R"({"type":"integer"})", "3.5", "#: type: got number, want integer"},
      {R"({"type":"number"})", "3.5", ""},
      {R"({"type":"number"})", "true", "#: type: got boolean, want number"},
      {R"({"type":["string","null"]})", "null", ""},
      {R"({"type":["string","null"]})", "[]", "#: type: got array, want one of string, null"},
      {R"({"type":"object"})", "[]", "#: type: got array, want object"},
      {R"({"type":"array"})", "{}", "#: type: got object, want array"},
      {R"({"type":"boolean"})", "false", ""},
      {R"({"enum":["a","b",1]})", R"("b")", ""},
      {R"({"enum":["a","b",1]})", "1.0", ""},
      {R"({"enum":["a","b",1]})", R"("c")", R"(#: enum: "c" is not one of ["a","b",1])"},
      {R"({"enum":[{"x":1,"y":[true]}]})", R"({"y":[true],"x":1.0})", ""},
      {R"({"enum":[{"x":1}]})", R"({"x":1,"y":2})",
       R"(#: enum: {"x":1,"y":2} is not one of [{"x":1}])"},
      {R"({"const":"existing"})", R"("existing")", ""},
      {R"({"const":"existing"})", R"("new")", R"(#: const: "new" is not "existing")"},
      {R"({"const":null})", "null", ""},
      {R"({"const":0})", "-0.0", ""},
  });
}

TEST(Schema, Strings) {
  RunCases({
      {R"({"minLength":2,"maxLength":3})", R"("ab")", ""},
      {R"({"minLength":2,"maxLength":3})", R"("a")", "#: minLength: length 1 is less than 2"},
      {R"({"minLength":2,"maxLength":3})", R"("abcd")", "#: maxLength: length 4 is greater than 3"},
      // Lengths count code points, not bytes: three two-byte and one four-byte character.
      {R"({"maxLength":3})", R"("ééé")", ""},
      {R"({"maxLength":1})", R"("😀")", ""},
      {R"({"minLength":2})", R"("😀")", "#: minLength: length 1 is less than 2"},
      // Length keywords do not apply to other kinds.
      {R"({"minLength":2})", "1", ""},
      {R"({"pattern":"^[A-Za-z0-9_.:-]+$"})", R"("ab.c:1")", ""},
      {R"({"pattern":"^[A-Za-z0-9_.:-]+$"})", R"("a b")",
       R"(#: pattern: "a b" does not match "^[A-Za-z0-9_.:-]+$")"},
      // Unanchored search.
      {R"({"pattern":"b"})", R"("abc")", ""},
      // RE2 (Go) semantics: \s is ASCII only, so U+00A0 is not white space.
      {R"({"pattern":"^\\S+$"})", "\"a\u00a0b\"", ""},
      {R"({"pattern":"^\\s*$"})", "\"\u00a0\"",
       "#: pattern: \"\u00a0\" does not match \"^\\\\s*$\""},
      {R"({"pattern":"\\x00"})", R"("a\u0000b")", ""},
  });
}

// Bounds are compared on the decimal literals. 9007199254740993 is 2^53 + 1, which a double rounds
// to 9007199254740992, so a comparison in doubles would let it pass a maximum of 9007199254740992.
// 1e400 does not fit a double at all. Messages repeat the literal as written (10.0, -1e-9), and
// the string "1000" passes a maximum of 100 because the bound applies to numbers only.
TEST(Schema, Numbers) {
  RunCases({
      {R"({"minimum":0,"maximum":3600})", "0", ""},
      {R"({"minimum":0,"maximum":3600})", "3600", ""},
      {R"({"minimum":0,"maximum":3600})", "3600.0000001",
       "#: maximum: 3600.0000001 is greater than 3600"},
      {R"({"minimum":0,"maximum":3600})", "-1e-9", "#: minimum: -1e-9 is less than 0"},
      {R"({"minimum":-50,"maximum":100})", "-50", ""},
      {R"({"minimum":-12,"maximum":12})", "-12.5", "#: minimum: -12.5 is less than -12"},
      {R"({"exclusiveMinimum":0})", "0", "#: exclusiveMinimum: 0 is not greater than 0"},
      {R"({"exclusiveMinimum":0})", "1e-300", ""},
      {R"({"exclusiveMaximum":10})", "10.0", "#: exclusiveMaximum: 10.0 is not less than 10"},
      {R"({"exclusiveMaximum":10})", "9.999", ""},
      // Exact beyond double precision.
      {R"({"maximum":9007199254740993})", "9007199254740993", ""},
      {R"({"maximum":9007199254740992})", "9007199254740993",
       "#: maximum: 9007199254740993 is greater than 9007199254740992"},
      {R"({"minimum":1e400})", "2e400", ""},
      {R"({"maximum":100})", R"("1000")", ""},
  });
}

// Failures of the array as a whole (minItems, maxItems, uniqueItems, contains) are located at the
// array, those of one item at its index. After prefixItems, items governs only the rest: with two
// prefix schemas and items false, ["a",1] passes and the third item fails at #/2. uniqueItems uses
// JSON equality, so {"a":1,"b":2} and {"b":2,"a":1.0} are duplicates, and the message gives both
// indexes.
TEST(Schema, Arrays) {
  RunCases({
      {R"({"type":"array","items":{"type":"string"},"minItems":1,"maxItems":2})", R"(["a"])", ""},
      {R"({"type":"array","items":{"type":"string"},"minItems":1,"maxItems":2})", "[]",
       "#: minItems: 0 items, want at least 1"},
      {R"({"type":"array","items":{"type":"string"},"minItems":1,"maxItems":2})",
       R"(["a","b","c"])", "#: maxItems: 3 items, want at most 2"},
      {R"({"items":{"type":"string"}})", R"(["a",2])", "#/1: type: got number, want string"},
      {R"({"uniqueItems":true})", R"([1,"1",[1],{"a":1}])", ""},
      {R"({"uniqueItems":true})", R"(["x","y","x"])", "#: uniqueItems: items 0 and 2 are equal"},
      {R"({"uniqueItems":true})", R"([{"a":1,"b":2},{"b":2,"a":1.0}])",
       "#: uniqueItems: items 0 and 1 are equal"},
      {R"({"uniqueItems":false})", "[1,1]", ""},
      {R"({"prefixItems":[{"type":"string"},{"type":"integer"}],"items":false})", R"(["a",1])", ""},
      {R"({"prefixItems":[{"type":"string"},{"type":"integer"}],"items":false})", R"(["a",1,2])",
       "#/2: false: no value is allowed here"},
      {R"({"prefixItems":[{"type":"string"},{"type":"integer"}]})", R"(["a","b"])",
       "#/1: type: got string, want integer"},
      {R"({"contains":{"const":3}})", "[1,3]", ""},
      {R"({"contains":{"const":3}})", "[1,2]", "#: contains: no item matches the contains schema"},
  });
}

// A property whose schema is false is reported under the keyword that forbade it,
// additionalProperties or properties, with the property named in the message; a forbidden array
// item instead gets the keyword "false". A name matched by patternProperties is no longer
// additional, so x-a passes although additionalProperties is false. A propertyNames failure is
// located at the member, #/abcd, even though it is the name that is too long.
TEST(Schema, Objects) {
  // The optional member n accepts null as well as integers, so leaving it out and setting it to
  // null are both valid, while 1.5 is neither.
  const char* obj =
      R"({"type":"object","properties":{"id":{"type":"string","minLength":1},)"
      R"("n":{"type":["integer","null"]}},"required":["id"],"additionalProperties":false})";
  // {} accepts everything, so {"not":{}} accepts nothing. As additionalProperties it must be
  // reported exactly like false, as a property that is not allowed, and not as a failure of "not".
  const char* derived =
      R"({"type":"object","properties":{"a":{"type":"string"}},"additionalProperties":{"not":{}}})";
  RunCases({
      {obj, R"({"id":"x"})", ""},
      {obj, R"({"id":"x","n":null})", ""},
      {obj, R"({"n":1})", R"(#: required: missing property "id")"},
      {obj, R"({"id":""})", "#/id: minLength: length 0 is less than 1"},
      {obj, R"({"id":"x","n":1.5})", "#/n: type: got number, want one of integer, null"},
      {obj, R"({"id":"x","extra":1})",
       R"(#/extra: additionalProperties: property "extra" is not allowed)"},
      {derived, R"({"a":"x"})", ""},
      {derived, R"({"b":"x"})", R"(#/b: additionalProperties: property "b" is not allowed)"},
      {R"({"additionalProperties":{"type":"integer"}})", R"({"a":1,"b":"x"})",
       "#/b: type: got string, want integer"},
      {R"({"properties":{"a":false}})", R"({"a":1})",
       R"(#/a: properties: property "a" is not allowed)"},
      {R"({"patternProperties":{"^x-":{"type":"string"}},"additionalProperties":false})",
       R"({"x-a":"1"})", ""},
      {R"({"patternProperties":{"^x-":{"type":"string"}},"additionalProperties":false})",
       R"({"x-a":1})", "#/x-a: type: got number, want string"},
      {R"({"patternProperties":{"^x-":{"type":"string"}},"additionalProperties":false})",
       R"({"y":1})", R"(#/y: additionalProperties: property "y" is not allowed)"},
      {R"({"propertyNames":{"maxLength":3}})", R"({"abcd":1})",
       "#/abcd: maxLength: length 4 is greater than 3"},
      {R"({"minProperties":1})", "{}", "#: minProperties: 0 properties, want at least 1"},
      {R"({"maxProperties":1})", R"({"a":1,"b":2})",
       "#: maxProperties: 2 properties, want at most 1"},
      {R"({"dependentRequired":{"a":["b"]}})", R"({"a":1})",
       R"(#: dependentRequired: property "a" requires property "b")"},
      {R"({"dependentRequired":{"a":["b"]}})", R"({"b":1})", ""},
      // Nested locations, with JSON pointer escaping.
      {R"({"properties":{"a/b":{"properties":{"c~d":{"items":{"type":"string"}}}}}})",
       R"({"a/b":{"c~d":["x",1]}})", "#/a~1b/c~0d/1: type: got number, want string"},
      // Keywords of other kinds do not apply.
      {R"({"required":["a"]})", "[]", ""},
  });
}

// Members are checked by walking the instance (long property lists looked up by name) or, for a
// node with a few properties and nothing else about members (the usual if/then rule), by looking
// its properties up; either way a repeated member (only a built value has one) counts with its last
// value, and a reported failure is the first in the instance's order.
TEST(Schema, ObjectsWalkedOrLookedUp) {
  // Twenty properties, p0 to p19, to make the property list long.
  std::string many = R"({"properties":{)";
  for (int i = 0; i < 20; ++i) {
    // The comma goes before each entry but the first, as JSON allows no trailing one. The
    // std::string is what makes + legal here, since two character pointers cannot be added. For i
    // = 1 the piece is ,"p1":{"type":"integer"}.
    many += (i ? "," : "") + std::string(R"("p)") + std::to_string(i) + R"(":{"type":"integer"})";
  }
  many += "}}";
  // The required inside the if matters: properties says nothing about an absent member, so without
  // it an instance lacking m would satisfy the condition and be asked for x.
  const std::string rule =
      R"({"if":{"properties":{"m":{"const":"a"}},"required":["m"]},"then":{"required":["x"]}})";
  // Declares b before a, the reverse of one of the instances below. With both members wrong,
  // {"a":1,"b":2} must report #/a and {"b":2,"a":1} must report #/b, which shows that the schema's
  // order does not decide.
  const char* two = R"({"properties":{"b":{"type":"string"},"a":{"type":"string"}}})";
  RunCases({
      {many.c_str(), R"({"p19":1,"p0":2,"q":"x"})", ""},
      {many.c_str(), R"({"p0":1,"p19":"x"})", "#/p19: type: got string, want integer"},
      {rule.c_str(), R"({"m":"b"})", ""},
      {rule.c_str(), R"({"m":"a"})", R"(#: required: missing property "x")"},
      {rule.c_str(), R"({"m":"a","x":1})", ""},
      {two, R"({"a":"x","b":"y"})", ""},
      {two, R"({"a":1,"b":2})", "#/a: type: got number, want string"},
      {two, R"({"b":2,"a":1})", "#/b: type: got number, want string"},
      {R"({"properties":{"a":false}})", R"({"b":1})", ""},
      // Lengths count characters, also where the byte count alone would decide wrongly.
      {R"({"minLength":2,"maxLength":3})", "\"\u00e9\u00e9\"", ""},
      {R"({"minLength":2,"maxLength":3})", "\"\u00e9\u00e9\u00e9\u00e9\"",
       "#: maxLength: length 4 is greater than 3"},
      {R"({"minLength":2,"maxLength":3})", "\"\u00e9\"", "#: minLength: length 1 is less than 2"},
      {R"({"minLength":2})", R"("abcdefgh")", ""},
  });
  // Instances with a repeated member cannot be written as text, because the reader refuses
  // repeated keys, so a row holds the two values and the loop below assembles the object.
  struct Repeated {
    std::string schema;
    Value first, last;  // the values of the repeated member, in order
    std::string error;
  };
  // The rows come in pairs with the two values swapped, so using the first value instead of the
  // last would turn each result around. For the long list, "x" then 1 is valid and 1 then "x" is
  // not; for the rule, only a final "a" demands x.
  const std::vector<Repeated> repeated = {
      {many, Value::String("x"), Value::Int(1), ""},
      {many, Value::Int(1), Value::String("x"), "#/p3: type: got string, want integer"},
      {rule, Value::String("b"), Value::String("a"), R"(#: required: missing property "x")"},
      {rule, Value::String("a"), Value::String("b"), ""},
  };
  for (const Repeated& r : repeated) {
    auto schema = Schema::Parse(r.schema);
    ZELNOR_ASSERT_OK(schema);
    // The key has to be one the schema constrains: m is the member the rule tests, and p3 is one
    // of the twenty generated names. An undeclared key would pass whatever its values.
    const std::string key = r.schema == rule ? "m" : "p3";
    Value instance = Value::Object();
    // Appending twice under one key keeps both members, in this order, which is what makes the
    // second value the last one.
    instance.Append(key, r.first);
    instance.Append(key, r.last);
    Status st = schema->Validate(instance);
    // A valid result is mapped to "" so that one comparison covers both outcomes, and an
    // unexpected failure prints its text.
    EXPECT_EQ(st.ok() ? "" : st.error().Text(), r.error) << r.schema;
  }
}

// Failures inside allOf, then and else come through with their own keyword and location, while
// not, anyOf and oneOf report themselves. For oneOf of integer and minimum 0, -1 matches only the
// first schema, 1 matches both and -1.5 neither. A failing if is no error: it selects else, or
// nothing when there is none. So {"mode":"new"} goes to else and passes, because conversation_id
// is absent and its const is not applied.
TEST(Schema, Composition) {
  RunCases({
      {R"({"not":{}})", "1", "#: not: value matches a schema it must not match"},
      {R"({"not":{"type":"string"}})", "1", ""},
      {R"({"allOf":[{"type":"string"},{"minLength":2}]})", R"("ab")", ""},
      {R"({"allOf":[{"type":"string"},{"minLength":2}]})", R"("a")",
       "#: minLength: length 1 is less than 2"},
      {R"({"anyOf":[{"type":"string"},{"type":"integer"}]})", "1", ""},
      {R"({"anyOf":[{"type":"string"},{"type":"integer"}]})", "1.5",
       "#: anyOf: value matches none of the 2 schemas"},
      {R"({"oneOf":[{"type":"integer"},{"minimum":0}]})", "-1", ""},
      {R"({"oneOf":[{"type":"integer"},{"minimum":0}]})", "1",
       "#: oneOf: value matches schemas 0 and 1, want exactly one"},
      {R"({"oneOf":[{"type":"integer"},{"minimum":0}]})", "-1.5",
       "#: oneOf: value matches none of the 2 schemas"},
      // if/then/else: the task-start style conditions.
      {R"({"if":{"properties":{"mode":{"const":"existing"}},"required":["mode"]},)"
       R"("then":{"required":["conversation_id"]},)"
       R"("else":{"properties":{"conversation_id":{"const":""}}}})",
       R"({"mode":"existing"})", R"(#: required: missing property "conversation_id")"},
      {R"({"if":{"properties":{"mode":{"const":"existing"}},"required":["mode"]},)"
       R"("then":{"required":["conversation_id"]},)"
       R"("else":{"properties":{"conversation_id":{"const":""}}}})",
       R"({"mode":"new","conversation_id":"c"})", R"(#/conversation_id: const: "c" is not "")"},
      {R"({"if":{"properties":{"mode":{"const":"existing"}},"required":["mode"]},)"
       R"("then":{"required":["conversation_id"]},)"
       R"("else":{"properties":{"conversation_id":{"const":""}}}})",
       R"({"mode":"new"})", ""},
      {R"({"if":{"type":"string"},"then":{"minLength":1}})", "1", ""},
      {R"({"then":{"minLength":1}})", R"("")", ""},  // then without if does nothing
      // Errors inside a failed anyOf branch are not reported; the anyOf failure is.
      {R"({"properties":{"a":{"anyOf":[{"const":1},{"const":2}]}}})", R"({"a":3})",
       "#/a: anyOf: value matches none of the 2 schemas"},
  });
}

// Locations follow the instance, not the reference: a failure found through #/$defs/id is still
// reported at #/a. The recursive schema ends because each pass through items moves one level down
// the instance; the stray x is reached by way of children/1 and then children/0.
TEST(Schema, References) {
  RunCases({
      {R"({"$defs":{"id":{"type":"string","minLength":1}},)"
       R"("properties":{"a":{"$ref":"#/$defs/id"}}})",
       R"({"a":"x"})", ""},
      {R"({"$defs":{"id":{"type":"string","minLength":1}},)"
       R"("properties":{"a":{"$ref":"#/$defs/id"}}})",
       R"({"a":""})", "#/a: minLength: length 0 is less than 1"},
      // A recursive tree.
      {R"({"type":"object","properties":{"children":{"type":"array","items":{"$ref":"#"}}},)"
       R"("additionalProperties":false})",
       R"({"children":[{"children":[]},{"children":[{"x":1}]}]})",
       R"(#/children/1/children/0/x: additionalProperties: property "x" is not allowed)"},
      // $ref applies together with its siblings.
      {R"({"definitions":{"s":{"type":"string"}},"$ref":"#/definitions/s","maxLength":1})",
       R"("ab")", "#: maxLength: length 2 is greater than 1"},
  });
  // This reference compiles, since # names the document itself, but following it returns to the
  // same schema with the same value and never gets deeper into the instance. Validation has to
  // stop by itself, and must then report a failure and not accept the value.
  auto loop = Schema::Parse(R"({"$ref":"#"})");
  ZELNOR_ASSERT_OK(loop);
  EXPECT_FALSE(loop->Validate(J("1")).ok());  // endless recursion is cut, not a crash
}

// The instance is not a URI, so the row would fail if format were enforced. The default of 5 is
// not held against the string instance either.
TEST(Schema, AnnotationsAndUnknownKeywordsIgnored) {
  RunCases({
      {R"({"title":"t","description":"d","default":5,"examples":[1],"format":"uri",)"
       R"("x-extra":{"type":"string"},"$schema":"https://json-schema.org/draft/2020-12/schema"})",
       R"("not a uri")", ""},
  });
}

// Compile errors point into the schema, not an instance, and the path grows with nesting: a bad
// not in the first allOf branch is #/allOf/0/not. A reference that is well formed but names
// nothing is the exception, giving the reference text in place of a location. Unsupported keywords
// are errors too, unlike the unknown ones, which are ignored.
TEST(Schema, CompileErrors) {
  struct Bad {
    const char* schema;
    const char* error;
  };
  const Bad cases[] = {
      {"1", "schema #: must be an object or a boolean"},
      {R"({"type":"text"})",
       "schema #/type: must be a type name or a non-empty array of type names"},
      {R"({"type":[]})", "schema #/type: must be a type name or a non-empty array of type names"},
      {R"({"minLength":-1})", "schema #/minLength: must be a non-negative integer"},
      {R"({"maxItems":1.5})", "schema #/maxItems: must be a non-negative integer"},
      {R"({"minimum":"1"})", "schema #/minimum: must be a number"},
      {R"({"pattern":"("})", R"(schema #/pattern: invalid pattern "(": missing ): ()"},
      {R"({"required":[1]})", "schema #/required: must be an array of strings"},
      {R"({"properties":{"a":{"enum":1}}})", "schema #/properties/a/enum: must be an array"},
      {R"({"items":[{}]})",
       "schema #/items: must be a schema (an array of schemas is prefixItems)"},
      {R"({"anyOf":[]})", "schema #/anyOf: must be a non-empty array of schemas"},
      {R"({"allOf":[{"not":3}]})", "schema #/allOf/0/not: must be an object or a boolean"},
      {R"({"multipleOf":2})", "schema #/multipleOf: keyword not supported"},
      {R"({"$ref":"other.json#/x"})", R"(schema #/$ref: unsupported reference "other.json#/x" )"
                                      R"((only references inside the document))"},
      {R"({"$ref":"#/$defs/missing"})",
       R"(schema: $ref "#/$defs/missing" names nothing in the document)"},
  };
  for (const Bad& c : cases) {
    auto s = Schema::Parse(c.schema);
    // Fatal on purpose: the next line reads error(), which has meaning only when parsing failed.
    ASSERT_FALSE(s.has_value()) << c.schema;
    EXPECT_EQ(s.error().Text(), c.error) << c.schema;
  }
  // Repeated keys are refused by the reader.
  EXPECT_FALSE(Schema::Parse(R"({"type":"string","type":"integer"})").has_value());
}

// The copy is asked both to validate and to return its document, so it must carry the compiled
// rules as well as the source they came from.
TEST(Schema, DefaultIsTrueAndCopiesShare) {
  Schema any;
  EXPECT_TRUE(any.IsValid(J("[1,2]")));
  auto s = Schema::Parse(R"({"type":"string"})");
  ZELNOR_ASSERT_OK(s);
  Schema copy = *s;
  EXPECT_FALSE(copy.IsValid(J("1")));
  EXPECT_EQ(copy.document(), J(R"({"type":"string"})"));
}

// Eight threads make 200 checks each against one Schema, and each check builds its own Value, so
// the schema is the only JSON object they share. Wrong answers are added up in an atomic and
// judged once, after the threads have ended.
TEST(Schema, ConcurrentValidation) {
  auto s =
      Schema::Parse(R"({"type":"object","properties":{"p":{"pattern":"^a+$"}},"required":["p"]})");
  ZELNOR_ASSERT_OK(s);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs. The rest
    // is captured by reference, which holds only because the threads are joined before those
    // locals go away.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Mixing in t makes neighbouring threads start on opposite instances: at i = 0, thread 0
        // checks the valid one and thread 1 the invalid one. Both outcomes, including the building
        // of an error, thus run side by side.
        bool good = (i + t) % 2 == 0;
        Value v = J(good ? R"({"p":"aaa"})" : R"({"p":"ab"})");
        if (s->IsValid(v) != good) failures++;
      }
    });
  }
  // Must come before the count is read, or late failures would be missed. Destroying a thread that
  // is still joinable would also end the process.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(JsonEqual, Table) {
  struct Eq {
    const char* a;
    const char* b;
    bool equal;
  };
  const Eq cases[] = {
      {"1", "1.0", true},
      {"1", "1e0", true},
      {"100", "1e2", true},
      {"0", "-0", true},
      {"1", "2", false},
      {"1", "\"1\"", false},
      {"[1,2]", "[2,1]", false},
      {R"({"a":1,"b":2})", R"({"b":2,"a":1})", true},
      {R"({"a":1})", R"({"a":1,"b":null})", false},
      {"null", "false", false},
      {R"("é")", R"("\u00e9")", true},
  };
  for (const Eq& c : cases) {
    EXPECT_EQ(JsonEqual(J(c.a), J(c.b)), c.equal) << c.a << " vs " << c.b;
  }
  // Only the sign of the result is promised, so the unequal pairs are tested against zero and not
  // against -1 or 1. The pairs mislead a comparison by digits: -1e3 is -1000, below -999; 0.001 is
  // ten times 1e-4; 12.50 and 1.25e1 are both 12.5.
  EXPECT_LT(CompareNumberLiterals("-1e3", "-999"), 0);
  EXPECT_GT(CompareNumberLiterals("0.001", "1e-4"), 0);
  EXPECT_EQ(CompareNumberLiterals("12.50", "1.25e1"), 0);
}

}  // namespace
}  // namespace zelnor::json
