// The anchor: what a technician would otherwise use, Chromium's own screen
// sharing. A Chromium on the PC's X screen (its window off the screen, so
// that it is not in the picture) shares the whole screen with
// getDisplayMedia and sends it over an RTCPeerConnection on loopback to a
// page in the viewer's browser, where the same frame watcher looks at the
// decoded frames. Measured with the same changes as the agent.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

import { browserPath, pageClockOffset } from './browser.js';
import { installFrames } from './frames.js';


// Starts the sharing Chromium on pc's screen and the watching page in
// browser; origin: any https page of the server (a secure context for both).
// Resolves to { viewer, load, stop() }: viewer has what lib/measure.js asks
// of a viewer, load() the sharing Chromium's CPU seconds and memory.
export async function startAnchor(pc, browser, origin) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'ovrix-e2e-anchor-'));
  const sender = await chromium.launchPersistentContext(profile, {
    executablePath: browserPath,
    headless: false,
    ignoreHTTPSErrors: true,
    env: { ...process.env, DISPLAY: pc.display },
    args: [
      '--allow-loopback-in-peer-connection',
      // Plain addresses instead of multicast-DNS names; the X11 screen
      // capturer, not PipeWire's, which an X server alone does not have.
      '--disable-features=WebRtcHideLocalIpsWithMdns,WebRtcPipeWireCapturer',
      // The whole screen, without asking.
      '--auto-select-desktop-capture-source=Entire screen',
      // Off the 1920x1080 screen, out of the picture it shares.
      '--window-position=2400,0',
      '--window-size=640,480',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
  const receiverContext = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 1280, height: 800 } });
  const stop = async () => {
    await receiverContext.close().catch(() => {});
    await sender.close().catch(() => {});
    fs.rmSync(profile, { recursive: true, force: true });
  };
  try {
    const sendPage = sender.pages()[0] ?? (await sender.newPage());
    await sendPage.goto(`${origin}/anchor`).catch(() => {});
    const receivePage = await receiverContext.newPage();
    await receivePage.goto(`${origin}/anchor`).catch(() => {});
    await receivePage.setContent('<video id="video" autoplay muted playsinline style="width:100%"></video>');

    // Descriptions go across whole, once each side has gathered its candidates.
    for (const page of [sendPage, receivePage]) await page.evaluate(defineGathered);
    const offer = await sendPage.evaluate(async () => {
      const stream = await navigator.mediaDevices.getDisplayMedia({ video: { width: 1920, height: 1080, frameRate: 30 }, audio: false });
      window.anchorPc = new RTCPeerConnection();
      for (const track of stream.getTracks()) window.anchorPc.addTrack(track, stream);
      await window.anchorPc.setLocalDescription(await window.anchorPc.createOffer());
      await window.anchorGathered(window.anchorPc);
      return window.anchorPc.localDescription.toJSON();
    });
    const answer = await receivePage.evaluate(async (remote) => {
      window.anchorPc = new RTCPeerConnection();
      window.anchorPc.ontrack = (e) => { document.getElementById('video').srcObject = e.streams[0]; };
      await window.anchorPc.setRemoteDescription(remote);
      await window.anchorPc.setLocalDescription(await window.anchorPc.createAnswer());
      await window.anchorGathered(window.anchorPc);
      return window.anchorPc.localDescription.toJSON();
    }, offer);
    await sendPage.evaluate((a) => window.anchorPc.setRemoteDescription(a), answer);
    await receivePage.evaluate(installFrames);
    const viewer = new AnchorViewer(receivePage);
    const deadline = Date.now() + 20000;
    while ((await viewer.presented()).presented < 5) {
      if (Date.now() > deadline) throw new Error('the anchor\'s video did not start');
      await new Promise((r) => setTimeout(r, 100));
    }
    return { viewer, load: () => processLoad(profile), codec: await viewer.codec(), stop };
  } catch (err) {
    await stop();
    throw err;
  }
}

// Runs in a page: window.anchorGathered(pc) resolves once pc has gathered
// all its candidates.
function defineGathered() {
  window.anchorGathered = (pc) => new Promise((resolve) => {
    if (pc.iceGatheringState === 'complete') resolve();
    pc.addEventListener('icegatheringstatechange', () => pc.iceGatheringState === 'complete' && resolve());
  });
}

// The page that receives the anchor's video, with what lib/measure.js uses.
class AnchorViewer {
  constructor(page) {
    this.page = page;
  }

  clockOffset(rounds = 15) {
    return pageClockOffset(this.page, rounds);
  }

  watch(rect, rgb, tolerance) {
    return this.page.evaluate(([a, b, c]) => window.e2eFrames.watch(a, b, c), [rect, rgb, tolerance]);
  }

  hit() {
    return this.page.evaluate(() => window.e2eFrames.hit());
  }

  presented() {
    return this.page.evaluate(() => window.e2eFrames.presented());
  }

  // Frames decoded so far, from the receiver's statistics.
  async status() {
    const framesDecoded = await this.page.evaluate(async () => {
      let n = 0;
      (await window.anchorPc.getStats()).forEach((r) => {
        if (r.type === 'inbound-rtp' && r.kind === 'video') n = r.framesDecoded;
      });
      return n;
    });
    return { framesDecoded };
  }

  codec() {
    return this.page.evaluate(async () => {
      let mime = '';
      const stats = await window.anchorPc.getStats();
      stats.forEach((r) => {
        if (r.type === 'inbound-rtp' && r.kind === 'video' && r.codecId) mime = stats.get(r.codecId)?.mimeType ?? '';
      });
      return mime;
    });
  }
}

// CPU seconds (user + system, ticks of 10 ms) and memory (the sum of the
// proportional set sizes, so that shared pages count once) of the Chromium
// of one profile: its browser process and every process under it.
function processLoad(profile) {
  const procs = new Map();
  for (const pid of fs.readdirSync('/proc').filter((p) => /^\d+$/.test(p))) {
    try {
      const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      const cmdline = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8');
      procs.set(pid, { ppid: fields[1], ticks: Number(fields[11]) + Number(fields[12]), cmdline });
    } catch {
      // the process ended meanwhile
    }
  }
  const ours = new Set([...procs].filter(([, p]) => p.cmdline.includes(profile) && !p.cmdline.includes('--type=')).map(([pid]) => pid));
  for (let grown = true; grown;) {
    grown = false;
    for (const [pid, p] of procs) {
      if (!ours.has(pid) && ours.has(p.ppid)) {
        ours.add(pid);
        grown = true;
      }
    }
  }
  let ticks = 0;
  let pssKiB = 0;
  for (const pid of ours) {
    ticks += procs.get(pid).ticks;
    try {
      pssKiB += Number(/^Pss:\s+(\d+) kB/m.exec(fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8'))?.[1] ?? 0);
    } catch {
      // the process ended meanwhile
    }
  }
  return { cpuSeconds: ticks / 100, memMiB: pssKiB / 1024 };
}
