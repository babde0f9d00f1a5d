// One session from the code to the viewer's Leave: the code reaches the
// viewer through the server, the person allows, the video shows the screen,
// the technician's pointer and keys land on it, a dropped server connection
// changes nothing for the live session, and Leave ends it for good.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { openViewer } from '../lib/browser.js';
import { allowAndConnect, assertClickLands, assertPatchSeen, assertScene } from '../lib/checks.js';
import { CONVERGED, measureConvergence, stillDistance } from '../lib/converge.js';
import { PATCH_COLOURS, waitGone } from '../lib/desk.js';
import { sleep, until } from '../lib/proc.js';
import { PC } from '../lib/pc.js';
import { config, shared, skip } from '../lib/suite.js';
import { SCREEN } from '../lib/xvfb.js';

// A still screen watched for longer than its first refreshes, which refine
// the picture: the ones after them repeat it.
const STILL_LONG_MS = 5000;

describe('a live session', { skip }, () => {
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

  step('the code from the server brings the viewer in; Allow starts the video and the bar', async () => {
    pc = await PC.start(config, world.server);
    world.cleanup.add('the PC', () => pc.stop());
    viewer = await openViewer(world.browser, world.server.origin, pc.code);
    world.cleanup.add('the viewer', () => viewer.close());

    const s = await allowAndConnect(pc, viewer);
    assert.equal(s.codec, 'video/H264');
    bar = await pc.indicator();
    assert.ok(bar.w > 0 && bar.h > 0 && bar.w < SCREEN.width, JSON.stringify(bar));
    await pc.agent.waitLine('connection: connected');
    await pc.agent.waitLine(/^route: /);
  });

  step('the video shows the whole screen and follows a change', async () => {
    await assertScene(viewer);
    await assertPatchSeen(viewer, pc.desk, PATCH_COLOURS[1]);
    await assertPatchSeen(viewer, pc.desk, PATCH_COLOURS[2]);
  });

  step('the pointer, a click and a key from the viewer land on the screen', async () => {
    const from = await assertClickLands(viewer, pc.desk);
    await viewer.page.keyboard.press('KeyA');
    await pc.desk.waitEvent((e) => e.event === 'key' && e.key === 'a' && !e.down, 'the key', from);
    const keys = pc.desk.events.slice(from).filter((e) => e.event === 'key');
    assert.deepEqual(keys.map((e) => `${e.key}${e.down ? '+' : '-'}`), ['a+', 'a-']);
  });

  step('a dropped server connection comes back to the same room; the video goes on', async () => {
    await pc.desk.motion(true);
    const from = pc.agent.lines().length;
    const before = (await viewer.presented()).presented;
    await world.server.act(pc.code, 'drop');
    await pc.agent.waitLine(/^signalling: /, from);
    await until(async () => (await world.server.room(pc.code))?.agent, 'the agent back in its room');
    await pc.desk.motion(false);

    const s = await viewer.status();
    assert.equal(s.connectionState, 'connected');
    assert.equal(s.ended, false);
    assert.ok((await viewer.presented()).presented > before, 'frames came in through the drop');
    await assertPatchSeen(viewer, pc.desk, PATCH_COLOURS[3]);
    const rooms = await world.server.rooms();
    assert.deepEqual(rooms.map((r) => r.code), [pc.code], 'the same room, no new one');
    const later = pc.agent.lines().slice(from);
    assert.ok(!later.some((l) => l.startsWith('status: ')), `no status for a live session: ${later}`);
  });

  step('once the screen is still, the picture is the screen\'s, after text appears, changes and disappears', async () => {
    const steps = await measureConvergence(pc.desk, viewer);
    for (const s of steps) {
      assert.ok(s.largest <= CONVERGED.largest && s.psnr >= CONVERGED.psnr,
        `${s.step}: largest difference ${s.largest} at ${s.at.x},${s.at.y}, PSNR ${s.psnr.toFixed(1)} dB, ${s.beyond} pixels beyond 16`);
    }
  });

  step('a still screen goes on being shown, decoded once a second, without a picture asked for again, and the next change is seen', async () => {
    const before = await viewer.status();
    await sleep(STILL_LONG_MS);
    const after = await viewer.status();
    assert.ok(after.framesDecoded - before.framesDecoded >= 3,
      `refreshes decoded: ${after.framesDecoded - before.framesDecoded} in ${STILL_LONG_MS} ms`);
    assert.equal(after.keyFramesDecoded, before.keyFramesDecoded, 'no keyframe');
    assert.equal(after.pliCount, before.pliCount, 'no picture lost');
    const d = await stillDistance(pc.desk, viewer);
    assert.ok(d.largest <= CONVERGED.largest && d.psnr >= CONVERGED.psnr,
      `largest difference ${d.largest} at ${d.at.x},${d.at.y}, PSNR ${d.psnr.toFixed(1)} dB`);
    await assertPatchSeen(viewer, pc.desk, PATCH_COLOURS[4]);
    assert.equal((await viewer.status()).pliCount, before.pliCount, 'no picture lost after the change');
  });

  step('Leave in the viewer ends the session for good', async () => {
    const from = pc.agent.lines().length;
    await viewer.page.click('#leave');
    await pc.agent.waitLine('status: Session ended. You can close this window.', from);
    await waitGone(pc.desk, bar, 'the bar to go');
    await until(async () => !(await world.server.room(pc.code)), 'the room to close');
    assert.equal(pc.agent.proc.exitCode, null, 'the program stays until its window is closed');
    assert.deepEqual((await pc.windows()).map((w) => w.id), [pc.statusWindow.id]);
    assert.deepEqual(viewer.errors, []);
  });
});
