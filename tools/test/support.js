// Helpers for the tests: the signalling server as a child process, and
// WebSocket peers that queue what they receive.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import WebSocket from 'ws';

const here = path.dirname(fileURLToPath(import.meta.url));
export const TOOLS = path.join(here, '..');

// Every wait in the tests gives up after this long.
export const WAIT_MS = 10000;

function withLimit(promise, what, ms = WAIT_MS) {
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out waiting for ${what}`)), ms);
  });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}

// Starts the server on a free port with the given extra arguments and waits
// for its "listening" line.
export async function startServer(args = []) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ovrix-tools-test-'));
  const caFile = path.join(dir, 'ca.pem');
  const child = spawn(process.execPath,
    [path.join(TOOLS, 'signal-server', 'main.js'), '--port', '0', '--quiet', '--ca-out', caFile, ...args],
    { stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));

  const port = await withLimit(new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      const m = /^listening https:\/\/127\.0\.0\.1:(\d+)$/m.exec(out);
      if (m) resolve(Number(m[1]));
    });
    exited.then(({ code }) => reject(new Error(`server exited with ${code}: ${stderr}`)));
  }), 'the server to listen', 15000);

  const ca = fs.readFileSync(caFile);
  return {
    port,
    ca,
    caFile,
    origin: `https://127.0.0.1:${port}`,
    stderr: () => stderr,
    // Stops the server with SIGTERM and returns how it exited.
    async stop() {
      child.kill('SIGTERM');
      const how = await withLimit(exited, 'the server to exit');
      fs.rmSync(dir, { recursive: true, force: true });
      return how;
    },
  };
}

// One WebSocket peer. Messages are parsed and queued; next() takes them in
// order. Once forward is set, they go to it instead.
export class Peer {
  constructor(server, query, { host = '127.0.0.1', path: urlPath = '/ws' } = {}) {
    this.queue = [];
    this.waiters = [];
    this.ws = new WebSocket(`wss://${host}:${server.port}${urlPath}?${query}`, { ca: server.ca });
    this.opened = new Promise((resolve, reject) => {
      this.ws.once('open', resolve);
      this.ws.once('error', reject);
      this.ws.once('unexpected-response', (req, res) => {
        reject(new Error(`HTTP ${res.statusCode}`));
        req.destroy();
      });
    });
    this.opened.catch(() => {});
    this.closed = new Promise((resolve) => {
      this.ws.on('close', (code) => resolve(code));
    });
    this.ws.on('error', () => {});
    this.ws.on('message', (data) => {
      const text = data.toString('utf8');
      assert.ok(text.endsWith('\n'), `a message ends with a line feed: ${text}`);
      const message = JSON.parse(text);
      if (this.forward) {
        this.forward(message);
        return;
      }
      this.queue.push(message);
      this.flush();
    });
  }

  flush() {
    while (this.queue.length > 0 && this.waiters.length > 0) this.waiters.shift()(this.queue.shift());
  }

  // The next message; fails if its type is not the one expected.
  async next(type) {
    const message = await withLimit(new Promise((resolve) => {
      this.waiters.push(resolve);
      this.flush();
    }), type ? `a "${type}" message` : 'a message');
    if (type) assert.equal(message.type, type, `expected "${type}", got ${JSON.stringify(message)}`);
    return message;
  }

  send(message) {
    this.ws.send(typeof message === 'string' ? message : JSON.stringify(message));
  }

  // Resolves to the close code.
  waitClosed() {
    return withLimit(this.closed, 'the connection to close');
  }

  close() {
    this.ws.close();
    return this.waitClosed();
  }
}

export async function agent(server, extra = '') {
  const peer = new Peer(server, `caps=lan1&role=agent${extra}`);
  const hello = await peer.next('hello');
  return { peer, hello };
}

export async function viewer(server, code, name = 'Ann Tech', company = 'Acme Support') {
  const q = new URLSearchParams({ role: 'viewer', code, name, company });
  const peer = new Peer(server, q.toString());
  const joined = await peer.next('joined');
  return { peer, id: joined.viewer, joined };
}

// One request to the administration endpoint; resolves to { status, body }.
export function adminRequest(server, method, urlPath, body) {
  return withLimit(new Promise((resolve, reject) => {
    const req = https.request(`${server.origin}${urlPath}`, { method, ca: server.ca }, (res) => {
      let text = '';
      res.on('data', (d) => { text += d; });
      res.on('end', () => {
        let parsed = text;
        try { parsed = JSON.parse(text); } catch { /* not JSON */ }
        resolve({ status: res.statusCode, body: parsed });
      });
    });
    req.on('error', reject);
    if (body !== undefined) req.write(JSON.stringify(body));
    req.end();
  }), `${method} ${urlPath}`);
}
