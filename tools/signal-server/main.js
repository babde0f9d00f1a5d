#!/usr/bin/env node
// The reference signalling server: start-up, options and shutdown.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';

import { makeCertificates } from './cert.js';
import { startServer } from './server.js';

const USAGE = `usage: node signal-server/main.js [options]

  --port N                 port (default 8443; 0 picks a free one)
  --host ADDRESS           address to listen on (default 127.0.0.1; 0.0.0.0
                           for every address of the machine or namespace)
  --ca-out FILE            write the certificate authority's PEM file there
                           (give it to the agent as SSL_CERT_FILE)
  --test                   serve the administration endpoint /admin/
  --ice URL                an ICE server for viewer and agent (repeatable)
  --lan-only RANGES        every viewer is LAN-only with these ranges
                           (comma-separated, e.g. 10.0.0.0/8,192.168.0.0/16;
                           an empty text gives LAN-only with no ranges)
  --lan-only-for NAME=RANGES
                           the technician NAME is LAN-only with these ranges
                           (repeatable; wins over --lan-only)
  --room-grace SECONDS     how long a room waits for its agent to come back
                           (default 120)
  --quiet                  no event lines on standard error
  --help                   this text
`;

function fail(message) {
  process.stderr.write(`signal-server: ${message}\n${USAGE}`);
  process.exit(2);
}

function ranges(text) {
  return text.split(',').map((r) => r.trim()).filter((r) => r !== '');
}

function options() {
  let args;
  try {
    args = parseArgs({
      options: {
        port: { type: 'string', default: '8443' },
        host: { type: 'string', default: '127.0.0.1' },
        'ca-out': { type: 'string' },
        test: { type: 'boolean', default: false },
        ice: { type: 'string', multiple: true, default: [] },
        'lan-only': { type: 'string' },
        'lan-only-for': { type: 'string', multiple: true, default: [] },
        'room-grace': { type: 'string', default: '120' },
        quiet: { type: 'boolean', default: false },
        help: { type: 'boolean', default: false },
      },
      strict: true,
    }).values;
  } catch (err) {
    fail(err.message);
  }
  if (args.help) {
    process.stdout.write(USAGE);
    process.exit(0);
  }
  const port = Number(args.port);
  if (!Number.isInteger(port) || port < 0 || port > 65535) fail(`bad port ${args.port}`);
  const grace = Number(args['room-grace']);
  if (!Number.isFinite(grace) || grace < 0) fail(`bad room grace ${args['room-grace']}`);
  const lanOnlyFor = new Map();
  for (const entry of args['lan-only-for']) {
    const eq = entry.lastIndexOf('=');
    if (eq <= 0) fail(`--lan-only-for needs NAME=RANGES, got ${entry}`);
    lanOnlyFor.set(entry.slice(0, eq).trim(), ranges(entry.slice(eq + 1)));
  }
  if (!/^[0-9.]+$|^[0-9a-fA-F:]+$/.test(args.host)) fail(`bad host ${args.host}: give an IP address`);
  return {
    port,
    host: args.host,
    caOut: args['ca-out'],
    test: args.test,
    ice: args.ice.length > 0 ? [{ urls: args.ice }] : [],
    lanOnlyAll: args['lan-only'] === undefined ? null : ranges(args['lan-only']),
    lanOnlyFor,
    roomGraceMs: grace * 1000,
    quiet: args.quiet,
  };
}

async function main() {
  const opts = options();
  const log = opts.quiet ? () => {} : (line) => process.stderr.write(`signal-server: ${line}\n`);
  const certs = makeCertificates();
  if (opts.caOut) fs.writeFileSync(opts.caOut, certs.ca);

  const here = path.dirname(fileURLToPath(import.meta.url));
  const server = await startServer({
    ...opts,
    cert: certs.cert,
    key: certs.key,
    viewerDir: path.join(here, '..', 'viewer'),
    log,
  });
  const shown = opts.host.includes(':') ? `[${opts.host}]` : opts.host;
  process.stdout.write(`listening https://${shown}:${server.port}\n`);

  let stopping = false;
  const stop = (signal) => {
    if (stopping) return;
    stopping = true;
    log(`${signal}: shutting down`);
    setTimeout(() => process.exit(0), 2000).unref();
    server.close().then(() => process.exit(0));
  };
  process.on('SIGTERM', () => stop('SIGTERM'));
  process.on('SIGINT', () => stop('SIGINT'));
}

main().catch((err) => {
  process.stderr.write(`signal-server: ${err.message}\n`);
  process.exit(1);
});
