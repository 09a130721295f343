// The tool surface against the public TypeScript SDK: the SDK's client drives the stand-in tool
// host (zelnor_tool_host) over streamable HTTP with a bearer token, lists the tools, calls every
// one (the SDK checks each structured result against the tool's output schema) and sends the
// refusal table as raw requests.
//   node tool_surface.mjs <path to zelnor_tool_host>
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
const gatewayCalls = async () => { host.stdin.write("calls\n"); return (await nextLine()).calls; };

const CONTRACT = {
  code: "INVALID_ARGUMENT",
  message: "The arguments do not satisfy this tool's product capability contract.",
  retry_action: "none", invocation_id: null, retry_after_ms: null,
};
const READ_ONLY = new Set(["zelnor_project_get", "zelnor_projects_list", "zelnor_resource_get",
                           "zelnor_resources_list", "zelnor_resource_download",
                           "zelnor_generation_quote", "zelnor_generation_models_list",
                           "zelnor_generation_get", "zelnor_canvas_read",
                           "zelnor_canvas_timeline_read", "zelnor_task_progress",
                           "zelnor_task_result", "zelnor_task_view"]);
const GENERATION_TOOLS = ["zelnor_generation_audio_start", "zelnor_generation_cancel",
  "zelnor_generation_get", "zelnor_generation_image_start", "zelnor_generation_models_list",
  "zelnor_generation_quote", "zelnor_generation_respond", "zelnor_generation_video_start"];
const CANVAS_TOOLS = ["zelnor_canvas_commit", "zelnor_canvas_read", "zelnor_canvas_run",
  "zelnor_canvas_run_cancel", "zelnor_canvas_timeline_commit", "zelnor_canvas_timeline_read"];
const TASK_TOOLS = ["zelnor_task_start", "zelnor_task_progress", "zelnor_task_respond",
  "zelnor_task_result", "zelnor_task_view"];
const EXPECTED_TOOLS = ["zelnor_project_create", "zelnor_project_delete", "zelnor_project_get",
  "zelnor_project_update", "zelnor_projects_list", "zelnor_resource_download",
  "zelnor_resource_get", "zelnor_resource_upload_begin", "zelnor_resource_upload_complete",
  "zelnor_resources_list", "zelnor_guide", ...GENERATION_TOOLS, ...CANVAS_TOOLS,
  ...TASK_TOOLS].sort();
// What the task result's receipt holds (one video and one text output): the Plom assessment.
const ASSESSMENT = { status: "ready", terminal_node_count: 1, completed_resource_count: 1,
                     completed_inline_output_count: 1 };

function transportFor(token) {
  return new StreamableHTTPClientTransport(new URL(ready.url), {
    requestInit: { headers: { Authorization: `Bearer ${token}`,
                              "X-Zelnor-Workspace-Id": ready.workspace } } });
}

// The calls that every tool accepts, with what they must return.
const upload = { project_id: "p1", client_request_id: "c-1", filename: "a.png",
                 content_type: "image/png", size_bytes: 1024, sha256: "ab".repeat(32) };
const CALLS = [
  ["zelnor_project_get", { project_id: "p1" }, (s) => s.title === "Launch film"],
  ["zelnor_projects_list", {}, (s) => s.items.length === 2],
  ["zelnor_project_create", { title: "New" }, (s) => s.title === "New" && s.type === "workflow_canvas"],
  ["zelnor_project_update", { project_id: "p1", title: "Renamed" }, (s) => s.title === "Renamed"],
  ["zelnor_project_delete", { project_id: "p1", confirm: true }, (s) => s.soft_deleted === true],
  ["zelnor_resource_get", { project_id: "p1", resource_id: "res-1", version_id: "ver-1" }, (s) => s.status === "ready"],
  ["zelnor_resources_list", { project_id: "p1" }, (s) => s.items.length === 1],
  ["zelnor_resource_download", { project_id: "p1", resource_id: "res-1", version_id: "ver-1" }, (s) => s.url.startsWith("https://")],
  ["zelnor_resource_upload_begin", upload, (s) => s.upload_id === "up-1"],
  ["zelnor_resource_upload_complete", { project_id: "p1", upload_id: "up-1" }, (s) => s.resource_id === "res-1"],
  ["zelnor_guide", { topic: "projects" }, (s) => s.topic === "projects" && s.source === "builtin" && s.body.length > 0],
  ["zelnor_task_start", { request_id: "sdk-r1", query: "make a film" }, (s) => s.task_id === "task-1" && s.status === "queued"],
  ["zelnor_task_progress", { task_id: "task-sdk-1" }, (s) => s.status === "running" && s.poll_after_seconds === 2],
  ["zelnor_task_respond", { task_id: "task-sdk-1", action_id: "act-1", decisions: [{ member_id: "m1", approved: true }] },
   (s) => s.decisions_saved === 1 && s.resume_queued === true],
  ["zelnor_task_result", { task_id: "task-1" }, (s) => s.receipt.delivery_status === "ready" && !("delivery_assessment" in s)],
  ["zelnor_task_view", { task_id: "task-1" }, (s) => s.nodes.length === 1],
];

const client = new Client({ name: "sdk-client", version: "1.0" });
const transport = transportFor(ready.token);
await client.connect(transport);
const { tools } = await client.listTools();
assert.deepEqual(tools.map((t) => t.name).sort(), EXPECTED_TOOLS);
for (const t of tools) {
  assert.equal(t.title, undefined, t.name);
  assert.equal(t._meta.securitySchemes.length, 1, t.name);
  assert.equal(t._meta.securitySchemes[0].type, "oauth2", t.name);
  assert.ok(Array.isArray(t._meta.securitySchemes[0].scopes), t.name);
  if (t.name === "zelnor_guide") {
    assert.deepEqual(t._meta, { securitySchemes: [{ type: "oauth2", scopes: [] }] });
    assert.deepEqual(t.annotations, { readOnlyHint: true, idempotentHint: true });
    continue;
  }
  assert.equal(t.annotations?.readOnlyHint, READ_ONLY.has(t.name) ? true : undefined, t.name);
  assert.equal(t.outputSchema.type, "object", t.name);
  assert.equal(t.inputSchema.type, "object", t.name);
}
assert.deepEqual(tools.find((t) => t.name === "zelnor_resource_download")._meta,
                 { securitySchemes: [{ type: "oauth2", scopes: ["resource:download", "resource:read"] }],
                   "ai.ostrande/extensions": ["ai.ostrande/artifact"] });
const start = tools.find((t) => t.name === "zelnor_task_start");
assert.deepEqual(start._meta.ui, { resourceUri: "ui://zelnor/task.html", visibility: ["model", "app"] });
assert.equal(start.inputSchema.allOf, undefined);
assert.deepEqual(start.inputSchema.required, ["request_id", "query"]);
assert.equal(tools.find((t) => t.name === "zelnor_task_result").description.includes("delivery evidence"), false);
console.log("ok   SDK client lists the tools with annotations and security schemes");

for (const [name, args, good] of CALLS) {
  const r = await client.callTool({ name, arguments: args });
  assert.notEqual(r.isError, true, `${name}: ${JSON.stringify(r.content)}`);
  assert.ok(good(r.structuredContent), `${name}: ${JSON.stringify(r.structuredContent)}`);
  assert.equal(r.content.length, 1, name);
  assert.deepEqual(JSON.parse(r.content[0].text), r.structuredContent, name);
}
console.log("ok   SDK client calls every tool and checks the results against their output schemas");

// Gateway failures reach the client as envelopes and nothing else.
for (const [project, code] of [["missing", "NOT_FOUND"], ["broken", "DEPENDENCY_UNAVAILABLE"]]) {
  const r = await client.callTool({ name: "zelnor_project_get", arguments: { project_id: project } });
  assert.equal(r.isError, true, project);
  assert.equal(r.content.length, 1, project);
  assert.equal(r.structuredContent, undefined, project);
  assert.equal(JSON.parse(r.content[0].text).code, code, project);
  assert.ok(!JSON.stringify(r).includes("host-marker"), project);
}
console.log("ok   gateway errors become envelopes without their own text");

// The refusal table, sent as raw JSON-RPC so that the bytes are exactly these.
let nextId = 1000;
async function rawCall(name, argumentsText) {
  const params = argumentsText === undefined ? `{"name":"${name}"}`
                                             : `{"name":"${name}","arguments":${argumentsText}}`;
  const body = `{"jsonrpc":"2.0","id":${nextId++},"method":"tools/call","params":${params}}`;
  const res = await fetch(ready.url, { method: "POST", body, headers: {
    "Content-Type": "application/json", Accept: "application/json, text/event-stream",
    Authorization: `Bearer ${ready.token}`, "X-Zelnor-Workspace-Id": ready.workspace,
    "Mcp-Session-Id": transport.sessionId, "Mcp-Protocol-Version": transport.protocolVersion ?? "2025-06-18" } });
  return res.json();
}
const before = await gatewayCalls();
const ENVELOPE_ROWS = [
  ["a repeated topic", "zelnor_guide", `{"topic":"tasks","topic":"tasks"}`],
  ["a valid project_id twice", "zelnor_project_get", `{"project_id":"p1","project_id":"p1"}`],
  ["title null", "zelnor_project_update", `{"project_id":"p1","title":null}`],
  ["a top-level array", "zelnor_projects_list", `[]`],
  ["a top-level string", "zelnor_projects_list", `"p1"`],
  ["a top-level null", "zelnor_projects_list", `null`],
  ["no arguments", "zelnor_projects_list", undefined],
];
for (const [label, name, args] of ENVELOPE_ROWS) {
  const answer = await rawCall(name, args);
  assert.ok(answer.result, `${label}: ${JSON.stringify(answer)}`);
  assert.equal(answer.result.isError, true, label);
  assert.equal(answer.result.content.length, 1, label);
  assert.equal(answer.result.structuredContent, undefined, label);
  assert.equal(answer.result.content[0].text, JSON.stringify(CONTRACT), label);
}
// An undeclared member breaks the published schema: the server refuses it as invalid params.
const undeclared = await rawCall("zelnor_project_create", `{"title":"T","type":"other"}`);
assert.equal(undeclared.error?.code, -32602, JSON.stringify(undeclared));
// A value after the arguments makes the whole message unreadable: a parse error.
const trailing = await rawCall("zelnor_project_get", `{"project_id":"p1"} 1`);
assert.equal(trailing.error?.code, -32700, JSON.stringify(trailing));
assert.equal(await gatewayCalls(), before, "no refused call reached a gateway");
const accepted = await rawCall("zelnor_projects_list", "{}");
assert.equal(accepted.result?.isError, undefined, JSON.stringify(accepted));
assert.equal(await gatewayCalls(), before + 1);
console.log("ok   the refusal table is answered before any gateway call");
await transport.terminateSession();
await client.close();

// A Plom personal key sees the Plom texts; a wrong bearer is refused.
const plom = new Client({ name: "sdk-client", version: "1.0" });
await plom.connect(transportFor(ready.plom_key));
const plomTools = (await plom.listTools()).tools;
const begin = plomTools.find((t) => t.name === "zelnor_resource_upload_begin");
assert.ok(begin.description.includes("Remote MCP cannot read a local path."));
assert.equal(begin.inputSchema.properties.size_bytes.maximum, 52428800);
assert.deepEqual(begin.annotations ?? {}, {});
// The Plom result: the task result's keys, then the delivery assessment (the SDK checks it
// against the Plom output schema).
const plomResult = await plom.callTool({ name: "zelnor_task_result", arguments: { task_id: "task-1" } });
assert.notEqual(plomResult.isError, true, JSON.stringify(plomResult.content));
assert.deepEqual(plomResult.structuredContent.delivery_assessment, ASSESSMENT);
assert.equal(plomResult.structuredContent.receipt.delivery_status, "ready");
assert.deepEqual(JSON.parse(plomResult.content[0].text), plomResult.structuredContent);
assert.ok(plomTools.find((t) => t.name === "zelnor_task_result").description
  .includes("\n\nPlom/Quilb delivery evidence: completed means execution ended."));
await plom.close();
await assert.rejects(new Client({ name: "sdk-client", version: "1.0" }).connect(transportFor("zcc_wrong")));
console.log("ok   a Plom key sees the Plom texts and its task result carries delivery_assessment; a wrong bearer is refused");

host.stdin.end();
console.log("tool surface: all passed");
process.exit(0);
