// The technician's viewer: joins a room by support code, waits for the
// person at the PC to allow access, then offers a receive-only H.264 video
// connection with the "input", "file" and "clipboard" data channels, shows
// the PC's screen, sends mouse and keyboard input over "input", moves
// files both ways over "file" and shares clipboard text over "clipboard".
import { createSHA256 } from 'hash-wasm';

import { CLIP_LIMIT, ClipboardLink, utf8Size } from './clipboard.js';
import { contentRect, controlJSON, pictureFraction, wheelUnits } from './control.js';
import { FINAL, LOW_WATER, progressText, Transfers } from './files.js';
import { vkForCode } from './keymap.js';

const $ = (id) => document.getElementById(id);
const PING_EVERY_MS = 2000;
const STATS_EVERY_MS = 1000;
const LINGER_AFTER_BYE_MS = 2000;
// The pacing of outgoing files looks at the queue at least this often, in
// case the channel's low-water event does not come.
const QUEUE_POLL_MS = 250;
// downloadBytes() hands out files up to this size.
const BYTES_LIMIT = 16 << 20;

// What an automated test reads: status fields, and control() to send one
// control message over "input" (returns whether it was sent).
const viewer = {
  joined: false,
  viewerId: '',
  accepted: false,
  rejected: false,
  message: '',          // the reason given with "rejected", or the last error
  lanOnly: false,
  signalling: 'idle',   // idle, connecting, open, closed
  connectionState: '',  // RTCPeerConnection.connectionState
  inputState: '',       // the "input" channel's readyState
  offerSdp: '',
  codec: '',
  state: '',
  stateText: '',
  notice: '',
  bye: '',              // the agent's reason for ending the connection
  ended: false,
  monitors: [],
  monitor: 0,
  own: [],
  rttMs: null,
  framesDecoded: 0,
  keyFramesDecoded: 0,
  pliCount: 0,          // pictures the viewer asked for again, having lost one
  videoWidth: 0,
  videoHeight: 0,
  received: [],         // control messages from the agent, newest last (at most 50)
  control: (fields) => control(fields),
  // Files: filesLive says whether files may move now (the same moments as
  // the buttons); transfers lists every transfer of the page, oldest first.
  fileState: '',        // the "file" channel's readyState
  filesLive: false,
  get transfers() { return pastTransfers.concat(files ? files.list : []); },
  saveDownloads: true,  // a file from the PC is saved through the browser's download
  uploadLimit: Infinity, // an upload sends at most this many bytes of its file until it is raised
  sendFile: (file) => sendFile(file),
  getFile: () => getFile(),
  cancelTransfer: (id) => files?.cancel(id) ?? false,
  transferEnded: (id) => transferEnded(id),
  downloadBytes: (id) => downloadBytes(id),
  // Clipboard: clipboardLive says whether text may be sent now (the same
  // moments as the files); clipboardFromPC lists the texts copied on the PC,
  // in the order they came; clipboardErrors the sentences shown, the PC's
  // "err" word for word and the page's own.
  clipboardState: '',   // the "clipboard" channel's readyState
  clipboardLive: false,
  clipboardFromPC: [],
  clipboardErrors: [],
  sendClipboard: (text) => sendClipboard(text),
  // The DTLS certificate of the next connections (an RTCCertificate), or
  // null for one the browser makes per connection.
  certificate: null,
  useCertificate: (cert) => { viewer.certificate = cert ?? null; },
};
window.viewer = viewer;

let ws = null;
let pc = null;
let iceServers = [];
let channels = {};
let pendingCandidates = [];
let timers = [];
let joinArgs = null;
let files = null;          // the transfers of the current "file" channel
let pastTransfers = [];    // those of earlier connections
let clip = null;           // the current "clipboard" channel's link
let dropQueue = Promise.resolve();
const keysDown = new Set();
const buttonsDown = new Set();

function status(text) {
  $('status').textContent = text;
}

// ---- signalling ----

function signal(message) {
  if (ws && ws.readyState === WebSocket.OPEN) ws.send(JSON.stringify(message));
}

function join(code, name, company) {
  joinArgs = { code, name, company };
  leaveRoom();
  Object.assign(viewer, {
    joined: false, viewerId: '', accepted: false, rejected: false, message: '', ended: false, bye: '',
  });
  $('join').hidden = true;
  $('again').hidden = true;
  status('Connecting to the server...');
  const q = new URLSearchParams({ role: 'viewer', code: code.replace(/\s+/g, ''), name, company });
  const scheme = location.protocol === 'https:' ? 'wss' : 'ws';
  const sock = new WebSocket(`${scheme}://${location.host}/ws?${q}`);
  ws = sock;
  viewer.signalling = 'connecting';
  sock.onopen = () => { viewer.signalling = 'open'; };
  sock.onmessage = (e) => {
    let m;
    try {
      m = JSON.parse(e.data);
    } catch {
      return;
    }
    onSignal(m);
  };
  sock.onclose = () => {
    if (ws !== sock) return;
    viewer.signalling = 'closed';
    ws = null;
    if (!pc || viewer.ended) offerRetry();
  };
}

function onSignal(m) {
  switch (m.type) {
    case 'joined':
      viewer.joined = true;
      viewer.viewerId = m.viewer;
      viewer.lanOnly = Boolean(m.lanOnly);
      iceServers = Array.isArray(m.ice) ? m.ice : [];
      status(`Waiting for the person at the PC to allow access${viewer.lanOnly ? ' (LAN-only)' : ''}...`);
      break;
    case 'accepted':
      viewer.accepted = true;
      status('Access allowed. Connecting...');
      startPeer().catch((err) => fail(`Could not start the connection: ${err.message}`));
      break;
    case 'rejected':
      viewer.rejected = true;
      viewer.message = m.message ?? '';
      status(viewer.message || 'The person at the PC did not allow access.');
      endSession();
      break;
    case 'answer':
      if (!pc) return;
      pc.setRemoteDescription({ type: 'answer', sdp: m.sdp })
        .then(() => {
          for (const c of pendingCandidates) pc.addIceCandidate(c).catch(() => {});
          pendingCandidates = [];
        })
        .catch((err) => fail(`The PC's answer could not be used: ${err.message}`));
      break;
    case 'candidate':
      if (!pc || !m.candidate) return;
      if (pc.remoteDescription) {
        pc.addIceCandidate(m.candidate).catch(() => {});
      } else {
        pendingCandidates.push(m.candidate);
      }
      break;
    case 'peer-left':
      viewer.ended = true;
      status(m.message || 'The PC left the session.');
      endSession();
      break;
    case 'error':
      viewer.message = m.message ?? '';
      status(viewer.message);
      break;
    default:
      break;
  }
}

function fail(text) {
  viewer.message = text;
  status(text);
}

function offerRetry() {
  if (joinArgs) $('again').hidden = false;
}

// ---- the peer connection ----

// H.264 first (packetization mode 1, constrained baseline before the other
// profiles), then everything else the browser can receive.
function preferH264(transceiver) {
  if (!transceiver.setCodecPreferences || !RTCRtpReceiver.getCapabilities) return;
  const codecs = RTCRtpReceiver.getCapabilities('video')?.codecs ?? [];
  const rank = (c) => {
    if (c.mimeType.toLowerCase() !== 'video/h264') return 3;
    const f = c.sdpFmtpLine ?? '';
    if (!/packetization-mode=1/.test(f)) return 2;
    return /profile-level-id=42e0/i.test(f) ? 0 : 1;
  };
  const sorted = codecs.map((c, i) => ({ c, i })).sort((a, b) => rank(a.c) - rank(b.c) || a.i - b.i);
  transceiver.setCodecPreferences(sorted.map((e) => e.c));
}

async function startPeer() {
  closePeer();
  const settings = { iceServers };
  if (viewer.certificate) settings.certificates = [viewer.certificate];
  pc = new RTCPeerConnection(settings);
  const peer = pc;
  preferH264(pc.addTransceiver('video', { direction: 'recvonly' }));
  channels = {
    input: pc.createDataChannel('input'),
    file: pc.createDataChannel('file'),
    clipboard: pc.createDataChannel('clipboard'),
  };
  const input = channels.input;
  input.onopen = () => {
    viewer.inputState = input.readyState;
    showSession();
    timers.push(setInterval(() => control({ t: 'ping', ts: performance.now() }), PING_EVERY_MS));
    control({ t: 'ping', ts: performance.now() });
    control({ t: 'quality', quality: $('quality').value });
    control({ t: 'pointer', show: $('pointer').checked });
  };
  input.onclose = () => {
    viewer.inputState = input.readyState;
    if (peer !== pc) return;
    // The PC closed the connection without a word (its access was ended).
    viewer.ended = true;
    status('The connection to the PC has closed.');
    endSession();
  };
  input.onmessage = (e) => onControl(e.data);
  for (const name of ['file', 'clipboard']) channels[name].binaryType = 'arraybuffer';
  openFiles(channels.file);
  openClipboard(channels.clipboard);

  pc.onicecandidate = (e) => {
    if (e.candidate && peer === pc) signal({ type: 'candidate', candidate: e.candidate.toJSON() });
  };
  pc.ontrack = (e) => {
    $('video').srcObject = e.streams[0] ?? new MediaStream([e.track]);
  };
  pc.onconnectionstatechange = () => {
    if (peer !== pc) return;
    viewer.connectionState = pc.connectionState;
    updateFileControls();
    if (pc.connectionState === 'connected') {
      status(`Connected${viewer.lanOnly ? ' (LAN-only)' : ''}. Click the picture to send keys.`);
    } else if (pc.connectionState === 'failed') {
      status('The connection to the PC failed.');
      endSession();
    }
  };
  timers.push(setInterval(pollStats, STATS_EVERY_MS));

  const offer = await pc.createOffer();
  await pc.setLocalDescription(offer);
  viewer.offerSdp = pc.localDescription.sdp;
  signal({ type: 'offer', sdp: pc.localDescription.sdp });
}

async function pollStats() {
  const video = $('video');
  viewer.videoWidth = video.videoWidth;
  viewer.videoHeight = video.videoHeight;
  if (!pc) return;
  const stats = await pc.getStats();
  stats.forEach((s) => {
    if (s.type === 'inbound-rtp' && s.kind === 'video') {
      viewer.framesDecoded = s.framesDecoded ?? 0;
      viewer.keyFramesDecoded = s.keyFramesDecoded ?? 0;
      viewer.pliCount = s.pliCount ?? 0;
      const codec = s.codecId ? stats.get(s.codecId) : undefined;
      if (codec) viewer.codec = codec.mimeType;
    }
  });
  placeOverlay();
  updateFileControls();
}

function closePeer() {
  for (const t of timers) clearInterval(t);
  timers = [];
  pendingCandidates = [];
  if (pc) {
    const peer = pc;
    pc = null;
    peer.close();
  }
  channels = {};
  viewer.inputState = '';
  keysDown.clear();
  buttonsDown.clear();
  closeFiles();
  closeClipboard();
}

function endMedia() {
  closePeer();
  viewer.connectionState = 'closed';
  $('video').srcObject = null;
  updateFileControls();
}

// Ends the media connection and the stay in the room; the page offers to
// connect again.
function endSession() {
  endMedia();
  leaveRoom();
  offerRetry();
}

function leaveRoom() {
  if (!ws) return;
  signal({ type: 'leave' });
  const sock = ws;
  ws = null;
  viewer.signalling = 'closed';
  sock.close();
}

// ---- the control channel ----

function control(fields) {
  const dc = channels.input;
  if (!dc || dc.readyState !== 'open') return false;
  dc.send(controlJSON(fields));
  return true;
}

function onControl(data) {
  if (typeof data !== 'string') return;
  let m;
  try {
    m = JSON.parse(data);
  } catch {
    return;
  }
  viewer.received.push(m);
  if (viewer.received.length > 50) viewer.received.shift();
  switch (m.t) {
    case 'pong':
      if (typeof m.ts === 'number') {
        viewer.rttMs = performance.now() - m.ts;
        $('rtt').textContent = `${Math.round(viewer.rttMs)} ms`;
      }
      break;
    case 'monitors':
      viewer.monitors = Array.isArray(m.monitors) ? m.monitors : [];
      viewer.monitor = m.monitor ?? 0;
      fillMonitors();
      break;
    case 'state':
      viewer.state = m.state ?? '';
      viewer.stateText = m.text ?? '';
      $('state').textContent = viewer.stateText ? `${viewer.state}: ${viewer.stateText}` : viewer.state;
      break;
    case 'notice':
      viewer.notice = m.text ?? '';
      $('notice').textContent = viewer.notice;
      $('notice').hidden = viewer.notice === '';
      break;
    case 'own':
      viewer.own = Array.isArray(m.rects) ? m.rects : [];
      drawOwn();
      break;
    case 'bye':
      viewer.bye = m.text ?? '';
      viewer.ended = true;
      status(viewer.bye ? `The PC ended the session: ${viewer.bye}` : 'The PC ended the session.');
      endMedia();
      // The PC's "rejected" with its reason, or the room's end, follows on
      // the signalling: stay in the room a moment to hear it.
      {
        const sock = ws;
        if (!sock) endSession();
        else setTimeout(() => { if (ws === sock) endSession(); }, LINGER_AFTER_BYE_MS);
      }
      break;
    default:
      break;
  }
}

function fillMonitors() {
  const select = $('monitor');
  select.replaceChildren(...viewer.monitors.map((mon) => {
    const o = document.createElement('option');
    o.value = String(mon.index ?? 0);
    o.textContent = `${(mon.index ?? 0) + 1}: ${mon.w ?? 0}×${mon.h ?? 0}${mon.primary ? ' (primary)' : ''}`;
    return o;
  }));
  select.value = String(viewer.monitor);
  select.disabled = viewer.monitors.length < 2;
}

// ---- files ----

// Resolves once the channel's queue has drained to its low-water mark, or
// after a while in any case; rejects once the channel is closed.
function waitLow(dc) {
  return new Promise((resolve, reject) => {
    const done = (ok) => () => {
      clearTimeout(timer);
      dc.removeEventListener('bufferedamountlow', low);
      dc.removeEventListener('close', closed);
      if (ok) resolve();
      else reject(new DOMException('the channel closed', 'InvalidStateError'));
    };
    const low = done(true);
    const closed = done(false);
    const timer = setTimeout(low, QUEUE_POLL_MS);
    dc.addEventListener('bufferedamountlow', low);
    dc.addEventListener('close', closed);
    if (dc.readyState !== 'open') closed();
    else if (dc.bufferedAmount <= dc.bufferedAmountLowThreshold) low();
  });
}

function openFiles(dc) {
  closeFiles();
  dc.bufferedAmountLowThreshold = LOW_WATER;
  const x = new Transfers({
    channel: { send: (data) => dc.send(data), buffered: () => dc.bufferedAmount, waitLow: () => waitLow(dc) },
    createHasher: createSHA256,
    onChange: () => drawTransfers(),
    onReceived: (t, blob) => save(t, blob),
    uploadLimit: () => viewer.uploadLimit,
  });
  files = x;
  viewer.fileState = dc.readyState;
  // A channel of an earlier connection no longer speaks for the page.
  dc.onopen = () => {
    if (files !== x) return;
    viewer.fileState = dc.readyState;
    updateFileControls();
  };
  dc.onclose = () => {
    x.onClose();
    if (files !== x) return;
    viewer.fileState = dc.readyState;
    updateFileControls();
  };
  dc.onmessage = (e) => x.onMessage(e.data);
}

// The transfers of a closed connection stay in the list, ended.
function closeFiles() {
  if (!files) return;
  files.onClose();
  pastTransfers = pastTransfers.concat(files.list);
  files = null;
  viewer.fileState = '';
  updateFileControls();
}

// Files move only while the session is live: connected, the picture
// playing and the file channel open.
function updateFileControls() {
  const live = Boolean(files) && !files.closed && viewer.fileState === 'open' &&
    viewer.connectionState === 'connected' && viewer.framesDecoded > 0 && !viewer.ended;
  viewer.filesLive = live;
  $('send-file').disabled = !live;
  $('get-file').disabled = !live;
  updateClipboardControls();
}

// Sends a File or Blob, or { name, bytes } (any BufferSource), to the PC;
// returns the transfer's id, or null while files cannot move.
function sendFile(file) {
  if (!viewer.filesLive) return null;
  const blob = file instanceof Blob ? file : new Blob([file.bytes]);
  const name = file.name ?? '';
  return files.sendFile(blob, name).id;
}

// Asks the PC for a file; returns the transfer's id, or null while files
// cannot move.
function getFile() {
  if (!viewer.filesLive) return null;
  return files.getFile().id;
}

// Resolves to a copy of the transfer once it has ended (any state for a file
// still to come from the PC: poll its state for that).
async function transferEnded(id) {
  const t = files?.find(id) ? await files.ended(id) : viewer.transfers.find((x) => x.id === id);
  return t ? { ...t } : null;
}

// A received file's bytes as base64, for files up to BYTES_LIMIT.
async function downloadBytes(id) {
  const blob = files?.blobs.get(id);
  if (!blob || blob.size > BYTES_LIMIT) return null;
  const bytes = new Uint8Array(await blob.arrayBuffer());
  let text = '';
  for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(text);
}

// Hands a received file to the browser's download.
function save(t, blob) {
  if (!viewer.saveDownloads) return;
  const url = URL.createObjectURL(blob);
  const a = document.createElement('a');
  a.href = url;
  a.download = t.name || 'file';
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 60000);
}

let drawPending = false;
function drawTransfers() {
  if (drawPending) return;
  drawPending = true;
  requestAnimationFrame(() => {
    drawPending = false;
    const list = viewer.transfers;
    $('transfers').hidden = list.length === 0;
    $('transfers').tBodies[0].replaceChildren(...list.slice().reverse().map((t) => {
      const row = document.createElement('tr');
      row.className = t.state;
      row.dataset.id = t.id;
      const cell = (text, cls) => {
        const td = document.createElement('td');
        td.textContent = text;
        if (cls) td.className = cls;
        row.append(td);
        return td;
      };
      cell(t.dir === 'up' ? 'To the PC' : 'From the PC');
      cell(t.name || '-');
      cell(t.size || t.done ? progressText(t) : '', 'bytes');
      cell(t.msg, 'state');
      const actions = cell('');
      if (!FINAL.has(t.state) && files?.find(t.id)) {
        const b = document.createElement('button');
        b.type = 'button';
        b.className = 'cancel';
        b.textContent = 'Cancel';
        b.addEventListener('click', () => files?.cancel(t.id));
        actions.append(b);
      }
      return row;
    }));
  });
}

// ---- clipboard ----

function openClipboard(dc) {
  closeClipboard();
  const x = new ClipboardLink({
    channel: { send: (data) => dc.send(data) },
    onText: (text) => {
      if (clip === x) fromPC(text);
    },
    onError: (sentence) => {
      if (clip === x) clipboardError(sentence);
    },
  });
  clip = x;
  viewer.clipboardState = dc.readyState;
  // A channel of an earlier connection no longer speaks for the page.
  dc.addEventListener('open', () => {
    if (clip !== x) return;
    viewer.clipboardState = dc.readyState;
    updateClipboardControls();
  });
  dc.addEventListener('close', () => {
    x.onClose();
    if (clip !== x) return;
    viewer.clipboardState = dc.readyState;
    updateClipboardControls();
  });
  dc.addEventListener('message', (e) => x.onMessage(e.data));
}

function closeClipboard() {
  if (!clip) return;
  clip.onClose();
  clip = null;
  viewer.clipboardState = '';
  updateClipboardControls();
}

// Text is shared at the same moments as files move, while the clipboard
// channel is open.
function updateClipboardControls() {
  const live = viewer.filesLive && Boolean(clip) && !clip.closed && viewer.clipboardState === 'open';
  viewer.clipboardLive = live;
  $('send-clip').disabled = !live;
}

// Sends a text to the PC's clipboard; true when it went out, false while
// the session is not live or when the page refused it (its sentence is
// shown and added to clipboardErrors).
function sendClipboard(text) {
  if (!viewer.clipboardLive) return false;
  const why = clip.send(String(text));
  if (why === null) showClipboardNote(`Sent ${utf8Size(String(text))} bytes to the PC's clipboard.`, false);
  return why === null;
}

// A text copied on the PC: shown, and put on this computer's clipboard
// while the page has the focus (the browser refuses it otherwise).
function fromPC(text) {
  viewer.clipboardFromPC.push(text);
  $('clip-from-pc').value = text;
  $('clip-copy').disabled = false;
  showClipboardNote(`Text copied on the PC arrived (${utf8Size(text)} bytes).`, false);
  if (document.hasFocus()) copyLocally(text);
}

function copyLocally(text) {
  try {
    navigator.clipboard?.writeText(text).catch(() => {});
  } catch {
    // Not allowed here: the Copy button stays.
  }
}

function clipboardError(sentence) {
  viewer.clipboardErrors.push(sentence);
  showClipboardNote(sentence, true);
}

function showClipboardNote(text, failed) {
  const note = $('clip-note');
  note.textContent = text;
  note.classList.toggle('failed', failed);
}

// The paste box's size in UTF-8 bytes, and whether it is over the limit.
function showPasteSize() {
  const n = utf8Size($('clip-text').value);
  const size = $('clip-size');
  size.textContent = `${n} of ${CLIP_LIMIT} bytes`;
  size.classList.toggle('failed', n > CLIP_LIMIT);
}

// ---- the picture, its overlay and the input ----

function pictureRect() {
  const video = $('video');
  return contentRect(video.clientWidth, video.clientHeight, video.videoWidth, video.videoHeight);
}

function placeOverlay() {
  const r = pictureRect();
  Object.assign($('own').style, {
    left: `${r.left}px`, top: `${r.top}px`, width: `${r.width}px`, height: `${r.height}px`,
  });
}

function drawOwn() {
  placeOverlay();
  $('own').replaceChildren(...viewer.own.map((rect) => {
    const d = document.createElement('div');
    Object.assign(d.style, {
      left: `${rect.x * 100}%`, top: `${rect.y * 100}%`, width: `${rect.w * 100}%`, height: `${rect.h * 100}%`,
    });
    d.title = "The customer's OVRIX Connect window (hidden from your view)";
    return d;
  }));
}

function showSession() {
  $('session').hidden = false;
  $('stage').focus();
}

let pendingMove = null;
function pointerAt(e) {
  const box = $('video').getBoundingClientRect();
  return pictureFraction(e.clientX - box.left, e.clientY - box.top, pictureRect());
}

function wireInput() {
  const video = $('video');
  const stage = $('stage');
  video.addEventListener('pointermove', (e) => {
    const p = pointerAt(e);
    if (!p.inside) return;
    if (pendingMove === null) {
      requestAnimationFrame(() => {
        if (pendingMove) control({ t: 'm', x: pendingMove.x, y: pendingMove.y });
        pendingMove = null;
      });
    }
    pendingMove = p;
  });
  video.addEventListener('pointerdown', (e) => {
    stage.focus();
    const p = pointerAt(e);
    if (!p.inside || e.button < 0 || e.button > 2) return;
    e.preventDefault();
    video.setPointerCapture(e.pointerId);
    control({ t: 'm', x: p.x, y: p.y });
    control({ t: 'b', b: e.button, d: true });
    buttonsDown.add(e.button);
  });
  video.addEventListener('pointerup', (e) => {
    if (!buttonsDown.delete(e.button)) return;
    control({ t: 'b', b: e.button, d: false });
  });
  video.addEventListener('contextmenu', (e) => e.preventDefault());
  video.addEventListener('wheel', (e) => {
    e.preventDefault();
    const dy = wheelUnits(e.deltaY, e.deltaMode);
    if (dy !== 0) control({ t: 'w', dy });
  }, { passive: false });
  video.addEventListener('resize', drawOwn);
  window.addEventListener('resize', drawOwn);

  const key = (down) => (e) => {
    const vk = vkForCode(e.code);
    if (vk === 0) return;
    e.preventDefault();
    if (down) {
      keysDown.add(vk);
    } else if (!keysDown.delete(vk)) {
      return;
    }
    control({ t: 'k', vk, d: down });
  };
  stage.addEventListener('keydown', key(true));
  stage.addEventListener('keyup', key(false));
  // Nothing stays pressed on the PC when the picture loses the focus.
  stage.addEventListener('blur', () => {
    for (const vk of keysDown) control({ t: 'k', vk, d: false });
    keysDown.clear();
  });
}

function wireControls() {
  $('quality').addEventListener('change', (e) => control({ t: 'quality', quality: e.target.value }));
  $('monitor').addEventListener('change', (e) => control({ t: 'monitor', monitor: Number(e.target.value) }));
  $('pointer').addEventListener('change', (e) => control({ t: 'pointer', show: e.target.checked }));
  $('sas').addEventListener('click', () => control({ t: 'sas' }));
  $('send-file').addEventListener('click', () => $('file-input').click());
  $('file-input').addEventListener('change', (e) => {
    for (const f of e.target.files) sendFile(f);
    e.target.value = '';
  });
  $('get-file').addEventListener('click', () => getFile());
  $('clip-text').addEventListener('input', showPasteSize);
  $('send-clip').addEventListener('click', () => sendClipboard($('clip-text').value));
  $('clip-copy').addEventListener('click', () => copyLocally($('clip-from-pc').value));
  // Files dropped on the picture go one after another.
  const stage = $('stage');
  const carriesFiles = (e) => Array.from(e.dataTransfer?.types ?? []).includes('Files');
  stage.addEventListener('dragover', (e) => {
    if (!viewer.filesLive || !carriesFiles(e)) return;
    e.preventDefault();
    e.dataTransfer.dropEffect = 'copy';
    stage.classList.add('dropping');
  });
  stage.addEventListener('dragleave', () => stage.classList.remove('dropping'));
  stage.addEventListener('drop', (e) => {
    stage.classList.remove('dropping');
    if (!carriesFiles(e)) return;
    e.preventDefault();
    for (const f of Array.from(e.dataTransfer.files)) {
      dropQueue = dropQueue.then(() => {
        const id = sendFile(f);
        return id && files ? files.ended(id) : null;
      });
    }
  });
  $('leave').addEventListener('click', () => {
    control({ t: 'bye' });
    viewer.ended = true;
    status('You left the session.');
    // Give the goodbye a moment to leave before the channel closes.
    setTimeout(endSession, 300);
  });
  $('retry').addEventListener('click', () => {
    if (joinArgs) join(joinArgs.code, joinArgs.name, joinArgs.company);
  });
  $('join').addEventListener('submit', (e) => {
    e.preventDefault();
    join($('code').value, $('name').value.trim(), $('company').value.trim());
  });
  window.addEventListener('pagehide', () => {
    control({ t: 'page-left' });
    leaveRoom();
  });
}

wireInput();
wireControls();
showPasteSize();

// Automation: ?code=...&name=...&company=... joins at once.
const q = new URLSearchParams(location.search);
for (const k of ['code', 'name', 'company']) if (q.has(k)) $(k).value = q.get(k);
if (q.get('code') && q.get('name')) join(q.get('code'), q.get('name'), q.get('company') ?? '');
