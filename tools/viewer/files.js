// The viewer's side of the "file" data channel: the JSON form of transfer
// messages, the chunking and pacing of outgoing bytes, streaming SHA-256, and
// the transfers themselves (a file sent to the PC, a file asked for from the
// PC) as a small state machine over an abstract channel. Free of the DOM so
// that it runs under Node too; the page supplies the channel and the hasher.

// One binary message carries at most this many bytes of a file.
export const CHUNK = 16384;
// The sender keeps at most this much queued in the channel...
export const QUEUE_LIMIT = 1 << 20;
// ...and, once it is full, waits until the queue has drained to this.
export const LOW_WATER = 256 << 10;
// Files are read (and hashed) in blocks of this size.
export const READ_BLOCK = 1 << 20;
// A held upload (see pump's limit) looks again this often.
const LIMIT_POLL_MS = 50;

// Keys of a transfer message in the order they are written. "t" and "size"
// are always written; the others only when not empty.
const KEYS = ['t', 'id', 'name', 'size', 'sha256', 'msg'];

// One transfer message as JSON text.
export function transferJSON(fields) {
  const out = {};
  for (const k of KEYS) {
    const v = fields[k];
    if (k === 't') out.t = v ?? '';
    else if (k === 'size') out.size = Number.isSafeInteger(v) ? v : 0;
    else if (typeof v === 'string' && v !== '') out[k] = v;
  }
  return JSON.stringify(out);
}

// A transfer message from text: null unless it is a JSON object whose "t"
// is a string. Missing or mistyped fields read as empty.
export function parseTransfer(text) {
  if (typeof text !== 'string') return null;
  let m;
  try {
    m = JSON.parse(text);
  } catch {
    return null;
  }
  if (m === null || typeof m !== 'object' || Array.isArray(m) || typeof m.t !== 'string') return null;
  const str = (v) => (typeof v === 'string' ? v : '');
  return {
    t: m.t,
    id: str(m.id),
    name: str(m.name),
    size: Number.isSafeInteger(m.size) && m.size >= 0 ? m.size : 0,
    sha256: str(m.sha256).toLowerCase(),
    msg: str(m.msg),
  };
}

// Whether a chunk of len bytes may go into a channel that has buffered
// bytes queued without passing the queue limit. An empty queue always takes
// one chunk.
export function mayQueue(buffered, len) {
  return buffered === 0 || buffered + len <= QUEUE_LIMIT;
}

// The [start, end) byte ranges of the chunks of a file of size bytes.
export function* chunkRanges(size, chunk = CHUNK) {
  for (let at = 0; at < size; at += chunk) yield [at, Math.min(size, at + chunk)];
}

// SHA-256 of a Blob as 64 lower-case hexadecimal digits, read in blocks.
// createHasher: hash-wasm's createSHA256. onProgress(bytesHashed);
// cancelled() stops it early with an Error whose name is "AbortError".
export async function hashBlob(blob, createHasher, { onProgress = () => {}, cancelled = () => false } = {}) {
  const h = await createHasher();
  h.init();
  for (let at = 0; at < blob.size; at += READ_BLOCK) {
    if (cancelled()) throw abortError();
    const block = new Uint8Array(await blob.slice(at, at + READ_BLOCK).arrayBuffer());
    h.update(block);
    onProgress(Math.min(blob.size, at + READ_BLOCK));
  }
  return h.digest('hex');
}

function abortError() {
  const err = new Error('cancelled');
  err.name = 'AbortError';
  return err;
}

// Sends a Blob in chunks of CHUNK bytes, keeping at most QUEUE_LIMIT
// queued. link: { send(Uint8Array), buffered() (bytes queued), waitLow()
// (resolves once the queue has drained to LOW_WATER, rejects when the
// channel closes) }. onProgress(bytesQueued); cancelled() stops it with an
// AbortError; while limit() is below the end of the next chunk, the pump
// looks again every LIMIT_POLL_MS.
export async function pump(blob, link, { onProgress = () => {}, cancelled = () => false, limit = () => Infinity } = {}) {
  let block = null;
  let blockAt = 0;
  for (const [start, end] of chunkRanges(blob.size)) {
    for (;;) {
      if (cancelled()) throw abortError();
      if (end > limit()) {
        // The queue may well be empty here, so its wait would not wait.
        await new Promise((resolve) => setTimeout(resolve, LIMIT_POLL_MS));
      } else if (!mayQueue(link.buffered(), end - start)) {
        await link.waitLow();
      } else {
        break;
      }
    }
    if (cancelled()) throw abortError();
    if (!block || end > blockAt + block.length) {
      blockAt = start;
      block = new Uint8Array(await blob.slice(start, start + READ_BLOCK).arrayBuffer());
      if (cancelled()) throw abortError();
    }
    link.send(block.subarray(start - blockAt, end - blockAt));
    onProgress(end);
  }
}

// "1.5 MiB" and the like.
export function formatBytes(n) {
  if (n < 1024) return `${n} B`;
  const units = ['KiB', 'MiB', 'GiB'];
  let v = n / 1024;
  let u = 0;
  while (v >= 1024 && u < units.length - 1) {
    v /= 1024;
    u++;
  }
  return `${v.toFixed(v < 10 ? 1 : 0)} ${units[u]}`;
}

// What a transfer's line says about its bytes: "3.0 MiB of 5.0 MiB,
// 12 MiB/s" while moving, the size alone once finished.
export function progressText(t) {
  const size = formatBytes(t.size);
  if (!MOVING.has(t.state)) return size;
  const rate = t.rate > 0 ? `, ${formatBytes(Math.round(t.rate))}/s` : '';
  return `${formatBytes(t.done)} of ${size}${rate}`;
}

// The sentences a transfer shows of its own (the agent's are shown as sent).
export const TEXT = {
  hashing: 'Preparing the file...',
  waiting: 'Waiting for the PC to accept the file...',
  sending: 'Sending...',
  finishing: 'Waiting for the PC to store the file...',
  asking: 'Asking the PC for a file...',
  picking: 'The person at the PC is choosing a file...',
  receiving: 'Receiving...',
  cancelled: 'Cancelled.',
  closed: 'The connection to the PC closed before the transfer finished.',
  bigger: 'The PC sent more bytes than it announced, so the file was discarded.',
  damaged: 'The file arrived damaged (its SHA-256 does not match), so it was discarded.',
  unreadable: 'The file could not be read on this computer.',
  saved: (name) => `Saved on the PC as ${name}`,
  received: (name) => `Received ${name}`,
};

// States in which bytes move or are about to.
const MOVING = new Set(['hashing', 'sending', 'receiving']);
// States from which nothing follows.
export const FINAL = new Set(['done', 'failed', 'cancelled']);

// The transfers of one file channel. channel: { send(text or Uint8Array),
// buffered(), waitLow() } as for pump. createHasher: hash-wasm's
// createSHA256. onChange(transfer) after every change of a transfer;
// onReceived(transfer, blob) once a file from the PC has arrived whole and
// checked. now(): milliseconds, for the rate. uploadLimit(): how many bytes
// of a file an upload may send for now (a slow link, for automation).
export class Transfers {
  constructor({
    channel, createHasher, onChange = () => {}, onReceived = () => {}, now = () => Date.now(), newId,
    uploadLimit = () => Infinity,
  }) {
    this.channel = channel;
    this.uploadLimit = uploadLimit;
    this.createHasher = createHasher;
    this.onChange = onChange;
    this.onReceived = onReceived;
    this.now = now;
    this.list = [];
    this.blobs = new Map();  // received files by transfer id
    // What a running transfer keeps besides its record: onReady (resolves
    // the wait for "ready"), hasher and parts (the file coming from the PC).
    this.inner = new Map();
    this.running = new Map();  // uploads still running, by id
    this.closed = false;
    let n = 0;
    const prefix = Math.random().toString(36).slice(2, 8);
    this.newId = newId ?? (() => `${prefix}-${++n}`);
  }

  find(id) {
    return this.list.find((t) => t.id === id);
  }

  // A new transfer record, newest last.
  add(fields) {
    const t = {
      id: this.newId(), dir: 'up', name: '', size: 0, done: 0, state: '', msg: '',
      savedAs: '', sha256: '', gotSha256: '', rate: 0, startedAt: 0, endedAt: 0, ...fields,
    };
    this.list.push(t);
    this.inner.set(t.id, {});
    return t;
  }

  set(t, fields) {
    Object.assign(t, fields);
    this.onChange(t);
  }

  // Sends a message; false when the channel is closed or closing (its
  // close follows and ends every transfer).
  say(fields) {
    if (this.closed) return false;
    try {
      this.channel.send(transferJSON(fields));
      return true;
    } catch {
      return false;
    }
  }

  // Sends a file (a Blob with a name, such as a File) to the PC. Returns its
  // record at once; ended(id) resolves once the transfer has ended.
  sendFile(blob, name = blob.name ?? '') {
    const t = this.add({ dir: 'up', name, size: blob.size, state: 'hashing', msg: TEXT.hashing });
    this.onChange(t);
    this.running.set(t.id, this.upload(t, blob, name).finally(() => this.running.delete(t.id)));
    return t;
  }

  // Resolves to the record once the transfer with this id has ended (for a
  // file from the PC: once it has been asked for, or at once).
  async ended(id) {
    await this.running.get(id);
    return this.find(id);
  }

  async upload(t, blob, name) {
    const cancelled = () => t.state !== 'hashing' && t.state !== 'sending';
    try {
      const sha256 = await hashBlob(blob, this.createHasher, { cancelled });
      if (t.state !== 'hashing') return t;
      if (this.closed) {
        this.set(t, { state: 'failed', msg: TEXT.closed });
        return t;
      }
      const inner = this.inner.get(t.id);
      const ready = new Promise((resolve) => { inner.onReady = resolve; });
      this.set(t, { sha256, state: 'waiting', msg: TEXT.waiting });
      if (!this.say({ t: 'put', id: t.id, name, size: blob.size, sha256 })) {
        this.finish(t, { state: 'failed', msg: TEXT.closed });
        return t;
      }
      if (!(await ready)) return t;
      this.set(t, { state: 'sending', msg: TEXT.sending, startedAt: this.now() });
      let shown = 0;
      await pump(blob, this.channel, {
        cancelled,
        limit: this.uploadLimit,
        onProgress: (done) => {
          t.done = done;
          t.rate = rateOf(done, t.startedAt, this.now());
          // A change a percent at a time keeps the page's work small.
          if (done - shown >= blob.size / 100 || done === blob.size) {
            shown = done;
            this.onChange(t);
          }
        },
      });
      if (t.state === 'sending') this.set(t, { state: 'finishing', msg: TEXT.finishing });
    } catch (err) {
      if (!FINAL.has(t.state)) {
        const closed = this.closed || err?.name === 'InvalidStateError' || err?.name === 'OperationError';
        this.finish(t, { state: 'failed', msg: closed ? TEXT.closed : TEXT.unreadable });
      }
    }
    return t;
  }

  // Asks the PC for a file; the person there chooses it. Returns the record.
  getFile() {
    const t = this.add({ dir: 'down', state: 'asking', msg: TEXT.asking });
    if (this.say({ t: 'get', id: t.id })) {
      this.onChange(t);
    } else {
      this.finish(t, { state: 'failed', msg: TEXT.closed });
    }
    return t;
  }

  // Stops a transfer that has not ended; the PC is told with "abort".
  cancel(id) {
    const t = this.find(id);
    if (!t || FINAL.has(t.state)) return false;
    const told = t.state !== 'hashing';
    this.finish(t, { state: 'cancelled', msg: TEXT.cancelled });
    if (told) this.say({ t: 'abort', id });
    return true;
  }

  // Ends a transfer: its waits are released and its buffers dropped.
  finish(t, fields) {
    this.inner.get(t.id)?.onReady?.(false);
    this.inner.delete(t.id);
    this.set(t, { ...fields, endedAt: this.now() });
  }

  // A message from the channel: text (a transfer message) or an
  // ArrayBuffer (bytes of the file coming from the PC).
  onMessage(data) {
    if (typeof data !== 'string') {
      this.onBytes(new Uint8Array(data));
      return;
    }
    const m = parseTransfer(data);
    if (!m) return;
    const t = m.id ? this.find(m.id) : undefined;
    if (!t || FINAL.has(t.state)) return;
    switch (m.t) {
      case 'ready':
        if (t.dir === 'up' && t.state === 'waiting') this.inner.get(t.id).onReady(true);
        break;
      case 'done':
        if (t.dir === 'up') this.finish(t, { state: 'done', done: t.size, savedAs: m.name, msg: TEXT.saved(m.name) });
        break;
      case 'err':
        this.finish(t, { state: 'failed', msg: m.msg });
        break;
      case 'picking':
        if (t.dir === 'down' && t.state === 'asking') this.set(t, { state: 'picking', msg: TEXT.picking });
        break;
      case 'file':
        if (t.dir === 'down' && (t.state === 'asking' || t.state === 'picking')) this.offered(t, m);
        break;
      default:
        break;
    }
  }

  async offered(t, m) {
    // The hasher is made before "accept", so that no byte can come first.
    t.state = 'preparing';
    let hasher;
    try {
      hasher = await this.createHasher();
    } catch {
      this.finish(t, { state: 'failed', msg: TEXT.unreadable });
      this.say({ t: 'abort', id: t.id });
      return;
    }
    if (t.state !== 'preparing') return;  // cancelled meanwhile
    hasher.init();
    this.inner.set(t.id, { hasher, parts: [] });
    this.set(t, {
      name: m.name, size: m.size, sha256: m.sha256, state: 'receiving', msg: TEXT.receiving, startedAt: this.now(),
    });
    this.say({ t: 'accept', id: t.id });
    if (m.size === 0) this.complete(t);
  }

  // Bytes go to the one file now coming from the PC.
  onBytes(bytes) {
    const t = this.list.find((x) => x.dir === 'down' && x.state === 'receiving');
    if (!t) return;
    if (t.done + bytes.length > t.size) {
      this.finish(t, { state: 'failed', msg: TEXT.bigger });
      this.say({ t: 'abort', id: t.id });
      return;
    }
    const inner = this.inner.get(t.id);
    inner.hasher.update(bytes);
    inner.parts.push(bytes);
    t.done += bytes.length;
    t.rate = rateOf(t.done, t.startedAt, this.now());
    if (t.done === t.size) {
      this.complete(t);
    } else {
      this.onChange(t);
    }
  }

  complete(t) {
    const { hasher, parts } = this.inner.get(t.id);
    const got = hasher.digest('hex');
    if (got !== t.sha256) {
      this.finish(t, { state: 'failed', gotSha256: got, msg: TEXT.damaged });
      return;
    }
    const blob = new Blob(parts);
    this.blobs.set(t.id, blob);
    this.finish(t, { state: 'done', gotSha256: got, msg: TEXT.received(t.name) });
    this.onReceived(t, blob);
  }

  // The channel has closed: every transfer still running has failed.
  onClose() {
    this.closed = true;
    for (const t of this.list) {
      if (!FINAL.has(t.state)) this.finish(t, { state: 'failed', msg: TEXT.closed });
    }
  }
}

function rateOf(bytes, since, now) {
  const s = (now - since) / 1000;
  return s > 0 ? bytes / s : 0;
}
