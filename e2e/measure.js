#!/usr/bin/env node
// Prints the figures of a live 1080p session on this machine: glass-to-glass
// latency (median and p95 over many changes of a patch on the screen),
// frames per second under continuous motion, the agent's CPU and memory, and
// how close the still picture comes to the screen; then the same figures of
// Chromium's own screen sharing of the same screen (the anchor, lib/anchor.js)
// beside the agent's, with their ratio. Not a test: nothing here passes or
// fails.
//
//   node e2e/measure.js [--changes N] [--no-anchor] [--config build/<preset>/e2e/e2e.json]
import { parseArgs } from 'node:util';

import { startAnchor } from './lib/anchor.js';
import { loadConfig } from './lib/config.js';
import { compare, measureAll, measureLatency, measureMotion, report } from './lib/measure.js';
import { liveSession } from './lib/session.js';

const { values: args } = parseArgs({
  options: {
    changes: { type: 'string', default: '100' },
    'no-anchor': { type: 'boolean', default: false },
    config: { type: 'string' },
  },
});
const log = (line) => process.stderr.write(`measure: ${line}\n`);
const changes = Number(args.changes);
const session = await liveSession(loadConfig(args.config), { log });
try {
  log(`measuring (${changes} changes, then motion)`);
  const figures = await measureAll(session.pc, session.viewer, { changes, log });
  process.stdout.write(`${report(figures)}\n`);
  // The Windows agent's screen is Wine's; the anchor is measured on Linux.
  if (!args['no-anchor'] && !session.pc.wine) {
    // The agent's session ends first, so that the two never share the machine.
    await session.viewer.page.click('#leave');
    log('the anchor: Chromium\'s own screen sharing of the same screen');
    const anchor = await startAnchor(session.pc, session.browser, session.server.origin);
    try {
      const latency = await measureLatency(session.pc, anchor.viewer, { changes, log });
      const motion = await measureMotion(session.pc, anchor.viewer, { load: anchor.load });
      process.stdout.write(`\n${compare(figures, { latency, motion, codec: anchor.codec })}\n`);
    } finally {
      await anchor.stop();
    }
  }
} finally {
  await session.stop();
}
