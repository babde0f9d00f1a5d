// Files between the viewer page and the agent: sending bytes from the page,
// waiting for a transfer, the person at the PC choosing a file in the
// agent's file dialog, and what the agent's Downloads folder holds.
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

import { sleep, until, WAIT_MS } from './proc.js';

export const sha256 = (bytes) => crypto.createHash('sha256').update(bytes).digest('hex');

// The agent's Downloads folder: its home has no user-dirs.dirs, so it is
// $HOME/Downloads.
export const downloadsOf = (pc) => path.join(pc.agent.home, 'Downloads');

// What a folder holds, sorted.
export const listing = (dir) => fs.readdirSync(dir).sort();

// Partial files of the agent's receiving.
export const partials = (dir) => listing(dir).filter((n) => /^\.ovrix-.*\.part$/.test(n));

// Sends bytes (a Buffer) from the viewer page under name; resolves to the
// transfer's id.
export async function sendBytes(viewer, name, bytes) {
  const id = await viewer.page.evaluate(([n, b64]) => {
    const bin = atob(b64);
    const b = new Uint8Array(bin.length);
    for (let i = 0; i < bin.length; i++) b[i] = bin.charCodeAt(i);
    return window.viewer.sendFile({ name: n, bytes: b });
  }, [name, bytes.toString('base64')]);
  if (!id) throw new Error('the viewer would not send a file (files are not live)');
  return id;
}

// The transfer with this id as the page has it now.
export async function transfer(viewer, id) {
  return viewer.page.evaluate((i) => {
    const t = window.viewer.transfers.find((x) => x.id === i);
    return t ? { ...t } : null;
  }, id);
}

// Waits until the transfer's state is one of states and returns it.
export async function waitTransfer(viewer, id, states, what, ms = WAIT_MS) {
  let last = null;
  try {
    return await until(async () => {
      last = await transfer(viewer, id);
      return last && states.includes(last.state) ? last : null;
    }, what, ms, 50);
  } catch (err) {
    err.message += `; the transfer: ${JSON.stringify(last)}`;
    throw err;
  }
}

// Title of the agent's file dialog.
const DIALOG_TITLE = /^Choose a file to send to /;

// The agent's file dialog on the PC's screen.
export async function fileDialog(pc, ms = WAIT_MS) {
  return until(async () => (await pc.desk.windows()).find((w) => DIALOG_TITLE.test(w.title)), 'the file dialog', ms);
}

// The person at the PC chooses the file at full in the dialog: Ctrl+L opens
// the location entry, the path is typed and Return opens it.
//
// GTK drops a Return that arrives while the entry's completion list is being
// put up (a Gtk-CRITICAL about an unrealized widget, and the dialog stays
// with the whole path in its entry), which a busy machine makes likely. A
// person whose Return did nothing presses it again, and so does this, while
// the dialog is still on screen.
export async function chooseInDialog(pc, full) {
  const win = await fileDialog(pc);
  await pc.desk.key('Control_L+l', win.id);
  // The entry takes the focus once the dialog has handled the keys.
  await sleep(300);
  await pc.desk.type(full, win.id);
  await sleep(300);
  const shown = async () => (await pc.desk.windows()).some((w) => w.id === win.id);
  for (let i = 0; i < 4 && (await shown()); i++) {
    await pc.desk.key('Return', win.id);
    await until(async () => !(await shown()), 'the dialog to take the Return', 2000).catch(() => {});
  }
  return win;
}

// The person at the PC closes the dialog with Escape.
export async function escapeDialog(pc) {
  const win = await fileDialog(pc);
  await pc.desk.key('Escape', win.id);
  return win;
}
