#!/usr/bin/env node
// Prints how fast files move through a live session on this machine (the
// agent under Xvfb, the viewer in headless Chromium, all on loopback): MiB/s
// to the PC and from it, beside a data channel between two peer
// connections inside Chromium that moves the same bytes with the same
// chunking and pacing, and the agent's memory while it only streams and
// while a file moves. Not a test: nothing here passes or fails.
//
//   node e2e/measure_files.js [--mib 100] [--config build/<preset>/e2e/e2e.json]
//   node e2e/measure_files.js --chromium-only [--mib 100]   (no agent needed)
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { parseArgs } from 'node:util';

import { launchBrowser } from './lib/browser.js';
import { loadConfig } from './lib/config.js';
import { chooseInDialog, downloadsOf, sha256, waitTransfer } from './lib/files.js';
import { sleep } from './lib/proc.js';
import { startServer } from '../tools/test/support.js';
import { liveSession } from './lib/session.js';

const { values: args } = parseArgs({
  options: {
    mib: { type: 'string', default: '100' }, config: { type: 'string' }, 'chromium-only': { type: 'boolean' },
  },
});
const SIZE = Number(args.mib) * (1 << 20);
const log = (line) => process.stderr.write(`measure_files: ${line}\n`);
const mibps = (bytes, ms) => (bytes / (1 << 20)) / (ms / 1000);

// The agent's resident memory, sampled every 100 ms while fn runs: the
// largest VmRSS seen and VmHWM at the end, in MiB; and its CPU time over
// that while as a share of one core, in per cent.
async function withMemory(pc, fn) {
  const cpuBefore = pc.agent.usage().cpuSeconds;
  const wallBefore = performance.now();
  let most = 0;
  let sampling = true;
  const sampler = (async () => {
    while (sampling) {
      most = Math.max(most, pc.agent.usage().rssMiB);
      await sleep(100);
    }
  })();
  try {
    const result = await fn();
    const end = pc.agent.usage();
    const cpuPercent = (100 * (end.cpuSeconds - cpuBefore)) / ((performance.now() - wallBefore) / 1000);
    return { result, rssMiB: most, peakMiB: end.peakMiB, cpuPercent };
  } finally {
    sampling = false;
    await sampler;
  }
}

// Two peer connections in one page of the server's origin, one data
// channel between them: the sender uses the viewer's own pump (16 KiB
// chunks, at most 1 MiB queued, the same low-water mark), the receiver keeps
// and hashes the bytes as the viewer does. Resolves to { ms, sha256 }.
async function chromiumToChromium(browser, origin, size) {
  const context = await browser.newContext({ ignoreHTTPSErrors: true });
  try {
    const page = await context.newPage();
    await page.goto(`${origin}/style.css`);
    return await page.evaluate(async (n) => {
      const { pump, LOW_WATER } = await import('/files.js');
      const { createSHA256 } = await import('/vendor/hash-wasm.js');
      const bytes = new Uint8Array(n);
      for (let at = 0; at < n; at += 65536) crypto.getRandomValues(bytes.subarray(at, Math.min(n, at + 65536)));
      const a = new RTCPeerConnection();
      const b = new RTCPeerConnection();
      a.onicecandidate = (e) => e.candidate && b.addIceCandidate(e.candidate);
      b.onicecandidate = (e) => e.candidate && a.addIceCandidate(e.candidate);
      const dc = a.createDataChannel('file');
      dc.binaryType = 'arraybuffer';
      dc.bufferedAmountLowThreshold = LOW_WATER;
      const received = new Promise((resolve) => {
        b.ondatachannel = async ({ channel }) => {
          channel.binaryType = 'arraybuffer';
          const h = await createSHA256();
          h.init();
          const parts = [];
          let got = 0;
          channel.onmessage = (e) => {
            const part = new Uint8Array(e.data);
            h.update(part);
            parts.push(part);
            got += part.length;
            if (got === n) resolve({ at: performance.now(), sha256: h.digest('hex'), blob: new Blob(parts) });
          };
        };
      });
      const opened = new Promise((resolve) => { dc.onopen = resolve; });
      await a.setLocalDescription(await a.createOffer());
      await b.setRemoteDescription(a.localDescription);
      await b.setLocalDescription(await b.createAnswer());
      await a.setRemoteDescription(b.localDescription);
      await opened;
      const waitLow = () => new Promise((resolve) => {
        const done = () => { clearTimeout(timer); dc.removeEventListener('bufferedamountlow', done); resolve(); };
        const timer = setTimeout(done, 250);
        dc.addEventListener('bufferedamountlow', done);
        if (dc.bufferedAmount <= dc.bufferedAmountLowThreshold) done();
      });
      const started = performance.now();
      await pump(new Blob([bytes]), { send: (d) => dc.send(d), buffered: () => dc.bufferedAmount, waitLow });
      const end = await received;
      const h = await createSHA256();
      h.init();
      h.update(bytes);
      const sent = h.digest('hex');
      a.close();
      b.close();
      return { ms: end.at - started, sha256: end.sha256, sent };
    }, size);
  } finally {
    await context.close();
  }
}

const c2cLine = (c2c) => `  Chromium -> Chromium, same chunking:      ${mibps(SIZE, c2c.ms).toFixed(1)} MiB/s`;

if (args['chromium-only']) {
  const server = await startServer();
  const browser = await launchBrowser();
  try {
    const c2c = await chromiumToChromium(browser, server.origin, SIZE);
    if (c2c.sha256 !== c2c.sent) throw new Error('the bytes between the two peer connections changed');
    process.stdout.write(`files of ${args.mib} MiB on loopback (16 KiB messages, at most 1 MiB queued):\n${c2cLine(c2c)}\n`);
  } finally {
    await browser.close();
    await server.stop();
  }
  process.exit(0);
}

const session = await liveSession(loadConfig(args.config), { log });
try {
  const { pc, viewer, browser, server } = session;
  await viewer.waitFor((s) => s.filesLive, 'files to go live');
  await viewer.page.evaluate(() => { window.viewer.saveDownloads = false; });

  log('the agent streams, no file moves (5 s)');
  const idle = await withMemory(pc, () => sleep(5000));

  log(`${args.mib} MiB to the PC`);
  const up = await withMemory(pc, async () => {
    const id = await viewer.page.evaluate((n) => {
      const bytes = new Uint8Array(n);
      for (let at = 0; at < n; at += 65536) crypto.getRandomValues(bytes.subarray(at, Math.min(n, at + 65536)));
      return window.viewer.sendFile({ name: 'measure-up.bin', bytes });
    }, SIZE);
    return waitTransfer(viewer, id, ['done', 'failed', 'cancelled'], 'the upload', 600000);
  });
  if (up.result.state !== 'done') throw new Error(`the upload ended ${up.result.state}: ${up.result.msg}`);
  const stored = fs.statSync(path.join(downloadsOf(pc), up.result.savedAs)).size;
  if (stored !== SIZE) throw new Error(`the PC stored ${stored} bytes of ${SIZE}`);

  log(`${args.mib} MiB from the PC (the desk chooses the file in the dialog)`);
  const source = path.join(pc.agent.home, 'measure-down.bin');
  const bytes = crypto.randomBytes(SIZE);
  fs.writeFileSync(source, bytes);
  const down = await withMemory(pc, async () => {
    const id = await viewer.page.evaluate(() => window.viewer.getFile());
    await waitTransfer(viewer, id, ['picking'], '"picking"');
    await chooseInDialog(pc, source);
    return waitTransfer(viewer, id, ['done', 'failed', 'cancelled'], 'the download', 600000);
  });
  if (down.result.state !== 'done' || down.result.gotSha256 !== sha256(bytes)) {
    throw new Error(`the download ended ${down.result.state}: ${down.result.msg}`);
  }

  log(`${args.mib} MiB between two peer connections inside Chromium`);
  const c2c = await chromiumToChromium(browser, server.origin, SIZE);
  if (c2c.sha256 !== c2c.sent) throw new Error('the bytes between the two peer connections changed');

  const rate = (t) => mibps(SIZE, t.endedAt - t.startedAt);
  const lines = [
    `files of ${args.mib} MiB on loopback (16 KiB messages, at most 1 MiB queued):`,
    `  to the PC (viewer -> agent -> Downloads): ${rate(up.result).toFixed(1)} MiB/s`,
    `  from the PC (file -> agent -> viewer):    ${rate(down.result).toFixed(1)} MiB/s`,
    c2cLine(c2c),
    'agent memory (VmRSS largest sample; VmHWM at the end):',
    `  streaming, no transfer: ${idle.rssMiB.toFixed(0)} MiB (peak ${idle.peakMiB.toFixed(0)} MiB)`,
    `  during the upload:      ${up.rssMiB.toFixed(0)} MiB (peak ${up.peakMiB.toFixed(0)} MiB)`,
    `  during the download:    ${down.rssMiB.toFixed(0)} MiB (peak ${down.peakMiB.toFixed(0)} MiB)`,
    'agent CPU (share of one core over the phase):',
    `  streaming, no transfer: ${idle.cpuPercent.toFixed(0)} %`,
    `  during the upload:      ${up.cpuPercent.toFixed(0)} %`,
    `  during the download:    ${down.cpuPercent.toFixed(0)} %`,
  ];
  process.stdout.write(`${lines.join('\n')}\n`);
} finally {
  await session.stop();
}
