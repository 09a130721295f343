/*
 * Converts the MCP payload types to and from JSON and picks the protocol version. Encoding goes
 * through ObjectWriter, which adds members in call order and drops empty optional ones. Decoding
 * mostly goes through ParseObject, which pairs the parsed tree with raw spans: plain strings are
 * read from the tree, while schemas, annotations and metadata are copied as raw text. Throughout,
 * an empty raw string means "absent". Decoders insist on few members and let wrongly typed
 * optional strings fall back to empty, so a peer's small mistakes do not lose the whole object.
 */
#include "zelnor/mcp/protocol.h"

#include <utility>

#include "zelnor/base/json/reader.h"
#include "zelnor/base/json/writer.h"
#include "zelnor/mcp/jsonrpc.h"

namespace zelnor::mcp {
namespace {

constexpr std::string_view kSupported[] = {kProtocol20251125, kProtocol20250618, kProtocol20250326};

// Keeps members in their given order and leaves HTML characters unescaped, in line with the false
// passed to AppendString elsewhere in this file.
json::WriteOptions WireOptions() {
  json::WriteOptions o;
  o.escape_html = false;
  o.sort_keys = false;
  return o;
}

// Builds a JSON object member by member.
class ObjectWriter {
 public:
  ObjectWriter() { out_.push_back('{'); }
  // The text is pasted in unchecked, so it must be one complete JSON value. Empty text skips the
  // key as well, since a key without a value would break the object.
  void Raw(std::string_view key, std::string_view raw) {
    if (raw.empty()) return;
    Key(key);
    out_.append(raw);
  }
  // Members that must appear pass false for omit_empty. With an empty value, "name" is then
  // written as "name":"", while an empty title leaves no trace.
  void String(std::string_view key, std::string_view value, bool omit_empty = true) {
    if (omit_empty && value.empty()) return;
    Key(key);
    json::AppendString(out_, value, false);
  }
  void Bool(std::string_view key, bool value) {
    Key(key);
    out_.append(value ? "true" : "false");
  }
  void Value(std::string_view key, const json::Value& v) {
    Key(key);
    json::AppendValue(out_, v, WireOptions());
  }
  // Ends the writer's use: the buffer is moved out, so call it once and last. The move is explicit
  // because returning a data member would otherwise copy it.
  std::string Done() {
    out_.push_back('}');
    return std::move(out_);
  }

 private:
  void Key(std::string_view key) {
    // The comma goes before every member but the first, so skipped members leave no stray commas.
    // Each writing method must therefore decide to skip before it calls Key.
    if (!first_) out_.push_back(',');
    first_ = false;
    json::AppendString(out_, key, false);
    out_.push_back(':');
  }
  std::string out_;
  bool first_ = true;
};

json::ReadOptions LenientOptions() {
  json::ReadOptions o;
  o.duplicates = json::Duplicates::kLastWins;
  o.max_depth = 1000;
  return o;
}

// Parses raw text as an object and returns its value with the raw member spans.
struct Parsed {
  json::Value value;
  // These values are views into the text given to ParseObject. That text must outlive the Parsed,
  // and anything kept longer has to be copied into a string.
  std::vector<RawMember> members;
  std::string_view Raw(std::string_view key) const {
    // The last match wins, as in the parsed tree, so both halves describe the same member. An
    // absent key gives an empty view, which no JSON value can be.
    std::string_view found;
    for (const auto& m : members) {
      if (m.key == key) found = m.value;
    }
    return found;
  }
  std::string String(std::string_view key) const {
    const json::Value* v = value.Find(key);
    // A missing member and one of another type both read as empty: "title":5 gives no title and no
    // error.
    return v != nullptr && v->IsString() ? v->AsString() : std::string();
  }
};

// The parse comes first because RawMembers relies on valid JSON. The word in what only names the
// object in error texts.
Result<Parsed> ParseObject(std::string_view raw, std::string_view what) {
  auto v = json::Parse(raw, LenientOptions());
  if (!v) return Fail(Errorf("mcp: decode %s: %w", what, v.error()));
  if (!v->IsObject()) return Fail(Errorf("mcp: decode %s: not a JSON object", what));
  auto members = RawMembers(raw);
  if (!members) return Fail(Errorf("mcp: decode %s: %w", what, members.error()));
  return Parsed{std::move(*v), std::move(*members)};
}

// The exact comparison is enough because raw spans carry no surrounding white space. An absent
// member arrives empty and stays empty, so ObjectWriter::Raw will leave out both forms.
std::string RawOrEmpty(std::string_view raw) {
  // A member written as null counts as absent.
  return raw == "null" ? std::string() : std::string(raw);
}

}  // namespace

bool IsSupportedProtocolVersion(std::string_view version) {
  for (std::string_view v : kSupported) {
    if (v == version) return true;
  }
  return false;
}

std::string_view NegotiateProtocolVersion(std::string_view requested) {
  for (std::string_view v : kSupported) {
    // Returns the table's own entry and not the argument, so the result does not depend on how
    // long the caller's string lives. An unknown version is no error; it is answered with the
    // latest one.
    if (v == requested) return v;
  }
  return kLatestProtocolVersion;
}

std::string Implementation::Encode() const {
  ObjectWriter w;
  w.String("name", name, false);
  w.String("title", title);
  w.String("version", version, false);
  return w.Done();
}

Result<Implementation> Implementation::Decode(const json::Value& v) {
  // Being no object is the only failure. Missing or wrongly typed members become empty strings.
  if (!v.IsObject()) return Fail(Error::New("mcp: implementation info is not an object"));
  Implementation impl;
  auto get = [&](std::string_view key) {
    const json::Value* x = v.Find(key);
    return x != nullptr && x->IsString() ? x->AsString() : std::string();
  };
  impl.name = get("name");
  impl.version = get("version");
  impl.title = get("title");
  return impl;
}

std::string ToolAnnotations::Encode() const {
  ObjectWriter w;
  w.String("title", title);
  // Each hint has three states. An unset one is left out, while a false one is written, so that
  // "not stated" and "no" stay distinct for the reader.
  if (read_only_hint) w.Bool("readOnlyHint", *read_only_hint);
  if (destructive_hint) w.Bool("destructiveHint", *destructive_hint);
  if (idempotent_hint) w.Bool("idempotentHint", *idempotent_hint);
  if (open_world_hint) w.Bool("openWorldHint", *open_world_hint);
  return w.Done();
}

// Writes from the fields alone and does not look at raw. A member this type does not know survives
// a FromRaw only in raw, and changing a field does not update raw.
std::string Tool::Encode() const {
  ObjectWriter w;
  w.String("name", name, false);
  w.String("title", title);
  w.String("description", description);
  w.Raw("inputSchema", input_schema);
  w.Raw("outputSchema", output_schema);
  w.Raw("annotations", annotations);
  w.Raw("_meta", meta);
  w.Raw("icons", icons);
  w.Raw("execution", execution);
  return w.Done();
}

Result<Tool> Tool::FromRaw(std::string_view raw) {
  auto p = ParseObject(raw, "tool");
  if (!p) return Fail(p.error());
  const json::Value* name = p->value.Find("name");
  // The name is the one member a tool cannot do without; an empty string still passes.
  if (name == nullptr || !name->IsString()) return Fail(Error::New("mcp: tool without a name"));
  Tool t;
  t.name = name->AsString();
  t.title = p->String("title");
  t.description = p->String("description");
  t.input_schema = RawOrEmpty(p->Raw("inputSchema"));
  t.output_schema = RawOrEmpty(p->Raw("outputSchema"));
  t.annotations = RawOrEmpty(p->Raw("annotations"));
  t.meta = RawOrEmpty(p->Raw("_meta"));
  t.icons = RawOrEmpty(p->Raw("icons"));
  t.execution = RawOrEmpty(p->Raw("execution"));
  // A copy of the whole input, with its unknown members and spacing, because the view may not
  // outlive this call.
  t.raw = std::string(raw);
  return t;
}

std::string Resource::Encode() const {
  ObjectWriter w;
  w.String("uri", uri, false);
  w.String("name", name, false);
  w.String("title", title);
  w.String("description", description);
  w.String("mimeType", mime_type);
  // The size is a number on the wire, so its digits go in as raw text and not as a quoted string.
  if (size) w.Raw("size", std::to_string(*size));
  w.Raw("annotations", annotations);
  w.Raw("_meta", meta);
  w.Raw("icons", icons);
  return w.Done();
}

Result<Resource> Resource::FromRaw(std::string_view raw) {
  auto p = ParseObject(raw, "resource");
  if (!p) return Fail(p.error());
  const json::Value* uri = p->value.Find("uri");
  if (uri == nullptr || !uri->IsString()) return Fail(Error::New("mcp: resource without a uri"));
  Resource r;
  r.uri = uri->AsString();
  r.name = p->String("name");
  r.title = p->String("title");
  r.description = p->String("description");
  r.mime_type = p->String("mimeType");
  if (const json::Value* size = p->value.Find("size"); size != nullptr && size->IsNumber()) {
    // A size that does not fit an integer, such as 1.5, is left unset and does not fail the
    // resource.
    if (auto n = size->ToInt64()) r.size = *n;
  }
  r.annotations = RawOrEmpty(p->Raw("annotations"));
  r.meta = RawOrEmpty(p->Raw("_meta"));
  r.icons = RawOrEmpty(p->Raw("icons"));
  r.raw = std::string(raw);
  return r;
}

std::string ResourceTemplate::Encode() const {
  ObjectWriter w;
  w.String("uriTemplate", uri_template, false);
  w.String("name", name, false);
  w.String("title", title);
  w.String("description", description);
  w.String("mimeType", mime_type);
  w.Raw("annotations", annotations);
  w.Raw("_meta", meta);
  w.Raw("icons", icons);
  return w.Done();
}

Result<ResourceTemplate> ResourceTemplate::FromRaw(std::string_view raw) {
  auto p = ParseObject(raw, "resource template");
  if (!p) return Fail(p.error());
  const json::Value* uri = p->value.Find("uriTemplate");
  // Same pattern as Resource::FromRaw, with the template as the required member.
  if (uri == nullptr || !uri->IsString()) {
    return Fail(Error::New("mcp: resource template without a uriTemplate"));
  }
  ResourceTemplate t;
  t.uri_template = uri->AsString();
  t.name = p->String("name");
  t.title = p->String("title");
  t.description = p->String("description");
  t.mime_type = p->String("mimeType");
  t.annotations = RawOrEmpty(p->Raw("annotations"));
  t.meta = RawOrEmpty(p->Raw("_meta"));
  t.icons = RawOrEmpty(p->Raw("icons"));
  t.raw = std::string(raw);
  return t;
}

std::string CallToolParams::Encode() const {
  ObjectWriter w;
  w.Raw("_meta", meta);
  w.String("name", name, false);
  // Empty arguments drop the member; a caller who wants an empty object on the wire must set {}.
  w.Raw("arguments", arguments);
  return w.Done();
}

json::Value TextContent(std::string text) {
  json::Value item = json::Value::Object();
  item.Append("type", json::Value::String("text"));
  item.Append("text", json::Value::String(std::move(text)));
  return item;
}

const std::string* ContentText(const json::Value& item) {
  if (!item.IsObject()) return nullptr;
  const json::Value* type = item.Find("type");
  const json::Value* text = item.Find("text");
  if (type == nullptr || !type->IsString() || type->AsString() != "text") return nullptr;
  if (text == nullptr || !text->IsString()) return nullptr;
  // The pointer leads into item, so it must not be used after item is changed or destroyed. Null
  // means the item is not a text item, which differs from a pointer to an empty text.
  return &text->AsString();
}

std::string CallToolResult::Encode() const {
  // A ready-made result goes out byte for byte, and every other field is then ignored, is_error
  // and meta included.
  if (!passthrough.empty()) return passthrough;
  ObjectWriter w;
  // Written even when there are no items, as "content":[], whereas the members below appear only
  // when set.
  w.Value("content", json::Value::Array(content));
  if (structured_content) w.Value("structuredContent", *structured_content);
  if (is_error) w.Bool("isError", true);
  if (meta) w.Value("_meta", *meta);
  return w.Done();
}

Result<CallToolResult> CallToolResult::Decode(std::string_view raw) {
  auto v = json::Parse(raw, LenientOptions());
  if (!v) return Fail(Errorf("mcp: decode tool result: %w", v.error()));
  if (!v->IsObject()) return Fail(Error::New("mcp: decode tool result: not a JSON object"));
  CallToolResult r;
  // A null or missing content leaves the list empty; any other type that is not an array fails the
  // decode.
  if (const json::Value* content = v->Find("content"); content != nullptr && !content->IsNull()) {
    if (!content->IsArray())
      return Fail(Error::New("mcp: decode tool result: content is not an array"));
    r.content = content->Items();
  }
  if (const json::Value* sc = v->Find("structuredContent"); sc != nullptr && !sc->IsNull()) {
    r.structured_content = *sc;
  }
  // A value that is not a boolean is passed over and the field keeps its default.
  if (const json::Value* e = v->Find("isError"); e != nullptr && e->IsBool())
    r.is_error = e->AsBool();
  if (const json::Value* m = v->Find("_meta"); m != nullptr && !m->IsNull()) r.meta = *m;
  return r;
}

// Reports a failure inside an ordinary result, not as an RpcError, so the text reaches the caller
// as tool output.
CallToolResult CallToolResult::ErrorText(std::string text) {
  CallToolResult r;
  r.is_error = true;
  r.content.push_back(TextContent(std::move(text)));
  return r;
}

std::string ReadResourceParams::Encode() const {
  ObjectWriter w;
  w.Raw("_meta", meta);
  w.String("uri", uri, false);
  return w.Done();
}

std::string ReadResourceResult::Encode() const {
  std::string out = R"({"contents":[)";
  for (size_t i = 0; i < contents.size(); ++i) {
    if (i > 0) out.push_back(',');
    const ResourceContents& c = contents[i];
    ObjectWriter w;
    w.String("uri", c.uri, false);
    w.String("mimeType", c.mime_type);
    // Presence is decided by the optional and not by the text, so an empty resource is written as
    // "text":"" and stays distinct from one without text.
    if (c.text) w.String("text", *c.text, false);
    if (c.blob) w.String("blob", *c.blob, false);
    w.Raw("_meta", c.meta);
    out.append(w.Done());
  }
  out.push_back(']');
  if (!meta.empty()) {
    // The contents member is always there, so the comma is always right.
    out.append(R"(,"_meta":)");
    out.append(meta);
  }
  out.push_back('}');
  return out;
}

Result<ReadResourceResult> ReadResourceResult::Decode(std::string_view raw) {
  auto p = ParseObject(raw, "resource read result");
  if (!p) return Fail(p.error());
  ReadResourceResult r;
  r.meta = RawOrEmpty(p->Raw("_meta"));
  std::string_view contents = p->Raw("contents");
  // Without contents the result is an empty list, and the metadata read above is kept.
  if (contents.empty() || contents == "null") return r;
  auto items = RawItems(contents);
  if (!items) return Fail(Errorf("mcp: decode resource read result: %w", items.error()));
  for (std::string_view item : *items) {
    auto c = ParseObject(item, "resource contents");
    // One element that is not an object fails the whole result; no partial list is returned.
    if (!c) return Fail(c.error());
    ResourceContents rc;
    rc.uri = c->String("uri");
    rc.mime_type = c->String("mimeType");
    if (const json::Value* t = c->value.Find("text"); t != nullptr && t->IsString()) {
      rc.text = t->AsString();
    }
    if (const json::Value* b = c->value.Find("blob"); b != nullptr && b->IsString()) {
      rc.blob = b->AsString();
    }
    rc.meta = RawOrEmpty(c->Raw("_meta"));
    r.contents.push_back(std::move(rc));
  }
  return r;
}

std::string InitializeResult::Encode() const {
  ObjectWriter w;
  w.String("protocolVersion", protocol_version, false);
  // Raw would skip an empty string, so the empty object is put in to make the member always
  // appear.
  w.Raw("capabilities", capabilities.empty() ? std::string_view("{}") : capabilities);
  w.Raw("serverInfo", server_info.Encode());
  w.String("instructions", instructions);
  return w.Done();
}

Result<InitializeResult> InitializeResult::Decode(std::string_view raw) {
  auto p = ParseObject(raw, "initialize result");
  if (!p) return Fail(p.error());
  InitializeResult r;
  const json::Value* version = p->value.Find("protocolVersion");
  if (version == nullptr || !version->IsString()) {
    return Fail(Error::New("mcp: initialize result without a protocol version"));
  }
  r.protocol_version = version->AsString();
  r.capabilities = RawOrEmpty(p->Raw("capabilities"));
  // Gives the same form as Encode, so the capability checks below always have an object text to
  // parse when none was sent.
  if (r.capabilities.empty()) r.capabilities = "{}";
  if (const json::Value* info = p->value.Find("serverInfo"); info != nullptr) {
    auto impl = Implementation::Decode(*info);
    // Server info that cannot be decoded is ignored and the fields stay at their defaults; only
    // the protocol version is required.
    if (impl) r.server_info = std::move(*impl);
  }
  r.instructions = p->String("instructions");
  return r;
}

namespace {
// The returned pointer leads into *holder, which the caller must keep alive while using it; a tree
// local to this function would be gone on return. The text is parsed again on each call.
const json::Value* Capability(const std::string& capabilities, std::string_view name,
                              json::Value* holder) {
  auto v = json::Parse(capabilities, LenientOptions());
  if (!v || !v->IsObject()) return nullptr;
  *holder = std::move(*v);
  const json::Value* c = holder->Find(name);
  // Only an object announces a capability. {"tools":{}} does, but {"tools":true} and
  // {"tools":null} do not.
  return c != nullptr && c->IsObject() ? c : nullptr;
}

bool ListChanged(const std::string& capabilities, std::string_view name) {
  json::Value holder;
  const json::Value* c = Capability(capabilities, name, &holder);
  if (c == nullptr) return false;
  const json::Value* lc = c->Find("listChanged");
  // Needs a literal true, as in {"tools":{"listChanged":true}}. A missing capability, a missing
  // flag or another type all mean false.
  return lc != nullptr && lc->IsBool() && lc->AsBool();
}
}  // namespace

bool InitializeResult::HasTools() const {
  json::Value holder;
  // An empty capability object is enough here; ToolsListChanged also wants the flag inside it.
  return Capability(capabilities, "tools", &holder) != nullptr;
}
bool InitializeResult::HasResources() const {
  json::Value holder;
  return Capability(capabilities, "resources", &holder) != nullptr;
}
bool InitializeResult::ToolsListChanged() const { return ListChanged(capabilities, "tools"); }
bool InitializeResult::ResourcesListChanged() const {
  return ListChanged(capabilities, "resources");
}

}  // namespace zelnor::mcp
