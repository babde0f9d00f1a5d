// The HTTPS server: the viewer's static files at "/", the signalling
// WebSocket at "/ws" and, in test mode, the administration endpoint at
// "/admin/".
import fs from 'node:fs';
import https from 'node:https';
import { createRequire } from 'node:module';
import path from 'node:path';
import { WebSocketServer } from 'ws';

import {
  AGENT_MESSAGE_LIMIT, CLOSE, Hub, VIEWER_MESSAGE_LIMIT, send,
} from './hub.js';

const HEARTBEAT_MS = 15000;
const ADMIN_BODY_LIMIT = 65536;

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.ico': 'image/x-icon',
};

// Code of npm packages that the page loads, by URL path: each is one
// self-contained ES module file of a package installed next to the server
// (tools/node_modules). The page's import map names them.
const require = createRequire(import.meta.url);
const VENDOR = {
  '/vendor/hash-wasm.js': 'hash-wasm/dist/index.esm.min.js',
};

// The files of the viewer folder and the vendored modules, read once, by
// their URL path.
function loadStatic(dir) {
  const files = new Map();
  const add = (urlPath, full) => {
    files.set(urlPath, { body: fs.readFileSync(full), type: TYPES[path.extname(full)] ?? 'application/octet-stream' });
  };
  for (const name of fs.readdirSync(dir)) {
    const full = path.join(dir, name);
    if (fs.statSync(full).isFile()) add(`/${name}`, full);
  }
  if (files.has('/index.html')) files.set('/', files.get('/index.html'));
  for (const [urlPath, module] of Object.entries(VENDOR)) add(urlPath, require.resolve(module));
  return files;
}

function reply(res, status, body, type = 'application/json') {
  const text = type === 'application/json' ? `${JSON.stringify(body)}\n` : body;
  res.writeHead(status, { 'Content-Type': type, 'Cache-Control': 'no-store' });
  res.end(text);
}

function readBody(req, limit) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on('data', (chunk) => {
      size += chunk.length;
      if (size > limit) {
        reject(new Error('body too large'));
        req.destroy();
        return;
      }
      chunks.push(chunk);
    });
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    req.on('error', reject);
  });
}

async function admin(hub, req, res, pathname) {
  if (req.method === 'GET' && pathname === '/admin/rooms') {
    reply(res, 200, { rooms: hub.list() });
    return;
  }
  const m = /^\/admin\/rooms\/(\d{9})\/(error|end|send|drop|close)$/.exec(pathname);
  if (!m) {
    reply(res, 404, { error: 'not found' });
    return;
  }
  if (req.method !== 'POST') {
    reply(res, 405, { error: 'use POST' });
    return;
  }
  let body = {};
  try {
    const text = await readBody(req, ADMIN_BODY_LIMIT);
    if (text.trim() !== '') body = JSON.parse(text);
    if (body === null || typeof body !== 'object' || Array.isArray(body)) throw new Error('not an object');
  } catch (err) {
    reply(res, 400, { error: `bad body: ${err.message}` });
    return;
  }
  const [, code, action] = m;
  let failure;
  switch (action) {
    case 'error':
      failure = hub.adminSend(code, { type: 'error', message: String(body.message ?? '') });
      break;
    case 'end': {
      const message = { type: 'end' };
      if (body.viewer) message.viewer = String(body.viewer);
      failure = hub.adminSend(code, message);
      break;
    }
    case 'send':
      if (typeof body.type !== 'string') {
        reply(res, 400, { error: 'the message needs a type' });
        return;
      }
      failure = hub.adminSend(code, body);
      break;
    case 'drop':
      failure = hub.adminDrop(code);
      break;
    case 'close':
      failure = hub.adminClose(code);
      break;
  }
  if (failure) {
    reply(res, failure.status, { error: failure.error });
  } else {
    reply(res, 200, { ok: true });
  }
}

// Wraps a ws connection for the hub.
function connOf(ws) {
  return {
    send: (text) => {
      if (ws.readyState === ws.OPEN) ws.send(text);
    },
    close: (code, reason) => ws.close(code, reason),
    terminate: () => ws.terminate(),
  };
}

// Starts the server. options: port (0 for any free one), host, cert, key,
// viewerDir, test (admin endpoint on), and the Hub's options. Resolves to
// { port, close() }.
export async function startServer(options) {
  const log = options.log ?? (() => {});
  const hub = new Hub({ ...options, log });
  const files = loadStatic(options.viewerDir);

  const server = https.createServer({ cert: options.cert, key: options.key }, (req, res) => {
    const { pathname } = new URL(req.url, 'https://localhost');
    if (options.test && pathname.startsWith('/admin/')) {
      admin(hub, req, res, pathname).catch((err) => {
        log(`admin: ${err.message}`);
        if (!res.headersSent) reply(res, 500, { error: 'internal error' });
      });
      return;
    }
    const file = files.get(pathname);
    if (!file || (req.method !== 'GET' && req.method !== 'HEAD')) {
      reply(res, 404, 'Not found\n', 'text/plain; charset=utf-8');
      return;
    }
    res.writeHead(200, { 'Content-Type': file.type, 'Cache-Control': 'no-store' });
    res.end(req.method === 'HEAD' ? undefined : file.body);
  });
  server.on('tlsClientError', () => {});  // a client that gave up on the handshake

  const agents = new WebSocketServer({ noServer: true, maxPayload: AGENT_MESSAGE_LIMIT });
  const viewers = new WebSocketServer({ noServer: true, maxPayload: VIEWER_MESSAGE_LIMIT });

  server.on('upgrade', (req, socket, head) => {
    socket.on('error', () => {});
    const url = new URL(req.url, 'https://localhost');
    if (url.pathname !== '/ws') {
      socket.end('HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 0\r\n\r\n');
      return;
    }
    const role = url.searchParams.get('role');
    const wss = role === 'agent' ? agents : viewers;
    wss.handleUpgrade(req, socket, head, (ws) => {
      ws.isAlive = true;
      ws.on('pong', () => { ws.isAlive = true; });
      ws.on('error', (err) => log(`websocket: ${err.message}`));
      const conn = connOf(ws);
      let handler = null;
      if (role === 'agent') {
        handler = hub.agentConnected(conn, url.searchParams);
      } else if (role === 'viewer') {
        handler = hub.viewerConnected(conn, url.searchParams);
      } else {
        send(conn, { type: 'error', message: 'The role must be agent or viewer.' });
        ws.close(CLOSE.badRequest, 'unknown role');
      }
      ws.on('message', (data, isBinary) => {
        if (!handler) return;
        if (isBinary) {
          send(conn, { type: 'error', message: 'Messages must be text.' });
          return;
        }
        try {
          handler.message(data.toString('utf8'));
        } catch (err) {
          log(`message handling failed: ${err.stack ?? err}`);
          send(conn, { type: 'error', message: 'The server could not handle the message.' });
        }
      });
      ws.on('close', () => handler?.close());
    });
  });

  // Connections that stop answering pings are cut, so a vanished agent's
  // room starts its grace period and a vanished viewer leaves.
  const heartbeat = setInterval(() => {
    for (const wss of [agents, viewers]) {
      for (const ws of wss.clients) {
        if (!ws.isAlive) {
          ws.terminate();
          continue;
        }
        ws.isAlive = false;
        ws.ping();
      }
    }
  }, options.heartbeatMs ?? HEARTBEAT_MS);
  heartbeat.unref();

  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(options.port ?? 0, options.host ?? '127.0.0.1', () => {
      server.off('error', reject);
      server.on('error', (err) => log(`server: ${err.message}`));
      resolve();
    });
  });

  return {
    port: server.address().port,
    hub,
    close: () => new Promise((resolve) => {
      clearInterval(heartbeat);
      hub.closeAll();
      for (const wss of [agents, viewers]) {
        for (const ws of wss.clients) ws.terminate();
      }
      server.close(() => resolve());
      server.closeAllConnections?.();
    }),
  };
}
