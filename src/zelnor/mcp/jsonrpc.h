// JSON-RPC 2.0 messages as MCP carries them: requests, notifications and responses, with request
// ids and member values kept as the raw JSON text they arrived as.
//
//   auto msg = mcp::ParseMessage(R"({"jsonrpc":"2.0","id":7,"method":"tools/list"})");
//   msg->type == mcp::Message::Type::kRequest; msg->id.raw() == "7";
//   mcp::EncodeResult(msg->id, R"({"tools":[]})");
//
// A JSON-RPC error is an Error carrying an RpcError payload: handlers return one to answer with
// exactly that code, message and data; a client receives one for every error response.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/error.h"

namespace zelnor::mcp {

inline constexpr int64_t kParseError = -32700;
inline constexpr int64_t kInvalidRequest = -32600;
inline constexpr int64_t kMethodNotFound = -32601;
inline constexpr int64_t kInvalidParams = -32602;
inline constexpr int64_t kInternalError = -32603;
// MCP: a resource read names no known resource.
inline constexpr int64_t kResourceNotFound = -32002;

// The payload of a JSON-RPC error value.
struct RpcError {
  int64_t code = 0;
  std::string message;
  std::string data;  // raw JSON; empty when the error has no data
};

// An error whose text is `message` and whose RpcError payload carries code, message and data (raw
// JSON, empty for none).
Error MakeRpcError(int64_t code, std::string message, std::string data = {});
// The RpcError of err or of an error it wraps; nullptr when there is none.
const RpcError* AsRpcError(const Error& err);

// A request id: a JSON number or string, kept as the literal text it was written with ("7",
// "\"a\""). Two ids are the same when their texts are equal.
class RequestId {
 public:
  RequestId() = default;  // no id (the null id of an error response to an unreadable request)
  static RequestId Number(int64_t n);
  static RequestId String(std::string_view s);
  // From raw JSON text; the caller guarantees it is a number or string literal.
  static RequestId FromRaw(std::string raw);

  bool IsNull() const { return raw_.empty(); }
  // The literal text; "null" for no id.
  std::string_view raw() const { return raw_.empty() ? std::string_view("null") : raw_; }

  friend bool operator==(const RequestId& a, const RequestId& b) { return a.raw_ == b.raw_; }

 private:
  std::string raw_;
};

struct Message {
  enum class Type : uint8_t { kRequest, kNotification, kResponse };
  Type type = Type::kNotification;
  RequestId id;                   // requests and responses
  std::string method;             // requests and notifications
  std::string params;             // raw JSON of "params"; empty when absent
  std::string result;             // responses: raw JSON of "result"
  std::optional<RpcError> error;  // error responses

  bool IsRequest() const { return type == Type::kRequest; }
  bool IsNotification() const { return type == Type::kNotification; }
  bool IsResponse() const { return type == Type::kResponse; }
};

// Parses one message (not a batch). A text that is not JSON fails with an RpcError of kParseError;
// a JSON value that is not a valid message fails with kInvalidRequest. In both cases *id_out (when
// given) receives the request's id when one could be read, so the error response can name it.
// Repeated keys are accepted (the last wins), so that raw member values such as tool arguments
// reach their handler exactly as sent.
Result<Message> ParseMessage(std::string_view text, RequestId* id_out = nullptr);

// The elements of a batch (a JSON array) as raw texts, or the text itself when it is not an array.
// An empty batch fails with kInvalidRequest, text that is not JSON with kParseError.
Result<std::vector<std::string>> SplitBatch(std::string_view text);

std::string EncodeRequest(const RequestId& id, std::string_view method, std::string_view params);
std::string EncodeNotification(std::string_view method, std::string_view params);
std::string EncodeResult(const RequestId& id, std::string_view result);
std::string EncodeError(const RequestId& id, const RpcError& error);

// ---- raw JSON spans
// ------------------------------------------------------------------------------

// One member of an object with its value as the exact bytes of the input.
struct RawMember {
  std::string key;         // unescaped
  std::string_view value;  // raw text of the value
};

// The members of a JSON object text, in order (repeated keys repeat), each value as its raw bytes.
// The text must be valid JSON (check with json::Parse first); fails when it is not an object.
Result<std::vector<RawMember>> RawMembers(std::string_view object_text);
// The items of a JSON array text as raw bytes. Fails when it is not an array.
Result<std::vector<std::string_view>> RawItems(std::string_view array_text);
// The raw value of the last member named key, or nullopt.
std::optional<std::string_view> FindRawMember(std::string_view object_text, std::string_view key);

}  // namespace zelnor::mcp
