// The test build of the agent with the unattended mode on, pinned to the
// certificate of one viewer page: that viewer goes live at once, without a
// consent window, until the person at the PC presses End; a viewer with
// another certificate is refused. Either way the program ends by itself.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { describe, test } from 'node:test';

import { openViewer } from '../lib/browser.js';
import { assertScene } from '../lib/checks.js';
import { PC } from '../lib/pc.js';
import { sleep, until, WAIT_MS } from '../lib/proc.js';
import { config, shared, skip } from '../lib/suite.js';

const NOT_APPROVED = "This connection wasn't the one approved.";
const PERSON_ENDED = 'The person at the PC ended the session.';

// The fingerprint values of the offer's "a=fingerprint:" lines, lower case.
function offerFingerprints(sdp) {
  return sdp.split(/\r?\n/).filter((l) => l.startsWith('a=fingerprint:'))
    .map((l) => l.slice('a=fingerprint:'.length).trim().toLowerCase());
}

// Lists the agent's windows every 100 ms until stopped, and resolves to
// every window seen.
function watchWindows(pc) {
  const seen = new Map();
  let running = true;
  const loop = (async () => {
    while (running) {
      for (const w of await pc.windows()) if (!seen.has(w.id)) seen.set(w.id, w);
      await sleep(100);
    }
  })();
  loop.catch(() => {});  // reported when stopped
  return async () => {
    running = false;
    await loop;
    return [...seen.values()];
  };
}

// Windows of the agent other than its status window and the bar (which
// needs no window manager): a consent window would be one.
const dialogs = (pc, windows) => windows.filter((w) => w.id !== pc.statusWindow.id && !w.override);

// The exit status once the program has ended by itself.
async function waitExit(pc) {
  await until(() => pc.agent.proc.exitCode !== null, 'the program to end by itself', WAIT_MS);
  return pc.agent.proc.exitCode;
}

describe('unattended mode', { skip: skip || (!config.unattendedAgent && 'the build has no unattended agent') }, () => {
  const world = shared();

  const scenario = (name, fn) => test(name, async () => {
    const viewer = await openViewer(world.browser, world.server.origin, null, { name: 'Una Tech' });
    world.cleanup.add('the viewer', () => viewer.close());
    let pc;
    try {
      await fn(viewer, async (viewerFP) => {
        pc = await PC.start(config, world.server, { unattended: { viewerFP, technician: 'Una Tech' } });
        world.cleanup.add('the PC', () => pc.stop());
        return pc;
      });
    } catch (err) {
      throw pc ? pc.explain(err) : err;
    }
  });

  test('missing or malformed settings end the program at once with status 1', () => {
    const fp31 = `sha-256 ${Array(31).fill('AB').join(':')}`;
    const cases = [
      { env: { OVRIX_E2E_TECHNICIAN: 'Una Tech' }, says: 'OVRIX_E2E_VIEWER_FP is not set' },
      { env: { OVRIX_E2E_VIEWER_FP: fp31, OVRIX_E2E_TECHNICIAN: 'Una Tech' },
        says: 'OVRIX_E2E_VIEWER_FP: passkey: a sha-256 fingerprint has 32 bytes' },
      { env: { OVRIX_E2E_VIEWER_FP: `sha-256 ${Array(32).fill('AB').join(':')}` }, says: 'OVRIX_E2E_TECHNICIAN is not set' },
    ];
    for (const c of cases) {
      // No display and no home: the settings are read before anything else.
      const r = spawnSync(config.unattendedAgent, [], { env: { PATH: process.env.PATH, ...c.env }, encoding: 'utf8', timeout: WAIT_MS });
      assert.equal(r.status, 1, `${c.says}: ${r.stderr}`);
      assert.equal(r.stderr, `ocagent: unattended mode: ${c.says}\n`);
    }
  });

  scenario('the approved viewer goes live without consent; End ends the session and the program', async (viewer, startPC) => {
    const fp = await viewer.useNewCertificate();
    // The page gives lower-case hex; the agent is given upper case.
    const pc = await startPC(`sha-256 ${fp.value.toUpperCase()}`);
    const windowsSeen = watchWindows(pc);
    await viewer.join(pc.code);
    await viewer.waitFor((s) => s.accepted, '"accepted"');
    const live = await viewer.waitFor((s) => s.connectionState === 'connected' && s.framesDecoded > 0 && s.videoWidth > 0,
      'the video', 2 * WAIT_MS);
    assert.deepEqual([...new Set(offerFingerprints(live.offerSdp))], [`sha-256 ${fp.value.toLowerCase()}`],
      'the offer carries the certificate the agent was given');
    await assertScene(viewer);
    await pc.indicator();
    const lines = pc.agent.lines();
    assert.ok(lines.includes('unattended session allowed'), 'the session was allowed');
    assert.ok(!lines.includes('code ready'), 'no code was shown');

    await pc.pressEnd();
    const s = await viewer.waitFor((v) => v.rejected, '"rejected" after End');
    assert.equal(s.message, PERSON_ENDED);
    assert.deepEqual(await waitExit(pc), { code: 0, signal: null });
    assert.ok(pc.agent.lines().includes('unattended session ended: bye'), 'the outcome is "bye"');
    assert.deepEqual(dialogs(pc, await windowsSeen()), [], 'no consent window');
    assert.deepEqual(viewer.errors, []);
  });

  scenario('a viewer with another certificate is refused and the program ends', async (viewer, startPC) => {
    const pinned = await viewer.useNewCertificate();
    const own = await viewer.useNewCertificate();
    assert.notEqual(own.value, pinned.value);
    const pc = await startPC(`sha-256 ${pinned.value}`);
    const windowsSeen = watchWindows(pc);
    await viewer.join(pc.code);
    const s = await viewer.waitFor((v) => v.rejected, '"rejected"');
    assert.equal(s.message, NOT_APPROVED);
    assert.deepEqual([...new Set(offerFingerprints(s.offerSdp))], [`sha-256 ${own.value.toLowerCase()}`]);
    assert.deepEqual(await waitExit(pc), { code: 0, signal: null });

    const lines = pc.agent.lines();
    const refused = lines.indexOf('offer refused: not the approved viewer certificate');
    const ended = lines.indexOf('unattended session ended: refused');
    assert.ok(refused >= 0, 'the offer was refused');
    assert.ok(ended > refused, 'the session ended as refused after that');
    const after = await viewer.status();
    assert.equal(after.framesDecoded, 0, 'no picture arrived');
    assert.notEqual(after.connectionState, 'connected');
    assert.deepEqual(dialogs(pc, await windowsSeen()), [], 'no consent window');
    assert.deepEqual(viewer.errors, []);
  });
});
