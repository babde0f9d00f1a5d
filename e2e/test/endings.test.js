// Two more ways a live session ends, on one PC: the server's "end", after
// which the code still works, then End on the bar, which ends the whole
// session and tells the technician why.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { openViewer } from '../lib/browser.js';
import { allowAndConnect, assertPatchSeen } from '../lib/checks.js';
import { PATCH_COLOURS, waitGone } from '../lib/desk.js';
import { until } from '../lib/proc.js';
import { PC } from '../lib/pc.js';
import { config, shared, skip } from '../lib/suite.js';

describe('the end of a session', { skip }, () => {
  const world = shared();
  let pc;

  const step = (name, fn) => test(name, async () => {
    try {
      await fn();
    } catch (err) {
      throw pc ? pc.explain(err) : err;
    }
  });

  step('"end" from the server closes the live session; the code still works', async () => {
    pc = await PC.start(config, world.server);
    world.cleanup.add('the PC', () => pc.stop());
    const viewer = await openViewer(world.browser, world.server.origin, pc.code, { name: 'Ed First' });
    await allowAndConnect(pc, viewer);
    const bar = await pc.indicator();

    const from = pc.agent.lines().length;
    await world.server.act(pc.code, 'end');
    await pc.agent.waitLine("status: The technician's access ended, so the session has closed.", from);
    await waitGone(pc.desk, bar, 'the bar to go');
    const s = await viewer.waitFor((v) => v.ended, 'the viewer to see the end');
    assert.equal(s.connectionState, 'closed');
    const room = await world.server.room(pc.code);
    assert.equal(room?.agent, true, 'the room stays open');
    assert.deepEqual(viewer.errors, []);
    await viewer.close();
  });

  step('End on the bar ends the session; the technician is told why', async () => {
    const viewer = await openViewer(world.browser, world.server.origin, pc.code, { name: 'Ed Second' });
    await allowAndConnect(pc, viewer);
    await assertPatchSeen(viewer, pc.desk, PATCH_COLOURS[1]);
    const bar = await pc.indicator();

    const from = pc.agent.lines().length;
    await pc.pressEnd();
    const s = await viewer.waitFor((v) => v.rejected, '"rejected" after End');
    assert.equal(s.message, 'The person at the PC ended the session.');
    await pc.agent.waitLine('status: Session ended. You can close this window.', from);
    await waitGone(pc.desk, bar, 'the bar to go');
    await until(async () => !(await world.server.room(pc.code)), 'the room to close');
    assert.equal(pc.agent.proc.exitCode, null, 'the program stays until its window is closed');
    assert.deepEqual(viewer.errors, []);
    await viewer.close();
  });
});
