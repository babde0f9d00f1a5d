// What every scenario shares: the configuration, the server on the suite's
// port and one headless Chromium, started before its tests and stopped after.
import { after, before } from 'node:test';

import { browserPath, launchBrowser } from './browser.js';
import { loadConfig } from './config.js';
import { Cleanup } from './proc.js';
import { startServer } from './server.js';

export const config = loadConfig();

// Why a scenario cannot run here, or false.
export const skip = browserPath ? false : 'Chromium is not installed';

// Call inside describe(): registers the hooks and returns an object whose
// server, browser and cleanup are set once the hooks have run. Steps added
// to cleanup run after the tests, the last added first. serverLog: the
// server writes its event lines (world.server.proc.stderr).
export function shared({ serverLog = false } = {}) {
  const world = { server: null, browser: null, cleanup: new Cleanup() };
  before(async () => {
    world.server = await startServer({ port: config.port, quiet: !serverLog });
    world.cleanup.add('the server', () => world.server.stop());
    world.browser = await launchBrowser();
    world.cleanup.add('the browser', () => world.browser.close());
  });
  after(() => world.cleanup.run());
  return world;
}
