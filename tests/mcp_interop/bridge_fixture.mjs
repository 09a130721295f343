// The harness of the SDK checks of `zelnor mcp serve`: a private work folder, an HTTPS origin on
// 127.0.0.1 (a certificate made here with openssl, trusted by the test executable through
// ZELNOR_TEST_CA_FILE) that serves /multimodal/mcp through a handler and, when given one, a release
// pointer at /downloads/stable.json (both counted), the stand-in tool host process, the bridge's
// environment and plugin profile, and the SDK client that spawns the bridge over standard input and
// output as an assistant host does.
//
//   const fx = bridgeFixture({ prefix: "zelnor-bridge-sdk-", zelnor, toolHostPath });
//   await fx.check("name", async () => { ... });
//   await fx.close(); process.exit(fx.failures() === 0 ? 0 : 1);
import { spawn, execFileSync } from "node:child_process";
import fs from "node:fs";
import https from "node:https";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";
import { randomUUID } from "node:crypto";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { StreamableHTTPServerTransport } from "@modelcontextprotocol/sdk/server/streamableHttp.js";
import { ToolListChangedNotificationSchema } from "@modelcontextprotocol/sdk/types.js";

export const SCOPE = "project:read resource:download resource:read offline_access";

export function bridgeFixture({ prefix, zelnor, toolHostPath }) {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  fs.chmodSync(work, 0o700);
  const cleanups = [];
  let failures = 0;

  async function check(name, fn) {
    try {
      await fn();
      console.log(`ok   ${name}`);
    } catch (e) {
      failures++;
      console.log(`FAIL ${name}\n     ${e && e.stack ? e.stack : e}`);
    }
  }

  execFileSync("openssl", [
    "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1",
    "-addext", "subjectAltName=IP:127.0.0.1",
    "-keyout", path.join(work, "key.pem"), "-out", path.join(work, "cert.pem"),
  ], { stdio: "ignore" });
  const tls = { key: fs.readFileSync(path.join(work, "key.pem")), cert: fs.readFileSync(path.join(work, "cert.pem")) };

  async function freePort() {
    return new Promise((resolve) => {
      const s = net.createServer();
      s.listen(0, "127.0.0.1", () => {
        const { port } = s.address();
        s.close(() => resolve(port));
      });
    });
  }

  // An origin that answers /multimodal/mcp with handler(req, res) once it listens.
  class Origin {
    constructor(port) {
      this.port = port;
      this.seen = 0;
      this.handler = null;
      this.pointer = null;
      this.pointerRequests = 0;
      this.server = https.createServer(tls, (req, res) => {
        this.seen++;
        if (req.url.split("?")[0] === "/downloads/stable.json" && this.pointer) {
          this.pointerRequests++;
          res.writeHead(200, { "content-type": "application/json" }).end(this.pointer);
          return;
        }
        if (req.url.split("?")[0] !== "/multimodal/mcp" || !this.handler) {
          res.writeHead(404).end();
          return;
        }
        this.handler(req, res);
      });
      cleanups.push(() => new Promise((r) => { this.server.closeAllConnections?.(); this.server.close(() => r()); }));
    }
    get url() { return `https://127.0.0.1:${this.port}/multimodal/mcp`; }
    get issuer() { return `https://127.0.0.1:${this.port}/`; }
    listen() { return new Promise((r) => this.server.listen(this.port, "127.0.0.1", r)); }
  }

  async function startToolHost() {
    const child = spawn(toolHostPath, [], { stdio: ["pipe", "pipe", "inherit"] });
    cleanups.push(() => { child.stdin.end(); });
    const rl = readline.createInterface({ input: child.stdout });
    const first = await new Promise((resolve) => rl.once("line", resolve));
    const info = JSON.parse(first);
    const ask = (what) => new Promise((resolve) => {
      rl.once("line", (l) => resolve(JSON.parse(l)));
      child.stdin.write(what + "\n");
    });
    return { ...info, calls: async () => (await ask("calls")).calls };
  }

  function bridgeEnv(home, origin, extra = {}, issuer = origin.issuer) {
    const config = path.join(home, "client-config.json");
    fs.writeFileSync(config, JSON.stringify({
      dev: {
        issuer, mcp_url: origin.url, cli_client_id: "zelnor-cli-test",
        plugin_client_id: "zelnor-plugin-test", backend_id: "lane-a",
        plugin_callback_uri: "http://127.0.0.1:8766/callback",
      },
    }));
    return {
      HOME: home, XDG_CONFIG_HOME: path.join(home, "config"), PATH: "/usr/bin:/bin",
      ZELNOR_ENVIRONMENT: "dev", ZELNOR_CLIENT_CONFIG: config,
      ZELNOR_TEST_CA_FILE: path.join(work, "cert.pem"), ZELNOR_NO_UPDATE_CHECK: "1",
      ZELNOR_UPDATE_STATE_DIR: path.join(home, "state"), ...extra,
    };
  }

  function profileDir(home) { return path.join(home, "config", "zelnor", "dev"); }

  function writeProfile(home, origin, token, issuer = origin.issuer) {
    const dir = profileDir(home);
    fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
    for (let d = dir; d !== home; d = path.dirname(d)) fs.chmodSync(d, 0o700);
    const profile = {
      workspace_id: "ws-main", issuer, resource: origin.url,
      client_id: "zelnor-plugin-test", subject: "user-1",
      token: { access_token: token, token_type: "Bearer", refresh_token: "rt-plugin-1",
        expiry: new Date(Date.now() + 3600e3).toISOString().replace(/\.\d+Z$/, "Z") },
      grant_id: "grant-1", scope: SCOPE,
    };
    const file = path.join(dir, "plugin-credential.json");
    fs.writeFileSync(file, JSON.stringify(profile) + "\n", { mode: 0o600 });
    fs.chmodSync(file, 0o600);
  }

  // The host: the SDK client spawning `zelnor mcp serve`. Every line the bridge writes on standard
  // output must be a JSON-RPC message; anything else reaches onerror.
  async function startBridge(env) {
    const transport = new StdioClientTransport({ command: zelnor, args: ["mcp", "serve"], env, stderr: "pipe" });
    let stderr = "";
    const streamErrors = [];
    const client = new Client({ name: "sdk-host", version: "1" });
    const listChanged = [];
    client.setNotificationHandler(ToolListChangedNotificationSchema, () => { listChanged.push(Date.now()); });
    client.onerror = (e) => streamErrors.push(String(e));
    transport.stderr?.on("data", (d) => { stderr += d; });
    try {
      await client.connect(transport);
    } catch (e) {
      await new Promise((r) => setTimeout(r, 100));
      throw new Error(`the bridge did not start: ${e}; its standard error: ${stderr}`);
    }
    return { client, transport, listChanged, streamErrors, stderr: () => stderr };
  }

  async function until(cond, what) {
    for (let i = 0; i < 500; i++) {
      if (await cond()) return;
      await new Promise((r) => setTimeout(r, 20));
    }
    throw new Error(`timed out waiting for ${what}`);
  }

  function sdkEndpoint(build) {
    const sessions = new Map();
    return async (req, res, raw) => {
      if (raw === undefined) {
        const chunks = [];
        for await (const c of req) chunks.push(c);
        raw = Buffer.concat(chunks);
      }
      const body = raw.length ? JSON.parse(raw.toString("utf8")) : undefined;
      const id = req.headers["mcp-session-id"];
      let transport = id ? sessions.get(id) : undefined;
      if (!transport) {
        transport = new StreamableHTTPServerTransport({
          sessionIdGenerator: () => randomUUID(),
          onsessioninitialized: (sid) => sessions.set(sid, transport),
        });
        await build().connect(transport);
      }
      await transport.handleRequest(req, res, body);
    };
  }

  async function close() {
    for (const c of cleanups.reverse()) await c();
    fs.rmSync(work, { recursive: true, force: true });
  }

  return {
    work, cleanups, check, failures: () => failures, freePort, Origin, startToolHost, bridgeEnv,
    profileDir, writeProfile, startBridge, until, sdkEndpoint, close,
  };
}
