/*
 * Reads and writes JSON-RPC 2.0 text while keeping ids and member values as the bytes they arrived
 * as. ParseMessage runs json::Parse to validate the text, then small scanners walk the same text
 * again to cut out raw spans; types are checked on the parsed tree and contents copied from the
 * spans. The two views must agree on key names and on which duplicate wins. The span functions
 * return views into the caller's text, which must outlive them, whereas Message and SplitBatch own
 * their strings. The encoders paste raw JSON in without checking it.
 */
#include "zelnor/mcp/jsonrpc.h"

#include <algorithm>
#include <utility>

#include "zelnor/base/json/reader.h"
#include "zelnor/base/json/value.h"
#include "zelnor/base/json/writer.h"

namespace zelnor::mcp {
namespace {

bool IsWs(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t SkipWs(std::string_view s, size_t i) {
  while (i < s.size() && IsWs(s[i])) ++i;
  return i;
}

size_t SkipString(std::string_view s, size_t i) {  // s[i] == '"'; returns the index after the close
  ++i;
  while (i < s.size()) {
    // Steps over the backslash together with the character after it, so the quote in \" does not
    // end the string. If the text stops right after a backslash, i passes the size, the loop ends
    // and the result is npos.
    if (s[i] == '\\') {
      i += 2;
    } else if (s[i] == '"') {
      return i + 1;
    } else {
      ++i;
    }
  }
  return std::string_view::npos;
}

// The index just after the value that starts at s[i] (valid JSON assumed); npos on malformed text.
size_t SkipValue(std::string_view s, size_t i) {
  if (i >= s.size()) return std::string_view::npos;
  char c = s[i];
  if (c == '"') return SkipString(s, i);
  if (c == '{' || c == '[') {
    // One counter serves both bracket kinds, since valid JSON already pairs them. For
    // [1,{"c":"]"}] it goes 1, 2, 1, 0, and the result is the index after the last bracket.
    int depth = 0;
    while (i < s.size()) {
      char d = s[i];
      // Strings are jumped whole so that a bracket inside one is not counted.
      if (d == '"') {
        i = SkipString(s, i);
        if (i == std::string_view::npos) return i;
        continue;
      }
      if (d == '{' || d == '[') {
        ++depth;
      } else if (d == '}' || d == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return std::string_view::npos;
  }
  while (i < s.size() && !IsWs(s[i]) && s[i] != ',' && s[i] != ']' && s[i] != '}') ++i;
  // A number, true, false or null runs up to white space, a comma or a closing bracket. If one of
  // these stands at the start, the result is i itself, which RawItems treats as malformed.
  return i;
}

Error Malformed() { return Error::New("mcp: malformed JSON text"); }

// protocol.cpp decodes with the same duplicate rule and depth limit. Keep the two equal, or a
// message accepted here could have params or a result refused there.
json::ReadOptions MessageReadOptions() {
  json::ReadOptions o;
  o.duplicates = json::Duplicates::kLastWins;
  o.max_depth = 1000;
  return o;
}

Error InvalidRequest(std::string why) {
  return MakeRpcError(kInvalidRequest, "invalid request: " + std::move(why));
}

}  // namespace

Error MakeRpcError(int64_t code, std::string message, std::string data) {
  // The message is needed twice, as the error's own text and inside the payload, so it is copied
  // before it is moved.
  std::string text = message;
  return Error::Typed(std::move(text), RpcError{code, std::move(message), std::move(data)});
}

const RpcError* AsRpcError(const Error& err) { return err.As<RpcError>(); }

RequestId RequestId::Number(int64_t n) {
  RequestId id;
  id.raw_ = std::to_string(n);
  return id;
}

RequestId RequestId::String(std::string_view s) {
  RequestId id;
  // The id is stored quoted and escaped, ready to be pasted into a message. Number(1) and
  // String("1") therefore differ: 1 against "1".
  id.raw_ = json::Quote(s, false);
  return id;
}

RequestId RequestId::FromRaw(std::string raw) {
  RequestId id;
  // The literal null is stored as the empty string, the one form of "no id", so that IsNull holds
  // and raw() still gives back null.
  if (raw != "null") id.raw_ = std::move(raw);
  return id;
}

Result<std::vector<RawMember>> RawMembers(std::string_view s) {
  size_t i = SkipWs(s, 0);
  if (i >= s.size() || s[i] != '{') return Fail(Error::New("mcp: JSON text is not an object"));
  std::vector<RawMember> members;
  i = SkipWs(s, i + 1);
  // The loop below insists on a key first, so the empty object has to be accepted here.
  if (i < s.size() && s[i] == '}') return members;
  while (i < s.size()) {
    if (s[i] != '"') return Fail(Malformed());
    size_t key_end = SkipString(s, i);
    if (key_end == std::string_view::npos) return Fail(Malformed());
    std::string_view key_text = s.substr(i, key_end - i);
    std::string key;
    // Keys with escapes or non-ASCII bytes are read as the JSON reader reads them (invalid UTF-8
    // becomes U+FFFD), so that a raw member and the parsed member have the same name.
    const bool plain = std::none_of(key_text.begin(), key_text.end(), [](char c) {
      return c == '\\' || static_cast<unsigned char>(c) >= 0x80;
    });
    if (plain) {
      // Without escapes the key is just the bytes between the quotes, and the JSON reader is not
      // needed.
      key.assign(key_text.substr(1, key_text.size() - 2));
    } else {
      auto k = json::Parse(key_text);
      if (!k || !k->IsString()) return Fail(Malformed());
      key = k->AsString();
    }
    i = SkipWs(s, key_end);
    if (i >= s.size() || s[i] != ':') return Fail(Malformed());
    i = SkipWs(s, i + 1);
    size_t value_end = SkipValue(s, i);
    if (value_end == std::string_view::npos) return Fail(Malformed());
    members.push_back(RawMember{std::move(key), s.substr(i, value_end - i)});
    i = SkipWs(s, value_end);
    if (i < s.size() && s[i] == ',') {
      // The loop now expects another key, so {"a":1,} fails on the closing brace.
      i = SkipWs(s, i + 1);
      continue;
    }
    if (i < s.size() && s[i] == '}') return members;
    return Fail(Malformed());
  }
  return Fail(Malformed());
}

Result<std::vector<std::string_view>> RawItems(std::string_view s) {
  size_t i = SkipWs(s, 0);
  if (i >= s.size() || s[i] != '[') return Fail(Error::New("mcp: JSON text is not an array"));
  std::vector<std::string_view> items;
  i = SkipWs(s, i + 1);
  if (i < s.size() && s[i] == ']') return items;
  while (i < s.size()) {
    size_t end = SkipValue(s, i);
    // An empty span means no value where one is due: in [1,] the scan after the comma stops at
    // once on the bracket.
    if (end == std::string_view::npos || end == i) return Fail(Malformed());
    items.push_back(s.substr(i, end - i));
    i = SkipWs(s, end);
    if (i < s.size() && s[i] == ',') {
      i = SkipWs(s, i + 1);
      continue;
    }
    if (i < s.size() && s[i] == ']') return items;
    return Fail(Malformed());
  }
  return Fail(Malformed());
}

std::optional<std::string_view> FindRawMember(std::string_view object_text, std::string_view key) {
  auto members = RawMembers(object_text);
  // Text that is not an object gives the same answer as an absent key. Callers that must tell them
  // apart use RawMembers.
  if (!members) return std::nullopt;
  std::optional<std::string_view> found;
  for (const auto& m : *members) {
    // Keeps overwriting instead of stopping at the first match, to agree with the last-wins rule
    // of the parser.
    if (m.key == key) found = m.value;
  }
  return found;
}

Result<Message> ParseMessage(std::string_view text, RequestId* id_out) {
  auto value = json::Parse(text, MessageReadOptions());
  if (!value) return Fail(MakeRpcError(kParseError, "parse error: " + value.error().Text()));
  if (!value->IsObject()) return Fail(InvalidRequest("a message must be a JSON object"));
  auto members = RawMembers(text);
  if (!members) return Fail(InvalidRequest(members.error().Text()));

  std::optional<std::string_view> jsonrpc, id, method, params, result, error;
  for (const auto& m : *members) {
    if (m.key == "jsonrpc") jsonrpc = m.value;
    if (m.key == "id") id = m.value;
    if (m.key == "method") method = m.value;
    if (m.key == "params") params = m.value;
    if (m.key == "result") result = m.value;
    if (m.key == "error") error = m.value;
  }
  Message msg;
  if (id) {
    // Find is used without a null check because RawMembers has just found this key in the same
    // text. The same holds for method, params and error below.
    const json::Value* v = value->Find("id");
    if (v->IsString() || v->IsNumber()) {
      msg.id = RequestId::FromRaw(std::string(*id));
      // Handed out before the version and the other members are checked, so that a later failure
      // can still be answered under this id. {"jsonrpc":"1.0","id":4,"method":"ping"} fails, yet
      // the caller gets 4.
      if (id_out != nullptr) *id_out = msg.id;
    } else if (!v->IsNull() || method) {
      return Fail(InvalidRequest("id must be a string or a number"));
    }
  }
  const json::Value* version = value->Find("jsonrpc");
  if (version == nullptr || !version->IsString() || version->AsString() != "2.0") {
    return Fail(InvalidRequest(R"(member "jsonrpc" must be "2.0")"));
  }
  if (method) {
    const json::Value* m = value->Find("method");
    if (!m->IsString()) return Fail(InvalidRequest("method must be a string"));
    msg.method = m->AsString();
    msg.type = id ? Message::Type::kRequest : Message::Type::kNotification;
    if (params) {
      const json::Value* p = value->Find("params");
      if (!p->IsObject() && !p->IsArray()) {
        return Fail(InvalidRequest("params must be an object or an array"));
      }
      msg.params = std::string(*params);
    }
    return msg;
  }
  // A response.
  if (!id) return Fail(InvalidRequest("a message needs a method or an id"));
  msg.type = Message::Type::kResponse;
  // Equal flags mean both members or neither, and each case is refused. A member written as
  // "result":null counts as present, because the test is on the span and not on its value.
  if (result.has_value() == error.has_value()) {
    return Fail(InvalidRequest("a response has exactly one of result and error"));
  }
  if (result) {
    msg.result = std::string(*result);
    return msg;
  }
  const json::Value* e = value->Find("error");
  if (!e->IsObject()) return Fail(InvalidRequest("error must be an object"));
  const json::Value* code = e->Find("code");
  const json::Value* message = e->Find("message");
  // ToInt64 gives nothing for a number such as 1.5, so the dereference after this check is sound.
  if (code == nullptr || !code->IsNumber() || !code->ToInt64()) {
    return Fail(InvalidRequest("error code must be an integer"));
  }
  RpcError rpc;
  rpc.code = *code->ToInt64();
  if (message != nullptr && message->IsString()) rpc.message = message->AsString();
  if (auto data = FindRawMember(*error, "data")) rpc.data = std::string(*data);
  msg.error = std::move(rpc);
  return msg;
}

Result<std::vector<std::string>> SplitBatch(std::string_view text) {
  size_t i = SkipWs(text, 0);
  if (i < text.size() && text[i] == '[') {
    // The whole array is parsed up front, so one broken element fails the batch as a parse error.
    // An element that is valid JSON but no valid message passes here and is left to ParseMessage.
    auto value = json::Parse(text, MessageReadOptions());
    if (!value) return Fail(MakeRpcError(kParseError, "parse error: " + value.error().Text()));
    auto items = RawItems(text);
    if (!items) return Fail(MakeRpcError(kParseError, "parse error: " + items.error().Text()));
    if (items->empty()) return Fail(InvalidRequest("empty batch"));
    return std::vector<std::string>(items->begin(), items->end());
  }
  // Returned without parsing; malformed text is found when ParseMessage reads it.
  return std::vector<std::string>{std::string(text)};
}

// The method is escaped here, but params must already be valid JSON. Empty params leave the member
// out.
std::string EncodeRequest(const RequestId& id, std::string_view method, std::string_view params) {
  std::string out = R"({"jsonrpc":"2.0","id":)";
  out.append(id.raw());
  out.append(R"(,"method":)");
  json::AppendString(out, method, false);
  if (!params.empty()) {
    out.append(R"(,"params":)");
    out.append(params);
  }
  out.push_back('}');
  return out;
}

std::string EncodeNotification(std::string_view method, std::string_view params) {
  std::string out = R"({"jsonrpc":"2.0","method":)";
  json::AppendString(out, method, false);
  if (!params.empty()) {
    out.append(R"(,"params":)");
    out.append(params);
  }
  out.push_back('}');
  return out;
}

std::string EncodeResult(const RequestId& id, std::string_view result) {
  std::string out = R"({"jsonrpc":"2.0","id":)";
  out.append(id.raw());
  out.append(R"(,"result":)");
  // A response must carry a result member, so an empty result becomes an empty object.
  out.append(result.empty() ? std::string_view("{}") : result);
  out.push_back('}');
  return out;
}

std::string EncodeError(const RequestId& id, const RpcError& error) {
  std::string out = R"({"jsonrpc":"2.0","id":)";
  out.append(id.raw());
  out.append(R"(,"error":{"code":)");
  out.append(std::to_string(error.code));
  out.append(R"(,"message":)");
  json::AppendString(out, error.message, false);
  if (!error.data.empty()) {
    out.append(R"(,"data":)");
    out.append(error.data);
  }
  // Closes the error object and then the message.
  out.append("}}");
  return out;
}

}  // namespace zelnor::mcp
