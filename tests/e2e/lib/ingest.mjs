// rv-ingest, the scripted studio client: it connects to the test host's ingest port, takes
// commands on stdin and prints what the server sends it, one line a message.
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { join } from 'node:path';
import { TESTHOST } from './testhost.mjs';

export const INGEST = join(TESTHOST, '..', '..', 'ingest', 'rv-ingest');

// startIngest(port, args) → { proc, lines, answered, send(line), stop() }
//   lines: what it printed so far; answered: settles at its first line, once the server has
//   taken the connection and speaks to it.
export function startIngest(port, args = []) {
  const proc = spawn(INGEST, ['--port', String(port), ...args], { stdio: ['pipe', 'pipe', 'ignore'] });
  const lines = [];
  let heard;
  const answered = new Promise((resolve) => { heard = resolve; });
  createInterface({ input: proc.stdout }).on('line', (line) => { lines.push(line); heard(); });
  proc.stdin.on('error', () => {});
  return {
    proc,
    lines,
    answered,
    send: (line) => proc.stdin.write(`${line}\n`),
    stop: () => proc.kill('SIGTERM'),
  };
}
