// The reference signalling server (tools/signal-server) in test mode on the
// suite's fixed port, and its administration endpoint.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { adminRequest } from '../../tools/test/support.js';
import { sleep, start, until, withLimit, WAIT_MS } from './proc.js';

const here = path.dirname(fileURLToPath(import.meta.url));
export const REPO = path.resolve(here, '..', '..');
const MAIN = path.join(REPO, 'tools', 'signal-server', 'main.js');

// Starts the server on port. The agent under test can only reach that port,
// so while another run holds it this one waits (up to busyMs), which also
// keeps runs of the suite from different build trees apart.
// host: the address to listen on (127.0.0.1 unless given); args: more
// options of the server (for example --lan-only-for NAME=RANGES).
export async function startServer({ port, busyMs = 10 * 60 * 1000, quiet = true, host, args: extra = [] } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ovrix-e2e-server-'));
  const caFile = path.join(dir, 'ca.pem');
  const deadline = Date.now() + busyMs;
  let said = false;
  for (;;) {
    const args = [MAIN, '--test', '--port', String(port), '--ca-out', caFile, ...extra];
    if (host) args.push('--host', host);
    if (quiet) args.push('--quiet');
    const proc = start('server', process.execPath, args);
    const outcome = await withLimit(new Promise((resolve) => {
      let out = '';
      proc.child.stdout.on('data', (d) => {
        out += d;
        if (/^listening https:\/\/\S+:\d+$/m.test(out)) resolve('up');
      });
      proc.exited.then(() => resolve(proc.stderr.includes('EADDRINUSE') ? 'busy' : 'failed'));
    }), 'the server to listen', 30000).catch(async (err) => {
      await proc.stop();
      throw err;
    });
    if (outcome === 'up') return new Server(proc, port, dir, caFile);
    if (outcome === 'failed' || Date.now() > deadline) {
      fs.rmSync(dir, { recursive: true, force: true });
      throw new Error(`the server did not start on port ${port}: ${proc.stderr}`);
    }
    if (!said) {
      process.stderr.write(`e2e: port ${port} is in use (another run?); waiting for it\n`);
      said = true;
    }
    await sleep(2000);
  }
}

class Server {
  constructor(proc, port, dir, caFile) {
    this.proc = proc;
    this.port = port;
    this.dir = dir;
    this.caFile = caFile;
    this.ca = fs.readFileSync(caFile);
    // The agent and the administration requests use loopback: the server
    // listens on 127.0.0.1, or on 0.0.0.0 inside a scenario's own namespace.
    this.origin = `https://127.0.0.1:${port}`;
  }

  // One request to /admin/; resolves to { status, body }.
  admin(method, urlPath, body) {
    return adminRequest(this, method, `/admin/${urlPath}`, body);
  }

  async rooms() {
    const { status, body } = await this.admin('GET', 'rooms');
    if (status !== 200) throw new Error(`GET /admin/rooms: ${status} ${JSON.stringify(body)}`);
    return body.rooms;
  }

  async room(code) {
    return (await this.rooms()).find((r) => r.code === code);
  }

  // Waits for a room with its agent connected whose code is not in known.
  async waitNewRoom(known = [], ms = WAIT_MS) {
    return until(async () => (await this.rooms()).find((r) => r.agent && !known.includes(r.code)),
      'the agent to open a room', ms, 100);
  }

  // POSTs to /admin/rooms/CODE/ACTION and fails unless the server says ok.
  async act(code, action, body) {
    const { status, body: answer } = await this.admin('POST', `rooms/${code}/${action}`, body);
    if (status !== 200) throw new Error(`POST ${action}: ${status} ${JSON.stringify(answer)}`);
  }

  async stop() {
    await this.proc.stop();
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}
