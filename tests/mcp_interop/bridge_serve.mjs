// `zelnor mcp serve` of the built test executable, spawned by the public MCP SDK's client over
// standard input and output as an assistant host does.
//
//   node bridge_serve.mjs <zelnor-testing> <zelnor_tool_host> [<zelnor_fake_oauth_server>]
//
// The bridge's `dev` environment is an HTTPS origin on 127.0.0.1 (a certificate made here with
// openssl, trusted by the test executable through ZELNOR_TEST_CA_FILE) whose /multimodal/mcp
// endpoint passes requests on to the stand-in tool host, or serves an SDK McpServer. The origin
// can be down (nothing listens), and it counts what reaches it.
import { spawn, execFileSync } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import https from "node:https";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import assert from "node:assert/strict";
import readline from "node:readline";
import { randomUUID } from "node:crypto";
import { z } from "zod";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";
import { McpServer, ResourceTemplate } from "@modelcontextprotocol/sdk/server/mcp.js";
import { StreamableHTTPServerTransport } from "@modelcontextprotocol/sdk/server/streamableHttp.js";
import {
  ListResourceTemplatesRequestSchema,
  ListResourcesRequestSchema,
  McpError,
  ToolListChangedNotificationSchema,
} from "@modelcontextprotocol/sdk/types.js";
import { bridgeFixture, SCOPE } from "./bridge_fixture.mjs";

const [zelnor, toolHostPath, oauthServerPath] = process.argv.slice(2);
if (!zelnor || !toolHostPath) {
  console.error("usage: bridge_serve.mjs <zelnor-testing> <zelnor_tool_host>");
  process.exit(2);
}

const fx = bridgeFixture({ prefix: "zelnor-bridge-sdk-", zelnor, toolHostPath });
const {
  work, cleanups, check, freePort, Origin, startToolHost, bridgeEnv, profileDir, writeProfile,
  startBridge, until, sdkEndpoint,
} = fx;

// Passes a request on to the stand-in tool host's plain endpoint and streams the answer back.
function proxyTo(target) {
  const u = new URL(target);
  return (req, res) => {
    const headers = { ...req.headers };
    delete headers.host;
    const up = http.request({ host: u.hostname, port: u.port, path: u.pathname, method: req.method, headers }, (r) => {
      res.writeHead(r.statusCode, r.headers);
      r.pipe(res);
    });
    up.on("error", () => { res.writeHead(502).end(); });
    req.pipe(up);
  };
}

async function expectMcpError(promise) {
  try {
    await promise;
  } catch (e) {
    assert.ok(e instanceof McpError, `not a JSON-RPC error: ${e}`);
    return e;
  }
  throw new Error("the call succeeded");
}

// ---- checks ----------------------------------------------------------------------------------------

const toolHost = await startToolHost();

await check("upstream down: the built-in catalogue, a refused first call, then the live catalogue", async () => {
  const home = fs.mkdtempSync(path.join(work, "down-"));
  const origin = new Origin(await freePort());
  origin.handler = proxyTo(toolHost.url);
  writeProfile(home, origin, toolHost.token);
  const bridge = await startBridge(bridgeEnv(home, origin));
  try {
    const tools = await bridge.client.listTools();
    assert.equal(tools.tools.length, 31);
    const templates = await bridge.client.listResourceTemplates();
    assert.deepEqual(templates.resourceTemplates.map((t) => [t.name, t.uriTemplate, t.mimeType]),
      [["zelnor-ui", "ui://zelnor/{+path}", "text/html;profile=mcp-app"]]);

    const refused = await expectMcpError(bridge.client.callTool({ name: "zelnor_projects_list", arguments: {} }));
    assert.equal(refused.code, -32000);
    assert.equal(refused.data.code, "PLUGIN_CONNECTION_UNAVAILABLE");
    assert.equal(refused.data.operation_forwarded, false);
    assert.equal(origin.seen, 0);
    const cache = path.join(profileDir(home), "plugin-catalog-cache.json");
    assert.ok(!fs.existsSync(cache));

    await origin.listen();
    const live = await bridge.client.callTool({ name: "zelnor_projects_list", arguments: {} });
    assert.ok(!live.isError, JSON.stringify(live));
    assert.deepEqual(live.structuredContent.items.map((p) => p.project_id), ["p1", "p2"]);
    await until(() => bridge.listChanged.length > 0, "tools/list_changed");
    assert.equal(fs.statSync(cache).mode & 0o777, 0o600);
    const cached = JSON.parse(fs.readFileSync(cache, "utf8"));
    assert.ok(cached.tools.some((t) => t.name === "zelnor_projects_list"));
    assert.deepEqual(bridge.streamErrors, []);
  } finally {
    await bridge.client.close();
  }
});

await check("a cache with resources is served without the fallback template", async () => {
  const home = fs.mkdtempSync(path.join(work, "cache-"));
  const origin = new Origin(await freePort());  // never listens
  writeProfile(home, origin, toolHost.token);
  fs.writeFileSync(path.join(profileDir(home), "plugin-catalog-cache.json"), JSON.stringify({
    tools: [{ name: "cached_tool", inputSchema: { type: "object" } }],
    resources: [{ uri: "ui://zelnor/task.html", name: "task", mimeType: "text/html;profile=mcp-app" }],
  }), { mode: 0o600 });
  const bridge = await startBridge(bridgeEnv(home, origin));
  try {
    assert.deepEqual((await bridge.client.listTools()).tools.map((t) => t.name), ["cached_tool"]);
    assert.deepEqual((await bridge.client.listResources()).resources.map((r) => r.uri), ["ui://zelnor/task.html"]);
    assert.deepEqual((await bridge.client.listResourceTemplates()).resourceTemplates, []);
  } finally {
    await bridge.client.close();
  }
});

await check("no profile: sign-in required, and a sign-in made meanwhile is used by the next call", async () => {
  const home = fs.mkdtempSync(path.join(work, "signin-"));
  const origin = new Origin(await freePort());
  origin.handler = proxyTo(toolHost.url);
  await origin.listen();
  const bridge = await startBridge(bridgeEnv(home, origin));
  try {
    const seenBefore = origin.seen;
    const refused = await expectMcpError(bridge.client.callTool({ name: "zelnor_projects_list", arguments: {} }));
    assert.equal(refused.code, -32000);
    assert.equal(refused.data.code, "PLUGIN_AUTH_REQUIRED");
    assert.equal(refused.data.retry_action, "plugin_login");
    assert.equal(refused.data.operation_forwarded, false);
    assert.ok(refused.data.recovery_url.endsWith("/install/plugin.md"), refused.data.recovery_url);
    assert.ok(refused.message.includes("PLUGIN_AUTH_REQUIRED: Zelnor Plugin is not signed in yet. Run `zelnor --environment dev auth plugin-login`"), refused.message);
    assert.equal(origin.seen, seenBefore);

    writeProfile(home, origin, toolHost.token);
    const ok = await bridge.client.callTool({ name: "zelnor_projects_list", arguments: {} });
    assert.ok(!ok.isError, JSON.stringify(ok));
    assert.deepEqual(bridge.streamErrors, []);
  } finally {
    await bridge.client.close();
  }
});

await check("standard output carries JSON-RPC messages only, and a closed input ends serving with exit 0", async () => {
  const home = fs.mkdtempSync(path.join(work, "stdout-"));
  const origin = new Origin(await freePort());
  origin.handler = proxyTo(toolHost.url);
  await origin.listen();
  writeProfile(home, origin, toolHost.token);
  const child = spawn(zelnor, ["mcp", "serve"], { env: bridgeEnv(home, origin), stdio: ["pipe", "pipe", "pipe"] });
  let out = "", err = "";
  child.stdout.on("data", (d) => { out += d; });
  child.stderr.on("data", (d) => { err += d; });
  const send = (m) => child.stdin.write(JSON.stringify({ jsonrpc: "2.0", ...m }) + "\n");
  send({ id: 1, method: "initialize", params: { protocolVersion: "2025-06-18", capabilities: {}, clientInfo: { name: "raw", version: "1" } } });
  send({ method: "notifications/initialized" });
  send({ id: 2, method: "tools/list" });
  send({ id: 3, method: "tools/call", params: { name: "zelnor_projects_list", arguments: {} } });
  send({ id: 4, method: "tools/call", params: { name: "zelnor_project_get", arguments: { project_id: "missing" } } });
  // Both calls answered: the end of the input would cancel one still running.
  const answered = (id) => out.split("\n").some((l) => l.includes(`"id":${id}`));
  await until(() => answered(3) && answered(4), "the answers of both calls");
  child.stdin.end();
  const timer = setTimeout(() => child.kill("SIGKILL"), 30000);
  const code = await new Promise((r) => child.on("exit", r));
  clearTimeout(timer);
  assert.equal(code, 0, err);
  assert.ok(out.endsWith("\n"));
  const ids = [];
  for (const line of out.slice(0, -1).split("\n")) {
    const m = JSON.parse(line);
    assert.equal(m.jsonrpc, "2.0", line);
    ids.push(m.id);
  }
  assert.deepEqual(ids.sort(), [1, 2, 3, 4]);
});

// ---- an SDK McpServer as upstream ---------------------------------------------------------------

const KEY = "zk_sdk/Key+7=end";
const KEY_ENCODED = encodeURIComponent(KEY);
const upstreamEvents = [];

function buildUpstream() {
  const server = new McpServer({ name: "sdk-upstream", version: "3.1.0" });
  server.registerTool("zelnor_echo", {
    title: "Echo",
    description: "Echoes what it is given.",
    inputSchema: { text: z.string() },
    outputSchema: { echoed: z.string(), nested: z.object({ k: z.string() }) },
    annotations: { readOnlyHint: true, openWorldHint: false },
    _meta: { ui: { resourceUri: "ui://zelnor/echo.html" }, "zelnor/extra": [1, 2.50, "x"] },
  }, async ({ text }) => ({
    content: [{ type: "text", text: `key ${KEY} and ${KEY_ENCODED}: ${text}` }],
    structuredContent: { echoed: text + KEY, nested: { k: KEY_ENCODED } },
    _meta: { "zelnor/key": KEY },
  }));
  server.registerTool("zelnor_fail", { description: "Fails.", inputSchema: {} }, async () => {
    throw new Error(`refused ${KEY}`);  // an error result
  });
  server.registerTool("zelnor_rpc_fail", { description: "Fails.", inputSchema: {} }, async () => ({ content: [] }));
  server.registerTool("zelnor_slow", { description: "Waits.", inputSchema: {} }, async (_args, extra) => {
    upstreamEvents.push("slow started");
    await new Promise((resolve) => {
      if (extra.signal.aborted) resolve();
      extra.signal.addEventListener("abort", () => { upstreamEvents.push("slow cancelled"); resolve(); });
    });
    return { content: [] };
  });
  server.registerResource("card", "ui://zelnor/echo.html", {
    title: "Echo card", description: "The card.", mimeType: "text/html;profile=mcp-app",
    _meta: { ui: { prefersBorder: true } },
  }, async (uri) => ({ contents: [{ uri: uri.href, mimeType: "text/html", text: `<p>${KEY}</p>`, _meta: { k: KEY } }] }));
  server.registerResource("files", new ResourceTemplate("file:///{name}", { list: undefined }), {
    title: "Files", mimeType: "text/plain",
  }, async (uri) => ({ contents: [{ uri: uri.href, text: "file" }] }));
  // Icons are given on the listing, which the SDK's registration does not carry.
  const list = server.server._requestHandlers.get("tools/list");
  server.server._requestHandlers.set("tools/list", async (req, extra) => {
    const out = await list(req, extra);
    for (const t of out.tools) t.icons = [{ src: `https://icons.example/${t.name}.png`, mimeType: "image/png", sizes: ["32x32"] }];
    return out;
  });
  // A JSON-RPC error answer whose message and data hold the key.
  const call = server.server._requestHandlers.get("tools/call");
  server.server._requestHandlers.set("tools/call", async (req, extra) => {
    if (req.params.name === "zelnor_rpc_fail") throw new McpError(-32010, `refused ${KEY}`, { key: KEY });
    return call(req, extra);
  });
  return server;
}

// Stateful sessions of the SDK upstream, on any number of listeners.
await check("an SDK McpServer upstream: definitions, redaction of the injected key, cancellation", async () => {
  const endpoint = sdkEndpoint(buildUpstream);
  const origin = new Origin(await freePort());
  origin.handler = endpoint;
  await origin.listen();
  const plain = http.createServer((req, res) => endpoint(req, res));
  await new Promise((r) => plain.listen(0, "127.0.0.1", r));
  cleanups.push(() => new Promise((r) => { plain.closeAllConnections?.(); plain.close(() => r()); }));
  const direct = new Client({ name: "direct", version: "1" });
  await direct.connect(new StreamableHTTPClientTransport(new URL(`http://127.0.0.1:${plain.address().port}/multimodal/mcp`)));

  const home = fs.mkdtempSync(path.join(work, "sdk-"));
  const bridge = await startBridge(bridgeEnv(home, origin, { ZELNOR_API_KEY: KEY }));
  try {
    // Every definition as the upstream lists it.
    assert.deepEqual(await bridge.client.listTools(), await direct.listTools());
    assert.deepEqual(await bridge.client.listResources(), await direct.listResources());
    assert.deepEqual(await bridge.client.listResourceTemplates(), await direct.listResourceTemplates());
    const echo = (await bridge.client.listTools()).tools.find((t) => t.name === "zelnor_echo");
    assert.equal(echo.title, "Echo");
    assert.equal(echo.icons[0].src, "https://icons.example/zelnor_echo.png");
    assert.deepEqual(echo._meta["zelnor/extra"], [1, 2.5, "x"]);
    assert.ok(echo.outputSchema.properties.nested);

    // The key never comes back: text, structured content, _meta, errors, resource reads.
    const echoed = await bridge.client.callTool({ name: "zelnor_echo", arguments: { text: "hi" } });
    const all = JSON.stringify(echoed);
    assert.ok(!all.includes(KEY) && !all.includes(KEY_ENCODED), all);
    assert.equal(echoed.content[0].text, "key [REDACTED] and [REDACTED]: hi");
    assert.deepEqual(echoed.structuredContent, { echoed: "hi[REDACTED]", nested: { k: "[REDACTED]" } });
    assert.deepEqual(echoed._meta, { "zelnor/key": "[REDACTED]" });
    const failedResult = await bridge.client.callTool({ name: "zelnor_fail", arguments: {} });
    assert.equal(failedResult.isError, true);
    assert.ok(!JSON.stringify(failedResult).includes(KEY) && JSON.stringify(failedResult).includes("refused [REDACTED]"), JSON.stringify(failedResult));
    const failed = await expectMcpError(bridge.client.callTool({ name: "zelnor_rpc_fail", arguments: {} }));
    assert.equal(failed.code, -32010);
    assert.ok(failed.message.includes("refused [REDACTED]") && !failed.message.includes(KEY), failed.message);
    assert.equal(failed.data, undefined);
    const read = await bridge.client.readResource({ uri: "ui://zelnor/echo.html" });
    assert.ok(!JSON.stringify(read).includes(KEY), JSON.stringify(read));
    assert.equal(read.contents[0].text, "<p>[REDACTED]</p>");

    // The host's cancellation ends the forwarded call upstream.
    const abort = new AbortController();
    const slow = bridge.client.callTool({ name: "zelnor_slow", arguments: {} }, undefined, { signal: abort.signal });
    await until(() => upstreamEvents.includes("slow started"), "the upstream call");
    abort.abort();
    await assert.rejects(slow);
    await until(() => upstreamEvents.includes("slow cancelled"), "the upstream cancellation");
    assert.deepEqual(bridge.streamErrors, []);
  } finally {
    await bridge.client.close();
    await direct.close();
  }
});

await check("a host that closes the bridge's input during a slow call: the call is cancelled and the bridge ends by itself", async () => {
  const origin = new Origin(await freePort());
  origin.handler = sdkEndpoint(buildUpstream);
  await origin.listen();
  const home = fs.mkdtempSync(path.join(work, "closed-"));
  const bridge = await startBridge(bridgeEnv(home, origin, { ZELNOR_API_KEY: KEY }));
  // The SDK's close ends the bridge's input, and signals it only when it still runs 2 s later.
  const child = bridge.transport._process;
  const signalled = [];
  const kill = child.kill.bind(child);
  child.kill = (sig) => { signalled.push(sig); return kill(sig); };
  const exited = new Promise((r) => child.once("exit", (code, signal) => r({ code, signal })));

  upstreamEvents.length = 0;
  const slow = bridge.client.callTool({ name: "zelnor_slow", arguments: {} });
  slow.catch(() => {});
  await until(() => upstreamEvents.includes("slow started"), "the upstream call");
  await bridge.client.close();
  assert.deepEqual(await exited, { code: 0, signal: null }, bridge.stderr());
  assert.deepEqual(signalled, [], "the bridge ran on until the host signalled it");
  await assert.rejects(slow);
  await until(() => upstreamEvents.includes("slow cancelled"), "the upstream cancellation");
  assert.deepEqual(bridge.streamErrors, []);
});

await check("a resource listing with a further page stops the bridge with exit 3", async () => {
  const origin = new Origin(await freePort());
  origin.handler = sdkEndpoint(() => {
    const server = new McpServer({ name: "paged", version: "1" });
    server.registerTool("zelnor_guide", { description: "Guide.", inputSchema: {} }, async () => ({ content: [] }));
    server.server.registerCapabilities({ resources: {} });
    server.server.setRequestHandler(ListResourcesRequestSchema, async () => ({ resources: [], nextCursor: "page-2" }));
    server.server.setRequestHandler(ListResourceTemplatesRequestSchema, async () => ({ resourceTemplates: [] }));
    return server;
  });
  await origin.listen();
  const home = fs.mkdtempSync(path.join(work, "paged-"));
  const child = spawn(zelnor, ["mcp", "serve"], { env: bridgeEnv(home, origin, { ZELNOR_API_KEY: KEY }), stdio: ["pipe", "pipe", "pipe"] });
  let out = "", err = "";
  child.stdout.on("data", (d) => { out += d; });
  child.stderr.on("data", (d) => { err += d; });
  const timer = setTimeout(() => child.kill("SIGKILL"), 30000);
  const code = await new Promise((r) => child.on("exit", r));
  clearTimeout(timer);
  assert.equal(code, 3, `exit ${code}; standard error: ${err}`);
  assert.equal(out, "");
  assert.equal(JSON.parse(err.trim().split("\n").pop()).error.code, "PLUGIN_CONNECTION_FAILED");
});

// ---- the replay after a 401 (managed profile, the sign-in tests' fake token endpoint) ------------

async function startOAuthServer(home, forwardTo, suffix) {
  const body = path.join(home, "token.json");
  fs.writeFileSync(body, JSON.stringify({
    access_token: "at-new-" + suffix, refresh_token: "rt-new-" + suffix, token_type: "Bearer",
    expires_in: 3600, scope: SCOPE, issuer: "@ISSUER@", resource: "@ISSUER@multimodal/mcp",
    client_id: "zelnor-plugin-test", subject: "user-1", workspace_id: "ws-main", grant_id: "grant-1",
  }));
  const child = spawn(oauthServerPath, ["--token", `200:${body}`, "--forward", `/multimodal/mcp=${forwardTo}`],
    { stdio: ["pipe", "pipe", "inherit"] });
  cleanups.push(() => { child.stdin.end(); });
  const events = [];
  const rl = readline.createInterface({ input: child.stdout });
  const ready = await new Promise((resolve) => {
    rl.on("line", (l) => {
      const e = JSON.parse(l);
      if (e.event === "ready") resolve(e);
      else events.push(e);
    });
  });
  return { ...ready, tokenRequests: () => events.filter((e) => e.event === "request" && e.n > 0).length };
}

if (oauthServerPath) {
  await check("a 401 on a reused session: a read-only tool is sent again after one refresh, a start never", async () => {
    const calls = { zelnor_projects_list: 0, zelnor_task_start: 0 };
    const bearers = [];
    const endpoint = sdkEndpoint(() => {
      const server = new McpServer({ name: "replay", version: "1" });
      server.registerResource("task", "ui://zelnor/task.html", { mimeType: "text/html;profile=mcp-app" },
        async (uri) => ({ contents: [{ uri: uri.href, text: "<p>" }] }));
      server.registerResource("cards", new ResourceTemplate("ui://zelnor/cards/{name}", { list: undefined }), {},
        async (uri) => ({ contents: [{ uri: uri.href, text: "<p>" }] }));
      for (const name of Object.keys(calls)) {
        server.registerTool(name, { description: name, inputSchema: {} }, async () => {
          calls[name]++;
          return { content: [{ type: "text", text: "done" }] };
        });
      }
      return server;
    });
    // The service endpoint, reached through the token endpoint's origin; it can refuse the next
    // tool call with 401.
    let refuseNext = 0;
    const upstream = http.createServer(async (req, res) => {
      bearers.push(req.headers.authorization);
      if (req.method === "POST" && refuseNext > 0) {
        const chunks = [];
        for await (const c of req) chunks.push(c);
        if (Buffer.concat(chunks).toString("utf8").includes('"tools/call"')) {
          refuseNext--;
          res.writeHead(401, { "Content-Type": "application/json" }).end('{"error":"invalid_token"}');
          return;
        }
        endpoint(req, res, Buffer.concat(chunks));
        return;
      }
      endpoint(req, res);
    });
    await new Promise((r) => upstream.listen(0, "127.0.0.1", r));
    cleanups.push(() => new Promise((r) => { upstream.closeAllConnections?.(); upstream.close(() => r()); }));

    const home = fs.mkdtempSync(path.join(work, "replay-"));
    const oauth = await startOAuthServer(home, `http://127.0.0.1:${upstream.address().port}/multimodal/mcp`, "2");
    const service = { issuer: oauth.issuer, url: oauth.issuer + "multimodal/mcp" };
    writeProfile(home, service, "at-old-1");
    const bridge = await startBridge(bridgeEnv(home, service, { ZELNOR_TEST_CA_FILE: oauth.ca_file }));
    try {
      // The start-up probe listed everything and holds the session these calls reuse.
      refuseNext = 1;
      const listed = await bridge.client.callTool({ name: "zelnor_projects_list", arguments: {} });
      assert.ok(!listed.isError, JSON.stringify(listed));
      assert.equal(calls.zelnor_projects_list, 1);
      assert.equal(oauth.tokenRequests(), 1);
      assert.ok(bearers.includes("Bearer at-new-2"), JSON.stringify(bearers));

      refuseNext = 1;
      let started;
      try {
        started = await bridge.client.callTool({ name: "zelnor_task_start", arguments: {} });
      } catch (e) {
        started = { isError: true, error: String(e) };
      }
      assert.equal(started.isError, true, JSON.stringify(started));
      assert.equal(calls.zelnor_task_start, 0);
      assert.equal(oauth.tokenRequests(), 1);
    } finally {
      await bridge.client.close();
    }
  });
}

await fx.close();
const failures = fx.failures();
console.log(failures === 0 ? "all bridge checks passed" : `${failures} bridge check(s) failed`);
process.exit(failures === 0 ? 0 : 1);
