// Update notices through `zelnor mcp serve` of the built test executable, spawned by the public
// MCP SDK's client: the bridge forwards to the stand-in tool host behind an HTTPS origin on
// loopback, which also serves the release pointer at /downloads/stable.json (counted), and which
// records the tool names of the calls that reach the tool host.
//
//   node bridge_notice.mjs <zelnor-testing> <zelnor_tool_host>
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
  console.error("usage: bridge_notice.mjs <zelnor-testing> <zelnor_tool_host>");
  process.exit(2);
}

const fx = bridgeFixture({ prefix: "zelnor-bridge-notice-", zelnor, toolHostPath });
const {
  work, cleanups, check, freePort, Origin, startToolHost, bridgeEnv, profileDir, writeProfile,
  startBridge, until, sdkEndpoint,
} = fx;

// Passes a request on to the stand-in tool host's plain endpoint, recording the names of the
// tools called through it.
function proxyTo(target, called) {
  const u = new URL(target);
  return (req, res) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", () => {
      const bytes = Buffer.concat(chunks);
      try {
        const m = JSON.parse(bytes.toString("utf8"));
        if (m && m.method === "tools/call") called.push({ name: m.params.name, arguments: m.params.arguments });
      } catch {}
      const headers = { ...req.headers };
      delete headers.host;
      const up = http.request({ host: u.hostname, port: u.port, path: u.pathname, method: req.method, headers }, (r) => {
        res.writeHead(r.statusCode, r.headers);
        r.pipe(res);
      });
      up.on("error", () => { res.writeHead(502).end(); });
      up.end(bytes);
    });
  };
}

// ---- the stand-in tool host --------------------------------------------------------------------

// ---- checks ----------------------------------------------------------------------------------------

const toolHost = await startToolHost();

function pointer(version) {
  return JSON.stringify({ schema_version: 1, version, manifest_url: "https://127.0.0.1:1/m.json",
    manifest_sha256: "a".repeat(64) });
}

// A bridge of version 1.0.0 whose origin serves the tool host and a pointer to 1.1.0.
async function setup(extra, withOverride = true) {
  const home = fs.mkdtempSync(path.join(work, "n-"));
  const origin = new Origin(await freePort());
  const called = [];
  origin.handler = proxyTo(toolHost.url, called);
  origin.pointer = pointer("1.1.0");
  await origin.listen();
  writeProfile(home, origin, toolHost.token);
  const env = bridgeEnv(home, origin, {
    ZELNOR_UPDATE_CURRENT_VERSION: "1.0.0",
    ...(withOverride ? { ZELNOR_UPDATE_MANIFEST_URL: `${origin.issuer}downloads/stable.json` } : {}),
    ...extra,
  });
  delete env.ZELNOR_NO_UPDATE_CHECK;
  Object.assign(env, extra);
  const bridge = await startBridge(env);
  return { home, origin, called, bridge };
}

const BEGIN = "ZELNOR_INSTRUCTION_BEGIN: upgrade-flow";

await check("a newer release: the guide's body starts with the block and the notice is in _meta", async () => {
  const { origin, bridge } = await setup({});
  try {
    const guide = await bridge.client.callTool({ name: "zelnor_guide", arguments: { topic: "projects" } });
    assert.ok(!guide.isError, JSON.stringify(guide));
    const body = guide.structuredContent.body;
    assert.ok(body.startsWith(BEGIN + "\nUPGRADE_AVAILABLE 1.0.0 1.1.0 (auto_upgrade=false)\n"), body.slice(0, 200));
    assert.ok(body.includes("ZELNOR_INSTRUCTION_END\n\n"));
    assert.equal(body.split(BEGIN).length, 2);
    assert.equal(JSON.parse(guide.content[0].text).body, body);
    const notice = guide._meta["zelnor/updateNotice"];
    assert.equal(notice.status, "UPGRADE_AVAILABLE");
    assert.equal(notice.latest_version, "1.1.0");
    assert.equal(notice.current_version, "1.0.0");
    const projects = await bridge.client.callTool({ name: "zelnor_projects_list", arguments: {} });
    assert.equal(projects._meta?.["zelnor/updateNotice"], undefined);
    assert.ok(origin.pointerRequests >= 1);
  } finally {
    await bridge.client.close();
  }
});

await check("ZELNOR_NO_UPDATE_CHECK: no notice, no pointer request", async () => {
  const { origin, bridge } = await setup({ ZELNOR_NO_UPDATE_CHECK: "1" });
  try {
    const guide = await bridge.client.callTool({ name: "zelnor_guide", arguments: { topic: "projects" } });
    assert.ok(!guide.structuredContent.body.includes(BEGIN));
    assert.equal(guide._meta?.["zelnor/updateNotice"], undefined);
    assert.equal(origin.pointerRequests, 0);
  } finally {
    await bridge.client.close();
  }
});

await check("preference actions and refusals, each change mirrored to the service", async () => {
  const { home, called, bridge } = await setup({});
  const pref = (args) => bridge.client.callTool({ name: "zelnor_plugin_update_preference", arguments: args });
  try {
    // A forwarded call records the pointer's answer first.
    await bridge.client.callTool({ name: "zelnor_guide", arguments: { topic: "projects" } });
    const refusals = [
      [{ action: "later" }, '{"code":"INVALID_ARGUMENT","message":"Unsupported update preference action"}'],
      [{ action: "status", version: "next" }, '{"code":"INVALID_ARGUMENT","message":"Invalid semantic version"}'],
      [{ action: "upgrade", version: "9.9.9" }, null],
    ];
    for (const [args, text] of refusals) {
      const r = await pref(args);
      assert.equal(r.isError, true, JSON.stringify(r));
      if (text) assert.equal(r.content[0].text, text);
      else assert.equal(JSON.parse(r.content[0].text).code, "UPGRADE_FAILED");
    }
    assert.equal(called.filter((c) => c.name === "zelnor_plugin_update_preference").length, 0);
    const expected = [
      [{ action: "status" }, "UPGRADE_AVAILABLE"],
      [{ action: "snooze", version: "1.1.0" }, "SNOOZED"],
      [{ action: "auto_upgrade", enabled: false }, null],
      [{ action: "never" }, "DISABLED"],
      [{ action: "enable" }, null],
      [{ action: "disable" }, "DISABLED"],
    ];
    for (const [args, status] of expected) {
      const before = called.length;
      const r = await pref(args);
      assert.ok(!r.isError, JSON.stringify(r));
      if (status) assert.equal(r.structuredContent.status, status, JSON.stringify(args));
      assert.deepEqual(r._meta["zelnor/updateNotice"], r.structuredContent);
      await until(() => called.length > before, "the mirrored call");
      assert.deepEqual(called.at(-1), { name: "zelnor_plugin_update_preference", arguments: args });
    }
    const state = JSON.parse(fs.readFileSync(path.join(home, "state", "update-state.json"), "utf8"));
    assert.equal(state.disabled, true);
  } finally {
    await bridge.client.close();
  }
});


// ---- an SDK McpServer upstream that sends its own notices ------------------------------------------

const UPSTREAM_BLOCK = "ZELNOR_INSTRUCTION_BEGIN: upgrade-flow\nUPGRADE_AVAILABLE 0.0.1 9.9.9 (auto_upgrade=false)\nZELNOR_INSTRUCTION_END\n\n";
const UPSTREAM_NOTICE = { status: "UPGRADE_AVAILABLE", latest_version: "9.9.9" };

function buildNoticeUpstream() {
  const server = new McpServer({ name: "notice-upstream", version: "1" });
  server.registerTool("zelnor_guide", { description: "Guide.", inputSchema: { topic: z.string() } }, async ({ topic }) => {
    const out = { topic, source: "builtin", body: UPSTREAM_BLOCK + "Guide text", safety: "s" };
    return { content: [{ type: "text", text: JSON.stringify(out) }], structuredContent: out,
      _meta: { "zelnor/updateNotice": UPSTREAM_NOTICE, keep: 1 } };
  });
  server.registerTool("zelnor_projects_list", { description: "Projects.", inputSchema: {} }, async () => ({
    content: [{ type: "text", text: "{}" }], _meta: { "zelnor/updateNotice": UPSTREAM_NOTICE },
  }));
  return server;
}

for (const [latest, local] of [["1.1.0", true], ["1.0.0", false]]) {
  await check(`upstream notices are stripped (pointer ${latest}: ${local ? "the local one replaces them" : "none is added"})`, async () => {
    const origin = new Origin(await freePort());
    origin.handler = sdkEndpoint(buildNoticeUpstream);
    origin.pointer = pointer(latest);
    await origin.listen();
    const home = fs.mkdtempSync(path.join(work, "u-"));
    const env = bridgeEnv(home, origin, {
      ZELNOR_API_KEY: "zk_notice", ZELNOR_UPDATE_CURRENT_VERSION: "1.0.0",
      ZELNOR_UPDATE_MANIFEST_URL: `${origin.issuer}downloads/stable.json`,
    });
    delete env.ZELNOR_NO_UPDATE_CHECK;
    const bridge = await startBridge(env);
    try {
      const guide = await bridge.client.callTool({ name: "zelnor_guide", arguments: { topic: "projects" } });
      const body = guide.structuredContent.body;
      assert.ok(!body.includes("9.9.9"), body);
      assert.equal(JSON.parse(guide.content[0].text).body, body);
      assert.equal(guide._meta.keep, 1);
      if (local) {
        assert.ok(body.startsWith(BEGIN + "\nUPGRADE_AVAILABLE 1.0.0 1.1.0"), body);
        assert.ok(body.endsWith("ZELNOR_INSTRUCTION_END\n\nGuide text"), body);
        assert.equal(guide._meta["zelnor/updateNotice"].latest_version, "1.1.0");
      } else {
        assert.equal(body, "Guide text");
        assert.equal(guide._meta["zelnor/updateNotice"], undefined);
      }
      const projects = await bridge.client.callTool({ name: "zelnor_projects_list", arguments: {} });
      assert.equal(projects._meta?.["zelnor/updateNotice"], undefined);
    } finally {
      await bridge.client.close();
    }
  });
}

await fx.close();
process.exit(fx.failures() ? 1 : 0);
