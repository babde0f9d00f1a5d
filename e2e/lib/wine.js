// A Windows PC under Wine for the Windows build's end-to-end run: a Wine
// prefix of its own (made with wineboot) on a given X display, with its own
// wineserver, HOME and caches, apart from the user's own Wine set-up. The
// Windows programs of the run (the agent, the Win32 desk, the trust tool)
// are started in it with `wine`.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { start, withLimit } from './proc.js';

// wineboot makes a new prefix in some seconds; a busy machine may take longer.
const BOOT_MS = 180000;

// Starts Wine on display. Resolves to a Wine run: run(), trust(),
// localAppData(), stop().
export async function startWine(display) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'ovrix-e2e-wine-'));
  const dirs = {
    HOME: path.join(root, 'home'),
    XDG_CACHE_HOME: path.join(root, 'cache'),
    XDG_CONFIG_HOME: path.join(root, 'config'),
    XDG_DATA_HOME: path.join(root, 'data'),
    WINEPREFIX: path.join(root, 'prefix'),
  };
  for (const d of Object.values(dirs)) fs.mkdirSync(d, { recursive: true, mode: 0o700 });
  // A clean environment: no proxy settings or desktop session of the
  // machine. WINEDEBUG=-all keeps Wine quiet; the debugger is off, so a
  // crash ends the program; Mono, Gecko and the menu builder never start.
  const env = {
    PATH: process.env.PATH ?? '/usr/bin:/bin',
    LANG: 'C.UTF-8',
    USER: os.userInfo().username,
    DISPLAY: display,
    ...dirs,
    WINEDEBUG: '-all',
    WINEDLLOVERRIDES: 'mscoree=;mshtml=;winemenubuilder.exe=d;winedbg.exe=d',
  };
  const wine = new Wine(root, env);
  try {
    // The wineserver first, persistent, so that every program after it talks
    // to it and it ends only with the run.
    wine.server = start('wineserver', 'wineserver', ['-f', '-p'], { env, stdio: ['ignore', 'ignore', 'pipe'] });
    const boot = start('wineboot', 'wineboot', ['--init'], { env, stdio: ['ignore', 'ignore', 'pipe'] });
    const how = await withLimit(boot.exited, 'wineboot --init', BOOT_MS).catch(async (err) => {
      await boot.stop();
      throw err;
    });
    if (how.code !== 0) throw new Error(`wineboot --init failed (${JSON.stringify(how)}): ${boot.stderr}`);
  } catch (err) {
    await wine.stop().catch(() => {});
    throw err;
  }
  return wine;
}

// A Unix path as Windows programs in the prefix see it.
export const windowsPath = (unix) => `Z:${path.resolve(unix)}`;

class Wine {
  constructor(root, env) {
    this.root = root;
    this.env = env;
    this.server = null;
  }

  // Starts a Windows program; options as for proc.start, with env holding
  // variables added to the run's own.
  run(name, exe, args = [], { env = {}, stdio } = {}) {
    return start(name, 'wine', [exe, ...args], { env: { ...this.env, ...env }, stdio });
  }

  // Adds the certificate authorities of caFile to the prefix's ROOT store
  // through the trust tool (ovrix_e2e_trust.exe).
  async trust(tool, caFile) {
    const proc = this.run('ovrix_e2e_trust', tool, [windowsPath(caFile)], { stdio: ['ignore', 'ignore', 'pipe'] });
    const how = await withLimit(proc.exited, 'the trust tool').catch(async (err) => {
      await proc.stop();
      throw err;
    });
    if (how.code !== 0) throw new Error(`the trust tool failed (${JSON.stringify(how)}): ${proc.stderr}`);
  }

  // A path under the Windows user's local application data folder.
  localAppData(...parts) {
    return path.join(this.env.WINEPREFIX, 'drive_c', 'users', this.env.USER, 'AppData', 'Local', ...parts);
  }

  // Ends every program of the run and removes the prefix.
  async stop() {
    if (this.server) {
      const kill = start('wineserver -k', 'wineserver', ['-k'], { env: this.env, stdio: ['ignore', 'ignore', 'ignore'] });
      await withLimit(kill.exited, 'wineserver -k').catch(() => kill.stop());
      await this.server.stop();
    }
    fs.rmSync(this.root, { recursive: true, force: true });
  }
}
