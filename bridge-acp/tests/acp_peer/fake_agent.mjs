// A fake ACP agent written with the protocol's own SDK, for the tests of the
// agent session. It plays the scene named by FAKE_ACP_SCENE and appends one
// JSON line per thing worth checking to FAKE_ACP_LOG:
//   {"received": message}        every message the client sent, as sent
//   {"invalid": message, ...}    a message that does not validate against the
//                                SDK's own schema.json (ajv), with the errors
//   {"env": {...}}               CORVANE_ variables of this process
//   {"outcome": ...}             what a permission request was answered
//   {"refused": {code, message}} what a request of ours to the client met
//   {"login": {args, env}}      a run as a terminal sign-in method (the
//                                program started with "--login"), which
//                                FAKE_ACP_LOGIN makes succeed ("ok"), print
//                                a code and fail ("fail") or wait ("wait")
//   {"helper": pid}              a process of its own left running (the
//                                session's kill of the group must take it),
//                                in "hang_initialize" and whenever
//                                FAKE_ACP_HELPER is set
//
// Scenes: "chunks", "commands", "permission", "untitled", "sign_in",
// "exit_mid_turn", "hang_initialize", "refuse_prompt", "echo",
// "refuse_session", "terminal_sign_in" (one terminal sign-in method, offered
// only to a client that can run it), "refuse_authenticate".
import { spawn } from "node:child_process";
import { appendFileSync, readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { Readable, Writable } from "node:stream";
import * as acp from "@agentclientprotocol/sdk";
import Ajv2020 from "ajv/dist/2020.js";

const require = createRequire(import.meta.url);
const scene = process.env.FAKE_ACP_SCENE ?? "chunks";
const logPath = process.env.FAKE_ACP_LOG;
const log = (record) => {
  if (logPath) appendFileSync(logPath, JSON.stringify(record) + "\n");
};

// Every message of the client's must be a valid "Client" message of the
// schema, and its params (or its result, or its error) the schema's record
// for that very method, found by the records' "x-method" and "x-side".
const schema = JSON.parse(readFileSync(require.resolve("@agentclientprotocol/sdk/schema/v1/schema.json"), "utf8"));
const ajv = new Ajv2020({ strict: false, allErrors: true, validateFormats: false });
const compiled = new Map();
const validator = (part) => {
  const key = JSON.stringify(part);
  if (!compiled.has(key)) compiled.set(key, ajv.compile({ $defs: schema.$defs, ...part }));
  return compiled.get(key);
};
const record = (method, side, suffix) => {
  const name = Object.keys(schema.$defs).find(
    (n) => schema.$defs[n]["x-method"] === method && schema.$defs[n]["x-side"] === side && n.endsWith(suffix),
  );
  return name && { $ref: `#/$defs/${name}` };
};
const askedOfClient = new Map(); // ids of the agent's requests, to the method asked
const problems = (message) => {
  const out = [];
  const check = (part, value, what) => {
    if (!part) return out.push(`${what}: no record in the schema`);
    const validate = validator(part);
    if (!validate(value)) out.push({ [what]: validate.errors });
  };
  check(schema.anyOf.find((part) => part.title === "Client"), message, "message");
  if ("method" in message) {
    const suffix = "id" in message ? "Request" : "Notification";
    check(record(message.method, "agent", suffix), message.params, `params of ${message.method}`);
  } else if ("result" in message) {
    const method = askedOfClient.get(message.id);
    check(method && record(method, "client", "Response"), message.result, `result of ${method}`);
  } else if ("error" in message) {
    check({ $ref: "#/$defs/Error" }, message.error, "error");
  }
  return out;
};

if (process.argv.includes("--login")) {
  log({ login: { args: process.argv.slice(2), env: { FAKE_LOGIN_MODE: process.env.FAKE_LOGIN_MODE ?? null } } });
  const outcome = process.env.FAKE_ACP_LOGIN ?? "ok";
  if (outcome === "wait") {
    log({ helper: spawn("sleep", ["600"], { stdio: "ignore" }).pid });
    setInterval(() => {}, 1000);
  } else {
    if (outcome === "fail") process.stdout.write("open the page and enter the code WXYZ-1234\n");
    process.exit(outcome === "ok" ? 0 : 1);
  }
} else {
  run();
}

function run() {
log({ env: Object.fromEntries(Object.entries(process.env).filter(([k]) => k.startsWith("CORVANE_"))) });
if (process.env.FAKE_ACP_HELPER) log({ helper: spawn("sleep", ["600"], { stdio: "ignore" }).pid });

// Each side's lines, split as they pass: the client's are checked and logged
// on their way into the SDK; the agent's requests are noted on their way out.
const lines = (onLine) => {
  let pending = "";
  return new TransformStream({
    transform(chunk, controller) {
      pending += Buffer.from(chunk).toString("utf8");
      let at;
      while ((at = pending.indexOf("\n")) >= 0) {
        const line = pending.slice(0, at);
        pending = pending.slice(at + 1);
        onLine(line);
      }
      controller.enqueue(chunk);
    },
  });
};
const input = Readable.toWeb(process.stdin).pipeThrough(
  lines((line) => {
    let message;
    try {
      message = JSON.parse(line);
    } catch {
      return log({ invalid: line, errors: ["not JSON"] });
    }
    log({ received: message });
    const found = problems(message);
    if (found.length > 0) log({ invalid: message, errors: found });
  }),
);
const outgoing = lines((line) => {
  const message = JSON.parse(line);
  if ("method" in message && "id" in message) askedOfClient.set(message.id, message.method);
});
outgoing.readable.pipeTo(Writable.toWeb(process.stdout));
const output = outgoing.writable;

const never = () => new Promise(() => {});
const text = (t) => ({ sessionUpdate: "agent_message_chunk", content: { type: "text", text: t } });
const commands = (names) => ({
  sessionUpdate: "available_commands_update",
  availableCommands: names.map((name, i) =>
    i === 0 ? { name, description: `Run ${name}`, input: { hint: "what to run" } } : { name, description: "" },
  ),
});
const SESSION = "sess-fake-1";

const app = acp
  .agent({ name: "fake" })
  .onRequest(acp.methods.agent.initialize, async ({ params }) => {
    if (scene === "hang_initialize") {
      const helper = spawn("sleep", ["600"], { stdio: "ignore" });
      log({ helper: helper.pid });
      return never();
    }
    const terminal = params.clientCapabilities?.auth?.terminal === true;
    const authMethods =
      scene === "sign_in" || scene === "refuse_authenticate"
        ? [
            { id: "login", name: "Log in", description: "Run `fake login` in a terminal" },
            { id: "key", name: "An API key" },
          ]
        : scene === "terminal_sign_in" && terminal
          ? [
              { id: "elsewhere", name: "Somewhere else" },
              { id: "chat-gpt", name: "In a terminal", type: "terminal", args: ["--login"], env: { FAKE_LOGIN_MODE: "tty" } },
            ]
          : [];
    return { protocolVersion: acp.PROTOCOL_VERSION, agentCapabilities: {}, authMethods };
  })
  .onRequest(acp.methods.agent.authenticate, async ({ params }) => {
    if (scene === "refuse_authenticate") throw acp.RequestError.internalError(undefined, "the key is wrong");
    log({ authenticated: params.methodId });
    return {};
  })
  .onRequest(acp.methods.agent.session.new, async ({ client }) => {
    if (scene === "sign_in") throw acp.RequestError.authRequired();
    if (scene === "refuse_session") throw acp.RequestError.internalError(undefined, "no sessions today");
    if (scene === "commands") {
      // Reported before the session is open: the second replaces the first.
      await client.notify(acp.methods.client.session.update, { sessionId: SESSION, update: commands(["early"]) });
      await client.notify(acp.methods.client.session.update, { sessionId: SESSION, update: commands(["review", "plan"]) });
    }
    return { sessionId: SESSION };
  })
  .onRequest(acp.methods.agent.session.prompt, async ({ params, client }) => {
    const said = params.prompt.map((block) => block.text ?? "").join("");
    const update = (u, sessionId = SESSION) => client.notify(acp.methods.client.session.update, { sessionId, update: u });
    switch (scene) {
      case "chunks": {
        await update(text("Hello, "));
        await update({ sessionUpdate: "agent_thought_chunk", content: { type: "text", text: "thinking" } });
        await update({ sessionUpdate: "agent_message_chunk", content: { type: "image", data: "AA==", mimeType: "image/png" } });
        await update(text("world"), "sess-another"); // another session id: still this session's
        await update({ sessionUpdate: "plan", entries: [] });
        try {
          await client.request("fs/read_text_file", { sessionId: SESSION, path: "/etc/hostname" });
        } catch (error) {
          log({ refused: { code: error.code, message: error.message } });
        }
        return { stopReason: "end_turn" };
      }
      case "commands":
        await update(commands(["later"]));
        return { stopReason: "end_turn" };
      case "permission":
      case "untitled": {
        if (!said.includes("permission")) {
          await update(text(said));
          return { stopReason: "end_turn" };
        }
        const toolCall = scene === "permission" ? { toolCallId: "call-1", title: "Run ls" } : { toolCallId: "call-1" };
        const answer = await client.request(acp.methods.client.session.requestPermission, {
          sessionId: SESSION,
          toolCall,
          options: [
            { optionId: "allow", name: "Allow", kind: "allow_once" },
            { optionId: "reject", name: "Reject", kind: "reject_once" },
            { optionId: "allow-again", name: "Allow", kind: "allow_always" },
          ],
        });
        log({ outcome: answer.outcome });
        await update(text(`outcome ${JSON.stringify(answer.outcome)} for ${said}`));
        return { stopReason: "end_turn" };
      }
      case "exit_mid_turn":
        await update(text("partial"));
        setTimeout(() => process.exit(3), 50);
        return never();
      case "refuse_prompt":
        await update(text("half"));
        throw acp.RequestError.internalError(undefined, "the model is away");
      case "echo":
        await update(text(said));
        return { stopReason: "end_turn" };
      default:
        throw new Error(`unknown scene ${scene}`);
    }
  });

app.connect(acp.ndJsonStream(output, input));
}
