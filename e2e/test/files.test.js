// Files both ways in a live session: uploads land byte-exact in the PC's
// Downloads folder under safe, free names; a prompt opening on the PC stops
// an upload and leaves nothing behind; the person at the PC chooses a file
// in the agent's dialog and it reaches the viewer whole; and a closed dialog
// holds off the next request for a moment.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';

import { openViewer } from '../lib/browser.js';
import { allowAndConnect } from '../lib/checks.js';
import { waitGone } from '../lib/desk.js';
import {
  chooseInDialog, downloadsOf, escapeDialog, listing, partials, sendBytes, sha256, transfer, waitTransfer,
} from '../lib/files.js';
import { until } from '../lib/proc.js';
import { PC } from '../lib/pc.js';
import { config, shared, skip } from '../lib/suite.js';

const MiB = 1 << 20;

describe('files', { skip }, () => {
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

  step('uploads land byte-exact under free, safe names and leave no partial file', async () => {
    pc = await PC.start(config, world.server);
    world.cleanup.add('the PC', () => pc.stop());
    viewer = await openViewer(world.browser, world.server.origin, pc.code);
    world.cleanup.add('the viewer', () => viewer.close());
    await allowAndConnect(pc, viewer);
    await viewer.waitFor((s) => s.filesLive, 'files to go live');
    const downloads = downloadsOf(pc);

    const bytes = crypto.randomBytes(3 * MiB + 12345);
    const cases = [
      { name: 'report.bin', stored: 'report.bin' },
      { name: 'report.bin', stored: 'report (1).bin' },
      { name: '../../x.sh', stored: 'x.sh' },
    ];
    for (const c of cases) {
      const id = await sendBytes(viewer, c.name, bytes);
      const t = await waitTransfer(viewer, id, ['done', 'failed', 'cancelled'], `"${c.name}" to arrive`);
      assert.deepEqual([t.state, t.savedAs, t.msg], ['done', c.stored, `Saved on the PC as ${c.stored}`], c.name);
      assert.equal(t.sha256, sha256(bytes));
      assert.ok(fs.readFileSync(path.join(downloads, c.stored)).equals(bytes), `${c.stored} holds the bytes`);
    }
    assert.deepEqual(listing(downloads), ['report (1).bin', 'report.bin', 'x.sh']);
    assert.ok(!fs.existsSync(path.join(pc.agent.home, 'x.sh')), 'nothing outside the Downloads folder');
    assert.deepEqual(viewer.errors, []);
  });

  step('a prompt opening on the PC stops an upload; no file is left', async () => {
    const downloads = downloadsOf(pc);
    const before = listing(downloads);
    // The page sends the first MiB and then holds on, as a slow link would,
    // so the prompt surely comes while the file is under way.
    await viewer.page.evaluate((n) => { window.viewer.uploadLimit = n; }, MiB);
    const id = await sendBytes(viewer, 'held.bin', crypto.randomBytes(8 * MiB));
    await until(async () => (await transfer(viewer, id))?.done === MiB, 'the first MiB to go out');
    await until(() => partials(downloads).length === 1, 'the partial file on the PC');

    // A second technician joins: the person at the PC is asked.
    const second = await openViewer(world.browser, world.server.origin, pc.code, { name: 'Sam Second' });
    const t = await waitTransfer(viewer, id, ['done', 'failed', 'cancelled'], 'the upload to stop');
    assert.deepEqual([t.state, t.msg], ['failed', 'The transfer was stopped because a prompt opened on the PC.']);
    await until(() => partials(downloads).length === 0, 'the partial file to go');
    assert.deepEqual(listing(downloads), before, 'no file is left');

    // The person refuses the second technician; the first one's session goes on.
    await pc.answer('escape');
    await second.waitFor((s) => s.rejected, 'the second technician refused');
    await second.close();
    await viewer.page.evaluate(() => { window.viewer.uploadLimit = Infinity; });
    const s = await viewer.status();
    assert.equal(s.filesLive, true, 'files stay live in the first session');
    assert.deepEqual(viewer.errors, []);
  });

  step('a file chosen in the dialog on the PC reaches the viewer with its SHA-256', async () => {
    const folder = path.join(pc.agent.home, 'Documents');
    fs.mkdirSync(folder, { recursive: true });
    const bytes = crypto.randomBytes(2 * MiB + 777);
    const full = path.join(folder, 'notes-for-you.bin');
    fs.writeFileSync(full, bytes);

    // Kept as a value, so that a step failing earlier leaves no stray rejection.
    const saving = viewer.page.waitForEvent('download', { timeout: 60000 }).catch((err) => err);
    const id = await viewer.page.evaluate(() => window.viewer.getFile());
    assert.ok(id, 'files are live');
    await waitTransfer(viewer, id, ['picking'], '"picking"');
    const win = await chooseInDialog(pc, full);
    await waitGone(pc.desk, win, 'the dialog to close');
    const t = await waitTransfer(viewer, id, ['done', 'failed', 'cancelled'], 'the file from the PC');
    assert.deepEqual([t.state, t.name, t.size, t.msg], ['done', 'notes-for-you.bin', bytes.length, 'Received notes-for-you.bin']);
    assert.equal(t.sha256, sha256(bytes), 'the PC announced the right SHA-256');
    assert.equal(t.gotSha256, sha256(bytes), 'the bytes that arrived have it');
    const got = Buffer.from(await viewer.page.evaluate((i) => window.viewer.downloadBytes(i), id), 'base64');
    assert.ok(got.equals(bytes), 'the page holds the bytes');
    const download = await saving;
    if (download instanceof Error) throw download;
    assert.equal(download.suggestedFilename(), 'notes-for-you.bin');
    assert.ok(fs.readFileSync(await download.path()).equals(bytes), "the browser's download holds the bytes");
    assert.deepEqual(viewer.errors, []);
  });

  step('Escape in the dialog, then an immediate request: the person just said no', async () => {
    const id = await viewer.page.evaluate(() => window.viewer.getFile());
    await waitTransfer(viewer, id, ['picking'], '"picking"');
    const win = await escapeDialog(pc);
    await waitGone(pc.desk, win, 'the dialog to close');
    const first = await waitTransfer(viewer, id, ['done', 'failed', 'cancelled'], 'the refusal');
    assert.deepEqual([first.state, first.msg], ['failed', "The person at the PC didn't choose a file."]);

    const again = await viewer.page.evaluate(() => window.viewer.getFile());
    const t = await waitTransfer(viewer, again, ['done', 'failed', 'cancelled'], 'the second request');
    assert.deepEqual([t.state, t.msg],
      ['failed', 'The person at the PC just said no. Wait a few seconds before asking again.']);
    assert.deepEqual(viewer.errors, []);
  });
});
