// Whether the picture converges to the screen: after a change, and once the
// screen has been still for a while, what the viewer decodes is compared with
// what the screen shows, pixel by pixel. Both are brought to luma (the same
// BT.601 weights on either side), which compares what the coding kept without
// the colour subsampling, which smears coloured edges by design.
import { sleep } from './proc.js';

// Where the text goes: in the lower tiles, clear of the patch, the moving
// strip, the technician's target and the tiles' sample points, and below the
// agent's windows.
export const TEXT_BOX = { x: 240, y: 600, w: 900, h: 150 };

// Text that appears, changes and disappears: small dark glyphs on white, the
// hardest case for lossy coding.
const STEPS = [
  { name: 'text appears', lines: ['Waiting for your technician...', 'Give this code only to someone you trust.', '123 456 789'] },
  { name: 'text changes', lines: ['Connected', 'Erin Tech can see and control this PC', 'Session started 12:34'] },
  { name: 'text disappears', lines: [] },
];

// How long the screen stays still before the pictures are compared: the
// once-a-second refresh has come twice.
export const STILL_MS = 2000;

// A still picture that matches the screen: no luma sample further off than
// `largest` levels, and the PSNR at least `psnr` dB.
export const CONVERGED = { largest: 16, psnr: 45 };

// The luma of an RGB buffer (3 bytes a pixel), as frames.js computes it.
export function lumaOf(rgb) {
  const y = Buffer.alloc(rgb.length / 3);
  for (let i = 0, j = 0; i < rgb.length; i += 3, j++) y[j] = (77 * rgb[i] + 150 * rgb[i + 1] + 29 * rgb[i + 2] + 128) >> 8;
  return y;
}

// The largest difference (and where), the PSNR in dB (99 when equal), and the
// pixels more than `over` apart.
export function lumaDistance(got, want, width, over = 16) {
  let largest = 0;
  let at = 0;
  let squares = 0;
  let beyond = 0;
  for (let i = 0; i < want.length; i++) {
    const d = Math.abs(got[i] - want[i]);
    if (d > largest) {
      largest = d;
      at = i;
    }
    if (d > over) beyond += 1;
    squares += d * d;
  }
  const mse = squares / want.length;
  return {
    largest,
    at: { x: at % width, y: Math.floor(at / width) },
    psnr: mse === 0 ? 99 : 10 * Math.log10((255 * 255) / mse),
    beyond,
  };
}

// What the viewer shows now beside what the screen shows.
export async function stillDistance(desk, viewer) {
  const screen = await desk.shot();
  const frame = await viewer.luma();
  if (frame.width !== screen.width || frame.height !== screen.height) {
    throw new Error(`the viewer's picture is ${frame.width}x${frame.height}, the screen ${screen.width}x${screen.height}`);
  }
  return lumaDistance(frame.luma, lumaOf(screen.rgb), screen.width);
}

// Each step's distance once the screen has been still for STILL_MS after it.
export async function measureConvergence(desk, viewer, { log = () => {} } = {}) {
  const results = [];
  for (const step of STEPS) {
    await desk.fill(TEXT_BOX, 'ffffff');
    for (const [i, line] of step.lines.entries()) {
      await desk.text(TEXT_BOX.x + 20, TEXT_BOX.y + 35 + 40 * i, '202020', line);
    }
    await sleep(STILL_MS);
    const d = await stillDistance(desk, viewer);
    log(`  ${step.name}: largest difference ${d.largest} at ${d.at.x},${d.at.y}, PSNR ${d.psnr.toFixed(1)} dB`);
    results.push({ step: step.name, ...d });
  }
  return results;
}
