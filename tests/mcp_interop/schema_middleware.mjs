// The input-schema middleware against the public TypeScript SDK: the SDK's client drives two stand-in
// tool hosts (zelnor_tool_host --schema-middleware), one with the service's settings and one with an
// input schema patch, over streamable HTTP with a bearer token.
//   node schema_middleware.mjs <path to zelnor_tool_host>
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createInterface } from "node:readline";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const hostPath = process.argv[2];

async function startHost(args) {
  const host = spawn(hostPath, args, { stdio: ["pipe", "pipe", "ignore"] });
  const lines = createInterface({ input: host.stdout })[Symbol.asyncIterator]();
  const nextLine = async () => JSON.parse((await lines.next()).value);
  const ready = await nextLine();
  const gatewayCalls = async () => { host.stdin.write("calls\n"); return (await nextLine()).calls; };
  const client = new Client({ name: "sdk-client", version: "1.0" });
  await client.connect(new StreamableHTTPClientTransport(new URL(ready.url), {
    requestInit: { headers: { Authorization: `Bearer ${ready.token}`,
                              "X-Zelnor-Workspace-Id": ready.workspace } } }));
  return { host, client, gatewayCalls };
}

const fiveMember = (field, reason) => JSON.stringify({
  code: "INVALID_ARGUMENT", field,
  message: "The arguments do not satisfy this tool's input constraints.",
  reason, retry_action: "none",
});

function refusal(result, label) {
  assert.equal(result.isError, true, `${label}: ${JSON.stringify(result)}`);
  assert.equal(result.content.length, 1, label);
  assert.equal(result.structuredContent, undefined, label);
  return result.content[0].text;
}

// ---- the service's settings: trusted schemas and the task start rules
{
  const { host, client, gatewayCalls } = await startHost(["--schema-middleware"]);
  const before = await gatewayCalls();

  const start = await client.callTool({ name: "zelnor_task_start", arguments: {
    request_id: "req-1", query: "Make a launch film", conversation_mode: "existing",
    project_id: "p1" } });
  const envelope = JSON.parse(refusal(start, "task start"));
  assert.equal(envelope.code, "INVALID_ARGUMENT");
  assert.equal(envelope.field, "conversation_id");
  assert.equal(envelope.reason, "required");
  console.log("ok   a task start in an existing conversation without its id is refused by its rules");

  const wrongType = await client.callTool({ name: "zelnor_canvas_read",
                                            arguments: { project_id: 42 } });
  assert.equal(refusal(wrongType, "trusted wrong type"), fiveMember("project_id", "schema_constraint"));
  const unknown = await client.callTool({ name: "zelnor_generation_get",
                                          arguments: { generation_id: "g1", extra: true } });
  assert.equal(refusal(unknown, "trusted unknown member"), fiveMember("arguments", "invalid_format"));
  console.log("ok   a call that breaks a trusted schema gets the five-member envelope");

  assert.equal(await gatewayCalls(), before, "no refused call reached a gateway");
  await client.close();
  host.stdin.end();
}

// ---- a configured patch
{
  const patches = JSON.stringify({ zelnor_project_create: {
    required: ["title"], properties: { title: { maxLength: 12, pattern: "^[A-Z]" } } } });
  const { host, client, gatewayCalls } = await startHost(["--schema-middleware", "--patches", patches]);
  const { tools } = await client.listTools();
  const create = tools.find((t) => t.name === "zelnor_project_create");
  assert.equal(create.inputSchema.properties.title.maxLength, 12, JSON.stringify(create.inputSchema));
  assert.equal(create.inputSchema.properties.title.pattern, "^[A-Z]");
  assert.ok(create.inputSchema.required.includes("title"));
  const get = tools.find((t) => t.name === "zelnor_project_get");
  assert.equal(get.inputSchema.properties.project_id.maxLength, undefined);
  console.log("ok   a configured patch narrows the listed input schema of its tool only");

  const before = await gatewayCalls();
  const long = await client.callTool({ name: "zelnor_project_create",
                                       arguments: { title: "A title far too long" } });
  assert.equal(refusal(long, "patched title"), fiveMember("title", "schema_constraint"));
  const lower = await client.callTool({ name: "zelnor_project_create", arguments: { title: "launch" } });
  assert.equal(refusal(lower, "patched pattern"), fiveMember("title", "schema_constraint"));
  assert.equal(await gatewayCalls(), before, "refused calls reached no gateway");
  const fine = await client.callTool({ name: "zelnor_project_create", arguments: { title: "Launch" } });
  assert.notEqual(fine.isError, true, JSON.stringify(fine));
  assert.equal(await gatewayCalls(), before + 1);
  console.log("ok   a call that breaks the patch is refused with the patch's field");
  await client.close();
  host.stdin.end();
}

console.log("schema middleware: all passed");
process.exit(0);
