#!/usr/bin/env node
// Prints the figures of a live 1080p session on this machine: glass-to-glass
// latency (median and p95 over many changes of a patch on the screen),
// frames per second under continuous motion, and the agent's CPU and memory.
// Not a test: nothing here passes or fails.
//
//   node e2e/measure.js [--changes N] [--config build/<preset>/e2e/e2e.json]
import { parseArgs } from 'node:util';

import { loadConfig } from './lib/config.js';
import { measureAll, report } from './lib/measure.js';
import { liveSession } from './lib/session.js';

const { values: args } = parseArgs({
  options: { changes: { type: 'string', default: '100' }, config: { type: 'string' } },
});
const log = (line) => process.stderr.write(`measure: ${line}\n`);
const session = await liveSession(loadConfig(args.config), { log });
try {
  log(`measuring (${args.changes} changes, then motion)`);
  const figures = await measureAll(session.pc, session.viewer, { changes: Number(args.changes), log });
  process.stdout.write(`${report(figures)}\n`);
} finally {
  await session.stop();
}
