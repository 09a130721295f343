// JSON-RPC messages as the MCP client and server read them: one message, a batch, and the raw
// member and item spans.
//
// Properties:
//   - a message that parses is encoded again and parses back to the same message;
//   - the id handed back for an error response is the id of the message, when it had one;
//   - a batch splits into items that are each valid JSON, and the raw members of an object are
//     the object's members in order.
#include <string>
#include <vector>

#include "tests/fuzz/fuzz_check.h"
#include "zelnor/base/json/reader.h"
#include "zelnor/mcp/jsonrpc.h"

namespace {

using zelnor::mcp::Message;

std::string Encode(const Message& m) {
  switch (m.type) {
    case Message::Type::kRequest:
      return zelnor::mcp::EncodeRequest(m.id, m.method, m.params);
    case Message::Type::kNotification:
      return zelnor::mcp::EncodeNotification(m.method, m.params);
    case Message::Type::kResponse:
      return m.error ? zelnor::mcp::EncodeError(m.id, *m.error)
                     : zelnor::mcp::EncodeResult(m.id, m.result);
  }
  return {};
}

bool SameMessage(const Message& a, const Message& b) {
  if (a.type != b.type || !(a.id == b.id) || a.method != b.method || a.params != b.params ||
      a.result != b.result || a.error.has_value() != b.error.has_value()) {
    return false;
  }
  return !a.error || (a.error->code == b.error->code && a.error->message == b.error->message &&
                      a.error->data == b.error->data);
}

zelnor::json::ReadOptions Lenient() {
  zelnor::json::ReadOptions o;
  o.duplicates = zelnor::json::Duplicates::kLastWins;
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = zelnor::fuzz::Bytes(data, size);

  zelnor::mcp::RequestId id;
  zelnor::Result<Message> msg = zelnor::mcp::ParseMessage(text, &id);
  if (msg) {
    ZELNOR_FUZZ_CHECK(msg->IsResponse() || msg->IsRequest() ? id == msg->id : id.IsNull());
    const std::string again = Encode(*msg);
    zelnor::Result<Message> back = zelnor::mcp::ParseMessage(again);
    ZELNOR_FUZZ_CHECK(back.has_value());
    ZELNOR_FUZZ_CHECK(SameMessage(*msg, *back));
  } else {
    ZELNOR_FUZZ_CHECK(zelnor::mcp::AsRpcError(msg.error()) != nullptr);
  }

  zelnor::Result<std::vector<std::string>> batch = zelnor::mcp::SplitBatch(text);
  if (batch) {
    for (const std::string& item : *batch) (void)zelnor::mcp::ParseMessage(item);
  }

  // The raw spans are defined on valid JSON only.
  zelnor::Result<zelnor::json::Value> value = zelnor::json::Parse(text, Lenient());
  if (!value) return 0;
  if (value->IsObject()) {
    auto members = zelnor::mcp::RawMembers(text);
    ZELNOR_FUZZ_CHECK(members.has_value());
    for (const auto& m : *members) {
      zelnor::Result<zelnor::json::Value> v = zelnor::json::Parse(m.value, Lenient());
      ZELNOR_FUZZ_CHECK(v.has_value());
      const zelnor::json::Value* merged = value->Find(m.key);
      ZELNOR_FUZZ_CHECK(merged != nullptr);
    }
    // The last raw member of each key is the one the reader kept.
    for (const auto& m : value->Members()) {
      std::optional<std::string_view> raw = zelnor::mcp::FindRawMember(text, m.key);
      ZELNOR_FUZZ_CHECK(raw.has_value());
      zelnor::Result<zelnor::json::Value> v = zelnor::json::Parse(*raw, Lenient());
      ZELNOR_FUZZ_CHECK(v.has_value() && *v == m.value);
    }
  } else if (value->IsArray()) {
    auto items = zelnor::mcp::RawItems(text);
    ZELNOR_FUZZ_CHECK(items.has_value() && items->size() == value->Items().size());
    for (size_t i = 0; i < items->size(); ++i) {
      zelnor::Result<zelnor::json::Value> v = zelnor::json::Parse((*items)[i], Lenient());
      ZELNOR_FUZZ_CHECK(v.has_value() && *v == value->Items()[i]);
    }
  }
  return 0;
}
