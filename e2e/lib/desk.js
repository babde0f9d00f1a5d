// The desk: the e2e program ovrix_e2e_desk on an X display, which paints the
// known content that the viewer must see, reports the input that reaches the
// screen, and acts as the person at the PC (windows, clicks, keys).
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';

import { start, until, withLimit, WAIT_MS } from './proc.js';

// What the desk shows on a 1920x1080 screen: eight solid tiles of 480x540,
// a patch whose colour the tests change, and a strip with a moving bar.
// Points are sampled where none of the agent's own windows can be: the
// status and consent windows sit in the middle from y = 200 down to about
// 580, the indicator bar on the top 32 rows.
const TILE_W = 480;
const TILE_H = 540;
const TILE_COLOURS = ['c83232', '32a041', '3250c8', 'd2be32', 'b43cb4', '32b4b4', 'e6821e', '787878'];
export const SCENE = {
  tiles: TILE_COLOURS.map((rgb, i) => {
    const x = (i % 4) * TILE_W;
    const y = Math.floor(i / 4) * TILE_H;
    return { x, y, w: TILE_W, h: TILE_H, rgb, sample: { x: x + TILE_W / 2, y: y < TILE_H ? 135 : y + 405 } };
  }),
  // In the lower left tile, clear of every sample point.
  patch: { x: 40, y: 600, w: 160, h: 160 },
  // In the lower right tile.
  motion: { x: 1460, y: 600, w: 440, h: 160 },
  // Where the technician's pointer goes: in a tile, away from samples, patch and windows.
  target: { x: 1250, y: 700 },
};

// Colours the patch cycles through: each far from the one before and from
// the tile around it.
export const PATCH_COLOURS = ['f0f0f0', '101010', 'f0f010', '1010f0', '10f0f0', 'f01010'];

// A binary PPM (P6, 8 bits a channel, no comments) as { width, height, rgb }.
function parsePPM(bytes) {
  const header = /^P6\s+(\d+)\s+(\d+)\s+255\s/.exec(bytes.subarray(0, 64).toString('latin1'));
  if (!header) throw new Error('the desk\'s screen shot is not a binary PPM');
  const [all, width, height] = header;
  return { width: Number(width), height: Number(height), rgb: bytes.subarray(all.length) };
}

export function rgbOf(hex) {
  const n = parseInt(hex, 16);
  return [(n >> 16) & 255, (n >> 8) & 255, n & 255];
}

// The largest difference of one channel.
export function colourDistance(a, b) {
  return Math.max(...a.map((v, i) => Math.abs(v - b[i])));
}

export class Desk {
  // Starts the desk program on display and waits for its window. wine: a
  // Wine run (lib/wine.js) to start the Win32 desk in, on its display.
  static async start(binary, display, { wine } = {}) {
    const stdio = ['pipe', 'pipe', 'pipe'];
    const proc = wine
      ? wine.run('desk', binary, [], { stdio })
      : start('desk', binary, [], { env: { ...process.env, DISPLAY: display }, stdio });
    const desk = new Desk(proc);
    const ready = await withLimit(desk.nextLine((m) => m.ready), 'the desk to start').catch(async (err) => {
      await proc.stop();
      throw new Error(`${err.message}: ${proc.stderr}`);
    });
    desk.width = ready.width;
    desk.height = ready.height;
    return desk;
  }

  constructor(proc) {
    this.proc = proc;
    this.events = [];
    this.replies = [];
    this.waiting = [];
    this.lineWaiters = [];
    this.chain = Promise.resolve();
    // A desk that has ended fails its commands through `exited` below; the
    // pipe's own error adds nothing.
    proc.child.stdin.on('error', () => {});
    readline.createInterface({ input: proc.child.stdout }).on('line', (text) => this.onLine(JSON.parse(text)));
    proc.exited.then(() => {
      for (const w of this.waiting.splice(0)) w.reject(new Error(`the desk ended: ${proc.stderr}`));
    });
  }

  onLine(m) {
    for (const [i, w] of this.lineWaiters.entries()) {
      if (w.match(m)) {
        this.lineWaiters.splice(i, 1);
        w.resolve(m);
        return;
      }
    }
    if (m.event) {
      this.events.push(m);
    } else if ('ok' in m) {
      const w = this.waiting.shift();
      if (!w) return;
      if (m.ok) w.resolve(m);
      else w.reject(new Error(`desk: ${m.error}`));
    }
  }

  nextLine(match) {
    return new Promise((resolve) => this.lineWaiters.push({ match, resolve }));
  }

  // Sends one command and resolves to its answer. Commands go one at a time.
  command(line) {
    const run = () => withLimit(new Promise((resolve, reject) => {
      this.waiting.push({ resolve, reject });
      this.proc.child.stdin.write(`${line}\n`);
    }), `the desk to answer "${line}"`);
    const result = this.chain.then(run, run);
    this.chain = result.catch(() => {});
    return result;
  }

  fill({ x, y, w, h }, rgb) {
    return this.command(`fill ${x} ${y} ${w} ${h} ${rgb}`);
  }

  async paintScene() {
    for (const t of SCENE.tiles) await this.fill(t, t.rgb);
    await this.fill(SCENE.patch, PATCH_COLOURS[0]);
    await this.fill(SCENE.motion, '404040');
  }

  motion(on) {
    const { x, y, w, h } = SCENE.motion;
    return this.command(on ? `motion ${x} ${y} ${w} ${h}` : 'motion off');
  }

  async pointer() {
    const { x, y } = await this.command('pointer');
    return { x, y };
  }

  // What the screen shows at a point, as RRGGBB.
  async pixel(x, y) {
    return (await this.command(`pixel ${x} ${y}`)).rgb;
  }

  async windows() {
    return (await this.command('windows')).windows;
  }

  click(x, y, button = 1) {
    return this.command(`click ${Math.round(x)} ${Math.round(y)} ${button}`);
  }

  // name: a keysym's name, or a chord such as "Control_L+l".
  key(name, windowId) {
    return this.command(windowId ? `key ${name} ${windowId}` : `key ${name}`);
  }

  // Types printable ASCII text, after giving the window the keyboard focus.
  type(text, windowId = 0) {
    if (!/^[\x20-\x7e]+$/.test(text)) throw new Error(`the desk types printable ASCII only: ${JSON.stringify(text)}`);
    return this.command(`type ${windowId} ${text}`);
  }

  // Draws printable ASCII text with its baseline at y in the server's
  // default font; resolves to the box it took, { x, y, w, h }.
  async text(x, y, rgb, text) {
    if (!/^[\x20-\x7e]+$/.test(text)) throw new Error(`the desk draws printable ASCII only: ${JSON.stringify(text)}`);
    const { w, h } = await this.command(`text ${x} ${y} ${rgb} ${text}`);
    return { x, y, w, h };
  }

  // What the whole screen shows: { width, height, rgb: Buffer } (3 bytes a pixel).
  async shot() {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ovrix-e2e-shot-'));
    try {
      const file = path.join(dir, 'screen.ppm');
      await this.command(`shot ${file}`);
      return parsePPM(fs.readFileSync(file));
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  }

  // Asks a window to close, as a window manager's close button does.
  close(windowId) {
    return this.command(`close ${windowId}`);
  }

  // Copies a text on the PC: the desk owns the CLIPBOARD selection with it
  // until another client takes it.
  copy(text) {
    return this.command(`copy ${Buffer.from(text, 'utf8').toString('base64')}`);
  }

  // What a paste on the PC gets: the CLIPBOARD selection's UTF-8 bytes, as
  // a Buffer. Fails when nobody owns it or the owner does not answer.
  async paste() {
    return Buffer.from((await this.command('paste')).base64, 'base64');
  }

  // The first event since `from` (an index into events) that matches; waits
  // for it. Resolves to { event, index }.
  async waitEvent(match, what, from = 0, ms = WAIT_MS) {
    return until(() => {
      const index = this.events.findIndex((e, i) => i >= from && match(e));
      return index >= 0 ? { event: this.events[index], index } : null;
    }, what, ms);
  }

  async stop() {
    this.proc.child.stdin.end('quit\n');
    await this.proc.stop();
  }
}

// ---- the person at the PC: the agent's windows ----

// Every window of the agent has this title.
export const TITLE = 'OVRIX Connect';
// The desk's own window.
export const DESK_TITLE = 'ovrix-e2e-desk';

// The agent's windows on screen.
export async function agentWindows(desk) {
  return (await desk.windows()).filter((w) => w.title === TITLE);
}

// Waits for a window of the agent that is not among known (a list of
// windows from agentWindows) and passes match.
export async function waitNewWindow(desk, known, what, match = () => true, ms = WAIT_MS) {
  const ids = new Set(known.map((w) => w.id));
  return until(async () => (await agentWindows(desk)).find((w) => !ids.has(w.id) && match(w)), what, ms);
}

// Waits until the window is no longer on screen.
export async function waitGone(desk, win, what, ms = WAIT_MS) {
  return until(async () => !(await desk.windows()).some((w) => w.id === win.id), what, ms);
}

// Buttons of the consent window and of the indicator bar, from the window's
// top left corner (96 dpi, no window manager: the window has no frame).
const ALLOW = { x: 136 + 75, y: 280 + 17 };
const endButton = (bar) => ({ x: bar.w - 72 + 32, y: 3 + 12 });

// Clicks the middle of a window's button: the control of that text where
// the desk lists the window's controls (the Win32 desk), else the point at
// offset from the window's top left corner.
function clickButton(desk, win, text, offset) {
  if (!win.controls) return desk.click(win.x + offset.x, win.y + offset.y);
  const button = win.controls.find((c) => c.text === text);
  if (!button) throw new Error(`no button "${text}" in ${JSON.stringify(win)}`);
  return desk.click(button.x + button.w / 2, button.y + button.h / 2);
}

// The person's answers to the consent window.
export const consent = {
  allow: (desk, win) => clickButton(desk, win, 'Allow', ALLOW),
  // Return presses the focused button, which is Don't allow.
  refuseWithReturn: (desk, win) => desk.key('Return', win.id),
  refuseWithEscape: (desk, win) => desk.key('Escape', win.id),
};

export function pressEnd(desk, bar) {
  return clickButton(desk, bar, 'End', endButton(bar));
}
