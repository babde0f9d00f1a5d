// A whole live session for the scripts (measurements, demo): the server, a
// PC with the agent under Xvfb, the viewer page in headless Chromium, and the
// person at the PC allowing the technician.
import { launchBrowser, openViewer } from './browser.js';
import { allowAndConnect, assertScene } from './checks.js';
import { PC } from './pc.js';
import { Cleanup } from './proc.js';
import { startServer } from './server.js';

// Resolves to { server, browser, pc, viewer, stop() } once the video shows the
// screen. log gets a line per step.
export async function liveSession(config, { viewport, log = () => {} } = {}) {
  const cleanup = new Cleanup();
  try {
    log(`starting the signalling server on port ${config.port}`);
    const server = await startServer({ port: config.port });
    cleanup.add('the server', () => server.stop());
    log('starting Xvfb (1920x1080), the desk and the agent');
    const pc = await PC.start(config, server);
    cleanup.add('the PC', () => pc.stop());
    log(`the agent's support code is ${pc.code.replace(/(\d{3})(?=\d)/g, '$1 ')}; the viewer joins in headless Chromium`);
    const browser = await launchBrowser();
    cleanup.add('the browser', () => browser.close());
    const viewer = await openViewer(browser, server.origin, pc.code, { viewport });
    log('the person at the PC presses Allow');
    await allowAndConnect(pc, viewer);
    await assertScene(viewer);
    log('connected: the viewer shows the screen');
    return { server, browser, pc, viewer, stop: () => cleanup.run() };
  } catch (err) {
    await cleanup.run().catch(() => {});
    throw err;
  }
}
