// The viewer's side of the control channel: the JSON form of control
// messages, and the arithmetic that turns browser events into them. Free of
// the DOM so that it runs under Node too.

// Keys of a control message in the order they are written. "t", "x", "y"
// and "monitor" are always written; the others only when not empty.
const KEYS = ['t', 'x', 'y', 'b', 'd', 'dy', 'vk', 'ts', 'monitor', 'kbps', 'text', 'w', 'show', 'quality'];
const ALWAYS = new Set(['t', 'x', 'y', 'monitor']);

function empty(v) {
  return v === undefined || v === null || v === false || v === 0 || v === '';
}

// One control message as JSON text. fields holds "t" and the keys to set.
export function controlJSON(fields) {
  const out = {};
  for (const k of KEYS) {
    const v = fields[k];
    if (ALWAYS.has(k)) {
      out[k] = v ?? (k === 't' ? '' : 0);
    } else if (!empty(v)) {
      out[k] = v;
    }
  }
  return JSON.stringify(out);
}

// Where a video of vw x vh pixels is drawn inside an element box of bw x bh
// when it is scaled to fit and centred ("object-fit: contain").
export function contentRect(bw, bh, vw, vh) {
  if (!(vw > 0 && vh > 0 && bw > 0 && bh > 0)) return { left: 0, top: 0, width: 0, height: 0 };
  // The tighter side fills the box exactly; the other follows the picture.
  const wide = bw * vh <= bh * vw;
  const width = wide ? bw : (vw * bh) / vh;
  const height = wide ? (vh * bw) / vw : bh;
  return { left: (bw - width) / 2, top: (bh - height) / 2, width, height };
}

// A point inside the element box as fractions of the drawn picture, each
// limited to 0..1; inside tells whether the point lies on the picture.
export function pictureFraction(px, py, rect) {
  if (!(rect.width > 0 && rect.height > 0)) return { x: 0, y: 0, inside: false };
  const fx = (px - rect.left) / rect.width;
  const fy = (py - rect.top) / rect.height;
  const clamp = (v) => Math.min(1, Math.max(0, v));
  return { x: clamp(fx), y: clamp(fy), inside: fx >= 0 && fx <= 1 && fy >= 0 && fy <= 1 };
}

// Windows wheel units (120 a notch, positive away from the user) for a
// browser wheel event's deltaY and deltaMode (0 pixels, 1 lines, 2 pages).
// Browsers report about 100 pixels or 3 lines for one notch.
export function wheelUnits(deltaY, deltaMode) {
  const perUnit = deltaMode === 1 ? 40 : deltaMode === 2 ? 120 : 1.2;
  const units = Math.round(-deltaY * perUnit);
  return Math.max(-2147483648, Math.min(2147483647, units)) || 0;
}

