/*
 * Tests the JSON-RPC parsing, encoding and raw-span functions, and also the matching of URI
 * templates. The refusal and template tests are tables run by a loop, with the input streamed into
 * the failure message to show which row broke. Expected values are mostly exact bytes, since
 * keeping the literal text of ids and values is part of the contract; a change in spacing or
 * number form is a failure. ASSERT checks guard the dereferences that follow them, because they
 * leave the test on failure while EXPECT goes on.
 */
#include "zelnor/mcp/jsonrpc.h"

#include <gtest/gtest.h>

#include "tests/support/status_matchers.h"
#include "zelnor/mcp/uritemplate.h"

namespace zelnor::mcp {
namespace {

TEST(JsonRpc, ParsesMessagesKeepingIdsAndRawMembers) {
  auto req = ParseMessage(R"({"jsonrpc":"2.0","id":1.0,"method":"tools/call","params":{"name":"x",)"
                          R"("arguments":{ "a" : [1, 2.50] }}})");
  ZELNOR_ASSERT_OK(req);
  EXPECT_TRUE(req->IsRequest());
  EXPECT_EQ(req->id.raw(), "1.0");  // the literal is kept, not normalised
  EXPECT_EQ(req->method, "tools/call");
  // The spaces inside arguments and the trailing zero of 2.50 must survive; writing the parsed
  // tree out again could lose them.
  EXPECT_EQ(req->params, R"({"name":"x","arguments":{ "a" : [1, 2.50] }})");
  EXPECT_EQ(FindRawMember(req->params, "arguments").value(), R"({ "a" : [1, 2.50] })");

  auto sid = ParseMessage(R"({"jsonrpc":"2.0","id":"r-\u00e9","method":"ping"})");
  ZELNOR_ASSERT_OK(sid);
  EXPECT_EQ(sid->id.raw(), R"("r-\u00e9")");
  EXPECT_FALSE(sid->id == RequestId::String("r-é"));  // ids compare by their literal text

  auto note = ParseMessage(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  ZELNOR_ASSERT_OK(note);
  EXPECT_TRUE(note->IsNotification());
  EXPECT_TRUE(note->params.empty());

  auto ok = ParseMessage(R"({"jsonrpc":"2.0","id":3,"result":{"tools":[]}})");
  ZELNOR_ASSERT_OK(ok);
  EXPECT_TRUE(ok->IsResponse());
  EXPECT_EQ(ok->result, R"({"tools":[]})");
  EXPECT_FALSE(ok->error.has_value());

  auto err =
      ParseMessage(R"({"jsonrpc":"2.0","id":"a","error":{"code":-32000,"message":"PLUGIN_X: y",)"
                   R"("data":{"k":[1]}}})");
  ASSERT_TRUE(err.has_value());
  ASSERT_TRUE(err->error.has_value());
  EXPECT_EQ(err->error->code, -32000);
  EXPECT_EQ(err->error->message, "PLUGIN_X: y");
  EXPECT_EQ(err->error->data, R"({"k":[1]})");

  // A null id is accepted here because there is no method. It is the answer to a request whose id
  // could not be read.
  auto null_id =
      ParseMessage(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"m"}})");
  ZELNOR_ASSERT_OK(null_id);
  EXPECT_TRUE(null_id->id.IsNull());
  EXPECT_EQ(null_id->id.raw(), "null");

  // A repeated key inside params stays in the raw text for the handler to judge.
  auto dup = ParseMessage(
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"t","arguments":{"a":1,)"
      R"("a":2}}})");
  ZELNOR_ASSERT_OK(dup);
  EXPECT_EQ(FindRawMember(dup->params, "arguments").value(), R"({"a":1,"a":2})");
}

TEST(JsonRpc, RefusesInvalidMessagesWithCodesAndRecoveredIds) {
  struct Case {
    const char* text;
    int64_t code;
    const char* id;  // the id recovered for the error response
  };
  // Rows are refused at different stages. The id column is null when the text fails before an id
  // is read or when the id itself is unusable, and holds the literal when a later check fails. The
  // row with only an id has neither result nor error, and another row has both; 1.5 is a number
  // but not an integer code.
  const Case cases[] = {
      {"{bad", kParseError, "null"},
      {"", kParseError, "null"},
      {"[1]", kInvalidRequest, "null"},
      {R"("x")", kInvalidRequest, "null"},
      {R"({"jsonrpc":"1.0","id":4,"method":"ping"})", kInvalidRequest, "4"},
      {R"({"id":5,"method":"ping"})", kInvalidRequest, "5"},
      {R"({"jsonrpc":"2.0","id":6,"method":7})", kInvalidRequest, "6"},
      {R"({"jsonrpc":"2.0","id":{},"method":"ping"})", kInvalidRequest, "null"},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", kInvalidRequest, "null"},
      {R"({"jsonrpc":"2.0","id":"s","method":"ping","params":3})", kInvalidRequest, R"("s")"},
      {R"({"jsonrpc":"2.0"})", kInvalidRequest, "null"},
      {R"({"jsonrpc":"2.0","id":1})", kInvalidRequest, "1"},
      {R"({"jsonrpc":"2.0","id":1,"result":{},"error":{"code":1,"message":""}})", kInvalidRequest,
       "1"},
      {R"({"jsonrpc":"2.0","id":1,"error":{"code":1.5,"message":""}})", kInvalidRequest, "1"},
  };
  for (const Case& c : cases) {
    // A fresh id for each row, so that one recovered from an earlier row cannot make this one
    // pass.
    RequestId id;
    auto m = ParseMessage(c.text, &id);
    ASSERT_FALSE(m.has_value()) << c.text;
    const RpcError* rpc = AsRpcError(m.error());
    ASSERT_NE(rpc, nullptr) << c.text;
    EXPECT_EQ(rpc->code, c.code) << c.text;
    EXPECT_EQ(id.raw(), c.id) << c.text;
  }
}

// Covers the optional parts in both states: empty params and empty data vanish, while an empty
// result is written as {}. The angle brackets in "parse <error>" must come out unescaped.
TEST(JsonRpc, Encodes) {
  EXPECT_EQ(EncodeRequest(RequestId::Number(7), "tools/list", ""),
            R"({"jsonrpc":"2.0","id":7,"method":"tools/list"})");
  EXPECT_EQ(EncodeRequest(RequestId::String("a\"b"), "x", R"({"k":1})"),
            R"({"jsonrpc":"2.0","id":"a\"b","method":"x","params":{"k":1}})");
  EXPECT_EQ(EncodeNotification("notifications/cancelled", R"({"requestId":7})"),
            R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":7}})");
  EXPECT_EQ(EncodeResult(RequestId::FromRaw("1.0"), ""),
            R"({"jsonrpc":"2.0","id":1.0,"result":{}})");
  EXPECT_EQ(EncodeError(RequestId(), RpcError{kParseError, "parse <error>", ""}),
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse <error>"}})");
  EXPECT_EQ(EncodeError(RequestId::Number(2), RpcError{-32000, "m", R"({"a":null})"}),
            R"({"jsonrpc":"2.0","id":2,"error":{"code":-32000,"message":"m","data":{"a":null}}})");

  Error e = MakeRpcError(-32000, "PLUGIN_AUTH_REQUIRED: x", R"({"code":"PLUGIN_AUTH_REQUIRED"})");
  EXPECT_EQ(e.Text(), "PLUGIN_AUTH_REQUIRED: x");
  // The payload has to be found through a wrapping error too, so handlers can add context without
  // losing the code and data.
  Error wrapped = Errorf("forward: %w", e);
  ASSERT_NE(AsRpcError(wrapped), nullptr);
  EXPECT_EQ(AsRpcError(wrapped)->data, R"({"code":"PLUGIN_AUTH_REQUIRED"})");
  EXPECT_EQ(AsRpcError(Error::New("plain")), nullptr);
}

TEST(JsonRpc, RawSpans) {
  // Packs the hard cases into one object: white space around every token, an escaped quote, a
  // brace and a bracket within strings, an escape in a key and a repeated key.
  std::string_view text = R"( { "a" : "x\"}y" , "b\u0041":[1,{"c":"]"}] ,"a":true, "n": -1.5e3 } )";
  auto members = RawMembers(text);
  ZELNOR_ASSERT_OK(members);
  ASSERT_EQ(members->size(), 4u);
  EXPECT_EQ((*members)[0].key, "a");
  EXPECT_EQ((*members)[0].value, R"("x\"}y")");
  EXPECT_EQ((*members)[1].key, "bA");
  EXPECT_EQ((*members)[1].value, R"([1,{"c":"]"}])");
  EXPECT_EQ((*members)[3].value, "-1.5e3");
  EXPECT_EQ(FindRawMember(text, "a").value(), "true");  // the last of a repeated key
  EXPECT_FALSE(FindRawMember(text, "z").has_value());
  // A key with invalid UTF-8 is named as the reader names it.
  auto odd = RawMembers("{\"\x89k\":1,\"\xc3\xa9\":2}");
  ZELNOR_ASSERT_OK(odd);
  // The stray byte 0x89 becomes the three bytes of U+FFFD, and the valid two-byte é in the next
  // key is left as it is.
  EXPECT_EQ((*odd)[0].key, "\xef\xbf\xbdk");
  EXPECT_EQ((*odd)[1].key, "\xc3\xa9");

  auto items = RawItems(R"([ {"x": [ ]} , "s,]" ,3 ])");
  ZELNOR_ASSERT_OK(items);
  ASSERT_EQ(items->size(), 3u);
  EXPECT_EQ((*items)[0], R"({"x": [ ]})");
  // The comma and bracket inside the string must not end the item or the array.
  EXPECT_EQ((*items)[1], R"("s,]")");
  EXPECT_EQ((*items)[2], "3");
  EXPECT_TRUE(RawItems("[]")->empty());
  EXPECT_TRUE(RawMembers("{}")->empty());
  EXPECT_FALSE(RawMembers("[]").has_value());
  EXPECT_FALSE(RawItems("{}").has_value());

  auto batch = SplitBatch(R"([{"jsonrpc":"2.0","method":"a"}, {"jsonrpc":"2.0","method":"b"}])");
  ZELNOR_ASSERT_OK(batch);
  ASSERT_EQ(batch->size(), 2u);
  EXPECT_EQ((*batch)[1], R"({"jsonrpc":"2.0","method":"b"})");
  // An empty array is valid JSON but an invalid request, while the cut-off array in the next check
  // is not JSON at all.
  EXPECT_EQ(AsRpcError(SplitBatch("[]").error())->code, kInvalidRequest);
  EXPECT_EQ(AsRpcError(SplitBatch("[1,").error())->code, kParseError);
  EXPECT_EQ(SplitBatch("{}")->size(), 1u);
}

TEST(UriTemplate, Matching) {
  struct Case {
    const char* tmpl;
    const char* uri;
    bool match;
  };
  const Case cases[] = {
      {"ui://zelnor/{+path}", "ui://zelnor/task.html", true},
      {"ui://zelnor/{+path}", "ui://zelnor/a/b/c.html?x=1", true},
      {"ui://zelnor/{+path}", "ui://zelnor/", true},
      {"ui://zelnor/{+path}", "ui://other/task.html", false},
      {"file:///{name}", "file:///x.txt", true},
      {"file:///{name}", "file:///a/b", false},
      {"res://{a}/{b}", "res://1/2", true},
      {"res://{a}/{b}", "res://1/2/3", false},
      {"docs{/seg*}", "docs/a/b", true},
      {"search{?q,lang}", "search?q=x&lang=en", true},
      {"search{?q}", "searchx", false},
      {"a.b{.ext}", "a.b.json", true},
      {"x(y){z}", "x(y)1", true},  // literals are not patterns
      {"x(y){z}", "xy1", false},
  };
  for (const Case& c : cases) {
    auto t = UriTemplate::Parse(c.tmpl);
    ZELNOR_ASSERT_OK(t) << c.tmpl << ": " << t.error().Text();
    EXPECT_EQ(t->Matches(c.uri), c.match) << c.tmpl << " ~ " << c.uri;
  }
  // In order: an unclosed brace, a stray closing brace, an empty expression, an operator without a
  // name, a space in a name, and a prefix length that is not a number.
  for (const char* bad : {"a{b", "a}b", "a{}", "a{+}", "a{b c}", "a{b:x}"}) {
    EXPECT_FALSE(UriTemplate::Parse(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace zelnor::mcp
