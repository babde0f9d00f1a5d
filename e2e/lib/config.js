// Where the suite finds its programs and the server's port: the file
// e2e.json that the build writes next to them (build/<preset>/e2e/e2e.json).
// CTest names it in OVRIX_E2E_CONFIG; scripts run by hand take
// build/linux's unless told otherwise.
import fs from 'node:fs';
import path from 'node:path';

import { REPO } from './server.js';

export function loadConfig(file = process.env.OVRIX_E2E_CONFIG) {
  const where = file ?? path.join(REPO, 'build', 'linux', 'e2e', 'e2e.json');
  let config;
  try {
    config = JSON.parse(fs.readFileSync(where, 'utf8'));
  } catch (err) {
    throw new Error(`cannot read ${where} (build the linux preset first): ${err.message}`);
  }
  return { file: where, ...config };
}
