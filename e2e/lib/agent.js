// The agent program (ocagent built for the suite's server) in a home of its
// own: its log, its single-instance lock and its Downloads stay inside one
// temporary folder per run.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { start, until, WAIT_MS } from './proc.js';

// env: more variables for the agent (the unattended test build's settings).
// wine: a Wine run (lib/wine.js) to start the Windows agent in; it trusts
// the server through the run's ROOT store, and logs into the run's prefix.
export async function startAgent({ binary, display, caFile, env: extra = {}, wine }) {
  if (wine) {
    const proc = wine.run('agent', binary, [], { env: diagnostics(extra), stdio: ['ignore', 'pipe', 'pipe'] });
    proc.child.stdout.resume();
    return new Agent(proc, null, wine.localAppData('OVRIX Connect', 'agent.log'));
  }
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'ovrix-e2e-agent-'));
  const dirs = {
    HOME: home,
    XDG_CACHE_HOME: path.join(home, '.cache'),
    XDG_CONFIG_HOME: path.join(home, '.config'),
    XDG_DATA_HOME: path.join(home, '.local', 'share'),
    XDG_RUNTIME_DIR: path.join(home, 'runtime'),
  };
  for (const d of Object.values(dirs)) fs.mkdirSync(d, { recursive: true, mode: 0o700 });
  fs.mkdirSync(path.join(home, 'Downloads'));
  // A clean environment: no proxy settings or desktop session of the
  // machine, only the display, the folders and the server's certificate
  // authority.
  const env = {
    PATH: process.env.PATH ?? '/usr/bin:/bin',
    LANG: 'C.UTF-8',
    DISPLAY: display,
    ...dirs,
    SSL_CERT_FILE: caFile,
    GDK_BACKEND: 'x11',
    NO_AT_BRIDGE: '1',
    ...diagnostics(extra),
  };
  const proc = start('agent', binary, [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  proc.child.stdout.resume();
  return new Agent(proc, home, path.join(dirs.XDG_CACHE_HOME, 'OVRIX Connect', 'agent.log'));
}

// Diagnostics asked for in the harness's environment reach the agent.
function diagnostics(env) {
  const out = { ...env };
  for (const k of ['GST_DEBUG', 'GST_DEBUG_NO_COLOR', 'G_MESSAGES_DEBUG']) if (process.env[k]) out[k] = process.env[k];
  return out;
}

class Agent {
  constructor(proc, home, logFile) {
    this.proc = proc;
    this.pid = proc.pid;
    this.home = home;
    this.logFile = logFile;
  }

  log() {
    try {
      return fs.readFileSync(this.logFile, 'utf8');
    } catch {
      return '';
    }
  }

  // The log's lines without their date and time stamps.
  lines() {
    return this.log().split('\n').filter((l) => l !== '').map((l) => l.replace(/^\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d /, ''));
  }

  // Waits for a log line (after its time stamp) equal to text, or matching
  // it when it is a regular expression, and resolves to the number of lines
  // up to it; lines before `from` do not count.
  async waitLine(text, from = 0, ms = WAIT_MS) {
    const match = text instanceof RegExp ? (l) => text.test(l) : (l) => l === text;
    return until(() => {
      if (this.proc.exitCode !== null) {
        throw new Error(`the agent ended (${JSON.stringify(this.proc.exitCode)}) before logging ${JSON.stringify(text)}: ${this.proc.stderr}`);
      }
      const i = this.lines().findIndex((l, n) => n >= from && match(l));
      return i >= 0 ? i + 1 : null;
    }, `the agent to log ${text instanceof RegExp ? text : JSON.stringify(text)}`, ms);
  }

  // CPU time its threads running now have used (user + system), in
  // seconds with nanosecond resolution, from each thread's schedstat.
  threadSeconds() {
    let ns = 0;
    for (const t of fs.readdirSync(`/proc/${this.pid}/task`)) {
      try {
        ns += Number(fs.readFileSync(`/proc/${this.pid}/task/${t}/schedstat`, 'utf8').split(' ')[0]);
      } catch {
        // the thread ended meanwhile
      }
    }
    return ns / 1e9;
  }

  // CPU time used so far (user + system) in seconds, and the resident and
  // peak resident memory in MiB, from /proc.
  usage() {
    const stat = fs.readFileSync(`/proc/${this.pid}/stat`, 'utf8');
    // Fields after the command name, which is in parentheses and may hold spaces.
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    const ticks = Number(fields[11]) + Number(fields[12]);  // utime, stime
    const status = fs.readFileSync(`/proc/${this.pid}/status`, 'utf8');
    const kib = (key) => Number(new RegExp(`^${key}:\\s+(\\d+) kB`, 'm').exec(status)?.[1] ?? NaN);
    return { cpuSeconds: ticks / CLOCK_TICKS, rssMiB: kib('VmRSS') / 1024, peakMiB: kib('VmHWM') / 1024 };
  }

  async stop() {
    const how = await this.proc.stop(5000);
    return how;
  }

  // The home goes with its Wine run, for an agent under Wine.
  removeHome() {
    if (this.home) fs.rmSync(this.home, { recursive: true, force: true });
  }
}

// Linux counts CPU time in /proc in units of USER_HZ, 100 a second on every
// architecture this runs on.
const CLOCK_TICKS = 100;
