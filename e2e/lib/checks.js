// Checks that several scenarios make on a live session.
import assert from 'node:assert/strict';

import { colourDistance, rgbOf, SCENE } from './desk.js';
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

// Paints the patch in rgb and waits for the viewer to show it.
export async function assertPatchSeen(viewer, desk, rgb) {
  await viewer.watch(SCENE.patch, rgbOf(rgb), TOLERANCE);
  await desk.fill(SCENE.patch, rgb);
  return until(() => viewer.hit(), `the patch to turn ${rgb} in the video`, WAIT_MS, 20);
}
