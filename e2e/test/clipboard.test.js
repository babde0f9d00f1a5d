// Clipboard text both ways in a live session: a text copied on the PC (by
// the desk, as another application) shows in the viewer; a text sent from
// the viewer is what a paste on the PC gets, and it does not come back to
// the viewer; texts beyond ASCII arrive byte-exact in both directions; the
// 1 MiB limit holds exactly, and the agent's refusal is shown as sent.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { openViewer } from '../lib/browser.js';
import { allowAndConnect } from '../lib/checks.js';
import { sleep, until } from '../lib/proc.js';
import { PC } from '../lib/pc.js';
import { config, shared, skip } from '../lib/suite.js';

const MiB = 1 << 20;
// The agent looks at the PC's clipboard every 500 ms: three looks.
const QUIET_MS = 1500;

const clipboard = (viewer) => viewer.page.evaluate(
  () => ({ fromPC: [...window.viewer.clipboardFromPC], errors: [...window.viewer.clipboardErrors] }));

// Sends a text from the viewer page; fails when the page would not.
async function sendFromViewer(viewer, text) {
  const sent = await viewer.page.evaluate((t) => window.viewer.sendClipboard(t), text);
  assert.equal(sent, true, 'the viewer sends the text');
}

// Waits until a paste on the PC gets exactly the UTF-8 bytes of text.
async function waitPaste(pc, text, what) {
  const want = Buffer.from(text, 'utf8');
  let last = null;
  try {
    await until(async () => {
      last = await pc.desk.paste().catch((err) => err);
      return Buffer.isBuffer(last) && last.equals(want);
    }, what);
  } catch (err) {
    err.message += `; the last paste: ${Buffer.isBuffer(last) ? JSON.stringify(last.toString('utf8')) : last}`;
    throw err;
  }
}

// Waits until the viewer has received count texts from the PC; returns them.
async function waitFromPC(pc, viewer, count, what) {
  let last = null;
  try {
    return await until(async () => {
      last = await clipboard(viewer);
      return last.fromPC.length >= count ? last.fromPC : null;
    }, what);
  } catch (err) {
    // What the PC's clipboard holds tells the desk's part from the agent's.
    const onPC = await pc.desk.paste().then((b) => JSON.stringify(b.toString('utf8')), (e) => e.message);
    err.message += `; the viewer's clipboard: ${JSON.stringify(last)}; a paste on the PC: ${onPC}`;
    throw err;
  }
}

describe('clipboard', { skip }, () => {
  const world = shared();
  let pc;
  let viewer;

  // Each step adds the agent's log to its failure.
  const step = (name, fn) => test(name, async () => {
    try {
      await fn();
    } catch (err) {
      throw pc ? pc.explain(err) : err;
    }
  });

  const fromPC = 'Copied on the PC: order 4711, line two\nand three';

  step('a text copied on the PC shows in the viewer', async () => {
    pc = await PC.start(config, world.server);
    world.cleanup.add('the PC', () => pc.stop());
    viewer = await openViewer(world.browser, world.server.origin, pc.code);
    world.cleanup.add('the viewer', () => viewer.close());
    await allowAndConnect(pc, viewer);
    await viewer.waitFor((s) => s.clipboardLive, 'the clipboard to go live');

    await pc.desk.copy(fromPC);
    assert.deepEqual(await waitFromPC(pc, viewer, 1, 'the copied text in the viewer'), [fromPC]);
    assert.equal(await viewer.page.locator('#clip-from-pc').inputValue(), fromPC, 'the panel shows it');
    assert.deepEqual(viewer.errors, []);
  });

  step('a text sent from the viewer is what a paste on the PC gets, and it does not come back', async () => {
    const text = 'From the technician: restart the print spooler';
    await sendFromViewer(viewer, text);
    await waitPaste(pc, text, 'the text on the PC\'s clipboard');
    // The agent's poll sees its own ownership of the clipboard change; it
    // must not take that for a copy.
    await sleep(QUIET_MS);
    assert.deepEqual(await clipboard(viewer), { fromPC: [fromPC], errors: [] },
      'nothing more came from the PC, and no error');
    assert.deepEqual(viewer.errors, []);
  });

  step('texts beyond ASCII arrive byte-exact both ways', async () => {
    const texts = [
      ['emoji', 'Thumbs 👍🏽, family 👨‍👩‍👧‍👦, flag 🇩🇪, face 😀'],
      ['CJK', '漢字とかなカナ、한국어 텍스트，中文标点。'],
      ['right to left', 'שלום עולם — مرحبا بالعالم 123'],
      ['mixed lines', 'Zeile 1: Grüße\nRow 2: ½ ≠ ∞\n\ttabbed 𝄞'],
    ];
    let count = (await clipboard(viewer)).fromPC.length;
    for (const [what, text] of texts) {
      await sendFromViewer(viewer, text);
      await waitPaste(pc, text, `${what} on the PC's clipboard`);

      // The agent does not send back the text it set itself, so the PC
      // copies a different one.
      const copied = `PC: ${text}`;
      await pc.desk.copy(copied);
      count += 1;
      const got = await waitFromPC(pc, viewer, count, `${what} in the viewer`);
      assert.equal(got.length, count, `${what}: one text from the PC`);
      assert.ok(Buffer.from(got.at(-1), 'utf8').equals(Buffer.from(copied, 'utf8')),
        `${what} arrives in the viewer byte-exact: ${JSON.stringify(got.at(-1))}`);
    }
    assert.deepEqual((await clipboard(viewer)).errors, []);
    assert.deepEqual(viewer.errors, []);
  });

  step('1 MiB goes through; a byte more copied on the PC is refused with the sentence shown', async () => {
    const exact = `${'€'.repeat(1000)}${'x'.repeat(MiB - 3004)}😀`;
    assert.equal(Buffer.byteLength(exact), MiB);
    await sendFromViewer(viewer, exact);
    await waitPaste(pc, exact, 'the 1 MiB text on the PC\'s clipboard');

    const before = await clipboard(viewer);
    await pc.desk.copy(`${exact}!`);
    const refusal = 'Text copied on the PC: The text is 1.0 MiB, over the 1 MiB limit, so it was not sent.';
    let last = null;
    await until(async () => {
      last = await clipboard(viewer);
      return last.errors.length > 0;
    }, 'the refusal in the viewer').catch((err) => {
      err.message += `; the viewer's clipboard: ${JSON.stringify(last?.errors)}`;
      throw err;
    });
    assert.deepEqual(last, { fromPC: before.fromPC, errors: [refusal] }, 'the sentence as sent, and no text');
    assert.equal(await viewer.page.locator('#clip-note').textContent(), refusal, 'the page shows it');
    assert.deepEqual(viewer.errors, []);
  });
});
