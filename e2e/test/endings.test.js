// Three more ways a live session ends: on one PC the server's "end", after
// which the code still works, then End on the bar, which ends the whole
// session and tells the technician why; on a second, closing the status
// window, after which the server hears "leave" before the connection goes.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { openViewer } from '../lib/browser.js';
import { allowAndConnect, assertEndOnBar, assertPatchSeen } from '../lib/checks.js';
import { PATCH_COLOURS, waitGone } from '../lib/desk.js';
import { clock, until } from '../lib/proc.js';
import { PC } from '../lib/pc.js';
import { config, shared, skip } from '../lib/suite.js';

describe('the end of a session', { skip }, () => {
  const world = shared({ serverLog: true });
  let pc;

  const step = (name, fn) => test(name, async (t) => {
    try {
      await fn(t);
    } catch (err) {
      throw pc ? pc.explain(err) : err;
    }
  });

  step('"end" from the server closes the live session; the code still works', async () => {
    pc = await PC.start(config, world.server);
    const first = pc;
    world.cleanup.add('the first PC', () => first.stop());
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
    await assertEndOnBar(pc, viewer, await pc.indicator(), world.server);
    await viewer.close();
  });

  step('closing the status window during a live session says "leave" first', async (t) => {
    // End has ended the first PC's whole session: a PC of its own.
    pc = await PC.start(config, world.server);
    const closing = pc;
    world.cleanup.add('the second PC', () => closing.stop());
    const viewer = await openViewer(world.browser, world.server.origin, pc.code, { name: 'Ed Third' });
    await allowAndConnect(pc, viewer);
    await pc.indicator();

    const server = world.server.proc;
    const from = server.stderr.length;
    const since = () => server.stderr.slice(from);
    const started = clock();
    await pc.desk.close(pc.statusWindow.id);
    await until(() => since().includes(`room ${pc.code}: the agent left`), 'the server to hear "leave"', 10000, 10);
    t.diagnostic(`"leave" reached the server ${Math.round(clock() - started)} ms after the window was asked to close`);
    await until(() => pc.agent.proc.exitCode !== null, 'the program to end');
    assert.deepEqual(pc.agent.proc.exitCode, { code: 0, signal: null });
    assert.ok(!since().includes(`room ${pc.code}: agent disconnected`),
      `the connection went before "leave":\n${since()}`);
    await viewer.waitFor((v) => v.ended, 'the viewer to see the end');
    await viewer.close();
  });
});
