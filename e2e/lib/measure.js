// The figures of a live session: glass-to-glass latency, decoded frames per
// second under continuous motion, and the agent's CPU and memory. Nothing
// here passes or fails; it measures and reports.
import { rgbOf, PATCH_COLOURS, SCENE } from './desk.js';
import { TOLERANCE } from './checks.js';
import fs from 'node:fs';

import { measureConvergence } from './converge.js';
import { clock, sleep, until } from './proc.js';

function percentile(sorted, p) {
  if (sorted.length === 0) return NaN;
  const i = Math.min(sorted.length - 1, Math.max(0, Math.ceil((p / 100) * sorted.length) - 1));
  return sorted[i];
}

function summary(values) {
  const s = [...values].sort((a, b) => a - b);
  return { n: s.length, median: percentile(s, 50), p95: percentile(s, 95), min: s[0], max: s.at(-1) };
}

// Latency: the desk paints the patch in a new colour (time taken here just
// before the command goes out) and the viewer page notes the first decoded
// frame that shows it (its presentation time, on the page's clock, brought
// to this process's clock by the measured offset). Changes come at uneven
// gaps so that they do not fall into step with the agent's capture.
export async function measureLatency(pc, viewer, { changes = 100, log = () => {} } = {}) {
  const { offset, rtt } = await viewer.clockOffset();
  const glass = [];
  const received = [];
  let missed = 0;
  for (let i = 0; i < changes; i++) {
    const rgb = PATCH_COLOURS[(i + 1) % PATCH_COLOURS.length];
    await viewer.watch(SCENE.patch, rgbOf(rgb), TOLERANCE);
    const changed = clock();
    await pc.desk.fill(SCENE.patch, rgb);
    const hit = await until(() => viewer.hit(), 'the change', 3000, 5).catch(() => null);
    if (hit) {
      glass.push(hit.presented - offset - changed);
      if (hit.received) received.push(hit.received - offset - changed);
    } else {
      missed += 1;
    }
    if ((i + 1) % 25 === 0) log(`  ${i + 1}/${changes} changes`);
    await sleep(120 + Math.random() * 130);
  }
  return { glass: summary(glass), received: summary(received), missed, clockUncertaintyMs: rtt / 2 };
}

// The agent's CPU seconds (its threads' own counters, which count in
// nanoseconds) and its memory (resident, and the proportional set size that
// counts shared pages once, as the anchor's is counted).
export function agentLoad(pc) {
  const u = pc.agent.usage();
  const rollup = fs.readFileSync(`/proc/${pc.agent.pid}/smaps_rollup`, 'utf8');
  const pss = Number(/^Pss:\s+(\d+) kB/m.exec(rollup)?.[1] ?? NaN) / 1024;
  return { cpuSeconds: pc.agent.threadSeconds(), rssMiB: u.rssMiB, peakMiB: u.peakMiB, memMiB: pss };
}

// The agent refines a picture that stopped changing with its first two
// once-a-second refreshes.
const STILL_SETTLE_MS = 3500;

// CPU over an interval, as a share of one core and in ms a second, and the
// memory at its end, from load().
async function loadOver(load, ms) {
  const c0 = load().cpuSeconds;
  const t0 = clock();
  await sleep(ms);
  const end = load();
  const seconds = (clock() - t0) / 1000;
  const msPerSecond = (1000 * (end.cpuSeconds - c0)) / seconds;
  return { ...end, cpuPercent: msPerSecond / 10, cpuMsPerSecond: msPerSecond };
}

// Frames per second that reach the page while a bar keeps moving on the
// screen, and the load meanwhile; then the load on a still screen, from
// STILL_SETTLE_MS after the motion stopped, when the refreshes that refine
// the last moving picture are over.
export async function measureMotion(pc, viewer, { seconds = 6, load = () => agentLoad(pc) } = {}) {
  await pc.desk.motion(true);
  await sleep(1500);  // let the rate settle
  const f0 = await viewer.presented();
  const d0 = (await viewer.status()).framesDecoded;
  const t0 = clock();
  const moving = await loadOver(load, seconds * 1000);
  const f1 = await viewer.presented();
  const d1 = (await viewer.status()).framesDecoded;
  const dt = (clock() - t0) / 1000;
  await pc.desk.motion(false);
  await sleep(STILL_SETTLE_MS);
  const still = await loadOver(load, 5000);
  return {
    fps: (f1.presented - f0.presented) / dt,
    // getStats is read once a second by the page, so this one is coarser.
    decodedFps: (d1 - d0) / dt,
    width: f1.width,
    height: f1.height,
    moving,
    still,
  };
}

export async function measureAll(pc, viewer, options = {}) {
  const latency = await measureLatency(pc, viewer, options);
  const motion = await measureMotion(pc, viewer, options);
  // The Win32 desk draws no text: the Windows run has no convergence figures.
  const convergence = pc.wine ? [] : await measureConvergence(pc.desk, viewer, options);
  return { latency, motion, convergence };
}

const ms = (v) => `${v.toFixed(1)} ms`;

export function report({ latency, motion, convergence = [] }) {
  const g = latency.glass;
  const r = latency.received;
  const lines = [
    `picture: ${motion.width}x${motion.height}`,
    `glass-to-glass latency over ${g.n} changes: median ${ms(g.median)}, p95 ${ms(g.p95)} ` +
      `(min ${ms(g.min)}, max ${ms(g.max)}; ${latency.missed} not seen within 3 s; ` +
      `clocks compared to within ${latency.clockUncertaintyMs.toFixed(2)} ms)`,
  ];
  if (r.n > 0) lines.push(`  of which until the frame's last packet arrived: median ${ms(r.median)}, p95 ${ms(r.p95)}`);
  lines.push(
    `frames per second under continuous motion: ${motion.fps.toFixed(1)} presented ` +
      `(${motion.decodedFps.toFixed(1)} decoded, from the page's statistics)`,
    `agent CPU: ${motion.moving.cpuPercent.toFixed(0)}% of one core while the screen moves ` +
      `(${(motion.moving.cpuMsPerSecond / motion.fps).toFixed(1)} ms a picture), ` +
      `${motion.still.cpuMsPerSecond.toFixed(1)} ms a second while it is still`,
    `agent memory: ${motion.moving.rssMiB.toFixed(0)} MiB resident while streaming ` +
      `(peak ${Math.max(motion.moving.peakMiB, motion.still.peakMiB).toFixed(0)} MiB; ` +
      `${motion.moving.memMiB.toFixed(0)} MiB proportional set size)`,
  );
  for (const c of convergence) {
    lines.push(`still picture against the screen, ${c.step}: largest difference ${c.largest} ` +
      `(at ${c.at.x},${c.at.y}), PSNR ${c.psnr.toFixed(1)} dB, ${c.beyond} pixels beyond 16`);
  }
  return lines.join('\n');
}

// The agent's row beside the anchor's (Chromium's own screen sharing of the
// same screen, lib/anchor.js), and their ratio.
export function compare(agent, anchor) {
  const row = (name, f) => [name, f.latency.glass.median, f.latency.glass.p95, f.motion.fps,
    f.motion.moving.cpuMsPerSecond, f.motion.still.cpuMsPerSecond, f.motion.moving.memMiB];
  const rows = [row('agent', agent), row(`Chromium screen sharing (${anchor.codec || 'its codec'})`, anchor)];
  const head = ['', 'latency median ms', 'p95 ms', 'pictures/s in motion', 'CPU ms/s moving', 'CPU ms/s still', 'memory MiB (PSS)'];
  const cells = rows.map((r) => [r[0], ...r.slice(1).map((v) => v.toFixed(1))]);
  const ratio = ['agent / Chromium', ...rows[0].slice(1).map((v, i) => (v / rows[1][i + 1]).toFixed(2))];
  const all = [head, ...cells, ratio];
  const widths = head.map((_, c) => Math.max(...all.map((r) => String(r[c]).length)));
  return all.map((r) => r.map((v, c) => String(v).padEnd(widths[c])).join('  ')).join('\n');
}
