// LAN-only mode end to end, only inside the network namespaces that
// e2e/netns/run makes: the server, the agent and its X screen on the agent's
// side (10.77.0.1), Chromium with the viewer page on the viewer's side
// (10.77.0.2), one veth pair between them and no way out. The server holds
// each technician to the ranges of its --lan-only-for option:
//
//   Wendy Wide     10.77.0.0/24  both ends inside: the session goes live,
//                                "Connected (LAN-only)";
//   Nora Narrow    10.77.0.1/32  only the PC's address: the viewer's address
//                                is refused, so is the pair it ends up on, and
//                                the viewer gets "rejected" with the reason;
//   Elsa Elsewhere 10.77.9.0/24  no address of the PC: nothing is gathered and
//                                the PC shows "This PC isn't on an allowed network."
import assert from 'node:assert/strict';
import os from 'node:os';
import { after, before, describe, test } from 'node:test';

import { browserPath, launchBrowser, openViewer } from '../lib/browser.js';
import { allowAndConnect } from '../lib/checks.js';
import { PC } from '../lib/pc.js';
import { Cleanup } from '../lib/proc.js';
import { startServer } from '../lib/server.js';
import { config } from '../lib/suite.js';

const REASON = 'LAN-only mode is on. The technician and this PC must be on the same network.';
const AGENT = process.env.OVRIX_E2E_AGENT_ADDRESS;
const VIEWER = process.env.OVRIX_E2E_VIEWER_ADDRESS;
const VIEWER_NS = process.env.OVRIX_E2E_VIEWER_NETNS_PID;

// Why these scenarios cannot run here, or false. Outside the namespaces they
// would reach the machine's own networks, so they never run there.
function whyNot() {
  if (!browserPath) return 'Chromium is not installed';
  if (process.env.OVRIX_E2E_NETNS !== '1' || !AGENT || !VIEWER || !VIEWER_NS) {
    return 'runs only inside the network namespaces of e2e/netns/run (ctest -L e2e runs it so)';
  }
  // The agent's side has loopback and the one veth link, nothing else.
  const links = Object.entries(os.networkInterfaces());
  const outside = links.filter(([name]) => name !== 'lo' && name !== 'ovx-agent');
  if (outside.length > 0) return `not in a namespace of its own: links ${outside.map(([n]) => n)}`;
  return false;
}
const skip = whyNot();
if (skip) process.stdout.write(`# lan.test.js skipped: ${skip}\n`);

describe('LAN-only mode in a network namespace', { skip }, () => {
  const world = { server: null, browser: null, cleanup: new Cleanup() };
  before(async () => {
    world.server = await startServer({
      port: config.port,
      host: '0.0.0.0',
      args: [
        '--lan-only-for', 'Wendy Wide=10.77.0.0/24',
        '--lan-only-for', `Nora Narrow=${AGENT}/32`,
        '--lan-only-for', 'Elsa Elsewhere=10.77.9.0/24',
      ],
    });
    world.cleanup.add('the server', () => world.server.stop());
    world.browser = await launchBrowser({ netnsPid: Number(VIEWER_NS) });
    world.cleanup.add('the browser', () => world.browser.close());
  });
  after(() => world.cleanup.run());

  // Tells what the agent logged about the connection, for the record.
  const tell = (t, pc) => {
    for (const l of pc.agent.lines()) {
      if (/^(LAN-only|route|status|connection): /.test(l)) t.diagnostic(`agent: ${l}`);
    }
  };

  // The viewer page as the viewer's side reaches it: through the veth link.
  const origin = () => `https://${AGENT}:${world.server.port}`;

  // A PC and a viewer for technician name, with the person allowing it.
  async function allowed(name) {
    const pc = await PC.start(config, world.server);
    world.cleanup.add(`the PC for ${name}`, () => pc.stop());
    const viewer = await openViewer(world.browser, origin(), pc.code, { name });
    world.cleanup.add(`the viewer ${name}`, () => viewer.close());
    return { pc, viewer };
  }

  test('a range covering both ends: the session goes live, "Connected (LAN-only)"', async (t) => {
    const { pc, viewer } = await allowed('Wendy Wide');
    try {
      const s = await allowAndConnect(pc, viewer);
      assert.equal(s.lanOnly, true, 'the server told the viewer it is LAN-only');
      await pc.agent.waitLine('status: Connected (LAN-only)');
      // host→prflx when the viewer's checks arrive before its signalled candidate.
      await pc.agent.waitLine(new RegExp(`^route: host\u2192(host|prflx) ${VIEWER.replaceAll(".", "\\.")}$`));
      assert.ok(!pc.agent.lines().some((l) => l.startsWith('LAN-only: refused')), 'nothing refused');
      await pc.indicator();
      assert.deepEqual(viewer.errors, []);
      tell(t, pc);
    } catch (err) {
      throw pc.explain(err);
    }
  });

  test('a range that leaves out the viewer: "rejected" with the LAN-only reason', async (t) => {
    const { pc, viewer } = await allowed('Nora Narrow');
    try {
      await viewer.waitFor((s) => s.joined, 'the viewer to join');
      await pc.answer('allow');
      const s = await viewer.waitFor((v) => v.rejected, '"rejected"', 40000);
      assert.equal(s.message, REASON);
      await pc.agent.waitLine(`status: ${REASON}`);
      const lines = pc.agent.lines();
      // The viewer's own candidates are dropped before the connection sees
      // them; its checks still arrive from 10.77.0.2 (peer-reflexive), which
      // the filter, the pair watch or the grace timer then refuse.
      assert.ok(lines.includes('LAN-only: a candidate outside the allowed ranges was refused'), lines.join('\n'));
      assert.ok(lines.some((l) => l === `LAN-only: refused the technician's address ${VIEWER}` ||
        l.startsWith('LAN-only: refused the pair ')), lines.join('\n'));
      assert.ok(!lines.some((l) => l.startsWith('route: ')), 'never connected');
      assert.ok(!lines.includes('status: Connected (LAN-only)'));
      assert.ok(!(await pc.windows()).some((w) => w.override && w.y === 0 && w.h < 100), 'no indicator bar');
      tell(t, pc);
    } catch (err) {
      throw pc.explain(err);
    }
  });

  test('no address of the PC in range: "This PC isn\'t on an allowed network."', async (t) => {
    const { pc, viewer } = await allowed('Elsa Elsewhere');
    try {
      await viewer.waitFor((s) => s.joined, 'the viewer to join');
      await pc.answer('allow');
      const s = await viewer.waitFor((v) => v.rejected, '"rejected"', 40000);
      assert.equal(s.message, REASON);
      await pc.agent.waitLine("status: This PC isn't on an allowed network.");
      const lines = pc.agent.lines();
      assert.ok(lines.includes('LAN-only: no address of this PC is inside the allowed ranges'), lines.join('\n'));
      assert.ok(!lines.some((l) => l.startsWith('route: ')), 'never connected');
      tell(t, pc);
    } catch (err) {
      throw pc.explain(err);
    }
  });
});
