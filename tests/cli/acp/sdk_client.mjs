// An editor's side of `quorvane acp`, written with the official ACP TypeScript SDK: it starts
// the scripted model server and the agent in a temporary home, then initializes, opens a
// session, runs a prompt that streams text and runs one tool, runs a prompt whose shell call
// the editor is asked to permit, and cancels a prompt while it runs, checking the updates,
// permission requests and stop reasons it receives. Exits 0 when every check holds.
//
//   QUORVANE=… MODEL_SERVER=… node sdk_client.mjs
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";
import { Readable, Writable } from "node:stream";
import assert from "node:assert/strict";
import * as acp from "@agentclientprotocol/sdk";

const quorvane = process.env.QUORVANE;
const modelServer = process.env.MODEL_SERVER;
const work = fs.mkdtempSync(path.join(os.tmpdir(), "quorvane-acp-sdk-"));
const home = path.join(work, "home");
const project = path.join(work, "project");
fs.mkdirSync(path.join(home, ".quorvane"), { recursive: true });
fs.mkdirSync(project, { recursive: true });
fs.writeFileSync(path.join(project, "notes.txt"), "remember the milk\n");

const children = [];
function cleanUp() {
  for (const child of children) if (child.exitCode === null) child.kill("SIGKILL");
  fs.rmSync(work, { recursive: true, force: true });
}
const overall = setTimeout(() => {
  console.error("sdk client: timed out");
  cleanUp();
  process.exit(1);
}, 90_000);

// The model: a text with one tool call, the answer after the tool, a shell call and its
// answer, then a stalled stream.
const script = {
  replies: [
    { format: "openai_chat", turn: { text: "Let me look.", tool_calls: [{ id: "call_r", name: "read", arguments: '{"path":"notes.txt"}' }] } },
    { format: "openai_chat", turn: { text: "The note says: remember the milk." } },
    { format: "openai_chat", turn: { tool_calls: [{ id: "call_s", name: "shell", arguments: '{"command":"echo yes > written.txt"}' }] } },
    { format: "openai_chat", turn: { text: "Written." } },
    { format: "openai_chat", turn: { text: "this never ends" }, fault: "stall", fault_after: 2, stall_ms: 60000 },
  ],
};
fs.writeFileSync(path.join(work, "script.json"), JSON.stringify(script));
const model = spawn(modelServer, [path.join(work, "script.json")], { stdio: ["ignore", "pipe", "inherit"] });
children.push(model);
const baseUrl = await new Promise((resolve, reject) => {
  const lines = readline.createInterface({ input: model.stdout });
  lines.on("line", (line) => {
    const m = /listening on (\S+)/.exec(line);
    if (m) resolve(`http://${m[1]}`);
  });
  model.on("exit", () => reject(new Error("model server ended early")));
});

fs.writeFileSync(
  path.join(home, ".quorvane", "config.json"),
  JSON.stringify({
    activeProfile: "scripted",
    activeModel: "scripted-model",
    // The approval mode is left at its default, which asks before a shell command runs.
    runtime: { llmMaxRetries: 0 },
    profiles: [
      { name: "scripted", providerKind: "openai", apiMode: "chat_completions", baseUrl: `${baseUrl}/v1`, apiKey: "test-key", models: [{ id: "scripted-model" }] },
    ],
  }),
);

const agentProcess = spawn(quorvane, ["acp"], {
  cwd: project,
  env: { ...process.env, QUORVANE_TEST_HOME: home, QUORVANE_LOG: "off", NO_COLOR: "1" },
  stdio: ["pipe", "pipe", "inherit"],
});
children.push(agentProcess);
const exited = new Promise((resolve) => agentProcess.on("exit", (code, signal) => resolve({ code, signal })));

const updates = [];
let onUpdate = () => {};
const permissionRequests = [];
const app = acp
  .client({ name: "quorvane-test-editor" })
  .onNotification("session/update", ({ params }) => {
    updates.push(params);
    onUpdate(params);
  })
  .onRequest("session/request_permission", async ({ params }) => {
    permissionRequests.push(params);
    return { outcome: { outcome: "selected", optionId: "allow_once" } };
  });
const stream = acp.ndJsonStream(Writable.toWeb(agentProcess.stdin), Readable.toWeb(agentProcess.stdout));

try {
  await app.connectWith(stream, async (ctx) => {
    const init = await ctx.request("initialize", { protocolVersion: acp.PROTOCOL_VERSION, clientCapabilities: {} });
    assert.equal(init.protocolVersion, 1);
    assert.equal(init.agentInfo.name, "quorvane");
    assert.deepEqual(init.authMethods, []);

    const { sessionId } = await ctx.request("session/new", { cwd: project, mcpServers: [] });
    assert.ok(sessionId, "session/new gave no session id");

    // A prompt that streams text and runs the read tool.
    const done = await ctx.request("session/prompt", { sessionId, prompt: [{ type: "text", text: "what does the note say?" }] });
    assert.equal(done.stopReason, "end_turn");
    for (const u of updates) assert.equal(u.sessionId, sessionId);
    const kinds = updates.map((u) => u.update.sessionUpdate);
    const text = updates
      .filter((u) => u.update.sessionUpdate === "agent_message_chunk")
      .map((u) => u.update.content.text)
      .join("");
    assert.equal(text, "Let me look.The note says: remember the milk.");
    const tool = updates.map((u) => u.update).filter((u) => u.toolCallId === "call_r");
    assert.equal(tool[0].sessionUpdate, "tool_call");
    assert.equal(tool[0].status, "pending");
    assert.equal(tool[0].kind, "other");
    assert.equal(tool[0].title, "read");
    assert.deepEqual(tool.find((u) => u.rawInput)?.rawInput, { path: "notes.txt" });
    const last = tool[tool.length - 1];
    assert.equal(last.status, "completed");
    assert.match(last.rawOutput.content, /remember the milk/);
    assert.ok(kinds.indexOf("tool_call") < kinds.lastIndexOf("agent_message_chunk"));
    assert.equal(permissionRequests.length, 0, "reading a file of the project asked for permission");

    // A prompt whose shell call waits for the user: the editor is asked, and allows it once.
    updates.length = 0;
    const ran = await ctx.request("session/prompt", { sessionId, prompt: [{ type: "text", text: "write the file" }] });
    assert.equal(ran.stopReason, "end_turn");
    assert.equal(permissionRequests.length, 1);
    const asked = permissionRequests[0];
    assert.equal(asked.sessionId, sessionId);
    assert.equal(asked.toolCall.toolCallId, "call_s");
    assert.deepEqual(asked.toolCall.rawInput, { command: "echo yes > written.txt" });
    assert.deepEqual(
      asked.options.map((o) => o.kind),
      ["allow_once", "allow_always", "reject_once", "reject_always"],
    );
    assert.equal(fs.readFileSync(path.join(project, "written.txt"), "utf8"), "yes\n");
    const shell = updates.map((u) => u.update).filter((u) => u.toolCallId === "call_s");
    assert.equal(shell[shell.length - 1].status, "completed");

    // A prompt cancelled while it runs.
    updates.length = 0;
    const streaming = new Promise((resolve) => (onUpdate = resolve));
    const running = ctx.request("session/prompt", { sessionId, prompt: [{ type: "text", text: "go on forever" }] });
    await streaming;
    const cancelledAt = Date.now();
    await ctx.notify("session/cancel", { sessionId });
    const cancelled = await running;
    assert.equal(cancelled.stopReason, "cancelled");
    // The cancel ended the turn, not the model's stream running out.
    assert.ok(Date.now() - cancelledAt < 20_000, "the cancel took effect only after the stream ended");
  });
  agentProcess.stdin.end();
  const ended = await exited;
  assert.equal(ended.code, 0, `agent ended with ${JSON.stringify(ended)}`);
  console.log("sdk client: all checks passed");
  clearTimeout(overall);
  cleanUp();
  process.exit(0);
} catch (error) {
  console.error("sdk client: FAILED:", error);
  clearTimeout(overall);
  cleanUp();
  process.exit(1);
}
