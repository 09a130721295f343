// The MCP data types this library exchanges: implementation info, tools, resources, resource
// templates, tool calls and resource reads, in the protocol's wire form.
//
// Definitions received from a peer keep their exact bytes in `raw` (so a mirror can serve them byte
// for byte) next to the decoded fields. Encode() always writes from the fields.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/error.h"
#include "zelnor/base/json/value.h"

namespace zelnor::mcp {

// Protocol revisions this library speaks, newest first.
inline constexpr std::string_view kProtocol20251125 = "2025-11-25";
inline constexpr std::string_view kProtocol20250618 = "2025-06-18";
inline constexpr std::string_view kProtocol20250326 = "2025-03-26";
inline constexpr std::string_view kLatestProtocolVersion = kProtocol20251125;
bool IsSupportedProtocolVersion(std::string_view version);
// The revision to answer a peer that asks for `requested`: the same when supported, else the
// newest.
std::string_view NegotiateProtocolVersion(std::string_view requested);

// Request and notification method names.
inline constexpr std::string_view kMethodInitialize = "initialize";
inline constexpr std::string_view kMethodPing = "ping";
inline constexpr std::string_view kMethodToolsList = "tools/list";
inline constexpr std::string_view kMethodToolsCall = "tools/call";
inline constexpr std::string_view kMethodResourcesList = "resources/list";
inline constexpr std::string_view kMethodResourcesRead = "resources/read";
inline constexpr std::string_view kMethodResourceTemplatesList = "resources/templates/list";
inline constexpr std::string_view kNotifyInitialized = "notifications/initialized";
inline constexpr std::string_view kNotifyCancelled = "notifications/cancelled";
inline constexpr std::string_view kNotifyToolsListChanged = "notifications/tools/list_changed";
inline constexpr std::string_view kNotifyResourcesListChanged =
    "notifications/resources/list_changed";

// Raw JSON members are empty strings when absent.

struct Implementation {
  std::string name;
  std::string version;
  std::string title;  // omitted when empty

  std::string Encode() const;
  static Result<Implementation> Decode(const json::Value& v);
};

// Tool annotations (hints). Absent hints are not written.
struct ToolAnnotations {
  std::string title;
  std::optional<bool> read_only_hint;
  std::optional<bool> destructive_hint;
  std::optional<bool> idempotent_hint;
  std::optional<bool> open_world_hint;

  std::string Encode() const;
};

struct Tool {
  std::string name;
  std::string title;
  std::string description;
  std::string input_schema;   // raw JSON object; required
  std::string output_schema;  // raw JSON object
  std::string annotations;    // raw JSON object
  std::string meta;           // raw JSON object ("_meta")
  std::string icons;          // raw JSON array
  std::string execution;      // raw JSON object

  // The definition as received or registered; empty for a tool built from fields.
  std::string raw;

  // Members in the order name, title, description, inputSchema, outputSchema, annotations, _meta,
  // icons, execution; empty ones left out.
  std::string Encode() const;
  // Decodes a definition and keeps its bytes in `raw`. Fails when it is not an object or its name
  // is not a string; unknown members are kept only in `raw`.
  static Result<Tool> FromRaw(std::string_view raw);
};

struct Resource {
  std::string uri;
  std::string name;
  std::string title;
  std::string description;
  std::string mime_type;
  std::optional<int64_t> size;
  std::string annotations;  // raw JSON
  std::string meta;         // raw JSON
  std::string icons;        // raw JSON
  std::string raw;

  std::string Encode() const;
  static Result<Resource> FromRaw(std::string_view raw);
};

struct ResourceTemplate {
  std::string uri_template;
  std::string name;
  std::string title;
  std::string description;
  std::string mime_type;
  std::string annotations;
  std::string meta;
  std::string icons;
  std::string raw;

  std::string Encode() const;
  static Result<ResourceTemplate> FromRaw(std::string_view raw);
};

// ---- tool calls
// ----------------------------------------------------------------------------------

struct CallToolParams {
  std::string name;
  std::string arguments;  // raw JSON; empty when none are sent
  std::string meta;       // raw JSON ("_meta"); empty when absent

  std::string Encode() const;
};

// A content item of a tool result ({"type":"text","text":...} and the other kinds), kept as JSON.
json::Value TextContent(std::string text);
// The text of a text item; nullptr for other items.
const std::string* ContentText(const json::Value& item);

struct CallToolResult {
  std::vector<json::Value> content;
  std::optional<json::Value> structured_content;
  bool is_error = false;
  std::optional<json::Value> meta;
  // A result passed on unchanged from another server (a mirror): when set, Encode() returns these
  // bytes as they are and the members above are not written. Decode never sets it.
  std::string passthrough;

  // {"content":[...],"structuredContent":...,"isError":true,"_meta":...}; isError only when true.
  std::string Encode() const;
  static Result<CallToolResult> Decode(std::string_view raw);

  // An error result: isError and one text item.
  static CallToolResult ErrorText(std::string text);
};

// ---- listings
// ------------------------------------------------------------------------------------

struct ListToolsResult {
  std::vector<Tool> tools;
  std::string next_cursor;  // empty on the last page
};

struct ListResourcesResult {
  std::vector<Resource> resources;
  std::string next_cursor;
};

struct ListResourceTemplatesResult {
  std::vector<ResourceTemplate> resource_templates;
  std::string next_cursor;
};

// ---- resource reads
// ------------------------------------------------------------------------------

struct ReadResourceParams {
  std::string uri;
  std::string meta;  // raw JSON

  std::string Encode() const;
};

struct ResourceContents {
  std::string uri;
  std::string mime_type;
  std::optional<std::string> text;
  std::optional<std::string> blob;  // base64
  std::string meta;                 // raw JSON
};

struct ReadResourceResult {
  std::vector<ResourceContents> contents;
  std::string meta;  // raw JSON

  std::string Encode() const;
  static Result<ReadResourceResult> Decode(std::string_view raw);
};

// ---- initialize
// ----------------------------------------------------------------------------------

struct InitializeResult {
  std::string protocol_version;
  std::string capabilities;  // raw JSON object
  Implementation server_info;
  std::string instructions;

  std::string Encode() const;
  static Result<InitializeResult> Decode(std::string_view raw);

  // Whether the server's capabilities name tools / resources (and their list-changed flags).
  bool HasTools() const;
  bool HasResources() const;
  bool ToolsListChanged() const;
  bool ResourcesListChanged() const;
};

}  // namespace zelnor::mcp
