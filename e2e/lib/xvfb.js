// A private X server: Xvfb on a display number it picks itself.
import { start, withLimit } from './proc.js';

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
  return { display: `:${number}`, width, height, proc, stop: () => proc.stop() };
}
