// The generation tools against the public TypeScript SDK: the SDK's client lists them on the
// stand-in tool host (zelnor_tool_host) and reads one running generation again and again; the
// SDK checks every structured result against the tool's output schema.
//   node generation_tools.mjs <path to zelnor_tool_host>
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

const client = new Client({ name: "sdk-client", version: "1.0" });
const transport = new StreamableHTTPClientTransport(new URL(ready.url), {
  requestInit: { headers: { Authorization: `Bearer ${ready.token}`,
                            "X-Zelnor-Workspace-Id": ready.workspace } } });
await client.connect(transport);

// The listing: the card on the three starts only, published schemas without their rules.
const { tools } = await client.listTools();
const byName = Object.fromEntries(tools.map((t) => [t.name, t]));
const CARD = { resourceUri: "ui://zelnor/task.html", visibility: ["model", "app"] };
for (const name of ["zelnor_generation_quote", "zelnor_generation_models_list",
                    "zelnor_generation_image_start", "zelnor_generation_video_start",
                    "zelnor_generation_audio_start", "zelnor_generation_get",
                    "zelnor_generation_respond", "zelnor_generation_cancel"]) {
  const t = byName[name];
  assert.ok(t, name);
  assert.deepEqual(t._meta.ui, name.endsWith("_start") ? CARD : undefined, name);
  for (const k of ["allOf", "anyOf", "oneOf", "not", "if", "then", "else"]) {
    assert.equal(t.inputSchema[k], undefined, `${name} ${k}`);
  }
  assert.equal(t.outputSchema.type, "object", name);
}
assert.ok(byName.zelnor_generation_get.description.endsWith(
  "do not call it from the model unless the user explicitly asks to re-check."));
assert.equal((byName.zelnor_generation_audio_start.description.match(
  /and delivers exactly one file except when video-dubbing returns multiple audio files/g) ?? []).length, 1);
console.log("ok   SDK client lists the generation tools with the card on the starts");

// A start answers the generation as the gateway reported it, never paced.
const before = await gatewayCalls();
const started = await client.callTool({ name: "zelnor_generation_image_start",
                                        arguments: { client_request_id: "sdk-1", prompt: "a cat" } });
assert.notEqual(started.isError, true, JSON.stringify(started.content));
assert.equal(started.structuredContent.generation_id, "gen-sdk-1");
assert.equal(started.structuredContent.prompt, "a cat on a sofa");
assert.equal(started.structuredContent.poll_after_seconds, 1);

// Repeated reads of the same running generation: the delay doubles up to 6 seconds and the
// prompt, output name and resolved parameters the caller already has are left out.
const id = "gen-sdk-1";
const expected = [1, 2, 4, 6, 6];
for (const [i, delay] of expected.entries()) {
  const r = await client.callTool({ name: "zelnor_generation_get", arguments: { generation_id: id } });
  assert.notEqual(r.isError, true, JSON.stringify(r.content));
  const view = r.structuredContent;
  assert.deepEqual(JSON.parse(r.content[0].text), view);
  assert.equal(view.generation_id, id);
  assert.equal(view.poll_after_seconds, delay, `read ${i + 1}`);
  for (const member of ["prompt", "output_name", "resolved"]) {
    assert.equal(member in view, i === 0, `read ${i + 1}: ${member}`);
  }
  assert.equal(view.canvas_url, "https://zelnor-test.example/canvas/p1");
}
assert.equal(await gatewayCalls(), before + 1 + expected.length);
console.log("ok   a repeated generation get raises poll_after_seconds and drops the prompt");

// An empty generation id breaks the published schema: invalid params, and no gateway call.
await assert.rejects(
  client.callTool({ name: "zelnor_generation_get", arguments: { generation_id: "" } }),
  (err) => err.code === -32602);
assert.equal(await gatewayCalls(), before + 1 + expected.length);
console.log("ok   a refused read never reaches the gateway");

await transport.terminateSession();
await client.close();
host.stdin.end();
console.log("generation tools: all passed");
process.exit(0);
