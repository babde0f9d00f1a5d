// Checks that several scenarios make on a live session.
import assert from 'node:assert/strict';

import { colourDistance, rgbOf, SCENE, waitGone } from './desk.js';
import { until, WAIT_MS } from './proc.js';
import { SCREEN } from './xvfb.js';

// How far a decoded colour may be from the painted one, per channel: the
// picture goes through 4:2:0 colour conversion and lossy coding.
export const TOLERANCE = 40;

// Allows the viewer on the PC and waits until its video shows the screen.
export async function allowAndConnect(pc, viewer) {
  await viewer.waitFor((s) => s.joined, 'the viewer to join');
  await pc.answer('allow');
  await viewer.waitFor((s) => s.accepted, '"accepted"');
  return viewer.waitFor((s) => s.connectionState === 'connected' && s.framesDecoded > 0 && s.videoWidth > 0,
    'the video', 2 * WAIT_MS);
}

// The decoded picture is the whole screen and shows every tile in its colour.
// A frame or two may still carry the quality of the first key frame, so the
// check is repeated on newer frames for a while before it fails.
export async function assertScene(viewer) {
  let last;
  const good = await until(async () => {
    last = await viewer.sample(SCENE.tiles.map((t) => t.sample));
    return last.points.every((p, i) => colourDistance(p.rgb, rgbOf(SCENE.tiles[i].rgb)) <= TOLERANCE);
  }, 'the tiles in their colours', WAIT_MS, 200).catch((err) => {
    if (!last) throw err;
    return false;
  });
  assert.deepEqual([last.width, last.height], [SCREEN.width, SCREEN.height]);
  assert.ok(good, `tiles seen ${JSON.stringify(last.points.map((p) => p.rgb))}, painted ${SCENE.tiles.map((t) => t.rgb)}`);
}

// The viewer's pointer goes to the desk's target and clicks there: the
// pointer reaches it on the screen, and the press and release of button 1
// reach the desk near it. Resolves to the index in desk.events where the
// step began.
export async function assertClickLands(viewer, desk) {
  const { x, y } = SCENE.target;
  const at = await viewer.pagePoint(x, y, SCREEN.width, SCREEN.height);
  const from = desk.events.length;
  await viewer.page.mouse.move(at.x, at.y);
  const near = (p) => Math.abs(p.x - x) <= 2 && Math.abs(p.y - y) <= 2;
  let pointer;
  await until(async () => near(pointer = await desk.pointer()), 'the pointer to reach the target')
    .catch((err) => { throw new Error(`${err.message}: it is at ${JSON.stringify(pointer)}`); });

  await viewer.page.mouse.down();
  await viewer.page.mouse.up();
  const { event: press } = await desk.waitEvent((e) => e.event === 'button' && e.down, 'the click', from);
  assert.equal(press.button, 1);
  assert.ok(near(press), JSON.stringify(press));
  await desk.waitEvent((e) => e.event === 'button' && !e.down, 'the button released', from);
  return from;
}

// End on the bar ends the session: the viewer gets "rejected" with the
// reason, the agent shows that the session ended, the bar goes, the room
// closes, and the program stays until its window is closed.
export async function assertEndOnBar(pc, viewer, bar, server) {
  const from = pc.agent.lines().length;
  await pc.pressEnd();
  const s = await viewer.waitFor((v) => v.rejected, '"rejected" after End');
  assert.equal(s.message, 'The person at the PC ended the session.');
  await pc.agent.waitLine('status: Session ended. You can close this window.', from);
  await waitGone(pc.desk, bar, 'the bar to go');
  await until(async () => !(await server.room(pc.code)), 'the room to close');
  assert.equal(pc.agent.proc.exitCode, null, 'the program stays until its window is closed');
  assert.deepEqual(viewer.errors, []);
}

// Paints the patch in rgb and waits for the viewer to show it.
export async function assertPatchSeen(viewer, desk, rgb) {
  await viewer.watch(SCENE.patch, rgbOf(rgb), TOLERANCE);
  await desk.fill(SCENE.patch, rgb);
  return until(() => viewer.hit(), `the patch to turn ${rgb} in the video`, WAIT_MS, 20);
}
