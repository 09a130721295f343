// Client and server of this library talking over every transport: in-memory pair, standard
// input/output (pipes), streamable HTTP with JSON answers and with event-stream answers.
#include "zelnor/mcp/server.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/status_matchers.h"
#include "zelnor/base/json/reader.h"
#include "zelnor/base/json/record.h"
#include "zelnor/mcp/client.h"
#include "zelnor/mcp/http_client.h"
#include "zelnor/mcp/http_server.h"
#include "zelnor/mcp/mcp_testing.h"

namespace zelnor::mcp {
namespace {

using testsupport::Collector;
using testsupport::Event;

// The two stream wires give the harness one server session over one transport, while the two HTTP
// wires share one listening server for several clients and differ just in
// HttpServerOptions::sse_responses.
enum class Wire { kMemory, kStdio, kHttpJson, kHttpSse };

// GoogleTest appends this text to the test name, as in AllTransports/Wires.PagingByCursor/Stdio,
// so each wire needs a distinct name made of letters, digits or underscores. A new Wire value
// needs a case here, in IsHttp and perhaps in Connection.
std::string WireName(const ::testing::TestParamInfo<Wire>& info) {
  switch (info.param) {
    case Wire::kMemory:
      return "Memory";
    case Wire::kStdio:
      return "Stdio";
    case Wire::kHttpJson:
      return "HttpJson";
    case Wire::kHttpSse:
      return "HttpSse";
  }
  return "?";
}

// Runs a server on one wire and connects clients to it.
class Harness {
 public:
  // An HTTP server starts here, with Listen finished before the serving thread begins, so that
  // Connection can take url() at once. A stream server has nothing to serve until its transport
  // exists, so its thread starts later, in StartStream.
  Harness(Wire wire, Server& server) : wire_(wire), server_(server) {
    if (IsHttp()) {
      HttpServerOptions o;
      o.sse_responses = wire == Wire::kHttpSse;
      http_ = std::make_unique<HttpServer>(server_, o);
      auto port = http_->Listen();
      ZELNOR_EXPECT_OK(port);
      server_thread_ = std::thread([this] { run_status_ = http_->Serve(Context::Background()); });
    }
  }

  ~Harness() {
    // The order of the teardown matters. Closing the clients ends the input of a stream server,
    // which lets Run return and the join below finish. Over HTTP the pooled connections are closed
    // before Shutdown, and Shutdown comes before the join because Serve was given a context that
    // is not cancelled.
    for (auto& c : clients_) (void)c->Close(Context::Background());
    clients_.clear();
    http_client_->CloseIdleConnections();
    if (http_) http_->Shutdown();
    if (server_thread_.joinable()) server_thread_.join();
  }

  bool IsHttp() const { return wire_ == Wire::kHttpJson || wire_ == Wire::kHttpSse; }

  // Makes the client half of a new connection. On a stream wire it also starts the server half, so
  // it may be called once per harness there; on HTTP it may be called repeatedly.
  std::unique_ptr<ClientConnection> Connection() {
    switch (wire_) {
      case Wire::kMemory: {
        auto [c, s] = NewInMemoryTransports();
        StartStream(std::move(s));
        return NewStreamConnection(std::move(c));
      }
      case Wire::kStdio: {
        // Each pipe carries one direction and index 0 is its reading end. The server therefore
        // reads to_server[0] and writes to_client[1], and the client holds the opposite two ends.
        // With close_fds each transport closes its own pair, which is how the other side comes to
        // see the end of its input.
        int to_server[2];
        int to_client[2];
        EXPECT_EQ(::pipe(to_server), 0);
        EXPECT_EQ(::pipe(to_client), 0);
        StdioOptions o;
        o.close_fds = true;
        StartStream(NewStdioTransport(to_server[0], to_client[1], o));
        return NewStreamConnection(NewStdioTransport(to_client[0], to_server[1], o));
      }
      default: {
        // A client of its own, so that its kept-alive connections close with the harness and the
        // server's shutdown does not wait for them to time out.
        HttpClientOptions o;
        // http_ is set because the constructor creates it for exactly the two wires that reach
        // this default branch.
        o.url = http_->url();
        // The lambda holds its own shared pointer to the HTTP client, so the connection can go on
        // sending even if it outlives the harness member. All connections of one harness share
        // this client and its pool.
        o.send = [client = http_client_](const Context& ctx, http::Request& req) {
          return client->Send(ctx, req);
        };
        return NewHttpConnection(std::move(o));
      }
    }
  }

  // Connects a client that the harness keeps and closes. A failed connection is recorded as a test
  // failure and gives nullptr, so callers check the pointer before using it. A test that expects
  // the connection to be refused uses Connection directly instead.
  Client* Connect(ClientOptions options = {}) {
    auto client = Client::Connect(Context::Background(), Connection(), std::move(options));
    ZELNOR_EXPECT_OK(client);
    if (!client) return nullptr;
    clients_.push_back(std::move(*client));
    // The pointer stays valid until the harness is destroyed, even after further Connect calls:
    // growth of the vector moves the unique_ptrs and not the clients they own.
    return clients_.back().get();
  }

  HttpServer* http() { return http_.get(); }

 private:
  void StartStream(std::unique_ptr<Transport> transport) {
    // The transport is stored before the thread starts because the thread dereferences stream_. A
    // second call would assign to a std::thread that is still joinable, which ends the process
    // through std::terminate.
    stream_ = std::move(transport);
    server_thread_ =
        std::thread([this] { run_status_ = server_.Run(Context::Background(), *stream_); });
  }

  Wire wire_;
  // Held by reference, so the server must outlive the harness. The tests declare the server, and
  // the variables its handlers capture, before the harness; the harness is then destroyed first
  // and joins the serving thread while they still exist.
  Server& server_;
  std::unique_ptr<HttpServer> http_;
  std::unique_ptr<Transport> stream_;
  std::thread server_thread_;
  Status run_status_;
  std::vector<std::unique_ptr<Client>> clients_;
  std::shared_ptr<http::Client> http_client_ = std::make_shared<http::Client>();
};

// Parses an expected value so that results are compared as JSON values and not as text. Text that
// does not parse is recorded as a failure together with the text, and an empty Value is returned
// so that the test can go on.
json::Value J(std::string_view text) {
  auto v = json::Parse(text);
  ZELNOR_EXPECT_OK(v) << text;
  return v ? *v : json::Value();
}

// ---- a typed tool -------------------------------------------------------------------------------

struct EchoIn {
  std::string Text;
  // AddTypedTool starts from a value-initialised EchoIn before it decodes the arguments, so 1 is
  // the starting count for a call that names no "times".
  int64_t Times = 1;
  // The function-local static is built once, on first use, and C++ makes that initialisation
  // thread-safe. This matters because requests decode their arguments on several threads. The same
  // holds for EchoOut below.
  static const json::Record<EchoIn>& JsonRecord() {
    static const auto r =
        json::Record<EchoIn>("EchoIn").Field("text", &EchoIn::Text).Field("times", &EchoIn::Times);
    return r;
  }
};

// The order of the Field calls is the order of the members in the encoded text. The tests compare
// the text item with {"echoed":"hihi","length":4} byte for byte, so swapping the two calls would
// break them.
struct EchoOut {
  std::string Echoed;
  int64_t Length = 0;
  static const json::Record<EchoOut>& JsonRecord() {
    static const auto r = json::Record<EchoOut>("EchoOut")
                              .Field("echoed", &EchoOut::Echoed)
                              .Field("length", &EchoOut::Length);
    return r;
  }
};

// The schemas are made to be broken one rule at a time: the input has a minimum length, a range of
// 1 to 3, a required member and no extra members, and the output needs a non-empty "echoed". The
// typed and the checked tool tests both register this definition.
Tool EchoTool() {
  Tool t;
  t.name = "echo";
  t.description = "Repeats the text.";
  t.input_schema = R"({"type":"object","properties":{"text":{"type":"string","minLength":1},)"
                   R"("times":{"type":"integer","minimum":1,"maximum":3}},"required":["text"],)"
                   R"("additionalProperties":false})";
  t.output_schema = R"({"type":"object","properties":{"echoed":{"type":"string","minLength":1},)"
                    R"("length":{"type":"integer"}},"required":["echoed","length"]})";
  ToolAnnotations a;
  a.read_only_hint = true;
  // annotations and meta hold raw JSON text, not structures, so the typed annotations are encoded
  // before they are stored.
  t.annotations = a.Encode();
  t.meta = R"({"securitySchemes":[{"type":"oauth2","scopes":["projects:read"]}]})";
  return t;
}

// The raw definition of a mirrored tool: odd spacing, member order, escapes and number literals
// that a re-encoding would change.
constexpr std::string_view kRawTool =
    R"({ "title" : "Raw <tool>", "name":"raw_tool", "description":"caf\u00e9 \/ 1.0",)"
    R"( "inputSchema":{"type":"object","properties":{"x":{"type":"number","minimum":1.0}}},)"
    R"( "_meta":{"z":1e2,"a":[true,null]}, "icons":[{"src":"data:image/png;base64,AA=="}],)"
    R"( "annotations":{"readOnlyHint":false}, "x-extension":{"kept":"yes"} })";

// Each TEST_P of this suite runs once per Wire value listed in the instantiation below, and
// GetParam gives the value for the current run. The expectations are thus the same for all four
// transports unless a test asks IsHttp.
class Wires : public ::testing::TestWithParam<Wire> {
 protected:
  // Registers the echo tool with a handler that chooses its outcome from the text: "fail" gives a
  // plain error, "rpc" an error that carries a JSON-RPC error, "empty" an output its schema
  // refuses, and other texts are repeated. The counter is captured as a pointer, so it must
  // outlive the serving.
  void RegisterEcho(Server& server, std::atomic<int>* calls) {
    Status st = server.AddTypedTool<EchoIn, EchoOut>(
        EchoTool(),
        [calls](const Context&, const CallToolRequest&, const EchoIn& in) -> Result<EchoOut> {
          // Counted before any branch, so that each entry into the handler shows, failing ones
          // included. The counter is atomic because handlers run on the server's threads.
          calls->fetch_add(1);
          if (in.Text == "fail") return Fail(Error::New("the echo broke"));
          if (in.Text == "rpc") {
            return Fail(MakeRpcError(-32000, "PLUGIN_X: nope", R"({"retry":false})"));
          }
          EchoOut out;
          // For text "hi" and times 2 the loop builds "hihi", and the length below becomes 4. The
          // schema has already limited Times to between 1 and 3 when this runs.
          for (int64_t i = 0; i < in.Times; ++i) out.Echoed += in.Text;
          if (in.Text == "empty") out.Echoed.clear();  // breaks the output schema
          out.Length = static_cast<int64_t>(out.Echoed.size());
          return out;
        });
    ZELNOR_ASSERT_OK(st);
  }
};

TEST_P(Wires, InitializeNegotiatesAndAnnouncesCapabilities) {
  // The third member of the first argument is the title, left empty here. Tools are announced
  // because echo is registered before the connection is made. Resources are not, since none is
  // registered and advertise_resources stays false.
  Server server({"zelnor-mcp", "image-mvp.v0.1", ""}, {.instructions = "Use the tools."});
  std::atomic<int> calls{0};
  RegisterEcho(server, &calls);
  Harness h(GetParam(), server);
  // Over HTTP each version gets a client and a session of its own on the same server, as a session
  // can be initialised just once. On a stream the loop stops after its first version.
  for (std::string_view version : {kProtocol20250326, kProtocol20250618, kProtocol20251125}) {
    ClientOptions o;
    o.info = {"zelnor-catalog-builder", "1", ""};
    o.protocol_version = std::string(version);
    Client* c = h.Connect(o);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->protocol_version(), version);
    EXPECT_EQ(c->initialize_result().server_info.name, "zelnor-mcp");
    EXPECT_EQ(c->initialize_result().server_info.version, "image-mvp.v0.1");
    EXPECT_EQ(c->initialize_result().instructions, "Use the tools.");
    EXPECT_TRUE(c->initialize_result().HasTools());
    EXPECT_TRUE(c->initialize_result().ToolsListChanged());
    EXPECT_FALSE(c->initialize_result().HasResources());
    ZELNOR_EXPECT_OK(c->Ping(Context::Background()));
    if (!h.IsHttp()) break;  // a stream serves one session
  }
}

TEST_P(Wires, TypedToolValidatesBeforeTheHandler) {
  Server server({"s", "1", ""});
  std::atomic<int> calls{0};
  RegisterEcho(server, &calls);
  Harness h(GetParam(), server);
  Client* c = h.Connect();
  ASSERT_NE(c, nullptr);
  Context ctx;

  // The one successful call is the baseline: it sets the counter to 1, and the later check that
  // the counter is still 1 shows that the refused calls never entered the handler.
  auto ok = c->CallTool(ctx, {.name = "echo", .arguments = R"({"text":"hi","times":2})"});
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  EXPECT_FALSE(ok->is_error);
  ASSERT_TRUE(ok->structured_content.has_value());
  EXPECT_EQ(*ok->structured_content, J(R"({"echoed":"hihi","length":4})"));
  ASSERT_EQ(ok->content.size(), 1u);
  ASSERT_NE(ContentText(ok->content[0]), nullptr);
  EXPECT_EQ(*ContentText(ok->content[0]), R"({"echoed":"hihi","length":4})");
  EXPECT_EQ(calls.load(), 1);

  // Each entry breaks a different rule of the input schema, as its note says. The array in the
  // last one is refused here because the tool is typed; a checked tool would hand it to its
  // handler.
  const char* bad[] = {
      "{}",                           // required member missing
      R"({"text":""})",               // minLength
      R"({"text":"a","times":4})",    // maximum
      R"({"text":"a","times":1.5})",  // integer
      R"({"text":"a","other":1})",    // additionalProperties
      R"({"text":7})",                // type
      R"(["text"])",                  // not an object
  };
  for (const char* args : bad) {
    auto r = c->CallTool(ctx, {.name = "echo", .arguments = args});
    ASSERT_FALSE(r.has_value()) << args;
    const RpcError* rpc = AsRpcError(r.error());
    ASSERT_NE(rpc, nullptr) << args;
    EXPECT_EQ(rpc->code, kInvalidParams) << args;
    // The decoding step in AddTypedTool puts the same words before its errors. The "#" that
    // follows is where the schema validator names the place in the arguments, so the check looks
    // for a refusal by the schema.
    EXPECT_TRUE(rpc->message.starts_with("invalid tool arguments: #")) << rpc->message;
  }
  // No arguments at all: validated as {} and refused for the missing member.
  auto none = c->CallTool(ctx, {.name = "echo"});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(AsRpcError(none.error())->message,
            R"(invalid tool arguments: #: required: missing property "text")");
  EXPECT_EQ(calls.load(), 1);  // the handler never ran for refused arguments

  // A handler error becomes an error result with exactly one text item and no structured content.
  auto failed = c->CallTool(ctx, {.name = "echo", .arguments = R"({"text":"fail"})"});
  ZELNOR_ASSERT_OK(failed);
  EXPECT_TRUE(failed->is_error);
  ASSERT_EQ(failed->content.size(), 1u);
  EXPECT_EQ(*ContentText(failed->content[0]), "the echo broke");
  EXPECT_FALSE(failed->structured_content.has_value());

  // A JSON-RPC error value from the handler reaches the client exactly.
  auto rpc = c->CallTool(ctx, {.name = "echo", .arguments = R"({"text":"rpc"})"});
  ASSERT_FALSE(rpc.has_value());
  ASSERT_NE(AsRpcError(rpc.error()), nullptr);
  EXPECT_EQ(AsRpcError(rpc.error())->code, -32000);
  EXPECT_EQ(AsRpcError(rpc.error())->message, "PLUGIN_X: nope");
  EXPECT_EQ(AsRpcError(rpc.error())->data, R"({"retry":false})");

  // Output that breaks the output schema is a protocol error.
  auto broken = c->CallTool(ctx, {.name = "echo", .arguments = R"({"text":"empty"})"});
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(AsRpcError(broken.error())->code, kInternalError);

  // An unknown tool is a bad parameter of a method that exists, so its code is invalid params. The
  // unknown method further down gets method not found instead. Text() of the RPC error is its
  // message alone, without the code.
  auto unknown = c->CallTool(ctx, {.name = "nope", .arguments = "{}"});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(AsRpcError(unknown.error())->code, kInvalidParams);
  EXPECT_EQ(unknown.error().Text(), R"(unknown tool "nope")");

  auto method = c->Request(ctx, "prompts/list", "{}");
  ASSERT_FALSE(method.has_value());
  EXPECT_EQ(AsRpcError(method.error())->code, kMethodNotFound);
}

// Contrasts with the typed tool: the handler receives text and returns text, and arguments that
// are not an object go past the schema to the handler. The handler below therefore begins with the
// check that a decoder would make.
TEST_P(Wires, CheckedToolHandsRawArgumentsOnAndChecksItsOutput) {
  Server server({"s", "1", ""});
  std::vector<std::string> seen;
  std::mutex mu;
  Status st = server.AddCheckedTool(
      EchoTool(), [&](const Context&, const CallToolRequest& req) -> Result<std::string> {
        {
          // Handlers run on server threads, so the list is guarded. The inner scope releases the
          // lock before the answer is built.
          std::lock_guard lock(mu);
          seen.push_back(req.arguments);
        }
        if (req.arguments.empty() || req.arguments.front() != '{') {
          // The error's text happens to look like JSON, but it carries no RpcError. It is
          // therefore delivered as the plain text of a result with isError true, and not as
          // structured content.
          return Fail(Error::New(R"({"code":"INVALID_ARGUMENT"})"));
        }
        // This output breaks the schema twice, with an empty "echoed" and no "length". The search
        // looks through the raw argument bytes, so any arguments containing the letters "empty"
        // take this branch.
        if (req.arguments.find("empty") != std::string::npos)
          return std::string(R"({"echoed":""})");
        return std::string(R"({"echoed":"hi","length":2})");
      });
  ZELNOR_ASSERT_OK(st);
  Harness h(GetParam(), server);
  Client* c = h.Connect();
  ASSERT_NE(c, nullptr);
  Context ctx;

  // Object arguments are checked against the input schema first; the handler sees their bytes.
  auto ok = c->CallTool(ctx, {.name = "echo", .arguments = R"({ "text" : "hi" })"});
  ZELNOR_ASSERT_OK(ok);
  EXPECT_FALSE(ok->is_error);
  EXPECT_EQ(*ok->structured_content, J(R"({"echoed":"hi","length":2})"));
  ASSERT_EQ(ok->content.size(), 1u);
  EXPECT_EQ(*ContentText(ok->content[0]), R"({"echoed":"hi","length":2})");
  auto refused = c->CallTool(ctx, {.name = "echo", .arguments = R"({"text":"a","other":1})"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(AsRpcError(refused.error())->code, kInvalidParams);
  auto none = c->CallTool(ctx, {.name = "echo"});  // validated as {}
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(AsRpcError(none.error())->code, kInvalidParams);

  // Arguments of another kind reach the handler, whose error is one text item.
  for (std::string_view args : {R"(["text"])", R"("text")", "7"}) {
    auto r = c->CallTool(ctx, {.name = "echo", .arguments = std::string(args)});
    ZELNOR_ASSERT_OK(r) << args;
    EXPECT_TRUE(r->is_error);
    ASSERT_EQ(r->content.size(), 1u);
    EXPECT_EQ(*ContentText(r->content[0]), R"({"code":"INVALID_ARGUMENT"})");
    EXPECT_FALSE(r->structured_content.has_value());
  }
  // Output that breaks the output schema is a protocol error.
  auto broken = c->CallTool(ctx, {.name = "echo", .arguments = R"({"text":"empty"})"});
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(AsRpcError(broken.error())->code, kInternalError);

  std::lock_guard lock(mu);
  // Seven calls were made but five argument texts arrived. The one with the extra member and the
  // one without arguments were answered before the handler. The first entry keeps its inner
  // spaces, which shows that the bytes were not encoded again.
  EXPECT_EQ(seen, (std::vector<std::string>{R"({ "text" : "hi" })", R"(["text"])", R"("text")", "7",
                                            R"({"text":"empty"})"}));
}

TEST_P(Wires, RawDefinitionsAndArgumentsKeepTheirBytes) {
  Server server({"s", "1", ""});
  Collector seen;
  ZELNOR_ASSERT_OK(
      server.AddRawTool(std::string(kRawTool),
                        [&](const Context&, const CallToolRequest& req) -> Result<CallToolResult> {
                          // Each call adds two items, the arguments and then the _meta text, which
                          // is why the test waits for 2 and reads them by index.
                          seen.Add(req.arguments);
                          seen.Add(req.meta);
                          CallToolResult r;
                          r.content.push_back(TextContent("ok"));
                          // These literals show whether numbers are kept as text.
                          // 12345678901234567890 is above the largest signed 64-bit integer and
                          // has more digits than a double can hold, and 1.50 would lose its last
                          // zero if it were converted and printed again.
                          r.structured_content = J(R"({"big":12345678901234567890,"f":1.50})");
                          r.meta = J(R"({"zelnor/updateNotice":{"v":"1.2.3"}})");
                          return r;
                        }));
  std::atomic<int> calls{0};
  RegisterEcho(server, &calls);
  Harness h(GetParam(), server);
  Client* c = h.Connect();
  ASSERT_NE(c, nullptr);

  auto tools = c->ListTools(Context::Background());
  ZELNOR_ASSERT_OK(tools);
  ASSERT_EQ(tools->tools.size(), 2u);
  // echo comes first although it was registered second, because the listing is in byte order of
  // the names.
  EXPECT_EQ(tools->tools[0].name, "echo");
  EXPECT_EQ(tools->tools[1].name, "raw_tool");
  EXPECT_EQ(tools->tools[1].raw, kRawTool);
  EXPECT_EQ(tools->tools[1].title, "Raw <tool>");
  EXPECT_EQ(tools->tools[1].description, "café / 1.0");
  EXPECT_EQ(tools->tools[1].meta, R"({"z":1e2,"a":[true,null]})");
  EXPECT_EQ(tools->tools[0].raw, EchoTool().Encode());
  EXPECT_EQ(tools->tools[0].annotations, R"({"readOnlyHint":true})");

  // Mirroring: a second server registers what the first listed and serves the same bytes.
  Server mirror({"mirror", "1", ""});
  // Registering t.raw, and not a Tool rebuilt from its fields, is what carries the spacing, the
  // member order and the unknown "x-extension" member over to the second server.
  for (const Tool& t : tools->tools) {
    ZELNOR_ASSERT_OK(mirror.AddRawTool(
        t.raw, [](const Context&, const CallToolRequest&) -> Result<CallToolResult> {
          return CallToolResult{};
        }));
  }
  // The second harness runs beside the first with its own server thread and client. It is declared
  // later and so is torn down first.
  Harness hm(GetParam(), mirror);
  Client* cm = hm.Connect();
  ASSERT_NE(cm, nullptr);
  auto mirrored = cm->ListTools(Context::Background());
  ZELNOR_ASSERT_OK(mirrored);
  ASSERT_EQ(mirrored->tools.size(), 2u);
  EXPECT_EQ(mirrored->tools[1].raw, kRawTool);
  EXPECT_EQ(mirrored->tools[0].raw, tools->tools[0].raw);

  // The spaces, the repeated "x" and the form of the numbers would not all survive a parse and a
  // new encoding, so equality with this text shows that the argument bytes were passed through.
  std::string args = R"({ "x" : 2.50, "x" : 3 , "nested":{"a":1e0} })";
  auto r =
      c->CallTool(Context::Background(),
                  {.name = "raw_tool", .arguments = args, .meta = R"({"progressToken":"p1"})"});
  ZELNOR_ASSERT_OK(r);
  ASSERT_TRUE(seen.WaitFor(2));
  EXPECT_EQ(seen.Items()[0], args);  // raw handlers see exactly what the client sent
  EXPECT_EQ(seen.Items()[1], R"({"progressToken":"p1"})");
  ASSERT_TRUE(r->structured_content.has_value());
  EXPECT_EQ(r->structured_content->Find("big")->NumberText(), "12345678901234567890");
  EXPECT_EQ(r->structured_content->Find("f")->NumberText(), "1.50");
  ASSERT_TRUE(r->meta.has_value());
  EXPECT_NE(r->meta->Find("zelnor/updateNotice"), nullptr);
}

TEST_P(Wires, PagingByCursor) {
  Server server({"s", "1", ""}, {.page_size = 2});
  // The names are registered out of order so that sorted pages cannot come from the order of
  // registration. With a page size of 2 the five tools make pages of 2, 2 and 1.
  for (const char* name : {"e_tool", "b_tool", "a_tool", "d_tool", "c_tool"}) {
    Tool t;
    t.name = name;
    t.input_schema = R"({"type":"object"})";
    ZELNOR_ASSERT_OK(
        server.AddTool(t, [](const Context&, const CallToolRequest&) -> Result<CallToolResult> {
          return CallToolResult{};
        }));
  }
  Harness h(GetParam(), server);
  Client* c = h.Connect();
  ASSERT_NE(c, nullptr);
  Context ctx;

  auto first = c->ListTools(ctx);
  ZELNOR_ASSERT_OK(first);
  ASSERT_EQ(first->tools.size(), 2u);
  EXPECT_EQ(first->tools[0].name, "a_tool");
  EXPECT_EQ(first->tools[1].name, "b_tool");
  ASSERT_FALSE(first->next_cursor.empty());
  // The cursor is passed back exactly as it was received. The second page begins with c_tool, the
  // next name after b_tool, so nothing is repeated or skipped.
  auto second = c->ListTools(ctx, first->next_cursor);
  ZELNOR_ASSERT_OK(second);
  EXPECT_EQ(second->tools[0].name, "c_tool");

  auto all = c->ListAllTools(ctx);
  ZELNOR_ASSERT_OK(all);
  std::vector<std::string> names;
  for (const Tool& t : *all) names.push_back(t.name);
  EXPECT_EQ(names, (std::vector<std::string>{"a_tool", "b_tool", "c_tool", "d_tool", "e_tool"}));

  // The second argument limits the number of pages, not of tools. Three pages are needed here, so
  // a limit of 2 ends in an error and not in a shortened list.
  auto limited = c->ListAllTools(ctx, 2);
  ASSERT_FALSE(limited.has_value());
  EXPECT_EQ(limited.error().Text(), "mcp: tool listing exceeded 2 pages");

  auto bad = c->ListTools(ctx, "not-a-cursor");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(AsRpcError(bad.error())->code, kInvalidParams);
}

TEST_P(Wires, CancellationReachesTheHandler) {
  Server server({"s", "1", ""});
  Event started;
  Event finished;
  std::atomic<bool> saw_cancel{false};
  Tool t;
  t.name = "wait";
  t.input_schema = R"({"type":"object"})";
  ZELNOR_ASSERT_OK(
      server.AddTool(t, [&](const Context& ctx, const CallToolRequest&) -> Result<CallToolResult> {
        started.Signal();
        std::mutex m;
        std::condition_variable cv;
        std::unique_lock<std::mutex> lock(m);
        // The predicate is constantly false and nothing notifies cv, so the wait ends just when
        // the request's context is done. If the cancellation did not reach the handler, it would
        // stay here.
        ctx.WaitFor(lock, cv, [] { return false; });
        // The outcome is stored before the event is signalled, so the test reads it after
        // finished.Wait() without a race. The result returned afterwards is not delivered, as a
        // cancelled request gets no response.
        saw_cancel = ctx.Err().Is(context::Canceled);
        finished.Signal();
        return CallToolResult::ErrorText("too late");
      }));
  Harness h(GetParam(), server);
  Client* c = h.Connect();
  ASSERT_NE(c, nullptr);

  auto [ctx, cancel] = WithCancel(Context::Background());
  Result<CallToolResult> result;
  // The call blocks until it is cancelled, so it needs a thread of its own. result is written on
  // that thread and read after the join.
  std::thread caller(
      [&, ctx = ctx] { result = c->CallTool(ctx, {.name = "wait", .arguments = "{}"}); });
  // Waiting for the handler to start makes sure that the cancellation meets a running request and
  // not one that is still to be sent. The client's call may return before the handler notices,
  // hence the separate wait for finished below.
  ASSERT_TRUE(started.Wait());
  cancel();
  caller.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().Is(context::Canceled));
  ASSERT_TRUE(finished.Wait());  // notifications/cancelled cancelled the handler's context
  EXPECT_TRUE(saw_cancel.load());
  ZELNOR_EXPECT_OK(c->Ping(Context::Background()));  // the session goes on
}

TEST_P(Wires, ConcurrentCallsRunAtTheSameTime) {
  constexpr int kCallers = 8;
  Server server({"s", "1", ""});
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  Tool t;
  t.name = "meet";
  t.input_schema = R"({"type":"object","properties":{"i":{"type":"integer"}}})";
  ZELNOR_ASSERT_OK(
      server.AddTool(t, [&](const Context&, const CallToolRequest& req) -> Result<CallToolResult> {
        // Every call waits until all of them have arrived: this finishes only when
        // the server runs the calls concurrently.
        std::unique_lock<std::mutex> lock(mu);
        // Waiting on cv releases mu, which lets the next handler in to raise the count. The
        // handler that brings it to 8 wakes the others. If the server ran calls one by one, the
        // first would wait with arrived at 1.
        ++arrived;
        cv.notify_all();
        // The time limit turns serialised handling into a reported failure instead of a test that
        // hangs.
        bool all = cv.wait_for(lock, std::chrono::seconds(30), [&] { return arrived >= kCallers; });
        if (!all) return Fail(Error::New("callers were serialised"));
        CallToolResult r;
        r.content.push_back(TextContent(req.arguments));
        return r;
      }));
  Harness h(GetParam(), server);
  Client* c = h.Connect();
  ASSERT_NE(c, nullptr);
  std::vector<std::thread> threads;
  // The vector has its full size before the threads start and each thread writes just its own
  // element, so no lock is needed. The joins come before the elements are read.
  std::vector<std::string> answers(kCallers);
  for (int i = 0; i < kCallers; ++i) {
    threads.emplace_back([&, i] {
      auto r = c->CallTool(Context::Background(),
                           {.name = "meet", .arguments = "{\"i\":" + std::to_string(i) + "}"});
      if (r && !r->is_error && !r->content.empty()) answers[i] = *ContentText(r->content[0]);
      // An error result is stored as well, so the text "callers were serialised" shows up in the
      // failed comparison and explains it.
      if (r && r->is_error) answers[i] = *ContentText(r->content[0]);
    });
  }
  for (auto& th : threads) th.join();
  for (int i = 0; i < kCallers; ++i) {
    EXPECT_EQ(answers[i], "{\"i\":" + std::to_string(i) + "}");  // each answer went to its caller
  }
}

// Covers both ways a read finds its handler: by the exact URI of a registered resource, and by a
// template when no exact URI fits.
TEST_P(Wires, ResourcesAndTemplates) {
  Server server({"s", "1", ""});
  Resource res;
  res.uri = "res://zelnor/readme";
  res.name = "readme";
  res.mime_type = "text/markdown";
  res.size = 12;
  ZELNOR_ASSERT_OK(server.AddResource(
      res, [](const Context&, const ReadResourceRequest& req) -> Result<ReadResourceResult> {
        ReadResourceResult r;
        // The members are URI, MIME type, text, blob and raw _meta. This resource fills the text
        // and leaves the blob empty. The template's handler below does the opposite and sets the
        // text to nullopt, so the client must see no text there.
        r.contents.push_back({req.uri, "text/markdown", "# Readme", {}, ""});
        return r;
      }));
  constexpr std::string_view kTemplate =
      R"({"uriTemplate":"ui://zelnor/{+path}","name":"zelnor-ui",)"
      R"("mimeType":"text/html;profile=mcp-app"})";
  ZELNOR_ASSERT_OK(server.AddRawResourceTemplate(
      std::string(kTemplate),
      [](const Context&, const ReadResourceRequest& req) -> Result<ReadResourceResult> {
        ReadResourceResult r;
        r.contents.push_back({req.uri, "text/html;profile=mcp-app", std::nullopt, "PGh0bWw+",
                              R"({"ui":{"csp":"none"}})"});
        return r;
      }));
  Harness h(GetParam(), server);
  Client* c = h.Connect();
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(c->initialize_result().HasResources());
  Context ctx;

  auto list = c->ListResources(ctx);
  ZELNOR_ASSERT_OK(list);
  ASSERT_EQ(list->resources.size(), 1u);
  EXPECT_EQ(list->resources[0].uri, "res://zelnor/readme");
  EXPECT_EQ(list->resources[0].size, 12);
  auto templates = c->ListResourceTemplates(ctx);
  ZELNOR_ASSERT_OK(templates);
  ASSERT_EQ(templates->resource_templates.size(), 1u);
  EXPECT_EQ(templates->resource_templates[0].raw, kTemplate);

  auto readme = c->ReadResource(ctx, {.uri = "res://zelnor/readme"});
  ZELNOR_ASSERT_OK(readme);
  ASSERT_EQ(readme->contents.size(), 1u);
  EXPECT_EQ(readme->contents[0].text, "# Readme");

  auto page = c->ReadResource(ctx, {.uri = "ui://zelnor/cards/task.html"});
  ZELNOR_ASSERT_OK(page);
  ASSERT_EQ(page->contents.size(), 1u);
  EXPECT_EQ(page->contents[0].uri, "ui://zelnor/cards/task.html");
  EXPECT_EQ(page->contents[0].blob, "PGh0bWw+");
  EXPECT_FALSE(page->contents[0].text.has_value());
  EXPECT_EQ(page->contents[0].meta, R"({"ui":{"csp":"none"}})");

  // This URI is not registered, and its res scheme keeps it from matching the ui template. The
  // error's data names the URI that was asked for.
  auto missing = c->ReadResource(ctx, {.uri = "res://zelnor/other"});
  ASSERT_FALSE(missing.has_value());
  ASSERT_NE(AsRpcError(missing.error()), nullptr);
  EXPECT_EQ(AsRpcError(missing.error())->code, kResourceNotFound);
  EXPECT_EQ(AsRpcError(missing.error())->data, R"({"uri":"res://zelnor/other"})");
}

INSTANTIATE_TEST_SUITE_P(AllTransports, Wires,
                         ::testing::Values(Wire::kMemory, Wire::kStdio, Wire::kHttpJson,
                                           Wire::kHttpSse),
                         WireName);

// ---- stream-only behaviour ----------------------------------------------------------------------

class Streams : public ::testing::TestWithParam<Wire> {};

// Runs on the stream wires, where the server can write to the client at any moment. The test
// changes the registrations after the session is initialised and follows the notifications that
// result.
TEST_P(Streams, ListChangedNotificationsWhileServing) {
  // No resource exists when the client connects, so without this flag the initialize result would
  // not announce resources or their list-changed support.
  Server server({"s", "1", ""}, {.advertise_resources = true});
  Harness h(GetParam(), server);
  Collector notes;
  ClientOptions o;
  o.on_notification = [&](const Message& m) { notes.Add(m.method); };
  Client* c = h.Connect(o);
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(c->initialize_result().ResourcesListChanged());

  Tool t;
  t.name = "late";
  t.input_schema = R"({"type":"object"})";
  ZELNOR_ASSERT_OK(
      server.AddTool(t, [](const Context&, const CallToolRequest&) -> Result<CallToolResult> {
        return CallToolResult{};
      }));
  ASSERT_TRUE(notes.WaitFor(1));
  EXPECT_EQ(notes.Items()[0], "notifications/tools/list_changed");
  // Templates have no notification of their own: a new one is announced as a change of the
  // resource list.
  ZELNOR_ASSERT_OK(server.AddRawResourceTemplate(
      R"({"uriTemplate":"ui://x/{+p}","name":"x"})",
      [](const Context&, const ReadResourceRequest&) -> Result<ReadResourceResult> {
        return ReadResourceResult{};
      }));
  ASSERT_TRUE(notes.WaitFor(2));
  EXPECT_EQ(notes.Items()[1], "notifications/resources/list_changed");
  auto tools = c->ListTools(Context::Background());
  ZELNOR_ASSERT_OK(tools);
  ASSERT_EQ(tools->tools.size(), 1u);
  EXPECT_EQ(tools->tools[0].name, "late");

  // A batch of tools brings one notification.
  std::vector<std::pair<std::string, ToolHandler>> batch;
  for (const char* n : {"b1", "b2", "b3"}) {
    batch.emplace_back(std::string(R"({"name":")") + n + R"(","inputSchema":{"type":"object"}})",
                       [](const Context&, const CallToolRequest&) -> Result<CallToolResult> {
                         return CallToolResult{};
                       });
  }
  ZELNOR_ASSERT_OK(server.AddRawTools(std::move(batch)));
  EXPECT_TRUE(server.RemoveTool("b2"));
  EXPECT_FALSE(server.RemoveTool("b2"));
  // Four is the sum of one for "late", one for the template, one for the batch of three and one
  // for the removal of b2. The second removal finds nothing and returns false.
  ASSERT_TRUE(notes.WaitFor(4));
  auto listed = c->ListAllTools(Context::Background());
  ZELNOR_ASSERT_OK(listed);
  EXPECT_EQ(listed->size(), 3u);  // late, b1, b3
}

INSTANTIATE_TEST_SUITE_P(StreamTransports, Streams, ::testing::Values(Wire::kMemory, Wire::kStdio),
                         WireName);

// ---- server details on the wire -----------------------------------------------------------------

// Talks raw JSON-RPC to a server over an in-memory pair.
class RawPeer {
 public:
  // The thread is started last because it uses both server_end_ and ctx_. The server is captured
  // by reference and must outlive the peer.
  explicit RawPeer(Server& server) {
    auto [c, s] = NewInMemoryTransports();
    client_ = std::move(c);
    server_end_ = std::move(s);
    thread_ = std::thread([this, &server] { status_ = server.Run(ctx_, *server_end_); });
  }
  ~RawPeer() {
    // Closing the client end ends the server's input, so Run returns and the join can finish. The
    // join has to come before the members are destroyed, since the thread uses server_end_ until
    // then.
    client_->Close();
    thread_.join();
  }
  // Writes one message and takes the next one as its answer, so it suits messages that get exactly
  // one reply. After a notification it would wait for an answer that does not come; those are
  // written through transport().
  std::string Exchange(std::string_view message) {
    ZELNOR_EXPECT_OK(client_->Write(Context::Background(), message));
    return Next();
  }
  std::string Next() {
    auto r = client_->Read(Context::Background());
    // An error is returned as text in angle brackets. A comparison with the expected JSON then
    // fails and shows the reason, and a failed read is never dereferenced.
    return r ? *r : "<" + r.error().Text() + ">";
  }
  Transport& transport() { return *client_; }
  Status status() { return status_; }

 private:
  Context ctx_;
  std::unique_ptr<Transport> client_;
  std::unique_ptr<Transport> server_end_;
  std::thread thread_;
  Status status_;
};

// The three known revisions are answered with themselves. An unknown one, older or newer, is
// answered with 2025-11-25, the newest of the three, and the client decides whether to go on.
TEST(ServerWire, NegotiationTable) {
  struct Case {
    const char* requested;
    const char* answered;
  };
  const Case cases[] = {
      {"2025-03-26", "2025-03-26"}, {"2025-06-18", "2025-06-18"}, {"2025-11-25", "2025-11-25"},
      {"2024-11-05", "2025-11-25"}, {"2099-01-01", "2025-11-25"},
  };
  for (const Case& c : cases) {
    // Each case needs a fresh server and peer because a session accepts one initialize. The
    // capabilities in the answer are an empty object since nothing is registered.
    Server server({"srv", "2", "Server"});
    RawPeer peer(server);
    std::string init =
        Sprintf(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"%s",)"
                R"("capabilities":{},"clientInfo":{"name":"c","version":"1"}}})",
                c.requested);
    EXPECT_EQ(
        peer.Exchange(init),
        Sprintf(R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"%s","capabilities":{},)"
                R"("serverInfo":{"name":"srv","title":"Server","version":"2"}}})",
                c.answered));
  }
}

TEST(ServerWire, ErrorsOnTheWire) {
  Server server({"srv", "2", ""});
  // All exchanges below share this one session, so their order matters: the first ones need it
  // uninitialised, the later ones need it initialised, and each error must leave it able to answer
  // the next message.
  RawPeer peer(server);
  // Before initialize only ping is served.
  EXPECT_EQ(peer.Exchange(R"({"jsonrpc":"2.0","id":"p","method":"ping"})"),
            R"({"jsonrpc":"2.0","id":"p","result":{}})");
  EXPECT_EQ(peer.Exchange(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"),
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32600,)"
            R"("message":"invalid request: the session is not initialized"}})");
  // The id cannot be read from text that does not parse, so the answer has a null id. In the next
  // exchange the id can be read although the method is wrong, and so 9 is sent back.
  EXPECT_EQ(peer.Exchange("{not json"),
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,)"
            R"("message":"parse error: invalid character 'n' looking for beginning of object key )"
            R"(string"}})");
  EXPECT_EQ(peer.Exchange(R"({"jsonrpc":"2.0","id":9,"method":5})"),
            R"({"jsonrpc":"2.0","id":9,"error":{"code":-32600,)"
            R"("message":"invalid request: method must be a string"}})");
  std::string init =
      R"({"jsonrpc":"2.0","id":2,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
      R"("capabilities":{},"clientInfo":{"name":"c","version":"1"}}})";
  EXPECT_NE(peer.Exchange(init).find(R"("protocolVersion":"2025-06-18")"), std::string::npos);
  EXPECT_EQ(peer.Exchange(R"({"jsonrpc":"2.0","id":3,"method":"initialize",)"
                          R"("params":{"protocolVersion":"2025-06-18"}})"),
            R"({"jsonrpc":"2.0","id":3,"error":{"code":-32600,)"
            R"("message":"invalid request: the session is already initialized"}})");
  // A notification gets no answer; the next request does.
  ZELNOR_ASSERT_OK(peer.transport().Write(
      Context::Background(), R"({"jsonrpc":"2.0","method":"notifications/initialized"})"));
  // Had the notification been answered, Exchange would read that answer here instead. The id 1.50
  // comes back with its last zero, which shows that ids are repeated as raw text and not as
  // numbers.
  EXPECT_EQ(peer.Exchange(R"({"jsonrpc":"2.0","id":1.50,"method":"tools/list"})"),
            R"({"jsonrpc":"2.0","id":1.50,"result":{"tools":[]}})");
  EXPECT_EQ(
      peer.Exchange(R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"arguments":{}}})"),
      R"({"jsonrpc":"2.0","id":4,"error":{"code":-32602,)"
      R"("message":"invalid params: tool name must be a string"}})");
  EXPECT_EQ(
      peer.Exchange(R"({"jsonrpc":"2.0","id":5,"method":"nope"})"),
      R"({"jsonrpc":"2.0","id":5,"error":{"code":-32601,"message":"method not found: nope"}})");
  // A batch is answered message by message.
  EXPECT_EQ(peer.Exchange(R"([{"jsonrpc":"2.0","id":6,"method":"ping"}])"),
            R"({"jsonrpc":"2.0","id":6,"result":{}})");
}

TEST(ServerWire, RegistrationRefusals) {
  Server server({"srv", "1", ""});
  auto noop = [](const Context&, const CallToolRequest&) -> Result<CallToolResult> {
    return CallToolResult{};
  };
  // The refusals in order: not an object, no name, an empty name, no input schema, an input schema
  // whose type is not object, an output schema that is not an object, and a null handler with a
  // valid definition.
  EXPECT_FALSE(server.AddRawTool("[]", noop).ok());
  EXPECT_FALSE(server.AddRawTool(R"({"inputSchema":{"type":"object"}})", noop).ok());
  EXPECT_FALSE(server.AddRawTool(R"({"name":"","inputSchema":{"type":"object"}})", noop).ok());
  EXPECT_FALSE(server.AddRawTool(R"({"name":"x"})", noop).ok());
  EXPECT_FALSE(server.AddRawTool(R"({"name":"x","inputSchema":{"type":"string"}})", noop).ok());
  EXPECT_FALSE(
      server.AddRawTool(R"({"name":"x","inputSchema":{"type":"object"},"outputSchema":true})", noop)
          .ok());
  EXPECT_FALSE(server.AddRawTool(R"({"name":"x","inputSchema":{"type":"object"}})", nullptr).ok());
  Tool t;
  t.name = "typed";
  // This is valid JSON and has the required object type, but minLength must not be negative, so
  // the schema does not compile. Typed tools compile their schemas when they are registered and so
  // refuse it before any call.
  t.input_schema = R"({"type":"object","properties":{"a":{"minLength":-1}}})";
  auto st = server.AddTypedTool<EchoIn, EchoOut>(
      t, [](const Context&, const CallToolRequest&, const EchoIn&) -> Result<EchoOut> {
        return EchoOut{};
      });
  EXPECT_FALSE(st.ok());
  // None of the refused registrations may leave an entry behind, neither the raw ones nor the
  // typed one.
  EXPECT_TRUE(server.Tools().empty());
  // The template opens an expression and never closes it, so no matcher can be built and the
  // registration is refused.
  EXPECT_FALSE(
      server
          .AddRawResourceTemplate(
              R"({"uriTemplate":"ui://{","name":"x"})",
              [](const Context&, const ReadResourceRequest&) -> Result<ReadResourceResult> {
                return ReadResourceResult{};
              })
          .ok());
}

// A checked tool is accepted, refused and listed exactly as its encoded definition would be.
TEST(ServerWire, CheckedToolsRegisterAsTheirDefinitionReads) {
  // Each case changes a fresh copy of this valid tool, so that one change cannot affect the next
  // case.
  auto base = [] {
    Tool t;
    t.name = "checked";
    t.input_schema = R"({"type":"object","properties":{"a":{"type":"string"}}})";
    return t;
  };
  struct Case {
    const char* what;
    std::function<void(Tool&)> change;
  };
  const Case cases[] = {
      {"plain", [](Tool&) {}},
      {"every raw member",
       [](Tool& t) {
         t.title = "T";
         t.output_schema = R"({"type":"object"})";
         t.annotations = R"({"readOnlyHint":true})";
         t.meta = R"({"k":[1,{"x":null}]})";
         t.icons = "[]";
         t.execution = R"({"taskSupport":"optional"})";
       }},
      {"broken annotations", [](Tool& t) { t.annotations = "{"; }},
      {"broken _meta", [](Tool& t) { t.meta = R"({"a":1)"; }},
      {"trailing bytes in icons", [](Tool& t) { t.icons = "[] []"; }},
      {"output not an object schema", [](Tool& t) { t.output_schema = R"({"type":"string"})"; }},
      {"input type as a list", [](Tool& t) { t.input_schema = R"({"type":["object"]})"; }},
      {"no name", [](Tool& t) { t.name.clear(); }},
      {"a name that is not UTF-8", [](Tool& t) { t.name = "bad\xff"; }},
      // The definition may nest 1000 deep: its schemas one level less.
      {"a const at the depth",
       [](Tool& t) {
         // The count is 998 arrays plus the schema object plus the definition object around it,
         // which makes exactly 1000 levels. The next case uses 999 arrays and so reaches 1001.
         t.input_schema =
             R"({"type":"object","const":)" + std::string(998, '[') + std::string(998, ']') + "}";
       }},
      {"a const past the depth",
       [](Tool& t) {
         t.input_schema =
             R"({"type":"object","const":)" + std::string(999, '[') + std::string(999, ']') + "}";
       }},
  };
  for (const Case& c : cases) {
    Tool t = base();
    c.change(t);
    Server checked({"srv", "1", ""});
    Server raw({"srv", "1", ""});
    Status a = checked.AddCheckedTool(
        t, [](const Context&, const CallToolRequest&) -> Result<std::string> { return "{}"; });
    // The raw registration of the encoded tool is the reference. The cases do not say whether they
    // should be accepted, since what is tested is that both paths agree: on acceptance, on the
    // error text, and on the listed definition.
    Status b = raw.AddRawTool(t.Encode(),
                              [](const Context&, const CallToolRequest&) -> Result<CallToolResult> {
                                return CallToolResult{};
                              });
    ASSERT_EQ(a.ok(), b.ok()) << c.what;
    if (!a.ok()) {
      EXPECT_EQ(a.error().Text(), b.error().Text()) << c.what;
      continue;
    }
    auto listed = checked.Tools();
    auto want = raw.Tools();
    ASSERT_EQ(listed.size(), 1u) << c.what;
    ASSERT_EQ(want.size(), 1u) << c.what;
    EXPECT_EQ(listed[0].name, want[0].name) << c.what;
    EXPECT_EQ(listed[0].Encode(), want[0].Encode()) << c.what;
  }
}

// Shows that middleware can answer a request itself and can use the next handler for requests of
// its own. A page size of 1 makes the internal listing take three pages.
TEST(ServerWire, MiddlewareOrderAndInternalListing) {
  Server server({"srv", "1", ""}, {.page_size = 1});
  for (const char* name : {"t1", "t2", "t3"}) {
    ASSERT_TRUE(
        server
            .AddRawTool(
                std::string(R"({"name":")") + name + R"(","inputSchema":{"type":"object"}})",
                [](const Context&, const CallToolRequest& req) -> Result<CallToolResult> {
                  CallToolResult r;
                  r.content.push_back(TextContent("handled " + req.name));
                  return r;
                })
            .ok());
  }
  Collector log;
  server.AddMiddleware([&](MethodHandler next) -> MethodHandler {
    // next is captured by value because the returned handler outlives this call. Only log is taken
    // by reference, and it lives until the end of the test.
    return [&, next](const Context& ctx, const ServerRequest& req) {
      log.Add("inner " + req.method);
      return next(ctx, req);
    };
  });
  // The outer middleware answers tools/call of "t2" itself, after counting the catalogue through
  // the next handler page by page.
  server.AddMiddleware([&](MethodHandler next) -> MethodHandler {
    return [&, next](const Context& ctx, const ServerRequest& req) -> Result<std::string> {
      log.Add("outer " + req.method);
      // FindRawMember gives the raw JSON of the member, so the name is compared with its quotes
      // included.
      if (req.method == "tools/call" && FindRawMember(req.params, "name") == R"("t2")") {
        int count = 0;
        std::string cursor;
        // The limit of 16 pages keeps a listing whose cursor never ends from looping forever. The
        // normal way out is the break on a page without nextCursor.
        for (int page = 0; page < 16; ++page) {
          // The copy keeps the session and the id of the original request, with just the method
          // and the parameters replaced. It goes to next and not through the whole chain, so the
          // outer middleware does not see its own listing requests.
          ServerRequest list = req;
          list.method = "tools/list";
          list.params = cursor.empty() ? "{}" : R"({"cursor":")" + cursor + R"("})";
          auto r = next(ctx, list);
          if (!r) return Fail(r.error());
          count += static_cast<int>(RawItems(*FindRawMember(*r, "tools"))->size());
          auto parsed = json::Parse(*r);
          const json::Value* c = parsed->Find("nextCursor");
          if (c == nullptr) break;
          cursor = c->AsString();
        }
        // A method handler returns the raw JSON of a result, so the refusal is encoded here. It is
        // a tool result with isError true and not a JSON-RPC error, which is why the client's call
        // succeeds below.
        return CallToolResult::ErrorText("refused; catalogue has " + std::to_string(count))
            .Encode();
      }
      return next(ctx, req);
    };
  });
  Harness h(Wire::kMemory, server);
  Client* c = h.Connect();
  ASSERT_NE(c, nullptr);
  auto t1 = c->CallTool(Context::Background(), {.name = "t1", .arguments = "{}"});
  ZELNOR_ASSERT_OK(t1);
  EXPECT_EQ(*ContentText(t1->content[0]), "handled t1");
  auto t2 = c->CallTool(Context::Background(), {.name = "t2", .arguments = "{}"});
  ZELNOR_ASSERT_OK(t2);
  EXPECT_TRUE(t2->is_error);
  EXPECT_EQ(*ContentText(t2->content[0]), "refused; catalogue has 3");
  auto items = log.Items();
  // initialize passes both (outer first); t1 passes both; t2 stops at the outer one.
  std::vector<std::string> want = {"outer initialize", "inner initialize", "outer tools/call",
                                   "inner tools/call", "outer tools/call", "inner tools/list",
                                   "inner tools/list", "inner tools/list"};
  // The three inner tools/list entries are the three pages. notifications/initialized does not
  // appear because middleware wraps requests and not notifications.
  EXPECT_EQ(items, want);
}

TEST(ClientWire, RefusesAnUnsupportedRevisionAndSendsThroughMiddleware) {
  Server server({"srv", "1", ""});
  server.AddMiddleware([](MethodHandler next) -> MethodHandler {
    return [next](const Context& ctx, const ServerRequest& req) -> Result<std::string> {
      // The middleware answers initialize in place of the server, which is how a client can be
      // shown a revision that this server would not choose.
      if (req.method == "initialize") {
        return std::string(
            R"({"protocolVersion":"1999-01-01","capabilities":{},"serverInfo":{"name":"old",)"
            R"("version":"0"}})");
      }
      return next(ctx, req);
    };
  });
  Harness h(Wire::kMemory, server);
  // The connection goes straight to Client::Connect because h.Connect would report the expected
  // refusal as a test failure.
  auto c = Client::Connect(Context::Background(), h.Connection());
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().Text(), R"(mcp: server answered unsupported protocol version "1999-01-01")");

  Server plain({"srv", "1", ""});
  Harness h2(Wire::kMemory, plain);
  Collector sent;
  ClientOptions o;
  // Sending middleware has the same form as the server's: it wraps the next handler. It sees the
  // initialize request made inside Connect as well as later calls, while the initialized
  // notification does not show up in the list.
  o.sending_middleware.push_back([&](SendHandler next) -> SendHandler {
    return [&, next](const Context& ctx, std::string_view method, std::string_view params) {
      sent.Add(std::string(method));
      return next(ctx, method, params);
    };
  });
  Client* client = h2.Connect(o);
  ASSERT_NE(client, nullptr);
  ZELNOR_ASSERT_OK(client->Ping(Context::Background()));
  EXPECT_EQ(sent.Items(), (std::vector<std::string>{"initialize", "ping"}));
}

// The client against a scripted server: it answers the server's ping, hands notifications to its
// handler, ignores answers nobody waits for, and fails calls when the connection ends.
TEST(ClientWire, AgainstAScriptedServer) {
  auto [client_end, server_end] = NewInMemoryTransports();
  Collector notes;
  Event checked;
  // The script borrows the server's end as a plain pointer. server_end still owns it and stays
  // alive until the join near the end of the test.
  std::thread script([&, s = server_end.get()] {
    Context ctx;
    // The script writes its notification and the stray answer before it answers initialize.
    // Connect therefore has to get past both while it is still waiting for its own answer.
    auto init = ParseMessage(*s->Read(ctx));
    ZELNOR_ASSERT_OK(init);
    EXPECT_EQ(init->method, "initialize");
    (void)s->Write(
        ctx, R"({"jsonrpc":"2.0","method":"notifications/message","params":{"level":"info"}})");
    (void)s->Write(ctx, R"({"jsonrpc":"2.0","id":999,"result":{}})");  // nobody waits for 999
    (void)s->Write(
        ctx,
        EncodeResult(init->id, R"({"protocolVersion":"2025-06-18","capabilities":{"tools":{}},)"
                               R"("serverInfo":{"name":"x","version":"1"}})"));
    auto initialized = ParseMessage(*s->Read(ctx));
    EXPECT_EQ(initialized->method, "notifications/initialized");
    (void)s->Write(ctx, R"({"jsonrpc":"2.0","id":"srv-1","method":"ping"})");
    EXPECT_EQ(*s->Read(ctx), R"({"jsonrpc":"2.0","id":"srv-1","result":{}})");
    (void)s->Write(ctx, R"({"jsonrpc":"2.0","id":"srv-2","method":"sampling/createMessage"})");
    EXPECT_EQ(*s->Read(ctx), R"({"jsonrpc":"2.0","id":"srv-2","error":{"code":-32601,)"
                             R"("message":"method not found: sampling/createMessage"}})");
    // Tells the main thread that both of the client's replies have been read. Without this, the
    // tools/list request could arrive between them and be taken for the reply the script expects
    // next.
    checked.Signal();
    auto list = ParseMessage(*s->Read(ctx));
    EXPECT_EQ(list->method, "tools/list");
    s->Close();  // the server goes away without answering
  });
  ClientOptions o;
  o.on_notification = [&](const Message& m) { notes.Add(m.method + " " + m.params); };
  auto c = Client::Connect(Context::Background(), NewStreamConnection(std::move(client_end)), o);
  ZELNOR_ASSERT_OK(c);
  EXPECT_EQ((*c)->protocol_version(), "2025-06-18");
  ASSERT_TRUE(notes.WaitFor(1));
  EXPECT_EQ(notes.Items()[0], R"(notifications/message {"level":"info"})");
  ASSERT_TRUE(checked.Wait());
  auto tools = (*c)->ListTools(Context::Background());
  // The request was read but never answered, so what ends the call is the closed connection. The
  // pending call fails with ErrClosed instead of waiting on.
  ASSERT_FALSE(tools.has_value());
  EXPECT_TRUE(tools.error().Is(ErrClosed));
  script.join();
  ZELNOR_EXPECT_OK((*c)->Close(Context::Background()));
  // After Close a new call also fails with ErrClosed, just like the call that was pending when the
  // connection ended.
  EXPECT_TRUE((*c)->Ping(Context::Background()).error().Is(ErrClosed));
}

// When the client's input ends with a call still running, the call is finished and answered
// first, unless the server cancels what still runs at the end of its input.
TEST(ServerRun, EndOfInputWithACallRunning) {
  struct Case {
    std::string name;
    bool cancel_at_end_of_input;
  };
  for (const Case& c : {Case{"finished first", false}, Case{"cancelled", true}}) {
    SCOPED_TRACE(c.name);
    ServerOptions options;
    options.cancel_at_end_of_input = c.cancel_at_end_of_input;
    Server server({"srv", "1", ""}, options);
    Event started, ended;
    std::mutex m;
    std::condition_variable cv;
    bool released = false;
    std::atomic<bool> cancelled{false};
    Tool t;
    t.name = "wait";
    t.input_schema = R"({"type":"object"})";
    ZELNOR_ASSERT_OK(server.AddTool(
        t, [&](const Context& ctx, const CallToolRequest&) -> Result<CallToolResult> {
          started.Signal();
          std::unique_lock<std::mutex> lock(m);
          // There are two ways out of this wait: released becomes true, or the context is done.
          // The next line records which of them it was, and that is what the two cases differ in.
          ctx.WaitFor(lock, cv, [&] { return released; });
          cancelled = ctx.Err().Is(context::Canceled);
          ended.Signal();
          return CallToolResult::ErrorText("done");
        }));
    auto [client, transport] = NewInMemoryTransports();
    Status st;
    std::thread run([&, s = transport.get()] { st = server.Run(Context::Background(), *s); });
    const Context ctx = Context::Background();
    ASSERT_TRUE(client->Write(
        ctx,
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"c","version":"1"}}})"));
    // The initialize answer is read before anything else is sent. Requests are handled
    // concurrently, so a tool call sent too early could be refused because the session is not yet
    // initialised.
    ASSERT_TRUE(client->Read(ctx));
    ASSERT_TRUE(client->Write(ctx, R"({"jsonrpc":"2.0","method":"notifications/initialized"})"));
    ASSERT_TRUE(client->Write(
        ctx,
        R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"wait","arguments":{}}})"));
    // The input must not end before the handler is running; otherwise the test would not cover a
    // call in progress.
    ASSERT_TRUE(started.Wait());
    client->Close();
    // In the cancelling case the handler has to end while released is still false, so the wait
    // comes before the release. In the other case the handler is waiting for that release, and the
    // same wait here could not succeed.
    if (c.cancel_at_end_of_input) {
      EXPECT_TRUE(ended.Wait());  // nothing but the end of input ends the call
    }
    {
      // The flag is changed under the mutex that the handler waits with, so the handler cannot
      // miss the change between testing the predicate and going to sleep.
      std::lock_guard<std::mutex> lock(m);
      released = true;
    }
    cv.notify_all();
    run.join();
    // Run returns Ok in both cases, since the end of the input is a normal end of the session even
    // when it cancels the running call.
    ZELNOR_EXPECT_OK(st);
    EXPECT_EQ(cancelled.load(), c.cancel_at_end_of_input);
  }
}

TEST(ServerRun, EndsWithTheContext) {
  Server server({"srv", "1", ""});
  auto [c, s] = NewInMemoryTransports();
  auto [ctx, cancel] = WithCancel(Context::Background());
  Status st;
  std::thread t([&, ctx = ctx] { st = server.Run(ctx, *s); });
  // The cancellation may come before or after Run begins to read, and both must end it. The
  // client's end c stays open throughout, so the end of the input cannot be what stops the server.
  // st is read after the join.
  cancel();
  t.join();
  EXPECT_TRUE(st.error().Is(context::Canceled));
}

}  // namespace
}  // namespace zelnor::mcp
