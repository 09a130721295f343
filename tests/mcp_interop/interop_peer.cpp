// The MCP library's side of the interoperability test with the public TypeScript SDK:
//   interop_peer stdio               serve the demo tools on standard input and output
//   interop_peer http json|sse       serve them over streamable HTTP on a free loopback port; prints
//                                    "listening <url>" on standard error
//   interop_peer client <url>        drive an SDK server at <url> and check its answers; exit 1 on a
//                                    mismatch
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>

#include "zelnor/base/json/record.h"
#include "zelnor/mcp/client.h"
#include "zelnor/mcp/http_client.h"
#include "zelnor/mcp/http_server.h"
#include "zelnor/mcp/server.h"

namespace {

using namespace zelnor;
using namespace zelnor::mcp;

// The key "text" named in JsonRecord has to agree with the input schema in AddDemoTools, which
// requires that name and refuses other members.
struct EchoIn {
  std::string Text;
  static const json::Record<EchoIn>& JsonRecord() {
    // Built on the first call and kept for the life of the program, so the returned reference
    // stays valid.
    static const auto r = json::Record<EchoIn>("EchoIn").Field("text", &EchoIn::Text);
    return r;
  }
};

// The key "echoed" is required by the tool's output schema.
struct EchoOut {
  std::string Echoed;
  static const json::Record<EchoOut>& JsonRecord() {
    static const auto r = json::Record<EchoOut>("EchoOut").Field("echoed", &EchoOut::Echoed);
    return r;
  }
};

void AddDemoTools(Server& s) {
  Tool t;
  t.name = "echo";
  t.description = "echo";
  // An empty text breaks minLength, and a member other than "text" breaks additionalProperties.
  t.input_schema =
      R"({"type":"object","properties":{"text":{"type":"string","minLength":1}},"required":["text"],"additionalProperties":false})";
  t.output_schema =
      R"({"type":"object","properties":{"echoed":{"type":"string"}},"required":["echoed"]})";
  ToolAnnotations a;
  a.read_only_hint = true;
  // The annotations are stored in encoded form, so the hint has to be set before Encode is called.
  t.annotations = a.Encode();
  (void)s.AddTypedTool<EchoIn, EchoOut>(
      t, [](const Context&, const CallToolRequest&, const EchoIn& in) -> Result<EchoOut> {
        // The text "fail" takes the error path; other text comes back doubled, "hi" as "hihi".
        if (in.Text == "fail") return Fail(Error::New("broken"));
        return EchoOut{in.Text + in.Text};
      });
  (void)s.AddRawTool(
      R"({"name":"raw","title":"Raw","inputSchema":{"type":"object"},"_meta":{"ui":{"resourceUri":"ui://zelnor/task.html"}}})",
      [](const Context& ctx, const CallToolRequest& r) -> Result<CallToolResult> {
        // The arguments are searched as raw text, so "sleep" counts as a key or as a value, and it
        // wins over "rpc" when both occur. The loop looks at the context every 10 ms and has no
        // limit of its own: it ends only when the context does.
        if (r.arguments.find("sleep") != std::string::npos) {
          while (!ctx.Done()) ctx.Sleep(std::chrono::milliseconds(10));
          return CallToolResult::ErrorText("cancelled");
        }
        if (r.arguments.find("rpc") != std::string::npos) {
          // This fails the request itself with a code, a message and JSON data, whereas the
          // cancelled branch above answers with a tool result that carries an error text.
          return Fail(MakeRpcError(-32000, "PLUGIN_X: no", R"({"operation_forwarded":false})"));
        }
        CallToolResult c;
        c.content.push_back(TextContent("args=" + r.arguments));
        return c;
      });
  Resource res;
  res.uri = "res://a";
  res.name = "a";
  res.mime_type = "text/plain";
  (void)s.AddResource(
      res, [](const Context&, const ReadResourceRequest& r) -> Result<ReadResourceResult> {
        ReadResourceResult x;
        // The content carries the URI of the request.
        x.contents.push_back({r.uri, "text/plain", "hello", {}, ""});
        return x;
      });
  (void)s.AddRawResourceTemplate(
      R"({"uriTemplate":"ui://zelnor/{+path}","name":"zelnor-ui","mimeType":"text/html;profile=mcp-app"})",
      [](const Context&, const ReadResourceRequest& r) -> Result<ReadResourceResult> {
        // One handler answers for the whole template: r.uri is the address asked for, and {+path}
        // may hold slashes.
        ReadResourceResult x;
        x.contents.push_back({r.uri, "text/html;profile=mcp-app", "<html></html>", {}, ""});
        return x;
      });
}

// Counted up by Check and read once, at the end of RunClient, for the exit status.
int failures = 0;

// A failed check is counted but does not stop the run, so one run reports each mismatch it
// reaches.
void Check(bool ok, const std::string& what) {
  std::cerr << (ok ? "ok   " : "FAIL ") << what << "\n";
  if (!ok) ++failures;
}

int RunClient(const std::string& url) {
  HttpClientOptions o;
  o.url = url;
  // Without a connection nothing further can be checked, so a failure here returns 1 at once and
  // bypasses the count.
  auto c = Client::Connect(Context::Background(), NewHttpConnection(o), ClientOptions{});
  if (!c) {
    std::cerr << "FAIL connect: " << c.error().Text() << "\n";
    return 1;
  }
  // The first star opens the result, the second the client it holds; c must outlive this
  // reference.
  Client& client = **c;
  Check(client.initialize_result().server_info.name == "sdk-server", "server name");
  auto tools = client.ListAllTools(Context::Background());
  // The count is exact: a tool added to or taken from the SDK server has to change it too.
  Check(tools.has_value() && tools->size() == 5, "tools/list returns the five tools");

  auto echo =
      client.CallTool(Context::Background(), {.name = "echo", .arguments = R"({"text":"hi"})"});
  Check(echo.has_value() && echo->Encode().find(R"("echoed":"hihi")") != std::string::npos,
        "typed tool answers with structuredContent");

  auto bad = client.CallTool(Context::Background(), {.name = "echo", .arguments = R"({"text":5})"});
  // Either form of refusal passes: an error for the call, or a result marked isError.
  Check(!bad.has_value() || bad->Encode().find("\"isError\":true") != std::string::npos,
        "invalid arguments are refused");

  auto read = client.ReadResource(Context::Background(), {.uri = "res://a"});
  Check(read.has_value() && read->Encode().find("hello") != std::string::npos, "resources/read");

  // The 300 ms limit covers the "slow" call alone, as the other calls use the background context.
  // The server's tool must take longer than that for the check to hold.
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(300));
  auto slow = client.CallTool(ctx, {.name = "slow", .arguments = "{}"});
  Check(!slow.has_value(), "a call whose context ends returns an error");

  // Closing is itself a check, so it has to come before failures is read.
  Check(client.Close(Context::Background()).ok(), "close ends the session");
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "stdio") {
    Server s({"zelnor-peer", "1.0", ""});
    AddDemoTools(s);
    // Descriptors 0 and 1 carry the protocol, so nothing else in this mode may print to standard
    // output.
    auto t = NewStdioTransport(0, 1);
    Status st = s.Run(Context::Background(), *t);
    return st.ok() ? 0 : 1;
  }
  if (mode == "http" && argc > 2) {
    Server s({"zelnor-peer", "1.0", ""});
    AddDemoTools(s);
    HttpServerOptions o;
    // Any word other than "sse" selects JSON responses.
    o.sse_responses = std::string(argv[2]) == "sse";
    HttpServer h(s, o);
    // Port 0 lets the system pick a free port, so the URL can be printed only after Listen has
    // succeeded.
    auto port = h.Listen("127.0.0.1", 0);
    if (!port) {
      std::cerr << "listen: " << port.error().Text() << "\n";
      return 1;
    }
    std::cerr << "listening " << h.url() << std::endl;
    (void)h.Serve(Context::Background());
    return 0;
  }
  if (mode == "client" && argc > 2) return RunClient(argv[2]);
  std::cerr << "usage: interop_peer stdio | http json|sse | client URL\n";
  return 2;
}
