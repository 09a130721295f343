// Interoperability of the MCP library with the public TypeScript SDK, in both directions and over
// every transport: the SDK's client drives interop_peer (stdio, HTTP with JSON answers, HTTP with
// event streams), and interop_peer's client drives the SDK's server (JSON and event streams).
//   node interop.mjs <path to interop_peer>
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { randomUUID } from "node:crypto";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";
import { McpServer } from "@modelcontextprotocol/sdk/server/mcp.js";
import { StreamableHTTPServerTransport } from "@modelcontextprotocol/sdk/server/streamableHttp.js";
import { createMcpExpressApp } from "@modelcontextprotocol/sdk/server/express.js";
import { z } from "zod";

const peer = process.argv[2];

async function driveOurServer(transport, label) {
  const client = new Client({ name: "sdk-client", version: "1.0" });
  await client.connect(transport);
  assert.equal(client.getServerVersion().name, "zelnor-peer", label);
  const { tools } = await client.listTools();
  assert.deepEqual(tools.map((t) => t.name).sort(), ["echo", "raw"], label);
  const raw = tools.find((t) => t.name === "raw");
  assert.equal(raw._meta.ui.resourceUri, "ui://zelnor/task.html", label);

  const echo = await client.callTool({ name: "echo", arguments: { text: "hi" } });
  assert.deepEqual(echo.structuredContent, { echoed: "hihi" }, label);
  assert.equal(echo.content.length, 1, label);
  assert.deepEqual(JSON.parse(echo.content[0].text), { echoed: "hihi" }, label);

  const failed = await client.callTool({ name: "echo", arguments: { text: "fail" } });
  assert.equal(failed.isError, true, label);
  await assert.rejects(client.callTool({ name: "echo", arguments: { text: 5 } }), /./, label);
  await assert.rejects(client.callTool({ name: "raw", arguments: { rpc: 1 } }),
                       (e) => e.code === -32000, label);

  const ac = new AbortController();
  setTimeout(() => ac.abort("stop"), 200);
  await assert.rejects(
      client.callTool({ name: "raw", arguments: { sleep: 1 } }, undefined, { signal: ac.signal }),
      /./, label);

  const { resources } = await client.listResources();
  assert.deepEqual(resources.map((r) => r.uri), ["res://a"], label);
  const { resourceTemplates } = await client.listResourceTemplates();
  assert.equal(resourceTemplates[0].uriTemplate, "ui://zelnor/{+path}", label);
  const read = await client.readResource({ uri: "ui://zelnor/task.html" });
  assert.equal(read.contents[0].text, "<html></html>", label);
  await client.ping();
  if (transport.terminateSession) await transport.terminateSession();
  await client.close();
  console.log(`ok   SDK client against our server (${label})`);
}

function startPeerHttp(mode) {
  return new Promise((resolve, reject) => {
    const child = spawn(peer, ["http", mode], { stdio: ["ignore", "inherit", "pipe"] });
    let buffered = "";
    child.stderr.on("data", (chunk) => {
      buffered += chunk;
      const m = buffered.match(/listening (\S+)/);
      if (m) resolve({ child, url: m[1] });
    });
    child.on("exit", (code) => reject(new Error(`interop_peer http exited ${code}`)));
  });
}

function startSdkServer(json) {
  const sessions = {};
  const app = createMcpExpressApp();
  const makeServer = () => {
    const server = new McpServer({ name: "sdk-server", version: "2.0" });
    server.registerTool("echo", { description: "echo", inputSchema: { text: z.string() },
                                  outputSchema: { echoed: z.string() } },
      async ({ text }) => ({ content: [{ type: "text", text: JSON.stringify({ echoed: text + text }) }],
                             structuredContent: { echoed: text + text } }));
    server.registerTool("slow", { description: "slow", inputSchema: {} }, async (args, extra) => {
      await new Promise((res) => {
        const t = setTimeout(res, 5000);
        extra.signal.addEventListener("abort", () => { clearTimeout(t); res(); });
      });
      return { content: [{ type: "text", text: "slow done" }] };
    });
    for (let i = 0; i < 3; i++) server.registerTool("t" + i, { description: "t" }, async () => ({ content: [] }));
    server.registerResource("a", "res://a", { mimeType: "text/plain" },
                            async (uri) => ({ contents: [{ uri: uri.href, text: "hello" }] }));
    return server;
  };
  app.post("/mcp", async (req, res) => {
    const sid = req.headers["mcp-session-id"];
    let transport = sid ? sessions[sid] : undefined;
    if (!transport) {
      transport = new StreamableHTTPServerTransport({
        sessionIdGenerator: () => randomUUID(), enableJsonResponse: json,
        onsessioninitialized: (id) => { sessions[id] = transport; } });
      await makeServer().connect(transport);
    }
    await transport.handleRequest(req, res, req.body);
  });
  app.get("/mcp", async (req, res) => {
    const t = sessions[req.headers["mcp-session-id"]];
    if (!t) { res.status(400).end(); return; }
    await t.handleRequest(req, res);
  });
  app.delete("/mcp", async (req, res) => {
    const t = sessions[req.headers["mcp-session-id"]];
    if (!t) { res.status(404).end(); return; }
    await t.handleRequest(req, res);
  });
  return new Promise((resolve) => {
    const server = app.listen(0, "127.0.0.1", () =>
      resolve({ server, url: `http://127.0.0.1:${server.address().port}/mcp` }));
  });
}

function runPeerClient(url) {
  return new Promise((resolve) => {
    const child = spawn(peer, ["client", url], { stdio: ["ignore", "inherit", "inherit"] });
    child.on("exit", (code) => resolve(code));
  });
}

await driveOurServer(new StdioClientTransport({ command: peer, args: ["stdio"], stderr: "inherit" }), "stdio");
for (const mode of ["json", "sse"]) {
  const { child, url } = await startPeerHttp(mode);
  try {
    await driveOurServer(new StreamableHTTPClientTransport(new URL(url)), `http ${mode}`);
  } finally {
    child.kill();
  }
}
for (const json of [true, false]) {
  const { server, url } = await startSdkServer(json);
  const code = await runPeerClient(url);
  server.closeAllConnections?.();
  server.close();
  assert.equal(code, 0, `our client against the SDK server (${json ? "json" : "sse"})`);
  console.log(`ok   our client against the SDK server (${json ? "json" : "sse"})`);
}
console.log("interop: all passed");
process.exit(0);
