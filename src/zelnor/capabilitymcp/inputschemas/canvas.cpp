/*
 * Builds and compiles the JSON Schemas that bound the arguments of the canvas tools. Small helpers
 * return editable schema fragments by value; a local table pairs each tool name with its
 * properties, its required names and an optional rule, and one loop turns every row into a
 * compiled schema. A rule is kept as JSON text and joined to the object document just before
 * compilation. Nothing is cached between calls, and the first row that fails ends the build with
 * an error that names its tool.
 */
#include "zelnor/capabilitymcp/inputschemas/canvas.h"

#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelnor/capabilitymcp/inputschemas/builders_internal.h"

namespace zelnor::capabilitymcp {
namespace {

using CanvasProperties = std::map<std::string, json::Value>;

// A workflow run id and a client request id name two different reads; never both.
constexpr std::string_view kCanvasReadRule =
    R"({"not":{"required":["workflow_run_id","client_request_id"]}})";

// One node or one group, never both; failed_only (whatever its value) scopes a group run; a
// rerun of completed nodes covers the whole canvas.
constexpr std::string_view kCanvasRunRules = R"({"allOf":[
  {"not":{"required":["node_id","group_node_id"]}},
  {"if":{"required":["failed_only"]},"then":{"required":["group_node_id"]}},
  {"if":{"required":["rerun_completed"]},
   "then":{"not":{"anyOf":[{"required":["node_id"]},{"required":["group_node_id"]}]}}}
]})";

// The minimum length is fixed at 1, so an empty string is refused wherever this is used, even for
// an optional property. To pass nothing, a caller has to leave the member out.
json::Value canvasString(int max_length, std::string_view pattern) {
  json::Value s = json::Value::Object();
  s.Append("type", json::Value::String("string"));
  s.Append("minLength", json::Value::Int(1));
  s.Append("maxLength", json::Value::Int(max_length));
  // An empty pattern leaves the keyword out, so only the length limits hold; base_revision uses
  // this to stay opaque text of 1 to 2048 characters.
  if (!pattern.empty()) s.Append("pattern", json::Value::String(std::string(pattern)));
  return s;
}

// The anchors matter because a JSON Schema pattern may match anywhere in the string: without them
// "a b" would pass on its "a" alone. The run id and the idempotency key use this same shape.
json::Value canvasProjectID() { return canvasString(128, "^[A-Za-z0-9_.:-]+$"); }
// The doubled backslash hands RE2 the escape \x00 as text. A single one would put a real NUL in
// the literal, and the string_view made from it would end there.
json::Value canvasClientRequestID() { return canvasString(128, "^[^\\x00]*$"); }
json::Value canvasNodeID() { return canvasString(256, "^[^\\x00]*$"); }

json::Value canvasTyped(std::string_view type) {
  json::Value s = json::Value::Object();
  s.Append("type", json::Value::String(std::string(type)));
  return s;
}

json::Value canvasDescribed(json::Value schema, std::string_view description) {
  schema.Set("description", json::Value::String(std::string(description)));
  return schema;
}

// The values keep the order given here. That order has no effect on validation, but it shows in
// the document and the test compares it as text.
json::Value canvasStringEnum(std::initializer_list<std::string_view> values) {
  json::Value list = json::Value::Array();
  for (std::string_view v : values) list.Push(json::Value::String(std::string(v)));
  json::Value s = canvasTyped("string");
  s.Append("enum", std::move(list));
  return s;
}

// An array; min_items < 0 leaves minItems out.
json::Value canvasArray(int min_items, int max_items, bool unique, json::Value items) {
  json::Value s = canvasTyped("array");
  // With min_items -1 an empty array passes, as for paths and nodes; with 1, as for node_ids, it
  // is refused and the caller must leave the member out instead.
  if (min_items >= 0) s.Append("minItems", json::Value::Int(min_items));
  s.Append("maxItems", json::Value::Int(max_items));
  if (unique) s.Append("uniqueItems", json::Value::Bool(true));
  s.Append("items", std::move(items));
  return s;
}

// The two rule arguments go together: the keyword names both the member to take out of the text
// and the key under which it is attached. With an empty text the keyword is not looked at.
Result<json::Schema> canvasSchema(const CanvasProperties& properties,
                                  const std::vector<std::string>& required,
                                  std::string_view rule_text = {},
                                  std::string_view rule_keyword = {}) {
  json::Value doc = ObjectSchemaDocument(properties, required);
  if (!rule_text.empty()) {
    Result<json::Value> rule = parseRuleMember(rule_text, rule_keyword);
    if (!rule) return Fail(rule.error());
    // Only the member's value is lifted out of the text's outer object. {"not":X} becomes a "not"
    // member holding X beside "properties", so it judges the same arguments as the rest of the
    // schema.
    doc.Set(std::string(rule_keyword), std::move(*rule));
  }
  return compileInputSchema(std::move(doc));
}

}  // namespace

Result<InputSchemas> CanvasInputSchemas() {
  // Rows may stop after the required list. The two views are then empty, which canvasSchema takes
  // as no rule. The views refer to literals and constexpr texts, so they stay valid for the whole
  // build.
  struct Tool {
    std::string_view name;
    CanvasProperties properties;
    std::vector<std::string> required;
    std::string_view rule_text;
    std::string_view rule_keyword;
  };
  std::vector<Tool> tools;
  tools.push_back(
      {"zelnor_canvas_read",
       {{"project_id", canvasProjectID()},
        {"client_request_id", canvasClientRequestID()},
        {"workflow_run_id", canvasProjectID()},
        {"node_ids", canvasArray(1, 20, true, canvasNodeID())},
        {"include",
         canvasArray(1, 4, true, canvasStringEnum({"edges", "groups", "resources", "runtime"}))}},
       {"project_id"},
       kCanvasReadRule,
       "not"});
  // Since the items must be distinct and only seven paths exist, uniqueness stops a list at seven
  // before maxItems 10 can.
  tools.push_back({"zelnor_canvas_timeline_read",
                   {{"project_id", canvasProjectID()},
                    {"workflow_node_id", canvasNodeID()},
                    {"paths", canvasArray(-1, 10, true,
                                          canvasStringEnum(
                                              {".video-editor/manifest.json",
                                               "document/settings.json", "document/assets.json",
                                               "document/tracks.json", "document/clips.json",
                                               "document/timeline.json", "runtime/export.json"}))}},
                   {"project_id", "workflow_node_id"}});
  // The elements of groups, nodes and edges are only checked to be objects; the member names in
  // the descriptions guide the caller and are not enforced by this schema. The change members are
  // all optional, so a project id and a base revision alone pass.
  tools.push_back(
      {"zelnor_canvas_commit",
       {{"project_id", canvasProjectID()},
        {"base_revision",
         canvasDescribed(canvasString(2048, {}),
                         "Exact opaque revision from zelnor_canvas_read or a successful commit; "
                         "never numeric.")},
        {"groups", canvasDescribed(canvasArray(-1, 50, false, canvasTyped("object")),
                                   "Group upserts: {id, label?, parentId?}. Layout is "
                                   "server-owned.")},
        {"nodes",
         canvasDescribed(
             canvasArray(-1, 50, false, canvasTyped("object")),
             "Node upserts: {id, type (canonical, only for new nodes), label?, parentId?, data?}. "
             "data uses the authored field names zelnor_canvas_read returns for that node type "
             "(Text: content or textPrompt/textModel; Image: "
             "imagePrompt/imageModel/imageAspectRatio/imageResolution; Video: "
             "videoPrompt/videoModel/videoAspectRatio/videoResolution/videoDurationSeconds; "
             "Audio: audioPrompt/audioModel/audioType/audioVoice; Agent: "
             "prompt/agent_type/model/skill_ids; File: fileResourceId; never description); send "
             "only changed fields.")},
        {"edges", canvasDescribed(canvasArray(-1, 100, false, canvasTyped("object")),
                                  "Dependency edges: {source, target, sourceHandle?, "
                                  "targetHandle?}.")},
        {"delete_ids", canvasDescribed(canvasTyped("object"),
                                       "Exact IDs to delete: {groups?, nodes?, edges?}.")}},
       {"project_id", "base_revision"}});
  tools.push_back({"zelnor_canvas_timeline_commit",
                   {{"project_id", canvasProjectID()},
                    {"workflow_node_id", canvasNodeID()},
                    {"idempotency_key", canvasProjectID()},
                    {"patch", canvasDescribed(canvasTyped("object"),
                                              "Semantic VideoEditor patch: {settings?: {update}, "
                                              "assets?|tracks?|clips?: {insert?, upsert?, update?, "
                                              "deleteIds?}}. Clip times are integer ticks of "
                                              "settings.timebase.")}},
                   {"project_id", "workflow_node_id", "idempotency_key", "patch"}});
  // With neither a node nor a group the call still passes, and rerun_completed is allowed only in
  // that form. Because the rules test presence, rerun_completed set to false next to a node_id is
  // refused just as true is.
  tools.push_back({"zelnor_canvas_run",
                   {{"project_id", canvasProjectID()},
                    {"client_request_id", canvasClientRequestID()},
                    {"node_id", canvasNodeID()},
                    {"group_node_id", canvasNodeID()},
                    {"failed_only", canvasTyped("boolean")},
                    {"rerun_completed", canvasTyped("boolean")}},
                   {"project_id", "client_request_id"},
                   kCanvasRunRules,
                   "allOf"});
  tools.push_back({"zelnor_canvas_run_cancel",
                   {{"project_id", canvasProjectID()}, {"workflow_run_id", canvasProjectID()}},
                   {"project_id", "workflow_run_id"}});

  InputSchemas schemas;
  for (const Tool& t : tools) {
    Result<json::Schema> schema =
        canvasSchema(t.properties, t.required, t.rule_text, t.rule_keyword);
    if (!schema) return Fail(Errorf("%s: %w", t.name, schema.error()));
    // emplace keeps the first entry of a repeated key, so a new row that reuses an existing tool
    // name would be dropped without an error.
    schemas.emplace(t.name, std::move(*schema));
  }
  return schemas;
}

}  // namespace zelnor::capabilitymcp
