// The Windows agent, ocagent_e2e.exe from its package folder, in a whole
// session under Wine: its Win32 status window shows the code, the person
// allows the viewer in the Win32 consent window, the viewer decodes the GDI
// capture's picture (openh264) and sees every tile and a change, the
// technician's click and keys reach a Win32 window through SendInput, and
// End on the Win32 bar ends the session. Run with the Windows build's
// e2e.json (build/windows/e2e/e2e.json).
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { describe, test } from 'node:test';

import { openViewer } from '../lib/browser.js';
import { allowAndConnect, assertClickLands, assertEndOnBar, assertPatchSeen, assertScene } from '../lib/checks.js';
import { PATCH_COLOURS } from '../lib/desk.js';
import { until } from '../lib/proc.js';
import { PC } from '../lib/pc.js';
import { config, shared, skip } from '../lib/suite.js';

const notWindows = config.platform === 'windows' ? false : `${config.file} is not the Windows build's`;

describe('the Windows agent under Wine', { skip: skip || notWindows }, () => {
  const world = shared();
  let pc;
  let viewer;
  let bar;

  // Each step adds the agent's log to its failure.
  const step = (name, fn) => test(name, async () => {
    try {
      await fn();
    } catch (err) {
      throw pc ? pc.explain(err) : err;
    }
  });

  step('the status window shows the code; Allow in the consent window starts the video and the bar', async () => {
    pc = await PC.start(config, world.server);
    world.cleanup.add('the PC', () => pc.stop());
    // The code is shown in groups; its digits are the room's.
    const shown = await until(async () => {
      const win = (await pc.windows()).find((w) => w.id === pc.statusWindow.id);
      return win?.controls.find((c) => c.text.replace(/\s/g, '') === pc.code);
    }, `the status window to show ${pc.code}`);
    assert.match(shown.text, /^\d{3}( \d{3})+$/);

    viewer = await openViewer(world.browser, world.server.origin, pc.code);
    world.cleanup.add('the viewer', () => viewer.close());
    const s = await allowAndConnect(pc, viewer);
    assert.equal(s.codec, 'video/H264');
    bar = await pc.indicator();
    assert.ok(bar.controls.some((c) => c.text === 'End'), JSON.stringify(bar));
    await pc.agent.waitLine('connection: connected');
    // GStreamer's plugin registry is the agent's own, in its folder.
    assert.ok(fs.existsSync(pc.wine.localAppData('OVRIX Connect', 'gstreamer-registry.bin')));
  });

  step('the video shows the whole screen and follows a change', async () => {
    await assertScene(viewer);
    await assertPatchSeen(viewer, pc.desk, PATCH_COLOURS[1]);
    await assertPatchSeen(viewer, pc.desk, PATCH_COLOURS[2]);
  });

  step('a click and keys from the viewer reach a Win32 window', async () => {
    const from = await assertClickLands(viewer, pc.desk);
    // The click made the desk's window the foreground one: the keys go to it.
    for (const key of ['KeyA', 'KeyB', 'Digit7', 'Enter']) await viewer.page.keyboard.press(key);
    await pc.desk.waitEvent((e) => e.event === 'key' && e.key === 'Return' && !e.down, 'the keys', from);
    const keys = pc.desk.events.slice(from).filter((e) => e.event === 'key');
    assert.deepEqual(keys.map((e) => `${e.key}${e.down ? '+' : '-'}`),
      ['a+', 'a-', 'b+', 'b-', '7+', '7-', 'Return+', 'Return-']);
  });

  step('End on the bar ends the session; the technician is told why', async () => {
    await assertEndOnBar(pc, viewer, bar, world.server);
  });
});
