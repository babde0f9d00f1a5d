// Runs inside the viewer page (page.evaluate(installFrames)): looks at every
// decoded frame of the #video element through requestVideoFrameCallback and
// reads its pixels at the video's own resolution through a canvas.
//
// window.e2eFrames:
//   presented()                 frames presented so far, and the last one's size
//   watch(rect, rgb, tolerance) from now on, look for the mean colour of rect
//                               (video pixels) within tolerance of rgb ([r, g, b],
//                               per channel); the first frame that shows it is
//                               the hit
//   hit()                       null, or the hit's times (ms on the wall clock, as
//                               performance.timeOrigin + a page time):
//                               presented (the frame went to the compositor),
//                               received (its last packet arrived), callback,
//                               and the colour seen
//   sample(points, radius)      resolves at the next frame to the mean colours of
//                               the squares of side 2 * radius around the points
//   luma()                      resolves at the next frame to its size and its
//                               luma plane (lumaOf below, a byte a pixel, rows
//                               top to bottom) as base64
export function installFrames() {
  if (window.e2eFrames) return;
  const video = document.getElementById('video');
  const canvas = document.createElement('canvas');
  canvas.width = 256;
  canvas.height = 256;
  const g = canvas.getContext('2d', { willReadFrequently: true });
  const origin = performance.timeOrigin;
  let presented = 0;
  let size = { width: 0, height: 0 };
  let watching = null;
  let sampling = [];
  let lumas = [];
  // The same luma as lumaOf in converge.js: BT.601 weights in 8-bit fixed point.
  const lumaPlane = () => {
    const whole = document.createElement('canvas');
    whole.width = size.width;
    whole.height = size.height;
    const wg = whole.getContext('2d', { willReadFrequently: true });
    wg.drawImage(video, 0, 0);
    const px = wg.getImageData(0, 0, whole.width, whole.height).data;
    const y = new Uint8Array(px.length / 4);
    for (let i = 0, j = 0; i < px.length; i += 4, j++) y[j] = (77 * px[i] + 150 * px[i + 1] + 29 * px[i + 2] + 128) >> 8;
    let text = '';
    for (let i = 0; i < y.length; i += 0x8000) text += String.fromCharCode(...y.subarray(i, i + 0x8000));
    return btoa(text);
  };

  const mean = (x, y, w, h) => {
    const cw = Math.min(w, canvas.width);
    const ch = Math.min(h, canvas.height);
    g.drawImage(video, x, y, w, h, 0, 0, cw, ch);
    const px = g.getImageData(0, 0, cw, ch).data;
    const sum = [0, 0, 0];
    for (let i = 0; i < px.length; i += 4) for (let c = 0; c < 3; c++) sum[c] += px[i + c];
    const n = px.length / 4;
    return sum.map((s) => Math.round(s / n));
  };
  const near = (a, b, tolerance) => a.every((v, i) => Math.abs(v - b[i]) <= tolerance);

  const onFrame = (now, meta) => {
    presented += 1;
    size = { width: meta.width, height: meta.height };
    if (watching && !watching.hit) {
      const { rect, rgb, tolerance } = watching;
      const seen = mean(rect.x, rect.y, rect.w, rect.h);
      if (near(seen, rgb, tolerance)) {
        watching.hit = {
          presented: origin + (meta.presentationTime ?? now),
          received: meta.receiveTime ? origin + meta.receiveTime : null,
          callback: origin + now,
          rgb: seen,
        };
      }
    }
    if (sampling.length > 0) {
      const waiting = sampling;
      sampling = [];
      for (const { points, radius, resolve } of waiting) {
        resolve({
          ...size,
          points: points.map((p) => ({ ...p, rgb: mean(p.x - radius, p.y - radius, 2 * radius, 2 * radius) })),
        });
      }
    }
    if (lumas.length > 0) {
      const waiting = lumas;
      lumas = [];
      const plane = lumaPlane();
      for (const resolve of waiting) resolve({ ...size, luma: plane });
    }
    video.requestVideoFrameCallback(onFrame);
  };
  video.requestVideoFrameCallback(onFrame);

  window.e2eFrames = {
    presented: () => ({ presented, ...size }),
    watch: (rect, rgb, tolerance) => {
      watching = { rect, rgb, tolerance, hit: null };
    },
    hit: () => watching?.hit ?? null,
    sample: (points, radius) => new Promise((resolve) => sampling.push({ points, radius, resolve })),
    luma: () => new Promise((resolve) => lumas.push(resolve)),
  };
}
