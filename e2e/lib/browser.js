// Debian's Chromium, headless, through playwright-core (no browser download),
// and the viewer page of the reference server in it.
import fs from 'node:fs';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

import { contentRect } from '../../tools/viewer/control.js';
import { clock, until, WAIT_MS } from './proc.js';
import { installFrames } from './frames.js';

const BROWSERS = ['/usr/bin/chromium', '/usr/bin/chromium-browser'];
export const browserPath = BROWSERS.find((p) => fs.existsSync(p));

// The wrapper that starts Chromium inside another network namespace.
const NETNS_WRAPPER = fileURLToPath(new URL('../netns/chromium-in', import.meta.url));

// netnsPid: run Chromium in the network namespace of that process (the LAN-only
// scenarios' viewer side, e2e/netns/run); unset, in this process's own.
export function launchBrowser({ netnsPid } = {}) {
  if (!browserPath) throw new Error('Chromium is not installed (scripts/setup installs it)');
  const inNamespace = netnsPid !== undefined;
  return chromium.launch({
    executablePath: inNamespace ? NETNS_WRAPPER : browserPath,
    env: inNamespace ? { ...process.env, OVRIX_E2E_NETNS_PID: String(netnsPid), OVRIX_E2E_CHROMIUM: browserPath } : undefined,
    headless: true,
    // WebRTC between two programs of this machine: loopback candidates, and
    // plain addresses instead of multicast-DNS names.
    args: ['--allow-loopback-in-peer-connection', '--disable-features=WebRtcHideLocalIpsWithMdns'],
  });
}

// The difference between a page's clock and this process's clock(), in ms,
// from the quickest of a few round trips: page time = local time + offset.
export async function pageClockOffset(page, rounds = 15) {
  let best = null;
  for (let i = 0; i < rounds; i++) {
    const before = clock();
    const there = await page.evaluate(() => performance.timeOrigin + performance.now());
    const after = clock();
    if (!best || after - before < best.rtt) best = { rtt: after - before, offset: there - (before + after) / 2 };
  }
  return best;
}

// Opens the viewer page, which joins the room at once; with code null it
// waits on its form for join().
export async function openViewer(browser, origin, code, {
  name = 'Erin Tech', company = 'Acme Support', viewport = { width: 1280, height: 800 },
} = {}) {
  const context = await browser.newContext({ ignoreHTTPSErrors: true, viewport });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (err) => errors.push(err.message));
  const q = new URLSearchParams(code === null ? { name, company } : { code, name, company });
  await page.goto(`${origin}/?${q}`);
  await page.evaluate(installFrames);
  return new Viewer(page, context, errors);
}

class Viewer {
  constructor(page, context, errors) {
    this.page = page;
    this.context = context;
    this.errors = errors;
  }

  // Joins the room with code through the page's form.
  async join(code) {
    await this.page.fill('#code', code);
    await this.page.click('#join button[type=submit]');
  }

  // Makes a new ECDSA P-256 certificate in the page for its next connections
  // and resolves to its SHA-256 fingerprint, the browser's
  // { algorithm: 'sha-256', value: 'ab:cd:...' }.
  useNewCertificate() {
    return this.page.evaluate(async () => {
      const cert = await RTCPeerConnection.generateCertificate({ name: 'ECDSA', namedCurve: 'P-256' });
      window.viewer.useCertificate(cert);
      const fp = cert.getFingerprints().find((f) => f.algorithm === 'sha-256');
      if (!fp) throw new Error('the certificate has no sha-256 fingerprint');
      return { algorithm: fp.algorithm, value: fp.value };
    });
  }

  // A copy of window.viewer.
  status() {
    return this.page.evaluate(() => JSON.parse(JSON.stringify(window.viewer)));
  }

  // Waits until check(status) holds and returns the status.
  async waitFor(check, what, ms = WAIT_MS) {
    let last = null;
    try {
      return await until(async () => {
        last = await this.status();
        return check(last) ? last : null;
      }, what, ms, 100);
    } catch (err) {
      const { received, offerSdp, ...brief } = last ?? {};
      throw new Error(`${err.message}; the viewer: ${JSON.stringify(brief)}`);
    }
  }

  clockOffset(rounds = 15) {
    return pageClockOffset(this.page, rounds);
  }

  // Where a point of the remote screen (in its pixels) is on the page.
  async pagePoint(x, y, screenW, screenH) {
    const box = await this.page.locator('#video').boundingBox();
    const r = contentRect(box.width, box.height, screenW, screenH);
    return { x: box.x + r.left + ((x + 0.5) * r.width) / screenW, y: box.y + r.top + ((y + 0.5) * r.height) / screenH };
  }

  // Watches the decoded frames for the area turning to rgb (see frames.js).
  watch(rect, rgb, tolerance) {
    return this.page.evaluate(([a, b, c]) => window.e2eFrames.watch(a, b, c), [rect, rgb, tolerance]);
  }

  hit() {
    return this.page.evaluate(() => window.e2eFrames.hit());
  }

  // The mean colour around each point in the next decoded frame, with the
  // frame's size.
  sample(points, radius = 4) {
    return this.page.evaluate(([p, r]) => window.e2eFrames.sample(p, r), [points, radius]);
  }

  presented() {
    return this.page.evaluate(() => window.e2eFrames.presented());
  }

  // The next decoded frame's luma plane (frames.js): { width, height, luma: Buffer }.
  async luma() {
    const f = await this.page.evaluate(() => window.e2eFrames.luma());
    return { width: f.width, height: f.height, luma: Buffer.from(f.luma, 'base64') };
  }

  close() {
    return this.context.close();
  }
}
