// One PC of the suite: a private X screen with the desk's known content, the
// agent running on it for the suite's server, and the person at the PC
// (through the desk) who answers its windows. Several PCs can share one server.
import { startAgent } from './agent.js';
import { agentWindows, consent, Desk, DESK_TITLE, pressEnd, waitGone, waitNewWindow } from './desk.js';
import { Cleanup, until, WAIT_MS } from './proc.js';
import { startWine } from './wine.js';
import { startXvfb } from './xvfb.js';

// The bar is a window without a window manager's help (override-redirect)
// at the top edge of the screen; the desk's own window covers all of it.
const isBar = (w) => w.override && w.y === 0 && w.h < 100 && w.title !== DESK_TITLE;

// PCs start one at a time, so that each knows which new room is its own.
let starting = Promise.resolve();

export class PC {
  // Starts the screen, the desk and the agent, and waits until the agent
  // shows its window and has a room on the server. unattended: run the test
  // build with the unattended mode on, pinned to the viewer certificate
  // fingerprint viewerFP, for technician; it never shows a code.
  static start(config, server, { unattended } = {}) {
    const run = () => PC.startNow(config, server, unattended);
    const pc = starting.then(run, run);
    starting = pc.catch(() => {});
    return pc;
  }

  static async startNow(config, server, unattended) {
    const binary = unattended ? config.unattendedAgent : config.agent;
    if (!binary) throw new Error(`${config.file} names no ${unattended ? 'unattendedAgent' : 'agent'} program: the build has none for the suite`);
    const pc = new PC(server);
    try {
      const x = await startXvfb();
      pc.cleanup.add('Xvfb', () => x.stop());
      pc.display = x.display;
      if (config.platform === 'windows') {
        // A Windows PC: Wine on the screen, trusting the server's authority.
        pc.wine = await startWine(x.display);
        pc.cleanup.add('Wine', () => pc.wine.stop());
        await pc.wine.trust(config.trust, server.caFile);
      }
      pc.desk = await Desk.start(config.desk, x.display, { wine: pc.wine });
      pc.cleanup.add('the desk', () => pc.desk.stop());
      await pc.desk.paintScene();

      const known = (await server.rooms()).map((r) => r.code);
      const env = unattended
        ? { OVRIX_E2E_VIEWER_FP: unattended.viewerFP, OVRIX_E2E_TECHNICIAN: unattended.technician }
        : {};
      pc.agent = await startAgent({ binary, display: x.display, caFile: server.caFile, env, wine: pc.wine });
      pc.cleanup.add('the agent', async () => {
        await pc.agent.stop();
        pc.agent.removeHome();
      });
      pc.statusWindow = await waitNewWindow(pc.desk, [], 'the status window');
      pc.code = (await server.waitNewRoom(known)).code;
      if (!unattended) await pc.agent.waitLine('code ready');
    } catch (err) {
      await pc.stop().catch(() => {});
      throw pc.explain(err);
    }
    return pc;
  }

  constructor(server) {
    this.server = server;
    this.cleanup = new Cleanup();
  }

  // An error with the agent's log and messages, for a failed step.
  explain(err) {
    if (!this.agent) return err;
    err.message += `\n--- agent.log ---\n${this.agent.log()}--- agent stderr ---\n${this.agent.proc.stderr.slice(-4000)}`;
    return err;
  }

  // The consent window that a new viewer brings up.
  async consentWindow() {
    return waitNewWindow(this.desk, [this.statusWindow], 'the consent window', (w) => !w.override);
  }

  // Answers the consent window: 'allow', 'return' or 'escape' (both refuse).
  async answer(how) {
    const win = await this.consentWindow();
    if (how === 'allow') await consent.allow(this.desk, win);
    else if (how === 'return') await consent.refuseWithReturn(this.desk, win);
    else if (how === 'escape') await consent.refuseWithEscape(this.desk, win);
    else throw new Error(`no answer ${how}`);
    await waitGone(this.desk, win, 'the consent window to close');
    return win;
  }

  // The indicator bar, hanging from the top edge of the screen.
  async indicator(ms = WAIT_MS) {
    return until(async () => (await this.desk.windows()).find(isBar), 'the indicator bar', ms);
  }

  async pressEnd() {
    await pressEnd(this.desk, await this.indicator());
  }

  async windows() {
    return agentWindows(this.desk);
  }

  async stop() {
    await this.cleanup.run();
  }
}
