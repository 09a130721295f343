// Embedded canvas sessions against the public TypeScript SDK: the SDK's client drives the stand-in
// tool host (zelnor_tool_host) over streamable HTTP. The embed tool is never listed; a plain canvas
// read and the embed tool carry the session in _meta["zelnor/embedSession"] only, never in text or
// structured content; a read that names node_ids gets none.
//   node canvas_surface.mjs <path to zelnor_tool_host>
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createInterface } from "node:readline";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const hostPath = process.argv[2];
const host = spawn(hostPath, [], { stdio: ["pipe", "pipe", "ignore"] });
const lines = createInterface({ input: host.stdout })[Symbol.asyncIterator]();
const nextLine = async () => JSON.parse((await lines.next()).value);
const ready = await nextLine();
const token = ready.embed_token;
assert.ok(token.length > 0);

const client = new Client({ name: "sdk-client", version: "1.0" });
const transport = new StreamableHTTPClientTransport(new URL(ready.url), {
  requestInit: { headers: { Authorization: `Bearer ${ready.token}`,
                            "X-Zelnor-Workspace-Id": ready.workspace } } });
await client.connect(transport);

const { tools } = await client.listTools();
assert.ok(tools.some((t) => t.name === "zelnor_canvas_read"));
assert.ok(!tools.some((t) => t.name === "zelnor_canvas_embed_session"));
assert.ok(!JSON.stringify(tools).includes("zelnor_canvas_embed_session"));
console.log("ok   the embed tool is not listed");

// Nothing but _meta may hold the credential.
function expectConfined(r, label) {
  assert.ok(!JSON.stringify(r.content).includes(token), `${label}: text`);
  assert.ok(!JSON.stringify(r.structuredContent ?? null).includes(token), `${label}: structured`);
}

const SUMMARY = { project_id: "p1", workspace_id: "ws-main", canvas_id: "cv-1", thread_id: "th-1",
                  expires_at: "2030-01-01T00:00:00Z",
                  permissions: { can_read: true, can_write: true, can_execute: false } };

const read = await client.callTool({ name: "zelnor_canvas_read", arguments: { project_id: "p1" } });
assert.notEqual(read.isError, true, JSON.stringify(read));
assert.equal(read.structuredContent.project_id, "p1");
assert.equal(read.structuredContent.revision, "rev-1");
const attached = read._meta?.["zelnor/embedSession"];
assert.ok(attached, JSON.stringify(read._meta));
assert.equal(attached.access_token, token);
assert.deepEqual(attached.user, { user_id: 7, sub: "sub-7" });
assert.deepEqual({ ...attached, access_token: undefined, user: undefined },
                 { ...SUMMARY, access_token: undefined, user: undefined });
expectConfined(read, "plain read");
console.log("ok   a plain canvas read carries the session in _meta only");

const narrow = await client.callTool({ name: "zelnor_canvas_read",
                                       arguments: { project_id: "p1", node_ids: ["n1"] } });
assert.notEqual(narrow.isError, true, JSON.stringify(narrow));
assert.equal(narrow._meta?.["zelnor/embedSession"], undefined);
expectConfined(narrow, "node read");
console.log("ok   a read naming node_ids carries no session");

const embed = await client.callTool({ name: "zelnor_canvas_embed_session",
                                      arguments: { project_id: "p1" } });
assert.notEqual(embed.isError, true, JSON.stringify(embed));
assert.deepEqual(embed.structuredContent, SUMMARY);
assert.equal(embed.content.length, 1);
assert.deepEqual(JSON.parse(embed.content[0].text), SUMMARY);
assert.equal(embed._meta["zelnor/embedSession"].access_token, token);
expectConfined(embed, "embed tool");
console.log("ok   the embed tool answers the safe summary and the session in _meta");

const refused = await client.callTool({ name: "zelnor_canvas_embed_session",
                                        arguments: { project_id: "p 1" } });
assert.equal(refused.isError, true);
assert.deepEqual(JSON.parse(refused.content[0].text),
                 { code: "INVALID_ARGUMENT", field: "project_id",
                   message: "The arguments do not satisfy this tool's input constraints.",
                   reason: "schema_constraint", retry_action: "none" });
assert.equal(refused._meta, undefined);
console.log("ok   the embed tool refuses arguments outside its schema");

await transport.terminateSession();
await client.close();
host.stdin.end();
console.log("canvas surface: all passed");
process.exit(0);
