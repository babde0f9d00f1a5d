// Child processes that never outlive the run, and waits that always end.
import { spawn } from 'node:child_process';
import { performance } from 'node:perf_hooks';

// The usual limit of a wait in the suite. The machine may be busy with other
// work, so it is generous; nothing is ever asserted about how long a step took.
export const WAIT_MS = 20000;

// Milliseconds on the wall clock with sub-millisecond resolution; a page's
// performance.timeOrigin + performance.now() counts on the same clock.
export const clock = () => performance.timeOrigin + performance.now();

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export function withLimit(promise, what, ms = WAIT_MS) {
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out after ${ms} ms waiting for ${what}`)), ms);
  });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}

// Calls check every few milliseconds until it returns something truthy, and
// returns that; fails after ms.
export async function until(check, what, ms = WAIT_MS, every = 50) {
  const deadline = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out after ${ms} ms waiting for ${what}`);
    await sleep(every);
  }
}

const running = new Set();
// A run that ends abruptly (an uncaught error, process.exit) still takes its
// children along; SIGKILL is the only signal that can be sent synchronously here.
process.on('exit', () => {
  for (const p of running) p.child.kill('SIGKILL');
});

const KEEP_OUTPUT = 256 * 1024;

// Starts a program. It is killed when this process dies (parent-death signal
// through setpriv, which then runs the program in its own place, same pid),
// so that a run that times out or crashes leaves nothing behind.
//
// stdio as for child_process.spawn; what the program writes to a pipe on
// standard error is kept (the last 256 KiB) for messages.
export function start(name, command, args, { env = process.env, cwd, stdio = ['ignore', 'pipe', 'pipe'] } = {}) {
  const child = spawn('setpriv', ['--pdeathsig', 'KILL', '--', command, ...args], { env, cwd, stdio });
  const proc = {
    name,
    child,
    pid: child.pid,
    stderr: '',
    exitCode: null,
    exited: null,
    // Stops the program: SIGTERM, then SIGKILL when it is still there after
    // ms. Resolves to how it ended.
    async stop(ms = 5000) {
      if (proc.exitCode === null) {
        child.kill('SIGTERM');
        try {
          await withLimit(proc.exited, `${name} to exit`, ms);
        } catch {
          child.kill('SIGKILL');
        }
      }
      return proc.exited;
    },
  };
  child.stderr?.on('data', (d) => {
    proc.stderr = (proc.stderr + d).slice(-KEEP_OUTPUT);
  });
  proc.exited = new Promise((resolve) => {
    child.on('error', (err) => {
      proc.exitCode = { code: null, signal: null, error: err.message };
      running.delete(proc);
      resolve(proc.exitCode);
    });
    child.on('exit', (code, signal) => {
      proc.exitCode = { code, signal };
      running.delete(proc);
      resolve(proc.exitCode);
    });
  });
  running.add(proc);
  return proc;
}

// Runs cleanup steps in reverse order of registration, each bounded, and
// never throws: the first error is reported after all of them ran.
export class Cleanup {
  constructor() {
    this.steps = [];
  }

  add(what, step) {
    this.steps.push({ what, step });
  }

  async run() {
    let first = null;
    while (this.steps.length > 0) {
      const { what, step } = this.steps.pop();
      try {
        await withLimit(Promise.resolve().then(step), what, WAIT_MS);
      } catch (err) {
        first ??= new Error(`cleanup: ${what}: ${err.message}`);
      }
    }
    if (first) throw first;
  }
}
