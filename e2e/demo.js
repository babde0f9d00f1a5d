#!/usr/bin/env node
// The demo (./run demo): the reference signalling server and the agent on
// this machine, and a technician's viewer for it.
//
// With a desktop (DISPLAY set), the agent opens its window there and the
// viewer page opens in the desktop's browser: you are both the person at
// the PC and the technician. Ctrl+C, or closing the agent's window, ends it.
//
// Without one (or with --headless), the whole session runs in Xvfb with the
// viewer in headless Chromium: the person at the PC allows, the picture the
// viewer shows is saved as a PNG, and the measurements are printed.
//
// With the Windows build's e2e.json (--config build/windows/e2e/e2e.json,
// as `./run demo --windows` gives it) the agent is ocagent.exe under Wine, in
// a Wine prefix of the demo's own that trusts the server's certificate.
//
//   node e2e/demo.js [--headless] [--changes N] [--out DIR] [--config FILE]
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { parseArgs } from 'node:util';

import { loadConfig } from './lib/config.js';
import { measureAll, report } from './lib/measure.js';
import { start, until } from './lib/proc.js';
import { REPO, startServer } from './lib/server.js';
import { liveSession } from './lib/session.js';
import { startWine } from './lib/wine.js';

const { values: args } = parseArgs({
  options: {
    headless: { type: 'boolean', default: false },
    changes: { type: 'string', default: '100' },
    out: { type: 'string', default: path.join(REPO, 'build', 'demo') },
    config: { type: 'string' },
  },
});
const config = loadConfig(args.config);
const say = (line) => process.stdout.write(`demo: ${line}\n`);
fs.mkdirSync(args.out, { recursive: true });

const grouped = (code) => code.replace(/(\d{3})(?=\d)/g, '$1 ');

async function headless() {
  const session = await liveSession(config, { viewport: { width: 1600, height: 1000 }, log: say });
  try {
    const png = path.join(args.out, 'viewer.png');
    await session.viewer.page.screenshot({ path: png });
    say(`what the viewer sees: ${png}`);
    say(`measuring: ${args.changes} changes of a patch on the screen, then continuous motion`);
    const figures = await measureAll(session.pc, session.viewer, { changes: Number(args.changes), log: say });
    process.stdout.write(`\n${report(figures)}\n\n`);
    fs.writeFileSync(path.join(args.out, 'measurements.json'), `${JSON.stringify(figures, null, 2)}\n`);
  } finally {
    await session.stop();
  }
}

async function desktop() {
  const server = await startServer({ port: config.port });
  const caFile = path.join(args.out, 'ca.pem');
  fs.copyFileSync(server.caFile, caFile);
  // The agent runs as the person's own program on their desktop; only the
  // server's certificate authority is added, and proxies are left out (the
  // server is on this machine).
  const env = { ...process.env, SSL_CERT_FILE: caFile };
  for (const k of ['https_proxy', 'HTTPS_PROXY', 'all_proxy', 'ALL_PROXY']) delete env[k];
  // The Windows agent trusts the server through its Wine prefix's ROOT store.
  let wine = null;
  let agent = null;
  const stop = async () => {
    await agent?.stop();
    await wine?.stop();
    await server.stop();
  };
  try {
    const stdio = ['ignore', 'inherit', 'inherit'];
    if (config.platform === 'windows') {
      say('preparing a Wine prefix of its own for the Windows agent');
      wine = await startWine(process.env.DISPLAY);
      await wine.trust(config.trust, caFile);
      agent = wine.run('agent', config.agent, [], { stdio });
    } else {
      agent = start('agent', config.agent, [], { env, stdio });
    }
    const room = await until(async () => {
      if (agent.exitCode !== null) throw new Error('the agent ended at once (is another copy running?)');
      return (await server.rooms()).find((r) => r.agent);
    }, 'the agent to open a room', 30000, 200);
    const url = `${server.origin}/?${new URLSearchParams({ code: room.code, name: 'Demo Technician', company: 'OVRIX Demo' })}`;
    say(`the agent's support code: ${grouped(room.code)}`);
    say(`the viewer: ${url}`);
    say(`the browser does not know the server's certificate: accept its warning, or import ${caFile}`);
    say('allow the technician in the agent\'s window; Ctrl+C or closing that window ends the demo');
    spawn('xdg-open', [url], { stdio: 'ignore', detached: true }).on('error', () => say('xdg-open is missing: open the address above yourself')).unref();
    await new Promise((resolve) => {
      process.once('SIGINT', resolve);
      process.once('SIGTERM', resolve);
      agent.exited.then(resolve);
    });
  } finally {
    await stop();
  }
}

const headlessRun = args.headless || !process.env.DISPLAY;
(headlessRun ? headless() : desktop()).catch((err) => {
  process.stderr.write(`demo: ${err.message}\n`);
  process.exitCode = 1;
});
