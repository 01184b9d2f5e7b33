// Drives an MCP server with the official client. Reads a scenario as JSON on standard input:
//   {"transport": "stdio", "command": "...", "args": [], "env": {...}, "cwd": "..."}
//   or {"transport": "http", "url": "...", "token": "..."}
//   and "calls": [{"name": "...", "arguments": {...}}], where a call may hold "abortWhenExists": "<file>" to
//   cancel it once that file appears, and "thenAwait": "<file>" to go on only once that one does
//   and, for a stdio server, "killWhenExists": "<file>" to kill it with SIGKILL once that file appears
// and prints one JSON line: the negotiated revision, the tools listed, each call's outcome, the pid killed and
// the errors that the client reported, such as an answer to no request of its own.
import { existsSync } from 'node:fs';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

const chunks = [];
for await (const chunk of process.stdin) chunks.push(chunk);
const scenario = JSON.parse(Buffer.concat(chunks).toString('utf8'));

const transport =
  scenario.transport === 'http'
    ? new StreamableHTTPClientTransport(new URL(scenario.url), {
        requestInit: { headers: scenario.token ? { Authorization: `Bearer ${scenario.token}` } : {} },
      })
    : new StdioClientTransport({
        command: scenario.command,
        args: scenario.args ?? [],
        env: scenario.env ?? {},
        cwd: scenario.cwd,
        stderr: 'ignore',
      });

const client = new Client({ name: 'peer-test', version: '1.0.0' });
const out = { calls: [], errors: [] };
client.onerror = (error) => out.errors.push(String(error.message ?? error));
const appears = (file) =>
  new Promise((resolve) => {
    const timer = setInterval(() => {
      if (!existsSync(file)) return;
      clearInterval(timer);
      resolve();
    }, 10);
  });
const killer =
  scenario.killWhenExists &&
  setInterval(() => {
    if (!existsSync(scenario.killWhenExists) || !transport.pid) return;
    clearInterval(killer);
    out.killed = transport.pid;
    process.kill(transport.pid, 'SIGKILL');
  }, 10);
try {
  await client.connect(transport);
  out.server = client.getServerVersion();
  const listed = await client.listTools();
  out.tools = listed.tools.map((tool) => tool.name);
  for (const call of scenario.calls ?? []) {
    try {
      const abort = new AbortController();
      if (call.abortWhenExists) appears(call.abortWhenExists).then(() => abort.abort());
      const result = await client
        .callTool({ name: call.name, arguments: call.arguments ?? {} }, undefined, { signal: abort.signal })
        .finally(() => (call.thenAwait ? appears(call.thenAwait) : undefined));
      out.calls.push({ name: call.name, isError: result.isError ?? false, content: result.content });
    } catch (error) {
      out.calls.push({ name: call.name, protocolError: String(error.message ?? error) });
    }
  }
  await client.close();
} catch (error) {
  out.failure = String(error.stack ?? error);
}
if (killer) clearInterval(killer);
process.stdout.write(JSON.stringify(out) + '\n');
