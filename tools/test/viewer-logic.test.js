import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { test } from 'node:test';
import { createSHA256 } from 'hash-wasm';

import { CLIP_LIMIT, CLIP_TEXT, ClipboardLink, utf8Size } from '../viewer/clipboard.js';
import { contentRect, controlJSON, pictureFraction, wheelUnits } from '../viewer/control.js';
import {
  CHUNK, chunkRanges, hashBlob, LOW_WATER, mayQueue, parseTransfer, pump, QUEUE_LIMIT, READ_BLOCK, transferJSON,
  Transfers,
} from '../viewer/files.js';
import { vkForCode } from '../viewer/keymap.js';

test('control messages carry t, x, y and monitor always and the rest only when set', () => {
  const cases = [
    [{ t: 'bye' }, '{"t":"bye","x":0,"y":0,"monitor":0}'],
    [{ t: 'm', x: 0.25, y: 1 }, '{"t":"m","x":0.25,"y":1,"monitor":0}'],
    [{ t: 'b', b: 0, d: true }, '{"t":"b","x":0,"y":0,"d":true,"monitor":0}'],
    [{ t: 'b', b: 2, d: false }, '{"t":"b","x":0,"y":0,"b":2,"monitor":0}'],
    [{ t: 'k', vk: 46, d: true }, '{"t":"k","x":0,"y":0,"d":true,"vk":46,"monitor":0}'],
    [{ t: 'w', dy: -120 }, '{"t":"w","x":0,"y":0,"dy":-120,"monitor":0}'],
    [{ t: 'ping', ts: 12.5 }, '{"t":"ping","x":0,"y":0,"ts":12.5,"monitor":0}'],
    [{ t: 'monitor', monitor: 1 }, '{"t":"monitor","x":0,"y":0,"monitor":1}'],
    [{ t: 'pointer', show: true }, '{"t":"pointer","x":0,"y":0,"monitor":0,"show":true}'],
    [{ t: 'quality', quality: 'sharper' }, '{"t":"quality","x":0,"y":0,"monitor":0,"quality":"sharper"}'],
  ];
  for (const [fields, want] of cases) assert.equal(controlJSON(fields), want);
});

test('browser key names map to Windows virtual-key codes', () => {
  const cases = {
    KeyA: 65, KeyZ: 90, Digit0: 48, Digit9: 57, F1: 112, F12: 123, F24: 135,
    Numpad0: 96, Numpad9: 105, NumpadDivide: 111, NumpadEnter: 13, Enter: 13,
    Delete: 46, Insert: 45, ArrowLeft: 37, ArrowDown: 40, PageUp: 33, Home: 36,
    ShiftRight: 16, ControlLeft: 17, AltRight: 18, MetaLeft: 91, ContextMenu: 93,
    Escape: 27, Space: 32, Backspace: 8, Tab: 9, Semicolon: 186, Quote: 222,
    Unidentified: 0, '': 0, toString: 0,
  };
  for (const [code, vk] of Object.entries(cases)) assert.equal(vkForCode(code), vk, code);
});

test('pointer positions become fractions of the letterboxed picture', () => {
  // A 1920x1080 picture in a 1000x1000 box: 1000x562.5, centred vertically.
  const r = contentRect(1000, 1000, 1920, 1080);
  assert.deepEqual(r, { left: 0, top: 218.75, width: 1000, height: 562.5 });
  const cases = [
    [[0, 218.75], { x: 0, y: 0, inside: true }],
    [[1000, 781.25], { x: 1, y: 1, inside: true }],
    [[250, 500], { x: 0.25, y: 0.5, inside: true }],
    [[500, 100], { x: 0.5, y: 0, inside: false }],
    [[-10, 900], { x: 0, y: 1, inside: false }],
  ];
  for (const [[px, py], want] of cases) assert.deepEqual(pictureFraction(px, py, r), want, `${px},${py}`);
  assert.equal(pictureFraction(5, 5, contentRect(100, 100, 0, 0)).inside, false, 'no picture yet');
});

test('wheel events become Windows wheel units, positive away from the user', () => {
  const cases = [
    [100, 0, -120], [-100, 0, 120], [3, 1, -120], [-1, 2, 120], [0, 0, 0], [1e12, 0, -2147483648],
  ];
  for (const [deltaY, mode, want] of cases) assert.equal(wheelUnits(deltaY, mode), want, `${deltaY}/${mode}`);
});

// ---- the file channel ----

const sha = (bytes) => createHash('sha256').update(bytes).digest('hex');

// Bytes that differ from chunk to chunk, so that a lost, doubled or
// reordered chunk shows.
function pattern(size) {
  const b = new Uint8Array(size);
  for (let i = 0; i < size; i++) b[i] = (i * 7 + (i >> 14)) & 255;
  return b;
}

test('transfer messages carry t and size always and the rest only when set', () => {
  const cases = [
    [{ t: 'get', id: 'a-1' }, '{"t":"get","id":"a-1","size":0}'],
    [{ t: 'abort', id: 'a-2' }, '{"t":"abort","id":"a-2","size":0}'],
    [{ t: 'accept', id: 'a-3' }, '{"t":"accept","id":"a-3","size":0}'],
    [{ sha256: 'ab', size: 5, name: 'r.pdf', id: 'x', t: 'put' }, '{"t":"put","id":"x","name":"r.pdf","size":5,"sha256":"ab"}'],
    [{ t: 'put', id: '', name: '', size: -0.5 }, '{"t":"put","size":0}'],
  ];
  for (const [fields, want] of cases) assert.equal(transferJSON(fields), want);
});

test('transfer messages from the PC are read leniently, anything else is ignored', () => {
  const empty = { id: '', name: '', size: 0, sha256: '', msg: '' };
  const cases = [
    ['{"t":"ready","id":"a-1","size":0}', { ...empty, t: 'ready', id: 'a-1' }],
    ['{"t":"file","id":"a","name":"n.txt","size":3,"sha256":"ABC"}', { ...empty, t: 'file', id: 'a', name: 'n.txt', size: 3, sha256: 'abc' }],
    ['{"t":"err","id":"a","msg":"No."}', { ...empty, t: 'err', id: 'a', msg: 'No.' }],
    ['{"t":"file","id":7,"name":null,"size":"9","msg":{}}', { ...empty, t: 'file' }],
    ['{"t":"file","size":-1}', { ...empty, t: 'file' }],
    ['{"t":"file","size":1.5}', { ...empty, t: 'file' }],
    ['{"id":"a"}', null], ['[1]', null], ['null', null], ['"ready"', null], ['{', null], [new ArrayBuffer(2), null],
  ];
  for (const [text, want] of cases) assert.deepEqual(parseTransfer(text), want, String(text));
});

test('files go in 16 KiB chunks while the queue stays within 1 MiB', () => {
  assert.deepEqual([...chunkRanges(0)], []);
  assert.deepEqual([...chunkRanges(CHUNK)], [[0, CHUNK]]);
  assert.deepEqual([...chunkRanges(2 * CHUNK + 1)], [[0, CHUNK], [CHUNK, 2 * CHUNK], [2 * CHUNK, 2 * CHUNK + 1]]);
  const cases = [
    [0, CHUNK, true], [QUEUE_LIMIT - CHUNK, CHUNK, true], [QUEUE_LIMIT - CHUNK + 1, CHUNK, false],
    [QUEUE_LIMIT, 1, false], [0, 2 * QUEUE_LIMIT, true],
  ];
  for (const [buffered, len, want] of cases) assert.equal(mayQueue(buffered, len), want, `${buffered}+${len}`);
});

test('SHA-256 of files streams in blocks and matches the known digests', async () => {
  const big = pattern(2 * READ_BLOCK + 5);
  const cases = [
    [new Uint8Array(0), 'e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855'],
    [new TextEncoder().encode('abc'), 'ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad'],
    [new Uint8Array(1000000).fill(97), 'cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0'],
    [big, sha(big)],
  ];
  for (const [bytes, want] of cases) {
    const seen = [];
    assert.equal(await hashBlob(new Blob([bytes]), createSHA256, { onProgress: (n) => seen.push(n) }), want);
    assert.equal(seen.at(-1) ?? 0, bytes.length);
  }
  await assert.rejects(hashBlob(new Blob([big]), createSHA256, { cancelled: () => true }), { name: 'AbortError' });
});

// A channel that queues what is sent and drains when the sender waits.
function fakeLink({ drainTo = 0 } = {}) {
  const link = {
    sent: [],
    queued: 0,
    most: 0,
    waits: 0,
    send(data) {
      link.sent.push(typeof data === 'string' ? data : new Uint8Array(data));
      if (typeof data !== 'string') link.queued += data.length;
      link.most = Math.max(link.most, link.queued);
    },
    buffered: () => link.queued,
    async waitLow() {
      link.waits++;
      await new Promise((r) => setImmediate(r));
      link.queued = Math.min(link.queued, drainTo);
    },
    texts: () => link.sent.filter((x) => typeof x === 'string').map((x) => JSON.parse(x)),
    bytes: () => Buffer.concat(link.sent.filter((x) => typeof x !== 'string')),
  };
  return link;
}

test('the pump sends every byte in order, waits while the queue is full and never passes 1 MiB', async () => {
  const file = pattern(3 * QUEUE_LIMIT + 100);
  const link = fakeLink({ drainTo: LOW_WATER });
  await pump(new Blob([file]), link);
  const sizes = link.sent.map((c) => c.length);
  assert.ok(sizes.slice(0, -1).every((n) => n === CHUNK), 'whole chunks but the last');
  assert.equal(sizes.at(-1), file.length % CHUNK);
  assert.ok(link.bytes().equals(file), 'the bytes arrive as they are');
  assert.ok(link.most <= QUEUE_LIMIT, `queued at most ${link.most}`);
  assert.ok(link.waits >= 3, `waited ${link.waits} times for the queue to drain`);

  let calls = 0;
  const stopped = fakeLink();
  await assert.rejects(pump(new Blob([file]), stopped, { cancelled: () => ++calls > 10 }), { name: 'AbortError' });
  assert.ok(stopped.sent.length < 10, 'nothing more is sent once cancelled');
});

// Transfers over a fake link; the PC's side is played by the test.
function transfers() {
  const link = fakeLink();
  const changes = [];
  const received = [];
  const x = new Transfers({
    channel: link,
    createHasher: createSHA256,
    onChange: (t) => changes.push(`${t.id} ${t.state}`),
    onReceived: (t, blob) => received.push({ t, blob }),
    newId: (() => { let n = 0; return () => `t${++n}`; })(),
  });
  const fromPC = (m) => x.onMessage(JSON.stringify(m));
  return { x, link, changes, received, fromPC };
}

// Resolves once the link has seen a text message of type t.
async function said(link, t) {
  for (let i = 0; i < 1000; i++) {
    const m = link.texts().find((c) => c.t === t);
    if (m) return m;
    await new Promise((r) => setImmediate(r));
  }
  throw new Error(`no "${t}" was sent`);
}

test('a file to the PC: put with its SHA-256, the bytes after ready, then the name the PC used', async () => {
  const { x, link, fromPC } = transfers();
  const file = pattern(5 * CHUNK + 3);
  const running = x.ended(x.sendFile(new Blob([file]), 'report.pdf').id);
  const put = await said(link, 'put');
  assert.deepEqual(put, { t: 'put', id: 't1', name: 'report.pdf', size: file.length, sha256: sha(file) });
  assert.equal(x.find('t1').state, 'waiting');
  assert.equal(link.bytes().length, 0, 'no byte before "ready"');
  fromPC({ t: 'ready', id: 't1', size: 0 });
  const t = await running;
  assert.ok(link.bytes().equals(file));
  assert.equal(t.state, 'finishing');
  fromPC({ t: 'done', id: 't1', name: 'report (1).pdf', size: 0 });
  assert.deepEqual([t.state, t.savedAs, t.msg, t.done], ['done', 'report (1).pdf', 'Saved on the PC as report (1).pdf', file.length]);
  fromPC({ t: 'err', id: 't1', msg: 'Late.' });
  assert.equal(t.state, 'done', 'nothing changes a finished transfer');
});

test("a file to the PC: the PC's refusal is shown word for word and stops the bytes", async () => {
  const cases = [
    // Refused at once, before any byte.
    { after: 0, msg: 'A file is already coming to the PC. Wait for it to finish.' },
    // Stopped while the bytes are moving.
    { after: 3, msg: 'The transfer was stopped because a prompt opened on the PC.' },
  ];
  for (const { after, msg } of cases) {
    const { x, link, fromPC } = transfers();
    link.waitLow = () => new Promise((r) => setTimeout(r, 1));  // a slow channel: the queue never drains
    const file = pattern(200 * CHUNK);
    const running = x.ended(x.sendFile(new Blob([file]), 'big.bin').id);
    await said(link, 'put');
    if (after > 0) {
      fromPC({ t: 'ready', id: 't1' });
      while (link.sent.length < after) await new Promise((r) => setImmediate(r));
    }
    fromPC({ t: 'err', id: 't1', msg });
    const t = await running;
    assert.deepEqual([t.state, t.msg], ['failed', msg]);
    assert.ok(link.bytes().length < file.length, 'the rest of the file is not sent');
    assert.ok(!link.texts().some((m) => m.t === 'abort'), 'no abort for what the PC ended');
  }
});

test('cancelling a file to the PC says abort once it was announced, and stops the bytes', async () => {
  for (const when of ['hashing', 'waiting', 'sending']) {
    const { x, link, fromPC } = transfers();
    link.waitLow = () => new Promise((r) => setTimeout(r, 1));
    const running = x.ended(x.sendFile(new Blob([pattern(200 * CHUNK)]), 'big.bin').id);
    if (when !== 'hashing') await said(link, 'put');
    if (when === 'sending') {
      fromPC({ t: 'ready', id: 't1' });
      while (link.sent.length < 3) await new Promise((r) => setImmediate(r));
    }
    assert.equal(x.cancel('t1'), true);
    const t = await running;
    assert.deepEqual([t.state, t.msg], ['cancelled', 'Cancelled.'], when);
    const texts = link.texts().map((m) => m.t);
    assert.deepEqual(texts, when === 'hashing' ? [] : ['put', 'abort'], when);
    assert.equal(x.cancel('t1'), false, 'a finished transfer cannot be cancelled');
  }
});

test('a file from the PC: get, picking, the offer accepted, the bytes checked and kept', async () => {
  const { x, link, changes, received, fromPC } = transfers();
  const file = pattern(3 * CHUNK + 11);
  const t = x.getFile();
  assert.deepEqual(link.texts(), [{ t: 'get', id: 't1', size: 0 }]);
  fromPC({ t: 'picking', id: 't1' });
  assert.deepEqual([t.state, t.msg], ['picking', 'The person at the PC is choosing a file...']);
  x.onMessage(file.slice(0, 10).buffer);  // bytes before the offer are nobody's
  fromPC({ t: 'file', id: 't1', name: 'notes.txt', size: file.length, sha256: sha(file).toUpperCase() });
  assert.deepEqual(await said(link, 'accept'), { t: 'accept', id: 't1', size: 0 });
  for (const [a, b] of chunkRanges(file.length)) x.onMessage(file.slice(a, b).buffer);
  assert.deepEqual([t.state, t.name, t.done, t.gotSha256, t.msg], ['done', 'notes.txt', file.length, sha(file), 'Received notes.txt']);
  assert.equal(received.length, 1);
  assert.ok(Buffer.from(await received[0].blob.arrayBuffer()).equals(file));
  assert.ok(Buffer.from(await x.blobs.get('t1').arrayBuffer()).equals(file));
  assert.deepEqual(changes.slice(0, 3), ['t1 asking', 't1 picking', 't1 receiving']);
});

test('a file from the PC that does not check out is a failure', async () => {
  const file = pattern(2 * CHUNK);
  const cases = [
    { name: 'wrong digest', sha256: sha(file.slice(1)), send: [file], state: 'failed', msg: 'The file arrived damaged (its SHA-256 does not match), so it was discarded.', abort: false },
    { name: 'more than announced', sha256: sha(file), send: [file, file.slice(0, 1)], size: file.length - 1, state: 'failed', msg: 'The PC sent more bytes than it announced, so the file was discarded.', abort: true },
    { name: 'an empty file', sha256: sha(new Uint8Array(0)), send: [], size: 0, state: 'done', msg: 'Received f.bin', abort: false },
  ];
  for (const c of cases) {
    const { x, link, received, fromPC } = transfers();
    const t = x.getFile();
    fromPC({ t: 'file', id: 't1', name: 'f.bin', size: c.size ?? file.length, sha256: c.sha256 });
    await said(link, 'accept');
    for (const part of c.send) x.onMessage(part.slice().buffer);
    assert.deepEqual([t.state, t.msg], [c.state, c.msg], c.name);
    assert.equal(received.length, c.state === 'done' ? 1 : 0, c.name);
    assert.equal(link.texts().some((m) => m.t === 'abort'), c.abort, c.name);
  }
});

test("a file from the PC: the PC's words end it as sent; Cancel says abort; a closed channel fails the rest", async () => {
  const { x, link, fromPC } = transfers();
  const refused = x.getFile();
  fromPC({ t: 'err', id: 't1', msg: 'The person at the PC just said no. Wait a few seconds before asking again.' });
  assert.deepEqual([refused.state, refused.msg],
    ['failed', 'The person at the PC just said no. Wait a few seconds before asking again.']);

  const cancelled = x.getFile();
  fromPC({ t: 'picking', id: 't2' });
  x.cancel('t2');
  assert.deepEqual(link.texts().at(-1), { t: 'abort', id: 't2', size: 0 });
  assert.equal(cancelled.state, 'cancelled');
  fromPC({ t: 'file', id: 't2', name: 'late.txt', size: 1, sha256: sha(new Uint8Array(1)) });
  assert.equal(cancelled.state, 'cancelled', 'an offer after Cancel is ignored');

  const open = x.getFile();
  const upload = x.ended(x.sendFile(new Blob([pattern(10)]), 'a.txt').id);
  x.onClose();
  assert.equal((await upload).state, 'failed');
  assert.deepEqual([open.state, open.msg], ['failed', 'The connection to the PC closed before the transfer finished.']);
  const sentBefore = link.sent.length;
  const after = x.getFile();
  assert.equal(after.state, 'failed');
  assert.equal(link.sent.length, sentBefore, 'nothing is sent on a closed channel');
});

test('an upload limit holds the bytes back, without spinning, until it is raised', async () => {
  const file = pattern(10 * CHUNK);
  const link = fakeLink();
  let limit = 3 * CHUNK + 1;
  // The queue is empty while the limit holds, so a browser's wait for it to
  // drain would come back at once: the pump must not rely on it.
  let waits = 0;
  link.waitLow = async () => {
    if (++waits > 1000) throw new Error('the pump spins on an empty queue');
  };
  const sentWhileHeld = [];
  const held = setInterval(() => {
    sentWhileHeld.push(link.sent.length);
    if (sentWhileHeld.length === 3) {
      clearInterval(held);
      limit = Infinity;
    }
  }, 60);
  try {
    await pump(new Blob([file]), link, { limit: () => limit });
  } finally {
    clearInterval(held);
  }
  assert.deepEqual(sentWhileHeld, [3, 3, 3], 'three whole chunks fit under the limit, no more');
  assert.ok(link.bytes().equals(file));
});

test('a channel that fails to send while closing ends the transfers, not the page', async () => {
  const { x, link } = transfers();
  const t = x.getFile();
  link.send = () => {
    throw new DOMException('closing', 'InvalidStateError');
  };
  assert.equal(x.cancel(t.id), true, 'Cancel works while the channel closes');
  const up = x.sendFile(new Blob([pattern(100)]), 'a.bin');
  const down = x.getFile();
  const closed = 'The connection to the PC closed before the transfer finished.';
  assert.equal(t.state, 'cancelled');
  assert.deepEqual([down.state, down.msg], ['failed', closed]);
  const ended = await x.ended(up.id);
  assert.deepEqual([ended.state, ended.msg], ['failed', closed]);
});

// ---- the clipboard channel ----

const utf8 = (text) => new TextEncoder().encode(text);

// A clipboard link over a channel that records what the page sends, with
// what reaches the page from it.
function clipboardLink() {
  const sent = [];
  const got = { texts: [], errors: [] };
  const channel = { send: (data) => sent.push(typeof data === 'string' ? data : Uint8Array.from(data)) };
  const x = new ClipboardLink({
    channel, onText: (t) => got.texts.push(t), onError: (e) => got.errors.push(e),
  });
  return { x, sent, got, channel };
}

// The bytes of the binary messages, joined.
const joined = (sent) => Buffer.concat(sent.filter((m) => typeof m !== 'string'));

test('text sizes are counted in UTF-8 bytes, as the encoder writes them', () => {
  const cases = [
    ['', 0], ['abc', 3], ['é', 2], ['€', 3], ['😀', 4], ['👍🏽', 8], ['漢字', 6], ['שלום', 8], ['مرحبا', 10],
    ['a\nb', 3], ['\ud800', 3], ['\udc00x', 4], ['x\ud83d', 4], ['\u{10ffff}', 4],
  ];
  for (const [text, want] of cases) {
    assert.equal(utf8Size(text), want, JSON.stringify(text));
    assert.equal(utf8Size(text), utf8(text).length, `${JSON.stringify(text)} as the encoder counts it`);
  }
});

test('a text goes as "text" with its size, then its bytes in 16 KiB pieces', () => {
  const big = '😀'.repeat(10000) + 'end';
  const cases = [
    ['héllo, 世界', ['{"t":"text","size":14}'], [14]],
    ['', ['{"t":"text","size":0}'], []],
    [big, ['{"t":"text","size":40003}'], [CHUNK, CHUNK, 40003 - 2 * CHUNK]],
  ];
  for (const [text, texts, pieces] of cases) {
    const { x, sent, got } = clipboardLink();
    assert.equal(x.send(text), null);
    assert.deepEqual(sent.filter((m) => typeof m === 'string'), texts);
    assert.equal(typeof sent[0], 'string', 'the announcement comes first');
    assert.deepEqual(sent.slice(1).map((m) => m.length), pieces);
    assert.ok(joined(sent).equals(Buffer.from(text, 'utf8')), 'the bytes are the UTF-8 of the text');
    assert.deepEqual(got.errors, []);
  }
});

test('the page sends a text of exactly 1 MiB and refuses one byte more, with a sentence', () => {
  const exact = 'a'.repeat(CLIP_LIMIT - 4) + '😀';
  const cases = [
    [exact, null],
    [`${exact}b`, 'The text is 1.0 MiB, over the 1 MiB limit, so it was not sent.'],
    ['€'.repeat(CLIP_LIMIT), 'The text is 3.0 MiB, over the 1 MiB limit, so it was not sent.'],
  ];
  for (const [text, why] of cases) {
    const { x, sent, got } = clipboardLink();
    assert.equal(x.send(text), why);
    if (why === null) {
      assert.equal(sent[0], `{"t":"text","size":${CLIP_LIMIT}}`);
      assert.equal(joined(sent).length, CLIP_LIMIT);
      assert.deepEqual(got.errors, []);
    } else {
      assert.deepEqual(sent, [], 'nothing goes out');
      assert.deepEqual(got.errors, [why]);
    }
  }
});

test('texts from the PC are put together from pieces of any size, split anywhere', () => {
  const text = 'Grüße 😀 漢字 שלום\nend';
  const bytes = utf8(text);
  // Cuts inside the 4-byte emoji and the 3-byte characters.
  const splits = [[], [1], [8, 9, 10], [...bytes.keys()].slice(1), [bytes.length - 1]];
  for (const cuts of splits) {
    const { x, got } = clipboardLink();
    x.onMessage(`{"t":"text","size":${bytes.length}}`);
    let at = 0;
    for (const cut of [...cuts, bytes.length]) {
      x.onMessage(bytes.slice(at, cut).buffer);
      at = cut;
    }
    assert.deepEqual(got, { texts: [text], errors: [] }, `cut at ${cuts}`);
  }
  // Several texts in order; an empty one; bytes nobody announced are ignored.
  const { x, got } = clipboardLink();
  x.onMessage(utf8('stray').buffer);
  for (const t of ['one', '', 'two']) {
    x.onMessage(`{"t":"text","size":${utf8(t).length}}`);
    if (t) x.onMessage(utf8(t).buffer);
  }
  x.onMessage(utf8('stray').buffer);
  assert.deepEqual(got, { texts: ['one', '', 'two'], errors: [] });
});

test('a text from the PC that does not check out is dropped with a sentence; the next one arrives', () => {
  // Messages: { size } announces a text, { json } is a text message as it
  // stands, a string or Uint8Array goes as bytes.
  const cases = [
    ['more bytes than announced', [{ size: 3 }, 'ab', 'cd'], [CLIP_TEXT.bigger]],
    ['more bytes at once', [{ size: 3 }, 'abcd'], [CLIP_TEXT.bigger]],
    ['not UTF-8', [{ size: 2 }, new Uint8Array([0xc3, 0x28])], [CLIP_TEXT.notUTF8]],
    ['cut in a character', [{ size: 3 }, new Uint8Array([0x61, 0xf0, 0x9f])], [CLIP_TEXT.notUTF8]],
    ['over the limit', [{ size: CLIP_LIMIT + 1 }, 'a'], ['The PC announced a text of 1.0 MiB, over the 1 MiB limit, so it was ignored.']],
    ['replaced by a new announcement', [{ size: 5 }, 'ab', { size: 1 }], []],
    ["the PC's refusal", [{ json: '{"t":"err","msg":"This PC\'s clipboard isn\'t available."}' }],
      ["This PC's clipboard isn't available."]],
    ['other messages', [{ json: '{"t":"what","size":2}' }, { json: '{"t":"text"' }, { json: '[]' }, 'ab'], []],
  ];
  for (const [what, messages, errors] of cases) {
    const { x, got } = clipboardLink();
    for (const m of messages) {
      if (typeof m === 'string') x.onMessage(utf8(m).buffer);
      else if (m instanceof Uint8Array) x.onMessage(m.buffer);
      else x.onMessage(m.json ?? `{"t":"text","size":${m.size}}`);
    }
    assert.deepEqual(got, { texts: [], errors }, what);
    x.onMessage('{"t":"text","size":2}');
    x.onMessage(utf8('ok').buffer);
    assert.deepEqual(got.texts, ['ok'], `${what}: the next text arrives whole`);
  }
});

test('a closed clipboard channel drops the text coming and refuses to send', () => {
  const { x, sent, got } = clipboardLink();
  x.onMessage('{"t":"text","size":4}');
  x.onMessage(utf8('ab').buffer);
  x.onClose();
  x.onMessage(utf8('cd').buffer);
  assert.equal(x.send('late'), CLIP_TEXT.closed);
  assert.deepEqual(sent, []);
  assert.deepEqual(got, { texts: [], errors: [CLIP_TEXT.closed] });

  // A channel that throws while closing fails the send, not the page.
  const other = clipboardLink();
  other.channel.send = () => {
    throw new DOMException('closing', 'InvalidStateError');
  };
  assert.equal(other.x.send('x'), CLIP_TEXT.closed);
  assert.deepEqual(other.got.errors, [CLIP_TEXT.closed]);
});
