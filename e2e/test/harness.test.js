// The suite's own tools, checked without the agent: the desk under Xvfb, and
// the frame watcher of the viewer page fed by a stand-in for the agent (a
// second page that signals as the agent and sends a canvas painted like the
// desk as its video).
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { browserPath, launchBrowser, openViewer } from '../lib/browser.js';
import { loadConfig } from '../lib/config.js';
import { colourDistance, Desk, DESK_TITLE, PATCH_COLOURS, rgbOf, SCENE } from '../lib/desk.js';
import { clock, Cleanup, until } from '../lib/proc.js';
import { startServer } from '../lib/server.js';
import { SCREEN, startXvfb } from '../lib/xvfb.js';

const config = loadConfig();
const TOLERANCE = 40;

describe('the desk', () => {
  const cleanup = new Cleanup();
  let desk;
  before(async () => {
    const x = await startXvfb();
    cleanup.add('Xvfb', () => x.stop());
    desk = await Desk.start(config.desk, x.display);
    cleanup.add('the desk', () => desk.stop());
  });
  after(() => cleanup.run());

  test('paints the scene, and keeps a strip moving on request', async () => {
    assert.deepEqual([desk.width, desk.height], [SCREEN.width, SCREEN.height]);
    await desk.paintScene();
    for (const t of SCENE.tiles) assert.equal(await desk.pixel(t.sample.x, t.sample.y), t.rgb);
    const p = SCENE.patch;
    assert.equal(await desk.pixel(p.x + p.w / 2, p.y + p.h / 2), PATCH_COLOURS[0]);
    await desk.fill(p, PATCH_COLOURS[1]);
    assert.equal(await desk.pixel(p.x, p.y + p.h - 1), PATCH_COLOURS[1]);

    // The bar sweeps the strip: a column of it turns bright, then dark again.
    const m = SCENE.motion;
    const column = () => desk.pixel(m.x + 100, m.y + m.h / 2);
    await desk.motion(true);
    await until(async () => (await column()) === 'f0f0f0', 'the bar to pass', 5000, 5);
    await until(async () => (await column()) === '404040', 'the bar to move on', 5000, 5);
    await desk.motion(false);
    await assert.rejects(desk.command('fill 1900 0 100 10 ffffff'), /fill X Y W H RRGGBB/);
  });

  test('reports clicks and keys on its window, and lists the windows with their titles', async () => {
    const windows = await desk.windows();
    const own = windows.find((w) => w.title === DESK_TITLE);
    assert.deepEqual({ ...own, id: 0 }, { id: 0, title: DESK_TITLE, x: 0, y: 0, w: 1920, h: 1080, override: true });

    const from = desk.events.length;
    await desk.click(SCENE.target.x, SCENE.target.y, 3);
    assert.deepEqual(await desk.pointer(), SCENE.target);
    const { event: press } = await desk.waitEvent((e) => e.event === 'button', 'the click', from);
    assert.deepEqual(press, { event: 'button', button: 3, down: true, ...SCENE.target });
    await desk.key('a');
    await desk.key('Escape', own.id);
    await desk.waitEvent((e) => e.event === 'key' && e.key === 'Escape' && !e.down, 'the keys', from);
    const keys = desk.events.slice(from).filter((e) => e.event === 'key').map((e) => `${e.key}${e.down ? '+' : '-'}`);
    assert.deepEqual(keys, ['a+', 'a-', 'Escape+', 'Escape-']);
    await assert.rejects(desk.key('NoSuchKey'), /no key types NoSuchKey/);
  });

  test('types text with Shift where needed, and presses chords', async () => {
    const own = (await desk.windows()).find((w) => w.title === DESK_TITLE);
    const from = desk.events.length;
    await desk.type('aB/ _', own.id);
    await desk.key('Control_L+l', own.id);
    await desk.waitEvent((e) => e.event === 'key' && e.key === 'Control_L' && !e.down, 'the keys', from);
    const keys = desk.events.slice(from).filter((e) => e.event === 'key').map((e) => `${e.key}${e.down ? '+' : '-'}`);
    // Keys are reported by their unshifted keysym.
    assert.deepEqual(keys, [
      'a+', 'a-', 'Shift_L+', 'b+', 'b-', 'Shift_L-', 'slash+', 'slash-', 'space+', 'space-',
      'Shift_L+', 'minus+', 'minus-', 'Shift_L-', 'Control_L+', 'l+', 'l-', 'Control_L-',
    ]);
    await assert.rejects(desk.command(`type ${own.id} caf\u00e9`), /no key types/);
    await assert.rejects(desk.command('type'), /type WINDOW TEXT/);
    await assert.rejects(desk.key('Control_L+NoSuchKey'), /no key types NoSuchKey/);
  });
});

// The stand-in agent, run in a page: signals as the agent, allows at once,
// and answers the offer with a canvas of the screen's size painted with the
// scene. window.standIn.fill(rect, rgb) paints on it like the desk.
function standInAgent({ url, width, height, tiles, patch, patchRgb }) {
  const canvas = document.createElement('canvas');
  canvas.width = width;
  canvas.height = height;
  const g = canvas.getContext('2d');
  const fill = (r, rgb) => {
    g.fillStyle = `#${rgb}`;
    g.fillRect(r.x, r.y, r.w, r.h);
  };
  for (const t of tiles) fill(t, t.rgb);
  fill(patch, patchRgb);
  // A canvas stream only has frames while the canvas changes.
  let n = 0;
  setInterval(() => fill({ x: 0, y: height - 2, w: width, h: 2 }, (n++ % 2) ? '000000' : '010101'), 33);
  const track = canvas.captureStream(30).getVideoTracks()[0];
  track.contentHint = 'detail';  // full size from the start, as the agent sends

  const ws = new WebSocket(url);
  let pc = null;
  let viewer = '';
  const send = (m) => ws.send(JSON.stringify({ ...m, viewer }));
  ws.onmessage = async (e) => {
    const m = JSON.parse(e.data);
    if (m.type === 'hello') {
      window.standIn.code = m.code;
    } else if (m.type === 'peer-joined') {
      viewer = m.viewer;
      send({ type: 'accepted' });
    } else if (m.type === 'offer') {
      pc = new RTCPeerConnection();
      pc.onicecandidate = (c) => { if (c.candidate) send({ type: 'candidate', candidate: c.candidate.toJSON() }); };
      await pc.setRemoteDescription({ type: 'offer', sdp: m.sdp });
      const t = pc.getTransceivers().find((x) => x.receiver.track.kind === 'video');
      t.direction = 'sendonly';
      await t.sender.replaceTrack(track);
      await pc.setLocalDescription(await pc.createAnswer());
      send({ type: 'answer', sdp: pc.localDescription.sdp });
    } else if (m.type === 'candidate' && pc) {
      await pc.addIceCandidate(m.candidate);
    }
  };
  window.standIn = { code: '', fill };
}

describe('the frame watcher in the viewer page', { skip: browserPath ? false : 'Chromium is not installed' }, () => {
  const cleanup = new Cleanup();
  let server;
  let browser;
  before(async () => {
    server = await startServer({ port: config.port });
    cleanup.add('the server', () => server.stop());
    browser = await launchBrowser();
    cleanup.add('the browser', () => browser.close());
  });
  after(() => cleanup.run());

  test('sees the picture at full size and the moment a patch changes colour', async () => {
    const agentPage = await (await browser.newContext({ ignoreHTTPSErrors: true })).newPage();
    await agentPage.goto(`${server.origin}/style.css`);  // any page of the server's origin
    await agentPage.evaluate(standInAgent, {
      url: `wss://127.0.0.1:${server.port}/ws?role=agent&caps=lan1`,
      ...SCREEN,
      tiles: SCENE.tiles,
      patch: SCENE.patch,
      patchRgb: PATCH_COLOURS[0],
    });
    const code = await until(() => agentPage.evaluate(() => window.standIn.code), 'the stand-in to get a code');
    const viewer = await openViewer(browser, server.origin, code);
    cleanup.add('the viewer', () => viewer.close());
    await viewer.waitFor((s) => s.connectionState === 'connected' && s.videoWidth === SCREEN.width, 'the video', 30000);

    const frame = await viewer.sample(SCENE.tiles.map((t) => t.sample));
    assert.deepEqual([frame.width, frame.height], [SCREEN.width, SCREEN.height]);
    frame.points.forEach((p, i) => {
      const want = rgbOf(SCENE.tiles[i].rgb);
      assert.ok(colourDistance(p.rgb, want) <= TOLERANCE, `tile ${i}: ${p.rgb} for ${want}`);
    });

    // A few changes, each seen after it was made (on one clock, within the
    // uncertainty of the clock comparison).
    const { offset, rtt } = await viewer.clockOffset();
    for (const rgb of PATCH_COLOURS.slice(1, 4)) {
      await viewer.watch(SCENE.patch, rgbOf(rgb), TOLERANCE);
      const changed = clock();
      await agentPage.evaluate(([r, c]) => window.standIn.fill(r, c), [SCENE.patch, rgb]);
      const hit = await until(() => viewer.hit(), `the patch to turn ${rgb}`, 10000, 10);
      assert.ok(colourDistance(hit.rgb, rgbOf(rgb)) <= TOLERANCE);
      assert.ok(hit.presented - offset >= changed - rtt, `seen ${hit.presented - offset - changed} ms after the change`);
    }
    assert.deepEqual(viewer.errors, []);
  });
});
