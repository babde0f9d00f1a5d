// A private X server: Xvfb on a display number it picks itself.
import { execFile } from 'node:child_process';

import { start, until, withLimit } from './proc.js';

export const SCREEN = { width: 1920, height: 1080 };

// Starts Xvfb with a 24-bit screen of the given size and waits until it
// accepts connections. Resolves to { display: ':N', proc, stop() }.
export async function startXvfb({ width = SCREEN.width, height = SCREEN.height } = {}) {
  // -displayfd: Xvfb picks a free display and writes its number on fd 3 once
  // it is ready, so no two runs ever share one.
  const proc = start('Xvfb', 'Xvfb', [
    '-displayfd', '3', '-screen', '0', `${width}x${height}x24`,
    '-nolisten', 'tcp', '-noreset', '+extension', 'RANDR',
  ], { stdio: ['ignore', 'ignore', 'pipe', 'pipe'] });
  const number = await withLimit(new Promise((resolve, reject) => {
    let text = '';
    proc.child.stdio[3].on('data', (d) => {
      text += d;
      const m = /^(\d+)\n/.exec(text);
      if (m) resolve(m[1]);
    });
    proc.exited.then((how) => reject(new Error(`Xvfb ended before it was ready (${JSON.stringify(how)}): ${proc.stderr}`)));
  }), 'Xvfb to start', 30000).catch(async (err) => {
    await proc.stop();
    throw err;
  });
  const x = { display: `:${number}`, width, height, proc, stop: () => proc.stop() };
  const wm = process.env.OVRIX_E2E_WM;
  if (!wm) return x;
  // A window manager on the screen, as on a person's desk; it goes first.
  const manager = start(wm, wm, [], { env: { ...process.env, DISPLAY: x.display } });
  try {
    await until(() => managed(x.display), `${wm} to manage the screen`, 30000);
  } catch (err) {
    await manager.stop();
    await proc.stop();
    throw err;
  }
  x.stop = async () => {
    await manager.stop();
    return proc.stop();
  };
  return x;
}

// Whether a window manager runs on display: the root names its check window.
function managed(display) {
  return new Promise((resolve) => {
    execFile('xprop', ['-display', display, '-root', '_NET_SUPPORTING_WM_CHECK'], { timeout: 5000 },
      (err, out) => resolve(!err && /window id/.test(out)));
  });
}
