/*
 * Pins down how tool input schemas are narrowed and enforced, in two layers. The first tests call
 * the helpers directly on small JSON texts: publishing a patch, binding it to a base schema, and
 * naming the argument at fault. The later ones mostly send raw requests through a server or a stub
 * next handler and look at the listing, the refusal text, the log records and a count of handler
 * runs. That count is what shows whether a refusal came before the tool ran. Several expectations
 * compare written JSON byte for byte, so member order and message wording are part of what is
 * tested.
 */
#include "zelnor/capabilitymcp/schemamiddleware/schema_middleware.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "tests/support/status_matchers.h"
#include "zelnor/base/json/reader.h"
#include "zelnor/base/json/writer.h"
#include "zelnor/capability/scopes/errors.h"
#include "zelnor/capabilitymcp/schemamiddleware/schema_middleware_internal.h"
#include "zelnor/capabilitymcp/tools/tasks.h"
#include "zelnor/common/logging/logging.h"
#include "zelnor/mcp/jsonrpc.h"
#include "zelnor/obs/log.h"

namespace zelnor::capabilitymcp {
namespace {

// A text that does not parse is recorded as a failure, but the test goes on with a default value,
// so one bad literal does not hide the remaining cases.
json::Value J(std::string_view text) {
  auto v = json::Parse(text);
  ZELNOR_EXPECT_OK(v) << text;
  return v ? *v : json::Value();
}
// Members are written in the order they are held, not sorted, so comparing two results of W also
// compares member order. An enum added to {"type":"string"} must come after "type" to match.
std::string W(const json::Value& v) { return json::Write(v, {.sort_keys = false}); }

// ---- publishing a patch

TEST(ApplyWireInputPatch, NarrowsThePublishedSchema) {
  struct Case {
    const char* name;
    const char* wire;
    const char* patch;
    const char* want;
  };
  // In the last case the patch's allOf gives "s" a maxLength of 4. "z" is not a published property
  // and is not added, and the "then" branch leaves no "required" behind, because a condition is
  // not turned into a plain rule of the listing.
  const Case cases[] = {
      {"enum intersected in the published order",
       R"({"properties":{"m":{"type":"string","enum":["a","b","c"]}}})",
       R"({"properties":{"m":{"enum":["c","a"]}}})",
       R"({"properties":{"m":{"type":"string","enum":["a","c"]}}})"},
      {"enum taken when the published property has none",
       R"({"properties":{"m":{"type":"string"}}})", R"({"properties":{"m":{"enum":["x"]}}})",
       R"({"properties":{"m":{"type":"string","enum":["x"]}}})"},
      {"larger minLength wins", R"({"properties":{"s":{"type":"string","minLength":3}}})",
       R"({"properties":{"s":{"minLength":5}}})",
       R"({"properties":{"s":{"type":"string","minLength":5}}})"},
      {"smaller minLength keeps the published one",
       R"({"properties":{"s":{"type":"string","minLength":3}}})",
       R"({"properties":{"s":{"minLength":2}}})",
       R"({"properties":{"s":{"type":"string","minLength":3}}})"},
      {"smaller maximum wins", R"({"properties":{"n":{"type":"integer","maximum":100}}})",
       R"({"properties":{"n":{"maximum":50}}})",
       R"({"properties":{"n":{"type":"integer","maximum":50}}})"},
      {"bounds set where there were none", R"({"properties":{"n":{"type":"number"}}})",
       R"({"properties":{"n":{"minimum":1.5,"maximum":9}}})",
       R"({"properties":{"n":{"type":"number","minimum":1.5,"maximum":9}}})"},
      {"required united in the patch's order", R"({"required":["x"],"properties":{}})",
       R"({"required":["y","x"]})", R"({"required":["x","y"],"properties":{}})"},
      {"required created", R"({"properties":{}})", R"({"required":["y"]})",
       R"({"properties":{},"required":["y"]})"},
      {"const and pattern replaced, empty pattern ignored",
       R"({"properties":{"a":{"type":"string","pattern":"^a"},"b":{"type":"string","pattern":"^b"}}})",
       R"({"properties":{"a":{"pattern":"^aa","const":"aa"},"b":{"pattern":""}}})",
       R"({"properties":{"a":{"type":"string","pattern":"^aa","const":"aa"},"b":{"type":"string","pattern":"^b"}}})"},
      {"allOf members applied; unknown properties and if/then skipped",
       R"({"properties":{"s":{"type":"string"}}})",
       R"({"allOf":[{"properties":{"s":{"maxLength":4},"z":{"maxLength":1}}}],"if":{},"then":{"required":["s"]}})",
       R"({"properties":{"s":{"type":"string","maxLength":4}}})"},
  };
  // Both values are parsed again for each case because applyWireInputPatch changes the wire schema
  // in place.
  for (const Case& c : cases) {
    json::Value wire = J(c.wire);
    json::Value patch = J(c.patch);
    applyWireInputPatch(&wire, &patch);
    // The wanted text is parsed and written again, which evens out spacing but keeps order. So an
    // existing "required" must stay in front of "properties", while a newly created one must come
    // last.
    EXPECT_EQ(W(wire), W(J(c.want))) << c.name;
  }
  // A null on either side must leave things alone. The second call hands the same value over as
  // the patch, so the check below also shows that a patch is not changed.
  json::Value wire = J(R"({"properties":{}})");
  applyWireInputPatch(&wire, nullptr);
  applyWireInputPatch(nullptr, &wire);
  EXPECT_EQ(W(wire), R"({"properties":{}})");
}

// ---- binding a patch

TEST(BindInputPatch, OnlyNarrowsScalarProperties) {
  // The base holds properties that exist and still cannot be narrowed: "refs" is an array and
  // "multi" has two types. The two approval properties are plain scalars, so a patch on them is
  // refused for the name and not for the type.
  const char* base = R"({"type":"object","properties":{
      "title":{"type":"string","maxLength":10},
      "mode":{"type":"string","enum":["a","b","c"]},
      "count":{"type":"integer","minimum":0},
      "flag":{"type":"boolean"},
      "refs":{"type":"array"},
      "multi":{"type":["string","null"]},
      "require_approval":{"type":"boolean"},
      "approval_mode":{"type":"string"}}})";
  struct Case {
    const char* patch;
    bool binds;
  };
  // A keyword must suit the base type: minLength on the integer "count" and maximum on the string
  // "title" are both refused. Enum and const values must be admitted by the base, so "z" fails
  // against a, b, c, and the 20 characters of "this one is too long" fail against maxLength 10.
  // Fragments under allOf, if and then are held to the same rules, and an else that names a known
  // property binds.
  const Case cases[] = {
      {R"({"required":["title"],"properties":{"mode":{"enum":["c","a"]},"count":{"maximum":5}}})",
       true},
      {R"({"properties":{"flag":{"const":true},"title":{"pattern":"^x","minLength":2}}})", true},
      {R"({"required":["require_approval"]})", false},
      {R"({"properties":{"approval_mode":{"const":"auto"}}})", false},
      {R"({"required":["nope"]})", false},
      {R"({"properties":{"nope":{"const":1}}})", false},
      {R"({"properties":{"mode":{"enum":["a","z"]}}})", false},
      {R"({"properties":{"mode":{"const":"z"}}})", false},
      {R"({"properties":{"count":{"minLength":1}}})", false},
      {R"({"properties":{"title":{"maximum":3}}})", false},
      {R"({"properties":{"refs":{"maxItems":1}}})", false},
      {R"({"properties":{"multi":{"pattern":"x"}}})", false},
      {R"({"allOf":[{"properties":{"count":{"pattern":"x"}}}]})", false},
      {R"({"if":{"required":["approval_mode"]}})", false},
      {R"({"then":{"properties":{"title":{"enum":["this one is too long"]}}}})", false},
      {R"({"else":{"required":["flag"]}})", true},
  };
  for (const Case& c : cases) {
    Status st = bindInputPatch(J(base), J(c.patch));
    EXPECT_EQ(st.ok(), c.binds) << c.patch;
    // Each refusal must also carry the shared invalid-argument error, so that callers can test for
    // the kind of error without reading its text.
    if (!st.ok()) {
      EXPECT_TRUE(st.error().Is(capabilityauth::ErrInvalidArgument)) << c.patch;
    }
  }
}

// ---- naming the field at fault

TEST(InputPatchField, NamesTheFirstFieldAtFault) {
  struct Case {
    const char* schema;
    const char* args;
    fieldReason want;
  };
  // An empty fieldReason means that no field could be named. Missing members are reported in the
  // order of the "required" list, so "b" comes before "a" there. For anyOf, a branch that holds
  // clears the schema: {"q":1} satisfies the second branch and nothing is reported, while {}
  // satisfies neither and the first branch supplies the name "p".
  const Case cases[] = {
      {R"({"required":["b","a"]})", R"({})", {"b", "required"}},
      {R"({"required":["a"],"properties":{"a":{"maxLength":1}}})",
       R"({"a":"xx"})",
       {"a", "schema_constraint"}},
      // Properties in ascending byte order of their names, whatever the schema's order.
      {R"({"properties":{"z":{"type":"string"},"b":{"type":"string"}}})",
       R"({"z":1,"b":2})",
       {"b", "schema_constraint"}},
      {R"({"properties":{"a":{"type":"string"}}})", R"({"a":"ok"})", {}},
      {R"({"allOf":[{"properties":{"a":{"const":"x"}}},{"required":["c"]}]})",
       R"({"a":"x"})",
       {"c", "required"}},
      {R"({"anyOf":[{"required":["p"]},{"required":["q"]}]})", R"({})", {"p", "required"}},
      {R"({"anyOf":[{"required":["p"]},{"required":["q"]}]})", R"({"q":1})", {}},
      {R"({"if":{"properties":{"m":{"const":"x"}}},"then":{"required":["t"]},"else":{"required":["e"]}})",
       R"({"m":"x"})",
       {"t", "required"}},
      {R"({"if":{"properties":{"m":{"const":"x"}}},"then":{"required":["t"]},"else":{"required":["e"]}})",
       R"({"m":"y"})",
       {"e", "required"}},
      // A property schema that does not compile is skipped.
      {R"({"properties":{"a":{"multipleOf":2},"b":{"type":"integer"}}})",
       R"({"a":3,"b":"x"})",
       {"b", "schema_constraint"}},
      {R"(true)", R"({})", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(InputPatchField(J(c.schema), J(c.args)), c.want) << c.schema << " " << c.args;
  }
}

TEST(TrustedSchemaFailureField, NamesAKnownFieldOrTheArguments) {
  // The schema is closed and has one required string and one bounded integer, so the cases can
  // break a type, a bound, a required member and the ban on extra members separately.
  auto schema = json::Schema::Parse(
      R"({"type":"object","additionalProperties":false,"required":["project_id"],
          "properties":{"project_id":{"type":"string"},"limit":{"type":"integer","maximum":5}}})");
  ZELNOR_ASSERT_OK(schema);
  struct Case {
    const char* raw;
    fieldReason want;
  };
  // The arguments are passed as raw text because a parsed value could no longer show a repeated
  // key. A field is named just when a known property is at fault: limit 9 exceeds 5 and gives
  // "limit". An unknown member, a repeated key, a null value or a text that is not an object falls
  // back to "arguments" with "invalid_format".
  const Case cases[] = {
      {R"({"project_id":7})", {"project_id", "schema_constraint"}},
      {R"({"limit":3})", {"project_id", "required"}},
      {R"({"project_id":"p","limit":9})", {"limit", "schema_constraint"}},
      {R"({"project_id":"p","other":1})", {"arguments", "invalid_format"}},
      {R"({"project_id":"p","project_id":"q"})", {"arguments", "invalid_format"}},
      {R"({"project_id":null})", {"arguments", "invalid_format"}},
      {R"([1])", {"arguments", "invalid_format"}},
      {R"(null)", {"arguments", "invalid_format"}},
      {"", {"arguments", "invalid_format"}},
      // Valid at the top but refused deeper (a repeated nested key): nothing to name.
      {R"({"project_id":"p"} x)", {"arguments", "invalid_format"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TrustedSchemaFailureField(c.raw, &*schema), c.want) << c.raw;
  }
  // Without a schema there is nothing to search, so even the wrong type that was named
  // "project_id" above falls back to "arguments".
  EXPECT_EQ(TrustedSchemaFailureField(R"({"project_id":7})", nullptr),
            (fieldReason{"arguments", "invalid_format"}));
}

// ---- the middleware on a server

// Captures the process logger's lines while alive.
class SchemaLogCapture {
 public:
  // The logger is process-wide and its sink keeps a pointer to this object, so the object must
  // stay where it is while installed. Debug level lets the warnings under test through. The
  // earlier logger is not saved, so two captures must not overlap.
  SchemaLogCapture() {
    obs::SetGlobalLogger(obs::NewJSONLogger(
        [this](std::string_view line) {
          // The sink and With take the same lock, so a line logged from another thread cannot grow
          // the vector while it is being read.
          std::lock_guard lock(mu_);
          lines_.emplace_back(line);
          return Ok();
        },
        obs::Level::kDebug));
  }
  // Takes the sink out before the members it writes to are destroyed. Without this, a later log
  // line would reach a dead object.
  ~SchemaLogCapture() { obs::SetGlobalLogger(nullptr); }
  // The captured lines with this message, parsed.
  std::vector<json::Value> With(std::string_view message) {
    std::lock_guard lock(mu_);
    std::vector<json::Value> out;
    // Lines are kept for the whole life of the capture and returned in the order they were logged.
    // A caller that wants the newest record takes back(), and one that wants the first takes
    // front(). Lines that are not JSON objects or have no message are passed over.
    for (const std::string& line : lines_) {
      auto v = json::Parse(line);
      if (v && v->IsObject() && v->Find("message") != nullptr &&
          v->Find("message")->AsString() == message) {
        out.push_back(*v);
      }
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// "require_approval" is listed here so that a patch naming it is refused although the property
// exists. The order a, b, c of the enum matters too, since a narrowed enum keeps the published
// order.
constexpr const char* kProjectSchema =
    R"({"type":"object","additionalProperties":false,"required":["title"],"properties":{)"
    R"("title":{"type":"string","minLength":1},"mode":{"type":"string","enum":["a","b","c"]},)"
    R"("count":{"type":"integer","maximum":100},"require_approval":{"type":"boolean"}}})";
// The full schema differs from the listed one below in two visible ways: the "not" that forbids
// both ids together, and the description "full". Tests use these to tell which of the two schemas
// was applied or published.
constexpr const char* kCanvasFull =
    R"({"type":"object","additionalProperties":false,"required":["project_id"],"properties":{)"
    R"("project_id":{"type":"string","description":"full"},"workflow_run_id":{"type":"string"},)"
    R"("client_request_id":{"type":"string"}},)"
    R"("not":{"required":["workflow_run_id","client_request_id"]}})";
constexpr const char* kCanvasWire =
    R"({"type":"object","additionalProperties":false,"required":["project_id"],"properties":{)"
    R"("project_id":{"type":"string","description":"listed"},"workflow_run_id":{"type":"string"},)"
    R"("client_request_id":{"type":"string"}}})";

// A server with three raw tools (the handlers count their calls) and the middleware.
struct SchemaFixture {
  mcp::Server server{mcp::Implementation{"zelnor-mcp", "test", ""}};
  // Tests compare this counter before and after a call, since one fixture serves many cases. The
  // atomic member also makes the fixture impossible to copy or move, which suits the handler below
  // because it captures this.
  std::atomic<int> handled{0};

  explicit SchemaFixture(ToolMetadataMap metadata, size_t page_size = 1000,
                         bool with_middleware = true)
      : server(mcp::Implementation{"zelnor-mcp", "test", ""},
               mcp::ServerOptions{.page_size = page_size}) {
    // One handler serves all three tools, so the counter tells that some tool ran but not which
    // one.
    auto handler = [this](const Context&,
                          const mcp::CallToolRequest&) -> Result<mcp::CallToolResult> {
      ++handled;
      mcp::CallToolResult r;
      r.content.push_back(mcp::TextContent("done"));
      return r;
    };
    for (
        const auto& [name, schema] : std::vector<std::pair<std::string, std::string>>{
            {"zelnor_project_create", kProjectSchema},
            {"zelnor_canvas_read", kCanvasWire},
            {"zelnor_task_start",
             R"({"type":"object","properties":{"request_id":{"type":"string"},"query":{"type":"string"},"project_id":{"type":"string"},"conversation_mode":{"type":"string"},"conversation_id":{"type":"string"}}})"}}) {
      ZELNOR_EXPECT_OK(
          server.AddRawTool(R"({"name":")" + name + R"(","inputSchema":)" + schema + "}", handler));
    }
    // Just one tool gets a full schema. The other two are checked by their patches or by the task
    // start rules, so a refusal can be traced to one step.
    InputSchemas trusted;
    trusted.emplace("zelnor_canvas_read", *json::Schema::Parse(kCanvasFull));
    // Leaving the middleware out gives a plain server with the same tools, which tests use as the
    // baseline for "unchanged" behaviour.
    if (with_middleware) {
      server.AddMiddleware(InputSchemaMiddleware(std::move(metadata), true, {trusted}));
    }
  }

  // The parameters are passed on exactly as given, with no parsing or repair, so tests can send
  // malformed or repeated members.
  Result<std::string> Request(std::string_view method, std::string params,
                              const Context& ctx = Context::Background()) {
    mcp::ServerRequest r;
    r.method = std::string(method);
    r.params = std::move(params);
    return server.Handle(ctx, r);
  }
  // The parsed result of a tool call.
  json::Value Call(std::string_view tool, std::string_view args,
                   const Context& ctx = Context::Background()) {
    // The arguments are spliced in as text. That lets null, a bare string or a repeated key reach
    // the middleware just as a client would have sent it.
    std::string params =
        R"({"name":")" + std::string(tool) + R"(","arguments":)" + std::string(args) + "}";
    auto r = Request(mcp::kMethodToolsCall, params, ctx);
    ZELNOR_EXPECT_OK(r) << (r ? "" : r.error().Text());
    return r ? J(*r) : json::Value();
  }
};

// Looking up the missing key creates default metadata, and just the patch is then set on it.
ToolMetadataMap schemaPatch(std::string tool, std::string_view patch) {
  ToolMetadataMap m;
  m[std::move(tool)].InputSchemaPatch = J(patch);
  return m;
}

// The envelope text of a refused call; "" when the call was not refused.
std::string schemaEnvelope(const json::Value& result) {
  const json::Value* is_error = result.Find("isError");
  if (is_error == nullptr || !is_error->AsBool()) return "";
  // A refusal must be text only. These checks run for each refusal any test looks at, so a second
  // content item or an added structured result would show up across the tests.
  EXPECT_EQ(result.Find("content")->Items().size(), 1u);
  EXPECT_EQ(result.Find("structuredContent"), nullptr);
  return *mcp::ContentText(result.Find("content")->Items()[0]);
}

// Builds the expected envelope as text. The comparison is exact, so the alphabetical member order
// and the message wording must match what SchemaFailure writes. Field and reason are inserted
// without escaping, so they must be plain words.
std::string schemaFive(std::string_view field, std::string_view reason) {
  return R"({"code":"INVALID_ARGUMENT","field":")" + std::string(field) +
         R"(","message":"The arguments do not satisfy this tool's input constraints.","reason":")" +
         std::string(reason) + R"(","retry_action":"none"})";
}

TEST(InputSchemaMiddleware, WithoutMetadataTheListingIsTheServersOwn) {
  SchemaFixture with({});
  // The same tools without the middleware give the reference text. Comparing whole answers proves
  // that no tool is rewritten when there is nothing to patch.
  SchemaFixture plain({}, 1000, /*with_middleware=*/false);
  auto want = plain.Request(mcp::kMethodToolsList, "");
  auto got = with.Request(mcp::kMethodToolsList, "");
  ASSERT_TRUE(want.has_value() && got.has_value());
  EXPECT_EQ(*got, *want);
}

TEST(InputSchemaMiddleware, TrustedSchemaRefusalsCarryTheFiveMemberEnvelope) {
  SchemaLogCapture logs;
  SchemaFixture f({});
  struct Case {
    const char* args;
    std::string want;  // "" when the call goes through
  };
  // The case with both ids satisfies the listed schema and fails just the full schema's "not", so
  // its refusal shows that the full schema is the one enforced.
  const Case cases[] = {
      {R"({"project_id":"p1"})", ""},
      {R"({"project_id":"p1","extra":1})", schemaFive("arguments", "invalid_format")},
      {R"({"project_id":5})", schemaFive("project_id", "schema_constraint")},
      {R"({})", schemaFive("project_id", "required")},
      // The full schema's "not" (left out of the listing) is enforced; no single field to name.
      {R"({"project_id":"p","workflow_run_id":"w","client_request_id":"c"})",
       schemaFive("arguments", "invalid_format")},
      {R"({"project_id":"p","project_id":"q"})", schemaFive("arguments", "invalid_format")},
      {"null", schemaFive("arguments", "invalid_format")},
  };
  for (const Case& c : cases) {
    int before = f.handled;
    EXPECT_EQ(schemaEnvelope(f.Call("zelnor_canvas_read", c.args)), c.want) << c.args;
    EXPECT_EQ(f.handled - before, c.want.empty() ? 1 : 0) << c.args;
  }
  // The validation record, with the log id of the request's context.
  Context ctx = common::logging::InjectLoggerFields(Context::Background(), {{"log_id", "req-42"}});
  f.Call("zelnor_canvas_read", R"({"project_id":5})", ctx);
  auto records = logs.With("[CapabilityMCP] input_validation");
  ASSERT_FALSE(records.empty());
  // The capture also holds the records of the loop above, so the call just made is the last one.
  const json::Value& last = records.back();
  EXPECT_EQ(last.Find("level")->AsString(), "warning");
  EXPECT_EQ(last.Find("event")->AsString(), "mcp_input_validation");
  EXPECT_EQ(last.Find("tool")->AsString(), "zelnor_canvas_read");
  EXPECT_EQ(last.Find("validation_field")->AsString(), "project_id");
  EXPECT_EQ(last.Find("validation_reason")->AsString(), "schema_constraint");
  EXPECT_EQ(last.Find("log_id")->AsString(), "req-42");
  // The first record comes from the loop, whose calls used the background context, so it must have
  // no log_id member at all.
  EXPECT_EQ(records.front().Find("log_id"), nullptr);
}

// The tool name and arguments are read as the whole request reads: the last of a repeated member,
// and a request that is not one JSON object is left to the server, as without the middleware.
TEST(InputSchemaMiddleware, ReadsTheCallAsTheWholeRequestReads) {
  SchemaFixture f({});
  SchemaFixture plain({}, 1000, /*with_middleware=*/false);
  // A marker that no envelope can equal. It sends a case down the branch that compares with the
  // plain server.
  constexpr std::string_view kServers = "as the server answers it";
  struct Case {
    std::string params;
    std::string_view want;  // "" when the call goes through, else the envelope or kServers
  };
  const std::string refused = schemaFive("project_id", "schema_constraint");
  const Case cases[] = {
      {" \n{\"name\":\"zelnor_canvas_read\",\"arguments\":{\"project_id\":\"p1\"}}\r\n\t ", ""},
      {R"({"name":"zelnor_canvas_read","arguments":{"project_id":5},"arguments":{"project_id":"p1"}})",
       ""},
      {R"({"name":"zelnor_canvas_read","arguments":{"project_id":"p1"},"arguments":{"project_id":5}})",
       refused},
      {R"({"name":"zelnor_project_create","name":"zelnor_canvas_read","arguments":{"project_id":5}})",
       refused},
      {R"({"name":"zel\u006eor_canvas_read","arguments":{"project_id":5}})", refused},
      {R"({"name":"zelnor_canvas_read","arguments":{"project_id":"p1"}} x)", kServers},
      {R"({"name":"zelnor_canvas_read","arguments":{"project_id":"p1"}}})", kServers},
      {R"({"name":"zelnor_canvas_read","arguments":{"project_id":"p1"})", kServers},
      {R"({"name":"zelnor_canvas_read","extra":tru,"arguments":{"project_id":"p1"}})", kServers},
      {R"({"name":"zelnor_canvas_read","extra":[1}],"arguments":{"project_id":"p1"}})", kServers},
      {"{\"name\":\"zelnor_canvas_read\",\"a\x01\":1,\"arguments\":{\"project_id\":\"p1\"}}",
       kServers},
      {R"({"name":"zelnor_canvas_read","arguments":{"project_id":"p1"},})", kServers},
      {R"({"name":"zelnor_canvas_read" "arguments":{"project_id":"p1"}})", kServers},
  };
  for (const Case& c : cases) {
    int before = f.handled;
    auto got = f.Request(mcp::kMethodToolsCall, c.params);
    if (c.want == kServers) {
      auto want = plain.Request(mcp::kMethodToolsCall, c.params);
      // Both servers must agree on success or failure before their texts are compared, because the
      // next line picks the result or the error of each side separately.
      ASSERT_EQ(got.has_value(), want.has_value()) << c.params;
      EXPECT_EQ(got ? *got : got.error().Text(), want ? *want : want.error().Text()) << c.params;
      EXPECT_EQ(f.handled, before) << c.params;
      continue;
    }
    ZELNOR_ASSERT_OK(got) << c.params << ": " << got.error().Text();
    EXPECT_EQ(schemaEnvelope(J(*got)), c.want) << c.params;
    EXPECT_EQ(f.handled - before, c.want.empty() ? 1 : 0) << c.params;
  }
}

TEST(InputSchemaMiddleware, ValidationRecordNamesOnlyKnownTools) {
  SchemaLogCapture logs;
  // A known name is recorded as it is, an unknown one with the zelnor_ prefix becomes a fixed
  // word, and anything else becomes "unknown". Text chosen by the caller therefore does not reach
  // the record's tool member.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"zelnor_canvas_read", "zelnor_canvas_read"},
      {"zelnor_made_up_tool", "zelnor_unlisted"},
      {"Bearer abc", "unknown"},
  };
  for (auto [tool, want] : cases) {
    // This id holds a space and an exclamation mark. It must be left out of the record and not
    // repaired, unlike "req-42" in the test above.
    Context ctx =
        common::logging::InjectLoggerFields(Context::Background(), {{"log_id", "bad id!"}});
    mcp::CallToolResult r = SchemaFailure(ctx, tool, "arguments", "invalid_format");
    EXPECT_TRUE(r.is_error);
    auto records = logs.With("[CapabilityMCP] input_validation");
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().Find("tool")->AsString(), want);
    EXPECT_EQ(records.back().Find("log_id"), nullptr);
  }
}

TEST(InputSchemaMiddleware, TaskStartRulesRunBeforeTheHandler) {
  SchemaFixture f({});
  // Mode "existing" with a project and no conversation: the start rule's envelope.
  json::Value refused = f.Call(
      "zelnor_task_start",
      R"({"request_id":"r1","query":"make a film","conversation_mode":"existing","project_id":"p1"})");
  std::string text = schemaEnvelope(refused);
  // Stops here when the call was not refused, since an empty text cannot be parsed as an envelope.
  ASSERT_FALSE(text.empty());
  json::Value envelope = J(text);
  EXPECT_EQ(envelope.Find("code")->AsString(), "INVALID_ARGUMENT");
  // Just code, field and reason are compared, because a broken start rule uses the tool error
  // envelope and not the text built by schemaFive.
  EXPECT_EQ(envelope.Find("field")->AsString(), "conversation_id");
  EXPECT_EQ(envelope.Find("reason")->AsString(), "required");
  EXPECT_EQ(f.handled, 0);
  // Not a strict object of the known fields.
  for (const char* args : {R"({"request_id":"r1","query":"q","query":"q"})",
                           R"({"request_id":"r1","query":"q","unknown":1})",
                           R"({"request_id":"r1","query":null})", R"("text")"}) {
    EXPECT_EQ(schemaEnvelope(f.Call("zelnor_task_start", args)),
              schemaFive("arguments", "invalid_format"))
        << args;
  }
  // Still zero after five refused calls: the broken start rule and the four texts that fail strict
  // decoding.
  EXPECT_EQ(f.handled, 0);
  // A start the rules accept reaches the handler (require_approval is not looked at).
  EXPECT_EQ(schemaEnvelope(f.Call("zelnor_task_start",
                                  R"({"request_id":"r1","query":"q","require_approval":true})")),
            "");
  EXPECT_EQ(f.handled, 1);
}

TEST(InputSchemaMiddleware, APatchNarrowsTheListingAndRefusesCalls) {
  SchemaFixture f(schemaPatch("zelnor_project_create",
                              R"({"required":["mode"],"properties":{"mode":{"enum":["c","a"]},
                                  "count":{"maximum":50},"title":{"pattern":"^T"}}})"));
  auto listed = f.Request(mcp::kMethodToolsList, "");
  ZELNOR_ASSERT_OK(listed);
  json::Value tools = *J(*listed).Find("tools");
  ASSERT_EQ(tools.Items().size(), 3u);
  // The middleware may rewrite the patched tool alone. W keeps member order, so any other tool,
  // once parsed and written again, must still be found as a piece of the listing text.
  for (const json::Value& t : tools.Items()) {
    std::string name = t.Find("name")->AsString();
    if (name != "zelnor_project_create") {
      // Every other tool keeps its bytes.
      EXPECT_NE(listed->find(W(t)), std::string::npos) << name;
      continue;
    }
    const json::Value& schema = *t.Find("inputSchema");
    // "title" comes from the published schema and "mode" is added by the patch. The maximum drops
    // from 100 to 50, and the title keeps its minLength of 1 beside the new pattern.
    EXPECT_EQ(W(*schema.Find("required")), R"(["title","mode"])");
    const json::Value& props = *schema.Find("properties");
    EXPECT_EQ(W(*props.Find("mode")), R"({"type":"string","enum":["a","c"]})");
    EXPECT_EQ(W(*props.Find("count")), R"({"type":"integer","maximum":50})");
    EXPECT_EQ(W(*props.Find("title")), R"({"type":"string","minLength":1,"pattern":"^T"})");
    // The patch is merged into the published properties. The allOf that carries it belongs to the
    // schema used for validation and must not show in the listing.
    EXPECT_EQ(schema.Find("allOf"), nullptr);
  }

  struct Case {
    const char* args;
    std::string want;
  };
  // A count of 60 is within the tool's own maximum of 100 but above the patch's 50, so the patch
  // names "count". With "many" the patch finds no fault, since maximum says nothing about strings;
  // the tool's own type rule refuses the call and just "arguments" can be named. The reason is
  // then "schema_constraint", whereas a trusted schema reports an unknown member as
  // "invalid_format".
  const Case cases[] = {
      {R"({"title":"Tx","mode":"a","count":10})", ""},
      {R"({"title":"Tx"})", schemaFive("mode", "required")},
      {R"({"title":"Tx","mode":"b"})", schemaFive("mode", "schema_constraint")},
      {R"({"title":"Tx","mode":"a","count":60})", schemaFive("count", "schema_constraint")},
      {R"({"title":"x","mode":"a"})", schemaFive("title", "schema_constraint")},
      // The tool's own schema still counts, but the patch names no field for it.
      {R"({"title":"Tx","mode":"a","count":"many"})", schemaFive("arguments", "schema_constraint")},
      {R"({"title":"Tx","mode":"a","zzz":1})", schemaFive("arguments", "schema_constraint")},
      {R"({"title":"Tx","title":"Ty","mode":"a"})", schemaFive("arguments", "invalid_format")},
      {"null", schemaFive("arguments", "invalid_format")},
  };
  for (const Case& c : cases) {
    int before = f.handled;
    EXPECT_EQ(schemaEnvelope(f.Call("zelnor_project_create", c.args)), c.want) << c.args;
    EXPECT_EQ(f.handled - before, c.want.empty() ? 1 : 0) << c.args;
  }
}

TEST(InputSchemaMiddleware, APatchOfATrustedToolBindsAgainstTheFullSchema) {
  SchemaFixture f(
      schemaPatch("zelnor_canvas_read", R"({"properties":{"project_id":{"const":"p9"}}})"));
  auto listed = f.Request(mcp::kMethodToolsList, "");
  ZELNOR_ASSERT_OK(listed);
  json::Value tools = *J(*listed).Find("tools");
  for (const json::Value& t : tools.Items()) {
    if (t.Find("name")->AsString() != "zelnor_canvas_read") continue;
    // The full schema's property with the listed description, the "not" left out, narrowed.
    EXPECT_EQ(W(*t.Find("inputSchema")->Find("properties")->Find("project_id")),
              R"({"type":"string","description":"listed","const":"p9"})");
    EXPECT_EQ(t.Find("inputSchema")->Find("not"), nullptr);
  }
  // "p1" satisfies the full schema, so this refusal comes from the patch's const. A tool with a
  // trusted schema thus goes through both checks.
  EXPECT_EQ(schemaEnvelope(f.Call("zelnor_canvas_read", R"({"project_id":"p1"})")),
            schemaFive("project_id", "schema_constraint"));
  EXPECT_EQ(schemaEnvelope(f.Call("zelnor_canvas_read", R"({"project_id":"p9"})")), "");
}

TEST(InputSchemaMiddleware, APatchThatDoesNotBindLeavesEveryToolUnpatched) {
  for (const char* patch :
       {R"({"required":["require_approval"]})", R"({"properties":{"count":{"minLength":2}}})",
        R"({"properties":{"mode":{"enum":["a","z"]}}})"}) {
    // Created anew for each patch, so records[0] below belongs to the patch under test and not to
    // an earlier round.
    SchemaLogCapture logs;
    ToolMetadataMap metadata = schemaPatch("zelnor_project_create", patch);
    // This second patch would bind on its own. It is here to show that one bad patch also switches
    // off the good ones for the request.
    metadata["zelnor_task_start"].InputSchemaPatch = J(R"({"required":["project_id"]})");
    SchemaFixture f(std::move(metadata));
    SchemaFixture plain({}, 1000, /*with_middleware=*/false);
    EXPECT_EQ(*f.Request(mcp::kMethodToolsList, ""), *plain.Request(mcp::kMethodToolsList, ""))
        << patch;
    // The call must reach the handler: a faulty configuration is logged and does not block the
    // tool.
    EXPECT_EQ(schemaEnvelope(f.Call("zelnor_project_create", R"({"title":"x"})")), "") << patch;
    auto records = logs.With("[CapabilityMCP] input_schema_config");
    ASSERT_FALSE(records.empty()) << patch;
    EXPECT_EQ(records[0].Find("level")->AsString(), "warning");
    EXPECT_EQ(records[0].Find("event")->AsString(), "mcp_input_schema_config");
    EXPECT_EQ(records[0].Find("status")->AsString(), "invalid_binding");
  }
}

TEST(InputSchemaMiddleware, ATrustedToolWithoutItsFullSchemaDoesNotCompile) {
  mcp::Tool tool;
  tool.name = "zelnor_generation_get";
  tool.input_schema = R"({"type":"object","properties":{"generation_id":{"type":"string"}}})";
  // The listed schema does contain generation_id, so the patch itself would fit. The failure comes
  // from the empty list of trusted schemas, because the listed schema is not accepted as a base
  // for this kind of tool.
  auto inputs = compileInputPatches(
      {tool}, schemaPatch("zelnor_generation_get", R"({"required":["generation_id"]})"), {});
  ASSERT_FALSE(inputs.has_value());
  EXPECT_TRUE(inputs.error().Is(capabilityauth::ErrInvalidArgument));
}

TEST(InputSchemaMiddleware, TheStartConditionsAreThoseOfTheFullStartSchema) {
  // The start conditions exist twice, in the full start schema and in taskStartConditions. This
  // comparison makes sure that a change to one is also made to the other.
  auto full = TaskStartSchema();
  ZELNOR_ASSERT_OK(full);
  const json::Value* all = full->document().Find("allOf");
  ASSERT_NE(all, nullptr);
  EXPECT_TRUE(json::JsonEqual(*all, taskStartConditions())) << W(*all) << "\n"
                                                            << W(taskStartConditions());
}

TEST(InputSchemaMiddleware, TaskStartPatchesJoinTheStartConditions) {
  mcp::Tool tool;
  tool.name = "zelnor_task_start";
  // The base has no allOf, which is the condition for the start conditions to be added.
  tool.input_schema =
      R"({"type":"object","properties":{"project_id":{"type":"string"},"conversation_mode":{"type":"string"},"conversation_id":{"type":"string"}}})";
  auto inputs = compileInputPatches(
      {tool}, schemaPatch("zelnor_task_start", R"({"required":["project_id"]})"), {});
  ZELNOR_ASSERT_OK(inputs);
  const effectiveInput& in = inputs->at("zelnor_task_start");
  // Three start conditions plus the patch make four members. The patch is appended last, so it
  // sits at index 3.
  ASSERT_EQ(in.schema.Find("allOf")->Items().size(), 4u);
  EXPECT_EQ(W(in.schema.Find("allOf")->Items()[3]), R"({"required":["project_id"]})");
  // project_id is present, so the patch is satisfied. The refusal comes from the start condition
  // that a call without a mode may not name a conversation, which shows that both sets of rules
  // are in the compiled schema.
  EXPECT_FALSE(in.resolved.IsValid(J(R"({"project_id":"p","conversation_id":"c"})")));
  EXPECT_TRUE(in.resolved.IsValid(J(R"({"project_id":"p","conversation_mode":"new"})")));
  EXPECT_EQ(W(*in.wire.Find("required")), R"(["project_id"])");
}

// The middleware over a next handler that pages the listing itself.
TEST(InputSchemaMiddleware, AListingThatCannotBeReadServesTheCatalogueUnpatched) {
  const std::string page =
      R"({"tools":[{"name":"zelnor_project_create","inputSchema":{"type":"object","properties":{"title":{"type":"string"}}}}],"nextCursor":"NEXT"})";
  struct Case {
    const char* name;
    std::function<Result<std::string>(const mcp::ServerRequest&)> listing;
    bool patched;
  };
  // Builds a listing of count pages linked by cursors "c1", "c2" and so on. A request without
  // parameters is page 1, and cursor "c3" asks for page 4. The last page carries an empty cursor,
  // which ends the listing.
  auto pages = [&](int count) {
    return [&page, count](const mcp::ServerRequest& r) -> Result<std::string> {
      int at = 1;
      if (!r.params.empty()) {
        at = std::stoi(J(r.params).Find("cursor")->AsString().substr(1)) + 1;
      }
      // Works on a copy so that the template keeps its placeholder for the next page. The six
      // characters replaced are NEXT with its two quotes.
      std::string p = page;
      std::string next = at < count ? R"("c)" + std::to_string(at) + R"(")" : R"("")";
      return p.replace(p.find(R"("NEXT")"), 6, next);
    };
  };
  // Sixteen pages are still read and the seventeenth is one too many, which fixes the limit from
  // both sides. The repeated cursor would otherwise have the middleware ask for pages without end.
  const Case cases[] = {
      {"one page", pages(1), true},
      {"sixteen pages", pages(16), true},
      {"seventeen pages", pages(17), false},
      {"the same cursor again",
       [&page](const mcp::ServerRequest&) -> Result<std::string> { return page; }, false},
      {"a failing listing",
       [](const mcp::ServerRequest&) -> Result<std::string> {
         return Fail(mcp::MakeRpcError(mcp::kInternalError, "down"));
       },
       false},
      {"not a tool list",
       [](const mcp::ServerRequest&) -> Result<std::string> { return std::string("{}"); }, false},
  };
  for (const Case& c : cases) {
    int calls = 0;
    // The middleware's own listing requests pass through this handler as well, so they are
    // answered first and left out of the count. What remains are the tool calls that were let
    // through.
    mcp::MethodHandler next = [&](const Context&,
                                  const mcp::ServerRequest& r) -> Result<std::string> {
      if (r.method == mcp::kMethodToolsList) return c.listing(r);
      ++calls;
      return std::string(R"({"content":[]})");
    };
    // Tasks are off and no trusted schema is given, so the patch is the one rule that can refuse
    // the call. Empty arguments break it, as "title" is missing.
    mcp::MethodHandler handler = InputSchemaMiddleware(
        schemaPatch("zelnor_project_create", R"({"required":["title"]})"), false, {})(next);
    mcp::ServerRequest call;
    call.method = std::string(mcp::kMethodToolsCall);
    call.params = R"({"name":"zelnor_project_create","arguments":{}})";
    auto answer = handler(Context::Background(), call);
    ZELNOR_ASSERT_OK(answer) << c.name;
    // A patch that could be compiled stops the call before the next handler. When the listing
    // cannot be read in full, the same call goes through once and is answered normally, not with
    // the listing's error.
    EXPECT_EQ(calls, c.patched ? 0 : 1) << c.name;
    if (c.patched) {
      EXPECT_EQ(schemaEnvelope(J(*answer)), schemaFive("title", "required")) << c.name;
    }
  }
}

TEST(InputSchemaMiddleware, PatchesSeeEveryPageOfTheServersListing) {
  // Two tools per page: the patched tool sits on the second page.
  SchemaFixture f(schemaPatch("zelnor_task_start", R"({"required":["project_id"]})"), 2);
  auto first = f.Request(mcp::kMethodToolsList, "");
  ZELNOR_ASSERT_OK(first);
  // The client's own paging must still work through the middleware, so the cursor of the first
  // page is used to fetch the second.
  std::string cursor = J(*first).Find("nextCursor")->AsString();
  auto second = f.Request(mcp::kMethodToolsList, R"({"cursor":")" + cursor + R"("})");
  ZELNOR_ASSERT_OK(second);
  json::Value tools = *J(*second).Find("tools");
  ASSERT_EQ(tools.Items().size(), 1u);
  EXPECT_EQ(W(*tools.Items()[0].Find("inputSchema")->Find("required")), R"(["project_id"])");
  // The same request without the patch passes the start rules, so the patch must be the cause
  // here. It is found although the tool is not on the first page, because a call reads the whole
  // listing and not just its first page.
  EXPECT_EQ(schemaEnvelope(f.Call("zelnor_task_start", R"({"request_id":"r","query":"q"})")),
            schemaFive("project_id", "required"));
}

}  // namespace
}  // namespace zelnor::capabilitymcp
