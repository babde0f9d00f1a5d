// The viewer's side of the "clipboard" data channel: a text goes as the
// transfer message {"t":"text","size":N} and then its N bytes of UTF-8 in
// binary messages; the PC answers a refusal or a failure with "err" and its
// sentence. Free of the DOM so that it runs under Node too; the page
// supplies the channel.
import { CHUNK, parseTransfer, transferJSON } from './files.js';

// The most bytes of UTF-8 a text may have, either way.
export const CLIP_LIMIT = 1 << 20;

// The number of bytes of a text in UTF-8, without encoding it. A lone
// surrogate counts as U+FFFD (3 bytes), as TextEncoder writes it.
export function utf8Size(text) {
  let n = 0;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (c < 0x80) {
      n += 1;
    } else if (c < 0x800) {
      n += 2;
    } else if (c >= 0xd800 && c <= 0xdbff && i + 1 < text.length) {
      const d = text.charCodeAt(i + 1);
      if (d >= 0xdc00 && d <= 0xdfff) {
        n += 4;
        i++;
      } else {
        n += 3;
      }
    } else {
      n += 3;
    }
  }
  return n;
}

// "0.0 MiB" and the like: one decimal, as the PC writes its sizes.
const mib = (n) => `${(n / CLIP_LIMIT).toFixed(1)} MiB`;

// The sentences the page shows of its own (the PC's are shown as sent).
export const CLIP_TEXT = {
  tooBig: (size) => `The text is ${mib(size)}, over the 1 MiB limit, so it was not sent.`,
  closed: 'The connection to the PC closed before the text was sent.',
  bigger: 'The PC sent more bytes than it announced, so the text was discarded.',
  announcedTooBig: (size) => `The PC announced a text of ${mib(size)}, over the 1 MiB limit, so it was ignored.`,
  notUTF8: 'The text from the PC is not valid UTF-8, so it was discarded.',
};

// The clipboard texts of one "clipboard" channel. channel: { send(text or
// Uint8Array) }. onText(text) for each whole text from the PC, in order;
// onError(sentence) for the PC's "err" and the page's own failures.
export class ClipboardLink {
  constructor({ channel, onText = () => {}, onError = () => {} }) {
    this.channel = channel;
    this.onText = onText;
    this.onError = onError;
    this.rx = null;  // the text coming from the PC: { want, got, parts }
    this.closed = false;
  }

  // Sends a text to the PC. Returns null when it went out, or the sentence
  // that says why not (also given to onError).
  send(text) {
    const bytes = new TextEncoder().encode(text);
    const why = bytes.length > CLIP_LIMIT ? CLIP_TEXT.tooBig(bytes.length) : this.put(bytes);
    if (why) this.onError(why);
    return why;
  }

  put(bytes) {
    if (this.closed) return CLIP_TEXT.closed;
    try {
      this.channel.send(transferJSON({ t: 'text', size: bytes.length }));
      for (let at = 0; at < bytes.length; at += CHUNK) this.channel.send(bytes.subarray(at, at + CHUNK));
      return null;
    } catch {
      return CLIP_TEXT.closed;
    }
  }

  // A message from the channel: text (a transfer message) or an
  // ArrayBuffer (bytes of the text coming from the PC).
  onMessage(data) {
    if (typeof data !== 'string') {
      this.onBytes(new Uint8Array(data));
      return;
    }
    const m = parseTransfer(data);
    if (!m) return;
    if (m.t === 'err') {
      this.onError(m.msg);
    } else if (m.t === 'text') {
      // A new announcement replaces a text still coming.
      this.rx = null;
      if (m.size > CLIP_LIMIT) {
        this.onError(CLIP_TEXT.announcedTooBig(m.size));
      } else if (m.size === 0) {
        this.onText('');
      } else {
        this.rx = { want: m.size, got: 0, parts: [] };
      }
    }
  }

  // Bytes without an announcement are ignored.
  onBytes(bytes) {
    const rx = this.rx;
    if (!rx) return;
    if (rx.got + bytes.length > rx.want) {
      this.rx = null;
      this.onError(CLIP_TEXT.bigger);
      return;
    }
    rx.parts.push(bytes.slice());
    rx.got += bytes.length;
    if (rx.got < rx.want) return;
    this.rx = null;
    const whole = new Uint8Array(rx.want);
    let at = 0;
    for (const p of rx.parts) {
      whole.set(p, at);
      at += p.length;
    }
    let text;
    try {
      text = new TextDecoder('utf-8', { fatal: true, ignoreBOM: true }).decode(whole);
    } catch {
      this.onError(CLIP_TEXT.notUTF8);
      return;
    }
    this.onText(text);
  }

  // The channel has closed: a text still coming is dropped.
  onClose() {
    this.closed = true;
    this.rx = null;
  }
}
