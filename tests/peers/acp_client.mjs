// Drives an ACP agent with the official client over its newline-delimited stream. Reads a scenario as JSON on
// standard input:
//   {"command": "...", "args": [], "env": {...}, "cwd": "...",
//    "clientCapabilities": {...},
//    "permissions": ["approve", "apply", "cancel", "stop", ...],   answers to permission requests, in order;
//                   "stop" is the editor's stop button: session/cancel, then the cancelled outcome
//    "steps": [{"op": "initialize"} | {"op": "new", "cwd": "..."} | {"op": "prompt", "text": "...",
//              "cancelOn": "text in an update", "cancelAfterMs": 10, "killOn": "text in an update"} |
//              {"op": "raw", "method": "...", "params": {...}}]}
// and prints one JSON line with each step's outcome, every session update and every permission request.
import { spawn } from 'node:child_process';
import { Readable, Writable } from 'node:stream';
import { client, methods, ndJsonStream } from '@agentclientprotocol/sdk';

const chunks = [];
for await (const chunk of process.stdin) chunks.push(chunk);
const scenario = JSON.parse(Buffer.concat(chunks).toString('utf8'));

const child = spawn(scenario.command, scenario.args ?? [], {
  env: scenario.env ?? {},
  cwd: scenario.cwd,
  stdio: ['pipe', 'pipe', 'pipe'],
});
let stderr = '';
child.stderr.on('data', (data) => (stderr += data));

const out = { steps: [], updates: [], permissions: [] };
const permissions = [...(scenario.permissions ?? [])];
let onUpdate = () => {};
let cancelTurn = () => {};

const app = client({ name: 'peer-test' })
  .onRequest(methods.client.session.requestPermission, ({ params }) => {
    out.permissions.push(params);
    const answer = permissions.shift() ?? 'cancel';
    if (answer === 'stop') cancelTurn();
    return answer === 'cancel' || answer === 'stop'
      ? { outcome: { outcome: 'cancelled' } }
      : { outcome: { outcome: 'selected', optionId: answer } };
  })
  .onNotification(methods.client.session.update, ({ params }) => {
    out.updates.push(params);
    onUpdate(params);
  });

const stream = ndJsonStream(Writable.toWeb(child.stdin), Readable.toWeb(child.stdout));
const failure = (error) => ({ error: { code: error.code, message: error.message, data: error.data } });

try {
  await app.connectWith(stream, async (ctx) => {
    let session = '';
    cancelTurn = () => ctx.notify(methods.agent.session.cancel, { sessionId: session });
    for (const step of scenario.steps ?? []) {
      try {
        if (step.op === 'initialize') {
          out.steps.push(
            await ctx.request(methods.agent.initialize, {
              protocolVersion: 1,
              clientCapabilities: scenario.clientCapabilities ?? {},
            }),
          );
        } else if (step.op === 'new') {
          const created = await ctx.request(methods.agent.session.new, { cwd: step.cwd, mcpServers: [] });
          session = created.sessionId;
          out.steps.push(created);
        } else if (step.op === 'prompt') {
          onUpdate = (params) => {
            if (step.cancelOn && JSON.stringify(params).includes(step.cancelOn)) {
              onUpdate = () => {};
              cancelTurn();
            }
            // As an editor that is killed would leave it: at once, and by force.
            if (step.killOn && JSON.stringify(params).includes(step.killOn)) {
              onUpdate = () => {};
              out.killed = child.pid;
              child.kill('SIGKILL');
            }
          };
          const answered = ctx.request(methods.agent.session.prompt, {
            sessionId: step.session ?? session,
            prompt: step.prompt ?? [{ type: 'text', text: step.text }],
          });
          const timer =
            step.cancelAfterMs === undefined ? undefined : setTimeout(cancelTurn, step.cancelAfterMs);
          try {
            out.steps.push(await answered);
          } finally {
            clearTimeout(timer);
          }
          onUpdate = () => {};
        } else if (step.op === 'raw') {
          out.steps.push(await ctx.request(step.method, step.params ?? {}));
        }
      } catch (error) {
        out.steps.push(failure(error));
      }
    }
  });
} catch (error) {
  out.failure = String(error.stack ?? error);
}
child.stdin.end();
await new Promise((resolve) => {
  if (child.exitCode !== null) resolve();
  else child.on('exit', resolve);
});
out.exitCode = child.exitCode;
out.signal = child.signalCode;
out.stderr = stderr;
process.stdout.write(JSON.stringify(out) + '\n');
