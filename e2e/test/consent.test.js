// The person at the PC refuses: with Escape, with Return (the focused button
// is Don't allow) and by not answering for a minute. The last one runs beside
// the others on a second PC, so the minute is spent only once; under a window
// manager it is left out, since the agent's own timer closes the window the
// same way with or without one.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { openViewer } from '../lib/browser.js';
import { waitGone } from '../lib/desk.js';
import { PC } from '../lib/pc.js';
import { config, shared, skip } from '../lib/suite.js';

// The agent gives the person 60 s; the viewer hears of it a little later.
const CONSENT_LIMIT_MS = 60000;

describe('consent', { skip, concurrency: true }, () => {
  const world = shared();

  test('Escape and Return refuse; the viewer gets "rejected" without a message', async () => {
    const pc = await PC.start(config, world.server);
    world.cleanup.add('the PC', () => pc.stop());
    try {
      for (const how of ['escape', 'return']) {
        const viewer = await openViewer(world.browser, world.server.origin, pc.code, { name: `Rita ${how}` });
        await viewer.waitFor((s) => s.joined, 'the viewer to join');
        // The server announced the viewer to the agent in its room.
        const room = await world.server.room(pc.code);
        assert.deepEqual(room.viewers.map((v) => v.technician), [`Rita ${how}`]);

        await pc.answer(how);
        const s = await viewer.waitFor((v) => v.rejected, `"rejected" after ${how}`);
        assert.equal(s.message, '');
        assert.equal(s.accepted, false);
        assert.equal(s.offerSdp, '', 'no offer without consent');
        assert.deepEqual(viewer.errors, []);
        await viewer.close();
      }
      assert.deepEqual((await pc.windows()).map((w) => w.id), [pc.statusWindow.id], 'only the status window is left');
    } catch (err) {
      throw pc.explain(err);
    }
  });

  const timerSkip = process.env.OVRIX_E2E_WM ? 'the time limit does not depend on the window manager' : false;
  test('no answer for a minute refuses and closes the window', { skip: timerSkip }, async () => {
    const pc = await PC.start(config, world.server);
    world.cleanup.add('the slow PC', () => pc.stop());
    try {
      const viewer = await openViewer(world.browser, world.server.origin, pc.code, { name: 'Tim Out' });
      const win = await pc.consentWindow();
      const s = await viewer.waitFor((v) => v.rejected, '"rejected" after the time limit', CONSENT_LIMIT_MS + 20000);
      assert.equal(s.message, '');
      assert.equal(s.accepted, false);
      await waitGone(pc.desk, win, 'the consent window to close by itself');
      assert.deepEqual(viewer.errors, []);
    } catch (err) {
      throw pc.explain(err);
    }
  });
});
